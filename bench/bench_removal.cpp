// A removal's reach: from A's removal of C until both other devices, B and
// D, which pass only when asked, hold it (and so refuse C), beside one sync
// pass of A over the same devices, in turns in the same run. A pushes the
// removal to every device it reaches side by side, so the figure should
// stay within one pass whatever the load. The devices run as processes of
// this program ("peer"), each an application node with a vault on
// 127.0.0.1. Median of BENCH_REMOVAL_ROUNDS (default 5), a fresh C each,
// in milliseconds (a pass over three devices on one machine takes tens).
// Then the same with one more device known to A that takes A's connection
// and never answers (a machine asleep behind a router that still accepts):
// the pass waits out its round, the removal does not (BENCH_REMOVAL_HUNG_ROUNDS
// rounds, default 1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/repo/repo.h"
#include "internal/node/testpeer.h"

namespace tp = brindlock::node::testpeer;

namespace {

std::string selfPath() {
  char buf[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

void must(const std::string& got, const std::string& what) {
  if (got.starts_with("ok")) return;
  std::fprintf(stderr, "%s: %s\n", what.c_str(), got.c_str());
  std::exit(1);
}

// A TCP listener on 127.0.0.1 that takes connections and never answers.
struct Silent {
  int fd = -1, port = 0;
  std::vector<int> held;
  std::thread t;
  Silent() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::exit(1);
    port = ntohs(a.sin_port);
    t = std::thread([this] {
      for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) held.push_back(c);
    });
  }
  ~Silent() {
    ::shutdown(fd, SHUT_RDWR);
    t.join();
    ::close(fd);
    for (int c : held) ::close(c);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "peer") return tp::Serve();
  const std::string self = selfPath();
  bench::MachineLine();
  bench::Scratch s("removal");
  if (!s.ok()) return 1;
  const std::string password = "correct-horse-battery";
  tp::Device a;
  must(a.Run("start " + s.dir + "/a alpha"), "alpha starts");
  must(a.Run("create " + password), "alpha makes the vault");
  must(a.Run("save mail alice pw"), "alpha saves");
  tp::Process bDev(self, {"peer"}), dDev(self, {"peer"});
  int k = 0;
  for (tp::Process* p : {&bDev, &dDev}) {
    must(p->Do("slow"), "slow");
    must(p->Do("start " + s.dir + "/p" + std::to_string(k++) + " peer " + a.Run("invite").substr(3)), "a device pairs");
    must(p->Do("unlock " + password), "a device unlocks");
  }
  const int rounds = int(quorl::base::EnvInt("BENCH_REMOVAL_ROUNDS", 5));
  int made = 0;
  // With every device answering, the push is one round with each side by
  // side and the pass one after another: about the same, and both small.
  const std::string carriedLine = "sync 127.0.0.1:";
  const auto sideWrite = [&](int k) {
    auto side = quorl::repo::Repo::Open(a.n->Dir());
    if (!side) return false;
    quorl::repo::AddOpts o;
    o.Name = "bench-pass-" + std::to_string(k);
    const std::string body(160, 'p');
    const bool added = bool((*side)->AddContentFull(quorl::base::AsBytes(body), o));
    return bool((*side)->Close()) && added;
  };
  // `judged`: the rounds a default run takes; a run asked for more prints
  // the verdict of its first `judged` beside, so one take shows whether
  // they judge as the longer run does.
  const auto measure = [&](const char* what, int n, int judged, const char* goal) {
    std::vector<double> reach, pass;
    for (int r = 0; r < n; ++r) {
      tp::Process c(self, {"peer"});
      must(c.Do("slow"), "slow");
      const std::string started =
          c.Do("start " + s.dir + "/c" + std::to_string(made++) + " gamma " + a.Run("invite").substr(3));
      must(started, "gamma pairs");
      const std::string idC = started.substr(3, 64);
      // One whole pass of A's over the devices, as its loop runs them,
      // with something to carry to each. A's own writes kick its loop,
      // which carries them before a pass of ours could, and C's pairing
      // is carried that way: a pass after it alone has nothing to bring
      // and reads a millisecond or two. So one write of the size of a
      // removal goes into A's store behind the node's back (no kick), and
      // the pass must be seen to carry it to every device.
      if (!sideWrite(r + made * 1000)) return false;
      const size_t carried = a.Logged(carriedLine);
      auto t = bench::Clock::now();
      a.n->Sync();
      pass.push_back(1000 * bench::Seconds(bench::Clock::now() - t));
      if (const size_t rounds = a.Logged(carriedLine) - carried; rounds < 2) {
        std::fprintf(stderr, "the pass carried A's write to %zu device(s), not B and D\n", rounds);
        return false;
      }
      t = bench::Clock::now();
      must(a.Run("remove " + idC), "alpha removes gamma");
      for (tp::Process* p : {&bDev, &dDev})
        // Asked again at once: the answer is the figure.
        while (p->Do("removals").find(idC) == std::string::npos) {
        }
      reach.push_back(1000 * bench::Seconds(bench::Clock::now() - t));
    }
    const double figure = bench::MedianOf(reach), bound = bench::MedianOf(pass);
    bench::Line(std::string("a removal held by every other device") + what, figure, "ms",
                "one sync pass of the remover", bound, bound > 0 ? figure / bound : 0, goal);
    if (n > judged) {
      const std::vector<double> firstReach(reach.begin(), reach.begin() + judged),
          firstPass(pass.begin(), pass.begin() + judged);
      const double f = bench::MedianOf(firstReach), p = bench::MedianOf(firstPass);
      std::printf("  the first %d round(s) of %d alone: %.0f ms against %.0f ms, ratio %.2f (goal %s)\n", judged, n, f,
                  p, p > 0 ? f / p : 0, bench::GoalText(p > 0 ? f / p : 0, goal).c_str());
    }
    return true;
  };
  if (!measure("", rounds, 5, "<= 1.5")) return 1;
  Silent hung;
  {
    auto side = quorl::repo::Repo::Open(a.n->Dir());
    if (!side) return 1;
    quorl::repo::PeerInfo p;
    p.NodeID = std::string(64, 'e'), p.Host = "127.0.0.1", p.Port = hung.port, p.Name = "asleep";
    p.WireTls = 1;
    if (!(*side)->RememberPeer(p)) return 1;
    (void)(*side)->Close();
  }
  // Each of these rounds waits out the hung device's whole round (15 s) in
  // its pass, while the reach is a few hundred ms: one round judges it.
  if (!measure(", one device hanging its round", int(quorl::base::EnvInt("BENCH_REMOVAL_HUNG_ROUNDS", 1)), 1, "<= 1"))
    return 1;
  return 0;
}
