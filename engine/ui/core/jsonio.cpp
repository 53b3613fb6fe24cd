// JSON replies and bodies, the request helpers routes read through, and the
// console's small package values.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "engine/docstore/docstore.h"
#include "engine/ui/internal.h"
#include "engine/ui/ui.h"

namespace quorl::ui {

namespace b = quorl::base;

namespace {

// The cast to unsigned char matters: std::tolower has undefined behaviour for a negative char,
// which a byte above 0x7F can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Orders names as if both were lower case, so two spellings of a header name are equivalent keys
// and a lookup finds either.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// An absent header and one with an empty value both come back as an empty string.
std::string Request::Get(std::string_view name) const {
  auto it = Header.find(std::string(name));
  return it == Header.end() ? std::string() : it->second;
}

// Only the wanted name is lowered here; the stored names are compared as they are, so they have to
// be in lower case to be found.
std::string Answer::Header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : Headers)
    if (k == want) return v;
  return {};
}

// Parameters after the semicolon are ignored: "Application/JSON; charset=utf-8" passes. Without a
// semicolon, semi is npos and substr takes the whole text.
bool IsJSONType(std::string_view contentType) {
  const size_t semi = contentType.find(';');
  return lower(trim(contentType.substr(0, semi))) == "application/json";
}

// An empty body counts as {}, while a valid array, string or number is refused, so on success
// callers hold an object. Nesting that is too deep gets its own error, which JSONBodyLoose tells
// apart from merely malformed text.
base::Result<json::Value> DecodeJSONBody(std::string_view body, int64_t limit) {
  if (body.empty()) return json::Value::object();
  auto v = json::Parse(body);
  if (!v && b::Is(v.error(), json::ErrTooDeep)) return b::Failf("invalid JSON body: %w", v.error());
  if (!v || !v->is_object()) return b::Failf("invalid JSON body (or larger than the %d-byte limit)", limit);
  return std::move(*v);
}

namespace {

template <class V>
void sendJSONOf(Reply& rep, int status, const V& v) {
  auto text = json::Write(v);
  SendJSONText(rep, status, text ? *text : std::string());
}

}  // namespace

void SendJSONText(Reply& rep, int status, std::string_view text) {
  // Erasing first replaces any type the route had set; emplace alone would not overwrite it.
  rep.Header.erase("content-type");
  rep.Header.emplace("content-type", "application/json; charset=utf-8");
  (void)rep.Send(status, text);
}

void SendJSON(Reply& rep, int status, const json::Value& v) { sendJSONOf(rep, status, v); }
void SendJSON(Reply& rep, int status, const json::Ordered& v) { sendJSONOf(rep, status, v); }

Call::Call(Server& s, Request& req, Reply& rep, std::string path, std::multimap<std::string, std::string> query)
    : Srv(s), Req(req), Rep(rep), Path(std::move(path)), query_(std::move(query)) {}

// A key given without a value looks the same as a missing one here; HasQuery tells them apart.
std::string Call::Query(std::string_view key) const {
  auto it = query_.find(std::string(key));
  return it == query_.end() ? std::string() : it->second;
}

bool Call::HasQuery(std::string_view key) const { return query_.contains(std::string(key)); }

const base::Context& Call::Ctx() const { return Srv.State().ctx; }

// Built on first use and kept, so later calls return the same context. It descends from the
// server's context, so it ends with the server's stop, through the callback given to WatchGone, or
// when the Call is destroyed.
const base::Context& Call::ClientCtx() {
  if (!client_) {
    LongPoll();
    auto [ctx, cancel] = b::Context::WithCancel(Srv.State().ctx);
    client_ = std::move(ctx);
    // Copied before the move below, because the destructor needs its own handle to cancel with.
    clientCancel_ = cancel;
    Rep.WatchGone(std::move(cancel));
  }
  return *client_;
}

// The first call fixes the deadline in the request and later calls ignore their argument. With a
// wait of 30 seconds, a second call made 20 seconds in still gets the original deadline, 10
// seconds away, so a repeated wait does not start over.
base::SteadyTime Call::WaitDeadline(base::Duration wait) {
  if (!Req.WaitUntil) Req.WaitUntil = std::chrono::steady_clock::now() + wait;
  return *Req.WaitUntil;
}

// Does not return: the throw unwinds the route, so its locals are destroyed and whatever watch
// needs must be held by watch itself. A catch-all in a route would swallow the parking.
void Call::Park(base::SteadyTime deadline, std::function<std::shared_ptr<void>(std::function<void()>)> watch) {
  throw Parked{deadline, std::move(watch)};
}

// Reserves n bytes without a lock, or changes nothing and returns false. With a budget of 100 and
// 70 held, a request for 40 fails because only 30 remain. Each success has to be paired with a
// GiveBodyBudget of the same n.
bool TakeBodyBudget(Server& s, int64_t n) {
  Impl& st = s.State();
  int64_t held = st.bodyHeld.load();
  do {
    // A failed exchange reloads held, so the room left is checked again against the current total
    // on every round.
    if (n > st.bodyBudget - held) return false;
  } while (!st.bodyHeld.compare_exchange_weak(held, held + n));
  int64_t peak = st.bodyPeak.load();
  // After the successful exchange, held is still the total before this reservation, hence held +
  // n. The loop ends once the peak is raised or another thread has recorded one at least as high.
  while (held + n > peak && !st.bodyPeak.compare_exchange_weak(peak, held + n)) {
  }
  return true;
}

void GiveBodyBudget(Server& s, int64_t n) {
  if (n > 0) s.State().bodyHeld.fetch_sub(n);
}

Call::~Call() {
  if (clientCancel_) clientCancel_();
}

// The flag is set before reading, so a failed read also uses up the one attempt. An over-long body
// is only reported through cut, and the type check comes first: a body with the wrong type gets
// 415 even when it is too large as well.
std::string Call::readJSONText(int64_t limit, bool& cut) {
  if (bodyRead_) throw Fault{500, "the request body was read twice"};
  bodyRead_ = true;
  auto body = Req.ReadBody(limit, cut);
  if (!body) throw Fault{400, b::Sprintf("reading the request body: %v", body.error())};
  // A page on another site can post text/plain without asking first; only
  // a script allowed by this console can send application/json.
  if (!body->empty() && !IsJSONType(Req.Get("content-type")))
    throw Fault{415, "a JSON body needs Content-Type: application/json"};
  return std::move(*body);
}

json::Value Call::JSONBody(int64_t limit) {
  bool cut = false;
  std::string text = readJSONText(limit, cut);
  // Too large is the client's to shorten, not a malformed body.
  if (cut) throw Fault{413, b::Sprintf("invalid JSON body (or larger than the %d-byte limit)", limit)};
  auto v = DecodeJSONBody(text, limit);
  if (!v) throw Fault{400, v.error().Message()};
  return std::move(*v);
}

// Malformed text, or JSON that is not an object, becomes {}; a wrong content type is still refused
// by readJSONText.
json::Value Call::JSONBodyLoose(int64_t limit) {
  bool cut = false;
  std::string text = readJSONText(limit, cut);
  // A body too large or too deep to read is refused even here: reading it
  // as {} would answer as if it had been understood.
  if (cut) throw Fault{413, b::Sprintf("invalid JSON body (or larger than the %d-byte limit)", limit)};
  auto v = DecodeJSONBody(text, limit);
  if (!v && b::Is(v.error(), json::ErrTooDeep)) throw Fault{400, v.error().Message()};
  return v ? std::move(*v) : json::Value::object();
}

// Unlike JSONBody, this accepts a value of any kind, and an empty body goes to the parser instead
// of becoming {}.
json::Value Call::FirstJSONValue(int64_t limit) {
  bool cut = false;
  std::string text = readJSONText(limit, cut);
  if (cut) throw Fault{413, b::Sprintf("body larger than %d bytes", limit)};
  // The library's own builder of a value, fed through the depth-counting
  // event parse: a body nested past the limit stops there, never reaching a
  // recursive walk.
  json::Value first;
  // The builder writes into first by reference, so first must outlive it. The false stops it from
  // throwing on errors, which are reported through the parse's status.
  nlohmann::detail::json_sax_dom_parser<json::Value> build(first, false);
  if (auto st = json::ParseEvents(text, build, false); !st)
    throw Fault{400, b::Sprintf("request body: %v", st.error())};
  return first;
}

// Shares the read-once flag with the JSON readers but makes no check of the content type.
std::string Call::RawBody(int64_t limit) {
  if (bodyRead_) throw Fault{500, "the request body was read twice"};
  bodyRead_ = true;
  bool cut = false;
  auto body = Req.ReadBody(limit, cut);
  if (!body) throw Fault{400, b::Sprintf("reading the request body: %v", body.error())};
  if (cut) throw Fault{413, b::Sprintf("body larger than %d bytes", limit)};
  return std::move(*body);
}

// Gathers the whole body and hands it over in one call; the sink is not called for an empty one.
// The caller must look at cut afterwards, since the sink may run even when it is set.
base::Status Request::ReadBodyTo(int64_t limit, const std::function<base::Status(std::string_view)>& sink,
                                 bool& cut) {
  auto body = ReadBody(limit, cut);
  if (!body) return b::Fail(body.error());
  if (body->empty()) return b::Ok();
  return sink(*body);
}

// Reads at explicit offsets, leaving the descriptor's own position alone. With pieces of 4 MiB, a
// length of 10 MiB is read as at most 4, 4 and 2; short reads just take more rounds. A length of
// zero succeeds without calling the sink.
base::Status CopyFileOut(int fd, int64_t offset, int64_t length, size_t piece,
                         const std::function<base::Status(std::string_view)>& sink) {
  std::string buf(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece), std::max<int64_t>(length, 1))),
                  '\0');
  int64_t sent = 0;
  while (sent < length) {
    const ssize_t k = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(length - sent, buf.size())),
                              static_cast<off_t>(offset + sent));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return b::Fail(b::SysError("read", "", errno));
    // End of file before length bytes is an error, because SendFile has already announced that
    // length to the client.
    if (k == 0) return b::Failf("the file ended %d bytes early", length - sent);
    if (auto st = sink(std::string_view(buf.data(), static_cast<size_t>(k))); !st) return st;
    sent += k;
  }
  return b::Ok();
}

// The length header must be in place before Begin. If copying fails after that, the error is
// returned without calling End.
base::Status Reply::SendFile(int status, int fd, int64_t offset, int64_t length) {
  Header.erase("content-length");
  Header.emplace("content-length", std::to_string(length));
  if (auto st = Begin(status); !st) return st;
  if (auto st = CopyFileOut(fd, offset, length, size_t{4} << 20, [&](std::string_view piece) { return Write(piece); });
      !st)
    return st;
  return End();
}

// A declared length over the limit is refused before any of the body is read; cut catches the
// rest. The sink may already have taken bytes when the 413 is thrown, so the caller has to discard
// partial results on an exception too.
base::Status Call::StreamBody(int64_t limit, const std::function<base::Status(std::string_view)>& sink) {
  if (bodyRead_) throw Fault{500, "the request body was read twice"};
  bodyRead_ = true;
  const std::string declared = Req.Get("content-length");
  if (!declared.empty() && declared.size() <= 19 &&
      declared.find_first_not_of("0123456789") == std::string::npos && std::stoll(declared) > limit)
    throw Fault{413, b::Sprintf("body larger than %d bytes", limit)};
  bool cut = false;
  auto st = Req.ReadBodyTo(limit, sink, cut);
  if (cut) throw Fault{413, b::Sprintf("body larger than %d bytes", limit)};
  return st;
}

void Call::JSON(int status, const json::Value& v) { SendJSON(Rep, status, v); }
void Call::JSON(int status, const json::Ordered& v) { SendJSON(Rep, status, v); }
void Call::JSONText(int status, std::string text) { SendJSONText(Rep, status, text); }
void Call::Error(int status, std::string_view text) { SendJSON(Rep, status, json::Value{{"error", text}}); }

// Collections owned by "pipelines" are let through here, whereas IsReserved counts them as
// reserved.
bool IsReservedName(std::string_view coll) {
  const std::string_view owner = docstore::ReservedOwner(coll);
  return !owner.empty() && owner != "pipelines";
}

bool IsReserved(std::string_view coll) { return !docstore::ReservedOwner(coll).empty(); }

// The environment is read once, at the first call, so later changes have no effect. Only the exact
// value "0" turns this off.
bool PutRaw() {
  static const bool on = b::EnvString("QUORL_PUT_RAW") != "0";
  return on;
}

bool Loopback(std::string_view addr) {
  if (addr.empty()) return false;
  if (addr == "localhost") return true;
  while (!addr.empty() && (addr.front() == '[' || addr.front() == ']')) addr.remove_prefix(1);
  while (!addr.empty() && (addr.back() == '[' || addr.back() == ']')) addr.remove_suffix(1);
  const std::string a(addr);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 address written in IPv6 form counts as that address.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// ---- HTTP dates and byte ranges of the file routes

std::string HTTPDate(time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Accepts just the form HTTPDate writes, with nothing after GMT. timegm reads the fields as UTC;
// mktime would shift them by the local zone.
std::optional<time_t> ParseHTTPDate(const std::string& s) {
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

// No value with unsatisfiable false means the header is malformed or of a form not handled; with
// true, the range is well formed but selects nothing. For a size of 1000, "bytes=0-499" gives 0 to
// 499, "bytes=-200" gives 800 to 999, and "bytes=1000-" is unsatisfiable. Both ends are inclusive.
std::optional<ByteRange> ParseByteRange(const std::string& h, int64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  if (!h.starts_with("bytes=")) return std::nullopt;
  const std::string spec = TrimSpace(h.substr(6));
  if (spec.find(',') != std::string::npos) return std::nullopt;
  const size_t dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  // The digit check keeps out a minus sign, which from_chars would accept; a number too large for
  // int64_t fails through ec.
  auto num = [](std::string_view t, int64_t& out) {
    if (t.empty()) return false;
    for (char ch : t)
      if (ch < '0' || ch > '9') return false;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
  };
  const std::string a = TrimSpace(spec.substr(0, dash)), z = TrimSpace(spec.substr(dash + 1));
  ByteRange r;
  if (a.empty()) {  // the last n bytes
    int64_t n = 0;
    if (!num(z, n)) return std::nullopt;
    if (n == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // A suffix longer than the file means all of it: size 1000 and n 5000 give max(0, -4000), so
    // first is 0.
    r.first = std::max<int64_t>(0, size - n);
    r.last = size - 1;
    return r;
  }
  if (!num(a, r.first)) return std::nullopt;
  if (z.empty()) r.last = size - 1;
  else if (!num(z, r.last) || r.last < r.first) return std::nullopt;
  // This also covers an empty file: "bytes=0-" with size 0 has first 0, which is not below the
  // size.
  if (r.first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  // An end past the file is clipped, not refused: "bytes=900-2000" of 1000 bytes becomes 900 to
  // 999.
  r.last = std::min(r.last, size - 1);
  return r;
}

}  // namespace quorl::ui
