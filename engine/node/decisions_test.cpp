// The decisions in a running node: the warm-up at start, a stop that does
// not wait for a loading embedder, and the decision log written at stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/decisions/decisions.h"
#include "engine/decisions/internal.h"
#include "engine/docstore/docstore.h"
#include "engine/lake/lake_test_util.h"
#include "engine/node/node.h"
#include "engine/repo/repo_test_util.h"
#include "engine/sync/sync_test_util.h"

#include <nlohmann/json.hpp>

namespace quorl::node {
namespace {

namespace b = quorl::base;
namespace d = quorl::decisions;
using repo::testing::TempDir;
using sync::testing::Lines;

// Registered during static initialization, so it is in place before the tests run; googletest
// takes ownership of the environment, and nothing here deletes it.
const auto* const duckEnv =
    ::testing::AddGlobalTestEnvironment(new lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

// Library and name are fixed, so two starts on the same `dir` open the same library. The tests
// below rely on this to store decisions with one node and observe them with the next.
Config Quiet(const std::string& dir, const b::Log& log) {
  Config c;
  c.Dir = dir;
  c.Library = "lib";
  c.Name = "n";
  c.Listen = Off;
  c.API = Off;
  c.SyncEvery = b::Duration(-1);
  c.FollowEvery = b::Duration(-1);
  c.Log = log;
  return c;
}

// Embedders for the warm-up: each call waits while `hold` is set, then
// answers one vector per text. Shared, so a warm-up task that outlives a
// test still finds it.
struct Gate {
  // Guards `hold` and `entered`. The one condition variable serves waiters on either field, hence
  // notify_all at each change.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int entered = 0;
};

// Replaces the process-wide embedder lookup for its lifetime. Create it before the node whose
// warm-up it should catch; declared first, it is also destroyed after that node.
struct UseGate {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  UseGate() {
    // Captures the gate by shared pointer and not `this`, so a call still blocked when UseGate is
    // destroyed keeps a live mutex.
    d::arrivalEmbedder = [g = gate](std::string_view name) {
      d::Embedder e = d::embedderNamed(name);
      e.Batch = [g](const std::vector<std::string>& texts) -> b::Result<std::vector<d::Vector>> {
        std::unique_lock lock(g->mu);
        // Counted before the wait, so a held call is already visible to waitEntered; the wait then
        // gives up the mutex, which lets release take it.
        ++g->entered;
        g->cv.notify_all();
        g->cv.wait(lock, [&] { return !g->hold; });
        return std::vector<d::Vector>(texts.size(), d::Vector{1, 0});
      };
      return e;
    };
  }
  ~UseGate() {
    release();
    d::arrivalEmbedder = d::embedderNamed;
  }
  void release() {
    std::lock_guard lock(gate->mu);
    gate->hold = false;
    gate->cv.notify_all();
  }
  // False after 60 seconds. `entered` never falls, so calls made before this one count too.
  bool waitEntered(int n) {
    std::unique_lock lock(gate->mu);
    return gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->entered >= n; });
  }
};

d::Spec spec(const std::string& name, const std::string& embedder) {
  d::Spec s;
  s.ID = name;
  s.Type = "noul";
  s.Embedder = embedder;
  return s;
}

size_t decisionLines(const Lines& log) {
  size_t n = 0;
  std::istringstream in(log.All());
  for (std::string line; std::getline(in, line);) n += line.starts_with("decisions:");
  return n;
}

// Starts, stops and reports how long the stop took.
b::Duration stopTimed(std::unique_ptr<Node>& n) {
  // The stop is checked with EXPECT, so a failed one still yields a duration. The node is stopped
  // but not destroyed.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(n->Stop());
  return std::chrono::steady_clock::now() - t0;
}

TEST(NodeDecisions, ANewLibraryHasNothingToWarmOrFlush) {
  Lines log;
  auto n = Node::Start(Quiet(TempDir("plain"), log.Log()));
  ASSERT_TRUE(n) << n.error().Message();
  const auto took = stopTimed(*n);
  std::printf("stop of a node without decisions: %s\n", b::FormatDuration(took).c_str());
  EXPECT_EQ(decisionLines(log), 0u) << log.All();
}

TEST(NodeDecisions, WarmsEachEmbedderOnceAtStart) {
  const std::string dir = TempDir("warm");
  {
    // Stores the decisions with a first node that is gone before the gate is installed, so its own
    // calls are not gated.
    auto n = Node::Start(Quiet(dir, {}));
    ASSERT_TRUE(n) << n.error().Message();
    repo::Repo& r = *(*n)->Repo();
    for (const auto& s : {spec("a", ""), spec("b", "bge-small"), spec("p", "potion-32m"), spec("v", "node")})
      ASSERT_TRUE(d::Put(r, s));
    ASSERT_TRUE((*n)->Stop());
  }
  UseGate use;
  Lines log;
  auto n = Node::Start(Quiet(dir, log.Log()));
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_TRUE(log.WaitFor("decisions: potion-32m ready in ", std::chrono::seconds(60))) << log.All();
  // Checked without waiting: the bge-small line is expected to be there by the time potion-32m is
  // ready.
  EXPECT_TRUE(log.Has("decisions: bge-small ready in ")) << log.All();
  ASSERT_TRUE((*n)->Stop());
  // Four decisions, two lines: the empty embedder name and "node" add none of their own.
  EXPECT_EQ(decisionLines(log), 2u) << log.All();
}

TEST(NodeDecisions, StopDoesNotWaitForALoadingEmbedder) {
  const std::string dir = TempDir("slow");
  {
    auto n = Node::Start(Quiet(dir, {}));
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_TRUE(d::Put(*(*n)->Repo(), spec("a", "")));
    ASSERT_TRUE((*n)->Stop());
  }
  UseGate use;
  use.gate->hold = true;  // the embedder loads until released
  Lines log;
  auto n = Node::Start(Quiet(dir, log.Log()));
  ASSERT_TRUE(n) << n.error().Message();
  // Makes sure the warm-up is inside the embedder before the stop; otherwise the stop could come
  // first and prove nothing.
  ASSERT_TRUE(use.waitEntered(1));
  // The duration is only printed. The proof is that this returns at all, since the gate opens only
  // afterwards.
  const auto took = stopTimed(*n);
  std::printf("stop while an embedder loads: %s\n", b::FormatDuration(took).c_str());
  n->reset();  // the node and its store are gone; the warm-up still waits
  use.release();
  EXPECT_EQ(decisionLines(log), 0u) << log.All();
}

TEST(NodeDecisions, LogRecordsBufferedBeforeStopAreStored) {
  const std::string dir = TempDir("log");
  // A process-wide setting: 3600 * 1000 ms is one hour, far longer than the test runs.
  d::logEveryMs = 3600 * 1000;  // only the stop writes them
  d::Spec s = spec("spam", "");
  s.Log = "all";
  {
    auto n = Node::Start(Quiet(dir, {}));
    ASSERT_TRUE(n) << n.error().Message();
    d::Result res;
    res.Decision = "spam";
    res.Value = true;
    res.P = 0.9;
    res.Head = std::string(64, 'a');
    for (int i = 0; i < 3; ++i) d::logDecision((*n)->Repo(), s, res, "text " + std::to_string(i), "");
    ASSERT_TRUE((*n)->Stop());
  }
  d::logEveryMs = 1000;
  // A second node on the same directory reads the records back, so they must have reached the
  // store and not just the first node's buffer.
  auto n = Node::Start(Quiet(dir, {}));
  ASSERT_TRUE(n) << n.error().Message();
  // The collection name comes from the decision's ID. The null filter and zero limit are expected
  // to return all three records, one per logged text.
  auto docs = docstore::DocFind(*(*n)->Repo(), d::LogColl("spam"), nlohmann::json(), 0);
  ASSERT_TRUE(docs) << docs.error().Message();
  EXPECT_EQ(docs->size(), 3u);
  ASSERT_TRUE((*n)->Stop());
}

}  // namespace
}  // namespace quorl::node
