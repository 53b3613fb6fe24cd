// What the arrival hook needs of a row, read from its text in one pass
// without building the document: nlohmann's reader copies every character
// of every token into a buffer of its own, which cost more than all else
// the hook does with a row but format its vector. The pass accepts and
// refuses exactly the texts that reader does, so a row skipped before is
// skipped still.
#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "engine/decisions/internal.h"

namespace quorl::decisions {

namespace {

// Byte classes inside a string: plain, the quote or backslash that ends a
// run, a control character, and the lead bytes of the UTF-8 sequences by
// what their second byte may be (the rest must be 0x80 to 0xBF).
enum : uint8_t { kPlain, kStop, kBad, kTwo, kE0, kThree, kED, kF0, kFour, kF4 };

constexpr auto kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kBad;
  t['"'] = t['\\'] = kStop;
  for (int c = 0x80; c < 0xC2; ++c) t[c] = kBad;  // continuation bytes, overlong leads
  for (int c = 0xC2; c < 0xE0; ++c) t[c] = kTwo;
  t[0xE0] = kE0;
  for (int c = 0xE1; c < 0xF0; ++c) t[c] = kThree;
  t[0xED] = kED;  // no surrogates
  t[0xF0] = kF0;
  t[0xF1] = t[0xF2] = t[0xF3] = kFour;
  t[0xF4] = kF4;  // nothing past U+10FFFF
  for (int c = 0xF5; c < 0x100; ++c) t[c] = kBad;
  return t;
}();

class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  std::optional<RowFields> row(std::string_view key, std::string_view field, std::string& decoded) {
    // The reader skips a byte order mark, and only a whole one.
    if (p_ != end_ && uint8_t(*p_) == 0xEF) {
      if (end_ - p_ < 3 || uint8_t(p_[1]) != 0xBB || uint8_t(p_[2]) != 0xBF) return std::nullopt;
      p_ += 3;
    }
    space();
    if (at() != '{') return std::nullopt;
    ++p_;
    RowFields out;
    space();
    if (at() == '}') {
      ++p_;
    } else {
      for (;;) {
        space();
        if (at() != '"') return std::nullopt;
        ++p_;
        std::string_view k;
        if (!string(k)) return std::nullopt;
        if (k.starts_with(field) && (k.size() == field.size() || k.substr(field.size()) == "_of"))
          out.hasField = true;
        const bool isText = k == key;
        space();
        if (at() != ':') return std::nullopt;
        ++p_;
        space();
        if (isText && at() == '"') {
          // The decoded document keeps the last of a repeated key.
          ++p_;
          std::string_view t;
          if (!string(t)) return std::nullopt;
          // A decoded text is in scratch_ until the next string with an
          // escape: it is kept apart.
          if (t.data() == scratch_.data()) {
            decoded.assign(t);
            t = decoded;
          }
          out.text = t;
        } else {
          if (isText) out.text = {};
          if (!value()) return std::nullopt;
        }
        space();
        if (at() == ',') {
          ++p_;
          continue;
        }
        if (at() != '}') return std::nullopt;
        ++p_;
        break;
      }
    }
    space();
    // The reader stops at the end of the text or at a NUL byte.
    if (at() != '\0') return std::nullopt;
    return out;
  }

 private:
  // The next byte, NUL at the end: the reader takes both for the end.
  char at() const { return p_ != end_ ? *p_ : '\0'; }

  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  static bool continuation(char c) { return (uint8_t(c) & 0xC0) == 0x80; }

  // A string's text after its opening quote, through its closing one: the
  // raw bytes when they hold no escape, else decoded into scratch_.
  bool string(std::string_view& out) {
    const char* run = p_;
    bool decoded = false;
    for (;;) {
      plainRun();
      if (p_ == end_) return false;
      const uint8_t c = uint8_t(*p_);
      switch (kClass[c]) {
        case kPlain:
          ++p_;
          continue;
        case kStop:
          break;
        case kBad:
          return false;
        default:
          if (!sequence(kClass[c])) return false;
          continue;
      }
      if (c == '"') {
        if (!decoded) {
          out = std::string_view(run, size_t(p_ - run));
        } else {
          scratch_.append(run, p_);
          out = scratch_;
        }
        ++p_;
        return true;
      }
      if (!decoded) scratch_.clear();
      decoded = true;
      scratch_.append(run, p_);
      ++p_;
      if (!escape()) return false;
      run = p_;
    }
  }

  // Past plain bytes sixteen at a time while sixteen are left: a row is
  // mostly the text of its strings, and most of their bytes are plain.
  // What stops it (a quote, a backslash, a control or non-ASCII byte) is
  // then read byte by byte.
  void plainRun() {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Signed, bytes from 0x80 are below zero: one test finds control
      // and non-ASCII bytes.
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, quote), _mm_cmpeq_epi8(c, backslash)), _mm_cmplt_epi8(c, space));
      if (const int mask = _mm_movemask_epi8(stop)) {
        p_ += __builtin_ctz(unsigned(mask));
        return;
      }
      p_ += 16;
    }
#endif
  }

  // One UTF-8 sequence of more than a byte at p_, past it if well formed.
  bool sequence(uint8_t cls) {
    const int n = cls == kTwo ? 2 : cls <= kED ? 3 : 4;
    if (end_ - p_ < n) return false;
    const uint8_t second = uint8_t(p_[1]);
    const bool ok = cls == kE0 ? second >= 0xA0 && second <= 0xBF
                    : cls == kED ? second >= 0x80 && second <= 0x9F
                    : cls == kF0 ? second >= 0x90 && second <= 0xBF
                    : cls == kF4 ? second >= 0x80 && second <= 0x8F
                                 : continuation(char(second));
    if (!ok) return false;
    for (int i = 2; i < n; ++i)
      if (!continuation(p_[i])) return false;
    p_ += n;
    return true;
  }

  // Four hex digits at p_.
  bool hex4(uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p_[i];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      cp = cp << 4 | uint32_t(d);
    }
    p_ += 4;
    return true;
  }

  // The escape after a backslash, decoded onto scratch_.
  bool escape() {
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        scratch_ += c;
        return true;
      case 'b':
        scratch_ += '\b';
        return true;
      case 'f':
        scratch_ += '\f';
        return true;
      case 'n':
        scratch_ += '\n';
        return true;
      case 'r':
        scratch_ += '\r';
        return true;
      case 't':
        scratch_ += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low half with no high half before it
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t lo;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (cp < 0x80) {
      scratch_ += char(cp);
    } else if (cp < 0x800) {
      scratch_ += char(0xC0 | cp >> 6);
      scratch_ += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      scratch_ += char(0xE0 | cp >> 12);
      scratch_ += char(0x80 | (cp >> 6 & 0x3F));
      scratch_ += char(0x80 | (cp & 0x3F));
    } else {
      scratch_ += char(0xF0 | cp >> 18);
      scratch_ += char(0x80 | (cp >> 12 & 0x3F));
      scratch_ += char(0x80 | (cp >> 6 & 0x3F));
      scratch_ += char(0x80 | (cp & 0x3F));
    }
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A number at p_. The reader refuses one whose value is too large for a
  // double, which only an exponent or some 300 digits can make.
  bool number() {
    const char* from = p_;
    if (at() == '-') ++p_;
    if (at() == '0') {
      ++p_;
    } else if (digit(at())) {
      while (digit(at())) ++p_;
    } else {
      return false;
    }
    bool exponent = false;
    if (at() == '.') {
      ++p_;
      if (!digit(at())) return false;
      while (digit(at())) ++p_;
    }
    if (at() == 'e' || at() == 'E') {
      exponent = true;
      ++p_;
      if (at() == '+' || at() == '-') ++p_;
      if (!digit(at())) return false;
      while (digit(at())) ++p_;
    }
    if (!exponent && p_ - from < 300) return true;
    // As the reader does: its text with the locale's decimal point, read
    // by strtod.
    std::string text(from, p_);
    if (const char point = *std::localeconv()->decimal_point; point != '.')
      for (char& c : text)
        if (c == '.') c = point;
    return std::isfinite(std::strtod(text.c_str(), nullptr));
  }

  // Any value at p_, its containers however deep, without recursion.
  bool value() {
    // One bit per open container below the first: set for an object.
    std::vector<bool> open;
    for (;;) {
      // A value.
      space();
      switch (at()) {
        case '{':
          ++p_;
          space();
          if (at() == '}') {
            ++p_;
            break;
          }
          open.push_back(true);
          if (!member()) return false;
          continue;
        case '[':
          ++p_;
          space();
          if (at() == ']') {
            ++p_;
            break;
          }
          open.push_back(false);
          continue;
        case '"': {
          ++p_;
          std::string_view s;
          if (!string(s)) return false;
          break;
        }
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (!number()) return false;
          break;
      }
      // After a value: the next one in its container, or the container's end.
      for (;;) {
        if (open.empty()) return true;
        space();
        const bool object = open.back();
        if (at() == ',') {
          ++p_;
          if (object && !member()) return false;
          break;
        }
        if (at() != (object ? '}' : ']')) return false;
        ++p_;
        open.pop_back();
      }
    }
  }

  // An object member's key and colon, up to its value.
  bool member() {
    space();
    if (at() != '"') return false;
    ++p_;
    std::string_view k;
    if (!string(k)) return false;
    space();
    if (at() != ':') return false;
    ++p_;
    return true;
  }

  const char* p_;
  const char* end_;
  std::string scratch_;  // a string with escapes, decoded
};

}  // namespace

std::optional<RowFields> scanRow(std::string_view row, std::string_view key, std::string_view field,
                                 std::string& decoded) {
  return Scanner(row).row(key, field, decoded);
}

}  // namespace quorl::decisions
