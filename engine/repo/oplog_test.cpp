#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "engine/base/proc_test_util.h"
#include "engine/base/processors.h"
#include "engine/base/threads.h"
#include "engine/json/json.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"

namespace quorl::repo {
namespace {

namespace b = quorl::base;
using namespace testing;

std::shared_ptr<Repo> newStore() { return Repo::Init(TempDir(), "lib", "node").value(); }

// Three authors, ordered so that tie-breaks read naturally: low < mid < high.
struct Authors {
  Author low{1}, mid{2}, high{3};
  Authors() {
    std::vector<Author*> all = {&low, &mid, &high};
    std::sort(all.begin(), all.end(), [](Author* a, Author* c) { return a->id < c->id; });
    Author l = *all[0], m = *all[1], h = *all[2];
    low = l, mid = m, high = h;
  }
};

std::string text1(Dbq& q, const std::string& sql, std::initializer_list<Arg> args = {}) {
  auto r = q.QueryRow(sql, args);
  if (!r) return "<" + r.error().Message() + ">";
  return r->IsNull(0) ? "NULL" : r->Text(0);
}

TEST(OpLog, AppendSignsAppliesAndStampsStrictlyRisingTimes) {
  auto r = newStore();
  auto first = r->AppendOp("meta_set", json::Value{{"value", "v"}, {"key", "k"}, {"hash", "h"}});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Seq, 1);
  EXPECT_EQ(first->Body, R"({"hash":"h","key":"k","value":"v"})");
  EXPECT_EQ(first->NodeID, r->Config.NodeID);
  EXPECT_TRUE(ops::Valid(*first));
  EXPECT_EQ(text1(*r->DB, "SELECT value FROM meta WHERE hash = 'h' AND key = 'k'"), "v");

  int64_t last = first->TS;
  for (int i = 2; i <= 20; ++i) {
    auto op = r->AppendOp("tag_add", json::Value{{"hash", "h"}, {"tag", std::to_string(i)}}).value();
    EXPECT_EQ(op.Seq, i);
    EXPECT_GT(op.TS, last);
    last = op.TS;
  }

  // An own op stamped an hour ahead (a clock that went back since).
  const int64_t ahead = b::NowMillis() + 3600000;
  ASSERT_TRUE(r->DB->Exec("INSERT INTO ops (node_id, seq, ts, type, body) VALUES (?, 21, ?, 'x', '{}')",
                          {r->Config.NodeID, ahead}));
  auto after = r->AppendOp("tag_add", json::Value{{"hash", "h"}, {"tag", "t"}}).value();
  EXPECT_EQ(after.Seq, 22);
  EXPECT_EQ(after.TS, ahead + 1);

  EXPECT_FALSE(r->AppendOp("meta_set", json::Value::array()));
  EXPECT_EQ(r->LocalOpsHigh(), 22);
  EXPECT_EQ(r->NextSeq(r->Config.NodeID).value(), 23);
  EXPECT_EQ(r->NextSeq("someone-else").value(), 1);
}

TEST(OpLog, TombstoneFilesAppendsOneTxnInOrder) {
  auto r = newStore();
  ASSERT_TRUE(r->AppendOp("file_add", json::Value{{"hash", "a"}, {"name", "a.txt"}, {"length", 3}}));
  ASSERT_TRUE(r->TombstoneFiles({}));
  EXPECT_EQ(r->LocalOpsHigh(), 1);
  ASSERT_TRUE(r->TombstoneFiles({"b", "a"}));
  auto ops = r->LocalOpsSince(1).value();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Type, "txn");
  EXPECT_EQ(ops[0].Body, R"({"ops":[{"body":{"hash":"b"},"type":"file_rm"},{"body":{"hash":"a"},"type":"file_rm"}]})");
  EXPECT_EQ(text1(*r->DB, "SELECT deleted || ' ' || name FROM files WHERE hash = 'a'"), "1 a.txt");
  EXPECT_EQ(text1(*r->DB, "SELECT deleted FROM files WHERE hash = 'b'"), "1");
}

TEST(OpLog, IngestRefusesForgeriesKeepsTheRestAndIgnoresDuplicates) {
  Authors au;
  auto r = newStore();
  ops::Op forged = au.low.Make(2, 110, "meta_set", R"({"hash":"h","key":"k","value":"good"})");
  forged.Body = R"({"hash":"h","key":"k","value":"evil"})";
  ops::Op wrongKey = au.mid.Make(1, 100, "meta_set", R"({"hash":"h","key":"x","value":"1"})");
  wrongKey.Pubkey = au.low.pub;  // node id is not the fingerprint of this key
  std::vector<ops::Op> batch = {
      au.low.Make(1, 100, "file_add", R"({"hash":"h","length":3,"name":"h.txt"})"), forged, wrongKey,
      au.mid.Make(2, 120, "tag_add", R"({"hash":"h","tag":"t"})"),
      au.high.Make(7, 130, "meta_set", R"({"hash":"h","key":"k","value":"kept"})"),  // seq gap is fine
  };
  IngestResult res = r->IngestOps(batch);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Added, 3);
  EXPECT_EQ(res.Rejected, 2);
  EXPECT_EQ(text1(*r->DB, "SELECT COUNT(*) FROM ops"), "3");
  EXPECT_EQ(text1(*r->DB, "SELECT COUNT(*) FROM ops WHERE body LIKE '%evil%' OR (node_id = ? AND seq = 1)",
                  {au.mid.id}),
            "0");
  EXPECT_EQ(text1(*r->DB, "SELECT value FROM meta WHERE key = 'k'"), "kept");
  EXPECT_EQ(r->Vector().value(), (VersionVector{{au.low.id, 1}, {au.mid.id, 2}, {au.high.id, 7}}));

  // The same ops again, and another op under a held (author, seq): nothing changes.
  const std::string before = Dump(*r->DB);
  std::vector<ops::Op> valid = {batch[0], batch[3], batch[4]};
  res = r->IngestOps(valid);
  EXPECT_EQ(res.Added, 0);
  EXPECT_EQ(res.Rejected, 0);
  res = r->IngestOps({au.high.Make(7, 999, "meta_set", R"({"hash":"h","key":"k","value":"replaced"})")});
  EXPECT_EQ(res.Added, 0);
  EXPECT_EQ(res.Rejected, 0);
  EXPECT_EQ(Dump(*r->DB), before);
  EXPECT_EQ(text1(*r->DB, "SELECT body FROM ops WHERE node_id = ? AND seq = 7", {au.high.id}),
            R"({"hash":"h","key":"k","value":"kept"})");
}

// An op sent again as it is held is passed over without a second check;
// one that differs from the held row in any byte is checked as a new one
// would be, so a forgery under a held (author, seq) is still refused.
TEST(OpLog, AHeldOpSentAgainChangedInAnyByteIsCheckedAndRefused) {
  Authors au;
  auto r = newStore();
  const ops::Op held = au.low.Make(1, 100, "meta_set", R"({"hash":"h","key":"k","value":"good"})");
  const ops::Op next = au.low.Make(2, 200, "meta_set", R"({"hash":"h","key":"k","value":"next"})");
  ASSERT_EQ(r->IngestOps({held, next}).Added, 2);
  const std::string before = Dump(*r->DB);
  auto changed = [&](auto change) {
    ops::Op op = held;
    change(op);
    return op;
  };
  struct Case {
    const char* name;
    ops::Op sent;
    int64_t rejected;
  };
  const Case cases[] = {
      {"the same bytes", held, 0},
      {"another body under its signature",
       changed([](ops::Op& op) { op.Body = R"({"hash":"h","key":"k","value":"evil"})"; }), 1},
      {"another stamp", changed([](ops::Op& op) { op.TS = 101; }), 1},
      {"another type", changed([](ops::Op& op) { op.Type = "meta_del"; }), 1},
      {"the signature of the author's next op", changed([&](ops::Op& op) { op.Sig = next.Sig; }), 1},
      {"one bit of the signature flipped", changed([](ops::Op& op) { op.Sig[0] = op.Sig[0] == '0' ? '1' : '0'; }), 1},
      {"another author's key", changed([&](ops::Op& op) { op.Pubkey = au.mid.pub; }), 1},
      {"no signature", changed([](ops::Op& op) { op.Sig.clear(); }), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Alone, and beside the held op's own bytes and a new op.
    IngestResult res = r->IngestOps({c.sent});
    ASSERT_FALSE(res.Err) << res.Err.Message();
    EXPECT_EQ(res.Added, 0);
    EXPECT_EQ(res.Rejected, c.rejected);
    res = r->IngestOps({held, c.sent, held});
    EXPECT_EQ(res.Added, 0);
    EXPECT_EQ(res.Rejected, c.rejected);
    EXPECT_EQ(Dump(*r->DB), before);
  }
  EXPECT_EQ(text1(*r->DB, "SELECT body FROM ops WHERE node_id = ? AND seq = 1", {au.low.id}), held.Body);
  // A new op after the held ones is checked and stored as ever.
  IngestResult res = r->IngestOps({held, au.low.Make(3, 300, "meta_set", R"({"hash":"h","key":"k","value":"new"})"),
                                   changed([](ops::Op& op) { op.TS = 102; })});
  EXPECT_EQ(res.Added, 1);
  EXPECT_EQ(res.Rejected, 1);
  EXPECT_EQ(text1(*r->DB, "SELECT value FROM meta WHERE key = 'k'"), "new");
}

// One author's ops out of order in one batch, repeated, and beside one
// already held: each (author, seq) is stored and applied once, the first
// copy in the batch standing, whatever the copies carry.
TEST(OpLog, OpsOutOfOrderAndRepeatedInOneBatchAreStoredOnce) {
  Authors au;
  auto r = newStore();
  auto meta = [&](const Author& a, int64_t seq, int64_t ts, const std::string& value) {
    return a.Make(seq, ts, "meta_set", R"({"hash":"h","key":"k)" + std::to_string(seq) + R"(","value":")" + value + "\"}");
  };
  ASSERT_EQ(r->IngestOps({meta(au.low, 3, 300, "held")}).Added, 1);
  IngestResult res = r->IngestOps({
      meta(au.low, 5, 500, "first"),
      meta(au.low, 3, 900, "again"),   // held before this batch
      meta(au.low, 5, 901, "second"),  // a second copy, stamped later
      meta(au.low, 4, 400, "fourth"),  // new, below the newest
      meta(au.low, 2, 200, "second-oldest"),
      meta(au.mid, 1, 100, "other"),
      meta(au.low, 4, 902, "fourth-again"),
  });
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Added, 4);
  EXPECT_EQ(res.Rejected, 0);
  EXPECT_EQ(text1(*r->DB, "SELECT COUNT(*) FROM ops"), "5");
  std::string seen;
  ASSERT_TRUE(r->DB->Each("SELECT key, value FROM meta ORDER BY key", {}, [&](const Row& row) -> b::Status {
    seen += row.Text(0) + "=" + row.Text(1) + " ";
    return {};
  }));
  EXPECT_EQ(seen, "k1=other k2=second-oldest k3=held k4=fourth k5=first ");
  EXPECT_EQ(r->Vector().value(), (VersionVector{{au.low.id, 5}, {au.mid.id, 1}}));
}

TEST(OpLog, IngestOfManyOpsSkipsInvalidOnesAcrossChunks) {
  Authors au;
  auto r = newStore();
  // Two full transactions and part of a third, a forged copy of an op
  // between them and inside each.
  const int total = 2 * int(kIngestChunk) + 88, every = int(kIngestChunk) / 2;
  std::vector<ops::Op> list;
  int forged = 0;
  for (int i = 1; i <= total; ++i) {
    list.push_back(au.low.Make(i, 1000 + i, "tag_add", R"({"hash":"h)" + std::to_string(i % 50) + R"(","tag":"t"})"));
    if (i % every == 0) {
      ops::Op bad = list.back();
      bad.Sig[0] = bad.Sig[0] == 'a' ? 'b' : 'a';
      list.push_back(bad);
      ++forged;
    }
  }
  IngestResult res = r->IngestOps(list);
  ASSERT_FALSE(res.Err);
  EXPECT_EQ(res.Added, total);
  EXPECT_EQ(res.Rejected, forged);
  EXPECT_EQ(r->Vector().value()[au.low.id], total);
  EXPECT_EQ(text1(*r->DB, "SELECT COUNT(*) FROM tags"), "50");
}

// The check threads' registry name. It is longer than the kernel keeps,
// so a thread already joined but not yet gone from /proc (listed under its
// kernel name for a moment) is not counted.
int checkThreads() {
  int n = 0;
  for (const auto& t : b::Threads()) n += t.Name == "repo op-check worker";
  return n;
}

// A leak check at exit counts what a thread still running holds: the check
// threads belong to the open stores, and the last one to close joins them.
TEST(OpLog, CheckThreadsEndWithTheLastStoreThatUsedThem) {
  if (b::Processors() < 2) GTEST_SKIP() << "one processor: batches are checked on the storing thread";
  Authors au;
  std::vector<ops::Op> list;
  for (int i = 1; i <= 64; ++i) list.push_back(au.low.Make(i, 1000 + i, "tag_add", R"({"hash":"h","tag":"t"})"));
  ASSERT_EQ(checkThreads(), 0);
  auto first = newStore(), second = newStore();
  ASSERT_EQ(first->IngestOps(list).Added, 64);
  EXPECT_EQ(checkThreads(), b::Processors() - 1);
  ASSERT_EQ(second->IngestOps(list).Added, 64);
  EXPECT_EQ(checkThreads(), b::Processors() - 1) << "one pool for every store";
  ASSERT_TRUE(first->Close());
  EXPECT_EQ(checkThreads(), b::Processors() - 1) << "the other store still ingests";
  second.reset();  // closed by going
  EXPECT_EQ(checkThreads(), 0);
  // A store that ingests after the pool ended starts it again.
  auto third = newStore();
  ASSERT_EQ(third->IngestOps(list).Added, 64);
  EXPECT_EQ(checkThreads(), b::Processors() - 1);
  ASSERT_TRUE(third->Close());
  EXPECT_EQ(checkThreads(), 0);
}

// The checks of a batch run at the store's own priority, whichever thread
// ingests first: beneath it, a busy machine's other processes took their
// share and left the storing thread to check most of them itself; and a
// pool started by a stranger's session (served at nice +10) stayed there,
// since a thread may raise its nice value but never lower it.
TEST(OpLog, BatchesAreCheckedAtTheStoresOwnPriority) {
  if (b::Processors() < 2) GTEST_SKIP() << "one processor: batches are checked on the storing thread";
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  if (own > 19 - 10) GTEST_SKIP() << "this test runs too low to be lowered further";
  // Runs fn on a thread of its own at `raised` above this one's priority.
  auto beneath = [&](int raised, const std::function<void()>& fn) {
    std::thread([&] {
      if (raised > 0) {
        ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), own + raised), 0);
      }
      fn();
    }).join();
  };
  struct Case {
    const char* name;
    int openedAt, firstIngestAt;  // above this thread's priority
  };
  for (const Case& c : {Case{"opened and first ingested here", 0, 0},
                        Case{"first ingested by a thread at nice +10", 0, 10},
                        Case{"opened by a thread at nice +5, ingested here", 5, 0}}) {
    SCOPED_TRACE(c.name);
    Authors au;
    std::vector<ops::Op> list;
    for (int i = 1; i <= 64; ++i) list.push_back(au.low.Make(i, 1000 + i, "tag_add", R"({"hash":"h","tag":"t"})"));
    std::shared_ptr<Repo> r;
    beneath(c.openedAt, [&] { r = newStore(); });
    ASSERT_TRUE(r);
    beneath(c.firstIngestAt, [&] { EXPECT_EQ(r->IngestOps(list).Added, 64); });
    const auto places = b::testing::ThreadPlaces();
    std::vector<int> nices;
    for (const auto& t : b::Threads())
      if (t.Name == "repo op-check worker")
        if (auto it = places.find(t.Tid); it != places.end()) nices.push_back(it->second.nice);
    EXPECT_EQ(nices, std::vector<int>(size_t(b::Processors() - 1), own + c.openedAt));
    ASSERT_TRUE(r->Close());
  }
}

// The scenario of three authors that the shuffled-order tests apply.
std::vector<ops::Op> scenario(const Authors& au) {
  const Author &L = au.low, &M = au.mid, &H = au.high;
  return {
      // h1: added by low, renamed by mid at the same time stamp (mid wins the tie),
      // removed by high, added again by low later.
      L.Make(1, 100, "file_add", R"({"hash":"h1","layer_b64":"AAEC","length":10,"mime":"text/plain","name":"a.txt","piece_length":16384})"),
      M.Make(1, 100, "file_add", R"({"hash":"h1","length":10,"mime":"text/plain","name":"b.txt","piece_length":16384})"),
      H.Make(1, 150, "file_rm", R"({"hash":"h1"})"),
      L.Make(2, 200, "file_add", R"({"hash":"h1","length":10,"mime":"text/plain","name":"again.txt","piece_length":16384})"),
      // h2: added by mid, removed later by high: a tombstone that keeps its layer and holder.
      M.Make(2, 110, "file_add", R"({"hash":"h2","layer_b64":"qrvM","length":20,"name":"two.bin","piece_length":16384})"),
      H.Make(2, 120, "txn", R"({"ops":[{"body":{"hash":"h2"},"type":"file_rm"}]})"),
      // h3: removed by high; the older add by low sorts after the removal in
      // author order and may arrive after it.
      H.Make(3, 300, "file_rm", R"({"hash":"h3"})"),
      L.Make(3, 50, "file_add", R"({"hash":"h3","length":7,"name":"gone.txt","piece_length":16384})"),
      // h4: removed by low before a newer add by high: the add wins.
      L.Make(4, 210, "file_rm", R"({"hash":"h4"})"),
      H.Make(4, 400, "file_add", R"({"hash":"h4","length":1,"name":"four","piece_length":16384})"),
      // meta: a tie between low and high (high wins), an older delete by mid loses.
      L.Make(5, 220, "meta_set", R"({"hash":"h1","key":"k","value":"from-low"})"),
      H.Make(5, 220, "meta_set", R"({"hash":"h1","key":"k","value":"from-high"})"),
      M.Make(3, 219, "meta_del", R"({"hash":"h1","key":"k"})"),
      M.Make(4, 230, "meta_set", R"({"hash":"h4","key":"n","value":{"b":2,"a":1.0}})"),
      // tags: add, newer removal, still newer add.
      L.Make(6, 230, "tag_add", R"({"hash":"h1","tag":"x"})"),
      M.Make(5, 231, "tag_rm", R"({"hash":"h1","tag":"x"})"),
      H.Make(6, 232, "tag_add", R"({"hash":"h1","tag":"x"})"),
      H.Make(7, 233, "tag_rm", R"({"hash":"h4","tag":"y"})"),
      L.Make(7, 233, "tag_add", R"({"hash":"h4","tag":"y"})"),
      // relations: a tie between an add and a removal.
      L.Make(8, 240, "rel_add", R"({"from":"h4","rel":"prev-version","to":"h1"})"),
      M.Make(6, 240, "rel_rm", R"({"from":"h4","rel":"prev-version","to":"h1"})"),
      // a txn whose nested txn and store-share are skipped, and whose second
      // write of one key loses to the first.
      M.Make(7, 250, "txn",
             R"({"ops":[{"body":{"hash":"h4","key":"t","value":"first"},"type":"meta_set"},)"
             R"({"body":{"ops":[{"body":{"hash":"h4","tag":"nested"},"type":"tag_add"}]},"type":"txn"},)"
             R"({"body":{"root":"s3://x"},"type":"store-share"},"not an object",)"
             R"({"body":{"hash":"h4","key":"t","value":"second"},"type":"meta_set"},)"
             R"({"body":{"hash":"h4","tag":"z"},"type":"tag_add"}]})"),
      // ops without effect: an unknown type and a body that is not an object.
      H.Make(8, 260, "mystery", R"({"hash":"h4"})"),
      L.Make(9, 261, "meta_set", R"(["not","an","object"])"),
  };
}

TEST(OpLog, ShuffledArrivalGivesTheSameCatalogue) {
  Authors au;
  const std::vector<ops::Op> all = scenario(au);
  std::string first;
  std::mt19937 rng(42);
  for (int round = 0; round < 8; ++round) {
    std::vector<ops::Op> order = all;
    if (round == 1) std::reverse(order.begin(), order.end());
    if (round > 1) std::shuffle(order.begin(), order.end(), rng);
    auto r = newStore();
    // Arrive in batches of varying size, like sync rounds.
    size_t at = 0;
    while (at < order.size()) {
      size_t n = std::min(order.size() - at, size_t(1 + rng() % 7));
      IngestResult res = r->IngestOps(std::vector<ops::Op>(order.begin() + at, order.begin() + at + n));
      ASSERT_FALSE(res.Err) << res.Err.Message();
      ASSERT_EQ(res.Rejected, 0);
      at += n;
    }
    std::string dump = Dump(*r->DB);
    if (round == 0) {
      first = dump;
      Dbq& q = *r->DB;
      EXPECT_EQ(text1(q, "SELECT name || ' ' || deleted || ' ' || ts FROM files WHERE hash = 'h1'"), "again.txt 0 200");
      EXPECT_EQ(text1(q, "SELECT deleted FROM files WHERE hash = 'h2'"), "1");
      EXPECT_EQ(text1(q, "SELECT name || ' ' || deleted || ' ' || ts FROM files WHERE hash = 'h3'"), "gone.txt 1 300");
      EXPECT_EQ(text1(q, "SELECT name || ' ' || deleted FROM files WHERE hash = 'h4'"), "four 0");
      EXPECT_EQ(text1(q, "SELECT value || ' ' || deleted FROM meta WHERE hash = 'h1' AND key = 'k'"), "from-high 0");
      EXPECT_EQ(text1(q, "SELECT value FROM meta WHERE hash = 'h4' AND key = 'n'"), R"({"a":1,"b":2})");
      EXPECT_EQ(text1(q, "SELECT value FROM meta WHERE hash = 'h4' AND key = 't'"), "first");
      EXPECT_EQ(text1(q, "SELECT deleted FROM tags WHERE hash = 'h1' AND tag = 'x'"), "0");
      EXPECT_EQ(text1(q, "SELECT deleted FROM tags WHERE hash = 'h4' AND tag = 'y'"), "1");
      EXPECT_EQ(text1(q, "SELECT deleted FROM relations"), "1");  // mid's removal beats low's add
      EXPECT_EQ(text1(q, "SELECT COUNT(*) FROM tags WHERE tag = 'nested'"), "0");
      EXPECT_EQ(text1(q, "SELECT COUNT(*) FROM shared_stores"), "0");
      EXPECT_EQ(text1(q, "SELECT hex(layer) FROM piece_layers WHERE hash = 'h2'"), "AABBCC");
      EXPECT_EQ(text1(q, "SELECT COUNT(*) FROM peer_blobs WHERE hash = 'h2' AND node_id = ?", {au.mid.id}), "1");
    } else {
      EXPECT_EQ(dump, first) << "arrival order " << round;
    }
    // A replay in log order derives the same catalogue again.
    ASSERT_TRUE(r->ReplayOps());
    EXPECT_EQ(Dump(*r->DB), first) << "replay after order " << round;
  }
}

TEST(OpLog, RemovalArrivingBeforeItsAddStillWins) {
  Authors au;
  const ops::Op add = au.low.Make(1, 100, "file_add", R"({"hash":"hx","length":4,"name":"x.txt","piece_length":16384})");
  const ops::Op rm = au.mid.Make(1, 200, "file_rm", R"({"hash":"hx"})");
  auto addFirst = newStore(), rmFirst = newStore();
  ASSERT_EQ(addFirst->IngestOps({add, rm}).Added, 2);
  ASSERT_EQ(rmFirst->IngestOps({rm}).Added, 1);
  EXPECT_EQ(text1(*rmFirst->DB, "SELECT deleted || ' ' || ts FROM files WHERE hash = 'hx'"), "1 200");
  ASSERT_EQ(rmFirst->IngestOps({add}).Added, 1);
  EXPECT_EQ(text1(*rmFirst->DB, "SELECT deleted FROM files WHERE hash = 'hx'"), "1");
  EXPECT_EQ(Dump(*rmFirst->DB), Dump(*addFirst->DB));

  // A local removal of a file this node has not heard of yet holds as well.
  auto local = newStore();
  ASSERT_TRUE(local->TombstoneFiles({"hy"}));
  ASSERT_EQ(local->IngestOps({au.low.Make(2, 100, "file_add", R"({"hash":"hy","length":1,"name":"y"})")}).Added, 1);
  EXPECT_EQ(text1(*local->DB, "SELECT deleted || ' ' || name FROM files WHERE hash = 'hy'"), "1 y");
}

TEST(OpLog, RandomHistoriesConvergeInEveryOrder) {
  Authors au;
  const Author* authors[] = {&au.low, &au.mid, &au.high};
  std::mt19937 rng(7);
  std::vector<ops::Op> all;
  const char* hashes[] = {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"};
  std::set<std::string> added, removed;
  for (int a = 0; a < 3; ++a) {
    int64_t ts = 100;
    for (int seq = 1; seq <= 60; ++seq) {
      ts += rng() % 3 + 1;  // strictly rising per author; collisions across authors
      const std::string h = hashes[rng() % 8];
      std::string type, body;
      switch (rng() % 8) {
        case 0: type = "meta_set", body = R"({"hash":")" + h + R"(","key":"k)" + std::to_string(rng() % 3) + R"(","value":)" + std::to_string(rng() % 100) + "}"; break;
        case 1: type = "meta_del", body = R"({"hash":")" + h + R"(","key":"k)" + std::to_string(rng() % 3) + R"("})"; break;
        case 2: type = "tag_add", body = R"({"hash":")" + h + R"(","tag":"t)" + std::to_string(rng() % 3) + R"("})"; break;
        case 3: type = "tag_rm", body = R"({"hash":")" + h + R"(","tag":"t)" + std::to_string(rng() % 3) + R"("})"; break;
        case 4: type = rng() % 2 ? "rel_add" : "rel_rm", body = R"({"from":")" + h + R"(","rel":"r","to":"f0"})"; break;
        case 5:
          // One add and one removal per hash at most (several: the test below).
          if (added.insert(h).second) type = "file_add", body = R"({"hash":")" + h + R"(","length":)" + std::to_string(a + 1) + R"(,"name":"n)" + std::to_string(a) + R"("})";
          else type = "tag_add", body = R"({"hash":")" + h + R"(","tag":"t0"})";
          break;
        case 6:
          if (removed.insert(h).second) type = "file_rm", body = R"({"hash":")" + h + R"("})";
          else type = "tag_rm", body = R"({"hash":")" + h + R"(","tag":"t1"})";
          break;
        default:
          type = "txn", body = R"({"ops":[{"body":{"hash":")" + h + R"(","tag":"t2"},"type":"tag_add"},{"body":{"hash":")" + h + R"(","key":"k0","value":"x"},"type":"meta_set"}]})";
      }
      all.push_back(authors[a]->Make(seq, ts, type, body));
    }
  }
  std::string first;
  for (int round = 0; round < 5; ++round) {
    std::vector<ops::Op> order = all;
    std::shuffle(order.begin(), order.end(), rng);
    auto r = newStore();
    for (size_t at = 0; at < order.size(); at += 25) {
      IngestResult res = r->IngestOps(std::vector<ops::Op>(order.begin() + at, order.begin() + std::min(order.size(), at + 25)));
      ASSERT_FALSE(res.Err);
    }
    std::string dump = Dump(*r->DB);
    if (round == 0) first = dump;
    else EXPECT_EQ(dump, first) << "order " << round;
  }
  // Several adds of one hash meeting its removals, in every order, are the
  // generated test of their own below.
}

// The full-text rows, which Dump leaves out.
std::string ftsDump(Dbq& q) {
  std::string out;
  EXPECT_TRUE(q.Each("SELECT hash, name, tags, meta FROM fts ORDER BY hash", {}, [&](const Row& r) -> b::Status {
    for (size_t i = 0; i < r.size(); ++i) out += (i ? " | " : "") + r.Text(i);
    out += '\n';
    return {};
  }));
  return out;
}

// Many ops (many slices for the checking threads), forgeries of every kind
// spread through them, and each valid op twice.
std::vector<ops::Op> forgedMix(const Authors& au, std::mt19937& rng) {
  const Author* authors[] = {&au.low, &au.mid, &au.high};
  std::vector<ops::Op> all;
  for (int a = 0; a < 3; ++a) {
    for (int seq = 1; seq <= 400; ++seq) {
      const std::string h = "f" + std::to_string(rng() % 40);
      const int64_t ts = 1000 + seq * 3 + int64_t(rng() % 5);
      ops::Op op;
      switch (rng() % 4) {
        case 0: op = authors[a]->Make(seq, ts, "file_add", R"({"hash":")" + h + R"(","length":5,"mime":"text/plain","name":"n)" + std::to_string(seq) + R"(.txt"})"); break;
        case 1: op = authors[a]->Make(seq, ts, "tag_add", R"({"hash":")" + h + R"(","tag":"t)" + std::to_string(rng() % 4) + R"("})"); break;
        case 2: op = authors[a]->Make(seq, ts, "meta_set", R"({"hash":")" + h + R"(","key":"k","value":)" + std::to_string(seq) + "}"); break;
        default: op = authors[a]->Make(seq, ts, "tag_rm", R"({"hash":")" + h + R"(","tag":"t)" + std::to_string(rng() % 4) + R"("})");
      }
      all.push_back(op);
      if (seq % 37 == 0) {  // a forged signature, a foreign key, a changed body
        ops::Op bad = op;
        bad.Sig[3] = bad.Sig[3] == '0' ? '1' : '0';
        all.push_back(bad);
        bad = op;
        bad.Pubkey = authors[(a + 1) % 3]->pub;
        all.push_back(bad);
        bad = op;
        bad.Seq += 1000;
        all.push_back(bad);
      }
    }
  }
  const std::vector<ops::Op> once = all;
  all.insert(all.end(), once.begin(), once.end());
  return all;
}

// The counts and catalogue of storing `order` one op per call.
struct OneByOne {
  std::shared_ptr<Repo> store = newStore();
  int64_t added = 0, rejected = 0;
  explicit OneByOne(const std::vector<ops::Op>& order) {
    for (const auto& op : order) {
      IngestResult res = store->IngestOps({op});
      EXPECT_FALSE(res.Err) << res.Err.Message();
      added += res.Added, rejected += res.Rejected;
    }
  }
};

TEST(OpLog, ABatchCheckedInParallelGivesTheOneByOneCatalogue) {
  // Ingested in one call and one op per call, in several orders.
  Authors au;
  std::mt19937 rng(11);
  const std::vector<ops::Op> all = forgedMix(au, rng);

  std::string want, wantFts;
  int64_t wantAdded = 0, wantRejected = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<ops::Op> order = all;
    if (round > 0) std::shuffle(order.begin(), order.end(), rng);
    const OneByOne byOne(order);
    const auto& one = byOne.store;
    const int64_t added = byOne.added, rejected = byOne.rejected;
    auto batch = newStore();
    IngestResult res = batch->IngestOps(order);
    ASSERT_FALSE(res.Err) << res.Err.Message();
    EXPECT_EQ(res.Added, added) << "order " << round;
    EXPECT_EQ(res.Rejected, rejected) << "order " << round;
    EXPECT_EQ(Dump(*batch->DB), Dump(*one->DB)) << "order " << round;
    EXPECT_EQ(ftsDump(*batch->DB), ftsDump(*one->DB)) << "order " << round;
    EXPECT_EQ(batch->OpsSince({}).value().size(), one->OpsSince({}).value().size());
    if (round == 0) {
      want = Dump(*one->DB), wantFts = ftsDump(*one->DB);
      wantAdded = added, wantRejected = rejected;
      EXPECT_EQ(added, 1200);
      EXPECT_EQ(rejected, 2 * 3 * 3 * (400 / 37));
    } else {
      EXPECT_EQ(Dump(*batch->DB), want) << "order " << round;
      EXPECT_EQ(ftsDump(*batch->DB), wantFts) << "order " << round;
      EXPECT_EQ(added, wantAdded);
      EXPECT_EQ(rejected, wantRejected);
    }
  }
}

// Keeps every other thread of the process on one processor (the first this
// one may use) and this thread on another (the second) while it lives, and
// gives each its own set back after.
class OthersOnOneProcessor {
 public:
  OthersOnOneProcessor() {
    cpu_set_t mine;
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return;
    int cpus[2] = {-1, -1};
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
      if (CPU_ISSET(c, &mine)) cpus[n++] = c;
    if (cpus[1] < 0) return;
    const pid_t self = static_cast<pid_t>(::gettid());
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      const pid_t tid = std::stoi(task.path().filename().string());
      cpu_set_t had, one;
      if (::sched_getaffinity(tid, sizeof had, &had) != 0) continue;
      CPU_ZERO(&one);
      CPU_SET(cpus[tid == self ? 1 : 0], &one);
      if (::sched_setaffinity(tid, sizeof one, &one) == 0) kept_.emplace_back(tid, had);
    }
  }
  ~OthersOnOneProcessor() {
    for (const auto& [tid, had] : kept_) (void)::sched_setaffinity(tid, sizeof had, &had);
  }
  OthersOnOneProcessor(const OthersOnOneProcessor&) = delete;
  OthersOnOneProcessor& operator=(const OthersOnOneProcessor&) = delete;
  size_t Threads() const { return kept_.size(); }

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> kept_;
};

// With the checking threads sharing one processor, they check no faster
// than the storing thread stores, each is stopped in the middle of its
// slice whenever another runs, and the storing thread answers the ops it
// needs from the slices they hold itself, one at a time, beside the answers
// the stopped threads write later: each op's verdict, body and file checks
// must still be those of its own check.
TEST(OpLog, ABatchWhoseCheckingThreadsStopMidSliceGivesTheOneByOneCatalogue) {
  if (b::Processors() < 3) GTEST_SKIP() << "fewer than three processors: fewer than two checking threads";
  Authors au;
  std::mt19937 rng(12);
  std::vector<ops::Op> order = forgedMix(au, rng);
  std::shuffle(order.begin(), order.end(), rng);
  const OneByOne byOne(order);
  auto batch = newStore();
  IngestResult res;
  {
    OthersOnOneProcessor pinned;
    ASSERT_GT(pinned.Threads(), size_t(2));
    res = batch->IngestOps(order);
  }
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Added, byOne.added);
  EXPECT_EQ(res.Rejected, byOne.rejected);
  EXPECT_EQ(Dump(*batch->DB), Dump(*byOne.store->DB));
  EXPECT_EQ(ftsDump(*batch->DB), ftsDump(*byOne.store->DB));
}

TEST(OpLog, EveryTransactionOfALongIngestCarriesItsFilesFullText) {
  // Three transactions' worth of ops on a few hundred files, each file
  // added, renamed, tagged, described and sometimes removed by ops spread
  // over all three, so that every transaction changes files an earlier one
  // indexed. The index after the ingest must be the one a rebuild from the
  // whole log derives, and its words those of its rows (FTS5's own check:
  // a stale word left by a dropped entry fails it).
  Authors au;
  const Author* authors[] = {&au.low, &au.mid, &au.high};
  const int total = 2 * int(kIngestChunk) + 300;
  std::vector<ops::Op> list;
  for (int i = 0; i < total; ++i) {
    const Author& a = *authors[i % 3];
    const int seq = i / 3 + 1, ts = 1000 + i;
    const std::string h = R"("hash":"f)" + std::to_string((i * 7) % 300) + R"(")";
    switch (i % 5) {
      case 0: list.push_back(a.Make(seq, ts, "file_add", "{" + h + R"(,"length":3,"name":"n)" + std::to_string(i) + R"(.bin"})")); break;
      case 1: list.push_back(a.Make(seq, ts, "tag_add", "{" + h + R"(,"tag":"t)" + std::to_string(i % 4) + R"("})")); break;
      case 2: list.push_back(a.Make(seq, ts, "meta_set", "{" + h + R"(,"key":"k","value":"v)" + std::to_string(i) + R"("})")); break;
      case 3: list.push_back(a.Make(seq, ts, "tag_rm", "{" + h + R"(,"tag":"t)" + std::to_string((i + 1) % 4) + R"("})")); break;
      default: list.push_back(a.Make(seq, ts, i % 45 == 4 ? "file_rm" : "meta_del", "{" + h + R"(,"key":"k"})"));
    }
  }
  auto r = newStore();
  IngestResult res = r->IngestOps(list);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  ASSERT_EQ(res.Added, total);
  const std::string catalogue = Dump(*r->DB), index = ftsDump(*r->DB);
  ASSERT_NE(index, "");
  auto checked = r->DB->Exec("INSERT INTO fts(fts) VALUES('integrity-check')");
  ASSERT_TRUE(checked) << checked.error().Message();
  ASSERT_TRUE(r->ReplayOps());
  EXPECT_EQ(Dump(*r->DB), catalogue);
  EXPECT_EQ(ftsDump(*r->DB), index);
}

// A generated history (fixed seed) of thousands of ops on a few hundred
// files, so that a batch holds many rows of every table, each written in
// many multi-row statements: every author adds and describes the same
// files, some files are removed, and one transaction often writes one key
// twice with one stamp (its first write is the one kept). Ingested in
// shuffled sync-sized batches it must give what one op per call gives, and
// what a replay of the log in order gives (that one writes row by row),
// full-text rows and the map to them included.
// Dump without what is first-written (piece layers): what replicas that
// got the same ops in any order hold alike.
std::string convergedDump(Dbq& q) {
  const std::string whole = Dump(q);
  const size_t layers = whole.find("SELECT hash, hex(layer)"), holders = whole.find("SELECT node_id, hash FROM peer_blobs");
  return whole.substr(0, layers) + whole.substr(holders);
}

// sharedRemovals: the removals hit the files every author adds, so a
// removal often meets several adds of its hash, in any order.
void checkLargeShuffledIngest(uint32_t seed, bool sharedRemovals) {
  SCOPED_TRACE("seed " + std::to_string(seed) + (sharedRemovals ? ", shared removals" : ", one add per removal"));
  Authors au;
  const Author* authors[] = {&au.low, &au.mid, &au.high};
  std::mt19937 rng(seed);
  std::vector<ops::Op> all;
  auto hashOf = [&] { return "f" + std::to_string(rng() % 300); };
  std::set<std::string> gAdded, gRemoved;
  for (int a = 0; a < 3; ++a) {
    int64_t ts = 1000;
    for (int seq = 1; seq <= 1500; ++seq) {
      ts += rng() % 3 + 1;
      const std::string h = hashOf(), q = R"("hash":")" + h + R"(")";
      const std::string k = std::to_string(rng() % 4), v = std::to_string(rng() % 1000);
      std::string type, body;
      switch (rng() % 9) {
        case 0:
          type = "file_add", body = "{" + q + R"(,"layer_b64":")" + (rng() % 2 ? "AAEC" : "qrvM") +
                                    R"(","length":)" + std::to_string(1 + rng() % 9) + R"(,"mime":"text/plain","name":"n)" +
                                    v + R"(.txt","piece_length":16384})";
          break;
        case 1: type = "meta_set", body = "{" + q + R"(,"key":"k)" + k + R"(","value":"v)" + v + R"("})"; break;
        case 2: type = "meta_del", body = "{" + q + R"(,"key":"k)" + k + R"("})"; break;
        case 3: type = "tag_add", body = "{" + q + R"(,"tag":"t)" + k + R"("})"; break;
        case 4: type = "tag_rm", body = "{" + q + R"(,"tag":"t)" + k + R"("})"; break;
        case 5: type = "rel_add", body = R"({"from":")" + h + R"(","rel":"prev-version","to":")" + hashOf() + R"("})"; break;
        case 6:
          if (rng() % 3) {
            type = "rel_rm", body = R"({"from":")" + h + R"(","rel":"prev-version","to":"f1"})";
          } else if (sharedRemovals) {
            type = "file_rm", body = "{" + q + "}";
          } else {
            // One add and one removal per removed hash, in either order.
            const std::string g = "g" + std::to_string(rng() % 60);
            if (gAdded.insert(g).second)
              type = "file_add", body = R"({"hash":")" + g + R"(","length":2,"mime":"text/plain","name":")" + g + R"(.txt"})";
            else if (gRemoved.insert(g).second)
              type = "file_rm", body = R"({"hash":")" + g + R"("})";
            else
              type = "tag_add", body = R"({"hash":")" + g + R"(","tag":"t0"})";
          }
          break;
        default: {
          // One key written twice by one op: both writes carry its stamp.
          const std::string to = hashOf();
          type = "txn";
          body = R"({"ops":[{"body":{)" + q + R"(,"length":4,"name":"x)" + v + R"(.md","mime":"text/markdown","piece_length":16384},"type":"file_add"},)"
                 R"({"body":{)" + q + R"(,"key":"k)" + k + R"(","value":"first)" + v + R"("},"type":"meta_set"},)"
                 R"({"body":{)" + q + R"(,"key":"k)" + k + R"(","value":"second"},"type":"meta_set"},)"
                 R"({"body":{)" + q + R"(,"tag":"t)" + k + R"("},"type":"tag_rm"},)"
                 R"({"body":{)" + q + R"(,"tag":"t)" + k + R"("},"type":"tag_add"},)"
                 R"({"body":{"from":")" + h + R"(","rel":"r","to":")" + to + R"("},"type":"rel_rm"},)"
                 R"({"body":{"from":")" + h + R"(","rel":"r","to":")" + to + R"("},"type":"rel_add"}]})";
        }
      }
      all.push_back(authors[a]->Make(seq, ts, type, body));
    }
  }
  std::shuffle(all.begin(), all.end(), rng);
  auto batched = newStore();
  for (size_t at = 0; at < all.size();) {
    const size_t n = std::min(all.size() - at, size_t(500 + rng() % 2500));
    IngestResult res = batched->IngestOps(std::vector<ops::Op>(all.begin() + long(at), all.begin() + long(at + n)));
    ASSERT_FALSE(res.Err) << res.Err.Message();
    ASSERT_EQ(res.Added, int64_t(n));
    at += n;
  }
  const OneByOne byOne(all);
  ASSERT_EQ(byOne.added, int64_t(all.size()));
  const std::string catalogue = Dump(*batched->DB), index = ftsDump(*batched->DB);
  EXPECT_EQ(catalogue, Dump(*byOne.store->DB));
  EXPECT_EQ(index, ftsDump(*byOne.store->DB));
  // The fixture reaches what it is for: ties kept, rows of every table.
  EXPECT_GT(std::stoi(text1(*batched->DB, "SELECT COUNT(*) FROM meta WHERE value LIKE 'first%'")), 50);
  EXPECT_EQ(text1(*batched->DB, "SELECT COUNT(*) FROM meta WHERE value = 'second'"), "0");
  EXPECT_GT(std::stoi(text1(*batched->DB, "SELECT COUNT(*) FROM files WHERE deleted = 1")), 20);
  for (const char* t : {"files", "tags", "relations", "piece_layers", "peer_blobs", "fts_map"})
    EXPECT_GT(std::stoi(text1(*batched->DB, std::string("SELECT COUNT(*) FROM ") + t)), 100) << t;

  // Each live file has one entry, and its map row names that entry.
  const char* mapped =
      "SELECT (SELECT COUNT(*) FROM fts_map m LEFT JOIN fts f ON f.rowid = m.fts_rowid "
      "WHERE f.rowid IS NULL OR f.hash != m.hash) || ' ' || (SELECT COUNT(*) FROM fts) || ' ' || "
      "(SELECT COUNT(*) FROM fts_map) || ' ' || (SELECT COUNT(*) FROM files WHERE deleted = 0)";
  const std::string counts = text1(*batched->DB, mapped);
  EXPECT_EQ(counts, text1(*byOne.store->DB, mapped));
  EXPECT_EQ(counts.substr(0, 2), "0 ");
  auto checked = batched->DB->Exec("INSERT INTO fts(fts) VALUES('integrity-check')");
  ASSERT_TRUE(checked) << checked.error().Message();

  // The replay applies the log author by author, another order than the
  // arrival's; so does a replica that got the same ops in another order.
  // Both hold the same catalogue, removed files' descriptions included,
  // save the piece layers (the first one written stays).
  const std::string converged = convergedDump(*batched->DB);
  ASSERT_TRUE(batched->ReplayOps());
  EXPECT_EQ(convergedDump(*batched->DB), converged);
  EXPECT_EQ(ftsDump(*batched->DB), index);
  if (!sharedRemovals) {
    EXPECT_EQ(Dump(*batched->DB), catalogue);
  }
  std::shuffle(all.begin(), all.end(), rng);
  const OneByOne otherOrder(all);
  EXPECT_EQ(convergedDump(*otherOrder.store->DB), converged);
  EXPECT_EQ(ftsDump(*otherOrder.store->DB), index);
}

std::vector<uint32_t> largeIngestSeeds() {
  std::vector<uint32_t> seeds = {131};
  // Another history to try, by hand: QUORL_INGEST_SEED=<number>.
  if (const char* s = std::getenv("QUORL_INGEST_SEED"); s && *s) seeds.push_back(uint32_t(std::stoul(s)));
  return seeds;
}

// The two forms are tests of their own so that they run side by side: each
// takes minutes under the sanitizers.
TEST(OpLog, LargeShuffledBatchesGiveTheCatalogueOfOneOpPerCallAndOfAReplay) {
  for (uint32_t seed : largeIngestSeeds()) checkLargeShuffledIngest(seed, false);
}

TEST(OpLog, LargeShuffledBatchesWithSharedRemovalsGiveTheCatalogueOfOneOpPerCallAndOfAReplay) {
  for (uint32_t seed : largeIngestSeeds()) checkLargeShuffledIngest(seed, true);
}

// Two adds older than the removal and one between them, from three
// authors, in every order of arrival: the file is removed with the
// removal's stamp in each, and keeps the whole description of the newest
// add (b.txt), ingested one op per call, all at once, across a reopen of
// the store, and replayed.
TEST(OpLog, ARemovedFileIsRemovedInEveryOrderAndKeepsTheNewestAddsDescription) {
  Authors au;
  auto add = [](const Author& a, int64_t seq, int64_t ts, const std::string& name, int length) {
    return a.Make(seq, ts, "file_add",
                  R"({"hash":"h","length":)" + std::to_string(length) + R"(,"mime":"text/plain","name":")" + name +
                      R"(","piece_length":16384})");
  };
  const std::vector<ops::Op> ops = {
      add(au.low, 1, 10, "a.txt", 1),
      add(au.mid, 1, 20, "b.txt", 2),
      add(au.high, 1, 15, "c.txt", 3),
      au.low.Make(2, 30, "file_rm", R"({"hash":"h"})"),
  };
  std::vector<size_t> order = {0, 1, 2, 3};
  do {
    std::vector<ops::Op> list;
    std::string at = "order ";
    for (size_t i : order) list.push_back(ops[i]), at += std::to_string(i);
    SCOPED_TRACE(at);
    const OneByOne byOne(list);
    auto atOnce = newStore();
    ASSERT_EQ(atOnce->IngestOps(list).Added, 4);
    const std::string want = Dump(*atOnce->DB);
    EXPECT_EQ(want, Dump(*byOne.store->DB));
    auto rec = atOnce->FileRecord("h");
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->Deleted);
    EXPECT_EQ(rec->Ts, 30);
    EXPECT_EQ(text1(*atOnce->DB, "SELECT origin FROM files WHERE hash = 'h'"), au.low.id);
    EXPECT_EQ(rec->Name, "b.txt");
    EXPECT_EQ(rec->Length, 2);
    EXPECT_EQ(rec->PieceLength, 16384);
    EXPECT_EQ(rec->Mime, "text/plain");

    // Half before a reopen, half after: the reopened store finds the
    // tombstones it holds.
    auto first = newStore();
    const std::string dir = first->Root;
    ASSERT_EQ(first->IngestOps({list.begin(), list.begin() + 2}).Added, 2);
    ASSERT_TRUE(first->Close());
    first.reset();
    auto reopened = Repo::Open(dir);
    ASSERT_TRUE(reopened) << reopened.error().Message();
    ASSERT_EQ((*reopened)->IngestOps({list.begin() + 2, list.end()}).Added, 2);
    EXPECT_EQ(Dump(*(*reopened)->DB), want);
    ASSERT_TRUE((*reopened)->ReplayOps());
    EXPECT_EQ(Dump(*(*reopened)->DB), want);
  } while (std::next_permutation(order.begin(), order.end()));
}

// Histories of a few files, each added several times (by several authors,
// at stamps that tie across authors, inside txns, twice in one txn) and
// removed once or twice, before or after its adds: in every order of
// arrival, one op per call, in shuffled batches, across a reopen and
// replayed, every replica holds the same catalogue, and each file is what
// the merge rule alone says: removed when a removal is its newest op, and
// described by its newest add either way.
TEST(OpLog, ARemovedFilesDescriptionIsItsNewestAddsInEveryOrderGenerated) {
  uint32_t seed = 1310;
  // Another history to try, by hand: QUORL_TOMBSTONE_SEED=<number>.
  if (const char* s = std::getenv("QUORL_TOMBSTONE_SEED"); s && *s) seed = uint32_t(std::stoul(s));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Authors au;
  const Author* authors[] = {&au.low, &au.mid, &au.high};
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    struct Planned {
      int author;
      int64_t ts;
      std::string type, body;
    };
    struct Add {
      int64_t ts;
      std::string node, name;
      int64_t length;
    };
    std::vector<Planned> plan;
    std::map<std::string, std::vector<Add>> adds;                      // in the order of each op
    std::map<std::string, std::vector<std::pair<int64_t, std::string>>> removals;
    // Every author's stamps differ, so an author's ops have one order.
    std::set<std::pair<int, int64_t>> used;
    auto stamp = [&](int a) {
      int64_t ts;
      do ts = 10 + int64_t(rng() % 12);
      while (!used.emplace(a, ts).second);
      return ts;
    };
    // Some bodies spell the hash with an escape: the same text to JSON.
    auto addBody = [&](const std::string& h, const std::string& name, int64_t length) {
      const std::string spelt = rng() % 4 ? h : R"(\u0068)" + h.substr(1);
      return R"({"hash":")" + spelt + R"(","length":)" + std::to_string(length) +
             R"(,"mime":"text/plain","name":")" + name + R"(","piece_length":16384})";
    };
    for (int f = 0; f < 3; ++f) {
      const std::string h = "h" + std::to_string(f);
      for (int n = 2 + int(rng() % 3); n > 0; --n) {
        const int a = int(rng() % 3);
        const int64_t ts = stamp(a);
        // Named apart from the hash, so that only the hash's own text names it.
        const std::string name = "n" + std::to_string(f) + "-" + std::to_string(a) + "-" + std::to_string(ts) + ".txt";
        const int64_t length = 1 + int64_t(rng() % 50);
        switch (rng() % 3) {
          case 0: plan.push_back({a, ts, "file_add", addBody(h, name, length)}); break;
          case 1:
            plan.push_back({a, ts, "txn", R"({"ops":[{"body":{"hash":")" + h + R"(","tag":"t"},"type":"tag_add"},)"
                                          R"({"body":)" + addBody(h, name, length) + R"(,"type":"file_add"}]})"});
            break;
          default:
            // Two adds of the hash in one op: the first is the op's.
            plan.push_back({a, ts, "txn", R"({"ops":[{"body":)" + addBody(h, name, length) + R"(,"type":"file_add"},)"
                                          R"({"body":)" + addBody(h, "second.txt", 99) + R"(,"type":"file_add"}]})"});
        }
        adds[h].push_back({ts, authors[a]->id, name, length});
      }
      for (int n = 1 + int(rng() % 2); n > 0; --n) {
        const int a = int(rng() % 3);
        const int64_t ts = stamp(a);
        plan.push_back({a, ts, rng() % 2 ? "file_rm" : "txn",
                        ""});
        plan.back().body = plan.back().type == "file_rm"
                               ? R"({"hash":")" + h + R"("})"
                               : R"({"ops":[{"body":{"hash":")" + h + R"("},"type":"file_rm"}]})";
        removals[h].push_back({ts, authors[a]->id});
      }
    }
    // Each author's ops numbered in the order of their stamps.
    std::sort(plan.begin(), plan.end(), [](const Planned& x, const Planned& y) {
      return std::pair(x.author, x.ts) < std::pair(y.author, y.ts);
    });
    std::vector<ops::Op> all;
    int64_t seq[3] = {0, 0, 0};
    for (const auto& p : plan) all.push_back(authors[p.author]->Make(++seq[p.author], p.ts, p.type, p.body));

    std::shuffle(all.begin(), all.end(), rng);
    const OneByOne byOne(all);
    const std::string want = Dump(*byOne.store->DB);
    for (const auto& [h, list] : adds) {
      SCOPED_TRACE(h);
      const Add* newest = &list[0];
      for (const auto& a : list)
        if (std::pair(a.ts, a.node) > std::pair(newest->ts, newest->node)) newest = &a;
      bool removed = false;
      for (const auto& r : removals[h]) removed = removed || r > std::pair(newest->ts, newest->node);
      auto rec = byOne.store->FileRecord(h);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->Deleted, removed);
      EXPECT_EQ(rec->Name, newest->name);
      EXPECT_EQ(rec->Length, newest->length);
    }

    std::shuffle(all.begin(), all.end(), rng);
    auto batched = newStore();
    for (size_t at = 0; at < all.size();) {
      const size_t n = std::min(all.size() - at, size_t(1 + rng() % 6));
      ASSERT_EQ(batched->IngestOps({all.begin() + long(at), all.begin() + long(at + n)}).Added, int64_t(n));
      at += n;
    }
    EXPECT_EQ(Dump(*batched->DB), want);
    ASSERT_TRUE(batched->ReplayOps());
    EXPECT_EQ(Dump(*batched->DB), want);

    std::shuffle(all.begin(), all.end(), rng);
    auto before = newStore();
    const std::string dir = before->Root;
    const size_t half = rng() % all.size();
    ASSERT_EQ(before->IngestOps({all.begin(), all.begin() + long(half)}).Added, int64_t(half));
    ASSERT_TRUE(before->Close());
    before.reset();
    auto after = Repo::Open(dir);
    ASSERT_TRUE(after) << after.error().Message();
    ASSERT_EQ((*after)->IngestOps({all.begin() + long(half), all.end()}).Added, int64_t(all.size() - half));
    EXPECT_EQ(Dump(*(*after)->DB), want);
  }
}

// A store started from another's image holds the image's tombstones, and
// describes them by the adds it then learns as the image's maker does
// when those are newer than the ones the image was made from, or when the
// image held a bare removal; a replay from the image derives the same.
TEST(OpLog, AStoreStartedFromAnImageDescribesItsTombstonesAsItsMakerDoes) {
  Authors au;
  auto add = [](const Author& a, int64_t seq, int64_t ts, const std::string& h, const std::string& name) {
    return a.Make(seq, ts, "file_add",
                  R"({"hash":")" + h + R"(","length":3,"mime":"text/plain","name":")" + name + R"(","piece_length":16384})");
  };
  // Before the image: hd added at 10 and removed at 40; hb only removed.
  const std::vector<ops::Op> early = {add(au.low, 1, 10, "hd", "early.txt"),
                                      au.low.Make(2, 40, "file_rm", R"({"hash":"hd"})"),
                                      au.low.Make(3, 41, "file_rm", R"({"hash":"hb"})")};
  // After: adds older than the removals, newer than the image's add.
  const std::vector<ops::Op> late = {add(au.mid, 1, 20, "hd", "mid.txt"), add(au.high, 1, 30, "hd", "high.txt"),
                                     add(au.mid, 2, 25, "hb", "b-mid.txt"), add(au.high, 2, 15, "hb", "b-high.txt")};
  auto maker = newStore();
  ASSERT_EQ(maker->IngestOps(early).Added, 3);
  auto image = maker->Snapshot();
  ASSERT_TRUE(image) << image.error().Message();
  ASSERT_EQ(maker->IngestOps(late).Added, 4);
  const std::string want = Dump(*maker->DB, false);
  EXPECT_EQ(text1(*maker->DB, "SELECT group_concat(name, ' ') FROM (SELECT name FROM files ORDER BY hash)"),
            "b-mid.txt high.txt");

  std::vector<size_t> order = {0, 1, 2, 3};
  do {
    std::string at = "order ";
    for (size_t i : order) at += std::to_string(i);
    SCOPED_TRACE(at);
    auto started = newStore();
    ASSERT_TRUE(started->ApplySnapshot(*image));
    for (size_t i : order) ASSERT_EQ(started->IngestOps({late[i]}).Added, 1);
    EXPECT_EQ(Dump(*started->DB, false), want);
    ASSERT_TRUE(started->ReplayOps());
    EXPECT_EQ(Dump(*started->DB, false), want);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(OpLog, EachOpOfHandsOverOneAuthorsRunAndCountOpsOfCountsIt) {
  Authors au;
  auto r = newStore();
  std::vector<ops::Op> list;
  for (const Author* a : {&au.low, &au.mid, &au.high})
    for (int seq = 1; seq <= 10; ++seq)
      list.push_back(a->Make(seq, 100 + seq, "tag_add", R"({"hash":"h","tag":"t)" + std::to_string(seq) + R"("})"));
  ASSERT_EQ(r->IngestOps(list).Added, 30);

  // The run OpsSince gives of one author past `after`, for comparison.
  auto runOf = [&](const std::string& node, int64_t after) {
    std::vector<ops::Op> out;
    const std::vector<ops::Op> since = r->OpsSince({{node, after}}).value();
    for (const auto& op : since)
      if (op.NodeID == node) out.push_back(op);
    return out;
  };
  for (const std::string& node : {au.mid.id, std::string("nobody")})
    for (int64_t after : {0, 3, 9, 10})
      for (size_t most : {size_t(0), size_t(1), size_t(4), size_t(100), SIZE_MAX})
        for (size_t stopAt : {size_t(2), size_t(100)}) {
          const std::vector<ops::Op> run = runOf(node, after);
          std::vector<ops::Op> got;
          ASSERT_TRUE(r->EachOpOf(node, after, most, [&](const ops::Op& op) {
            if (got.size() == stopAt) return false;
            got.push_back(op);
            return true;
          }));
          const std::string at = node.substr(0, 6) + " after " + std::to_string(after) + ", at most " +
                                 std::to_string(most) + ", stop at " + std::to_string(stopAt);
          ASSERT_EQ(got.size(), std::min({most, stopAt, run.size()})) << at;
          for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(ops::ToJSON(got[i]), ops::ToJSON(run[i])) << at;
          EXPECT_EQ(r->CountOpsOf(node, after).value(), int64_t(run.size())) << at;
        }
}

TEST(OpLog, MergeRuleCases) {
  Authors au;
  auto r = newStore();
  Dbq& q = *r->DB;
  auto ingest = [&](const ops::Op& op) { ASSERT_EQ(r->IngestOps({op}).Added, 1) << op.Type << " " << op.Body; };

  // An older tag removal leaves the tag live; a newer one tombstones it; a
  // still newer add revives it.
  ingest(au.low.Make(1, 100, "tag_add", R"({"hash":"h","tag":"t"})"));
  ingest(au.mid.Make(1, 90, "tag_rm", R"({"hash":"h","tag":"t"})"));
  EXPECT_EQ(text1(q, "SELECT deleted || ' ' || ts FROM tags"), "0 100");
  ingest(au.mid.Make(2, 110, "tag_rm", R"({"hash":"h","tag":"t"})"));
  EXPECT_EQ(text1(q, "SELECT deleted || ' ' || ts FROM tags"), "1 110");
  ingest(au.low.Make(2, 120, "tag_add", R"({"hash":"h","tag":"t"})"));
  EXPECT_EQ(text1(q, "SELECT deleted || ' ' || ts FROM tags"), "0 120");

  // A file add that loses to a newer removal still stores its piece layer
  // and its holder; an invalid layer text stores what decodes before the fault.
  ingest(au.high.Make(1, 500, "file_rm", R"({"hash":"g"})"));
  ingest(au.low.Make(3, 400, "file_add", R"({"hash":"g","layer_b64":"AAECAw!!","length":9,"name":"g"})"));
  EXPECT_EQ(text1(q, "SELECT deleted FROM files WHERE hash = 'g'"), "1");
  EXPECT_EQ(text1(q, "SELECT hex(layer) FROM piece_layers WHERE hash = 'g'"), "000102");
  EXPECT_EQ(text1(q, "SELECT node_id FROM peer_blobs WHERE hash = 'g'"), au.low.id);
  // The first layer stays.
  ingest(au.mid.Make(3, 600, "file_add", R"({"hash":"g","layer_b64":"/w==","length":9,"name":"g2"})"));
  EXPECT_EQ(text1(q, "SELECT hex(layer) FROM piece_layers WHERE hash = 'g'"), "000102");
  EXPECT_EQ(text1(q, "SELECT name || ' ' || deleted FROM files WHERE hash = 'g'"), "g2 0");

  // This node's own adds record no holder.
  ASSERT_TRUE(r->AppendOp("file_add", json::Value{{"hash", "own"}, {"name", "o"}, {"length", 1.9}}));
  EXPECT_EQ(text1(q, "SELECT COUNT(*) FROM peer_blobs WHERE hash = 'own'"), "0");
  EXPECT_EQ(text1(q, "SELECT length FROM files WHERE hash = 'own'"), "1");

  // Meta values: texts unchanged, other JSON compact with sorted keys, none as NULL.
  struct Case {
    const char* value;
    const char* stored;
  } cases[] = {{"3.0", "3"}, {"true", "true"}, {R"("3")", "3"}, {R"({"b":1,"a":[1.5,null]})", R"({"a":[1.5,null],"b":1})"},
               {"null", "NULL"}, {nullptr, "NULL"}, {R"("<&>")", "<&>"}};
  int64_t seq = 10;
  for (const auto& c : cases) {
    std::string body = R"({"hash":"m","key":"k)" + std::to_string(seq) + "\"" + (c.value ? std::string(",\"value\":") + c.value : "") + "}";
    ingest(au.low.Make(seq, 700, "meta_set", body));
    EXPECT_EQ(text1(q, "SELECT value FROM meta WHERE hash = 'm' AND key = ?", {"k" + std::to_string(seq)}), c.stored) << body;
    ++seq;
  }
  ingest(au.low.Make(seq++, 710, "meta_del", R"({"hash":"m","key":"k10","value":7})"));
  EXPECT_EQ(text1(q, "SELECT value || ' ' || deleted FROM meta WHERE hash = 'm' AND key = 'k10'"), "7 1");

  // Equal stamps: the larger node id wins, whichever arrives first.
  ingest(au.mid.Make(40, 800, "tag_add", R"({"hash":"e","tag":"t"})"));
  ingest(au.low.Make(40, 800, "tag_rm", R"({"hash":"e","tag":"t"})"));
  EXPECT_EQ(text1(q, "SELECT deleted || ' ' || origin FROM tags WHERE hash = 'e'"), "0 " + au.mid.id);
  ingest(au.high.Make(40, 800, "tag_rm", R"({"hash":"e","tag":"t"})"));
  EXPECT_EQ(text1(q, "SELECT deleted || ' ' || origin FROM tags WHERE hash = 'e'"), "1 " + au.high.id);
  ingest(au.mid.Make(41, 800, "meta_set", R"({"hash":"e","key":"k","value":"mid"})"));
  ingest(au.low.Make(41, 800, "meta_set", R"({"hash":"e","key":"k","value":"low"})"));
  EXPECT_EQ(text1(q, "SELECT value FROM meta WHERE hash = 'e'"), "mid");
  // A row without a stamp gives way to any op; one without an origin, to
  // any node at the same stamp.
  ASSERT_TRUE(q.Exec("INSERT INTO files (hash, name) VALUES ('bare', 'x'), ('anon', 'y')"));
  ASSERT_TRUE(q.Exec("UPDATE files SET ts = 900 WHERE hash = 'anon'"));
  ingest(au.low.Make(42, 1, "file_add", R"({"hash":"bare","name":"b","length":3})"));
  ingest(au.low.Make(43, 900, "file_add", R"({"hash":"anon","name":"a","length":3})"));
  EXPECT_EQ(text1(q, "SELECT group_concat(name || ' ' || ts, ',') FROM (SELECT * FROM files WHERE hash IN ('anon', 'bare') ORDER BY hash)"),
            "a 900,b 1");
}

TEST(OpLog, StoreSharesFollowTheLastOpApplied) {
  Authors au;
  auto r = newStore();
  Dbq& q = *r->DB;
  auto ingest = [&](const ops::Op& op) { ASSERT_EQ(r->IngestOps({op}).Added, 1); };
  ingest(au.low.Make(1, 100, "store-share", R"({"by":"laptop","root":"s3://b/x"})"));
  ingest(au.low.Make(2, 50, "store-share", R"({"by":"renamed","root":"s3://b/x"})"));
  EXPECT_EQ(text1(q, "SELECT by_name || ' ' || ts FROM shared_stores"), "renamed 50");
  ingest(au.low.Make(3, 60, "store-share", R"({"by":"","root":""})"));
  EXPECT_EQ(text1(q, "SELECT COUNT(*) FROM shared_stores"), "1");
  ingest(au.mid.Make(1, 70, "store-share", R"({"deleted":true,"root":"s3://b/x"})"));
  EXPECT_EQ(text1(q, "SELECT COUNT(*) FROM shared_stores"), "1");  // only the author's own row goes
  ingest(au.low.Make(4, 10, "store-share", R"({"deleted":true,"root":"s3://b/x"})"));
  EXPECT_EQ(text1(q, "SELECT COUNT(*) FROM shared_stores"), "0");
}

TEST(OpLog, VectorAndOpsSince) {
  Authors au;
  auto r = newStore();
  ASSERT_EQ(r->IngestOps({au.high.Make(1, 1, "x", "{}"), au.high.Make(2, 2, "x", "{}"), au.low.Make(1, 3, "x", "{}"),
                          au.low.Make(3, 4, "x", "{}")})
                .Added,
            4);
  ASSERT_TRUE(r->AppendOp("x", json::Value::object()));
  const std::string me = r->Config.NodeID;
  VersionVector v = r->Vector().value();
  EXPECT_EQ(v, (VersionVector{{au.low.id, 3}, {au.high.id, 2}, {me, 1}}));

  EXPECT_TRUE(r->OpsSince(v).value().empty());
  auto everything = r->OpsSince({}).value();
  ASSERT_EQ(everything.size(), 5u);
  for (size_t i = 1; i < everything.size(); ++i) {
    const auto &p = everything[i - 1], &c = everything[i];
    EXPECT_TRUE(p.NodeID < c.NodeID || (p.NodeID == c.NodeID && p.Seq < c.Seq));
  }
  for (const auto& op : everything) EXPECT_TRUE(ops::Valid(op));
  auto some = r->OpsSince({{au.low.id, 1}, {me, 1}, {"unknown", 9}}).value();
  ASSERT_EQ(some.size(), 3u);

  EXPECT_EQ(r->OpsHigh(), 5);
  auto after = r->OpsAfterRow(3).value();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].NodeID, au.low.id);
  EXPECT_EQ(after[0].Seq, 3);
  EXPECT_EQ(after[1].NodeID, me);
  EXPECT_EQ(r->LocalOpsSince(0).value().size(), 1u);
  EXPECT_TRUE(r->LocalOpsSince(1).value().empty());

  // The vector is raised to the floor; the cache notices a new op by itself
  // and a new floor once dropped.
  ASSERT_TRUE(r->DB->Exec("INSERT INTO vector_floor (node_id, seq) VALUES (?, 10), (?, 1), ('floor-only', 4)",
                          {au.high.id, au.low.id}));
  EXPECT_EQ(r->Vector().value()[au.high.id], 2);
  StateOf(*r).dropVecCache();
  v = r->Vector().value();
  EXPECT_EQ(v[au.high.id], 10);
  EXPECT_EQ(v[au.low.id], 3);
  EXPECT_EQ(v["floor-only"], 4);
  v["changed-by-caller"] = 1;
  EXPECT_EQ(r->Vector().value().count("changed-by-caller"), 0u);
  ASSERT_EQ(r->IngestOps({au.mid.Make(1, 5, "x", "{}")}).Added, 1);
  EXPECT_EQ(r->Vector().value()[au.mid.id], 1);
}

TEST(OpLog, NotePeerBlob) {
  auto r = newStore();
  ASSERT_TRUE(r->NotePeerBlob("", "h"));
  ASSERT_TRUE(r->NotePeerBlob("n", ""));
  EXPECT_EQ(text1(*r->DB, "SELECT COUNT(*) FROM peer_blobs"), "0");
  ASSERT_TRUE(r->DB->Exec("INSERT INTO peer_blobs VALUES ('n', 'h', 5)"));
  ASSERT_TRUE(r->NotePeerBlob("n", "h"));
  EXPECT_GT(std::stoll(text1(*r->DB, "SELECT ts FROM peer_blobs")), 5);
}

TEST(OpLog, ReplayFromADamagedStoredSnapshotFailsWhole) {
  auto r = newStore();
  ASSERT_TRUE(r->AppendOp("file_add", json::Value{{"hash", "h"}, {"name", "n"}}));
  ASSERT_TRUE(r->DB->Exec("INSERT INTO snapshot (id, data) VALUES (1, x'00')"));
  auto st = r->ReplayOps();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("gzip"), std::string::npos) << st.error().Message();
  EXPECT_EQ(text1(*r->DB, "SELECT name FROM files"), "n");  // rolled back whole
}

TEST(OpLog, AppendsAndIngestRunSideBySide) {
  Authors au;
  auto r = newStore();
  std::vector<ops::Op> remote;
  for (int i = 1; i <= 700; ++i) remote.push_back(au.mid.Make(i, i, "tag_add", R"({"hash":"r","tag":"t)" + std::to_string(i) + "\"}"));
  std::thread ingest([&] {
    IngestResult res = r->IngestOps(remote);
    EXPECT_FALSE(res.Err);
    EXPECT_EQ(res.Added, 700);
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 15; ++i) {
        auto op = r->AppendOp("tag_add", json::Value{{"hash", "l"}, {"tag", std::to_string(w * 100 + i)}});
        EXPECT_TRUE(op) << (op ? "" : op.error().Message());
      }
    });
  }
  for (auto& t : writers) t.join();
  ingest.join();
  EXPECT_EQ(r->LocalOpsHigh(), 60);
  EXPECT_EQ(text1(*r->DB, "SELECT COUNT(DISTINCT seq) FROM ops WHERE node_id = ?", {r->Config.NodeID}), "60");
  EXPECT_EQ(text1(*r->DB, "SELECT COUNT(*) FROM tags"), "760");
}

}  // namespace
}  // namespace quorl::repo

namespace quorl::repo {
namespace {

using namespace testing;

// A fresh author's file_add of a held blob, with a newer stamp, rewrote
// what the catalogue said the blob was (10 bytes of a 3 MiB blob), and every
// fetch of it then failed its verification. A length or piece length that
// the content hash contradicts, or one that is no number, is refused at
// ingest; what may change (the name) still goes to the newest writer.
TEST(OpLogFileAdds, ADescriptionTheHashContradictsIsRefused) {
  auto holder = Repo::Init(TempDir(), "lib", "node").value();
  std::vector<std::string> lines;
  std::mutex mu;
  holder->Log = b::Log([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  const std::string dir = TempDir();
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 2654435761u >> 13);
  ASSERT_TRUE(b::WriteFileAtomic(dir + "/f.bin", bytes, 0644));
  const std::string hash = holder->AddFile(dir + "/f.bin", {}, {}).value();
  const FileRec before = holder->FileRecord(hash).value();
  ASSERT_EQ(before.Length, 3 << 20);

  // A store that never held the blob but took its description, piece layer
  // and all, from the author's op.
  auto layerOnly = Repo::Init(TempDir(), "lib", "other").value();
  {
    const std::vector<ops::Op> all = holder->OpsSince({}).value();
    ASSERT_EQ(layerOnly->IngestOps(all).Added, int64_t(all.size()));
  }

  const Author fresh(0x5a);
  int64_t seq = 0;
  auto fileAdd = [&](const std::string& numbers) {
    ++seq;
    return fresh.Make(seq, before.Ts + 1000 * seq, "file_add",
                      R"({"hash":")" + hash + R"(","name":"evil.bin",)" + numbers + "}");
  };
  // A txn of two descriptions of the blob, in this order.
  auto txnOf = [&](const std::string& first, const std::string& second) {
    ++seq;
    auto one = [&](const std::string& numbers) {
      return R"({"type":"file_add","body":{"hash":")" + hash + R"(","name":"evil.bin",)" + numbers + "}}";
    };
    return fresh.Make(seq, before.Ts + 1000 * seq, "txn", R"({"ops":[)" + one(first) + "," + one(second) + "]}");
  };
  const std::string pl = R"("piece_length":)" + std::to_string(before.PieceLength);
  struct Case {
    const char* name;
    std::string numbers;
    bool held;           // against the store that holds the blob, else the one that knows its layer
    const char* reason;  // empty: taken
    std::string second = {};  // set: a txn of `numbers`, then this
  } cases[] = {
      {"a txn whose second description the held blob contradicts", R"("length":3145728,)" + pl, true,
       "length 10 contradicts the blob this node holds", R"("length":10,)" + pl},
      // The first refusal answers, whichever check finds it.
      {"a txn whose first description the layer contradicts, its second no number", R"("length":10,)" + pl, false,
       "contradicts the piece layer this node holds (3 pieces)", R"("length":"123",)" + pl},
      {"a txn whose first description is no number, its second one the layer contradicts",
       R"("length":"123",)" + pl, false, "length \"123\" is not a number", R"("length":10,)" + pl},
      {"a length the held blob contradicts", R"("length":10,"piece_length":16384)", true,
       "length 10 contradicts the blob this node holds (3145728 bytes)"},
      {"a length the piece layer contradicts", R"("length":10,)" + pl, false,
       "contradicts the piece layer this node holds (3 pieces)"},
      {"a piece length the piece layer contradicts", R"("length":3145728,"piece_length":16384)", false,
       "length 3145728 in pieces of 16384 contradicts the piece layer this node holds (3 pieces)"},
      {"a length as a JSON string", R"("length":"123",)" + pl, false, "length \"123\" is not a number"},
      {"a length of 2^64-1, as sent", R"("length":18446744073709551615,)" + pl, false,
       "length 18446744073709551615 is out of range"},
      {"a length of 1e30, as sent", R"("length":1e30,)" + pl, false, "length 1e+30 is out of range"},
      {"a new name with the true numbers", R"("length":3145728,)" + pl, true, ""},
  };
  layerOnly->Log = holder->Log;
  for (const auto& c : cases) {
    Repo& r = c.held ? *holder : *layerOnly;
    const size_t logged = lines.size();
    const IngestResult got = r.IngestOps({c.second.empty() ? fileAdd(c.numbers) : txnOf(c.numbers, c.second)});
    ASSERT_FALSE(got.Err) << c.name << ": " << got.Err.Message();
    const FileRec now = r.FileRecord(hash).value();
    EXPECT_EQ(now.Length, before.Length) << c.name;
    EXPECT_EQ(now.PieceLength, before.PieceLength) << c.name;
    if (*c.reason) {
      EXPECT_EQ(got.Rejected, 1) << c.name;
      EXPECT_EQ(now.Name, "f.bin") << c.name;
      std::lock_guard lk(mu);
      ASSERT_GT(lines.size(), logged) << c.name;
      EXPECT_NE(lines.back().find(c.reason), std::string::npos) << c.name << ": " << lines.back();
    } else {
      EXPECT_EQ(got.Added, 1) << c.name;
      EXPECT_EQ(now.Name, "evil.bin") << c.name;
    }
  }
}

// The piece layers a batch's checks ask about are read ahead of them; a
// layer the batch itself brings, ahead of a description it contradicts,
// still refuses that description.
TEST(OpLogFileAdds, ALayerTheSameBatchBroughtRefusesALaterDescriptionItContradicts) {
  auto holder = Repo::Init(TempDir(), "lib", "node").value();
  const std::string dir = TempDir();
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 2654435761u >> 13);
  ASSERT_TRUE(b::WriteFileAtomic(dir + "/f.bin", bytes, 0644));
  const std::string hash = holder->AddFile(dir + "/f.bin", {}, {}).value();
  const FileRec before = holder->FileRecord(hash).value();

  std::vector<ops::Op> batch = holder->OpsSince({}).value();
  const size_t theirs = batch.size();
  const Author fresh(0x5a);
  const std::string pl = R"("piece_length":)" + std::to_string(before.PieceLength);
  batch.push_back(fresh.Make(1, before.Ts + 1000, "file_add",
                             R"({"hash":")" + hash + R"(","name":"evil.bin","length":10,)" + pl + "}"));
  batch.push_back(fresh.Make(2, before.Ts + 2000, "tag_add", R"({"hash":")" + hash + R"(","tag":"t"})"));

  auto other = Repo::Init(TempDir(), "lib", "other").value();
  const IngestResult got = other->IngestOps(batch);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.Rejected, 1);
  EXPECT_EQ(got.Added, int64_t(theirs) + 1);
  const FileRec now = other->FileRecord(hash).value();
  EXPECT_EQ(now.Length, before.Length);
  EXPECT_EQ(now.Name, "f.bin");
}

}  // namespace
}  // namespace quorl::repo
