// Feeds arbitrary bytes to the answering side of the encrypted-stream
// handshake. Inputs whose first byte is even go in as they are. The others
// drive a well-formed initiator whose lengths, offer and info hash come from
// the input; its private exponent is 1, so the shared secret is simply the
// answer's public value and the fuzzer gets past the key exchange. Such a
// handshake must be accepted exactly when it keeps every limit, and then
// deliver the initial payload and the bytes behind it unchanged.
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

#include "engine/mse/mse.h"

namespace {

namespace b = quorl::base;
namespace mse = quorl::mse;
namespace stream = quorl::stream;
using b::Bytes;

void check(bool ok) {
  if (!ok) std::abort();
}

Bytes sha1(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes all;
  for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
  Bytes d(SHA_DIGEST_LENGTH);
  SHA1(all.data(), all.size(), d.data());
  return d;
}

mse::InfoHash hashOf(uint8_t c) {
  mse::InfoHash h;
  h.fill(c);
  return h;
}

// Input bytes taken from the front; zeros once they run out.
struct Taker {
  const uint8_t* p;
  size_t n;
  uint64_t Take(int bytes) {
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) {
      v = v << 8 | (n ? *p : 0);
      if (n) ++p, --n;
    }
    return v;
  }
};

// A stream over memory: reads what `in` holds (in pieces of at most `chunk`
// bytes), then EOF; writes are kept and shown to `onWrite`.
class MemConn : public stream::Conn {
 public:
  Bytes in;
  size_t off = 0, chunk = 1 << 20;
  std::vector<Bytes> writes;
  std::function<void(MemConn&)> onWrite;

  b::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (off == in.size()) return b::Fail(stream::ErrEOF);
    size_t n = std::min({buf.size(), in.size() - off, chunk});
    std::memcpy(buf.data(), in.data() + off, n);
    off += n;
    return n;
  }
  b::Result<size_t> Write(std::span<const uint8_t> buf) override {
    writes.emplace_back(buf.begin(), buf.end());
    if (onWrite) onWrite(*this);
    return buf.size();
  }
  b::Status Close() override { return {}; }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  b::Status SetDeadline(stream::Time) override { return {}; }
  b::Status SetReadDeadline(stream::Time) override { return {}; }
  b::Status SetWriteDeadline(stream::Time) override { return {}; }
};

const std::vector<mse::InfoHash> kServed = {hashOf('L'), hashOf('B')};

void raw(const uint8_t* data, size_t size) {
  auto c = std::make_shared<MemConn>();
  size_t pre = std::min<size_t>(size, 20);
  c->in.assign(data + pre, data + size);
  c->chunk = size % 7 + 1;
  auto r = mse::Accept(c, {data, pre}, [] { return kServed; });
  if (!r) return;
  uint8_t buf[64];
  while (r->conn->Read(buf)) {
  }
  check(bool(r->conn->Write(std::span<const uint8_t>(buf, 10))));
}

void structured(const uint8_t* data, size_t size) {
  Taker t{data, size};
  size_t padA = t.Take(2) % 4100;
  uint32_t provide = uint32_t(t.Take(4));
  size_t padC = t.Take(2) % 530;
  size_t iaLen = t.Take(2) % 2060;
  uint8_t which = uint8_t(t.Take(1));
  size_t flipAt = t.Take(2);
  uint8_t flip = uint8_t(t.Take(1));
  Bytes fill(t.p, t.p + t.n);
  auto filler = [&](size_t n, size_t from) {
    Bytes out(n);
    for (size_t k = 0; k < n; ++k) out[k] = fill.empty() ? uint8_t(k) : fill[(from + k) % fill.size()];
    return out;
  };
  Bytes ia = filler(iaLen, 0), trailer = filler(fill.size() % 300, 7);
  mse::InfoHash skey = which % 3 == 0 ? hashOf('L') : which % 3 == 1 ? hashOf('B') : hashOf('X');
  bool known = which % 3 != 2;
  bool valid = padA + 20 <= mse::kSearchLimit && padC <= mse::kMaxPad && iaLen <= mse::kMaxIA &&
               (provide & (mse::kCryptoPlain | mse::kCryptoRC4)) && known;
  bool rc4 = provide & mse::kCryptoRC4;

  auto c = std::make_shared<MemConn>();
  // Ya = 2, the generator: the exponent 1.
  c->in.assign(mse::kKeyLen, 0);
  c->in.back() = 2;
  Bytes pad = filler(padA, 3);
  c->in.insert(c->in.end(), pad.begin(), pad.end());
  size_t afterPadA = c->in.size();
  std::optional<mse::RC4> keyB;
  bool corrupted = false;

  c->onWrite = [&](MemConn& m) {
    if (m.writes.size() != 1) return;
    std::span<const uint8_t> S(m.writes[0].data(), mse::kKeyLen);
    auto keyA = mse::NewRC4(sha1({b::AsBytes("keyA"), S, skey}));
    auto kb = mse::NewRC4(sha1({b::AsBytes("keyB"), S, skey}));
    check(keyA && kb);
    keyB = std::move(*kb);
    Bytes req2 = sha1({b::AsBytes("req2"), skey}), req3 = sha1({b::AsBytes("req3"), S});
    for (size_t k = 0; k < req2.size(); ++k) req2[k] ^= req3[k];
    Bytes body(8, 0);
    for (int k = 3; k >= 0; --k) body.push_back(uint8_t(provide >> (8 * k)));
    body.push_back(uint8_t(padC >> 8));
    body.push_back(uint8_t(padC));
    Bytes pc = filler(padC, 5);
    body.insert(body.end(), pc.begin(), pc.end());
    body.push_back(uint8_t(iaLen >> 8));
    body.push_back(uint8_t(iaLen));
    body.insert(body.end(), ia.begin(), ia.end());
    Bytes tail = trailer;
    check(bool(keyA->Apply(body)));
    if (rc4) check(bool(keyA->Apply(tail)));
    Bytes req1 = sha1({b::AsBytes("req1"), S});
    for (auto* part : {&req1, &req2, &body, &tail}) m.in.insert(m.in.end(), part->begin(), part->end());
    if (flip && afterPadA + flipAt < m.in.size()) {
      m.in[afterPadA + flipAt] ^= flip;
      corrupted = true;
    }
  };

  // The first 20 bytes arrive as already read, as the server hands them over.
  Bytes pre(c->in.begin(), c->in.begin() + 20);
  c->off = pre.size();
  auto r = mse::Accept(c, pre, [] { return kServed; });
  if (corrupted) return;
  check(bool(r) == valid);
  if (!r) return;
  check(r->skey == skey);
  // The answer: VC, the selected method, PadD.
  check(c->writes.size() == 2 && c->writes[1].size() >= 14);
  Bytes answer = c->writes[1];
  check(bool(keyB->Apply(answer)));
  uint32_t selected = uint32_t(answer[8]) << 24 | uint32_t(answer[9]) << 16 | uint32_t(answer[10]) << 8 | answer[11];
  check(std::all_of(answer.begin(), answer.begin() + 8, [](uint8_t v) { return v == 0; }));
  check(selected == (rc4 ? mse::kCryptoRC4 : mse::kCryptoPlain));
  check(answer.size() == 14 + (size_t(answer[12]) << 8 | answer[13]));

  Bytes got, want = ia;
  want.insert(want.end(), trailer.begin(), trailer.end());
  uint8_t buf[97];
  for (;;) {
    auto n = r->conn->Read(buf);
    if (!n) break;
    got.insert(got.end(), buf, buf + *n);
  }
  check(got == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    raw(data + 1, size - 1);
  } else {
    structured(data + 1, size - 1);
  }
  return 0;
}
