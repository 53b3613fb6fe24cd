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
// digits, "e", a sign and at least two exponent digits. std::to_chars gives
// both forms directly (its scientific form is printf's, exponent of two
// digits at least), so the only choice left is which form: 1e-4f is the
// float nearest 1e-4 and 1e6 is exact, so comparing the float itself with
// them finds the exponent of its shortest digits.
void appendFloat(std::string& out, float f) {
  if (!std::isfinite(f)) {
    // JSON has no text for these; a stored vector must stay readable.
    out += "null";
    return;
  }
  const float a = std::fabs(f);
  const auto form =
      a == 0 || (a >= 1e-4f && a < 1e6f) ? std::chars_format::fixed : std::chars_format::scientific;
  // Longest form: "-1.2345678e-38" or "-0.00012345678".
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, f, form).ptr);
}

}  // namespace

std::string TextDigest(std::string_view text) {
  const auto d = text.size() > BgeMaxBytes ? b::Sha256(bgeCut(text, BgeMaxBytes)) : b::Sha256(text);
  return b::HexEncode(std::span<const uint8_t>(d.data(), 8));
}

void AppendVectorJSON(std::string& out, const Vector& v) {
  // Most numbers of a real vector take about eleven characters with their
  // comma; reserving once keeps a long vector from growing the text often.
  out.reserve(out.size() + v.size() * 12 + 2);
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    appendFloat(out, static_cast<float>(v[i]));
  }
  out += ']';
}

std::string VectorJSON(const Vector& v) {
  std::string out;
  AppendVectorJSON(out, v);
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
