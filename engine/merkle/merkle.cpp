#include "engine/merkle/merkle.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/base/processors.h"

namespace quorl::merkle {

namespace b = quorl::base;

namespace {

uint64_t nextPow2(uint64_t n) {
  uint64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

b::Error pieceLengthError(int64_t pieceLength) {
  return b::Errorf("piece length %d must be a power-of-two multiple of %d", pieceLength, BlockSize);
}

// Reduces a power-of-two sized layer in place to its root.
Hash reduce(std::vector<Hash> layer) {
  while (layer.size() > 1) {
    for (size_t i = 0; i < layer.size() / 2; ++i) layer[i] = NodeHash(layer[2 * i], layer[2 * i + 1]);
    layer.resize(layer.size() / 2);
  }
  return layer[0];
}

}  // namespace

bool ValidPieceLength(int64_t pieceLength) {
  if (pieceLength <= 0 || pieceLength % BlockSize != 0) return false;
  int64_t l = pieceLength / BlockSize;
  return (l & (l - 1)) == 0;
}

Hash NodeHash(const Hash& left, const Hash& right) {
  uint8_t buf[64];
  std::copy(left.begin(), left.end(), buf);
  std::copy(right.begin(), right.end(), buf + 32);
  Hash out;
  SHA256(buf, sizeof buf, out.data());
  return out;
}

std::vector<Hash> BlockHashes(std::span<const uint8_t> buf) {
  std::vector<Hash> out;
  out.reserve((buf.size() + BlockSize - 1) / BlockSize);
  for (size_t off = 0; off < buf.size(); off += BlockSize) {
    size_t n = std::min<size_t>(BlockSize, buf.size() - off);
    Hash h;
    SHA256(buf.data() + off, n, h.data());
    out.push_back(h);
  }
  return out;
}

Hash MerkleRoot(std::span<const Hash> hashes, const Hash& pad) {
  if (hashes.empty()) return pad;
  std::vector<Hash> layer(hashes.begin(), hashes.end());
  layer.resize(nextPow2(layer.size()), pad);
  return reduce(std::move(layer));
}

Hash PlainRoot(std::span<const Hash> hashes) { return MerkleRoot(hashes, ZeroHash); }

Hash ZeroSubtreeRoot(int64_t leaves) {
  Hash h = ZeroHash;
  for (; leaves > 1; leaves /= 2) h = NodeHash(h, h);
  return h;
}

Hash PieceRootOf(std::span<const uint8_t> pieceData, int64_t pieceLength) {
  std::vector<Hash> blocks = BlockHashes(pieceData);
  size_t leaves = static_cast<size_t>(std::max<int64_t>(pieceLength / BlockSize, 0));
  if (blocks.size() < leaves) blocks.resize(leaves, ZeroHash);
  return MerkleRoot(blocks, ZeroHash);
}

b::Result<Tree> FileTree(std::span<const Hash> blockHashes, int64_t fileLength, int64_t pieceLength) {
  if (!ValidPieceLength(pieceLength)) return b::Fail(pieceLengthError(pieceLength));
  Tree t;
  if (fileLength == 0) return t;
  if (pieceLength < fileLength) {
    const size_t per = static_cast<size_t>(pieceLength / BlockSize);
    std::vector<Hash> roots;
    roots.reserve((blockHashes.size() + per - 1) / per);
    std::vector<Hash> run(per);
    for (size_t i = 0; i < blockHashes.size(); i += per) {
      size_t n = std::min(per, blockHashes.size() - i);
      std::copy_n(blockHashes.begin() + i, n, run.begin());
      std::fill(run.begin() + n, run.end(), ZeroHash);
      roots.push_back(reduce(run));
    }
    Hash root = MerkleRoot(roots, ZeroSubtreeRoot(static_cast<int64_t>(per)));
    t.PiecesRoot.assign(root.begin(), root.end());
    t.PieceLayer.reserve(roots.size() * 32);
    for (const Hash& r : roots) t.PieceLayer.insert(t.PieceLayer.end(), r.begin(), r.end());
  } else {
    Hash root = PlainRoot(blockHashes);
    t.PiecesRoot.assign(root.begin(), root.end());
  }
  return t;
}

b::Result<std::vector<std::vector<Hash>>> Layers(std::span<const Hash> blockHashes, int64_t fileLength,
                                                 int64_t pieceLength) {
  if (!ValidPieceLength(pieceLength)) return b::Fail(pieceLengthError(pieceLength));
  if (fileLength == 0 || blockHashes.empty()) return b::Failf("no blocks to build a tree from");
  std::vector<Hash> leaves(blockHashes.begin(), blockHashes.end());
  if (pieceLength < fileLength) {
    const uint64_t per = static_cast<uint64_t>(pieceLength / BlockSize);
    const uint64_t pieces = (leaves.size() + per - 1) / per;
    leaves.resize(per * nextPow2(pieces), ZeroHash);
  } else {
    leaves.resize(nextPow2(leaves.size()), ZeroHash);
  }
  std::vector<std::vector<Hash>> out;
  out.push_back(std::move(leaves));
  while (out.back().size() > 1) {
    const auto& prev = out.back();
    std::vector<Hash> next(prev.size() / 2);
    for (size_t i = 0; i < next.size(); ++i) next[i] = NodeHash(prev[2 * i], prev[2 * i + 1]);
    out.push_back(std::move(next));
  }
  return out;
}

namespace {

// Reads and digests the file from where `fb` ends to its end, one block at
// a time.
b::Status hashOnward(int fd, const std::string& path, FileBlocks& fb) {
  std::vector<uint8_t> buf(BlockSize);
  for (;;) {
    // Fill a whole block; only the end of the file may leave it short.
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, fb.Length + static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return b::Fail(b::SysError("read", path, errno));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got > 0) {
      Hash h;
      SHA256(buf.data(), got, h.data());
      fb.Blocks.push_back(h);
      fb.Length += static_cast<int64_t>(got);
    }
    if (got < buf.size()) return b::Ok();
  }
}

// A file at least this long is digested on every processor, a slice of
// this many bytes at a time: the blocks are independent, and one core's
// SHA-256 is slower than the page cache and most disks.
constexpr int64_t kSliceBytes = int64_t(4) << 20;
constexpr int64_t kParallelFrom = 4 * kSliceBytes;
// A slice is read this much at a time into a buffer each thread makes once:
// read and digested while it is still in the processor's own cache, and
// with no memory asked of the system (and faulted in, and zeroed) per slice.
constexpr size_t kSliceRead = size_t(512) << 10;
static_assert(kSliceBytes % int64_t(kSliceRead) == 0 && kSliceRead % BlockSize == 0);
// How far below the caller hashing beside other work runs: at +10 a thread
// weighs about a tenth of one at the caller's priority, so work that must
// run on a processor of its own all along (the import's copy, which keeps a
// core busy from start to end) keeps it, while the hashing, which ends well
// before, takes the rest. At the same priority the hashing took the copy's
// processor for whole time slices on four cores and the import ran a
// quarter slower than the copy alone. Even with the copy's processor kept
// apart (keepOff) the lower weight pays: at the caller's priority the
// hashing's threads, counted as full load on every other processor, had
// the scheduler move other busy programs onto the copy's.
constexpr int kBeneath = 10;

// Runs `work` on `threads` threads of their own, each at a lower scheduling
// priority than the caller (on Linux a thread's nice value is its own, and
// it ends with the thread), and waits for them. The caller's work beside
// keeps its processor whenever both want one. Should no thread start, the
// caller does the work itself.
// Each thread also leaves out `keepOff` from the processors it may run on
// (its affinity, like its nice value, is its own and ends with it), unless
// that would leave it none.
void runBeneath(size_t threads, const std::function<void()>& work, int keepOff) {
  std::vector<std::thread> pool;
  pool.reserve(threads);
  try {
    for (size_t t = 0; t < threads; ++t)
      pool.emplace_back([&work, keepOff] {
        const id_t self = static_cast<id_t>(::gettid());
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, self);
        if (errno == 0) (void)::setpriority(PRIO_PROCESS, self, std::min(nice + kBeneath, 19));
        cpu_set_t set;
        if (keepOff >= 0 && ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_ISSET(keepOff, &set)) {
          CPU_CLR(keepOff, &set);
          if (CPU_COUNT(&set) > 0) (void)::sched_setaffinity(0, sizeof set, &set);
        }
        work();
      });
  } catch (const std::system_error&) {
    if (pool.empty()) work();
  }
  for (auto& t : pool) t.join();
}

}  // namespace

// Offers `work` to an Assist for as long as it lives; on going it takes the
// offer back and waits for those who joined to leave, as `work` holds the
// slicing's own state.
class AssistOffer {
 public:
  AssistOffer(Assist* a, const std::function<void()>& work) : a_(a) {
    if (!a_) return;
    std::lock_guard lk(a_->mu_);
    a_->work_ = &work;
  }
  ~AssistOffer() {
    if (!a_) return;
    std::unique_lock lk(a_->mu_);
    a_->work_ = nullptr;
    a_->left_.wait(lk, [&] { return a_->inside_ == 0; });
  }
  AssistOffer(const AssistOffer&) = delete;
  AssistOffer& operator=(const AssistOffer&) = delete;

 private:
  Assist* a_;
};

void Assist::Join() {
  const std::function<void()>* work;
  {
    std::lock_guard lk(mu_);
    if (!(work = work_)) return;
    ++inside_;
  }
  (*work)();
  std::lock_guard lk(mu_);
  --inside_;
  left_.notify_all();
}

namespace {

// Digests the whole blocks of the file's first `length` bytes in slices
// read at their own offsets; false when a slice came back short (the file
// shrank meanwhile), so the caller starts over one block at a time.
b::Result<bool> hashSlices(int fd, const std::string& path, int64_t length, int threadsMost, bool beneath, int keepOff,
                           Assist* assist, FileBlocks& fb) {
  const int64_t whole = length / kSliceBytes * kSliceBytes;
  fb.Blocks.resize(static_cast<size_t>(whole / BlockSize));
  std::atomic<int> failedErrno{0};
  std::atomic<bool> shortRead{false};
  const size_t slices = static_cast<size_t>(whole / kSliceBytes);
  const size_t threads = std::min(slices, static_cast<size_t>(threadsMost));
  std::atomic<size_t> next{0};
  // One task per thread, each taking the next slice as it finishes one;
  // whoever joins takes slices alike.
  const std::function<void()> work = [&] {
    const std::unique_ptr<uint8_t[]> buf(new uint8_t[kSliceRead]);
    for (size_t i; (i = next.fetch_add(1)) < slices;) {
      if (failedErrno.load() != 0 || shortRead.load()) return;
      const off_t from = static_cast<off_t>(i) * kSliceBytes;
      Hash* out = fb.Blocks.data() + static_cast<size_t>(from / BlockSize);
      for (off_t at = from; at < from + kSliceBytes; at += static_cast<off_t>(kSliceRead)) {
        size_t got = 0;
        while (got < kSliceRead) {
          ssize_t n = ::pread(fd, buf.get() + got, kSliceRead - got, at + static_cast<off_t>(got));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            failedErrno = errno;
            return;
          }
          if (n == 0) {
            shortRead = true;
            return;
          }
          got += static_cast<size_t>(n);
        }
        for (size_t off = 0; off < kSliceRead; off += BlockSize) SHA256(buf.get() + off, BlockSize, (out++)->data());
      }
    }
  };
  {
    AssistOffer offer(assist, work);
    if (beneath) runBeneath(threads, work, keepOff);
    else b::ParallelFor(threads, threads, [&](size_t) { work(); });
  }
  if (const int e = failedErrno.load(); e != 0) return b::Fail(b::SysError("read", path, e));
  if (shortRead.load()) {
    fb = {};
    return false;
  }
  fb.Length = whole;
  return true;
}

}  // namespace

b::Result<FileBlocks> HashBlocksFile(const std::string& path, int spare, int keepOff, Assist* assist) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return b::Fail(b::SysError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  FileBlocks fb;
  struct stat st {};
  if (keepOff >= CPU_SETSIZE) keepOff = -1;
  // The processor kept off is one left to the work beside.
  if (keepOff >= 0) spare = std::max(spare, 1);
  const int threads = std::max(1, b::Processors() - std::max(0, spare));
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kParallelFrom && threads > 1) {
    auto sliced = hashSlices(fd, path, st.st_size, threads, spare > 0, keepOff, assist, fb);
    if (!sliced) return b::Fail(sliced.error());
  }
  // The tail after the whole slices, and whatever the file grew by since
  // it was measured, as a sequential read finds it.
  if (auto done = hashOnward(fd, path, fb); !done) return b::Fail(done.error());
  return fb;
}

int64_t ChoosePieceLength(int64_t fileLength) {
  int64_t pl = int64_t(1) << 20;
  while (pl < (int64_t(16) << 20) && static_cast<double>(fileLength) / static_cast<double>(pl) > 2048.0) pl *= 2;
  return pl;
}

}  // namespace quorl::merkle
