/*
 * Checks the signed text byte for byte, the order of Verify's checks, and the client calls against
 * a FakeDirectory that each service test creates for itself. The first tests need no network; the
 * later ones publish, tamper or set fixed answers on the fake and compare the exact error text.
 * The last one uses a local port with no listener instead of the fake. Keys are made anew in each
 * test, so expected values that depend on them are computed, not written out.
 */
#include "engine/directory/directory.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/directory/directory_test_util.h"
#include "engine/keys/keys.h"

namespace quorl::directory {
namespace {

namespace b = quorl::base;
using testing::FakeDirectory;
using testing::NewKeys;

// An entry that passes Verify once its canonical text is signed with the same key pair. The time
// is fixed, so nothing here depends on the clock.
Entry sample(const keys::Keypair& kp) {
  Entry e;
  e.NodeID = NodeIDOf(kp.pub);
  e.Library = "lab";
  e.Description = "a shared lab";
  e.Address = "10.0.0.5:47910";
  e.Nodes = 3;
  e.PublishedAt = 1700000000000;
  return e;
}

// Signs any text directly, which lets a test sign something other than the canonical form; Publish
// offers no way to do that.
std::string sign(const keys::Keypair& kp, std::string_view text) {
  return b::HexEncode(*keys::SignOp(kp.priv, text));
}

TEST(DirectoryCanonical, WritesTheSharedForm) {
  Entry e;
  e.NodeID = std::string(64, 'a');
  e.Library = "lab";
  e.Description = "a&b";
  e.Address = "10.0.0.5:47910";
  e.Nodes = 3;
  e.PublishedAt = 1700000000000;
  // The expected text is spelled out rather than built with the library's helpers, so a change of
  // key order, spacing or escaping shows up here.
  EXPECT_EQ(Canonical(e), "{\"address\":\"10.0.0.5:47910\",\"description\":\"a\\u0026b\",\"library\":\"lab\","
                          "\"node_id\":\"" + std::string(64, 'a') +
                              "\",\"nodes\":3,\"published_at\":1700000000000}");
}

TEST(DirectoryCanonical, EscapesTexts) {
  // `in` is the raw description and `want` is what must stand between its quotes. The invalid
  // inputs pin the rule of one escape per byte: a sequence of three that lacks its last byte gives
  // two escapes, and an encoded surrogate gives three.
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"markup", "<b>", "\\u003cb\\u003e"},
      {"quote and backslash", "say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
      {"named controls", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"other controls in lower-case hex", std::string("\x01\x1f", 2), "\\u0001\\u001f"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"valid multi-byte text kept", "caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      {"invalid bytes one escape each", "a\xff\xfe" "b", "a\\ufffd\\ufffdb"},
      {"truncated sequence", "a\xe2\x82", "a\\ufffd\\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"delete kept", "\x7f", "\x7f"},
  };
  for (const auto& c : cases) {
    Entry e;
    e.Description = c.in;
    const std::string canon = Canonical(e);
    const std::string lead = "\"description\":\"";
    // Cuts out the value between its key and the next one. The end marker cannot turn up inside
    // the text, because a quote in the description is written with a backslash before it.
    const size_t at = canon.find(lead) + lead.size();
    EXPECT_EQ(canon.substr(at, canon.find("\",\"library\"") - at), c.want) << c.name;
  }
}

// Each bad case breaks one input and expects the first check that notices it. 62 hex digits are 31
// bytes and 126 are 63. A foreign key fails on the node id, before its signature is looked at.
TEST(DirectoryVerify, ChecksKeySignatureAndNodeID) {
  const auto kp = NewKeys();
  const Entry e = sample(kp);
  const std::string pub = b::HexEncode(kp.pub), sig = sign(kp, Canonical(e));
  Entry upper = e;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& ch : upper.NodeID) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Entry changed = e;
  // The node id still fits the key here, so only the signature check can catch the change.
  changed.Description = "a shared lab!";
  struct Case {
    const char* name;
    std::string pub, sig;
    Entry entry;
    std::string want;  // empty: passes
  } cases[] = {
      {"signed listing", pub, sig, e, ""},
      {"31-byte key", pub.substr(0, 62), sig, e, "bad public key"},
      {"key not hex", std::string(64, 'z'), sig, e, "bad public key"},
      {"63-byte signature", pub, sig.substr(0, 126), e, "bad signature"},
      {"upper-case node id", pub, sig, upper, "node id is not the hash of the key"},
      {"changed description", pub, sig, changed, "signature does not verify"},
      {"another key", b::HexEncode(NewKeys().pub), sig, e, "node id is not the hash of the key"},
  };
  for (const auto& c : cases) {
    auto st = Verify(c.pub, c.sig, c.entry);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // Must stop the test on a mismatch, since the next line reads an error that a passing status
      // does not have.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

// Guards against a publisher that signs the plain characters instead of their escapes: both texts
// describe the same entry, yet only the escaped one may verify.
TEST(DirectoryVerify, ASignatureOverUnescapedMarkupDoesNotVerify) {
  const auto kp = NewKeys();
  Entry e = sample(kp);
  e.Description = "<b>bold</b> & co";
  std::string naive = Canonical(e);
  // Turns the escapes back into plain characters. Each is six characters long, and the replacement
  // holds no backslash, so the inner loop runs out of matches.
  for (auto [from, to] : {std::pair{"\\u003c", "<"}, std::pair{"\\u003e", ">"}, std::pair{"\\u0026", "&"}})
    for (size_t at; (at = naive.find(from)) != std::string::npos;) naive.replace(at, 6, to);
  // Without this the test could pass for the wrong reason, if Canonical had stopped escaping and
  // both texts were equal.
  ASSERT_NE(naive, Canonical(e));
  auto st = Verify(b::HexEncode(kp.pub), sign(kp, naive), e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signature does not verify");
  EXPECT_TRUE(Verify(b::HexEncode(kp.pub), sign(kp, Canonical(e)), e));
}

TEST(DirectoryService, PublishedListingReadsBackVerified) {
  FakeDirectory dir;
  const auto kp = NewKeys();
  Entry e = sample(kp);
  e.NodeID.clear();  // filled from the key
  // Trailing slashes on the base name the same paths.
  ASSERT_TRUE(Publish(dir.Base() + "///", kp.priv, kp.pub, e)) << dir.LastRefusal();
  auto got = List(dir.Base() + "/");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  // Publish filled in the id on its own copy of the entry, so this one is still empty and must be
  // completed before comparing.
  e.NodeID = NodeIDOf(kp.pub);
  EXPECT_EQ((*got)[0].Entry, e);
  EXPECT_TRUE((*got)[0].Verified);
  EXPECT_EQ((*got)[0].Problem, "");

  // Publishing again replaces the listing.
  e.Description = "moved";
  ASSERT_TRUE(Publish(dir.Base(), kp.priv, kp.pub, e));
  got = List(dir.Base());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Entry.Description, "moved");

  // A withdrawal the service accepts leaves an empty list, not an absent one.
  ASSERT_TRUE(Unpublish(dir.Base(), kp.priv, kp.pub)) << dir.LastRefusal();
  got = List(dir.Base());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

// The entry carries the id of one key pair and is published with another. The request count shows
// that the refusal comes from the client itself.
TEST(DirectoryService, AnotherNodesEntryIsRefusedBeforeAnyRequest) {
  FakeDirectory dir;
  const auto kp = NewKeys();
  Entry e = sample(NewKeys());
  auto st = Publish(dir.Base(), kp.priv, kp.pub, e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the entry's node id is not this node's");
  EXPECT_EQ(dir.Requests(), 0);
}

TEST(DirectoryService, TamperedListingIsMarkedNotDropped) {
  FakeDirectory dir;
  const auto a = NewKeys(), z = NewKeys();
  Entry ea = sample(a), ez = sample(z);
  ez.Library = "zoo";
  ASSERT_TRUE(Publish(dir.Base(), a.priv, a.pub, ea));
  ASSERT_TRUE(Publish(dir.Base(), z.priv, z.pub, ez));
  // Changes the stored description after signing, leaving key, signature and node id as they were,
  // so the check fails at its last step.
  dir.Tamper(ea.NodeID, "free downloads here");
  auto got = List(dir.Base());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  // The fake serves by node id; the reader keeps that order.
  const bool aFirst = ea.NodeID < ez.NodeID;
  const Listed& tampered = (*got)[aFirst ? 0 : 1];
  const Listed& honest = (*got)[aFirst ? 1 : 0];
  EXPECT_EQ(tampered.Entry.Description, "free downloads here");
  EXPECT_FALSE(tampered.Verified);
  EXPECT_EQ(tampered.Problem, "signature does not verify");
  EXPECT_TRUE(honest.Verified);
  EXPECT_EQ(honest.Entry.Library, "zoo");
  EXPECT_TRUE(ListedJSON(tampered).ends_with(",\"verified\":false,\"problem\":\"signature does not verify\"}"))
      << ListedJSON(tampered);
  EXPECT_EQ(ListedJSON(honest).find("problem"), std::string::npos);
}

TEST(DirectoryService, RefusalsQuoteAtMostTheBodysStart) {
  FakeDirectory dir;
  const auto kp = NewKeys();
  const std::string body = "   " + std::string(100, 'a') + std::string(300, 'b');
  dir.AnswerAll(500, body);
  // The first 200 bytes of the body are 3 spaces, 100 a's and 97 b's; trimming removes the spaces
  // and leaves 197 characters.
  const std::string quoted = std::string(100, 'a') + std::string(97, 'b');
  auto st = Publish(dir.Base(), kp.priv, kp.pub, sample(kp));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the directory answered 500 Internal Server Error: " + quoted);
  st = Unpublish(dir.Base(), kp.priv, kp.pub);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the directory answered 500 Internal Server Error: " + quoted);
  dir.AnswerAll(409, "taken\n");
  st = Publish(dir.Base(), kp.priv, kp.pub, sample(kp));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the directory answered 409 Conflict: taken");
  dir.AnswerAll(503, body);
  auto got = List(dir.Base());
  ASSERT_FALSE(got);
  // List asks for no body from a refusal, so the message ends with the status line although the
  // fake sent a text.
  EXPECT_EQ(got.error().Message(), "the directory answered 503 Service Unavailable");
}

TEST(DirectoryService, ListOverTheLimitFailsWhole) {
  FakeDirectory dir;
  dir.OversizeList(ListLimit + 16);
  auto got = List(dir.Base());
  ASSERT_FALSE(got);
  // The cut reply goes to the decoder like a whole one, so the error is a parsing error and not
  // one about size.
  EXPECT_TRUE(got.error().Message().starts_with("json: ")) << got.error().Message();
  // Just under the limit the same reply reads.
  dir.OversizeList(ListLimit);
  got = List(dir.Base());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST(DirectoryService, MalformedListIsADecodingError) {
  FakeDirectory dir;
  // Puts a listing of the wrong shape straight into the fake, since Publish can only send
  // well-formed ones. The decoder reports it before any key or signature is checked.
  dir.Store("x", "{\"entry\":{\"nodes\":\"three\"},\"pubkey\":\"\",\"sig\":\"\"}");
  auto got = List(dir.Base());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "directory: \"nodes\" is not a 64-bit integer");
}

TEST(DirectoryService, UnreachableServiceIsATransportError) {
  // Finds a port with no listener: binding with port 0 lets the system choose one, getsockname
  // reads it back, and closing the socket gives it up, so a connection to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const auto kp = NewKeys();
  auto got = List(base);
  ASSERT_FALSE(got);
  // Only the method and the quoted address are compared, because the rest of the message is
  // libcurl's own wording.
  EXPECT_TRUE(got.error().Message().starts_with("GET \"" + base + "/v1/dir\": ")) << got.error().Message();
  auto st = Publish(base, kp.priv, kp.pub, sample(kp));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("PUT ")) << st.error().Message();
}

}  // namespace
}  // namespace quorl::directory
