// The console's server: "/api/status" requests a second from 64 keep-alive
// clients, beside nginx (Debian's, started here on loopback) serving a
// static file of the same size to the same clients; and the time of one
// status request while 500 clients sit connected and silent, beside the same
// with none. The status counts are cached, so the first figure is the
// server's own cost (parsing, the gate, the dispatch, JSON, the worker
// hand-off) plus one store query (opsHigh).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include "bench/bench_util.h"
#include "engine/repo/repo.h"
#include "engine/ui/ui.h"

namespace b = quorl::base;
namespace ui = quorl::ui;
namespace repo = quorl::repo;

namespace {

constexpr int kClients = 64;
constexpr auto kRun = std::chrono::seconds(3);
constexpr int kSilent = 500;
constexpr int kLatencyRequests = 300;

// Sends one GET on a kept-alive connection and reads the whole reply
// (Content-Length framed); false when the connection failed.
bool get(int fd, const std::string& req, std::string& buf) {
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  buf.clear();
  char chunk[16384];
  size_t need = std::string::npos;
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    if (need == std::string::npos) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t cl = buf.find("ontent-Length: ");
      if (cl == std::string::npos) cl = buf.find("ontent-length: ");
      if (cl == std::string::npos || cl > end) return false;
      need = end + 4 + std::strtoull(buf.c_str() + cl + 15, nullptr, 10);
    }
    if (buf.size() >= need) return buf.compare(0, 12, "HTTP/1.1 200") == 0;
  }
}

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

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// nginx serving `dir` on loopback with as many workers as the console has
// I/O threads and more: every usable core.
struct Nginx {
  pid_t pid = -1;
  int port = 0;
  Nginx(const std::string& dir) {
    port = freePort();
    const std::string conf = dir + "/nginx.conf";
    std::ofstream(conf) << "daemon off;\nuser root;\nworker_processes auto;\npid " << dir << "/nginx.pid;\n"
                        << "error_log " << dir << "/error.log;\nevents { worker_connections 1024; }\n"
                        << "http {\n access_log off;\n client_body_temp_path " << dir << ";\n"
                        << " server {\n  listen 127.0.0.1:" << port << ";\n  root " << dir << "/www;\n"
                        << "  keepalive_requests 1000000;\n }\n}\n";
    pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-c", conf.c_str(), "-p", dir.c_str(), nullptr);
      ::_exit(127);
    }
    // Ready once it accepts.
    for (int i = 0; i < 500; ++i) {
      int fd = bench::DialLoopback(port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port = 0;
  }
  ~Nginx() {
    if (pid > 0) {
      ::kill(pid, SIGQUIT);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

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

  Nginx nginx(scratch.dir);
  if (nginx.port == 0) {
    std::fprintf(stderr, "nginx did not start (see %s/error.log)\n", scratch.dir.c_str());
    return 1;
  }
  const double peerBefore = throughput(nginx.port, "/status.json");
  const double ours = throughput(port, "/api/status");
  const double peerAfter = throughput(nginx.port, "/status.json");
  const double peer = std::max(peerBefore, peerAfter);
  bench::Line(b::Sprintf("/api/status, %d keep-alive clients (%d-byte reply)", kClients, reply.size()), ours,
              "req/s", "nginx, the same bytes as a static file", peer, ours / peer, ">= 0.3");

  const double quiet = medianLatency(port);
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i)
    if (int fd = bench::DialLoopback(port); fd >= 0) silent.push_back(fd);
  const double crowded = medianLatency(port);
  for (int fd : silent) ::close(fd);
  std::printf("one request with %zu silent clients connected: %.1f us | with none: %.1f us | ratio %.2f (goal <= 2)\n",
              silent.size(), crowded * 1e6, quiet * 1e6, crowded / quiet);
  srv.Shutdown();
  return bench::AgainOnFourCores(argv, 0);
}
