// The console's lanes sized by measure: for each lane, a crowd of its own
// kind of request answered with the lane at several sizes, each size on a
// fresh server over the same library, the sizes taking turns and each
// keeping its best of three crowds. The main pool serves 128 concurrent
// GET /api/files over a library of 1,000 files (a SQLite read and a
// 295 KB reply each), the queries lane 64 concurrent "select 1" through
// /api/sql (a DuckDB child each; the route runs there, not in the main
// pool), the uploads lane 48 concurrent 512 KiB
// POST /api/add (each body hashed and stored), the programs lane 48
// concurrent Python cells (a python3 child each). Printed
// per size: requests answered a second. The size the console runs with
// (engine/ui/internal.h, LaneSizes, which is set from these figures) is
// one of the sizes, set beside the best of them (goal: within 10 % of
// it), and the smallest size within 10 % of the best is named: a lane
// larger than that only holds threads that wait.
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
constexpr int kReps = 3;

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
      {"main pool, file list", &ui::LaneSizes::Main, {4, 8, 16, 32, 64}, 128,
       [](int, int) { return std::string("GET /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }},
      {"queries lane, select 1", &ui::LaneSizes::Queries, {4, 8, 16, 32, 64}, 64,
       [](int, int) {
         const std::string q = R"({"query":"select 1"})";
         return b::Sprintf("POST /api/sql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: %d\r\n\r\n",
                           int64_t(q.size())) +
                q;
       }},
      {"uploads lane", &ui::LaneSizes::Uploads, {2, 4, 8, 16, 32}, 48,
       [&body](int r, int i) {
         std::string b2 = body;
         const std::string tag = b::Sprintf("%d-%d ", r, i);
         b2.replace(0, tag.size(), tag);
         return b::Sprintf("POST /api/add?name=up-%d-%d.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n",
                           r, i, int64_t(b2.size())) +
                b2;
       }},
      {"programs lane", &ui::LaneSizes::Programs, {2, 4, 8, 16, 32}, 48,
       [](int, int i) {
         const std::string cell = b::Sprintf(R"j({"source":"print(sum(range(%d)))"})j", 1000 + i);
         return b::Sprintf("POST /api/run/python HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: %d\r\n\r\n",
                           int64_t(cell.size())) +
                cell;
       }},
  };

  bool ok = true;
  for (const Lane& lane : lanes) {
    const ui::LaneSizes set;
    const int current = set.*lane.size;
    std::vector<int> sizes = lane.sizes;  // with the size the console runs
    if (std::find(sizes.begin(), sizes.end(), current) == sizes.end())
      sizes.insert(std::upper_bound(sizes.begin(), sizes.end(), current), current);
    std::vector<double> best(sizes.size(), 1e300);
    // The sizes take turns, round after round, each on a fresh server:
    // a busy moment of the shared machine slows one crowd, never one size.
    for (int rep = 0; rep < kReps && ok; ++rep) {
      for (size_t k = 0; k < sizes.size() && ok; ++k) {
        ui::Server srv;
        srv.Repo = *store;
        srv.State().lanes.*lane.size = sizes[k];
        if (auto st = srv.Bind("127.0.0.1", 0); !st) {
          std::fprintf(stderr, "bind: %s\n", st.error().Message().c_str());
          return 1;
        }
        b::Task serving([&] { (void)srv.Serve(); });
        const int port = int(srv.Port());
        // A first crowd, not counted, warms the listing's caches and starts
        // the lane's workers.
        for (int timed = 0; timed < 2 && ok; ++timed) {
          const int r = round++;
          const double secs = crowdSeconds(port, lane.clients, [&](int i) { return lane.wire(r, i); });
          if (secs < 0) {
            std::fprintf(stderr, "%s of %d: a request failed\n", lane.name, sizes[k]);
            ok = false;
          }
          if (timed) best[k] = std::min(best[k], secs);
        }
        srv.Shutdown();
        serving.Join();
      }
    }
    if (!ok) return 1;
    std::vector<double> rate;
    for (size_t k = 0; k < sizes.size(); ++k) {
      rate.push_back(lane.clients / best[k]);
      std::printf("%s of %d workers: %.1f requests a second (%d at once, best of %d)\n", lane.name, sizes[k],
                  rate.back(), lane.clients, kReps);
    }
    const double top = *std::max_element(rate.begin(), rate.end());
    int enough = sizes.back();
    for (size_t i = 0; i < rate.size(); ++i)
      if (rate[i] >= 0.9 * top) {
        enough = sizes[i];
        break;
      }
    // The running size's own figure: measured when it is one of the sizes.
    double at = -1;
    for (size_t i = 0; i < rate.size(); ++i)
      if (sizes[i] == current) at = rate[i];
    std::printf("%s: the smallest size within 10%% of the best is %d; the console runs %d\n", lane.name, enough,
                current);
    if (at > 0) {
      const double ratio = top / at;
      std::printf("%s of %d: %.1f requests a second | the best size: %.1f | ratio %.2f (goal %s)\n", lane.name,
                  current, at, top, ratio, bench::GoalText(ratio, "<= 1.1").c_str());
      bench::Record(bench::Text("%s of %d workers, requests a second", lane.name, current), bench::Text("%.1f", at),
                    bench::Text("the best size %.1f", top), ratio, "<= 1.1");
    }
    std::fflush(stdout);
  }
  std::printf("load average at the end: %s\n", bench::LoadAverage().c_str());
  return ok ? 0 : 1;
}
