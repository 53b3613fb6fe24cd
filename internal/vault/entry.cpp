// Logins: their record form, the merge rule, the list's order and search.
#include <utf8proc.h>

#include <cstring>

#include "engine/json/json.h"
#include "internal/vault/internal.h"
#include "internal/vault/vault.h"

namespace brindlock::vault {

namespace b = quorl::base;
namespace json = quorl::json;

namespace internal {

namespace {

// Unicode White_Space, as a trim of user input understands it.
bool isSpace(int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes one code point at `p`; an invalid byte gives -1 and a length of 1.
int32_t decode(const uint8_t* p, size_t left, size_t* used) {
  utf8proc_int32_t cp = -1;
  utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
  if (n <= 0) {
    *used = 1;
    return -1;
  }
  *used = static_cast<size_t>(n);
  return cp;
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto p = reinterpret_cast<const uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    if (p[i] < 0x80) {
      char c = s[i++];
      out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
      continue;
    }
    size_t used;
    int32_t cp = decode(p + i, s.size() - i, &used);
    i += used;
    cp = cp < 0 ? 0xFFFD : utf8proc_tolower(cp);
    uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto p = reinterpret_cast<const uint8_t*>(s.data());
  size_t first = s.size(), end = 0, i = 0;
  while (i < s.size()) {
    size_t used;
    int32_t cp = decode(p + i, s.size() - i, &used);
    if (!isSpace(cp)) {
      if (first == s.size()) first = i;
      end = i + used;
    }
    i += used;
  }
  return first == s.size() ? std::string_view() : s.substr(first, end - first);
}

b::Status getInt64(const json::Value& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return b::Ok();
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > uint64_t(INT64_MAX)) return b::Failf("%q is out of range", std::string_view(key));
    out = int64_t(it->get<uint64_t>());
    return b::Ok();
  }
  if (!it->is_number_integer()) return b::Failf("%q is not a whole number", std::string_view(key));
  out = it->get<int64_t>();
  return b::Ok();
}

b::Status getBool(const json::Value& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return b::Ok();
  if (!it->is_boolean()) return b::Failf("%q is not true or false", std::string_view(key));
  out = it->get<bool>();
  return b::Ok();
}

void wipeJSON(json::Value& v) {
  if (v.is_string()) {
    Wipe(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    for (auto& item : v) wipeJSON(item);
  }
}

}  // namespace internal

std::chrono::system_clock::time_point Entry::ModifiedTime() const {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(Modified));
}

bool Entry::Matches(std::string_view query) const {
  std::string q = SearchQuery(query);
  if (q.empty()) return true;
  return SearchText(*this).find(q) != std::string::npos;
}

std::string SearchQuery(std::string_view query) { return internal::lower(internal::trimSpace(query)); }

std::string SearchText(const Entry& e) {
  // Lower-cased text is valid UTF-8, which never holds the byte 0xFF: with
  // it between the fields no query can match across two of them.
  std::string out;
  out.reserve(e.Title.size() + e.Username.size() + e.URL.size() + 2);
  out += internal::lower(e.Title);
  out += '\xff';
  out += internal::lower(e.Username);
  out += '\xff';
  out += internal::lower(e.URL);
  return out;
}

Entry EntryView::Copy() const {
  return Entry{.ID = std::string(ID),
               .Title = std::string(Title),
               .Username = std::string(Username),
               .Password = std::string(Password),
               .URL = std::string(URL),
               .Notes = std::string(Notes),
               .Modified = Modified,
               .Device = std::string(Device),
               .Deleted = Deleted};
}

void WipeEntry(Entry& e) {
  for (std::string* s : {&e.ID, &e.Title, &e.Username, &e.Password, &e.URL, &e.Notes, &e.Device}) Wipe(*s);
}

std::string NewID() {
  uint8_t raw[16];
  internal::mustRand(raw);
  return b::HexEncode(std::span<const uint8_t>(raw, sizeof raw));
}

std::string EntryName(std::string_view id) {
  std::string name(kEntryPrefix);
  name.append(id);
  return name;
}

std::string MarshalEntry(const Entry& e) {
  // Built by hand into one buffer reserved up front, so the plaintext is
  // never copied into memory that is freed without being wiped. A quoted
  // text is at most six times its length plus its quotes.
  size_t need = 160;
  for (const std::string* s : {&e.ID, &e.Title, &e.Username, &e.Password, &e.URL, &e.Notes, &e.Device})
    need += 6 * s->size() + 2;
  std::string out;
  out.reserve(need);
  auto field = [&](std::string_view key, const std::string& value) {
    out += out.empty() ? "{\"" : ",\"";
    out += key;
    out += "\":";
    std::string q = json::QuoteString(value);
    out += q;
    Wipe(q);
  };
  field("id", e.ID);
  field("title", e.Title);
  field("username", e.Username);
  field("password", e.Password);
  field("url", e.URL);
  field("notes", e.Notes);
  out += ",\"modified\":";
  out += std::to_string(e.Modified);
  field("device", e.Device);
  if (e.Deleted) out += ",\"deleted\":true";
  out += '}';
  return out;
}

namespace {

// The entry text as MarshalEntry writes it, read straight into the entry's
// fields: building nlohmann's tree costs an allocation per key and value and
// was most of the opening of a large vault, and it leaves the plaintext in
// lexer buffers it frees unwiped. It takes one flat object of texts, whole
// numbers, booleans and nulls; anything else (nesting, a key given twice, an
// escape in a key, a fraction or exponent, a long number, text that is not
// well-formed UTF-8, a byte order mark) it leaves to the general parser,
// which also words every error, so the two agree on every input this one
// accepts.
class DirectReader {
 public:
  explicit DirectReader(std::span<const uint8_t> data) : p_(data.data()), end_(data.data() + data.size()) {}

  bool Read(Entry& e) {
    space();
    if (!eat('{')) return false;
    space();
    if (eat('}')) return rest();
    unsigned seen = 0;
    for (;;) {
      std::string_view key;
      if (!plainKey(key)) return false;
      space();
      if (!eat(':')) return false;
      space();
      if (!value(e, key, seen)) return false;
      space();
      if (eat(',')) {
        space();
        continue;
      }
      if (eat('}')) return rest();
      return false;
    }
  }

 private:
  bool eat(char c) {
    if (p_ == end_ || *p_ != uint8_t(c)) return false;
    ++p_;
    return true;
  }
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool rest() {
    space();
    return p_ == end_;
  }
  bool literal(std::string_view word) {
    if (size_t(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // The length of one well-formed UTF-8 sequence at `p` (RFC 3629), 0 if none.
  static size_t utf8(const uint8_t* p, const uint8_t* end) {
    const size_t left = size_t(end - p);
    const uint8_t c = p[0];
    auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return i < left && p[i] >= lo && p[i] <= hi; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // A key without escapes, as the bytes between its quotes.
  bool plainKey(std::string_view& key) {
    if (!eat('"')) return false;
    const uint8_t* from = p_;
    while (p_ != end_ && *p_ != '"') {
      if (*p_ < 0x20 || *p_ == '\\') return false;
      if (*p_ < 0x80) {
        ++p_;
      } else if (size_t n = utf8(p_, end_)) {
        p_ += n;
      } else {
        return false;
      }
    }
    if (p_ == end_) return false;
    key = std::string_view(reinterpret_cast<const char*>(from), size_t(p_ - from));
    ++p_;
    return true;
  }

  static int hex(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex(p_[i]);
      if (d < 0) return false;
      v = v << 4 | uint32_t(d);
    }
    p_ += 4;
    return true;
  }

  // A text value, decoded into `out` (null for one that is only checked).
  // The room is reserved up front, as a decoded text is never longer than
  // its quoted form: the plaintext is never copied into memory that is then
  // freed without being wiped.
  bool text(std::string* out) {
    if (!eat('"')) return false;
    const uint8_t* from = p_;
    const uint8_t* q = p_;
    while (q != end_ && *q != '"') q += (*q == '\\' && q + 1 != end_) ? 2 : 1;
    if (q == end_) return false;
    if (out) out->reserve(size_t(q - from));
    auto put = [&](const uint8_t* s, size_t n) {
      if (out) out->append(reinterpret_cast<const char*>(s), n);
    };
    while (*p_ != '"') {
      const uint8_t c = *p_;
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        const uint8_t* run = p_;
        while (*p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
        put(run, size_t(p_ - run));
        continue;
      }
      if (c >= 0x80) {
        size_t n = utf8(p_, end_);
        if (n == 0) return false;
        put(p_, n);
        p_ += n;
        continue;
      }
      ++p_;  // the backslash; the scan above saw the byte after it
      const uint8_t esc = *p_++;
      char simple = 0;
      switch (esc) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return false;
      }
      if (simple) {
        if (out) out->push_back(simple);
        continue;
      }
      uint32_t cp;
      if (!hex4(cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t lo;
        if (!literal("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      uint8_t buf[4];
      size_t n;
      if (cp < 0x80) {
        buf[0] = uint8_t(cp);
        n = 1;
      } else if (cp < 0x800) {
        buf[0] = uint8_t(0xC0 | cp >> 6);
        buf[1] = uint8_t(0x80 | (cp & 0x3F));
        n = 2;
      } else if (cp < 0x10000) {
        buf[0] = uint8_t(0xE0 | cp >> 12);
        buf[1] = uint8_t(0x80 | (cp >> 6 & 0x3F));
        buf[2] = uint8_t(0x80 | (cp & 0x3F));
        n = 3;
      } else {
        buf[0] = uint8_t(0xF0 | cp >> 18);
        buf[1] = uint8_t(0x80 | (cp >> 12 & 0x3F));
        buf[2] = uint8_t(0x80 | (cp >> 6 & 0x3F));
        buf[3] = uint8_t(0x80 | (cp & 0x3F));
        n = 4;
      }
      put(buf, n);
    }
    ++p_;
    return true;
  }

  // A whole number of at most 18 digits, which every int64_t reading of it
  // holds exactly.
  bool whole(int64_t& out) {
    const bool neg = eat('-');
    const uint8_t* from = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const size_t n = size_t(p_ - from);
    if (n == 0 || n > 18 || (n > 1 && *from == '0')) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    int64_t v = 0;
    for (const uint8_t* d = from; d != p_; ++d) v = v * 10 + (*d - '0');
    out = neg ? -v : v;
    return true;
  }

  bool value(Entry& e, std::string_view key, unsigned& seen) {
    static constexpr std::string_view kTexts[] = {"id", "title", "username", "password", "url", "notes", "device"};
    std::string* texts[] = {&e.ID, &e.Title, &e.Username, &e.Password, &e.URL, &e.Notes, &e.Device};
    int slot = -1;
    for (int i = 0; i < 7; ++i)
      if (key == kTexts[i]) slot = i;
    if (slot < 0 && key == "modified") slot = 7;
    if (slot < 0 && key == "deleted") slot = 8;
    if (slot >= 0) {
      if (seen & (1u << slot)) return false;
      seen |= 1u << slot;
    }
    if (literal("null")) return true;
    if (slot >= 0 && slot < 7) return text(texts[slot]);
    if (slot == 7) return whole(e.Modified);
    if (slot == 8) {
      if (literal("true")) {
        e.Deleted = true;
        return true;
      }
      return literal("false");
    }
    // A key the entry does not know: checked, then dropped.
    if (p_ == end_) return false;
    if (*p_ == '"') return text(nullptr);
    if (literal("true") || literal("false")) return true;
    int64_t ignored;
    return whole(ignored);
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

b::Result<Entry> ParseEntry(std::span<const uint8_t> data) {
  {
    Entry e;
    if (DirectReader(data).Read(e)) return e;
    WipeEntry(e);
  }
  auto v = json::Parse(b::AsText(data));
  if (!v) return b::Fail(v.error());
  struct Wiper {
    json::Value& v;
    ~Wiper() { internal::wipeJSON(v); }
  } wiper{*v};
  if (!v->is_object()) return b::Failf("an entry is not a JSON object");
  Entry e;
  b::Status st;
  for (auto [key, out] : {std::pair{"id", &e.ID}, {"title", &e.Title}, {"username", &e.Username},
                          {"password", &e.Password}, {"url", &e.URL}, {"notes", &e.Notes}, {"device", &e.Device}}) {
    if (!(st = internal::getString(*v, key, *out))) {
      WipeEntry(e);
      return b::Fail(st.error());
    }
  }
  if (!(st = internal::getInt64(*v, "modified", e.Modified)) || !(st = internal::getBool(*v, "deleted", e.Deleted))) {
    WipeEntry(e);
    return b::Fail(st.error());
  }
  return e;
}

bool Newer(const Entry& a, const Entry& b) {
  if (a.Modified != b.Modified) return a.Modified > b.Modified;
  return a.Device > b.Device;  // std::string compares bytes as unsigned char
}

}  // namespace brindlock::vault
