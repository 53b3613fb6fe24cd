// Where a decision lives in its library: the specification as a document,
// trained heads as versions of one library file, and the process's cache of
// parsed heads.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "engine/decisions/internal.h"
#include "engine/docstore/docstore.h"
#include "engine/json/json.h"
#include "engine/lake/tables.h"
#include "engine/repo/repo.h"

namespace quorl::decisions {

namespace b = quorl::base;
namespace fs = std::filesystem;

std::atomic<int64_t> headParses{0};

namespace {

// Parsed heads by file hash. A hash names the content, so an entry never
// goes stale and is never removed; one cache serves every open library.
std::mutex headMu;
std::unordered_map<std::string, std::shared_ptr<const Head>> headCache;

// A head hash is used as a blob name (blobs/<2>/<rest>): anything but a
// full lower-case hash could name some other path.
bool isHeadHash(std::string_view h) {
  return h.size() == 64 && std::all_of(h.begin(), h.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The newest of a name's live versions (listed newest first). Versions
// stamped in the same millisecond are told apart by the version chain: the
// one no other version replaces is the newest.
const repo::FileRec* newestHead(repo::Repo& r, const std::vector<repo::FileRec>& files) {
  if (files.empty()) return nullptr;
  for (const auto& f : files) {
    if (f.Ts != files.front().Ts) break;
    if (r.IsHead(f.Hash)) return &f;
  }
  return &files.front();
}

// A private folder, removed with everything in it when the owner ends.
struct TempFolder {
  std::string path;
  ~TempFolder() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

b::Status Put(repo::Repo& r, const Spec& spec) {
  if (auto st = spec.Validate(); !st) return st;
  auto text = spec.Marshal();
  if (!text) return b::Fail(text.error());
  auto doc = json::Parse(*text);
  if (!doc) return b::Fail(doc.error());
  std::vector<json::Value> batch;
  batch.push_back(std::move(*doc));
  auto res = docstore::DocPutTS(r, SpecsColl, std::move(batch));
  if (!res) return b::Fail(res.error());
  return {};
}

b::Result<Spec> Get(repo::Repo& r, std::string_view name) {
  auto doc = docstore::DocGet(r, SpecsColl, name);
  if (!doc || doc->empty())
    return b::Failf("no decision named %q in this library (orvantis decide create makes one)", name);
  auto spec = ParseSpec(*doc);
  if (!spec) return b::Failf("decision %q: %w", name, spec.error());
  if (auto st = spec->Validate(); !st) return b::Fail(st.error());
  return spec;
}

b::Result<std::vector<Spec>> List(repo::Repo& r) {
  auto docs = docstore::docFindCore(r, SpecsColl, json::Value(), {}, false);
  if (!docs) {
    const std::string& msg = docs.error().Message();
    if (msg.find("no collection") != std::string::npos || msg.find("not found") != std::string::npos)
      return std::vector<Spec>{};
    return b::Fail(docs.error());
  }
  std::vector<Spec> out;
  for (const auto& d : docs->Docs) {
    auto spec = ParseSpec(d);
    if (spec && spec->Validate()) out.push_back(std::move(*spec));
  }
  std::sort(out.begin(), out.end(), [](const Spec& a, const Spec& b) { return a.ID < b.ID; });
  return out;
}

b::Result<std::string> saveHead(repo::Repo& r, std::string_view name, const Head& head) {
  auto bytes = head.Marshal();
  if (!bytes) return b::Fail(bytes.error());
  TempFolder dir;
  std::string tmpl = b::SystemTempDir() + "/orvantis-head-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return b::Fail(b::SysError("mkdtemp", tmpl, errno));
  dir.path = tmpl;  // mkdtemp makes it 0700: nobody else reads the head before it is stored
  const std::string path = dir.path + "/" + HeadFile(name);
  if (auto st = b::WriteFileAtomic(path, *bytes, 0644); !st) return b::Fail(st.error());
  auto files = r.ListFilesNamed(HeadFile(name));
  if (!files) return b::Fail(files.error());
  repo::AddOpts opts;
  opts.Name = HeadFile(name);
  if (const repo::FileRec* newest = newestHead(r, *files)) opts.Update = newest->Hash;
  opts.Meta = {{"decision", std::string(name)}, {"kind", head.Kind}, {"embedder", head.Embedder}};
  auto added = r.AddFileFull(path, opts);
  if (!added) return b::Fail(added.error());
  return added->Hash;
}

b::Result<StoredHead> LoadHead(repo::Repo& r, const Spec& spec) {
  std::string hash = spec.Champion;
  if (hash.empty()) {
    auto files = r.ListFilesNamed(HeadFile(spec.ID));
    if (!files) return b::Fail(files.error());
    const repo::FileRec* newest = newestHead(r, *files);
    if (!newest) return b::Failf("decision %q has no trained head yet (orvantis decide train %s)", spec.ID, spec.ID);
    hash = newest->Hash;
  }
  const std::string shown = hash.substr(0, 12);
  if (!isHeadHash(hash))
    return b::Failf("the head %s of %q is not on this node and no peer handed it over: %v", shown, spec.ID,
                    b::Errorf("%q is not a head hash (64 lower-case hexadecimal digits)", hash));
  {
    std::lock_guard lock(headMu);
    if (auto it = headCache.find(hash); it != headCache.end()) return StoredHead{it->second, hash};
  }
  if (!r.HasBlob(hash)) {
    lake::FetchResult got = lake::FetchMembers(r, {hash});
    if (got.Err || !r.HasBlob(hash))
      return b::Failf("the head %s of %q is not on this node and no peer handed it over: %v", shown, spec.ID,
                      got.Err);
  }
  // The catalogue's length says how much the read would take; a file that
  // cannot be a head is refused before it is read.
  if (auto rec = r.FileRecord(hash); rec && rec->Length > kMaxHeadBytes)
    return b::Failf("head file: %d bytes; a head file is at most %d", rec->Length, kMaxHeadBytes);
  auto blob = r.ReadBlob(hash);
  if (!blob) return b::Fail(blob.error());
  if (static_cast<int64_t>(blob->size()) > kMaxHeadBytes)
    return b::Failf("head file: %d bytes; a head file is at most %d", blob->size(), kMaxHeadBytes);
  ++headParses;
  auto head = ParseHead(b::AsText(*blob));
  if (!head) return b::Fail(head.error());
  auto shared = std::make_shared<const Head>(std::move(*head));
  std::lock_guard lock(headMu);
  headCache[hash] = shared;
  return StoredHead{std::move(shared), hash};
}

}  // namespace quorl::decisions
