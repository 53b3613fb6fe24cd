/*
 * Tests the channel over loopback socket pairs, with the real Client and Server on the two ends or
 * with one end played by hand. The hand-played peers build transcripts and signatures with helpers
 * of their own, so the wire layout is checked against a second implementation. The frame tests
 * finish a handshake first, then use Tap to catch sealed frames and send altered bytes around it.
 * Since each side of a handshake waits for the other, one of them runs on another thread.
 */
#include "engine/secure/secure.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "engine/keys/keys.h"
#include "engine/wire/wire.h"

namespace quorl::secure {
namespace {

namespace b = quorl::base;
using namespace std::chrono_literals;

// A node's key pair with the id that Client and Server should report for it.
struct Identity {
  b::Bytes seed, pub;
  std::string id;
};

// Derived from a seed of 32 equal bytes, so each fill value gives the same node on every run.
Identity identity(uint8_t fill) {
  b::Bytes seed(32, fill);
  auto kp = keys::KeypairFromSeed(seed);
  EXPECT_TRUE(kp);
  return {seed, kp->pub, keys::Fingerprint(kp->pub)};
}

// A stream in front of a real socket that can hold back whole writes, so a
// test can send sealed frames changed, twice or out of order.
class Tap final : public stream::Conn {
 public:
  explicit Tap(stream::ConnPtr c) : c_(std::move(c)) {}
  b::Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  b::Result<size_t> Write(std::span<const uint8_t> buf) override {
    // Covers the flag check and the push together, so concurrent writes cannot corrupt `held`.
    std::lock_guard lock(mu_);
    if (!hold) return c_->Write(buf);
    held.emplace_back(buf.begin(), buf.end());
    // Reports a full write, so the channel above believes the frame went out and carries on with
    // its next counter value.
    return buf.size();
  }
  b::Status Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  b::Status SetDeadline(stream::Time t) override { return c_->SetDeadline(t); }
  b::Status SetReadDeadline(stream::Time t) override { return c_->SetReadDeadline(t); }
  b::Status SetWriteDeadline(stream::Time t) override { return c_->SetWriteDeadline(t); }

  // Turned on after the handshake, whose messages have to pass straight through.
  bool hold = false;
  // One entry per Write call, which for short payloads means one sealed frame each.
  std::vector<b::Bytes> held;

 private:
  stream::ConnPtr c_;
  std::mutex mu_;
};

struct Link {
  // The two socket ends. Writing to clientRaw directly goes around the tap and the channel's
  // sealing.
  stream::ConnPtr clientRaw, serverRaw;
  std::shared_ptr<Tap> tap;  // the client's side, in front of clientRaw
};

// Makes a connected pair with no handshake done; the tap shares the client's socket with
// clientRaw.
Link link() {
  auto p = stream::LoopbackPair();
  EXPECT_TRUE(p) << p.error().Message();
  Link l{p->first, p->second, std::make_shared<Tap>(p->first)};
  // Only a stop for a test that would hang: the largest frame (32 MiB)
  // takes a while under the sanitizers on a loaded machine, and no test
  // here depends on how long.
  for (auto& c : {l.clientRaw, l.serverRaw}) (void)c->SetDeadline(stream::After(300s));
  return l;
}

// The server side as the dispatcher runs it: the first magic byte is read
// before the channel's server takes over.
b::Result<Session> serve(const stream::ConnPtr& raw, const Identity& id) {
  // Takes the "P" of the magic; Server then expects the other 7 bytes and the two keys.
  uint8_t first = 0;
  if (auto st = stream::ReadFull(*raw, std::span(&first, 1)); !st) return b::Fail(st.error());
  return Server(raw, id.seed, id.pub);
}

struct Established {
  Link l;
  Session client, server;
};

// Runs a full handshake and returns both ends, the client's going through the tap. If a side fails
// its Session stays empty, which is why tests check `conn` before using it.
Established establish(const Identity& cli, const Identity& srv) {
  Established e{link(), {}, {}};
  // The server needs its own thread: Client blocks on the reply, and the server on the greeting
  // and then the signature.
  auto fut = std::async(std::launch::async, [&] { return serve(e.l.serverRaw, srv); });
  auto c = Client(e.l.tap, cli.seed, cli.pub, srv.id);
  // Joins the server before the results are examined, so the lambda's references to `e` and `srv`
  // are no longer in use.
  auto s = fut.get();
  EXPECT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(s) << s.error().Message();
  if (c) e.client = *c;
  if (s) e.server = *s;
  return e;
}

// Does a single Read of at most `max` bytes and folds an error into the text as "ERR ...", so data
// and failures can be compared with the same EXPECT_EQ.
std::string readSome(stream::Conn& c, size_t max) {
  std::string s(max, '\0');
  auto n = c.Read(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  if (!n) return "ERR " + n.error().Message();
  s.resize(*n);
  return s;
}

// Carol stands for the wrong party: an id that was not expected, or a signature by the wrong key.
const Identity kAlice = identity(1), kBob = identity(2), kCarol = identity(3);

// Checks that each side learns the other's id, that data flows both ways, and that a higher
// protocol works on top.
TEST(SecureHandshake, ProvesBothNodeIds) {
  auto e = establish(kAlice, kBob);
  ASSERT_TRUE(e.client.conn && e.server.conn);
  EXPECT_EQ(e.client.nodeID, kBob.id);
  EXPECT_EQ(e.server.nodeID, kAlice.id);

  // Both directions, one reader and one writer at a time on each side.
  std::thread t([&] { EXPECT_TRUE(stream::WriteAll(*e.server.conn, "from server")); });
  ASSERT_TRUE(stream::WriteAll(*e.client.conn, "from client"));
  EXPECT_EQ(readSome(*e.server.conn, 100), "from client");
  EXPECT_EQ(readSome(*e.client.conn, 100), "from server");
  t.join();

  // The peer wire runs over the channel unchanged.
  wire::Conn wc(e.client.conn), ws(e.server.conn);
  // The handshake and the extension message cross as plain writes into the channel, and the server
  // end parses them from whatever reads return.
  auto peer = wire::MakePeerID();
  ASSERT_TRUE(wc.WriteHandshake(b::AsBytes(std::string(20, 'h')), peer));
  ASSERT_TRUE(wc.WriteExt(1, {{"t", "hello"}}));
  auto hs = ws.ReadHandshake();
  ASSERT_TRUE(hs) << hs.error().Message();
  auto ext = ws.ReadExt();
  ASSERT_TRUE(ext) << ext.error().Message();
  EXPECT_EQ(*ext->Dict.at("t").Str(), "hello");

  // An empty client expectation accepts any server.
  auto l = link();
  auto fut = std::async(std::launch::async, [&] { return serve(l.serverRaw, kCarol); });
  auto c = Client(l.clientRaw, kAlice.seed, kAlice.pub, "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nodeID, kCarol.id);
  ASSERT_TRUE(fut.get());
}

// The server here is genuine and its signature verifies, so the failure comes from the comparison
// of ids alone.
TEST(SecureHandshake, IdentityMismatchStopsTheClient) {
  auto l = link();
  auto fut = std::async(std::launch::async, [&] { return serve(l.serverRaw, kBob); });
  auto c = Client(l.clientRaw, kAlice.seed, kAlice.pub, kCarol.id);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "secure handshake: server identity mismatch");
  EXPECT_TRUE(b::Is(c.error(), ErrServerIdentity));
  // The client sent no signature: the server only sees the stream end.
  ASSERT_TRUE(l.clientRaw->Close());
  auto s = fut.get();
  ASSERT_FALSE(s);
  // The server had replied and was waiting for the 64-byte signature; the stream ended before its
  // first byte.
  EXPECT_TRUE(b::Is(s.error(), stream::ErrEOF)) << s.error().Message();

  // Node ids are compared as exact text: upper-case hex is another id.
  auto l2 = link();
  auto fut2 = std::async(std::launch::async, [&] { return serve(l2.serverRaw, kBob); });
  std::string upper = kBob.id;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto c2 = Client(l2.clientRaw, kAlice.seed, kAlice.pub, upper);
  ASSERT_FALSE(c2);
  EXPECT_TRUE(b::Is(c2.error(), ErrServerIdentity));
  ASSERT_TRUE(l2.clientRaw->Close());
  (void)fut2.get();
}

// Computes the transcript hash without calling the channel's code, so a change of order or content
// there makes these tests fail. The arguments are client ephemeral, client identity, server
// ephemeral, server identity.
b::Hash32 th(std::span<const uint8_t> ce, std::span<const uint8_t> ci, std::span<const uint8_t> se,
             std::span<const uint8_t> si) {
  b::Bytes t(Magic.begin(), Magic.end());
  for (auto p : {ce, ci, se, si}) t.insert(t.end(), p.begin(), p.end());
  return b::Sha256(t);
}

// Signs label and hash as a genuine peer would; the caller picks the identity, so it can also sign
// with the wrong one.
b::Bytes sign(const Identity& id, std::string_view role, const b::Hash32& h) {
  b::Bytes m(role.begin(), role.end());
  m.insert(m.end(), h.begin(), h.end());
  return *keys::SignOp(id.seed, m);
}

b::Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
  b::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Plays one side by hand and checks which error the real side gives. The order of its checks
// decides the result, so every case is correct up to the step it is meant to break.
TEST(SecureHandshake, ForgedAndBrokenPeers) {
  // `ephA` is just 32 bytes used as a public key. Nobody needs its private half, because none of
  // these handshakes completes.
  const b::Bytes ephA(32, 9), zero(32, 0);

  // A server whose signature does not verify.
  {
    auto l = link();
    auto fut = std::async(std::launch::async, [&] { return Client(l.clientRaw, kAlice.seed, kAlice.pub, ""); });
    // Greeting layout: magic in bytes 0 to 7, ephemeral key in 8 to 39, identity key in 40 to 71.
    b::Bytes hello(72);
    ASSERT_TRUE(stream::ReadFull(*l.serverRaw, hello));
    EXPECT_EQ(b::AsText(std::span(hello).first(8)), "P2PSEC01");
    b::Bytes badSig(64, 7);
    ASSERT_TRUE(stream::WriteAll(*l.serverRaw, concat({ephA, kBob.pub, badSig})));
    auto c = fut.get();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "secure handshake: server signature invalid");
  }
  // A server that signs correctly but offers an all-zero ephemeral key.
  {
    auto l = link();
    auto fut = std::async(std::launch::async, [&] { return Client(l.clientRaw, kAlice.seed, kAlice.pub, kBob.id); });
    b::Bytes hello(72);
    ASSERT_TRUE(stream::ReadFull(*l.serverRaw, hello));
    // Hashes the zero key that is really sent, so signature and node id both pass and the client
    // gets as far as the key agreement.
    auto h = th(std::span(hello).subspan(8, 32), std::span(hello).subspan(40, 32), zero, kBob.pub);
    ASSERT_TRUE(stream::WriteAll(*l.serverRaw, concat({zero, kBob.pub, sign(kBob, kServerRole, h)})));
    auto c = fut.get();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "secure handshake: key agreement: all-zero shared secret");
    EXPECT_TRUE(b::Is(c.error(), ErrZeroSecret));
  }
  // A client whose signature does not verify, and one with an all-zero
  // ephemeral key; a greeting with a wrong magic byte.
  struct Case {
    const char* name;
    // Sends the zero key in place of `ephA`.
    bool zeroEph;
    // Whether a real signature is made at all; which identity makes it is decided by the case name
    // further down.
    bool goodSig;
    std::string magic;
    std::string want;
  };
  const Case cases[] = {
      {"bad client signature", false, false, "P2PSEC01", "secure handshake: client signature invalid"},
      {"signature by another key", false, true, "P2PSEC01", "secure handshake: client signature invalid"},
      {"all-zero client ephemeral", true, true, "P2PSEC01", "secure handshake: key agreement: all-zero shared secret"},
      {"wrong magic", false, true, "P2PSEC02", "secure handshake: bad magic"},
  };
  for (const auto& c : cases) {
    auto l = link();
    auto fut = std::async(std::launch::async, [&] { return serve(l.serverRaw, kBob); });
    const b::Bytes& eph = c.zeroEph ? zero : ephA;
    ASSERT_TRUE(stream::WriteAll(*l.clientRaw, concat({b::AsBytes(c.magic), eph, kAlice.pub})));
    // With a wrong magic the server returns without replying, so waiting for 128 bytes here would
    // hang until the deadline.
    if (c.magic == "P2PSEC01") {
      b::Bytes reply(128);
      ASSERT_TRUE(stream::ReadFull(*l.clientRaw, reply)) << c.name;
      // The server's ephemeral key is new on every run, so it has to be taken from the first 32
      // bytes of the reply.
      auto h = th(eph, kAlice.pub, std::span(reply).first(32), kBob.pub);
      b::Bytes sig = c.goodSig ? sign(std::string(c.name) == "signature by another key" ? kCarol : kAlice, kClientRole, h)
                               : b::Bytes(64, 1);
      ASSERT_TRUE(stream::WriteAll(*l.clientRaw, sig));
    }
    auto s = fut.get();
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.want) << c.name;
  }
}

// Without the dispatcher's one-byte read, Server compares "P2PSEC0" with "2PSEC01" and refuses,
// which pins down where the stream must stand when it is called.
TEST(SecureHandshake, ServerGivenTheWholeGreetingSeesBadMagic) {
  auto l = link();
  auto fut = std::async(std::launch::async, [&] { return Server(l.serverRaw, kBob.seed, kBob.pub); });
  auto c = std::async(std::launch::async, [&] { return Client(l.clientRaw, kAlice.seed, kAlice.pub, ""); });
  auto s = fut.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(b::Is(s.error(), ErrBadMagic));
  // The client is still waiting for a reply that will not come; closing this end makes its read
  // fail, so c.get() returns.
  ASSERT_TRUE(l.serverRaw->Close());
  EXPECT_FALSE(c.get());
}

// No peer thread is needed: key lengths are checked before the first read or write.
TEST(SecureHandshake, RefusesMalformedOwnKeys) {
  auto l = link();
  auto c = Client(l.clientRaw, kAlice.seed, b::Bytes(31), "");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "secure handshake: public key must be 32 bytes, got 31");
  auto s = Server(l.serverRaw, b::Bytes(16), kBob.pub);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "secure handshake: private seed must be 32 bytes, got 16");
}

// Big-endian like the frame header: 15 becomes 00 00 00 0f.
std::string u32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Sends hand-arranged frames and checks each successive read. The receiver works out the nonce
// from its own count, so a replayed, swapped or missing frame is opened with the wrong nonce and
// fails just as a damaged one does.
TEST(SecureFrames, ChangedReplayedReorderedAndBadLengths) {
  const std::string kAuth = "ERR secure: frame auth failed: cipher: message authentication failed";
  // Each case gets a fresh channel: after a frame error it is unusable.
  struct Case {
    const char* name;
    // Builds the raw bytes to send from the two held frames "one", "two".
    std::function<std::string(const b::Bytes&, const b::Bytes&)> raw;
    // The list ends at the first error. In the replay case the first copy opens at counter 0, and
    // the second is tried at counter 1 and fails.
    std::vector<std::string> want;  // successive reads
  };
  auto text = [](const b::Bytes& f) { return std::string(b::AsText(f)); };
  const Case cases[] = {
      {"in order", [&](auto& f1, auto& f2) { return text(f1) + text(f2); }, {"one", "two"}},
      {"changed ciphertext byte",
       [&](auto& f1, auto&) {
         auto t = text(f1);
         // Bytes 0 to 3 are the length and 4 to 6 the ciphertext of "one", so this flips a bit in
         // its middle byte.
         t[5] ^= 0x01;
         return t;
       },
       {kAuth}},
      {"changed tag byte",
       [&](auto& f1, auto&) {
         auto t = text(f1);
         // The last byte of a frame belongs to the tag, so here the ciphertext is intact and only
         // the tag is wrong.
         t.back() ^= 0x80;
         return t;
       },
       {kAuth}},
      {"replayed", [&](auto& f1, auto&) { return text(f1) + text(f1); }, {"one", kAuth}},
      {"reordered", [&](auto& f1, auto& f2) { return text(f2) + text(f1); }, {kAuth}},
      {"dropped", [&](auto&, auto& f2) { return text(f2); }, {kAuth}},
      {"oversized", [&](auto&, auto&) { return u32(kMaxFrame + 1); }, {"ERR secure: bad frame length 33554449"}},
      {"too short", [&](auto&, auto&) { return u32(15) + std::string(15, 'x'); }, {"ERR secure: bad frame length 15"}},
  };
  for (const auto& c : cases) {
    auto e = establish(kAlice, kBob);
    ASSERT_TRUE(e.client.conn && e.server.conn) << c.name;
    // From here the client's frames are sealed and counted but stay in the tap.
    e.l.tap->hold = true;
    ASSERT_TRUE(stream::WriteAll(*e.client.conn, "one"));
    ASSERT_TRUE(stream::WriteAll(*e.client.conn, "two"));
    ASSERT_EQ(e.l.tap->held.size(), 2u);
    EXPECT_EQ(e.l.tap->held[0].size(), 4u + 3 + 16);  // one write, one frame
    // Goes to the socket itself; sent through the channel these bytes would be sealed once more.
    ASSERT_TRUE(stream::WriteAll(*e.l.clientRaw, c.raw(e.l.tap->held[0], e.l.tap->held[1])));
    for (const auto& want : c.want) EXPECT_EQ(readSome(*e.server.conn, 100), want) << c.name;
  }
}

TEST(SecureFrames, AuthFailureWrapsTheCipherError) {
  auto e = establish(kAlice, kBob);
  e.l.tap->hold = true;
  ASSERT_TRUE(stream::WriteAll(*e.client.conn, "x"));
  auto f = e.l.tap->held[0];
  // Index 4 is the first byte after the length, here the only ciphertext byte.
  f[4] ^= 1;
  ASSERT_TRUE(stream::WriteAll(*e.l.clientRaw, f));
  uint8_t buf[8];
  auto r = e.server.conn->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(b::Is(r.error(), keys::ErrOpen));
}

// Covers the edges of framing: no plaintext, reads smaller than a frame, and a write that needs
// many frames.
TEST(SecureFrames, EmptyFramesSmallReadsAndLargestFrame) {
  auto e = establish(kAlice, kBob);
  // Writing nothing sends a 16-byte frame that the reader skips.
  e.l.tap->hold = true;
  ASSERT_TRUE(e.client.conn->Write({}));
  ASSERT_EQ(e.l.tap->held.at(0).size(), 4u + 16);
  e.l.tap->hold = false;
  // The empty frame was sealed at counter 0, so it must arrive before the next two, sealed at 1
  // and 2.
  ASSERT_TRUE(stream::WriteAll(*e.l.clientRaw, e.l.tap->held[0]));
  ASSERT_TRUE(stream::WriteAll(*e.client.conn, "abcdefgh"));
  ASSERT_TRUE(stream::WriteAll(*e.client.conn, "XY"));
  // A small buffer gets one frame's plaintext over several reads; a read
  // never spans two frames.
  EXPECT_EQ(readSome(*e.server.conn, 3), "abc");
  EXPECT_EQ(readSome(*e.server.conn, 3), "def");
  EXPECT_EQ(readSome(*e.server.conn, 100), "gh");
  // "XY" was already sent when "gh" was read with room for 100 bytes, yet it comes only with this
  // separate call.
  EXPECT_EQ(readSome(*e.server.conn, 100), "XY");

  // The largest plaintext a reader accepts.
  b::Bytes big(kMaxPlaintext, 0x42);
  // A different last byte lets the comparison notice a wrong or missing end, which equal bytes
  // throughout could hide.
  big.back() = 0x43;
  // Writes from another thread, since 32 MiB can fill the socket buffers and block until someone
  // reads. It leaves as 512 frames of 65520 bytes and one of 8192.
  std::thread w([&] { EXPECT_TRUE(e.client.conn->Write(big)); });
  b::Bytes got(big.size());
  auto st = stream::ReadFull(*e.server.conn, got);
  // Joined before the assertion, which may return early; destroying a thread that is still
  // joinable ends the program.
  w.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(got == big);
}

TEST(SecureConn, PassesCloseAddressesAndDeadlinesThrough) {
  auto e = establish(kAlice, kBob);
  auto& c = *e.client.conn;
  EXPECT_EQ(c.LocalAddr(), e.l.clientRaw->LocalAddr());
  EXPECT_EQ(c.RemoteAddr(), e.l.clientRaw->RemoteAddr());
  // Nothing is sent to the client, so its read can end only through this deadline, set on the
  // channel but enforced by the socket.
  ASSERT_TRUE(c.SetReadDeadline(stream::After(50ms)));
  uint8_t buf[4];
  auto r = c.Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(b::Is(r.error(), stream::ErrTimeout)) << r.error().Message();
  ASSERT_TRUE(c.SetDeadline(stream::Time{}));
  ASSERT_TRUE(c.Close());
  auto peer = e.server.conn->Read(buf);
  ASSERT_FALSE(peer);
  // The stream ended before any header byte, so the reader passes on the plain end of stream and
  // not the error for a cut-off frame.
  EXPECT_TRUE(b::Is(peer.error(), stream::ErrEOF)) << peer.error().Message();
}

}  // namespace
}  // namespace quorl::secure
