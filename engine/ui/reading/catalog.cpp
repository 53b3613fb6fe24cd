// Catalogue rows: one JSON object per file version, with what this node
// knows of the bytes, the file's tags and metadata, and what the file is to
// the lake (table, collection, member, release, engine file); and the three
// listing routes built on them. None of them fails: a store that cannot
// answer gives fewer rows.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <re2/re2.h>

#include "engine/json/append.h"
#include "engine/lake/catalog.h"
#include "engine/ui/reading/reading.h"

namespace quorl::ui {

namespace b = quorl::base;
using namespace std::string_view_literals;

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

// Listings at least this long learn which blobs are on disk by reading the
// blob folders, not by looking up each file's path.
constexpr size_t kReadBlobFolders = 1024;

int hexDigit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The blobs of `files` that this node's disk holds, as a look-up of each
// path would find them (a link counts when its target is there), as views
// of the files' own hashes: every blob folder read once, so that a long
// listing costs a few folder reads rather than a path look-up per file. A
// folder that cannot be read has its files looked up one by one. None when
// the store does not lay its blobs out as read here.
std::optional<std::unordered_set<std::string_view>> blobsOnDisk(repo::Repo& r,
                                                                const std::vector<repo::FileRec>& files) {
  // A blob is the file named by its last 62 digits in the folder named by
  // its first two.
  const std::string base = r.Root + "/blobs/";
  std::array<std::vector<std::string_view>, 256> tails;
  bool checked = false;
  for (const auto& f : files) {
    if (!repo::ValidBlobHash(f.Hash)) continue;  // never held
    if (!checked && r.BlobPath(f.Hash) != base + f.Hash.substr(0, 2) + "/" + f.Hash.substr(2)) return std::nullopt;
    checked = true;
    tails[size_t(hexDigit(f.Hash[0]) * 16 + hexDigit(f.Hash[1]))].push_back(std::string_view(f.Hash).substr(2));
  }
  std::unordered_set<std::string_view> held;
  // The whole hash that a tail (a view into a file's hash) ends.
  auto whole = [](std::string_view tail) { return std::string_view(tail.data() - 2, 64); };
  for (auto& names : tails) {
    if (names.empty()) continue;
    std::sort(names.begin(), names.end());
    const std::string_view first = whole(names.front());
    const std::string dir = base + std::string(first.substr(0, 2));
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
    if (!d) {
      const bool missing = errno == ENOENT || errno == ENOTDIR;
      if (dfd >= 0) ::close(dfd);
      if (!missing)
        for (std::string_view name : names)
          if (r.HasBlobLocal(whole(name))) held.insert(whole(name));
      continue;
    }
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      auto it = std::lower_bound(names.begin(), names.end(), name);
      if (it == names.end() || *it != name) continue;
      struct stat st {};
      if ((e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) || ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0)
        held.insert(whole(*it));
    }
    ::closedir(d);
  }
  return held;
}

// The JSON array of the rows of `files`, written straight to text, with one
// listing index for all of them or, when the index cannot be built, one
// file at a time.
std::string rowsOf(Server& s, const b::Result<std::vector<repo::FileRec>>& files) {
  std::string out = "[";
  if (files && !files->empty()) {
    auto index = s.Repo->Listing();
    std::optional<std::unordered_set<std::string_view>> onDisk;
    if (files->size() >= kReadBlobFolders) onDisk = blobsOnDisk(*s.Repo, *files);
    // Whether the blob tier holds a blob is a query of its own; asked once
    // for the whole listing (the store's HasBlob asks it of one blob).
    std::optional<std::unordered_set<std::string>> tiered;
    if (index)
      if (auto uploaded = s.Repo->TierUploadedHashes()) tiered = std::move(*uploaded);
    RowSources from;
    from.index = index ? &*index : nullptr;
    from.tiered = tiered ? &*tiered : nullptr;
    from.onDisk = onDisk ? &*onDisk : nullptr;
    // A row with no tags, metadata or holders is a little over 300 bytes.
    out.reserve(files->size() * 384);
    for (size_t i = 0; i < files->size(); ++i) {
      if (i > 0) out += ',';
      AppendRow(s, from, (*files)[i], out);
    }
  }
  out += ']';
  return out;
}

// Rules 1 to 6 of the classification: what the name alone says, before any
// manifest is asked.
std::optional<FileClass> classByName(const std::string& n) {
  std::string version;
  // Release names begin with one of these; most names are spared the
  // patterns.
  if (n.starts_with("quorl-") || n.starts_with("orvantis")) {
    if (re2::RE2::FullMatch(n, releaseManifestRe(), &version)) return FileClass{"release", "", version};
    if (re2::RE2::PartialMatch(n, releaseArtifactRe(), &version)) return FileClass{"release", "", version};
  }
  if (InternalFile(n) || n.starts_with("_")) return FileClass{"engine", "", ""};
  if (n.ends_with(".table")) return FileClass{"table", "", ""};
  if (n.ends_with(".collection")) return FileClass{"collection", "", ""};
  return std::nullopt;
}

// Rules 7 to 10: a manifest's member, else what a member's name says.
FileClass classByManifest(const repo::FileRec& f, const ParentMap& parents) {
  const std::string& n = f.Name;
  if (auto it = parents.find(f.Hash); it != parents.end()) return {"member", it->second, ""};
  std::string coll;
  if (n.ends_with(".collection.delta.parquet") && re2::RE2::FullMatch(n, collectionDeltaRe(), &coll))
    return {"member", coll, ""};
  if (n.ends_with(".parquet")) return {"member", "", ""};
  return {"file", "", ""};
}

void appendBool(std::string& out, bool v) { out += v ? "true"sv : "false"sv; }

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

std::shared_ptr<const ParentMap> MemberParents(Server& s) {
  Impl& st = s.State();
  ReadingState& rs = *st.reading;
  auto fresh = [&]() -> std::shared_ptr<const ParentMap> {
    std::lock_guard lk(st.mu);
    if (rs.parents && rs.parentsAt && Now(s) - *rs.parentsAt < kParentsFor) return rs.parents;
    return nullptr;
  };
  if (auto m = fresh()) return m;
  // One rebuild at a time; those who waited for it take its map. The job
  // table's lock is free meanwhile: listing may fetch manifests from peers.
  std::lock_guard build(rs.parentsBuildMu);
  if (auto m = fresh()) return m;
  auto built = std::make_shared<ParentMap>();
  if (auto tables = lake::LocalTables(*s.Repo))
    for (const auto& t : *tables)
      for (const auto& m : t.Manifest.Members) (*built)[m] = t.Name;
  std::lock_guard lk(st.mu);
  rs.parents = built;
  rs.parentsAt = Now(s);
  return built;
}

FileClass Classify(Server& s, const repo::FileRec& f) {
  if (auto k = classByName(f.Name)) return std::move(*k);
  return classByManifest(f, *MemberParents(s));
}

void AppendRow(Server& s, RowSources& from, const repo::FileRec& f, std::string& out) {
  repo::Repo& r = *s.Repo;
  const auto* tiered = from.tiered;
  const auto* onDisk = from.onDisk;
  const bool local = tiered ? (onDisk ? onDisk->contains(f.Hash) : r.HasBlobLocal(f.Hash)) || tiered->contains(f.Hash)
                            : (onDisk && onDisk->contains(f.Hash)) || r.HasBlob(f.Hash);
  // With an index the row borrows its answers; without one it reads and
  // keeps its own.
  static const std::vector<std::string> noTags;
  static const std::map<std::string, std::string> noMeta;
  static const std::vector<repo::Holder> noHolders;
  const std::vector<std::string>* tags = &noTags;
  const std::map<std::string, std::string>* meta = &noMeta;
  const std::vector<repo::Holder>* holders = &noHolders;
  std::vector<std::string> ownTags;
  std::map<std::string, std::string> ownMeta;
  std::vector<repo::Holder> ownHolders;
  bool head = true;
  int64_t partial = 0;
  if (const repo::ListingIndex* ix = from.index) {
    if (auto it = ix->tags.find(f.Hash); it != ix->tags.end()) tags = &it->second;
    if (auto it = ix->meta.find(f.Hash); it != ix->meta.end()) meta = &it->second;
    if (auto it = ix->holders.find(f.Hash); it != ix->holders.end()) holders = &it->second;
    head = ix->IsHead(f.Hash);
    partial = ix->PartialPieces(f.Hash);
  } else {
    tags = &(ownTags = r.GetTags(f.Hash));
    meta = &(ownMeta = r.GetMeta(f.Hash));
    holders = &(ownHolders = r.BlobHolders(f.Hash));
    head = r.IsHead(f.Hash);
    partial = r.PartialPieceCount(f.Hash);
  }
  std::optional<FileClass> named = classByName(f.Name);
  if (!named) {
    if (!from.parents) from.parents = MemberParents(s);
    named = classByManifest(f, *from.parents);
  }
  const FileClass& k = *named;

  // The keys in byte order, as the JSON writer puts an object's keys.
  out += "{\"hash\":"sv;
  json::AppendQuoted(out, f.Hash);
  out += ",\"head\":"sv;
  appendBool(out, head);
  out += ",\"holders\":["sv;
  for (size_t i = 0; i < holders->size(); ++i) {
    const repo::Holder& h = (*holders)[i];
    out += i > 0 ? ",{\"lastSeen\":"sv : "{\"lastSeen\":"sv;
    json::AppendInt(out, h.LastSeen);
    out += ",\"name\":"sv;
    if (h.Name.empty())
      out += "null"sv;
    else
      json::AppendQuoted(out, h.Name);
    out += ",\"nodeId\":"sv;
    json::AppendQuoted(out, h.NodeID);
    out += '}';
  }
  out += "],\"internal\":"sv;
  appendBool(out, InternalFile(f.Name));
  out += ",\"kind\":"sv;
  json::AppendQuoted(out, k.Kind);
  out += ",\"length\":"sv;
  json::AppendInt(out, f.Length);
  out += ",\"local\":"sv;
  appendBool(out, local);
  out += ",\"meta\":{"sv;
  bool first = true;
  for (const auto& [key, value] : *meta) {
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, key);
    out += ':';
    json::AppendQuoted(out, value);
  }
  out += "},\"mime\":"sv;
  json::AppendQuoted(out, f.Mime);
  out += ",\"name\":"sv;
  json::AppendQuoted(out, f.Name);
  out += ",\"parent\":"sv;
  json::AppendQuoted(out, k.Parent);
  out += ",\"partial\":"sv;
  if (!local && partial > 0) {
    // A record without a usable piece length counts as one piece.
    const int64_t total = std::max<int64_t>(1, repo::PieceCount(f.Length, f.PieceLength));
    out += "{\"have\":"sv;
    json::AppendInt(out, partial);
    out += ",\"total\":"sv;
    json::AppendInt(out, total);
    out += '}';
  } else {
    out += "null"sv;
  }
  out += ",\"release\":"sv;
  json::AppendQuoted(out, k.Release);
  out += ",\"tags\":["sv;
  for (size_t i = 0; i < tags->size(); ++i) {
    if (i > 0) out += ',';
    json::AppendQuoted(out, (*tags)[i]);
  }
  out += "],\"ts\":"sv;
  json::AppendInt(out, f.Ts);
  out += '}';
}

json::Value Row(Server& s, const repo::FileRec& f) {
  RowSources one;
  std::string text;
  AppendRow(s, one, f, text);
  // The text is this file's own writing: it always reads back.
  auto v = json::Parse(text);
  return v ? std::move(*v) : json::Value::object();
}

void filesRoute(Call& c) { c.JSONText(200, rowsOf(c.Srv, c.Srv.Repo->ListFiles(c.Query("all") == "1"))); }

void searchRoute(Call& c) {
  repo::Repo& r = *c.Srv.Repo;
  const std::string q = c.Query("q"), tag = c.Query("tag");
  const bool all = c.Query("all") == "1";
  if (!TrimSpace(q).empty()) return c.JSONText(200, rowsOf(c.Srv, r.Search(q, tag, all, 50)));
  if (!tag.empty()) return c.JSONText(200, rowsOf(c.Srv, r.FilesByTag(tag)));
  c.JSONText(200, rowsOf(c.Srv, r.ListFiles(all)));
}

void graphRoute(Call& c) {
  json::Value edges = json::Value::array();
  if (auto rels = c.Srv.Repo->LiveRelations())
    for (const auto& rel : *rels)
      edges.push_back(json::Value{
          {"from", rel.FromHash}, {"to", rel.ToHash}, {"type", rel.Type}, {"version", rel.Type == "prev-version"}});
  auto edgesText = json::Write(edges);
  // {"edges", "nodes"}: the keys in byte order, the nodes written as text.
  std::string out = "{\"edges\":" + (edgesText ? *edgesText : std::string("[]")) + ",\"nodes\":";
  out += rowsOf(c.Srv, c.Srv.Repo->ListFiles(true));
  out += '}';
  c.JSONText(200, std::move(out));
}

}  // namespace quorl::ui
