// Channel mail over the console: open and close a channel here, send a
// message with attachments to another node, long-poll for what arrived,
// fetch a kept attachment by its digest, and list the open channels with
// what is still queued. One handler answers every path under
// "/api/channel", misses included; the hub does the work and guards itself.
//
// An attachment came from another node and is served in the console's
// origin, so like a file's content it never runs as a page: nosniff,
// sandbox, and a download unless it is a raster image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "engine/channels/channels.h"
#include "engine/ui/services/services.h"

namespace quorl::ui {

namespace b = quorl::base;
namespace ch = quorl::channels;

namespace {

constexpr std::string_view kNoHub =
    "this node has no channels: they need the secure wire, and this library has no keys (or QUORL_WIRE_TLS=0)";
constexpr std::string_view kNoCall = "no such channel call";
// A message carries its attachments base64-encoded: the hub's whole
// allowance (16 MiB × 4 / 3) and 2 MiB for the rest of the message.
constexpr int64_t kSendLimit = ch::kMaxAttachmentBytes * 4 / 3 + (int64_t{2} << 20);
static_assert(kSendLimit == 24'466'773);
constexpr auto kWaitDefault = std::chrono::seconds(25);
constexpr auto kWaitMost = std::chrono::seconds(300);

void errorOK(Call& c, const std::string& text) { c.JSON(200, json::Value{{"error", text}}); }

// A list of node references: the non-empty trimmed strings of a JSON list,
// or the non-empty trimmed pieces of a comma-separated string.
std::vector<std::string> refList(const json::Value& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end()) return out;
  auto add = [&](std::string_view piece) {
    std::string t = TrimSpace(piece);
    if (!t.empty()) out.push_back(std::move(t));
  };
  if (it->is_array()) {
    for (const auto& e : *it)
      if (e.is_string()) add(e.get<std::string>());
  } else if (it->is_string()) {
    const std::string s = it->get<std::string>();
    size_t start = 0;
    while (start <= s.size()) {
      size_t comma = s.find(',', start);
      if (comma == std::string::npos) comma = s.size();
      add(std::string_view(s).substr(start, comma - start));
      start = comma + 1;
    }
  }
  return out;
}

json::Value openedJSON(const ch::Opened& o, bool collectNull) {
  json::Value v = json::Value::object();
  v["from"] = o.From;
  if (!o.CollectFrom.empty())
    v["collect_from"] = o.CollectFrom;
  else if (collectNull)
    v["collect_from"] = nullptr;
  return v;
}

// ------------------------------------------------------------ open, close

void openCall(Call& c, ch::Hub& hub) {
  const json::Value body = c.JSONBodyLoose();
  const std::string channel = StrField(body, "channel");
  if (auto st = hub.Open(channel, refList(body, "from"), refList(body, "collect_from")); !st)
    return errorOK(c, st.error().Message());
  const auto open = hub.Channels();
  auto it = open.find(channel);
  json::Value out = json::Value::object();
  out["ok"] = true;
  out["channel"] = channel;
  out["opened"] = it == open.end() ? json::Value::object() : openedJSON(it->second, false);
  c.JSON(200, out);
}

void closeCall(Call& c, ch::Hub& hub) {
  const json::Value body = c.JSONBodyLoose();
  hub.Close(StrField(body, "channel"));
  c.JSON(200, json::Value{{"ok", true}});
}

// ------------------------------------------------------------------ send

// The client's attachment records; "path" is never taken from a client.
// Their texts are moved out of `list`: an attachment's base64 is most of
// the message, and a copy of it cost as much as its SHA-256.
b::Result<std::vector<ch::Attachment>> attachmentsOf(json::Value& list) {
  if (!list.is_array()) return b::Failf("want a list, not %s", list.type_name());
  std::vector<ch::Attachment> out;
  for (size_t i = 0; i < list.size(); ++i) {
    json::Value& e = list[i];
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return b::Failf("[%d]: want an object, not %s", i, e.type_name());
    ch::Attachment a;
    const std::pair<const char*, std::string*> texts[] = {
        {"name", &a.Name}, {"type", &a.Type}, {"sha256", &a.SHA256}, {"data", &a.Data}};
    for (const auto& [key, field] : texts) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return b::Failf("[%d].%s: want a text, not %s", i, key, it->type_name());
      *field = std::move(it->get_ref<std::string&>());
    }
    if (auto it = e.find("size"); it != e.end() && !it->is_null()) {
      if (!it->is_number_integer()) return b::Failf("[%d].size: want a whole number, not %s", i, it->type_name());
      a.Size = it->get<int64_t>();
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The body as DecodeJSONBody reads it, with the same answers, its
// attachments' base64 passed around the JSON library's reading a character
// at a time (the most of a large message's time here otherwise).
b::Result<json::Value> sendBody(std::string&& text) {
  if (text.empty()) return json::Value::object();
  auto v = ch::ParseLongStrings(std::move(text));
  if (!v && b::Is(v.error(), json::ErrTooDeep)) return b::Failf("invalid JSON body: %w", v.error());
  if (!v || !v->is_object()) return b::Failf("invalid JSON body (or larger than the %d-byte limit)", kSendLimit);
  return std::move(*v);
}

void sendCall(Call& c, ch::Hub& hub) {
  constexpr std::string_view notJSON = "the message is not JSON, or is larger than a message may be: ";
  bool cut = false;
  auto text = c.Req.ReadBody(kSendLimit, cut);
  if (!text) return errorOK(c, std::string(notJSON) + text.error().Message());
  if (!text->empty() && !IsJSONType(c.Req.Get("content-type")))
    return c.Error(415, "a JSON body needs Content-Type: application/json");
  auto body = cut ? b::Result<json::Value>(b::Failf("invalid JSON body (or larger than the %d-byte limit)", kSendLimit))
                  : sendBody(std::move(*text));
  if (!body) return errorOK(c, std::string(notJSON) + body.error().Message());

  std::vector<ch::Attachment> atts;
  if (auto it = body->find("attachments"); it != body->end() && !it->is_null()) {
    auto got = attachmentsOf(*it);
    if (!got) return errorOK(c, "attachments: a list of {name, type, data}, data in base64: " + got.error().Message());
    atts = std::move(*got);
  }
  std::string msgBody = "null";
  if (auto it = body->find("body"); it != body->end())
    if (auto t = json::Write(*it)) msgBody = std::move(*t);
  auto m = hub.Send(StrField(*body, "channel"), StrField(*body, "to"), msgBody, StrField(*body, "thread"),
                    StrField(*body, "in_reply_to"), StrField(*body, "id"), std::move(atts));
  if (!m) return errorOK(c, m.error().Message());
  json::Value kept = json::Value::array();
  for (const auto& a : m->Attachments)
    kept.push_back({{"name", a.Name}, {"type", a.Type}, {"size", a.Size}, {"sha256", a.SHA256}});
  json::Value out = json::Value::object();
  out["id"] = m->ID;
  out["seq"] = m->Seq;
  out["to"] = m->To;
  out["status"] = m->Status;
  out["attachments"] = std::move(kept);
  c.JSON(200, out);
}

// ------------------------------------------------------------------ wait

// A decimal int64 with an optional sign and nothing else; none otherwise.
std::optional<int64_t> wholeNumber(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A duration written as numbers with units ("90s", "1m30s", "250ms",
// "1.5h", "-2s"); none when it does not read.
std::optional<std::chrono::nanoseconds> durationText(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  static const std::pair<std::string_view, double> units[] = {
      {"ns", 1}, {"us", 1e3}, {"\u00b5s", 1e3}, {"\u03bcs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0 || s.substr(0, i) == ".") return std::nullopt;
    double num = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + i, num);
    if (ec != std::errc() || end != s.data() + i) return std::nullopt;
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    const std::string_view unit = s.substr(0, u);
    bool found = false;
    for (const auto& [name, scale] : units)
      if (unit == name) {
        total += num * scale;
        found = true;
      }
    if (!found) return std::nullopt;
    s.remove_prefix(u);
  }
  if (!(total < 9.2e18)) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
}

base::Duration waitTime(const Call& c) {
  if (!c.HasQuery("timeout")) return kWaitDefault;
  const std::string t = c.Query("timeout");
  std::chrono::nanoseconds d;
  if (auto secs = wholeNumber(t)) {
    if (*secs < 0 || *secs > kWaitMost.count()) return kWaitDefault;
    d = std::chrono::seconds(*secs);
  } else if (auto dur = durationText(t)) {
    d = *dur;
  } else {
    return kWaitDefault;
  }
  if (d < std::chrono::nanoseconds(0) || d > kWaitMost) return kWaitDefault;
  return std::chrono::duration_cast<base::Duration>(d);
}

// A long poll that holds no thread while it waits: the route looks, and
// with nothing there parks the request until the inbox may have moved (or
// its time is up), then looks again.
void waitCall(Call& c, const std::shared_ptr<ch::Hub>& hub) {
  const int64_t after = wholeNumber(c.Query("after")).value_or(0);
  const base::SteadyTime deadline = c.WaitDeadline(waitTime(c));
  const uint64_t seen = hub->InSignal();
  auto got = hub->Wait(c.Ctx(), c.Query("channel"), after, base::Duration::zero());
  if (!got) return errorOK(c, got.error().Message());
  if (got->Msgs.empty() && after >= 0 && std::chrono::steady_clock::now() < deadline && !c.Ctx().Done() &&
      !hub->Stopped())
    c.Park(deadline, [hub, seen](std::function<void()> wake) { return hub->WatchIn(seen, std::move(wake)); });
  json::Value msgs = json::Value::array();
  if (!got->Msgs.empty())
    if (auto v = json::Parse(ch::EncodeMessages(got->Msgs)); v && v->is_array()) msgs = std::move(*v);
  json::Value out = json::Value::object();
  out["messages"] = std::move(msgs);
  out["cursor"] = got->Cursor;
  c.JSON(200, out);
}

// -------------------------------------------------------------- listing

void listCall(Call& c, ch::Hub& hub) {
  json::Value chans = json::Value::object();
  for (const auto& [name, opened] : hub.Channels()) {
    json::Value e = openedJSON(opened, true);
    json::Value queued = json::Value::object();
    for (const auto& [to, msgs] : hub.Queued(name)) queued[to] = msgs.size();
    e["queued"] = std::move(queued);
    e["inbox"] = hub.Inbox(name);
    e["outbox"] = hub.Outbox(name);
    chans[name] = std::move(e);
  }
  json::Value out = json::Value::object();
  out["node"] = c.Srv.Repo->Config.NodeID;
  out["name"] = c.Srv.Repo->Config.NodeName;
  out["channels"] = std::move(chans);
  c.JSON(200, out);
}

// ---------------------------------------------------------- attachments

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

void fileCall(Call& c, ch::Hub& hub) {
  const std::string digest = c.Query("sha256");
  const std::string path = lowerHex64(digest) ? hub.FindFile(digest) : std::string();
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return c.Error(404, "this node holds no attachment with that sha256");
  const std::string name = std::filesystem::path(path).filename().string();
  const std::string type = ch::TypeFor(name);
  const bool raster = type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp";
  c.Rep.Header.emplace("x-content-type-options", "nosniff");
  c.Rep.Header.emplace("content-security-policy", "sandbox");
  c.Rep.Header.emplace("last-modified", HTTPDate(st.st_mtime));
  c.Rep.Header.emplace("accept-ranges", "bytes");
  if (auto ims = ParseHTTPDate(c.Req.Get("if-modified-since")); ims && st.st_mtime <= *ims) {
    (void)c.Rep.Send(304, "");
    return;
  }
  const int64_t size = st.st_size;
  bool bad = false;
  std::optional<ByteRange> range;
  if (const std::string h = c.Req.Get("range"); !h.empty()) {
    bool fresh = true;
    if (const std::string ir = c.Req.Get("if-range"); !ir.empty()) {
      auto t = ParseHTTPDate(ir);
      fresh = t && st.st_mtime <= *t;
    }
    if (fresh) range = ParseByteRange(h, size, bad);
  }
  if (bad) {
    c.Rep.Header.emplace("content-range", b::Sprintf("bytes */%d", size));
    return c.Error(416, "invalid range: failed to overlap");
  }
  c.Rep.Header.emplace("content-type", type);
  if (!raster) c.Rep.Header.emplace("content-disposition", "attachment; filename=\"" + name + "\"");
  int64_t first = 0, count = size;
  if (range) {
    first = range->first;
    count = range->last - range->first + 1;
    c.Rep.Header.emplace("content-range", b::Sprintf("bytes %d-%d/%d", range->first, range->last, size));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return c.Error(500, b::SysError("open", path, errno).Message());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A file cut short leaves the reply unfinished: the client sees a
  // broken download, never a wrong one.
  (void)c.Rep.SendFile(range ? 206 : 200, fd, first, count);
}

}  // namespace

void channelRoute(Call& c) {
  const std::shared_ptr<ch::Hub> hub = c.Srv.Channels;
  if (!hub) return errorOK(c, std::string(kNoHub));
  const std::string& p = c.Path;
  if (c.POST()) {
    if (p == "/api/channel/open") return openCall(c, *hub);
    if (p == "/api/channel/close") return closeCall(c, *hub);
    if (p == "/api/channel/send") return sendCall(c, *hub);
  } else if (c.GET()) {
    if (p == "/api/channel/file") return fileCall(c, *hub);
    if (p == "/api/channel/wait") return waitCall(c, hub);
    if (p == "/api/channels") return listCall(c, *hub);
  }
  c.Error(404, kNoCall);
}

}  // namespace quorl::ui
