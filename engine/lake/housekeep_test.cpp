// Offload and blob collection against real stores: which members leave and
// which stay, the six-hour holder boundary, holders asked over the wire on
// 127.0.0.1 (including two nodes offloading the same blob on each other's
// records, one in the middle of the other's run), and the collection's
// counts, ages and deletions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/lake/catalog.h"
#include "engine/lake/lake.h"
#include "engine/lake/lake_test_util.h"
#include "engine/lake/tables.h"
#include "engine/repo/rows_test_util.h"
#include "engine/repo/sql.h"

namespace quorl::lake {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorl::lake::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Commits small table manifests to real stores, runs an offload or a collection, and compares the
// report with the blobs left on disk. Offload tests plant holder rows through this helper, and
// several replace the global holder check with a lambda that ServesHook later undoes. The two-node
// tests use the real check, so both seeders run and know each other. Where an exact age matters,
// the time or cutoff is passed in instead of read from the clock.
void holds(repo::Repo& s, const std::string& id, const std::string& hash, int64_t ts) {
  ASSERT_TRUE(repo::testing::PlantPeerBlob(s, id, hash, ts));
}

// Saves the check when constructed, so it must be declared before a test assigns its own. The
// destructor also runs when a failed ASSERT returns early, which keeps a lambda with dangling
// references out of the next test.
struct ServesHook {
  HolderServesFn saved = holderServesFn;
  ~ServesHook() { holderServesFn = saved; }
};

// BytesFreed is left out, so tests that care about it compare it separately.
std::string report(const OffloadReport& r) {
  return b::Sprintf("members=%d kept=%d evicted=%d unverified=%d", r.Members, r.Kept, r.Evicted, r.Unverified);
}

// ------------------------------------------------------------------ offload

TEST(Offload, KeepDecidesWhatIsEligibleAndOnlyHeldMembersCount) {
  struct Case {
    const char* what;
    int64_t keep;
    std::string want;
    std::vector<bool> leftHere;  // per member, oldest first
  };
  // Four members, oldest first; the third is not held here.
  const std::vector<Case> cases = {
      {"keep all", 4, "members=4 kept=4 evicted=0 unverified=0", {true, true, false, true}},
      {"keep more than there are", 9, "members=4 kept=4 evicted=0 unverified=0", {true, true, false, true}},
      {"keep the newest", 1, "members=4 kept=1 evicted=2 unverified=0", {false, false, false, true}},
      {"keep none", 0, "members=4 kept=0 evicted=3 unverified=0", {false, false, false, false}},
      {"negative keep counts as none", -3, "members=4 kept=0 evicted=3 unverified=0", {false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServesHook hook;
    Store s = Store::New("off");
    // The third member is only a hash with no blob behind it, so the manifest names four members
    // while three are on disk.
    std::vector<std::string> m = {AddBlob(*s.R, "a", "aaaa"), AddBlob(*s.R, "b", "bbbbbb"), b::Sha256Hex("gone"),
                                  AddBlob(*s.R, "d", "dd")};
    Commit(*s.R, {Entry("t.table", m)});
    const int64_t now = b::NowMillis();
    // The absent member gets a fresh holder as well, so only its missing local blob can keep it
    // out of the counts.
    for (const auto& h : m) holds(*s.R, "other-node", h, now);
    std::vector<std::string> asked;
    holderServesFn = [&](repo::Repo&, const repo::Holder& h, std::string_view hash) {
      EXPECT_EQ(h.NodeID, "other-node");
      asked.emplace_back(hash);
      return true;
    };
    const auto [rep, err] = offloadAt(*s.R, "t", c.keep, now);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(report(rep), c.want);
    for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(s.R->HasBlobLocal(m[i]), c.leftHere[i]) << i;
    // Sizes follow the member order, with 0 for the absent one: keep 1 frees 4 + 6 = 10 bytes, and
    // keep 0 frees 4 + 6 + 2 = 12.
    const int64_t sizes[] = {4, 6, 0, 2};
    int64_t freed = 0;
    for (size_t i = 0; i < m.size(); ++i)
      if (!c.leftHere[i]) freed += sizes[i];
    EXPECT_EQ(rep.BytesFreed, freed);
    // Each member has one holder that says yes, so there is one question per eviction. A question
    // about a kept or absent member would break the equality.
    EXPECT_EQ(int64_t(asked.size()), rep.Evicted);
  }
}

TEST(Offload, AHolderIsFreshForExactlySixHours) {
  struct Case {
    const char* what;
    int64_t age;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exactly six hours", holderFreshMs, "members=1 kept=0 evicted=1 unverified=0"},
      {"six hours and a millisecond", holderFreshMs + 1, "members=1 kept=0 evicted=0 unverified=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServesHook hook;
    // The holder always confirms, so the age of its record alone decides between evicted and
    // unverified.
    holderServesFn = [](repo::Repo&, const repo::Holder&, std::string_view) { return true; };
    Store s = Store::New("fresh");
    const std::string h = AddBlob(*s.R, "m", "member");
    Commit(*s.R, {Entry("t.table", {h})});
    // The same fixed moment dates the record and runs the offload, which makes the age exact to
    // the millisecond. The real clock would move on between the two steps.
    const int64_t now = 1'800'000'000'000;
    holds(*s.R, "n1", h, now - c.age);
    const auto [rep, err] = offloadAt(*s.R, "t.table", 0, now);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(report(rep), c.want);
  }
}

TEST(Offload, UnknownTablesAndHoldersThatDoNotConfirm) {
  ServesHook hook;
  Store s = Store::New("deny");
  const std::string h = AddBlob(*s.R, "m", "member");
  Commit(*s.R, {Entry("t.table", {h})});
  holds(*s.R, "n1", h, b::NowMillis());
  // An unknown name fails before any member is looked at, so the real holder check, still in place
  // here, is not called.
  EXPECT_EQ(Offload(*s.R, "nope", 0).second.Message(), "no table named \"nope\" here");

  holderServesFn = [](repo::Repo&, const repo::Holder&, std::string_view) { return false; };
  const auto [rep, err] = Offload(*s.R, "t", 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(report(rep), "members=1 kept=0 evicted=0 unverified=1");
  // After a refusal the bytes must be back under the blob's own name, with nothing left under the
  // aside name.
  EXPECT_EQ(b::ReadFile(s.R->BlobPath(h)).value(), "member");
  EXPECT_FALSE(fs::exists(s.R->BlobPath(h) + ".offload"));
}

// Two seeding nodes that both hold one member, each knowing the other and
// recording it as a fresh holder.
struct TwoHolders {
  SeedingNode a{"a"};
  SeedingNode c{"c"};
  std::string member;
  TwoHolders() {
    member = AddBlob(a.R(), "m.bin", std::string(100000, 'm'));
    const auto man = Commit(a.R(), {Entry("t.table", {member})});
    Know(c.R(), a.ID(), a.Port());
    Know(a.R(), c.ID(), c.Port());
    Learn(c.R(), a.R());
    // c takes the manifest straight from a's blob file, and only the member goes through
    // FetchMembers. A count of 1 shows that c really holds the member before the holder rows are
    // planted.
    EXPECT_TRUE(c.R().ImportBlob(man[0], a.R().BlobPath(man[0])));
    const FetchResult got = FetchMembers(c.R(), {member});
    EXPECT_EQ(got.Fetched, 1) << got.Err.Message();
    const int64_t now = b::NowMillis();
    holds(a.R(), c.ID(), member, now);
    holds(c.R(), a.ID(), member, now);
  }
  // Starts at 2 after the set-up. A result of 0 would mean that the two offloads together lost the
  // last copy.
  int copies() { return int(a.R().HasBlobLocal(member)) + int(c.R().HasBlobLocal(member)); }
};

TEST(Offload, HoldersAreAskedOverTheWireAndTheLastCopyStays) {
  TwoHolders t;
  auto [ra, ea] = Offload(t.a.R(), "t", 0);
  ASSERT_FALSE(ea) << ea.Message();
  EXPECT_EQ(report(ra), "members=1 kept=0 evicted=1 unverified=0");
  EXPECT_EQ(ra.BytesFreed, 100000);
  // c's record of a is fresh, but a no longer serves the blob.
  auto [rc, ec] = Offload(t.c.R(), "t", 0);
  ASSERT_FALSE(ec) << ec.Message();
  EXPECT_EQ(report(rc), "members=1 kept=0 evicted=0 unverified=1");
  EXPECT_EQ(t.copies(), 1);
}

TEST(Offload, AHolderThatStoppedSeedingKeepsTheCopyHere) {
  TwoHolders t;
  // Only c's serving stops: its blob and the fresh record naming it remain. The record alone must
  // not be enough for a to delete, so both copies survive.
  t.c.seeding = false;
  auto [ra, ea] = Offload(t.a.R(), "t", 0);
  ASSERT_FALSE(ea) << ea.Message();
  EXPECT_EQ(report(ra), "members=1 kept=0 evicted=0 unverified=1");
  EXPECT_EQ(t.copies(), 2);
}

TEST(Offload, TwoNodesOffloadingAtOnceKeepACopy) {
  TwoHolders t;
  // Declared after the nodes, so it is destroyed first and the lambda, which refers to them, is
  // gone before they are.
  ServesHook hook;
  // The worst order: c confirms a's copy to a, and before a acts on that
  // answer c runs its whole offload, asking a in turn.
  bool nested = false;
  std::pair<OffloadReport, b::Error> inner;
  holderServesFn = [&](repo::Repo& r, const repo::Holder& h, std::string_view hash) {
    // The real answer is taken before c's offload starts, while c still serves the blob. Asking
    // afterwards would not test an answer that has gone stale.
    const bool served = holderServes(r, h, hash);
    // Both nodes share the one global check, so the repo's address tells whose offload is asking.
    // The flag is set before the inner run and lets it start only once.
    if (&r == &t.a.R() && !nested) {
      nested = true;
      inner = Offload(t.c.R(), "t", 0);
    }
    return served;
  };
  // In order: a renames its blob aside, c confirms, c renames its own aside and asks a, a has
  // nothing to serve, c puts its blob back, and a unlinks.
  auto [ra, ea] = Offload(t.a.R(), "t", 0);
  ASSERT_TRUE(nested);
  ASSERT_FALSE(ea) << ea.Message();
  ASSERT_FALSE(inner.second) << inner.second.Message();
  EXPECT_EQ(report(inner.first), "members=1 kept=0 evicted=0 unverified=1");  // a had set its copy aside
  EXPECT_EQ(report(ra), "members=1 kept=0 evicted=1 unverified=0");           // c had served it
  EXPECT_EQ(t.copies(), 1);
}

TEST(Offload, ACopyLeftAsideByAnInterruptedRunIsPutBack) {
  ServesHook hook;
  holderServesFn = [](repo::Repo&, const repo::Holder&, std::string_view) { return false; };
  Store s = Store::New("aside");
  const std::string h = AddBlob(*s.R, "m", "member");
  Commit(*s.R, {Entry("t.table", {h})});
  holds(*s.R, "n1", h, b::NowMillis());
  // Leaves the store as a run that ended between the rename and the holder's answer would.
  fs::rename(s.R->BlobPath(h), s.R->BlobPath(h) + ".offload");
  const auto [rep, err] = Offload(*s.R, "t", 0);
  ASSERT_FALSE(err) << err.Message();
  // The count of 1 shows that the blob was put back before the local check; otherwise the member
  // would be skipped and both counts would be 0.
  EXPECT_EQ(report(rep), "members=1 kept=0 evicted=0 unverified=1");
  EXPECT_TRUE(s.R->HasBlobLocal(h));
}

// ------------------------------------------------------------ blob collection

TEST(GC, CountsAgesAndRemovesOnlyOldOrphans) {
  Store s = Store::New("gc");
  repo::Repo& r = *s.R;
  const std::string file = AddBlob(r, "f", "a catalogued file");
  // This hash has no file row of its own, so the manifest alone keeps it, which is the 1 expected
  // in Protected.
  const std::string member = b::Sha256Hex("member only a manifest names");
  Commit(r, {Entry("t.table", {member})});
  const auto now = fs::file_time_type::clock::now();
  const auto cutoff = now - GCMinAge;
  // Splits the key as the collection joins it again: two characters for the folder, the rest for
  // the file. The temporary stream closes at the end of its statement, so the time set next is not
  // overwritten by a late flush.
  auto place = [&](const std::string& key, const std::string& data, fs::file_time_type mtime) {
    const std::string path = r.Root + "/blobs/" + key.substr(0, 2) + "/" + key.substr(2);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
    fs::last_write_time(path, mtime);
    return path;
  };
  const std::string memberPath = place(member, "member bytes", now - 2h);
  const std::string old1 = place(b::Sha256Hex("orphan one"), "12345", now - 2h);
  const std::string old2 = place(b::Sha256Hex("orphan two"), "123", cutoff);  // at the cutoff: old enough
  // The suffix stays part of the key, so this file is judged by age alone and is listed by the
  // first 12 characters of its hash.
  const std::string part = place(b::Sha256Hex("partial") + ".part", "1234567", now - 2h);
  const std::string young = place(b::Sha256Hex("young"), "yy", cutoff + 1s);
  // Made old on purpose: it must survive because the catalog names it, not because it is young.
  // The manifest blob stays new, yet counts as live because names are checked before age.
  fs::last_write_time(r.BlobPath(file), now - 2h);

  // The dry run must come first, since the apply removes the orphans. Both passes expect the same
  // counts except Removed.
  for (bool apply : {false, true}) {
    SCOPED_TRACE(apply ? "apply" : "dry run");
    const auto [rep, err] = gcBlobsBefore(r, apply, cutoff);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(rep.Live, 2 + 1);  // the file, the member, the manifest
    EXPECT_EQ(rep.Protected, 1);
    EXPECT_EQ(rep.Young, 1);
    EXPECT_EQ(rep.Orphans, 3);
    // Each file falls under exactly one of the three: 3 live + 1 young + 3 orphans = 7 on disk.
    EXPECT_EQ(rep.OnDisk, rep.Live + rep.Young + rep.Orphans);
    EXPECT_EQ(rep.Bytes, 5 + 3 + 7);
    EXPECT_EQ(rep.Removed, apply ? 3 : 0);
    std::vector<std::string> want = {b::Sha256Hex("orphan one").substr(0, 12), b::Sha256Hex("orphan two").substr(0, 12),
                                     b::Sha256Hex("partial").substr(0, 12)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rep.SampleNames, want);
    for (const auto& p : {old1, old2, part}) EXPECT_EQ(fs::exists(p), !apply) << p;
    for (const auto& p : {memberPath, young, r.BlobPath(file)}) EXPECT_TRUE(fs::exists(p)) << p;
  }
  // After the apply only live and young files are left.
  const auto [after, err] = GCBlobs(r, false);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(after.Orphans, 0);
}

TEST(GC, AnOldManifestVersionStillProtectsItsMembers) {
  Store s = Store::New("ver");
  repo::Repo& r = *s.R;
  const std::string m1 = AddBlob(r, "m1", "first member");
  const std::string m2 = AddBlob(r, "m2", "second member");
  Commit(r, {Entry("t.table", {m1})});
  Commit(r, {Entry("t.table", {m2})});
  // Asks for the live set directly, so file ages and deletions play no part in the result.
  auto live = liveHashes(r);
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_TRUE(live->Hashes.contains(m1));
  EXPECT_TRUE(live->Hashes.contains(m2));
}

TEST(GC, AMissingBlobDirectoryGivesAnEmptyReport) {
  Store s = Store::New("empty");
  // The whole folder goes, so the directory walk fails at its start. Even an apply must take that
  // as nothing to collect rather than as an error.
  fs::remove_all(s.R->Root + "/blobs");
  const auto [rep, err] = GCBlobs(*s.R, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rep.OnDisk, 0);
}

}  // namespace
}  // namespace quorl::lake
