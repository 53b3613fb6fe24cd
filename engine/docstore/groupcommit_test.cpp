/*
 * Checks group commit, the coalescer and member batching against temporary stores, with real
 * threads as writers. Writers are made to meet rather than left to chance: pauseCommits holds a
 * collection while they pile up, or a hook in place of the store call blocks the coalescer's
 * worker until enough requests are pending. Progress is polled through groupArrived, groupBacklog
 * and coalescerPending. The hook is global to the process, so a HookScope puts the default back
 * when its test ends.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "engine/base/threads.h"
#include "engine/docstore/docstore_test_util.h"
#include "engine/lake/settings.h"

namespace quorl::docstore {
namespace {

using namespace testing;
using Res = b::Result<repo::TableResult>;

// Replaces the coalescer's store call for one test.
struct HookScope {
  explicit HookScope(CommitTablesFn fn) { CommitTablesHook = std::move(fn); }
  // Puts back the plain store call, not the hook that was there before, so scopes must not be
  // nested.
  ~HookScope() {
    CommitTablesHook = [](repo::Repo& r, const std::vector<repo::TableEntry>& e) { return r.CommitTables(e); };
  }
};

// Writes the members but commits none of them, so the tests choose when they enter a version. A
// failed write leaves the result shorter than n, which is why callers check the size or use one
// member.
std::vector<MemberWrite> WriteMembers(repo::Repo& r, const std::string& coll, int n) {
  std::vector<MemberWrite> out;
  for (int i = 0; i < n; ++i) {
    std::vector<DeltaRow> rows = {Row("doc" + std::to_string(i))};
    auto w = writeDeltaMember(r, coll, rows);
    EXPECT_TRUE(w) << w.error().Message();
    if (w) out.push_back(*w);
  }
  return out;
}

TEST(GroupCommit, ThirtyTwoWritersShareVersionsAndEachGetsItsOwnResult) {
  auto s = Store::New("group");
  auto& r = *s.R;
  auto writes = WriteMembers(r, "c", 32);
  ASSERT_EQ(writes.size(), 32u);
  std::vector<Res> results(32);
  std::vector<std::thread> threads;
  // Commits are held until every writer has handed its member over, so the
  // writers meet in the committer whatever the machine's pace.
  pauseCommits(r, "c", [&] {
    for (int i = 0; i < 32; ++i)
      threads.emplace_back([&, i] { results[i] = groupCommit(r, "c", writes[i]); });
    // The count includes the batch the leader has already taken and now holds at the pause, say 5
    // members, plus the 27 queued behind it. A failed assertion leaves only this lambda, so the
    // threads are still joined below.
    ASSERT_TRUE(Eventually([&] { return groupArrived(r, "c") == 32; }));
  });
  for (auto& t : threads) t.join();
  std::set<std::string> versions;
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().Message();
    versions.insert(results[i]->Hash);
    auto members = ManifestMembers(r, results[i]->Hash);
    // The version a writer is answered with must list that writer's own member, also when the
    // version was shared.
    EXPECT_NE(std::find(members.begin(), members.end(), writes[i].Added), members.end()) << "writer " << i;
  }
  EXPECT_LT(versions.size(), 32u);
  // The leader's first batch makes one version. Everything that queued up behind the pause fits
  // into the second, so there can be no third.
  EXPECT_LE(versions.size(), 2u);
  EXPECT_EQ(r.ListFilesNamed(CollectionName("c")).value().size(), versions.size());
  EXPECT_EQ(collectionMembers(r, "c", true).value()->Members.size(), 32u);
}

// A store call that first lets another writer move the collection's head,
// for the first `moves` calls.
struct Mover {
  std::mutex mu;
  int moves;
  int calls = 0;
  std::vector<std::string> foreign;
  explicit Mover(int m) : moves(m) {}
  b::Result<std::vector<repo::TableResult>> operator()(repo::Repo& r, const std::vector<repo::TableEntry>& e) {
    std::lock_guard lk(mu);
    // Counts store calls, not attempts: a failed joint call is followed by the entry's own retry,
    // and both come through here.
    if (calls++ < moves) {
      foreign.push_back(FakeMember());
      auto members = collectionMembers(r, "c", false).value().value_or(CollMembers{}).Members;
      members.push_back(foreign.back());
      repo::TableEntry other;
      other.Name = CollectionName("c");
      other.Members = members;
      // Goes straight to the store and not through the hook, which would call this object again
      // while its mutex is held.
      EXPECT_TRUE(r.CommitTables({other}));
    }
    return r.CommitTables(e);
  }
};

TEST(GroupCommit, StaleBaseIsRebuiltAndRetried) {
  auto s = Store::New("stale");
  auto& r = *s.R;
  ASSERT_TRUE(appendDelta(r, "c", {Row("first")}));
  // The three moves hit both calls of the first attempt and the joint call of the second. The
  // second attempt's own retry still carries the outdated base, so the third attempt is the first
  // that can succeed, with the fifth call.
  auto mover = std::make_shared<Mover>(3);
  HookScope hook([mover](repo::Repo& rr, const std::vector<repo::TableEntry>& e) { return (*mover)(rr, e); });
  auto w = WriteMembers(r, "c", 1);
  auto res = groupCommit(r, "c", w[0]);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(r.ResolveRef(CollectionName("c")).value(), res->Hash);
  auto members = ManifestMembers(r, res->Hash);
  // The rebuilt entry adds the writer's member after those of the moved head.
  EXPECT_EQ(members.back(), w[0].Added);
  for (const auto& f : mover->foreign)  // rebuilt on the moved heads: nothing of theirs lost
    EXPECT_NE(std::find(members.begin(), members.end(), f), members.end());
}

TEST(GroupCommit, HeadMovingBeforeEveryAttemptEndsWithStaleBase) {
  auto s = Store::New("stale21");
  auto& r = *s.R;
  // About a million moves, far more than the 42 calls expected, so the head moves before each of
  // them.
  auto mover = std::make_shared<Mover>(1 << 20);
  HookScope hook([mover](repo::Repo& rr, const std::vector<repo::TableEntry>& e) { return (*mover)(rr, e); });
  auto w = WriteMembers(r, "c", 1);
  auto res = groupCommit(r, "c", w[0]);
  ASSERT_FALSE(res);
  EXPECT_TRUE(b::Is(res.error(), repo::ErrStaleBase));
  // 21 attempts, each a joint call and the entry's own retry.
  EXPECT_EQ(mover->calls, 42);
  // Only the foreign members are there: a write that ends in an error must leave no trace in the
  // collection.
  auto members = collectionMembers(r, "c", false).value()->Members;
  EXPECT_EQ(std::find(members.begin(), members.end(), w[0].Added), members.end());
}

// Records the tables of every store call; the first call (the gate) waits
// until `gather` requests are pending, so they meet in one window.
struct Recorder {
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  int64_t gather;
  std::string refuse;  // a table whose entries the store refuses
  explicit Recorder(int64_t g, std::string bad = "") : gather(g), refuse(std::move(bad)) {}
  b::Result<std::vector<repo::TableResult>> operator()(repo::Repo& r, const std::vector<repo::TableEntry>& e) {
    std::vector<std::string> names;
    for (const auto& x : e) names.push_back(x.Name);
    bool first;
    {
      std::lock_guard lk(mu);
      // The call is recorded before the wait and the mutex is dropped, because the tests poll
      // calls under it to learn that the gate has arrived.
      first = calls.empty();
      calls.push_back(names);
    }
    if (first) {
      // Runs on the coalescer's worker, which has already taken the gate's own request out of the
      // queue, so only the requests that came later are counted. The worker does not hold the
      // coalescer's mutex here, so they can be queued.
      EXPECT_TRUE(Eventually([&] { return coalescerPending(r) == gather; }));
    }
    // One refused name fails the whole call, as a joint commit would, and so drives the coalescer
    // to its single retries.
    for (const auto& n : names)
      if (!refuse.empty() && n == refuse) return b::Failf("store refuses %s", n);
    return r.CommitTables(e);
  }
};

// An entry for the coalescer alone, with no base or guard set, so these tests do not go through
// groupCommit.
repo::TableEntry Plain(const std::string& name) {
  repo::TableEntry e;
  e.Name = name + ".table";
  e.Members = std::vector<std::string>{FakeMember()};
  return e;
}

TEST(Coalescer, SeventeenTablesInOneWindowTakeTwoPasses) {
  auto s = Store::New("coalesce");
  auto& r = *s.R;
  ASSERT_EQ(lake::Start().coalesceMax, 16);
  auto rec = std::make_shared<Recorder>(17);
  HookScope hook([rec](repo::Repo& rr, const std::vector<repo::TableEntry>& e) { return (*rec)(rr, e); });
  std::thread gate([&] { EXPECT_TRUE(coalescedCommit(r, Plain("gate"))); });
  // The other requests may start only once the gate is inside the store call. Earlier ones could
  // join the gate's own pass and change the number of calls.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(rec->mu);
    return !rec->calls.empty();
  }));
  std::vector<Res> results(17);
  std::vector<std::thread> threads;
  for (int i = 0; i < 17; ++i)
    threads.emplace_back([&, i] { results[i] = coalescedCommit(r, Plain("t" + std::to_string(i))); });
  for (auto& t : threads) t.join();
  gate.join();
  // The gate, then 16 tables, then the one left over. The worker has to signal itself for that
  // last pass, as no further request arrives.
  ASSERT_EQ(rec->calls.size(), 3u);
  EXPECT_EQ(rec->calls[1].size(), 16u);
  EXPECT_EQ(rec->calls[2].size(), 1u);
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().Message();
    // Results come back by position, so the name shows that no waiter was handed a neighbour's
    // result.
    EXPECT_EQ(results[i]->Name, "t" + std::to_string(i) + ".table");
    EXPECT_EQ(r.ResolveRef(results[i]->Name).value(), results[i]->Hash);
  }
}

TEST(Coalescer, OneRefusedTableFailsOnlyItsOwnWaiter) {
  auto s = Store::New("refuse");
  auto& r = *s.R;
  auto rec = std::make_shared<Recorder>(3, "bad.table");
  HookScope hook([rec](repo::Repo& rr, const std::vector<repo::TableEntry>& e) { return (*rec)(rr, e); });
  std::thread gate([&] { EXPECT_TRUE(coalescedCommit(r, Plain("gate"))); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(rec->mu);
    return !rec->calls.empty();
  }));
  std::map<std::string, Res> results;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (std::string n : {"good1", "bad", "good2"})
    threads.emplace_back([&, n] {
      // Commits outside the lock: holding it here would let only one request at a time reach the
      // coalescer, and the gate would never see three.
      Res res = coalescedCommit(r, Plain(n));
      std::lock_guard lk(mu);
      results.emplace(n, res);
    });
  for (auto& t : threads) t.join();
  gate.join();
  EXPECT_TRUE(results.at("good1"));
  EXPECT_TRUE(results.at("good2"));
  ASSERT_FALSE(results.at("bad"));
  // The waiter gets the error of its own retry; the error of the joint call is dropped.
  EXPECT_EQ(results.at("bad").error().Message(), "store refuses bad.table");
  ASSERT_EQ(rec->calls.size(), 5u);  // gate, the joint call, then each alone
  EXPECT_EQ(rec->calls[1].size(), 3u);
}

// The coalescers' registry name, longer than the kernel keeps, so a thread
// joined but not yet gone from /proc is not counted.
int coalescerThreads() {
  int n = 0;
  for (const auto& t : b::Threads()) n += t.Name == "docstore commit coalescer";
  return n;
}

// A coalescer committed for its store, so its thread is up once a commit
// answers; it ends with the store, having committed what was asked.
TEST(Coalescer, EndsWithItsStoreAndRefusesCommitsAfterIt) {
  // The count covers the whole process, so stores of earlier tests must have ended their
  // coalescers by now.
  ASSERT_EQ(coalescerThreads(), 0);
  auto one = Store::New("one"), two = Store::New("two");
  auto w1 = WriteMembers(*one.R, "c", 2), w2 = WriteMembers(*two.R, "c", 1);
  ASSERT_EQ(w1.size(), 2u);
  ASSERT_EQ(w2.size(), 1u);
  ASSERT_TRUE(groupCommit(*one.R, "c", w1[0]));
  ASSERT_TRUE(groupCommit(*two.R, "c", w2[0]));
  EXPECT_EQ(coalescerThreads(), 2);
  ASSERT_TRUE(one.R->Close());
  // No polling is needed: the close joins the worker before it returns.
  EXPECT_EQ(coalescerThreads(), 1);
  // The member was written while the store was open, so only its commit comes after the close.
  auto late = groupCommit(*one.R, "c", w1[1]);
  ASSERT_FALSE(late);
  EXPECT_EQ(coalescerThreads(), 1) << "a closed store starts no coalescer";
  two.peer.reset();
  // The second store is ended by letting go of it, without a call to Close, and its thread must be
  // gone all the same.
  two.R.reset();
  EXPECT_EQ(coalescerThreads(), 0);
}

TEST(GroupCommit, PauseHoldsOnlyThatCollection) {
  auto s = Store::New("pause");
  auto& r = *s.R;
  ASSERT_TRUE(appendDelta(r, "held", {Row("0")}));
  const std::string before = r.ResolveRef(CollectionName("held")).value();
  auto heldW = WriteMembers(r, "held", 1);
  auto freeW = WriteMembers(r, "free", 1);
  Res heldRes;
  std::thread heldWriter;
  pauseCommits(r, "held", [&] {
    Res freeRes;
    // Started and joined inside the pause, so the test would hang here if the pause also held
    // other collections.
    std::thread([&] { freeRes = groupCommit(r, "free", freeW[0]); }).join();
    EXPECT_TRUE(freeRes) << freeRes.error().Message();
    heldWriter = std::thread([&] { heldRes = groupCommit(r, "held", heldW[0]); });
    // Both counts at 1 mean that the leader has taken the member and is held at the pause. With
    // the member still queued, the backlog would be 2: one for the queue and one for the leader.
    ASSERT_TRUE(Eventually([&] { return groupArrived(r, "held") == 1 && groupBacklog(r, "held") == 1; }));
    EXPECT_EQ(r.ResolveRef(CollectionName("held")).value(), before);
  });
  heldWriter.join();
  ASSERT_TRUE(heldRes) << heldRes.error().Message();
  EXPECT_EQ(r.ResolveRef(CollectionName("held")).value(), heldRes->Hash);
}

TEST(MemberBatching, RowLimitDecidesMembers) {
  // The knobs are read when the program loads: run this test again in a
  // child process that starts with batching on.
  if (!::getenv("QUORL_MEMBER_BATCH")) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink does not terminate the string; reading one byte less than the buffer holds leaves
    // room for this.
    self[n] = 0;
    const std::string cmd = std::string("QUORL_MEMBER_BATCH=yes '") + self +
                            "' --gtest_filter=MemberBatching.RowLimitDecidesMembers >&2";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    return;
  }
  ASSERT_TRUE(lake::Start().memberBatch);
  auto s = Store::New("batch");
  auto& r = *s.R;
  auto rows = [](const std::string& prefix, int n) {
    std::vector<DeltaRow> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) out.push_back(Row(prefix + std::to_string(i)));
    return out;
  };
  // A single put above the row limit is not split, so all 150000 rows land in one member.
  ASSERT_TRUE(appendDelta(r, "c", rows("big", 150000)));
  auto after = collectionMembers(r, "c", true).value()->Members;
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(ReadMember(r, after[0], "SELECT count(*) AS n FROM read_parquet($M)")[0]["n"], 150000);

  Res a, bres;
  std::thread ta([&] { a = appendDelta(r, "c", rows("a", 60000)); });
  std::thread tb([&] { bres = appendDelta(r, "c", rows("b", 60000)); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(bres) << bres.error().Message();
  auto members = collectionMembers(r, "c", true).value()->Members;
  // The large member and one for each put. Whether or not the two puts meet in the queue, together
  // they have 120000 rows, above the limit, so they stay apart. Either may come first, which is
  // why both are checked for the same count.
  ASSERT_EQ(members.size(), 3u);
  for (size_t i = 1; i < 3; ++i)
    EXPECT_EQ(ReadMember(r, members[i], "SELECT count(*) AS n FROM read_parquet($M)")[0]["n"], 60000);
}

}  // namespace
}  // namespace quorl::docstore
