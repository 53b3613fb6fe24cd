// Test helpers of the channel hub: stores that know each other as peers,
// a hub per store, and a look at the hub's private state.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/channels/channels.h"
#include "engine/channels/internal.h"
#include "engine/docstore/docstore.h"
#include "engine/lake/lake_test_util.h"
#include "engine/sync/sync_test_util.h"

namespace quorl::channels {

// The hub's private state, for the tests that need to see it.
struct HubTesting {
  static base::Result<std::vector<Attachment>> Keep(Hub& h, std::vector<Attachment> list) {
    return h.keep(std::move(list));
  }
  static int64_t RingFrom(Hub& h, const std::string& c) {
    std::lock_guard lk(h.mu_);
    return h.countersLocked(c).ringFrom;
  }
  static std::pair<std::vector<Message>, bool> Recent(Hub& h, const std::string& c, int64_t after) {
    return h.recent(c, after);
  }
  // The recorder writes only when flushed (or stopped), so that what the
  // test settles lands in one batch however slow the machine.
  static void HoldUntilFlushed(Hub& h) {
    std::lock_guard lk(h.recMu_);
    h.quiet_ = h.hold_ = std::chrono::hours(1);
  }
  // Delivery without pushes: collection alone moves the mail.
  static void NoPush(Hub& h, bool off) { h.noPush_ = off; }
  static int64_t Pulled(Hub& h, const std::string& c, const std::string& peer) { return h.pulled(c, peer); }
  // The collections written behind the journal, now.
  // The next `n` namings of kept files fail.
  static void FailNames(Hub& h, int n) { h.failNames_ = n; }
  static void Drain(Hub& h) {
    auto st = h.journal_->Drain();
    EXPECT_TRUE(st) << st.error().Message();
  }
  // The journal keeps what it gathers until drained or stopped.
  static void HoldJournal(Hub& h) { h.journal_->Hold(std::chrono::hours(1), std::chrono::hours(1)); }
  static size_t Journaled(Hub& h) { return h.journal_->Waiting(); }
  // `p` as the running push task, its thread the test's own.
  static void Running(Hub& h, Pusher* p) {
    std::lock_guard lk(h.pushMu_);
    h.pusher_ = p;
  }
  static void SetPendingLimit(Hub& h, size_t n) {
    std::lock_guard lk(h.mu_);
    h.pendingLimit_ = n;
  }
};

namespace testing {

namespace b = quorl::base;
using sync::testing::Store;

inline const auto* const duckEnv =
    ::testing::AddGlobalTestEnvironment(new lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

// A store named `name` and its hub; `Knows` records another node as a
// known peer under its name.
struct Node {
  Store st;
  std::shared_ptr<Hub> hub;

  explicit Node(const std::string& name) : st(Store::New(name)) { hub = Hub::New(st.R); }
  Node(const std::string& name, base::Log log) : st(Store::New(name)) { hub = Hub::New(st.R, std::move(log)); }
  std::string ID() const { return st.ID(); }
  std::string Name() const { return st.R->Config.NodeName; }
  void Knows(const Node& other) {
    repo::PeerInfo p;
    p.NodeID = other.ID();
    p.Name = other.Name();
    p.Host = "127.0.0.1";
    p.Port = 1;
    auto st2 = st.R->RememberPeer(p);
    ASSERT_TRUE(st2) << st2.error().Message();
  }
  Hub& H() { return *hub; }
  repo::Repo& R() { return *st.R; }
};

// What a push carries from `from` to `to` on a channel: the pending batch
// for `to` through the wire text.
inline std::vector<Message> Wire(Node& from, const Node& to, const std::string& channel) {
  auto batch = from.H().load(channel, from.H().pendingFor(channel, to.ID(), 0));
  auto back = DecodeMessages(EncodeMessages(batch));
  EXPECT_TRUE(back) << back.error().Message();
  return back ? *back : std::vector<Message>{};
}

inline std::vector<nlohmann::json> Docs(repo::Repo& r, const std::string& coll) {
  std::vector<nlohmann::json> out;
  auto got = docstore::DocFind(r, coll, nlohmann::json::object(), 0);
  EXPECT_TRUE(got) << got.error().Message();
  if (got)
    for (const auto& t : *got) out.push_back(nlohmann::json::parse(t));
  return out;
}

// A mailbox as it stands once the journal is written into it.
inline std::vector<nlohmann::json> Docs(Node& n, const std::string& coll) {
  HubTesting::Drain(n.H());
  return Docs(n.R(), coll);
}

// Makes the collection refuse this node's writes (a primary elsewhere), and
// lets them through again. The policy document is written directly: the
// refusal covers the collection's own policy setter too.
inline void SetPrimary(repo::Repo& r, const std::string& coll, const std::string& node) {
  nlohmann::json doc = {{"_id", docstore::CollectionName(coll) + "|primary"},
                        {"coll", docstore::CollectionName(coll)},
                        {"key", "primary"},
                        {"value", node.empty() ? nlohmann::json() : nlohmann::json{{"node", node}}},
                        {"cleared", node.empty()}};
  auto put = docstore::DocPut(r, docstore::kPolicyCollection, {doc});
  ASSERT_TRUE(put) << put.error().Message();
}

// Base64 of n bytes of one letter, and the bytes' digest.
inline Attachment Bytes(const std::string& name, size_t n, char fill = 'x') {
  const std::string data(n, fill);
  Attachment a;
  a.Name = name;
  a.Data = b::Base64Encode(b::AsBytes(data));
  return a;
}

inline size_t FilesIn(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace testing
}  // namespace quorl::channels
