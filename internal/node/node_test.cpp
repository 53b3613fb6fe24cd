#include "internal/node/node.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <random>
#include <thread>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/invite/invite.h"
#include "engine/repo/repo_test_util.h"
#include "engine/repo/rows_test_util.h"
#include "engine/sync/sync_test_util.h"
#include "internal/node/internal.h"
#include "internal/node/testpeer.h"

namespace brindlock::node {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorl::repo::testing::TempDir;
using quorl::sync::testing::Lines;
using quorl::sync::testing::Store;

constexpr std::string_view kPassword = "correct-horse-battery";

// An application node in a fresh data directory, on a port the system
// chooses, offering 127.0.0.1 in its links.
struct AppNode {
  std::string data = TempDir("data");
  Lines log;
  std::shared_ptr<Node> n;
  std::function<void()> onSync;
  // Called where a pull reads the clock, after it has listed and before it
  // fetches: a test holds a pull open here. Set through holdPulls, as the
  // loop may be reading it.
  std::mutex hookMu;
  std::function<void()> onPullClock;
  void holdPulls(std::function<void()> f) {
    std::lock_guard lk(hookMu);
    onPullClock = std::move(f);
  }

  explicit AppNode(std::string join = "", std::string dataDir = "", std::chrono::milliseconds every = {}) {
    if (!dataDir.empty()) data = std::move(dataDir);
    Config c;
    c.Every = every;
    c.Dir = Dir(data);
    c.Device = "a";
    c.Join = std::move(join);
    c.Port = AnyPort;
    c.Addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    c.Log = [l = log.Log()](std::string_view line) { l("%s", line); };
    c.OnSync = [this] {
      if (onSync) onSync();
    };
    c.Now = [this] {
      std::function<void()> f;
      {
        std::lock_guard lk(hookMu);
        f = onPullClock;
      }
      if (f) f();
      return std::chrono::steady_clock::now();
    };
    auto got = Start(std::move(c));
    EXPECT_TRUE(got) << got.error().Message();
    if (got) n = *got;
  }
  ~AppNode() {
    if (n) n->Stop();
  }
};

bool a_log_has(AppNode& a, const std::string& part) { return a.log.WaitFor(part); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---------------------------------------------------------------- start

TEST(AppNode, StartFailures) {
  EXPECT_EQ(Start(Config{}).error().Message(), "the node needs a directory");

  // A link for another app's library: refused before anything is made in
  // the directory, which itself stays.
  const std::string other = Dir(TempDir("other"));
  Config c;
  c.Dir = other;
  c.Port = AnyPort;
  c.Join = quorl::invite::FormatMeet("127.0.0.1", 1, "photos-1", std::string(64, 'a'), "", "s", {});
  EXPECT_EQ(Start(c).error().Message(), "that link is for another app's library, not a Brindlock vault");
  EXPECT_TRUE(fs::is_directory(other));
  EXPECT_FALSE(Exists(other));

  c.Join = "  https://example.com/ ";
  EXPECT_TRUE(Start(c).error().Message().starts_with("that is not a Brindlock pairing link: "));

  // Nobody answers at the link's address: the library directory is gone.
  const std::string gone = Dir(TempDir("gone"));
  c.Dir = gone;
  c.Join = quorl::invite::FormatMeet("127.0.0.1", 1, "brindlock-" + std::string(32, '0'), std::string(64, 'a'), "",
                                     "s", {});
  auto failed = Start(c);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("could not reach the other device at 127.0.0.1:1 ("))
      << failed.error().Message();
  EXPECT_TRUE(failed.error().Message().ends_with("): are both on the same Wi-Fi, and is Brindlock open on it?"));
  EXPECT_FALSE(fs::exists(gone));
}

// The vault's table copy lives beside the library, never in it: a file of
// this device alone, mode 0600, holding no login in the clear. A node
// started again on the folder serves it to the next unlock, and a copy
// that a crash cut short, or a temporary file a crash left beside it, is
// refused and written again whole at the next lock.
TEST(AppNode, TheTableCopyIsALocalSealedFile) {
  const std::string data = TempDir("data");
  std::string want;
  const fs::path copy = fs::path(Dir(data)) / ".brindlock.table";
  auto view = [](vault::Vault& v) {
    std::string out;
    for (const vault::Entry& e : v.Entries()) out += vault::MarshalEntry(e) + "\n";
    return out;
  };
  {
    AppNode a("", data);
    ASSERT_TRUE(a.n);
    auto v = vault::New(a.n->Backend(), a.n->DeviceName());
    ASSERT_TRUE(v->Create(kPassword));
    for (int i = 0; i < 12; ++i) {
      vault::Entry e;
      e.Title = "Bank account " + std::to_string(i);
      e.Username = "holder@example.com";
      e.Password = "pa55-word-" + std::to_string(i);
      e.Notes = "security question " + std::to_string(i);
      ASSERT_TRUE(v->Save(e));
    }
    want = view(*v);
    v->Lock();
    ASSERT_TRUE(v->Unlock(kPassword));  // waits for the copy's writing
    EXPECT_EQ(view(*v), want);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string bytes = b::ReadFile(copy.string()).value();
    for (std::string_view secret : {"Bank account", "holder@", "pa55-word", "security question"})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    // Not a file of the library.
    const auto files = a.n->Heads("").value();
    for (const vault::Blob& f : files) EXPECT_EQ(f.Name.find("table"), std::string::npos) << f.Name;
  }
  const std::string whole = b::ReadFile(copy.string()).value();
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"as the last lock left it", whole},
      {"cut short by a crash", whole.substr(0, whole.size() / 3)},
      {"emptied", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(b::WriteFileInPlace(copy.string(), c.content));
    ASSERT_TRUE(b::WriteFileInPlace(copy.string() + ".tmp-crash", "left by a crash"));
    AppNode a("", data);
    ASSERT_TRUE(a.n);
    auto v = vault::New(a.n->Backend(), a.n->DeviceName());
    ASSERT_TRUE(v->Unlock(kPassword));
    EXPECT_EQ(view(*v), want);
    v->Lock();
    ASSERT_TRUE(v->Unlock(kPassword));
    EXPECT_EQ(b::ReadFile(copy.string()).value().size(), whole.size()) << "written again whole";
  }
}

// A second copy of the program finds the sync port taken and says so in
// words a person understands, naming what can be true: the copy that holds
// the port has another data folder (one folder has one running copy), so
// its window holds another vault, or the port is another program's.
TEST(AppNode, ASecondCopySaysThePortIsTakenAndByWhom) {
  AppNode first;
  ASSERT_TRUE(first.n);
  Config c;
  c.Dir = Dir(TempDir("second"));
  c.Port = first.n->Port();
  auto second = Start(c);
  ASSERT_FALSE(second);
  EXPECT_TRUE(b::Is(second.error(), ErrAlreadyRunning));
  EXPECT_EQ(second.error().Message(),
            b::Sprintf("port %d, which Brindlock syncs on, is taken on this computer (by another Brindlock with its "
                       "own data folder, or another program): close that, then try again",
                       first.n->Port()));
}

TEST(AppNode, NewLibraryAndExistingOne) {
  std::string data, lib, id;
  {
    AppNode a;
    ASSERT_TRUE(a.n);
    data = a.data;
    lib = a.n->Library();
    id = a.n->ID();
    EXPECT_TRUE(lib.starts_with("brindlock-"));
    EXPECT_EQ(lib.size(), 42u);
    EXPECT_EQ(a.n->DeviceName(), "a");
    EXPECT_GT(a.n->Port(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(Dir(data).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A vault's library holds no decisions: nothing to warm, nothing logged.
    const auto t0 = std::chrono::steady_clock::now();
    a.n->Stop();
    std::printf("stop of an application node: %s\n",
                b::FormatDuration(std::chrono::steady_clock::now() - t0).c_str());
    EXPECT_FALSE(a.log.Has("decisions:")) << a.log.All();
  }
  // Started again, with a link even: the library there is opened.
  Config c;
  c.Dir = Dir(data);
  c.Port = AnyPort;
  c.Join = "quorl://127.0.0.1:1/brindlock-x#" + std::string(64, 'b');
  auto again = Start(c);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->Library(), lib);
  EXPECT_EQ((*again)->ID(), id);
  (*again)->Stop();
  (*again)->Stop();
}

// ---------------------------------------------------------------- backend

TEST(AppNode, BackendVersions) {
  AppNode a;
  ASSERT_TRUE(a.n);
  Node& n = *a.n;
  const std::string x = "brindlock.entry.x";
  auto put = [&](std::string_view body, std::vector<std::string> replaces) {
    ASSERT_TRUE(n.Put(x, b::AsBytes(body), replaces));
  };
  put("a", {});
  put("b", {});
  put("c", {});
  auto heads = n.Heads(x).value();
  ASSERT_EQ(heads.size(), 3u);
  std::vector<std::string> replaced;
  for (const auto& h : heads) replaced.push_back(h.Hash);
  // The first replaced version is the new one's previous version; the
  // others are tombstoned; only the new version is current.
  put("d", replaced);
  heads = n.Heads("brindlock.").value();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].Name, x);
  EXPECT_EQ(b::AsText(n.Read(heads[0].Hash).value()), "d");
  EXPECT_TRUE(n.Heads("brindlock.vault").value().empty());

  const std::string missing = std::string(64, 'e');
  EXPECT_EQ(n.Read(missing).error().Message(), "eeeeeeeeee has not arrived from a paired device yet");

  // Writes leave nothing staged behind.
  for (const auto& e : fs::recursive_directory_iterator(n.Dir()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

// A kick made while a pass runs stays pending; more kicks merge into it.
TEST(AppNode, KicksDuringAPassMergeIntoOne) {
  AppNode a;
  ASSERT_TRUE(a.n);
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  bool release = false;
  a.onSync = [&] {
    std::unique_lock lk(mu);
    ++passes;
    cv.notify_all();
    cv.wait(lk, [&] { return release || passes > 1; });
  };
  a.n->Kick();
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return passes == 1; });
  }
  for (int i = 0; i < 3; ++i) a.n->Kick();
  {
    std::unique_lock lk(mu);
    release = true;
    cv.notify_all();
    cv.wait(lk, [&] { return passes == 2; });
  }
  a.n->Stop();
  EXPECT_EQ(passes, 2);
}

// ------------------------------------------------------------ addresses

TEST(AppNode, AddressesOrder) {
  std::vector<Iface> ifaces = {
      {"wlan0", true, false, "100.101.1.2"}, {"eth0", true, false, "10.0.0.3"},
      {"docker0", true, false, "172.17.0.1"}, {"lo", true, true, "127.0.0.1"},
      {"eth1", false, false, "192.168.9.9"},  {"eth2", true, false, "8.8.8.8"},
      {"wlan1", true, false, "192.168.1.5"},
  };
  EXPECT_EQ(pickAddresses("192.168.1.5", ifaces),
            (std::vector<std::string>{"192.168.1.5", "100.101.1.2", "10.0.0.3"}));
  EXPECT_EQ(pickAddresses("8.8.4.4", ifaces),
            (std::vector<std::string>{"100.101.1.2", "10.0.0.3", "192.168.1.5"}));
  for (auto name : {"docker0", "br-1", "Bridge0", "veth9", "virbr0", "vEthernet (x)", "vmnet8", "vboxnet0", "cni0",
                    "flannel.1", "lxcbr0", "lxdbr0"})
    EXPECT_TRUE(virtualIface(name)) << name;
  EXPECT_FALSE(virtualIface("eth0"));
  for (const auto& a : Addresses()) EXPECT_NE(a, "127.0.0.1");

  EXPECT_EQ(seen(1700000000), seen(1700000000000));
  EXPECT_EQ(seen(1700000000).time_since_epoch(), std::chrono::seconds(1700000000));
  EXPECT_EQ(seen(0), Clock::time_point{});
}

TEST(AppNode, InviteNamesHostAndPort) {
  AppNode a;
  ASSERT_TRUE(a.n);
  auto link = a.n->Invite();
  ASSERT_TRUE(link) << link.error().Message();
  auto inv = quorl::invite::Parse(*link).value();
  EXPECT_EQ(inv.Host, "127.0.0.1");
  EXPECT_EQ(inv.Port, a.n->Port());
  EXPECT_EQ(inv.Library, a.n->Library());
  EXPECT_EQ(inv.NodeID, a.n->ID());
  EXPECT_EQ(inv.Secret.size(), 32u);
  auto v6 = quorl::invite::Parse(a.n->InviteAt("fe80::1").value()).value();
  EXPECT_EQ(v6.Host, "fe80::1");
  EXPECT_NE(v6.Secret, inv.Secret);
  EXPECT_TRUE(parseLink(*link).value().RemovalKey.empty()) << "no key before the vault gave one";

  // Once the vault gave its removal key, links carry it; the invite package
  // (and so older code) reads them as before.
  const b::Bytes key(vault::kRemovalKeySize, 0xab);
  a.n->TrustRemovalKey(key);
  const std::string keyed = a.n->InviteAt("127.0.0.1").value();
  auto plain = quorl::invite::Parse(keyed).value();
  EXPECT_EQ(plain.NodeID, a.n->ID());
  EXPECT_EQ(plain.Secret.size(), 32u);
  EXPECT_EQ(parseLink(keyed).value().RemovalKey, key);
  const std::string bad = withRemovalKey(quorl::invite::Format("127.0.0.1", 1, "brindlock-x", a.n->ID()), b::Bytes(31, 1));
  EXPECT_EQ(parseLink(bad).error().Message(), "the link's rk is not 32 bytes in hexadecimal");
}

// ------------------------------------------------------ removed devices

TEST(AppNode, RemovedDevicesFile) {
  const std::string data = TempDir("removed");
  const std::string lib = Dir(data);
  const std::string file = removedFile(lib);
  EXPECT_EQ(file, data + "/removed-devices.json");

  ASSERT_TRUE(b::WriteFileInPlace(file, R"(["ABCDEF0123"])"));
  auto g = loadRemoved(lib);
  EXPECT_TRUE(g->denies("abcdef0123"));
  EXPECT_TRUE(g->denies("ABCDEF0123"));
  EXPECT_EQ(g->NodeOK("AbCdEf0123").Reason, "removed from this vault");
  EXPECT_TRUE(g->Admit("203.0.113.9:1").Admitted);

  for (auto damaged : {"{", R"({"a":1})", R"(["a", 2])"}) {
    ASSERT_TRUE(b::WriteFileInPlace(file, damaged));
    EXPECT_TRUE(loadRemoved(lib)->snapshot().empty()) << damaged;
  }
  // The next removal rewrites the damaged file whole.
  auto fresh = loadRemoved(lib);
  auto r = fresh->add({"FFFF0000", "Me"}, "me", file);
  EXPECT_TRUE(r.Self);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(b::ReadFile(file).value(), R"(["ffff0000"])");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Ids already listed write nothing.
  ASSERT_TRUE(b::WriteFileInPlace(file, "sentinel"));
  EXPECT_FALSE(fresh->add({"ffff0000"}, "me", file).Err);
  EXPECT_EQ(b::ReadFile(file).value(), "sentinel");
}

// ------------------------------------------------------------ admission

// A device that dials the node with its own store, over the secure wire
// pinned to the node's id unless `plain`.
struct Dialer {
  Store st;
  std::string id;
  explicit Dialer(const std::string& name) : st(Store::New(name)), id(st.ID()) {}
  // Runs one round presenting `invitation` (and claiming `claim` as its id
  // when given); whether the round went through.
  bool Round(Node& n, const std::string& invitation, bool plain = false, const std::string& claim = "") {
    return !RoundErr(n, invitation, plain, claim);
  }
  // The same, answering the round's failure (none when it went through).
  b::Error RoundErr(Node& n, const std::string& invitation, bool plain = false, const std::string& claim = "") {
    quorl::sync::Identity who = st.Identity();
    who.Invite = invitation;
    if (!claim.empty()) who.NodeID = claim;
    std::optional<quorl::sync::SecCfg> sec;
    if (!plain) sec = st.Sec(n.ID());
    auto r = quorl::sync::SyncWithSecure("127.0.0.1", static_cast<int>(n.Port()), n.Library(), *st.peer, 10s, sec,
                                         who);
    return r ? b::Error() : r.error();
  }
  // Whether any operation of the node reached this device.
  bool Got(Node& n) {
    auto v = st.R->Vector().value();
    return v.count(n.ID()) > 0;
  }
};

TEST(AppNode, AdmissionRule) {
  AppNode a;
  ASSERT_TRUE(a.n);
  Node& n = *a.n;
  ASSERT_TRUE(n.Put("brindlock.entry.1", b::AsBytes(std::string("sealed")), {}));
  // The test's own handle on the node's store, to arrange each case.
  auto side = quorl::repo::Repo::Open(n.Dir()).value();
  const std::string lib = n.Dir();

  auto secretOf = [&](const std::string& link) { return quorl::invite::Parse(link).value().Secret; };
  const std::string usedSecret = secretOf(n.InviteAt("127.0.0.1").value());
  const std::string expiredSecret = b::RandomHex(16);
  {
    // An invitation issued 25 hours ago.
    nlohmann::json recs = nlohmann::json::parse(b::ReadFile(quorl::invite::invitesPath(lib)).value());
    recs.push_back({{"secret", expiredSecret}, {"at", b::NowMillis() - 25 * 3600 * 1000LL}});
    ASSERT_TRUE(b::WriteFileInPlace(quorl::invite::invitesPath(lib), recs.dump()));
  }
  {
    Dialer first("first");
    ASSERT_TRUE(first.Round(n, usedSecret));
  }

  struct Row {
    std::string name;
    std::function<std::string(Dialer&)> arrange;  // the invitation to present
    bool plain;
    bool admitted;
    std::string reason;
    std::string code = "";  // what the refused side is told; empty: nothing
  };
  const std::vector<Row> rows = {
      {"known peer",
       [&](Dialer& d) {
         quorl::repo::PeerInfo p;
         p.NodeID = d.id, p.Host = "127.0.0.1", p.Port = 9, p.Name = "k";
         EXPECT_TRUE(side->RememberPeer(p));
         return "";
       },
       false, true, ""},
      {"author of operations",
       [&](Dialer& d) {
         auto op = d.st.R->AppendOp("tag_add", {{"hash", std::string(64, 'a')}, {"tag", "t"}}).value();
         EXPECT_EQ(side->IngestOps({op}).Added, 1);
         return "";
       },
       false, true, ""},
      {"valid invitation", [&](Dialer&) { return secretOf(n.InviteAt("127.0.0.1").value()); }, false, true, ""},
      {"used invitation", [&](Dialer&) { return usedSecret; }, false, false,
       "its invitation is unknown, used or expired", "invite"},
      {"expired invitation", [&](Dialer&) { return expiredSecret; }, false, false,
       "its invitation is unknown, used or expired", "invite"},
      {"made-up invitation", [&](Dialer&) { return b::RandomHex(16); }, false, false,
       "its invitation is unknown, used or expired", "invite"},
      {"no invitation", [&](Dialer&) { return ""; }, false, false, "not a paired device of this vault", "unpaired"},
      {"removed, though known and invited",
       [&](Dialer& d) {
         quorl::repo::PeerInfo p;
         p.NodeID = d.id, p.Host = "127.0.0.1", p.Port = 9, p.Name = "gone";
         EXPECT_TRUE(side->RememberPeer(p));
         EXPECT_FALSE(n.Remove({lower(d.id)}).Err);
         return secretOf(n.InviteAt("127.0.0.1").value());
       },
       false, false, "removed from this vault", "removed"},
      {"unproven (plain wire)",
       [&](Dialer& d) {
         // A store with a history of its own, so the round needs no snapshot.
         EXPECT_TRUE(d.st.R->AppendOp("tag_add", {{"hash", std::string(64, 'b')}, {"tag", "t"}}));
         return "";
       },
       true, false, "a guarded node syncs only over the secure wire"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Dialer d("d");
    const std::string inv = row.arrange(d);
    const b::Error err = d.RoundErr(n, inv, row.plain);
    EXPECT_EQ(!err, row.admitted) << (err ? err.Message() : "");
    const auto* told = b::As<quorl::sync::Refusal>(err);
    EXPECT_EQ(told ? told->Code : "", row.code) << (err ? err.Message() : "");
    EXPECT_EQ(d.Got(n), row.admitted) << "records reach only an admitted device";
    if (!row.admitted) {
      const std::string who = row.plain ? "unproven peer" : d.id.substr(0, 8);
      EXPECT_TRUE(a.log.WaitFor("refused " + who + " from 127.0.0.1:")) << a.log.All();
      EXPECT_TRUE(a.log.Has(row.reason)) << a.log.All();
    }
  }
  // A hello that claims a known peer's id over a wire that proved another.
  Dialer known("known");
  quorl::repo::PeerInfo p;
  p.NodeID = known.id, p.Host = "127.0.0.1", p.Port = 9, p.Name = "k2";
  ASSERT_TRUE(side->RememberPeer(p));
  Dialer forger("forger");
  EXPECT_FALSE(forger.Round(n, "", false, known.id));
  EXPECT_FALSE(forger.Got(n));
  EXPECT_TRUE(a.log.WaitFor("but its secure wire proved")) << a.log.All();
  (void)side->Close();
}

// A device that redeems an invitation with a hello naming no port of its
// own is a device of the vault all the same: listed, removable, refused
// after its removal, also after a restart.
TEST(AppNode, ARedeemerWithoutAPortIsListedAndRemovable) {
  std::string data;
  Dialer d("portless");
  {
    AppNode a;
    ASSERT_TRUE(a.n);
    data = a.data;
    ASSERT_TRUE(a.n->Put("brindlock.entry.1", b::AsBytes(std::string("sealed")), {}));
    const std::string secret = quorl::invite::Parse(a.n->InviteAt("127.0.0.1").value()).value().Secret;
    // This process announces A's port in its hellos: the dialler says none.
    const auto saved = quorl::sync::CurrentSettings();
    auto none = saved;
    none.ListenPort = 0;
    quorl::sync::SetSettings(none);
    const b::Error err = d.RoundErr(*a.n, secret);
    quorl::sync::SetSettings(saved);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(d.Got(*a.n));
    auto peers = a.n->Peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].ID, d.id);
    EXPECT_EQ(peers[0].Name, "portless");
    EXPECT_EQ(peers[0].Port, 0);
  }
  {
    AppNode a("", data);
    ASSERT_TRUE(a.n);
    auto peers = a.n->Peers();
    ASSERT_EQ(peers.size(), 1u) << "still listed after a restart";
    EXPECT_EQ(peers[0].ID, d.id);
    EXPECT_FALSE(a.n->Remove({d.id}).Err);
    EXPECT_TRUE(a.n->Peers().empty());
    const b::Error err = d.RoundErr(*a.n, "");
    const auto* told = b::As<quorl::sync::Refusal>(err);
    ASSERT_TRUE(told) << (err ? err.Message() : "admitted");
    EXPECT_EQ(told->Code, "removed");
    EXPECT_EQ(told->By, "") << "a removal without the vault's proof publishes no marker to name who made it";
  }
  AppNode a("", data);
  ASSERT_TRUE(a.n);
  EXPECT_TRUE(a.n->Peers().empty());
  EXPECT_FALSE(d.Round(*a.n, ""));
}

// A device known to this one only by the operations it wrote (it paired
// with another device) is listed too, and can be removed.
TEST(AppNode, AnAuthorKnownOnlyByItsOperationsIsListed) {
  AppNode a;
  ASSERT_TRUE(a.n);
  Dialer other("elsewhere");
  auto op = other.st.R->AppendOp("tag_add", {{"hash", std::string(64, 'a')}, {"tag", "t"}}).value();
  auto side = quorl::repo::Repo::Open(a.n->Dir()).value();
  ASSERT_EQ(side->IngestOps({op}).Added, 1);
  (void)side->Close();
  auto peers = a.n->Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].ID, other.id);
  EXPECT_EQ(peers[0].Name, "device " + other.id.substr(0, 8));
  EXPECT_EQ(peers[0].Port, 0);
  EXPECT_FALSE(a.n->Remove({other.id}).Err);
  EXPECT_TRUE(a.n->Peers().empty());
}

// ------------------------------------------------------------ end to end

TEST(AppNode, TwoDevicesEndToEnd) {
  testpeer::Device a;
  const std::string dataA = TempDir("devA");
  ASSERT_TRUE(a.Run("start " + dataA + " alpha").starts_with("ok ")) ;
  ASSERT_EQ(a.Run("create " + std::string(kPassword)), "ok");
  const std::string saved = a.Run("save mail alice s3cret-pass");
  ASSERT_TRUE(saved.starts_with("ok ")) << saved;
  const std::string entryID = saved.substr(3);
  const std::string link = a.Run("invite").substr(3);

  // B, a device of its own in another process, joins with the link.
  const std::string dataB = TempDir("devB");
  testpeer::Process devB(APPNODE_PEER, {});
  const std::string started = devB.Do("start " + dataB + " beta " + link);
  ASSERT_TRUE(started.starts_with("ok ")) << started;
  const std::string idB = started.substr(3, 64);
  EXPECT_EQ(devB.Do("unlock " + std::string(kPassword)), "ok");
  EXPECT_EQ(devB.Do("titles"), "ok mail") << "the join fetched the vault before the first look";

  // An edit on B shows on A.
  EXPECT_EQ(devB.Do("edit " + entryID + " mail-from-b"), "ok " + entryID);
  EXPECT_EQ(a.Run("wait mail-from-b"), "ok");

  // A second use of B's invitation by anyone else is refused.
  Dialer late("late");
  EXPECT_FALSE(late.Round(*a.n, quorl::invite::Parse(link).value().Secret));
  EXPECT_FALSE(late.Got(*a.n));

  // A removes B: B's next pass is refused and the removal is on disk.
  EXPECT_EQ(a.Run("remove " + idB), "ok");
  EXPECT_TRUE(a.n->Peers().empty());
  EXPECT_TRUE(devB.Do("save after-removal bob pw").starts_with("ok "));
  EXPECT_EQ(a.Run("log refused " + idB.substr(0, 8) + " from 127.0.0.1:"), "ok");
  EXPECT_EQ(a.Run("log removed from this vault"), "ok");
  EXPECT_EQ(b::ReadFile(dataA + "/removed-devices.json").value(), "[\"" + lower(idB) + "\"]");
}

// A removes B; C, locked, receives the removal: C refuses B from then on,
// locked or not, and B learns why it is refused.
// Starts `a` as alpha, the device that makes the vault, with one entry.
void makeVaultDevice(testpeer::Device& a, const std::string& title) {
  ASSERT_TRUE(a.Run("start " + TempDir("devA") + " alpha").starts_with("ok "));
  ASSERT_EQ(a.Run("create " + std::string(kPassword)), "ok");
  ASSERT_TRUE(a.Run("save " + title + " alice pw").starts_with("ok "));
}

TEST(AppNode, ALockedDeviceRefusesARemovedOne) {
  testpeer::Device a;
  ASSERT_NO_FATAL_FAILURE(makeVaultDevice(a, "mail"));

  // B and C pass only when asked to, so that each step below is one.
  testpeer::Process c(APPNODE_PEER, {});
  ASSERT_EQ(c.Do("slow"), "ok");
  ASSERT_TRUE(c.Do("start " + TempDir("devC") + " gamma " + a.Run("invite").substr(3)).starts_with("ok "));
  const std::string linkC = c.Do("invite");
  ASSERT_TRUE(linkC.starts_with("ok ")) << linkC;
  testpeer::Process bDev(APPNODE_PEER, {});
  ASSERT_EQ(bDev.Do("slow"), "ok");
  const std::string started = bDev.Do("start " + TempDir("devB") + " beta " + linkC.substr(3));
  ASSERT_TRUE(started.starts_with("ok ")) << started;
  const std::string idB = started.substr(3, 64);
  ASSERT_EQ(bDev.Do("unlock " + std::string(kPassword)), "ok");
  ASSERT_EQ(bDev.Do("titles"), "ok mail");
  ASSERT_EQ(bDev.Do("pass"), "ok clean") << "B syncs with C before the removal";

  ASSERT_EQ(a.Run("remove " + idB), "ok");
  const std::string later = a.Run("save after-removal bob pw");
  ASSERT_TRUE(later.starts_with("ok ")) << later;
  // C, never unlocked, takes the removal and the later entry from A.
  ASSERT_EQ(c.Do("marked " + idB), "ok");
  ASSERT_EQ(c.Do("held brindlock.entry." + later.substr(3)), "ok");

  // Every device B reaches refuses it, each named (A too, once C told B
  // where A is).
  const auto refusedByGamma = [](const std::string& got) {
    return got == "ok gamma refused this device: removed from this vault" ||
           got == "ok alpha and gamma refused this device: removed from this vault";
  };
  const std::string first = bDev.Do("pass");
  EXPECT_TRUE(refusedByGamma(first)) << first;
  EXPECT_EQ(bDev.Do("titles"), "ok mail") << "nothing written after the removal reached B";
  EXPECT_EQ(bDev.Do("removed"), "ok alpha") << "B learns who removed it";
  EXPECT_EQ(c.Do("log refused " + idB.substr(0, 8)), "ok");

  // Unlocked, C refuses B all the same.
  ASSERT_EQ(c.Do("unlock " + std::string(kPassword)), "ok");
  ASSERT_EQ(c.Do("apply"), "ok " + idB);
  const std::string again = bDev.Do("pass");
  EXPECT_TRUE(refusedByGamma(again)) << again;
  EXPECT_EQ(bDev.Do("titles"), "ok mail");
}

// An admitted stranger who never opened the vault puts a header of its own
// in place of the only one before any other device unlocked, with a removal
// proven under its own key. A device paired through a link of the vault's
// holder checks markers with the key that link carried; one paired through
// a link without it (older code) honours no marker until its first unlock.
// Neither evicts the victim; the holder's own removal holds on the first.
TEST(AppNode, AStrangersHeaderGivesNoDeviceItsRemovalKey) {
  testpeer::Device a;
  ASSERT_NO_FATAL_FAILURE(makeVaultDevice(a, "mail"));
  testpeer::Process victim(APPNODE_PEER, {});
  const std::string v = victim.Do("start " + TempDir("devV") + " victim " + a.Run("invite").substr(3));
  ASSERT_TRUE(v.starts_with("ok ")) << v;
  const std::string idV = v.substr(3, 64);
  ASSERT_EQ(victim.Do("unlock " + std::string(kPassword)), "ok");
  ASSERT_TRUE(victim.Do("save note u p").starts_with("ok "));
  ASSERT_EQ(victim.Do("pass"), "ok clean") << "the victim's save is at A: it is an author there";
  testpeer::Process stranger(APPNODE_PEER, {});
  ASSERT_TRUE(stranger.Do("start " + TempDir("devS") + " stranger " + a.Run("invite").substr(3)).starts_with("ok "));
  ASSERT_EQ(stranger.Do("usurp " + idV), "ok");
  ASSERT_EQ(stranger.Do("pass"), "ok clean");
  ASSERT_EQ(a.Run("held brindlock.vault"), "ok") << "the stranger's header is the only one, here in full";

  testpeer::Process c(APPNODE_PEER, {}), d(APPNODE_PEER, {});
  ASSERT_EQ(c.Do("slow"), "ok");
  ASSERT_EQ(d.Do("slow"), "ok");
  ASSERT_TRUE(c.Do("start " + TempDir("devC") + " gamma " + a.Run("invite").substr(3)).starts_with("ok "));
  const std::string old = a.Run("invite old").substr(3);
  ASSERT_EQ(old.find("rk="), std::string::npos);
  ASSERT_TRUE(d.Do("start " + TempDir("devD") + " delta " + old).starts_with("ok "));
  for (testpeer::Process* p : {&c, &d}) {
    ASSERT_EQ(p->Do("held brindlock.vault"), "ok");
    ASSERT_EQ(p->Do("marked " + idV), "ok");
    EXPECT_EQ(p->Do("lists " + idV), "ok yes") << "the victim is still a device of the vault";
    EXPECT_EQ(p->Do("removals"), "ok ");
  }
  EXPECT_EQ(d.Do("log wait for this device's first unlock"), "ok");
  EXPECT_EQ(a.Run("lists " + idV), "ok yes");

  // The holder's removal, proven under the vault's own key.
  ASSERT_EQ(a.Run("remove " + idV), "ok");
  for (testpeer::Process* p : {&c, &d}) ASSERT_EQ(p->Do("pass"), "ok clean");
  EXPECT_EQ(c.Do("removals"), "ok " + lower(idV)) << "the link's key checks the holder's proof";
  EXPECT_EQ(c.Do("lists " + idV), "ok no");
  EXPECT_EQ(d.Do("removals"), "ok ") << "without a key, no marker counts";
}

// A pairing link redeemed once says so when it is used again.
TEST(AppNode, PairingWithAUsedLinkSaysSo) {
  testpeer::Device a;
  ASSERT_TRUE(a.Run("start " + TempDir("devA") + " alpha").starts_with("ok "));
  ASSERT_EQ(a.Run("create " + std::string(kPassword)), "ok");
  const std::string link = a.Run("invite").substr(3);
  testpeer::Process first(APPNODE_PEER, {});
  ASSERT_TRUE(first.Do("start " + TempDir("devB") + " beta " + link).starts_with("ok "));
  testpeer::Process second(APPNODE_PEER, {});
  const std::string dir = TempDir("devC");
  EXPECT_EQ(second.Do("start " + dir + " gamma " + link),
            "err that pairing link was already used or has expired: on your other device, go to Devices \u2192 "
            "Add a device for a new one");
  EXPECT_FALSE(Exists(Dir(dir)));
}

// An entry saved on A is listed on B after A's push, with no pass of B's
// own to bring it: B's timed passes are an hour apart.
TEST(AppNode, AChangeShowsWithoutWaitingForAPass) {
  testpeer::Device a;
  ASSERT_TRUE(a.Run("start " + TempDir("devA") + " alpha").starts_with("ok "));
  ASSERT_EQ(a.Run("create " + std::string(kPassword)), "ok");
  testpeer::Process bDev(APPNODE_PEER, {});
  ASSERT_EQ(bDev.Do("slow"), "ok");
  ASSERT_TRUE(bDev.Do("start " + TempDir("devB") + " beta " + a.Run("invite").substr(3)).starts_with("ok "));
  ASSERT_EQ(bDev.Do("unlock " + std::string(kPassword)), "ok");
  // One round from B tells A the port B listens on.
  ASSERT_EQ(bDev.Do("pass"), "ok clean");
  for (const std::string title : {"first", "second"}) {
    ASSERT_TRUE(a.Run("save " + title + " u p").starts_with("ok "));
    EXPECT_EQ(bDev.Do("watch " + title), "ok");
  }
}


// A device's saves after its first round with a paired device travel on
// the session that round opened: no handshake each (counted by the lines
// the paired device logs for each secure connection). A restart of the
// paired device ends that session; the next save opens a fresh one at
// once, without waiting for a pass, and the saves after it keep that one.
TEST(AppNode, SavesTravelOnTheSessionTheFirstRoundOpened) {
  testpeer::Device a;
  const std::string dataA = TempDir("devA");
  ASSERT_TRUE(a.Run("start " + dataA + " alpha").starts_with("ok "));
  ASSERT_EQ(a.Run("create " + std::string(kPassword)), "ok");
  testpeer::Process bDev(APPNODE_PEER, {});
  ASSERT_EQ(bDev.Do("slow"), "ok");
  const std::string started = bDev.Do("start " + TempDir("devB") + " beta " + a.Run("invite").substr(3));
  ASSERT_TRUE(started.starts_with("ok ")) << started;
  ASSERT_EQ(bDev.Do("unlock " + std::string(kPassword)), "ok");
  ASSERT_EQ(bDev.Do("pass"), "ok clean");
  // B is the only device that dials A.
  const auto handshakes = [&] { return a.Logged("secure connection from 127.0.0.1:"); };
  const size_t before = handshakes();
  for (const std::string title : {"one", "two", "three"}) {
    ASSERT_TRUE(bDev.Do("save " + title + " u p").starts_with("ok "));
    EXPECT_EQ(a.Run("watch " + title), "ok");
  }
  EXPECT_EQ(handshakes(), before) << "a save dialled and made a handshake of its own";

  a.port = a.n->Port();  // where B finds A again
  a.n->Stop();
  a.n.reset();
  a.v.reset();
  ASSERT_TRUE(a.Run("start " + dataA + " alpha").starts_with("ok "));
  ASSERT_EQ(a.Run("unlock " + std::string(kPassword)), "ok");
  const size_t restarted = handshakes();
  for (const std::string title : {"after-restart", "later"}) {
    ASSERT_TRUE(bDev.Do("save " + title + " u p").starts_with("ok "));
    EXPECT_EQ(a.Run("watch " + title), "ok");
  }
  EXPECT_EQ(handshakes(), restarted + 1) << "one fresh session after the restart, kept for the next save";
}

// A save's round carries the record's content to the paired device on its
// own session: the device lists it, holds it, and never dials back for it
// (counted by the lines this device logs for each secure connection; B
// runs no timed pass, so only a fetch of its own would dial A).
TEST(AppNode, ASavesContentTravelsOnItsRound) {
  testpeer::Device a;
  ASSERT_TRUE(a.Run("start " + TempDir("devA") + " alpha").starts_with("ok "));
  ASSERT_EQ(a.Run("create " + std::string(kPassword)), "ok");
  testpeer::Process bDev(APPNODE_PEER, {});
  ASSERT_EQ(bDev.Do("slow"), "ok");
  const std::string started = bDev.Do("start " + TempDir("devB") + " beta " + a.Run("invite").substr(3));
  ASSERT_TRUE(started.starts_with("ok ")) << started;
  ASSERT_EQ(bDev.Do("unlock " + std::string(kPassword)), "ok");
  ASSERT_EQ(bDev.Do("pass"), "ok clean");
  const auto handshakes = [&] { return a.Logged("secure connection from 127.0.0.1:"); };
  const size_t before = handshakes();
  for (const std::string title : {"one", "two", "three"}) {
    const std::string saved = a.Run("save " + title + " u p");
    ASSERT_TRUE(saved.starts_with("ok ")) << saved;
    EXPECT_EQ(bDev.Do("watch " + title), "ok");
    EXPECT_EQ(bDev.Do("held " + vault::EntryName(saved.substr(3))), "ok");
  }
  EXPECT_EQ(handshakes(), before) << "the other device dialled back for a content";
}

// Once a save's round has carried its content, the device knows the paired
// device holds it: the next save's round finds that device's content list
// as the last left it, so the list does not travel again (counted by the
// lines the paired device's server logs for each answer it makes).
TEST(AppNode, ARoundAfterACarriedContentAsksForNoContentList) {
  testpeer::Process aDev(APPNODE_PEER, {});
  ASSERT_TRUE(aDev.Do("start " + TempDir("devA") + " alpha").starts_with("ok "));
  ASSERT_EQ(aDev.Do("create " + std::string(kPassword)), "ok");
  const std::string link = aDev.Do("invite");
  ASSERT_TRUE(link.starts_with("ok ")) << link;
  testpeer::Device b;
  ASSERT_EQ(b.Run("slow"), "ok");
  ASSERT_TRUE(b.Run("start " + TempDir("devB") + " beta " + link.substr(3)).starts_with("ok "));
  ASSERT_EQ(b.Run("unlock " + std::string(kPassword)), "ok");
  ASSERT_EQ(b.Run("pass"), "ok clean");
  const auto save = [&](const std::string& title) {
    ASSERT_TRUE(aDev.Do("save " + title + " u p").starts_with("ok "));
    ASSERT_EQ(b.Run("watch " + title), "ok");
  };
  for (const std::string title : {"one", "two"}) ASSERT_NO_FATAL_FAILURE(save(title));
  const size_t lists = b.Logged(" blob(s), prepared in"), unchanged = b.Logged("inventory unchanged");
  for (const std::string title : {"three", "four", "five"}) ASSERT_NO_FATAL_FAILURE(save(title));
  EXPECT_EQ(b.Logged(" blob(s), prepared in"), lists) << "a save's round brought the whole content list again";
  EXPECT_GE(b.Logged("inventory unchanged"), unchanged + 3);
}

// Holds the first content carried to a device once armed, until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, reached = false, released = false;
  void hold() {
    std::unique_lock lk(mu);
    if (!armed) return;
    armed = false;
    reached = true;
    cv.notify_all();
    cv.wait_for(lk, 60s, [&] { return released; });
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  void arm() {
    std::lock_guard lk(mu);
    armed = true;
  }
  bool waitReached() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] { return reached; });
  }
};

// A refresh that comes between a round's ops and the content it carries
// builds the table without that record; the content's arrival moves the
// vault's change mark, so the next refresh reads the record (it stood
// unread until the record's next change).
// A, in a process of its own, saves; B, here and paired with it, is held
// where it takes a content A's round carries, once the gate is armed.
struct CarriedToB {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  testpeer::Process aDev{APPNODE_PEER, {}};
  testpeer::Device b;
  // B's node stops only once nothing holds it at the gate.
  ~CarriedToB() { gate->release(); }
  void pair() {
    ASSERT_TRUE(aDev.Do("start " + TempDir("devA") + " alpha").starts_with("ok "));
    ASSERT_EQ(aDev.Do("create " + std::string(kPassword)), "ok");
    const std::string link = aDev.Do("invite");
    ASSERT_TRUE(link.starts_with("ok ")) << link;
    b.beforeCarried = [g = gate](std::string_view) { g->hold(); };
    ASSERT_EQ(b.Run("slow"), "ok");
    ASSERT_TRUE(b.Run("start " + TempDir("devB") + " beta " + link.substr(3)).starts_with("ok "));
    ASSERT_EQ(b.Run("unlock " + std::string(kPassword)), "ok");
    ASSERT_EQ(b.Run("pass"), "ok clean");
  }
};

TEST(AppNode, ARefreshBetweenARecordAndItsCarriedContentIsNotTheLastWord) {
  CarriedToB p;
  ASSERT_NO_FATAL_FAILURE(p.pair());
  auto& [gate, aDev, b] = p;
  gate->arm();
  ASSERT_TRUE(aDev.Do("save carried u p").starts_with("ok "));
  ASSERT_TRUE(gate->waitReached()) << "no content was carried";
  // The record is here, its content not yet.
  ASSERT_TRUE(b.v->Refresh());
  EXPECT_EQ(b.Run("titles"), "ok ");
  gate->release();
  EXPECT_EQ(b.Run("watch carried"), "ok");
}

// A content that a round carries after this device fetched it itself (a
// pass of its own overtook the round) is no arrival: the vault's change
// mark stands, so neither the vault nor the pull reads every record again
// for it, and the record is listed once, with its content.
TEST(AppNode, AContentCarriedAfterThisDeviceFetchedItMovesNoMark) {
  CarriedToB p;
  ASSERT_NO_FATAL_FAILURE(p.pair());
  auto& [gate, aDev, b] = p;
  gate->arm();
  const std::string saved = aDev.Do("save carried u p");
  ASSERT_TRUE(saved.starts_with("ok ")) << saved;
  ASSERT_TRUE(gate->waitReached()) << "no content was carried";
  // B's own pass fetches the content while the round carrying it waits.
  ASSERT_EQ(b.Run("held " + vault::EntryName(saved.substr(3))), "ok");
  const std::string before = b.n->Changes().value();
  gate->release();
  // A's pass ends once B has answered the content it carried.
  ASSERT_TRUE(aDev.Do("pass").starts_with("ok ")) << "A's pass did not end";
  const std::string after = b.n->Changes().value();
  EXPECT_TRUE(b.n->ChangedBetween(before, after))
      << "the change mark moved from " << before << " to " << after << " for a content held here already";
  EXPECT_EQ(b.Run("titles"), "ok carried");
}

// What a paired device carries is taken only when it is the content a
// record held here names and lacks: its length, its hash, within the
// bound; anything else is refused and leaves nothing in the store.
TEST(AppNode, ACarriedContentIsTakenOnlyWhenARecordNamesIt) {
  Store author = Store::New("author"), here = Store::New("here");
  const std::string file = TempDir("content") + "/c";
  const std::string content = "a sealed record, " + b::RandomHex(16);
  ASSERT_TRUE(b::WriteFileInPlace(file, content));
  quorl::repo::AddOpts opts;
  opts.Name = std::string(kPrefix) + "entry";
  auto added = author.R->AddFileFull(file, opts);
  ASSERT_TRUE(added);
  const std::string hash = added->Hash;
  ASSERT_GT(here.R->IngestOps(author.R->OpsSince({}).value()).Added, 0);
  ASSERT_FALSE(here.R->HasBlobLocal(hash));

  std::string other = content;
  other.back() ^= 1;
  // In their order: the content is here from the fifth on.
  struct Case {
    const char* name;
    std::string hash;
    std::vector<std::string> parts;
    bool ok;      // taken, or here already
    bool placed;  // placed here by this take
  };
  const std::string big(size_t(kCarryMost), 'x');
  const std::vector<Case> cases = {
      {"other bytes of the same length", hash, {other}, false, false},
      {"one byte short", hash, {content.substr(0, content.size() - 1)}, false, false},
      {"a hash no record here names", b::Sha256Hex("nobody"), {content}, false, false},
      {"over the bound", hash, {big, "y"}, false, false},
      {"the record's own bytes, in two parts", hash, {content.substr(0, 5), content.substr(5)}, true, true},
      {"the same bytes again, held here by then", hash, {content}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t i = 0;
    const quorl::sync::NextPart next = [&]() -> b::Result<std::optional<b::Bytes>> {
      if (i == c.parts.size()) return std::optional<b::Bytes>();
      const std::string& p = c.parts[i++];
      return std::optional<b::Bytes>(b::Bytes(p.begin(), p.end()));
    };
    const auto took = takeCarried(*here.R, c.hash, next);
    ASSERT_EQ(static_cast<bool>(took), c.ok) << (took ? "" : took.error().Message());
    if (took) {
      EXPECT_EQ(*took, c.placed);
    }
    EXPECT_EQ(i, c.parts.size()) << "a part was left unread";
    EXPECT_EQ(here.R->HasBlobLocal(hash), c.ok);
    if (c.ok) {
      EXPECT_EQ(here.R->ReadBlobHere(hash).value(), b::Bytes(content.begin(), content.end()));
    }
    for (const auto& e : fs::recursive_directory_iterator(here.R->Root + "/blobs"))
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

// The node keeps its listing of the vault's records and their contents
// between calls: what other devices change while this one is locked, or
// unlocked, shows at its next unlock or refresh all the same, and what
// this device saves shows at once.
TEST(AppNode, AnUnlockShowsWhatOtherDevicesChangedMeanwhile) {
  testpeer::Device a;
  ASSERT_NO_FATAL_FAILURE(makeVaultDevice(a, "first"));
  const std::string firstID = a.v->Entries().at(0).ID;
  testpeer::Process bDev(APPNODE_PEER, {});
  ASSERT_TRUE(bDev.Do("start " + TempDir("devB") + " beta " + a.Run("invite").substr(3)).starts_with("ok "));
  ASSERT_EQ(bDev.Do("unlock " + std::string(kPassword)), "ok");
  // A locks and unlocks once more: what it lists and reads is held now.
  a.v->Lock();
  ASSERT_EQ(a.Run("unlock " + std::string(kPassword)), "ok");
  EXPECT_EQ(a.Run("titles"), "ok first");
  a.v->Lock();

  // B renames A's login, then adds one; the second's arrival on A means
  // the rename's arrived too (B's operations arrive in their order).
  ASSERT_EQ(bDev.Do("edit " + firstID + " renamed"), "ok " + firstID);
  const std::string second = bDev.Do("save second bob pw");
  ASSERT_TRUE(second.starts_with("ok ")) << second;
  ASSERT_EQ(bDev.Do("pass"), "ok clean");
  ASSERT_EQ(a.Run("held " + vault::EntryName(second.substr(3))), "ok");
  ASSERT_EQ(a.Run("unlock " + std::string(kPassword)), "ok");
  EXPECT_EQ(a.Run("titles"), "ok renamed|second");

  // While A is unlocked: B's next rename shows at A's refresh, and A's
  // own save at once.
  ASSERT_EQ(bDev.Do("edit " + firstID + " again"), "ok " + firstID);
  EXPECT_EQ(a.Run("wait again"), "ok");
  ASSERT_TRUE(a.Run("save third carol pw").starts_with("ok "));
  EXPECT_EQ(a.Run("titles"), "ok again|second|third");
}

// What another device changes reaches this one by name: the change marks
// around it name only the record it touched, so a refresh reads that one
// again and no other, and the vault and its listing show it as that device
// left it, in list order: a new login, edits that move it, a deletion.
TEST(AppNode, AChangeFromAnotherDeviceIsTakenInByName) {
  testpeer::Device a;
  ASSERT_NO_FATAL_FAILURE(makeVaultDevice(a, "first"));
  const std::string firstID = a.v->Entries().at(0).ID;
  testpeer::Process bDev(APPNODE_PEER, {});
  ASSERT_EQ(bDev.Do("slow"), "ok");
  ASSERT_TRUE(bDev.Do("start " + TempDir("devB") + " beta " + a.Run("invite").substr(3)).starts_with("ok "));
  ASSERT_EQ(bDev.Do("unlock " + std::string(kPassword)), "ok");
  ASSERT_EQ(bDev.Do("pass"), "ok clean");
  ASSERT_EQ(a.Run("titles"), "ok first");

  std::string secondID;
  struct Step {
    const char* what;
    std::function<std::string()> act;  // answers the id of the login it changed
    std::string shown;
  };
  const std::vector<Step> steps = {
      {"a new login",
       [&] {
         const std::string r = bDev.Do("save second bob pw");
         secondID = r.starts_with("ok ") ? r.substr(3) : "";
         return secondID;
       },
       "first|second"},
      {"an edit that moves it down the list",
       [&] { return bDev.Do("edit " + firstID + " zz-renamed") == "ok " + firstID ? firstID : ""; },
       "second|zz-renamed"},
      {"an edit that moves it up the list",
       [&] { return bDev.Do("edit " + firstID + " a-renamed") == "ok " + firstID ? firstID : ""; },
       "a-renamed|second"},
      {"a deletion", [&] { return bDev.Do("delete " + secondID) == "ok" ? secondID : ""; }, "a-renamed"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    const std::string before = a.n->Changes().value();
    const std::string id = st.act();
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(a.Run("shows " + st.shown), "ok");
    const std::string after = a.n->Changes().value();
    const auto names = a.n->ChangedBetween(before, after);
    ASSERT_TRUE(names) << "nothing named between " << before << " and " << after;
    EXPECT_EQ(*names, std::vector<std::string>{vault::EntryName(id)}) << before << " to " << after;
  }
}

// The file a version's content lies in, wherever the store keeps it; empty
// when there is none.
fs::path blobFile(const std::string& dir, const std::string& hash) {
  for (const auto& f : fs::recursive_directory_iterator(dir))
    if (f.path().filename().string() == hash.substr(2)) return f.path();
  return {};
}

// The pull lists and fetches only once the op log moved with something it
// may have to fetch: a pass over a standing log, or after this device's own
// save (whose content is here), does not go looking for a content (here one
// gone from the blob directory behind the node's back), and the first pass
// after another device's operation fetches what is missing again.
TEST(AppNode, ThePullLooksAgainOnlyOnceTheOpLogMoved) {
  testpeer::Device a;
  ASSERT_NO_FATAL_FAILURE(makeVaultDevice(a, "first"));
  testpeer::Process bDev(APPNODE_PEER, {});
  ASSERT_TRUE(bDev.Do("start " + TempDir("devB") + " beta " + a.Run("invite").substr(3)).starts_with("ok "));
  ASSERT_EQ(bDev.Do("unlock " + std::string(kPassword)), "ok");
  const std::string saved = bDev.Do("save from-b bob pw");
  ASSERT_TRUE(saved.starts_with("ok ")) << saved;
  const std::string name = vault::EntryName(saved.substr(3));
  ASSERT_EQ(a.Run("held " + name), "ok");
  // B's round that carries the content may still be under way (A's own
  // pass fetched it first): it ends before the content goes, or it would
  // put it back behind the passes below. B's passes run one after another;
  // the second asked for ends after the one that followed the save.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(bDev.Do("pass").starts_with("ok ")) << "B's pass did not end";
  auto heads = a.n->Heads(name).value();
  ASSERT_EQ(heads.size(), 1u);
  const fs::path blob = blobFile(a.n->Dir(), heads[0].Hash);
  ASSERT_FALSE(blob.empty());
  // A settled node first: a fetch that failed while the content was on its
  // way on B's round leaves a wait, and a pull after a wait lists again.
  // The passes run here, not on the loop: a kicked one could still be under
  // way when the file goes.
  a.n->Sync();
  fs::remove(blob);

  // What came in from B while the test ran: what made a pull list again.
  const auto cameIn = [&] {
    return "; the op log and contents at " + a.n->Changes().value_or("?") + ", A heard:\n" +
           a.LinesWith({"merged", "fetch"});
  };

  for (int i = 0; i < 2; ++i) a.n->Sync();
  EXPECT_FALSE(fs::exists(blob)) << "an idle pass went looking" << cameIn();

  ASSERT_TRUE(a.Run("save second alice pw").starts_with("ok "));
  for (int i = 0; i < 2; ++i) a.n->Sync();
  EXPECT_FALSE(fs::exists(blob)) << "a pass after this device's own save went looking" << cameIn();

  // B's save reaches A's server on its own: A's loop looks only at the
  // name it touched, and the pass after it still looks through the rest.
  ASSERT_TRUE(bDev.Do("save again-b bob pw").starts_with("ok "));
  ASSERT_EQ(a.Run("watch again-b"), "ok");
  a.n->Sync();
  EXPECT_TRUE(fs::exists(blob)) << "the pass after another device's operation did not fetch the missing content"
                                << cameIn();
}

// A content whose fetch failed is fetched again once its wait is over, and
// not before: here the only device holding it served bytes that were not
// the version's (its blob file damaged), then has it right again. The
// wait is measured on a clock that stands still until the test moves it on.
TEST(AppNode, AFailedFetchIsTriedAgainOnceItsWaitIsOver) {
  testpeer::Device a;
  std::atomic<int64_t> later{0};  // seconds A's clock was moved on
  const auto t0 = std::chrono::steady_clock::now();
  a.clock = [&later, t0] { return t0 + std::chrono::seconds(later.load()); };
  ASSERT_NO_FATAL_FAILURE(makeVaultDevice(a, "first"));
  const std::string dataA = fs::path(a.n->Dir()).parent_path().string();
  const std::string dirB = TempDir("devB");
  testpeer::Process bDev(APPNODE_PEER, {});
  ASSERT_TRUE(bDev.Do("start " + dirB + " beta " + a.Run("invite").substr(3)).starts_with("ok "));
  ASSERT_EQ(bDev.Do("unlock " + std::string(kPassword)), "ok");

  // B saves while A is away; then B's copy of the new version is damaged.
  a.port = a.n->Port();  // where B finds A again
  a.n->Stop();
  a.n.reset();
  a.v.reset();
  auto blobs = [&] {
    std::set<fs::path> out;
    for (const auto& f : fs::recursive_directory_iterator(dirB))
      if (f.is_regular_file() && f.path().parent_path().parent_path().filename() == "blobs") out.insert(f.path());
    return out;
  };
  const auto before = blobs();
  const std::string saved = bDev.Do("save from-b bob pw");
  ASSERT_TRUE(saved.starts_with("ok ")) << saved;
  std::vector<fs::path> added;
  for (const auto& p : blobs())
    if (!before.count(p)) added.push_back(p);
  ASSERT_EQ(added.size(), 1u);
  const std::string good = b::ReadFile(added[0].string()).value();
  std::string bad = good;
  for (char& c : bad) c = char(~c);
  ASSERT_TRUE(b::WriteFileInPlace(added[0].string(), bad));

  // A comes back, takes B's operation and fails to fetch its content.
  const std::string back = a.Run("start " + dataA + " alpha");
  ASSERT_TRUE(back.starts_with("ok ")) << back;
  ASSERT_TRUE(bDev.Do("pass").starts_with("ok "));
  ASSERT_EQ(a.Run("log trying again in"), "ok");
  const std::string name = vault::EntryName(saved.substr(3));
  const auto heads = a.n->Heads(name).value();
  ASSERT_EQ(heads.size(), 1u);
  // Passes within the wait leave it be, also once B's copy is mended.
  const size_t failed = a.Logged("trying again in");
  a.n->Sync();
  ASSERT_TRUE(b::WriteFileInPlace(added[0].string(), good));
  a.n->Sync();
  EXPECT_EQ(a.Logged("trying again in"), failed) << "tried again before its wait was over";
  EXPECT_FALSE(a.n->Read(heads[0].Hash));

  // The wait is over: the next pass fetches it.
  later += 31;
  a.n->Sync();
  auto got = a.n->Read(heads[0].Hash);
  ASSERT_TRUE(got) << "not fetched again once the wait was over";
  EXPECT_EQ(b::AsText(*got), good);
}

// A content this device lacks is fetched again by the node itself, soon,
// and not only at its next timed pass: here the only device holding it
// has damaged bytes, so what its round carries is refused and this
// device's own fetch fails too; the holder's copy is mended after. This
// device runs no timed pass and the test asks for none.
TEST(AppNode, AContentRefusedAndThenNotFetchedIsFetchedAgainWithoutAPass) {
  testpeer::Device a;
  ASSERT_NO_FATAL_FAILURE(makeVaultDevice(a, "first"));
  const std::string dataA = fs::path(a.n->Dir()).parent_path().string();
  const std::string dirB = TempDir("devB");
  testpeer::Process bDev(APPNODE_PEER, {});
  ASSERT_TRUE(bDev.Do("start " + dirB + " beta " + a.Run("invite").substr(3)).starts_with("ok "));
  ASSERT_EQ(bDev.Do("unlock " + std::string(kPassword)), "ok");

  // B saves while A is away; then B's copy of the new version is damaged.
  a.port = a.n->Port();
  a.n->Stop();
  a.n.reset();
  a.v.reset();
  auto blobs = [&] {
    std::set<fs::path> out;
    for (const auto& f : fs::recursive_directory_iterator(dirB))
      if (f.is_regular_file() && f.path().parent_path().parent_path().filename() == "blobs") out.insert(f.path());
    return out;
  };
  const auto before = blobs();
  const std::string saved = bDev.Do("save from-b bob pw");
  ASSERT_TRUE(saved.starts_with("ok ")) << saved;
  std::vector<fs::path> added;
  for (const auto& p : blobs())
    if (!before.count(p)) added.push_back(p);
  ASSERT_EQ(added.size(), 1u);
  const std::string good = b::ReadFile(added[0].string()).value();
  std::string bad = good;
  for (char& c : bad) c = char(~c);
  ASSERT_TRUE(b::WriteFileInPlace(added[0].string(), bad));

  // A comes back with no timed passes and takes B's operation.
  ASSERT_EQ(a.Run("slow"), "ok");
  const std::string back = a.Run("start " + dataA + " alpha");
  ASSERT_TRUE(back.starts_with("ok ")) << back;
  ASSERT_EQ(a.Run("unlock " + std::string(kPassword)), "ok");
  ASSERT_TRUE(bDev.Do("pass").starts_with("ok "));
  ASSERT_EQ(a.Run("log trying again in"), "ok");
  const std::string name = vault::EntryName(saved.substr(3));
  ASSERT_FALSE(a.n->Read(a.n->Heads(name).value().at(0).Hash)) << "damaged bytes taken";

  ASSERT_TRUE(b::WriteFileInPlace(added[0].string(), good));
  // Listed means read: the record's content is here.
  EXPECT_EQ(a.Run("watch from-b"), "ok") << "not fetched again without a pass";
  EXPECT_TRUE(a.n->Read(a.n->Heads(name).value().at(0).Hash));
}

// A save on this device reads back only the record it wrote: the list of
// current files and the vault's table take in that record alone. A row of
// the catalogue changed behind the node's back (no operation says so) is
// read again only once the library is next listed, which anyone else's
// write brings about.
TEST(AppNode, ASaveReadsBackOnlyTheRecordItWrote) {
  testpeer::Device a;
  ASSERT_NO_FATAL_FAILURE(makeVaultDevice(a, "first"));
  const std::string second = a.Run("save second bob pw");
  ASSERT_TRUE(second.starts_with("ok ")) << second;
  const std::string secondName = vault::EntryName(second.substr(3));
  ASSERT_EQ(a.Run("titles"), "ok first|second");
  auto side = quorl::repo::Repo::Open(a.n->Dir()).value();
  ASSERT_TRUE(quorl::repo::testing::PlantRemoved(*side, secondName));

  // A new login, then an edit of it that replaces its version.
  const std::string third = a.Run("save third carol pw");
  ASSERT_TRUE(third.starts_with("ok ")) << third;
  const std::string thirdID = third.substr(3);
  EXPECT_EQ(a.Run("titles"), "ok first|second|third") << "the save read every record again";
  ASSERT_EQ(a.Run("edit " + thirdID + " fourth"), "ok " + thirdID);
  EXPECT_EQ(a.Run("titles"), "ok first|fourth|second");
  EXPECT_EQ(a.n->Heads(secondName).value().size(), 1u) << "the save listed the library again";
  EXPECT_EQ(a.n->Heads(vault::EntryName(thirdID)).value().size(), 1u);
  EXPECT_EQ(a.v->Get(thirdID).value().Title, "fourth");

  // Another writer's operation: everything is listed and read again.
  const std::string file = TempDir("side") + "/other";
  ASSERT_TRUE(b::WriteFileInPlace(file, "another writer"));
  quorl::repo::AddOpts opts;
  opts.Name = "elsewhere";
  ASSERT_TRUE(side->AddFileFull(file, opts));
  EXPECT_EQ(a.Run("titles"), "ok first|fourth");
  EXPECT_TRUE(a.n->Heads(secondName).value().empty());
}

// Saves made while a pass waits are this device's own, however many: the
// next pass lists nothing. A listing would see the content removed below
// as missing and try to fetch it.
TEST(AppNode, OwnSavesWhileAPassWaitsLeaveItNothingToListHoweverMany) {
  AppNode a;
  ASSERT_TRUE(a.n);
  Node& n = *a.n;
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  bool release = false;
  a.onSync = [&] {
    std::unique_lock lk(mu);
    ++passes;
    cv.notify_all();
    cv.wait(lk, [&] { return release || passes > 1; });
  };
  // A failed assertion below leaves the loop free to stop.
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      std::lock_guard lk(mu);
      release = true;
      cv.notify_all();
    }
  } releasing{mu, cv, release};
  const std::string gone = "brindlock.entry.gone";
  ASSERT_TRUE(n.Put(gone, b::AsBytes(std::string_view("content")), {}));
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return passes == 1; });
  }
  // The loop waits in its report; this pass is the last before the saves.
  n.Sync();
  const fs::path blob = blobFile(n.Dir(), n.Heads(gone).value().at(0).Hash);
  ASSERT_FALSE(blob.empty());
  fs::remove(blob);
  // Each its own content: one content saved under many names is one file,
  // named as it was saved last.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(n.Put("brindlock.entry.s" + std::to_string(i), b::AsBytes("saved " + std::to_string(i)), {}));
  {
    std::unique_lock lk(mu);
    release = true;
    cv.notify_all();
    cv.wait(lk, [&] { return passes >= 2; });
  }
  EXPECT_FALSE(a.log.Has("fetching")) << "the pass after the saves listed the library again";
  EXPECT_EQ(n.Heads("brindlock.entry.s").value().size(), 100u);
}

// Saves made while a pull is under way, more than the device remembers of
// its own, are taken in by that pull when it ends clean: the current files
// match a fresh listing, and the next pass lists nothing (a listing would
// try to fetch the content removed below, which the held pull had already
// seen in place).
TEST(AppNode, SavesMadeWhileAPullRunsAreTakenInByIt) {
  AppNode a;
  ASSERT_TRUE(a.n);
  Node& n = *a.n;
  auto side = quorl::repo::Repo::Open(n.Dir()).value();
  const std::string gone = "brindlock.entry.gone";
  ASSERT_TRUE(n.Put(gone, b::AsBytes(std::string_view("content")), {}));
  n.Sync();
  const auto fresh = [&] {
    std::vector<std::pair<std::string, std::string>> got, want;
    const auto heads = n.Heads("").value();
    const auto listed = side->ListFiles(false).value();
    for (const auto& h : heads) got.emplace_back(h.Name, h.Hash);
    for (const auto& f : listed) want.emplace_back(f.Name, f.Hash);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    return std::pair{got, want};
  };

  std::mutex mu;
  std::condition_variable cv;
  bool armed = true, held = false, release = false;
  std::thread passing;
  // Whatever happens below, the held pull is let go and the hook taken
  // out before what it refers to is gone.
  struct Unhold {
    AppNode& a;
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    std::thread& t;
    ~Unhold() {
      {
        std::lock_guard lk(mu);
        release = true;
        cv.notify_all();
      }
      if (t.joinable()) t.join();
      a.holdPulls(nullptr);
    }
  } unhold{a, mu, cv, release, passing};
  a.holdPulls([&] {
    std::unique_lock lk(mu);
    if (!armed) return;
    armed = false;
    held = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  // Another writer's file makes the next pull list the library.
  const std::string other = TempDir("other") + "/file";
  ASSERT_TRUE(b::WriteFileInPlace(other, "another writer"));
  quorl::repo::AddOpts opts;
  opts.Name = "elsewhere";
  ASSERT_TRUE(side->AddFileFull(other, opts));
  passing = std::thread([&] { n.Sync(); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return held; });
  }
  const fs::path blob = blobFile(n.Dir(), n.Heads(gone).value().at(0).Hash);
  ASSERT_FALSE(blob.empty());
  fs::remove(blob);
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(n.Put("brindlock.entry.s" + std::to_string(i), b::AsBytes("saved " + std::to_string(i)), {}));
  {
    auto [got, want] = fresh();
    EXPECT_EQ(got, want) << "saved while the pull was held";
  }
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  passing.join();
  n.Sync();
  EXPECT_FALSE(a.log.Has("fetching")) << "a pass after the held pull listed the library again";
  auto [got, want] = fresh();
  EXPECT_EQ(got, want) << "after the next pass";
  EXPECT_EQ(n.Heads("brindlock.entry.s").value().size(), 100u);
}

// The current files a device keeps up to date with its own saves are the
// ones a fresh listing of the library gives, after every kind of save:
// a version beside others, one replacing some or all of a name's versions,
// one replacing a version of another name, and another writer's file.
TEST(AppNode, SavedHeadsMatchAFreshListingGenerated) {
  AppNode a;
  ASSERT_TRUE(a.n);
  Node& n = *a.n;
  auto side = quorl::repo::Repo::Open(n.Dir()).value();
  const uint32_t seed = 20261225;
  std::mt19937 rng(seed);
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back("brindlock.entry.g" + std::to_string(i));
  names.push_back("notes.plain");
  names.push_back(std::string(kMarkerPrefix) + "not-a-marker");
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const auto versionsOf = [&](const std::string& name) {
    std::vector<std::string> out;
    const auto heads = n.Heads(name).value();
    for (const auto& h : heads)
      if (h.Name == name) out.push_back(h.Hash);
    return out;
  };
  const std::string other = TempDir("other") + "/file";
  std::vector<std::string> bodies;
  for (int step = 0; step < 300; ++step) {
    const std::string name = pick(names);
    // Now and then a content saved before, under this name or another: the
    // library holds one file per content, under the name it was saved with
    // last.
    std::string body = "version " + std::to_string(step);
    if (!bodies.empty() && rng() % 4 == 0)
      body = pick(bodies);
    else
      bodies.push_back(body);
    std::vector<std::string> replaces;
    const uint32_t kind = rng() % 10;
    if (kind >= 4 && kind <= 6) {
      replaces = versionsOf(name);
    } else if (kind == 7) {
      for (const auto& h : versionsOf(name))
        if (rng() % 2) replaces.push_back(h);
    } else if (kind == 8) {
      replaces = versionsOf(pick(names));
      if (replaces.size() > 1) replaces.resize(1);
    }
    if (kind == 9) {
      ASSERT_TRUE(b::WriteFileInPlace(other, body));
      quorl::repo::AddOpts opts;
      opts.Name = name;
      ASSERT_TRUE(side->AddFileFull(other, opts));
    } else {
      ASSERT_TRUE(n.Put(name, b::AsBytes(body), replaces));
    }
    std::vector<std::pair<std::string, std::string>> got, want;
    const auto heads = n.Heads("").value();
    for (const auto& h : heads) got.emplace_back(h.Name, h.Hash);
    ASSERT_TRUE(std::is_sorted(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.first < y.first; }))
        << "seed " << seed << ", step " << step;
    const auto fresh = side->ListFiles(false).value();
    for (const auto& f : fresh) want.emplace_back(f.Name, f.Hash);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got, want) << "seed " << seed << ", step " << step << ", kind " << kind << ", " << name;
  }
}

// Another device's ops, merged here, are taken into the list of current
// files by reading again only the names they touch: after each step of a
// generated run of every op kind, the list is the one a fresh listing
// gives.
TEST(AppNode, MergedOpsLeaveTheCurrentFilesAsAFreshListingGivesGenerated) {
  AppNode a;
  ASSERT_TRUE(a.n);
  Node& n = *a.n;
  auto side = quorl::repo::Repo::Open(n.Dir()).value();
  Store author = Store::New("author");
  const uint32_t seed = 20261225;
  std::mt19937 rng(seed);
  const std::vector<std::string> names = {"brindlock.entry.a", "brindlock.entry.b", "brindlock.entry.c", "notes.plain",
                                          markerName("dd04")};
  std::vector<std::string> hashes;
  std::vector<std::pair<std::string, std::string>> links;
  int made = 0;
  const auto pick = [&](const auto& from) { return from[rng() % from.size()]; };
  const auto fresh = [&] {
    std::string h = std::to_string(++made);
    hashes.push_back(std::string(64 - h.size(), 'c') + h);
    return hashes.back();
  };
  const auto oneOp = [&]() -> std::pair<std::string, nlohmann::json> {
    const uint32_t kind = hashes.empty() ? 0 : rng() % 10;
    // A new content, or one met before saved again under any name.
    if (kind <= 2) return {"file_add", {{"hash", fresh()}, {"name", pick(names)}, {"length", 1}}};
    if (kind == 3) return {"file_add", {{"hash", pick(hashes)}, {"name", pick(names)}, {"length", 1}}};
    if (kind == 4 || (kind == 5 && links.empty())) {
      links.emplace_back(pick(hashes), pick(hashes));
      return {"rel_add", {{"from", links.back().first}, {"to", links.back().second}, {"rel", "prev-version"}}};
    }
    if (kind == 5) {
      const auto [from, to] = pick(links);
      return {"rel_rm", {{"from", from}, {"to", to}, {"rel", "prev-version"}}};
    }
    if (kind == 6) return {"file_rm", {{"hash", pick(hashes)}}};
    if (kind == 7) return {"meta_set", {{"hash", pick(hashes)}, {"key", "k"}, {"value", "v"}}};
    if (kind == 8) return {"tag_add", {{"hash", pick(hashes)}, {"tag", "t"}}};
    // A save's shape from another device: a new version and its link.
    const std::string old = pick(hashes), now = fresh();
    nlohmann::json subs = nlohmann::json::array();
    subs.push_back({{"type", "file_add"}, {"body", {{"hash", now}, {"name", pick(names)}, {"length", 1}}}});
    subs.push_back({{"type", "rel_add"}, {"body", {{"from", now}, {"to", old}, {"rel", "prev-version"}}}});
    links.emplace_back(now, old);
    return {"txn", {{"ops", subs}}};
  };
  // And the change marks around each step name every name whose current
  // versions it changed, when they name anything.
  std::map<std::string, std::set<std::string>> before;
  int named = 0;
  for (int step = 0; step < 300; ++step) {
    std::string did;
    const std::string mark = n.Changes().value();
    // Now and then one of this device's own saves between them.
    if (rng() % 6 == 0) {
      ASSERT_TRUE(n.Put(pick(names), b::AsBytes("own " + std::to_string(step)), {}));
      did = "own save; ";
    }
    const int count = 1 + int(rng() % 3);
    for (int i = 0; i < count; ++i) {
      auto [type, body] = oneOp();
      auto op = author.R->AppendOp(type, body);
      ASSERT_TRUE(op) << "seed " << seed << ", step " << step << ": " << type;
      ASSERT_EQ(side->IngestOps({*op}).Added, 1) << "seed " << seed << ", step " << step << ": " << type;
      did += type + " " + body.dump() + "; ";
    }
    const auto changed = n.ChangedBetween(mark, n.Changes().value());
    std::vector<std::pair<std::string, std::string>> got, want;
    const auto heads = n.Heads("").value();
    for (const auto& h : heads) got.emplace_back(h.Name, h.Hash);
    const auto listed = side->ListFiles(false).value();
    for (const auto& f : listed) want.emplace_back(f.Name, f.Hash);
    // Versions of a name made in the same millisecond list in either order.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got, want) << "seed " << seed << ", step " << step << ": " << did;
    std::map<std::string, std::set<std::string>> now;
    for (const auto& [name, hash] : want) now[name].insert(hash);
    if (changed) {
      ++named;
      for (const auto& name : names)
        if (before[name] != now[name]) {
          EXPECT_NE(std::find(changed->begin(), changed->end(), name), changed->end())
              << "seed " << seed << ", step " << step << ": " << name << " changed unnamed; " << did;
        }
    }
    before = std::move(now);
  }
  EXPECT_GT(named, 150) << "the marks named the changes of too few steps";
}

// Skipping the listing after a round is sound only if what the round merged
// could bring no marker nor change one's proof (one taken away is no
// matter: removals are only ever added): a generated run of ops, each
// checked against a fresh read of the markers before and after it.
TEST(AppNode, MergedOpsSaidToBringNoMarkerLeaveTheMarkersAsAFreshReadFindsThem) {
  auto r = quorl::repo::Repo::Init(TempDir("lib"), "lib", "me").value();
  const uint32_t seed = 20261225;
  std::mt19937 rng(seed);
  std::vector<std::string> hashes;
  int made = 0;
  std::vector<std::pair<std::string, std::string>> links;
  const auto hashOf = [&](int) {
    std::string h = std::to_string(++made);
    return std::string(64 - h.size(), 'a') + h;
  };
  const std::vector<std::string> names = {"brindlock.entry.x", "notes.plain", std::string(kMarkerPrefix) + "aa01",
                                          std::string(kMarkerPrefix) + "bb02"};
  const auto pick = [&](const auto& from) { return from[rng() % from.size()]; };
  const auto read = [&] {
    std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> out;
    for (const auto& m : markers(*r)) out.emplace_back(m.Hash, m.ID, m.ByID, m.Proof, m.NameProof);
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto oneOp = [&](int step) -> std::pair<std::string, nlohmann::json> {
    const uint32_t kind = hashes.empty() ? 0 : rng() % 9;
    if (kind <= 1) {
      hashes.push_back(hashOf(step));
      return {"file_add", {{"hash", hashes.back()}, {"name", pick(names)}, {"length", 1}}};
    }
    if (kind == 2) return {"file_add", {{"hash", pick(hashes)}, {"name", pick(names)}, {"length", 1}}};
    if (kind == 3) return {"meta_set", {{"hash", pick(hashes)}, {"key", "proof"}, {"value", "p" + std::to_string(step)}}};
    if (kind == 4) return {"meta_del", {{"hash", pick(hashes)}, {"key", "proof"}}};
    if (kind == 5) return {"tag_add", {{"hash", pick(hashes)}, {"tag", "t"}}};
    if (kind == 6 || (kind == 7 && links.empty())) {
      links.emplace_back(pick(hashes), pick(hashes));
      return {"rel_add", {{"from", links.back().first}, {"to", links.back().second}, {"rel", "prev-version"}}};
    }
    if (kind == 7) {
      // A link taken away can show a marker version it hid.
      const auto [from, to] = pick(links);
      return {"rel_rm", {{"from", from}, {"to", to}, {"rel", "prev-version"}}};
    }
    return {"file_rm", {{"hash", pick(hashes)}}};
  };
  int skipped = 0;
  for (int step = 0; step < 400; ++step) {
    const auto before = read();
    std::vector<quorl::ops::Op> merged;
    // Now and then a save's shape: a file and its meta in one transaction.
    if (rng() % 5 == 0) {
      hashes.push_back(hashOf(step));
      nlohmann::json subs = nlohmann::json::array();
      subs.push_back({{"type", "file_add"}, {"body", {{"hash", hashes.back()}, {"name", pick(names)}, {"length", 1}}}});
      subs.push_back({{"type", "meta_set"}, {"body", {{"hash", hashes.back()}, {"key", "proof"}, {"value", "q"}}}});
      auto op = r->AppendOp("txn", {{"ops", subs}});
      ASSERT_TRUE(op) << op.error().Message();
      merged.push_back(*op);
    } else {
      const int count = 1 + int(rng() % 3);
      for (int i = 0; i < count; ++i) {
        auto [type, body] = oneOp(step * 3 + i);
        auto op = r->AppendOp(type, body);
        ASSERT_TRUE(op) << "seed " << seed << ", step " << step << ": " << type << " " << op.error().Message();
        merged.push_back(*op);
      }
    }
    const auto after = read();
    if (mayBringMarkers(*r, merged)) continue;
    ++skipped;
    for (const auto& m : after)
      ASSERT_TRUE(std::binary_search(before.begin(), before.end(), m))
          << "seed " << seed << ", step " << step << ": " << std::get<0>(m) << " new or changed after "
          << quorl::ops::ListToJSON(merged);
  }
  // The run must have skipped often enough to mean something.
  EXPECT_GT(skipped, 40) << "seed " << seed;
}

// A marker hidden behind a newer plain version comes back when the link is
// taken away: a round bringing only that must be read.
TEST(AppNode, ALinkTakenAwayThatShowsAMarkerAgainIsRead) {
  auto r = quorl::repo::Repo::Init(TempDir("lib"), "lib", "me").value();
  const std::string marker(64, 'a'), plain(64, 'b');
  ASSERT_TRUE(r->AppendOp("file_add", {{"hash", marker}, {"name", markerName("cc03")}, {"length", 1}}));
  ASSERT_TRUE(r->AppendOp("file_add", {{"hash", plain}, {"name", "notes.plain"}, {"length", 1}}));
  const nlohmann::json link = {{"from", plain}, {"to", marker}, {"rel", "prev-version"}};
  ASSERT_TRUE(r->AppendOp("rel_add", link));
  ASSERT_TRUE(markers(*r).empty());
  auto op = r->AppendOp("rel_rm", link);
  ASSERT_TRUE(op) << op.error().Message();
  ASSERT_EQ(markers(*r).size(), 1u);
  EXPECT_TRUE(mayBringMarkers(*r, {*op}));
}

// ------------------------------------------------- devices without a centre

// B and C paired only with A learn from A where the other is; with A
// stopped, a save on C reaches B in one pass of B's.
TEST(AppNode, DevicesPairedThroughAThirdSyncWithoutIt) {
  testpeer::Device a;
  ASSERT_NO_FATAL_FAILURE(makeVaultDevice(a, "from-a"));

  // B and C pass only when asked to.
  testpeer::Process bDev(APPNODE_PEER, {});
  auto cProc = std::make_unique<testpeer::Process>(APPNODE_PEER, std::vector<std::string>{});
  testpeer::Process& cDev = *cProc;
  for (auto* d : {&bDev, &cDev}) ASSERT_EQ(d->Do("slow"), "ok");
  const std::string b = bDev.Do("start " + TempDir("devB") + " beta " + a.Run("invite").substr(3));
  ASSERT_TRUE(b.starts_with("ok ")) << b;
  const std::string c = cDev.Do("start " + TempDir("devC") + " gamma " + a.Run("invite").substr(3));
  ASSERT_TRUE(c.starts_with("ok ")) << c;
  const std::string idB = b.substr(3, 64), idC = c.substr(3, 64);
  for (auto* d : {&bDev, &cDev}) ASSERT_EQ(d->Do("unlock " + std::string(kPassword)), "ok");
  ASSERT_TRUE(bDev.Do("save from-b u p").starts_with("ok "));
  ASSERT_TRUE(cDev.Do("save from-c u p").starts_with("ok "));
  // A reaches both; then each, syncing with A, is told where the other is.
  // (A pass asked for may be one already under way: a few are run.)
  bool told = false;
  for (int i = 0; i < 20 && !told; ++i) {
    for (const std::string& got : {a.Run("pass"), bDev.Do("pass"), cDev.Do("pass")})
      ASSERT_TRUE(got.starts_with("ok ")) << got;
    told = bDev.Do("dials " + idC) == "ok yes" && cDev.Do("dials " + idB) == "ok yes";
  }
  ASSERT_TRUE(told) << "B and C learn where the other is";
  ASSERT_EQ(bDev.Do("wait from-c"), "ok");

  a.n->Stop();
  const std::string saved = cDev.Do("save after-a-stopped u p");
  ASSERT_TRUE(saved.starts_with("ok ")) << saved;
  // C's pass after the save reaches B directly; B asks for no pass.
  EXPECT_EQ(bDev.Do("watch after-a-stopped"), "ok");
  EXPECT_EQ(bDev.Do("titles"), "ok after-a-stopped|from-a|from-b|from-c");

  // With no device reachable, the pass says which one could not be reached,
  // in words a person can act on.
  cProc.reset();
  const std::string alone = bDev.Do("pass");
  EXPECT_TRUE(alone.starts_with("ok could not reach ")) << alone;
  EXPECT_TRUE(alone.find("alpha") != std::string::npos || alone.find("gamma") != std::string::npos) << alone;
  EXPECT_EQ(alone.find("dial"), std::string::npos) << alone;
  EXPECT_EQ(alone.find("connect"), std::string::npos) << alone;
}

// E, paired through B and having written nothing, is a device of the vault
// to A at once: B records E's admission, A takes it in B's round, lists E
// and takes its addresses; with B stopped, a save on E reaches A in E's
// one pass, A asking for none.
TEST(AppNode, ADevicePairedThroughAnotherIsADeviceToAllBeforeItWrites) {
  testpeer::Device a;
  ASSERT_EQ(a.Run("slow"), "ok");
  ASSERT_NO_FATAL_FAILURE(makeVaultDevice(a, "from-a"));
  auto bProc = std::make_unique<testpeer::Process>(APPNODE_PEER, std::vector<std::string>{});
  testpeer::Process& bDev = *bProc;
  testpeer::Process eDev(APPNODE_PEER, {});
  for (auto* d : {&bDev, &eDev}) ASSERT_EQ(d->Do("slow"), "ok");
  const std::string b = bDev.Do("start " + TempDir("devB") + " beta " + a.Run("invite").substr(3));
  ASSERT_TRUE(b.starts_with("ok ")) << b;
  ASSERT_EQ(bDev.Do("unlock " + std::string(kPassword)), "ok");
  const std::string linkB = bDev.Do("invite");
  ASSERT_TRUE(linkB.starts_with("ok ")) << linkB;
  const std::string e = eDev.Do("start " + TempDir("devE") + " epsilon " + linkB.substr(3));
  ASSERT_TRUE(e.starts_with("ok ")) << e;
  const std::string idA = a.n->ID(), idB = b.substr(3, 64), idE = e.substr(3, 64);

  // B's record of E reaches A with B's next pass: A lists E, by its name.
  ASSERT_EQ(bDev.Do("log recorded the admission of epsilon"), "ok");
  // A pass asked for may be one under way, which might have come before the
  // record: the second starts after it.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(bDev.Do("pass"), "ok clean");
  ASSERT_EQ(a.Run("lists " + idE), "ok yes") << "E is a device of the vault to A before it wrote anything";
  bool named = false;
  for (const auto& p : a.n->Peers()) named = named || (p.ID == idE && p.Name == "epsilon");
  EXPECT_TRUE(named);
  // Passes until A and E were told where the other is (B reached both).
  bool told = false;
  for (int i = 0; i < 20 && !told; ++i) {
    for (const std::string& got : {bDev.Do("pass"), eDev.Do("pass"), a.Run("pass")})
      ASSERT_TRUE(got.starts_with("ok ")) << got;
    told = a.Run("dials " + idE) == "ok yes" && eDev.Do("dials " + idA) == "ok yes";
  }
  ASSERT_TRUE(told) << "A takes the addresses B tells of E";
  EXPECT_EQ(a.n->Peers().size(), 2u);
  auto authors = quorl::repo::Repo::Open(a.n->Dir()).value();
  EXPECT_EQ(authors->Vector().value().count(idE), 0u) << "E wrote nothing";
  (void)authors->Close();

  bProc.reset();
  ASSERT_EQ(eDev.Do("unlock " + std::string(kPassword)), "ok");
  const std::string saved = eDev.Do("save from-e u p");
  ASSERT_TRUE(saved.starts_with("ok ")) << saved;
  EXPECT_EQ(eDev.Do("pass"), "ok clean") << "E's one pass goes through with A";
  EXPECT_EQ(a.Run("watch from-e"), "ok");
  EXPECT_EQ(a.Logged("refused " + idE.substr(0, 8)), 0u) << "A never refused E";
  (void)idB;
}

// An admitted device that tells addresses of nodes that are not devices of
// this vault, or of a removed one, changes nothing; an address of a device
// of the vault makes it a peer to dial, shown as never synced.
TEST(AppNode, ToldAddressesOfStrangersAndRemovedDevicesChangeNothing) {
  AppNode a;
  ASSERT_TRUE(a.n);
  Node& n = *a.n;
  ASSERT_TRUE(n.Put("brindlock.entry.1", b::AsBytes(std::string("sealed")), {}));
  auto side = quorl::repo::Repo::Open(n.Dir()).value();
  Dialer teller("teller"), stranger("stranger"), gone("gone"), device("device");
  quorl::repo::PeerInfo p;
  p.NodeID = teller.id, p.Host = "127.0.0.1", p.Port = 9, p.Name = "teller";
  ASSERT_TRUE(side->RememberPeer(p));
  // `gone` and `device` wrote operations here: devices of the vault. `gone`
  // is removed.
  for (Dialer* d : {&gone, &device}) {
    auto op = d->st.R->AppendOp("tag_add", {{"hash", std::string(64, 'a')}, {"tag", d->id}}).value();
    ASSERT_EQ(side->IngestOps({op}).Added, 1);
  }
  ASSERT_FALSE(n.Remove({gone.id}).Err);

  quorl::sync::Identity who = teller.st.Identity();
  who.Tell = {{stranger.id, "127.0.0.1", 4001}, {gone.id, "127.0.0.1", 4002}, {n.ID(), "127.0.0.1", 4003},
              {device.id, "127.0.0.1", 4004}};
  auto r = quorl::sync::SyncWithSecure("127.0.0.1", static_cast<int>(n.Port()), n.Library(), *teller.st.peer, 10s,
                                       teller.st.Sec(n.ID()), who);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(a.log.WaitFor("dropped 2 address(es) from " + teller.id.substr(0, 10))) << a.log.All();
  for (Dialer* d : {&stranger, &gone}) EXPECT_TRUE(side->PeerAddrs(d->id).empty()) << d->st.R->Config.NodeName;
  std::set<std::string> listed;
  for (const auto& peer : n.Peers()) listed.insert(peer.ID);
  EXPECT_EQ(listed, (std::set<std::string>{teller.id, device.id}));
  const auto addrs = side->PeerAddrs(device.id);
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].LearnedFrom, "peer");
  EXPECT_EQ(addrs[0].Port, 4004);
  for (const auto& peer : n.Peers())
    if (peer.ID == device.id) {
      EXPECT_EQ(peer.LastSeen, Clock::time_point{}) << "told of, never synced";
      EXPECT_EQ(peer.Name, "device " + device.id.substr(0, 8));
    }
  // What the node tells the teller: where it reached the others, never the
  // teller's own address nor a removed device's.
  side->MarkAddrOK(device.id, "127.0.0.1", 4004);
  side->MarkAddrOK(gone.id, "127.0.0.1", 4002);
  side->MarkAddrOK(teller.id, "127.0.0.1", 9);
  EXPECT_EQ(r->PeerAddrs, std::vector<quorl::sync::ToldAddr>{}) << "nothing reached before";
  auto again = quorl::sync::SyncWithSecure("127.0.0.1", static_cast<int>(n.Port()), n.Library(), *teller.st.peer,
                                           10s, teller.st.Sec(n.ID()), teller.st.Identity());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->PeerAddrs, (std::vector<quorl::sync::ToldAddr>{{device.id, "127.0.0.1", 4004}}));
  (void)side->Close();
}

// A TCP listener on 127.0.0.1 that counts the connections it takes and
// closes each at once, so that a dial to it fails fast.
struct Counter {
  int fd = -1;
  int port = 0;
  std::atomic<int> taken{0};
  std::thread t;
  Counter() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    t = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        // Counted before the close: the dial that sees the close was counted.
        ++taken;
        ::close(c);
      }
    });
  }
  ~Counter() {
    ::shutdown(fd, SHUT_RDWR);
    if (t.joinable()) t.join();
    ::close(fd);
  }
};

// With more devices than a pass dials, every one is dialled within a bound
// of passes: those seen lately, and those another device told of, which
// were never seen here.
// 2,000 "addrs" messages of 16 entries from a paired device, each naming
// another device's id, grew that device's addresses to thousands, and the
// node dialled them all. One message brings at most two of a device, and of
// what others told and no dial has reached, a device keeps the newest four;
// an address that answered stays.
TEST(AppNode, WhatATellerAddsOfADeviceIsBounded) {
  AppNode a;
  ASSERT_TRUE(a.n);
  Node& n = *a.n;
  ASSERT_TRUE(n.Put("brindlock.entry.1", b::AsBytes(std::string("sealed")), {}));
  auto side = quorl::repo::Repo::Open(n.Dir()).value();
  Dialer teller("teller"), device("device");
  quorl::repo::PeerInfo p;
  p.NodeID = teller.id, p.Host = "127.0.0.1", p.Port = 9, p.Name = "teller";
  ASSERT_TRUE(side->RememberPeer(p));
  auto op = device.st.R->AppendOp("tag_add", {{"hash", std::string(64, 'a')}, {"tag", device.id}}).value();
  ASSERT_EQ(side->IngestOps({op}).Added, 1);

  auto tell = [&](int round) {
    quorl::sync::Identity who = teller.st.Identity();
    for (int k = 0; k < 16; ++k)
      who.Tell.push_back({device.id, b::Sprintf("127.0.%d.%d", int64_t(round % 200), int64_t(k + 1)), 5000 + k});
    auto r = quorl::sync::SyncWithSecure("127.0.0.1", static_cast<int>(n.Port()), n.Library(), *teller.st.peer,
                                         10s, teller.st.Sec(n.ID()), who);
    ASSERT_TRUE(r) << r.error().Message();
  };
  tell(0);
  ASSERT_TRUE(a.log.WaitFor("dropped 14 address(es) from " + teller.id.substr(0, 10))) << a.log.All();
  EXPECT_EQ(side->PeerAddrs(device.id).size(), 2u);
  // One of them answers a dial: it is the device's best, whatever follows.
  const auto best = side->PeerAddrs(device.id).front();
  side->MarkAddrOK(device.id, best.Host, best.Port);
  for (int round = 1; round <= 12; ++round) tell(round);
  // Each message's addresses are taken by the time its drop is logged.
  const std::string dropped = "dropped 14 address(es) from " + teller.id.substr(0, 10);
  const auto end = std::chrono::steady_clock::now() + 30s;
  auto count = [&] {
    size_t got = 0;
    const std::string all = a.log.All();
    for (size_t at = all.find(dropped); at != std::string::npos; at = all.find(dropped, at + 1)) ++got;
    return got;
  };
  while (count() < 13 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(count(), 13u) << a.log.All();
  const auto addrs = side->PeerAddrs(device.id);
  EXPECT_LE(addrs.size(), 5u);  // the one that answered, and the newest four
  EXPECT_TRUE(std::any_of(addrs.begin(), addrs.end(), [&](const quorl::repo::PeerAddr& x) {
    return x.Host == best.Host && x.Port == best.Port && x.LastOk > 0;
  }));
}

// A paired device telling made-up addresses of another device, message
// after message, cost the node three store writes for each: what one
// device may tell of addresses new here is a burst (32) refilled slowly
// (one each 10 s), so the addresses kept are those of the first messages,
// not the last.
TEST(AppNode, ATellerOfNewAddressesRunsDry) {
  AppNode a;
  ASSERT_TRUE(a.n);
  Node& n = *a.n;
  ASSERT_TRUE(n.Put("brindlock.entry.1", b::AsBytes(std::string("sealed")), {}));
  auto side = quorl::repo::Repo::Open(n.Dir()).value();
  Dialer teller("teller"), device("device");
  quorl::repo::PeerInfo p;
  p.NodeID = teller.id, p.Host = "127.0.0.1", p.Port = 9, p.Name = "teller";
  ASSERT_TRUE(side->RememberPeer(p));
  auto op = device.st.R->AppendOp("tag_add", {{"hash", std::string(64, 'a')}, {"tag", device.id}}).value();
  ASSERT_EQ(side->IngestOps({op}).Added, 1);

  // Each message brings two new addresses of the device (the rest are past
  // the two of one device a message may bring): 40 messages, 80 addresses.
  constexpr int kMessages = 40, kBurst = 32;
  const auto t0 = std::chrono::steady_clock::now();
  for (int m = 1; m <= kMessages; ++m) {
    quorl::sync::Identity who = teller.st.Identity();
    for (int k = 0; k < 16; ++k) who.Tell.push_back({device.id, b::Sprintf("127.0.%d.%d", int64_t(m), int64_t(k + 1)), 5000});
    auto r = quorl::sync::SyncWithSecure("127.0.0.1", static_cast<int>(n.Port()), n.Library(), *teller.st.peer, 10s,
                                         teller.st.Sec(n.ID()), who);
    ASSERT_TRUE(r) << r.error().Message();
  }
  ASSERT_TRUE(a.log.WaitFor("dropped the addresses " + teller.id.substr(0, 10))) << a.log.All();
  // Whatever refilled while the test ran: one address each 10 s.
  const auto ran = std::chrono::steady_clock::now() - t0;
  const int refilled = int(ran / 10s) + 1;
  const int lastTaken = (kBurst + refilled + 1) / 2;  // two a message
  const auto addrs = side->PeerAddrs(device.id);
  ASSERT_FALSE(addrs.empty());
  // The newest four told, and the device's record (the first address told
  // of it) once a pass has dialled it and failed: the record's failures are
  // kept, so that a device that never answers is seen to be down.
  EXPECT_LE(addrs.size(), 5u);
  for (const auto& x : addrs) {
    int m = 0, k = 0;
    ASSERT_EQ(std::sscanf(x.Host.c_str(), "127.0.%d.%d", &m, &k), 2) << x.Host;
    EXPECT_LE(m, lastTaken) << x.Host << " was taken past the teller's allowance";
  }
  (void)side->Close();
}

TEST(AppNode, EveryDeviceIsDialledWithinABoundOfPasses) {
  AppNode a("", "", std::chrono::hours(1));  // no pass but the test's
  ASSERT_TRUE(a.n);
  Node& n = *a.n;
  auto side = quorl::repo::Repo::Open(n.Dir()).value();
  constexpr int kSeen = 9, kTold = 3;
  std::vector<std::unique_ptr<Counter>> devices;
  for (int i = 0; i < kSeen + kTold; ++i) {
    auto& d = devices.emplace_back(std::make_unique<Counter>());
    ASSERT_GT(d->port, 0);
    const std::string id = b::Sprintf("%02d", i) + std::string(62, 'c');
    if (i < kSeen) {
      quorl::repo::PeerInfo p;
      p.NodeID = id, p.Host = "127.0.0.1", p.Port = d->port, p.Name = b::Sprintf("seen-%d", i);
      p.WireTls = 1;
      ASSERT_TRUE(side->RememberPeer(p));
    } else {
      ASSERT_TRUE(side->AddToldPeer(id, "127.0.0.1", d->port));
      ASSERT_TRUE(side->AddPeerAddr(id, "127.0.0.1", d->port, "peer"));
    }
  }
  // Eight a pass: twelve devices take two passes.
  for (int pass = 0; pass < 2; ++pass) n.Sync();
  for (size_t i = 0; i < devices.size(); ++i) EXPECT_GE(devices[i]->taken.load(), 1) << "device " << i;
  (void)side->Close();
}

// ------------------------------------------------------------ removal proofs

// A vault on an application node, and a marker written as anyone admitted
// could write one.
struct VaultNode {
  AppNode a;
  std::shared_ptr<vault::Vault> v;
  VaultNode() {
    if (!a.n) return;
    v = vault::New(a.n->Backend(), a.n->DeviceName());
    EXPECT_TRUE(v->Create(std::string(kPassword)));
  }
  ProveFn prove() {
    return [vv = v](std::string_view l, std::string_view id, std::string_view by, std::string_view name) {
      return vv->RemovalProof(l, id, by, name);
    };
  }
};

// Writes a removal marker for `id` from `d`'s store, with `proof` (none when
// empty), and hands it to the node in one round.
void forgeMarker(Dialer& d, Node& n, const std::string& id, const std::string& proof) {
  const std::string file = TempDir("marker") + "/m";
  ASSERT_TRUE(b::WriteFileInPlace(file, "removed " + id));
  quorl::repo::AddOpts opts;
  opts.Name = markerName(id);
  opts.Meta = {{"by", d.id}};
  if (!proof.empty()) opts.Meta["proof"] = proof;
  ASSERT_TRUE(d.st.R->AddFileFull(file, opts));
  ASSERT_TRUE(d.Round(n, ""));
}

TEST(AppNode, AMarkerWithoutTheVaultsProofEvictsNobody) {
  VaultNode vn;
  ASSERT_TRUE(vn.v);
  Node& n = *vn.a.n;
  auto side = quorl::repo::Repo::Open(n.Dir()).value();
  Dialer victim("victim"), stranger("stranger");
  for (Dialer* d : {&victim, &stranger}) {
    quorl::repo::PeerInfo p;
    p.NodeID = d->id, p.Host = "127.0.0.1", p.Port = 9, p.Name = d->st.R->Config.NodeName;
    ASSERT_TRUE(side->RememberPeer(p));
  }
  // The stranger never opened the vault: no proof, or one under a key of its
  // own making, or a true proof of another id.
  const b::Bytes other(32, 7);
  const std::string ownKey = vault::SignRemoval(other, n.Library(), victim.id, stranger.id);
  auto trueOther = vn.v->RemovalProof(n.Library(), "feedface", stranger.id);
  ASSERT_TRUE(trueOther);
  // First as a device that never unlocked (no key to check with), then as
  // one the unlocked vault gave its key.
  for (bool trusted : {false, true}) {
    if (trusted) n.TrustRemovalKey(vn.v->RemovalKey());
    for (const std::string& proof : {std::string(), ownKey, *trueOther}) {
      SCOPED_TRACE(std::string(trusted ? "unlocked" : "never unlocked") + ", proof " + proof.substr(0, 8));
      forgeMarker(stranger, n, victim.id, proof);
      n.Sync();
      EXPECT_TRUE(victim.Round(n, "")) << "the victim still syncs";
      EXPECT_TRUE(n.Removed().empty());
    }
  }
  EXPECT_TRUE(a_log_has(vn.a, "without the vault's proof"));
  EXPECT_FALSE(fs::exists(removedFile(n.Dir())));
  (void)side->Close();
}

// The name a removed device is shown by counts only under the vault's
// proof of it. A marker from before name proofs still removes; anyone
// admitted can copy its removal proof beside a name of their choosing, so
// such a name is not shown until a holder of the vault key proves one.
TEST(AppNode, ARemovedDevicesNameIsShownOnlyUnderTheVaultsProof) {
  VaultNode vn;
  ASSERT_TRUE(vn.v);
  Node& n = *vn.a.n;
  n.TrustRemovalKey(vn.v->RemovalKey());
  Dialer gone("gone");
  const std::string id = lower(gone.id);
  const std::string placeholder = "device " + id.substr(0, 8);
  auto side = quorl::repo::Repo::Open(n.Dir()).value();
  // Writes a version of the marker from the side handle, answering its hash.
  int versions = 0;
  auto write = [&](std::map<std::string, std::string> meta) {
    const std::string file = TempDir("named") + "/m";
    EXPECT_TRUE(b::WriteFileInPlace(file, "removed " + id + " " + std::to_string(++versions)));
    quorl::repo::AddOpts opts;
    opts.Name = markerName(id);
    opts.Meta = std::move(meta);
    return side->AddFileFull(file, opts).value().Hash;
  };
  const std::string proof = vn.v->RemovalProof(n.Library(), id, n.ID()).value();
  // Anyone's marker without a proof, then one as older code wrote it: the
  // name beside the proof, uncovered.
  write({{"by", gone.id}, {"name", "nobody"}});
  const std::string old = write({{"by", n.ID()}, {"proof", proof}, {"name", "tablet"}});
  // Someone admitted puts its copy in the old one's place.
  write({{"by", n.ID()}, {"proof", proof}, {"name", "evil"}, {"name_proof", proof}});
  ASSERT_TRUE(side->TombstoneFiles({old}));
  n.Sync();
  auto list = n.Removed();
  ASSERT_EQ(list.size(), 1u) << "the removal holds";
  EXPECT_EQ(list[0].Name, placeholder);
  const b::Error err = gone.RoundErr(n, "");
  ASSERT_TRUE(b::As<quorl::sync::Refusal>(err)) << (err ? err.Message() : "admitted");

  // A holder of the vault key proves the name its vault recorded.
  ASSERT_FALSE(n.Remove({id}, vn.prove(), {{id, "tablet"}}).Err);
  list = n.Removed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "tablet");
  std::map<std::string, std::string> proven;
  const auto held = side->ListFilesNamed(markerName(id)).value();
  for (const auto& f : held)
    if (auto meta = side->GetMeta(f.Hash); meta.count("name_proof") && meta["name"] == "tablet") proven = meta;
  ASSERT_EQ(proven["by"], n.ID());
  // Its copy under another name changes nothing.
  proven["name"] = "evil";
  write(proven);
  list = n.Removed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "tablet");
  (void)side->Close();
}

// Older code recorded removals from markers anyone admitted could write:
// with the vault open, only those its record or a proven marker names stay.
TEST(AppNode, RemovalsRecordedWithoutTheVaultsWordAreDroppedAtAnUnlock) {
  VaultNode vn;
  ASSERT_TRUE(vn.v);
  Node& n = *vn.a.n;
  Dialer stray("stray"), sealed("sealed"), marked("marked");
  // As older code left it: all three in removed-devices.json.
  ASSERT_FALSE(n.Remove({stray.id, sealed.id, marked.id}).Err);
  EXPECT_FALSE(n.KeepRemoved({})) << "nothing to check with before a key is trusted";
  ASSERT_EQ(n.Removed().size(), 3u);

  n.TrustRemovalKey(vn.v->RemovalKey());
  ASSERT_TRUE(vn.v->RemoveDevice(sealed.id, "sealed"));
  {
    // A proven marker of another device's making, not in this vault's
    // record here yet.
    auto side = quorl::repo::Repo::Open(n.Dir()).value();
    const std::string file = TempDir("proven") + "/m";
    ASSERT_TRUE(b::WriteFileInPlace(file, "removed " + lower(marked.id)));
    quorl::repo::AddOpts opts;
    opts.Name = markerName(marked.id);
    opts.Meta = {{"by", stray.id}, {"proof", vn.v->RemovalProof(n.Library(), marked.id, stray.id).value()}};
    ASSERT_TRUE(side->AddFileFull(file, opts));
    (void)side->Close();
  }
  std::vector<std::string> record;
  const auto recorded = vn.v->RemovedDevices().value();
  for (const auto& d : recorded) record.push_back(d.ID);
  EXPECT_FALSE(n.KeepRemoved(record));
  std::vector<std::string> want{lower(sealed.id), lower(marked.id)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(nlohmann::json::parse(b::ReadFile(removedFile(n.Dir())).value()), nlohmann::json(want));
  std::vector<std::string> left;
  for (const auto& d : n.Removed()) left.push_back(d.ID);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, want);
  EXPECT_TRUE(a_log_has(vn.a, "no longer refusing " + lower(stray.id).substr(0, 10)));
}

TEST(AppNode, AnOldVaultGainsTheRemovalKeyAtItsNextUnlockAndItsRemovalsHold) {
  VaultNode vn;
  ASSERT_TRUE(vn.v);
  Node& n = *vn.a.n;
  // An old header: no removal key.
  auto heads = n.Heads("brindlock.vault").value();
  ASSERT_EQ(heads.size(), 1u);
  auto h = vault::ParseHeader(n.Read(heads[0].Hash).value()).value();
  const b::Bytes want = h.RemovalKey;
  ASSERT_EQ(want, vault::RemovalPublicKey(vn.v->Key().span()));
  h.RemovalKey.clear();
  const std::string old = vault::MarshalHeader(h);
  ASSERT_TRUE(n.Put("brindlock.vault", b::AsBytes(old), {heads[0].Hash}));
  // An old removal: in the vault's record and as a marker without a proof.
  Dialer removed("removed");
  ASSERT_TRUE(vn.v->RemoveDevice(removed.id, "removed"));
  ASSERT_FALSE(n.Remove({removed.id}).Err);
  {
    quorl::repo::AddOpts opts;
    opts.Name = markerName(removed.id);
    opts.Meta = {{"by", n.ID()}};
    const std::string file = TempDir("old") + "/m";
    ASSERT_TRUE(b::WriteFileInPlace(file, "removed " + removed.id));
    auto side = quorl::repo::Repo::Open(n.Dir()).value();
    ASSERT_TRUE(side->AddFileFull(file, opts));
    (void)side->Close();
  }
  vn.v->Lock();
  ASSERT_TRUE(vn.v->Unlock(std::string(kPassword)));
  heads = n.Heads("brindlock.vault").value();
  ASSERT_EQ(heads.size(), 1u) << "the old header is replaced, not joined";
  EXPECT_EQ(vault::ParseHeader(n.Read(heads[0].Hash).value()).value().RemovalKey, want);
  // What the application does after an unlock: the removals get their proof.
  n.TrustRemovalKey(vn.v->RemovalKey());
  ASSERT_FALSE(n.Remove({removed.id}, vn.prove()).Err);
  auto list = n.Removed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, lower(removed.id));
  EXPECT_EQ(list[0].By, "a");
  {
    // A later version without the proof (anyone admitted could write one)
    // hides nothing.
    auto side = quorl::repo::Repo::Open(n.Dir()).value();
    const std::string file = TempDir("later") + "/m";
    ASSERT_TRUE(b::WriteFileInPlace(file, "not removed " + removed.id));
    quorl::repo::AddOpts opts;
    opts.Name = markerName(removed.id);
    opts.Update = side->ListFilesNamed(opts.Name).value().front().Hash;
    opts.Meta = {{"by", n.ID()}};
    ASSERT_TRUE(side->AddFileFull(file, opts));
    (void)side->Close();
  }

  // A device that never unlocked holds it too, with the key its pairing
  // link carried: a node over a copy of this library, without the
  // removed-device list.
  const std::string copy = TempDir("copy");
  const std::string lib = n.Dir();
  vn.a.n->Stop();
  fs::copy(lib, copy + "/library", fs::copy_options::recursive);
  ASSERT_TRUE(b::WriteFileInPlace(copy + "/removal-key", b::HexEncode(want)));
  AppNode c("", copy);
  ASSERT_TRUE(c.n);
  const b::Error err = removed.RoundErr(*c.n, "");
  const auto* told = b::As<quorl::sync::Refusal>(err);
  ASSERT_TRUE(told) << (err ? err.Message() : "admitted");
  EXPECT_EQ(told->Code, "removed");
}


// What an admitted device writes as another's admission counts only under
// the vault's own proof of exactly that admission, by a device not removed
// since: a stranger who redeemed an invitation cannot let in another.
TEST(AppNode, AnAdmissionCountsOnlyUnderTheVaultsProof) {
  VaultNode vn;
  ASSERT_TRUE(vn.v);
  Node& n = *vn.a.n;
  n.TrustRemovalKey(vn.v->RemovalKey());
  auto side = quorl::repo::Repo::Open(n.Dir()).value();
  Dialer teller("teller"), gone("gone");
  quorl::repo::PeerInfo p;
  p.NodeID = teller.id, p.Host = "127.0.0.1", p.Port = 9, p.Name = "teller";
  ASSERT_TRUE(side->RememberPeer(p));
  ASSERT_FALSE(n.Remove({gone.id}).Err);
  const std::string lib = n.Library();
  const b::Bytes own(32, 7);
  struct Case {
    const char* name;
    std::function<std::string(const std::string& id)> proof;
    std::string by;
    bool admits;
  } cases[] = {
      {"no proof", [](const std::string&) { return std::string(); }, teller.id, false},
      {"a key of the teller's own",
       [&](const std::string& id) { return vault::SignAdmission(own, lib, id, teller.id, "newcomer"); }, teller.id,
       false},
      {"the vault's proof of a removal",
       [&](const std::string& id) { return vn.v->RemovalProof(lib, id, teller.id).value(); }, teller.id, false},
      {"the vault's proof of another name",
       [&](const std::string& id) { return vn.v->AdmissionProof(lib, id, teller.id, "someone").value(); },
       teller.id, false},
      {"the vault's proof by a removed device",
       [&](const std::string& id) { return vn.v->AdmissionProof(lib, id, gone.id, "newcomer").value(); }, gone.id,
       false},
      {"the vault's proof", [&](const std::string& id) {
         return vn.v->AdmissionProof(lib, id, teller.id, "newcomer").value();
       }, teller.id, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dialer newcomer("newcomer");
    const std::string file = TempDir("admitted") + "/a";
    ASSERT_TRUE(b::WriteFileInPlace(file, "admitted " + newcomer.id));
    quorl::repo::AddOpts opts;
    opts.Name = admittedName(newcomer.id);
    opts.Meta = {{"by", c.by}, {"name", "newcomer"}};
    if (const std::string proof = c.proof(lower(newcomer.id)); !proof.empty()) opts.Meta["proof"] = proof;
    ASSERT_TRUE(teller.st.R->AddFileFull(file, opts));
    ASSERT_TRUE(teller.Round(n, "")) << "the record reaches the node";
    const b::Error err = newcomer.RoundErr(n, "");
    bool listed = false;
    for (const auto& peer : n.Peers()) listed = listed || peer.ID == newcomer.id;
    EXPECT_EQ(listed, c.admits);
    if (c.admits) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    const auto* r = b::As<quorl::sync::Refusal>(err);
    ASSERT_TRUE(r) << (err ? err.Message() : "admitted");
    EXPECT_EQ(r->Code, "unpaired");
  }
  (void)side->Close();
}

// A TCP listener on 127.0.0.1 that takes connections and never answers,
// holding them until it goes: a device that hangs a round with it.
struct Silent {
  int fd = -1;
  int port = 0;
  std::atomic<int> taken{0};
  std::mutex mu;
  std::vector<int> held;
  std::thread t;
  Silent() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    t = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lk(mu);
        held.push_back(c);
        ++taken;
      }
    });
  }
  ~Silent() {
    ::shutdown(fd, SHUT_RDWR);
    if (t.joinable()) t.join();
    ::close(fd);
    for (int c : held) ::close(c);
  }
};

// A removes C: B and D, which pass only when asked, refuse C at once,
// without a pass of their own, and the sessions C holds open with them end
// then; a device that hangs A's round with it holds none of this up.
TEST(AppNode, ARemovalReachesEveryDeviceAtOnceAndEndsItsSessions) {
  testpeer::Device a;
  ASSERT_NO_FATAL_FAILURE(makeVaultDevice(a, "mail"));
  testpeer::Process bDev(APPNODE_PEER, {}), dDev(APPNODE_PEER, {});
  struct Dev {
    testpeer::Process* p;
    std::string id;
    int port = 0;
  } devs[] = {{&bDev, "", 0}, {&dDev, "", 0}};
  const char* names[] = {"beta", "delta"};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(devs[i].p->Do("slow"), "ok");
    const std::string got =
        devs[i].p->Do("start " + TempDir("dev") + " " + names[i] + " " + a.Run("invite").substr(3));
    ASSERT_TRUE(got.starts_with("ok ")) << got;
    devs[i].id = got.substr(3, 64);
    devs[i].port = std::stoi(got.substr(68));
    ASSERT_EQ(devs[i].p->Do("unlock " + std::string(kPassword)), "ok");
  }
  // C redeems an invitation of A's and writes nothing; B and D take A's
  // record of it.
  Dialer c("gamma");
  ASSERT_TRUE(c.Round(*a.n, quorl::invite::Parse(a.Run("invite").substr(3)).value().Secret));
  // Its own record: B's and D's were written before it.
  ASSERT_EQ(a.Run("log recorded the admission of gamma (" + lower(c.id).substr(0, 10)), "ok");
  for (auto& d : devs) {
    bool listed = false;
    std::string said;
    for (int i = 0; i < 5 && !listed; ++i) {
      const std::string got = d.p->Do("pass");
      said += "\n  " + got;
      ASSERT_TRUE(got.starts_with("ok ")) << got;
      listed = d.p->Do("lists " + c.id) == "ok yes";
    }
    ASSERT_TRUE(listed) << "C is a device of the vault to " << d.id.substr(0, 8) << "; its passes said:" << said;
  }
  // C holds a session open with each.
  std::vector<quorl::sync::testing::Raw> open;
  for (auto& d : devs) {
    auto r = quorl::sync::testing::Raw::Dial(d.port, 120s);
    ASSERT_NO_FATAL_FAILURE(r.Secure(c.st, d.id));
    ASSERT_NO_FATAL_FAILURE(r.Open(a.n->Library()));
    ASSERT_NO_FATAL_FAILURE(r.AwaitExt());
    ASSERT_TRUE(r.Send(quorl::sync::testing::HelloOf(c.id)));
    ASSERT_TRUE(r.Send({{"t", "vector"}, {"v", "{}"}}));
    auto answer = r.Next("vector");
    ASSERT_TRUE(answer) << "C's session with " << d.id.substr(0, 8) << " is admitted: " << answer.error().Message();
    open.push_back(std::move(r));
  }
  // A device of A's that takes A's round and never answers it.
  Silent hang;
  ASSERT_GT(hang.port, 0);
  {
    auto side = quorl::repo::Repo::Open(a.n->Dir()).value();
    quorl::repo::PeerInfo p;
    p.NodeID = std::string(64, 'e'), p.Host = "127.0.0.1", p.Port = hang.port, p.Name = "hung";
    p.WireTls = 1;
    ASSERT_TRUE(side->RememberPeer(p));
    (void)side->Close();
  }

  ASSERT_EQ(a.Run("remove " + c.id), "ok");
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(devs[i].p->Do("log ended 1 open session(s) of " + lower(c.id).substr(0, 10)), "ok");
    auto after = open[i].Next("anything");
    ASSERT_FALSE(after) << "C's open session ended";
    const b::Error err = c.RoundErr(*a.n, "");  // A itself refuses C
    ASSERT_TRUE(b::As<quorl::sync::Refusal>(err));
    quorl::sync::Identity who = c.st.Identity();
    auto r = quorl::sync::SyncWithSecure("127.0.0.1", devs[i].port, a.n->Library(), *c.st.peer, 10s,
                                         c.st.Sec(devs[i].id), who);
    ASSERT_FALSE(r) << "a new session of C's is refused";
    const auto* told = b::As<quorl::sync::Refusal>(r.error());
    ASSERT_TRUE(told) << r.error().Message();
    EXPECT_EQ(told->Code, "removed");
  }
  EXPECT_GE(hang.taken.load(), 1) << "A's round with the hung device is still open meanwhile";
}

}  // namespace
}  // namespace brindlock::node
