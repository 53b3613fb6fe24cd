// Joins against real sync servers on 127.0.0.1: a fresh or reopened store
// synced with the inviting node, the refusals, a running node punching
// through to an inviting node that admits no one it has not punched toward.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "engine/invite/internal.h"
#include "engine/invite/invite.h"
#include "engine/invite/invite_test_util.h"
#include "engine/qtransport/syncserve.h"
#include "engine/stun/stun_test_util.h"
#include "engine/sync/sync_test_util.h"

namespace quorl::invite {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sync::testing::AppendOps;
using sync::testing::Lines;
using sync::testing::Node;
using sync::testing::Store;
using testing::FakeMeet;
using testing::RefusingPort;

// Every process-wide setting a join reads or writes, put back after each
// test; joins use any free UDP port, and STUN is asked of two servers on
// 127.0.0.1 that answer honestly.
class Joins : public ::testing::Test {
 protected:
  // A fresh JoinSettings makes each test start from the defaults, whatever was set before. Port 0
  // is handed on to Endpoint::Listen when a join opens its own UDP endpoint.
  void SetUp() override {
    JoinSettings s;
    s.ListenPort = 0;
    SetJoinSettings(s);
    stun::SetDefaultServers({stunA.Addr(), stunB.Addr()});
  }
  void TearDown() override {
    SetJoinSettings(savedJoin);
    stun::SetDefaultServers(savedStun);
    sync::SetSettings(savedSync);
    sync::SetTransport(savedTransport);
  }
  // These initialisers run while the fixture is being built, before SetUp, so they hold the values
  // from before the test changed anything.
  const JoinSettings savedJoin = CurrentJoinSettings();
  const std::vector<std::string> savedStun = stun::DefaultServers();
  const sync::Settings savedSync = sync::CurrentSettings();
  const sync::Transport savedTransport = sync::CurrentTransport();
  // As members, the responders are up before SetUp reads their addresses. They go away only after
  // TearDown has taken those addresses out of the STUN settings.
  stun::testing::Responder stunA{stun::testing::Responder::Honest};
  stun::testing::Responder stunB{stun::testing::Responder::Honest};
};

// The link of a test server, with an invitation secret.
Invite linkTo(const Node& n, const std::string& udp = "") {
  // With the default empty udp, JoinRunning has nothing to punch toward and returns the dial error
  // as soon as its direct round fails.
  return {"127.0.0.1", n.Port(), "lib", n.st.ID(), udp, "5ec2e7", {}};
}

// A set makes two stores compare equal whatever order they list their files in.
std::set<std::string> fileNames(repo::Repo& r) {
  std::set<std::string> out;
  const auto files = r.ListFiles(false).value();
  for (const auto& f : files) out.insert(f.Name);
  return out;
}

// This is the entry Join looks at to choose between opening and initialising, and the one it
// removes when a join that made it fails.
bool hasStore(const std::string& dir) { return fs::exists(fs::path(dir) / ".quorl"); }

// The hellos a server was told about.
struct Hellos {
  // Guards got, which the server's callback appends to while the test may be reading.
  std::mutex mu;
  std::vector<sync::HelloInfo> got;
  // The callback keeps a pointer to this object, so a Hellos has to be declared before the Node
  // that uses it and thus be destroyed after it.
  std::function<void(sync::Server&)> Hook() {
    return [this](sync::Server& s) {
      s.OnHello = [this](const sync::HelloInfo& h) {
        std::lock_guard lk(mu);
        got.push_back(h);
      };
    };
  }
  // Returns a copy taken under the lock, or a default HelloInfo when no hello has arrived.
  sync::HelloInfo Last() {
    std::lock_guard lk(mu);
    return got.empty() ? sync::HelloInfo{} : got.back();
  }
};

// ------------------------------------------------------------------ Join

TEST_F(Joins, AFreshDirectoryJoinsRecordsTheInviterAndReopensLater) {
  Hellos hellos;
  Node inviter("inviter", true, hellos.Hook());
  AppendOps(*inviter.st.R, 30, "inv");
  const std::string dir = repo::testing::TempDir("joiner");
  Lines log;

  // Join only writes this port into the sync settings for its hellos and never connects to it, so
  // nothing needs to listen there.
  constexpr int64_t kWirePort = 27931;
  auto [res, err] = Join(dir, "joiner", log.Log(), linkTo(inviter), kWirePort);
  ASSERT_FALSE(err) << err.Message() << "\n" << log.All();
  EXPECT_TRUE(res.Initialised);
  // The exact count is left open: Join goes on until a round moves nothing, and that last idle
  // round is counted too.
  EXPECT_GE(res.Rounds, 1);
  EXPECT_EQ(res.PeerNode, inviter.st.ID());
  EXPECT_EQ(res.PeerName, "inviter");
  EXPECT_TRUE(log.Has("initialised library \"lib\" here as node joiner")) << log.All();
  // Its hellos gave the inviting node only addresses that outlive the
  // join: the wire port it is to listen on, and no QUIC address (its
  // endpoint closes when the join ends; nothing would answer there).
  const sync::HelloInfo h = hellos.Last();
  EXPECT_EQ(h.ListenPort, kWirePort);
  EXPECT_EQ(h.QuicHost, "");
  EXPECT_EQ(h.QuicPort, 0);
  EXPECT_EQ(h.QuicPub, 0);

  {
    // Join closed its own store before returning. This scope closes the handle again before the
    // second Join opens the same directory.
    auto r = repo::Repo::Open(dir).value();
    EXPECT_EQ(fileNames(*r), fileNames(*inviter.st.R));
    auto peers = r->KnownPeers(0).value();
    // One record, however many rounds were needed, because take stores the inviter in round 1
    // only.
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].NodeID, inviter.st.ID());
    // Host and port are copied from the link, while the node id and name are what the server
    // reported in the round.
    EXPECT_EQ(peers[0].Host, "127.0.0.1");
    EXPECT_EQ(peers[0].Port, inviter.Port());
    EXPECT_EQ(peers[0].Name, "inviter");
    EXPECT_EQ(peers[0].WireTls, 1);
    ASSERT_TRUE(r->Close());
  }

  // The same library again: reopened, not made, and brought up to date.
  AppendOps(*inviter.st.R, 6, "later");
  // Join finds .quorl this time, so it opens the store, compares its library with the link's and
  // leaves Initialised false. The six operations added above are what it has to fetch.
  auto [again, err2] = Join(dir, "joiner", {}, linkTo(inviter));
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_FALSE(again.Initialised);
  EXPECT_GT(again.Recv, 0);
  auto r = repo::Repo::Open(dir).value();
  EXPECT_EQ(fileNames(*r), fileNames(*inviter.st.R));
  ASSERT_TRUE(r->Close());
}

TEST_F(Joins, WhatAJoinRefusesItLeavesBehindAsItFound) {
  RefusingPort closed;
  struct Case {
    const char* name;
    std::function<void(sync::Server&)> inviter;  // how the inviting server is set up
    bool otherLibrary;                            // the directory already holds library "other"
    bool unreachable;                             // the link names a port that refuses
    std::string err;                              // the error's text begins so
    bool initialised;
  };
  // The first case is refused before Join sets up its cleanup, so the existing store is closed and
  // kept. The other two fail during a round, after Init. Their Initialised flag stays true in the
  // result even though the store has been removed again, which is why they expect true here.
  const std::vector<Case> cases = {
      {"another library here", nullptr, true, false,
       "this directory holds library \"other\"; the link is for \"lib\" \u2014 run join in a fresh directory (one "
       "library per circle)",
       false},
      {"inviting node unreachable", nullptr, false, true,
       b::Sprintf("reaching 127.0.0.1:%d: ", closed.Port()), true},
      {"another node answers", [](sync::Server& s) { s.Identity.NodeID = std::string(64, 'e'); }, false, false,
       "the node that answered is not the one in the link", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node inviter("inviter", true, c.inviter);
    AppendOps(*inviter.st.R, 5, "inv");
    const std::string dir = repo::testing::TempDir("refused");
    std::string before;
    if (c.otherLibrary) {
      auto other = repo::Repo::Init(dir, "other", "here").value();
      AppendOps(*other, 4, "here");
      // The dump is taken before the refused join and compared afterwards, to show that opening
      // the store for the library check changed nothing in it. The store must be closed before
      // Join opens the same directory.
      before = repo::testing::Dump(*other);
      ASSERT_TRUE(other->Close());
    }
    Invite inv = linkTo(inviter);
    // Only the port changes. The inviting server keeps running, so the failure comes from the dial
    // alone.
    if (c.unreachable) inv.Port = closed.Port();

    auto [res, err] = Join(dir, "joiner", {}, inv);
    ASSERT_TRUE(err);
    // Only the beginning is compared, since the unreachable case ends in the wrapped dial error,
    // whose text is not fixed here.
    EXPECT_TRUE(err.Message().starts_with(c.err)) << err.Message();
    EXPECT_EQ(res.Initialised, c.initialised);
    if (c.otherLibrary) {
      auto other = repo::Repo::Open(dir).value();
      EXPECT_EQ(repo::testing::Dump(*other), before);
      ASSERT_TRUE(other->Close());
    } else {
      EXPECT_FALSE(hasStore(dir)) << "a failed join takes away the store it made";
    }
  }
}

TEST_F(Joins, AHelloWithoutNodeIdIsTakenAndTheRoundLimitEndsQuietly) {
  // take compares node ids only when the answering node gave one, so an empty id passes. It also
  // skips the known-peer record then, as there is no id to file it under.
  Node anonymous("inviter", true, [](sync::Server& s) { s.Identity.NodeID.clear(); });
  AppendOps(*anonymous.st.R, 5, "inv");
  auto [res, err] = Join(repo::testing::TempDir("anon"), "joiner", {}, linkTo(anonymous));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.PeerNode, "");

  Node busy("busy", true);
  AppendOps(*busy.st.R, 5, "busy");
  JoinSettings s = CurrentJoinSettings();
  // With a limit of 1, the loop ends after the round that fetches the operations, without the idle
  // round that would otherwise end it. Join treats reaching the limit as success, so no error is
  // expected.
  s.MaxRounds = 1;
  // Must come before the call, because Join copies the settings once at its start.
  SetJoinSettings(s);
  auto [one, err1] = Join(repo::testing::TempDir("one"), "joiner", {}, linkTo(busy));
  ASSERT_FALSE(err1) << err1.Message();
  EXPECT_EQ(one.Rounds, 1);
}

TEST_F(Joins, AfterAJoinTheSyncLayerIsAsItWas) {
  // What a running node had installed before: a dialler that counts its
  // calls, and its own ports.
  auto calls = std::make_shared<std::atomic<int>>(0);
  sync::Transport t = sync::CurrentTransport();
  // The lambda owns a share of the counter, so the counter lives as long as any copy of the
  // dialler held by the sync layer.
  t.QuicDial = [calls](const b::Context&, const std::string&) -> b::Result<stream::ConnPtr> {
    ++*calls;
    return b::Failf("the node's own dialler");
  };
  sync::SetTransport(t);
  sync::Settings before = sync::CurrentSettings();
  // Four different values, so that a field left out or mixed up when the settings are put back
  // would show.
  before.ListenPort = 27930;
  before.QuicPort = 40001;
  before.QuicHost = "203.0.113.9";
  before.QuicPubPort = 40002;
  sync::SetSettings(before);

  Node inviter("inviter", true);
  RefusingPort closed;
  // Both ways out of Join are tried, as the restoring is done in a destructor that runs on success
  // and failure alike. The second pass starts from the settings the first one left behind.
  for (bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "joined" : "failed");
    Invite inv = linkTo(inviter);
    if (!reachable) inv.Port = closed.Port();
    auto [res, err] = Join(repo::testing::TempDir("settings"), "joiner", {}, inv);
    EXPECT_EQ(!err, reachable) << err.Message();
    const sync::Settings after = sync::CurrentSettings();
    EXPECT_EQ(after.ListenPort, 27930);
    EXPECT_EQ(after.QuicPort, 40001);
    EXPECT_EQ(after.QuicHost, "203.0.113.9");
    EXPECT_EQ(after.QuicPubPort, 40002);
    // Counted just before the direct call below, so the check does not depend on whether anything
    // used this dialler earlier.
    const int seen = calls->load();
    auto dialled = sync::CurrentTransport().QuicDial(b::Context::Background(), "127.0.0.1:9");
    ASSERT_FALSE(dialled);
    EXPECT_EQ(calls->load(), seen + 1) << "the dialler installed before is back";
  }
}

// ----------------------------------------------------------- JoinRunning

TEST_F(Joins, JoinRunningRefusesBeforeShowingACode) {
  Node inviter("inviter", true);
  RefusingPort closed;
  Store here = Store::New("here");
  auto other = repo::Repo::Init(repo::testing::TempDir("other"), "other", "o").value();
  struct Case {
    const char* name;
    std::shared_ptr<repo::Repo> store;
    Invite inv;
    bool publicUDP;  // this node learned its public mapping
    std::string err;
  };
  // The cases follow the order of the checks in JoinRunning. The first two return before any dial.
  // The third fails its direct round and has no UDP address in the link to fall back on. The
  // fourth has one, so it gets as far as the check of this node's own public mapping.
  const std::vector<Case> cases = {
      {"another library", other, linkTo(inviter), true,
       "this node holds library \"other\"; the link is for \"lib\" \u2014 one library per circle, so join from a node "
       "in that library"},
      {"its own link", here.R, {"127.0.0.1", inviter.Port(), "lib", here.ID(), "", "", {}}, true,
       "that link is this node's own"},
      {"unreachable, no mapping in the link", here.R, {"127.0.0.1", closed.Port(), "lib", inviter.st.ID(), "", "", {}},
       true, b::Sprintf("reaching 127.0.0.1:%d: ", closed.Port())},
      {"no public mapping of its own", here.R,
       {"127.0.0.1", closed.Port(), "lib", inviter.st.ID(), "127.0.0.1:9", "", {}}, false,
       "this node has no public UDP address to punch from (no STUN answer yet, or a symmetric NAT) \u2014 use "
       "Tailscale, or have your friend forward a port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sync::Settings s = sync::CurrentSettings();
    // JoinRunning takes either an empty host or a zero port as having no mapping. Both are set on
    // every pass because the settings are process-wide and would carry over from the case before.
    s.QuicHost = c.publicUDP ? "127.0.0.1" : "";
    s.QuicPubPort = c.publicUDP ? 9 : 0;
    sync::SetSettings(s);
    int codes = 0;
    // Wire port 9 is never contacted: every case returns before the loop that sends the local
    // punch request.
    auto [res, err] = JoinRunning(c.store, 9, {}, [&](const std::string&) { ++codes; }, nullptr, c.inv);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.err)) << err.Message();
    EXPECT_EQ(codes, 0);
    // JoinRunning files the link's UDP address under this host and port. That record is
    // process-wide and not among the things TearDown puts back, so the test passes an empty list
    // for it.
    sync::RememberQUIC(stream::JoinHostPort(c.inv.Host, c.inv.Port), {});
  }
  (void)other->Close();
}

TEST_F(Joins, JoinRunningReachesADirectlyReachableNode) {
  Node inviter("inviter", true);
  AppendOps(*inviter.st.R, 8, "inv");
  Store here = Store::New("here");
  AppendOps(*here.R, 2, "here");
  Lines log;
  // The reply callback and the rendezvous may be null. A direct success goes straight to finish
  // without them, and the punching path tests each before using it.
  auto [res, err] = JoinRunning(here.R, 9, log.Log(), nullptr, nullptr, linkTo(inviter));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(log.Has(b::Sprintf("reached 127.0.0.1:%d", inviter.Port()))) << log.All();
  EXPECT_EQ(res.PeerNode, inviter.st.ID());
  EXPECT_GT(res.Recv, 0);
  EXPECT_GT(res.Sent, 0);
  // Both stores began with operations of their own, so equal sets mean that the sync went both
  // ways.
  EXPECT_EQ(fileNames(*here.R), fileNames(*inviter.st.R));
  // The running store gets the known-peer record too, since finish passes its rounds through the
  // same take as Join. JoinRunning leaves the store open for its owner, so it can be queried
  // directly.
  const auto known = here.R->KnownPeers(0).value();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].NodeID, inviter.st.ID());
}

TEST_F(Joins, JoinRunningShowsTheCodeAnnouncesAndGivesUpAfterItsWindow) {
  RefusingPort closed;
  Node inviter("inviter", true);
  Store here = Store::New("here");
  sync::Settings s = sync::CurrentSettings();
  // Stands in for a mapping learned over STUN. JoinRunning puts this host and port into the reply
  // code and announces them at the rendezvous.
  s.QuicHost = "192.0.2.44";
  s.QuicPubPort = 47800;
  sync::SetSettings(s);
  JoinSettings js = CurrentJoinSettings();
  // The window is checked after the code has been shown and before the first punch. With zero,
  // "elapsed < 0" is false at once, so the loop body never runs and the test is spared the
  // six-second pause after a punch request.
  js.PunchWindow = b::Duration::zero();
  SetJoinSettings(js);
  auto dht = std::make_shared<FakeMeet>();
  DHTMeet rv;
  rv.D = dht;
  Lines log;
  std::vector<std::string> codes;
  // Both the UDP address and the secret are needed: without the first JoinRunning stops at the
  // dial error, without the second meetAnnounce announces nothing.
  const Invite inv{"127.0.0.1", closed.Port(), "lib", inviter.st.ID(), "127.0.0.1:9", "5ec2e7", {}};

  auto [res, err] = JoinRunning(here.R, 9, log.Log(), [&](const std::string& c) { codes.push_back(c); }, &rv, inv);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "gave up after 0s: no punch came back \u2014 did your friend accept the reply code while this was "
            "waiting?");
  ASSERT_EQ(codes.size(), 1u);
  auto reply = ParseReply(codes[0]);
  ASSERT_TRUE(reply) << codes[0];
  EXPECT_EQ(reply->Addr, "192.0.2.44:47800");
  EXPECT_EQ(reply->NodeID, here.ID());
  // The token in the code equals the one computed from the link's secret.
  EXPECT_EQ(reply->Token, RendezvousToken("5ec2e7"));
  EXPECT_EQ(dht->Announced(RendezvousKey("5ec2e7")), std::vector<int>{47800});
  EXPECT_TRUE(log.Has("announced this node at the circle's DHT; your friend's node punches toward it on its own"))
      << log.All();
  EXPECT_TRUE(log.Has(b::Sprintf("could not reach 127.0.0.1:%d directly (", closed.Port()))) << log.All();
  sync::RememberQUIC(stream::JoinHostPort(inv.Host, inv.Port), {});
}

// ---------------------------------------------------------------- Accept

TEST_F(Joins, AcceptChecksTheCodeThenTheNode) {
  const std::string code = FormatReply({"192.0.2.44:47800", std::string(64, 'b'), 77});
  struct Case {
    const char* name;
    std::string code;
    int port;
    std::string err;  // begins so
  };
  // The first case also has port 0, so both checks would fail. Expecting the parse error pins the
  // order: the code is read before the port is looked at.
  const Case cases[] = {
      {"malformed code first", "quorl-reply://nohost/x#1", 0, "that is not a reply code: "},
      {"no node running", code, 0, "no node is running here to punch with"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [rep, err] = Accept(c.code, c.port, "lib", {});
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.err)) << err.Message();
  }
  // A running node with a punch hook takes the request.
  Node n("n", true, [](sync::Server& s) {
    // Returning an empty Status without punching is enough here, since Accept only looks for an
    // error text in the node's answer.
    s.OnConnect = [](const sync::Introduction&) { return b::Status{}; };
  });
  // The code is spelled out by hand instead of built with FormatReply, which pins its written
  // form: address, then node id, then the token after "#".
  auto [rep, err] = Accept("quorl-reply://192.0.2.44:47800/" + std::string(64, 'b') + "#77", n.Port(), "lib", {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rep.Addr, "192.0.2.44:47800");
  EXPECT_EQ(rep.Token, 77u);
}

// ------------------------------------------------------- punching through

// A guard that plays the inviting node's router: QUIC from an address gets
// in only once this node's own punch toward it came back.
class Router final : public sync::AccessGuard {
 public:
  // Matches the whole "host:port" string, so an address gets in only if the introduction named it
  // in exactly that form. Refusals are counted so the test can tell that the first try really was
  // turned away.
  Admission Admit(const std::string& remote) override {
    std::lock_guard lk(mu);
    if (open.contains(remote)) return {nullptr, true, ""};
    ++refused;
    return {nullptr, false, "no hole punched toward it"};
  }
  // The listener is handed back unwrapped and NodeOK accepts any node id, which leaves Admit as
  // the only gate.
  std::unique_ptr<stream::Listener> Listener(std::unique_ptr<stream::Listener> ln) override { return ln; }
  Verdict NodeOK(const std::string&) override { return {true, ""}; }
  void Open(const std::vector<std::string>& addrs) {
    std::lock_guard lk(mu);
    open.insert(addrs.begin(), addrs.end());
  }
  // Guards open and refused. The test takes it as well when it reads them at the end.
  std::mutex mu;
  std::set<std::string> open;
  int refused = 0;
};

// The first round fails over TCP and is turned away over QUIC, so JoinRunning shows its code.
// Accepting it makes the inviting node punch and opens the router for the joiner's address.
// JoinRunning then asks its own node to punch, pauses, and the next round gets in.
TEST_F(Joins, ARunningNodePunchesThroughWithAnAcceptedReplyCode) {
  // The inviting node: a guarded sync server whose TCP port outsiders cannot
  // reach (its link names a refusing one) and whose QUIC endpoint lets in
  // only what it punched toward.
  auto router = std::make_shared<Router>();
  std::shared_ptr<qtransport::Endpoint> epA = qtransport::Endpoint::Listen(0).value();
  auto punchA = qtransport::PunchOnConnect(epA);
  Node a("inviter", true, [&](sync::Server& s) {
    s.Access = router;
    // The router opens only after the punch succeeded, and only for the addresses in the
    // introduction. The lambda copies the two shared handles, so it does not depend on the test's
    // locals.
    s.OnConnect = [router, punchA](const sync::Introduction& in) {
      auto st = punchA(in);
      if (st) router->Open(in.Addrs);
      return st;
    };
  });
  AppendOps(*a.st.R, 12, "inv");
  qtransport::SyncAccepter accA(*epA);
  auto [ctx, cancel] = b::Context::WithCancel(b::Context::Background());
  b::Task servingA([&, ctx = ctx] { (void)sync::ServeQUIC(a.srv, ctx, accA); });

  // The joining node, running with its own endpoint as the process's QUIC
  // dialler and the mapping STUN would have told it.
  std::shared_ptr<qtransport::Endpoint> epB = qtransport::Endpoint::Listen(0).value();
  // Punches leave from epB, the endpoint that also dials below. They have to share it, because the
  // router admits the one address and port named in the reply code.
  Node bNode("joiner", true, [&](sync::Server& s) { s.OnConnect = qtransport::PunchOnConnect(epB); });
  AppendOps(*bNode.st.R, 3, "here");
  sync::Transport t = sync::CurrentTransport();
  t.QuicDial = [epB](const b::Context& c, const std::string& addr) { return epB->Dial(c, addr); };
  sync::SetTransport(t);
  sync::Settings s = sync::CurrentSettings();
  s.QuicHost = "127.0.0.1";
  // On loopback no router rewrites the port, so the endpoint's local port serves as its public
  // one.
  s.QuicPubPort = epB->Port();
  sync::SetSettings(s);

  RefusingPort closedTCP;
  const std::string udpA = "127.0.0.1:" + std::to_string(epA->Port());
  // The link pairs a refusing TCP port with a working UDP address. JoinRunning records the UDP
  // address before its first round, so that round can try QUIC as well and meet the closed router.
  const Invite inv{"127.0.0.1", closedTCP.Port(), "lib", a.st.ID(), udpA, "5ec2e7", {}};
  auto dht = std::make_shared<FakeMeet>();
  DHTMeet rv;
  rv.D = dht;

  // The user hands the code over; the inviting side accepts it at once.
  std::string accepted;
  Lines log;
  // JoinRunning calls this synchronously before its punching loop, so the router is already open
  // when the first retry is made. Accept uses the server's real TCP port, as a user on the
  // inviting machine would.
  auto onReply = [&](const std::string& code) {
    auto [rep, err] = Accept(code, a.Port(), "lib", a.st.Identity());
    // Keeps the error text if accepting failed, so the comparison with mappingB below would print
    // the reason.
    accepted = err ? err.Message() : rep.Addr;
  };
  auto [res, err] = JoinRunning(bNode.st.R, bNode.Port(), log.Log(), onReply, &rv, inv);
  ASSERT_FALSE(err) << err.Message() << "\n" << log.All() << a.log.All();

  const std::string mappingB = "127.0.0.1:" + std::to_string(epB->Port());
  EXPECT_EQ(accepted, mappingB);
  EXPECT_TRUE(log.Has("could not reach 127.0.0.1:" + std::to_string(closedTCP.Port()) + " directly")) << log.All();
  EXPECT_TRUE(log.Has("punched through to " + udpA)) << log.All();
  EXPECT_EQ(dht->Announced(RendezvousKey("5ec2e7")), std::vector<int>{epB->Port()});
  {
    std::lock_guard lk(router->mu);
    EXPECT_GE(router->refused, 1) << "the first try was turned away by the router";
    EXPECT_TRUE(router->open.contains(mappingB));
  }
  EXPECT_EQ(res.PeerNode, a.st.ID());
  EXPECT_GT(res.Recv, 0);
  EXPECT_GT(res.Sent, 0);
  EXPECT_EQ(fileNames(*bNode.st.R), fileNames(*a.st.R));

  // Cancelling comes first so that the serving task can end and Join can return. The endpoint it
  // serves on is closed only after that.
  cancel();
  servingA.Join();
  sync::RememberQUIC(stream::JoinHostPort(inv.Host, inv.Port), {});
  // A link with a UDP address makes JoinRunning record a node id as well as the QUIC address, so
  // both process-wide records are dealt with here.
  sync::RememberNode(stream::JoinHostPort(inv.Host, inv.Port), "");
  (void)epA->Close();
  (void)epB->Close();
}

// ------------------------------------------------------------- reporting

TEST(JoinReport, WordsForSizesAndShapes) {
  struct Case {
    int64_t bytes;
    const char* want;
  };
  // The unit is chosen from the byte count before rounding, so 1048575 is still in KB: 1048575 /
  // 1024 is about 1023.999 and prints as "1024 KB". One byte more gives "1.0 MB". 3 << 29 is
  // 1610612736, which is 1.5 times 2^30. KB are printed without decimals, the larger units with
  // one.
  const Case sizes[] = {{0, "0 B"},
                        {1023, "1023 B"},
                        {1024, "1 KB"},
                        {1048575, "1024 KB"},
                        {1048576, "1.0 MB"},
                        {int64_t{3} << 29, "1.5 GB"},
                        {int64_t{1} << 40, "1.0 TB"}};
  for (const auto& c : sizes) EXPECT_EQ(human(c.bytes), c.want) << c.bytes;

  EXPECT_EQ(ShapeLine({}), "");
  // The string under "collections" is deliberate: ShapeLine counts a value that is not an integer
  // as 0, just like a missing key.
  const bencode::Dict shape{{"files", 12}, {"bytes", int64_t{3} << 29}, {"tables", 2}, {"collections", "x"},
                            {"ops", 340}, {"catalog_bytes", 2048}};
  EXPECT_EQ(ShapeLine(shape),
            "12 files (1.5 GB of data, fetched only on request), 2 tables, 0 collections; catalog 340 ops (2 KB)");

  JoinResult res;
  Lines log;
  sync::Result r;
  r.Shape = shape;
  r.SnapshotFiles = 12;
  tell(res, r, log.Log());
  // The second report differs in both fields. tell takes a shape only while the result has none
  // and a snapshot count only while it is 0, so neither is replaced and no further line is logged.
  // The two lines expected below both come from the first call.
  r.Shape = {{"files", 1}};
  r.SnapshotFiles = 99;
  tell(res, r, log.Log());
  EXPECT_EQ(res.Shape, shape) << "the first report stands";
  EXPECT_EQ(res.SnapshotFiles, 12);
  EXPECT_EQ(log.Size(), 2u) << log.All();
  EXPECT_TRUE(log.Has("took the catalog as a snapshot of 12 file(s); the history behind it was not copied"));
}

}  // namespace
}  // namespace quorl::invite
