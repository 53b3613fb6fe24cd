#include "engine/mse/mse.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "engine/base/ssl.h"

namespace quorl::mse {

namespace b = quorl::base;

const b::Error ErrUnknownInfohash = b::Error::New("no infohash this node serves matches the encrypted request");
const b::Error ErrBadVC = b::Error::New("VC did not decrypt to zero — wrong key or not MSE");

namespace {

using Digest = std::array<uint8_t, SHA_DIGEST_LENGTH>;
using Key = std::array<uint8_t, kKeyLen>;

// The published 768-bit prime of the protocol; the generator is 2.
constexpr const char* kPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404"
    "DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3621000000000009"
    "0563";
constexpr size_t kPrivateBits = 160;
constexpr size_t kVCLen = 8;

struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

// Read-only after the first call, so every handshake may share them.
const BIGNUM* prime() {
  static const BIGNUM* p = [] {
    BIGNUM* x = nullptr;
    BN_hex2bn(&x, kPrimeHex);
    return x;
  }();
  return p;
}

const BIGNUM* generator() {
  static const BIGNUM* g = [] {
    BIGNUM* x = BN_new();
    if (x) BN_set_word(x, 2);
    return x;
  }();
  return g;
}

// One side of the key exchange: a private exponent drawn uniformly from
// [0, 2^160), its public value and the secret it shares with a peer's value.
class Exchange {
 public:
  b::Status Init() {
    ctx_.reset(BN_CTX_new());
    if (!ctx_ || !prime() || !generator()) return b::Fail(b::SSLError("diffie-hellman setup"));
    std::array<uint8_t, kPrivateBits / 8> raw;
    b::RandomFill(raw);
    priv_.reset(BN_bin2bn(raw.data(), int(raw.size()), nullptr));
    OPENSSL_cleanse(raw.data(), raw.size());
    if (!priv_) return b::Fail(b::SSLError("diffie-hellman key"));
    BN_set_flags(priv_.get(), BN_FLG_CONSTTIME);
    return {};
  }

  b::Result<Key> Public() { return power(generator()); }

  b::Result<Key> Shared(const Key& theirs) {
    BnPtr y(BN_bin2bn(theirs.data(), int(theirs.size()), nullptr));
    // A value at or above the prime is taken modulo the prime.
    if (!y || BN_nnmod(y.get(), y.get(), prime(), ctx_.get()) != 1)
      return b::Fail(b::SSLError("diffie-hellman peer key"));
    return power(y.get());
  }

 private:
  // base^priv mod P as exactly 96 big-endian bytes (it is below P, so it fits).
  b::Result<Key> power(const BIGNUM* base) {
    BnPtr r(BN_new());
    if (!r || BN_mod_exp(r.get(), base, priv_.get(), prime(), ctx_.get()) != 1)
      return b::Fail(b::SSLError("diffie-hellman"));
    Key out;
    if (BN_bn2binpad(r.get(), out.data(), int(out.size())) != int(out.size()))
      return b::Fail(b::SSLError("diffie-hellman"));
    return out;
  }

  BnCtxPtr ctx_;
  BnPtr priv_;
};

// SHA-1 over the concatenation of the parts.
Digest hash(std::initializer_list<std::span<const uint8_t>> parts) {
  b::Bytes all;
  for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
  Digest d;
  SHA1(all.data(), all.size(), d.data());
  return d;
}

// PadB and PadD: 0 to kMaxPad random bytes, every length equally likely.
b::Bytes randPad() {
  uint16_t n;
  do {
    std::array<uint8_t, 2> r;
    b::RandomFill(r);
    n = uint16_t(((r[0] << 8) | r[1]) & 0x3ff);
  } while (n > kMaxPad);
  return b::RandomBytes(n);
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Every handshake read passes through here: the caller's bytes come first,
// then the stream, and each read is exact so nothing behind the handshake is
// taken.
class Reader {
 public:
  Reader(stream::Conn& c, std::span<const uint8_t> pre) : c_(c), pre_(pre) {}

  b::Status ReadFull(std::span<uint8_t> buf) {
    size_t n = std::min(buf.size(), pre_.size());
    std::copy_n(pre_.begin(), n, buf.begin());
    pre_ = pre_.subspan(n);
    if (n == buf.size()) return {};
    auto st = stream::ReadFull(c_, buf.subspan(n));
    if (!st && n > 0 && b::Is(st.error(), stream::ErrEOF)) return b::Fail(stream::ErrUnexpectedEOF);
    return st;
  }

 private:
  stream::Conn& c_;
  std::span<const uint8_t> pre_;
};

// Reads one byte at a time until the last needle.size() bytes equal the
// needle; returns how many bytes came before it. Gives up after `limit`
// bytes in all (the needle's own bytes included).
b::Result<size_t> scanForAt(Reader& r, std::span<const uint8_t> needle, size_t limit) {
  b::Bytes window(needle.size());
  size_t n = 0;
  while (n < limit) {
    uint8_t c;
    if (auto st = r.ReadFull({&c, 1}); !st) return b::Fail(st.error());
    if (n < window.size()) {
      window[n] = c;
    } else if (!window.empty()) {
      std::memmove(window.data(), window.data() + 1, window.size() - 1);
      window.back() = c;
    }
    ++n;
    if (n >= needle.size() && std::equal(window.begin(), window.end(), needle.begin()))
      return n - needle.size();
  }
  return b::Failf("not found within %d bytes", int64_t(limit));
}

std::span<const uint8_t> text(std::string_view s) { return b::AsBytes(s); }

}  // namespace

Conn::Conn(stream::ConnPtr inner, std::optional<RC4> in, std::optional<RC4> out, b::Bytes pre)
    : inner_(std::move(inner)), in_(std::move(in)), out_(std::move(out)), pre_(std::move(pre)) {}

b::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t(0);
  if (preOff_ < pre_.size()) {
    size_t n = std::min(buf.size(), pre_.size() - preOff_);
    std::copy_n(pre_.begin() + ptrdiff_t(preOff_), n, buf.begin());
    preOff_ += n;
    if (preOff_ == pre_.size()) {
      pre_ = {};
      preOff_ = 0;
    }
    return n;
  }
  auto n = inner_->Read(buf);
  if (!n) return b::Fail(n.error());
  if (in_) {
    if (auto st = in_->Apply(buf.first(*n)); !st) return b::Fail(st.error());
  }
  return *n;
}

b::Result<size_t> Conn::Write(std::span<const uint8_t> buf) {
  if (!out_) return inner_->Write(buf);
  b::Bytes enc(buf.begin(), buf.end());
  if (auto st = out_->Apply(enc); !st) return b::Fail(st.error());
  auto n = inner_->Write(enc);
  if (!n) return b::Fail(n.error());
  return buf.size();
}

b::Result<Accepted> Accept(stream::ConnPtr c, std::span<const uint8_t> pre, const Candidates& candidates) {
  Reader r(*c, pre);

  Key ya;
  if (auto st = r.ReadFull(ya); !st) return b::Failf("reading their key: %w", st.error());

  Exchange dh;
  if (auto st = dh.Init(); !st) return b::Fail(st.error());
  auto yb = dh.Public();
  if (!yb) return b::Fail(yb.error());
  {
    b::Bytes first(yb->begin(), yb->end());
    b::Bytes padB = randPad();
    first.insert(first.end(), padB.begin(), padB.end());
    if (auto st = stream::WriteAll(*c, first); !st) return b::Fail(st.error());
  }

  auto s = dh.Shared(ya);
  if (!s) return b::Fail(s.error());
  const Key& S = *s;

  // PadA comes before req1; only its length matters, and only to the search.
  Digest req1 = hash({text("req1"), S});
  if (auto padA = scanForAt(r, req1, kSearchLimit); !padA)
    return b::Failf("req1 never arrived: %w", padA.error());

  Digest asked;
  if (auto st = r.ReadFull(asked); !st) return b::Fail(st.error());
  Digest req3 = hash({text("req3"), S});
  for (size_t i = 0; i < asked.size(); ++i) asked[i] ^= req3[i];
  std::optional<InfoHash> skey;
  if (candidates) {
    for (const InfoHash& cand : candidates()) {
      if (hash({text("req2"), cand}) == asked) {
        skey = cand;
        break;
      }
    }
  }
  if (!skey) return b::Fail(ErrUnknownInfohash);

  auto in = NewRC4(hash({text("keyA"), S, *skey}));
  if (!in) return b::Fail(in.error());
  auto out = NewRC4(hash({text("keyB"), S, *skey}));
  if (!out) return b::Fail(out.error());

  // VC (8), crypto_provide (4), length of PadC (2).
  std::array<uint8_t, kVCLen + 4 + 2> head;
  if (auto st = r.ReadFull(head); !st) return b::Fail(st.error());
  if (auto st = in->Apply(head); !st) return b::Fail(st.error());
  if (!std::all_of(head.begin(), head.begin() + kVCLen, [](uint8_t v) { return v == 0; }))
    return b::Fail(ErrBadVC);
  uint32_t provide = be32(head.data() + kVCLen);
  size_t padCLen = be16(head.data() + kVCLen + 4);
  if (padCLen > kMaxPad)
    return b::Failf("PadC of %d exceeds the %d the protocol allows", int64_t(padCLen), int64_t(kMaxPad));

  // PadC, then the length of the initial payload (2).
  b::Bytes padC(padCLen + 2);
  if (auto st = r.ReadFull(padC); !st) return b::Fail(st.error());
  if (auto st = in->Apply(padC); !st) return b::Fail(st.error());
  size_t iaLen = be16(padC.data() + padCLen);
  if (iaLen > kMaxIA) return b::Failf("IA of %d is implausible", int64_t(iaLen));

  uint32_t selected;
  if (provide & kCryptoRC4) {
    selected = kCryptoRC4;
  } else if (provide & kCryptoPlain) {
    selected = kCryptoPlain;
  } else {
    return b::Failf("peer offered neither RC4 nor plaintext (provide=%d)", provide);
  }

  {
    b::Bytes padD = randPad();
    b::Bytes reply(kVCLen + 4 + 2, 0);
    reply[kVCLen + 3] = uint8_t(selected);
    reply[kVCLen + 4] = uint8_t(padD.size() >> 8);
    reply[kVCLen + 5] = uint8_t(padD.size());
    reply.insert(reply.end(), padD.begin(), padD.end());
    if (auto st = out->Apply(reply); !st) return b::Fail(st.error());
    if (auto st = stream::WriteAll(*c, reply); !st) return b::Fail(st.error());
  }

  // The initial payload is always under RC4, whatever was selected for what
  // follows it.
  b::Bytes ia(iaLen);
  if (auto st = r.ReadFull(ia); !st) return b::Fail(st.error());
  if (auto st = in->Apply(ia); !st) return b::Fail(st.error());

  std::optional<RC4> connIn, connOut;
  if (selected == kCryptoRC4) {
    connIn = std::move(*in);
    connOut = std::move(*out);
  }
  std::shared_ptr<Conn> conn(new Conn(std::move(c), std::move(connIn), std::move(connOut), std::move(ia)));
  return Accepted{std::move(conn), *skey};
}

bool LooksLikeMSE(std::span<const uint8_t> first20, std::span<const uint8_t> magic) {
  static constexpr std::string_view kBT = "\x13" "BitTorrent protocol";
  auto begins = [&](std::span<const uint8_t> prefix) {
    return first20.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), first20.begin());
  };
  if (begins(text(kBT))) return false;
  if (!magic.empty() && magic.size() <= 20 && begins(magic)) return false;
  return true;
}

}  // namespace quorl::mse
