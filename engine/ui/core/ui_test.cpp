// The console over real sockets: the page and its tag, the dispatcher's
// order and misses, the gate (Host, Origin, Content-Type), exceptions, TLS
// and plain HTTP on one port, time-outs, binds, jobs and the status routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <arpa/inet.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <re2/re2.h>

#include "engine/base/env_test_util.h"
#include "engine/memnotes/memnotes.h"
#include "engine/repo/sql.h"
#include "engine/ui/ui_test_util.h"

namespace quorl::ui {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Console;
using testing::Curl;
using testing::Got;
using testing::parse;
using EnvVar = quorl::base::testing::ScopedEnv;

// Takes the "error" string out of a JSON object reply. A body that is not JSON, is not an object
// or has no such string comes back whole, so a failed comparison prints what the console sent
// instead.
std::string errorOf(const Got& g) {
  auto v = json::Parse(g.body);
  return v && v->is_object() && (*v)["error"].is_string() ? (*v)["error"].get<std::string>() : g.body;
}

// ------------------------------------------------------------- the page

TEST(Console, PageTagAndDispatcherMisses) {
  Console c(testing::NewStore());
  const std::string tag = PageETag();
  // Sixteen characters between the two quotes an entity tag carries; the made-up tags of zeros
  // below have the same length, so a mismatch is down to their content.
  ASSERT_EQ(tag.size(), 18u);

  Got page = Curl({c.URL("/")});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("etag"), tag);
  EXPECT_EQ(page.Header("cache-control"), "no-cache");
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, PageBytes());
  // The policy names the inline script and style by hash, and nothing but
  // the console's own origin (the browser test shows the script runs).
  const std::string csp = page.Header("content-security-policy");
  EXPECT_EQ(csp, PageCSP());
  // Only the start is compared, as the hash that follows changes with the page's script.
  EXPECT_THAT(csp, ::testing::StartsWith("default-src 'none'; script-src 'self' 'sha256-"));
  EXPECT_THAT(csp, ::testing::Not(::testing::HasSubstr("unsafe-inline")));
  // Rules out a source given as an http: or https: address, whatever its host.
  EXPECT_THAT(csp, ::testing::Not(::testing::HasSubstr("http")));
  // The browser hashes exactly the text between the tags, so the script has to begin right behind
  // its opening tag. If the script were not in the page, find would give npos, the substring would
  // be the whole page, and the check would fail.
  EXPECT_TRUE(PageBytes().substr(0, PageBytes().find(PageScript())).ends_with("<script type=\"module\">"));
  EXPECT_TRUE(PageBytes().substr(0, PageBytes().find(PageStyle())).ends_with("<style>"));
  // Wider characters reach the script as \u escapes: one of them would make
  // the browser hold and parse the whole script as two-byte text.
  EXPECT_TRUE(std::ranges::all_of(PageScript(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));

  // One If-None-Match value and the status it leads to: 304 when the page's tag is among those
  // sent, 200 when the page has to be sent again.
  struct Row {
    std::string name;
    std::string ifNoneMatch;
    int status;
  };
  // Revalidation compares tags weakly: any tag of a list, "W/" or not, or "*".
  for (const Row& row : std::vector<Row>{{"exact tag", tag, 304},
                                         {"tag list", "\"0000000000000000\", " + tag, 304},
                                         {"weak tag", "W/" + tag, 304},
                                         {"any", "*", 304},
                                         {"a tag holding a comma", "\"a," + tag.substr(1), 200},
                                         {"unclosed", tag.substr(0, tag.size() - 1), 200},
                                         {"other tag", "\"0000000000000000\"", 200},
                                         {"other weak tag", "W/\"0000000000000000\"", 200}}) {
    // The same rows run as GET and as HEAD, since both must come to the same status and the same
    // caching headers.
    for (const bool head : {false, true}) {
      SCOPED_TRACE(row.name + (head ? " (HEAD)" : ""));
      std::vector<std::string> args = {"-H", "If-None-Match: " + row.ifNoneMatch, c.URL("/")};
      // With -I curl sends HEAD; the flag goes in front of the header and URL arguments already in
      // the list.
      if (head) args.insert(args.begin(), "-I");
      Got g = Curl(args);
      EXPECT_EQ(g.status, row.status);
      EXPECT_EQ(g.Header("etag"), tag);
      EXPECT_EQ(g.Header("cache-control"), "no-cache");
      // Two separate reasons leave the body empty: the method was HEAD, or the tag matched. A GET
      // answered 200 has to carry the page.
      EXPECT_EQ(g.body.empty(), head || row.status == 304);
      // HEAD says what GET would send, without sending it.
      if (row.status == 200) {
        EXPECT_EQ(g.Header("content-length"), std::to_string(PageBytes().size()));
      }
    }
  }

  // The icon every page load asks for, revalidated by its own tag.
  Got icon = Curl({c.URL("/favicon.ico")});
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.Header("content-type"), "image/svg+xml");
  EXPECT_TRUE(icon.body.starts_with("<svg ")) << icon.body;
  EXPECT_EQ(Curl({"-H", "If-None-Match: " + icon.Header("etag"), c.URL("/favicon.ico")}).status, 304);
  Got iconHead = Curl({"-I", c.URL("/favicon.ico")});
  EXPECT_EQ(iconHead.status, 200);
  EXPECT_EQ(iconHead.Header("content-length"), std::to_string(icon.body.size()));
  // HEAD of a JSON route, and of a route reached through a hand-off.
  Got statusHead = Curl({"-I", c.URL("/api/status")});
  EXPECT_EQ(statusHead.status, 200);
  EXPECT_EQ(statusHead.Header("content-type"), "application/json; charset=utf-8");
  // A missing header is read as "0", so the check fails with a message instead of stoll throwing
  // on an empty string.
  EXPECT_GT(std::stoll(statusHead.Header("content-length").empty() ? "0" : statusHead.Header("content-length")), 0);
  EXPECT_EQ(Curl({"-I", c.URL("/api/debug")}).status, 200);

  // Arguments for curl and the reply they must get. An empty error means the text is not compared,
  // as with HEAD, whose reply has no body to read one from.
  struct Miss {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  // The near-miss names show how far a route's prefix reaches: /api/accessx is still answered by
  // the access route and /api/debugger by the debug one, each with its own message, while
  // /api/librarian falls through to the general miss.
  const std::vector<Miss> misses = {
      {"HEAD of a POST row", {"-I", c.URL("/api/sql")}, 404, ""},
      {"POST /", {"-X", "POST", c.URL("/")}, 404, "no such endpoint"},
      {"POST /api/status", {"-X", "POST", c.URL("/api/status")}, 404, "no such endpoint"},
      {"OPTIONS /api/status", {"-X", "OPTIONS", c.URL("/api/status")}, 404, "no such endpoint"},
      {"GET /api/sql (a POST row)", {c.URL("/api/sql")}, 404, "no such endpoint"},
      {"access without a guard", {c.URL("/api/accessx")}, 200, "this node has no access guard"},
      {"debug miss", {c.URL("/api/debugger")}, 404, "unknown debug endpoint"},
      {"POST /api/log", {"-X", "POST", c.URL("/api/log")}, 404, "unknown debug endpoint"},
      {"libraries miss", {c.URL("/api/librarian")}, 404, "no such endpoint"},
      {"unknown", {c.URL("/api/nothing")}, 404, "no such endpoint"},
  };
  for (const Miss& m : misses) {
    SCOPED_TRACE(m.name);
    Got g = Curl(m.args);
    EXPECT_EQ(g.status, m.status);
    if (!m.error.empty()) {
      EXPECT_EQ(errorOf(g), m.error);
    }
    EXPECT_FALSE(g.HasHeaderPrefix("access-control-")) << "no CORS header, ever";
  }

  for (const auto& [target, location] : std::vector<std::pair<std::string, std::string>>{
           {"//api/status", "/api/status"},
           {"/api/./status?x=1", "/api/status?x=1"},
           {"/api/x/../status", "/api/status"}}) {
    SCOPED_TRACE(target);
    // Without --path-as-is curl would resolve the dot segments itself, and the console would be
    // asked for the tidy path and have nothing to redirect.
    Got g = Curl({"--path-as-is", c.URL(target)});
    EXPECT_EQ(g.status, 301);
    EXPECT_EQ(g.Header("location"), location);
  }
}

TEST(Console, InProcessHandlerAndPatternRows) {
  Server s;
  s.Repo = testing::NewStore();
  // The handler is taken before the pattern row is added below, and still finds that row, so it
  // looks the table up when it is called and does not keep a copy from this moment.
  HandlerFn h = s.Handler();
  Route r;
  r.method = Method::GET;
  r.kind = Route::Pattern;
  // Group 1 is exactly four lower-case hex digits, group 2 an optional "/meta"; the anchors make
  // the expression cover the whole path.
  r.paths = {"^/test/file/([0-9a-f]{4})(/meta)?$"};
  r.fn = [](Call& c) { c.JSON(200, json::Value(c.Match)); };
  // The row goes straight into the finished table, so the test supplies the compiled expression
  // for its path itself.
  r.res.push_back(std::make_shared<const re2::RE2>(r.paths[0]));
  s.State().table.push_back(std::move(r));
  // Match holds the whole match first and then the groups. The "/meta" group took no part here,
  // and it is listed as an empty string rather than left out, so the positions stay the same for
  // both forms.
  EXPECT_EQ(h({"GET", "/test/file/ab12"}).Body, "[\"/test/file/ab12\",\"ab12\",\"\"]");
  EXPECT_EQ(h({"GET", "/test/file/ab12/meta"}).Body, "[\"/test/file/ab12/meta\",\"ab12\",\"/meta\"]");
  // A fifth hex digit fits neither the four-digit group nor the optional "/meta" behind it, so the
  // row does not match and the request ends as a miss.
  EXPECT_EQ(h({"GET", "/test/file/ab123"}).Status, 404);
  EXPECT_EQ(h({"GET", "/api/status"}).Status, 200) << "the same dispatcher, without a socket";
  // The gate applies to in-process calls too: a foreign Host is refused with the same status as
  // over a socket, while the call above that gives no Host is let through.
  Answer refused = h({"GET", "/api/status", {{"Host", "evil.example"}}});
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(refused.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(s.Handler()({"GET", "/"}).Header("etag"), PageETag()) << "built once, the same after";
}

// --------------------------------------------------------------- the gate

TEST(Console, GateRefusesOtherSitesAndNames) {
  Console c(testing::NewStore(), [](Server&) {});
  // Sends back what JSONBody decoded, so a 200 with the same content shows that the request passed
  // the gate and that its body was understood.
  c.AddRoute(Method::POST, "/test/echo", [](Call& call) { call.JSON(200, call.JSONBody()); });
  // The console's own origin: scheme, host and port. The POST rows below vary it, and a change of
  // scheme alone is enough for a refusal.
  const std::string self = "http://127.0.0.1:" + std::to_string(c.srv.Port());
  // One request and its verdict. errorHas is a fragment the error text must contain, often the
  // refused value itself, so the message tells the user what was wrong; empty means it is not
  // looked at.
  struct Row {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string errorHas;
  };
  const std::string echo = c.URL("/test/echo");
  const std::string port = std::to_string(c.srv.Port());
  // A -H "Host: ..." replaces the header curl would send, and "Host:" with nothing behind it
  // removes the header; that row speaks HTTP/1.0, where a request may lack one. The Origin is held
  // against POST but not GET, and the type of a body is checked only where there is a body: the
  // empty POST passes without one.
  const std::vector<Row> rows = {
      {"curl defaults", {c.URL("/api/status")}, 200, ""},
      {"localhost by name", {"-H", "Host: localhost:" + port, c.URL("/api/status")}, 200, ""},
      {"no port (a tool that dialled itself)", {"-H", "Host: 127.0.0.1", c.URL("/api/status")}, 200, ""},
      {"IPv6 loopback", {"-H", "Host: [::1]:" + port, c.URL("/api/status")}, 200, ""},
      {"another port", {"-H", "Host: 127.0.0.1:1", c.URL("/api/status")}, 403, "127.0.0.1:1"},
      {"a port followed by a name", {"-H", "Host: 127.0.0.1:" + port + "@evil.example", c.URL("/api/status")}, 403,
       "evil.example"},
      {"a user part", {"-H", "Host: a@127.0.0.1:" + port, c.URL("/api/status")}, 403, "a@"},
      {"a port that is not a number", {"-H", "Host: localhost:80x", c.URL("/api/status")}, 403, "80x"},
      {"another name (DNS rebinding)", {"-H", "Host: evil.example", c.URL("/api/status")}, 403, "evil.example"},
      {"another name with a port", {"-H", "Host: evil.example:80", c.URL("/api/status")}, 403, "evil.example"},
      {"no Host at all", {"-H", "Host:", "--http1.0", c.URL("/api/status")}, 403, "Host"},
      {"GET from another site reads nothing anyway", {"-H", "Origin: http://evil.example", c.URL("/api/status")},
       200, ""},
      {"POST from another site",
       {"-H", "Origin: http://evil.example", "-H", "Content-Type: application/json", "-d", "{}", echo}, 403,
       "evil.example"},
      {"POST with the null origin",
       {"-H", "Origin: null", "-H", "Content-Type: application/json", "-d", "{}", echo}, 403, "null"},
      {"POST from this console",
       {"-H", "Origin: " + self, "-H", "Content-Type: application/json", "-d", "{\"a\":1}", echo}, 200, ""},
      {"POST claiming https over plain http",
       {"-H", "Origin: https://127.0.0.1:" + std::to_string(c.srv.Port()), "-H", "Content-Type: application/json",
        "-d", "{}", echo},
       403, ""},
      {"JSON sent as text/plain", {"-H", "Content-Type: text/plain", "-d", "{\"a\":1}", echo}, 415,
       "application/json"},
      {"JSON sent as a form (curl -d)", {"-d", "{\"a\":1}", echo}, 415, "application/json"},
      {"JSON with a charset", {"-H", "Content-Type: application/json; charset=utf-8", "-d", "{\"a\":1}", echo}, 200,
       ""},
      {"empty body without a type", {"-X", "POST", echo}, 200, ""},
      {"not JSON", {"-H", "Content-Type: application/json", "-d", "[1]", echo}, 400, "invalid JSON body"},
  };
  // The rows share one console, so a refusal must not spoil the requests that come after it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Got g = Curl(row.args);
    EXPECT_EQ(g.status, row.status) << g.body;
    if (!row.errorHas.empty()) {
      EXPECT_NE(errorOf(g).find(row.errorHas), std::string::npos) << g.body;
    }
    EXPECT_FALSE(g.HasHeaderPrefix("access-control-"));
  }
  // The keys are sent as b, a and come back as a, b, so the reply was written from the decoded
  // value and not copied from the request.
  EXPECT_EQ(Curl({"-H", "Content-Type: application/json", "-d", "{\"b\":\"<&>\",\"a\":1}", echo}).body,
            "{\"a\":1,\"b\":\"\\u003c\\u0026\\u003e\"}")
      << "keys in byte order, HTML-safe escapes, no newline";
}

TEST(Console, BodiesOverTheLimitAndExceptions) {
  Console c(testing::NewStore());
  c.AddRoute(Method::POST, "/test/echo", [](Call& call) { call.JSON(200, call.JSONBody()); });
  // The explicit void return type gives the lambda the shape of a route, though it leaves by the
  // exception.
  c.AddRoute(Method::GET, "/test/throw", [](Call&) -> void { throw std::runtime_error("boom"); });

  // A 2 MiB valid JSON body against the 1 MiB limit.
  const std::string path = repo::testing::TempDir("big") + "/big.json";
  {
    // The inner block ends the stream before curl runs, which flushes and closes the file. The
    // body is 2,097,152 letters and 10 bytes of JSON around them, twice the limit of 1,048,576.
    std::ofstream f(path);
    f << "{\"pad\":\"" << std::string(2 << 20, 'x') << "\"}";
  }
  // The "@" makes curl read the body from the file, as megabytes do not fit in a command-line
  // argument.
  Got big = Curl({"-H", "Content-Type: application/json", "--data-binary", "@" + path, c.URL("/test/echo")});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(errorOf(big), "invalid JSON body (or larger than the 1048576-byte limit)");
  // A route that reads an undecodable body as {} still refuses one it cut.
  Got loose = Curl({"-H", "Content-Type: application/json", "--data-binary", "@" + path, c.URL("/api/link")});
  EXPECT_EQ(loose.status, 413) << loose.body.substr(0, 200);
  // An 8 MB literal to the query box: the refusal reaches the client, not a
  // reset of the connection.
  const std::string huge = repo::testing::TempDir("huge") + "/huge.json";
  {
    std::ofstream f(huge);
    f << "{\"query\":\"select '" << std::string(8 << 20, 'x') << "'\"}";
  }
  // 8,388,608 letters are far more than the console will read, so it has to answer while the
  // client still has bytes to send.
  Got literal = Curl({"-H", "Content-Type: application/json", "--data-binary", "@" + huge, c.URL("/api/sql")});
  EXPECT_EQ(literal.status, 413) << literal.body.substr(0, 200);
  EXPECT_EQ(errorOf(literal), "invalid JSON body (or larger than the 1048576-byte limit)");

  Got thrown = Curl({c.URL("/test/throw")});
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(errorOf(thrown), "boom");
  // The same connection (curl reuses it for the second URL) and new ones
  // go on being served.
  Got again = Curl({c.URL("/test/throw"), c.URL("/api/jobs")});
  EXPECT_NE(again.body.find("{}"), std::string::npos) << again.body;
  EXPECT_EQ(Curl({c.URL("/api/jobs")}).status, 200);

  // An empty body counts as an empty object, whereas one that breaks off after {"a": is an error;
  // both go straight to the decoder, without a socket.
  EXPECT_TRUE(DecodeJSONBody("", JSONLimit)->empty());
  EXPECT_EQ(DecodeJSONBody("{\"a\":", JSONLimit).error().Message(),
            "invalid JSON body (or larger than the 1048576-byte limit)");
}

// Waits (on the socket, at most `limit`) for the server to close it.
bool closedByServer(int fd, std::chrono::seconds limit) {
  // The receive time-out turns a server that keeps the connection open into a failed recv, so the
  // test goes on instead of hanging.
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  // recv gives 0 only for an orderly close. A time-out or a reset gives -1 and unread data gives a
  // positive count, and both make this false, so a caller must first have read the replies it
  // expects.
  return ::recv(fd, buf, sizeof buf, 0) == 0;
}

// One reply read off a kept-alive connection through its Content-Length;
// `pending` keeps what arrived past it. Status 0 when the connection ended.
std::pair<int, std::string> readReply(int fd, std::string& pending) {
  char buf[65536];
  for (;;) {
    // A head may arrive in pieces, so the search starts over on the whole of pending after each
    // read until the blank line is there.
    const size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The pattern needs a line break in front of the name, and it is applied to the head only,
      // so a body that contains the same words cannot be taken for the header.
      static const re2::RE2 lenRe("(?i)\r\ncontent-length: *(\\d+)");
      // Stays 0 when the head has no Content-Length; the reply then counts as one without a body.
      size_t len = 0;
      re2::RE2::PartialMatch(pending.substr(0, end + 2), lenRe, &len);
      // The 4 is the blank line itself. With a head that ends at offset 100 and a length of 2, the
      // reply is complete at 106 bytes; with fewer, the loop reads on.
      if (pending.size() >= end + 4 + len) {
        // "HTTP/1.1 " takes nine characters, so the status code begins at offset 9.
        const int status = std::atoi(pending.c_str() + 9);
        std::string body = pending.substr(end + 4, len);
        // Removes just this reply. Bytes of the next one that came in the same read stay in
        // pending for the next call, which is why callers pass the same string for the whole
        // connection.
        pending.erase(0, end + 4 + len);
        return {status, body};
      }
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly close, an error and a time-out all end here; an incomplete reply stays in
    // pending, where a caller can look at it.
    if (n <= 0) return {0, ""};
    pending.append(buf, static_cast<size_t>(n));
  }
}

// A body nested 240,000 levels deep, posted over the socket to every path
// the dispatch table names for POST (and the sub-dispatchers' writing
// paths): every route refuses it with a reply, none walks it, and the
// server goes on serving. The console's body readers all count the depth.
TEST(Console, DeepBodiesAreRefusedByEveryWritingRoute) {
  Console c(testing::NewStore());
  const std::string path = repo::testing::TempDir("deep") + "/deep.json";
  {
    std::ofstream f(path);
    // 480,000 bytes, less than half of the 1 MiB limit for JSON bodies, and well-formed: what
    // makes the console refuse it is the depth and not the size.
    f << std::string(240000, '[') << std::string(240000, ']');
  }
  // Paths behind a sub-dispatcher are written out by hand; those with a row of their own in the
  // table are added below.
  std::vector<std::string> paths = {"/v1/systemone", "/api/decide", "/api/decide/train", "/api/decide/embed",
                                    "/api/decide/optimize", "/api/decide/eval", "/api/channel/open",
                                    "/api/channel/close", "/api/channel/send", "/api/python/install"};
  for (const char* p : {"roots", "roots/share", "roots/delete", "analyze", "check", "query", "cancel", "rm",
                        "cluster", "extract", "refresh", "copy"})
    paths.push_back(std::string("/api/store/") + p);
  // Only exact rows name a path that can be requested as it stands, and a row for any method takes
  // POST as well. The search keeps a path listed above from being posted to twice.
  for (const Route& r : BuildTable())
    if (r.kind == Route::Exact && (r.method == Method::POST || r.method == Method::Any))
      for (const auto& p : r.paths)
        if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
  // Guards against a loop over almost nothing. The two lists above give 22 paths, so at least 39
  // more have to come out of the table.
  ASSERT_GT(paths.size(), 60u);
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    Got g = Curl({"-H", "Content-Type: application/json", "--data-binary", "@" + path, c.URL(p)});
    EXPECT_NE(g.status, 0) << "no answer";
    EXPECT_NE(g.status, 500) << g.body;
    // A 200 is let through because a route may report its error under that status, as the access
    // route does on a node without a guard.
    EXPECT_TRUE(g.status == 200 || (g.status >= 400 && g.status < 500)) << g.status << " " << g.body;
    EXPECT_LT(g.body.size(), 4096u) << "the body came back";
  }
  // One route is checked to the letter, so that the refusals above are known to include the depth
  // count and not just some other complaint.
  Got sys = Curl({"-H", "Content-Type: application/json", "--data-binary", "@" + path, c.URL("/v1/systemone")});
  EXPECT_EQ(sys.status, 400);
  EXPECT_EQ(errorOf(sys), "request body: json: nested deeper than 1000 levels");
  EXPECT_EQ(Curl({c.URL("/api/jobs")}).status, 200);
}

// A body read by a route arrives whole and in order whatever pieces the
// client sends it in and however it lines up with what the console reads
// at a time; one cut at the route's limit is cut there; and the request
// sent right behind it on the same connection is served, not read as body.
TEST(Console, BodiesArriveWholeWhateverTheirPieces) {
  Console c(testing::NewStore());
  // Replies with the size and hash of what it read instead of the bytes, so megabytes can be
  // compared through a short JSON reply. The limit comes from the query, so each case sets its
  // own.
  c.AddRoute(Method::POST, "/test/digest", [](Call& call) {
    bool cut = false;
    auto body = call.Req.ReadBody(std::stoll(call.Query("limit")), cut);
    if (!body) return call.Error(500, body.error().Message());
    call.JSON(200, json::Value{{"bytes", body->size()}, {"sha256", b::Sha256Hex(*body)}, {"cut", cut}});
  });
  auto bytes = [](size_t n) {
    std::string out(n, '\0');
    // A fixed pattern that looks irregular: byte 0 is 0, and byte 1 is 2654435761 >> 13 = 324027,
    // of which the low eight bits are 187. Pieces that are lost, repeated or swapped therefore
    // change the hash, which a body of equal letters would hide.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
    return out;
  };
  constexpr size_t MiB = 1 << 20;
  // size is the body's length, limit what the route agrees to read, piece how much goes into one
  // send. For a chunked body piece is the chunk size instead.
  struct Case {
    const char* name;
    size_t size, limit, piece;  // piece 0: the whole request in one send
    bool chunked;
  };
  // The sizes sit on and just past round numbers, where a mistake by one shows. A piece of 65537
  // bytes slips one byte further past each 64 KiB boundary, so the seams of the client's sends and
  // of the console's reads do not line up.
  const Case cases[] = {
      {"just past what is read before the hand-off", (64 << 10) + 1, 8 * MiB, 0, false},
      {"one read's worth exactly, in small pieces", MiB, 8 * MiB, 1000, false},
      {"one read's worth and a byte", MiB + 1, 8 * MiB, 0, false},
      {"several reads' worth in odd pieces", 3 * MiB + 17, 8 * MiB, 65537, false},
      {"chunked", 2 * MiB + 5, 8 * MiB, 100 << 10, true},
      {"cut at the route's limit", 2 * MiB, MiB + MiB / 2, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string body = bytes(k.size);
    std::string wire = "POST /test/digest?limit=" + std::to_string(k.limit) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (k.chunked) {
      wire += "Transfer-Encoding: chunked\r\n\r\n";
      // 2,097,157 bytes in chunks of 102,400 make twenty full chunks, headed "19000", and a last
      // one of 49,157 bytes, headed "c005"; the sizes are written in hex.
      for (size_t at = 0; at < body.size(); at += k.piece) {
        const size_t n = std::min(k.piece, body.size() - at);
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", n);
        wire += len + body.substr(at, n) + "\r\n";
      }
      // A chunk of size zero marks the end of the body; without it the console would go on waiting
      // for more.
      wire += "0\r\n\r\n";
    } else {
      wire += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Just the last case is cut: it sends 2,097,152 bytes against a limit of 1,572,864, which
    // leaves 524,288 unread.
    const bool cut = k.limit < k.size;
    // The second request is added only where the body is read to its end, since behind a cut body
    // the connection may close before the request is reached.
    if (!cut) wire += "GET /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const int fd = testing::Dial(c.srv.Port());
    ASSERT_GE(fd, 0);
    // Sending runs beside the reading below: a send of megabytes can block until the console takes
    // them, and the reply to a cut body may come before the client has sent it all. The lambda
    // refers to locals of this loop, so the thread has to be joined before the round ends.
    std::thread sender([&] {
      // Chunked requests already have their seams inside the wire text, so they go out in sends as
      // large as the socket takes.
      const size_t piece = k.piece == 0 || k.chunked ? wire.size() : k.piece;
      for (size_t at = 0; at < wire.size();) {
        // MSG_NOSIGNAL makes a closed connection an error return rather than a SIGPIPE that would
        // end the whole test program. A send may take fewer bytes than offered, hence the step by
        // n.
        const ssize_t n = ::send(fd, wire.data() + at, std::min(piece, wire.size() - at), MSG_NOSIGNAL);
        if (n <= 0) return;  // a cut body's rest may meet a closed connection
        at += static_cast<size_t>(n);
      }
    });
    std::string pending;
    auto [status, reply] = readReply(fd, pending);
    // After this the sender no longer uses fd or wire, so the socket can be closed at the end of
    // the round.
    sender.join();
    EXPECT_EQ(status, 200) << reply;
    // The route must report the smaller of the two, and the hash is taken over that many leading
    // bytes of the body: a cut has to fall exactly at the limit, with the part before it unharmed.
    const size_t kept = std::min(k.size, k.limit);
    const json::Value got = parse(reply);
    EXPECT_EQ(got["bytes"], kept);
    EXPECT_EQ(got["sha256"], b::Sha256Hex(std::string_view(body).substr(0, kept)));
    EXPECT_EQ(got["cut"], cut);
    if (!cut) {
      // The second reply may already lie in pending, read together with the first; readReply looks
      // there before it touches the socket.
      auto [next, jobs] = readReply(fd, pending);
      EXPECT_EQ(next, 200) << "the request behind the body: " << jobs;
    }
    ::close(fd);
  }
}

TEST(Console, OneConnectionCarriesEveryKindOfRequestInOrder) {
  Console c(testing::NewStore());
  c.AddRoute(Method::POST, "/test/echo", [](Call& call) { call.JSON(200, call.JSONBody()); });
  // Lets the test decide when the /test/after route may finish, so the order of reply and return
  // is fixed by the test and not by timing.
  std::promise<void> released;
  auto release = released.get_future().share();
  std::atomic<bool> went{false};
  // Works on after its reply: the client must have the reply by then.
  c.AddRoute(Method::POST, "/test/after", [&](Call& call) {
    call.JSON(200, json::Value{{"ok", true}});
    // The wait is bounded, so a reply that is held back until the route returns makes the test
    // fail instead of hang; went then stays false.
    went = release.wait_for(60s) == std::future_status::ready;
  });

  auto post = [](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string small = "{\"a\":1}";
  // 204,810 bytes, well over the 64 KiB that are read before the hand-off, while the small body of
  // 7 bytes fits within them.
  const std::string large = "{\"pad\":\"" + std::string(200 << 10, 'x') + "\"}";
  // Sent at once: a quick route, bodies read before and after the hand-off,
  // a quick row's path with a body, the status card.
  const std::string wire = "GET /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + post("/test/echo", small) +
                           post("/test/echo", large) +
                           "GET /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nxx" +
                           "GET /api/status HTTP/1.1\r\nHost: evil.example\r\n\r\n" +
                           "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int fd = testing::Dial(c.srv.Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  std::string pending;
  // Statuses and the first characters of the bodies, in the order sent. An empty string fits
  // whatever body comes, and the status card is known only by its first key, as its values depend
  // on the machine.
  const std::vector<std::pair<int, std::string>> want = {
      {200, "{}"}, {200, small}, {200, large}, {200, "{}"}, {403, ""}, {200, "{\"bin\":"}};
  for (const auto& [status, body] : want) {
    auto [gotStatus, gotBody] = readReply(fd, pending);
    EXPECT_EQ(gotStatus, status) << gotBody.substr(0, 200);
    EXPECT_TRUE(gotBody.starts_with(body)) << gotBody.substr(0, 200);
  }

  const std::string after = post("/test/after", "{}");
  ASSERT_EQ(::send(fd, after.data(), after.size(), MSG_NOSIGNAL), static_cast<ssize_t>(after.size()));
  // Has to be read before released is set below: at this point the route is still waiting, so a
  // reply that arrives was sent while the route ran.
  auto [afterStatus, afterBody] = readReply(fd, pending);
  EXPECT_EQ(afterStatus, 200);
  EXPECT_EQ(afterBody, "{\"ok\":true}") << "the reply comes before the route ends";
  released.set_value();
  // A further request on the same connection shows that it is usable again once the slow route has
  // returned, and its reply is awaited before went is looked at.
  const std::string next = "GET /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, next.data(), next.size(), MSG_NOSIGNAL), static_cast<ssize_t>(next.size()));
  EXPECT_EQ(readReply(fd, pending), std::make_pair(200, std::string("{}")));
  EXPECT_TRUE(went);
  ::close(fd);
}

// A worker writes its whole reply to the socket itself: a reply the
// socket cannot take at once (a client with a small window that reads as
// it can) still arrives whole and in order, and the connection goes on; a
// client that has gone when its reply is written costs only its own
// connection.
TEST(Console, WholeRepliesArriveWholeWhateverTheSocketTakes) {
  Console c(testing::NewStore());
  // The body has as many letters as the query asks for, zero included, so one route covers the
  // sizes tried below.
  c.AddRoute(Method::GET, "/test/sized", [](Call& call) {
    const size_t n = std::stoul(call.Query("n"));
    (void)call.Rep.Send(200, std::string(n, 'y'));
  });
  // They order the two sides: the route says it has started, the test says the client is gone, the
  // route says it has tried to send. A promise can be set once, so /test/late may be requested
  // only once in this test.
  std::promise<void> startedP, goneP, sentP;
  auto gone = goneP.get_future().share();
  std::atomic<bool> sendOk{false};
  c.AddRoute(Method::GET, "/test/late", [&](Call& call) {
    startedP.set_value();
    gone.wait();
    // Keeps what Send reports when the other end is already reset; the test expects success even
    // so.
    sendOk = bool(call.Rep.Send(200, "late"));
    sentP.set_value();
  });

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A small receive buffer keeps the window narrow, so a large reply has to wait for the client
  // again and again. It is set before connect, since the window's scale is agreed when the
  // connection opens; that is why the socket is made by hand here.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(c.srv.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string pending;
  // Below, near and above the size a worker writes itself, and several
  // times the socket's buffers.
  for (const size_t n : {size_t{2}, size_t{250} << 10, size_t{257} << 10, size_t{3} << 20, size_t{0}}) {
    // The requests follow one another on one connection. A reply with more or fewer bytes than its
    // Content-Length would shift the start of the next one, so each round also checks the one
    // before.
    const std::string req = "GET /test/sized?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    auto [status, body] = readReply(fd, pending);
    EXPECT_EQ(status, 200) << n;
    EXPECT_EQ(body, std::string(n, 'y')) << n;
  }
  ::close(fd);

  // The client resets its connection before the route replies.
  int leaver = testing::Dial(c.srv.Port());
  ASSERT_GE(leaver, 0);
  const std::string late = "GET /test/late HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(leaver, late.data(), late.size(), MSG_NOSIGNAL), static_cast<ssize_t>(late.size()));
  // Once its route runs: a reset before the head is read ends nothing but the read.
  startedP.get_future().wait();
  // Lingering switched on with a time of zero makes close send a reset instead of the usual
  // orderly end, so the console meets a broken connection and not a client that has merely
  // finished sending.
  const linger reset{1, 0};
  ::setsockopt(leaver, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(leaver);
  // Comes after the close, so the route sends to a connection that has already been reset.
  goneP.set_value();
  // Waits until sendOk is written; after this the route no longer uses the locals it refers to.
  sentP.get_future().wait();
  EXPECT_TRUE(sendOk) << "a write that fails ends the connection, not the route";
  // A new connection, to show that the failed write cost the console nothing beyond the client
  // that left.
  Got next = Curl({c.URL("/test/sized?n=3")});
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "yyy");
}

// A head that does not parse is answered before the connection ends: 431
// for headers over the limit, 400 for the rest.
TEST(Console, BrokenHeadsAreToldWhyBeforeTheClose) {
  Console c(testing::NewStore());
  // The bytes are sent as they stand, because curl would not produce heads as broken as these.
  struct Row {
    std::string name;
    std::string wire;
    int status;
    std::string errorHas;
  };
  // The first pad is 71,680 bytes against a limit of 65,536. The rows with status 400 are small,
  // so it is their form that is refused: the request line, the version, a missing colon, or a
  // Content-Length that is contradictory or no number.
  const std::vector<Row> rows = {
      {"a header over 64 KiB", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(70 << 10, 'x') + "\r\n\r\n",
       431, "too large"},
      {"many headers over 64 KiB together",
       [] {
         std::string w = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
         // A header line here is 47 to 50 bytes, and the 2000 of them make 98,890 bytes: no single
         // one is large, so the limit has to count their sum.
         for (int i = 0; i < 2000; ++i) w += "X-" + std::to_string(i) + ": " + std::string(40, 'y') + "\r\n";
         return w + "\r\n";
       }(),
       431, "too large"},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400, "bad request"},
      {"a bad version", "GET / HTTP/9\r\nHost: 127.0.0.1\r\n\r\n", 400, "bad request"},
      {"a header without a colon", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400, "bad request"},
      {"two lengths", "POST /api/sql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       400, "bad request"},
      {"a length that is not a number", "POST /api/sql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n", 400,
       "bad request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = testing::Dial(c.srv.Port());
    ASSERT_GE(fd, 0);
    (void)::send(fd, row.wire.data(), row.wire.size(), MSG_NOSIGNAL);
    std::string pending;
    auto [status, body] = readReply(fd, pending);
    EXPECT_EQ(status, row.status) << body;
    // The status and body are put into a Got so that errorOf can be used on a reply read by hand.
    EXPECT_NE(errorOf(Got{status, {}, body}).find(row.errorHas), std::string::npos) << body;
    // Also shows that nothing follows the answer, as further bytes would make this false.
    EXPECT_TRUE(closedByServer(fd, 60s)) << "the connection ends after the answer";
    ::close(fd);
  }
  EXPECT_EQ(Curl({c.URL("/api/jobs")}).status, 200) << "and the console goes on";
}

// A head that parses but names two sites, or a target that is not a path,
// is refused with a reply, and the connection goes on.
TEST(Console, TwoHostsAndTargetsThatAreNoPathAreRefused) {
  Console c(testing::NewStore());
  struct Row {
    std::string name, wire;
    int status;
    std::string error;
  };
  // The same name given twice is refused like two different ones, so what counts is the number of
  // Host headers and not whether they agree. The absolute target names this very machine and is
  // refused for its form.
  const std::vector<Row> rows = {
      {"two Host headers", "GET /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400,
       "a request names one Host"},
      {"the same Host twice", "GET /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
       "a request names one Host"},
      {"a target without its leading slash", "GET api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
       "the request target is a path beginning with \"/\""},
      {"an absolute target", "GET http://127.0.0.1/api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
       "the request target is a path beginning with \"/\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = testing::Dial(c.srv.Port());
    ASSERT_GE(fd, 0);
    // A correct request follows in the same send. Its reply, read below, shows that the refused
    // head was consumed to its end and that the connection stayed open.
    const std::string wire = row.wire + "GET /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    std::string pending;
    auto [status, body] = readReply(fd, pending);
    EXPECT_EQ(status, row.status) << body;
    EXPECT_EQ(errorOf(Got{status, {}, body}), row.error) << body;
    EXPECT_EQ(readReply(fd, pending), std::make_pair(200, std::string("{}")));
    ::close(fd);
  }
}

// ----------------------------------------------------- TLS and time-outs

struct Cert {
  // Both hold PEM text, not file paths.
  std::string chain, key;
};

// Has the openssl program make a self-signed P-256 certificate that is valid for one day, with an
// unencrypted key. A file that cannot be read gives an empty string, which is why the caller
// checks the chain before using it.
Cert makeCert() {
  const std::string dir = repo::testing::TempDir("cert");
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
                          "/CN=console -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                          dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return {b::ReadFile(dir + "/cert.pem").value_or(""), b::ReadFile(dir + "/key.pem").value_or("")};
}

TEST(Console, TLSAndPlainOnOnePortWithTimeOuts) {
  const Cert cert = makeCert();
  ASSERT_FALSE(cert.chain.empty());
  // The certificate lists the IP address before the DNS name; the result has them the other way
  // round, as names are printed before addresses.
  EXPECT_EQ(CertNames(cert.chain), "[localhost 127.0.0.1]");
  EXPECT_EQ(CertNames("not a certificate"), "");

  // Declared before the console so that they outlive it: its log function refers to both until the
  // console is gone.
  std::vector<std::string> lines;
  std::mutex mu;
  // The settings are made in this callback because the certificate, the log and the time-out have
  // to be in place before the console listens.
  Console c(testing::NewStore(), [&](Server& s) {
    s.TLSCert = Certificate{cert.chain, cert.key};
    s.Log = b::Log([&](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
    // One second instead of the usual time keeps the wait for the silent clients short. The sniff
    // and the handshake both start their timer from this value.
    s.State().headerTimeout = 1s;
  });
  c.AddRoute(Method::POST, "/test/echo", [](Call& call) { call.JSON(200, call.JSONBody()); });
  {
    std::lock_guard lk(mu);
    // Exactly one line: a loopback address brings no warning, so just the address line is written.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], b::Sprintf("ui: https://127.0.0.1:%d/ (certificate for [localhost 127.0.0.1]; plain http "
                                   "on the same port for local tools)",
                                   c.srv.Port()));
  }

  // Twenty clients that connect and say nothing hold up no one.
  std::vector<int> silent;
  // These connections stay in the sniff, waiting for a first byte, while the requests below are
  // served.
  for (int i = 0; i < 20; ++i) silent.push_back(testing::Dial(c.srv.Port()));
  // -k makes curl accept the self-signed certificate.
  Got tls = Curl({"-k", c.URL("/api/status", "https")});
  EXPECT_EQ(tls.status, 200);
  EXPECT_EQ(Curl({c.URL("/api/status")}).status, 200);
  EXPECT_EQ(Curl({"-k", "-H", "Origin: https://127.0.0.1:" + std::to_string(c.srv.Port()), "-H",
                  "Content-Type: application/json", "-d", "{}", c.URL("/test/echo", "https")})
                .status,
            200)
      << "the same origin over https";
  EXPECT_EQ(Curl({"-k", "-H", "Origin: http://127.0.0.1:" + std::to_string(c.srv.Port()), "-H",
                  "Content-Type: application/json", "-d", "{}", c.URL("/test/echo", "https")})
                .status,
            403)
      << "the plain-http origin over https";
  // Each silent one is closed after the header time-out, unseen.
  for (int fd : silent) {
    // Far more than the one second set above, so a slow machine does not fail the test, yet a
    // console that keeps the connection open does.
    EXPECT_TRUE(closedByServer(fd, 30s));
    ::close(fd);
  }
  // A handshake that fails ends that connection only.
  int bad = testing::Dial(c.srv.Port());
  const char junk[] = "\x16\x03\x01\x00\x05hello";
  // sizeof counts the terminating zero of the literal, so one is taken off and ten bytes are sent.
  ASSERT_EQ(::send(bad, junk, sizeof junk - 1, 0), static_cast<ssize_t>(sizeof junk - 1));
  ::close(bad);
  EXPECT_EQ(Curl({"-k", c.URL("/api/status", "https")}).status, 200);
}

TEST(Console, PlainTimeOutsAndShutdown) {
  // Held by pointer so that the test can destroy the console at a chosen moment and time it.
  auto c = std::make_unique<Console>(testing::NewStore(), [](Server& s) { s.State().headerTimeout = 1s; });
  int silent = testing::Dial(c->srv.Port());
  EXPECT_TRUE(closedByServer(silent, 30s)) << "a silent connection is closed after the header time-out";
  ::close(silent);

  // A kept-alive connection between requests ends with Shutdown.
  int idle = testing::Dial(c->srv.Port());
  const std::string req = "GET /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(idle, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  // Reads up to the end of the reply's body, so the connection is between two requests when the
  // console is destroyed.
  while (got.find("{}") == std::string::npos) {
    ssize_t n = ::recv(idle, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  const auto t0 = std::chrono::steady_clock::now();
  c.reset();
  // A kept-alive connection without a request must not hold up the shutdown beyond the grace
  // period; the extra second is for the rest of the teardown.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, ShutdownGrace + 1s);
  EXPECT_TRUE(closedByServer(idle, 30s));
  ::close(idle);
}

// -------------------------------------------------------------- binding

std::string firstLANAddress() {
  // Gives the first IPv4 address that is not loopback, in the order the system lists them, or an
  // empty string when there is none or the list cannot be had. Callers leave out their LAN checks
  // on an empty result.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* it = list; it && out.empty(); it = it->ifa_next) {
    // An interface may have no address, in which case the pointer is null, so it is tested before
    // the family is read.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, buf, sizeof buf);
    if (!Loopback(buf)) out = buf;
  }
  ::freeifaddrs(list);
  return out;
}

TEST(Console, BindsWarnAndRecordTheirBase) {
  const std::string lan = firstLANAddress();
  // shown is the host as the log lines print it, baseHost the one recorded for local tools. They
  // differ where the bound address is a wildcard or a name rather than something to dial.
  struct Row {
    std::string name;
    std::string addr;
    bool warns;
    std::string shown;
    std::string baseHost;
  };
  std::vector<Row> rows = {
      {"empty: every interface", "", true, "0.0.0.0", "127.0.0.1"},
      {"loopback", "127.0.0.1", false, "127.0.0.1", "127.0.0.1"},
      {"localhost", "localhost", false, "localhost", "127.0.0.1"},
  };
  // These rows depend on the machine: without IPv6 the bind to ::1 would fail, and without a LAN
  // address there is nothing to bind.
  if (fs::exists("/proc/net/if_inet6")) rows.push_back({"::1", "::1", false, "::1", "127.0.0.1"});
  if (!lan.empty()) rows.push_back({"a LAN address", lan, true, lan, lan});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto store = testing::NewStore("bind");
    std::vector<std::string> lines;
    Server s;
    s.Repo = store;
    s.Log = b::Log([&](std::string_view l) { lines.emplace_back(l); });
    // Port 0 asks the system for a free one, so the expected texts below use the number that
    // Port() reports after the bind.
    ASSERT_TRUE(s.Bind(row.addr, 0));
    ASSERT_GT(s.Port(), 0);
    const std::string port = std::to_string(s.Port());
    EXPECT_EQ(s.APIBase(), "http://" + row.baseHost + ":" + port);
    const std::vector<std::string> warning = {
        "ui: WARNING \u2014 " + row.shown + " is reachable from other machines and the UI has NO",
        "ui:           authentication. Anyone who can reach port " + port + " can add and delete",
        "ui:           files, run SQL, and write to any object store this node can reach."};
    // The lists are compared whole, so the warning must come before the address line, and no
    // further line may appear for a loopback address.
    std::vector<std::string> want = row.warns ? warning : std::vector<std::string>{};
    want.push_back("ui: http://" + row.shown + ":" + port + "/");
    EXPECT_EQ(lines, want);
    // The base is recorded beside the library, not in the working folder.
    auto state = b::ReadFile(fs::path(store->Root).string() + "/node-state.json");
    ASSERT_TRUE(state);
    EXPECT_EQ(parse(*state)["ui"], s.APIBase());
    EXPECT_FALSE(fs::exists(".quorl/node-state.json"));
    // A second bind on the same server must fail even though port 0 could be had again, so the
    // refusal is about the server and not the port.
    EXPECT_FALSE(s.Bind(row.addr, 0)) << "once only";
    s.Shutdown();
  }

  // A port taken: the listen error, after the lines.
  Server first, second;
  first.Repo = second.Repo = testing::NewStore("taken");
  ASSERT_TRUE(first.Bind("127.0.0.1", 0));
  // The first server still listens on this port, so the second cannot take it.
  auto st = second.Bind("127.0.0.1", first.Port());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("listen tcp 127.0.0.1:" + std::to_string(first.Port())), std::string::npos)
      << st.error().Message();
}

TEST(Console, WildcardBindTakesThisMachinesAddressesOnly) {
  const std::string lan = firstLANAddress();
  if (lan.empty()) GTEST_SKIP() << "no address besides loopback";
  // The empty address binds every interface, which makes the console reachable through the LAN
  // address used below.
  Console c(testing::NewStore(), {}, "");
  const std::string port = std::to_string(c.srv.Port());
  EXPECT_EQ(Curl({"http://" + lan + ":" + port + "/api/status"}).status, 200);
  // The connection goes to this machine's own address, and just the Host header names another one.
  // A wildcard bind therefore does not mean that every IP literal is accepted as a name of the
  // console.
  EXPECT_EQ(Curl({"-H", "Host: 10.255.255.254:" + port, "http://" + lan + ":" + port + "/api/status"}).status, 403)
      << "an IP literal that is not this machine's";
  EXPECT_EQ(Curl({"-H", "Host: evil.example", c.URL("/api/status")}).status, 403);
}

// ------------------------------------------------------------- values

TEST(Console, PackageValues) {
  struct L {
    std::string addr;
    bool loopback;
  };
  // The whole 127 block counts, and ::1 with or without brackets. The name is compared as written,
  // so LOCALHOST does not count, and neither does an address with a port or the empty string,
  // which stands for every interface.
  for (const L& l : std::vector<L>{{"", false},
                                   {"localhost", true},
                                   {"LOCALHOST", false},
                                   {"127.0.0.1", true},
                                   {"127.8.9.10", true},
                                   {"::1", true},
                                   {"[::1]", true},
                                   {"0.0.0.0", false},
                                   {"192.168.1.5", false},
                                   {"::", false},
                                   {"example.com", false},
                                   {"127.0.0.1:80", false}})
    EXPECT_EQ(Loopback(l.addr), l.loopback) << l.addr;

  // A reserved name also covers what follows it after a dot, and a leading "main." changes
  // nothing. A longer word that merely begins the same, such as pipelinesx, is free.
  for (const auto& [name, reserved] : std::vector<std::pair<std::string, bool>>{{"pipelines.cursors", true},
                                                                                {"pipelines.cursors.x", true},
                                                                                {"pipelines.cursorsx", false},
                                                                                {"_quorl_notebooks", true},
                                                                                {"_quorl_filters", true},
                                                                                {"_kafka_offsets", true},
                                                                                {"_quorl_stores", true},
                                                                                {"_quorl_libraries", true},
                                                                                {"pipelines", true},
                                                                                {"main.pipelines", true},
                                                                                {"pipelinesx", false},
                                                                                {"_quorl_decisions", true},
                                                                                {"collections.policy", true},
                                                                                {"main._kafka_offsets", true},
                                                                                {"notes", false}})
    EXPECT_EQ(IsReserved(name), reserved) << name;
  // Letter case, a space before the semicolon and parameters do not matter, but the type must
  // match as a whole: application/jsonx is another type.
  EXPECT_TRUE(IsJSONType("Application/JSON ; charset=utf-8"));
  EXPECT_FALSE(IsJSONType("application/jsonx"));
  EXPECT_FALSE(IsJSONType("text/plain"));
}

// ----------------------------------------------------------------- jobs

TEST(Console, JobsStartOncePerKey) {
  Console c(testing::NewStore());
  EXPECT_EQ(Curl({c.URL("/api/jobs")}).body, "{}");

  // The first result describes the job, the second is the handle used to update it, which is empty
  // when this call did not start one. The function fills in the new job's fields.
  auto [shown, live] = StartJob(c.srv, "abc", [](Job& j) {
    j.Note = "starting";
    j.Total = 3;
    j.Cancellable = true;
  });
  ASSERT_TRUE(live);
  EXPECT_EQ(shown.Status, "running");
  // The key still has a running job, so the call gives back that job's start time and note and no
  // handle.
  auto [again, none] = StartJob(c.srv, "abc");
  EXPECT_FALSE(none) << "the same work is not started twice";
  EXPECT_EQ(again.StartedAt, shown.StartedAt);
  EXPECT_EQ(again.Note, "starting");

  // Changes one field through the handle; the listing that follows must show it together with the
  // fields set at the start.
  UpdateJob(c.srv, live, [](Job& j) { j.Done = 1; });
  const std::string listed = Curl({c.URL("/api/jobs")}).body;
  EXPECT_EQ(listed, b::Sprintf("{\"abc\":{\"status\":\"running\",\"done\":1,\"total\":3,\"error\":null,"
                               "\"startedAt\":%d,\"note\":\"starting\",\"cancellable\":true}}",
                               shown.StartedAt));

  // A status other than "running" ends the job and frees its key for the next StartJob.
  UpdateJob(c.srv, live, [](Job& j) {
    j.Status = "error";
    j.Error = "it failed";
  });
  // The new job starts from scratch: the error of the finished one must not show up in it.
  auto [third, fresh] = StartJob(c.srv, "abc");
  ASSERT_TRUE(fresh) << "a finished job gives way to a new one";
  EXPECT_EQ(third.Status, "running");
  EXPECT_FALSE(third.Error);
  EXPECT_EQ(JobsCopy(c.srv).at("abc").Status, "running");
}

// --------------------------------------------------------------- status

TEST(Console, StatusCountsAreCachedButOpsHighIsNot) {
  auto store = testing::NewStore("status");
  // The test's own clock, so that 30 seconds of caching can be passed without waiting. The mutex
  // is needed because the console reads the time while it serves requests and the test moves it in
  // between.
  b::SteadyTime now = std::chrono::steady_clock::now();
  std::mutex mu;
  Console c(store, [&](Server& s) {
    s.WirePort = 4242;
    s.Clock = [&] {
      std::lock_guard lk(mu);
      return now;
    };
  });
  // PATH points to an empty folder and QUORL_DUCKDB is not set, so no duckdb program is to be
  // found and the card must show null for it.
  const std::string dir = repo::testing::TempDir("nopath");
  EnvVar noDuck("QUORL_DUCKDB", nullptr);
  EnvVar path("PATH", dir.c_str());
  EnvVar model("QUORL_EMBED_MODEL", "m1");
  // Escapes for a page (<, >, &), a quote, and bytes that are not UTF-8.
  EnvVar embedder("QUORL_EMBEDDER", "<e>&\"\xc3\xa9\xff");

  Got first = Curl({c.URL("/api/status")});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(first.body.starts_with("{\"bin\":")) << first.body;
  json::Value v = parse(first.body);
  EXPECT_EQ(v["files"], 0);
  EXPECT_EQ(v["versions"], 0);
  EXPECT_EQ(v["localBytes"], 0);
  EXPECT_EQ(v["peers"], 0);
  EXPECT_TRUE(v["dhtPort"].is_null());
  EXPECT_TRUE(v["duckdb"].is_null());
  EXPECT_EQ(v["node"], v["bin"]);
  EXPECT_FALSE(v["bin"].get<std::string>().empty());
  EXPECT_EQ(v["dir"], fs::path(store->Root).parent_path().string());
  EXPECT_EQ(v["library"], "lib");
  EXPECT_EQ(v["nodeName"], "n");
  EXPECT_EQ(v["nodeId"], store->Config.NodeID);
  EXPECT_EQ(v["publicKey"], store->Config.PublicKey);
  EXPECT_EQ(v["wirePort"], 4242);
  EXPECT_EQ(v["seedOpen"], false);
  EXPECT_EQ(v["embedModel"], "m1");
  // The two bytes of the accented letter are valid UTF-8 and are kept; the byte ff cannot occur in
  // UTF-8 and becomes the replacement character U+FFFD, which is ef bf bd.
  EXPECT_EQ(v["embedder"], "<e>&\"\xc3\xa9\xef\xbf\xbd");
  EXPECT_EQ(first.body, json::Write(v).value()) << "byte for byte what the JSON writer prints of it";
  // Kept from before the file and the peer are added, so the next reading can be compared with it.
  const int64_t ops0 = v["opsHigh"].get<int64_t>();

  const std::string file = repo::testing::TempDir("add") + "/a.txt";
  ASSERT_TRUE(b::WriteFileAtomic(file, "hello"));
  ASSERT_TRUE(store->AddFileFull(file, {}));
  ASSERT_TRUE(store->RememberPeer({.NodeID = std::string(64, 'p'), .Host = "127.0.0.1", .Name = "p", .Port = 1}));
  auto at = [&](std::chrono::seconds d) {
    {
      // The inner block gives the lock back before the request is made: the console's clock takes
      // the same mutex, so holding it across Curl would block both sides.
      std::lock_guard lk(mu);
      now += d;
    }
    return parse(Curl({c.URL("/api/status")}).body);
  };
  // Ten seconds after the first reading, so the file count is still the old one, although the file
  // has been added by now.
  json::Value soon = at(10s);
  EXPECT_EQ(soon["files"], 0) << "counted again only after 30 s";
  EXPECT_GT(soon["opsHigh"].get<int64_t>(), ops0) << "read on every request";
  EXPECT_EQ(soon["opsHigh"], store->OpsHigh());
  EXPECT_EQ(soon["peers"], 1) << "counted on every request";
  // 10 and 21 seconds make 31, just over the 30 for which the counts are kept.
  json::Value later = at(21s);
  EXPECT_EQ(later["files"], 1);
  EXPECT_EQ(later["versions"], 1);
  EXPECT_EQ(later["localBytes"], 1);
}

TEST(Console, QueryLogUtilizationKafkaAndMemory) {
  auto store = testing::NewStore("routes");
  Console c(store);
  // 210 records; the newest has a participant.
  for (int64_t i = 1; i <= 209; ++i) {
    repo::QueryRecord old;
    old.Started = i;
    old.SQL = "SELECT " + std::to_string(i);
    old.Origin = "ui";
    store->LogQuery(old);
  }
  // The record added last carries a participant, so the request for a single record can be
  // recognised as giving the newest.
  repo::QueryRecord q;
  q.SQL = "SELECT 210";
  q.Origin = "ui";
  q.Participants.push_back({"peer", 2, 0.5, "", 0, ""});
  store->LogQuery(q);
  // 210 records are stored, so the default of 200 can be told from "everything". Zero, a word and
  // a number that is too large all come to 200, and a limit of 5 is taken as given.
  for (const auto& [limit, want] : std::vector<std::pair<std::string, size_t>>{
           {"", 200}, {"?limit=0", 200}, {"?limit=abc", 200}, {"?limit=10000", 200}, {"?limit=5", 5}}) {
    SCOPED_TRACE(limit);
    json::Value q = parse(Curl({c.URL("/api/queries" + limit)}).body);
    EXPECT_EQ(q["keep"], 2000);
    EXPECT_EQ(q["queries"].size(), want);
  }
  // The participant's empty strings and its zero are left out of the JSON; just its name, members
  // and seconds appear.
  const std::string newest = Curl({c.URL("/api/queries?limit=1")}).body;
  EXPECT_NE(newest.find("\"scattered\":false,\"participants\":[{\"name\":\"peer\",\"members\":2,\"secs\":0.5}],"
                        "\"origin\":\"ui\""),
            std::string::npos)
      << newest;

  for (const char* since : {"", "?since=123", "?since=abc"})
    EXPECT_EQ(Curl({c.URL(std::string("/api/utilization") + since)}).body, "{\"intervalMs\":5000,\"samples\":[]}") << since;

  // The route reads this file anew for a request, as the changes below show up at once. A missing
  // file and one that is not JSON both count as absent.
  const std::string kafka = store->Root + "/kafka-sink.json";
  EXPECT_EQ(Curl({c.URL("/api/kafka")}).body, "{\"present\":false}");
  ASSERT_TRUE(b::WriteFileAtomic(kafka, "not json"));
  EXPECT_EQ(Curl({c.URL("/api/kafka")}).body, "{\"present\":false}");
  // updatedMs is a word here, so no age can be worked out and ageMs is 0; the file's own fields
  // are still passed on unchanged.
  ASSERT_TRUE(b::WriteFileAtomic(kafka, "{\"group\":\"g\",\"updatedMs\":\"soon\"}"));
  EXPECT_EQ(Curl({c.URL("/api/kafka")}).body,
            "{\"ageMs\":0,\"group\":\"g\",\"present\":true,\"updatedMs\":\"soon\"}");
  ASSERT_TRUE(b::WriteFileAtomic(kafka, b::Sprintf("{\"updatedMs\":%d}", b::NowMillis() - 60000)));
  json::Value k = parse(Curl({c.URL("/api/kafka")}).body);
  // Compared with "at least", because time goes on between the writing of the file and the
  // request.
  EXPECT_GE(k["ageMs"].get<int64_t>(), 60000);

  // Before anything is recorded the list is null and not an empty array.
  EXPECT_EQ(Curl({c.URL("/api/memory")}).body, "{\"events\":null}");
  memnotes::RecordMemoryOp(*store, {.Op = "remember", .Agent = "a", .Tokens = 3});
  const std::string mem = Curl({c.URL("/api/memory")}).body;
  // The record's time cannot be known beforehand, so the reply is checked up to it here and from
  // the operation's name to the end below.
  EXPECT_TRUE(mem.starts_with("{\"events\":[{\"ms\":")) << mem;
  EXPECT_NE(mem.find("\"op\":\"remember\",\"agent\":\"a\",\"tokens\":3,\"node\":\"n\"}]}"), std::string::npos)
      << mem;
}

}  // namespace
}  // namespace quorl::ui
