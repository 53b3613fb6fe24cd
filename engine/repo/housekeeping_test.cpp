// Leftovers of crashes in the blob directory: unfinished copies removed at
// open (never one an import is still writing), orphan blobs removed by
// housekeeping once their grace period is over (never one an import has
// just placed or found), and a store killed at random points during imports
// and ingests that reopens whole.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "engine/merkle/merkle.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo_test_util.h"

namespace quorl::repo {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string writeFile(const std::string& dir, const std::string& name, std::string_view data) {
  const std::string p = dir + "/" + name;
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

// Every entry of the blob directory, as paths relative to it.
std::set<std::string> blobEntries(const Repo& r) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(r.Root + "/blobs", ec); !ec && it != fs::end(it); it.increment(ec))
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), r.Root + "/blobs").string());
  return out;
}

void setAge(const std::string& path, std::chrono::seconds age) {
  const auto t = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// The content address a blob file hashes to.
std::string hashOf(const std::string& path) {
  auto blocks = merkle::HashBlocksFile(path);
  if (!blocks) return "unreadable: " + blocks.error().Message();
  auto tree = merkle::FileTree(blocks->Blocks, blocks->Length, merkle::ChoosePieceLength(blocks->Length));
  if (!tree) return "untreeable: " + tree.error().Message();
  return b::HexEncode(tree->PiecesRoot);
}

TEST(RepoLeftovers, UnfinishedCopiesAreRemovedAtOpenUnlessStillWritten) {
  const std::string dir = TempDir(), src = TempDir("src");
  auto r = Repo::Init(dir, "lib", "a").value();
  const std::string hash = r->AddFile(writeFile(src, "kept.txt", "kept"), {}, {}).value();
  const std::string blob = r->BlobPath(hash);
  const std::string left = blob.substr(0, blob.size() - 2) + "00.a1b2c3d4e5f6.tmp";
  const std::string other = r->Root + "/blobs/ff/" + std::string(62, 'f') + ".0123456789ab.tmp";
  const std::string busy = blob + ".fedcba987654.tmp";
  fs::create_directories(r->Root + "/blobs/ff");
  writeFile(dir, fs::relative(left, dir).string(), std::string(100000, 'x'));
  writeFile(dir, fs::relative(other, dir).string(), "y");
  // An import of another process, still writing its copy.
  const int held = ::open(busy.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_TRUE(r->Close());
  r = Repo::Open(dir).value();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_EQ(hashOf(blob), hash);

  ::close(held);  // that process ended
  ASSERT_TRUE(r->Close());
  r = Repo::Open(dir).value();
  EXPECT_FALSE(fs::exists(busy));
  EXPECT_EQ(blobEntries(*r), std::set<std::string>{fs::relative(blob, r->Root + "/blobs").string()});
}

// A copy made while its hash is still being worked out waits in the blob
// directory itself: held, a store opened meanwhile leaves it; left behind by
// a crash, the next open removes it; dropped unplaced, it removes itself.
TEST(RepoLeftovers, CopiesAwaitingTheirHashAreHeldUntilPlaced) {
  const std::string dir = TempDir(), src = TempDir("src");
  auto r = Repo::Init(dir, "lib", "a").value();
  const std::string file = writeFile(src, "later.txt", "placed later");
  auto staged = StateOf(*r).copyIntoStore(file);
  ASSERT_TRUE(staged) << staged.error().Message();
  const std::string crashed = r->Root + "/blobs/import.0123456789ab.tmp";
  writeFile(dir, fs::relative(crashed, dir).string(), "z");

  auto other = Repo::Open(dir).value();  // another opener while the hash is worked out
  EXPECT_TRUE(fs::exists(staged->Path()));
  EXPECT_FALSE(fs::exists(crashed));
  ASSERT_TRUE(other->Close());

  {
    auto dropped = StateOf(*r).copyIntoStore(file);
    ASSERT_TRUE(dropped);
    const std::string path = dropped->Path();
    EXPECT_TRUE(fs::exists(path));
    dropped = quorl::base::Fail(quorl::base::Errorf("hashing failed"));
    EXPECT_FALSE(fs::exists(path));
  }

  auto added = r->AddFile(file, {}, {});
  ASSERT_TRUE(added) << added.error().Message();
  // The same content placed through the held copy keeps the blob as it is.
  const std::string path = staged->Path();
  ASSERT_TRUE(StateOf(*r).placeCopy(*added, std::move(*staged)));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(hashOf(r->BlobPath(*added)), *added);
  EXPECT_EQ(blobEntries(*r), std::set<std::string>{fs::relative(r->BlobPath(*added), r->Root + "/blobs").string()});
}

TEST(RepoLeftovers, OrphanBlobsGoOnceTheirGracePeriodIsOver) {
  const std::string dir = TempDir(), src = TempDir("src");
  auto r = Repo::Init(dir, "lib", "a").value();
  const std::string live = r->AddFile(writeFile(src, "live.txt", "live"), {}, {}).value();
  const std::string gone = r->AddFile(writeFile(src, "gone.txt", "gone"), {}, {}).value();
  ASSERT_TRUE(r->TombstoneFiles({gone}));
  // Two blobs no record names, placed as a crash before the record leaves them.
  const std::string oldOrphan = b::Sha256Hex("old"), newOrphan = b::Sha256Hex("new");
  ASSERT_TRUE(r->ImportBlob(oldOrphan, writeFile(src, "old", "old orphan")));
  ASSERT_TRUE(r->ImportBlob(newOrphan, writeFile(src, "new", "new orphan")));
  for (const auto& h : {live, gone, oldOrphan}) setAge(r->BlobPath(h), 48h);

  auto removed = r->RemoveOrphanBlobs();
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(r->HasBlobLocal(oldOrphan));
  // Recorded blobs stay, a tombstone's too; a young orphan waits.
  EXPECT_TRUE(r->HasBlobLocal(live));
  EXPECT_TRUE(r->HasBlobLocal(gone));
  EXPECT_TRUE(r->HasBlobLocal(newOrphan));

  EXPECT_EQ(r->RemoveOrphanBlobs(0s).value(), 1);
  EXPECT_FALSE(r->HasBlobLocal(newOrphan));
  EXPECT_EQ(r->RemoveOrphanBlobs(0s).value(), 0);
}

// After random kills 13 of 100 stores kept orphan blobs for good: nothing
// called the sweep.
TEST(RepoLeftovers, OpeningTheStoreRemovesOrphansPastTheirGracePeriod) {
  const std::string dir = TempDir(), src = TempDir("src");
  std::string live, oldOrphan = b::Sha256Hex("old"), newOrphan = b::Sha256Hex("new");
  {
    auto r = Repo::Init(dir, "lib", "a").value();
    live = r->AddFile(writeFile(src, "live.txt", "live"), {}, {}).value();
    ASSERT_TRUE(r->ImportBlob(oldOrphan, writeFile(src, "old", "old orphan")));
    ASSERT_TRUE(r->ImportBlob(newOrphan, writeFile(src, "new", "new orphan")));
    for (const auto& h : {live, oldOrphan}) setAge(r->BlobPath(h), 48h);
    ASSERT_TRUE(r->Close());
  }
  std::string said;
  auto r = Repo::Open(dir, b::Log([&](std::string_view line) { said += std::string(line) + "\n"; })).value();
  EXPECT_FALSE(r->HasBlobLocal(oldOrphan));
  EXPECT_NE(said.find("repo: removed 1 blob(s) that no record names"), std::string::npos) << said;
  EXPECT_TRUE(r->HasBlobLocal(live));
  EXPECT_TRUE(r->HasBlobLocal(newOrphan));  // it may be an import's still
}

TEST(RepoLeftovers, AnImportThatFindsItsBlobInPlaceKeepsIt) {
  const std::string dir = TempDir(), src = TempDir("src");
  auto r = Repo::Init(dir, "lib", "a").value();
  const std::string file = writeFile(src, "doc.txt", "the same content twice");
  const std::string hash = hashOf(file);
  // An old orphan with exactly this content, as a crash left it ...
  ASSERT_TRUE(r->ImportBlob(hash, file));
  setAge(r->BlobPath(hash), 48h);
  // ... found in place by an import whose record is not written yet.
  ASSERT_TRUE(r->ImportBlob(hash, file));
  EXPECT_EQ(r->RemoveOrphanBlobs(1h).value(), 0);
  EXPECT_TRUE(r->HasBlobLocal(hash));
}

// ----------------------------------------------------------- kill and reopen

// What a child process acknowledged before it was killed.
struct Acked {
  std::set<std::string> files;
  std::set<std::string> adopted;  // of the files, those placed by adoption
  int64_t seq = 0;  // the foreign author's highest ingested op
};

// The child: imports files, adds contents from memory, ingests a foreign
// author's ops and adopts downloads of recorded files (as a fetch ends),
// one at a time, and acknowledges each on `fd` once it returned. Never
// returns.
[[noreturn]] void worker(const std::string& dir, int fd, uint32_t seed) {
  auto opened = Repo::Open(dir);
  if (!opened) ::_exit(2);
  auto r = *opened;
  const Author foreign(0x5a);
  std::mt19937 rng(seed);
  const std::string scratch = dir + "/scratch-" + std::to_string(::getpid());
  fs::create_directories(scratch);
  auto ack = [&](const std::string& line) {
    if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) ::_exit(3);
  };
  for (int i = 0;; ++i) {
    if (i % 4 == 3) {
      // A fetch's end: the file recorded, its download written and its
      // progress noted, then adopted.
      std::string data(size_t(1000 + rng() % 400000), '\0');
      for (auto& c : data) c = char(rng());
      const std::string download = writeFile(scratch, "d" + std::to_string(i), data);
      const std::string hash = hashOf(download);
      const int64_t pieceLength = merkle::ChoosePieceLength(int64_t(data.size()));
      if (!r->AppendOp("file_add", {{"hash", hash},
                                    {"name", "fetched" + std::to_string(i)},
                                    {"length", int64_t(data.size())},
                                    {"piece_length", pieceLength},
                                    {"mime", "application/octet-stream"}}))
        ::_exit(4);
      const int64_t pieces[] = {0};
      if (!r->NotePartialPieces(hash, pieces, Durability::Deferred) || !r->AdoptBlob(hash, download)) ::_exit(4);
      ack("A " + hash + "\n");
    } else if (i % 4 == 0) {
      std::string data(size_t(1000 + rng() % 400000), '\0');
      for (auto& c : data) c = char(rng());
      auto hash = r->AddFile(writeFile(scratch, "f" + std::to_string(i), data), {}, {});
      if (!hash) ::_exit(4);
      ack("F " + *hash + "\n");
    } else if (i % 4 == 1) {
      // A saved record's size, from memory.
      std::string data(size_t(100 + rng() % 8000), '\0');
      for (auto& c : data) c = char(rng());
      auto added = r->AddContentFull(b::AsBytes(data), {.Name = "rec" + std::to_string(i)});
      if (!added) ::_exit(4);
      ack("F " + added->Hash + "\n");
    } else {
      const int64_t next = r->Vector().value()[foreign.id] + 1;
      std::vector<ops::Op> batch;
      for (int64_t s = next; s < next + 25; ++s)
        batch.push_back(foreign.Make(s, 1700000000000 + s, "meta_set",
                                     R"({"hash":")" + b::Sha256Hex(std::to_string(s)) + R"(","key":"k","value":"v"})"));
      auto res = r->IngestOps(batch);
      if (res.Err || res.Added != int64_t(batch.size())) ::_exit(5);
      ack("O " + std::to_string(next + 24) + "\n");
    }
  }
}

// Checks a store reopened after a kill.
void checkWhole(const std::string& dir, const Acked& acked, bool replay) {
  auto r = Repo::Open(dir).value();
  for (const auto& h : acked.files) {
    auto rec = r->FileRecord(h);
    EXPECT_TRUE(rec) << "acknowledged file " << h << " lost";
    EXPECT_TRUE(r->HasBlobLocal(h)) << "acknowledged file " << h << " without its content";
  }
  for (const auto& h : acked.adopted)
    EXPECT_TRUE(r->PartialPieces(h).value().empty()) << "adopted blob " << h << " still shown as in progress";
  EXPECT_GE(r->Vector().value()[Author(0x5a).id], acked.seq);
  EXPECT_EQ(r->DB->QueryRow("PRAGMA integrity_check").value().Text(0), "ok");

  // No unfinished copy survives the open; every blob hashes to its name.
  std::set<std::string> entries = blobEntries(*r);
  for (const auto& e : entries) {
    ASSERT_FALSE(e.ends_with(".tmp")) << e;
    if (e.ends_with(".part")) continue;
    const std::string hash = e.substr(0, 2) + e.substr(3);
    EXPECT_EQ(hashOf(r->Root + "/blobs/" + e), hash);
  }
  // Orphans go with housekeeping; then every blob is one a record names.
  ASSERT_TRUE(r->RemoveOrphanBlobs(0s));
  for (const auto& e : blobEntries(*r))
    EXPECT_TRUE(r->FileRecord(e.substr(0, 2) + e.substr(3))) << "orphan " << e << " kept";

  if (replay) {
    // The catalogue is what replaying the log makes of it.
    const std::string before = Dump(*r->DB);
    ASSERT_TRUE(r->ReplayOps());
    EXPECT_EQ(Dump(*r->DB), before);
  }
  ASSERT_TRUE(r->Close());
}

TEST(RepoCrash, KilledDuringImportsAndIngestsItReopensWhole) {
  // A few dozen kills here; QUORL_KILL_ROUNDS asks for a longer soak.
  const int64_t rounds = b::EnvInt("QUORL_KILL_ROUNDS", 24);
  const std::string dir = TempDir();
  ASSERT_TRUE(Repo::Init(dir, "lib", "a").value()->Close());
  std::mt19937 rng(std::random_device{}());
  Acked acked;
  int leftovers = 0;
  for (int64_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const uint32_t seed = rng();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      worker(dir, fds[1], seed);
    }
    ::close(fds[1]);
    // Kill after a random number of acknowledgements: the child is then at
    // some point of its next import or ingest.
    const int killAfter = int(rng() % 5);
    std::string buf;
    int seen = 0;
    bool killed = false;
    char chunk[512];
    for (;;) {
      if (!killed && seen >= killAfter) {
        // A random moment into the next step, so kills land anywhere in
        // an import or an ingest (a choice of moment, not a wait).
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
        ::kill(pid, SIGKILL);
        killed = true;
      }
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;  // the child is gone; what it wrote has been read
      buf.append(chunk, size_t(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        const std::string line = buf.substr(0, nl);
        if (line.rfind("F ", 0) == 0) acked.files.insert(line.substr(2));
        if (line.rfind("A ", 0) == 0) acked.files.insert(line.substr(2)), acked.adopted.insert(line.substr(2));
        if (line.rfind("O ", 0) == 0) acked.seq = std::max<int64_t>(acked.seq, std::stoll(line.substr(2)));
        ++seen;
      }
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the worker ended by itself with " << WEXITSTATUS(status);
    for (const auto& e : fs::recursive_directory_iterator(dir + "/.quorl/blobs"))
      if (e.path().extension() == ".tmp") ++leftovers;
    checkWhole(dir, acked, round % 8 == 7 || round + 1 == rounds);
    if (HasFatalFailure() || HasFailure()) return;
  }
  std::printf("%lld kills, %zu acknowledged files (%zu adopted downloads), ops up to %lld, %d unfinished copies found "
              "and removed\n",
              (long long)rounds, acked.files.size(), acked.adopted.size(), (long long)acked.seq, leftovers);
}

}  // namespace
}  // namespace quorl::repo
