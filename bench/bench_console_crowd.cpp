// The console under a crowd: 2,000 concurrent GET /api/files over a
// library of 1,000 files, then 2,000 concurrent long polls
// (/api/channel/wait), each crowd on its own connections. Printed for each:
// the process's threads at their peak (sampled from /proc/self/task) and
// its resident memory at its peak (the kernel's high-water mark, reset
// before the crowd), beside the same process idle, with the goals threads
// <= 100 and RSS <= 200 MB. An honest GET /api/status is timed while each
// crowd waits, beside the same request with no crowd. The clients are this
// process's: one thread, each reply read into one small buffer, so what
// they add to the figures is their sockets alone.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "bench/bench_http.h"
#include "bench/bench_library.h"
#include "bench/bench_util.h"
#include "engine/base/threads.h"
#include "engine/channels/channels.h"
#include "engine/repo/repo.h"
#include "engine/ui/internal.h"
#include "engine/ui/ui.h"

namespace b = quorl::base;
namespace ch = quorl::channels;
namespace repo = quorl::repo;
namespace ui = quorl::ui;

namespace {

constexpr int kCrowd = 2000;
constexpr int kFiles = 1000;

int threadCount() { return int(quorl::base::Threads().size()); }

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double statusMiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024;  // kB
  return -1;
}

// The high-water mark starts again from the resident memory of now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Peak threads while it runs.
struct Sampler {
  std::atomic<bool> on{true};
  std::atomic<int> peak{0};
  std::thread t;
  Sampler() {
    t = std::thread([this] {
      while (on) {
        peak = std::max(peak.load(), threadCount());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  int stop() {
    on = false;
    t.join();
    return peak;
  }
};

// Each connection's reply read to its end (Content-Length), all at once
// through poll; the number that answered 200. A reply's bytes are
// counted, never kept.
int readReplies(const std::vector<int>& fds) {
  struct Conn {
    std::string head;
    size_t need = std::string::npos, got = 0;
    bool done = false, ok = false;
  };
  std::vector<Conn> conns(fds.size());
  size_t open = fds.size();
  std::vector<char> buf(1 << 16);
  while (open > 0) {
    std::vector<pollfd> pfds;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i)
      if (!conns[i].done) {
        pfds.push_back({fds[i], POLLIN, 0});
        which.push_back(i);
      }
    if (::poll(pfds.data(), pfds.size(), 60000) <= 0) break;
    for (size_t k = 0; k < pfds.size(); ++k) {
      if (!pfds[k].revents) continue;
      Conn& c = conns[which[k]];
      const ssize_t n = ::recv(pfds[k].fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        c.done = true;
        --open;
        continue;
      }
      c.got += static_cast<size_t>(n);
      if (c.need == std::string::npos) {
        c.head.append(buf.data(), static_cast<size_t>(n));
        const size_t end = c.head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t cl = c.head.find("ontent-Length: ");
        if (cl == std::string::npos) cl = c.head.find("ontent-length: ");
        c.ok = c.head.starts_with("HTTP/1.1 200") && cl != std::string::npos && cl < end;
        c.need = c.ok ? end + 4 + std::strtoull(c.head.c_str() + cl + 15, nullptr, 10) : 0;
        c.head.resize(std::min(c.head.size(), end + 4));
      }
      if (c.got >= c.need) {
        c.done = true;
        --open;
      }
    }
  }
  int ok = 0;
  for (const auto& c : conns) ok += c.done && c.ok && c.got >= c.need;
  return ok;
}

// `n` connections, each with `wire` sent.
std::vector<int> crowd(int port, const std::string& wire, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = bench::DialLoopback(port);
    if (fd < 0) break;
    if (::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size())) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

// Seconds of one GET /api/status on a new connection; negative on failure.
double honest(int port) {
  const int fd = bench::DialLoopback(port);
  if (fd < 0) return -1;
  std::string buf;
  const auto t0 = bench::Clock::now();
  const bool ok = bench::HTTPGet(fd, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", buf);
  const double s = bench::Seconds(bench::Clock::now() - t0);
  ::close(fd);
  return ok ? s : -1;
}

template <class F>
bool eventually(F&& f) {
  for (const auto until = bench::Clock::now() + std::chrono::seconds(120); bench::Clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct Figures {
  int threads = 0;
  double rss = 0;
  double honest = -1;
  int answered = 0;
};

void report(const char* what, const Figures& f, int idleThreads, double idleRSS, double quiet) {
  std::printf("%s: peak %d threads | the process idle: %d threads | goal <= 100, %s\n", what, f.threads,
              idleThreads, f.threads <= 100 ? "met" : "missed");
  std::printf("%s: peak RSS %.1f MB | the process idle: %.1f MB | goal <= 200 MB, %s\n", what, f.rss, idleRSS,
              f.rss <= 200 ? "met" : "missed");
  std::printf("%s: %d of %d answered; an honest GET /api/status meanwhile %.2f ms | with no crowd %.2f ms\n", what,
              f.answered, kCrowd, f.honest * 1e3, quiet * 1e3);
  std::fflush(stdout);
  bench::Record(std::string(what) + ", peak threads", bench::Text("%d threads", f.threads),
                bench::Text("idle %d threads", idleThreads), f.threads, "<= 100");
  bench::Record(std::string(what) + ", peak RSS in MB", bench::Text("%.1f MB", f.rss),
                bench::Text("idle %.1f MB", idleRSS), f.rss, "<= 200");
}

}  // namespace

int main() {
  bench::MachineLine();
  bench::Scratch scratch("console-crowd");
  if (!scratch.ok()) return 1;
  auto store = repo::Repo::Init(scratch.dir + "/lib", "lib", "bench");
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().Message().c_str());
    return 1;
  }
  if (!bench::AddListedFiles(**store, kFiles)) return 1;
  auto hub = ch::Hub::New(*store);
  if (auto st = hub->Open("mail", {"any"}, {}); !st) {
    std::fprintf(stderr, "channel: %s\n", st.error().Message().c_str());
    return 1;
  }
  ui::Server srv;
  srv.Repo = *store;
  srv.Channels = hub;
  if (auto st = srv.Bind("127.0.0.1", 0); !st) {
    std::fprintf(stderr, "bind: %s\n", st.error().Message().c_str());
    return 1;
  }
  b::Task serving([&] { (void)srv.Serve(); });
  const int port = static_cast<int>(srv.Port());

  // Warm: the status card counted, the listing read once.
  {
    const int fd = bench::DialLoopback(port);
    std::string buf;
    if (fd < 0 || !bench::HTTPGet(fd, "GET /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", buf)) return 1;
    std::printf("GET /api/files over %d files: %zu bytes a reply\n", kFiles, buf.size());
    ::close(fd);
  }
  double quiet = 1e300;
  for (int i = 0; i < 20; ++i)
    if (const double s = honest(port); s > 0) quiet = std::min(quiet, s);
  const int idleThreads = threadCount();
  const double idleRSS = statusMiB("VmRSS");

  // One crowd: `wire` sent on kCrowd connections, `meanwhile` run while
  // they wait (false when it failed), every reply read.
  auto measure = [&](const std::string& wire, const std::function<bool()>& meanwhile) {
    Figures f;
    resetPeak();
    Sampler sampler;
    auto fds = crowd(port, wire, kCrowd);
    const bool went = meanwhile();
    f.answered = went ? readReplies(fds) : 0;
    for (int fd : fds) ::close(fd);
    f.threads = sampler.stop();
    f.rss = statusMiB("VmHWM");
    return f;
  };
  double filesHonest = -1;
  Figures files = measure("GET /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", [&] {
    filesHonest = honest(port);
    return true;
  });
  files.honest = filesHonest;
  report("2,000 concurrent GET /api/files", files, idleThreads, idleRSS, quiet);
  double pollHonest = -1;
  Figures polls = measure("GET /api/channel/wait?channel=mail&timeout=300 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", [&] {
    if (!eventually([&] { return ui::RunningRequests(srv) == kCrowd; })) return false;
    pollHonest = honest(port);
    // One message answers every poll.
    ch::Message m;
    m.ID = "m1";
    m.Channel = "mail";
    m.From = std::string(64, 'a');
    m.To = (*store)->Config.NodeID;
    m.Seq = 1;
    m.TS = 1;
    return bool(hub->Accept(m.From, "mail", {m}));
  });
  polls.honest = pollHonest;
  report("2,000 concurrent long polls", polls, idleThreads, idleRSS, quiet);
  const bool ok = files.answered == kCrowd && polls.answered == kCrowd;
  std::printf("load average at the end: %s\n", bench::LoadAverage().c_str());
  srv.Shutdown();
  serving.Join();
  hub->Stop();
  return ok ? 0 : 1;
}
