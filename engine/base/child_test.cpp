// Child processes: what reaches a child, and that a stop leaves nothing of
// it behind.
#include "engine/base/child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "engine/base/base.h"

namespace quorl::base {
namespace {

namespace fs = std::filesystem;

// What the process's descriptors point at ("socket:[123]", a path).
std::set<std::string> fdTargets(pid_t pid, std::set<int>* numbers = nullptr) {
  std::set<std::string> out;
  std::error_code ec;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  // A folder that cannot be opened, as when the process is gone and reaped, sets `ec` and the loop
  // runs zero times. Both sets then stay empty, which fails the caller's check for exactly {0, 1,
  // 2}.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (numbers) numbers->insert(std::stoi(e.path().filename()));
    // Descriptors with one target merge into a single entry, so counting them needs `numbers`. A
    // link that cannot be read adds an empty string.
    out.insert(fs::read_symlink(e.path(), ec).string());
  }
  return out;
}

// The text after "name:" in the process's status, less its leading blanks: a "SigBlk:" line gives
// just its hex digits. Empty when the process or the field is missing.
std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) {
      std::string v = line.substr(name.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  return "";
}

// Reads a line from `fd` within a minute.
std::string readLine(int fd) {
  std::string line;
  char c;
  // One byte a read, so that nothing after the newline is taken from the pipe. The minute starts
  // again with each byte; a timeout, an end or an error returns what came so far, without the
  // newline callers compare against.
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0 || ::read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

// True when every writer of the pipe has gone (it reads as ended) within a
// minute: every process that held it has ended.
bool pipeEnds(int fd) {
  char buf[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of 0 needs every copy of the write end closed, in whatever process holds it. One
    // surviving `sleep` keeps the pipe open, and the poll above then gives up.
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

TEST(Child, GetsOnlyItsStreamsNoMaskAndAGroupOfItsOwn) {
  // A listener and a file of the parent, both without close-on-exec, and a
  // blocked SIGTERM and an ignored SIGHUP on the starting thread.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0 from the initializer, so the system picks a free one and parallel runs do not
  // collide.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::string file = fs::temp_directory_path() / ("child-test-" + std::to_string(::getpid()));
  const int open = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(open, 0);
  const std::string socketTarget = fs::read_symlink("/proc/self/fd/" + std::to_string(listener)).string();
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked mask and an ignored signal both survive fork and exec, so the child would inherit
  // them unless the start resets them.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  struct sigaction ign {}, oldHup {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ign, &oldHup);

  // The child is looked at only once it says it is waiting for our word: a
  // program still starting holds files of its own (the loader's, the
  // locale's) for a moment, which are not ours.
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "echo waiting; read word"};
  // With the null device, `read` would see the end of input at once and the shell would exit
  // before it is examined. The pipe, never written to, holds it there.
  spec.in = kChildPipe;
  spec.out = kChildPipe;
  auto c = StartChild(spec);
  // Restored before the first assertion on the start, since a failed ASSERT returns from the test
  // and would leave later ones with this mask.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGHUP, &oldHup, nullptr);
  ASSERT_TRUE(c) << c.error().Message();
  const pid_t pid = c->Pid();
  ASSERT_EQ(readLine(c->Out()), "waiting\n");

  std::set<int> numbers;
  const auto targets = fdTargets(pid, &numbers);
  // Descriptor 2 is there although `err` was not set: its default is the null device, not a closed
  // stream.
  EXPECT_EQ(numbers, (std::set<int>{0, 1, 2}));
  EXPECT_FALSE(targets.contains(socketTarget)) << socketTarget;
  EXPECT_FALSE(targets.contains(file)) << file;
  EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
  // Signals 32 and 33 are the C library's own (thread cancellation and
  // set-id): posix_spawn leaves them ignored, and no program sees them.
  const uint64_t ignored = std::stoull(statusField(pid, "SigIgn"), nullptr, 16);
  // Signal n is bit n - 1 of the mask, so 3 << 31 covers bits 31 and 32, signals 32 and 33.
  EXPECT_EQ(ignored & ~(uint64_t(3) << 31), 0u) << statusField(pid, "SigIgn");
  EXPECT_EQ(::getpgid(pid), pid);

  const int status = c->Stop(std::chrono::seconds(10));
  // Ending by SIGTERM, not SIGKILL, also shows that the signal was neither blocked nor ignored in
  // the child.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << WaitStatusText(status);
  // Signal 0 only asks whether the pid exists. A zombie still counts as existing, so -1 means it
  // was reaped.
  EXPECT_EQ(::kill(pid, 0), -1) << "reaped";
  ::close(listener);
  ::close(open);
  fs::remove(file);
}

TEST(Child, StopEndsAChildThatIgnoresTermWithWhatItStarted) {
  ChildSpec spec;
  // `trap ''` ignores SIGTERM, and `sleep` inherits that, so only SIGKILL to the group ends both.
  // The echo comes after the trap, so the stop cannot arrive before it is set.
  spec.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 600 & echo started; wait"};
  spec.out = kChildPipe;
  auto c = StartChild(spec);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(readLine(c->Out()), "started\n");
  const int status = c->Stop(std::chrono::milliseconds(100));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << WaitStatusText(status);
  // The grandchild held the pipe too: its end is the pipe's.
  EXPECT_TRUE(pipeEnds(c->Out()));
  EXPECT_EQ(c->Stop(std::chrono::seconds(1)), status) << "a second stop answers the same";
}

TEST(Child, WaitEndsWhatAFinishedChildLeftBehind) {
  ChildSpec spec;
  // The shell exits right after the echo, leaving `sleep` in its group with the pipe's write end
  // open.
  spec.argv = {"/bin/sh", "-c", "sleep 600 & echo started"};
  spec.out = kChildPipe;
  auto c = StartChild(spec);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(readLine(c->Out()), "started\n");
  const int status = c->Wait();
  // The status is the shell's own exit, untouched by the kill sent to the rest of its group.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WaitStatusText(status);
  EXPECT_TRUE(pipeEnds(c->Out()));
}

TEST(Child, DestroyingItEndsItAndDetachingLeavesItRunning) {
  pid_t pid;
  int out;
  {
    ChildSpec spec;
    spec.argv = {"sleep", "600"};
    spec.out = kChildPipe;
    auto c = StartChild(spec);
    ASSERT_TRUE(c) << c.error().Message();
    pid = c->Pid();
    // The Child closes its descriptor when destroyed; this copy outlives it and can still show the
    // pipe's end.
    out = ::dup(c->Out());
  }
  EXPECT_TRUE(pipeEnds(out));
  ::close(out);
  EXPECT_EQ(::kill(pid, 0), -1);

  ChildSpec spec;
  spec.argv = {"sleep", "600"};
  // A session leader's session id is its own pid, which the getsid check below relies on.
  spec.session = true;
  {
    auto c = StartChild(spec);
    ASSERT_TRUE(c) << c.error().Message();
    pid = c->Pid();
    c->Detach();
  }
  EXPECT_EQ(::kill(pid, 0), 0) << "still running";
  EXPECT_EQ(::getsid(pid), pid);
  ::kill(pid, SIGKILL);  // the detached reaper takes it
}

TEST(Child, StartFailuresNameTheProgram) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {"missing", {"/nonexistent/prog"}, "start /nonexistent/prog: no such file or directory"},
      {"not on PATH", {"no-such-program-anywhere"}, "start no-such-program-anywhere: no such file or directory"},
      {"a folder", {"/tmp"}, "start /tmp: permission denied"},
      {"none", {}, "start: no program named"},
  };
  for (const auto& tc : cases) {
    ChildSpec spec;
    spec.argv = tc.argv;
    auto c = StartChild(spec);
    ASSERT_FALSE(c) << tc.name;
    EXPECT_EQ(c.error().Message(), tc.want) << tc.name;
  }
}

TEST(Child, RunCollectsWithinItsLimits) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    RunLimits limits;
    std::string output;
    bool timedOut, overflowed;
    std::string status;
  };
  using Over = RunLimits::Over;
  const auto sec = std::chrono::seconds(1);
  // The echo writes 11 bytes with its newline: a `keep` of 4 leaves "0123" from the head or "789"
  // and the newline from the tail, and the program still exits 0. The left-behind `sleep` holds
  // the pipe for 600 seconds, so a run that waited for the pipe's end would reach its 60 second
  // limit and report timedOut.
  const Case cases[] = {
      {"both streams", {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, {}, "out\nerr\n", false, false,
       "exit status 3"},
      {"head kept", {"/bin/sh", "-c", "echo 0123456789"}, {Duration(0), 4, Over::KeepHead}, "0123", false, true,
       "exit status 0"},
      {"tail kept", {"/bin/sh", "-c", "echo 0123456789"}, {Duration(0), 4, Over::KeepTail}, "789\n", false, true,
       "exit status 0"},
      {"killed over", {"/bin/sh", "-c", "while :; do echo 0123456789; done"}, {Duration(0), 4, Over::Kill}, "", false,
       true, "signal: killed"},
      {"timed out", {"sleep", "600"}, {std::chrono::milliseconds(50)}, "", true, false, "signal: killed"},
      {"output closed, still running", {"/bin/sh", "-c", "exec >/dev/null; sleep 600"},
       {std::chrono::milliseconds(50)}, "", true, false, "signal: killed"},
      {"a helper left behind", {"/bin/sh", "-c", "sleep 600 & echo done"}, {60 * sec}, "done\n", false, false,
       "exit status 0"},
  };
  for (const auto& tc : cases) {
    ChildSpec spec;
    spec.argv = tc.argv;
    spec.err = kChildAsOut;
    auto r = RunChild(spec, tc.limits);
    ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
    EXPECT_EQ(r->output, tc.output) << tc.name;
    EXPECT_EQ(r->timedOut, tc.timedOut) << tc.name;
    EXPECT_EQ(r->overflowed, tc.overflowed) << tc.name;
    EXPECT_EQ(WaitStatusText(r->status), tc.status) << tc.name;
  }
}

TEST(Child, EnvironmentAndFolderAreExactlyTheSpecs) {
  ChildSpec spec;
  spec.argv = {"/usr/bin/env"};
  // B before A: `env` prints its entries in the order received, so this checks the order as well
  // as that nothing of ours was added.
  spec.env = std::vector<std::string>{"B=2", "A=1"};
  auto r = RunChild(spec, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->output, "B=2\nA=1\n");
  spec.argv = {"/bin/pwd"};
  // `env` is still set from above, so `pwd` gets no PWD variable of ours and must find the folder
  // itself.
  spec.dir = "/usr";
  r = RunChild(spec, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->output, "/usr\n");
}

}  // namespace
}  // namespace quorl::base
