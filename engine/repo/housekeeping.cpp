// Leftovers in the blob directory. A crash during an import leaves its
// temporary copy beside the blob's path; a crash between placing a blob and
// committing the op that records it leaves a blob no record names. Opening
// the store removes the first, and with RemoveOrphanBlobs the second once
// they are older than a grace period.
//
// Neither may race an import: a temporary copy is locked (flock) by its
// writer for as long as it is written, and only an unlocked one is removed;
// placing a blob and sweeping one both happen under blobMu, and a blob that
// an import finds already in place is touched, so its grace period starts
// again until the op that records it commits.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;
namespace fs = std::filesystem;

namespace {

bool isTempBlob(std::string_view name) { return name.size() > 4 && name.ends_with(".tmp"); }

bool isHexTail(std::string_view name) {
  if (name.size() != 62) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Every entry of the blob directory's two-digit folders.
template <class F>
void eachBlobEntry(const std::string& root, F&& fn) {
  std::error_code ec;
  for (fs::directory_iterator top(root + "/blobs", ec), end; !ec && top != end; top.increment(ec)) {
    const std::string prefix = top->path().filename().string();
    if (prefix.size() != 2 || !top->is_directory(ec)) continue;
    std::error_code inner;
    for (fs::directory_iterator it(top->path(), inner); !inner && it != end; it.increment(inner))
      fn(prefix, it->path().filename().string(), it->path().string());
  }
}

}  // namespace

int64_t Repo::State::removeTempBlobs() {
  int64_t removed = 0;
  auto sweep = [&](const std::string& name, const std::string& path) {
    if (!isTempBlob(name)) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    // A writer holds its lock until it renames or removes the copy.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0) ++removed;
    ::close(fd);
  };
  eachBlobEntry(store.Root,
                [&](const std::string&, const std::string& name, const std::string& path) { sweep(name, path); });
  // Copies whose hash was still being worked out wait in the blob directory
  // itself.
  std::error_code ec;
  for (fs::directory_iterator it(store.Root + "/blobs", ec), end; !ec && it != end; it.increment(ec))
    if (std::error_code fe; it->is_regular_file(fe)) sweep(it->path().filename().string(), it->path().string());
  if (removed > 0) store.Log("repo: removed %d unfinished blob cop%s left by an earlier run", removed,
                       removed == 1 ? "y" : "ies");
  return removed;
}

b::Result<int64_t> Repo::RemoveOrphanBlobs(b::Duration grace) {
  s_->removeTempBlobs();
  const auto cutoff = std::chrono::system_clock::now() - grace;
  int64_t removed = 0;
  b::Error failed;
  eachBlobEntry(Root, [&](const std::string& prefix, const std::string& name, const std::string& path) {
    if (failed || !isHexTail(name)) return;
    const std::string hash = prefix + name;
    std::lock_guard lk(blobMu);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > cutoff) return;
    auto row = DB->QueryRow("SELECT 1 FROM files WHERE hash = ? LIMIT 1", {hash});
    if (row) return;
    if (!b::Is(row.error(), ErrNoRows)) {
      failed = row.error();
      return;
    }
    if (::unlink(path.c_str()) == 0) ++removed;
  });
  if (failed) return b::Failf("removing orphan blobs: %w", failed);
  if (removed > 0) Log("repo: removed %d blob(s) that no record names", removed);
  return removed;
}

}  // namespace quorl::repo
