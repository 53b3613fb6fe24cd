// Multi-row application of a txn op (QUORL_TXN_BATCH): the sub-operations
// are grouped by catalogue table and written with upserts of up to 200 rows,
// the last-writer-wins test moved into each upsert's conflict clause.
//
// Two nodes may run with different settings, so this path must derive exactly
// the catalogue that the one-by-one path (apply.cpp) derives from the same
// ops. Within one op every sub-operation carries the same stamp, so the first
// write of a key stands and later ones lose; keeping the first row of each key
// reproduces that. Two effects of the one-by-one path need more than that,
// and are matched below:
//  - a stored row with the op's ts and a NULL origin loses to a non-empty
//    origin (NULL reads as empty text there), hence COALESCE in the guard;
//  - the first non-empty piece layer of a hash is kept, whichever of its
//    file_adds carries it.
// A file_add whose hash may hold a tombstone takes the one-by-one path's
// own way (fileAddNearTombstone), so that both give it the same description.
#include <cmath>
#include <map>

#include "engine/json/json.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;

using namespace detail;

namespace {

constexpr size_t kTxnBatchChunk = 200;


struct FileRow {
  std::string hash, name, mime;  // of the first file_add: the one whose stamp may win
  int64_t length = 0, pieceLength = 0;
  std::string layer;  // first non-empty layer_b64 of the hash
};

struct MetaRow {
  std::string hash, key;
  std::optional<std::string> value;
  int64_t deleted = 0;
};

struct TagRow {
  std::string hash, tag;
  int64_t deleted = 0;
};

struct RelRow {
  std::string from, to, rel;
  int64_t deleted = 0;
};

// The stored row is replaced when it has no stamp, an older one, or the same
// one from a smaller origin (a NULL origin compares as empty text).
std::string guard(std::string_view t) {
  std::string g;
  g.append(t).append(".ts IS NULL OR excluded.ts > ").append(t).append(".ts OR (excluded.ts = ");
  g.append(t).append(".ts AND excluded.origin > COALESCE(").append(t).append(".origin, ''))");
  return g;
}

std::string rowsText(std::string_view row, size_t n) {
  std::string out;
  out.reserve(n * (row.size() + 1));
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out.append(row);
  }
  return out;
}

// Runs `head` + n rows + `tail` for each chunk of `rows`, binding each row's
// values through `bind`.
template <class R, class Bind>
b::Status writeChunks(Dbq& q, const std::vector<R>& rows, std::string_view head, std::string_view row,
                      std::string_view tail, Bind bind) {
  std::vector<Arg> args;
  for (size_t at = 0; at < rows.size(); at += kTxnBatchChunk) {
    const size_t n = std::min(kTxnBatchChunk, rows.size() - at);
    std::string sql(head);
    sql += rowsText(row, n);
    sql.append(tail);
    args.clear();
    for (size_t i = at; i < at + n; ++i) bind(rows[i], args);
    auto r = q.Exec(sql, std::span<const Arg>(args));
    if (!r) return b::Fail(r.error());
  }
  return {};
}

}  // namespace

b::Status Repo::State::applyTxnBatched(Dbq& q, const nlohmann::json& subOps, int64_t ts, std::string_view node,
                                       Touched& touch) {
  if (!subOps.is_array()) return {};
  // A removal cannot be batched; the caller checks this too, and the check
  // here keeps the function whole on its own.
  for (const auto& sub : subOps) {
    if (!sub.is_object()) continue;
    auto t = sub.find("type");
    if (t != sub.end() && t->is_string() && t->get_ref<const std::string&>() == "file_rm")
      return applyTxnOneByOne(q, subOps, ts, node, touch);
  }

  std::vector<FileRow> files;
  std::vector<MetaRow> meta;
  std::vector<TagRow> tags;
  std::vector<RelRow> rels;
  std::map<std::string, size_t, std::less<>> fileAt;
  std::set<std::string, std::less<>> metaKeys, tagKeys, relKeys;
  auto key2 = [](const std::string& a, const std::string& c) { return a + '\0' + c; };

  for (const auto& sub : subOps) {
    if (!sub.is_object()) continue;
    auto t = sub.find("type");
    auto bdIt = sub.find("body");
    if (t == sub.end() || !t->is_string() || bdIt == sub.end() || !bdIt->is_object()) continue;
    const std::string& type = t->get_ref<const std::string&>();
    const json::Value& bd = *bdIt;
    if (type == "file_add") {
      const int64_t length = number(bd, "length"), pieceLength = number(bd, "piece_length");
      std::string hash = text(bd, "hash"), layer = text(bd, "layer_b64");
      if (auto shape = CheckFileShape(length, pieceLength); !shape) {
        // As on the one-by-one path: a record no node could fetch.
        store.Log("repo: passing over the file_add of %s from %s: %v", b::ShortID(hash), b::ShortID(node),
                  shape.error());
        continue;
      }
      auto [it, fresh] = fileAt.try_emplace(hash, files.size());
      if (fresh) {
        files.push_back(FileRow{std::move(hash), text(bd, "name"), text(bd, "mime"), length, pieceLength,
                                std::move(layer)});
        continue;
      }
      FileRow& f = files[it->second];
      if (f.layer.empty()) f.layer = std::move(layer);
    } else if (type == "meta_set" || type == "meta_del") {
      std::string hash = text(bd, "hash"), key = text(bd, "key");
      if (!metaKeys.insert(key2(hash, key)).second) continue;
      auto v = metaValue(bd);
      if (!v) return b::Fail(v.error());
      meta.push_back(MetaRow{std::move(hash), std::move(key), std::move(*v), type == "meta_del" ? 1 : 0});
    } else if (type == "tag_add" || type == "tag_rm") {
      std::string hash = text(bd, "hash"), tag = text(bd, "tag");
      if (!tagKeys.insert(key2(hash, tag)).second) continue;
      tags.push_back(TagRow{std::move(hash), std::move(tag), type == "tag_rm" ? 1 : 0});
    } else if (type == "rel_add" || type == "rel_rm") {
      std::string from = text(bd, "from"), to = text(bd, "to"), rel = text(bd, "rel");
      if (!relKeys.insert(key2(key2(from, to), rel)).second) continue;
      rels.push_back(RelRow{std::move(from), std::move(to), std::move(rel), type == "rel_rm" ? 1 : 0});
    }
    // Other types (no nested txn, no store-share) are passed over.
  }

  for (const auto& f : files) touch.insert(f.hash);
  for (const auto& m : meta) touch.insert(m.hash);
  for (const auto& t : tags) touch.insert(t.hash);

  const std::string node_(node);

  // files: the first file_add of each hash competes under the guard. A
  // later one of the same op has its stamp and loses to it, also where the
  // row is a tombstone: the first of an op's adds is the one that may
  // describe it.
  {
    std::vector<const FileRow*> plain;
    plain.reserve(files.size());
    for (const auto& f : files) {
      auto near = mayBeTombstone(q, f.hash);
      if (!near) return b::Fail(near.error());
      if (!*near) {
        plain.push_back(&f);
        continue;
      }
      if (auto st = fileAddNearTombstone(q, f.hash, f.name, f.length, f.pieceLength, f.mime, ts, node); !st)
        return st;
    }
    const std::string tail =
        " ON CONFLICT(hash) DO UPDATE SET name = excluded.name, length = excluded.length, "
        "piece_length = excluded.piece_length, mime = excluded.mime, deleted = 0, ts = excluded.ts, "
        "origin = excluded.origin WHERE " + guard("files");
    auto st = writeChunks(q, plain,
                          "INSERT INTO files (hash, name, length, piece_length, mime, deleted, ts, origin) VALUES ",
                          "(?, ?, ?, ?, ?, 0, ?, ?)", tail, [&](const FileRow* f, std::vector<Arg>& a) {
                            a.insert(a.end(), {Arg(f->hash), Arg(f->name), Arg(f->length), Arg(f->pieceLength),
                                               Arg(f->mime), Arg(ts), Arg(node_)});
                          });
    if (!st) return st;

    // Won or not, the first piece layer stays and the author holds the blob.
    std::vector<std::pair<const FileRow*, b::Bytes>> layers;
    for (const auto& f : files)
      if (!f.layer.empty()) layers.emplace_back(&f, LenientBase64(f.layer));
    st = writeChunks(q, layers, "INSERT OR IGNORE INTO piece_layers (hash, layer) VALUES ", "(?, ?)", "",
                     [](const auto& l, std::vector<Arg>& a) {
                       a.insert(a.end(), {Arg(l.first->hash), Arg(l.second)});
                     });
    if (!st) return st;
    if (!node.empty() && node != store.Config.NodeID) {
      st = writeChunks(q, files, "INSERT OR IGNORE INTO peer_blobs (node_id, hash, ts) VALUES ", "(?, ?, ?)", "",
                       [&](const FileRow& f, std::vector<Arg>& a) {
                         a.insert(a.end(), {Arg(node_), Arg(f.hash), Arg(ts)});
                       });
      if (!st) return st;
    }
  }

  {
    const std::string tail =
        " ON CONFLICT(hash, key) DO UPDATE SET value = excluded.value, deleted = excluded.deleted, "
        "ts = excluded.ts, origin = excluded.origin WHERE " + guard("meta");
    auto st = writeChunks(q, meta, "INSERT INTO meta (hash, key, value, deleted, ts, origin) VALUES ",
                          "(?, ?, ?, ?, ?, ?)", tail, [&](const MetaRow& m, std::vector<Arg>& a) {
                            a.insert(a.end(), {Arg(m.hash), Arg(m.key), Arg(m.value), Arg(m.deleted), Arg(ts),
                                               Arg(node_)});
                          });
    if (!st) return st;
  }

  {
    const std::string tail =
        " ON CONFLICT(hash, tag) DO UPDATE SET deleted = excluded.deleted, ts = excluded.ts, "
        "origin = excluded.origin WHERE " + guard("tags");
    auto st = writeChunks(q, tags, "INSERT INTO tags (hash, tag, deleted, ts, origin) VALUES ", "(?, ?, ?, ?, ?)",
                          tail, [&](const TagRow& t, std::vector<Arg>& a) {
                            a.insert(a.end(), {Arg(t.hash), Arg(t.tag), Arg(t.deleted), Arg(ts), Arg(node_)});
                          });
    if (!st) return st;
  }

  {
    const std::string tail =
        " ON CONFLICT(from_hash, to_hash, type) DO UPDATE SET deleted = excluded.deleted, ts = excluded.ts, "
        "origin = excluded.origin WHERE " + guard("relations");
    auto st = writeChunks(q, rels, "INSERT INTO relations (from_hash, to_hash, type, deleted, ts, origin) VALUES ",
                          "(?, ?, ?, ?, ?, ?)", tail, [&](const RelRow& r, std::vector<Arg>& a) {
                            a.insert(a.end(), {Arg(r.from), Arg(r.to), Arg(r.rel), Arg(r.deleted), Arg(ts),
                                               Arg(node_)});
                          });
    if (!st) return st;
  }
  return {};
}

}  // namespace quorl::repo
