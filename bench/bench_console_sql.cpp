// The query box's round trip: POST /api/sql {"query":"select 1"} through
// the console on one kept-alive connection, beside the same query answered
// by a DuckDB child that is already running (a spare of the kind the route
// itself takes, in the same sandbox), and a real start of the program for
// the same query printed beside both. The console adds the request, the
// allow-list's check (by the run's own child, in the same request as the
// run: the verdict is the first line it prints), the row cut
// (read from the streamed chunks) and the query log; a query that names no
// table lists and binds none; the ratio to the spare says how much that is (goal: at most 1.5),
// and the breakdown where it goes. The two take turns,
// five rounds of five runs, and each keeps its best (of those and of the
// pairs below); each run comes after a
// pause, as a person's next query does, so that both find their spare
// ready. The real start is the best of ten. Then 75 pairs of the spare
// and the console, each pair run back to back, give the median of their
// ratios beside it. Every figure runs until its answer is whole: the
// child's exit and reaping and the start of the next spare come after the
// answer for the spare as for the route (which replies first), and are
// timed apart, off the clock of both. The request's transport alone (an
// empty query on the same connection, refused before any run) and the
// query log's write alone are timed after them, for the breakdown.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_http.h"
#include "bench/bench_util.h"
#include "engine/lake/duck.h"
#include "engine/lake/tables.h"
#include "engine/repo/repo.h"
#include "engine/ui/ui.h"

namespace b = quorl::base;
namespace lake = quorl::lake;
namespace repo = quorl::repo;
namespace ui = quorl::ui;

namespace {

constexpr int kRounds = 5;
constexpr int kRuns = 5;
constexpr auto kPause = std::chrono::milliseconds(250);
// The pause after a run that takes no child (the transport alone, the
// log's write alone): no spare has to get ready, only the connection's
// threads have to be asleep again, as they are between a person's queries.
constexpr auto kBarePause = std::chrono::milliseconds(25);
// Pairs for the median ratio: on a busy machine one pair's ratio ranges
// from a half to two and more, so the median needs many.
constexpr int kPairs = 75;

// A figure in milliseconds beside its bound, printed and added to the
// run's table.
void line(const std::string& what, double secs, const std::string& bound, double boundSecs, const char* goal) {
  const double ratio = secs / boundSecs;
  std::printf("%s: %.2f ms | %s: %.2f ms | ratio %.2f (goal %s)\n", what.c_str(), secs * 1e3, bound.c_str(),
              boundSecs * 1e3, ratio, bench::GoalText(ratio, goal).c_str());
  std::fflush(stdout);
  bench::Record(what, bench::Text("%.2f ms", secs * 1e3), bench::Text("%s %.2f ms", bound.c_str(), boundSecs * 1e3),
                ratio, goal);
}

// How long the ends of the bench's own runs took after their answers.
std::vector<double> endTimes;

// The fastest of `n` runs of `fn`, each after a pause long enough for the
// spare the run before started to be ready, as it is for a person's next
// query: back to back, a run would wait for the start of its spare. What
// is left of a run once its answer is whole is done off the clock, during
// the pause, as the route does its own after its reply.
template <class F>
double paced(int n, F&& fn, std::chrono::milliseconds pause = kPause) {
  double best = 1e300;
  for (int i = 0; i < n; ++i) {
    lake::EndRunsLater ends;
    best = std::min(best, bench::Time(fn));
    b::Task finishing([&] {
      if (ends.Held() > 0) endTimes.push_back(bench::Time([&] { ends.Finish(); }));
    });
    std::this_thread::sleep_for(pause);
  }
  return best;
}

}  // namespace

int main() {
  bench::MachineLine();
  if (const char* env = std::getenv("QUORL_DUCKDB"); !env || !*env) ::setenv("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM, 1);
  const std::string program = lake::DuckdbBinary();
  bench::Scratch scratch("console-sql");
  if (!scratch.ok()) return 1;
  auto opened = repo::Repo::Init(scratch.dir + "/lib", "bench", "bench");
  if (!opened) {
    std::fprintf(stderr, "init: %s\n", opened.error().Message().c_str());
    return 1;
  }

  bool ok = true;
  // The runner takes a spare child started ahead, and starts the next one
  // ahead after it: after the first run, each is served by a running child,
  // here one the route's own kind: sandboxed to the same library, its
  // sandbox applied while it waited, the query sent as the route sends a
  // person's (answered as columns and rows, cut at the route's cap, so
  // streamed), checked to be one query, with nothing else. With `checked`,
  // the allow-list's check is in it: the child checks the query against
  // the allow-list, prints its verdict and runs it, all in one request. `whole` is the
  // same query answered whole (not streamed), for reference.
  const std::string blobs = (*opened)->Root + "/blobs";
  auto spareRun = [&](bool checked, bool whole, const char* what) {
    lake::ScratchDir dir;
    lake::Sandboxed run{{blobs}, {}, [whole, checked](const std::string&) {
                          const std::string lead = ".mode json-rows\n" + lake::MaxRowsLine(501) + "\n";
                          if (whole) return lake::QueryLine("", "select 1", "");
                          if (!checked) return lead + lake::QueryLine("", "select 1", "");
                          return lead + lake::AllowedQueryLine(false, {}, "", "select 1", "") + "\n";
                        }};
    if (checked) run.allowList = *lake::AllowListFor(program);
    if (checked)
      run.onProbe = [](std::string_view line) -> b::Result<std::string> {
        auto v = lake::ReadVerdict(line);
        if (!v) return b::Fail(v.error());
        return std::string();
      };
    std::string got;
    auto st = lake::runSandboxedStream(program, run, dir, true, lake::QueryTimeout(), [&](std::string_view chunk) {
      got.append(chunk);
      return b::Status{};
    });
    // As the route does: the folder is removed off the answer's path.
    lake::RemoveScratchLater(dir);
    if (!st && ok) std::fprintf(stderr, "%s: %s\n", what, st.error().Message().c_str());
    ok = ok && bool(st);
  };
  auto spare = [&] { spareRun(false, false, "the spare"); };
  auto probed = [&] { spareRun(true, false, "the checked spare"); };
  auto wholeSpare = [&] { spareRun(false, true, "the spare, answer whole"); };
  // The gateway's whole run without the HTTP server: the check, the
  // listing and views a query naming a table would need, and the run.
  auto gateway = [&] {
    auto out = lake::SqlRunRows(**opened, "select 1", 501);
    if (!out && ok) std::fprintf(stderr, "the gateway: %s\n", out.error().Message().c_str());
    ok = ok && bool(out);
  };
  ui::Server srv;
  srv.Repo = *opened;
  if (auto st = srv.Bind("127.0.0.1", 0); !st) {
    std::fprintf(stderr, "bind: %s\n", st.error().Message().c_str());
    return 1;
  }
  b::Task serving([&] { (void)srv.Serve(); });
  const int fd = bench::DialLoopback(srv.Port());
  static constexpr std::string_view kWant = R"({"columns":["1"],"rows":[[1]]})";
  auto console = [&] {
    auto reply = fd >= 0 ? bench::HTTPPost(fd, "/api/sql", R"({"query":"select 1"})") : std::nullopt;
    if ((!reply || *reply != kWant) && ok)
      std::fprintf(stderr, "POST /api/sql: %s\n", reply ? reply->c_str() : "connection failed");
    ok = ok && reply && *reply == kWant;
  };
  // The route's transport alone: the same request on the same connection
  // and lane with an empty query, which the route refuses (400) before it
  // runs anything: the socket, the request's read and parse, the hand-off
  // to the route's lane, the dispatch and the reply's write.
  static constexpr std::string_view kRefusal = R"({"error":"query required"})";
  const std::string emptyQuery = std::string("POST /api/sql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                             "application/json\r\nContent-Length: 12\r\n\r\n") +
                                 R"({"query":""})";
  auto transport = [&] {
    std::string buf;
    const bool sent = fd >= 0 && (bench::HTTPGet(fd, emptyQuery, buf), buf.ends_with(kRefusal));
    if (!sent && ok) std::fprintf(stderr, "POST /api/sql with an empty query: %s\n", buf.c_str());
    ok = ok && sent;
  };
  // The query log's write for the route's record, alone, on the same store.
  auto logged = [&] {
    repo::QueryRecord rec;
    rec.Started = b::NowMillis();
    rec.SQL = "select 1";
    rec.Rows = 1;
    rec.Secs = 0.004;
    rec.Origin = "ui";
    (*opened)->LogQuery(rec);
  };
  spare();
  probed();
  wholeSpare();
  gateway();
  console();
  transport();
  // They take turns, several rounds, each keeping its best: a quiet moment
  // of a shared machine favours none. The spare and the console, whose
  // ratio is a verdict, alternate run by run, the same number each, so
  // neither's best can come from a stretch of the machine the other never
  // met.
  double bound = 1e300, ours = 1e300, checked = 1e300, direct = 1e300, whole = 1e300;
  for (int round = 0; round < kRounds && ok; ++round) {
    for (int i = 0; i < kRuns && ok; ++i) {
      bound = std::min(bound, paced(1, spare));
      ours = std::min(ours, paced(1, console));
    }
    whole = std::min(whole, paced(kRuns, wholeSpare));
    checked = std::min(checked, paced(kRuns, probed));
    direct = std::min(direct, paced(kRuns, gateway));
  }
  // The same two side by side, one pair at a time: each pair meets the
  // same moment of a shared machine, so the median of their ratios does
  // not follow the load's swings between rounds as the best of each does.
  // The gateway's run in the same turns says what the HTTP request, the
  // hand-off to the route's lane and the query log add to the console's.
  std::vector<double> pairs, overGateway, spareMs, gatewayMs, consoleMs;
  for (int i = 0; i < kPairs && ok; ++i) {
    const double s = paced(1, spare);
    const double g = paced(1, gateway);
    const double c = paced(1, console);
    pairs.push_back(c / s);
    overGateway.push_back(c / g);
    spareMs.push_back(s);
    gatewayMs.push_back(g);
    consoleMs.push_back(c);
  }
  for (auto* v : {&pairs, &overGateway, &spareMs, &gatewayMs, &consoleMs}) std::sort(v->begin(), v->end());
  // The best of each kind is over all its runs, the pairs' too: on a busy
  // machine the fastest of 25 runs is the luck of a few, and both sides
  // get the same number more.
  const double roundsOurs = ours, roundsBound = bound;
  if (!spareMs.empty()) {
    bound = std::min(bound, spareMs.front());
    direct = std::min(direct, gatewayMs.front());
    ours = std::min(ours, consoleMs.front());
  }
  // The transport and the log's write alone, after the runs: between two
  // of them they would leave the next run's spare longer to get ready
  // than the one before had.
  std::vector<double> carriedMs;
  for (int i = 0; i < kPairs && ok; ++i) carriedMs.push_back(paced(1, transport, kBarePause));
  std::sort(carriedMs.begin(), carriedMs.end());
  const double carried = carriedMs.front();
  const double log = paced(kRuns, logged, kBarePause);
  const double started = bench::ProgramStartSeconds(program);
  if (fd >= 0) ::close(fd);
  srv.Shutdown();
  serving.Join();
  if (!ok) return 1;
  if (started < 0) {
    std::fprintf(stderr, "a real start of %s failed\n", program.c_str());
    return 1;
  }

  line("POST /api/sql \"select 1\" through the console", ours,
       "the same query on a running duckdb child (the route's spare, its lines, streamed)", bound, "<= 1.5");
  std::printf("the same, best of the rounds' runs alone (25 of each, taking turns): %.2f ms against %.2f ms, "
              "ratio %.2f\n",
              roundsOurs * 1e3, roundsBound * 1e3, roundsOurs / roundsBound);
  const double paired = pairs[pairs.size() / 2];
  std::printf("POST /api/sql \"select 1\" through the console beside the spare, %zu pairs each run at the same "
              "moment: median ratio %.2f (quartiles %.2f-%.2f) (goal <= 1.5, %s)\n",
              pairs.size(), paired, pairs[pairs.size() / 4], pairs[pairs.size() * 3 / 4],
              paired <= 1.5 ? "met" : "missed");
  std::printf("POST /api/sql \"select 1\" through the console beside the gateway's own run in the same turns (what "
              "HTTP, the lane's hand-off and the query log add): median ratio %.2f (quartiles %.2f-%.2f)\n",
              overGateway[overGateway.size() / 2], overGateway[overGateway.size() / 4],
              overGateway[overGateway.size() * 3 / 4]);
  line("POST /api/sql \"select 1\" through the console", ours,
       "the same query answered whole (not streamed) on a running duckdb child", whole,
       "for reference: the spare's other way to answer");
  line("POST /api/sql \"select 1\" through the console", ours, "a real start of the duckdb program, same query",
       started, "for reference: what the spare saves");
  // Where the route's time goes, each part the difference of two of the
  // runs above (best against best, so a part may read slightly below 0).
  std::printf("breakdown: spare %.2f ms + allow-list check in the same child and request %.2f ms + gateway (listing, "
              "views when named, the cut rows) %.2f ms + HTTP, route and query log %.2f ms = %.2f ms\n",
              bound * 1e3, (checked - bound) * 1e3, (direct - checked) * 1e3, (ours - direct) * 1e3, ours * 1e3);
  std::printf("of the HTTP, route and query log part (best of each): the request's transport alone (socket, read and "
              "parse, the hand-off to the lane, dispatch, the reply's write: an empty query refused before any run) "
              "%.2f ms, the query log's write alone %.3f ms, the rest (the route's JSON, and the transport's "
              "wake-ups meeting the run's) %.2f ms\n",
              carried * 1e3, log * 1e3, (ours - direct - carried - log) * 1e3);
  const auto quartiles = [](const std::vector<double>& v) {
    return bench::Text("median %.2f ms (quartiles %.2f-%.2f)", v[v.size() / 2] * 1e3, v[v.size() / 4] * 1e3,
                       v[v.size() * 3 / 4] * 1e3);
  };
  std::printf("in the %zu paired turns: the spare %s, the gateway %s, the console %s; the transport alone, after "
              "them: %s\n",
              spareMs.size(), quartiles(spareMs).c_str(), quartiles(gatewayMs).c_str(), quartiles(consoleMs).c_str(),
              quartiles(carriedMs).c_str());
  if (!endTimes.empty()) {
    std::sort(endTimes.begin(), endTimes.end());
    std::printf("after each answer, off its path (the child's exit and reaping, the next spare's start): median "
                "%.2f ms, max %.2f ms over %zu runs\n",
                endTimes[endTimes.size() / 2] * 1e3, endTimes.back() * 1e3, endTimes.size());
  }
  std::printf("load average at the end: %s\n", bench::LoadAverage().c_str());
  return 0;
}
