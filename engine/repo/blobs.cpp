// The blob directory: where a blob lives (blobs/<2 hex>/<rest> under the
// store root), copying a file in under its hash, adopting a finished
// download, and reading a blob and its catalogue record back.
//
// A blob reaches its path only by a rename from beside it, so a reader never
// sees a partly written blob, and a hash becomes a path only when it is
// exactly 64 lower-case hex digits: hashes arrive from peers and requests,
// and anything else could name a path outside the blob directory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace quorl::repo {

namespace b = quorl::base;

const b::Error ErrNoBlob = b::Error::New("blob is not held locally and no blob tier has it");
const b::Error ErrBadBlobHash = b::Error::New("not a blob hash");

BlobAdmissionFn BlobAdmission;

bool ValidBlobHash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace detail {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

b::Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return b::Fail(b::SysError("mkdir", path, ENOTDIR));
  }
  if (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto s = mkdirAll(path.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return b::Fail(b::SysError("mkdir", path, errno));
  return {};
}

std::atomic<SyncFn> syncFD{&::fsync};

b::Status syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return b::Fail(b::SysError("open", dir, errno));
  const int rc = syncFD.load()(fd), e = errno;
  ::close(fd);
  if (rc != 0 && e != EINVAL && e != EOPNOTSUPP) return b::Fail(b::SysError("sync", dir, e));
  return {};
}

b::Status blobFolder(const std::string& dir) {
  if (struct stat st; ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // All of them at the first placement that needs one: making a folder
  // costs a sync of its parent, which in a young store came with nearly
  // every save (up to several milliseconds on a busy disk, beside the
  // save's own syncs). A store that has only ingested keeps none, and its
  // ingests go on telling from a missing folder that no blob is there to
  // index.
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string blobs = dirOf(dir);
  std::string path = blobs + "/xx";
  std::vector<std::string> made;
  for (int i = 0; i < 256; ++i) {
    path[path.size() - 2] = kHex[i >> 4];
    path[path.size() - 1] = kHex[i & 15];
    if (::mkdir(path.c_str(), 0755) == 0) made.push_back(path);
  }
  // Whatever the loop could not make (a blob directory missing too).
  if (auto s = mkdirAll(dir, 0755); !s) return s;
  b::Status synced = syncDir(blobs);
  // Names that may not be on the disk would pass for made at the next
  // placement, which then syncs nothing: they go, and are made again.
  if (!synced)
    for (const auto& folder : made) (void)::rmdir(folder.c_str());
  return synced;
}

}  // namespace detail

using namespace detail;

namespace {

constexpr size_t kCopyChunk = size_t(1) << 20;

b::Error badHash(std::string_view hash) {
  return b::Errorf("%w: %q is not 64 lower-case hexadecimal digits", ErrBadBlobHash, hash);
}


// A copy of a file at least this long goes to the disk straight from the
// source's pages (copyDirect), in writes of up to kDirectWrite bytes, its
// whole pages of kDirectAlign bytes; the rest is copied the buffered way.
constexpr int64_t kDirectFrom = int64_t(4) << 20;
constexpr int64_t kDirectWrite = int64_t(1) << 30;
constexpr int64_t kDirectAlign = 4096;

// Writes the whole pages at the start of `in` (`length` bytes long) to
// `out` from offset 0 with O_DIRECT, straight from a read-only mapping of
// the source, and gives how many bytes it wrote; what is left, it leaves
// to the buffered copy. A buffered copy moves every byte twice through the
// processor (into pages of the copy, which then wait in the page cache
// for the disk and its writeback), and at load that processor time held
// the import more than the disk did; this way the disk reads the source's
// page cache itself. The mapping is never touched here, only handed to
// the kernel: a source cut short meanwhile makes the write fail (EFAULT),
// not this process take a SIGBUS, and the buffered copy then takes what is
// there, as it would have. A file system or disk that refuses direct
// writes (alignment, no O_DIRECT) likewise leaves it all to the buffered
// copy. The copy's own pages are not left in the page cache: only a large
// import comes here, which would only push out what others keep there.
int64_t copyDirect(int in, int out, int64_t length) {
#if defined(__linux__) && defined(O_DIRECT)
  const int64_t whole = length / kDirectAlign * kDirectAlign;
  if (whole < kDirectFrom) return 0;
  const int flags = ::fcntl(out, F_GETFL);
  if (flags < 0 || ::fcntl(out, F_SETFL, flags | O_DIRECT) != 0) return 0;
  int64_t done = 0;
  void* map = ::mmap(nullptr, static_cast<size_t>(whole), PROT_READ, MAP_SHARED, in, 0);
  if (map != MAP_FAILED) {
    // Pages the kernel must read from the disk first come in long runs.
    (void)::madvise(map, static_cast<size_t>(whole), MADV_SEQUENTIAL);
    while (done < whole) {
      const ssize_t n = ::pwrite(out, static_cast<const char*>(map) + done,
                                 static_cast<size_t>(std::min(kDirectWrite, whole - done)), static_cast<off_t>(done));
      if (n > 0) {
        done += n;
        // A short write may end off a page; the buffered copy takes it up.
        if (n % kDirectAlign != 0) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::munmap(map, static_cast<size_t>(whole));
  }
  if (::fcntl(out, F_SETFL, flags) != 0) return -1;
  return done;
#else
  (void)in, (void)out, (void)length;
  return 0;
#endif
}

// Copies all of `in` into `out` from their current offsets: in the kernel
// where it can, else through one buffer. With `direct`, a long source's
// whole pages go first by copyDirect.
b::Status copyAll(int in, int out, const std::string& src, const std::string& dst, bool direct) {
  [[maybe_unused]] off_t from = 0;  // where the buffered copy starts
  if (struct stat st {}; direct && ::fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
    const int64_t sent = copyDirect(in, out, static_cast<int64_t>(st.st_size));
    if (sent < 0) return b::Fail(b::SysError("fcntl", dst, errno));
    from = static_cast<off_t>(sent);
    if (from > 0 && (::lseek(in, from, SEEK_SET) < 0 || ::lseek(out, from, SEEK_SET) < 0))
      return b::Fail(b::SysError("seek", dst, errno));
  }
#if defined(__linux__) && defined(SYS_copy_file_range)
  for (off_t done = from;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyChunk * 4, 0);
    if (n == 0) return {};
    if (n > 0) {
      // Sent on its way to the disk at once, so the sync at the end does not
      // wait for all of it. A few MiB at a time keep the disk busy from the
      // start: with 64 MiB pieces it sat idle while each piece was copied,
      // and imports ran about a tenth slower.
      (void)::sync_file_range(out, done, n, SYNC_FILE_RANGE_WRITE);
      done += n;
      continue;
    }
    if (errno == EINTR) continue;
    // Not offered between these two files: copy through user space.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) break;
    return b::Fail(b::SysError("copy", dst, errno));
  }
#endif
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return b::Fail(b::SysError("read", src, errno));
    }
    if (n == 0) return {};
    if (auto st = b::WriteAllFD(out, std::string_view(buf.data(), static_cast<size_t>(n))); !st) return st;
  }
}

// Restarts a placed blob's grace period before housekeeping may call it an
// orphan: the op recording it is about to be written.
void touch(const std::string& path) { (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

}  // namespace

StagedCopy::StagedCopy(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

StagedCopy::StagedCopy(StagedCopy&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

StagedCopy& StagedCopy::operator=(StagedCopy&& o) noexcept {
  if (this != &o) {
    drop();
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

StagedCopy::~StagedCopy() { drop(); }

void StagedCopy::drop() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

bool Repo::State::keepPlaced(const std::string& path) {
  std::lock_guard lk(store.blobMu);
  if (!exists(path)) return false;
  touch(path);
  return true;
}

std::string Repo::BlobPath(std::string_view hash) const {
  if (!ValidBlobHash(hash)) return {};
  std::string p = Root;
  p.append("/blobs/").append(hash.substr(0, 2)).append("/").append(hash.substr(2));
  return p;
}

std::string Repo::PartPath(std::string_view hash) const {
  std::string p = BlobPath(hash);
  return p.empty() ? p : p + ".part";
}

bool Repo::HasBlobLocal(std::string_view hash) const {
  std::string p = BlobPath(hash);
  return !p.empty() && exists(p);
}

bool Repo::HasBlob(std::string_view hash) {
  if (!ValidBlobHash(hash)) return false;
  return HasBlobLocal(hash) || s_->tierHas(hash);
}

b::Status Repo::ImportBlob(std::string_view hash, const std::string& src) {
  const std::string path = BlobPath(hash);
  if (path.empty()) return b::Fail(badHash(hash));
  // Same hash, same content: whoever placed it first is as good as us,
  // once its name is on the disk (see placeCopy).
  if (s_->keepPlaced(path)) return syncDir(dirOf(path));
  // Buffered: the callers here (a table's members, a seeder's content)
  // read the blob again soon after, and keep finding it in the page cache.
  auto copy = s_->copyIn(src, path, false);
  if (!copy) return b::Fail(copy.error());
  return s_->placeCopy(hash, std::move(*copy));
}

b::Result<StagedCopy> Repo::State::copyIntoStore(const std::string& src) {
  return copyIn(src, store.Root + "/blobs/import", true);
}

b::Result<StagedCopy> Repo::State::copyIn(const std::string& src, const std::string& near, bool direct) {
  if (BlobAdmission) {
    struct stat st;
    if (::stat(src.c_str(), &st) == 0)
      if (auto s = BlobAdmission(store.Root, static_cast<int64_t>(st.st_size)); !s) return b::Fail(s.error());
  }
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return b::Fail(b::SysError("open", src, errno));
  auto copy = openStaged(near);
  b::Status st = copy ? copyAll(in, copy->fd_, src, copy->Path(), direct) : b::Fail(copy.error());
  ::close(in);
  if (st) st = syncStaged(*copy);
  if (!st) return b::Fail(st.error());
  return copy;
}

b::Result<StagedCopy> Repo::State::stageBytes(std::span<const uint8_t> content) {
  if (BlobAdmission)
    if (auto s = BlobAdmission(store.Root, static_cast<int64_t>(content.size())); !s) return b::Fail(s.error());
  auto copy = openStaged(store.Root + "/blobs/import");
  if (!copy) return b::Fail(copy.error());
  b::Status st = b::WriteAllFD(copy->fd_, b::AsText(content));
  if (st) st = syncStaged(*copy);
  if (!st) return b::Fail(st.error());
  return copy;
}

b::Result<StagedCopy> Repo::State::openStaged(const std::string& near) {
  // A copy staged beside its blob (ImportBlob) is the first placement its
  // folder sees: that folder is made as any blob's is, with all the others.
  // Made alone, the next add into another folder paid for them all.
  const std::string dir = dirOf(near);
  if (auto s = dirOf(dir) == store.Root + "/blobs" ? blobFolder(dir) : mkdirAll(dir, 0755); !s)
    return b::Fail(s.error());
  const std::string tmp = near + "." + b::RandomHex(6) + ".tmp";
  int out = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return b::Fail(b::SysError("open", tmp, errno));
  // From here the copy removes itself unless it is placed.
  StagedCopy copy(tmp, out);
  // The lock tells a store opening meanwhile that this copy is being
  // written; one that got in between open and lock has removed the name.
  struct stat tst;
  if (::flock(out, LOCK_EX) != 0) return b::Fail(b::SysError("lock", tmp, errno));
  if (::fstat(out, &tst) != 0 || tst.st_nlink == 0) return b::Fail(b::SysError("open", tmp, ENOENT));
  return copy;
}

b::Status Repo::State::syncStaged(const StagedCopy& copy) {
  // The op recording this blob commits right after it is placed: the
  // content must be on disk first, or a crash could leave a record whose
  // blob is garbage (and the exists-check of ImportBlob would never repair
  // it).
  if (syncFD.load()(copy.fd_) != 0) return b::Fail(b::SysError("sync", copy.Path(), errno));
  return {};
}

b::Status Repo::State::placeCopy(std::string_view hash, StagedCopy copy) {
  const std::string path = store.BlobPath(hash);
  if (path.empty()) return b::Fail(badHash(hash));
  const std::string dir = dirOf(path);
  // Held already, perhaps by an import that placed it a moment ago and is
  // still syncing its folder, or whose sync failed: the op about to be
  // recorded needs the name on the disk, so its folder is synced here too.
  if (keepPlaced(path)) return syncDir(dir);
  if (auto s = blobFolder(dir); !s) return s;
  const std::string tmp = copy.Path();
  {
    std::lock_guard lk(store.blobMu);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return b::Fail(b::SysError("rename", path, errno));
    // Placed: the copy's name is the blob's now, and only the lock is left
    // to let go of.
    const int fd = std::exchange(copy.fd_, -1);
    if (::close(fd) != 0) return b::Fail(b::SysError("close", path, errno));
  }
  // The blob's own folder holds its name (blobFolder made the folder's own
  // name durable). The folder the copy left is not synced: should a crash
  // bring the copy's name back beside the blob's, opening the store removes
  // it (the blob keeps its own name), so a save waits on the disk once less.
  // A failed sync fails the placement: the blob is whole and named, but no
  // op may say so before its name is on the disk.
  if (auto s = syncDir(dir); !s) return s;
  noteLocalBlob(hash);
  tierEnqueue(hash);
  return {};
}

b::Status Repo::AdoptBlob(std::string_view hash, const std::string& download) {
  const std::string path = BlobPath(hash);
  if (path.empty()) return b::Fail(badHash(hash));
  // The content is on the disk before its name is: a power loss must not
  // leave a blob's name over a file the disk never got, which would pass
  // for held and never be fetched again. (A downloader that synced it
  // already makes this sync find nothing left to write.)
  if (const int fd = ::open(download.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    const int rc = ::fsync(fd), e = errno;
    ::close(fd);
    if (rc != 0) return b::Fail(b::SysError("sync", download, e));
  }
  const std::string dir = dirOf(path);
  if (auto s = blobFolder(dir); !s) return s;
  {
    std::lock_guard lk(blobMu);
    if (::rename(download.c_str(), path.c_str()) != 0) {
      int e = errno;
      if (!exists(path)) return b::Fail(b::SysError("rename", download, e));
      ::unlink(download.c_str());
      touch(path);
    }
  }
  if (auto s = syncDir(dir); !s) return s;
  // The download's progress records are of no use once the blob is placed,
  // and one a crash brings back is harmless: the listing shows progress
  // only for a blob not held, and a fetch resumes only from pieces it
  // reads back and verifies. So they go without a sync of their own (a
  // later synced commit takes them to the disk).
  {
    auto tx = DB->Begin(Durability::Deferred);
    if (!tx) return b::Fail(tx.error());
    if (auto r = (*tx)->Exec("DELETE FROM partial_pieces WHERE hash = ?", {hash}); !r) return b::Fail(r.error());
    if (auto st = (*tx)->Commit(); !st) return st;
  }
  s_->noteLocalBlob(hash);
  s_->tierEnqueue(hash);
  // Its text can be read now.
  return s_->refreshFtsPlaced(hash);
}

b::Result<b::Bytes> Repo::ReadBlob(std::string_view hash) {
  auto path = EnsureBlob(b::Context::Background(), hash);
  if (!path) return b::Fail(path.error());
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return b::Fail(b::SysError("open", *path, errno));
  b::Bytes out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return b::Fail(b::SysError("read", *path, e));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

b::Result<b::Bytes> Repo::ReadBlobHere(std::string_view hash) const {
  // One path lookup: a library of a hundred thousand records is read whole
  // at every unlock, and a stat before the open took as long as the read.
  const std::string path = BlobPath(hash);
  if (path.empty()) return b::Failf("%w: %q is not 64 lower-case hexadecimal digits", ErrBadBlobHash, hash);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return b::Failf("%w: %s", ErrNoBlob, hash.substr(0, 10));
    return b::Fail(b::SysError("open", path, errno));
  }
  b::Bytes out;
  struct stat st;
  size_t want = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) want = static_cast<size_t>(st.st_size);
  out.resize(want > 0 ? want : 4096);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return b::Fail(b::SysError("read", path, e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // A blob is never written to in place: the size fstat gave is all.
    if (want > 0 && got == want) break;
  }
  ::close(fd);
  out.resize(got);
  return out;
}

std::string Repo::BlobPathEnsured(std::string_view hash) {
  if (!ValidBlobHash(hash)) return {};  // no path, and nothing to remember
  auto path = EnsureBlob(b::Context::Background(), hash);
  if (path) return *path;
  bool first;
  {
    std::lock_guard lk(s_->tierMu);
    first = s_->tierSaid.emplace(hash).second;
  }
  if (first) Log("blob tier: %v", path.error());
  return BlobPath(hash);
}

b::Result<FileRec> Repo::FileRecord(std::string_view hash) {
  auto row = DB->QueryRow(
      "SELECT name, length, piece_length, mime, deleted, COALESCE(ts, 0) FROM files WHERE hash = ?", {hash});
  if (!row) return b::Failf("unknown file %s", hash);
  FileRec rec;
  rec.Hash = std::string(hash);
  rec.Name = row->Text(0);
  rec.Length = row->Int(1);
  rec.PieceLength = row->Int(2);
  rec.Mime = row->Text(3);
  rec.Deleted = row->Int(4) != 0;
  rec.Ts = row->Int(5);
  return rec;
}

int64_t PieceCount(int64_t length, int64_t pieceLength) {
  if (pieceLength <= 0 || length <= 0) return 0;
  return length / pieceLength + (length % pieceLength != 0 ? 1 : 0);
}

b::Status CheckFileShape(int64_t length, int64_t pieceLength) {
  if (length < 0) return b::Failf("file length %d is negative", length);
  if (length > kMaxFileLength)
    return b::Failf("file length %d is above the limit of %d bytes", length, kMaxFileLength);
  if (pieceLength < 0) return b::Failf("piece length %d is negative", pieceLength);
  if (pieceLength > kMaxPieceLength)
    return b::Failf("piece length %d is above the limit of %d bytes", pieceLength, kMaxPieceLength);
  if (const int64_t n = PieceCount(length, pieceLength); n > kMaxPieces)
    return b::Failf("%d pieces of %d bytes are above the limit of %d pieces", n, pieceLength, kMaxPieces);
  return {};
}

b::Result<b::Bytes> Repo::PieceLayer(std::string_view hash) {
  auto row = DB->QueryRow("SELECT layer FROM piece_layers WHERE hash = ?", {hash});
  if (!row) return b::Fail(row.error());
  return row->Blob(0);
}

std::string guessMime(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kByExt = {
      {"txt", "text/plain"},       {"md", "text/markdown"},        {"html", "text/html"},
      {"css", "text/css"},         {"js", "text/javascript"},      {"json", "application/json"},
      {"pdf", "application/pdf"},  {"png", "image/png"},           {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},           {"svg", "image/svg+xml"},
      {"mp3", "audio/mpeg"},       {"mp4", "video/mp4"},           {"zip", "application/zip"},
      {"csv", "text/csv"},         {"xml", "application/xml"},
  };
  size_t dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto it = kByExt.find(ext);
  return it == kByExt.end() ? "application/octet-stream" : it->second;
}

}  // namespace quorl::repo
