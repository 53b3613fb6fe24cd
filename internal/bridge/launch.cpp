// Starting the application from the host, detached: the browser may end
// the host (and its process group) at any time, and the application must
// outlive it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/bridge/internal.h"

extern char** environ;

namespace brindlock::bridge {

namespace {

// One posix_spawn of `exe` with no arguments; `newSession` puts it in a
// session of its own (away from the browser's process group and terminal).
b::Result<pid_t> spawn(const std::string& exe, bool newSession) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&at);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The browser's pipes and whatever else the host holds stay here.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Dispositions and the mask the host changed (a write to a closed pipe
  // is an error here, not a signal) must not reach the application.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setsigmask(&at, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&at, flags);

  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &at, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) return b::Fail(b::SysError("start", exe, rc));
  return pid;
}

}  // namespace

b::Result<Launched> Launch(const std::string& exe) {
  if (exe.empty()) return b::Failf("start: the program's own path is not known");
  auto pid = spawn(exe, true);
  if (!pid) pid = spawn(exe, false);
  if (!pid) return b::Fail(pid.error());
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  auto state = std::make_shared<Ended>();
  // Never waited for; only reaped when it ends, so no zombie is left while
  // the host lives on.
  std::thread([p = *pid, state] {
    ::waitpid(p, nullptr, 0);
    std::lock_guard l(state->mu);
    state->ended = true;
    state->cv.notify_all();
  }).detach();
  return Launched{.waitEnded = [state](std::chrono::milliseconds d) {
    std::unique_lock l(state->mu);
    return state->cv.wait_for(l, d, [&] { return state->ended; });
  }};
}

}  // namespace brindlock::bridge
