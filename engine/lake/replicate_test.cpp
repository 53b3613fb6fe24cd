// The fleet fetch of a missing blob against real stores and real seeding
// sync servers on 127.0.0.1: whom it asks (holders' candidate addresses,
// else healthy known peers), holders that are down or refuse, the reverse
// channel path behind a stand-in hub, and the whole road of a save from one
// node to another.
#include <filesystem>
#include <fstream>

#include "engine/lake/lake.h"
#include "engine/peersync/peersync.h"
#include "engine/repo/rows_test_util.h"
#include "engine/repo/sql.h"
#include "engine/sync/sync_test_util.h"

namespace quorl::lake {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sync::testing::Node;
using sync::testing::Store;
using sync::testing::TempDir;

// A node whose sync server also seeds every blob its store holds.
struct Member {
  std::shared_ptr<xfer::SeedResolver> resolver;
  Node node;
  explicit Member(const std::string& name, bool seeds = true)
      : node(name, true, [this, seeds](sync::Server& s) {
          if (seeds) s.ResolveFile = [this](const sync::InfoHash& ih) { return resolver->Resolve(ih); };
        }) {
    resolver = xfer::NewSeedResolver(node.st.R);
  }
  repo::Repo& R() { return *node.st.R; }
  std::string ID() const { return node.st.ID(); }
  int Port() const { return node.Port(); }
  std::string Addr() const { return b::Sprintf("127.0.0.1:%d", Port()); }
};

// Tells `s` about a node at 127.0.0.1:port, as its hello would have.
void know(repo::Repo& s, const std::string& id, int port, int64_t tls = 1) {
  repo::PeerInfo p;
  p.NodeID = id;
  p.Host = "127.0.0.1";
  p.Port = port;
  p.Name = "peer";
  p.WireTls = tls;
  ASSERT_TRUE(s.RememberPeer(p));
}

void holds(repo::Repo& s, const std::string& id, const std::string& hash, int64_t ts) {
  ASSERT_TRUE(repo::testing::PlantPeerBlob(s, id, hash, ts));
}

void seenAt(repo::Repo& s, const std::string& id, int64_t lastSeen) {
  ASSERT_TRUE(repo::testing::SetLastSeen(s, id, lastSeen));
}

// Sets an address's dial history, adding the address when it is new.
void history(repo::Repo& s, const std::string& id, const std::string& host, int64_t port, int64_t ok, int64_t fail,
             int64_t fails) {
  ASSERT_TRUE(s.AddPeerAddr(id, host, port, "hello"));
  ASSERT_TRUE(repo::testing::SetAddrHistory(s, id, host, port, ok, fail, fails));
}

std::string writeFile(const std::string& name, const std::string& data) {
  const std::string path = TempDir("src") + "/" + name;
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

std::string randomText(size_t n) { return b::RandomHex(n / 2); }

std::string add(repo::Repo& r, const std::string& name, const std::string& data) {
  auto h = r.AddFile(writeFile(name, data), {}, {});
  EXPECT_TRUE(h) << h.error().Message();
  return h ? *h : std::string();
}

// The fetching node learns every op of `from`: its catalogue describes the
// blob and names `from` as its holder.
void learn(repo::Repo& to, repo::Repo& from) {
  auto ops = from.OpsSince({});
  ASSERT_TRUE(ops) << ops.error().Message();
  (void)to.IngestOps(*ops);
}

std::string blobText(repo::Repo& r, const std::string& hash) {
  auto got = r.ReadBlob(hash);
  return got ? std::string(got->begin(), got->end()) : "<" + got.error().Message() + ">";
}

// A port of 127.0.0.1 on which nobody listens.
int closedPort() {
  auto ln = stream::ListenTCP("127.0.0.1:0");
  const int port = (*ln)->Port();
  (void)(*ln)->Close();
  return port;
}

std::vector<std::string> texts(const std::vector<xfer::Endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(e.String() + (e.Sec ? " pinned " + e.Sec->ExpectNodeID : ""));
  return out;
}

std::vector<std::string> ids(const std::vector<repo::PeerInfo>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.NodeID);
  return out;
}

// ------------------------------------------------------------ peer health

TEST(FleetPeerDown, FailuresRecencyAndTheGapAfterASuccessDecide) {
  const int64_t now = 1'700'000'000'000;
  const int64_t min = 60'000;
  struct Case {
    const char* what;
    repo::PeerAddr a;
    bool down;
  };
  auto addr = [](int64_t ok, int64_t fail, int64_t fails) { return repo::PeerAddr{"n", "h", 1, "", ok, fail, fails}; };
  const Case cases[] = {
      {"3 failures, last 5 min ago, success 10 min before it", addr(now - 15 * min, now - 5 * min, 3), true},
      {"the same with 1 min between success and failure", addr(now - 6 * min, now - 5 * min, 3), false},
      {"the same with the last failure 11 min ago", addr(now - 21 * min, now - 11 * min, 3), false},
      {"2 failures are never down", addr(0, now - 1 * min, 2), false},
      {"never succeeded, 3 failures, just now", addr(0, now, 3), true},
      {"succeeded after the last failure", addr(now, now - 1 * min, 5), false},
      {"exactly the 2 min gap", addr(now - 7 * min, now - 5 * min, 3), true},
      {"exactly 10 min since the failure", addr(0, now - 10 * min, 3), false},
      {"no history at all", addr(0, 0, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(peerDownAt(c.a, now), c.down) << c.what;
}

// ------------------------------------------------------------- endpoints

TEST(FleetEndpoints, HoldersGiveAllTheirCandidatesNewestHoldingFirstEachAddressOnce) {
  Store s = Store::New("f");
  repo::Repo& r = *s.R;
  const std::string hash = b::Sha256Hex("blob");
  const std::string p1 = std::string(64, '1'), p2 = std::string(64, '2'), stranger = std::string(64, '3');

  // P1 takes the secure wire and has three addresses; the one it once
  // reached ranks before the one it never did.
  know(r, p1, 1001, 1);
  history(r, p1, "10.0.0.2", 1003, 0, 0, 0);
  history(r, p1, "10.0.0.1", 1002, 5000, 0, 0);
  // P2 announced an address P1 also has, and has one of its own.
  repo::PeerInfo q;
  q.NodeID = p2;
  q.Host = "10.0.0.1";
  q.Port = 1002;
  q.WireTls = 0;
  ASSERT_TRUE(r.RememberPeer(q));
  history(r, p2, "10.0.0.9", 1009, 0, 0, 0);
  // A holder this node never met has no address to dial.
  holds(r, stranger, hash, 3000);
  holds(r, p1, hash, 2000);
  holds(r, p2, hash, 1000);

  const std::vector<std::string> want = {
      "127.0.0.1:1001 pinned " + p1,
      "10.0.0.1:1002 pinned " + p1,
      "10.0.0.2:1003 pinned " + p1,
      "10.0.0.9:1009",
  };
  EXPECT_EQ(texts(memberEndpoints(r, hash)), want);
  // A blob nobody else holds finds only the same peers through the fallback.
  EXPECT_EQ(memberEndpoints(r, b::Sha256Hex("other")).size(), 4u);
}

TEST(FleetEndpoints, WithoutAUsableHolderEveryPeerNotDownIsTriedHealthyFirst) {
  Store s = Store::New("f");
  repo::Repo& r = *s.R;
  const std::string hash = b::Sha256Hex("blob");
  const int64_t now = b::NowMillis(), min = 60'000;
  const std::string ailing(64, 'a'), down(64, 'd'), fresh(64, 'f'), good(64, 'g'), hostless(64, 'h');
  know(r, ailing, 2001);
  know(r, down, 2002);
  know(r, fresh, 2003);
  know(r, good, 2004);
  repo::PeerInfo none;
  none.NodeID = hostless;
  ASSERT_TRUE(r.RememberPeer(none));
  // Known-peer order, most recently seen first: ailing, down, fresh, good, hostless.
  seenAt(r, ailing, 5000);
  seenAt(r, down, 4000);
  seenAt(r, fresh, 3000);
  seenAt(r, good, 2000);
  seenAt(r, hostless, 1000);
  history(r, ailing, "127.0.0.1", 2001, now - 30 * min, now - 20 * min, 1);
  history(r, ailing, "10.1.1.1", 3001, 0, 0, 0);
  history(r, down, "127.0.0.1", 2002, 0, now - 1 * min, 3);
  history(r, good, "127.0.0.1", 2004, now, now - 1 * min, 0);
  // The only recorded holder is a node without an address.
  holds(r, std::string(64, 'z'), hash, 1000);

  const std::vector<std::string> want = {
      "127.0.0.1:2003 pinned " + fresh,
      "127.0.0.1:2004 pinned " + good,
      "127.0.0.1:2001 pinned " + ailing,
      "10.1.1.1:3001 pinned " + ailing,
  };
  EXPECT_EQ(texts(memberEndpoints(r, hash)), want);
  EXPECT_EQ(ids(ReachablePeers(r)), (std::vector<std::string>{fresh, good, ailing}));
}

// ----------------------------------------------------- fetching for real

TEST(FleetFetch, ThreeNodesTheThirdSyncsOnlyWithTheSecondAndFetchesFromTheAuthor) {
  Member a("a"), bNode("b");
  Store c = Store::New("c");
  const std::string data = randomText(3 << 20);  // several pieces
  const std::string hash = add(a.R(), "report.bin", data);

  // B converges with A but fetches nothing; C converges with B only and
  // knows A's address from an earlier hello. Each knows its peer from
  // pairing.
  know(bNode.R(), a.ID(), a.Port());
  know(*c.R, bNode.ID(), bNode.Port());
  auto [rb, eb] = peersync::Converge(bNode.node.st.R, "127.0.0.1", a.Port());
  ASSERT_FALSE(eb) << eb.Message();
  know(*c.R, a.ID(), a.Port());
  auto [rc, ec] = peersync::Converge(c.R, "127.0.0.1", bNode.Port());
  ASSERT_FALSE(ec) << ec.Message();
  ASSERT_FALSE(bNode.R().HasBlobLocal(hash));
  ASSERT_FALSE(c.R->HasBlobLocal(hash));
  const auto holders = c.R->BlobHolders(hash);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].NodeID, a.ID());

  auto st = fetchMemberFromFleet(*c.R, hash);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(c.R->HasBlobLocal(hash));
  EXPECT_TRUE(blobText(*c.R, hash) == data);
  EXPECT_FALSE(fs::exists(c.R->PartPath(hash)));
  EXPECT_TRUE(a.node.log.WaitFor("seeding report.bin to 127.0.0.1:"));
}

TEST(FleetFetch, HoldersThatAreDownOrRefuseAreSkipped) {
  Member good("good"), refusing("refusing", false), impostor("impostor");
  const std::string small = randomText(4000), large = randomText(3 << 20);
  const std::string smallHash = add(good.R(), "entry.bin", small);
  const std::string largeHash = add(good.R(), "member.bin", large);
  // The impostor holds the blobs too, but answers for a node id it is not.
  learn(impostor.R(), good.R());
  ASSERT_TRUE(impostor.R().ImportBlob(smallHash, good.R().BlobPath(smallHash)));
  ASSERT_TRUE(impostor.R().ImportBlob(largeHash, good.R().BlobPath(largeHash)));
  const int downPort = closedPort();
  const std::string downID(64, 'd'), posedID(64, 'e');

  struct Case {
    const char* what;
    bool large;
    std::vector<std::string> holders;  // newest holding first
    bool ok;
  };
  const Case cases[] = {
      {"down, then good", false, {"down", "good"}, true},
      {"down, then good, several pieces", true, {"down", "good"}, true},
      {"refusing, then good", false, {"refusing", "good"}, true},
      {"impostor, then good", true, {"impostor", "good"}, true},
      {"impostor alone", false, {"impostor"}, false},
      {"down and refusing", false, {"down", "refusing"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Store f = Store::New("f");
    learn(*f.R, good.R());
    ASSERT_TRUE(repo::testing::ForgetPeerBlobs(*f.R));
    std::map<std::string, std::string> addr;
    int64_t ts = 10'000;
    for (const auto& h : c.holders) {
      std::string id;
      if (h == "down") {
        id = downID;
        know(*f.R, id, downPort);
      } else if (h == "refusing") {
        id = refusing.ID();
        know(*f.R, id, refusing.Port());
      } else if (h == "impostor") {
        id = posedID;
        know(*f.R, id, impostor.Port());
      } else {
        id = good.ID();
        know(*f.R, id, good.Port());
      }
      holds(*f.R, id, c.large ? largeHash : smallHash, ts--);
    }
    const std::string hash = c.large ? largeHash : smallHash;
    auto st = fetchMemberFromFleet(*f.R, hash);
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().Message());
    EXPECT_EQ(f.R->HasBlobLocal(hash), c.ok);
    if (c.ok) {
      EXPECT_TRUE(blobText(*f.R, hash) == (c.large ? large : small));
    } else {
      EXPECT_NE(st.error().Message(), "no peer to fetch from");
    }
  }
}

TEST(FleetFetch, NobodyToAskAndNoReverseChannelsSaysSo) {
  Store author = Store::New("author"), f = Store::New("f");
  const std::string hash = add(*author.R, "entry.bin", "sealed");
  learn(*f.R, *author.R);  // the author is recorded as holder, but never met
  auto st = fetchMemberFromFleet(*f.R, hash);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no peer to fetch from");

  // Every known peer down: still nobody to ask.
  const int dead = closedPort();
  know(*f.R, author.ID(), dead);
  for (int i = 0; i < 3; ++i) f.R->MarkAddrFail(author.ID(), "127.0.0.1", dead);
  ASSERT_TRUE(repo::testing::ForgetPeerBlobs(*f.R));
  st = fetchMemberFromFleet(*f.R, hash);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no peer to fetch from");
}

TEST(FleetFetch, WithNoHolderRecordedAKnownPeerThatHasItServes) {
  Member holder("holder");
  Store f = Store::New("f");
  const std::string data = "a sealed entry";
  const std::string hash = add(holder.R(), "entry.bin", data);
  learn(*f.R, holder.R());
  ASSERT_TRUE(repo::testing::ForgetPeerBlobs(*f.R));
  know(*f.R, holder.ID(), holder.Port());
  auto st = fetchMemberFromFleet(*f.R, hash);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(blobText(*f.R, hash), data);
}

// ------------------------------------------------------ reverse channels

// Stands in for the node's reverse-channel hub: delivers blobs it was
// given, for the nodes it was told hold a channel open.
struct Channels final : ReverseChannels {
  std::map<std::string, std::string> open;  // node id -> blob bytes it sends, or "!" for a failure
  std::vector<std::string> asked, dests;
  std::vector<base::Duration> timeouts;
  bool Has(const std::string& nodeID) override { return open.contains(nodeID); }
  base::Result<int64_t> FetchReverse(const std::string& nodeID, const std::string& hash, const std::string& dest,
                                     base::Duration timeout) override {
    (void)hash;
    asked.push_back(nodeID);
    dests.push_back(dest);
    timeouts.push_back(timeout);
    const std::string& data = open.at(nodeID);
    if (data == "!") return b::Failf("reverse channel from %s closed mid-stream", b::ShortID(nodeID));
    std::error_code ec;
    fs::create_directories(fs::path(dest).parent_path(), ec);
    if (auto st = b::WriteFileAtomic(dest, data); !st) return b::Fail(st.error());
    return int64_t(data.size());
  }
};

struct HubGuard {
  explicit HubGuard(std::shared_ptr<ReverseChannels> h) { Reverse = std::move(h); }
  ~HubGuard() { Reverse.reset(); }
};

TEST(FleetReverse, WhenTheSwarmFailsAHolderWithAChannelDelivers) {
  Store author = Store::New("author"), f = Store::New("f");
  const std::string data = "an entry from behind a NAT";
  const std::string hash = add(*author.R, "entry.bin", data);
  learn(*f.R, *author.R);
  const std::string first(64, '1'), failing(64, '2');
  know(*f.R, first, closedPort());  // the holder's announced address is dead
  // Both recorded after the author's own holding: newest first.
  holds(*f.R, first, hash, b::NowMillis() + 1000);
  holds(*f.R, failing, hash, b::NowMillis() + 2000);
  auto hub = std::make_shared<Channels>();
  hub->open = {{failing, "!"}, {author.ID(), data}};
  HubGuard guard(hub);

  auto st = fetchMemberFromFleet(*f.R, hash);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(blobText(*f.R, hash), data);
  // Newest holding first; the holder without a channel is passed over.
  EXPECT_EQ(hub->asked, (std::vector<std::string>{failing, author.ID()}));
  EXPECT_EQ(hub->dests.back(), f.R->PartPath(hash) + ".reverse");
  EXPECT_EQ(hub->timeouts.back(), memberFetchTimeout);
  EXPECT_FALSE(fs::exists(hub->dests.back()));
}

TEST(FleetReverse, FailuresAndWhichErrorIsReported) {
  Store author = Store::New("author"), f = Store::New("f");
  const std::string hash = add(*author.R, "entry.bin", "sealed");
  learn(*f.R, *author.R);

  {
    auto st = fetchMemberReverse(*f.R, hash);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "no reverse channels here");
  }
  auto hub = std::make_shared<Channels>();
  HubGuard guard(hub);
  {
    auto st = fetchMemberReverse(*f.R, hash);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "no holder has a channel open here");
  }
  hub->open = {{author.ID(), "!"}};
  {
    auto st = fetchMemberReverse(*f.R, hash);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "reverse channel from " + b::ShortID(author.ID()) + " closed mid-stream");
    // The fleet fetch reports why it had nobody to ask, not the channel's failure.
    auto fleet = fetchMemberFromFleet(*f.R, hash);
    ASSERT_FALSE(fleet);
    EXPECT_EQ(fleet.error().Message(), "no peer to fetch from");
  }
  {
    // A text that is not a blob hash never becomes a download path.
    auto st = fetchMemberReverse(*f.R, "../../etc/passwd");
    ASSERT_FALSE(st);
    EXPECT_TRUE(b::Is(st.error(), repo::ErrBadBlobHash));
  }
  EXPECT_FALSE(f.R->HasBlobLocal(hash));
}

// A holder nobody can dial: its hello names no address, so the node it syncs
// with answers "revwant" 1, its keeper opens a channel there, and the fleet
// fetch of that node reaches the blob over the channel.
TEST(FleetReverse, AHolderThatCannotBeDialledServesOverItsOwnChannel) {
  auto hub = std::make_shared<sync::ReverseHub>();
  auto reach = std::make_shared<sync::Reachback>();
  Node a("a", true, [&](sync::Server& s) {
    s.OnHello = [](const sync::HelloInfo&) {};
    s.Reachback = reach;
    s.Reverse = hub;
  });
  hub->Log = a.log.Log();

  Store c = Store::New("c");
  const std::string data = randomText(300 * 1024);  // several parts
  const std::string hash = add(*c.R, "brindlock.entry.behind-nat", data);
  know(*c.R, a.st.ID(), a.Port());  // from pairing; takes the secure wire

  sync::testing::Lines keeperLog;  // outlives the keeper's tasks
  auto keeper = std::make_shared<sync::ReverseKeeper>();
  keeper->Library = "lib";
  keeper->ID = c.Identity();
  keeper->Log = keeperLog.Log();
  std::shared_ptr<repo::Repo> cr = c.R;
  keeper->Secure = [cr](const std::string& host, int port) { return peersync::SecureAt(*cr, host, port); };
  keeper->Handler = [cr](const bencode::Dict& req, const sync::ReverseSend& send)
      -> b::Result<std::optional<bencode::Dict>> {
    if (sync::TextOf(req, "t") != "blob") return b::Failf("unknown request");
    auto bytes = cr->ReadBlob(sync::TextOf(req, "hash"));
    if (!bytes) return bencode::Dict{{"t", "blob-result"}, {"ok", 0}, {"error", bytes.error().Message()}};
    constexpr size_t part = 64 * 1024;
    for (size_t off = 0; off < bytes->size(); off += part) {
      const size_t n = std::min(part, bytes->size() - off);
      auto st = send({{"t", "blob-part"}, {"data", std::string_view(reinterpret_cast<const char*>(bytes->data() + off), n)}});
      if (!st) return b::Fail(st.error());
    }
    return bencode::Dict{{"t", "blob-result"}, {"ok", 1}};
  };
  peersync::Reverse = keeper;
  struct Reset {
    ~Reset() { peersync::Reverse.reset(); }
  } reset;

  auto [res, err] = peersync::Converge(c.R, "127.0.0.1", a.Port());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(reach->Verdicts(), (std::map<std::string, bool>{{c.ID(), false}}));
  EXPECT_EQ(keeper->Targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(a.Port())});
  for (int i = 0; i < 500 && !hub->Has(c.ID()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(hub->Has(c.ID())) << a.log.All() << keeperLog.All();

  // a has the catalogue now; c's recorded address is dead.
  ASSERT_FALSE(a.st.R->HasBlobLocal(hash));
  know(*a.st.R, c.ID(), closedPort());
  HubGuard guard(ChannelsOf(hub));
  auto st = fetchMemberFromFleet(*a.st.R, hash);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(blobText(*a.st.R, hash), data);
}

// ------------------------------------------------------------ the road

TEST(FleetRoad, ASaveOnOneNodeBecomesReadableOnAnother) {
  Member a("a");
  Store bStore = Store::New("b");
  const std::string sealed = randomText(600);
  const std::string hash = add(a.R(), "brindlock.entry.0123", sealed);

  know(*bStore.R, a.ID(), a.Port());  // from pairing
  auto [res, err] = peersync::Converge(bStore.R, "127.0.0.1", a.Port());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(res.Converged);
  auto files = bStore.R->ListFiles(false);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Name, "brindlock.entry.0123");
  ASSERT_FALSE(bStore.R->HasBlobLocal(hash));

  auto st = fetchMemberFromFleet(*bStore.R, hash);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(blobText(*bStore.R, hash), sealed);
}

}  // namespace
}  // namespace quorl::lake
