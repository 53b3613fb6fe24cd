// The library snapshot: a gzip image of this node's derived catalogue and
// version vector, from which an empty member starts instead of replaying
// every op ever written; and the six-number shape a peer asks for first.
#include <optional>
#include <string>
#include <type_traits>

#include "engine/json/json.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;

namespace {

constexpr std::string_view kHistory = "this library already has a history; a snapshot only starts an empty one";
constexpr std::string_view kEmptyTest = "SELECT EXISTS(SELECT 1 FROM ops) + EXISTS(SELECT 1 FROM vector_floor)";

// ------------------------------------------------------------ the records
// Each record's members in the image's order, named once for the encoder
// and the decoder alike: `f(key, member)` for each, the record const or not.

constexpr auto kFileMembers = [](auto& r, auto&& f) {
  f("Hash", r.Hash); f("Name", r.Name); f("Mime", r.Mime); f("Origin", r.Origin);
  f("Length", r.Length); f("PieceLength", r.PieceLength); f("TS", r.TS); f("Deleted", r.Deleted);
};
constexpr auto kMetaMembers = [](auto& r, auto&& f) {
  f("Hash", r.Hash); f("Key", r.Key); f("Origin", r.Origin); f("Value", r.Value); f("Deleted", r.Deleted);
  f("TS", r.TS);
};
constexpr auto kTagMembers = [](auto& r, auto&& f) {
  f("Hash", r.Hash); f("Tag", r.Tag); f("Origin", r.Origin); f("Deleted", r.Deleted); f("TS", r.TS);
};
constexpr auto kRelMembers = [](auto& r, auto&& f) {
  f("From", r.From); f("To", r.To); f("Type", r.Type); f("Origin", r.Origin); f("Deleted", r.Deleted);
  f("TS", r.TS);
};
constexpr auto kLayerMembers = [](auto& r, auto&& f) { f("Hash", r.Hash); f("Layer", r.Layer); };
constexpr auto kHolderMembers = [](auto& r, auto&& f) { f("NodeID", r.NodeID); f("Hash", r.Hash); f("TS", r.TS); };

// ------------------------------------------------------------ encoding

// A list with no rows is written as null; a record as an object of its
// members, a text with no value as null.
template <class T, class Members>
json::Ordered list(const std::vector<T>& rows, Members members) {
  if (rows.empty()) return nullptr;
  json::Ordered out = json::Ordered::array();
  for (const auto& r : rows) {
    json::Ordered o = json::Ordered::object();
    members(r, [&](const char* key, const auto& v) {
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<std::string>>)
        o[key] = v ? json::Ordered(*v) : json::Ordered(nullptr);
      else
        o[key] = v;
    });
    out.push_back(std::move(o));
  }
  return out;
}

// ------------------------------------------------------------ decoding
// Absent members and null read as empty or 0; a member of another JSON type
// than its field is an error, as is anything that is not the image's shape.

const char* typeOf(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return "bool";
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::array: return "array";
    case json::Value::value_t::object: return "object";
    case json::Value::value_t::binary: return "binary";
    case json::Value::value_t::number_float: return "number";
    default: return "number";
  }
}

b::Status mistyped(std::string_view where, std::string_view key, const json::Value& v, std::string_view want) {
  return b::Failf("json: %s %q is %s, want %s", where, key, typeOf(v), want);
}

b::Status readInt(const json::Value& v, std::string_view where, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(INT64_MAX)) return b::Failf("json: %s %q overflows int64", where, key);
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  return mistyped(where, key, v, "integer");
}

// One image record: each named member into its field.
class Fields {
 public:
  Fields(const json::Value& obj, std::string_view where) : obj_(obj), where_(where) {}
  Fields& Read(const char* key, std::string& out) {
    if (const json::Value* v = find(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else if (!v->is_null()) fail(mistyped(where_, key, *v, "string"));
    }
    return *this;
  }
  Fields& Read(const char* key, std::optional<std::string>& out) {
    if (const json::Value* v = find(key); v && !v->is_null()) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(mistyped(where_, key, *v, "string or null"));
    }
    return *this;
  }
  Fields& Read(const char* key, int64_t& out) {
    if (const json::Value* v = find(key)) fail(readInt(*v, where_, key, out));
    return *this;
  }
  b::Status Done() const { return st_; }

 private:
  const json::Value* find(const char* key) const {
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }
  void fail(b::Status st) {
    if (st_ && !st) st_ = std::move(st);
  }
  const json::Value& obj_;
  std::string_view where_;
  b::Status st_;
};

template <class T, class Members>
b::Status readList(const json::Value& img, const char* key, std::vector<T>& out, Members members) {
  auto it = img.find(key);
  if (it == img.end() || it->is_null()) return {};
  if (!it->is_array()) return mistyped("snapshot", key, *it, "array");
  out.reserve(it->size());
  for (const auto& row : *it) {
    if (!row.is_object() && !row.is_null()) return mistyped(key, "row", row, "object");
    static const json::Value kEmpty = json::Value::object();
    T rec;
    Fields f(row.is_null() ? kEmpty : row, key);
    members(rec, [&](const char* k, auto& v) { f.Read(k, v); });
    if (auto st = f.Done(); !st) return st;
    out.push_back(std::move(rec));
  }
  return {};
}

b::Status execStatus(b::Result<ExecResult> r) { return r ? b::Status() : b::Fail(r.error()); }

b::Result<std::optional<int64_t>> nullableCount(Dbq& q, std::string_view sql) {
  auto row = q.QueryRow(sql);
  if (!row) return b::Fail(row.error());
  return row->NullableInt(0);
}

}  // namespace

b::Result<std::string> EncodeSnapshot(const Snapshot& s) {
  json::Ordered vec = json::Ordered::object();
  for (const auto& [node, seq] : s.Vector) vec[node] = seq;
  json::Ordered img = json::Ordered::object();
  img["vector"] = std::move(vec);
  img["files"] = list(s.Files, kFileMembers);
  img["meta"] = list(s.Meta, kMetaMembers);
  img["tags"] = list(s.Tags, kTagMembers);
  img["relations"] = list(s.Relations, kRelMembers);
  img["piece_layers"] = list(s.PieceLayers, kLayerMembers);
  img["holders"] = list(s.Holders, kHolderMembers);
  return json::Write(img);
}

b::Result<Snapshot> DecodeSnapshot(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return b::Fail(parsed.error());
  const json::Value& img = *parsed;
  if (!img.is_object()) return b::Fail(mistyped("snapshot", "image", img, "object").error());
  Snapshot s;
  if (auto it = img.find("vector"); it != img.end() && !it->is_null()) {
    if (!it->is_object()) return b::Fail(mistyped("snapshot", "vector", *it, "object").error());
    for (const auto& [node, seq] : it->items()) {
      int64_t n = 0;
      if (auto st = readInt(seq, "vector", node, n); !st) return b::Fail(st.error());
      s.Vector[node] = n;
    }
  }
  b::Status st = readList(img, "files", s.Files, kFileMembers);
  if (st) st = readList(img, "meta", s.Meta, kMetaMembers);
  if (st) st = readList(img, "tags", s.Tags, kTagMembers);
  if (st) st = readList(img, "relations", s.Relations, kRelMembers);
  if (st) st = readList(img, "piece_layers", s.PieceLayers, kLayerMembers);
  if (st) st = readList(img, "holders", s.Holders, kHolderMembers);
  if (!st) return b::Fail(st.error());
  return s;
}

// ---------------------------------------------------------------- shape

b::Result<Shape> Repo::Shape() {
  repo::Shape s;
  const std::pair<std::string_view, int64_t*> queries[] = {
      {"SELECT COUNT(*) FROM files WHERE deleted = 0", &s.Files},
      {"SELECT SUM(length) FROM files WHERE deleted = 0", &s.Bytes},
      {"SELECT COUNT(*) FROM ops", &s.Ops},
      {"SELECT SUM(LENGTH(body)) FROM ops", &s.CatalogBytes},
      {"SELECT COUNT(*) FROM files WHERE deleted = 0 AND name LIKE '%.table'", &s.Tables},
      {"SELECT COUNT(*) FROM files WHERE deleted = 0 AND name LIKE '%.collection'", &s.Collections},
  };
  for (const auto& [sql, into] : queries) {
    auto n = nullableCount(*DB, sql);
    if (!n) return b::Fail(n.error());
    *into = n->value_or(0);
  }
  return s;
}

// ------------------------------------------------------------- snapshot

b::Result<b::Bytes> Repo::Snapshot() {
  repo::Snapshot s;
  auto vec = Vector();
  if (!vec) return b::Fail(vec.error());
  s.Vector = std::move(*vec);

  // Each table read whole, in its own order, tombstones included.
  auto st = DB->Each(
      "SELECT hash, COALESCE(name,''), COALESCE(length,0), COALESCE(piece_length,0), COALESCE(mime,''), deleted, "
      "COALESCE(ts,0), COALESCE(origin,'') FROM files",
      {}, [&](const Row& r) -> b::Status {
        s.Files.push_back({r.Text(0), r.Text(1), r.Text(4), r.Text(7), r.Int(2), r.Int(3), r.Int(6), r.Int(5)});
        return {};
      });
  if (st)
    st = DB->Each("SELECT hash, key, value, deleted, COALESCE(ts,0), COALESCE(origin,'') FROM meta", {},
                  [&](const Row& r) -> b::Status {
                    s.Meta.push_back({r.Text(0), r.Text(1), r.Text(5), r.NullableText(2), r.Int(3), r.Int(4)});
                    return {};
                  });
  if (st)
    st = DB->Each("SELECT hash, tag, deleted, COALESCE(ts,0), COALESCE(origin,'') FROM tags", {},
                  [&](const Row& r) -> b::Status {
                    s.Tags.push_back({r.Text(0), r.Text(1), r.Text(4), r.Int(2), r.Int(3)});
                    return {};
                  });
  if (st)
    st = DB->Each("SELECT from_hash, to_hash, type, deleted, COALESCE(ts,0), COALESCE(origin,'') FROM relations", {},
                  [&](const Row& r) -> b::Status {
                    s.Relations.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(5), r.Int(3), r.Int(4)});
                    return {};
                  });
  if (st)
    st = DB->Each("SELECT hash, layer FROM piece_layers", {}, [&](const Row& r) -> b::Status {
      s.PieceLayers.push_back({r.Text(0), b::Base64Encode(r.Blob(1))});
      return {};
    });
  if (st)
    st = DB->Each("SELECT node_id, hash, COALESCE(ts,0) FROM peer_blobs", {}, [&](const Row& r) -> b::Status {
      s.Holders.push_back({r.Text(0), r.Text(1), r.Int(2)});
      return {};
    });
  if (!st) return b::Fail(st.error());

  // The receiver learns that this node can serve the blobs it holds.
  for (const auto& f : s.Files)
    if (f.Deleted == 0 && HasBlob(f.Hash)) s.Holders.push_back({Config.NodeID, f.Hash, f.TS});

  auto text = EncodeSnapshot(s);
  if (!text) return b::Fail(text.error());
  return Gzip(b::AsBytes(*text), 1);
}

bool Repo::NeedsSnapshot() {
  auto row = DB->QueryRow(kEmptyTest);
  return row && row->Int(0) == 0;
}

b::Result<int64_t> Repo::ApplySnapshot(std::span<const uint8_t> gz) {
  if (!NeedsSnapshot()) return b::Failf("%s", kHistory);
  repo::Snapshot img;
  {
    auto text = Gunzip(gz, kSnapshotLimit);
    if (!text) return b::Failf("snapshot: %w", text.error());
    auto dec = DecodeSnapshot(*text);
    if (!dec) return b::Failf("snapshot: %w", dec.error());
    img = std::move(*dec);
  }

  auto wl = s_->lockWriteLow();
  auto tx = DB->Begin();
  if (!tx) return b::Fail(tx.error());
  Dbq& q = **tx;
  // Asked again under SQLite's write lock: ops ingested since the first
  // test would otherwise be overwritten by older image rows.
  auto empty = q.QueryRow(kEmptyTest);
  if (!empty) return b::Fail(empty.error());
  if (empty->Int(0) != 0) return b::Failf("%s", kHistory);

  b::Status st = s_->installSnapshot(q, img);
  for (auto it = img.Vector.begin(); st && it != img.Vector.end(); ++it)
    st = execStatus(q.Exec("INSERT OR REPLACE INTO vector_floor (node_id, seq) VALUES (?, ?)", {it->first, it->second}));
  if (st) st = execStatus(q.Exec("INSERT OR REPLACE INTO snapshot (id, data) VALUES (1, ?)", {gz}));
  if (st) st = (*tx)->Commit();
  if (!st) return b::Fail(st.error());  // the transaction rolls back: still empty
  s_->dropVecCache();

  int64_t live = 0;
  for (const auto& f : img.Files)
    if (f.Deleted == 0) ++live;
  return live;
}

b::Status Repo::State::installSnapshot(Dbq& q, const repo::Snapshot& s, Touched* touch) {
  for (const auto& f : s.Files) {
    // A peer's image is held to the limits its ops are held to.
    if (auto shape = CheckFileShape(f.Length, f.PieceLength); !shape) {
      store.Log("repo: passing over the snapshot's record of %s: %v", b::ShortID(f.Hash), shape.error());
      continue;
    }
    if (auto st = execStatus(
            q.Exec("INSERT OR REPLACE INTO files (hash, name, length, piece_length, mime, deleted, ts, origin) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   {f.Hash, f.Name, f.Length, f.PieceLength, f.Mime, f.Deleted, f.TS, f.Origin}));
        !st)
      return st;
    if (f.Deleted != 0) noteTombstone(f.Hash);
  }
  for (const auto& m : s.Meta)
    if (auto st = execStatus(q.Exec(
            "INSERT OR REPLACE INTO meta (hash, key, value, deleted, ts, origin) VALUES (?, ?, ?, ?, ?, ?)",
            {m.Hash, m.Key, Arg(m.Value), m.Deleted, m.TS, m.Origin}));
        !st)
      return st;
  for (const auto& t : s.Tags)
    if (auto st = execStatus(q.Exec("INSERT OR REPLACE INTO tags (hash, tag, deleted, ts, origin) VALUES (?, ?, ?, ?, ?)",
                                    {t.Hash, t.Tag, t.Deleted, t.TS, t.Origin}));
        !st)
      return st;
  for (const auto& r : s.Relations)
    if (auto st = execStatus(q.Exec(
            "INSERT OR REPLACE INTO relations (from_hash, to_hash, type, deleted, ts, origin) VALUES (?, ?, ?, ?, ?, ?)",
            {r.From, r.To, r.Type, r.Deleted, r.TS, r.Origin}));
        !st)
      return st;
  for (const auto& l : s.PieceLayers) {
    auto raw = b::Base64Decode(l.Layer);
    if (!raw) continue;  // a damaged layer is dropped; the rest installs
    if (auto st = execStatus(q.Exec("INSERT OR IGNORE INTO piece_layers (hash, layer) VALUES (?, ?)", {l.Hash, *raw}));
        !st)
      return st;
  }
  for (const auto& h : s.Holders) {
    if (h.NodeID == store.Config.NodeID) continue;  // this node's holdings are its own disk's to tell
    if (auto st = execStatus(
            q.Exec("INSERT OR IGNORE INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)", {h.NodeID, h.Hash, h.TS}));
        !st)
      return st;
  }
  for (const auto& f : s.Files) {
    if (f.Deleted != 0) continue;
    if (touch) {
      touch->insert(f.Hash);
    } else if (auto st = refreshFtsQ(q, f.Hash); !st) {
      return st;
    }
  }
  return {};
}

b::Result<std::optional<Snapshot>> Repo::State::storedSnapshot(Dbq* q) {
  auto row = (q ? *q : *store.DB).QueryRow("SELECT data FROM snapshot WHERE id = 1");
  if (!row) {
    if (b::Is(row.error(), ErrNoRows)) return std::optional<repo::Snapshot>();
    return b::Fail(row.error());
  }
  auto text = Gunzip(row->Blob(0), kSnapshotLimit);
  if (!text) return b::Fail(text.error());
  auto dec = DecodeSnapshot(*text);
  if (!dec) return b::Fail(dec.error());
  return std::optional<repo::Snapshot>(std::move(*dec));
}

// A catalogue rebuilt from the log starts from the image it first started
// from; the ops re-applied after it win by the ordinary merge rule.
b::Status Repo::State::installStoredSnapshot(Dbq& q, Touched& touch) {
  auto s = storedSnapshot(&q);
  if (!s) return b::Fail(s.error());
  if (!*s) return {};
  return installSnapshot(q, **s, &touch);
}

}  // namespace quorl::repo
