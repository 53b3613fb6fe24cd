// The blob tier: attach and detach, the upload worker, eviction, fetch on
// demand with verification, status, probe and pruning. Most tests run
// against a real S3-compatible server (s3rver, pinned in tools/s3rver),
// started per test on a free port of 127.0.0.1, reached the way the engine
// reaches a tier: QUORL_S3_ENDPOINT and credentials from the environment.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/merkle/merkle.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"
#include "engine/s3lite/s3lite.h"

namespace quorl::repo {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// In milliseconds, the unit of files.ts, so age() can subtract it straight from b::NowMillis().
constexpr int64_t kMinute = 60 * 1000;

// Log lines, kept for the test to look at.
struct Lines {
  // The worker logs in the background while the test reads, so Log() and Matching() both take this
  // lock.
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned log points at this object, so Lines must outlive whatever logs through it. TierS3
  // sees to that by closing its repo in TearDown, before its members are destroyed.
  b::Log Log() {
    return b::Log([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  // Returns copies, in the order they were logged, so the caller can look at them after the lock
  // is gone and more lines arrive.
  std::vector<std::string> Matching(std::string_view part) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
};

// Polls until `done` holds; false after 20 s.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before the clock, so one that already holds returns without a sleep.
  // `done` runs on the calling thread and is not interrupted, so a slow call can go past the
  // deadline.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string writeSource(std::string_view content) {
  std::string path = TempDir("src") + "/f.bin";
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete when the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Distinct content of `n` bytes.
std::string content(size_t n, int seed) {
  std::string s(n, 0);
  // The i / 97 term breaks the 256-byte cycle that i * 131 alone would have. As 7919 is odd, seeds
  // less than 256 apart differ at every position: byte 0 is 239 for seed 1 and 222 for seed 2.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7919 + i / 97) & 0xff);
  return s;
}

// A failed read gives a text that matches no expected content, so the comparison fails and shows
// why.
std::string readAll(const std::string& path) { return b::ReadFile(path).value_or("<unreadable>"); }

// The blob hash of some content, without storing it.
std::string hashOf(std::string_view data) {
  // The piece length follows from the size alone, so equal bytes give equal names. The tests use
  // this to name blobs that no repo has ever stored.
  auto blocks = merkle::BlockHashes(b::AsBytes(data));
  auto tree = merkle::FileTree(blocks, static_cast<int64_t>(data.size()),
                               merkle::ChoosePieceLength(static_cast<int64_t>(data.size())))
                  .value();
  return b::HexEncode(tree.PiecesRoot);
}

// ------------------------------------------------------- without a server

TEST(TierBasics, HumanBytes) {
  // The unit changes at 1 << 20 and 1 << 30. One byte below 1 << 30 still prints in MB and rounds
  // up to 1024.0. The int64_t cast is needed because 5 << 29 is 2684354560, too large for a 32-bit
  // int, and is 2.5 times 1 << 30.
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {-5, "unbounded"},        {0, "unbounded"},           {1, "1 bytes"},
      {1048575, "1048575 bytes"}, {1048576, "1.0 MB"},        {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},   {int64_t(5) << 29, "2.5 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(TierBasics, ObjectKeys) {
  const std::string h(64, 'a');
  // An empty prefix must not leave a leading slash: S3 would take it as part of the key and name a
  // different object.
  EXPECT_EQ(tierKey("", h), "blobs/" + h);
  EXPECT_EQ(tierKey("lib/one", h), "lib/one/blobs/" + h);
}

TEST(TierBasics, AttachAndDetach) {
  auto r = Repo::Init(TempDir(), "lib", "node").value();
  EXPECT_EQ(r->BlobTierRoot(), std::make_pair(std::string(), false));

  // Trailing slashes are dropped from the stored root. Keys are built from it and record()
  // compares against it, so one spelling has to hold everywhere.
  ASSERT_TRUE(r->AttachBlobTier("s3://bucket/some/prefix//"));
  EXPECT_EQ(r->BlobTierRoot(), std::make_pair(std::string("s3://bucket/some/prefix"), true));
  const std::string h(64, 'b');
  // The row is written by hand, with no server and no local file, which shows that HoldsBlob goes
  // by the upload record.
  ASSERT_TRUE(r->DB->Exec("INSERT INTO blob_tier_objects (hash, size, uploaded) VALUES (?, 1, 1)", {h}));
  EXPECT_TRUE(r->HoldsBlob(h)) << "an uploaded blob counts as held";

  // A location that is not s3:// changes nothing.
  for (const char* bad : {"http://bucket/x", "S3://bucket", "s3:/bucket"}) {
    auto st = r->AttachBlobTier(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), b::Sprintf("not an s3:// URI: %q", bad));
  }
  auto noBucket = r->AttachBlobTier("s3:///prefix");
  ASSERT_FALSE(noBucket);
  EXPECT_EQ(noBucket.error().Message(), "no bucket in \"s3:///prefix\"");
  // The location without a bucket must leave things alone too: the old root and its upload records
  // are both still there after four refused attaches.
  EXPECT_EQ(r->BlobTierRoot().first, "s3://bucket/some/prefix");
  EXPECT_TRUE(StateOf(*r).tierHas(h));

  // Re-attaching forgets every upload record, and the client opens anew.
  auto first = StateOf(*r).tierConn();
  // No server runs for this test, so opening the connection must not depend on one. Bucket and
  // prefix come from splitting the root.
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Prefix, "some/prefix");
  ASSERT_TRUE(r->AttachBlobTier("s3://other"));
  EXPECT_FALSE(StateOf(*r).tierHas(h));
  EXPECT_FALSE(r->HoldsBlob(h));
  auto second = StateOf(*r).tierConn();
  ASSERT_TRUE(second);
  EXPECT_EQ(second.Client->Bucket, "other");
  EXPECT_EQ(second.Prefix, "");
  EXPECT_EQ(second.Root, "s3://other");

  // The second attach cleared the records, so one is put back to give the detach something to
  // forget.
  ASSERT_TRUE(r->DB->Exec("INSERT INTO blob_tier_objects (hash, size, uploaded) VALUES (?, 1, 1)", {h}));
  ASSERT_TRUE(r->DetachBlobTier());
  EXPECT_FALSE(r->BlobTierRoot().second);
  EXPECT_FALSE(StateOf(*r).tierHas(h));
  EXPECT_FALSE(StateOf(*r).tierConn());
  ASSERT_TRUE(r->DetachBlobTier()) << "detaching twice is no error";
}

TEST(TierBasics, WithoutATier) {
  auto r = Repo::Init(TempDir(), "lib", "node").value();
  const std::string data = content(5000, 1);
  const std::string held = r->AddFile(writeSource(data), {}, {}).value();
  // A blob with a local file is answered with its path before any tier matters.
  auto path = r->EnsureBlob({}, held);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, r->BlobPath(held));

  // A well-formed hash that was never stored, so what follows is the missing-blob error and not
  // the malformed-name one.
  const std::string missing = hashOf("nobody has this");
  auto gone = r->EnsureBlob({}, missing);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(b::Is(gone.error(), ErrNoBlob));
  EXPECT_EQ(gone.error().Message(), "blob is not held locally and no blob tier has it: " + missing.substr(0, 10));
  // A name that is not a hash gets its own error, so a caller can tell a malformed name from a
  // blob that is merely absent.
  auto bad = r->EnsureBlob({}, "../../etc/passwd");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(b::Is(bad.error(), ErrBadBlobHash));

  // Having no tier is a success with a null worker, so callers must check the pointer as well as
  // the result.
  auto worker = r->StartBlobTier(1 << 20);
  ASSERT_TRUE(worker);
  EXPECT_EQ(*worker, nullptr);
  auto status = r->BlobTierStatus();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "no blob tier attached");
  EXPECT_EQ(r->TierProbe(), "no tier attached");
  // The error comes beside the report here, and it tests true on failure, the reverse of a Result.
  auto [report, err] = r->PruneBlobTier([](const std::string&) { return true; }, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no blob tier attached");
  StateOf(*r).tierEnqueue(held);  // no worker: nothing happens
}

TEST(TierBasics, VerifyBlobFile) {
  auto r = Repo::Init(TempDir(), "lib", "node").value();
  const std::string dir = TempDir("verify");
  auto write = [&](const std::string& name, std::string_view data) {
    std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  };
  const std::string small = content(40000, 2);
  // 1572864 bytes: one full piece and a second of 524288, so the check has to handle a short last
  // piece.
  const std::string big = content((3 << 20) / 2, 3);  // two pieces of 1 MiB
  const std::string smallPath = write("small", small), bigPath = write("big", big);

  EXPECT_TRUE(StateOf(*r).verifyBlobFile(smallPath, hashOf(small)));
  EXPECT_TRUE(StateOf(*r).verifyBlobFile(bigPath, hashOf(big)));
  // The file is intact but the name belongs to other content, which is how a swapped object would
  // look.
  auto wrong = StateOf(*r).verifyBlobFile(smallPath, hashOf(big));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "pieces root mismatch");
  // A name that cannot be decoded is reported as such, not as a mismatch of the content.
  auto notHex = StateOf(*r).verifyBlobFile(smallPath, "zz");
  ASSERT_FALSE(notHex);
  EXPECT_EQ(notHex.error().Message(), "blob name \"zz\" is not hex");
  EXPECT_FALSE(StateOf(*r).verifyBlobFile(dir + "/absent", hashOf(small)));
}

// ------------------------------------------------------- against s3rver

std::string findOnPath(const std::string& name) {
  // execv takes a path and does not search PATH, so the lookup happens here. An unset PATH falls
  // back to the usual directories.
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    // Without a colon, find gives npos and substr takes all that is left, so the last entry needs
    // no special case.
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty entry in PATH means the current directory, as it does in a shell.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Gives each test its own server process, bucket and empty repo. SetUp attaches no tier and starts
// no worker, because the order of add(), AttachBlobTier() and start() is what many of the tests
// are about.
class TierS3 : public ::testing::Test {
 protected:
  static constexpr const char* kBucket = "tier";
  static constexpr const char* kLocation = "s3://tier/lib1/";
  static constexpr int64_t kBlob = 40000;  // every test blob's size

  void SetUp() override {
    const std::string script = std::string(QUORL_S3RVER_DIR) + "/node_modules/s3rver/bin/s3rver.js";
    ASSERT_TRUE(fs::exists(script)) << script << " is missing: run scripts/install-deps.sh";
    const std::string node = findOnPath("node");
    ASSERT_FALSE(node.empty()) << "node is not on PATH";
    std::string tmpl = (fs::current_path() / "s3rver-XXXXXX").string();
    // mkdtemp writes the chosen name into the buffer it is given, so it needs a writable string of
    // our own.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The log lies beside the data directory, not in it, so it outlives remove_all when a failed
    // test keeps it.
    log_ = dir_ + ".log";
    // Close-on-exec applies to this descriptor only. The copies that dup2 makes on 1 and 2 in the
    // child stay open across execv.
    int logfd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(logfd, 0);
    // Its continuation tokens are DES-encrypted: OpenSSL 3's legacy provider.
    std::vector<std::string> args = {node, "--openssl-legacy-provider", script, "-d", dir_, "-a", "127.0.0.1",
                                     "-p", "0", "-s"};
    // The pointers lead into the strings of args, which must not change from here on. Both vectors
    // are built before the fork so the child has nothing to allocate.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
      dup2(logfd, 1);
      dup2(logfd, 2);
      execv(argv[0], argv.data());
      // Reached only if execv fails. _exit skips the exit handlers and buffered output copied from
      // the parent, and the wait loop below then sees the child gone.
      _exit(127);
    }
    ::close(logfd);
    const std::string marker = "listening on 127.0.0.1:";
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      seen = b::ReadFile(log_).value_or("");
      // The newline must have arrived too. Otherwise a half-written line could be read, such as 45
      // out of port 45123.
      if (auto at = seen.find(marker); at != std::string::npos && seen.find('\n', at) != std::string::npos)
        port_ = std::atoi(seen.c_str() + at + marker.size());
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // The child has been reaped and its pid may be reused, so TearDown must not signal it.
        // Leaving the loop here also saves waiting out the 30 seconds.
        pid_ = -1;
        break;
      }
    }
    ASSERT_GT(port_, 0) << "s3rver did not start: " << seen;

    // The engine's client takes these when it opens, so they must be set before a test attaches a
    // tier. The bound port is known only now, as the server was asked for port 0.
    setenv("QUORL_S3_ENDPOINT", endpoint().c_str(), 1);
    setenv("QUORL_S3_REGION", "us-east-1", 1);
    setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
    // A session token left in the caller's environment would not belong to these keys.
    unsetenv("AWS_SESSION_TOKEN");
    // The test's own way into the bucket, apart from the repo. It lets a test inspect or alter
    // objects behind the engine's back.
    bucket_ = std::make_unique<s3lite::Client>(client(kBucket));
    ASSERT_TRUE(bucket_->PutBucketForTest({}));
    r_ = Repo::Init(TempDir(), "lib", "node").value();
  }

  void TearDown() override {
    // Closing the repo first stops its worker while the server is still there. TearDown also runs
    // when SetUp gave up halfway, hence the check on each member.
    if (r_) r_->Close();
    for (const char* name : {"QUORL_S3_ENDPOINT", "QUORL_S3_REGION", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"})
      unsetenv(name);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits for the server to end, so that nothing writes into the directory while it is being
      // removed.
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
    // After a failure the server's log is kept for reading.
    if (!log_.empty() && !HasFailure()) fs::remove(log_);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  s3lite::Client client(const std::string& bucket) const {
    s3lite::Options o;
    o.Endpoint = endpoint();
    o.Region = "us-east-1";
    // Fixed credentials instead of the environment's, so this client keeps working when a test
    // sets AWS_ACCESS_KEY_ID to an unknown key.
    o.Creds = [](const b::Context&) -> b::Result<s3lite::Credentials> {
      return s3lite::Credentials{"S3RVER", "S3RVER", "", {}};
    };
    o.RetryUnit = std::chrono::milliseconds(5);
    return s3lite::New(bucket, o).value();
  }

  // Adds a file of kBlob bytes; its hash.
  std::string add(int seed) { return r_->AddFile(writeSource(content(kBlob, seed)), {}, {}).value(); }

  // Makes a file look last written `minutesAgo` minutes ago.
  void age(const std::string& hash, int64_t minutesAgo) {
    // Eviction takes both age and order from ts, so changing the row stands in for waiting. The
    // file itself is not touched.
    ASSERT_TRUE(r_->DB->Exec("UPDATE files SET ts = ? WHERE hash = ?", {b::NowMillis() - minutesAgo * kMinute, hash}));
  }

  // Needs an attached tier: without one StartBlobTier succeeds with null, which fails the check
  // below.
  std::shared_ptr<BlobTier> start(int64_t budget) {
    auto t = r_->StartBlobTier(budget, lines_.Log());
    EXPECT_TRUE(t) << t.error().Message();
    EXPECT_NE(*t, nullptr);
    return t ? *t : nullptr;
  }

  // On failure it records the error and returns an empty status, so a poll that uses it goes on
  // until its deadline.
  repo::BlobTierStatus status() {
    auto s = r_->BlobTierStatus();
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : repo::BlobTierStatus{};
  }

  // An absent object is a normal answer with Exists false. Only a failed request makes value()
  // fail.
  s3lite::Client::HeadResult head(const std::string& key) { return bucket_->Head({}, key).value(); }

  // -1 means there is no child to stop.
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_, log_;
  std::unique_ptr<s3lite::Client> bucket_;
  std::shared_ptr<Repo> r_;
  Lines lines_;
};

// Attach, upload, evict, and fetch again on demand.
TEST_F(TierS3, UploadEvictAndFetchBack) {
  // Added before there is a worker, so these uploads have to come from its backfill.
  const std::string a = add(1), bb = add(2), c = add(3);
  ASSERT_TRUE(r_->AttachBlobTier(kLocation));
  // Room for one blob of 40000 bytes but not for two. The worker itself leaves them alone for now,
  // as they were only just written.
  auto worker = start(50000);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(eventually([&] { return status().Objects == 3; })) << status().Objects;
  EXPECT_THAT(lines_.Matching("blob tier: s3://tier/lib1 "), ElementsAre("blob tier: s3://tier/lib1 (budget 50000 bytes)"));
  // The summary line comes after the last upload is recorded, so it has to be waited for
  // separately.
  EXPECT_TRUE(eventually([&] { return !lines_.Matching("backfilled").empty(); }));
  EXPECT_THAT(lines_.Matching("backfilled"), ElementsAre("blob tier: backfilled 3 blob(s)"));
  for (const auto& h : {a, bb, c}) {
    auto got = head("lib1/blobs/" + h);
    EXPECT_TRUE(got.Exists) << h;
    EXPECT_EQ(got.Size, kBlob);
  }
  auto s = status();
  EXPECT_EQ(s.Root, "s3://tier/lib1");
  EXPECT_EQ(s.Pending, 0);
  EXPECT_EQ(s.LocalBlobs, 3);
  EXPECT_EQ(s.LocalBytes, 3 * kBlob);
  EXPECT_EQ(s.Uploaded, 3);
  EXPECT_EQ(s.Budget, 50000);
  EXPECT_EQ(s.Evicted, 0);
  EXPECT_EQ(worker->localBytes(), 3 * kBlob);

  // Oldest first, and only until the directory fits: a and b go, c stays.
  age(a, 180), age(bb, 120), age(c, 60);
  // From 120000 bytes, dropping a leaves 80000, still over 50000. Dropping bb leaves 40000, which
  // fits, so it stops at two.
  auto dry = worker->Evict(50000, true);
  ASSERT_TRUE(dry) << dry.error().Message();
  EXPECT_EQ(dry->Count, 2);
  EXPECT_EQ(dry->Bytes, 2 * kBlob);
  EXPECT_TRUE(r_->HasBlobLocal(a) && r_->HasBlobLocal(bb)) << "a dry run deletes nothing";
  auto ev = worker->Evict(50000, false);
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(ev->Count, dry->Count);
  EXPECT_EQ(ev->Bytes, dry->Bytes);
  EXPECT_FALSE(r_->HasBlobLocal(a));
  EXPECT_FALSE(r_->HasBlobLocal(bb));
  EXPECT_TRUE(r_->HasBlobLocal(c));
  EXPECT_TRUE(r_->HasBlob(a)) << "an evicted blob still counts as held";
  // Evicted is the present number of tier blobs without a local copy and falls back to 0 once they
  // are fetched. EvictedRun and FetchedRun add up what this worker's run has done.
  s = status();
  EXPECT_EQ(s.Evicted, 2);
  EXPECT_EQ(s.EvictedRun, 2);
  EXPECT_EQ(s.LocalBlobs, 1);

  // Fetched back on demand, verified, in place again.
  auto path = r_->EnsureBlob({}, a);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, r_->BlobPath(a));
  EXPECT_EQ(readAll(*path), content(kBlob, 1));
  // ReadBlob fetches a missing blob by itself, which makes this the second of the two fetches
  // counted below.
  auto data = r_->ReadBlob(bb);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(b::AsText(*data), content(kBlob, 2));
  // The partial download must not be left behind once the blob is in place.
  EXPECT_FALSE(fs::exists(r_->PartPath(a)));
  s = status();
  EXPECT_EQ(s.FetchedRun, 2);
  EXPECT_EQ(s.Evicted, 0);
  worker->Close();
  EXPECT_EQ(status().Budget, 0) << "no worker after Close";
}

TEST_F(TierS3, NewBlobsAreQueuedForUpload) {
  ASSERT_TRUE(r_->AttachBlobTier(kLocation));
  auto worker = start(0);
  ASSERT_TRUE(worker);
  // Added while the worker runs, the reverse of the backfill case: AddFile has to hand the new
  // blob to it.
  const std::string h = add(7);
  // The record is written after the upload, so once it exists the object can be looked up without
  // more waiting.
  ASSERT_TRUE(eventually([&] { return StateOf(*r_).tierHas(h); }));
  EXPECT_TRUE(head("lib1/blobs/" + h).Exists);
  EXPECT_EQ(status().Uploaded, 1);
  // Budget 0: nothing is ever evicted, whatever the directory holds.
  EXPECT_EQ(humanBytes(worker->Budget()), "unbounded");
}

TEST_F(TierS3, WrongOrMissingObjectsAreRefused) {
  const std::string h = add(1);
  ASSERT_TRUE(r_->AttachBlobTier(kLocation));
  auto worker = start(0);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(eventually([&] { return StateOf(*r_).tierHas(h); }));
  // Stops the worker before the bucket is tampered with. Fetching does not need one: EnsureBlob
  // below still goes to the tier.
  worker->Close();

  // The bucket's copy is replaced by other bytes of the same size, and the
  // local copy is gone.
  ASSERT_TRUE(bucket_->Put({}, "lib1/blobs/" + h, b::AsBytes(content(kBlob, 99))));
  ASSERT_TRUE(fs::remove(r_->BlobPath(h)));
  // The size agrees with the original, so only the pieces root can give the wrong copy away.
  auto got = r_->EnsureBlob({}, h);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "the blob tier's copy of " + h.substr(0, 10) + " is wrong (pieces root mismatch); refusing it");
  EXPECT_FALSE(r_->HasBlobLocal(h));
  EXPECT_FALSE(fs::exists(r_->PartPath(h))) << "the wrong download is removed";
  EXPECT_FALSE(r_->ReadBlob(h));

  // A blob the bucket does not have.
  const std::string absent = hashOf(content(kBlob, 5));
  // There is no upload record for this hash, yet the tier is asked all the same, and the message
  // adds that it was not found there.
  auto none = r_->EnsureBlob({}, absent);
  ASSERT_FALSE(none);
  EXPECT_TRUE(b::Is(none.error(), ErrNoBlob));
  EXPECT_EQ(none.error().Message(),
            "blob is not held locally and no blob tier has it: " + absent.substr(0, 10) + " is not in the tier");

  // Other failures say where they came from: here credentials the server
  // does not know (the client opens anew with the next attach).
  setenv("AWS_ACCESS_KEY_ID", "NOBODY", 1);
  ASSERT_TRUE(r_->AttachBlobTier(kLocation));
  auto lost = r_->EnsureBlob({}, h);
  ASSERT_FALSE(lost);
  EXPECT_THAT(lost.error().Message(), StartsWith("fetching " + h.substr(0, 10) + " from the blob tier: s3 GET lib1/blobs/" +
                                                 h + ": HTTP 403 InvalidAccessKeyId"));
  // A refused request must not look like a missing blob, or a caller could take the content for
  // lost.
  EXPECT_FALSE(b::Is(lost.error(), ErrNoBlob));
  EXPECT_FALSE(r_->HasBlobLocal(h));
}

TEST_F(TierS3, ConcurrentFetchesShareOneDownload) {
  const std::string h = add(4);
  ASSERT_TRUE(r_->AttachBlobTier(kLocation));
  auto worker = start(0);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(eventually([&] { return StateOf(*r_).tierHas(h); }));
  ASSERT_TRUE(fs::remove(r_->BlobPath(h)));

  constexpr int kFetchers = 4;
  // One slot per fetcher, so the tasks need no lock. The results are read only after the block
  // below has ended the tasks.
  std::vector<b::Result<std::string>> got(kFetchers);
  {
    std::vector<b::Task> tasks;
    // i is captured by value because the loop changes it while earlier tasks may still be running.
    for (int i = 0; i < kFetchers; ++i) tasks.emplace_back([&, i] { got[i] = r_->EnsureBlob({}, h); });
  }
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(*g, r_->BlobPath(h));
  }
  EXPECT_EQ(readAll(r_->BlobPath(h)), content(kBlob, 4));
  // Whoever comes second either joins the running download or finds the file already in place, so
  // the count stays at 1.
  EXPECT_EQ(status().FetchedRun, 1);
}

TEST_F(TierS3, ReattachConfirmsObjectsWithoutUploading) {
  const std::string a = add(1), c = add(2);
  ASSERT_TRUE(r_->AttachBlobTier(kLocation));
  {
    auto worker = start(0);
    ASSERT_TRUE(eventually([&] { return status().Objects == 2; }));
    // Ends this worker so that the next one starts with its own counters at zero.
    worker->Close();
  }
  ASSERT_TRUE(r_->AttachBlobTier(kLocation));
  auto s = status();
  // The attach dropped the records although both objects are still in the bucket, so both blobs
  // count as pending again.
  EXPECT_EQ(s.Objects, 0);
  EXPECT_EQ(s.Pending, 2);

  auto worker = start(0);
  ASSERT_TRUE(eventually([&] { return status().Objects == 2; }));
  // Objects counts records, Uploaded counts what this worker actually sent. Confirming an object
  // raises only the first.
  EXPECT_EQ(status().Uploaded, 0) << "objects of the same size are taken as uploaded";
  EXPECT_TRUE(StateOf(*r_).tierHas(a) && StateOf(*r_).tierHas(c));
}

TEST_F(TierS3, EvictionKeepsWhatIsNotSafeOrNotOld) {
  const std::string old1 = add(1), notUploaded = add(2), fresh = add(3), old2 = add(4);
  ASSERT_TRUE(r_->AttachBlobTier(kLocation));
  // With budget 0 the worker evicts nothing by itself, so each eviction below comes from an
  // explicit call.
  auto worker = start(0);
  ASSERT_TRUE(eventually([&] { return status().Objects == 4; }));
  // The object stays in the bucket and only the record goes, which is enough to protect the local
  // file.
  ASSERT_TRUE(r_->DB->Exec("DELETE FROM blob_tier_objects WHERE hash = ?", {notUploaded}));
  // The age limit is 10 minutes, and old2 is just past it at 11. notUploaded is the oldest by far,
  // so it would go first if age alone decided.
  age(old1, 30), age(notUploaded, 600), age(old2, 11);  // fresh: written just now

  // Already under budget: nothing to do.
  auto none = worker->Evict(4 * kBlob, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Count, 0);

  // Here 0 is a real target, meaning drop all that may go, unlike the worker's own budget, where 0
  // means unbounded.
  auto ev = worker->Evict(0, false);
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(ev->Count, 2);
  EXPECT_EQ(ev->Bytes, 2 * kBlob);
  EXPECT_FALSE(r_->HasBlobLocal(old1));
  EXPECT_FALSE(r_->HasBlobLocal(old2));
  EXPECT_TRUE(r_->HasBlobLocal(notUploaded)) << "no upload record: the only copy";
  EXPECT_TRUE(r_->HasBlobLocal(fresh)) << "written less than 10 minutes ago";

  // After a detach no record is left to trust.
  ASSERT_TRUE(r_->AttachBlobTier(kLocation));
  // Old enough to go now, so the missing record is the only thing that keeps it.
  age(fresh, 60);
  auto after = worker->Evict(0, false);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Count, 0);
  EXPECT_TRUE(r_->HasBlobLocal(fresh));
}

TEST_F(TierS3, TheWorkerEvictsOnItsOwn) {
  // TierEvictEvery is shared by the whole process. The destructor puts it back even when an ASSERT
  // leaves the test early.
  struct Restore {
    b::Duration saved = TierEvictEvery.load();
    ~Restore() { TierEvictEvery = saved; }
  } restore;
  // Set before the worker starts, so that it runs with the short interval from the beginning.
  TierEvictEvery = std::chrono::milliseconds(50);
  const std::string a = add(1), c = add(2);
  ASSERT_TRUE(r_->AttachBlobTier(kLocation));
  age(a, 60), age(c, 60);
  // No blob fits into 1 byte, so both must go once they are uploaded. They were aged beforehand to
  // be past the 10-minute limit.
  auto worker = start(1);
  ASSERT_TRUE(eventually([&] { return !r_->HasBlobLocal(a) && !r_->HasBlobLocal(c); }));
  ASSERT_TRUE(eventually([&] { return !lines_.Matching("evicted").empty(); }));
  EXPECT_THAT(lines_.Matching("evicted"),
              ElementsAre("blob tier: evicted 2 local copies (80000 bytes) to stay under 1 bytes"));
  EXPECT_EQ(status().EvictedRun, 2);
}

TEST_F(TierS3, PruneRemovesOnlyOrphans) {
  const std::string a = add(1), c = add(2);
  ASSERT_TRUE(r_->AttachBlobTier(kLocation));
  {
    auto worker = start(0);
    ASSERT_TRUE(eventually([&] { return status().Objects == 2; }));
  }
  const std::string o1 = hashOf("orphan one"), o2 = hashOf("orphan two");
  // 10 bytes here and 11 in the next object make the 21 expected below. The second one's content
  // does not match its name, which is no matter to pruning, as it goes by the key.
  ASSERT_TRUE(bucket_->Put({}, "lib1/blobs/" + o1, b::AsBytes(std::string_view("orphan one"))));
  ASSERT_TRUE(bucket_->Put({}, "lib1/blobs/" + o2, b::AsBytes(std::string_view("orphan two!"))));
  // Only o1 gets a record. Finding o2 as well shows that orphans come from listing the bucket, not
  // from the table.
  ASSERT_TRUE(r_->DB->Exec("INSERT INTO blob_tier_objects (hash, size, uploaded) VALUES (?, 10, 1)", {o1}));
  // Not blob objects: neither counted nor touched.
  const std::vector<std::string> junk = {"lib1/blobs/short", "lib1/blobs/" + o1 + "/x", "lib1/other/" + o2,
                                         "lib1/blobs/" + o1.substr(0, 60) + "/abc"};
  // The last key has 60 + 4 = 64 characters after blobs/, the length of a hash, but one is a
  // slash, so checking the length alone would not be enough.
  for (const auto& k : junk) ASSERT_TRUE(bucket_->Put({}, k, b::AsBytes(std::string_view("j"))));

  auto live = [&](const std::string& h) { return h == a || h == c; };
  std::vector<std::string> samples = {o1.substr(0, 12), o2.substr(0, 12)};
  // S3 lists keys in sorted order, and which of the two hashes comes first is not plain from the
  // source.
  std::sort(samples.begin(), samples.end());

  auto [dry, dryErr] = r_->PruneBlobTier(live, false);
  ASSERT_FALSE(dryErr) << dryErr.Message();
  // a, c, o1 and o2. The four junk keys are left out.
  EXPECT_EQ(dry.Objects, 4);
  EXPECT_EQ(dry.Live, 2);
  EXPECT_EQ(dry.Orphans, 2);
  EXPECT_EQ(dry.Bytes, 21);
  EXPECT_EQ(dry.Removed, 0);
  EXPECT_EQ(dry.SampleNames, samples);
  EXPECT_TRUE(head("lib1/blobs/" + o1).Exists);

  auto [done, err] = r_->PruneBlobTier(live, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(done.Objects, 4);
  EXPECT_EQ(done.Orphans, 2);
  EXPECT_EQ(done.Removed, 2);
  EXPECT_EQ(done.SampleNames, samples);
  EXPECT_FALSE(head("lib1/blobs/" + o1).Exists);
  EXPECT_FALSE(head("lib1/blobs/" + o2).Exists);
  // The record has to go with the object, or HoldsBlob would go on claiming a blob that no longer
  // exists anywhere.
  EXPECT_FALSE(StateOf(*r_).tierHas(o1));
  EXPECT_TRUE(head("lib1/blobs/" + a).Exists);
  EXPECT_TRUE(StateOf(*r_).tierHas(a));
  for (const auto& k : junk) EXPECT_TRUE(head(k).Exists) << k;

  // A listing that fails ends the call with nothing counted.
  ASSERT_TRUE(r_->AttachBlobTier("s3://no-such-bucket"));
  auto [empty, listErr] = r_->PruneBlobTier(live, true);
  ASSERT_TRUE(listErr);
  EXPECT_THAT(listErr.Message(), StartsWith("listing the tier: s3 LIST blobs/: HTTP 404 NoSuchBucket"));
  EXPECT_EQ(empty.Objects, 0);
}

TEST_F(TierS3, ProbeAndUploadFailures) {
  ASSERT_TRUE(r_->AttachBlobTier(kLocation));
  // The probe asks for a key that need not exist: the server saying so already proves that it can
  // be reached and accepts the credentials.
  EXPECT_EQ(r_->TierProbe(), "") << "no probe object is needed for an answer";

  // A HEAD answer has no body, so the probe can only give the status.
  setenv("AWS_ACCESS_KEY_ID", "NOBODY", 1);
  ASSERT_TRUE(r_->AttachBlobTier(kLocation));
  // The space at the end is where an S3 error code would follow if the answer had a body.
  EXPECT_EQ(r_->TierProbe(), "s3 HEAD lib1/blobs/probe: HTTP 403 ");
  // Put back before the next attach, so the failure below comes from the bucket and not from the
  // key.
  setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);

  const std::string h = add(1);
  ASSERT_TRUE(r_->AttachBlobTier("s3://no-such-bucket/p"));
  auto worker = start(0);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(eventually([&] { return !status().LastFailure.empty(); }));
  EXPECT_THAT(status().LastFailure, StartsWith("s3 PUT p/blobs/" + h + ": HTTP 404 NoSuchBucket"));
  EXPECT_FALSE(StateOf(*r_).tierHas(h));
  // Tries again by hand, and Backfill tries once more. Neither may record the blob or report it as
  // uploaded.
  EXPECT_FALSE(worker->upload(h));
  EXPECT_EQ(worker->Backfill(), 0);
  auto logged = lines_.Matching("blob tier: upload");
  // At least three attempts have failed the same way by now: the worker's own and the two above.
  ASSERT_EQ(logged.size(), 1u) << "the same failure is logged once";
  EXPECT_THAT(logged[0], StartsWith("blob tier: upload " + h.substr(0, 10) + "…: s3 PUT p/blobs/" + h + ": HTTP 404"));
  EXPECT_THAT(logged[0], HasSubstr("(will retry)"));
  EXPECT_EQ(status().Pending, 1);
}

TEST_F(TierS3, WorkerLifecycle) {
  const std::string h = add(1);
  ASSERT_TRUE(r_->AttachBlobTier(kLocation));
  auto worker = start(0);
  ASSERT_TRUE(eventually([&] { return StateOf(*r_).tierHas(h); }));

  // A record for a tier that is no longer attached is not written.
  const std::string other = add(2);
  ASSERT_TRUE(eventually([&] { return StateOf(*r_).tierHas(other); }));
  // Removed by hand so that only the record() calls below can bring it back.
  ASSERT_TRUE(r_->DB->Exec("DELETE FROM blob_tier_objects WHERE hash = ?", {other}));
  // The last argument is the root the upload went to. Comparing it with the attached one keeps an
  // upload that ends after a re-attach from being booked to the new tier.
  worker->record(other, kBlob, "s3://somewhere-else");
  EXPECT_FALSE(StateOf(*r_).tierHas(other));
  worker->record(other, kBlob, "s3://tier/lib1");
  EXPECT_TRUE(StateOf(*r_).tierHas(other));

  worker->Close();
  // A second Close must do nothing.
  worker->Close();
  EXPECT_EQ(StateOf(*r_).tier, nullptr);
  const std::string late = add(3);
  // A fixed pause, as there is no event to poll for when the point is that nothing happens.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(StateOf(*r_).tierHas(late)) << "nothing is uploaded after Close";

  // A worker nobody closes stops with its store.
  auto second = start(0);
  ASSERT_TRUE(second);
  // Dropping the caller's handle does not stop the worker, because the repo's state holds a
  // reference of its own.
  second.reset();
  ASSERT_NE(StateOf(*r_).tier, nullptr);
  // Closing the repo stops the worker and clears it. TearDown closes the repo once more, so a
  // repeated Close has to be harmless.
  ASSERT_TRUE(r_->Close());
  EXPECT_EQ(StateOf(*r_).tier, nullptr);
}

}  // namespace
}  // namespace quorl::repo
