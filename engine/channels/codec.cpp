// The message's JSON forms: wire batches, stored documents and their
// reading back.
#include <cmath>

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

Ordered toJSON(const Message& m) {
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
      if (!a.Data.empty()) x["data"] = a.Data;
      if (!a.Path.empty()) x["path"] = a.Path;
      list.push_back(std::move(x));
    }
    o["attachments"] = std::move(list);
  }
  return o;
}

namespace {
// Texts a caller gave may hold invalid UTF-8; it becomes U+FFFD rather than
// an exception.
std::string dumpSafe(const Ordered& o) { return o.dump(-1, ' ', false, Ordered::error_handler_t::replace); }
}  // namespace

// A message's shape is fixed and shallow (its body is text), so its own
// text always reads back.
Value toDoc(const Message& m) { return json::ParseOrDiscarded(dumpSafe(toJSON(m))); }

namespace {

// Field readers: absent and null leave the field as it is; a value of
// another type fails the message.
template <class J>
bool readText(const J& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->template get<std::string>();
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
std::optional<Attachment> attachmentOf(const J& v) {
  if (!v.is_object()) return std::nullopt;
  Attachment a;
  if (!readText(v, "name", a.Name) || !readText(v, "type", a.Type) || !readInt(v, "size", a.Size) ||
      !readText(v, "sha256", a.SHA256) || !readText(v, "data", a.Data) || !readText(v, "path", a.Path))
    return std::nullopt;
  return a;
}

// Wire texts keep the body's member order (Ordered); stored documents come
// back in the store's canonical order (Value).
template <class J>
std::optional<Message> messageOf(const J& v) {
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
    for (const auto& x : *it) {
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

std::string EncodeMessages(const std::vector<Message>& msgs) {
  Ordered list = Ordered::array();
  for (const auto& m : msgs) list.push_back(toJSON(m));
  return dumpSafe(list);
}

b::Result<std::vector<Message>> DecodeMessages(std::string_view text) {
  auto v = json::ParseOrdered(text);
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
