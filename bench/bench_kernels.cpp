// Notebook kernels through the console: a trivial cell ("1+1") in a warm
// kernel beside the same cell run one-shot (a fresh interpreter and the
// prelude), both as POST /api/run/python on one kept-alive connection, in the
// same run (goal: the warm kernel at least 10x faster). Then the cost of
// following a running cell: 4 pollers reading GET /api/kernel/output every
// 250 ms, as the console process's CPU over the window, printed beside the
// same process idle for the same time (goal: under 5% of one core).
// QUORL_PYTHON names the interpreter (default /usr/bin/python3);
// BENCH_KERNEL_RUNS the number of runs of each cell.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_http.h"
#include "bench/bench_util.h"
#include "engine/json/json.h"
#include "engine/repo/repo.h"
#include "engine/ui/ui.h"

namespace b = quorl::base;
namespace json = quorl::json;
namespace repo = quorl::repo;
namespace ui = quorl::ui;
using namespace std::chrono_literals;

namespace {

// Gives nullopt both when the exchange fails and when the reply is not valid JSON, so callers test
// one condition for either.
std::optional<json::Value> post(int fd, const std::string& path, const json::Value& body) {
  auto reply = bench::HTTPPost(fd, path, body.dump());
  if (!reply) return std::nullopt;
  auto v = json::Parse(*reply);
  return v ? std::optional<json::Value>(*v) : std::nullopt;
}

// HTTPGet leaves headers and body together in buf; the JSON starts 4 bytes past the start of the
// blank line that ends the headers.
std::optional<json::Value> get(int fd, const std::string& target) {
  std::string buf;
  if (!bench::HTTPGet(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", buf)) return std::nullopt;
  auto v = json::Parse(buf.substr(buf.find("\r\n\r\n") + 4));
  return v ? std::optional<json::Value>(*v) : std::nullopt;
}

}  // namespace

int main() {
  bench::MachineLine();
  // An interpreter already named by the caller is kept. The environment is settled here, before
  // the serving task and the pollers exist, because setenv must not race with reads of the
  // environment on other threads.
  if (std::getenv("QUORL_PYTHON") == nullptr) ::setenv("QUORL_PYTHON", "/usr/bin/python3", 1);
  ::setenv("QUORL_ALLOW_PYTHON", "1", 1);
  ::unsetenv("QUORL_KERNEL_MAX");
  const int runs = static_cast<int>(b::EnvInt("BENCH_KERNEL_RUNS", 9));
  bench::Scratch scratch("kernels");
  if (!scratch.ok()) return 1;
  auto opened = repo::Repo::Init(scratch.dir + "/lib", "bench", "bench");
  if (!opened) {
    std::fprintf(stderr, "init: %s\n", opened.error().Message().c_str());
    return 1;
  }
  ui::Server srv;
  srv.Repo = *opened;
  // Port 0 lets the system choose a free port, which srv.Port() reports to the clients below. From
  // the serving task onwards, failures clear ok instead of returning, so that the shutdown at the
  // end still runs.
  if (auto st = srv.Bind("127.0.0.1", 0); !st) {
    std::fprintf(stderr, "bind: %s\n", st.error().Message().c_str());
    return 1;
  }
  b::Task serving([&] { (void)srv.Serve(); });
  int rc = 0;
  const int fd = bench::DialLoopback(srv.Port());
  bool ok = fd >= 0;
  auto cell = [&](const json::Value& body) {
    auto r = post(fd, "/api/run/python", body);
    // The printed value of 1+1 proves that the cell really ran. Only the first failure is
    // reported, since ok is already false for later ones.
    if (!r || (*r)["stdout"] != "2\n") {
      if (ok) std::fprintf(stderr, "the cell answered %s\n", r ? r->dump().c_str() : "nothing");
      ok = false;
    }
  };
  // The notebook name is the only difference between the two requests, and it selects the kernel.
  const json::Value warm{{"source", "1+1"}, {"notebook", "bench"}}, once{{"source", "1+1"}};
  // Left untimed, so the kernel's start does not count as a warm run.
  cell(warm);  // starts the kernel
  double kernel = 1e9, oneShot = 1e9;
  for (int i = 0; i < runs && ok; ++i) {
    // The two kinds alternate, so a change in the machine's load touches both, and the fastest run
    // of each is kept. With 2 ms warm and 50 ms one-shot the ratio is 25.
    kernel = std::min(kernel, bench::Time([&] { cell(warm); }));
    oneShot = std::min(oneShot, bench::Time([&] { cell(once); }));
  }
  if (ok)
    std::printf("cell \"1+1\" in a warm kernel: %.2f ms; one-shot: %.1f ms; one-shot / kernel %.1fx (goal >= 10x)\n",
                kernel * 1e3, oneShot * 1e3, oneShot / kernel);
  if (ok)
    bench::Record("one-shot cell over a warm kernel's", bench::Text("%.1f ms", oneShot * 1e3),
                  bench::Text("warm kernel %.2f ms", kernel * 1e3), oneShot / kernel, ">= 10");

  // Following a running cell.
  constexpr auto kWindow = 6s;
  // Taken with the kernel already started but no cell running, so the difference from the polled
  // window is the cost of the cell and its followers.
  const double idle0 = bench::CpuSeconds();
  std::this_thread::sleep_for(kWindow);
  const double idleCPU = bench::CpuSeconds() - idle0;
  // The cell prints for about 10 s (100 lines, 0.1 s apart), longer than the 6 s window, so it is
  // still running at the last poll. Being async, it is answered with a run number to follow.
  auto queued = ok ? post(fd, "/api/run/python",
                          {{"source", "import time\nfor i in range(100):\n    print('line', i, flush=True)\n    "
                                      "time.sleep(0.1)"},
                           {"notebook", "bench"},
                           {"async", true}})
                   : std::nullopt;
  if (!queued || !queued->contains("run")) {
    if (ok) std::fprintf(stderr, "async run: %s\n", queued ? queued->dump().c_str() : "nothing");
    ok = false;
  }
  if (ok) {
    const int64_t run = (*queued)["run"];
    std::atomic<int64_t> polls{0}, failures{0};
    const double cpu0 = bench::CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pollers;
    for (int p = 0; p < 4; ++p)
      pollers.emplace_back([&] {
        // Each poller has its own connection, so replies cannot mix between threads.
        const int pfd = bench::DialLoopback(srv.Port());
        int64_t out = 0, err = 0;
        while (std::chrono::steady_clock::now() - t0 < kWindow) {
          auto r = get(pfd, "/api/kernel/output?run=" + std::to_string(run) + "&out=" + std::to_string(out) +
                                "&err=" + std::to_string(err));
          // After a failed poll, out and err keep their values and the next request repeats them.
          // With 250 ms sleeps, a poller makes at most 24 polls in the window.
          if (!r) ++failures;
          else if (r->contains("out")) {
            out = (*r)["out"];
            err = (*r)["err"];
          }
          ++polls;
          std::this_thread::sleep_for(250ms);
        }
        if (pfd >= 0) ::close(pfd);
      });
    // The threads use locals of this block by reference, so they must end before it does; the
    // counters are final from here.
    for (auto& t : pollers) t.join();
    // Measured, not assumed to be 6 s, because a poller's last sleep can overrun the window. CPU
    // time of 0.12 s over 6 s gives 2%.
    const double wall = bench::Seconds(std::chrono::steady_clock::now() - t0);
    const double cpu = bench::CpuSeconds() - cpu0;
    std::printf("4 pollers every 250 ms on a running cell: %.2f%% of one core (%lld polls, %lld failed); "
                "the idle console: %.2f%% (goal < 5%%)\n",
                100 * cpu / wall, static_cast<long long>(polls.load()), static_cast<long long>(failures.load()),
                100 * idleCPU / std::chrono::duration<double>(kWindow).count());
    // The text is a percentage but the ratio a fraction: 0.03 s over 6 s is recorded as 0.50 % and
    // 0.005, against 0.05.
    bench::Record("the idle console's processor share", bench::Text("%.2f %%", 100 * idleCPU / std::chrono::duration<double>(kWindow).count()),
                  "one core 100 %", idleCPU / std::chrono::duration<double>(kWindow).count(), "< 0.05");
    // One failed poll fails the whole run, whereas a missed speed goal does not change the exit
    // code.
    if (failures > 0) ok = false;
  }
  if (fd >= 0) ::close(fd);
  // Must precede Join, which waits for Serve to return.
  srv.Shutdown();
  serving.Join();
  std::printf("load average at the end: %s\n", bench::LoadAverage().c_str());
  if (!ok) rc = 1;
  return rc;
}
