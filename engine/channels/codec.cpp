// The message's JSON forms: wire batches, stored documents and their
// reading back.
#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>

#include "engine/channels/internal.h"

namespace quorl::channels {

namespace b = quorl::base;
using json::Ordered;
using json::Value;

bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {

// The message as toJSON makes it, an attachment's data written as
// `dataOf` makes it of the bytes' base64.
template <class DataFn>
Ordered toJSONWith(const Message& m, DataFn dataOf) {
  Ordered o = Ordered::object();
  o["_id"] = m.ID;
  o["channel"] = m.Channel;
  o["from"] = m.From;
  if (!m.FromName.empty()) o["from_name"] = m.FromName;
  o["to"] = m.To;
  if (!m.Thread.empty()) o["thread"] = m.Thread;
  if (!m.InReplyTo.empty()) o["in_reply_to"] = m.InReplyTo;
  auto body = json::ParseOrdered(m.Body.empty() ? "null" : m.Body);
  o["body"] = body ? *body : Ordered();
  o["ts"] = m.TS;
  if (m.Seq) o["seq"] = m.Seq;
  if (m.RSeq) o["rseq"] = m.RSeq;
  if (!m.Status.empty()) o["status"] = m.Status;
  if (!m.Attachments.empty()) {
    Ordered list = Ordered::array();
    for (const auto& a : m.Attachments) {
      Ordered x = Ordered::object();
      if (!a.Name.empty()) x["name"] = a.Name;
      if (!a.Type.empty()) x["type"] = a.Type;
      x["size"] = a.Size;
      x["sha256"] = a.SHA256;
      if (!a.Data.empty()) x["data"] = dataOf(a.Data);
      if (!a.Path.empty()) x["path"] = a.Path;
      list.push_back(std::move(x));
    }
    o["attachments"] = std::move(list);
  }
  return o;
}

}  // namespace

Ordered toJSON(const Message& m) {
  return toJSONWith(m, [](const std::string& data) { return Ordered(data); });
}

namespace {
// Texts a caller gave may hold invalid UTF-8; it becomes U+FFFD rather than
// an exception.
std::string dumpSafe(const Ordered& o) { return o.dump(-1, ' ', false, Ordered::error_handler_t::replace); }
}  // namespace

// A message's shape is fixed and shallow (its body is text), so its own
// text always reads back.
Value toDoc(const Message& m) { return json::ParseOrDiscarded(dumpSafe(toJSON(m))); }

int64_t storedBytes(const Message& m) {
  // The document as the inbox keeps it, without the attachments' wire data
  // (their bytes go to files of their own), then those bytes.
  Message bare;
  bare.ID = m.ID, bare.Channel = m.Channel, bare.From = m.From, bare.FromName = m.FromName, bare.To = m.To;
  bare.Thread = m.Thread, bare.InReplyTo = m.InReplyTo, bare.TS = m.TS, bare.Seq = m.Seq;
  bare.RSeq = INT64_MAX;  // the receive number the inbox gives it, at its longest
  int64_t n = int64_t(dumpSafe(toJSON(bare)).size()) + int64_t(m.Body.size());
  for (const auto& a : m.Attachments) {
    Attachment kept = a;
    kept.Data.clear();
    kept.Path = std::string(kPathAllowance, 'p');
    bare.Attachments.assign(1, std::move(kept));
    n += int64_t(dumpSafe(toJSON(bare)).size()) - int64_t(dumpSafe(toJSON(Message{})).size());
    n += std::max<int64_t>({a.Size, int64_t(a.Data.size()) / 4 * 3, 0});
  }
  return n;
}


namespace {

// Field readers: absent and null leave the field as it is; a value of
// another type fails the message. A text is moved out of a value the
// caller lets go (an attachment's data is megabytes).
template <class J>
bool readText(J& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  if constexpr (std::is_const_v<J>)
    out = it->template get<std::string>();
  else
    out = std::move(it->template get_ref<std::string&>());
  return true;
}

// Numbers come back from the document store as doubles; any whole-range
// number is taken, its fraction dropped.
template <class J>
bool readInt(const J& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    out = it->template get<int64_t>();
    return !it->is_number_unsigned() || it->template get<uint64_t>() <= uint64_t(INT64_MAX);
  }
  if (!it->is_number_float()) return false;
  const double d = it->template get<double>();
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return false;
  out = static_cast<int64_t>(d);
  return true;
}

template <class J>
std::optional<Attachment> attachmentOf(J& v) {
  if (!v.is_object()) return std::nullopt;
  Attachment a;
  if (!readText(v, "name", a.Name) || !readText(v, "type", a.Type) || !readInt(v, "size", a.Size) ||
      !readText(v, "sha256", a.SHA256) || !readText(v, "data", a.Data) || !readText(v, "path", a.Path))
    return std::nullopt;
  return a;
}

// Wire texts keep the body's member order (Ordered); stored documents come
// back in the store's canonical order (Value). A value that is not const
// is left with its texts moved out.
template <class J>
std::optional<Message> messageOf(J& v) {
  if (!v.is_object()) return std::nullopt;
  Message m;
  if (!readText(v, "_id", m.ID) || !readText(v, "channel", m.Channel) || !readText(v, "from", m.From) ||
      !readText(v, "from_name", m.FromName) || !readText(v, "to", m.To) || !readText(v, "thread", m.Thread) ||
      !readText(v, "in_reply_to", m.InReplyTo) || !readInt(v, "ts", m.TS) || !readInt(v, "seq", m.Seq) ||
      !readInt(v, "rseq", m.RSeq) || !readText(v, "status", m.Status))
    return std::nullopt;
  if (m.ID.empty()) return std::nullopt;
  if (auto it = v.find("body"); it != v.end()) m.Body = it->dump();
  if (auto it = v.find("attachments"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (auto& x : *it) {
      auto a = attachmentOf(x);
      if (!a) return std::nullopt;
      m.Attachments.push_back(std::move(*a));
    }
  }
  return m;
}

}  // namespace

std::optional<Message> fromJSON(const Value& v) { return messageOf(v); }

std::vector<Message> fromDocs(const std::vector<std::string>& texts) {
  std::vector<Message> out;
  for (const auto& t : texts) {
    auto v = json::Parse(t);
    if (!v) continue;
    if (auto m = fromJSON(*v)) out.push_back(std::move(*m));
  }
  return out;
}

namespace {

// An attachment's data is base64 of up to 16 MiB, and the JSON library
// writes and reads a string a character at a time (escaping, checking
// UTF-8), several times slower than the wire that carries it. A long string
// of plain characters (printable ASCII, no quote or backslash) is its own
// JSON text, so it is passed around the library: written as a stand-in that
// is then replaced, and cut out of a text read before the parse and put
// back after it. The stand-in holds a random key of this call, so no text
// from a peer can name one.
constexpr size_t kLongString = 4096;

// Without a branch per character, so that the compiler makes it a vector
// loop: it reads 16 MiB per attachment.
bool plain(std::string_view s) {
  unsigned char bad = 0;
  for (const unsigned char c : s)
    bad |= static_cast<unsigned char>(static_cast<unsigned char>(c - 0x20) > 0x5e) | (c == '"') | (c == '\\');
  return bad == 0;
}

struct StandIns {
  std::string key = "\x01" + b::RandomHex(16) + ":";
  std::string make(size_t i) const { return key + std::to_string(i); }
  // The index a string stands in for, if it is one.
  std::optional<size_t> index(std::string_view s) const {
    if (!s.starts_with(key)) return std::nullopt;
    size_t i = 0;
    const auto digits = s.substr(key.size());
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      i = i * 10 + size_t(c - '0');
    }
    return i;
  }
};

// The text with every long plain string value cut out, a stand-in in its
// place, and the strings cut; none when the text ends inside a string (the
// parse of the whole text then says what is wrong).
std::optional<std::pair<std::string, std::vector<std::string_view>>> cutLong(std::string_view in,
                                                                           const StandIns& ins) {
  std::string out;
  std::vector<std::string_view> cut;
  size_t copied = 0, at = 0;
  for (;;) {
    const size_t open = in.find('"', at);
    if (open == std::string_view::npos) break;
    // The closing quote: the first one not escaped by an odd run of
    // backslashes.
    size_t close = open;
    for (;;) {
      close = in.find('"', close + 1);
      if (close == std::string_view::npos) return std::nullopt;
      size_t slashes = 0;
      while (in[close - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
    }
    at = close + 1;
    const std::string_view body = in.substr(open + 1, close - open - 1);
    if (body.size() < kLongString || !plain(body)) continue;
    size_t next = at;
    while (next < in.size() && (in[next] == ' ' || in[next] == '\t' || in[next] == '\n' || in[next] == '\r')) ++next;
    if (next < in.size() && in[next] == ':') continue;  // a key
    out.append(in.substr(copied, open - copied));
    out += Ordered(ins.make(cut.size())).dump();
    cut.push_back(body);
    copied = at;
  }
  out.append(in.substr(copied));
  return std::pair{std::move(out), std::move(cut)};
}

// Puts the cut strings back in place of their stand-ins. With `whole`, the
// text the strings were cut from, which the caller lets go, the longest
// takes its buffer once every other is copied out of it.
template <class J>
void putBack(J& root, const StandIns& ins, const std::vector<std::string_view>& cut, std::string* whole = nullptr) {
  size_t longest = cut.size();
  if (whole)
    for (size_t i = 0; i < cut.size(); ++i)
      if (longest == cut.size() || cut[i].size() > cut[longest].size()) longest = i;
  J* taker = nullptr;
  std::vector<J*> todo{&root};
  while (!todo.empty()) {
    J* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      auto i = ins.index(v->template get_ref<const std::string&>());
      if (!i || *i >= cut.size()) continue;
      if (*i == longest && !taker)
        taker = v;
      else
        *v = std::string(cut[*i]);
    } else if (v->is_structured()) {
      for (auto& x : *v) todo.push_back(&x);
    }
  }
  if (!taker) return;
  const size_t from = size_t(cut[longest].data() - whole->data()), n = cut[longest].size();
  std::string bytes = std::move(*whole);
  bytes.resize(from + n);
  bytes.erase(0, from);
  *taker = std::move(bytes);
}

}  // namespace

std::string EncodeMessages(const std::vector<Message>& msgs) {
  const StandIns ins;
  std::vector<const std::string*> long_;
  Ordered list = Ordered::array();
  for (const auto& m : msgs)
    list.push_back(toJSONWith(m, [&](const std::string& data) {
      if (data.size() < kLongString || !plain(data)) return Ordered(data);
      long_.push_back(&data);
      return Ordered(ins.make(long_.size() - 1));
    }));
  std::string text = dumpSafe(list);
  if (long_.empty()) return text;
  std::string out;
  size_t bytes = text.size();
  for (const auto* d : long_) bytes += d->size();
  out.reserve(bytes);
  size_t copied = 0;
  for (size_t i = 0; i < long_.size(); ++i) {
    const std::string stand = Ordered(ins.make(i)).dump();
    const size_t at = text.find(stand, copied);
    out.append(text, copied, at - copied);
    out += '"';
    out += *long_[i];
    out += '"';
    copied = at + stand.size();
  }
  out.append(text, copied);
  return out;
}

namespace {

b::Result<json::Value> parseLong(std::string_view text, std::string* whole) {
  const StandIns ins;
  auto cut = cutLong(text, ins);
  const bool any = cut && !cut->second.empty();
  auto v = json::Parse(any ? std::string_view(cut->first) : text);
  if (!v) return b::Fail(v.error());
  if (any) putBack(*v, ins, cut->second, whole);
  return std::move(*v);
}

}  // namespace

b::Result<json::Value> ParseLongStrings(std::string_view text) { return parseLong(text, nullptr); }

b::Result<json::Value> ParseLongStrings(std::string&& text) { return parseLong(text, &text); }

b::Result<std::vector<Message>> DecodeMessages(std::string_view text) {
  const StandIns ins;
  auto cut = cutLong(text, ins);
  const bool any = cut && !cut->second.empty();
  auto v = json::ParseOrdered(any ? std::string_view(cut->first) : text);
  if (v && any) putBack(*v, ins, cut->second);
  if (!v) return b::Failf("messages are not a JSON array: %v", v.error());
  if (!v->is_array()) return b::Failf("messages are not a JSON array: %v", b::Errorf("found %s", v->type_name()));
  std::vector<Message> out;
  for (size_t i = 0; i < v->size(); ++i) {
    auto m = messageOf((*v)[i]);
    if (!m) return b::Failf("messages are not a JSON array: %v", b::Errorf("element %d is not a message", i));
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace quorl::channels
