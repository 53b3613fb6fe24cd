#include "engine/bencode/bencode.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>

namespace quorl::bencode {

namespace b = quorl::base;

const Value* Value::Get(std::string_view key) const {
  const Dict* d = AsDict();
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

std::string Value::TypeName() const {
  switch (v_.index()) {
    case 0: return "<nil>";
    case 1: return "int64";
    case 2: return "float64";
    case 3: return "string";
    case 4: return "list";
    default: return "dict";
  }
}

// ------------------------------------------------------------------ encode

namespace {

// Doubles at or beyond 2^63 do not fit an int64; -2^63 does.
constexpr double kTwo63 = 9223372036854775808.0;

void appendInt(std::string& out, int64_t v) {
  out += 'i';
  out += std::to_string(v);
  out += 'e';
}

void appendString(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out.append(s);
}

b::Status encodeInto(std::string& out, const Value& v);

b::Status encodeDict(std::string& out, const Dict& d) {
  // std::map over std::string already orders keys by unsigned byte value.
  out += 'd';
  for (const auto& [key, item] : d) {
    if (item.IsNull()) continue;
    appendString(out, key);
    if (auto st = encodeInto(out, item); !st) return st;
  }
  out += 'e';
  return {};
}

b::Status encodeInto(std::string& out, const Value& v) {
  if (const int64_t* i = v.Int()) {
    appendInt(out, *i);
  } else if (const double* f = v.Float()) {
    if (!std::isfinite(*f) || std::trunc(*f) != *f) return b::Failf("bencode: non-integer number %v", *f);
    if (*f >= kTwo63 || *f < -kTwo63) return b::Failf("bencode: number out of range %v", *f);
    appendInt(out, static_cast<int64_t>(*f));
  } else if (const std::string* s = v.Str()) {
    appendString(out, *s);
  } else if (const List* l = v.AsList()) {
    out += 'l';
    for (const Value& item : *l)
      if (auto st = encodeInto(out, item); !st) return st;
    out += 'e';
  } else if (const Dict* d = v.AsDict()) {
    return encodeDict(out, *d);
  } else {
    return b::Failf("bencode: cannot encode %s", v.TypeName());
  }
  return {};
}

size_t digits(uint64_t v) {
  size_t n = 1;
  while (v >= 10) v /= 10, ++n;
  return n;
}
size_t intSize(int64_t v) { return 2 + (v < 0 ? 1 + digits(uint64_t(0) - uint64_t(v)) : digits(uint64_t(v))); }
size_t stringSize(size_t n) { return digits(n) + 1 + n; }

size_t encodedSize(const Value& v);

size_t dictSize(const Dict& d) {
  size_t n = 2;
  for (const auto& [key, item] : d)
    if (!item.IsNull()) n += stringSize(key.size()) + encodedSize(item);
  return n;
}

size_t encodedSize(const Value& v) {
  if (const int64_t* i = v.Int()) return intSize(*i);
  if (const double* f = v.Float())
    return std::isfinite(*f) && *f < kTwo63 && *f >= -kTwo63 ? intSize(static_cast<int64_t>(*f)) : 0;
  if (const std::string* s = v.Str()) return stringSize(s->size());
  if (const Dict* d = v.AsDict()) return dictSize(*d);
  size_t n = 2;
  if (const List* l = v.AsList())
    for (const Value& item : *l) n += encodedSize(item);
  return n;
}

}  // namespace

size_t EncodedSize(const Value& v) { return encodedSize(v); }
size_t EncodedSize(const Dict& d) { return dictSize(d); }

namespace {
// Appends the encoding of `v`, made in one allocation; nothing on failure.
template <class V>
b::Status appendEncoded(std::string& out, const V& v, size_t (*size)(const V&), b::Status (*enc)(std::string&, const V&)) {
  const size_t before = out.size();
  out.reserve(before + size(v));
  auto st = enc(out, v);
  if (!st) out.resize(before);
  return st;
}
}  // namespace

b::Result<std::string> Encode(const Value& v) {
  std::string out;
  if (auto st = appendEncoded(out, v, encodedSize, encodeInto); !st) return b::Fail(st.error());
  return out;
}

b::Status EncodeTo(std::string& out, const Value& v) { return appendEncoded(out, v, encodedSize, encodeInto); }
b::Status EncodeTo(std::string& out, const Dict& d) { return appendEncoded(out, d, dictSize, encodeDict); }

b::Result<size_t> EncodeWithGap(std::string& out, const Dict& d, std::string_view key, size_t bigSize) {
  if (d.contains(key)) return b::Failf("bencode: key %q given twice", key);
  const size_t before = out.size();
  out.reserve(before + dictSize(d) + stringSize(key.size()) + digits(bigSize) + 1);
  size_t gap = 0;
  auto fail = [&](b::Status st) {
    out.resize(before);
    return b::Fail(st.error());
  };
  out += 'd';
  bool placed = false;
  auto place = [&] {
    appendString(out, key);
    out += std::to_string(bigSize);
    out += ':';
    gap = out.size();
    placed = true;
  };
  for (const auto& [k, item] : d) {
    if (!placed && std::string_view(k) > key) place();
    if (item.IsNull()) continue;
    appendString(out, k);
    if (auto st = encodeInto(out, item); !st) return fail(st);
  }
  if (!placed) place();
  out += 'e';
  return gap;
}

// ------------------------------------------------------------------ decode

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the decimal digits at the start of `text` (after an optional sign
// when `signedOK`, and after leading blanks); whatever follows the digits is
// ignored. Too large for int64, or no digits at all, is an error.
b::Result<int64_t> readNumber(std::string_view text, bool signedOK) {
  size_t i = 0;
  if (signedOK)
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool neg = false;
  if (signedOK && i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  size_t start = i;
  // Accumulate as a negative number so that the most negative int64 fits.
  int64_t acc = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size() && isDigit(text[i]); ++i) {
    int d = text[i] - '0';
    if (acc < (kMin + d) / 10) return b::Failf("bencode: integer overflow in %.40q", text);
    acc = acc * 10 - d;
  }
  if (i == start) return b::Failf("bencode: expected integer in %.40q", text);
  if (neg) return acc;
  if (acc == kMin) return b::Failf("bencode: integer overflow in %.40q", text);
  return -acc;
}

// What the decoded tree costs in memory, as the allocator will be asked for
// it: a string longer than the in-place buffer is a block of its own, a
// dictionary entry a tree node, a list its items' array as it grows.
constexpr size_t kBlockOverhead = 16;
constexpr size_t kInPlace = 15;  // bytes a std::string holds without a block
size_t stringCost(size_t n) { return n > kInPlace ? n + 1 + kBlockOverhead : 0; }
constexpr size_t kEntryCost = sizeof(std::pair<const std::string, Value>) + 32 + kBlockOverhead;

class Decoder {
 public:
  Decoder(std::string_view buf, b::Allowance& allow) : buf_(buf), allow_(allow) {}

  // Decodes the value at `off` into `out` and moves `off` past it. Values
  // are built in place in their parent to keep the tree free of copies.
  b::Status value(size_t& off, int depth, Value& out) {
    if (off >= buf_.size()) return b::Fail(truncated());
    char c = buf_[off];
    if (isDigit(c)) return str(off, out);
    switch (c) {
      case 'i': return integer(off, out);
      case 'l': return list(off, depth + 1, out);
      case 'd': return dict(off, depth + 1, out);
      default: return b::Failf("bencode: bad type byte %q", static_cast<uint8_t>(c));
    }
  }

 private:
  static b::Error truncated() { return b::Error::New("bencode: truncated"); }
  b::Status overBudget() const {
    return b::Failf("bencode: decoded value over its budget (%d bytes built of a %d-byte input)",
                    int64_t(allow_.Spent()), int64_t(buf_.size()));
  }

  b::Status str(size_t& off, Value& out) {
    const void* colon = std::memchr(buf_.data() + off, ':', buf_.size() - off);
    if (!colon) return b::Failf("bencode: bad string length");
    size_t colonAt = static_cast<const char*>(colon) - buf_.data();
    auto n = readNumber(buf_.substr(off, colonAt - off), false);
    if (!n) return b::Fail(n.error());
    size_t start = colonAt + 1;
    // Compare against what is left before allocating: a declared length is
    // never trusted beyond the bytes actually present.
    if (static_cast<uint64_t>(*n) > buf_.size() - start) return b::Failf("bencode: string overruns buffer");
    if (!allow_.Spend(stringCost(static_cast<size_t>(*n)))) return overBudget();
    off = start + static_cast<size_t>(*n);
    out = Value(buf_.substr(start, static_cast<size_t>(*n)));
    return {};
  }

  b::Status integer(size_t& off, Value& out) {
    size_t end = buf_.find('e', off + 1);
    if (end == std::string_view::npos) return b::Failf("bencode: unterminated int");
    auto n = readNumber(buf_.substr(off + 1, end - off - 1), true);
    if (!n) return b::Fail(n.error());
    off = end + 1;
    out = Value(*n);
    return {};
  }

  b::Status checkDepth(int depth) {
    if (depth > kMaxDepth) return b::Failf("bencode: nesting deeper than %d levels", kMaxDepth);
    return {};
  }

  b::Status list(size_t& off, int depth, Value& out) {
    if (auto st = checkDepth(depth); !st) return st;
    ++off;
    out = Value(List{});
    List& items = *out.AsList();
    for (;;) {
      if (off >= buf_.size()) return b::Fail(truncated());
      if (buf_[off] == 'e') {
        ++off;
        return {};
      }
      if (items.size() == items.capacity()) {
        // The array doubles: both the old and the new one are held while
        // it moves, so the new one is paid for whole. What the old ones
        // were paid stays spent: the count is a bound, never short.
        const size_t grown = std::max<size_t>(4, items.capacity() * 2);
        if (!allow_.Spend(grown * sizeof(Value) + kBlockOverhead)) return overBudget();
        items.reserve(grown);
      }
      items.emplace_back();
      if (auto st = value(off, depth, items.back()); !st) return st;
    }
  }

  b::Status dict(size_t& off, int depth, Value& out) {
    if (auto st = checkDepth(depth); !st) return st;
    ++off;
    out = Value(Dict{});
    Dict& entries = *out.AsDict();
    for (;;) {
      if (off >= buf_.size()) return b::Fail(truncated());
      if (buf_[off] == 'e') {
        ++off;
        return {};
      }
      Value key;
      if (auto st = value(off, depth, key); !st) return st;
      if (!key.IsString()) return b::Failf("bencode: non-string dict key");
      if (!allow_.Spend(kEntryCost)) return overBudget();
      // A later duplicate key replaces the earlier value.
      Value& slot = entries[*key.Str()];
      slot = Value();
      if (auto st = value(off, depth, slot); !st) return st;
    }
  }

  std::string_view buf_;
  b::Allowance& allow_;
};

}  // namespace

b::Result<Value> Decode(std::string_view data) {
  b::Allowance unlimited;
  return Decode(data, unlimited);
}

b::Result<Value> Decode(std::string_view data, b::Allowance& allow) {
  Decoder d(data, allow);
  size_t off = 0;
  Value v;
  if (auto st = d.value(off, 0, v); !st) return b::Fail(st.error());
  if (off < data.size()) return b::Failf("bencode: %d trailing bytes", static_cast<int64_t>(data.size() - off));
  return v;
}

}  // namespace quorl::bencode
