/*
 * Runs real nodes inside the test process: a Config is changed in one or two settings, the node is
 * started, and what happened is read from its accessors, its captured log lines, its in-process
 * console handler and its store. The shared base configuration turns both loops off, so tests that
 * compare two stores decide themselves when a sync pass runs. Two nodes meet either through a
 * PeerInfo written into a store by hand or through an invite link, and agreement is then judged by
 * version vectors or file names. Tests that join by link share a fixture that puts process-wide
 * settings back. The console tests at the end read /proc and call curl, so they need Linux and
 * that tool.
 */
#include "engine/base/env_test_util.h"
#include "engine/node/node.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>

#include "engine/invite/invite.h"
#include "engine/logring/logring.h"
#include "engine/stun/stun.h"
#include "engine/repo/repo_test_util.h"
#include "engine/sync/sync_test_util.h"

namespace quorl::node {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using repo::testing::TempDir;
using sync::testing::Lines;

// A node of a new library "lib" in a fresh directory, listening on a port
// the system chooses, with no loops and no API.
Config Quiet(const std::string& dir, const b::Log& log) {
  Config c;
  c.Dir = dir;
  c.Library = "lib";
  c.Name = "n";
  c.Listen = Auto;
  c.API = Off;
  // A negative period means no loop. Leaving it at 0 would select the default period, and passes
  // could then run between a test's own steps.
  c.SyncEvery = b::Duration(-1);
  c.FollowEvery = b::Duration(-1);
  c.Log = log;
  return c;
}

using EnvVar = quorl::base::testing::ScopedEnv;

// Each row changes one setting or the environment and names the outcomes to expect. With NoTCP,
// for example, the server exists and Tune has run, but Port() is 0, so the start line must read
// "sync off".
TEST(EngineNode, StartEdgeCases) {
  struct Row {
    std::string name;
    std::function<void(Config&)> set;
    const char* wireTLS;  // QUORL_WIRE_TLS, or none
    bool server;          // a sync server was built
    bool tuned;
    bool listening;
    bool channels;  // the node keeps a channel hub
  };
  // Only the first row has no server, and so it is also the only one where Tune is not called. Its
  // channel hub is still expected, because the hub depends on the keys, QUORL_WIRE_TLS and
  // NoChannels and not on Listen.
  const std::vector<Row> rows = {
      {"listen off", [](Config& c) { c.Listen = Off; }, nullptr, false, false, false, true},
      {"no tcp", [](Config& c) { c.NoTCP = true; }, nullptr, true, true, false, true},
      {"port 0", [](Config&) {}, nullptr, true, true, true, true},
      {"negative port counts as 0", [](Config& c) { c.Listen = -7; }, nullptr, true, true, true, true},
      {"wire tls 0: no channels", [](Config&) {}, "0", true, true, true, false},
      {"wire tls 1 leaves channels on", [](Config&) {}, "1", true, true, true, true},
      {"channels off", [](Config& c) { c.NoChannels = true; }, nullptr, true, true, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Must be in place before Start, which decides there whether to make a hub. Being declared
    // before the node, it is also destroyed after it, so the setting holds for the node's whole
    // life.
    EnvVar env("QUORL_WIRE_TLS", row.wireTLS);
    Lines log;
    Config c = Quiet(TempDir("edge"), log.Log());
    bool tuned = false;
    c.Tune = [&](sync::Server&) { tuned = true; };
    row.set(c);
    auto n = Node::Start(c);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ((*n)->Server() != nullptr, row.server);
    EXPECT_EQ(tuned, row.tuned);
    EXPECT_EQ((*n)->Port() > 0, row.listening);
    EXPECT_EQ((*n)->Addr(), "");
    // The expected text is built from Port(), which ties the log line to the accessor: if the
    // system chose 40123, the line must say "sync 40123".
    const std::string sync = row.listening ? std::to_string((*n)->Port()) : "off";
    EXPECT_TRUE(log.Has(b::Sprintf("node n of library \"lib\" is up (sync %s, api off)", sync))) << log.All();
    EXPECT_EQ((*n)->Channels() != nullptr, row.channels);
    // A library with its keys has nothing to say about channels at start.
    EXPECT_FALSE(log.Has("channels")) << log.All();
    // The console answers in process even when it does not listen.
    EXPECT_EQ((*n)->API()(ui::InRequest{"GET", "/api/status"}).Status, 200);
    EXPECT_TRUE((*n)->Stop());
    EXPECT_TRUE((*n)->Stop()) << "a second Stop does nothing";
  }
}

// The node's lines reach the process's log ring whether or not the embedder
// listens, and still reach the embedder's own log.
TEST(EngineNode, LinesReachTheLogRing) {
  auto ringHas = [](uint64_t cursor, const std::string& text) {
    for (const auto& l : logring::Default().Since(cursor, 0).Lines)
      if (l.Text == text) return true;
    return false;
  };
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "with a log of its own" : "without a log");
    // The ring belongs to the process and already holds lines of earlier nodes, and the second
    // round logs exactly the same "is up" text as the first. Searching only from a cursor taken
    // before Start keeps an old line from passing for the new one.
    const uint64_t cursor = logring::Default().Since(0, 1).Next;
    Lines log;
    Config c = Quiet(TempDir("ring"), own ? log.Log() : b::Log());
    c.Listen = Off;
    auto n = Node::Start(c);
    ASSERT_TRUE(n) << n.error().Message();
    const std::string up = "node n of library \"lib\" is up (sync off, api off)";
    EXPECT_TRUE(ringHas(cursor, up));
    // In the second round the captured log was never handed to the node, so the line must be
    // missing there while the ring still has it.
    EXPECT_EQ(log.Has(up), own) << log.All();
    EXPECT_TRUE((*n)->Stop());
  }
}

TEST(EngineNode, StartFailures) {
  const std::string busyDir = TempDir("busy");
  auto holder = Node::Start(Quiet(busyDir, {}));
  ASSERT_TRUE(holder);
  // The holder runs until the test ends, so this port stays occupied both for the "port taken" row
  // and for the reopening check after the loop.
  const int64_t taken = (*holder)->Port();

  const std::string fresh = TempDir("fresh");
  struct Row {
    std::string name;
    std::function<void(Config&)> set;
    std::string want;
  };
  // The rows start from a configuration that would work and break one thing. The first clears Dir
  // but keeps Library, which shows that a library name alone is not enough. Two of the expected
  // texts end in ": " because what follows comes from the wrapped failure, hence the prefix
  // comparison below.
  const std::vector<Row> rows = {
      {"no dir, no repo", [](Config& c) { c.Dir.clear(); }, "node.Start: Dir or Repo is required"},
      {"no library", [&](Config& c) { c.Dir = fresh + "/empty", c.Library.clear(); },
       "node.Start: " + fresh + "/empty holds no library yet: set Library to make one, or Join to join one"},
      {"bad link", [](Config& c) { c.Library.clear(), c.Join = "http://x"; }, "node.Start: Join: "},
      {"port taken", [&](Config& c) { c.Listen = taken; },
       b::Sprintf("node.Start: the sync server could not listen on port %d: ", taken)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Config c = Quiet(TempDir("fail"), {});
    row.set(c);
    auto n = Node::Start(c);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Message().starts_with(row.want)) << n.error().Message();
  }
  // A failed listen closed the store it opened: it opens again.
  Config again = Quiet(TempDir("reopen"), {});
  again.Listen = taken;
  ASSERT_FALSE(Node::Start(again));
  // The store is made before the server tries to listen, so the failed start leaves a library on
  // disk. Opening it directly shows that it is there and that the failed node no longer holds it.
  auto r = repo::Repo::Open(again.Dir);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE((*r)->Close());
}

// Followed tables and Replicate are the lake's: the follow list lands in the
// store's follow.json, and a second node fetches a table's members from the
// first over the wire.
TEST(EngineNode, ReplicateFetchesATablesMembersAndFollowingIsRecorded) {
  Config ac = Quiet(TempDir("a"), {});
  // The list is taken up by Start itself, even with the follow loop off, so follow.json can be
  // read as soon as Start returns.
  ac.Follow = {"nums", "main.other"};
  auto a = Node::Start(ac);
  ASSERT_TRUE(a) << a.error().Message();
  repo::Repo& ar = *(*a)->Repo();
  auto list = b::ReadFile(ar.Root + "/follow.json");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_NE(list->find("\"nums\""), std::string::npos) << *list;

  std::vector<std::string> members;
  // Two different contents, so that the table has two separate members for the other node to lack.
  for (const std::string data : {"first member", "second member"}) {
    const std::string path = TempDir("src") + "/m";
    ASSERT_TRUE(b::WriteFileAtomic(path, data));
    auto h = ar.AddFile(path, {}, {});
    ASSERT_TRUE(h) << h.error().Message();
    members.push_back(*h);
  }
  repo::TableEntry e;
  e.Name = "nums.table";
  e.Members = members;
  ASSERT_TRUE(ar.CommitTables({e}));

  auto bn = Node::Start(Quiet(TempDir("b"), {}));
  ASSERT_TRUE(bn);
  repo::Repo& br = *(*bn)->Repo();
  repo::PeerInfo p;
  p.NodeID = ar.Config.NodeID;
  p.Name = "a";
  p.Host = "127.0.0.1";
  p.Port = (*a)->Port();
  p.WireTls = 1;
  ASSERT_TRUE(br.RememberPeer(p));
  (*bn)->Sync();
  // Replicate looks the table up in b's own store, so b must first have learnt of it from the sync
  // pass. Equal vectors confirm that before anything is fetched.
  ASSERT_EQ(br.Vector().value(), ar.Vector().value());

  auto got = (*bn)->Replicate("nums");
  ASSERT_TRUE(got) << got.error().Message();
  // Two fetched out of two missing: the sync pass brought the table's entry but not the bytes of
  // its members.
  EXPECT_EQ(*got, std::make_pair(int64_t{2}, int64_t{2}));
  for (const auto& m : members) EXPECT_TRUE(br.HasBlob(m)) << m;
  // The full stored name works as well as the short "nums". Both members are present by now, so
  // nothing is missing and nothing is fetched.
  auto again = (*bn)->Replicate("nums.table");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, std::make_pair(int64_t{0}, int64_t{0}));

  // The console's "replicate here" is the same fetch.
  const std::string path = TempDir("src") + "/m";
  ASSERT_TRUE(b::WriteFileAtomic(path, "third member"));
  auto third = ar.AddFile(path, {}, {});
  ASSERT_TRUE(third) << third.error().Message();
  // The entry is committed again under the same name with three members. b already has two of
  // them, which is why the console must report "1 of 1" and not "3 of 3".
  e.Members->push_back(*third);
  ASSERT_TRUE(ar.CommitTables({e}));
  (*bn)->Sync();
  ui::InRequest in;
  in.Method = "POST";
  in.Target = "/api/table/replicate";
  in.Headers = {{"Content-Type", "application/json"}};
  in.Body = R"({"table":"nums"})";
  ui::Answer answer = (*bn)->API()(in);
  EXPECT_EQ(answer.Body, R"({"msg":"replicated nums: 1 of 1 missing member(s) fetched"})");
  EXPECT_TRUE(br.HasBlob(*third));

  // Its query box runs across nodes through distributed SQL's own run.
  in.Target = "/api/sql";
  in.Body = R"({"query":"select 1 AS a","scatter":true})";
  const std::string scattered = (*bn)->API()(in).Body;
  // Checks the wiring only: the console must have been given something to run a scattered query
  // with. The query's result is not examined.
  EXPECT_EQ(scattered.find("no scatter runner"), std::string::npos) << scattered;
}

TEST(EngineNode, ExistingStoreIgnoresLinkAndGivenStoreStaysOpen) {
  const std::string dir = TempDir("exists");
  {
    // Made and closed in a scope of its own, so the store is no longer open here when Start opens
    // the directory.
    auto made = repo::Repo::Init(dir, "mine", "me");
    ASSERT_TRUE(made);
    ASSERT_TRUE((*made)->Close());
  }
  Config c = Quiet(dir, {});
  c.Library.clear();
  // This text could not be parsed as a link, so a successful start shows that Join is not looked
  // at once Dir holds a store. Library is cleared as well, so the name "mine" can only come from
  // that store.
  c.Join = "not even a link";
  auto n = Node::Start(c);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ((*n)->Repo()->Config.Library, "mine");
  EXPECT_TRUE((*n)->Stop());

  auto store = repo::Repo::Open(dir);
  ASSERT_TRUE(store);
  // Dir is empty while Library is still "lib". Without the given store this would fail, so Start
  // must take Repo before it looks at either.
  Config given = Quiet("", {});
  given.Repo = *store;
  auto m = Node::Start(given);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE((*m)->Stop());
  // Still open for its owner.
  EXPECT_TRUE((*store)->AppendOp("tag_add", {{"hash", std::string(64, 'a')}, {"tag", "t"}}));
  EXPECT_TRUE((*store)->Close());
}

// Two nodes; a knows b as a peer. Sync without a loop converges with it.
TEST(EngineNode, SyncPassConvergesWithKnownPeers) {
  Lines alog;
  Config ac = Quiet(TempDir("a"), alog.Log());
  ac.Converge = true;
  auto a = Node::Start(ac);
  ASSERT_TRUE(a);
  auto bn = Node::Start(Quiet(TempDir("b"), {}));
  ASSERT_TRUE(bn);
  repo::Repo& br = *(*bn)->Repo();
  sync::testing::AppendOps(br, 300, "b");
  // A store with a history of its own takes ops, not a snapshot.
  sync::testing::AppendOps(*(*a)->Repo(), 1, "a");

  repo::PeerInfo p;
  p.NodeID = br.Config.NodeID;
  p.Name = "b";
  p.Host = "127.0.0.1";
  p.Port = (*bn)->Port();
  p.WireTls = 1;
  ASSERT_TRUE((*a)->Repo()->RememberPeer(p));
  (*a)->Sync();
  EXPECT_EQ((*a)->Repo()->Vector().value(), br.Vector().value()) << alog.All();
  // Only a runs a pass, yet both stores end up equal, because a round carries ops both ways: a's
  // single op goes out and b's 300 come in.
  EXPECT_TRUE(alog.Has(b::Sprintf("sync 127.0.0.1:%d: sent 1, got 300", p.Port))) << alog.All();

  // A peer recorded under another id at that address: b answers, and the
  // pass says who answered instead.
  repo::PeerInfo wrong = p;
  wrong.NodeID = std::string(64, 'c');
  wrong.Name = "impostor";
  wrong.WireTls = -1;
  // The correct entry has to go first, or the pass would also sync with b under its real id and
  // the log would show both outcomes. The message shortens ids to ten characters, so 64 times "c"
  // appears as ten.
  ASSERT_TRUE((*a)->Repo()->ForgetPeer(p.NodeID));
  ASSERT_TRUE((*a)->Repo()->RememberPeer(wrong));
  (*a)->Sync();
  EXPECT_TRUE(alog.Has(b::Sprintf("sync with impostor: answered by a different node (%s\u2026 not cccccccccc\u2026)",
                                  p.NodeID.substr(0, 10))))
      << alog.All();

  // A peer without a port is skipped.
  const size_t before = alog.Size();
  // Both entries this test recorded are now forgotten, so the pass has neither of them to try and
  // must not add a line to the log.
  ASSERT_TRUE((*a)->Repo()->ForgetPeer(wrong.NodeID));
  (*a)->Sync();
  EXPECT_EQ(alog.Size(), before);
}

// The loop's first pass comes one period after the start.
TEST(EngineNode, SyncLoopTicks) {
  auto bn = Node::Start(Quiet(TempDir("b"), {}));
  ASSERT_TRUE(bn);
  sync::testing::AppendOps(*(*bn)->Repo(), 3, "b");
  Lines alog;
  Config ac = Quiet(TempDir("a"), alog.Log());
  ac.SyncEvery = 50ms;
  auto a = Node::Start(ac);
  ASSERT_TRUE(a);
  // Appended before the peer is remembered, so no pass can reach b while a has no history. Such a
  // pass could bring a snapshot, and the "got 3" awaited below counts ops.
  sync::testing::AppendOps(*(*a)->Repo(), 1, "a");
  repo::PeerInfo p;
  p.NodeID = (*bn)->Repo()->Config.NodeID;
  p.Name = "b";
  p.Host = "127.0.0.1";
  p.Port = (*bn)->Port();
  p.WireTls = 1;
  // The loop is already running at this point. It finds the peer because the known peers are
  // looked up at each pass and not once at the start.
  ASSERT_TRUE((*a)->Repo()->RememberPeer(p));
  EXPECT_TRUE(alog.WaitFor("got 3", 20s)) << alog.All();
  EXPECT_TRUE((*a)->Stop());
  EXPECT_TRUE((*bn)->Stop());
}

// Joins ask no STUN server and take any free UDP port; the sync layer's
// process-wide settings are put back afterwards.
class NodeJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    invite::JoinSettings s;
    s.ListenPort = 0;
    invite::SetJoinSettings(s);
    stun::SetDefaultServers({});
  }
  void TearDown() override {
    invite::SetJoinSettings(savedJoin);
    stun::SetDefaultServers(savedStun);
    sync::SetSettings(savedSync);
    sync::SetTransport(savedTransport);
  }
  // These members are initialised when the fixture object is built, before SetUp runs, so they
  // hold the values from before the test changed anything. GoogleTest builds a new object for each
  // test and runs TearDown even after a failed ASSERT.
  const invite::JoinSettings savedJoin = invite::CurrentJoinSettings();
  const std::vector<std::string> savedStun = stun::DefaultServers();
  const sync::Settings savedSync = sync::CurrentSettings();
  const sync::Transport savedTransport = sync::CurrentTransport();
};

// Reduces a store to the set of its file names, so two stores can be compared whatever order their
// lists come in.
std::set<std::string> fileNames(repo::Repo& r) {
  std::set<std::string> out;
  const auto files = r.ListFiles(false).value();
  for (const auto& f : files) out.insert(f.Name);
  return out;
}

TEST_F(NodeJoin, ANodeStartedWithALinkJoinsTheInvitingNode) {
  auto a = Node::Start(Quiet(TempDir("inviter"), {}));
  ASSERT_TRUE(a) << a.error().Message();
  sync::testing::AppendOps(*(*a)->Repo(), 20, "a");
  const std::string link = (*a)->Invite("127.0.0.1:" + std::to_string((*a)->Port())).value();

  Lines blog;
  Config bc = Quiet(TempDir("joiner") + "/lib", blog.Log());
  bc.Library.clear();
  bc.Name = "b";
  bc.Join = link;
  auto bn = Node::Start(bc);
  ASSERT_TRUE(bn) << bn.error().Message() << "\n" << blog.All();
  EXPECT_TRUE(blog.Has("initialised library \"lib\" here as node b")) << blog.All();
  EXPECT_TRUE(blog.Has("node b of library \"lib\" is up")) << blog.All();
  repo::Repo& b = *(*bn)->Repo();
  // No loop runs and Sync has not been called yet, so the files can only have come with the join
  // inside Start.
  EXPECT_EQ(fileNames(b), fileNames(*(*a)->Repo()));
  const auto known = b.KnownPeers(0).value();
  ASSERT_EQ(known.size(), 1u);
  // The record the join leaves must carry the id, host and port of the inviter. The later Sync
  // call depends on it, having no other way to find a.
  EXPECT_EQ(known[0].NodeID, (*a)->Repo()->Config.NodeID);
  EXPECT_EQ(known[0].Host, "127.0.0.1");
  EXPECT_EQ(known[0].Port, (*a)->Port());

  // Its own sync pass reaches the inviter afterwards.
  sync::testing::AppendOps(*(*a)->Repo(), 4, "later");
  (*bn)->Sync();
  EXPECT_EQ(fileNames(b), fileNames(*(*a)->Repo()));
  // The transport is shared by the whole process. A dialler left behind would send later syncs
  // through an endpoint that ended with the join.
  EXPECT_FALSE(sync::CurrentTransport().QuicDial) << "the join's dialler went with it";
  EXPECT_TRUE((*bn)->Stop());
  EXPECT_TRUE((*a)->Stop());
}

// The console's manual sync of every known peer: the answer's body.
std::string syncAll(Node& n) {
  // Returns the body without its status, so callers look for a filled "synced" list and for the
  // absence of "error".
  ui::InRequest in;
  in.Method = "POST";
  in.Target = "/api/sync";
  in.Headers = {{"Content-Type", "application/json"}};
  in.Body = "{}";
  return n.API()(in).Body;
}

TEST_F(NodeJoin, TheInviterRecordsTheJoinerAtItsWirePortAndBothSyncByTheConsole) {
  // The join's QUIC endpoint on a UDP port of its own: it is never the
  // port the joiner is dialled at.
  auto a = Node::Start(Quiet(TempDir("inviter"), {}));
  ASSERT_TRUE(a) << a.error().Message();
  repo::Repo& ar = *(*a)->Repo();
  sync::testing::AppendOps(ar, 5, "a");
  const std::string link = (*a)->Invite("127.0.0.1:" + std::to_string((*a)->Port())).value();

  Lines blog;
  const std::string dir = TempDir("joiner") + "/lib";
  Config bc = Quiet(dir, blog.Log());
  bc.Library.clear();
  bc.Name = "b";
  bc.Join = link;
  auto bn = Node::Start(bc);
  ASSERT_TRUE(bn) << bn.error().Message() << "\n" << blog.All();
  repo::Repo& br = *(*bn)->Repo();
  // A copy and not a reference into br, because joiner() is called again after the first joining
  // node and its store object are gone.
  const std::string id = br.Config.NodeID;
  // Reads the inviter's store afresh on each call, which lets the last check see the port change.
  // The result is empty when the joiner is not recorded, so the test asserts on it once before
  // dereferencing.
  const auto joiner = [&] {
    std::optional<repo::PeerInfo> out;
    const auto known = ar.KnownPeers(0);
    EXPECT_TRUE(known);
    for (const auto& p : known.value_or(std::vector<repo::PeerInfo>{}))
      if (p.NodeID == id) out = p;
    return out;
  };
  ASSERT_TRUE(joiner()) << "the inviter never recorded the joiner";
  EXPECT_EQ(joiner()->Host, "127.0.0.1");
  EXPECT_EQ(joiner()->Port, (*bn)->Port());

  // Each side's console syncs the other.
  sync::testing::AppendOps(ar, 3, "from-a");
  sync::testing::AppendOps(br, 2, "from-b");
  const std::string fromA = syncAll(**a);
  EXPECT_NE(fromA.find("\"synced\":[{\"host\":\"127.0.0.1\""), std::string::npos) << fromA;
  EXPECT_EQ(fromA.find("error"), std::string::npos) << fromA;
  EXPECT_EQ(fileNames(br), fileNames(ar));
  sync::testing::AppendOps(br, 1, "again-b");
  const std::string fromB = syncAll(**bn);
  EXPECT_NE(fromB.find("\"synced\":[{\"host\":\"127.0.0.1\""), std::string::npos) << fromB;
  EXPECT_EQ(fromB.find("error"), std::string::npos) << fromB;
  EXPECT_EQ(fileNames(br), fileNames(ar));

  // Started again on another port, the joiner's next hello names it, and
  // the inviter's console finds it there.
  const int64_t before = (*bn)->Port();
  EXPECT_TRUE((*bn)->Stop());
  // Releases the node before its directory is opened again. br refers to that node's store, so
  // from here on the store is reached through restarted.
  bn->reset();
  Config again = Quiet(dir, blog.Log());
  again.Library.clear();
  auto restarted = Node::Start(again);
  ASSERT_TRUE(restarted) << restarted.error().Message();
  // The system picks both ports. If they were equal, the checks below could not tell an updated
  // record from the old one.
  ASSERT_NE((*restarted)->Port(), before);
  sync::testing::AppendOps(*(*restarted)->Repo(), 1, "moved");
  (*restarted)->Sync();
  // This comes after the restarted node's own pass on purpose. Until that pass has told a the new
  // port, a's console would still dial the old one.
  sync::testing::AppendOps(ar, 1, "to-moved");
  const std::string moved = syncAll(**a);
  EXPECT_NE(moved.find("\"synced\":[{\"host\":\"127.0.0.1\""), std::string::npos) << moved;
  EXPECT_EQ(moved.find("error"), std::string::npos) << moved;
  EXPECT_EQ(joiner()->Port, (*restarted)->Port());
  EXPECT_EQ(fileNames(*(*restarted)->Repo()), fileNames(ar));
  EXPECT_TRUE((*restarted)->Stop());
  EXPECT_TRUE((*a)->Stop());
}

TEST_F(NodeJoin, AJoinAnsweredByAnotherNodeLeavesNoLibrary) {
  // The server presents 64 times "e" as its id, while the link below carries the store's real id.
  // The join must notice the difference and give up.
  sync::testing::Node liar("inviter", true, [](sync::Server& s) { s.Identity.NodeID = std::string(64, 'e'); });
  const std::string link = invite::FormatMeet("127.0.0.1", liar.Port(), "lib", liar.st.ID(), "", "5ec2e7", {});
  const std::string dir = TempDir("joiner") + "/lib";
  Config c = Quiet(dir, {});
  c.Library.clear();
  c.Join = link;
  auto n = Node::Start(c);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "node.Start: joining \"lib\": the node that answered is not the one in the link");
  EXPECT_FALSE(fs::exists(fs::path(dir) / ".quorl"));
  // So a second start with the link joins again rather than opening an
  // empty library.
  c.Join.clear();
  // Join and Library are both empty now, so the answer shows what is on disk: had the failed join
  // left a store, Start would open it and succeed.
  auto again = Node::Start(c);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().ends_with("holds no library yet: set Library to make one, or Join to join one"))
      << again.error().Message();
}

}  // namespace
}  // namespace quorl::node

namespace quorl::node {
namespace {

// Counts the process's open descriptors whose /proc link reads like "socket:[4711]"; files, pipes
// and the directory being listed do not match. A descriptor that closes during the walk gives an
// error code and is skipped.
int socketCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// Runs a shell command and returns what it printed.
std::string run(const std::string& cmd) {
  // Gives back standard output only. The exit status is dropped, and a command that could not be
  // started yields an empty string, so callers compare the printed text.
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

TEST(EngineNode, ConsoleOffOpensNoSocketAndOnServesTheConsole) {
  {
    // Compared as a difference, because the test process may already hold sockets that have
    // nothing to do with this node.
    const int before = socketCount();
    Config c = Quiet(TempDir("off"), b::Log());
    c.Listen = Off;
    auto n = Node::Start(c);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(socketCount(), before) << "the password safe's node opens no socket";
    EXPECT_EQ((*n)->Addr(), "");
    EXPECT_TRUE((*n)->Stop());
  }

  Lines log;
  const std::string dir = TempDir("on");
  Config c = Quiet(dir, log.Log());
  c.API = Auto;
  bool tuned = false;
  // Start has filled these fields before it calls the hook. The positive WirePort also shows that
  // the sync server is already listening when the console is being tuned.
  c.TuneAPI = [&](APIServer& s) {
    tuned = true;
    EXPECT_TRUE(s.Repo);
    EXPECT_GT(s.WirePort, 0);
    EXPECT_EQ(s.Library, "lib");
    EXPECT_EQ(s.Identity.NodeID, s.Repo->Config.NodeID);
    EXPECT_EQ(s.Identity.NodeName, "n");
    EXPECT_EQ(s.Identity.KeyHolder, !s.Repo->EncryptionKey().empty());
    EXPECT_EQ(s.Identity.Invite, "") << "a running node presents no invitation";
  };
  auto n = Node::Start(c);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_TRUE(tuned);
  const int64_t port = (*n)->APIServer().Port();
  ASSERT_GT(port, 0);
  EXPECT_EQ((*n)->Addr(), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(log.Has(b::Sprintf("node n of library \"lib\" is up (sync %d, api %d)", (*n)->Port(), port)))
      << log.All();
  EXPECT_TRUE(log.Has(b::Sprintf("ui: http://127.0.0.1:%d/", port))) << log.All();
  const std::string url = (*n)->Addr() + "/api/status";
  // Prints just the HTTP status code. The --noproxy option keeps a proxy set in the environment
  // from answering instead of the node.
  EXPECT_EQ(run("curl -s --noproxy '*' -o /dev/null -w '%{http_code}' " + url), "200");
  auto state = b::ReadFile(dir + "/.quorl/node-state.json");
  ASSERT_TRUE(state);
  EXPECT_NE(state->find("\"ui\":\"" + (*n)->Addr() + "\""), std::string::npos) << *state;
  EXPECT_TRUE((*n)->Stop());
  // curl prints 000 when it gets no HTTP response at all, which is what a closed port gives.
  EXPECT_EQ(run("curl -s --noproxy '*' -o /dev/null -w '%{http_code}' " + url), "000") << "no longer listening";
}

TEST(EngineNode, AConsoleThatCannotListenFailsTheStart) {
  Config first = Quiet(TempDir("first"), b::Log());
  first.API = Auto;
  auto a = Node::Start(first);
  ASSERT_TRUE(a) << a.error().Message();
  Config second = Quiet(TempDir("second"), b::Log());
  // Only the console's port collides. The second node's sync server still takes a port the system
  // chooses, so the failure has to come from the console.
  second.API = (*a)->APIServer().Port();
  auto n = Node::Start(second);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Message().starts_with(b::Sprintf("node.Start: the API could not listen on 127.0.0.1:%d: ",
                                                         second.API)))
      << n.error().Message();
}

#ifdef QUORL_CONSOLE_HARNESS
// Runs the harness as a child with pipes for input and output. It reports its ports on one line,
// serves, and must exit with 0 once its input closes. Nothing is ever written to that input;
// closing it is the signal.
TEST(EngineNode, ConsoleHarnessServesUntilItsInputCloses) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child closes its copy of in[1] because a pipe reaches end of file only when every write
  // end is closed. With that copy open it would never see its input end, and the parent would wait
  // forever. Status 127 marks a failed exec.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(QUORL_CONSOLE_HARNESS, "console-harness", "--dir", TempDir("harness").c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Read byte by byte up to the newline, since the child keeps its output open while it serves. If
  // it dies early the read ends, and the incomplete line then fails the sscanf check.
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  long long api = 0, wire = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "api=%lld wire=%lld", &api, &wire), 2) << line;
  EXPECT_GT(wire, 0);
  EXPECT_EQ(run(b::Sprintf("curl -s --noproxy '*' -o /dev/null -w '%%{http_code}' http://127.0.0.1:%d/api/status",
                           api)),
            "200");
  ::close(in[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(out[0]);
}
#endif

}  // namespace
}  // namespace quorl::node
