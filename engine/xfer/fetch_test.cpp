// The piece fetcher against real seeding servers on 127.0.0.1 with real
// stores: multi-piece blobs from several holders, resume after a cut-off
// fetch, corrupt holders, the single-piece path, the secure wire and the
// error texts.
#include <fcntl.h>
#include <stdlib.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>

#include <filesystem>
#include <functional>
#include <sstream>

#include "engine/merkle/merkle.h"
#include "engine/repo/rows_test_util.h"
#include "engine/repo/sql.h"
#include "engine/wire/wire.h"
#include "engine/xfer/internal.h"
#include "engine/xfer/xfer_test_util.h"

namespace quorl::xfer::testing {
namespace {

namespace fs = std::filesystem;
using sync::testing::TempDir;

// One blob added on seeder `a` and copied to the other seeders' stores, and
// described in the fetcher's catalogue.
struct Blob {
  std::string hash, src;
  int64_t length = 0, pieceLength = 0;
};

Blob AddBlob(Seeder& a, int64_t size) {
  Blob bl;
  bl.src = RandomFile(TempDir("src"), "blob.bin", size);
  auto h = a.st.R->AddFile(bl.src, {}, {});
  EXPECT_TRUE(h) << h.error().Message();
  bl.hash = *h;
  auto rec = a.st.R->FileRecord(bl.hash);
  EXPECT_TRUE(rec);
  bl.length = rec->Length;
  bl.pieceLength = rec->PieceLength;
  return bl;
}

void Hold(Seeder& s, Seeder& from, const Blob& bl) {
  Learn(s.st, from.st);
  ASSERT_TRUE(s.st.R->ImportBlob(bl.hash, bl.src));
}

// Flips one byte in each of the given pieces of a seeder's copy.
void Corrupt(Seeder& s, const Blob& bl, std::initializer_list<int64_t> pieces) {
  const std::string path = s.st.R->BlobPath(bl.hash);
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  for (int64_t i : pieces) {
    uint8_t c = 0;
    ASSERT_EQ(::pread(fd, &c, 1, i * bl.pieceLength + 100), 1);
    c ^= 0xff;
    ASSERT_EQ(::pwrite(fd, &c, 1, i * bl.pieceLength + 100), 1);
  }
  ::close(fd);
}

bool SameFile(const std::string& a, const std::string& b) {
  auto ra = base::ReadFile(a), rb = base::ReadFile(b);
  return ra && rb && *ra == *rb;
}

int64_t Rows(repo::Repo& r, const std::string& hash) { return r.PartialPieceCount(hash); }

std::set<int64_t> RecordedPieces(repo::Repo& r, const std::string& hash) {
  auto got = r.PartialPieces(hash);
  return got ? std::set<int64_t>(got->begin(), got->end()) : std::set<int64_t>{};
}

// Records the pieces as written of an unfinished download.
::testing::AssertionResult Recorded(repo::Repo& r, const std::string& hash, std::vector<int64_t> pieces) {
  auto st = r.NotePartialPieces(hash, pieces, repo::Durability::Synced);
  if (!st) return ::testing::AssertionFailure() << st.error().Message();
  return ::testing::AssertionSuccess();
}

// A port on which nobody listens.
int ClosedPort() {
  auto ln = stream::ListenTCP("127.0.0.1:0");
  const int port = (*ln)->Port();
  (void)(*ln)->Close();
  return port;
}

// A holder of the test's own on `ln`: it takes one connection and answers
// its handshake, then `then` speaks the rest of the wire.
base::Task FakeHolder(stream::Listener& ln, std::function<void(wire::Conn&, const stream::ConnPtr&)> then) {
  return base::Task([&ln, then = std::move(then)] {
    auto c = ln.Accept();
    if (!c) return;
    wire::Conn w(*c);
    auto hs = w.ReadHandshake();
    if (!hs) return;
    (void)w.WriteHandshake(wire::InfoHashOf(*hs), wire::MakePeerID());
    then(w, *c);
  });
}

struct Streams {
  int saved = FetchStreams;
  explicit Streams(int n) { FetchStreams = n; }
  ~Streams() { FetchStreams = saved; }
};

// ------------------------------------------------------------ swarm fetch

TEST(FetchSwarm, FortyMebibytesFromTwoSeedersOnEightStreams) {
  Streams streams(8);
  Seeder a("a"), b("b");
  Blob bl = AddBlob(a, 40 << 20);
  Hold(b, a, bl);
  Store f = Store::New("f");
  Learn(f, a.st);
  ASSERT_EQ(bl.length / bl.pieceLength, 40);

  auto st = WireFetchSwarm(*f.R, bl.hash, {a.At(), b.At()}, 20s);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(f.R->HasBlobLocal(bl.hash));
  EXPECT_TRUE(SameFile(f.R->BlobPath(bl.hash), bl.src));
  EXPECT_FALSE(fs::exists(f.R->PartPath(bl.hash)));
  EXPECT_EQ(Rows(*f.R, bl.hash), 0);
  // Both holders served: four streams each.
  EXPECT_GT(a.Served(), 0);
  EXPECT_GT(b.Served(), 0);
  EXPECT_GE(a.Served() + b.Served(), bl.length);
  EXPECT_TRUE(a.log.Has("sync: seeding blob.bin to 127.0.0.1:"));
}

TEST(FetchSwarm, ACutOffFetchResumesWithOnlyTheMissingPieces) {
  Streams streams(4);
  Tap cut, watch;
  cut.budget = 5 << 20;  // the seeder dies after about five of twelve pieces
  Seeder a("a", false, &cut);
  Blob bl = AddBlob(a, 12 << 20);
  Store f = Store::New("f");
  Learn(f, a.st);
  const int64_t pieces = bl.length / bl.pieceLength;

  auto first = WireFetchSwarm(*f.R, bl.hash, {a.At()}, 10s);
  ASSERT_FALSE(first);
  const std::set<int64_t> had = RecordedPieces(*f.R, bl.hash);
  const std::string want = base::Sprintf("mid-fetch (%d/%d pieces, partial kept for resume): ", had.size(), pieces);
  EXPECT_EQ(first.error().Message().rfind(want, 0), 0u) << first.error().Message();
  ASSERT_GT(had.size(), 0u);
  ASSERT_LT(int64_t(had.size()), pieces);
  EXPECT_TRUE(fs::exists(f.R->PartPath(bl.hash)));
  // Fresh downloads go from the first piece up: what was kept lies among
  // the lowest pieces, give or take those on their way when the seeder
  // died, as many as each of the four streams asks for ahead.
  EXPECT_LT(*had.rbegin(), int64_t(had.size()) + 4 * piecesInFlight(bl.pieceLength));

  Seeder b("b", false, &watch), c("c", false, &watch);
  Hold(b, a, bl);
  Hold(c, a, bl);
  auto again = WireFetchSwarm(*f.R, bl.hash, {b.At(), c.At()}, 10s);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(SameFile(f.R->BlobPath(bl.hash), bl.src));
  EXPECT_EQ(Rows(*f.R, bl.hash), 0);

  // Only missing pieces were asked for and sent; the end game may ask for
  // one twice.
  const int64_t missing = pieces - int64_t(had.size());
  std::set<int64_t> asked;
  {
    std::lock_guard lk(watch.mu);
    for (int64_t i : watch.requested) {
      EXPECT_FALSE(had.contains(i)) << "piece " << i << " was fetched again";
      asked.insert(i);
    }
  }
  EXPECT_EQ(int64_t(asked.size()), missing);
  const int64_t served = b.Served() + c.Served();
  EXPECT_GE(served, missing * bl.pieceLength);
}

TEST(FetchSwarm, ACorruptHolderIsDroppedWhileAGoodOneCompletes) {
  Streams streams(8);
  // The good holder says nothing until a worker of the corrupt one has
  // failed a piece and hung up: otherwise the good holder's workers could
  // take every piece before the corrupt one's asked for any.
  Gate badHungUp;
  Tap goodTap, badTap;
  goodTap.holdWrites = &badHungUp;
  badTap.openOnClose = &badHungUp;
  Seeder good("good", false, &goodTap), bad("bad", false, &badTap);
  Blob bl = AddBlob(good, 6 << 20);
  Hold(bad, good, bl);
  Corrupt(bad, bl, {0, 1, 2, 3, 4, 5});
  Store f = Store::New("f");
  Learn(f, good.st);

  // The corrupt holder first: its workers start, fail verification and
  // retire; the good holder's workers take every piece.
  auto st = WireFetchSwarm(*f.R, bl.hash, {bad.At(), good.At()}, 10s);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(SameFile(f.R->BlobPath(bl.hash), bl.src));
  bool noted = false;
  for (const auto& d : sync::DialFailures())
    if (d.Op == "fetch" && d.Err.find("failed verification") != std::string::npos &&
        d.Err.find(bad.At().String()) != std::string::npos)
      noted = true;
  EXPECT_TRUE(noted);
}

TEST(FetchSwarm, ACorruptHolderAloneFailsWithTheVerificationErrorAndKeepsThePartial) {
  Streams streams(2);
  Seeder good("good"), bad("bad");
  Blob bl = AddBlob(good, 4 << 20);
  Hold(bad, good, bl);
  Corrupt(bad, bl, {1});  // pieces 0, 2 and 3 are fine
  Store f = Store::New("f");
  Learn(f, good.st);

  auto st = WireFetchSwarm(*f.R, bl.hash, {bad.At()}, 10s);
  ASSERT_FALSE(st);
  const std::string msg = st.error().Message();
  EXPECT_EQ(msg.rfind("mid-fetch (", 0), 0u) << msg;
  EXPECT_NE(msg.find("partial kept for resume): piece 1 from " + bad.At().String() + " failed verification"),
            std::string::npos)
      << msg;
  EXPECT_TRUE(fs::exists(f.R->PartPath(bl.hash)));
  EXPECT_FALSE(f.R->HasBlobLocal(bl.hash));
  EXPECT_FALSE(RecordedPieces(*f.R, bl.hash).contains(1));
  EXPECT_TRUE(RecordedPieces(*f.R, bl.hash).contains(0));  // asked for, and verified, before piece 1

  // The good holder finishes what is missing.
  auto again = WireFetchSwarm(*f.R, bl.hash, {good.At()}, 10s);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(SameFile(f.R->BlobPath(bl.hash), bl.src));
}

// Blobs of every shape the writer meets, each cut off by its first holder
// inside its last piece and finished from a second: whole pieces only, a
// last piece of whole pages, one ending inside a page and one shorter than
// a page. What the first attempt wrote is read back and kept, and the
// blob ends byte for byte the source.
TEST(FetchSwarm, EveryShapeOfBlobEndsByteForByteAfterACutAndAResume) {
  struct Case {
    const char* name;
    int64_t size;
  };
  const Case cases[] = {
      {"whole pieces", int64_t(4) << 20},
      {"a last piece of whole pages", (int64_t(3) << 20) + (64 << 10)},
      {"a last piece ending inside a page", (int64_t(3) << 20) + 5},
      {"a last piece shorter than a page", (int64_t(2) << 20) + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One stream, so the holder serves the pieces in order and the cut
    // lands where it is aimed.
    Streams streams(1);
    Tap cut, watch;
    Seeder a("a", false, &cut), b("b", false, &watch);
    Blob bl = AddBlob(a, c.size);
    Hold(b, a, bl);
    const int64_t pieces = (bl.length + bl.pieceLength - 1) / bl.pieceLength;
    cut.budget = (pieces - 1) * bl.pieceLength + 1;
    Store f = Store::New("f");
    Learn(f, a.st);

    auto first = WireFetchSwarm(*f.R, bl.hash, {a.At()}, 10s);
    ASSERT_FALSE(first);
    EXPECT_FALSE(f.R->HasBlobLocal(bl.hash));
    const std::set<int64_t> had = RecordedPieces(*f.R, bl.hash);
    ASSERT_FALSE(had.empty());
    EXPECT_FALSE(had.contains(pieces - 1));

    auto again = WireFetchSwarm(*f.R, bl.hash, {b.At()}, 10s);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(SameFile(f.R->BlobPath(bl.hash), bl.src));
    std::lock_guard lk(watch.mu);
    for (int64_t i : watch.requested) EXPECT_FALSE(had.contains(i)) << "piece " << i << " was fetched again";
  }
}

// Pages of the file at `path` held in the page cache.
int64_t ResidentPages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  ::fstat(fd, &st);
  const size_t len = size_t(st.st_size), page = size_t(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return -1;
  std::vector<unsigned char> in((len + page - 1) / page);
  const int rc = ::mincore(map, len, in.data());
  ::munmap(map, len);
  if (rc != 0) return -1;
  return std::count_if(in.begin(), in.end(), [](unsigned char v) { return (v & 1) != 0; });
}

// Whether writes to files in `dir` can pass the page cache by: tmpfs keeps
// its files there, and some file systems refuse direct writes.
bool WritesPassThePageCache(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0 || fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) return false;
  const std::string probe = dir + "/direct-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  ::unlink(probe.c_str());
  return fd >= 0;
}

TEST(FetchSwarm, AFetchedBlobGoesToTheDiskWithoutFillingThePageCache) {
  Streams streams(4);
  Seeder a("a");
  Blob bl = AddBlob(a, 6 << 20);
  Store f = Store::New("f");
  Learn(f, a.st);
  if (!WritesPassThePageCache(f.R->Root)) GTEST_SKIP() << f.R->Root << " keeps every write in the page cache";

  auto st = WireFetchSwarm(*f.R, bl.hash, {a.At()}, 10s);
  ASSERT_TRUE(st) << st.error().Message();
  // Measured before anything reads the blob.
  EXPECT_EQ(ResidentPages(f.R->BlobPath(bl.hash)), 0);
  EXPECT_TRUE(SameFile(f.R->BlobPath(bl.hash), bl.src));
}

// Caps the size of any file this process writes, so that writes past
// `bytes` fail (EFBIG) instead of raising SIGXFSZ.
struct FileSizeCap {
  rlimit saved{};
  void (*savedSig)(int) = nullptr;
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    savedSig = ::signal(SIGXFSZ, SIG_IGN);
    rlimit cap = saved;
    cap.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, savedSig);
  }
};

TEST(FetchSwarm, AFailedWriteEndsEveryStreamWithItsErrorAndKeepsThePartial) {
  Streams streams(2);
  Seeder a("a");
  Blob bl = AddBlob(a, 40 << 20);
  Store f = Store::New("f");
  Learn(f, a.st);
  const int64_t pieces = bl.length / bl.pieceLength;
  const int64_t cap = 8 << 20;
  {
    // Fresh downloads go from the first piece up: the writes below the cap
    // land, the first one past it fails.
    FileSizeCap capped(cap);
    auto st = WireFetchSwarm(*f.R, bl.hash, {a.At()}, 10s);
    ASSERT_FALSE(st);
    const std::string msg = st.error().Message();
    EXPECT_EQ(msg.rfind(base::Sprintf("mid-fetch (%d/%d pieces, partial kept for resume): ", Rows(*f.R, bl.hash), pieces),
                        0),
              0u)
        << msg;
    EXPECT_NE(msg.find(f.R->PartPath(bl.hash)), std::string::npos) << msg;
  }
  EXPECT_TRUE(fs::exists(f.R->PartPath(bl.hash)));
  // Only pieces that reached the file are recorded.
  for (const int64_t i : RecordedPieces(*f.R, bl.hash)) EXPECT_LE((i + 1) * bl.pieceLength, cap) << i;

  auto again = WireFetchSwarm(*f.R, bl.hash, {a.At()}, 10s);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(SameFile(f.R->BlobPath(bl.hash), bl.src));
}

// The pieces a write of the partial file covered: [first, end).
struct Span {
  int64_t first = -1, end = -1;
};

// Stands in for the fetch's writes: the first is held until the third has
// failed with EIO, and then lands, so that writes end out of the order
// they began and one fails among them. Every other write lands as
// pwritev lands it.
struct HeldAndFailedWrites {
  int64_t pieceLength;
  std::mutex mu;
  int calls = 0;
  Span held, failed;
  Gate failedGate;
  bool heldPastTheFailure = false;

  explicit HeldAndFailedWrites(int64_t pl) : pieceLength(pl) {
    PieceWriteAt = [this](int fd, const iovec* iov, int n, off_t off) -> ssize_t {
      int64_t len = 0;
      for (int k = 0; k < n; ++k) len += int64_t(iov[k].iov_len);
      const Span span{off / pieceLength, (off + len + pieceLength - 1) / pieceLength};
      int call;
      {
        std::lock_guard lk(mu);
        call = ++calls;
        if (call == 1) held = span;
        if (call == 3) failed = span;
      }
      if (call == 1) {
        // Only a writer beside this one can end the wait; a lone writer
        // ends it at the limit, and the test fails on it.
        const bool overlapped = failedGate.Wait(60s);
        std::lock_guard lk(mu);
        heldPastTheFailure = overlapped;
      }
      if (call == 3) {
        failedGate.Open();
        errno = EIO;
        return -1;
      }
      return ::pwritev(fd, iov, n, off);
    };
  }
  ~HeldAndFailedWrites() { PieceWriteAt = nullptr; }
};

TEST(FetchSwarm, WritesEndingOutOfOrderWithOneFailedRecordOnlyWhatLandedAndAResumeEndsByteForByte) {
  Streams streams(4);
  Tap watch;
  Seeder a("a"), b("b", false, &watch);
  Blob bl = AddBlob(a, 24 << 20);
  Hold(b, a, bl);
  Store f = Store::New("f");
  Learn(f, a.st);
  const int64_t pieces = bl.length / bl.pieceLength;
  const std::string part = f.R->PartPath(bl.hash);

  std::set<int64_t> had;
  Span held, failed;
  {
    HeldAndFailedWrites writes(bl.pieceLength);
    auto st = WireFetchSwarm(*f.R, bl.hash, {a.At()}, 10s);
    ASSERT_FALSE(st);
    had = RecordedPieces(*f.R, bl.hash);
    const std::string msg = st.error().Message();
    EXPECT_EQ(msg.rfind(base::Sprintf("mid-fetch (%d/%d pieces, partial kept for resume): write %s: input/output error",
                                      had.size(), pieces, part),
                        0),
              0u)
        << msg;
    std::lock_guard lk(writes.mu);
    EXPECT_TRUE(writes.heldPastTheFailure) << "the first write was still alone when its wait ended";
    held = writes.held, failed = writes.failed;
  }
  ASSERT_GE(failed.first, 0);
  // The write that failed left nothing recorded; the one that began before
  // it and ended after it is recorded, and so is every other that landed:
  // each recorded piece holds its own bytes in the partial file.
  for (int64_t i = failed.first; i < failed.end; ++i) EXPECT_FALSE(had.contains(i)) << "piece " << i;
  for (int64_t i = held.first; i < held.end; ++i) EXPECT_TRUE(had.contains(i)) << "piece " << i;
  EXPECT_LT(int64_t(had.size()), pieces);
  {
    auto src = base::ReadFile(bl.src), got = base::ReadFile(part);
    ASSERT_TRUE(src && got);
    for (const int64_t i : had) {
      const size_t at = size_t(i * bl.pieceLength), n = size_t(bl.pieceLength);
      ASSERT_GE(got->size(), at + n) << "piece " << i;
      EXPECT_EQ(got->compare(at, n, *src, at, n), 0) << "piece " << i << " is recorded but not in the file";
    }
  }

  auto again = WireFetchSwarm(*f.R, bl.hash, {b.At()}, 10s);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(SameFile(f.R->BlobPath(bl.hash), bl.src));
  EXPECT_EQ(Rows(*f.R, bl.hash), 0);
  std::lock_guard lk(watch.mu);
  for (int64_t i : watch.requested) EXPECT_FALSE(had.contains(i)) << "piece " << i << " was fetched again";
  for (int64_t i = failed.first; i < failed.end; ++i) EXPECT_TRUE(watch.requested.contains(i)) << "piece " << i;
}

TEST(FetchSwarm, EveryPieceAlreadyRecordedIsAdoptedWithoutAConnection) {
  Seeder a("a");
  Blob bl = AddBlob(a, 3 << 20);
  Store f = Store::New("f");
  Learn(f, a.st);
  const std::string part = f.R->PartPath(bl.hash);
  fs::create_directories(fs::path(part).parent_path());
  fs::copy_file(bl.src, part);
  ASSERT_TRUE(Recorded(*f.R, bl.hash, {0, 1, 2, 7, -1}));
  auto st = WireFetchSwarm(*f.R, bl.hash, {{"127.0.0.1", ClosedPort(), std::nullopt}}, 5s);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(SameFile(f.R->BlobPath(bl.hash), bl.src));
  EXPECT_EQ(Rows(*f.R, bl.hash), 0);
}

TEST(FetchSwarm, RecordedPiecesBeyondAMissingPartialFileAreFetchedAgain) {
  Seeder a("a");
  Blob bl = AddBlob(a, 3 << 20);
  Store f = Store::New("f");
  Learn(f, a.st);
  // The rows survived but the partial file did not.
  ASSERT_TRUE(Recorded(*f.R, bl.hash, {0, 1, 2}));
  auto st = WireFetchSwarm(*f.R, bl.hash, {a.At()}, 10s);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(SameFile(f.R->BlobPath(bl.hash), bl.src));
}

TEST(FetchSwarm, RecordedPiecesWhoseBytesNeverReachedTheDiskAreFetchedAgain) {
  // A power cut after the records were committed but before the pieces were
  // written back: the partial file has its full size, zeros where piece 1
  // should be.
  Tap watch;
  Seeder a("a", false, &watch);
  Blob bl = AddBlob(a, 3 << 20);
  Store f = Store::New("f");
  Learn(f, a.st);
  const std::string part = f.R->PartPath(bl.hash);
  fs::create_directories(fs::path(part).parent_path());
  fs::copy_file(bl.src, part);
  {
    const int fd = ::open(part.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::vector<char> zeros(size_t(bl.pieceLength), 0);
    ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), off_t(bl.pieceLength)), ssize_t(zeros.size()));
    ::close(fd);
  }
  ASSERT_TRUE(Recorded(*f.R, bl.hash, {0, 1, 2}));
  auto st = WireFetchSwarm(*f.R, bl.hash, {a.At()}, 10s);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(SameFile(f.R->BlobPath(bl.hash), bl.src));
  std::lock_guard lk(watch.mu);
  EXPECT_EQ(std::set<int64_t>(watch.requested.begin(), watch.requested.end()), std::set<int64_t>{1});
}

TEST(FetchSwarm, RefusesWhatItCannotFetch) {
  Seeder a("a");
  Blob bl = AddBlob(a, 3 << 20);
  Store f = Store::New("f");
  Learn(f, a.st);

  auto none = WireFetchSwarm(*f.R, bl.hash, {}, 5s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no holder to fetch from");

  ASSERT_TRUE(repo::testing::DropPieceLayer(*f.R, bl.hash));
  auto nolayer = WireFetchSwarm(*f.R, bl.hash, {a.At()}, 5s);
  ASSERT_FALSE(nolayer);
  EXPECT_EQ(nolayer.error().Message(), "no piece layer for " + bl.hash.substr(0, 10) + " \u2014 sync metadata first");

  // A piece length from another node that would size a huge buffer.
  const std::string big = std::string(64, 'a');
  ASSERT_TRUE(repo::testing::PlantFile(*f.R, big, "x", 1099511627776, 1099511627776));
  auto huge = WireFetchSwarm(*f.R, big, {a.At()}, 5s);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().Message().find("piece length 1099511627776 is above the limit"), std::string::npos) << huge.error().Message();
}

// A peer's record of a file near 2^63 bytes: its piece count overflowed,
// the fetch took the one-piece path and allocated the length. Refused where
// the op arrives, and where a fetch starts from a record kept elsewhere.
TEST(FetchSwarm, AFileRecordNearTwoToTheSixtyThreeIsRefusedWithTheLimitItPasses) {
  Seeder a("a");
  a.srv.Local = a.st.peer;  // before any connection: it serves sync rounds too
  const std::string huge = std::string(63, 'b') + "c";
  const nlohmann::json body = {{"hash", huge},
                               {"name", "huge.bin"},
                               {"length", int64_t{9223372036854775000}},
                               {"piece_length", int64_t{67108864}}};
  nlohmann::json sub = {{"type", "file_add"}, {"body", body}};
  ASSERT_TRUE(a.st.R->AppendOp("txn", {{"ops", nlohmann::json::array({sub})}}));
  ASSERT_TRUE(a.st.R->AppendOp("file_add", body));
  Blob fine = AddBlob(a, 20 << 10);

  Store f = Store::New("f");
  // Not empty, so the round exchanges ops rather than a snapshot.
  ASSERT_TRUE(f.R->AppendOp("meta_set", {{"hash", fine.hash}, {"key", "k"}, {"value", "v"}}));
  auto round = sync::SyncWithSecure("127.0.0.1", a.Port(), "lib", *f.peer, 10s, std::nullopt, f.Identity());
  ASSERT_TRUE(round) << round.error().Message();
  EXPECT_EQ(f.Vector(), a.st.Vector());  // stored and forwarded, as every op is
  EXPECT_FALSE(f.R->FileRecord(huge)) << "the record was taken";
  EXPECT_TRUE(f.R->FileRecord(fine.hash));

  struct Case {
    const char* name;
    int64_t length, pieceLength;
    const char* says;
  } cases[] = {
      {"length near 2^63", 9223372036854775000, 67108864, "file length 9223372036854775000 is above the limit"},
      {"more pieces than a layer holds", int64_t{1} << 40, 16384, "67108864 pieces of 16384 bytes are above the limit"},
      {"negative length", -5, 16384, "file length -5 is negative"},
      {"piece length not a power of two", 100000, 100000, "not a power-of-two multiple of 16384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As a node that kept such a record before the limits has it.
    ASSERT_TRUE(repo::testing::PlantFile(*f.R, huge, "x", c.length, c.pieceLength));
    auto swarm = WireFetchSwarm(*f.R, huge, {a.At()}, 5s);
    ASSERT_FALSE(swarm);
    EXPECT_NE(swarm.error().Message().find(c.says), std::string::npos) << swarm.error().Message();
    auto one = WireFetchEndpoint(*f.R, huge, a.At(), 5s);
    ASSERT_FALSE(one);
    EXPECT_NE(one.error().Message().find(c.says), std::string::npos) << one.error().Message();
  }
}

// A holder that takes the handshake and then chokes.
TEST(FetchSwarm, AHolderThatChokesFirstRetiresItsWorker) {
  Streams streams(1);
  Seeder a("a");
  Blob bl = AddBlob(a, 2 << 20);
  Store f = Store::New("f");
  Learn(f, a.st);
  auto ln = stream::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  base::Task fake = FakeHolder(**ln, [](wire::Conn& w, const stream::ConnPtr& c) {
    (void)w.WriteMessage(wire::MsgChoke, {});
    uint8_t buf[256];
    while (c->Read(buf)) {
    }
  });
  const Endpoint ep{"127.0.0.1", (*ln)->Port(), std::nullopt};
  auto st = WireFetchSwarm(*f.R, bl.hash, {ep}, 5s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "mid-fetch (0/2 pieces, partial kept for resume): " + ep.String() + ": piece 0: choked before any request");
  (void)(*ln)->Close();
}

// A holder that answers only once a connection has asked for two pieces: a
// fetcher that waits for each piece before asking for the next never gets
// one from it, while one that keeps its next request in flight does.
TEST(FetchSwarm, AConnectionAsksForTheNextPieceBeforeTheLastOneArrives) {
  Streams streams(1);
  Seeder a("a");
  Blob bl = AddBlob(a, 3 << 20);
  ASSERT_EQ(bl.length / bl.pieceLength, 3);
  Store f = Store::New("f");
  Learn(f, a.st);
  auto src = base::ReadFile(bl.src);
  ASSERT_TRUE(src);
  auto ln = stream::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  base::Task fake = FakeHolder(**ln, [&](wire::Conn& w, const stream::ConnPtr&) {
    std::vector<std::array<uint32_t, 3>> asked;  // index, begin, length
    std::set<uint32_t> pieces;
    for (;;) {
      auto m = w.ReadMessage();
      if (!m) return;
      if (m->id == wire::MsgInterested) (void)w.WriteMessage(wire::MsgUnchoke, {});
      if (m->id != wire::MsgRequest || m->payload.size() < 12) continue;
      auto be = [&](size_t at) {
        const uint8_t* p = m->payload.data() + at;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
      };
      asked.push_back({be(0), be(4), be(8)});
      pieces.insert(be(0));
      if (pieces.size() < 2) continue;
      for (const auto& [index, begin, length] : asked) {
        b::Bytes payload(8 + length);
        for (int k = 0; k < 4; ++k) {
          payload[size_t(k)] = uint8_t(index >> (24 - 8 * k));
          payload[size_t(4 + k)] = uint8_t(begin >> (24 - 8 * k));
        }
        const size_t off = size_t(int64_t(index) * bl.pieceLength + begin);
        std::memcpy(payload.data() + 8, src->data() + off, length);
        if (!w.WriteMessage(wire::MsgPiece, payload)) return;
      }
      asked.clear();
    }
  });
  const Endpoint ep{"127.0.0.1", (*ln)->Port(), std::nullopt};
  auto st = WireFetchSwarm(*f.R, bl.hash, {ep}, 5s);
  (void)(*ln)->Close();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(SameFile(f.R->BlobPath(bl.hash), bl.src));
}

// Blocks go straight into their pieces as they are read, so what a holder
// sends beside the blocks asked for must land nowhere: a block of a piece
// never asked for, one that runs past its piece's end and one longer than
// any block leave the pieces as they were, a block written in three parts
// is read whole, and a holder that repeats one block in place of another
// (the piece's count filled, a hole left in it) is refused on the piece's
// hash, not stored.
TEST(FetchSwarm, BlocksLandOnlyWhereTheyBelongAndAPieceWithAHoleIsRefused) {
  struct Case {
    const char* name;
    bool repeat;  // the second block of every piece is the first one again
  } cases[] = {{"stray blocks beside the real ones", false}, {"a block repeated in place of another", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streams streams(1);
    Seeder a("a");
    Blob bl = AddBlob(a, 3 << 20);
    Store f = Store::New("f");
    Learn(f, a.st);
    auto src = base::ReadFile(bl.src);
    ASSERT_TRUE(src);
    auto ln = stream::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln);
    base::Task fake = FakeHolder(**ln, [&](wire::Conn& w, const stream::ConnPtr& sock) {
      auto block = [](uint32_t index, uint32_t begin, std::span<const uint8_t> bytes) {
        b::Bytes f(4 + 1 + 8 + bytes.size());
        const uint32_t len = uint32_t(1 + 8 + bytes.size());
        for (int k = 0; k < 4; ++k) {
          f[size_t(k)] = uint8_t(len >> (24 - 8 * k));
          f[size_t(5 + k)] = uint8_t(index >> (24 - 8 * k));
          f[size_t(9 + k)] = uint8_t(begin >> (24 - 8 * k));
        }
        f[4] = wire::MsgPiece;
        std::copy(bytes.begin(), bytes.end(), f.begin() + 13);
        return f;
      };
      const b::Bytes junk(64 << 10, 0xee);
      for (;;) {
        auto m = w.ReadMessage();
        if (!m) return;
        if (m->id == wire::MsgInterested) (void)w.WriteMessage(wire::MsgUnchoke, {});
        if (m->id != wire::MsgRequest || m->payload.size() < 12) continue;
        auto be = [&](size_t at) {
          const uint8_t* p = m->payload.data() + at;
          return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        };
        const uint32_t index = be(0), begin = be(4), length = be(8);
        const uint32_t from = c.repeat && begin == length ? 0 : begin;
        const size_t off = size_t(int64_t(index) * bl.pieceLength + from);
        const auto bytes = b::AsBytes(*src).subspan(off, length);
        const auto stray = std::span<const uint8_t>(junk).first(length);
        for (const b::Bytes& out : {block(index + 1000, begin, stray), block(index, uint32_t(bl.pieceLength) - 8, stray),
                                    block(index, begin, junk)})
          if (!stream::WriteAll(*sock, out)) return;
        const b::Bytes real = block(index, begin, bytes);
        // Header and part of the head, the rest of the head and some bytes, the rest.
        for (auto [at, n] : {std::pair<size_t, size_t>{0, 7}, {7, 1000}, {1007, real.size() - 1007}})
          if (!stream::WriteAll(*sock, std::span(real).subspan(at, n))) return;
      }
    });
    const Endpoint ep{"127.0.0.1", (*ln)->Port(), std::nullopt};
    auto st = WireFetchSwarm(*f.R, bl.hash, {ep}, 10s);
    (void)(*ln)->Close();
    if (!c.repeat) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(SameFile(f.R->BlobPath(bl.hash), bl.src));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(" from " + ep.String() + " failed verification"), std::string::npos)
        << st.error().Message();
    EXPECT_FALSE(f.R->HasBlobLocal(bl.hash));
    EXPECT_TRUE(RecordedPieces(*f.R, bl.hash).empty());
  }
}

// A seeder sends blocks straight from its file: a file cut short under it
// ends that holder's streams (a block it can no longer send whole is never
// framed as one) and nothing past the cut is stored, while another holder
// completes the fetch.
TEST(FetchSwarm, AHoldersFileCutShortUnderItEndsItsStreamsAndAnotherHolderCompletes) {
  Streams streams(2);
  Seeder good("good"), cut("cut");
  Blob bl = AddBlob(good, 4 << 20);
  Hold(cut, good, bl);
  ASSERT_EQ(::truncate(cut.st.R->BlobPath(bl.hash).c_str(), off_t(bl.pieceLength + bl.pieceLength / 2)), 0);
  Store f = Store::New("f");
  Learn(f, good.st);

  auto st = WireFetchSwarm(*f.R, bl.hash, {cut.At()}, 10s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find(cut.At().String()), std::string::npos) << st.error().Message();
  EXPECT_FALSE(f.R->HasBlobLocal(bl.hash));
  for (int64_t piece : RecordedPieces(*f.R, bl.hash)) EXPECT_LT(piece, 1) << "piece " << piece << " lies past the cut";
  cut.Idle();
  EXPECT_EQ(cut.active.load(), 0);

  auto again = WireFetchSwarm(*f.R, bl.hash, {cut.At(), good.At()}, 10s);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(SameFile(f.R->BlobPath(bl.hash), bl.src));
}

// A peer that asks for a whole blob and hangs up after its first block
// leaves the seeder's connection ended (its sends from the file fail, the
// process is not ended by the signal a send to a gone peer raises), and
// the seeder serves the next fetch.
TEST(FetchSwarm, APeerThatHangsUpMidBlobEndsOnlyItsOwnConnection) {
  Seeder a("a");
  Blob bl = AddBlob(a, 8 << 20);
  auto rec = a.st.R->FileRecord(bl.hash);
  ASSERT_TRUE(rec);
  auto ih = InfohashV2(rec->Name, rec->Length, rec->PieceLength, base::HexDecode(bl.hash).value());
  ASSERT_TRUE(ih);
  {
    auto c = stream::DialTCP("127.0.0.1", a.Port(), 5s);
    ASSERT_TRUE(c) << c.error().Message();
    (void)(*c)->SetDeadline(stream::After(20s));
    wire::Conn w(*c);
    ASSERT_TRUE(w.Handshake(std::span(*ih).first(20), wire::MakePeerID()));
    ASSERT_TRUE(w.WriteMessage(wire::MsgInterested, {}));
    for (;;) {
      auto m = w.ReadMessage();
      ASSERT_TRUE(m) << m.error().Message();
      if (m->id == wire::MsgUnchoke) break;
    }
    b::Bytes asks;
    for (int64_t off = 0; off < bl.length; off += 16384) {
      const int64_t index = off / bl.pieceLength, begin = off % bl.pieceLength;
      const uint32_t fields[] = {uint32_t(index), uint32_t(begin), 16384};  // index, begin, length
      uint8_t msg[17] = {0, 0, 0, 13, wire::MsgRequest};
      for (int k = 0; k < 12; ++k) msg[5 + k] = uint8_t(fields[k / 4] >> (24 - 8 * (k % 4)));
      asks.insert(asks.end(), msg, msg + 17);
    }
    ASSERT_TRUE(stream::WriteAll(**c, asks));
    for (;;) {
      auto m = w.ReadMessage();
      ASSERT_TRUE(m) << m.error().Message();
      if (m->id == wire::MsgPiece) break;
    }
    (void)(*c)->Close();
  }
  a.Idle();
  EXPECT_EQ(a.active.load(), 0);

  Store f = Store::New("f");
  Learn(f, a.st);
  auto st = WireFetchSwarm(*f.R, bl.hash, {a.At()}, 10s);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(SameFile(f.R->BlobPath(bl.hash), bl.src));
}

// --------------------------------------------------------- single piece

TEST(FetchEndpoint, ASmallBlobComesFromTheFirstHolderThatHasIt) {
  Seeder a("a");
  Blob bl = AddBlob(a, 100000);
  Store f = Store::New("f");
  Learn(f, a.st);
  const int dead = ClosedPort();
  auto st = WireFetchSwarm(*f.R, bl.hash, {{"127.0.0.1", dead, std::nullopt}, a.At()}, 5s);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(SameFile(f.R->BlobPath(bl.hash), bl.src));
}

TEST(FetchEndpoint, EveryHolderFailingListsEachError) {
  Seeder a("a"), bad("bad");
  Blob bl = AddBlob(a, 100000);
  Hold(bad, a, bl);
  Corrupt(bad, bl, {0});
  Store f = Store::New("f");
  Learn(f, a.st);
  const int dead = ClosedPort();
  auto st = WireFetchSwarm(*f.R, bl.hash, {bad.At(), {"127.0.0.1", dead, std::nullopt}}, 5s);
  ASSERT_FALSE(st);
  const std::string msg = st.error().Message();
  const std::string head = base::Sprintf("127.0.0.1:%d: verification failed: root mismatch; 127.0.0.1:%d: ", bad.Port(), dead);
  EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;
  EXPECT_FALSE(f.R->HasBlobLocal(bl.hash));
  EXPECT_FALSE(fs::exists(f.R->PartPath(bl.hash)));

  Blob big = AddBlob(a, 3 << 20);
  Learn(f, a.st);
  auto multi = WireFetchEndpoint(*f.R, big.hash, a.At(), 5s);
  ASSERT_FALSE(multi);
  EXPECT_EQ(multi.error().Message(), "multi-piece file: use the sidecar fetch");
}

// ----------------------------------------------------------- secure wire

TEST(FetchSecure, APinnedHolderServesOverTheSecureWireAndAnImpostorIsRefused) {
  Streams streams(2);
  Seeder a("a", true);
  Blob bl = AddBlob(a, 2 << 20);
  Store f = Store::New("f");
  Learn(f, a.st);

  Endpoint wrong = a.At();
  wrong.Sec = f.Sec(std::string(64, '0'));
  auto refused = WireFetchSwarm(*f.R, bl.hash, {wrong}, 5s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("secure: "), std::string::npos) << refused.error().Message();

  Endpoint ep = a.At();
  ep.Sec = f.Sec(a.st.ID());
  auto st = WireFetchSwarm(*f.R, bl.hash, {ep}, 10s);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(SameFile(f.R->BlobPath(bl.hash), bl.src));
  EXPECT_TRUE(a.log.Has("sync: secure connection from"));
}

TEST(FetchSecure, SecForFollowsThePeersWireAndTheSwitch) {
  Store f = Store::New("f");
  repo::PeerInfo p;
  p.NodeID = std::string(64, 'c');
  p.Host = "127.0.0.1";
  p.Port = 9;
  p.WireTls = 1;
  ASSERT_TRUE(f.R->RememberPeer(p));
  ::unsetenv("QUORL_WIRE_TLS");
  auto sec = SecForNodeID(*f.R, p.NodeID);
  ASSERT_TRUE(sec);
  EXPECT_EQ(sec->ExpectNodeID, p.NodeID);
  EXPECT_EQ(sec->PrivSeed, f.Seed());
  EXPECT_EQ(sec->Pub, f.Pub());
  EXPECT_FALSE(SecForNodeID(*f.R, std::string(64, 'd')));

  ::setenv("QUORL_WIRE_TLS", "0", 1);
  EXPECT_FALSE(SecFor(*f.R, p));
  ::setenv("QUORL_WIRE_TLS", "1", 1);
  EXPECT_TRUE(SecFor(*f.R, p));
  ::unsetenv("QUORL_WIRE_TLS");
  p.WireTls = 0;
  EXPECT_FALSE(SecFor(*f.R, p));
}

// --------------------------------------------------------------- settings

TEST(FetchSettings, EnvIntTakesTheLeadingPositiveNumber) {
  const struct {
    const char* value;
    int64_t want;
  } cases[] = {{"", 8}, {"0", 8}, {"-2", 8}, {"abc", 8}, {"12x", 12}, {"+3", 3}, {"5", 5}, {" 4", 8}};
  for (const auto& c : cases) {
    ::setenv("QUORL_TEST_STREAMS", c.value, 1);
    EXPECT_EQ(envInt("QUORL_TEST_STREAMS", 8), c.want) << "value " << c.value;
  }
  ::unsetenv("QUORL_TEST_STREAMS");
  EXPECT_EQ(envInt("QUORL_TEST_STREAMS", 8), 8);
}

TEST(FetchSettings, EndpointText) {
  EXPECT_EQ((Endpoint{"10.0.0.1", 80, std::nullopt}).String(), "10.0.0.1:80");
  EXPECT_EQ((Endpoint{"::1", 80, std::nullopt}).String(), "[::1]:80");
}

}  // namespace
}  // namespace quorl::xfer::testing
