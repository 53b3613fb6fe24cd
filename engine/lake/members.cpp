// Member blobs brought to this node: the member list of a table, the fetch
// loops, the follow list and its tick, and warming a table's files.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "engine/json/json.h"
#include "engine/lake/catalog.h"
#include "engine/lake/lake.h"
#include "engine/lake/tables.h"

namespace quorl::lake {

namespace b = quorl::base;

ReplicateFetchFn replicateFetchFn = [](repo::Repo& r, std::string_view hash) {
  return fetchMemberFromFleet(r, hash);
};
DiskFreeFn diskFreeFn = [](const std::string& path) { return diskFree(path); };
WarmBlobFn warmBlobFn = [](const std::string& path) { return warmBlob(path); };
CollectionMembersFn collectionMembersFn;

int64_t diskFree(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  return bytes > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

b::Result<int64_t> warmBlob(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return b::Fail(b::SysError("open", path, errno));
  // The whole file is read next, front to back.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  b::Error err;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = b::SysError("read", path, errno);
      break;
    }
    if (n == 0) break;
    total += n;
  }
  ::close(fd);
  if (err) return b::Fail(err);
  return total;
}

namespace {

// The first listed table called `name`, `name`.table or `name`.collection.
const Table* findTable(const std::vector<Table>& ts, std::string_view name) {
  const std::string n(name), t = n + ".table", c = n + ".collection";
  for (const auto& x : ts)
    if (x.Name == n || x.Name == t || x.Name == c) return &x;
  return nullptr;
}

b::Error memberErr(std::string_view hash, const b::Error& cause) {
  return b::Errorf("member %s: %w", hash.substr(0, 10), cause);
}

}  // namespace

std::vector<std::string> membersOfTable(repo::Repo& r, std::string_view name, bool fetchManifests) {
  auto ts = localTables(r, fetchManifests);
  if (!ts) return {};
  const std::string n(name), t = n + ".table", canon = TableName(name);
  const Table* first = nullptr;
  for (const auto& x : *ts)
    if (x.Name == n || x.Name == t || x.Name == canon) {
      first = &x;
      break;
    }
  if (!first) return {};
  // A name written on two nodes at once has a head from each until the
  // fork is healed, each listed on its own: the members are those of every
  // head, so that a fetch brings what the other node wrote too.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& x : *ts)
    if (x.Name == first->Name)
      for (const auto& m : x.Manifest.Members)
        if (seen.insert(m).second) out.push_back(m);
  return out;
}

std::vector<std::string> MembersOf(repo::Repo& r, std::string_view name) {
  if (collectionMembersFn)
    if (auto members = collectionMembersFn(r, name)) return *members;
  return membersOfTable(r, name, true);
}

FetchResult FetchMembers(repo::Repo& r, const std::vector<std::string>& hashes) {
  FetchResult res;
  for (const auto& h : hashes) {
    if (r.HasBlob(h)) continue;
    ++res.Missing;
    auto st = replicateFetchFn(r, h);
    if (st)
      ++res.Fetched;
    else if (!res.Err)
      res.Err = memberErr(h, st.error());
  }
  return res;
}

FetchResult FetchMissingMembers(repo::Repo& r, std::string_view name) { return FetchMembers(r, MembersOf(r, name)); }

FetchResult ReplicateTableWithin(const b::Context& ctx, repo::Repo& r, std::string_view name,
                                 const std::function<void(ReplicateProgress)>& onProgress) {
  FetchResult res;
  auto ts = localTables(r, true);
  if (!ts) {
    res.Err = ts.error();
    return res;
  }
  const Table* t = findTable(*ts, name);
  if (!t) {
    res.Err = b::Errorf("no table named %q", name);
    return res;
  }
  std::vector<std::string> missing;
  int64_t need = 0;
  for (const auto& h : t->Manifest.Members) {
    if (r.HasBlob(h)) continue;
    missing.push_back(h);
    if (auto rec = r.FileRecord(h)) need += rec->Length;
  }
  res.Missing = int64_t(missing.size());
  const int64_t free = diskFreeFn(r.Root);
  if (free >= 0 && need > free - diskReserveBytes) {
    res.Err = b::Errorf("won't fit here: %s of missing members, %s free (%s reserve kept)", human(need), human(free),
                        human(diskReserveBytes));
    return res;
  }
  int64_t index = 0;
  for (const auto& h : missing) {
    if (ctx.Done()) {
      if (!res.Err) res.Err = ctx.Err();
      return res;
    }
    auto st = replicateFetchFn(r, h);
    ++index;
    b::Error err;
    if (st)
      ++res.Fetched;
    else {
      err = st.error();
      if (!res.Err) res.Err = memberErr(h, err);
    }
    if (onProgress) onProgress(ReplicateProgress{h, index, res.Missing, err});
  }
  return res;
}

// ------------------------------------------------------------- follow list

namespace {

std::mutex followMu;

std::string followPath(const repo::Repo& r) { return r.Root + "/follow.json"; }

// The stored list; absent when the file holds none (missing, unreadable,
// not JSON, or "tables" absent or null).
std::optional<std::vector<std::string>> loadFollow(const std::string& path) {
  auto text = b::ReadFile(path);
  if (!text) return std::nullopt;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("tables");
  if (it == v->end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Normalised and stripped of one type suffix.
std::string followKey(std::string_view name) {
  std::string n = repo::NormalizeName(name);
  for (std::string_view suf : repo::TypeSuffixes)
    if (n.size() >= suf.size() && n.compare(n.size() - suf.size(), suf.size(), suf) == 0) {
      n.resize(n.size() - suf.size());
      break;
    }
  return n;
}

}  // namespace

b::Status SetFollow(repo::Repo& r, std::string_view name, bool on) {
  std::lock_guard lock(followMu);
  const std::string path = followPath(r);
  auto stored = loadFollow(path);
  nlohmann::json tables = nullptr;
  if (stored || on) {
    tables = nlohmann::json::array();
    if (stored)
      for (const auto& n : *stored)
        if (n != name) tables.push_back(n);
    if (on) tables.push_back(std::string(name));
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["tables"] = std::move(tables);
  std::string text;
  try {
    text = doc.dump(1);
  } catch (const std::exception& e) {
    return b::Failf("encoding the follow list: %s", e.what());
  }
  // Written under a temporary name and renamed: a crash mid-write must not
  // leave an empty or partial list behind.
  return b::WriteFileAtomic(path, text, 0644);
}

std::vector<std::string> Followed(repo::Repo& r) {
  std::lock_guard lock(followMu);
  auto stored = loadFollow(followPath(r));
  return stored ? *stored : std::vector<std::string>{};
}

bool IsFollowed(repo::Repo& r, std::string_view name) {
  const std::string want = followKey(name);
  for (const auto& n : Followed(r))
    if (followKey(n) == want) return true;
  return false;
}

int64_t FollowTickWithin(const b::Context& ctx, repo::Repo& r, const b::Log& logf) {
  int64_t total = 0;
  for (const auto& name : Followed(r)) {
    if (ctx.Done()) break;
    const FetchResult res = ReplicateTableWithin(ctx, r, name, nullptr);
    if (res.Err)
      logf("follow %s: %d of %d fetched, stopped: %v", name, res.Fetched, res.Missing, res.Err);
    else if (res.Fetched > 0)
      logf("follow %s: %d new member(s) fetched", name, res.Fetched);
    if (res.Fetched > 0) {
      auto warmed = WarmTable(r, name);
      if (warmed && warmed->Members > 0)
        logf("follow %s: warmed %d member(s), %s", name, warmed->Members, human(warmed->Bytes));
    }
    total += res.Fetched;
  }
  return total;
}

b::Result<WarmResult> WarmTable(repo::Repo& r, std::string_view name) {
  auto ts = localTables(r, true);
  if (!ts) return b::Fail(ts.error());
  const Table* t = findTable(*ts, name);
  if (!t) return b::Failf("no table named %q", name);
  WarmResult out;
  for (const auto& h : t->Manifest.Members) {
    if (!r.HasBlobLocal(h)) continue;
    auto n = warmBlobFn(r.BlobPath(h));
    if (!n) continue;
    ++out.Members;
    out.Bytes += *n;
  }
  return out;
}

}  // namespace quorl::lake
