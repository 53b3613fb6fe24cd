// Converging sync between real stores over real sockets on 127.0.0.1, and
// ranked dialling of a known peer's addresses.
#include "engine/base/env_test_util.h"
#include "engine/peersync/peersync.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "engine/sync/sync_test_util.h"

namespace quorl::peersync {
namespace {

using namespace sync::testing;
namespace b = quorl::base;

using EnvGuard = quorl::base::testing::ScopedEnv;

const repo::PeerInfo* knownPeer(const std::vector<repo::PeerInfo>& list, const std::string& id) {
  for (const auto& p : list)
    if (p.NodeID == id) return &p;
  return nullptr;
}

// Tells `s` about the node of `n` at its listening address, as a hello of
// that node would have.
void know(Store& s, const Node& n, int64_t tls = 1) {
  repo::PeerInfo p;
  p.NodeID = n.st.ID();
  p.Host = "127.0.0.1";
  p.Port = n.Port();
  p.Name = n.st.R->Config.NodeName;
  p.WireTls = tls;
  ASSERT_TRUE(s.R->RememberPeer(p));
}

// Rounds whose own time-out is not what a test is about get one far past
// what the busiest machine takes, so that the rounds' outcome decides it.
struct PatientRounds {
  EnvGuard g{"QUORL_SYNC_TIMEOUT", "180"};
};

TEST(ConvergeSettings, ReadFromTheEnvironment) {
  struct Case {
    const char* v;
    int64_t want;
  };
  for (auto c : {Case{" 7 ", 7}, Case{"abc", 50}, Case{"0", 50}, Case{"-2", 50}}) {
    EnvGuard g("QUORL_SYNC_ROUNDS", c.v);
    EXPECT_EQ(MaxRounds(), c.want) << c.v;
  }
  EXPECT_EQ(MaxRounds(), 50);
  for (auto c : {Case{"30", 30}, Case{"1.5", 15}}) {
    EnvGuard g("QUORL_SYNC_TIMEOUT", c.v);
    EXPECT_EQ(Timeout(), std::chrono::seconds(c.want)) << c.v;
  }
}

TEST(Converge, TwoNodesWithAThousandOpsEachConvergeBothWays) {
  PatientRounds patient;
  Node a("a");
  Store b = Store::New("b");
  AppendOps(*a.st.R, 1000, "a");
  AppendOps(*b.R, 1000, "b");
  // One file whose blob A holds, so that A has a blob list to announce.
  const std::string src = TempDir("src") + "/note.txt";
  std::ofstream(src) << "a blob held by a";
  auto added = a.st.R->AddFileFull(src, {});
  ASSERT_TRUE(added) << added.error().Message();

  auto [res, err] = Converge(b.R, "127.0.0.1", a.Port());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.Converged);
  EXPECT_EQ(res.Rounds, 1);
  EXPECT_EQ(res.Received, 1001);
  EXPECT_EQ(res.Sent, 1000);
  EXPECT_EQ(res.PeerNode, a.st.ID());
  EXPECT_FALSE(res.Secured);  // B did not know A yet
  EXPECT_EQ(a.st.Vector(), b.Vector());
  EXPECT_EQ(a.st.Dump(), b.Dump());

  // What B learned about A.
  auto known = b.R->KnownPeers(0);
  ASSERT_TRUE(known);
  const repo::PeerInfo* pa = knownPeer(*known, a.st.ID());
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa->Host, "127.0.0.1");
  EXPECT_EQ(pa->Port, a.Port());
  EXPECT_EQ(pa->WireTls, 1);
  EXPECT_EQ(pa->Name, "a");
  auto addrs = b.R->PeerAddrs(a.st.ID());
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_GT(addrs[0].LastOk, 0);
  EXPECT_EQ(sync::NodeFor(b::Sprintf("127.0.0.1:%d", a.Port())), a.st.ID());
  EXPECT_EQ(b.Adapter().PeerBlobDigest(a.st.ID()), sync::BlobDigest({added->Hash}));

  // Now B knows A takes the secure wire: the next converge runs on it, and
  // A's unchanged blob list does not travel again.
  AppendOps(*a.st.R, 5, "a2");
  auto [again, err2] = Converge(b.R, "127.0.0.1", a.Port());
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_TRUE(again.Secured);
  EXPECT_EQ(again.Received, 5);
  EXPECT_TRUE(a.log.WaitFor("inventory unchanged"));
  EXPECT_EQ(a.st.Dump(), b.Dump());
}

// The hashes `s` holds for `node` by its catalogue's rows.
std::set<std::string> rowsOf(const Store& s, const std::string& node) {
  std::set<std::string> out;
  const auto rows = s.R->DB->Query("SELECT hash FROM peer_blobs WHERE node_id = ?", {node}).value();
  for (const auto& row : rows) out.insert(row.Text(0));
  return out;
}

// Saves whose content the round hands the peer on its own session: the
// dialler keeps the peer's list by adding what each round carried, and
// after every save, and across a reopen of the dialler, it holds the
// peer's list row for row and sends the digest the peer's own list has:
// a list unchanged but for what was carried does not travel again, and a
// list the peer changed itself does.
TEST(Converge, APeersListGrownByWhatRoundsCarriedIsTheListItHoldsThroughAReopen) {
  PatientRounds patient;
  const std::string landing = TempDir("landing");
  Node a("a", true, [&](sync::Server& srv) {
    srv.OnPull = [](const std::string&, const std::string&, int64_t) { return b::Failf("no dialling back"); };
    srv.OnPullInline = [&a, landing](const std::string& hash, const sync::NextPart& next) -> b::Status {
      std::string all;
      for (;;) {
        auto part = next();
        if (!part) return b::Fail(part.error());
        if (!*part) break;
        all.append((*part)->begin(), (*part)->end());
      }
      const std::string download = landing + "/" + hash;
      if (auto st = b::WriteFileAtomic(download, all); !st) return st;
      return a.st.R->AdoptBlob(hash, download);
    };
  });
  Store b = Store::New("b");
  const std::string bDir = std::filesystem::path(b.R->Root).parent_path().string();
  know(b, a);

  std::mutex mu;
  std::map<std::string, std::string> saved;  // b's contents not carried yet: hash -> blob file
  sync::KeptSessions pool({.Most = 16,
                           .Idle = std::chrono::seconds(60),
                           .Now = nullptr,
                           .Carry = [&](const std::string&, const std::vector<ops::Op>& sent) {
                             std::lock_guard lk(mu);
                             std::vector<sync::CarriedBlob> out;
                             for (const auto& op : sent)
                               for (const auto& [hash, path] : saved)
                                 if (op.Body.find(hash) != std::string::npos) out.push_back({hash, path});
                             return out;
                           }});
  SetKeptSessions(*b.R, std::shared_ptr<sync::KeptSessions>(&pool, [](sync::KeptSessions*) {}));
  struct Unset {
    Store& s;
    ~Unset() { SetKeptSessions(*s.R, nullptr); }
  } unset{b};

  const auto save = [&](Store& s, const std::string& what) {
    const std::string content = what + " " + b::RandomHex(8);
    auto added = s.R->AddContentFull(b::AsBytes(content), {.Name = what + ".txt"});
    EXPECT_TRUE(added) << added.error().Message();
    return added ? added->Hash : std::string();
  };
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    const std::vector<std::string> list = a.st.Adapter().LocalBlobHashes();
    EXPECT_EQ(rowsOf(b, a.st.ID()), std::set<std::string>(list.begin(), list.end()));
    EXPECT_EQ(b.R->PeerBlobDigest(a.st.ID()), a.st.Adapter().LocalBlobDigest());
  };
  // A round; `unchanged`: the peer found the list the dialler holds for it
  // to be its own. What b saved since the last round reached a on it (a
  // dials back for nothing).
  const auto converge = [&](bool unchanged) {
    const size_t sameBefore = a.log.Count("inventory unchanged");
    auto [res, err] = Converge(b.R, "127.0.0.1", a.Port());
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(res.Secured);
    std::lock_guard lk(mu);
    for (const auto& [hash, path] : saved) EXPECT_TRUE(a.st.R->HasBlobLocal(hash)) << "not carried: " << hash;
    saved.clear();
    EXPECT_EQ(a.log.Count("inventory unchanged") > sameBefore, unchanged);
  };

  save(a.st, "a's own");
  save(a.st, "a's other");
  converge(false);
  check("the whole list");
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(b::Sprintf("save %d", int64_t(i)));
    const bool aSavedToo = i % 3 == 2;
    if (aSavedToo) save(a.st, "a's " + std::to_string(i));
    const std::string h = save(b, "b's " + std::to_string(i));
    {
      std::lock_guard lk(mu);
      saved[h] = b.R->BlobPath(h);
    }
    converge(!aSavedToo);
    check(aSavedToo ? "a whole list and what was carried" : "what was carried");
  }

  // Reopened, the dialler has forgotten the digest: the next round brings
  // the whole list, and the rounds after it the carried blobs alone again.
  SetKeptSessions(*b.R, nullptr);
  ASSERT_TRUE(b.R->Close());
  b.R = repo::Repo::Open(bDir).value();
  b.peer = sync::WrapPeer(repo::Peer{b.R});
  SetKeptSessions(*b.R, std::shared_ptr<sync::KeptSessions>(&pool, [](sync::KeptSessions*) {}));
  EXPECT_EQ(b.R->PeerBlobDigest(a.st.ID()), "");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(b::Sprintf("save %d after the reopen", int64_t(i)));
    const std::string h = save(b, "b's after " + std::to_string(i));
    {
      std::lock_guard lk(mu);
      saved[h] = b.R->BlobPath(h);
    }
    converge(i > 0);
    check(i == 0 ? "a whole list after the reopen" : "what was carried after the reopen");
  }
}

TEST(Converge, ABacklogTakesSeveralRoundsAndTheRoundLimitStopsUnconverged) {
  PatientRounds patient;
  Node a("a");
  Store b = Store::New("b");
  AppendOps(*a.st.R, 1000, "a", 20000);  // about 20 MB of op JSON
  AppendOps(*b.R, 1, "b");

  {
    EnvGuard rounds("QUORL_SYNC_ROUNDS", "2");
    auto [res, err] = Converge(b.R, "127.0.0.1", a.Port());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(res.Converged);
    EXPECT_EQ(res.Rounds, 2);
    EXPECT_GT(res.Received, 0);
    EXPECT_LT(res.Received, 1000);
    EXPECT_NE(a.st.Vector(), b.Vector());
  }
  auto [res, err] = Converge(b.R, "127.0.0.1", a.Port());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.Converged);
  EXPECT_GE(res.Rounds, 1);
  EXPECT_EQ(a.st.Vector(), b.Vector());
  EXPECT_EQ(a.st.Dump(), b.Dump());
}

// A store's own adapter with a hook on the first batch it is given, which
// counts the rounds that asked what it holds.
class Hooked final : public sync::Peer {
 public:
  explicit Hooked(const Store& s) : inner_(s.Adapter()) {}
  // Runs once, on the first batch that has ops; false leaves it unstored,
  // as a busy store does.
  std::function<bool(const std::vector<ops::Op>&)> first;

  sync::Ingested Ingest(const std::vector<ops::Op>& list) override {
    if (!list.empty() && first) {
      auto f = std::move(first);
      first = nullptr;
      if (!f(list)) return {};
    }
    return inner_.Ingest(list);
  }
  std::vector<ops::Op> OpsSince(const sync::VersionVector& theirs) override { return inner_.OpsSince(theirs); }
  sync::VersionVector Vector() override {
    {
      std::lock_guard lk(mu_);
      ++asked_;
    }
    cv_.notify_all();
    return inner_.Vector();
  }
  sync::AuthorReader* AsAuthorReader() override { return inner_.AsAuthorReader(); }
  sync::Snapshotter* AsSnapshotter() override { return inner_.AsSnapshotter(); }
  sync::PeerBlobDigester* AsPeerBlobDigester() override { return inner_.AsPeerBlobDigester(); }

  size_t Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  bool WaitAsked(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kEventWait, [&] { return asked_ >= n; });
  }

 private:
  sync::PeerOf<repo::Peer> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t asked_ = 0;
};

size_t opsHeld(const Store& s) { return s.R->OpsSince({}).value().size(); }

// A backlog of three batches, and which batch the store is slow with or
// does not take: whatever happens to one batch, the store ends holding
// every op the peer holds.
TEST(Converge, TheNextRoundIsAskedWhileTheLastBatchIsStoredAndABatchNotTakenIsAskedAgain) {
  PatientRounds patient;
  Node a("a");
  AppendOps(*a.st.R, 1000, "a", 20000);  // about 20 MB of op JSON
  struct Case {
    const char* name;
    bool store;  // whether the first batch is stored
  };
  for (const Case c : {Case{"stored while the next round runs", true}, Case{"not taken", false}}) {
    SCOPED_TRACE(c.name);
    Store b = Store::New(std::string("b-") + (c.store ? "slow" : "dropped"));
    AppendOps(*b.R, 1, "b");
    know(b, a);
    Hooked local(b);
    bool overlapped = false;
    local.first = [&](const std::vector<ops::Op>&) {
      // The next round asks what the store holds before this batch is in.
      if (c.store) overlapped = local.WaitAsked(local.Asked() + 1);
      return c.store;
    };
    auto [res, err] = ConvergeThrough(b::Context::Background(), b.R, local, "127.0.0.1", a.Port(), "");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(res.Converged);
    EXPECT_GE(res.Rounds, 3);
    EXPECT_EQ(overlapped, c.store);
    // Every op A holds, the earlier case's device's one included, and
    // each counted once.
    EXPECT_EQ(opsHeld(b), opsHeld(a.st));
    EXPECT_EQ(res.Received, int64_t(opsHeld(b)) - 1);
    EXPECT_TRUE(a.st.Dump() == b.Dump());
  }
}

TEST(Converge, AnEmptyMemberStartsFromThePeersSnapshot) {
  PatientRounds patient;
  Node a("a");
  AppendOps(*a.st.R, 300, "a");
  Store b = Store::New("b");
  know(b, a);

  auto [res, err] = Converge(b.R, "127.0.0.1", a.Port());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.Converged);
  EXPECT_TRUE(res.Secured);
  EXPECT_EQ(res.Received, 0);  // everything came with the image, no op replayed
  EXPECT_EQ(b.R->OpsHigh(), 0);
  EXPECT_EQ(a.st.Vector(), b.Vector());
  EXPECT_EQ(a.st.Dump(), b.Dump());
  EXPECT_TRUE(a.log.Has("snapshot ->"));
}

TEST(Converge, AnEmptyMemberThatKnowsNoPinnedPeerGetsNothing) {
  Node a("a");
  AppendOps(*a.st.R, 3, "a");
  Store b = Store::New("b");
  auto [res, err] = Converge(b.R, "127.0.0.1", a.Port());
  ASSERT_TRUE(err);
  EXPECT_TRUE(b::Is(err, sync::ErrSnapshotNeedsSecure));
  EXPECT_EQ(res.Rounds, 1);
  EXPECT_TRUE(b.Vector().empty());
}

TEST(Converge, APassedDeadlineEndsBeforeAnyDial) {
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  auto ln = stream::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto [ctx, cancel] = b::Context::WithDeadline(b::Context::Background(), std::chrono::steady_clock::now() - 1s);
  auto [res, err] = ConvergeWithin(ctx, b.R, "127.0.0.1", (*ln)->Port(), "");
  cancel();
  EXPECT_TRUE(b::Is(err, b::ErrDeadlineExceeded));
  EXPECT_EQ(res.Rounds, 0);
  EXPECT_FALSE(res.Converged);
  // Nobody knocked.
  (void)(*ln)->Close();
  EXPECT_FALSE((*ln)->Accept());
}

TEST(Converge, TheRoundTimeOutShrinksToTheTimeLeft) {
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  // A peer that accepts and never answers.
  auto ln = stream::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::vector<stream::ConnPtr> held;
  b::Task silent([&] {
    while (auto c = (*ln)->Accept()) held.push_back(*c);
  });
  // A round's own limit far longer than the context's second.
  EnvGuard patient("QUORL_SYNC_TIMEOUT", "600");
  auto [ctx, cancel] = b::Context::WithTimeout(b::Context::Background(), 1s);
  const auto t0 = std::chrono::steady_clock::now();
  auto [res, err] = ConvergeWithin(ctx, b.R, "127.0.0.1", (*ln)->Port(), "");
  const auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  (void)(*ln)->Close();
  ASSERT_TRUE(err);
  EXPECT_TRUE(b::Is(err, stream::ErrTimeout)) << err.Message();
  EXPECT_EQ(res.Rounds, 1);
  EXPECT_LT(took, 300s);  // not the round's own 600 s
}

// Admits a node once, then refuses it.
class OnceGuard final : public sync::AccessGuard {
 public:
  Admission Admit(const std::string&) override { return {nullptr, true, ""}; }
  std::unique_ptr<stream::Listener> Listener(std::unique_ptr<stream::Listener> ln) override { return ln; }
  Verdict NodeOK(const std::string&) override { return {asked++ == 0, "removed device"}; }
  std::atomic<int> asked{0};
};

TEST(Converge, AFailedSecondRoundKeepsTheFirstRoundsTotals) {
  PatientRounds patient;
  auto guard = std::make_shared<OnceGuard>();
  Node a("a", true, [&](sync::Server& s) { s.Access = guard; });
  AppendOps(*a.st.R, 600, "a", 20000);  // more than one batch
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  know(b, a);
  auto [res, err] = Converge(b.R, "127.0.0.1", a.Port());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("mid-sync: ", 0), 0u) << err.Message();
  EXPECT_EQ(res.Rounds, 2);
  EXPECT_GT(res.Received, 0);
  EXPECT_LT(res.Received, 600);
  EXPECT_EQ(res.Sent, 1);
  EXPECT_TRUE(res.Secured);
  EXPECT_FALSE(res.Converged);
}

TEST(Converge, APeerAnsweringWithOurOwnIdIsNotRemembered) {
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  Node mirror("m", true, [&](sync::Server& s) { s.Identity = b.Identity(); });
  const std::string addr = b::Sprintf("127.0.0.1:%d", mirror.Port());
  auto res = Once(b.R, *b.peer, "127.0.0.1", mirror.Port());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->PeerNode, b.ID());
  EXPECT_TRUE(b.R->KnownPeers(0)->empty());
  EXPECT_TRUE(b.R->PeerAddrs(b.ID()).empty());
  EXPECT_EQ(sync::NodeFor(addr), "");
}

TEST(Converge, AnAdvertisedHostIsRememberedWithTheDialledPort) {
  SettingsGuard keep;
  sync::Settings s = sync::CurrentSettings();
  s.AdvertiseHost = "10.0.0.5";
  s.AdvertisePort = 0;
  sync::SetSettings(s);
  Node a("a");
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  ASSERT_TRUE(Once(b.R, *b.peer, "127.0.0.1", a.Port()));
  auto addrs = b.R->PeerAddrs(a.st.ID());
  ASSERT_EQ(addrs.size(), 2u);
  // The dial that worked ranks first; the advertised address was learned from the hello.
  EXPECT_EQ(addrs[0].Host, "127.0.0.1");
  EXPECT_EQ(addrs[0].Port, a.Port());
  EXPECT_GT(addrs[0].LastOk, 0);
  EXPECT_EQ(addrs[1].Host, "10.0.0.5");
  EXPECT_EQ(addrs[1].Port, a.Port());
  EXPECT_EQ(addrs[1].LearnedFrom, "hello");
}

TEST(Converge, TransportMemoryComesFromKnownPeersAndTheRound) {
  Node a("a");
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  const std::string dialled = b::Sprintf("127.0.0.1:%d", a.Port());
  // Another known peer with QUIC ports, and A known without any.
  repo::PeerInfo other;
  other.NodeID = std::string(64, 'c');
  other.Host = "192.0.2.9";
  other.Port = 7000;
  other.QuicPort = 7001;
  other.QuicHost = "198.51.100.9";
  other.QuicPub = 9001;
  other.QuicN = 4;
  ASSERT_TRUE(b.R->RememberPeer(other));
  know(b, a);
  sync::RememberQUIC(dialled, {"127.0.0.1:1"});

  ASSERT_TRUE(Once(b.R, *b.peer, "127.0.0.1", a.Port()));
  EXPECT_EQ(sync::QUICFor("192.0.2.9:7000"),
            (std::vector<std::string>{"192.0.2.9:7001", "198.51.100.9:9001"}));
  EXPECT_EQ(sync::PortsFor("192.0.2.9:7000"), 4);
  EXPECT_EQ(sync::NodeFor("192.0.2.9:7000"), other.NodeID);
  // A announced no QUIC port: the round cleared what was remembered.
  EXPECT_TRUE(sync::QUICFor(dialled).empty());
}

TEST(ConvergeMend, APlainHelloNeverLowersARecordedSecureWire) {
  Node a("a");
  Store b = Store::New("b");
  AppendOps(*b.R, 1, "b");
  know(b, a, /*tls=*/1);
  // Someone else answers elsewhere, claiming to be A, on the plain wire.
  Node impostor("x", /*secure=*/false, [&](sync::Server& s) { s.Identity = a.st.Identity(); });
  auto res = Once(b.R, *b.peer, "127.0.0.1", impostor.Port());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->PeerTls, 0);
  auto known = b.R->KnownPeers(0);
  ASSERT_TRUE(known);
  const repo::PeerInfo* pa = knownPeer(*known, a.st.ID());
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa->WireTls, 1);
}

// ------------------------------------------------------------ ranked dial

TEST(RankedDial, TriesTheRecordFirstThenTheRankedRest) {
  Store s = Store::New("s");
  const std::string x(64, 'e');
  repo::PeerInfo p;
  p.NodeID = x;
  p.Host = "10.0.0.1";
  p.Port = 1;
  ASSERT_TRUE(s.R->RememberPeer(p));  // records 10.0.0.1:1 from the "hello"
  s.R->MarkAddrFail(x, "10.0.0.1", 1);
  s.R->MarkAddrOK(x, "10.0.0.2", 2);  // moves the record to 10.0.0.2:2
  // The caller still holds the record as it was.
  auto cands = candidateAddrs(*s.R, p);
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0].Host, "10.0.0.1");
  EXPECT_EQ(cands[0].Fails, 1);
  EXPECT_EQ(cands[1].Host, "10.0.0.2");

  std::vector<std::string> tried;
  auto st = WithRankedDial(*s.R, p, [&](const std::string& host, int port) -> b::Status {
    tried.push_back(b::Sprintf("%s:%d", host, port));
    if (host == "10.0.0.1") return b::Failf("refused");
    return {};
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(tried, (std::vector<std::string>{"10.0.0.1:1", "10.0.0.2:2"}));
  for (const auto& a : s.R->PeerAddrs(x)) {
    EXPECT_EQ(a.Fails, a.Host == "10.0.0.1" ? 2 : 0) << a.Host;
  }
  auto known = s.R->KnownPeers(0);
  ASSERT_TRUE(known);
  EXPECT_EQ((*known)[0].Host, "10.0.0.2");
  EXPECT_EQ((*known)[0].Port, 2);
}

TEST(RankedDial, WhenEveryAddressFailsEachIsMarkedOnceAndTheLastErrorReturned) {
  Store s = Store::New("s");
  const std::string x(64, 'e');
  repo::PeerInfo p;
  p.NodeID = x;
  p.Host = "10.0.0.1";
  p.Port = 1;
  ASSERT_TRUE(s.R->RememberPeer(p));
  ASSERT_TRUE(s.R->AddPeerAddr(x, "10.0.0.3", 3, "hello"));
  int n = 0;
  auto st = WithRankedDial(*s.R, p, [&](const std::string& host, int) -> b::Status {
    ++n;
    return b::Failf("no route to %s", host);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(st.error().Message(), "no route to 10.0.0.3");
  for (const auto& a : s.R->PeerAddrs(x)) EXPECT_EQ(a.Fails, 1) << a.Host;
}

// The teller's next message lands while a dial of what it told is out:
// its newer addresses trim those being tried. The failures that follow
// leave the bound as it is.
TEST(RankedDial, AddressesTrimmedDuringTheDialStayGone) {
  Store s = Store::New("s");
  const std::string x(64, 'e');
  constexpr int64_t kKeep = 2;
  ASSERT_TRUE(s.R->AddToldPeer(x, "10.0.0.1", 1));
  for (int k = 2; k <= 3; ++k) ASSERT_TRUE(s.R->AddPeerAddr(x, b::Sprintf("10.0.0.%d", int64_t(k)), k, "peer"));
  repo::PeerInfo p;
  p.NodeID = x;
  p.Host = "10.0.0.1";
  p.Port = 1;
  int told = 0;
  std::vector<std::string> tried;
  auto st = WithRankedDial(*s.R, p, [&](const std::string& host, int port) -> b::Status {
    tried.push_back(b::Sprintf("%s:%d", host, port));
    for (int k = 0; k < 2; ++k) {
      ++told;
      EXPECT_TRUE(s.R->AddPeerAddr(x, b::Sprintf("10.0.1.%d", int64_t(told)), 100 + told, "peer"));
      EXPECT_TRUE(s.R->TrimAddrs(x, "peer", kKeep));
    }
    return b::Failf("refused");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(tried, (std::vector<std::string>{"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3"}));
  std::set<std::string> held;
  for (const auto& a : s.R->PeerAddrs(x)) held.insert(b::Sprintf("%s:%d %s", a.Host, a.Port, a.LearnedFrom));
  // The record that was dialled, and the newest two told.
  EXPECT_EQ(held, (std::set<std::string>{"10.0.0.1:1 dial", "10.0.1.5:105 peer", "10.0.1.6:106 peer"}));
}

}  // namespace
}  // namespace quorl::peersync
