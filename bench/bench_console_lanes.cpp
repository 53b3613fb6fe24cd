// The console's lanes sized by measure: for each lane, a crowd of its own
// kind of request answered with the lane at several sizes (those the
// console could run: at most 32), each size on a server of its own over
// the same library, the sizes taking turns for several rounds (eight;
// sixteen for the queries lane, whose crowds are short; four for the
// Python cells, whose crowds are long). The main pool
// serves 128 concurrent GET /api/files over a library of 1,000 files (a
// SQLite read and a 295 KB reply each), the queries lane 64 concurrent
// "select 1" through /api/sql (a DuckDB child each; the route runs there,
// not in the main pool), the uploads lane 48 concurrent 512 KiB POST
// /api/add (each body hashed and stored), the programs lane 48 concurrent
// Python cells (a python3 child each). Printed per size: requests answered
// a second, its best of the rounds. The size the console runs with
// (engine/ui/internal.h, LaneSizes, which is set from these figures) is
// one of the sizes, set beside the best of them (goal: within 10 % of
// it), and the smallest size within 10 % of the best is named: a lane
// larger than that only holds threads that wait.
//
// Where the curve is level, the best of several sizes measured with the
// same noise is the luckiest, not the fastest, and stands above the
// running size's figure by the noise alone. So the best size is chosen on
// the odd rounds (first, third, ...) and both it and the running size are
// judged on the even ones: a size that is really faster is chosen and
// shows it again; one that was only lucky does not.
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_http.h"
#include "bench/bench_library.h"
#include "bench/bench_util.h"
#include "engine/base/base.h"
#include "engine/repo/repo.h"
#include "engine/ui/internal.h"
#include "engine/ui/ui.h"

namespace b = quorl::base;
namespace repo = quorl::repo;
namespace ui = quorl::ui;

namespace {

constexpr int kFiles = 1000;

// Seconds for `n` clients, each on its own connection and thread, let go
// together, to have every reply read; negative when one was not a 200.
double crowdSeconds(int port, int n, const std::function<std::string(int)>& wire) {
  std::atomic<bool> failed{false};
  std::barrier start(n + 1);
  std::vector<std::thread> clients;
  for (int i = 0; i < n; ++i)
    clients.emplace_back([&, i] {
      const std::string req = wire(i);
      const int fd = bench::DialLoopback(port);
      start.arrive_and_wait();
      std::string buf;
      if (fd < 0 || !bench::HTTPGet(fd, req, buf, true)) failed = true;
      if (fd >= 0) ::close(fd);
    });
  start.arrive_and_wait();
  const auto t0 = bench::Clock::now();
  for (auto& c : clients) c.join();
  const double s = bench::Seconds(bench::Clock::now() - t0);
  return failed ? -1 : s;
}

struct Lane {
  const char* name;
  int ui::LaneSizes::*size;
  std::vector<int> sizes;
  int clients;
  // Rounds of crowds, half choosing the best size and half judging it: a
  // crowd of a second or less is noisy, so those lanes run more of them.
  int rounds;
  std::function<std::string(int round, int i)> wire;
};

}  // namespace

int main() {
  bench::MachineLine();
  ::setenv("QUORL_ALLOW_PYTHON", "1", 1);
  if (const char* env = std::getenv("QUORL_DUCKDB"); !env || !*env) ::setenv("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM, 1);
  bench::Scratch scratch("console-lanes");
  if (!scratch.ok()) return 1;
  auto store = repo::Repo::Init(scratch.dir + "/lib", "lib", "bench");
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().Message().c_str());
    return 1;
  }
  if (!bench::AddListedFiles(**store, kFiles)) return 1;

  const std::string body(512 << 10, 'x');
  int round = 0;  // every upload a new file
  const std::vector<Lane> lanes = {
      {"main pool, file list", &ui::LaneSizes::Main, {4, 8, 16, 32}, 128, 8,
       [](int, int) { return std::string("GET /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }},
      // Sixteen rounds: its crowds last a quarter of a second, and with
      // eight the best of a half moved by a sixth between takes while the
      // sizes it compared (30 and 32 workers) hardly differ. No size 4:
      // its crowds were the lane's longest (3.7 s each at load 150, a
      // quarter of the lane's time) at under half the best size's rate
      // (17.5 against 38.8 a second with 15 cores), far from being the
      // best; a console that runs 4 still has its size measured.
      {"queries lane, select 1", &ui::LaneSizes::Queries, {8, 16, 32}, 64, 16,
       [](int, int) {
         const std::string q = R"({"query":"select 1"})";
         return b::Sprintf("POST /api/sql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: %d\r\n\r\n",
                           int64_t(q.size())) +
                q;
       }},
      {"uploads lane", &ui::LaneSizes::Uploads, {4, 8, 16, 32}, 48, 8,
       [&body](int r, int i) {
         std::string b2 = body;
         const std::string tag = b::Sprintf("%d-%d ", r, i);
         b2.replace(0, tag.size(), tag);
         return b::Sprintf("POST /api/add?name=up-%d-%d.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n",
                           r, i, int64_t(b2.size())) +
                b2;
       }},
      // No size 2 for the Python cells: its crowds were the run's longest
      // (5.5 s each) at under a quarter of the best size's rate (8.7
      // against 38.6 a second with 15 cores at load 20-27), far from
      // being the best; a console that runs 2 still has its size measured.
      // Nor size 4: then the longest (17 s each at load 145, a third of the
      // lane's time) at under a third of the best size's rate (2.8 against
      // 8.7 a second).
      {"programs lane", &ui::LaneSizes::Programs, {8, 16, 32}, 48, 4,
       [](int, int i) {
         const std::string cell = b::Sprintf(R"j({"source":"print(sum(range(%d)))"})j", 1000 + i);
         return b::Sprintf("POST /api/run/python HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: %d\r\n\r\n",
                           int64_t(cell.size())) +
                cell;
       }},
  };

  std::vector<std::string> only;
  {
    std::stringstream in(b::EnvString("BENCH_LANES"));
    for (std::string part; std::getline(in, part, '|');)
      if (!part.empty()) only.push_back(part);
  }
  bool ok = true;
  for (const Lane& lane : lanes) {
    if (!only.empty() && std::none_of(only.begin(), only.end(), [&](const std::string& part) {
          return std::string_view(lane.name).find(part) != std::string_view::npos;
        }))
      continue;
    const ui::LaneSizes set;
    const int current = set.*lane.size;
    std::vector<int> sizes = lane.sizes;  // with the size the console runs
    if (std::find(sizes.begin(), sizes.end(), current) == sizes.end())
      sizes.insert(std::upper_bound(sizes.begin(), sizes.end(), current), current);
    // Each size's best crowd of all rounds, of the choosing rounds and of
    // the judging ones.
    std::vector<double> best(sizes.size(), 1e300), chose(sizes.size(), 1e300), judged(sizes.size(), 1e300);
    const auto lane0 = bench::Clock::now();
    // A server for each size, all over the same library, kept for the
    // lane's rounds; a first crowd on each, not counted, warms the
    // listing's caches and starts the lane's workers (which stay for the
    // rounds: they idle out only after half a minute).
    std::vector<std::unique_ptr<ui::Server>> servers;
    std::vector<b::Task> serving;
    auto crowd = [&](size_t k) {
      const int r = round++;
      const double secs = crowdSeconds(int(servers[k]->Port()), lane.clients, [&](int i) { return lane.wire(r, i); });
      if (secs < 0) {
        std::fprintf(stderr, "%s of %d: a request failed\n", lane.name, sizes[k]);
        ok = false;
      }
      return secs;
    };
    for (size_t k = 0; k < sizes.size() && ok; ++k) {
      auto& srv = *servers.emplace_back(std::make_unique<ui::Server>());
      srv.Repo = *store;
      srv.State().lanes.*lane.size = sizes[k];
      if (auto st = srv.Bind("127.0.0.1", 0); !st) {
        std::fprintf(stderr, "bind: %s\n", st.error().Message().c_str());
        ok = false;
        servers.pop_back();
        break;
      }
      serving.emplace_back([&srv] { (void)srv.Serve(); });
      (void)crowd(k);
    }
    // The sizes take turns, round after round: a busy moment of the shared
    // machine slows one crowd, never one size.
    for (int rep = 0; rep < lane.rounds && ok; ++rep) {
      for (size_t k = 0; k < sizes.size() && ok; ++k) {
        const double secs = crowd(k);
        best[k] = std::min(best[k], secs);
        auto& half = rep % 2 == 0 ? chose : judged;
        half[k] = std::min(half[k], secs);
      }
    }
    for (auto& srv : servers) srv->Shutdown();
    serving.clear();
    if (!ok) return 1;
    std::vector<double> rate;
    for (size_t k = 0; k < sizes.size(); ++k) {
      rate.push_back(lane.clients / best[k]);
      std::printf("%s of %d workers: %.1f requests a second (%d at once, best of %d)\n", lane.name, sizes[k],
                  rate.back(), lane.clients, lane.rounds);
    }
    const double fastest = *std::max_element(rate.begin(), rate.end());
    int enough = sizes.back();
    for (size_t i = 0; i < rate.size(); ++i)
      if (rate[i] >= 0.9 * fastest) {
        enough = sizes[i];
        break;
      }
    // The best size as the choosing rounds saw it, and it beside the
    // running size (always one of the sizes) in the judging rounds.
    size_t pick = 0, run = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (chose[i] < chose[pick]) pick = i;
      if (sizes[i] == current) run = i;
    }
    const double at = lane.clients / judged[run], top = lane.clients / judged[pick];
    std::printf("%s: the smallest size within 10%% of the best is %d; the console runs %d (%.0f s for the lane)\n",
                lane.name, enough, current, bench::Seconds(bench::Clock::now() - lane0));
    const double ratio = top / at;
    std::printf("%s of %d: %.1f requests a second | the best size, %d (chosen on the odd rounds, both judged on the "
                "even ones): %.1f | ratio %.2f (goal %s)\n",
                lane.name, current, at, sizes[pick], top, ratio, bench::GoalText(ratio, "<= 1.1").c_str());
    bench::Record(bench::Text("%s of %d workers, requests a second", lane.name, current), bench::Text("%.1f", at),
                  bench::Text("the best size (%d) %.1f", sizes[pick], top), ratio, "<= 1.1");
    std::fflush(stdout);
  }
  std::printf("load average at the end: %s\n", bench::LoadAverage().c_str());
  return ok ? 0 : 1;
}
