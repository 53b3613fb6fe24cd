// The console's server: "/api/status" requests a second from 64 keep-alive
// clients, beside nginx (Debian's, started here on loopback) serving a
// static file of the same size to the same clients; and the time of one
// status request while 500 clients sit connected and silent, beside the same
// with none. The status counts are cached, so the first figure is the
// server's own cost (parsing, the gate, the dispatch, JSON) plus two store
// queries (opsHigh, the peer count). On a shared machine the two sides take
// turns, several rounds each, and each keeps its best round.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "bench/bench_http.h"
#include "bench/bench_util.h"
#include "engine/repo/repo.h"
#include "engine/ui/ui.h"

namespace b = quorl::base;
namespace ui = quorl::ui;
namespace repo = quorl::repo;

namespace {

constexpr int kClients = 64;
constexpr auto kRun = std::chrono::milliseconds(1500);
constexpr int kRounds = 4;
constexpr int kSilent = 500;
constexpr int kLatencyRequests = 300;

bool get(int fd, const std::string& req, std::string& buf) { return bench::HTTPGet(fd, req, buf); }

// Requests a second from kClients keep-alive clients over kRun.
double throughput(int port, const std::string& path) {
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0}, failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      int fd = bench::DialLoopback(port);
      std::string buf;
      int64_t n = 0;
      while (fd >= 0 && !stop.load(std::memory_order_relaxed)) {
        if (!get(fd, req, buf)) {
          ++failed;
          break;
        }
        ++n;
      }
      if (fd >= 0) ::close(fd);
      done += n;
    });
  const auto t0 = bench::Clock::now();
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (auto& t : clients) t.join();
  if (failed > 0) std::fprintf(stderr, "%s: %lld connections failed\n", path.c_str(), (long long)failed.load());
  return double(done.load()) / bench::Seconds(bench::Clock::now() - t0);
}

// The median seconds of one request on one kept-alive connection.
double medianLatency(int port) {
  const std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int fd = bench::DialLoopback(port);
  std::string buf;
  std::vector<double> took;
  for (int i = 0; i < kLatencyRequests && fd >= 0; ++i) {
    const auto t0 = bench::Clock::now();
    if (!get(fd, req, buf)) break;
    took.push_back(bench::Seconds(bench::Clock::now() - t0));
  }
  if (fd >= 0) ::close(fd);
  if (took.empty()) return -1;
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

}  // namespace

int main(int, char** argv) {
  bench::MachineLine();
  bench::Scratch scratch("console");
  if (!scratch.ok()) return 1;
  auto store = repo::Repo::Init(scratch.dir + "/lib", "lib", "bench");
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().Message().c_str());
    return 1;
  }
  ui::Server srv;
  srv.Repo = *store;
  if (auto st = srv.Bind("127.0.0.1", 0); !st) {
    std::fprintf(stderr, "bind: %s\n", st.error().Message().c_str());
    return 1;
  }
  b::Task serving([&] { (void)srv.Serve(); });
  const int port = static_cast<int>(srv.Port());

  // The static file nginx serves: the status reply's own bytes.
  std::string reply;
  {
    int fd = bench::DialLoopback(port);
    std::string buf;
    if (fd < 0 || !get(fd, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", buf)) return 1;
    ::close(fd);
    reply = buf.substr(buf.find("\r\n\r\n") + 4);
  }
  std::filesystem::create_directories(scratch.dir + "/www");
  std::ofstream(scratch.dir + "/www/status.json") << reply;

  bench::Nginx nginx(scratch.dir);
  if (nginx.port == 0) {
    std::fprintf(stderr, "nginx did not start (see %s/error.log)\n", scratch.dir.c_str());
    return 1;
  }
  double ours = 0, peer = 0;
  for (int round = 0; round < kRounds; ++round) {
    peer = std::max(peer, throughput(nginx.port, "/status.json"));
    ours = std::max(ours, throughput(port, "/api/status"));
  }
  bench::Line(b::Sprintf("/api/status, %d keep-alive clients (%d-byte reply)", kClients, reply.size()), ours,
              "req/s", "nginx, the same bytes as a static file", peer, ours / peer, ">= 0.3");

  double quiet = 1e300, crowded = 1e300;
  size_t held = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (const double q = medianLatency(port); q > 0) quiet = std::min(quiet, q);
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i)
      if (int fd = bench::DialLoopback(port); fd >= 0) silent.push_back(fd);
    if (const double q = medianLatency(port); q > 0) crowded = std::min(crowded, q);
    held = silent.size();
    for (int fd : silent) ::close(fd);
  }
  std::printf("one request with %zu silent clients connected: %.1f us | with none: %.1f us | ratio %.2f (goal <= 2)\n",
              held, crowded * 1e6, quiet * 1e6, crowded / quiet);
  bench::Record("one request with silent clients connected", bench::Text("%.1f us", crowded * 1e6),
                bench::Text("with none %.1f us", quiet * 1e6), crowded / quiet, "<= 2");
  std::printf("load average at the end: %s\n", bench::LoadAverage().c_str());
  srv.Shutdown();
  return bench::AgainOnFourCores(argv, 0);
}
