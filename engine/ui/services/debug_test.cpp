// The log tail over a ring of known lines, the process snapshot (what it
// hides of the settings), the trace switches (never through the
// environment), the memory trim, the test embedding and the thread dump.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine/base/env_test_util.h"
#include "engine/base/threads.h"
#include "engine/docstore/docstore.h"
#include "engine/embed/standin/standin.h"
#include "engine/logring/logring.h"
#include "engine/ui/services/probes.h"
#include "engine/ui/ui_test_util.h"

// Sends requests through a Server built for each test and checks the JSON or text that comes back.
// DebugConsole supplies that server with a store and a log ring of its own, so the log lines a
// test adds are the only ones it reads. The trace switches and the environment belong to the whole
// process instead, so the tests that turn switches on also turn them off before they end.
extern char** environ;

namespace quorl::ui::testing {

namespace {
// Where the dump's test threads wait: a function of its own that the stack
// must name. The count after the wait keeps the wait from being a tail call.
[[gnu::noinline]] void parkedInAKnownPlace(const std::shared_future<void>& go, std::atomic<int>& after) {
  go.wait();
  after.fetch_add(1);
}
}  // namespace
namespace {

using base::testing::ScopedEnv;

// srv keeps a pointer to ring, which is a member of the same object. A copied or moved console
// would still point at the ring of the first one, so use it where it was built.
struct DebugConsole {
  Server srv;
  logring::Ring ring{logring::DefaultCap};
  DebugConsole() {
    srv.Repo = NewStore("debug");
    srv.LogRing = &ring;
  }
  // A wrong status is recorded with the body and the test goes on, so the body is parsed in either
  // case.
  json::Value Get(const std::string& target, int want = 200) {
    const Answer a = get(srv, target);
    EXPECT_EQ(a.Status, want) << target << ": " << a.Body;
    return parse(a.Body);
  }
  json::Value Post(const std::string& path, const std::string& body, int want = 200) {
    const Answer a = post(srv, path, body);
    EXPECT_EQ(a.Status, want) << path << ": " << a.Body;
    return parse(a.Body);
  }
};

TEST(DebugLog, TailsTheRingWithACursor) {
  DebugConsole c;
  EXPECT_EQ(c.Get("/api/log?since=0"), (json::Value{{"dropped", false},
                                                   {"installed", false},
                                                   {"lines", json::Value::array()},
                                                   {"next", 0}}));
  // The ring numbers its lines from 1, so line i has sequence number i. More are added than it
  // holds, which pushes out the oldest.
  for (int i = 1; i <= 4100; ++i) c.ring.Add("line " + std::to_string(i));
  struct Case {
    std::string query;
    uint64_t first;
    size_t count;
    bool dropped;
  };
  // Of 4100 lines the ring still holds 4000, numbers 101 to 4100. A cursor of 50 has missed 51 to
  // 100, so dropped is true; a cursor of 100 wants 101 next and has missed nothing. Zero, also
  // when it comes from a value that does not parse, asks for whatever is held and does not count
  // as a loss.
  for (const Case& k : std::vector<Case>{{"since=50", 101, 4000, true},
                                         {"since=100", 101, 4000, false},
                                         {"since=4090&limit=3", 4091, 3, false},
                                         {"since=nonsense&limit=x", 101, 4000, false},
                                         {"since=0&limit=99999", 101, 4000, false}}) {
    const json::Value v = c.Get("/api/log?" + k.query);
    ASSERT_EQ(v["lines"].size(), k.count) << k.query;
    EXPECT_EQ(v["lines"][0]["seq"], k.first) << k.query;
    EXPECT_EQ(v["lines"][0]["text"], "line " + std::to_string(k.first)) << k.query;
    EXPECT_TRUE(v["lines"][0]["ms"].is_number_integer()) << k.query;
    EXPECT_EQ(v["dropped"], k.dropped) << k.query;
    // next is the newest number in the ring even when the limit ends the page early, as with 4091
    // to 4093.
    EXPECT_EQ(v["next"], 4100) << k.query;
  }
  // Ten of thirty new lines: the oldest ten, and where the newest is.
  for (int i = 0; i < 30; ++i) c.ring.Add("new " + std::to_string(i));
  const json::Value v = c.Get("/api/log?since=4100&limit=10");
  ASSERT_EQ(v["lines"].size(), 10u);
  EXPECT_EQ(v["lines"][0]["text"], "new 0");
  EXPECT_EQ(v["lines"][9]["seq"], 4110);
  EXPECT_EQ(v["next"], 4130);
  EXPECT_EQ(v["dropped"], false);
}

// Wrong methods on known paths and unknown paths get the same 404, because HandleDebug turns both
// down without writing a reply.
TEST(DebugRoutes, WhatIsNotHandled) {
  DebugConsole c;
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/log"},
           {"GET", "/api/debug/gc"},
           {"GET", "/api/debug/"},
           {"GET", "/api/debug/other"},
           {"POST", "/api/debug"},
           {"GET", "/api/debug/trace"}}) {
    const Answer a = method == "GET" ? get(c.srv, path) : post(c.srv, path, "{}");
    EXPECT_EQ(a.Status, 404) << method << " " << path;
    EXPECT_EQ(parse(a.Body), (json::Value{{"error", "unknown debug endpoint"}})) << method << " " << path;
  }
}

TEST(DebugSnapshot, ShowsHarmlessSettingsOnly) {
  ScopedEnv token("QUORL_FOO_TOKEN", "tok-123");
  // This name holds none of the words secretName looks for. It is hidden because it is not on the
  // list of shown settings.
  ScopedEnv init("QUORL_STORE_INIT", "CREATE SECRET s (TYPE s3, KEY_ID 'AKIA', SECRET 'hush');");
  // Nothing listens on this port, so the embedder must be reported as not reachable.
  const int port = closedPort();
  ScopedEnv embedder("QUORL_EMBEDDER", ("http://u:pw@127.0.0.1:" + std::to_string(port) + "/").c_str());
  ScopedEnv lower("quorl_x", "1");
  ScopedEnv timeout("QUORL_SYNC_TIMEOUT", "45");
  ScopedEnv mixed("QUORL_SYNC_Passphrase", "x");
  ScopedEnv pprof("QUORL_PPROF_ADDR", "127.0.0.1:6060");
  DebugConsole c;
  c.srv.WirePort = 4711;
  c.srv.UIBind = "127.0.0.1";
  c.srv.Started = std::chrono::system_clock::now() - std::chrono::seconds(90);
  const json::Value v = c.Get("/api/debug");

  std::map<std::string, std::string> env;
  for (const auto& e : v["env"]) env[e["name"]] = e["value"];
  EXPECT_EQ(env["QUORL_FOO_TOKEN"], "(set, hidden)");
  EXPECT_EQ(env["QUORL_STORE_INIT"], "(set, hidden)");
  EXPECT_EQ(env["QUORL_EMBEDDER"], "(set, hidden)");
  EXPECT_EQ(env["QUORL_SYNC_Passphrase"], "(set, hidden)");
  EXPECT_EQ(env["QUORL_SYNC_TIMEOUT"], "45");
  // Checked with contains, because operator[] would add the missing name with an empty value.
  EXPECT_FALSE(env.contains("quorl_x"));
  // The order is checked on a vector in reply order; the map above sorts by itself and would hide
  // a wrong one.
  std::vector<std::string> names;
  for (const auto& e : v["env"]) names.push_back(e["name"]);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Nothing anywhere in the reply carries the secrets.
  const std::string text = v.dump();
  for (const char* secret : {"tok-123", "hush", "AKIA", "u:pw"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_EQ(v["embedder"]["url"], "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(v["embedder"]["reachable"], false);

  EXPECT_EQ(v["pid"], ::getpid());
  EXPECT_FALSE(v["exe"].get<std::string>().empty());
  EXPECT_FALSE(v["dir"].get<std::string>().empty());
  EXPECT_EQ(v["os"], "linux");
  // At least 90 and not exactly 90, because time passes between setting Started and the request.
  EXPECT_GE(v["uptimeSec"].get<int64_t>(), 90);
  EXPECT_GE(v[std::string(DebugThreadsKey)].get<int64_t>(), 1);
  EXPECT_FALSE(v[std::string(DebugRuntimeKey)].get<std::string>().empty());
  EXPECT_GE(v["cpus"].get<int64_t>(), 1);
  EXPECT_EQ(v["wirePort"], 4711);
  EXPECT_EQ(v["uiBind"], "127.0.0.1");
  EXPECT_EQ(v["pprof"], "127.0.0.1:6060");
  EXPECT_EQ(v["logCaptured"], false);
  EXPECT_EQ(v["numGC"], 0);
  for (const char* k : {"heapInuse", "heapAlloc", "sys", "lastGCMs"}) EXPECT_TRUE(v[k].is_number_integer()) << k;
  EXPECT_TRUE(v["gpu"].contains("present"));
  EXPECT_TRUE(v.contains("version"));
  EXPECT_TRUE(v.contains("arch"));

  c.srv.Started = {};
  EXPECT_EQ(c.Get("/api/debug")["uptimeSec"], 0);
}

TEST(DebugTrace, SwitchesWithoutTouchingTheEnvironment) {
  DebugConsole c;
  // The pointers themselves are compared later, not the texts, so replacing a variable with an
  // equal value can be noticed too.
  const char* pexBefore = std::getenv("QUORL_PEX_DEBUG");
  const char* pipeBefore = std::getenv("QUORL_PIPE_TRACE");
  struct Case {
    std::string body;
    int status;
    json::Value want;
  };
  for (const Case& k : std::vector<Case>{
           {R"({"name":"disk","on":true})", 400, {{"error", "unknown trace: disk"}}},
           {"{}", 400, {{"error", "unknown trace: "}}},
           {"not json", 400, {{"error", "unknown trace: "}}},
           {R"({"name":"pex","on":true})", 200, {{"name", "pex"}, {"on", true}}},
           {R"({"name":"pipe","on":true})", 200, {{"name", "pipe"}, {"on", true}}},
           {R"({"name":"sync","on":true})", 200, {{"name", "sync"}, {"on", true}}}})
    EXPECT_EQ(c.Post("/api/debug/trace", k.body, k.status), k.want) << k.body;
  EXPECT_TRUE(sync::PexDebugOn());
  EXPECT_TRUE(docstore::PipeTraceOn());
  EXPECT_TRUE(sync::TraceOn());
  EXPECT_EQ(c.Get("/api/debug")["traces"], (json::Value{{"pex", true}, {"pipe", true}, {"sync", true}}));
  // "on" counts only as a JSON true.
  for (const char* name : {"pex", "pipe", "sync"})
    EXPECT_EQ(c.Post("/api/debug/trace", b::Sprintf(R"({"name":%q,"on":"true"})", name)),
              (json::Value{{"name", name}, {"on", false}}));
  // Also leaves the switches off for the tests that follow in this process.
  EXPECT_EQ(c.Get("/api/debug")["traces"], (json::Value{{"pex", false}, {"pipe", false}, {"sync", false}}));
  EXPECT_EQ(std::getenv("QUORL_PEX_DEBUG"), pexBefore);
  EXPECT_EQ(std::getenv("QUORL_PIPE_TRACE"), pipeBefore);
}

// Eight readers of the switches and of the environment while the page
// flips the switches: clean under the sanitizers, the environment as it was.
TEST(DebugTrace, FlipsWhileThreadsReadThem) {
  DebugConsole c;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The sum exists so that the values read are used. It cannot be negative, so each round
        // adds one to reads.
        int64_t n = sync::TraceOn() + sync::PexDebugOn() + docstore::PipeTraceOn();
        for (char** e = environ; *e; ++e) n += **e == 'Q';
        n += std::getenv("QUORL_PEX_DEBUG") != nullptr;
        reads.fetch_add(n >= 0 ? 1 : 0);
      }
    });
  // Even rounds switch on and odd ones off. The last round is 199, so all three switches end up
  // off.
  for (int i = 0; i < 200; ++i)
    for (const char* name : {"pex", "pipe", "sync"})
      (void)post(c.srv, "/api/debug/trace", b::Sprintf(R"({"name":%q,"on":%v})", name, i % 2 == 0));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_FALSE(sync::PexDebugOn());
  // Holds only if the tests were started without this variable.
  EXPECT_EQ(std::getenv("QUORL_PEX_DEBUG"), nullptr);
}

TEST(DebugRoutes, TrimEmbedAndThreads) {
  DebugConsole c;
  const Answer gc = post(c.srv, "/api/debug/gc", "whatever is sent");
  EXPECT_EQ(gc.Status, 200) << gc.Body;
  const json::Value g = parse(gc.Body);
  for (const char* k : {"heapInuseBefore", "heapInuseAfter", "sysAfter"}) EXPECT_TRUE(g[k].is_number_integer()) << k;

  embed::standin::StandIn server{embed::standin::Behaviour{}};
  // Port 0 lets the system choose a free port, and Start returns the one chosen.
  const int port = server.Start("127.0.0.1", 0);
  ScopedEnv url("QUORL_EMBEDDER", ("http://127.0.0.1:" + std::to_string(port)).c_str());
  // A text of blanks is replaced by the sample sentence. The array body further down has no text
  // field and ends the same way.
  const json::Value e = c.Post("/api/debug/embed", R"({"text": "   "})");
  EXPECT_EQ(e["text"], "the quick brown fox jumps over the lazy dog");
  EXPECT_EQ(e["dims"], 384);
  EXPECT_EQ(c.Post("/api/debug/embed", "[1,2]")["text"], "the quick brown fox jumps over the lazy dog");

  // Two threads parked in one place are written once, with their count and
  // the stack they share, down to the function they wait in.
  std::promise<void> release;
  // Shared, so that both waiters can wait for one release; each thread captures its own copy.
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> named{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&, go] {
      // Longer than the 15 characters the kernel keeps for a thread's name, so the dump has to get
      // the full name elsewhere.
      base::NameThread("a test waiter with a long name");
      named.fetch_add(1);
      // named is reused as the count after the wait. It goes past 2 only after the release, when
      // the loop below has long finished.
      parkedInAKnownPlace(go, named);
    });
  while (named.load() < 2) std::this_thread::yield();
  const Answer dump = get(c.srv, "/api/debug/" + std::string(DebugDumpSegment));
  release.set_value();
  // Joined before the checks: ASSERT_NE returns from the test when it fails, and destroying a
  // thread that is still joinable ends the process.
  for (auto& t : waiters) t.join();
  EXPECT_EQ(dump.Status, 200);
  EXPECT_EQ(dump.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(dump.Body.starts_with("threads: ")) << dump.Body;
  // The name stands without a count of its own because all members of the group share it.
  const size_t group = dump.Body.find("\n2 @ a test waiter with a long name\n");
  ASSERT_NE(group, std::string::npos) << dump.Body;
  const std::string rest = dump.Body.substr(group);
  // A blank line ends the group. If this is the last one, find gives npos and the rest is taken
  // whole.
  const std::string stack = rest.substr(0, rest.find("\n\n", 1));
  EXPECT_NE(stack.find("parkedInAKnownPlace("), std::string::npos) << stack;
  EXPECT_NE(stack.find("      #0 "), std::string::npos) << stack;
  // The thread that writes the dump is in it too, with its own stack.
  EXPECT_NE(dump.Body.find("threadsRoute("), std::string::npos) << dump.Body;
}

}  // namespace
}  // namespace quorl::ui::testing
