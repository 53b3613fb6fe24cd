// Logins: their record form, the merge rule, the list's order and search.
#include <utf8proc.h>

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

b::Result<Entry> ParseEntry(std::span<const uint8_t> data) {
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
