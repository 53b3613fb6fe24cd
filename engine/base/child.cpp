// posix_spawn with the attributes every child gets, and the reaping rule:
// the child is observed to exit without being reaped (a pidfd, or waitid
// with WNOWAIT), its group is signalled while its zombie still holds the
// group's id, and only then is it reaped.
#include "engine/base/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

// Spawns programs and hands each back as a movable handle whose state owns the pid, a pidfd and
// this process's pipe ends. StartChild fills that state; WaitExit only observes the exit, Wait
// reaps and stores the status, and Stop signals before it waits. The reaped and detached flags,
// read under the state's mutex, decide whether the pid may still be signalled. RunChild joins the
// steps for a whole run: it collects the output under an overflow rule, then finishes through
// Wait, or through Stop when the run must be cut short.
extern char** environ;

namespace quorl::base {

struct Child::State {
  pid_t pid = -1;
  // Stays -1 when pidfd_open fails; WaitExit then falls back to waitid.
  int pidfd = -1;
  int in = -1, out = -1, err = -1;
  std::mutex mu;  // guards the fields below
  bool reaped = false;
  bool detached = false;
  int status = 0;
};

namespace {

void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Passes ownership to the caller: the field becomes -1, so the destructor no longer closes that
// descriptor.
int takeFD(int& fd) {
  const int v = fd;
  fd = -1;
  return v;
}

// Milliseconds left until `deadline` for poll: -1 for none, 0 once passed.
int pollWait(const std::optional<SteadyTime>& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return 0;
  // Rounded up, so 0.3 ms left gives 1 and not 0, which would read as already passed. The cap
  // keeps a distant deadline within int.
  return int(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
}

}  // namespace

Child::Child() = default;
Child::Child(Child&&) noexcept = default;

// The old state moves into a local that dies at the end of the block, so a child still running
// there is killed and reaped, and its descriptors closed, after the new state is in place.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

// A child neither reaped nor detached is killed without grace and reaped here. The lock is
// released before Stop, which takes the same non-recursive mutex through SignalGroup and Wait.
Child::~Child() {
  if (!s_) return;
  bool live;
  {
    std::lock_guard lk(s_->mu);
    live = s_->pid > 0 && !s_->reaped && !s_->detached;
  }
  if (live) Stop(Duration::zero());
  for (int* fd : {&s_->in, &s_->out, &s_->err, &s_->pidfd}) closeFD(*fd);
}

bool Child::Started() const { return s_ && s_->pid > 0; }
pid_t Child::Pid() const { return s_ ? s_->pid : -1; }
int Child::In() const { return s_ ? s_->in : -1; }
int Child::Out() const { return s_ ? s_->out : -1; }
int Child::Err() const { return s_ ? s_->err : -1; }
int Child::TakeIn() { return s_ ? takeFD(s_->in) : -1; }
int Child::TakeOut() { return s_ ? takeFD(s_->out) : -1; }
int Child::TakeErr() { return s_ ? takeFD(s_->err) : -1; }
void Child::CloseIn() {
  if (s_) closeFD(s_->in);
}
int Child::ExitFD() const { return s_ ? s_->pidfd : -1; }

// The lock spans both the check and the kill, so Wait cannot reap in between and free the pid for
// another process. A detached child is refused because its own thread reaps it without this lock.
bool Child::Signal(int sig) {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  if (s_->pid <= 0 || s_->reaped || s_->detached) return false;
  return ::kill(s_->pid, sig) == 0;
}

bool Child::SignalGroup(int sig) {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  if (s_->pid <= 0 || s_->reaped || s_->detached) return false;
  // The leader too, in case it left its group (a session of its own).
  const bool group = ::kill(-s_->pid, sig) == 0;
  const bool leader = ::kill(s_->pid, sig) == 0;
  return group || leader;
}

// Returns true once the exit is seen, or when there is nothing to wait for, and false when the
// deadline passes first. Without a deadline it blocks. The child stays a zombie, so its pid and
// group id remain valid for signals.
bool Child::WaitExit(std::optional<SteadyTime> deadline) {
  if (!s_ || s_->pid <= 0) return true;
  {
    std::lock_guard lk(s_->mu);
    if (s_->reaped) return true;
  }
  if (s_->pidfd >= 0) {
    for (;;) {
      pollfd p{s_->pidfd, POLLIN, 0};
      const int r = ::poll(&p, 1, pollWait(deadline));
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }
  // Without a pidfd: WNOWAIT leaves the child to be reaped by Wait.
  for (;;) {
    siginfo_t info{};
    const int opts = WEXITED | WNOWAIT | (deadline ? WNOHANG : 0);
    if (::waitid(P_PID, id_t(s_->pid), &info, opts) < 0) {
      if (errno == EINTR) continue;
      return true;  // ECHILD: reaped already
    }
    // With WNOHANG, waitid succeeds even while the child runs and leaves si_pid at 0; the zeroed
    // info makes that distinguishable from an exit.
    if (info.si_pid != 0) return true;
    if (pollWait(deadline) == 0) return false;
    ::poll(nullptr, 0, 5);
  }
}

bool Child::Exited() { return WaitExit(std::chrono::steady_clock::now()); }

int Child::Wait() {
  if (!s_ || s_->pid <= 0) return 0;
  // Waits before taking the lock, so other threads can still signal the child meanwhile. Later
  // calls return the stored status.
  WaitExit();
  std::lock_guard lk(s_->mu);
  if (s_->reaped || s_->detached) return s_->status;
  // The exited leader still holds its group's id: what it left behind in
  // the group ends with it.
  ::kill(-s_->pid, SIGKILL);
  int status = 0;
  while (::waitpid(s_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  s_->status = status;
  s_->reaped = true;
  return status;
}

int Child::Stop(Duration grace) {
  if (!s_ || s_->pid <= 0) return 0;
  if (grace > Duration::zero()) {
    SignalGroup(SIGTERM);
    WaitExit(std::chrono::steady_clock::now() + grace);
  }
  // Sent even if the leader ended within the grace period, since other members of its group may
  // have ignored SIGTERM.
  SignalGroup(SIGKILL);
  return Wait();
}

// Hands reaping to a background thread that holds only the pid and the callback, so the handle may
// be destroyed first. The callback runs on that thread, after the waitpid loop.
void Child::Detach(std::function<void()> ended) {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  if (s_->pid <= 0 || s_->reaped || s_->detached) return;
  s_->detached = true;
  std::thread([pid = s_->pid, ended = std::move(ended)] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (ended) ended();
  }).detach();
}

// Marks the child detached without starting a reaper: the destructor then neither kills nor reaps
// it.
void Child::Forget() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->detached = true;
}

Result<Child> StartChild(const ChildSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return Failf("start: no program named");
  const std::string& program = spec.argv[0];
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) closeFD(*fd);
  };
  if ((spec.in == kChildPipe && ::pipe2(in, O_CLOEXEC) != 0) ||
      (spec.out == kChildPipe && ::pipe2(out, O_CLOEXEC) != 0) ||
      (spec.err == kChildPipe && ::pipe2(err, O_CLOEXEC) != 0)) {
    // Saved first, because the closes that follow may overwrite errno.
    const int e = errno;
    closeAll();
    return Fail(SysError("pipe", "", e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  int e = 0;
  // Keeps the first error in e and skips later actions. The calls run in order 0, 1, 2, so a
  // stderr that follows stdout copies descriptor 1 after it was redirected.
  auto stream = [&](int target, int how, int pipeEnd, int nullMode) {
    if (e != 0) return;
    if (how == kChildNull) e = posix_spawn_file_actions_addopen(&fa, target, "/dev/null", nullMode, 0);
    else if (how == kChildPipe) e = posix_spawn_file_actions_adddup2(&fa, pipeEnd, target);
    else if (how == kChildAsOut) e = posix_spawn_file_actions_adddup2(&fa, 1, target);
    else e = posix_spawn_file_actions_adddup2(&fa, how, target);
  };
  stream(0, spec.in == kChildAsOut ? kChildNull : spec.in, in[0], O_RDONLY);
  stream(1, spec.out == kChildAsOut ? kChildNull : spec.out, out[1], O_WRONLY);
  stream(2, spec.err, err[1], O_WRONLY);
  // Must come after the dup2 actions, which still need the pipe ends numbered 3 and up.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (e == 0 && !spec.dir.empty()) e = posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so the child is given an empty mask and default
  // handling. Either branch below makes its group id equal its pid, which kill(-pid) relies on.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args, envs;
  for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (spec.env) {
    for (const auto& v : *spec.env) envs.push_back(const_cast<char*>(v.c_str()));
    envs.push_back(nullptr);
  }
  pid_t pid = -1;
  // posix_spawnp searches this process's PATH, not the one in `env`.
  if (e == 0) e = posix_spawnp(&pid, program.c_str(), &fa, &attr, args.data(), spec.env ? envs.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child's ends are closed here too; a write end left open in this process would keep readers
  // from ever seeing end of file.
  closeFD(in[0]);
  closeFD(out[1]);
  closeFD(err[1]);
  if (e != 0) {
    closeAll();
    return Fail(SysError("start", program, e));
  }
  Child c;
  c.s_ = std::make_unique<Child::State>();
  c.s_->pid = pid;
  // Unreaped, the pid cannot have been reused yet.
  c.s_->pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  c.s_->in = in[1];
  c.s_->out = out[0];
  c.s_->err = err[0];
  return c;
}

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    switch (sig) {
      case SIGKILL: return "signal: killed";
      case SIGTERM: return "signal: terminated";
      case SIGSEGV: return "signal: segmentation fault";
      case SIGABRT: return "signal: aborted";
      case SIGBUS: return "signal: bus error";
      case SIGPIPE: return "signal: broken pipe";
      default: return Sprintf("signal: %d", sig);
    }
  }
  return Sprintf("wait status %d", status);
}

Result<ChildRun> RunChild(ChildSpec spec, const RunLimits& limits) {
  spec.out = kChildPipe;
  auto child = StartChild(spec);
  if (!child) return Fail(child.error());
  Child& c = *child;
  ChildRun run;
  const std::optional<SteadyTime> deadline =
      limits.timeout > Duration::zero() ? std::optional(std::chrono::steady_clock::now() + limits.timeout)
                                        : std::nullopt;
  auto add = [&](const char* p, size_t n) {
    switch (limits.over) {
      case RunLimits::Over::KeepHead:
        if (run.output.size() + n > limits.keep) run.overflowed = true;
        // With keep 10 and 8 bytes held, a chunk of 5 adds 2 and sets overflowed. The inner min
        // stops the unsigned subtraction from wrapping.
        run.output.append(p, std::min(n, limits.keep - std::min(limits.keep, run.output.size())));
        return true;
      case RunLimits::Over::KeepTail:
        run.output.append(p, n);
        // Trims only past twice the limit, so the front is not erased on every read: with keep
        // 100, 150 bytes stay and 201 are cut to 100. The check after the loop makes the final
        // cut.
        if (run.output.size() > 2 * limits.keep) {
          run.output.erase(0, run.output.size() - limits.keep);
          run.overflowed = true;
        }
        return true;
      case RunLimits::Over::Kill:
        if (run.output.size() + n > limits.keep) {
          run.overflowed = true;
          return false;
        }
        run.output.append(p, n);
        return true;
    }
    return true;
  };
  const int fd = c.Out(), exitFD = c.ExitFD();
  char buf[16384];
  bool ended = false;  // the output is over, or we stopped reading it
  bool kill = false;
  while (!ended) {
    pollfd p[2] = {{fd, POLLIN, 0}, {exitFD, POLLIN, 0}};
    const int r = ::poll(p, exitFD >= 0 ? 2 : 1, pollWait(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      run.timedOut = kill = true;
      break;
    }
    // Output is handled before the exit, so the exit branch is reached only when poll reported
    // nothing on the pipe.
    if (p[0].revents != 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      if (!add(buf, size_t(n))) {
        kill = true;
        break;
      }
      continue;
    }
    if (exitFD >= 0 && p[1].revents != 0) {
      // The program has ended: take what it wrote before, not what a
      // helper it left behind may still write.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ssize_t n;
      // Non-blocking now, so an empty pipe ends the loop with EAGAIN even if a helper still holds
      // the write end.
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        if (!add(buf, size_t(n))) {
          kill = true;
          break;
        }
      }
      ended = true;
    }
  }
  if (limits.over == RunLimits::Over::KeepTail && run.output.size() > limits.keep) {
    run.output.erase(0, run.output.size() - limits.keep);
    run.overflowed = true;
  }
  // Output closed early: the program is still held to the time limit.
  if (!kill && !c.WaitExit(deadline)) run.timedOut = kill = true;
  // Both paths reap the child and kill what remains in its group.
  run.status = kill ? c.Stop(Duration::zero()) : c.Wait();
  return run;
}

}  // namespace quorl::base
