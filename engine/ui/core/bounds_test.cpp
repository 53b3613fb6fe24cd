// The console under a crowd, over real sockets: two thousand requests or
// long polls at once run on a bounded number of threads (counted from
// /proc/self/task) while an honest request is answered, and the bodies held
// at once stay within one budget. Bounds, never times.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "engine/base/threads.h"
#include "engine/channels/channels.h"
#include "engine/ui/ui_test_util.h"

namespace quorl::ui {
namespace {

namespace b = quorl::base;
namespace ch = quorl::channels;
using namespace std::chrono_literals;
using testing::Console;
using testing::Curl;
using testing::eventually;

constexpr int kCrowd = 2000;
// Threads this test process may run while the crowd waits: the console's
// workers and I/O threads, the store's and the test's own.
constexpr int kThreadBound = 100;

int threadCount() { return int(quorl::base::Threads().size()); }

// Descriptors of this process open on the store's catalogue.
int catalogueFiles(const std::string& dbPath) {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t k = ::readlink(link.c_str(), target, sizeof target - 1);
      if (k > 0 && std::string_view(target, static_cast<size_t>(k)) == dbPath) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The status line of one reply; 0 when the connection ended first.
int readStatus(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  return std::atoi(got.c_str() + 9);
}

// A crowd of connections, each with one request sent.
struct Crowd {
  std::vector<int> fds;
  Crowd(int64_t port, const std::string& wire, int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = testing::Dial(port);
      EXPECT_GE(fd, 0);
      if (fd < 0) return;
      EXPECT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
      fds.push_back(fd);
    }
  }
  ~Crowd() {
    for (int fd : fds) ::close(fd);
  }
  // Every reply's status 200.
  int answered() {
    int ok = 0;
    for (int fd : fds) ok += readStatus(fd) == 200;
    return ok;
  }
};

// GET /test/held on a lane: each request is counted in, then waits for
// open() before it answers.
struct Held {
  std::promise<void> opened;
  std::shared_future<void> gate = opened.get_future().share();
  std::atomic<int> entered{0};
  Held(Console& c, Lane lane = Lane::Main) {
    c.AddRoute(
        Method::GET, "/test/held",
        [this](Call& call) {
          ++entered;
          gate.wait();
          call.JSON(200, json::Value{{"ok", true}});
        },
        lane);
  }
  void open() { opened.set_value(); }
};

TEST(Bounds, TwoThousandRequestsAtOnceQueueForABoundedPool) {
  auto r = testing::NewStore("bounds-requests");
  Console c(r);
  Held held(c);
  std::atomic<int>& entered = held.entered;
  ASSERT_EQ(Curl({c.URL("/api/status")}).status, 200);  // counted: later cards answer at once

  Crowd crowd(c.srv.Port(), "GET /test/held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kCrowd);
  ASSERT_EQ(static_cast<int>(crowd.fds.size()), kCrowd);
  ASSERT_TRUE(eventually([&] { return RunningRequests(c.srv) == kCrowd; })) << RunningRequests(c.srv);
  ASSERT_TRUE(eventually([&] { return entered.load() > 0; }));
  // Every request is in, most of them waiting their turn on no thread.
  EXPECT_LE(threadCount(), kThreadBound);
  EXPECT_LT(entered.load(), kThreadBound);
  // An honest request is answered meanwhile.
  EXPECT_EQ(Curl({c.URL("/api/status")}).status, 200);
  EXPECT_EQ(Curl({c.URL("/api/jobs")}).status, 200);
  held.open();
  EXPECT_EQ(crowd.answered(), kCrowd);
  EXPECT_EQ(entered.load(), kCrowd);

  // The real listing and the status card, a crowd of each: no thread, and
  // no catalogue connection, per request.
  const std::string db = r->Root + "/db.sqlite";
  std::atomic<int> peak{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), threadCount());
      std::this_thread::sleep_for(2ms);
    }
  });
  {
    Crowd files(c.srv.Port(), "GET /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kCrowd / 2);
    Crowd status(c.srv.Port(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kCrowd / 2);
    EXPECT_EQ(files.answered(), kCrowd / 2);
    EXPECT_EQ(status.answered(), kCrowd / 2);
  }
  sampling = false;
  sampler.join();
  EXPECT_LE(peak.load(), kThreadBound);
  EXPECT_LE(catalogueFiles(db), kThreadBound);
}

TEST(Bounds, TwoThousandLongPollsHoldNoThread) {
  auto r = testing::NewStore("bounds-polls");
  auto hub = ch::Hub::New(r);
  Console c(r, [&](Server& s) { s.Channels = hub; });
  ASSERT_TRUE(hub->Open("mail", {"any"}, {}));
  const int before = threadCount();

  Crowd polls(c.srv.Port(), "GET /api/channel/wait?channel=mail&timeout=300 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
              kCrowd);
  ASSERT_EQ(static_cast<int>(polls.fds.size()), kCrowd);
  ASSERT_TRUE(eventually([&] { return RunningRequests(c.srv) == kCrowd; })) << RunningRequests(c.srv);
  EXPECT_LE(threadCount(), kThreadBound) << before << " before";
  // The workers are free: a request that needs one is answered at once.
  EXPECT_EQ(Curl({c.URL("/api/files")}).status, 200);
  EXPECT_EQ(Curl({c.URL("/api/channel/wait?channel=mail&timeout=0")}).body, R"({"cursor":0,"messages":[]})");

  // One message wakes every poll, and each answers with it.
  ch::Message m;
  m.ID = "m1";
  m.Channel = "mail";
  m.From = std::string(64, 'a');
  m.To = r->Config.NodeID;
  m.Seq = 1;
  m.TS = 1;
  auto accepted = hub->Accept(m.From, "mail", {m});
  ASSERT_TRUE(accepted) << accepted.error().Message();
  int withMessage = 0;
  for (int fd : polls.fds) {
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (got.find("\"cursor\":1") != std::string::npos && got.ends_with("}")) break;
    }
    withMessage += got.starts_with("HTTP/1.1 200") && got.find("\"_id\":\"m1\"") != std::string::npos;
  }
  EXPECT_EQ(withMessage, kCrowd);
  EXPECT_TRUE(eventually([&] { return RunningRequests(c.srv) == 0; }));
  // Their connections go, so that the count below waits for no idle one.
  for (int fd : polls.fds) ::close(fd);
  polls.fds.clear();

  // A poll whose client goes away ends on no thread either.
  {
    Crowd gone(c.srv.Port(), "GET /api/channel/wait?channel=mail&after=1&timeout=300 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
               10);
    ASSERT_TRUE(eventually([&] { return RunningRequests(c.srv) == 10; }));
  }
  EXPECT_TRUE(eventually([&] { return RunningRequests(c.srv) == 0 && OpenConnections(c.srv) == 0; }))
      << RunningRequests(c.srv) << " running";
  hub->Stop();
}

// A lane full of requests that wait (slow peers, long Python cells, long
// queries) holds only its own workers: the other lanes' requests are
// answered meanwhile, and every held request is answered once they may go
// on. A query runs on the loop's thread that read it, which hands its loop
// on: every loop still answers the others (the crowd and the later
// connections go to the loops in turn), and those threads count against
// the lane's bound as its workers do.
TEST(Bounds, AFullLaneLeavesTheOthersTheirWorkers) {
  const LaneSizes sizes;
  const struct {
    const char* name;
    Lane held;
    int bound;
  } cases[] = {
      {"peers held", Lane::Peers, sizes.Peers},
      {"programs held", Lane::Programs, sizes.Programs},
      {"queries held", Lane::Queries, sizes.Queries},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Console c(testing::NewStore("bounds-lanes"));
    Held waiting(c, tc.held);
    std::atomic<int>& entered = waiting.entered;
    c.AddRoute(Method::GET, "/test/other", [](Call& call) { call.JSON(200, json::Value{{"ok", true}}); },
               tc.held == Lane::Peers ? Lane::Programs : Lane::Peers);
    Crowd crowd(c.srv.Port(), "GET /test/held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 100);
    ASSERT_TRUE(eventually([&] { return RunningRequests(c.srv) == 100 && entered.load() >= tc.bound; }))
        << entered.load() << " entered";
    for (int i = 0; i < 16; ++i) {
      const int other = Curl({"-m", "20", c.URL("/test/other")}).status;
      const int files = Curl({"-m", "20", c.URL("/api/files")}).status;
      EXPECT_EQ(other, 200) << "connection " << 2 * i;
      EXPECT_EQ(files, 200) << "connection " << 2 * i + 1;
      if (other != 200 || files != 200) break;
    }
    EXPECT_EQ(entered.load(), tc.bound) << "the lane is bounded";
    EXPECT_LE(threadCount(), kThreadBound);
    waiting.open();
    EXPECT_EQ(crowd.answered(), 100);
  }
}

// Uploads whose bodies trickle in hold only the upload lane's workers: an
// honest request is answered while they all wait, and each upload is
// stored once its client sends the rest.
TEST(Bounds, TricklingUploadsLeaveTheRequestWorkersFree) {
  Console c(testing::NewStore("bounds-uploads"));
  constexpr int kUploads = 40;  // more than the request workers
  constexpr size_t kBody = 256 << 10;  // past what is read before the hand-off
  std::vector<int> fds;
  for (int i = 0; i < kUploads; ++i) {
    const int fd = testing::Dial(c.srv.Port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    const std::string head = "POST /api/add?name=up-" + std::to_string(i) +
                             ".bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBody) +
                             "\r\n\r\nfirst bytes ";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  }
  ASSERT_TRUE(eventually([&] { return RunningRequests(c.srv) == kUploads; }));
  EXPECT_EQ(Curl({c.URL("/api/files")}).status, 200);
  EXPECT_EQ(Curl({c.URL("/api/jobs")}).status, 200);
  EXPECT_LE(threadCount(), kThreadBound);
  // The rest of every body, each from its own sender: a queued upload's
  // socket is not read until its turn.
  std::vector<std::thread> senders;
  for (int i = 0; i < kUploads; ++i)
    senders.emplace_back([fd = fds[i], i] {
      const std::string rest(kBody - std::strlen("first bytes "), static_cast<char>('a' + i % 26));
      size_t sent = 0;
      while (sent < rest.size()) {
        const ssize_t k = ::send(fd, rest.data() + sent, rest.size() - sent, MSG_NOSIGNAL);
        if (k <= 0) return;
        sent += static_cast<size_t>(k);
      }
    });
  for (auto& t : senders) t.join();
  int stored = 0;
  for (int fd : fds) {
    stored += readStatus(fd) == 200;
    ::close(fd);
  }
  EXPECT_EQ(stored, kUploads);
}

// One request with a body sent only once the console asks for it (Expect:
// 100-continue): the final status, the body sent when asked.
struct BodyClient {
  int fd = -1;
  explicit BodyClient(int64_t port, const std::string& path, int64_t length) {
    fd = testing::Dial(port);
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                             "Expect: 100-continue\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  }
  ~BodyClient() { ::close(fd); }
  // The first status line: 100 (asked for the body) or the final one.
  int first() { return readStatus(fd); }
  void sendBody(int64_t length) {
    const std::string chunk(1 << 20, ' ');
    for (int64_t sent = 0; sent < length;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(length - sent, chunk.size()));
      const ssize_t k = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
      ASSERT_GT(k, 0);
      sent += k;
    }
  }
};

TEST(Bounds, BodiesHeldAtOnceShareOneBudget) {
  Console c(testing::NewStore("bounds-bodies"));
  constexpr int64_t kBody = 40 << 20;
  c.srv.State().bodyBudget = 48 << 20;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> holding{0};
  c.AddRoute(Method::POST, "/test/body", [&](Call& call) {
    const std::string body = call.RawBody(UploadLimit);
    ++holding;
    gate.wait();
    call.JSON(200, json::Value{{"bytes", body.size()}});
  });

  // Four large bodies at once: the budget holds one; the others are told
  // to come back before a byte of theirs is read.
  std::vector<std::unique_ptr<BodyClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<BodyClient>(c.srv.Port(), "/test/body", kBody));
  int asked = 0, refused = 0;
  BodyClient* winner = nullptr;
  for (auto& cl : clients) {
    const int st = cl->first();
    if (st == 100) {
      ++asked;
      winner = cl.get();
    }
    refused += st == 503;
  }
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(refused, 3);
  ASSERT_NE(winner, nullptr);
  winner->sendBody(kBody);
  ASSERT_TRUE(eventually([&] { return holding.load() == 1; }));
  EXPECT_EQ(c.srv.State().bodyHeld.load(), kBody);
  open.set_value();
  EXPECT_EQ(readStatus(winner->fd), 200);
  EXPECT_LE(c.srv.State().bodyPeak.load(), c.srv.State().bodyBudget);
  EXPECT_TRUE(eventually([&] { return c.srv.State().bodyHeld.load() == 0; })) << "given back when the request ends";

  // A document put larger than the budget itself is refused before it is
  // read; one that fits is read (and told it is not JSON).
  BodyClient over(c.srv.Port(), "/api/doc/put", IngestLimit + 1);
  EXPECT_EQ(over.first(), 503);
  BodyClient fits(c.srv.Port(), "/api/doc/put", kBody);
  ASSERT_EQ(fits.first(), 100);
  fits.sendBody(kBody);
  EXPECT_EQ(readStatus(fits.fd), 400);
  EXPECT_TRUE(eventually([&] { return c.srv.State().bodyHeld.load() == 0; }));
  EXPECT_LE(c.srv.State().bodyPeak.load(), c.srv.State().bodyBudget);
}

}  // namespace
}  // namespace quorl::ui
