// Known peers and dial addresses: what hellos and dial results record, and
// the order in which a peer's addresses are dialled.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "engine/repo/internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"

namespace quorl::repo {
namespace {

namespace b = quorl::base;
using testing::TempDir;

// Each repo test opens its own Repo and feeds it through the calls a running node would make:
// hellos through RememberPeer, told addresses through AddToldPeer and AddPeerAddr, dial results
// through MarkAddrOK and MarkAddrFail. The two mark calls return nothing, so what they did shows
// only when KnownPeers, PeerAddrs or a direct SQL count reads the tables back. The ranking,
// address class and file name tests at the end mostly run tables of cases through plain functions
// and need no database.
std::shared_ptr<Repo> newRepo() { return Repo::Init(TempDir(), "lib", "me").value(); }

// Sets just the identity and the address. The fields left at their defaults count as not
// announced: RememberPeer binds them as NULL, which keeps any value already stored.
PeerInfo hello(std::string id, std::string host, int64_t port) {
  PeerInfo p;
  p.NodeID = std::move(id);
  p.Host = std::move(host);
  p.Port = port;
  // Built from p.NodeID because id has been moved from by now.
  p.Name = "node-" + p.NodeID;
  return p;
}

// A missing peer records a non-fatal failure and yields a default PeerInfo, so the caller's later
// checks still run instead of reading an element that is not there.
PeerInfo only(const std::vector<PeerInfo>& all, const std::string& id) {
  for (const auto& p : all)
    if (p.NodeID == id) return p;
  ADD_FAILURE() << "no peer " << id;
  return {};
}

TEST(PeersRemember, NewPeerWithoutUsablePortKeepsPortAndRecordsNoAddress) {
  auto r = newRepo();
  // Port 0 makes addAddr return success without inserting, while the known_peers row is written
  // all the same.
  ASSERT_TRUE(r->RememberPeer(hello("n1", "10.0.0.5", 0)));
  auto peers = r->KnownPeers(0).value();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Host, "10.0.0.5");
  EXPECT_EQ(peers[0].Port, 0);
  EXPECT_GT(peers[0].LastSeen, 0);
  EXPECT_TRUE(r->PeerAddrs("n1").empty());
}

TEST(PeersRemember, EmptyNodeIDIsRefused) {
  auto r = newRepo();
  EXPECT_FALSE(r->RememberPeer(hello("", "10.0.0.5", 4000)));
  EXPECT_TRUE(r->KnownPeers(0).value().empty());
}

TEST(PeersRemember, HelloFromNewHostAddsAddressButOnlyASuccessfulDialMovesThePeer) {
  auto r = newRepo();
  ASSERT_TRUE(r->RememberPeer(hello("n1", "10.0.0.5", 4000)));
  // On a conflict the upsert leaves host and port alone, so this second address lands in
  // peer_addrs only.
  ASSERT_TRUE(r->RememberPeer(hello("n1", "192.168.1.9", 4001)));
  auto p = only(r->KnownPeers(0).value(), "n1");
  EXPECT_EQ(p.Host, "10.0.0.5");
  EXPECT_EQ(p.Port, 4000);
  auto addrs = r->PeerAddrs("n1");
  ASSERT_EQ(addrs.size(), 2u);
  for (const auto& a : addrs) EXPECT_EQ(a.LearnedFrom, "hello");

  // One transaction stamps last_ok on the address and copies its host and port into known_peers.
  // Both addresses are private and so of equal class; it is the success that puts this one in
  // front.
  r->MarkAddrOK("n1", "192.168.1.9", 4001);
  p = only(r->KnownPeers(0).value(), "n1");
  EXPECT_EQ(p.Host, "192.168.1.9");
  EXPECT_EQ(p.Port, 4001);
  EXPECT_EQ(r->PeerAddrs("n1").front().Host, "192.168.1.9");
}

TEST(PeersRemember, AnnouncedFieldsReplaceAndUnannouncedOnesStay) {
  auto r = newRepo();
  PeerInfo first = hello("n1", "h", 1);
  // Zero is an announced value here: flag() turns only negative numbers into NULL, so a stored 0
  // has to outlive the next silent hello.
  first.WireTls = 0;
  first.KeyHolder = 1;
  first.XferPort = 7000;
  first.Version = "2.171";
  first.DhtPort = 6881;
  first.QuicHost = "q.example";
  first.QuicPort = 7001;
  first.QuicPub = 7002;
  // Stored only when above 1. A count of 1 is bound as NULL and therefore cannot lower a stored 4.
  first.QuicN = 4;
  first.Res = "{\"cpu\":2}";
  ASSERT_TRUE(r->RememberPeer(first));

  PeerInfo second = hello("n1", "h", 1);  // nothing announced
  second.Name = "";
  ASSERT_TRUE(r->RememberPeer(second));
  auto p = only(r->KnownPeers(0).value(), "n1");
  EXPECT_EQ(p.Name, "");  // the name is always replaced
  EXPECT_EQ(p.WireTls, 0);
  EXPECT_EQ(p.KeyHolder, 1);
  EXPECT_EQ(p.XferPort, 7000);
  EXPECT_EQ(p.Version, "2.171");
  EXPECT_EQ(p.DhtPort, 6881);
  EXPECT_EQ(p.QuicHost, "q.example");
  EXPECT_EQ(p.QuicPort, 7001);
  EXPECT_EQ(p.QuicPub, 7002);
  EXPECT_EQ(p.QuicN, 4);
  EXPECT_EQ(p.Res, "{\"cpu\":2}");

  PeerInfo third = hello("n1", "h", 1);
  third.WireTls = 1;
  third.Version = "2.200";
  ASSERT_TRUE(r->RememberPeer(third));
  p = only(r->KnownPeers(0).value(), "n1");
  EXPECT_EQ(p.WireTls, 1);
  EXPECT_EQ(p.Version, "2.200");
  EXPECT_EQ(p.XferPort, 7000);
}

TEST(PeersKnown, NeverAnnouncedColumnsReadAsTheirDefaults) {
  auto r = newRepo();
  ASSERT_TRUE(r->RememberPeer(hello("n1", "h", 1)));
  auto p = only(r->KnownPeers(0).value(), "n1");
  EXPECT_EQ(p.WireTls, -1);
  EXPECT_EQ(p.KeyHolder, -1);
  EXPECT_EQ(p.QuicN, 1);
  EXPECT_EQ(p.XferPort, 0);
  EXPECT_EQ(p.Version, "");
  // Reading through KnownPeers cannot tell a NULL from a stored default, so the columns are
  // checked directly. Each IS NULL gives 1, hence the sum of 3. The NULLs matter because COALESCE
  // passes over nothing else.
  auto row = r->DB->QueryRow("SELECT wire_tls IS NULL, quic_n IS NULL, version IS NULL FROM known_peers").value();
  EXPECT_EQ(row.Int(0) + row.Int(1) + row.Int(2), 3);
}

TEST(PeersKnown, MostRecentlySeenFirstAndLimits) {
  auto r = newRepo();
  // Inserted without last_seen, so it sorts behind every peer that has said hello.
  ASSERT_TRUE(r->DB->Exec("INSERT INTO known_peers (node_id, host, port) VALUES ('never', 'h', 1)"));
  for (std::string id : {"a", "b", "c"}) {
    ASSERT_TRUE(r->RememberPeer(hello(id, "h", 1)));
    // last_seen counts milliseconds and the query has no tie-breaker: two hellos within the same
    // millisecond could come back in either order.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  auto ids = [](const std::vector<PeerInfo>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.NodeID);
    return out;
  };
  EXPECT_EQ(ids(r->KnownPeers(0).value()), (std::vector<std::string>{"c", "b", "a", "never"}));
  // A LIMIT is added only above 0, so a negative limit reads all four rows, just as 0 does.
  EXPECT_EQ(ids(r->KnownPeers(-3).value()).size(), 4u);
  EXPECT_EQ(ids(r->KnownPeers(2).value()), (std::vector<std::string>{"c", "b"}));
}

TEST(PeersForget, RemovesTheRowButKeepsAddressesAndHoldings) {
  auto r = newRepo();
  EXPECT_FALSE(r->ForgetPeer("nobody").value());
  ASSERT_TRUE(r->RememberPeer(hello("n1", "h", 1)));
  ASSERT_TRUE(r->NotePeerBlob("n1", std::string(64, 'a')));
  // The result is whether a row was deleted, so the same call returns false the second time. Only
  // known_peers is touched, which is why the address and the blob note below survive.
  EXPECT_TRUE(r->ForgetPeer("n1").value());
  EXPECT_FALSE(r->ForgetPeer("n1").value());
  EXPECT_TRUE(r->KnownPeers(0).value().empty());
  EXPECT_EQ(r->PeerAddrs("n1").size(), 1u);
  EXPECT_EQ(r->DB->QueryRow("SELECT COUNT(*) FROM peer_blobs WHERE node_id = 'n1'").value().Int(0), 1);
}

TEST(PeersDial, ResultsKeepTheHistory) {
  auto r = newRepo();
  // The peer's own record, which no address row holds yet: its first
  // failure is recorded as a dial.
  ASSERT_TRUE(r->AddToldPeer("n1", "h", 9));
  r->MarkAddrFail("n1", "h", 9);
  // The first failure found no address row to update and inserted one with fails at 1; this one
  // takes the UPDATE path and makes it 2.
  r->MarkAddrFail("n1", "h", 9);
  auto a = r->PeerAddrs("n1");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].LearnedFrom, "dial");
  EXPECT_EQ(a[0].Fails, 2);
  EXPECT_EQ(a[0].LastOk, 0);
  const int64_t failedAt = a[0].LastFail;
  EXPECT_GT(failedAt, 0);

  // The conflict branch sets last_ok and clears fails but leaves last_fail and learned_from as
  // they were.
  r->MarkAddrOK("n1", "h", 9);
  a = r->PeerAddrs("n1");
  EXPECT_EQ(a[0].Fails, 0);
  EXPECT_GT(a[0].LastOk, 0);
  EXPECT_EQ(a[0].LastFail, failedAt);

  // A hello never rewrites how an address was first learned.
  ASSERT_TRUE(r->AddPeerAddr("n1", "h", 9, "hello"));
  EXPECT_EQ(r->PeerAddrs("n1")[0].LearnedFrom, "dial");
  // Nothing to record without a node id, a host or a port.
  ASSERT_TRUE(r->AddPeerAddr("", "h", 9, "x"));
  ASSERT_TRUE(r->AddPeerAddr("n2", "", 9, "x"));
  ASSERT_TRUE(r->AddPeerAddr("n2", "h", 0, "x"));
  r->MarkAddrOK("n2", "h", -1);
  EXPECT_EQ(r->DB->QueryRow("SELECT COUNT(*) FROM peer_addrs").value().Int(0), 1);
}

// A dial reads the addresses, then tries them one by one; a teller's newer
// addresses may trim one meanwhile. Its failure wrote it back as learned by
// a dial, outside the bound on what others tell, so that a device kept
// more than that bound.
TEST(PeersDial, AFailureRecordsNoAddressButThePeersOwnRecord) {
  auto r = newRepo();
  ASSERT_TRUE(r->AddToldPeer("n1", "10.0.0.1", 1));
  for (int k = 2; k <= 6; ++k) {
    ASSERT_TRUE(r->AddPeerAddr("n1", b::Sprintf("10.0.0.%d", int64_t(k)), k, "peer"));
    ASSERT_TRUE(r->TrimAddrs("n1", "peer", 4));
  }
  r->MarkAddrFail("n1", "10.0.0.2", 2);  // trimmed: stays gone
  r->MarkAddrFail("n1", "10.0.0.3", 3);  // held: its history grows
  r->MarkAddrFail("n1", "10.0.0.1", 1);  // the record itself: recorded
  r->MarkAddrFail("n9", "10.0.0.1", 1);  // no such peer: nothing
  // Keyed by host, so the comparison does not depend on the ranking PeerAddrs applies.
  std::map<std::string, std::pair<std::string, int64_t>> got;
  for (const auto& a : r->PeerAddrs("n1")) got[a.Host] = {a.LearnedFrom, a.Fails};
  const std::map<std::string, std::pair<std::string, int64_t>> want = {
      {"10.0.0.1", {"dial", 1}}, {"10.0.0.3", {"peer", 1}}, {"10.0.0.4", {"peer", 0}},
      {"10.0.0.5", {"peer", 0}}, {"10.0.0.6", {"peer", 0}}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(r->PeerAddrs("n9").empty());
}

TEST(PeersRank, DiallingOrder) {
  // Only zero or not, and which is larger, matters to the ranking.
  const int64_t hourAgo = 1'000'000, later = 2'000'000;
  struct Case {
    const char* name;
    std::vector<PeerAddr> in;
    std::vector<std::string> want;  // hosts in dialling order
  };
  auto A = [](std::string host, int64_t ok, int64_t fail) { return PeerAddr{"n", host, 1, "", ok, fail, 0}; };
  // The keys are tried in turn: any success, latest success, never failed, oldest failure, then
  // address class. An address that once answered thus stays ahead of an untried one even if it
  // failed later.
  const Case cases[] = {
      {"success first, then private before shared space",
       {A("100.70.1.2", 0, 0), A("192.168.1.20", 0, 0), A("203.0.113.7", hourAgo, 0)},
       {"203.0.113.7", "192.168.1.20", "100.70.1.2"}},
      {"most recent success first", {A("a", hourAgo, 0), A("b", later, 0)}, {"b", "a"}},
      {"success beats never failed", {A("10.0.0.1", 0, 0), A("a", hourAgo, later)}, {"a", "10.0.0.1"}},
      {"never failed before failed", {A("a", 0, hourAgo), A("b", 0, 0)}, {"b", "a"}},
      {"oldest failure first", {A("a", 0, later), A("b", 0, hourAgo)}, {"b", "a"}},
      {"class decides among equals", {A("example.org", 0, 0), A("100.64.0.1", 0, 0), A("fd00::1", 0, 0)},
       {"fd00::1", "100.64.0.1", "example.org"}},
      {"equals keep their order", {A("x.example", 0, 0), A("8.8.8.8", 0, 0), A("y.example", 0, 0)},
       {"x.example", "8.8.8.8", "y.example"}},
  };
  for (const auto& c : cases) {
    auto v = c.in;
    RankAddrs(v);
    std::vector<std::string> got;
    for (const auto& a : v) got.push_back(a.Host);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PeersRank, PeerAddrsComeRanked) {
  auto r = newRepo();
  ASSERT_TRUE(r->AddPeerAddr("n", "100.70.1.2", 1, "hello"));
  ASSERT_TRUE(r->AddPeerAddr("n", "192.168.1.20", 1, "hello"));
  // No row exists for this address or for peer "n": the address is inserted, and the update of
  // known_peers matches nothing.
  r->MarkAddrOK("n", "203.0.113.7", 1);
  std::vector<std::string> got;
  for (const auto& a : r->PeerAddrs("n")) got.push_back(a.Host);
  EXPECT_EQ(got, (std::vector<std::string>{"203.0.113.7", "192.168.1.20", "100.70.1.2"}));
}

TEST(PeersRank, AddressClasses) {
  // Pairs sit on both sides of each range edge. For 172.x the second byte is masked with 0xf0: 31
  // gives 16 and is private, 32 gives 32 and is not. The IPv4-mapped form is judged by its last
  // four bytes. Text that parses as neither family, such as an empty string or a bracketed
  // address, falls into class 2 with the host names.
  const std::pair<const char*, int> cases[] = {
      {"100.64.0.1", 1},  {"100.127.255.255", 1}, {"100.128.0.1", 2}, {"100.63.255.255", 2},
      {"127.0.0.1", 2},   {"10.1.2.3", 0},        {"172.16.0.1", 0},  {"172.31.255.255", 0},
      {"172.32.0.1", 2},  {"192.168.0.1", 0},     {"192.169.0.1", 2}, {"fd00::1", 0},
      {"fc00::", 0},      {"fe80::1", 2},         {"::1", 2},         {"::ffff:10.0.0.1", 0},
      {"example.org", 2}, {"", 2},                {"10.0.0", 2},      {"[fd00::1]", 2},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(addrClass(host), want) << host;
}

TEST(PeersNames, EngineFileNames) {
  // The dot is part of each prefix and suffix, so "_quorl_storesx.m1" and a bare "table" do not
  // match, and a suffix counts only at the very end.
  const std::pair<const char*, bool> cases[] = {
      {"part-0.parquet", true},        {"part-0.parquet.bak", false},   {"sales.table", true},
      {"docs.collection", true},       {"_quorl_stores.m1", true},      {"_quorl_kafka_offsets.x", true},
      {"_quorl_stores", false},        {"_quorl_storesx.m1", false},    {"brindlock.entry.1", false},
      {"table", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(EngineFileName(name), want) << name;
}

}  // namespace
}  // namespace quorl::repo
