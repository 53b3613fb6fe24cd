// The peer adapter: what storage trouble does to a sync exchange (a busy
// catalogue degrades it, any other failure stops the process), the cached
// own blob list and the blob lists that peers report.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

#include "engine/json/json.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"

namespace quorl::repo {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Author;
using testing::TempDir;

std::shared_ptr<Repo> newRepo() { return Repo::Init(TempDir(), "lib", "me").value(); }

std::string hashOf(char c) { return std::string(64, c); }

void addFile(Repo& r, const std::string& hash, bool withBlob) {
  ASSERT_TRUE(r.AppendOp("file_add", {{"hash", hash}, {"name", "f-" + hash.substr(0, 4)}, {"length", 7}}));
  if (!withBlob) return;
  const std::string path = r.BlobPath(hash);
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(b::WriteFileAtomic(path, "content"));
}

void putBlob(Repo& r, const std::string& hash) {
  const std::string path = r.BlobPath(hash);
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(b::WriteFileAtomic(path, "content"));
}

// Makes the next LocalBlobHashes scan again: incrementally, or in full.
void ageBlobList(Repo& r, bool full) {
  std::lock_guard lk(StateOf(r).blobListMu);
  StateOf(r).blobListAt -= 3s;
  if (full) StateOf(r).blobFullAt -= BlobListFullEvery.load() + 1s;
}

int64_t count(Repo& r, const std::string& sql) { return r.DB->QueryRow(sql).value().Int(0); }

// ------------------------------------------------------------ busy storage

// The store's handle reopened with a short busy time-out, so that a lock
// held elsewhere fails its statements within milliseconds.
void shortBusyTimeout(Repo& r) {
  ASSERT_TRUE(r.DB->Close());
  Database::Options o;
  o.MaxConns = kMaxConns;
  o.BusyTimeoutMs = 20;
  r.DB = Database::Open(r.Root + "/db.sqlite", o).value();
}

// A second connection that holds the catalogue's write lock until it is
// destroyed, as another writer past the busy time-out would.
class Blocker {
 public:
  explicit Blocker(const Repo& r) {
    EXPECT_EQ(sqlite3_open((r.Root + "/db.sqlite").c_str(), &db_), SQLITE_OK);
    exec("BEGIN IMMEDIATE");
  }
  ~Blocker() {
    exec("ROLLBACK");
    sqlite3_close(db_);
  }

 private:
  void exec(const char* sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }
  sqlite3* db_ = nullptr;
};

std::vector<ops::Op> someOps(const Author& a, int n) {
  std::vector<ops::Op> out;
  for (int i = 1; i <= n; ++i)
    out.push_back(a.Make(i, 1000 + i, "tag_add", R"({"hash":"h","tag":"t)" + std::to_string(i) + "\"}"));
  return out;
}

const b::Error kBusy = b::Error::New("database is locked (SQLITE_BUSY)");

TEST(AdapterBusy, IngestBehindAnotherWriterExchangesNothing) {
  auto r = newRepo();
  shortBusyTimeout(*r);
  Peer p{r};
  const auto offered = someOps(Author(9), 5);
  {
    Blocker hold(*r);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(p.Ingest(offered), std::make_pair(int64_t(0), int64_t(0)));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("repo: sync round skipped, storage busy (5 op(s) not ingested, peer will re-offer): "))
        << err;
    EXPECT_NE(err.find("SQLITE_BUSY"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
  // Nothing was taken in; the peer offers the same ops again and they land.
  EXPECT_EQ(count(*r, "SELECT COUNT(*) FROM ops"), 0);
  EXPECT_EQ(p.Ingest(offered), std::make_pair(int64_t(5), int64_t(0)));
  EXPECT_EQ(p.OpsSince({}).size(), 5u);
}

TEST(AdapterBusy, InjectedBusyErrorsDegradeEachCall) {
  auto r = newRepo();
  addFile(*r, hashOf('a'), true);
  const b::Error wrapped = b::Errorf("reading the vector: %w", kBusy);
  auto stderrOf = [](const std::function<void()>& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  };

  // Before any good vector: an empty one.
  std::string err = stderrOf([&] { EXPECT_TRUE(settleVector(*r, b::Fail(wrapped)).empty()); });
  EXPECT_EQ(err, "repo: sync round skipped, storage busy (vector: 0 node(s) from cache): reading the vector: "
                 "database is locked (SQLITE_BUSY)\n");
  // After one: the last good vector.
  const VersionVector good = Peer{r}.Vector();
  ASSERT_EQ(good.size(), 1u);
  err = stderrOf([&] { EXPECT_EQ(settleVector(*r, b::Fail(kBusy)), good); });
  EXPECT_EQ(err, "repo: sync round skipped, storage busy (vector: 1 node(s) from cache): database is locked "
                 "(SQLITE_BUSY)\n");

  err = stderrOf([&] { EXPECT_TRUE(settleOpsSince(b::Fail(kBusy)).empty()); });
  EXPECT_EQ(err, "repo: sync round skipped, storage busy (sending nothing): database is locked (SQLITE_BUSY)\n");

  IngestResult partly{3, 1, kBusy};
  err = stderrOf([&] { EXPECT_EQ(settleIngest(partly, 5), std::make_pair(int64_t(0), int64_t(0))); });
  EXPECT_EQ(err,
            "repo: sync round skipped, storage busy (5 op(s) not ingested, peer will re-offer): database is locked "
            "(SQLITE_BUSY)\n");

  // The blob list: empty before any scan, then the cached one; the failed
  // scan does not count as a scan, so the next call scans again.
  err = stderrOf([&] { EXPECT_TRUE(settleBlobScan(*r, true, b::Fail(kBusy)).empty()); });
  EXPECT_EQ(err, "repo: blob list skipped, storage busy: database is locked (SQLITE_BUSY)\n");
  Peer p{r};
  EXPECT_EQ(p.LocalBlobHashes(), std::vector<std::string>{hashOf('a')});
  err = stderrOf([&] { EXPECT_EQ(settleBlobScan(*r, false, b::Fail(kBusy)), std::vector<std::string>{hashOf('a')}); });
  EXPECT_TRUE(err.starts_with("repo: blob list skipped, storage busy: ")) << err;
}

// Any other storage error on the sync path ends the process at once.
TEST(AdapterDeathTest, OtherStorageErrorsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, std::function<void(const Peer&)>> calls[] = {
      {"vector", [](const Peer& p) { p.Vector(); }},
      {"ops since", [](const Peer& p) { p.OpsSince({}); }},
      {"ingest", [](const Peer& p) { p.Ingest(someOps(Author(3), 2)); }},
      {"blob list", [](const Peer& p) { p.LocalBlobHashes(); }},
  };
  for (const auto& [name, call] : calls) {
    auto r = newRepo();
    ASSERT_TRUE(r->DB->Exec("DROP TABLE ops"));
    ASSERT_TRUE(r->DB->Exec("DROP TABLE files"));
    Peer p{r};
    EXPECT_EXIT(call(p), ::testing::ExitedWithCode(1), "^repo: no such table: [a-z]+ \\(SQLITE_ERROR\\)\n$")
        << name;
  }
  // Busy means the SQLite code, not a text that merely sounds like it.
  EXPECT_EXIT(settleOpsSince(b::Fail(b::Error::New("database is locked"))), ::testing::ExitedWithCode(1),
              "^repo: database is locked\n$");
}

// ------------------------------------------------------------ own blob list

// The seed of the generated runs below: 7, or QUORL_BLOBLIST_SEED.
uint32_t runSeed() { return static_cast<uint32_t>(b::EnvInt("QUORL_BLOBLIST_SEED", 7)); }

std::string randomHash(std::mt19937& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string h(64, '0');
  for (char& c : h) c = kHex[rng() % 16];
  return h;
}

// A list's digest worked out from nothing: its hashes sorted, each with a
// zero byte after it, hashed in one go.
std::string digestFromScratch(std::vector<std::string> hashes) {
  std::sort(hashes.begin(), hashes.end());
  std::string fed;
  for (const auto& h : hashes) {
    fed += h;
    fed += '\0';
  }
  return b::Sha256Hex(fed);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// No full rescan but those a test asks for, however long a run takes.
struct NoTimedFullScans {
  const b::Duration was = BlobListFullEvery.load();
  NoTimedFullScans() { BlobListFullEvery = std::chrono::hours(24); }
  ~NoTimedFullScans() { BlobListFullEvery = was; }
};

TEST(AdapterBlobList, ServedFromMemoryThenScannedIncrementally) {
  auto r = newRepo();
  Peer p{r};
  const std::string a = hashOf('a'), late = hashOf('b'), c = hashOf('c');
  addFile(*r, a, true);
  addFile(*r, late, false);  // its blob arrives later
  EXPECT_EQ(p.LocalBlobHashes(), std::vector<std::string>{a});

  addFile(*r, c, true);
  EXPECT_EQ(p.LocalBlobHashes(), std::vector<std::string>{a});  // within 2 s: no scan

  // A blob landing is listed at once, without a scan.
  putBlob(*r, late);
  StateOf(*r).noteLocalBlob(late);
  StateOf(*r).noteLocalBlob(late);
  EXPECT_EQ(p.LocalBlobHashes(), (std::vector<std::string>{a, late}));

  ageBlobList(*r, false);
  EXPECT_EQ(p.LocalBlobHashes(), (std::vector<std::string>{a, late, c}));
}

TEST(AdapterBlobList, NoteBeforeTheFirstScanIsLeftToThatScan) {
  auto r = newRepo();
  Peer p{r};
  addFile(*r, hashOf('a'), true);
  StateOf(*r).noteLocalBlob(hashOf('a'));
  StateOf(*r).noteLocalBlob(hashOf('z'));  // not a live file: the scan decides, not the note
  EXPECT_EQ(p.LocalBlobHashes(), std::vector<std::string>{hashOf('a')});
}

TEST(AdapterBlobList, TombstonesLeaveAtTheNextFullScan) {
  auto r = newRepo();
  Peer p{r};
  const std::string a = hashOf('a'), keep = hashOf('d');
  addFile(*r, a, true);
  addFile(*r, keep, true);
  const std::string before = p.LocalBlobDigest();
  EXPECT_EQ(before, BlobDigest({a, keep}));

  ASSERT_TRUE(r->TombstoneFiles({a}));
  ageBlobList(*r, false);
  EXPECT_EQ(p.LocalBlobHashes(), (std::vector<std::string>{a, keep}));
  EXPECT_EQ(p.LocalBlobDigest(), before);

  ageBlobList(*r, true);
  EXPECT_EQ(p.LocalBlobHashes(), std::vector<std::string>{keep});
  EXPECT_EQ(p.LocalBlobDigest(), BlobDigest({keep}));
}

TEST(AdapterBlobList, EmptyLibraryAndTierHeldBlobs) {
  auto r = newRepo();
  Peer p{r};
  EXPECT_TRUE(p.LocalBlobHashes().empty());
  EXPECT_EQ(p.LocalBlobDigest(), b::Sha256Hex(std::string_view()));

  // A blob uploaded to an attached tier is served although not on disk.
  const std::string up = hashOf('u');
  addFile(*r, up, false);
  ASSERT_TRUE(r->DB->Exec("INSERT INTO blob_tier_objects (hash, size, uploaded) VALUES (?, 7, 1)", {up}));
  ageBlobList(*r, true);
  EXPECT_TRUE(p.LocalBlobHashes().empty());  // no tier attached
  ASSERT_TRUE(r->DB->Exec("INSERT INTO blob_tier (id, root, added) VALUES (1, 's3://bucket/lib', 1)"));
  ageBlobList(*r, true);
  EXPECT_EQ(p.LocalBlobHashes(), std::vector<std::string>{up});
}

// Stores that came to hold the same blobs, each in an order of its own and
// by every way a blob joins the list (found by a full or incremental scan,
// noted as it lands after its row, noted before the scan that finds it
// too), serve one digest: the one of the set.
TEST(AdapterBlobList, StoresHoldingTheSameBlobsServeOneDigestWhateverOrderTheyCameIn) {
  const uint32_t seed = runSeed();
  SCOPED_TRACE(b::Sprintf("seed %d (QUORL_BLOBLIST_SEED)", int64_t(seed)));
  std::mt19937 rng(seed);
  std::vector<std::string> all;
  for (int i = 0; i < 120; ++i) all.push_back(randomHash(rng));
  const std::string want = digestFromScratch(all);

  std::vector<std::vector<std::string>> lists;
  for (int store = 0; store < 3; ++store) {
    SCOPED_TRACE(b::Sprintf("store %d", int64_t(store)));
    auto r = newRepo();
    Peer p{r};
    std::vector<std::string> order = all;
    std::shuffle(order.begin(), order.end(), rng);
    (void)p.LocalBlobHashes();
    for (const auto& h : order) {
      switch (rng() % 3) {
        case 0:
          addFile(*r, h, true);  // the next scan finds it
          break;
        case 1:
          addFile(*r, h, false);
          putBlob(*r, h);
          StateOf(*r).noteLocalBlob(h);
          break;
        default:
          addFile(*r, h, true);
          StateOf(*r).noteLocalBlob(h);  // and a scan finds it again
          break;
      }
      if (rng() % 8 == 0) ageBlobList(*r, rng() % 2 == 0);
      if (rng() % 5 == 0) (void)p.LocalBlobDigest();  // kept, then dropped as the list grows
    }
    ageBlobList(*r, false);
    const auto list = p.LocalBlobHashes();
    ASSERT_EQ(sorted(list), sorted(all));
    EXPECT_EQ(p.LocalBlobDigest(), want);
    lists.push_back(list);
  }
  EXPECT_NE(lists[0], lists[1]) << "the stores listed their blobs in one order";
}

// The digest kept between changes of the list is the one the list has,
// worked out from nothing, after every step of a generated run of adds
// (a few notes of hashes of another length), late blobs, removals, scans
// and reopens.
TEST(AdapterBlobList, TheKeptDigestIsTheListsOwnAfterEveryStepOfAGeneratedRun) {
  const uint32_t seed = runSeed();
  SCOPED_TRACE(b::Sprintf("seed %d (QUORL_BLOBLIST_SEED)", int64_t(seed)));
  NoTimedFullScans noTimed;
  std::mt19937 rng(seed);
  const std::string dir = TempDir();
  auto r = Repo::Init(dir, "lib", "me").value();
  std::vector<std::string> live;     // live files with their blob on disk
  std::vector<std::string> waiting;  // live files whose blob has not landed
  bool fullSince = true;             // the list was read in full since the last removal
  int reopens = 0, removals = 0, others = 0;
  for (int step = 0; step < 160; ++step) {
    SCOPED_TRACE(b::Sprintf("step %d", int64_t(step)));
    const unsigned pick = rng() % 20;
    std::string did;
    if (pick < 9 && rng() % 10 == 0) {
      // A hash of another length noted: no blob file can have it, but the
      // list takes what it is told until a full scan.
      StateOf(*r).noteLocalBlob(randomHash(rng).substr(0, 40));
      fullSince = false;
      ++others;
      did = "a note of another length";
    } else if (pick < 9) {
      const std::string h = randomHash(rng);
      addFile(*r, h, true);
      StateOf(*r).noteLocalBlob(h);
      live.push_back(h);
      did = "add";
    } else if (pick < 11) {
      const std::string h = randomHash(rng);
      addFile(*r, h, false);
      waiting.push_back(h);
      did = "add, blob later";
    } else if (pick < 13 && !waiting.empty()) {
      const std::string h = waiting.back();
      waiting.pop_back();
      putBlob(*r, h);
      StateOf(*r).noteLocalBlob(h);
      live.push_back(h);
      did = "late blob";
    } else if (pick < 15 && !live.empty()) {
      const size_t k = rng() % live.size();
      ASSERT_TRUE(r->TombstoneFiles({live[k]}));
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
      fullSince = false;
      ++removals;
      did = "removal";
    } else if (pick < 17) {
      ageBlobList(*r, false);
      did = "incremental scan";
    } else if (pick < 19) {
      ageBlobList(*r, true);
      fullSince = true;
      did = "full scan";
    } else {
      r.reset();
      r = Repo::Open(dir).value();
      fullSince = true;
      ++reopens;
      did = "reopen";
    }
    SCOPED_TRACE(did);
    Peer p{r};
    const auto list = p.LocalBlobHashes();
    EXPECT_EQ(p.LocalBlobDigest(), digestFromScratch(list));
    if (fullSince) {
      EXPECT_EQ(sorted(list), sorted(live));
    }
  }
  EXPECT_GT(reopens, 0);
  EXPECT_GT(removals, 0);
  EXPECT_GT(others, 0);
}

TEST(AdapterBlobList, DigestIgnoresOrder) {
  EXPECT_EQ(BlobDigest({"b", "a", "c"}), BlobDigest({"c", "b", "a"}));
  EXPECT_EQ(BlobDigest({"a"}), b::Sha256Hex(std::string_view("a\0", 2)));
  EXPECT_EQ(BlobDigest({"a", "b"}), b::Sha256Hex(std::string_view("a\0b\0", 4)));
  EXPECT_EQ(BlobDigest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ------------------------------------------------------- peers' blob lists

std::vector<std::string> held(Repo& r, const std::string& node) {
  std::vector<std::string> out;
  const auto rows = r.DB->Query("SELECT hash FROM peer_blobs WHERE node_id = ? ORDER BY hash", {node}).value();
  for (const auto& row : rows) out.push_back(row.Text(0));
  return out;
}

TEST(AdapterPeerBlobs, StoresExactlyTheReportedSet) {
  auto r = newRepo();
  const std::string h1 = hashOf('1'), h2 = hashOf('2'), h3 = hashOf('3');
  ASSERT_TRUE(r->StorePeerBlobs("", {h1}));
  EXPECT_EQ(count(*r, "SELECT COUNT(*) FROM peer_blobs"), 0);

  ASSERT_TRUE(r->StorePeerBlobs("n1", {h1, h2, h2}));
  EXPECT_EQ(held(*r, "n1"), (std::vector<std::string>{h1, h2}));
  EXPECT_EQ(r->PeerBlobDigest("n1"), BlobDigest({h1, h2, h2}));
  EXPECT_EQ(r->PeerBlobDigest("n2"), "");

  // A row that stays keeps the time it was first learned.
  ASSERT_TRUE(r->DB->Exec("UPDATE peer_blobs SET ts = 1 WHERE hash = ?", {h2}));
  ASSERT_TRUE(r->StorePeerBlobs("n1", {h3, h2}));
  EXPECT_EQ(held(*r, "n1"), (std::vector<std::string>{h2, h3}));
  EXPECT_EQ(count(*r, "SELECT ts FROM peer_blobs WHERE hash = '" + h2 + "'"), 1);

  ASSERT_TRUE(r->StorePeerBlobs("n1", {}));
  EXPECT_TRUE(held(*r, "n1").empty());
}

TEST(AdapterPeerBlobs, AnUnchangedListDoesNotTouchTheCatalogue) {
  auto r = newRepo();
  const std::string h1 = hashOf('1'), h2 = hashOf('2');
  ASSERT_TRUE(r->StorePeerBlobs("n1", {h1, h2}));
  ASSERT_TRUE(r->DB->Exec("DELETE FROM peer_blobs"));
  ASSERT_TRUE(r->StorePeerBlobs("n1", {h2, h1}));  // same digest
  EXPECT_TRUE(held(*r, "n1").empty());
}

TEST(AdapterPeerBlobs, AFailedWriteKeepsTheOldSetAndIsRetried) {
  auto r = newRepo();
  const std::string h1 = hashOf('1'), h2 = hashOf('2');
  ASSERT_TRUE(r->StorePeerBlobs("n1", {h1}));
  ASSERT_TRUE(r->DB->Exec("CREATE TRIGGER refuse BEFORE INSERT ON peer_blobs BEGIN SELECT RAISE(ABORT, 'no'); END"));
  EXPECT_FALSE(r->StorePeerBlobs("n1", {h2}));
  EXPECT_EQ(held(*r, "n1"), std::vector<std::string>{h1});
  EXPECT_EQ(r->PeerBlobDigest("n1"), BlobDigest({h1}));
  ASSERT_TRUE(r->DB->Exec("DROP TRIGGER refuse"));
  ASSERT_TRUE(r->StorePeerBlobs("n1", {h2}));
  EXPECT_EQ(held(*r, "n1"), std::vector<std::string>{h2});
}

// Right after a local save, a round's note of the peer's new blob waits
// behind no pacing slot (the save's round waited out the whole interval
// for it); a long list still takes its turn. Told apart by whether the
// write reserved the next slot, not by how long it took.
TEST(AdapterPeerBlobs, AFewNewRowsAfterALocalSaveTakeNoPacingSlot) {
  detail::WritePacing& pace = detail::writePacing();
  const int64_t window = pace.activeWindowNs.load();
  struct Restore {
    detail::WritePacing& p;
    int64_t w;
    ~Restore() { p.activeWindowNs = w; }
  } restore{pace, window};
  pace.activeWindowNs = int64_t(3600) * 1'000'000'000;  // every write below is "shortly after" the save

  auto r = newRepo();
  addFile(*r, hashOf('a'), true);  // the local save
  auto slot = [&] { return StateOf(*r).nextLowSlot.load(); };
  struct Case {
    const char* name;
    size_t rows;
    bool paced;
  };
  const Case cases[] = {{"one new blob", 1, false}, {"as many as a round may add unpaced", 64, false},
                        {"a long list", 65, true}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::vector<std::string> hashes;
    for (size_t k = 0; k < c.rows; ++k) hashes.push_back(b::Sprintf("%064d", int64_t(i * 1000 + k)));
    const int64_t before = slot();
    ASSERT_TRUE(r->StorePeerBlobs("n" + std::to_string(i), hashes));
    EXPECT_EQ(slot() != before, c.paced);
    EXPECT_EQ(held(*r, "n" + std::to_string(i)).size(), c.rows);
  }
}

// A peer's list grows by what rounds hand it, between the whole lists it
// sends: after every step of a generated run (whole lists that drop and
// gain blobs, additions, holder rows others record, reopens), the
// catalogue holds the node's rows and the digest is the one of the list
// the node itself now holds, worked out from nothing.
TEST(AdapterPeerBlobs, AListGrownByAdditionsIsTheNodesOwnAfterEveryStepAndAReopen) {
  const uint32_t seed = runSeed();
  SCOPED_TRACE(b::Sprintf("seed %d (QUORL_BLOBLIST_SEED)", int64_t(seed)));
  std::mt19937 rng(seed);
  std::vector<std::string> pool;
  for (int i = 0; i < 150; ++i) pool.push_back(randomHash(rng));
  const auto some = [&](size_t most) {
    std::vector<std::string> out;
    for (size_t n = 1 + rng() % most; n > 0; --n) out.push_back(pool[rng() % pool.size()]);
    return out;
  };
  // What each node holds by its own word (its list, a hash it sent twice
  // kept twice), whether that list was stored since the store opened, and
  // the rows the catalogue should hold for it.
  struct Model {
    std::vector<std::string> list;
    bool stored = false;
    std::set<std::string> rows;
  };
  std::map<std::string, Model> nodes{{"n1", {}}, {"n2", {}}};
  const std::string dir = TempDir();
  auto r = Repo::Init(dir, "lib", "me").value();
  int additions = 0, reopens = 0;
  for (int step = 0; step < 200; ++step) {
    SCOPED_TRACE(b::Sprintf("step %d", int64_t(step)));
    const std::string node = rng() % 2 ? "n1" : "n2";
    Model& m = nodes[node];
    const unsigned pick = rng() % 12;
    std::string did;
    if (pick < 3) {
      // A whole list: some of the last one dropped, new ones, in any order.
      std::vector<std::string> list;
      for (const auto& h : m.list)
        if (rng() % 5 != 0) list.push_back(h);
      for (auto& h : some(6)) list.push_back(std::move(h));
      if (!list.empty() && rng() % 6 == 0) list.push_back(list.front());
      std::shuffle(list.begin(), list.end(), rng);
      ASSERT_TRUE(r->StorePeerBlobs(node, list));
      if (!(m.stored && digestFromScratch(list) == digestFromScratch(m.list)))
        m.rows = std::set<std::string>(list.begin(), list.end());
      m.list = list;
      m.stored = true;
      did = "whole list";
    } else if (pick < 8) {
      const auto carried = some(4);
      ASSERT_TRUE(r->AddPeerBlobs(node, carried));
      for (const auto& h : carried) {
        if (std::find(m.list.begin(), m.list.end(), h) == m.list.end()) m.list.push_back(h);
        m.rows.insert(h);
      }
      ++additions;
      did = "additions";
    } else if (pick < 9) {
      const std::string h = pool[rng() % pool.size()];
      ASSERT_TRUE(r->NotePeerBlob(node, h));  // a holder row applying an op records
      m.rows.insert(h);
      did = "holder row";
    } else if (pick < 10) {
      auto list = m.list;
      std::shuffle(list.begin(), list.end(), rng);
      if (m.stored) {
        ASSERT_TRUE(r->StorePeerBlobs(node, list));
      }
      did = "the same list again";
    } else if (pick < 11) {
      r.reset();
      r = Repo::Open(dir).value();
      for (auto& [id, n] : nodes) n.stored = false;
      ++reopens;
      did = "reopen";
    } else {
      did = "nothing";
    }
    SCOPED_TRACE(did);
    for (const auto& [id, n] : nodes) {
      SCOPED_TRACE(id);
      const auto rows = held(*r, id);
      EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), n.rows);
      EXPECT_EQ(r->PeerBlobDigest(id), n.stored ? digestFromScratch(n.list) : "");
    }
  }
  EXPECT_GT(additions, 0);
  EXPECT_GT(reopens, 0);
}

TEST(AdapterPeerBlobs, DigestsAreForgottenOnReopen) {
  const std::string dir = TempDir();
  {
    auto r = Repo::Init(dir, "lib", "me").value();
    ASSERT_TRUE(r->StorePeerBlobs("n1", {hashOf('1')}));
    EXPECT_FALSE(r->PeerBlobDigest("n1").empty());
  }
  auto r = Repo::Open(dir).value();
  EXPECT_EQ(r->PeerBlobDigest("n1"), "");
  EXPECT_EQ(held(*r, "n1"), std::vector<std::string>{hashOf('1')});
  Peer p{r};
  EXPECT_EQ(p.PeerBlobDigest("n1"), "");
}

TEST(AdapterShape, KeysOfTheDescription) {
  auto r = newRepo();
  addFile(*r, hashOf('a'), false);
  auto shape = Peer{r}.Shape().value();
  EXPECT_EQ(shape, (std::map<std::string, int64_t>{{"files", 1},
                                                   {"bytes", 7},
                                                   {"ops", 1},
                                                   {"catalog_bytes", count(*r, "SELECT SUM(LENGTH(body)) FROM ops")},
                                                   {"tables", 0},
                                                   {"collections", 0}}));
}

}  // namespace
}  // namespace quorl::repo
