// Broadcast shipping against loopback nodes on 127.0.0.1 whose sync servers
// pull a pushed member from the coordinator's temporary seeder, as a node
// that accepts pushes does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "engine/base/env_test_util.h"
#include "engine/scatter/scatter.h"
#include "engine/stream/stream.h"
#include "engine/xfer/xfer_test_util.h"

namespace quorl::scatter {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using b::testing::ScopedEnv;
using sync::testing::Lines;
using sync::testing::Node;
using sync::testing::Store;
using sync::testing::TempDir;
using xfer::testing::RandomFile;

// The TCP sockets this process listens on, by inode.
std::set<std::string> listeningSockets() {
  std::set<std::string> listening;
  // IPv6 listeners appear in the second table only.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      // State 0A is LISTEN; sockets in other states, such as connections winding down, would make
      // the comparison unsteady.
      if (st == "0A") listening.insert(inode);
    }
  }
  // The kernel tables list the sockets of other processes too, so only inodes that one of our own
  // descriptors points at are kept.
  std::set<std::string> mine;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(e.path(), lec).string();
    // A descriptor may be gone by the time its link is read, the one used for this listing among
    // them; such entries are skipped.
    if (lec || !target.starts_with("socket:[")) continue;
    // Cuts the 8 characters in front and the closing bracket: "socket:[12345]" has 14 characters,
    // so 14 - 9 = 5 remain, "12345".
    const std::string inode = target.substr(8, target.size() - 9);
    if (listening.contains(inode)) mine.insert(inode);
  }
  return mine;
}

// A node that takes pushes: it pulls the named blob from the pusher's
// seeder, failing on purpose for the hashes in `refuse`.
struct Puller {
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> pulls;  // hash, seeder port
  std::set<std::string> refuse;
  std::shared_ptr<repo::Repo> store;
  // Declared last, so that it is destroyed first: the callback given to its server uses the
  // members above through this.
  Node n;
  explicit Puller(const std::string& name)
      : n(name, true, [this](sync::Server& s) {
          s.OnPull = [this](const std::string& h, const std::string& host, int64_t port) -> b::Status {
            {
              // Held for the bookkeeping only, not during the fetch below, which may take up to 30
              // seconds.
              std::lock_guard lk(mu);
              // Recorded before the refusal is decided, so refused pulls count as well.
              pulls.emplace_back(h, port);
              if (refuse.contains(h)) return b::Failf("disk full");
            }
            return xfer::WireFetchSwarm(*store, h, {xfer::Endpoint{host, int(port), std::nullopt}}, 30s);
          };
        }) {
    // The callback dereferences store, so no push may arrive before the constructor is done. The
    // tests keep to this by pushing only through shipBroadcast, later on.
    store = n.st.R;
  }
  std::string ID() const { return n.st.ID(); }
  // The default -1 stands for a peer that announced nothing about the secure wire or the key;
  // shipBroadcast takes only a KeyHolder of 1 as holding it.
  repo::PeerInfo Record(const std::string& name, int64_t tls = -1, int64_t keyHolder = -1) const {
    repo::PeerInfo p;
    p.NodeID = ID();
    p.Host = "127.0.0.1";
    p.Port = n.Port();
    p.Name = name;
    p.WireTls = tls;
    p.KeyHolder = keyHolder;
    return p;
  }
  size_t pullCount() {
    std::lock_guard lk(mu);
    return pulls.size();
  }
};

// The coordinator: a store holding the broadcast members.
struct Coordinator {
  Store st = Store::New("coord");
  Lines log;
  std::string files = TempDir("coord-files");
  ScatterEnv env() { return ScatterEnv{st.R, "lib", st.Identity(), log.Log(), {}}; }
  // Returns the blob's hash, by which gaps name their members. A failure is recorded without
  // ending the test, since a function that returns a value cannot use ASSERT, and the hash is then
  // empty.
  std::string add(const std::string& name, int64_t size) {
    auto h = st.R->AddFile(RandomFile(files, name, size), {}, {});
    EXPECT_TRUE(h) << h.error().Message();
    return h.value_or("");
  }
  // Does two things that shipBroadcast needs together: the participant carries the node ID, and
  // the remembered record supplies the address to dial. A participant built without this call
  // counts as a stranger.
  participant knows(const repo::PeerInfo& p) {
    EXPECT_TRUE(st.R->RememberPeer(p));
    participant pt;
    pt.name = p.Name;
    pt.peer = p;
    return pt;
  }
};

// The gap keeps a pointer to pt, so the participant must outlive it; that is why the tests hold
// participants in named variables. The byte count is taken as given and is what the cap is
// compared with. No member is marked as encrypted.
broadcastGap gapOf(const participant& pt, std::vector<std::string> hashes, int64_t bytes) {
  return broadcastGap{&pt, {"dim"}, std::move(hashes), bytes, {}};
}

TEST(Broadcast, PeersEndUpHoldingTheMembersTheyLacked) {
  Coordinator a;
  const std::string m1 = a.add("m1.parquet", 40000), m2 = a.add("m2.parquet", 3000);
  Puller pb("node-b"), pc("node-c");
  const participant b1 = a.knows(pb.Record("nodeb")), c1 = a.knows(pc.Record("nodec"));
  // Taken after the pullers are up, because their listeners belong to this process too.
  const auto before = listeningSockets();

  // m1 is missing on both peers: one seeder serves it to each.
  const Delivered got = shipBroadcast(a.env(), a.st.R, {gapOf(b1, {m1, m2}, 43000), gapOf(c1, {m1}, 40000)});

  // Delivered maps a node ID to the hashes that arrived there.
  EXPECT_EQ(got, (Delivered{{pb.ID(), {m1, m2}}, {pc.ID(), {m1}}})) << a.log.All();
  for (const auto& h : {m1, m2}) EXPECT_TRUE(pb.store->HasBlobLocal(h));
  EXPECT_TRUE(pc.store->HasBlobLocal(m1));
  // The size is the gap's byte count: 43000 / 1024 = 41.99, shown as 42.0 KB.
  EXPECT_TRUE(a.log.Has("broadcast: sent 2 member(s), 42.0 KB, to nodeb")) << a.log.All();
  EXPECT_TRUE(a.log.Has("broadcast: sent 1 member(s), 39.1 KB, to nodec")) << a.log.All();
  ASSERT_EQ(pb.pulls.size(), 2u);
  ASSERT_EQ(pc.pulls.size(), 1u);
  EXPECT_EQ(pb.pulls[0].second, pc.pulls[0].second);  // one seeder for the whole call
  EXPECT_EQ(pb.pulls[1].second, pc.pulls[0].second);
  // The seeder is gone: its listener closed and the port refuses.
  EXPECT_EQ(listeningSockets(), before);
  // shipBroadcast closes the server before it hands it to the reaper, so the port refuses as soon
  // as the call returns, even if the seeder's threads finish later.
  EXPECT_FALSE(stream::DialTCP("127.0.0.1", int(pc.pulls[0].second), 2s));
}

// The failure is put in the middle of three members, to show that the loop goes on after it and
// that the result leaves out just that one.
TEST(Broadcast, AFailedPushIsLoggedAndTheOthersStillGo) {
  Coordinator a;
  const std::string m1 = a.add("m1.parquet", 2000), m2 = a.add("m2.parquet", 2000), m3 = a.add("m3.parquet", 2000);
  Puller pc("node-c");
  pc.refuse = {m2};
  const participant c1 = a.knows(pc.Record("nodec"));

  const Delivered got = shipBroadcast(a.env(), a.st.R, {gapOf(c1, {m1, m2, m3}, 6000)});

  EXPECT_EQ(got, (Delivered{{pc.ID(), {m1, m3}}}));
  // The line gives the first ten characters of the hash and the reason as the puller returned it,
  // behind the prefix added on the way back.
  EXPECT_TRUE(a.log.Has("broadcast: " + m2.substr(0, 10) + " -> nodec failed: peer pull failed: disk full"))
      << a.log.All();
  EXPECT_TRUE(a.log.Has("broadcast: sent 2 member(s), 5.9 KB, to nodec")) << a.log.All();
  // One line for the failure and one for the gap's total.
  EXPECT_EQ(a.log.Size(), 2u) << a.log.All();
}

// The cap is compared with each gap's bytes and is inclusive: 2000 passes a cap of 2000 and fails
// one of 1999, although both print as 2.0 KB. A cap of 0 switches shipping off.
TEST(Broadcast, TheCapHoldsPerExecutor) {
  Coordinator a;
  const std::string m1 = a.add("m1.parquet", 2000);
  Puller pb("node-b");
  const participant b1 = a.knows(pb.Record("nodeb"));
  const auto before = listeningSockets();
  struct Case {
    const char* cap;
    bool shipped;
    const char* line;
  } cases[] = {
      {"0",
       false,
       "broadcast: nodeb is missing 1 member(s) of dim (2.0 KB), over the 0 B cap — raise "
       "QUORL_BROADCAST_MAX_BYTES, or place those members on that node ahead of time"},
      {"1999", false, "(2.0 KB), over the 2.0 KB cap"},
      {" 2000", false, "over the 256.0 MB cap"},  // read untrimmed: the default, which 2 GB exceeds
      {"2000", true, "broadcast: sent 1 member(s), 2.0 KB, to nodeb"},
  };
  for (const auto& c : cases) {
    // The variable is read on each shipBroadcast call, so a value set here applies to this round,
    // and it is put back when the round ends.
    ScopedEnv cap("QUORL_BROADCAST_MAX_BYTES", c.cap);
    // A log for each case, so that the count of one line below covers this case alone.
    Lines log;
    ScatterEnv env = a.env();
    env.Log = log.Log();
    const int64_t bytes = std::string(c.cap) == " 2000" ? (int64_t{2} << 30) : 2000;
    const Delivered got = shipBroadcast(env, a.st.R, {gapOf(b1, {m1}, bytes)});
    EXPECT_EQ(got.empty(), !c.shipped) << c.cap;
    EXPECT_TRUE(log.Has(c.line)) << c.cap << "\n" << log.All();
    // A gap over the cap is dropped before a seeder is prepared, so nothing but the cap line is
    // logged.
    EXPECT_EQ(log.Size(), 1u) << log.All();
  }
  EXPECT_EQ(pb.pullCount(), 1u);  // only the gap within the cap was pushed
  EXPECT_EQ(listeningSockets(), before);
  // Without gaps the call returns before it looks at the cap or the peers.
  EXPECT_TRUE(shipBroadcast(a.env(), a.st.R, {}).empty());
}

TEST(Broadcast, OnlyKnownPeersAndForEncryptedMembersOnlyKeyHoldersOnTheSecureWire) {
  Coordinator a;
  const std::string plain = a.add("plain.parquet", 2000), secret = a.add("secret.parquet", 2000);
  Puller pb("node-b"), pc("node-c"), stranger("node-x");
  // b holds the key and takes the secure wire; c announced neither.
  const participant b1 = a.knows(pb.Record("nodeb", 1, 1)), c1 = a.knows(pc.Record("nodec"));
  // Built by hand and not through knows: it has a reachable address, yet the coordinator's store
  // has no record of it.
  participant x1;
  x1.name = "nodex";
  x1.peer = stranger.Record("nodex");
  // The same two members for each peer, one of them marked as belonging to an encrypted table, so
  // the results differ only by what the peer may receive.
  auto gap = [&](const participant& pt) {
    broadcastGap g = gapOf(pt, {plain, secret}, 4000);
    g.keyed = {secret};
    return g;
  };

  Delivered got = shipBroadcast(a.env(), a.st.R, {gap(b1), gap(c1), gap(x1)});
  // The stranger has no entry at all, since a node is added to the result only with its first
  // delivered member.
  EXPECT_EQ(got, (Delivered{{pb.ID(), {plain, secret}}, {pc.ID(), {plain}}})) << a.log.All();
  // This peer lacks both the key and the secure wire; the key is checked first and gives the
  // message.
  EXPECT_TRUE(a.log.Has("broadcast: " + secret.substr(0, 10) +
                        " -> nodec failed: member of an encrypted table: the peer holds no library key"));
  EXPECT_TRUE(a.log.Has("broadcast: " + plain.substr(0, 10) + " -> nodex failed: not a known peer — not dialled"));
  EXPECT_EQ(stranger.pullCount(), 0u);

  // With the secure wire switched off a key holder gets no encrypted member.
  ScopedEnv tls("QUORL_WIRE_TLS", "0");
  Puller pd("node-d");
  const participant d1 = a.knows(pd.Record("noded", 1, 1));
  // The peer's record still says key holder and secure wire, so it is the setting on our side that
  // withholds the encrypted member. The plain one still goes.
  got = shipBroadcast(a.env(), a.st.R, {gap(d1)});
  EXPECT_EQ(got, (Delivered{{pd.ID(), {plain}}}));
  EXPECT_TRUE(a.log.Has("broadcast: " + secret.substr(0, 10) +
                        " -> noded failed: member of an encrypted table: the peer is not reached over the secure "
                        "wire"));
}

TEST(Broadcast, TheSeederServesOnlyTheGapsMembers) {
  Coordinator a;
  const std::string listed = a.add("listed.parquet", 40000), other = a.add("other.parquet", 3000);
  Store fetcher = Store::New("fetcher");
  xfer::testing::Learn(fetcher, a.st);

  // The second hash is well formed but has no record in the store. Such hashes are skipped, and
  // the seeder starts as long as one other remains.
  auto sd = startSeeder(a.st.R, {listed, std::string(64, 'e')}, {"127.0.0.1"});
  ASSERT_TRUE(sd) << sd.error().Message();
  const xfer::Endpoint at{"127.0.0.1", (*sd)->port(), std::nullopt};
  EXPECT_TRUE(xfer::WireFetchSwarm(*fetcher.R, listed, {at}, 20s));
  // The coordinator does hold this blob; it is refused because it was not in the list given to
  // startSeeder.
  EXPECT_FALSE(xfer::WireFetchEndpoint(*fetcher.R, other, at, 5s));
  EXPECT_FALSE(fetcher.R->HasBlobLocal(other));

  // The seeder serves blobs, never the coordinator's replica: whoever
  // reaches its port during a ship can neither read the library's ops nor
  // write ops of its own into it.
  Store stranger = Store::New("stranger");
  // Gives the stranger ops to offer, so that an unchanged vector below shows that none were taken.
  sync::testing::AppendOps(*stranger.R, 3, "stranger");
  const auto before = a.st.Vector();
  auto round = sync::SyncWithSecure("127.0.0.1", int((*sd)->port()), "lib", *stranger.peer, 5s, std::nullopt,
                                    stranger.Identity());
  // The session may fail or end early; both are fine as long as it brought nothing over.
  if (round) {
    EXPECT_EQ(round->Received, 0);
  }
  EXPECT_EQ(a.st.Vector(), before);
  EXPECT_FALSE(stranger.R->HasBlobLocal(listed));
  (*sd)->stop();

  // Another host is not served at all.
  auto elsewhere = startSeeder(a.st.R, {other}, {"192.0.2.1"});
  ASSERT_TRUE(elsewhere);
  // The request comes from the loopback address, which is not in the allowed set, so even a listed
  // blob is refused.
  EXPECT_FALSE(xfer::WireFetchEndpoint(*fetcher.R, other, {"127.0.0.1", (*elsewhere)->port(), std::nullopt}, 5s));
  // Destroying a seeder stops it as well.
  elsewhere->reset();

  // The resolver answers the first 20 bytes of a listed blob's info hash only.
  const auto blobs = seedablesOf(*a.st.R, {listed, std::string(64, 'e')});
  ASSERT_EQ(blobs.size(), 1u);
  const auto& ih = blobs[0].ih;
  // The info hash has 32 bytes, but a request carries only the first 20, and the resolver compares
  // exactly that many.
  const auto found = resolveSeedable(*a.st.R, blobs, std::span<const uint8_t>(ih.data(), 20));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, a.st.R->BlobPath(listed));
  EXPECT_EQ(found->Length, 40000);
  // All 32 bytes are refused by length, although their first 20 would match.
  EXPECT_FALSE(resolveSeedable(*a.st.R, blobs, std::span<const uint8_t>(ih.data(), 32)));
  auto wrong = ih;
  // Flips a bit in the last byte that is compared, so a comparison that stopped one byte short
  // would be caught.
  wrong[19] ^= 1;
  EXPECT_FALSE(resolveSeedable(*a.st.R, blobs, std::span<const uint8_t>(wrong.data(), 20)));

  // Nothing the catalogue describes: nothing starts and nothing ships.
  auto none = startSeeder(a.st.R, {std::string(64, 'e')}, {"127.0.0.1"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "nothing seedable");
  Puller pb("node-b");
  const participant b1 = a.knows(pb.Record("nodeb"));
  // The 10 bytes are within the cap, so the call gets as far as preparing the seeder, finds
  // nothing to serve and returns an empty result without dialling.
  EXPECT_TRUE(shipBroadcast(a.env(), a.st.R, {gapOf(b1, {std::string(64, 'e')}, 10)}).empty());
  EXPECT_TRUE(a.log.Has(
      "broadcast: cannot seed (nothing seedable) — executors without the broadcast tables stay ineligible"));
}

// A stand-in transfer program: keeps a copy of its manifest, then listens
// on the port it was given until it is killed.
struct StandIn {
  std::string dir = TempDir("standin");
  // Built from dir, which must therefore be declared first.
  std::string path = dir + "/orvantis-xfer";
  StandIn() {
    // Both records are written before the script listens. The seeder is returned only once a
    // connection succeeds, so a test finds them complete. The manifest is copied because stopping
    // the seeder deletes the one it was given. The script's stream closes at the end of this
    // statement, before the file can be run.
    std::ofstream(path) << "#!/usr/bin/env python3\n"
                           "import shutil, socket, sys, time\n"
                           "shutil.copy(sys.argv[3], sys.argv[3] + '.seen')\n"
                           "open('" + dir + "/args', 'w').write(' '.join(sys.argv[1:3]))\n"
                           "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                           "s.bind(('', int(sys.argv[2]))); s.listen(8)\n"
                           "while True:\n"
                           "    c, _ = s.accept(); c.close()\n";
    ::chmod(path.c_str(), 0755);
    // The path is one setting for the whole process, so it affects each later startSeeder and
    // shipBroadcast call too.
    SetBroadcastProgram(path);
  }
  // An empty path brings back the search beside the executable, which the working directory test
  // relies on.
  ~StandIn() { SetBroadcastProgram(""); }
};

TEST(Broadcast, TheTransferProgramGetsAManifestOfTheGapAlone) {
  Coordinator a;
  const std::string listed = a.add("listed.parquet", 3000), other = a.add("other.parquet", 3000);
  StandIn prog;
  ASSERT_EQ(broadcastProgram(), prog.path);
  auto sd = startSeeder(a.st.R, {listed}, {"127.0.0.1"});
  ASSERT_TRUE(sd) << sd.error().Message();
  const int port = (*sd)->port();
  std::ifstream args(prog.dir + "/args");
  std::string seen;
  std::getline(args, seen);
  // The program is run as: seed, port, manifest path. The port must be the one the seeder reports,
  // as that is what peers are told to dial.
  EXPECT_EQ(seen, "seed " + std::to_string(port));

  // The manifest's name has a random part, so the copy is found by its suffix in the store's root.
  // Cutting those five characters off gives the path the program received.
  std::string manifest;
  for (const auto& e : fs::directory_iterator(a.st.R->Root))
    if (e.path().string().ends_with(".seen")) manifest = e.path().string();
  ASSERT_FALSE(manifest.empty());
  std::ifstream in(manifest);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // One line for the one listed member; the other blob in the store must not appear.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(a.st.R->BlobPath(listed)));
  (*sd)->stop();
  EXPECT_FALSE(stream::DialTCP("127.0.0.1", port, 2s));
  // The manifest the program was given is removed with it.
  EXPECT_FALSE(fs::exists(manifest.substr(0, manifest.size() - 5)));
}

TEST(Broadcast, TheProgramIsNeverTakenFromTheWorkingDirectory) {
  ASSERT_EQ(broadcastProgram(), "");  // none beside the test program
  const std::string top = TempDir("cwd");
  // Places a program where a relative search would look: in bin under the working directory, and
  // in bin beside it, one level up.
  fs::create_directories(top + "/a/bin");
  fs::create_directories(top + "/bin");
  std::ofstream(top + "/a/bin/orvantis-xfer") << "x";
  std::ofstream(top + "/bin/orvantis-xfer") << "x";
  const fs::path old = fs::current_path();
  // The working directory belongs to the whole process, so it is put back below; the check in
  // between does not end the test if it fails.
  fs::current_path(top + "/a");
  EXPECT_EQ(broadcastProgram(), "");
  fs::current_path(old);
}

}  // namespace
}  // namespace quorl::scatter
