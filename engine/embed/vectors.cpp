// The encodings of stored vectors.
#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/embed/internal.h"

namespace quorl::embed {

namespace b = quorl::base;

namespace {

// The shortest text that reads back to the same single-precision value:
// plain decimal while the leading digit's exponent lies in [-4, 5], else
// digits, "e", a sign and at least two exponent digits.
void appendFloat(std::string& out, float f) {
  if (!std::isfinite(f)) {
    // JSON has no text for these; a stored vector must stay readable.
    out += "null";
    return;
  }
  // Written into a local buffer and appended once: a vector is hundreds of
  // numbers, each formatted on every write of a row that carries it.
  char sci[32];
  const char* const sciEnd = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific).ptr;
  const char* p = sci;  // "-1.2345e-05"
  char buf[64];
  char* w = buf;
  if (*p == '-') {
    *w++ = '-';
    ++p;
  }
  char digits[16];
  size_t nd = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), sciEnd, exp);
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  auto put = [&w](const char* from, size_t n) {
    std::memcpy(w, from, n);
    w += n;
  };
  if (exp < -4 || exp > 5) {
    *w++ = digits[0];
    if (nd > 1) {
      *w++ = '.';
      put(digits + 1, nd - 1);
    }
    *w++ = 'e';
    *w++ = exp < 0 ? '-' : '+';
    const int a = std::abs(exp);
    if (a < 10) *w++ = '0';
    w = std::to_chars(w, buf + sizeof buf, a).ptr;
  } else if (exp < 0) {
    *w++ = '0';
    *w++ = '.';
    for (int i = 0; i < -exp - 1; ++i) *w++ = '0';
    put(digits, nd);
  } else {
    const size_t intLen = static_cast<size_t>(exp) + 1;
    if (nd <= intLen) {
      put(digits, nd);
      for (size_t i = nd; i < intLen; ++i) *w++ = '0';
    } else {
      put(digits, intLen);
      *w++ = '.';
      put(digits + intLen, nd - intLen);
    }
  }
  out.append(buf, static_cast<size_t>(w - buf));
}

}  // namespace

std::string TextDigest(std::string_view text) {
  const auto d = text.size() > BgeMaxBytes ? b::Sha256(bgeCut(text, BgeMaxBytes)) : b::Sha256(text);
  return b::HexEncode(std::span<const uint8_t>(d.data(), 8));
}

std::string VectorJSON(const Vector& v) {
  std::string out;
  out.reserve(v.size() * 11 + 2);
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    appendFloat(out, static_cast<float>(v[i]));
  }
  out += ']';
  return out;
}

Vector DecodeVector(std::string_view b64) {
  auto bytes = b::Base64Decode(b64);
  if (!bytes || bytes->empty() || bytes->size() % 4 != 0) return {};
  Vector v;
  v.reserve(bytes->size() / 4);
  for (size_t i = 0; i < bytes->size(); i += 4) {
    const uint32_t bits = static_cast<uint32_t>((*bytes)[i]) | static_cast<uint32_t>((*bytes)[i + 1]) << 8 |
                          static_cast<uint32_t>((*bytes)[i + 2]) << 16 | static_cast<uint32_t>((*bytes)[i + 3]) << 24;
    float f;
    std::memcpy(&f, &bits, 4);
    v.push_back(static_cast<double>(f));
  }
  return v;
}

}  // namespace quorl::embed
