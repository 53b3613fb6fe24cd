#include "engine/json/json.h"
#include "engine/json/append.h"

#include <array>
#include <charconv>
#include <cmath>

namespace quorl::json {

namespace {

// Raw JSON rides in nlohmann's binary type under this subtype.
constexpr std::uint64_t kRawSubtype = 0x4A53;

void appendHex4(std::string& out, unsigned v) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int s = 12; s >= 0; s -= 4) out += hex[(v >> s) & 15];
}

template <class I>
void appendInt(std::string& out, I v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Whether a byte may be copied into a string literal as it is: bit 0
// without the HTML escapes, bit 1 with them. A table, since long listings
// ask it of every byte they write.
constexpr std::array<uint8_t, 256> kPlain = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    if (c == '"' || c == '\\') continue;
    t[size_t(c)] = (c == '<' || c == '>' || c == '&') ? 1 : 3;
  }
  return t;
}();

template <class J>
class Writer {
 public:
  explicit Writer(const Style& s) : style_(s) {}

  base::Status Emit(const J& v, int depth) {
    using T = nlohmann::detail::value_t;
    switch (v.type()) {
      case T::null: out_ += "null"; return {};
      case T::boolean: out_ += v.template get<bool>() ? "true" : "false"; return {};
      case T::number_integer: appendInt(out_, v.template get<std::int64_t>()); return {};
      case T::number_unsigned: appendInt(out_, v.template get<std::uint64_t>()); return {};
      case T::number_float: {
        double d = v.template get<double>();
        std::string n = FormatNumber(d);
        if (n.empty()) return base::Failf("json: unsupported value: %v", d);
        out_ += n;
        return {};
      }
      case T::string: AppendQuoted(out_, v.template get_ref<const std::string&>(), style_.escapeHTML); return {};
      case T::binary: {
        const auto& b = v.get_binary();
        if (!b.has_subtype() || b.subtype() != kRawSubtype) return base::Failf("json: cannot write binary data");
        out_.append(b.begin(), b.end());
        return {};
      }
      case T::array: {
        if (v.empty()) {
          out_ += "[]";
          return {};
        }
        out_ += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          if (auto st = Emit(item, depth + 1); !st) return st;
        }
        newline(depth);
        out_ += ']';
        return {};
      }
      case T::object: {
        if (v.empty()) {
          out_ += "{}";
          return {};
        }
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          AppendQuoted(out_, it.key(), style_.escapeHTML);
          out_ += style_.indent.empty() ? ":" : ": ";
          if (auto st = Emit(it.value(), depth + 1); !st) return st;
        }
        newline(depth);
        out_ += '}';
        return {};
      }
      case T::discarded: return base::Failf("json: cannot write a discarded value");
    }
    return {};
  }

  std::string Take() { return std::move(out_); }

 private:
  void newline(int depth) {
    if (style_.indent.empty()) return;
    out_ += '\n';
    for (int i = 0; i < depth; ++i) out_ += style_.indent;
  }
  const Style& style_;
  std::string out_;
};

template <class J>
J raw(std::string_view text) {
  return J::binary(typename J::binary_t::container_type(text.begin(), text.end()), kRawSubtype);
}

// Builds the document from the library's event parser, which lets the
// nesting be counted and the parse end at the first level too deep, before
// anything that walks the value by recursion sees it. With `exact`, a
// number that is not a 64-bit integer is kept as its text.
template <class J>
class Builder {
 public:
  explicit Builder(bool exact) : exact_(exact) {}

  bool null() { return put(J(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(J(v)) != nullptr; }
  bool number_integer(typename J::number_integer_t v) { return put(J(v)) != nullptr; }
  bool number_unsigned(typename J::number_unsigned_t v) { return put(J(v)) != nullptr; }
  bool number_float(typename J::number_float_t v, const typename J::string_t& text) {
    return put(exact_ ? raw<J>(text) : J(v)) != nullptr;
  }
  bool string(typename J::string_t& v) { return put(J(std::move(v))) != nullptr; }
  bool binary(typename J::binary_t& v) { return put(J::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) { return open(J::object()); }
  bool key(typename J::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    err_ = base::Errorf("json: %s", e.what());
    return false;
  }

  base::Result<J> Take() {
    if (err_) return base::Fail(err_);
    return std::move(root_);
  }

 private:
  J* put(J&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& in = *open_.back();
    if (in.is_array()) {
      in.push_back(std::move(v));
      return &in.back();
    }
    J& slot = in[key_];
    slot = std::move(v);
    return &slot;
  }
  bool open(J&& v) {
    if (open_.size() >= size_t(MaxDepth)) {
      err_ = detail::tooDeep();
      return false;
    }
    open_.push_back(put(std::move(v)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  const bool exact_;
  J root_;
  std::vector<J*> open_;  // the containers being filled, outermost first
  typename J::string_t key_;
  base::Error err_;
};

// Checks a document without building it: its syntax and its nesting.
class Checker : public nlohmann::json_sax<Value> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    err = base::Errorf("json: %s", e.what());
    return false;
  }
  base::Error err;

 private:
  bool open() {
    if (++depth_ > MaxDepth) {
      err = detail::tooDeep();
      return false;
    }
    return true;
  }
  int depth_ = 0;
};

template <class J>
base::Result<J> parse(std::string_view text, bool exact = false) {
  Builder<J> b(exact);
  if (!J::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true)) {
    auto r = b.Take();
    if (!r) return r;
    return base::Failf("json: invalid document");
  }
  return b.Take();
}


}  // namespace

const base::Error ErrTooDeep = base::Error::New("json: nested too deep");

base::Result<Value> Parse(std::string_view text) { return parse<Value>(text); }
base::Result<Ordered> ParseOrdered(std::string_view text) { return parse<Ordered>(text); }
base::Result<Ordered> ParseExact(std::string_view text) { return parse<Ordered>(text, true); }

namespace detail {
base::Error tooDeep() {
  return base::Error::Wrap(base::Sprintf("json: nested deeper than %d levels", int64_t(MaxDepth)), ErrTooDeep);
}
}  // namespace detail

Value ParseOrDiscarded(std::string_view text) {
  auto v = Parse(text);
  return v ? std::move(*v) : Value(Value::value_t::discarded);
}

base::Result<Value> ParseFiltered(std::string_view text, const Value::parser_callback_t& keep) {
  if (auto st = Check(text); !st) return base::Fail(st.error());
  Value v = Value::parse(text.begin(), text.end(), keep, false);
  if (v.is_discarded()) return base::Failf("json: invalid document");
  return v;
}

base::Status Check(std::string_view text) {
  Checker c;
  if (Value::sax_parse(text.begin(), text.end(), &c, nlohmann::json::input_format_t::json, true)) return {};
  if (c.err) return base::Fail(c.err);
  return base::Failf("json: invalid document");
}
Value Raw(std::string_view t) { return raw<Value>(t); }
Ordered RawOrdered(std::string_view t) { return raw<Ordered>(t); }

base::Result<std::string> Write(const Value& v, const Style& style) {
  Writer<Value> w(style);
  if (auto st = w.Emit(v, 0); !st) return base::Fail(st.error());
  return w.Take();
}
base::Result<std::string> Write(const Ordered& v, const Style& style) {
  Writer<Ordered> w(style);
  if (auto st = w.Emit(v, 0); !st) return base::Fail(st.error());
  return w.Take();
}
base::Result<std::string> WriteIndented(const Value& v) { return Write(v, Style{.indent = "  "}); }
base::Result<std::string> WriteIndented(const Ordered& v) { return Write(v, Style{.indent = "  "}); }

// The common text that needs no escape at all is copied in one piece.
void AppendQuoted(std::string& out, std::string_view s, bool escapeHTML) {
  const uint8_t mask = escapeHTML ? 2 : 1;
  size_t plain = 0;
  while (plain < s.size() && (kPlain[static_cast<unsigned char>(s[plain])] & mask)) ++plain;
  if (plain == s.size()) {
    out += '"';
    out.append(s);
    out += '"';
    return;
  }
  out += QuoteString(s, escapeHTML);
}

void AppendInt(std::string& out, int64_t v) { appendInt(out, v); }

std::string QuoteString(std::string_view s, bool escapeHTML) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) appendHex4(out, c);
          else out += static_cast<char>(c);
      }
      continue;
    }
    // Validate one multi-byte sequence; invalid bytes become U+FFFD.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t r = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      r = (r << 6) | (b & 0x3F);
    }
    static constexpr uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && r >= minFor[n] && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
    if (!ok) {
      out += "\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) appendHex4(out, r);
    else out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatNumber(double v) {
  if (!std::isfinite(v)) return {};
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (!exp) return base::FormatFloat(v, 'f', -1);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string out(buf, r.ptr);
  if (exp) {
    // Exponents print with as few digits as they need: 1e-07 becomes 1e-7.
    size_t e = out.find('e');
    size_t digits = e + 2;
    while (digits + 1 < out.size() && out[digits] == '0') out.erase(digits, 1);
  }
  return out;
}

}  // namespace quorl::json
