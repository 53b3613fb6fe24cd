#include "engine/invite/invite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "engine/json/json.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"
#include "engine/stream/stream.h"

// The tables name only the fields of a Reach that a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorl::invite {
namespace {

namespace b = quorl::base;
using repo::testing::TempDir;

const std::string kNode(64, 'a');
const std::string kNode16 = "0123456789abcdef";

std::string parsed(std::string_view text) {
  auto r = Parse(text);
  return r ? "ok" : r.error().Message();
}

// A library directory with an empty store directory: all invites.json needs.
std::string libDir() {
  std::string d = TempDir("invite");
  std::filesystem::create_directories(d + "/.quorl");
  return d;
}

std::string fileText(const std::string& path) { return b::ReadFile(path).value_or("<unreadable>"); }

// ------------------------------------------------------------------ links

TEST(InviteLink, RoundTrips) {
  struct Case {
    const char* name;
    Invite in;
    std::string link;
  };
  const Case cases[] = {
      {"plain", {"192.0.2.7", 27930, "brindlock-0f", kNode, "", "", {}},
       "quorl://192.0.2.7:27930/brindlock-0f#" + kNode},
      {"ipv6 host in brackets", {"2001:db8::1", 1, "lib", kNode16, "", "", {}},
       "quorl://[2001:db8::1]:1/lib#" + kNode16},
      {"every key, in order", {"h.example", 65535, "lib", kNode, "198.51.100.2:47800", "00ff", {"a:1", "[::1]:2"}},
       "quorl://h.example:65535/lib?dht=a%3A1%2C%5B%3A%3A1%5D%3A2&inv=00ff&udp=198.51.100.2%3A47800#" + kNode},
      {"secret only", {"h", 9, "lib", kNode, "", "s e+cret", {}}, "quorl://h:9/lib?inv=s+e%2Bcret#" + kNode},
      {"escaped library", {"h", 9, "a b;c,d?e%f@g:&=+$~", kNode, "", "", {}},
       "quorl://h:9/a%20b%3Bc%2Cd%3Fe%25f@g:&=+$~#" + kNode},
      {"non-ascii library", {"h", 9, "caf\xc3\xa9", kNode, "", "", {}}, "quorl://h:9/caf%C3%A9#" + kNode},
  };
  for (const auto& c : cases) {
    const std::string link =
        FormatMeet(c.in.Host, c.in.Port, c.in.Library, c.in.NodeID, c.in.UDP, c.in.Secret, c.in.DHT);
    EXPECT_EQ(link, c.link) << c.name;
    auto back = Parse(link);
    ASSERT_TRUE(back) << c.name << ": " << back.error().Message();
    EXPECT_EQ(*back, c.in) << c.name;
  }
  EXPECT_EQ(Format("h", 9, "lib", kNode), "quorl://h:9/lib#" + kNode);
}

TEST(InviteLink, ReadsWhatOthersMayWrite) {
  struct Case {
    const char* name;
    std::string text;
    Invite want;
  };
  const Case cases[] = {
      {"capital scheme", "QUORL://h:9/lib#" + kNode, {"h", 9, "lib", kNode, "", "", {}}},
      {"surrounding white space", " \t\nquorl://h:9/lib#" + kNode + "\r\n ", {"h", 9, "lib", kNode, "", "", {}}},
      {"unknown keys and empty values ignored", "quorl://h:9/lib?x=1&udp=&dht=&inv=#" + kNode,
       {"h", 9, "lib", kNode, "", "", {}}},
      {"first value of a key wins", "quorl://h:9/lib?inv=one&inv=two#" + kNode,
       {"h", 9, "lib", kNode, "", "one", {}}},
      {"node id of 16 characters", "quorl://h:9/lib#" + kNode16, {"h", 9, "lib", kNode16, "", "", {}}},
      {"port with leading zero", "quorl://h:080/lib#" + kNode, {"h", 80, "lib", kNode, "", "", {}}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(InviteLink, RefusesMalformed) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string tail = "#" + kNode;
  const Case cases[] = {
      {"other scheme", "https://h:9/lib" + tail, "not a quorl:// link"},
      {"no scheme", "h:9/lib" + tail, "not a quorl:// link"},
      {"empty", "", "not a quorl:// link"},
      {"no port", "quorl://h/lib" + tail, "the link has no host:port: address h: missing port in address"},
      {"unbracketed ipv6", "quorl://::1:9/lib" + tail,
       "the link has no host:port: address ::1:9: too many colons in address"},
      {"port 0", "quorl://h:0/lib" + tail, "bad port \"0\""},
      {"port 65536", "quorl://h:65536/lib" + tail, "bad port \"65536\""},
      {"port not a number", "quorl://h:x1/lib" + tail, "bad port \"x1\""},
      {"empty port", "quorl://h:/lib" + tail, "bad port \"\""},
      {"library with a slash", FormatMeet("h", 9, "a/b", kNode, "", "", {}), "the link names no library"},
      {"two path segments", "quorl://h:9/a/b" + tail, "the link names no library"},
      {"empty path", "quorl://h:9/" + tail, "the link names no library"},
      {"no path", "quorl://h:9" + tail, "the link names no library"},
      {"node id of 15 characters", "quorl://h:9/lib#" + kNode16.substr(1), "the link carries no node id"},
      {"no node id", "quorl://h:9/lib", "the link carries no node id"},
      {"udp without port", "quorl://h:9/lib?udp=1.2.3.4" + tail,
       "the link's udp mapping is not host:port: address 1.2.3.4: missing port in address"},
      {"dht trailing comma", "quorl://h:9/lib?dht=a%3A1%2C" + tail, "the link's dht contact \"\" is not host:port"},
      {"dht piece without port", "quorl://h:9/lib?dht=a%3A1%2Cb" + tail, "the link's dht contact \"b\" is not host:port"},
      {"bad escape", "quorl://h:9/%zz" + tail, "parse \"quorl://h:9/%zz#" + kNode + "\": invalid URL escape \"%zz\""},
      {"control character", "quorl://h:9/l\x01" "b" + tail,
       "parse \"quorl://h:9/l\\x01b#" + kNode + "\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.want) << c.name;
}

// ------------------------------------------------------------ reply codes

TEST(InviteReply, RoundTripsAndRefuses) {
  const Reply v6{"[2001:db8::5]:47800", kNode, 4294967295u};
  EXPECT_EQ(FormatReply(v6), "quorl-reply://[2001:db8::5]:47800/" + kNode + "#4294967295");
  auto back = ParseReply(FormatReply(v6));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, v6);
  EXPECT_EQ(ParseReply(" QUORL-REPLY://1.2.3.4:5/" + kNode16 + "#0 ").value(), (Reply{"1.2.3.4:5", kNode16, 0}));
  // An IPv6 zone's "%" is written escaped, so the code reads back whole.
  const Reply zoned{"[fe80::1%eth0]:47800", kNode, 7};
  EXPECT_EQ(FormatReply(zoned), "quorl-reply://[fe80::1%25eth0]:47800/" + kNode + "#7");
  EXPECT_EQ(ParseReply(FormatReply(zoned)).value(), zoned);

  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string base = "quorl-reply://1.2.3.4:5/" + kNode;
  const Case cases[] = {
      {"a link", "quorl://1.2.3.4:5/lib#" + kNode, "not a quorl-reply:// code"},
      {"no port", "quorl-reply://1.2.3.4/" + kNode + "#1",
       "the code has no host:port: address 1.2.3.4: missing port in address"},
      {"short node id", "quorl-reply://1.2.3.4:5/" + kNode16.substr(1) + "#1", "the code carries no node id"},
      {"token over 32 bits", base + "#4294967296", "the code carries no token"},
      {"negative token", base + "#-1", "the code carries no token"},
      {"signed token", base + "#+1", "the code carries no token"},
      {"empty token", base + "#", "the code carries no token"},
      {"no token", base, "the code carries no token"},
      {"huge token", base + "#99999999999999999999999", "the code carries no token"},
      {"escaped control character in the address", "quorl-reply://[:%001:db8::1]:9/" + kNode16 + "#17",
       "the code's address \"[:\\x001:db8::1]:9\" is not an address"},
      {"escaped space in the node id", "quorl-reply://1.2.3.4:5/" + kNode16 + "%20#1", "the code carries no node id"},
  };
  for (const auto& c : cases) {
    auto r = ParseReply(c.text);
    EXPECT_EQ(r ? "ok" : r.error().Message(), c.want) << c.name;
  }
}

// --------------------------------------------------------------- tokens

TEST(InviteToken, FollowsTheSecret) {
  EXPECT_EQ(RendezvousToken("00112233445566778899aabbccddeeff"), RendezvousToken("00112233445566778899aabbccddeeff"));
  EXPECT_NE(RendezvousToken("00112233445566778899aabbccddeeff"), RendezvousToken("00112233445566778899aabbccddeefe"));
  Invite inv{"h", 1, "lib", kNode, "", "s3cret", {}};
  EXPECT_EQ(punchToken(inv), RendezvousToken("s3cret"));
  // Without a secret each join draws its own token.
  inv.Secret.clear();
  std::set<uint32_t> seen;
  for (int i = 0; i < 8; ++i) seen.insert(punchToken(inv));
  EXPECT_GT(seen.size(), 1u);
}

// ------------------------------------------------------------ invites.json

TEST(InviteIssue, RecordsEverySecretPrivately) {
  const std::string dir = libDir();
  auto s1 = Issue(dir);
  ASSERT_TRUE(s1) << s1.error().Message();
  auto s2 = Issue(dir);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s1->size(), 32u);
  EXPECT_EQ(s1->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*s1, *s2);

  const auto list = readIssued(dir);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Secret, *s1);
  EXPECT_EQ(list[1].Secret, *s2);
  EXPECT_FALSE(list[0].Used);
  EXPECT_NEAR(static_cast<double>(list[1].At), static_cast<double>(b::NowMillis()), 60'000);

  const std::string path = invitesPath(dir);
  EXPECT_EQ(path, dir + "/.quorl/invites.json");
  EXPECT_EQ(fileText(path), "[{\"secret\":\"" + *s1 + "\",\"at\":" + std::to_string(list[0].At) +
                                "},{\"secret\":\"" + *s2 + "\",\"at\":" + std::to_string(list[1].At) + "}]");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(dir + "/.quorl"))
    EXPECT_TRUE(e.path().filename() == "invites.json" || e.path().filename() == "invites.json.lock")
        << e.path();
}

TEST(InviteIssue, ShedsOldRecordsAndSurvivesACorruptFile) {
  const std::string dir = libDir();
  const int64_t now = b::NowMillis();
  const int64_t old = now - 24 * 3600 * 1000 - 60'000, young = now - 3600 * 1000;
  ASSERT_TRUE(b::WriteFileAtomic(invitesPath(dir),
                                 b::Sprintf("[{\"secret\":\"old\",\"at\":%d},{\"secret\":\"young\",\"at\":%d,"
                                            "\"used\":true},7,{\"at\":1}]",
                                            old, young),
                                 0644));
  auto got = readIssued(dir);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Secret, "young");
  EXPECT_TRUE(got[0].Used);

  auto s = Issue(dir);
  ASSERT_TRUE(s);
  EXPECT_EQ(fileText(invitesPath(dir)), b::Sprintf("[{\"secret\":\"young\",\"at\":%d,\"used\":true},{\"secret\":"
                                                   "\"%s\",\"at\":%d}]",
                                                   young, *s, readIssued(dir)[1].At));
  struct stat st{};
  ASSERT_EQ(::stat(invitesPath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (const char* corrupt : {"", "{\"secret\":\"x\"}", "[{\"secret\":", "\x00\xff"}) {
    ASSERT_TRUE(b::WriteFileAtomic(invitesPath(dir), corrupt));
    EXPECT_TRUE(readIssued(dir).empty()) << corrupt;
    auto again = Issue(dir);
    ASSERT_TRUE(again);
    ASSERT_EQ(readIssued(dir).size(), 1u);
    EXPECT_EQ(readIssued(dir)[0].Secret, *again);
  }
}

TEST(InviteIssue, ConcurrentIssuesAreAllRecorded) {
  const std::string dir = libDir();
  constexpr int kThreads = 8, kEach = 5;
  std::vector<std::string> secrets(kThreads * kEach);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto s = Issue(dir);
          if (!s) ++failures;
          else secrets[t * kEach + i] = *s;
        }
      });
  }
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> recorded;
  for (const auto& r : readIssued(dir)) recorded.insert(r.Secret);
  EXPECT_EQ(recorded, std::set<std::string>(secrets.begin(), secrets.end()));
  EXPECT_EQ(recorded.size(), size_t(kThreads * kEach));
}

TEST(InviteIssue, FailsWithoutAStoreDirectory) {
  const std::string dir = TempDir("invite-nostore");
  auto s = Issue(dir);
  ASSERT_FALSE(s);
  EXPECT_TRUE(b::IsNotExist(s.error())) << s.error().Message();
}

// ------------------------------------------------------------- redemption

TEST(InviteRedeem, AdmitsEachSecretOnce) {
  const std::string dir = libDir();
  auto s = Issue(dir);
  ASSERT_TRUE(s);
  auto other = Issue(dir);
  ASSERT_TRUE(other);

  // Presented by several devices at once: exactly one gets in.
  std::atomic<int> admitted{0}, used{0};
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 6; ++i)
      ts.emplace_back([&] {
        auto st = Redeem(dir, *s);
        if (st) ++admitted;
        else if (b::Is(st.error(), ErrInviteUsed)) ++used;
      });
  }
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(used.load(), 5);

  const auto list = readIssued(dir);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].Used);
  EXPECT_FALSE(list[1].Used);
  EXPECT_NE(fileText(invitesPath(dir)).find("\"secret\":\"" + *s + "\",\"at\":" + std::to_string(list[0].At) +
                                             ",\"used\":true}"),
            std::string::npos);
  // The other secret is untouched by that and still admits.
  EXPECT_TRUE(Redeem(dir, *other));
}

TEST(InviteRedeem, RefusesWhatItCannotAdmit) {
  const std::string dir = libDir();
  const int64_t now = b::NowMillis();
  const std::string expired(32, 'e'), usedS(32, 'u'), fresh(32, 'f');
  ASSERT_TRUE(b::WriteFileAtomic(invitesPath(dir),
                                 b::Sprintf("[{\"secret\":\"%s\",\"at\":%d},{\"secret\":\"%s\",\"at\":%d,\"used\":true},"
                                            "{\"secret\":\"%s\",\"at\":%d}]",
                                            expired, now - 24 * 3600 * 1000, usedS, now, fresh, now),
                                 0600));
  const std::string before = fileText(invitesPath(dir));
  struct Case {
    const char* name;
    std::string secret;
    const b::Error* want;
  };
  const Case cases[] = {
      {"24 hours old", expired, &ErrInviteExpired},
      {"already used", usedS, &ErrInviteUsed},
      {"never issued", std::string(32, '0'), &ErrInviteUnknown},
      {"prefix of an issued one", fresh.substr(0, 31), &ErrInviteUnknown},
      {"empty", "", &ErrInviteUnknown},
  };
  for (const auto& c : cases) {
    auto st = Redeem(dir, c.secret);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(b::Is(st.error(), *c.want)) << c.name << ": " << st.error().Message();
  }
  EXPECT_EQ(fileText(invitesPath(dir)), before) << "a refusal changes nothing";

  ASSERT_TRUE(Redeem(dir, fresh));
  // The admission rewrote the file: the expired record is shed.
  const auto list = readIssued(dir);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(fileText(invitesPath(dir)).find(expired), std::string::npos);
  EXPECT_TRUE(b::Is(Redeem(dir, expired).error(), ErrInviteUnknown));
}

// ------------------------------------------------------------------- Link

TEST(InviteMakeLink, ChoosesTheAddressAndRecordsTheSecret) {
  struct Case {
    const char* name;
    std::string publicAddr;
    Reach reach;
    std::string wantHostPort;  // of the link
    std::string wantUDP;
    std::string wantNote;
  };
  const std::string punch = " — this link works by punching through both routers";
  const Case cases[] = {
      {"explicit address, no node", "203.0.113.4:27930", {}, "203.0.113.4:27930", "", ""},
      {"explicit address wins, udp kept", "[2001:db8::9]:7", {.Running = true, .Port = 27930, .Public = "203.0.113.4:1", .UDP = "198.51.100.1:47800"},
       "[2001:db8::9]:7", "198.51.100.1:47800", ""},
      {"forwarded port", "", {.Running = true, .Port = 27930, .Public = "203.0.113.4:1000", .NatError = "router said no"}, "203.0.113.4:1000", "",
       "router said no"},
      {"punching, rendezvous", "",
       {.Running = true, .Port = 27930, .UDP = "198.51.100.1:47800", .DHT = {"d:1"}, .Rendezvous = "rdv.example"}, "198.51.100.1:27930",
       "198.51.100.1:47800",
       "the node is running without --nat" + punch +
           "; your friend's join announces itself at the rendezvous service and this node punches toward it on its own"},
      {"punching, dht", "", {.Running = true, .Port = 27930, .UDP = "[2001:db8::1]:47800", .NatError = "upnp: timeout", .DHT = {"d:1"}},
       "[2001:db8::1]:27930", "[2001:db8::1]:47800",
       "upnp: timeout" + punch +
           "; your friend's join announces itself at the circle's DHT and this node punches toward it on its own"},
      {"punching, nothing", "", {.Running = true, .Port = 27930, .UDP = "198.51.100.1:47800"}, "198.51.100.1:27930",
       "198.51.100.1:47800",
       "the node is running without --nat" + punch +
           "; nothing in the circle is reachable from the internet to act as a rendezvous, so your friend's join "
           "may show a reply code for you to accept here"},
  };
  for (const auto& c : cases) {
    const std::string dir = libDir();
    auto made = Link(dir, c.publicAddr, "brindlock-x", kNode, c.reach);
    ASSERT_TRUE(made) << c.name << ": " << made.error().Message();
    EXPECT_EQ(made->Note, c.wantNote) << c.name;
    auto inv = Parse(made->Link);
    ASSERT_TRUE(inv) << c.name << ": " << made->Link;
    EXPECT_EQ(stream::JoinHostPort(inv->Host, inv->Port), c.wantHostPort) << c.name;
    EXPECT_EQ(inv->UDP, c.wantUDP) << c.name;
    EXPECT_EQ(inv->Library, "brindlock-x");
    EXPECT_EQ(inv->NodeID, kNode);
    EXPECT_EQ(inv->DHT, c.reach.DHT) << c.name;
    const auto list = readIssued(dir);
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(inv->Secret, list[0].Secret) << c.name;
  }
}

TEST(InviteMakeLink, RefusesWithoutRecording) {
  struct Case {
    const char* name;
    std::string publicAddr;
    Reach reach;
    std::string want;
  };
  const Case cases[] = {
      {"no node", "", {}, "no node is running here — start it with `orvantis ui --nat` (or give a host:port for a "
                          "port you forwarded)"},
      {"udp ignored when not running", "", {.UDP = "198.51.100.1:47800"},
       "no node is running here — start it with `orvantis ui --nat` (or give a host:port for a port you "
       "forwarded)"},
      {"no mapping yet", "", {.Running = true, .Port = 27930},
       "the node is running without --nat and has no public UDP address yet; wait a few seconds, or restart it "
       "with `orvantis ui --nat`, or give a host:port you forwarded"},
      {"router refused", "", {.Running = true, .Port = 27930, .NatError = "no upnp"},
       "the node could not open a port on the router (no upnp) and has no public UDP address either (a "
       "symmetric NAT, or no internet): forward port 27930 and give that host:port, or use Tailscale"},
      {"not host:port", "example.org", {}, "not a host:port: \"example.org\""},
      {"port not a number", "example.org:http", {}, "not a host:port: \"example.org:http\""},
      {"port 0", "example.org:0", {}, "not a host:port: \"example.org:0\""},
  };
  for (const auto& c : cases) {
    const std::string dir = libDir();
    auto made = Link(dir, c.publicAddr, "lib", kNode, c.reach);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().Message(), c.want) << c.name;
    EXPECT_FALSE(std::filesystem::exists(invitesPath(dir))) << c.name;
  }
  auto noStore = Link(TempDir("invite-nostore"), "h:1", "lib", kNode, {});
  ASSERT_FALSE(noStore);
  EXPECT_TRUE(noStore.error().Message().starts_with("recording the invitation: ")) << noStore.error().Message();
}

// ------------------------------------------------------------ credentials

TEST(InviteCredentials, FromTheStoreAndTheLink) {
  const std::string dir = TempDir("invite-cred");
  auto store = repo::Repo::Init(dir, "brindlock-x", "laptop");
  ASSERT_TRUE(store) << store.error().Message();
  const Invite inv{"h", 9, "brindlock-x", kNode, "", "the-secret", {}};
  Credentials c = credentials(*store, inv);
  const auto& cfg = (*store)->Config;
  EXPECT_EQ(b::HexEncode(c.Sec.PrivSeed), cfg.PrivateKey);
  EXPECT_EQ(b::HexEncode(c.Sec.Pub), cfg.PublicKey);
  EXPECT_EQ(c.Sec.PrivSeed.size(), 32u);
  EXPECT_EQ(c.Sec.ExpectNodeID, kNode);
  EXPECT_EQ(c.ID.NodeID, cfg.NodeID);
  EXPECT_EQ(c.ID.NodeName, "laptop");
  EXPECT_EQ(c.ID.Invite, "the-secret");
  EXPECT_FALSE(c.ID.KeyHolder);
  EXPECT_EQ(c.ID.Version, "");

  ASSERT_TRUE((*store)->MintEncryptionKey());
  c = credentials(*store, inv);
  EXPECT_TRUE(c.ID.KeyHolder);
  ASSERT_NE(c.Local, nullptr);
  EXPECT_EQ(c.Local->Vector(), (*store)->Vector().value());
  ASSERT_TRUE((*store)->Close());
}

}  // namespace
}  // namespace quorl::invite
