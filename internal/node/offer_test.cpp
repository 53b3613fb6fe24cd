/*
 * Exercises pairing codes as plain text first, then whole pushes over real loopback sockets. The
 * code tests feed offerCode, parseOffer and preferNear with tables of cases. The socket tests open
 * an offer on a free port, push to it with SendLink or with hand-built frames, and check what Link
 * returns and whether the offer has ended. A Maker stands in for the node that would issue the
 * link and shows which host it was asked for.
 */
#include <gtest/gtest.h>

#include "engine/invite/invite.h"
#include "engine/repo/repo_test_util.h"
#include "engine/stream/stream.h"
#include "internal/node/internal.h"
#include "internal/node/node.h"
#include "internal/vault/vault.h"

namespace brindlock::node {
namespace {

namespace b = quorl::base;
namespace st = quorl::stream;
using namespace std::chrono_literals;

const std::vector<std::string> kLoopback{"127.0.0.1"};
AddressFn loopback() {
  return [] { return kLoopback; };
}

std::shared_ptr<Offer> openOffer() {
  auto o = ListenOffer(AnyPort, loopback());
  EXPECT_TRUE(o) << o.error().Message();
  // Null after a failure, so each test asserts on the pointer before using it.
  return o ? *o : nullptr;
}

// A link maker that records the host it was asked for.
struct Maker {
  // Stays empty until a link is requested, which lets a test prove that no request was made.
  std::string host;
  std::string link = "quorl://127.0.0.1:1234/brindlock-00?t=secret#node";
  // The function points back at this Maker, which must outlive each push that uses it.
  InviteFn fn() {
    return [this](std::string_view h) -> b::Result<std::string> {
      host = std::string(h);
      return link;
    };
  }
};

const std::string kNotTaken =
    "the other device did not take the link: it may be showing a newer code; scan that one";

// Sends one raw frame (length as given) and returns the answer byte, or -1
// when the offer closed the connection without one.
int rawFrame(int port, uint32_t length, const b::Bytes& payload) {
  auto c = st::DialTCP("127.0.0.1", port, 3s);
  EXPECT_TRUE(c) << c.error().Message();
  // Distinct from -1, so a failed dial is not mistaken for an offer that hung up.
  if (!c) return -2;
  (void)(*c)->SetDeadline(st::After(20s));
  // The announced length is independent of the payload, so a test can claim 8193 bytes and send
  // 64.
  b::Bytes frame{uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  (void)st::WriteAll(**c, frame);
  uint8_t answer = 0;
  auto got = st::ReadFull(**c, std::span<uint8_t>(&answer, 1));
  (void)(*c)->Close();
  return got ? int(answer) : -1;
}

std::vector<uint8_t> key32(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

// ------------------------------------------------------------- the code

TEST(OfferCode, IsWrittenInTheCanonicalForm) {
  // Three bytes of 0xfb encode to "-_v7", so this key covers both characters in which base64url
  // differs from plain base64.
  auto key = key32(0xfb);
  EXPECT_EQ(offerCode({"192.168.1.20", "100.101.102.103"}, 27931, key),
            "brindlock-pair:?a=192.168.1.20%2C100.101.102.103&k=" + b::Base64URLEncode(key, false) + "&p=27931");
  // 32 bytes are 256 bits; at six bits a character that takes 43 characters without padding.
  EXPECT_EQ(b::Base64URLEncode(key, false).size(), 43u);
  EXPECT_TRUE(IsOffer("  brindlock-pair:?p=1\n"));
  EXPECT_FALSE(IsOffer("quorl://1.2.3.4:5/x"));
  // The prefix is matched with its case.
  EXPECT_FALSE(IsOffer("Brindlock-pair:"));
}

TEST(OfferCode, IsReadWithItsChecksInOrder) {
  const std::string k = b::Base64URLEncode(key32(7), false);
  struct Case {
    const char* name;
    std::string code;
    std::string err;  // empty: reads
    std::vector<std::string> addrs;
    int port;
  };
  const Case cases[] = {
      {"canonical", offerCode({"10.0.0.5", "192.168.1.7"}, 27931, key32(7)), "", {"10.0.0.5", "192.168.1.7"}, 27931},
      {"spaces, no ?, keys reordered", "  brindlock-pair:p=40000&k=" + k + "&a=10.0.0.5 \n", "", {"10.0.0.5"}, 40000},
      {"first value counts, others ignored", "brindlock-pair:?a=10.0.0.1&a=10.0.0.2&x=1&k=" + k + "&p=5&p=6", "",
       {"10.0.0.1"}, 5},
      {"a word is dropped", "brindlock-pair:?a=router%2C10.0.0.5%2C+10.0.0.6&k=" + k + "&p=1", "", {"10.0.0.5"}, 1},
      {"IPv6 is kept", "brindlock-pair:?a=fe80%3A%3A1%2C10.0.0.5&k=" + k + "&p=1", "", {"fe80::1", "10.0.0.5"}, 1},
      {"not a code", "quorl://10.0.0.5:1/x", "that is not a Brindlock pairing code", {}, 0},
      {"bad escape", "brindlock-pair:?a=%zz&k=" + k + "&p=1", "invalid URL escape \"%zz\"", {}, 0},
      {"port 0", "brindlock-pair:?a=10.0.0.5&k=" + k + "&p=0", "the pairing code has no port", {}, 0},
      {"port too big", "brindlock-pair:?a=10.0.0.5&k=" + k + "&p=65536", "the pairing code has no port", {}, 0},
      {"port not a number", "brindlock-pair:?a=10.0.0.5&k=" + k + "&p=-1", "the pairing code has no port", {}, 0},
      {"no port", "brindlock-pair:?a=10.0.0.5&k=" + k, "the pairing code has no port", {}, 0},
      {"no key", "brindlock-pair:?a=10.0.0.5&p=1", "the pairing code has no key", {}, 0},
      {"short key", "brindlock-pair:?a=10.0.0.5&p=1&k=" + k.substr(0, 40), "the pairing code has no key", {}, 0},
      {"padded key", "brindlock-pair:?a=10.0.0.5&p=1&k=" + b::Base64URLEncode(key32(7), true),
       "the pairing code has no key", {}, 0},
      {"no address", "brindlock-pair:?a=router&k=" + k + "&p=1", "the pairing code has no address", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseOffer(c.code);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Addrs, c.addrs);
    EXPECT_EQ(got->Port, c.port);
    // Each case that reads was built with the same key, so the table carries no column for it.
    EXPECT_EQ(got->Key, key32(7));
  }
}

TEST(OfferCode, NearAddressesAreTriedFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> addrs, own, want;
  };
  const Case cases[] = {
      {"same /24 first", {"10.0.0.5", "192.168.1.7"}, {"192.168.1.20"}, {"192.168.1.7", "10.0.0.5"}},
      {"overlay range, other /24", {"10.0.0.5", "100.100.7.1"}, {"100.64.200.9"}, {"100.100.7.1", "10.0.0.5"}},
      {"overlay only when both inside", {"100.128.0.1", "10.0.0.5"}, {"100.64.0.9"}, {"100.128.0.1", "10.0.0.5"}},
      {"order kept in each group",
       {"10.1.0.1", "192.168.1.8", "10.2.0.1", "192.168.1.7"},
       {"192.168.1.20"},
       {"192.168.1.8", "192.168.1.7", "10.1.0.1", "10.2.0.1"}},
      {"IPv6 never near", {"fe80::1", "10.0.0.5"}, {"10.0.0.9"}, {"10.0.0.5", "fe80::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preferNear(c.addrs, c.own), c.want);
  }
}

// --------------------------------------------------- offer on 127.0.0.1

TEST(Offer, TakesExactlyTheLinkThatIsPushed) {
  auto o = openOffer();
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->Code().starts_with("brindlock-pair:?a=127.0.0.1&k="));
  EXPECT_TRUE(o->Code().ends_with("&p=" + std::to_string(o->Port())));
  Maker m;
  // SendLink succeeds on the answer byte, which can come before the offer has recorded its end.
  // The test therefore calls Link, which waits for that, before it checks Ended.
  ASSERT_TRUE(SendLink(o->Code(), m.fn(), loopback()));
  EXPECT_EQ(m.host, "127.0.0.1") << "the link points back along the connection";
  EXPECT_EQ(o->Link(), m.link);
  EXPECT_EQ(o->Link(), std::nullopt) << "one link, then the closed queue";
  EXPECT_TRUE(o->Ended());
  // The ended offer takes nothing more; closing it again changes nothing.
  o->Close();
  o->Close();
  // The freed port may already belong to another program on a busy machine,
  // so either nobody answers or somebody answers who does not hold the key.
  auto again = SendLink(o->Code(), m.fn(), loopback());
  ASSERT_FALSE(again);
  const auto& msg = again.error().Message();
  EXPECT_TRUE(msg.starts_with("could not reach the other device (at 127.0.0.1): ") ||
              msg.starts_with("the other device did not take the link"))
      << msg;
  EXPECT_EQ(o->Link(), std::nullopt);
}

TEST(Offer, ARealNodesLinkArrivesAndJoins) {
  auto o = openOffer();
  ASSERT_TRUE(o);
  Config c;
  c.Dir = Dir(quorl::repo::testing::TempDir("vault"));
  c.Device = "desk";
  c.Port = AnyPort;
  c.Addresses = loopback();
  auto n = Start(std::move(c));
  ASSERT_TRUE(n) << n.error().Message();
  // The node makes its link for the host that SendLink passes in, so the parsed invitation below
  // must name the loopback address together with the node's own port and library.
  ASSERT_TRUE(SendLink(o->Code(), [&](std::string_view h) { return (*n)->InviteAt(h); }, loopback()));
  auto link = o->Link();
  ASSERT_TRUE(link);
  auto inv = quorl::invite::Parse(*link);
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->Host, "127.0.0.1");
  EXPECT_EQ(inv->Port, (*n)->Port());
  EXPECT_EQ(inv->Library, (*n)->Library());
  (*n)->Stop();
}

TEST(Offer, AStrangersFramesLeaveItOpen) {
  auto o = openOffer();
  ASSERT_TRUE(o);
  Maker m;
  // Reading the offer's own code yields its key, which the frames below need to be sealed
  // correctly in all but one respect.
  auto parsed = parseOffer(o->Code());
  ASSERT_TRUE(parsed);

  // Another key: answered 0.
  std::string other = offerCode({"127.0.0.1"}, o->Port(), key32(1));
  auto wrong = SendLink(other, m.fn(), loopback());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), kNotTaken);

  // Raw frames: short and oversized ones get no answer; a sealed text that
  // is no link, or a tampered seal, gets 0.
  EXPECT_EQ(rawFrame(o->Port(), 23, b::Bytes(23, 1)), -1);
  EXPECT_EQ(rawFrame(o->Port(), 8193, b::Bytes(64, 1)), -1);
  auto notLink = vault::Seal(parsed->Key, offerAAD(), b::AsBytes(std::string_view("https://example.com")));
  ASSERT_TRUE(notLink);
  EXPECT_EQ(rawFrame(o->Port(), uint32_t(notLink->size()), *notLink), 0);
  auto tampered = vault::Seal(parsed->Key, offerAAD(), b::AsBytes(std::string_view(m.link)));
  ASSERT_TRUE(tampered);
  (*tampered)[30] ^= 1;
  EXPECT_EQ(rawFrame(o->Port(), uint32_t(tampered->size()), *tampered), 0);
  // Key and link are right and only the bound text differs, which shows that the seal depends on
  // offerAAD too.
  auto otherAAD = vault::Seal(parsed->Key, b::AsBytes(std::string_view("x")), b::AsBytes(std::string_view(m.link)));
  EXPECT_EQ(rawFrame(o->Port(), uint32_t(otherAAD->size()), *otherAAD), 0);
  EXPECT_FALSE(o->Ended());

  // The right key still gets through.
  ASSERT_TRUE(SendLink(o->Code(), m.fn(), loopback()));
  EXPECT_EQ(o->Link(), m.link);
}

TEST(Offer, ClosedItFreesItsPortAndWakesTheWaiter) {
  auto o = openOffer();
  ASSERT_TRUE(o);
  const int port = o->Port();
  // A silent connection being served does not hold the close up.
  auto idle = st::DialTCP("127.0.0.1", port, 3s);
  ASSERT_TRUE(idle);
  // The outer optional tells whether Link returned at all, the inner one what it returned.
  std::optional<std::optional<std::string>> waited;
  std::thread waiter([&] { waited = o->Link(); });
  // The waiter may or may not have reached Link by now. Both orders must end with none, since Link
  // checks ended before it sleeps.
  o->Close();
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, std::nullopt);
  // The destructor joins the accept task and waits for the readers, so nothing of the offer is
  // left running when the port is bound again.
  o.reset();
  auto again = st::ListenTCP(":" + std::to_string(port));
  EXPECT_TRUE(again) << again.error().Message();
  (void)(*idle)->Close();
}

// Connections are read side by side: two that say nothing (together
// longer than a push may take, were they read one after another) do not
// keep the pushed link out.
TEST(Offer, SilentConnectionsDoNotHoldUpAPush) {
  auto o = openOffer();
  ASSERT_TRUE(o);
  // Read in turn, the two silent connections would use up 2 * 10 s, more than the 15 s a push
  // allows itself. They are opened first so that they are ahead of the push.
  auto quiet1 = st::DialTCP("127.0.0.1", o->Port(), 3s);
  auto quiet2 = st::DialTCP("127.0.0.1", o->Port(), 3s);
  ASSERT_TRUE(quiet1 && quiet2);
  Maker m;
  auto sent = SendLink(o->Code(), m.fn(), loopback());
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(o->Link(), m.link);
  (void)(*quiet1)->Close();
  (void)(*quiet2)->Close();
}

TEST(Offer, FailsWithoutAnAddressOrAPort) {
  // An empty address list fails before a listener is made, as the code would have nowhere to
  // point.
  auto none = ListenOffer(AnyPort, [] { return std::vector<std::string>{}; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "this device is not on a network: join the same Wi-Fi as your phone");
  auto first = openOffer();
  ASSERT_TRUE(first);
  // The first offer is still alive and holds the port, so the second bind has to fail.
  auto taken = ListenOffer(first->Port(), loopback());
  EXPECT_FALSE(taken);
}

TEST(SendLink, ReportsWhatWentWrong) {
  // A port that nobody listens on.
  int closed = 0;
  {
    // The listener lives only inside this block, which leaves a port number that was free a moment
    // ago and now has no listener.
    auto ln = st::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln);
    closed = (*ln)->Port();
  }
  Maker m;
  // Two addresses show that both are tried and that the message lists them in the order of the
  // code.
  auto unreachable = SendLink(offerCode({"127.0.0.1", "127.0.0.2"}, closed, key32(3)), m.fn(), loopback());
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().Message().starts_with(
      "could not reach the other device (at 127.0.0.1, 127.0.0.2): are both on the same network, with Brindlock "
      "open there? ("))
      << unreachable.error().Message();
  // Still empty because no dial succeeded: a link is requested only once a connection stands.
  EXPECT_EQ(m.host, "");

  auto bad = SendLink("hello", m.fn(), loopback());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "that is not a Brindlock pairing code");

  // The link maker's failure comes back unchanged, and the offer stays open.
  auto o = openOffer();
  ASSERT_TRUE(o);
  // The maker fails before any frame is written, so the offer sees a connection that closes
  // without data and keeps waiting.
  auto failing = SendLink(o->Code(), [](std::string_view) -> b::Result<std::string> {
    return b::Failf("recording the invitation: disk full");
  }, loopback());
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "recording the invitation: disk full");
  EXPECT_FALSE(o->Ended());
}

TEST(SendLink, DialsAnIPv6AddressInBrackets) {
  // A trial bind, dropped at once, tells whether this machine has an IPv6 loopback.
  if (!st::ListenTCP("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback here";
  auto o = ListenOffer(AnyPort, [] { return std::vector<std::string>{"::1"}; });
  ASSERT_TRUE(o) << o.error().Message();
  Maker m;
  ASSERT_TRUE(SendLink((*o)->Code(), m.fn(), loopback()));
  // The host reaches the maker without brackets or port, as SplitHostPort separates them from the
  // local address.
  EXPECT_EQ(m.host, "::1");
  EXPECT_EQ((*o)->Link(), m.link);
}

}  // namespace
}  // namespace brindlock::node
