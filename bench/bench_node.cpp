// Two application nodes on loopback, each in its own process: how long a
// save on one takes to show in the other's vault listing (no pass of its
// own asked for: the push alone brings it), beside its floor measured in
// the same run, between the saves: a secure round trip and the durable
// writes a save cannot do without, as bare syscalls on each store's disk:
// on each device the entry's content placed as a new file (written,
// fsynced, renamed into a folder, the folder fsynced) and its op committed
// (a write and fdatasync in a file written ahead), one after the other.
// Goal: the median within 3x the floor's. BENCH_NODE_LOGINS=<n> fills the
// first device's vault with n logins before the other joins, to show what
// grows with the vault. And the CPU time an idle node spends per minute,
// against 1% of a core.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_appnode.h"
#include "bench/bench_floor.h"
#include "bench/bench_util.h"
#include "engine/stream/stream.h"
#include "internal/node/testpeer.h"

namespace {

namespace b = quorl::base;
namespace tp = brindlock::node::testpeer;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Median time of one small write answered by one small read over TCP on
// 127.0.0.1.
double loopbackRTT(int n) {
  auto ln = quorl::stream::ListenTCP("127.0.0.1:0");
  if (!ln) return 0;
  const int port = (*ln)->Port();
  std::thread echo([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    uint8_t buf[64];
    for (;;) {
      auto r = (*c)->Read(buf);
      if (!r || *r == 0) return;
      if (!(*c)->Write(std::span<const uint8_t>(buf, *r))) return;
    }
  });
  std::vector<double> times;
  {
    auto c = quorl::stream::DialTCP("127.0.0.1", port, std::chrono::seconds(5));
    if (c) {
      uint8_t msg[64] = {1}, back[64];
      for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        if (!(*c)->Write(msg)) break;
        if (!quorl::stream::ReadFull(**c, back)) break;
        times.push_back(ms(Clock::now() - t0));
      }
      (void)(*c)->Close();
    }
  }
  (void)(*ln)->Close();
  echo.join();
  return median(times);
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--peer") return tp::Serve();
  const int saves = static_cast<int>(b::EnvInt("BENCH_NODE_SAVES", 20));
  const auto idleFor = std::chrono::seconds(b::EnvInt("BENCH_NODE_IDLE_S", 30));
  const int logins = static_cast<int>(b::EnvInt("BENCH_NODE_LOGINS", 0));
  // Under $TMPDIR like every benchmark's scratch: a tmpfs there takes the
  // disk out of both the figure and its floor.
  std::string tmpl = b::EnvString("TMPDIR", "/tmp") + "/bench-node-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string root = tmpl;
  int rc = 0;
  {
    if (logins > 0) {
      const auto t0 = Clock::now();
      bench::MakeVaultLibrary(brindlock::node::Dir(root + "/a"), logins, "bench-password-1");
      std::printf("a vault of %d logins saved on a in %.1f s\n", logins, ms(Clock::now() - t0) / 1000);
    }
    tp::Device a;
    if (!a.Run("start " + root + "/a alpha").starts_with("ok ") ||
        a.Run(logins > 0 ? "unlock bench-password-1" : "create bench-password-1") != "ok") {
      std::fprintf(stderr, "device a did not start\n");
      return 1;
    }
    const std::string link = a.Run("invite").substr(3);
    tp::Process peer("/proc/self/exe", {"--peer"});
    // B's own timed passes are an hour apart: what it lists, a push from A
    // brought, as the application's list shows it after each pass.
    (void)peer.Do("slow");
    const std::string started = peer.Do("start " + root + "/b beta " + link);
    if (!started.starts_with("ok ") || peer.Do("unlock bench-password-1") != "ok") {
      std::fprintf(stderr, "device b did not join: %s\n", started.c_str());
      return 1;
    }
    // Let A learn B's listening port first.
    (void)peer.Do("pass");
    const auto joined = Clock::now();
    (void)a.Run("save warmup u p");
    if (const std::string got = peer.Do("watch warmup"); got != "ok") {
      std::fprintf(stderr, "warmup: %s\n", got.c_str());
      return 1;
    }
    if (logins > 0) std::printf("b listed a's vault in %.1f s\n", ms(Clock::now() - joined) / 1000);

    std::vector<double> lat, floor, saved;
    bench::PlaceProbe probe(root + "/a", root + "/b");
    bench::SecureEcho echo;
    for (int i = 0; i < saves; ++i) {
      const std::string title = "login" + std::to_string(i);
      const auto t0 = Clock::now();
      if (!a.Run("save " + title + " u p").starts_with("ok ")) break;
      saved.push_back(ms(Clock::now() - t0));
      const std::string got = peer.Do("watch " + title);
      if (got != "ok") {
        std::fprintf(stderr, "%s\n", got.c_str());
        rc = 1;
        break;
      }
      lat.push_back(ms(Clock::now() - t0));
      // The floor's sample, after the save has settled on both sides.
      for (int k = 0; k < 3; ++k)
        if (probe.once()) floor.push_back(probe.took.back() + echo.once());
    }
    const double rtt = loopbackRTT(1000);
    const double med = median(lat), floorMed = median(floor);
    std::printf("save on a -> listed on b: median %.1f ms, worst %.1f ms over %zu saves (of it the save on a, "
                "median %.1f ms); the floor (a secure round "
                "trip, and in each store a new file placed and a log write synced) median %.1f ms, its own worst %.1f ms; "
                "secure round trip %.3f ms, loopback round trip %.3f ms; %d logins before; load %s\n",
                med, lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end()), lat.size(), median(saved), floorMed,
                floor.empty() ? 0 : *std::max_element(floor.begin(), floor.end()), echo.once(), rtt,
                logins, bench::LoadAverage().c_str());
    bench::Line(logins > 0 ? bench::Text("save on a, listed on b (median), %d logins", logins)
                           : std::string("save on a, listed on b (median)"),
                med, "ms",
                "a secure round trip, and in each store a file placed and a log write, synced", floorMed,
                floorMed > 0 ? med / floorMed : 0, "<= 3");

    // Idle: this process runs node a, its loop passing every 5 s and
    // syncing with b; nothing is saved meanwhile.
    const double c0 = cpuSeconds();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(idleFor);
    const double cpu = cpuSeconds() - c0;
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    const double perMin = cpu / wall * 60.0;
    std::printf("idle node: %.0f ms of CPU per minute = %.3f%% of a core (bound 1%%, %.2fx of it)\n", perMin * 1000,
                perMin / 60.0 * 100.0, perMin / 60.0 * 100.0 / 1.0);
    bench::Record("idle node, processor time", bench::Text("%.3f %% of a core", perMin / 60.0 * 100.0),
                  "a ceiling of 1 % of a core", perMin / 60.0 * 100.0, "< 1");
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
