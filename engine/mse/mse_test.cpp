#include "engine/mse/mse.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <cstring>
#include <initializer_list>
#include <memory>

namespace quorl::mse {
namespace {

namespace b = quorl::base;
using namespace std::chrono_literals;
using b::Bytes;

// ------------------------------------------------------------------- RC4

// Textbook RC4, written here from its definition to hold the cipher against.
struct RefRC4 {
  uint8_t s[256];
  uint8_t i = 0, j = 0;
  explicit RefRC4(std::string_view key, size_t drop) {
    for (int k = 0; k < 256; ++k) s[k] = uint8_t(k);
    for (int k = 0, jj = 0; k < 256; ++k) {
      jj = (jj + s[k] + uint8_t(key[size_t(k) % key.size()])) & 255;
      std::swap(s[k], s[jj]);
    }
    Bytes junk(drop);
    Apply(junk);
  }
  void Apply(std::span<uint8_t> buf) {
    for (auto& x : buf) {
      i = uint8_t(i + 1);
      j = uint8_t(j + s[i]);
      std::swap(s[i], s[j]);
      x ^= s[uint8_t(s[i] + s[j])];
    }
  }
};

TEST(MseRC4, ReferenceKnownAnswer) {
  // The classic vector: key "Key", plaintext "Plaintext".
  std::string text = "Plaintext";
  Bytes buf(text.begin(), text.end());
  RefRC4("Key", 0).Apply(buf);
  EXPECT_EQ(b::HexEncode(buf), "bbf316e8d940af0ad3");
}

TEST(MseRC4, ProviderAndStandInDropTheFirst1024Bytes) {
  for (size_t keyLen : {1, 5, 20, 256}) {
    std::string key(keyLen, '\0');
    for (size_t k = 0; k < keyLen; ++k) key[k] = char(k * 7 + 3);
    Bytes want(3000, 0);
    RefRC4(key, kDiscardRC4).Apply(want);

    auto provider = NewRC4(b::AsBytes(key));
    ASSERT_TRUE(provider) << provider.error().Message();
    auto own = NewOwnRC4ForTest(b::AsBytes(key));
    ASSERT_TRUE(own) << own.error().Message();
    // Uneven pieces: the keystream carries on across calls.
    for (RC4* r : {&*provider, &*own}) {
      Bytes got(want.size(), 0);
      std::span<uint8_t> rest(got);
      for (size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
        size_t n = std::min(piece, rest.size());
        ASSERT_TRUE(r->Apply(rest.first(n)));
        rest = rest.subspan(n);
      }
      EXPECT_EQ(got, want) << "key length " << keyLen;
    }
  }
  EXPECT_FALSE(NewRC4({}));
  EXPECT_FALSE(NewRC4(Bytes(257, 1)));
  EXPECT_FALSE(NewOwnRC4ForTest({}));
}

// ----------------------------------------------------- in-test initiator

constexpr const char* kPrime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404"
    "DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";

Bytes sha1(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes all;
  for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
  Bytes d(SHA_DIGEST_LENGTH);
  SHA1(all.data(), all.size(), d.data());
  return d;
}
std::span<const uint8_t> T(std::string_view s) { return b::AsBytes(s); }

InfoHash Hash(char c) {
  InfoHash h;
  h.fill(uint8_t(c));
  return h;
}

// The initiator's Diffie-Hellman side, straight on OpenSSL.
struct DH {
  BIGNUM *p = nullptr, *x = nullptr;
  BN_CTX* ctx = BN_CTX_new();
  DH() {
    BN_hex2bn(&p, kPrime);
    Bytes raw = b::RandomBytes(20);
    x = BN_bin2bn(raw.data(), int(raw.size()), nullptr);
  }
  ~DH() {
    BN_free(p);
    BN_free(x);
    BN_CTX_free(ctx);
  }
  Bytes Pow(const BIGNUM* base) {
    BIGNUM* r = BN_new();
    BN_mod_exp(r, base, x, p, ctx);
    Bytes out(kKeyLen);
    BN_bn2binpad(r, out.data(), int(out.size()));
    BN_free(r);
    return out;
  }
  Bytes Public() {
    BIGNUM* g = BN_new();
    BN_set_word(g, 2);
    Bytes out = Pow(g);
    BN_free(g);
    return out;
  }
  Bytes Shared(const Bytes& theirs) {
    BIGNUM* y = BN_bin2bn(theirs.data(), int(theirs.size()), nullptr);
    Bytes out = Pow(y);
    BN_free(y);
    return out;
  }
};

// What the initiator sends.
struct Offer {
  size_t padA = 0;
  uint32_t provide = kCryptoRC4 | kCryptoPlain;
  size_t padC = 0;
  Bytes ia;
  InfoHash skey = Hash('L');
  bool wrongKey = false;  // keys its ciphers with another info hash than it asks for
  // Sent in the same write as the initial payload, before the answer: under
  // RC4 when RC4 is all that is offered, else as it is.
  Bytes trailer;
};

// The initiator's view after the handshake.
struct Initiated {
  uint32_t selected = 0;
  std::optional<RC4> in, out;  // absent when plaintext was selected
};

Bytes Concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes all;
  for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

void PutBE(Bytes& out, uint64_t v, int n) {
  for (int k = n - 1; k >= 0; --k) out.push_back(uint8_t(v >> (8 * k)));
}

RC4 MustRC4(const Bytes& key) {
  auto r = NewRC4(key);
  if (!r) ADD_FAILURE() << r.error().Message();
  return std::move(*r);
}

// Runs the initiating side on `c`. With `expectAnswer` false it stops once
// everything is sent.
b::Result<Initiated> Initiate(stream::Conn& c, const Offer& o, bool expectAnswer) {
  DH dh;
  Bytes first = dh.Public();
  Bytes padA = b::RandomBytes(o.padA);
  first.insert(first.end(), padA.begin(), padA.end());
  if (auto st = stream::WriteAll(c, first); !st) return b::Fail(st.error());

  Bytes yb(kKeyLen);
  if (auto st = stream::ReadFull(c, yb); !st) return b::Fail(st.error());
  Bytes S = dh.Shared(yb);

  InfoHash keySkey = o.wrongKey ? Hash('W') : o.skey;
  RC4 enc = MustRC4(sha1({T("keyA"), S, keySkey}));
  RC4 dec = MustRC4(sha1({T("keyB"), S, keySkey}));

  Bytes req2 = sha1({T("req2"), o.skey}), req3 = sha1({T("req3"), S});
  Bytes x(20);
  for (size_t k = 0; k < 20; ++k) x[k] = req2[k] ^ req3[k];
  Bytes body(8, 0);
  PutBE(body, o.provide, 4);
  PutBE(body, o.padC, 2);
  Bytes padC = b::RandomBytes(o.padC);
  body.insert(body.end(), padC.begin(), padC.end());
  PutBE(body, o.ia.size(), 2);
  body.insert(body.end(), o.ia.begin(), o.ia.end());
  EXPECT_TRUE(enc.Apply(body));
  Bytes trailer = o.trailer;
  if (o.provide == kCryptoRC4) {
    EXPECT_TRUE(enc.Apply(trailer));
  }
  Bytes msg = Concat({sha1({T("req1"), S}), x, body, trailer});
  if (auto st = stream::WriteAll(c, msg); !st) return b::Fail(st.error());
  if (!expectAnswer) return Initiated{};

  // PadB hides where the answer starts: look for the encrypted VC, which is
  // the first 8 bytes of the answering side's keystream.
  Bytes vc(8, 0);
  EXPECT_TRUE(dec.Apply(vc));
  Bytes window;
  for (size_t n = 0;; ++n) {
    if (n > kMaxPad + 8) return b::Failf("no VC in the answer");
    uint8_t ch;
    if (auto st = stream::ReadFull(c, {&ch, 1}); !st) return b::Fail(st.error());
    window.push_back(ch);
    if (window.size() > 8) window.erase(window.begin());
    if (window == vc) break;
  }
  Bytes sel(6);
  if (auto st = stream::ReadFull(c, sel); !st) return b::Fail(st.error());
  EXPECT_TRUE(dec.Apply(sel));
  Bytes padD(size_t(sel[4]) << 8 | sel[5]);
  EXPECT_LE(padD.size(), kMaxPad);
  if (auto st = stream::ReadFull(c, padD); !st) return b::Fail(st.error());
  EXPECT_TRUE(dec.Apply(padD));

  Initiated out;
  out.selected = uint32_t(sel[0]) << 24 | uint32_t(sel[1]) << 16 | uint32_t(sel[2]) << 8 | sel[3];
  if (out.selected == kCryptoRC4) {
    out.in = std::move(dec);
    out.out = std::move(enc);
  }
  return out;
}

// Both ends of one handshake over a real loopback connection. The answering
// side first takes 20 bytes itself, as the server's framing detection does.
struct Pair {
  stream::ConnPtr client, server;
  b::Result<Accepted> accepted = b::Failf("not run");
  b::Result<Initiated> initiated = b::Failf("not run");

  void Run(const Offer& o, std::vector<InfoHash> candidates, bool expectOK, size_t preLen = 20) {
    auto lp = stream::LoopbackPair();
    ASSERT_TRUE(lp) << lp.error().Message();
    client = lp->first;
    server = lp->second;
    ASSERT_TRUE(client->SetDeadline(stream::After(10s)));
    ASSERT_TRUE(server->SetDeadline(stream::After(10s)));
    b::Task responder([&] {
      Bytes pre(preLen);
      if (auto st = stream::ReadFull(*server, pre); !st) {
        accepted = b::Fail(st.error());
        return;
      }
      accepted = Accept(server, pre, [&] { return candidates; });
    });
    initiated = Initiate(*client, o, expectOK);
    responder.Join();
  }
};

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t k = 0; k < n; ++k) out[k] = uint8_t(seed + k * 31);
  return out;
}

// Application data after the handshake, both ways, as each side sees it.
void RoundTrip(Pair& p) {
  Conn& conn = *p.accepted->conn;
  Initiated& ini = *p.initiated;

  Bytes up = Pattern(3000, 1), wire = up;
  if (ini.out) {
    ASSERT_TRUE(ini.out->Apply(wire));
  }
  ASSERT_TRUE(stream::WriteAll(*p.client, wire));
  Bytes got(up.size());
  ASSERT_TRUE(stream::ReadFull(conn, got));
  EXPECT_EQ(got, up);

  Bytes down = Pattern(5000, 7);
  ASSERT_TRUE(stream::WriteAll(conn, down));
  Bytes raw(down.size());
  ASSERT_TRUE(stream::ReadFull(*p.client, raw));
  // Plaintext passes unchanged; RC4 never leaves it readable on the wire.
  EXPECT_EQ(raw == down, !ini.in);
  if (ini.in) {
    ASSERT_TRUE(ini.in->Apply(raw));
  }
  EXPECT_EQ(raw, down);
}

// ------------------------------------------------------------- handshakes

TEST(MseAccept, MethodsPaddingAndLimits) {
  struct Case {
    std::string name;
    Offer offer;
    std::string err;  // empty: accepted
    uint32_t selected = 0;
    std::vector<InfoHash> candidates = {Hash('L')};
    size_t preLen = 20;
  };
  auto offer = [](auto&& fill) {
    Offer o;
    fill(o);
    return o;
  };
  std::vector<Case> cases = {
      {"both offered, RC4 wins", Offer{}, "", kCryptoRC4},
      {"RC4 only", offer([](Offer& o) { o.provide = kCryptoRC4; }), "", kCryptoRC4},
      {"plaintext only", offer([](Offer& o) { o.provide = kCryptoPlain | 4; o.ia = Pattern(68, 9); }), "",
       kCryptoPlain},
      {"nothing read before", Offer{}, "", kCryptoRC4, {Hash('L')}, 0},
      {"PadA of 4076", offer([](Offer& o) { o.padA = 4076; }), "", kCryptoRC4},
      {"PadA of 4077", offer([](Offer& o) { o.padA = 4077; }), "req1 never arrived: not found within 4096 bytes"},
      {"PadC of 512", offer([](Offer& o) { o.padC = 512; }), "", kCryptoRC4},
      {"PadC of 513", offer([](Offer& o) { o.padC = 513; }), "PadC of 513 exceeds the 512 the protocol allows"},
      {"IA of 2048", offer([](Offer& o) { o.ia = Pattern(2048, 3); }), "", kCryptoRC4},
      {"IA of 2049", offer([](Offer& o) { o.ia = Pattern(2049, 3); }), "IA of 2049 is implausible"},
      {"provide 0", offer([](Offer& o) { o.provide = 0; }), "peer offered neither RC4 nor plaintext (provide=0)"},
      {"provide 12", offer([](Offer& o) { o.provide = 12; }), "peer offered neither RC4 nor plaintext (provide=12)"},
      {"second candidate", offer([](Offer& o) { o.skey = Hash('B'); }), "", kCryptoRC4, {Hash('L'), Hash('B')}},
      {"unknown info hash", offer([](Offer& o) { o.skey = Hash('X'); }), ErrUnknownInfohash.Message(), 0,
       {Hash('L'), Hash('B')}},
      {"no candidates", Offer{}, ErrUnknownInfohash.Message(), 0, {}},
      {"wrong key", offer([](Offer& o) { o.wrongKey = true; }), ErrBadVC.Message()},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p;
    p.Run(tc.offer, tc.candidates, tc.err.empty(), tc.preLen);
    if (!tc.err.empty()) {
      ASSERT_FALSE(p.accepted);
      EXPECT_EQ(p.accepted.error().Message(), tc.err);
      continue;
    }
    ASSERT_TRUE(p.accepted) << p.accepted.error().Message();
    ASSERT_TRUE(p.initiated) << p.initiated.error().Message();
    EXPECT_EQ(p.initiated->selected, tc.selected);
    EXPECT_EQ(p.accepted->skey, tc.offer.skey);
    Bytes ia(tc.offer.ia.size());
    ASSERT_TRUE(stream::ReadFull(*p.accepted->conn, ia));
    EXPECT_EQ(ia, tc.offer.ia);
    RoundTrip(p);
  }
}

TEST(MseAccept, FixedFailuresKeepTheirIdentity) {
  Pair p;
  Offer o;
  o.skey = Hash('X');
  p.Run(o, {Hash('L')}, false);
  ASSERT_FALSE(p.accepted);
  EXPECT_TRUE(b::Is(p.accepted.error(), ErrUnknownInfohash));

  Pair q;
  o = Offer{};
  o.wrongKey = true;
  q.Run(o, {Hash('L')}, false);
  ASSERT_FALSE(q.accepted);
  EXPECT_TRUE(b::Is(q.accepted.error(), ErrBadVC));
}

TEST(MseAccept, TakesNothingBehindTheHandshake) {
  for (uint32_t method : {kCryptoRC4, kCryptoPlain}) {
    SCOPED_TRACE(method);
    Offer o;
    o.provide = method;
    o.ia = Pattern(68, 5);
    o.trailer = Pattern(300, 11);
    Pair p;
    p.Run(o, {Hash('L')}, true);
    ASSERT_TRUE(p.accepted) << p.accepted.error().Message();
    ASSERT_TRUE(p.initiated) << p.initiated.error().Message();
    Conn& conn = *p.accepted->conn;

    // The initial payload comes first, in as small pieces as asked for, and
    // a read that reaches its end returns no stream bytes with it.
    uint8_t five[5];
    auto n = conn.Read(five);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 5u);
    EXPECT_TRUE(std::equal(five, five + 5, o.ia.begin()));
    Bytes big(1000);
    n = conn.Read(big);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 63u);
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + 63, o.ia.begin() + 5));

    Bytes trailer(o.trailer.size());
    ASSERT_TRUE(stream::ReadFull(conn, trailer));
    EXPECT_EQ(trailer, o.trailer);
    RoundTrip(p);
  }
}

TEST(MseAccept, EmptyInitialPayloadReadsTheStreamAtOnce) {
  Offer o;
  o.provide = kCryptoRC4;
  o.trailer = Pattern(40, 2);
  Pair p;
  p.Run(o, {Hash('L')}, true);
  ASSERT_TRUE(p.accepted) << p.accepted.error().Message();
  Bytes got(100);
  auto n = p.accepted->conn->Read(got);
  ASSERT_TRUE(n);
  got.resize(*n);
  EXPECT_EQ(got, Bytes(o.trailer.begin(), o.trailer.begin() + ptrdiff_t(*n)));
}

TEST(MseAccept, ShortAndStalledStreams) {
  struct Case {
    std::string name;
    size_t send;       // bytes the initiator sends
    bool close;        // then closes; else the read deadline passes
    std::string prefix;
    b::Error cause;
  };
  std::vector<Case> cases = {
      {"part of the key, then closed", 50, true, "reading their key: ", stream::ErrUnexpectedEOF},
      {"key, then stalled", kKeyLen + 10, false, "req1 never arrived: ", stream::ErrTimeout},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto lp = stream::LoopbackPair();
    ASSERT_TRUE(lp);
    auto [client, server] = *lp;
    ASSERT_TRUE(server->SetDeadline(stream::After(tc.close ? 10s : 300ms)));
    ASSERT_TRUE(stream::WriteAll(*client, b::RandomBytes(tc.send)));
    if (tc.close) client->Close();
    Bytes pre(20);
    ASSERT_TRUE(stream::ReadFull(*server, pre));
    auto r = Accept(server, pre, [] { return std::vector<InfoHash>{Hash('L')}; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind(tc.prefix, 0), 0u) << r.error().Message();
    EXPECT_TRUE(b::Is(r.error(), tc.cause)) << r.error().Message();
  }
}

TEST(MseConn, PassesCloseAddressesAndDeadlinesThrough) {
  Pair p;
  p.Run(Offer{}, {Hash('L')}, true);
  ASSERT_TRUE(p.accepted) << p.accepted.error().Message();
  Conn& conn = *p.accepted->conn;
  EXPECT_EQ(conn.LocalAddr(), p.server->LocalAddr());
  EXPECT_EQ(conn.RemoteAddr(), p.server->RemoteAddr());

  ASSERT_TRUE(conn.SetReadDeadline(stream::After(-1s)));
  uint8_t buf[4];
  auto r = conn.Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(b::Is(r.error(), stream::ErrTimeout));

  ASSERT_TRUE(conn.SetDeadline(stream::After(10s)));
  ASSERT_TRUE(conn.Close());
  auto eof = p.client->Read(buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(b::Is(eof.error(), stream::ErrEOF));
}

// ---------------------------------------------------------- framing check

TEST(MseFraming, TellsTheThreeFramingsApart) {
  std::string bt = std::string("\x13") + "BitTorrent protocol";
  std::string secure = "P2PSEC01";
  struct Case {
    std::string first20, magic;
    bool want;
  };
  std::vector<Case> cases = {
      {bt, secure, false},
      {secure + "abcdefghijkl", secure, false},
      {std::string(20, '\x7f'), secure, true},
      {std::string("\x13") + "BitTorrent protocoX", secure, true},
      {"P2PSEC0xabcdefghijkl", secure, true},
      {secure + "abcdefghijkl", "", true},                         // empty magic never matches
      {secure + "abcdefghijkl", secure + "abcdefghijklm", true},  // nor one longer than 20
  };
  for (auto& tc : cases) {
    EXPECT_EQ(LooksLikeMSE(b::AsBytes(tc.first20), b::AsBytes(tc.magic)), tc.want) << b::Quote(tc.first20);
  }
}

}  // namespace
}  // namespace quorl::mse
