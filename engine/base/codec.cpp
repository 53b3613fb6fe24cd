#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

#include "engine/base/base.h"

namespace quorl::base {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string b64encode(std::span<const uint8_t> b, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int k = 3; k >= 0; --k) out += alphabet[(v >> (6 * k)) & 63];
  }
  size_t rest = b.size() - i;
  if (rest) {
    uint32_t v = b[i] << 16;
    if (rest == 2) v |= b[i + 1] << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

Result<Bytes> b64decode(std::string_view s, const char* alphabet, bool padRequired) {
  int8_t table[256];
  std::fill(std::begin(table), std::end(table), int8_t(-1));
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  size_t padding = 0;
  while (padding < 2 && padding < s.size() && s[s.size() - 1 - padding] == '=') ++padding;
  std::string_view body = s.substr(0, s.size() - padding);
  if (padRequired ? s.size() % 4 != 0 : (padding && s.size() % 4 != 0) || body.size() % 4 == 1)
    return Failf("illegal base64 data at input byte %d", static_cast<int64_t>(s.size()));
  Bytes out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    int8_t v = table[static_cast<uint8_t>(body[i])];
    if (v < 0) return Failf("illegal base64 data at input byte %d", static_cast<int64_t>(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Leftover bits must be zero, so each text has one decoding.
  if (bits && (acc & ((1u << bits) - 1)))
    return Failf("illegal base64 data at input byte %d", static_cast<int64_t>(body.size() - 1));
  return out;
}
}  // namespace

std::string HexEncode(std::span<const uint8_t> b) {
  std::string out(b.size() * 2, '0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view s) {
  if (s.size() % 2) return Failf("encoding/hex: odd length hex string");
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return Failf("encoding/hex: invalid byte: %q", std::string(1, hi < 0 ? s[2 * i] : s[2 * i + 1]));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool IsHash64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (hexValue(c) < 0) return false;
  return true;
}

std::string Base64Encode(std::span<const uint8_t> b) { return b64encode(b, kStd, true); }
std::string Base64URLEncode(std::span<const uint8_t> b, bool pad) { return b64encode(b, kURL, pad); }
Result<Bytes> Base64Decode(std::string_view s) { return b64decode(s, kStd, true); }
Result<Bytes> Base64URLDecode(std::string_view s) { return b64decode(s, kURL, false); }

Hash32 Sha256(std::span<const uint8_t> data) {
  // Fetched once: EVP_sha256() makes every digest look the algorithm up
  // again under a lock the threads hashing short texts at once all take.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = fetched ? fetched : EVP_sha256();
  // And one context per thread, kept: EVP_Digest makes and frees a context
  // every time, two allocations and a reference taken and dropped on the
  // one shared algorithm, which threads hashing at once all write to; for a
  // short text that was most of the cost, several times over with eight
  // threads.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Hash32 out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1)
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

std::string Sha256Hex(std::span<const uint8_t> data) { return HexEncode(Sha256(data)); }

void RandomFill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source: nothing safe can go on
    }
    done += static_cast<size_t>(n);
  }
}

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  RandomFill(b);
  return b;
}

std::string RandomHex(size_t nbytes) { return HexEncode(RandomBytes(nbytes)); }

}  // namespace quorl::base
