// Catalogue rows: one JSON object per file version, with what this node
// knows of the bytes, the file's tags and metadata, and what the file is to
// the lake (table, collection, member, release, engine file); and the three
// listing routes built on them. None of them fails: a store that cannot
// answer gives fewer rows.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unordered_map>
#include <unordered_set>

#include <re2/re2.h>

#include "engine/lake/catalog.h"
#include "engine/repo/internal.h"
#include "engine/repo/sql.h"
#include "engine/ui/internal.h"

namespace quorl::ui {

namespace b = quorl::base;

namespace {

const re2::RE2& releaseManifestRe() {
  static const re2::RE2 re(R"(^quorl-release-(v\d+\.\d+\.\d+)\.json$)");
  return re;
}

const re2::RE2& releaseArtifactRe() {
  static const re2::RE2 re("^(?:orvantis|quorl-" + std::string(ReleaseFlavour) + R"()-(v\d+\.\d+\.\d+)-)");
  return re;
}

const re2::RE2& collectionDeltaRe() {
  static const re2::RE2 re(R"(^(.+\.collection)\.delta\.parquet$)");
  return re;
}

json::Value holderJSON(const repo::Holder& h) {
  return json::Value{{"nodeId", h.NodeID},
                     {"name", h.Name.empty() ? json::Value(nullptr) : json::Value(h.Name)},
                     {"lastSeen", h.LastSeen}};
}

// Listings at least this long learn which blobs are on disk by reading the
// blob folders, not by looking up each file's path.
constexpr size_t kReadBlobFolders = 1024;

// The blobs of `files` that this node's disk holds, as a look-up of each
// path would find them (a link counts when its target is there): every
// blob folder read once, so that a long listing costs a few folder reads
// rather than a path look-up per file. A folder that cannot be read has its
// files looked up one by one.
std::unordered_set<std::string> blobsOnDisk(repo::Repo& r, const std::vector<repo::FileRec>& files) {
  std::unordered_map<std::string, std::unordered_map<std::string, const std::string*>> byDir;
  for (const auto& f : files) {
    const std::string p = r.BlobPath(f.Hash);
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) continue;  // not a blob hash: never held
    byDir[p.substr(0, slash)].emplace(p.substr(slash + 1), &f.Hash);
  }
  std::unordered_set<std::string> held;
  for (const auto& [dir, names] : byDir) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
    if (!d) {
      const bool missing = errno == ENOENT || errno == ENOTDIR;
      if (dfd >= 0) ::close(dfd);
      if (!missing)
        for (const auto& [name, hash] : names)
          if (r.HasBlobLocal(*hash)) held.insert(*hash);
      continue;
    }
    while (const dirent* e = ::readdir(d)) {
      auto it = names.find(e->d_name);
      if (it == names.end()) continue;
      struct stat st {};
      if ((e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) || ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0)
        held.insert(*it->second);
    }
    ::closedir(d);
  }
  return held;
}

// The rows of `files` with one listing index for all of them, or, when the
// index cannot be built, one file at a time.
json::Value rowsOf(Server& s, const b::Result<std::vector<repo::FileRec>>& files) {
  json::Value out = json::Value::array();
  if (!files || files->empty()) return out;
  auto index = s.Repo->Listing();
  std::optional<std::unordered_set<std::string>> onDisk;
  if (files->size() >= kReadBlobFolders) onDisk = blobsOnDisk(*s.Repo, *files);
  // Whether the blob tier holds a blob is a query of its own; asked once
  // for the whole listing (the store's HasBlob asks the same table).
  std::optional<std::unordered_set<std::string>> tiered;
  if (index)
    if (auto rows = s.Repo->DB->Query("SELECT hash FROM blob_tier_objects WHERE uploaded > 0")) {
      tiered.emplace();
      for (const auto& row : *rows) tiered->insert(row.Text(0));
    }
  for (const auto& f : *files)
    out.push_back(RowWith(s, index ? &*index : nullptr, f, tiered ? &*tiered : nullptr, onDisk ? &*onDisk : nullptr));
  return out;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool IsReleaseName(std::string_view name) {
  return re2::RE2::PartialMatch(name, releaseManifestRe()) || re2::RE2::PartialMatch(name, releaseArtifactRe());
}

bool InternalFile(std::string_view name) {
  return name.starts_with("_quorl_stores.") || name.starts_with("_quorl_kafka_offsets.");
}

std::shared_ptr<const std::map<std::string, std::string>> MemberParents(Server& s) {
  Impl& st = s.State();
  auto fresh = [&]() -> std::shared_ptr<const std::map<std::string, std::string>> {
    std::lock_guard lk(st.mu);
    if (st.parents && st.parentsAt && Now(s) - *st.parentsAt < kParentsFor) return st.parents;
    return nullptr;
  };
  if (auto m = fresh()) return m;
  // One rebuild at a time; those who waited for it take its map. The job
  // table's lock is free meanwhile: listing may fetch manifests from peers.
  std::lock_guard build(st.parentsBuildMu);
  if (auto m = fresh()) return m;
  auto built = std::make_shared<std::map<std::string, std::string>>();
  if (auto tables = lake::LocalTables(*s.Repo))
    for (const auto& t : *tables)
      for (const auto& m : t.Manifest.Members) (*built)[m] = t.Name;
  std::lock_guard lk(st.mu);
  st.parents = built;
  st.parentsAt = Now(s);
  return built;
}

FileClass Classify(Server& s, const repo::FileRec& f) {
  const std::string& n = f.Name;
  std::string version;
  // Release names begin with one of these; most names are spared the
  // patterns.
  if (n.starts_with("quorl-") || n.starts_with("orvantis")) {
    if (re2::RE2::FullMatch(n, releaseManifestRe(), &version)) return {"release", "", version};
    if (re2::RE2::PartialMatch(n, releaseArtifactRe(), &version)) return {"release", "", version};
  }
  if (InternalFile(n) || n.starts_with("_")) return {"engine", "", ""};
  if (n.ends_with(".table")) return {"table", "", ""};
  if (n.ends_with(".collection")) return {"collection", "", ""};
  auto parents = MemberParents(s);
  if (auto it = parents->find(f.Hash); it != parents->end()) return {"member", it->second, ""};
  std::string coll;
  if (n.ends_with(".collection.delta.parquet") && re2::RE2::FullMatch(n, collectionDeltaRe(), &coll))
    return {"member", coll, ""};
  if (n.ends_with(".parquet")) return {"member", "", ""};
  return {"file", "", ""};
}

json::Value RowWith(Server& s, const repo::ListingIndex* index, const repo::FileRec& f,
                    const std::unordered_set<std::string>* tiered, const std::unordered_set<std::string>* onDisk) {
  repo::Repo& r = *s.Repo;
  const bool local = tiered ? (onDisk ? onDisk->contains(f.Hash) : r.HasBlobLocal(f.Hash)) || tiered->contains(f.Hash)
                            : (onDisk && onDisk->contains(f.Hash)) || r.HasBlob(f.Hash);
  std::vector<std::string> tags;
  std::map<std::string, std::string> meta;
  std::vector<repo::Holder> holders;
  bool head = true;
  int64_t partial = 0;
  if (index) {
    tags = index->Tags(f.Hash);
    meta = index->Meta(f.Hash);
    holders = index->Holders(f.Hash);
    head = index->IsHead(f.Hash);
    partial = index->PartialPieces(f.Hash);
  } else {
    tags = r.GetTags(f.Hash);
    meta = r.GetMeta(f.Hash);
    holders = r.BlobHolders(f.Hash);
    head = r.IsHead(f.Hash);
    partial = r.PartialPieceCount(f.Hash);
  }
  json::Value hs = json::Value::array();
  for (const auto& h : holders) hs.push_back(holderJSON(h));
  json::Value part = nullptr;
  if (!local && partial > 0) {
    // A record without a usable piece length counts as one piece.
    const int64_t total = f.PieceLength > 0 ? std::max<int64_t>(1, (f.Length + f.PieceLength - 1) / f.PieceLength) : 1;
    part = json::Value{{"have", partial}, {"total", total}};
  }
  const FileClass k = Classify(s, f);
  json::Value row = json::Value::object();
  row["hash"] = f.Hash;
  row["name"] = f.Name;
  row["length"] = f.Length;
  row["mime"] = f.Mime;
  row["ts"] = f.Ts;
  row["internal"] = InternalFile(f.Name);
  row["kind"] = k.Kind;
  row["parent"] = k.Parent;
  row["release"] = k.Release;
  row["local"] = local;
  row["head"] = head;
  row["tags"] = tags.empty() ? json::Value::array() : json::Value(tags);
  row["meta"] = meta.empty() ? json::Value::object() : json::Value(meta);
  row["holders"] = std::move(hs);
  row["partial"] = std::move(part);
  return row;
}

void filesRoute(Call& c) { c.JSON(200, rowsOf(c.Srv, c.Srv.Repo->ListFiles(c.Query("all") == "1"))); }

void searchRoute(Call& c) {
  repo::Repo& r = *c.Srv.Repo;
  const std::string q = c.Query("q"), tag = c.Query("tag");
  const bool all = c.Query("all") == "1";
  if (!TrimSpace(q).empty()) return c.JSON(200, rowsOf(c.Srv, r.Search(q, tag, all, 50)));
  if (!tag.empty()) return c.JSON(200, rowsOf(c.Srv, r.FilesByTag(tag)));
  c.JSON(200, rowsOf(c.Srv, r.ListFiles(all)));
}

void graphRoute(Call& c) {
  json::Value edges = json::Value::array();
  if (auto rows = c.Srv.Repo->DB->Query("SELECT from_hash, to_hash, type FROM relations WHERE deleted = 0"))
    for (const auto& row : *rows) {
      const std::string type = row.Text(2);
      edges.push_back(
          json::Value{{"from", row.Text(0)}, {"to", row.Text(1)}, {"type", type}, {"version", type == "prev-version"}});
    }
  json::Value out = json::Value::object();
  out["nodes"] = rowsOf(c.Srv, c.Srv.Repo->ListFiles(true));
  out["edges"] = std::move(edges);
  c.JSON(200, out);
}

}  // namespace quorl::ui
