#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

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

// Attachments of 16 MiB pass through these: each loop writes into output
// sized once, three bytes or four characters a step, through tables made
// once per alphabet (two characters per 12 bits going out; each character's
// bits already in place coming in, with a bit above them marking one that
// is not in the alphabet).
struct B64Tables {
  char pairs[4096][2];
  uint32_t dec[4][256];
  explicit B64Tables(const char* alphabet) {
    for (int i = 0; i < 4096; ++i) {
      pairs[i][0] = alphabet[i >> 6];
      pairs[i][1] = alphabet[i & 63];
    }
    for (auto& t : dec) std::fill(std::begin(t), std::end(t), kBad);
    for (uint32_t v = 0; v < 64; ++v) {
      const auto c = static_cast<uint8_t>(alphabet[v]);
      dec[0][c] = v << 18;
      dec[1][c] = v << 12;
      dec[2][c] = v << 6;
      dec[3][c] = v;
    }
  }
  static constexpr uint32_t kBad = 1u << 24;
};

const B64Tables& tablesFor(const char* alphabet) {
  static const B64Tables std(kStd), url(kURL);
  return alphabet == kURL ? url : std;
}

size_t b64size(size_t bytes, bool pad) {
  const size_t rest = bytes % 3;
  return bytes / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

// The text of `n` bytes at `o` (b64size(n, pad) characters). Runs of bytes
// whose lengths are multiples of 3 encode to texts that join into the
// text of the whole.
void b64encodeInto(const B64Tables& t, const char* alphabet, const uint8_t* in, size_t n, bool pad, char* o) {
  const size_t whole = n / 3, rest = n % 3;
  for (size_t k = 0; k < whole; ++k, in += 3, o += 4) {
    const uint32_t v = uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
    std::memcpy(o, t.pairs[v >> 12], 2);
    std::memcpy(o + 2, t.pairs[v & 0xfff], 2);
  }
  if (rest) {
    uint32_t v = uint32_t(in[0]) << 16;
    if (rest == 2) v |= uint32_t(in[1]) << 8;
    std::memcpy(o, t.pairs[v >> 12], 2);
    if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
    if (pad) {
      if (rest == 1) o[2] = '=';
      o[3] = '=';
    }
  }
}

std::string b64encode(std::span<const uint8_t> b, const char* alphabet, bool pad) {
  const B64Tables& t = tablesFor(alphabet);
  const size_t n = b64size(b.size(), pad);
  std::string out;
  out.resize_and_overwrite(n, [&](char* o, size_t) {
    b64encodeInto(t, alphabet, b.data(), b.size(), pad, o);
    return n;
  });
  return out;
}

Result<Bytes> b64decode(std::string_view s, const char* alphabet, bool padRequired) {
  const B64Tables& t = tablesFor(alphabet);
  size_t padding = 0;
  while (padding < 2 && padding < s.size() && s[s.size() - 1 - padding] == '=') ++padding;
  std::string_view body = s.substr(0, s.size() - padding);
  if (padRequired ? s.size() % 4 != 0 : (padding && s.size() % 4 != 0) || body.size() % 4 == 1)
    return Failf("illegal base64 data at input byte %d", static_cast<int64_t>(s.size()));
  const auto* in = reinterpret_cast<const uint8_t*>(body.data());
  const size_t whole = body.size() / 4, rest = body.size() % 4;
  Bytes out(whole * 3 + (rest ? rest - 1 : 0));
  uint8_t* o = out.data();
  for (size_t k = 0; k < whole; ++k, in += 4, o += 3) {
    const uint32_t v = t.dec[0][in[0]] | t.dec[1][in[1]] | t.dec[2][in[2]] | t.dec[3][in[3]];
    if (v & B64Tables::kBad) {
      size_t i = k * 4;
      while (!(t.dec[3][static_cast<uint8_t>(body[i])] & B64Tables::kBad)) ++i;
      return Failf("illegal base64 data at input byte %d", static_cast<int64_t>(i));
    }
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  if (rest) {
    uint32_t v = 0;
    for (size_t j = 0; j < rest; ++j) {
      const uint32_t d = t.dec[j][in[j]];
      if (d & B64Tables::kBad)
        return Failf("illegal base64 data at input byte %d", static_cast<int64_t>(whole * 4 + j));
      v |= d;
    }
    // Leftover bits must be zero, so each text has one decoding.
    if (v & (rest == 2 ? 0xffffu : 0xffu))
      return Failf("illegal base64 data at input byte %d", static_cast<int64_t>(body.size() - 1));
    o[0] = static_cast<uint8_t>(v >> 16);
    if (rest == 3) o[1] = static_cast<uint8_t>(v >> 8);
  }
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

Result<std::string> Base64OfFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(SysError("stat", path, e));
  }
  const size_t size = static_cast<size_t>(st.st_size);
  const B64Tables& t = tablesFor(kStd);
  // Read in pieces of a multiple of 3 bytes, each encoded while it is
  // still in the cache straight into the text, which is sized once.
  constexpr size_t kPiece = 3 * 32768;
  std::vector<uint8_t> piece(kPiece);
  std::optional<Error> failed;
  std::string out;
  const size_t n = b64size(size, true);
  // The op returns `n` itself: g++ 12's library may hand it a larger count.
  out.resize_and_overwrite(n, [&](char* o, size_t) {
    size_t done = 0;
    for (;;) {
      size_t got = 0;
      while (got < kPiece) {
        const ssize_t r = ::read(fd, piece.data() + got, kPiece - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          failed = SysError("read", path, errno);
          return size_t(0);
        }
        if (r == 0) break;
        got += size_t(r);
      }
      if (done + got > size) {
        done = size + 1;
        break;
      }
      b64encodeInto(t, kStd, piece.data(), got, true, o + done / 3 * 4);
      done += got;
      if (got < kPiece) break;
    }
    if (done != size) {
      failed = Errorf("%s changed while it was read", path);
      return size_t(0);
    }
    return n;
  });
  ::close(fd);
  if (failed) return Fail(std::move(*failed));
  return out;
}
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
