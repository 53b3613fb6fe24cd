#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "internal/bridge/bridge_test_util.h"

namespace brindlock::bridge {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace stream = quorl::stream;

// Runs the host over pipes: `input` is what the browser sends (then its end),
// the result is everything the host wrote, and the host's outcome.
struct HostRun {
  b::Status st;
  std::vector<std::string> answers;
  std::string rest;
};

HostRun runOver(Host& h, const std::string& input) {
  Pipe in, out;
  std::thread feed([&] {
    (void)b::WriteAllFD(in.w, input);
    in.CloseW();
  });
  HostRun r;
  std::string written;
  std::thread drain([&] { written = ReadAll(out.r); });
  r.st = runHost(h, ReaderOf(in.r), WriterOf(out.w));
  out.CloseW();
  feed.join();
  drain.join();
  r.answers = Bodies(written, &r.rest);
  return r;
}

std::string status() { return Frame(R"({"type":"status"})"); }
std::string logins() { return Frame(R"({"type":"logins","url":"https://example.com/"})"); }
const std::string kNotRunning = R"({"error":"Brindlock is not running on this computer.","locked":true})";

TEST(BridgeHost, InputEndsTable) {
  struct Case {
    const char* name;
    std::string in;
    int answers;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"empty input", "", 0, ""},
      {"two requests then the end", logins() + logins(), 2, ""},
      {"a frame too large after one request", logins() + LengthOnly(maxMessage + 1), 1, "a message of 1048577 bytes"},
      {"input ends inside the length", logins() + "\x01", 1, "unexpected EOF"},
      {"input ends inside the body", logins().substr(0, 9), 0, "unexpected EOF"},
      {"malformed JSON", Frame("{"), 0, "*"},
  };
  for (const auto& c : cases) {
    Host h{.dataDir = ScratchDir()};
    HostRun r = runOver(h, c.in);
    EXPECT_EQ(int(r.answers.size()), c.answers) << c.name;
    for (const auto& a : r.answers) EXPECT_EQ(a, kNotRunning) << c.name;
    EXPECT_EQ(r.rest, "") << c.name;
    if (c.err.empty()) {
      EXPECT_TRUE(r.st) << c.name << ": " << r.st.error().Message();
    } else if (c.err == "*") {
      EXPECT_FALSE(r.st) << c.name;
    } else {
      ASSERT_FALSE(r.st) << c.name;
      EXPECT_EQ(r.st.error().Message(), c.err) << c.name;
    }
  }
}

TEST(BridgeHost, BadBridgeFilesCountAsNotRunning) {
  const char* files[] = {nullptr, "", "{", R"({"port":"x","token":"t"})", R"({"port":0,"token":"t"})",
                         R"({"port":70000,"token":"t"})"};
  for (const char* f : files) {
    std::string dir = ScratchDir();
    if (f) {
      ASSERT_TRUE(b::WriteFileAtomic(dir + "/bridge.json", f, 0600));
    }
    Host h{.dataDir = dir};
    HostRun r = runOver(h, logins());
    ASSERT_EQ(r.answers.size(), 1u) << (f ? f : "no file");
    EXPECT_EQ(r.answers[0], kNotRunning) << (f ? f : "no file");
  }
  // Nothing listens at the named port any more.
  std::string dir = ScratchDir();
  {
    auto s = Server::Serve(dir, std::make_shared<FakeHandler>());
    ASSERT_TRUE(s);
    std::string kept = *b::ReadFile(dir + "/bridge.json");
    (*s)->Close();
    ASSERT_TRUE(b::WriteFileAtomic(dir + "/bridge.json", kept, 0600));
  }
  Host h{.dataDir = dir};
  EXPECT_EQ(runOver(h, logins()).answers, std::vector<std::string>{kNotRunning});
}

TEST(BridgeHost, ForwardsToTheRunningApplication) {
  std::string dir = ScratchDir();
  auto fake = std::make_shared<FakeHandler>();
  fake->logins = {{"1", "Bank", "ann"}};
  auto s = Server::Serve(dir, fake);
  ASSERT_TRUE(s);
  Host h{.dataDir = dir};
  HostRun r = runOver(h, status() + logins() + Frame(R"({"type":"fill","url":"https://example.com/","id":"good"})") +
                         Frame(R"({"type":"dance"})"));
  ASSERT_TRUE(r.st);
  EXPECT_EQ(r.answers, (std::vector<std::string>{
                           R"({"locked":false})",
                           R"({"locked":false,"logins":[{"id":"1","title":"Bank","username":"ann"}]})",
                           R"({"locked":false,"username":"ann","password":"s3cret"})",
                           R"({"error":"unknown request","locked":false})",
                       }));
  ASSERT_EQ(fake->fillArgs.size(), 1u);
  EXPECT_EQ(fake->fillArgs[0], (std::pair<std::string, std::string>{"good", "https://example.com/"}));
}

TEST(BridgeHost, LaunchesOnceForStatusUnlockAndShowOnly) {
  struct Case {
    const char* name;
    std::string in;
    int launches;
  };
  const Case cases[] = {
      {"logins never launches", logins(), 0},
      {"fill never launches", Frame(R"({"type":"fill","id":"x"})"), 0},
      {"status launches", status(), 1},
      {"unlock launches", Frame(R"({"type":"unlock"})"), 1},
      {"show launches", Frame(R"({"type":"show"})"), 1},
      {"an unknown type launches", Frame(R"({"type":"dance"})"), 1},
      {"once per run", status() + status() + Frame(R"({"type":"show"})"), 1},
  };
  for (const auto& c : cases) {
    int launches = 0;
    Host h{.dataDir = ScratchDir(), .launch = [&]() -> b::Result<Launched> {
             ++launches;
             return Launched{};
           }};
    h.tries = 2;
    h.every = 1ms;
    HostRun r = runOver(h, c.in);
    ASSERT_TRUE(r.st) << c.name;
    EXPECT_EQ(launches, c.launches) << c.name;
    for (const auto& a : r.answers) EXPECT_EQ(a, kNotRunning) << c.name;
  }
}

TEST(BridgeHost, ALaunchedApplicationAnswersOnceItListens) {
  std::string dir = ScratchDir();
  auto fake = std::make_shared<FakeHandler>();
  std::unique_ptr<Server> app;
  Host h{.dataDir = dir, .launch = [&]() -> b::Result<Launched> {
           auto s = Server::Serve(dir, fake);
           if (!s) return b::Fail(s.error());
           app = std::move(*s);
           return Launched{};
         }};
  HostRun r = runOver(h, Frame(R"({"type":"show"})"));
  ASSERT_TRUE(r.st);
  EXPECT_EQ(r.answers, std::vector<std::string>{R"({"locked":false})"});
  EXPECT_EQ(fake->shows.load(), 1);

  // The application went away: the same run does not start it again.
  app->Close();
  r = runOver(h, status());
  EXPECT_EQ(r.answers, std::vector<std::string>{kNotRunning});
}

TEST(BridgeHost, AFailedLaunchOrOneThatNeverListensIsNotRunning) {
  int tried = 0;
  Host h{.dataDir = ScratchDir(), .launch = [&]() -> b::Result<Launched> {
           ++tried;
           return b::Failf("no such program");
         }};
  EXPECT_EQ(runOver(h, status()).answers, std::vector<std::string>{kNotRunning});
  EXPECT_EQ(tried, 1);
}

// A started program that ends without ever answering (one that finds no
// display for its window) is not waited for: the host looks once more and
// answers. With looks an hour apart, only its end lets the run finish.
TEST(BridgeHost, AStartedProgramThatEndsIsNotWaitedFor) {
  for (const char* type : {"status", "unlock"}) {
    Host h{.dataDir = ScratchDir(), .launch = [] { return Launch("/bin/true"); }};
    h.every = std::chrono::hours(1);
    h.tries = 1000;
    EXPECT_EQ(runOver(h, Frame(b::Sprintf(R"({"type":"%s"})", type))).answers,
              std::vector<std::string>{kNotRunning})
        << type;
  }
}

TEST(BridgeHost, AnApplicationThatDoesNotAnswerIsReported) {
  // A listener that publishes itself, takes the connection and then either
  // hangs up or says nothing.
  for (bool hangUp : {true, false}) {
    std::string dir = ScratchDir();
    auto ln = stream::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln);
    ASSERT_TRUE(b::WriteFileAtomic(dir + "/bridge.json", encode(Address{.Port = (*ln)->Port(), .Token = "t"}), 0600));
    std::thread peer([&] {
      auto c = (*ln)->Accept();
      if (!c) return;
      std::string body;
      (void)readFrame(ReaderOf(**c), body);
      if (!hangUp) (void)readFrame(ReaderOf(**c), body);  // until the host gives up
      (void)(*c)->Close();
    });
    Host h{.dataDir = dir};
    h.exchangeWithin = 200ms;
    HostRun r = runOver(h, status());
    peer.join();
    EXPECT_EQ(r.answers, std::vector<std::string>{R"({"error":"Brindlock did not answer.","locked":true})"})
        << (hangUp ? "hang-up" : "silence");
  }
}

TEST(BridgeLaunch, StartsDetachedWithNothingOfOurs) {
  std::string dir = ScratchDir();
  std::string fifo = dir + "/report";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A descriptor the launcher must not hand on (not close-on-exec).
  int marker[2];
  ASSERT_EQ(::pipe(marker), 0);
  struct stat ms;
  ASSERT_EQ(::fstat(marker[0], &ms), 0);
  std::string markerName = "pipe:[" + std::to_string(ms.st_ino) + "]";
  std::string script = dir + "/app";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\n"
         "me=$$\n"
         "sid=$(cut -d' ' -f6 /proc/$me/stat)\n"
         "std=$(for i in 0 1 2; do readlink /proc/$me/fd/$i; done | tr '\\n' ' ')\n"
         "fds=$(ls -l /proc/$me/fd | sed -n 's/.*-> //p' | tr '\\n' ' ')\n"
         "printf '%s %s\\n%s\\n%s\\n' \"$me\" \"$sid\" \"$std\" \"$fds\" > " << fifo << "\n";
  }
  ::chmod(script.c_str(), 0700);
  ASSERT_TRUE(Launch(script));
  int rfd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(rfd, 0);
  std::string report = ReadAll(rfd);
  ::close(rfd);
  ::close(marker[0]);
  ::close(marker[1]);
  std::istringstream in(report);
  std::string pid, sid, stdfds, fds;
  in >> pid >> sid;
  std::getline(in >> std::ws, stdfds);
  std::getline(in, fds);
  EXPECT_EQ(pid, sid) << "a session of its own";
  EXPECT_EQ(stdfds, "/dev/null /dev/null /dev/null ");
  EXPECT_EQ(fds.find(markerName), std::string::npos) << fds;

  auto st2 = Launch(dir + "/missing");
  ASSERT_FALSE(st2);
  EXPECT_NE(st2.error().Message().find("missing"), std::string::npos);
  EXPECT_FALSE(Launch(""));
}

}  // namespace
}  // namespace brindlock::bridge
