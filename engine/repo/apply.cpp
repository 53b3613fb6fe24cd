// The effect of each op type on the catalogue, and the last-writer-wins
// rule that makes every node derive the same catalogue whatever the order in
// which ops arrive.
#include <cmath>
#include <filesystem>
#include <map>

#include "engine/json/json.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;

const std::set<std::string, std::less<>>& TxnAllowed() {
  static const std::set<std::string, std::less<>> allowed = {"file_add", "file_rm", "meta_set", "meta_del",
                                                             "tag_add",  "tag_rm",  "rel_add",  "rel_rm"};
  return allowed;
}

bool TxnBatch() {
  static const bool on = !b::EnvString("QUORL_TXN_BATCH").empty();
  return on;
}

// Read once at program start, like the table above.
[[maybe_unused]] static const bool kTxnBatchAtStart = TxnBatch();

b::Bytes LenientBase64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  b::Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i + 4 <= s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return out;  // data after padding
      v[k] = val(c);
      if (v[k] < 0) return out;
    }
    if (pad && s[i + 2] == '=' && s[i + 3] != '=') return out;
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    if (pad) return out;
  }
  return out;
}

namespace detail {

// Body fields: absent or mistyped text reads as empty, numbers as 0 (a JSON
// number cut toward zero).
std::string text(const json::Value& bd, const char* key) { return std::string(textView(bd, key)); }

std::string_view textView(const json::Value& bd, const char* key) {
  auto it = bd.find(key);
  // Empty text, never a view of nothing: bound as SQL it is '' and not NULL.
  if (it == bd.end() || !it->is_string()) return std::string_view("", 0);
  return it->get_ref<const std::string&>();
}

int64_t number(const json::Value& bd, const char* key) {
  auto it = bd.find(key);
  if (it == bd.end()) return 0;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return 0;
}

// A meta value: text unchanged, other JSON values as compact JSON, absent or
// null as NULL.
b::Result<std::optional<std::string>> metaValue(const json::Value& bd) {
  auto it = bd.find("value");
  if (it == bd.end() || it->is_null()) return std::optional<std::string>();
  if (it->is_string()) return std::optional<std::string>(it->get<std::string>());
  auto t = json::Write(*it);
  if (!t) return b::Fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

}  // namespace detail

using namespace detail;

namespace {

b::Status execStatus(b::Result<ExecResult> r) { return r ? b::Status() : b::Fail(r.error()); }

}  // namespace

namespace {

// A length as the peer wrote it, for a refusal: its own digits, not a
// clamped number.
std::string asSent(const json::Value& v) { return v.dump().substr(0, 40); }

b::Status checkNumber(const json::Value& bd, const char* key, const std::string& hash) {
  auto it = bd.find(key);
  if (it == bd.end() || it->is_null()) return {};
  if (!it->is_number())
    return b::Failf("file_add of %s: %s %s is not a number", b::ShortID(hash), key, asSent(*it));
  const bool inRange = it->is_number_unsigned()  ? it->get<uint64_t>() <= uint64_t(INT64_MAX)
                       : it->is_number_integer() ? it->get<int64_t>() >= 0
                                                 : it->get<double>() >= 0 && it->get<double>() < 9.2e18;
  if (!inRange) return b::Failf("file_add of %s: %s %s is out of range", b::ShortID(hash), key, asSent(*it));
  return {};
}

}  // namespace

namespace {

// Calls fn on the body of each file description an op carries (a
// file_add, or one inside a txn, nested ones too, in their order) until fn
// fails; the index given is the description's place among them.
template <class Fn>
b::Status eachFileAdd(std::string_view opType, const nlohmann::json& bd, Fn&& fn, size_t& at) {
  if (opType == "file_add") return fn(bd, at++);
  if (opType != "txn") return {};
  auto it = bd.find("ops");
  if (it == bd.end() || !it->is_array()) return {};
  for (const auto& sub : *it) {
    if (!sub.is_object()) continue;
    auto t = sub.find("type");
    auto body = sub.find("body");
    if (t == sub.end() || !t->is_string() || body == sub.end() || !body->is_object()) continue;
    if (auto st = eachFileAdd(t->get_ref<const std::string&>(), *body, fn, at); !st) return st;
  }
  return {};
}

template <class Fn>
b::Status eachFileAdd(std::string_view opType, const nlohmann::json& bd, Fn&& fn) {
  size_t at = 0;
  return eachFileAdd(opType, bd, fn, at);
}

}  // namespace

FileAddHeld Repo::State::checkFileAddsHeld(std::string_view opType, const nlohmann::json& bd) const {
  FileAddHeld out;
  out.Status = eachFileAdd(opType, bd, [&](const nlohmann::json& d, size_t at) -> b::Status {
    out.At = at;
    out.Layer = out.Layer || !textView(d, "layer_b64").empty();
    const std::string hash = text(d, "hash");
    if (auto st = checkNumber(d, "length", hash); !st) return st;
    if (auto st = checkNumber(d, "piece_length", hash); !st) return st;
    // A blob held here was verified against its hash when it came: its
    // size is the length the hash names, whenever it is looked at.
    if (const std::string path = store.BlobPath(hash); !path.empty()) {
      const int64_t length = number(d, "length");
      std::error_code ec;
      const auto size = std::filesystem::file_size(path, ec);
      if (!ec && int64_t(size) != length)
        return b::Failf("file_add of %s: length %d contradicts the blob this node holds (%d bytes)",
                        b::ShortID(hash), length, int64_t(size));
    }
    return {};
  });
  if (out.Status) out.At = SIZE_MAX;
  return out;
}

b::Status Repo::State::checkFileAddLayers(Dbq& q, std::string_view opType, const nlohmann::json& bd,
                                          const FileAddHeld& held, bool noLayers) {
  if (noLayers) return held.Status;
  auto layers = eachFileAdd(opType, bd, [&](const nlohmann::json& d, size_t at) -> b::Status {
    // The held checks failed here first: theirs is the answer.
    if (at >= held.At) return held.Status;
    // A piece layer, once known, is kept: its roots are the pieces the
    // hash is cut into.
    const std::string hash = text(d, "hash");
    auto row = q.QueryRow("SELECT length(layer) FROM piece_layers WHERE hash = ?", {hash});
    if (!row && !b::Is(row.error(), ErrNoRows)) return b::Fail(row.error());
    if (row && !row->IsNull(0)) {
      const int64_t length = number(d, "length"), pieceLength = number(d, "piece_length");
      const int64_t roots = row->Int(0) / 32;
      if (roots > 1 && PieceCount(length, pieceLength) != roots)
        return b::Failf("file_add of %s: length %d in pieces of %d contradicts the piece layer this node holds "
                        "(%d pieces)",
                        b::ShortID(hash), length, pieceLength, roots);
    }
    return {};
  });
  if (!layers) return layers;
  return held.Status;
}

b::Status Repo::State::checkFileAdds(Dbq& q, std::string_view opType, const nlohmann::json& bd) {
  return checkFileAddLayers(q, opType, bd, checkFileAddsHeld(opType, bd));
}

// The same rule read before writing, for the one op that must know first.
b::Result<bool> Repo::State::wins(Dbq& q, std::string_view table, std::string_view where, std::span<const Arg> args,
                                  int64_t ts, std::string_view node) {
  std::string sql = "SELECT ts, origin FROM ";
  sql.append(table).append(" WHERE ").append(where);
  auto row = q.QueryRow(sql, args);
  if (!row) {
    if (b::Is(row.error(), ErrNoRows)) return true;
    return b::Fail(row.error());
  }
  if (row->IsNull(0)) return true;
  int64_t stored = row->Int(0);
  if (stored < ts) return true;
  if (stored > ts) return false;
  return std::string_view(node) > std::string_view(row->Text(1));
}

// The last-writer-wins rule as the condition of an upsert's update, so
// that one statement both tests and writes the row: the stored row gives
// way to a newer stamp, or to the same stamp from a larger node id; a row
// without a stamp always gives way, and a missing origin counts as empty
// text. A row kept leaves the statement's change count at 0.
#define QUORL_NEWER(t) \
  " WHERE " t ".ts IS NULL OR excluded.ts > " t ".ts OR (excluded.ts = " t ".ts AND excluded.origin > COALESCE(" t ".origin, ''))"

namespace {

// The writes of applying an op that read nothing back: an ingest writes
// many of each in one statement (Batched).
constexpr Deferrable kLayerWrite{"INSERT OR IGNORE INTO piece_layers (hash, layer) VALUES ", "(?, ?)", "",
                                 "piece_layers"};
constexpr Deferrable kHolderWrite{"INSERT OR IGNORE INTO peer_blobs (node_id, hash, ts) VALUES ", "(?, ?, ?)", "",
                                  "peer_blobs"};
// A newer add writes the whole row. One that loses leaves it as it is:
// when the row is a tombstone, which add's description it keeps is
// settled apart (fileAddNearTombstone).
constexpr Deferrable kFileWrite{
    "INSERT INTO files (hash, name, length, piece_length, mime, deleted, ts, origin) VALUES ",
    "(?, ?, ?, ?, ?, 0, ?, ?)",
    " ON CONFLICT(hash) DO UPDATE SET name = excluded.name, length = excluded.length, "
    "piece_length = excluded.piece_length, mime = excluded.mime, deleted = 0, ts = excluded.ts, "
    "origin = excluded.origin" QUORL_NEWER("files"),
    "files"};
constexpr Deferrable kMetaWrite{
    "INSERT INTO meta (hash, key, value, deleted, ts, origin) VALUES ", "(?, ?, ?, ?, ?, ?)",
    " ON CONFLICT(hash, key) DO UPDATE SET value = excluded.value, deleted = excluded.deleted, "
    "ts = excluded.ts, origin = excluded.origin" QUORL_NEWER("meta"),
    "meta"};
constexpr Deferrable kTagWrite{"INSERT INTO tags (hash, tag, deleted, ts, origin) VALUES ", "(?, ?, ?, ?, ?)",
                               " ON CONFLICT(hash, tag) DO UPDATE SET deleted = excluded.deleted, ts = excluded.ts, "
                               "origin = excluded.origin" QUORL_NEWER("tags"),
                               "tags"};
constexpr Deferrable kRelationWrite{
    "INSERT INTO relations (from_hash, to_hash, type, deleted, ts, origin) VALUES ", "(?, ?, ?, ?, ?, ?)",
    " ON CONFLICT(from_hash, to_hash, type) DO UPDATE SET deleted = excluded.deleted, ts = excluded.ts, "
    "origin = excluded.origin" QUORL_NEWER("relations"),
    "relations"};

}  // namespace

b::Status Repo::State::applyOp(Dbq& q, const ops::Op& op) {
  Touched touch;
  if (auto st = applyOpInto(q, op, touch); !st) return st;
  if (auto st = describeTombstones(q); !st) return st;
  return refreshTouched(q, touch);
}

// ---------------------------------------------- removed files' descriptions

b::Result<bool> Repo::State::mayBeTombstone(Dbq& q, std::string_view hash) {
  if (!tombstoned) {
    std::unordered_set<std::string, HashOf, std::equal_to<>> all;
    auto st = q.Each("SELECT hash FROM files WHERE deleted = 1", {}, [&](const Row& r) -> b::Status {
      all.insert(r.Text(0));
      return {};
    });
    if (!st) return b::Fail(st.error());
    tombstoned = std::move(all);
  }
  return tombstoned->contains(hash);
}

void Repo::State::noteTombstone(std::string_view hash) {
  // Unread, the set is read from the catalogue when first needed, and
  // finds the row there.
  if (tombstoned && !tombstoned->contains(hash)) tombstoned->emplace(hash);
}

void Repo::State::forgetTombstones() {
  tombstoned.reset();
  describeAgain.clear();
}

b::Status Repo::State::fileAddNearTombstone(Dbq& q, std::string_view hash, std::string_view name, int64_t length,
                                            int64_t pieceLength, std::string_view mime, int64_t ts,
                                            std::string_view node) {
  static const std::string write = kFileWrite.Text();
  const Arg args[] = {hash, name, length, pieceLength, mime, ts, node};
  auto w = q.Exec(write, args);
  if (!w) return b::Fail(w.error());
  if (w->Changes > 0) return {};  // the row's newest write: live, and described by this add
  auto row = q.QueryRow("SELECT deleted FROM files WHERE hash = ?", {hash});
  if (!row) return b::Fail(row.error());
  if (row->Int(0) != 0 && !describeAgain.contains(hash)) describeAgain.emplace(hash);
  return {};
}

namespace {

// The add that describes a tombstone: the newest by the merge rule (stamp,
// then author); of two with the same stamp and author, the first in the log
// (its author's lower seq, then its place in the op), as one op's first
// write of a key stands.
struct Describing {
  int64_t ts = 0, seq = 0;
  size_t at = 0;
  std::string node, name, mime;
  int64_t length = 0, pieceLength = 0;
  bool before(const Describing& o) const {
    if (ts != o.ts) return ts < o.ts;
    if (node != o.node) return node < o.node;
    if (seq != o.seq) return seq > o.seq;
    return at > o.at;
  }
};

// Up to this many hashes are looked for by SQLite in the text of the log;
// past it every add is decoded.
constexpr size_t kNamedScan = 16;

}  // namespace

b::Status Repo::State::describeTombstones(Dbq& q) {
  if (describeAgain.empty()) return {};
  std::set<std::string, std::less<>> want;
  want.swap(describeAgain);
  std::map<std::string_view, Describing> newest;
  // Only a body that can name one of the hashes is decoded: one that holds
  // it as written, or holds an escape, which may spell it otherwise.
  std::string sql = "SELECT node_id, seq, ts, type, body FROM ops WHERE type IN ('file_add', 'txn')";
  std::vector<Arg> args;
  if (want.size() <= kNamedScan) {
    sql += " AND (instr(body, '\\') > 0";
    for (const auto& h : want) {
      sql += " OR instr(body, ?) > 0";
      args.emplace_back(std::string_view(h));
    }
    sql += ")";
  }
  auto st = q.Each(sql, args, [&](const Row& r) -> b::Status {
    auto body = json::Parse(r.Text(4));
    if (!body || !body->is_object()) return {};  // an op without effect
    Describing c;
    c.node = r.Text(0), c.seq = r.Int(1), c.ts = r.Int(2);
    // The adds as applying the op writes them: the op itself, or the
    // direct sub-operations of a txn that applying does not pass over.
    auto consider = [&](const nlohmann::json& bd, size_t at) {
      auto it = want.find(textView(bd, "hash"));
      if (it == want.end()) return;
      c.length = number(bd, "length"), c.pieceLength = number(bd, "piece_length");
      if (!CheckFileShape(c.length, c.pieceLength)) return;
      c.at = at;
      auto [n, fresh] = newest.try_emplace(*it);
      if (!fresh && !n->second.before(c)) return;
      c.name = text(bd, "name"), c.mime = text(bd, "mime");
      n->second = c;
    };
    const std::string type = r.Text(3);
    if (type == "file_add") {
      consider(*body, 0);
      return {};
    }
    auto subs = body->find("ops");
    if (subs == body->end() || !subs->is_array()) return {};
    for (size_t i = 0; i < subs->size(); ++i) {
      const auto& sub = (*subs)[i];
      if (!sub.is_object()) continue;
      auto t = sub.find("type");
      auto bd = sub.find("body");
      if (t == sub.end() || !t->is_string() || bd == sub.end() || !bd->is_object()) continue;
      if (t->get_ref<const std::string&>() == "file_add") consider(*bd, i);
    }
    return {};
  });
  if (!st) return st;
  // A tombstone whose hash the log holds no add of (an installed image's,
  // or a removal's alone) keeps what it holds.
  for (const auto& [hash, d] : newest) {
    auto w = q.Exec("UPDATE files SET name = ?, length = ?, piece_length = ?, mime = ? WHERE hash = ? AND deleted = 1",
                    {d.name, d.length, d.pieceLength, d.mime, hash});
    if (!w) return b::Fail(w.error());
  }
  return {};
}

b::Status Repo::State::applyOpInto(Dbq& q, const ops::Op& op, Touched& touch) {
  auto body = json::Parse(op.Body);
  if (!body || !body->is_object()) return {};  // stored and forwarded, no effect
  return applyParsed(q, op.Type, *body, op.TS, op.NodeID, touch);
}

b::Status Repo::State::applyParsed(Dbq& q, std::string_view opType, const nlohmann::json& bd, int64_t ts,
                                   std::string_view node, Touched& touch) {
  if (opType == "file_add") {
    const std::string_view hash = textView(bd, "hash");
    const std::string_view name = textView(bd, "name"), mime = textView(bd, "mime");
    const int64_t length = number(bd, "length"), pieceLength = number(bd, "piece_length");
    if (auto shape = CheckFileShape(length, pieceLength); !shape) {
      // A record no node could fetch, and whose numbers would size buffers
      // on every node that tried: passed over, like a malformed sub-operation.
      store.Log("repo: passing over the file_add of %s from %s: %v", b::ShortID(hash), b::ShortID(node),
                shape.error());
      return {};
    }
    auto near = mayBeTombstone(q, hash);
    if (!near) return b::Fail(near.error());
    if (*near) {
      if (auto st = fileAddNearTombstone(q, hash, name, length, pieceLength, mime, ts, node); !st) return st;
    } else if (auto st = q.Defer(kFileWrite, {hash, name, length, pieceLength, mime, ts, node}); !st) {
      return st;
    }
    touch.emplace(hash);
    // Won or not: the first piece layer stays, and the author holds the blob.
    if (std::string_view layer = textView(bd, "layer_b64"); !layer.empty()) {
      b::Bytes raw = LenientBase64(layer);
      if (auto st = q.Defer(kLayerWrite, {hash, raw}); !st) return st;
    }
    if (!node.empty() && node != store.Config.NodeID) {
      if (auto st = q.Defer(kHolderWrite, {node, hash, ts}); !st) return st;
    }
    return {};
  }

  if (opType == "file_rm") {
    const std::string_view hash = textView(bd, "hash");
    // Without a row the removal is remembered as a bare tombstone, so an
    // older add of the hash that arrives later loses to it.
    auto r = q.Exec(
        "INSERT INTO files (hash, deleted, ts, origin) VALUES (?, 1, ?, ?) "
        "ON CONFLICT(hash) DO UPDATE SET deleted = 1, ts = excluded.ts, origin = excluded.origin" QUORL_NEWER("files"),
        {hash, ts, node});
    if (!r) return b::Fail(r.error());
    noteTombstone(hash);
    touch.emplace(hash);
    return {};
  }

  if (opType == "meta_set" || opType == "meta_del") {
    const std::string_view hash = textView(bd, "hash"), key = textView(bd, "key");
    auto v = metaValue(bd);
    if (!v) {
      // A value with no text form fails only an op that would have written it.
      const Arg k[] = {hash, key};
      auto w = wins(q, "meta", "hash = ? AND key = ?", k, ts, node);
      if (!w) return b::Fail(w.error());
      if (*w) return b::Fail(v.error());
      touch.emplace(hash);
      return {};
    }
    const int64_t deleted = opType == "meta_del" ? 1 : 0;
    if (auto st = q.Defer(kMetaWrite, {hash, key, Arg(*v), deleted, ts, node}); !st) return st;
    touch.emplace(hash);
    return {};
  }

  if (opType == "tag_add" || opType == "tag_rm") {
    const std::string_view hash = textView(bd, "hash"), tag = textView(bd, "tag");
    const int64_t deleted = opType == "tag_rm" ? 1 : 0;
    if (auto st = q.Defer(kTagWrite, {hash, tag, deleted, ts, node}); !st) return st;
    touch.emplace(hash);
    return {};
  }

  if (opType == "rel_add" || opType == "rel_rm") {
    const std::string_view from = textView(bd, "from"), to = textView(bd, "to"), rel = textView(bd, "rel");
    const int64_t deleted = opType == "rel_rm" ? 1 : 0;
    return q.Defer(kRelationWrite, {from, to, rel, deleted, ts, node});
  }

  if (opType == "store-share") {
    const std::string_view root = textView(bd, "root");
    if (root.empty()) return {};
    auto del = bd.find("deleted");
    if (del != bd.end() && del->is_boolean() && del->get<bool>())
      return execStatus(q.Exec("DELETE FROM shared_stores WHERE root = ? AND by_node = ?", {root, node}));
    return execStatus(q.Exec(
        "INSERT INTO shared_stores (root, by_node, by_name, ts) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(root, by_node) DO UPDATE SET by_name = excluded.by_name, ts = excluded.ts",
        {root, node, textView(bd, "by"), ts}));
  }

  if (opType == "txn") {
    auto it = bd.find("ops");
    if (it == bd.end() || !it->is_array()) return {};
    if (TxnBatch()) {
      bool batchable = true;
      for (const auto& sub : *it) {
        if (sub.is_object()) {
          auto t = sub.find("type");
          if (t != sub.end() && t->is_string() && t->get<std::string>() == "file_rm") batchable = false;
        }
      }
      if (batchable) return applyTxnBatched(q, *it, ts, node, touch);
    }
    return applyTxnOneByOne(q, *it, ts, node, touch);
  }

  return {};  // other types are stored and forwarded without effect
}

#undef QUORL_NEWER

b::Status Repo::State::applyTxnOneByOne(Dbq& q, const nlohmann::json& subOps, int64_t ts, std::string_view node,
                                        Touched& touch) {
  for (const auto& sub : subOps) {
    if (!sub.is_object()) continue;
    auto t = sub.find("type");
    auto bd = sub.find("body");
    if (t == sub.end() || !t->is_string() || bd == sub.end() || !bd->is_object()) continue;
    const std::string& type = t->get_ref<const std::string&>();
    if (!TxnAllowed().contains(type)) continue;  // no nested txn, no store-share
    if (auto st = applyParsed(q, type, *bd, ts, node, touch); !st) return st;
  }
  return {};
}

}  // namespace quorl::repo
