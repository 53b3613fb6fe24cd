// The dispatcher: the gate every request passes (Host, Origin, OPTIONS),
// the clean-path redirect, the dispatch table in its order, the page, and
// 500 for whatever a route throws.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <re2/re2.h>

#include "engine/ui/internal.h"
#include "engine/ui/data/data.h"
#include "engine/ui/notebooks/kernels.h"
#include "engine/ui/peers/peers.h"
#include "engine/ui/reading/reading.h"
#include "engine/ui/services/probes.h"
#include "engine/ui/services/services.h"

namespace quorl::ui {

namespace b = quorl::base;

Impl::Impl()
    : reading(std::make_unique<ReadingState>()),
      data(std::make_unique<DataState>()),
      peers(std::make_unique<PeersState>()),
      services(std::make_unique<ServicesState>()),
      notebooks(std::make_unique<NotebooksState>()) {
  std::tie(ctx, cancel) = b::Context::WithCancel(b::Context::Background());
}

Impl::~Impl() = default;

Server::Server() : impl_(std::make_unique<Impl>()) {}

base::SteadyTime Now(Server& s) { return s.Clock ? s.Clock() : std::chrono::steady_clock::now(); }

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

int hexVal(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// %XX decoding (and '+' as a space in query parts); nullopt on a bad escape.
std::optional<std::string> unescape(std::string_view s, bool plusSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plusSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escapePath(std::string_view p) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : p) {
    if (std::isalnum(ch) || std::strchr("/-._~!$&'()*+,;=:@", ch)) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// The lexical clean form of a rooted path: no doubled slashes, no "." or
// ".." segments; a trailing slash is kept.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) out.append("/").append(seg);
  if (out.empty()) return "/";
  if (p.ends_with("/")) out += '/';
  return out;
}

std::multimap<std::string, std::string> parseQuery(std::string_view q) {
  std::multimap<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto k = unescape(part.substr(0, eq), true);
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (k && v) out.emplace(std::move(*k), std::move(*v));
  }
  return out;
}

}  // namespace

std::string HostOnly(std::string_view h) {
  if (h.starts_with("[")) {
    size_t end = h.find(']');
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  size_t colon = h.find(':');
  if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos)
    return std::string(h.substr(0, colon));
  return std::string(h);
}

namespace {

bool isIPLiteral(const std::string& h) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// Whether an IP literal is an address of one of this machine's interfaces.
bool isLocalAddress(const std::string& h) {
  in_addr want4{};
  in6_addr want6{};
  const bool v4 = inet_pton(AF_INET, h.c_str(), &want4) == 1;
  if (!v4 && inet_pton(AF_INET6, h.c_str(), &want6) != 1) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    if (v4 && it->ifa_addr->sa_family == AF_INET)
      found = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == want4.s_addr;
    if (!v4 && it->ifa_addr->sa_family == AF_INET6)
      found = std::memcmp(&reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, &want6, sizeof want6) == 0;
  }
  ::freeifaddrs(list);
  return found;
}

bool wildcard(const std::string& addr) { return addr.empty() || addr == "0.0.0.0" || addr == "::"; }

// A Host header read strictly as host, then ":" and the port when one is
// given: a name of letters, digits, "-", "." and "_", a bracketed IPv6
// literal, or a bare one without a port. Anything else (a user part, a
// path, a port that is not all digits) is not a Host at all.
bool splitHost(std::string_view h, std::string& host, std::string& port) {
  auto digits = [](std::string_view p) {
    return !p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string_view::npos;
  };
  std::string_view rest;
  if (h.starts_with("[")) {
    const size_t end = h.find(']');
    if (end == std::string_view::npos) return false;
    host = std::string(h.substr(1, end - 1));
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return false;
    rest = h.substr(end + 1);
  } else if (std::count(h.begin(), h.end(), ':') > 1) {
    host = std::string(h);
    return isIPLiteral(host);
  } else {
    const size_t colon = h.find(':');
    host = std::string(h.substr(0, colon));
    if (host.empty()) return false;
    for (unsigned char ch : host)
      if (!std::isalnum(ch) && ch != '-' && ch != '.' && ch != '_') return false;
    rest = colon == std::string_view::npos ? std::string_view() : h.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest[0] != ':' || !digits(rest.substr(1))) return false;
  port = std::string(rest.substr(1));
  return true;
}

// The Host a request names must be this console: a loopback name, the
// address it is bound to, or on a wildcard bind one of this machine's IP
// addresses, and the port it is bound to. A page on a name that an
// attacker's DNS points at this machine sends that name, and is refused. A
// port, when named, must be the bound one; browsers always name it here (a
// console is never on the scheme's own port by default), so a Host without
// one comes from a tool that dialled this socket itself.
bool hostAllowed(Server& s, const std::string& hostHeader) {
  std::string h, port;
  if (!splitHost(hostHeader, h, port)) return false;
  h = lower(h);
  std::string bound;
  int64_t boundPort = 0;
  bool isBound = false;
  {
    Impl& st = s.State();
    std::lock_guard lk(st.bindMu);
    bound = lower(st.bindAddr);
    boundPort = st.port;
    isBound = st.listener != nullptr;
  }
  if (isBound && !port.empty() && std::stoll(port) != boundPort) return false;
  if (h == "localhost" || Loopback(h)) return true;
  if (!isBound) return false;
  if (!wildcard(bound)) return h == bound;
  return isIPLiteral(h) && isLocalAddress(h);
}

// A GET row answers HEAD too; the transport leaves the body out.
bool methodMatches(Method m, const std::string& method) {
  return m == Method::Any || (m == Method::GET && (method == "GET" || method == "HEAD")) ||
         (m == Method::POST && method == "POST");
}

bool rowMatches(const Route& r, const std::string& path, std::vector<std::string>& captures) {
  if (r.kind == Route::Pattern) {
    for (const auto& re : r.res) {
      const int n = re->NumberOfCapturingGroups();
      std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
      if (re->Match(path, 0, path.size(), re2::RE2::ANCHOR_BOTH, groups.data(), n + 1)) {
        captures.clear();
        for (const auto& g : groups) captures.emplace_back(g.data() ? std::string(g.data(), g.size()) : "");
        return true;
      }
    }
    return false;
  }
  for (const auto& p : r.paths)
    if (r.kind == Route::Exact ? path == p : path.starts_with(p)) return true;
  return false;
}

void errorReply(Reply& rep, int status, std::string_view text) {
  SendJSON(rep, status, json::Value{{"error", text}});
}

void route(Server& s, Request& req, Reply& rep, bool onIO) {
  // No cross-origin access at all: a preflight finds no route, and no reply
  // carries an Access-Control header.
  if (req.Method == "OPTIONS") return errorReply(rep, 404, "no such endpoint");
  // Two Host headers name two sites: which one the gate checked and which
  // one a route reads must not differ.
  if (req.Header.count("host") > 1) return errorReply(rep, 400, "a request names one Host");
  // Only the origin form is served: a path from the root.
  if (!req.Target.starts_with("/")) return errorReply(rep, 400, "the request target is a path beginning with \"/\"");
  const std::string host = req.Get("host");
  if (!hostAllowed(s, host))
    return errorReply(rep, 403,
                      b::Sprintf("refused: the Host %q is not this console's address; open it through "
                                 "127.0.0.1 or localhost",
                                 host));
  if (req.Method != "GET" && req.Method != "HEAD") {
    const std::string origin = req.Get("origin");
    const std::string own = (req.TLS ? "https://" : "http://") + host;
    if (!origin.empty() && lower(origin) != lower(own))
      return errorReply(rep, 403, b::Sprintf("refused: a request from %q may not change this console", origin));
  }

  std::string_view target = req.Target;
  const size_t qpos = target.find('?');
  std::string_view rawPath = target.substr(0, qpos);
  std::string_view rawQuery = qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);
  auto path = unescape(rawPath, false);
  if (!path) return errorReply(rep, 400, "bad escape in the request path");
  if (std::string clean = cleanPath(*path); clean != *path) {
    std::string loc = escapePath(clean);
    if (!rawQuery.empty()) loc += "?" + std::string(rawQuery);
    rep.Header.emplace("location", loc);
    return errorReply(rep, 301, "moved permanently");
  }

  Call c(s, req, rep, *path, parseQuery(rawQuery));
  c.OnIO = onIO;
  for (const Route& r : s.State().table) {
    if (!methodMatches(r.method, req.Method)) continue;
    std::vector<std::string> captures;
    if (!rowMatches(r, c.Path, captures)) continue;
    if (onIO && !r.quick) throw WaitsOffIO{};
    c.Match = std::move(captures);
    if (r.offer) {
      if (r.offer(c)) return;
      if (r.notTaken.empty()) continue;
    }
    if (r.fn) return r.fn(c);
    return errorReply(rep, 404, r.notTaken.empty() ? "no such endpoint" : r.notTaken);
  }
  errorReply(rep, 404, "no such endpoint");
}

}  // namespace

namespace {

// A parked request whose transport cannot hold it waits here, on the
// calling thread, for its wake or its deadline.
void waitInPlace(Parked& p) {
  struct Woken {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto w = std::make_shared<Woken>();
  std::shared_ptr<void> reg;
  if (p.Watch)
    reg = p.Watch([w] {
      std::lock_guard lk(w->mu);
      w->woken = true;
      w->cv.notify_all();
    });
  std::unique_lock lk(w->mu);
  w->cv.wait_until(lk, p.Deadline, [&] { return w->woken; });
}

}  // namespace

bool Dispatch(Server& s, Request& req, Reply& rep, bool onIO) {
  std::string failure;
  int status = 500;
  try {
    for (;;) {
      try {
        route(s, req, rep, onIO);
        return true;
      } catch (Parked& p) {
        if (rep.Started()) throw std::runtime_error("a route parked after replying");
        if (onIO) throw WaitsOffIO{};
        if (rep.Park(p)) return true;
        waitInPlace(p);
      }
    }
  } catch (const WaitsOffIO&) {
    if (!rep.Started()) return false;
    failure = "a quick route waited after replying";
  } catch (const Fault& f) {
    status = f.Status;
    failure = f.Text;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (s.Log && status == 500) s.Log("ui: %s %s: %s", req.Method, req.Target, failure);
  // A reply already under way cannot change its status; the connection
  // ends instead (the transport sees the reply unfinished).
  if (!rep.Started()) {
    rep.Header.clear();
    errorReply(rep, status, failure);
  }
  return true;
}

// ---------------------------------------------------------------- the page

namespace {

// The entity tag of fixed bytes: the first 8 bytes of their SHA-256 in hex,
// quoted.
std::string entityTag(std::string_view bytes) {
  const b::Hash32 d = b::Sha256(bytes);
  return "\"" + b::HexEncode(std::span<const uint8_t>(d.data(), 8)) + "\"";
}

}  // namespace

const std::string& PageETag() {
  static const std::string tag = entityTag(PageBytes());
  return tag;
}

const std::string& PageCSP() {
  static const std::string csp = [] {
    auto hash = [](std::string_view text) {
      const b::Hash32 d = b::Sha256(text);
      return "'sha256-" + b::Base64Encode(std::span<const uint8_t>(d.data(), d.size())) + "'";
    };
    // Nothing from another origin, no plugin, no framing; 'wasm-unsafe-eval'
    // lets the browser Python runtime compile its WebAssembly, and blob:
    // workers let the page start that runtime's worker from its own script
    // (a blob address can only be minted by a script already running here,
    // and those are pinned by hash).
    return "default-src 'none'; script-src 'self' " + hash(PageScript()) +
           " 'wasm-unsafe-eval'; style-src 'self' " + hash(PageStyle()) +
           "; img-src 'self'; connect-src 'self'; worker-src 'self' blob:; font-src 'self'; manifest-src 'self'; "
           "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  }();
  return csp;
}

Lane LaneOf(Server& s, const std::string& method, const std::string& target, bool* here) {
  (void)s.Handler();
  const std::string path = target.substr(0, target.find('?'));
  std::vector<std::string> captures;
  if (here) *here = false;
  for (const Route& r : s.State().table) {
    if (!methodMatches(r.method, method) || !rowMatches(r, path, captures)) continue;
    if (r.lane == Lane::Main && r.offer) continue;  // may decline: the row that answers is further down
    if (here) *here = r.here;
    return r.lane;
  }
  return Lane::Main;
}

namespace {

// Whether an If-None-Match header names the reply's `tag`, by the weak
// comparison a GET's revalidation uses: "*", or any tag of its list with or
// without "W/" (a tag's quotes hold any character but a quote, commas
// too). Written here because no library the console links reads this one
// header.
bool noneMatchHits(std::string_view header, std::string_view tag) {
  size_t i = 0;
  const auto blank = [&] {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) ++i;
  };
  for (blank(); i < header.size(); blank()) {
    if (header[i] == '*') return true;
    if (header.substr(i, 2) == "W/") i += 2;
    if (i >= header.size() || header[i] != '"') return false;
    const size_t end = header.find('"', i + 1);
    if (end == std::string_view::npos) return false;
    if (header.substr(i, end + 1 - i) == tag) return true;
    i = end + 1;
  }
  return false;
}

}  // namespace

// The console's icon: the wordmark's highlighted half as a letter on the
// accent colour. Browsers ask for it on every page load.
void faviconRoute(Call& c) {
  static constexpr std::string_view icon =
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">)"
      R"(<rect width="32" height="32" rx="7" fill="#3b82f6"/>)"
      R"(<text x="16" y="23" font-family="sans-serif" font-size="20" font-weight="700" )"
      R"(text-anchor="middle" fill="#fff">o</text></svg>)";
  static const std::string tag = entityTag(icon);
  c.Rep.Header.emplace("etag", tag);
  c.Rep.Header.emplace("cache-control", "max-age=86400");
  if (noneMatchHits(c.Req.Get("if-none-match"), tag)) {
    (void)c.Rep.Send(304, "");
    return;
  }
  c.Rep.Header.emplace("content-type", "image/svg+xml");
  c.Rep.Header.emplace("content-security-policy", "default-src 'none'; style-src 'unsafe-inline'");
  (void)c.Rep.Send(200, icon);
}

void pageRoute(Call& c) {
  c.Rep.Header.emplace("etag", PageETag());
  c.Rep.Header.emplace("cache-control", "no-cache");
  if (noneMatchHits(c.Req.Get("if-none-match"), PageETag())) {
    (void)c.Rep.Send(304, "");
    return;
  }
  c.Rep.Header.emplace("content-type", "text/html; charset=utf-8");
  c.Rep.Header.emplace("content-security-policy", PageCSP());
  (void)c.Rep.Send(200, PageBytes());
}

// ---------------------------------------------------------------- the table

namespace {

Route exact(Method m, std::vector<std::string> paths, std::function<void(Call&)> fn) {
  Route r;
  r.method = m;
  r.paths = std::move(paths);
  r.fn = std::move(fn);
  return r;
}

// An anchored pattern (RE2 syntax); its captures reach the route in Match.
Route pattern(Method m, std::string re, std::function<void(Call&)> fn) {
  Route r = exact(m, {std::move(re)}, std::move(fn));
  r.kind = Route::Pattern;
  return r;
}

// A row whose route may run on the connection's I/O thread.
Route quick(Route r) {
  r.quick = true;
  return r;
}

// A row whose route waits on other nodes.
Route peers(Route r) {
  r.lane = Lane::Peers;
  return r;
}

// A row whose route waits on a program this node runs.
Route program(Route r) {
  r.lane = Lane::Programs;
  return r;
}

// A prefix hand-off to a family of routes that answers its own misses;
// until that family is built every path under it is `notTaken`.
Route handOff(std::vector<std::string> prefixes, std::string notTaken) {
  Route r;
  r.kind = Route::Prefix;
  r.paths = std::move(prefixes);
  r.notTaken = std::move(notTaken);
  return r;
}

// A sub-dispatcher asked before the table's own rows; what it declines
// goes on down the table.
Route offered(std::vector<std::string> prefixes, std::function<bool(Call&)> offer) {
  Route r;
  r.kind = Route::Prefix;
  r.paths = std::move(prefixes);
  r.offer = std::move(offer);
  return r;
}

}  // namespace

std::vector<Route> BuildTable() {
  using M = Method;
  std::vector<Route> t;
  // The object-store browser is offered every request first and claims
  // every path under its prefix, answering its own misses.
  // A store query holds a DuckDB child for as long as it runs.
  t.push_back(exact(M::POST, {"/api/store/query"}, nullptr));
  t.back().offer = storeRoute;
  t.back().lane = Lane::Queries;
  t.back().here = true;
  t.push_back(exact(M::Any, {"/api/store"}, nullptr));
  t.back().kind = Route::Prefix;
  t.back().offer = storeRoute;
  t.push_back(quick(exact(M::GET, {"/"}, pageRoute)));
  t.push_back(quick(exact(M::GET, {"/favicon.ico"}, faviconRoute)));
  t.push_back(offered({"/pyodide/", "/api/python/"}, PythonRoute));
  t.push_back(quick(exact(M::GET, {"/api/status"}, statusRoute)));
  t.push_back(exact(M::GET, {"/api/files"}, filesRoute));
  t.push_back(exact(M::GET, {"/api/search"}, searchRoute));
  t.push_back(exact(M::GET, {"/api/peers"}, peersRoute));
  t.push_back(exact(M::Any, {"/api/sqlserve"}, nullptr));
  t.back().notTaken = "no such endpoint";
  t.back().offer = handleSQLServe;
  t.push_back(handOff({"/api/access"}, "unknown access endpoint"));
  t.back().offer = handleAccess;
  t.push_back(exact(M::Any, {"/api/log"}, nullptr));
  t.back().offer = HandleDebug;
  t.back().notTaken = "unknown debug endpoint";
  t.push_back(handOff({"/api/debug"}, "unknown debug endpoint"));
  t.back().offer = HandleDebug;
  t.push_back(handOff({"/api/librar"}, "no such endpoint"));
  t.back().offer = handleLibraries;
  t.back().lane = Lane::Peers;  // peeks and joins ask other nodes
  t.push_back(exact(M::POST, {"/api/table/replicate"}, replicateRoute));
  t.push_back(exact(M::GET, {"/api/memory"}, memoryRoute));
  t.push_back(exact(M::GET, {"/api/kafka"}, kafkaRoute));
  t.push_back(exact(M::GET, {"/api/queries"}, queriesRoute));
  t.push_back(quick(exact(M::GET, {"/api/utilization"}, utilizationRoute)));
  t.push_back(quick(exact(M::GET, {"/api/jobs"}, jobsRoute)));
  t.push_back(peers(exact(M::POST, {"/api/update-peer"}, updatePeerRoute)));
  t.push_back(exact(M::POST, {"/api/update-self"}, updateSelfRoute));
  t.push_back(peers(exact(M::GET, {"/api/reverse"}, reverseRoute)));
  t.push_back(exact(M::GET, {"/api/reachability"}, reachabilityRoute));
  t.push_back(exact(M::GET, {"/api/unreachable"}, unreachableRoute));
  t.push_back(peers(exact(M::POST, {"/api/sync"}, syncRoute)));
  t.push_back(exact(M::POST, {"/api/invite"}, inviteRoute));
  t.push_back(exact(M::POST, {"/api/invite/accept"}, inviteAcceptRoute));
  t.push_back(exact(M::POST, {"/api/join"}, joinRoute));
  t.push_back(exact(M::GET, {"/api/transfers"}, transfersRoute));
  t.push_back(exact(M::GET, {"/api/tables"}, tablesRoute));
  t.push_back(exact(M::POST, {"/api/sql"}, sqlRoute));
  t.back().lane = Lane::Queries;
  t.back().here = true;
  t.push_back(exact(M::POST, {"/api/doc/find"}, docFindRoute));
  t.push_back(exact(M::POST, {"/api/ingest"}, ingestRoute));
  t.push_back(exact(M::GET, {"/api/ingest/offsets"}, ingestOffsetsRoute));
  t.push_back(exact(M::POST, {"/api/table/offload"}, offloadRoute));
  t.push_back(exact(M::POST, {"/api/doc/compact"}, docCompactRoute));
  t.push_back(exact(M::POST, {"/api/doc/put"}, docPutRoute));
  t.push_back(exact(M::POST, {"/api/doc/remember"}, rememberRoute));
  t.push_back(exact(M::POST, {"/api/doc/recall"}, recallRoute));
  t.push_back(exact(M::POST, {"/api/doc/links"}, linksRoute));
  t.push_back(exact(M::POST, {"/api/doc/sample"}, docSampleRoute));
  t.push_back(exact(M::POST, {"/api/doc/createIndexes"}, docCreateIndexesRoute));
  t.push_back(exact(M::POST, {"/api/doc/listIndexes"}, docListIndexesRoute));
  t.push_back(exact(M::POST, {"/api/doc/dropIndex"}, docDropIndexRoute));
  t.push_back(exact(M::POST, {"/api/doc/aggregate"}, docAggregateRoute));
  t.push_back(exact(M::POST, {"/api/doc/count"}, docCountRoute));
  t.push_back(exact(M::POST, {"/api/doc/delete"}, docDeleteRoute));
  t.push_back(exact(M::POST, {"/api/doc/update"}, docUpdateRoute));
  t.push_back(exact(M::POST, {"/api/migrate/start"}, migrateStartRoute));
  t.push_back(quick(exact(M::GET, {"/api/migrate/list"}, migrateListRoute)));
  t.push_back(quick(exact(M::GET, {"/api/migrate/status"}, migrateStatusRoute)));
  t.push_back(exact(M::GET, {"/api/filters"}, filtersListRoute));
  t.push_back(exact(M::POST, {"/api/filters"}, filterSaveRoute));
  t.push_back(exact(M::POST, {"/api/filters/delete"}, filterDeleteRoute));
  t.push_back(exact(M::GET, {"/api/notebooks"}, notebooksRoute));
  t.push_back(exact(M::GET, {"/api/notebook"}, notebookRoute));
  t.push_back(exact(M::POST, {"/api/notebook"}, notebookSaveRoute));
  t.push_back(exact(M::POST, {"/api/notebook/delete"}, notebookDeleteRoute));
  t.push_back(program(exact(M::POST, {"/api/run/python", "/api/kernel/run"}, runPythonRoute)));
  t.push_back(exact(M::GET, {"/api/kernel/output"}, kernelOutputRoute));
  t.push_back(exact(M::GET, {"/api/kernel/vars"}, kernelVarsRoute));
  t.push_back(exact(M::POST, {"/api/kernel/interrupt"}, kernelInterruptRoute));
  t.push_back(exact(M::POST, {"/api/kernel/restart"}, kernelRestartRoute));
  t.push_back(exact(M::GET, {"/api/kernels"}, kernelsRoute));
  t.push_back(exact(M::GET, {"/api/graph"}, graphRoute));
  t.push_back(pattern(M::GET, "^/api/file/([0-9a-f]{64})$", fileRoute));
  t.push_back(pattern(M::GET, "^/api/preview/([0-9a-f]{64})$", previewRoute));
  t.push_back(pattern(M::GET, "^/api/blob/([0-9a-f]{64})$", blobRoute));
  t.push_back(exact(M::POST, {"/api/add"}, addRoute));
  t.push_back(pattern(M::GET, "^/api/table/([^/]+)/holders$", tableHoldersRoute));
  t.push_back(exact(M::POST, {"/api/table/holders/add"}, holdersAddRoute));
  t.push_back(pattern(M::GET, "^/api/file/([0-9a-f]{64})/torrent$", torrentRoute));
  t.push_back(pattern(M::POST, "^/api/file/([0-9a-f]{64})/meta$", metaRoute));
  t.push_back(pattern(M::POST, "^/api/file/([0-9a-f]{64})/tags$", tagsRoute));
  t.push_back(exact(M::POST, {"/api/link"}, linkRoute));
  t.push_back(exact(M::POST, {"/api/unlink"}, unlinkRoute));
  t.push_back(exact(M::POST, {"/api/rename"}, renameRoute));
  t.push_back(exact(M::POST, {"/api/rm"}, rmRoute));
  t.push_back(exact(M::POST, {"/api/push"}, pushRoute));
  t.push_back(exact(M::POST, {"/api/fetch"}, fetchRoute));
  // Pipelines, models, channels and decisions. The decisions take only
  // their own method and path pairs; the channel handler answers every
  // path under its prefix, misses included.
  t.push_back(exact(M::GET, {"/api/pipelines"}, pipelinesRoute));
  t.push_back(exact(M::POST, {"/api/pipeline/control"}, pipelineControlRoute));
  t.push_back(exact(M::GET, {"/api/pipeline/placement"}, placementRoute));
  t.push_back(exact(M::GET, {"/api/pipeline/history"}, pipelineHistoryRoute));
  t.push_back(exact(M::GET, {"/api/models"}, modelsRoute));
  // A message sent is answered once its record is synced, and a waiting
  // reader is answered the moment one arrives: each is run by the thread
  // that read it. The handler is the prefix row's own.
  t.push_back(exact(M::POST, {"/api/channel/send"}, channelRoute));
  t.back().here = true;
  t.push_back(exact(M::GET, {"/api/channel/wait"}, channelRoute));
  t.back().here = true;
  t.push_back(exact(M::Any, {"/api/channel"}, channelRoute));
  t.back().kind = Route::Prefix;
  t.push_back(exact(M::Any,
                    {"/v1/systemone", "/api/decisions", "/api/decide", "/api/decide/train", "/api/decide/embed",
                     "/api/decide/optimize", "/api/decide/eval"},
                    nullptr));
  t.back().offer = decideRoute;
  for (Route& r : t)
    if (r.kind == Route::Pattern)
      for (const auto& p : r.paths) r.res.push_back(std::make_shared<const re2::RE2>(p));
  return t;
}

namespace {

class InProcRequest final : public Request {
 public:
  explicit InProcRequest(const InRequest& in) : body_(in.Body) {
    Method = in.Method;
    Target = in.Target;
    TLS = in.TLS;
    for (const auto& [k, v] : in.Headers) Header.emplace(k, v);
    if (!Header.contains("host")) Header.emplace("host", "127.0.0.1");
  }
  base::Result<std::string> ReadBody(int64_t limit, bool& cut) override {
    cut = static_cast<int64_t>(body_.size()) > limit;
    return cut ? body_.substr(0, static_cast<size_t>(limit)) : body_;
  }

 private:
  std::string body_;
};

class InProcReply final : public Reply {
 public:
  Answer out;
  base::Status Send(int status, std::string_view body) override {
    if (auto st = Begin(status); !st) return st;
    out.Body.assign(body);
    return b::Ok();
  }
  base::Status Begin(int status) override {
    if (started_) return b::Fail(b::Error::New("the reply was already sent"));
    started_ = true;
    out.Status = status;
    for (const auto& [k, v] : Header) out.Headers.emplace_back(lower(k), v);
    return b::Ok();
  }
  base::Status Write(std::string_view chunk) override {
    out.Body.append(chunk);
    return b::Ok();
  }
  base::Status End() override { return b::Ok(); }
};

Answer answerInProcess(Server& s, const InRequest& in) {
  InProcRequest req(in);
  InProcReply rep;
  Dispatch(s, req, rep);
  return std::move(rep.out);
}

}  // namespace

HandlerFn Server::Handler() {
  Impl& st = *impl_;
  std::call_once(st.handlerOnce, [&] {
    st.table = BuildTable();
    st.handler = [this](const InRequest& in) { return answerInProcess(*this, in); };
  });
  return st.handler;
}

}  // namespace quorl::ui
