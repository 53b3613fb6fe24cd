// Memory figures of a process: resident memory from /proc, GPU memory from
// the NVIDIA tool. Both answer "nothing" rather than fail: they feed status
// panels, which show what there is.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <sstream>

#include "engine/pyhost/pyhost.h"

extern char** environ;

namespace quorl::pyhost {

namespace b = quorl::base;

namespace {

constexpr auto toolLimit = std::chrono::seconds(10);
constexpr size_t toolOutputLimit = 1 << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> parseInt(std::string_view s) {
  s = trim(s);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The probes' tools answer within toolLimit or count as absent.
std::optional<std::string> runTool(const std::string& tool, const std::vector<std::string>& args) {
  auto out = RunTool(toolLimit, tool, args);
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace

int64_t RSSOfPid(int pid) {
  if (pid <= 0) return 0;
  auto text = b::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return 0;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("VmRSS:")) continue;
    std::istringstream fields(line);
    std::string name, kib;
    fields >> name >> kib;
    const auto v = parseInt(kib);
    return v && *v >= 0 ? *v * 1024 : 0;
  }
  return 0;
}

std::map<int, int64_t> GPUMemoryByPid(const std::string& tool) {
  std::map<int, int64_t> used;
  const auto out = runTool(tool, {"--query-compute-apps=pid,used_memory", "--format=csv,noheader,nounits"});
  if (!out) return used;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos || line.find(',', comma + 1) != std::string::npos) continue;
    const auto pid = parseInt(std::string_view(line).substr(0, comma));
    const auto mib = parseInt(std::string_view(line).substr(comma + 1));
    if (!pid || !mib || *pid < INT32_MIN || *pid > INT32_MAX) continue;
    used[static_cast<int>(*pid)] += *mib;
  }
  return used;
}

base::Result<std::string> RunTool(base::Duration timeout, const std::string& program,
                                  const std::vector<std::string>& args, const std::vector<std::string>* env) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return b::Failf("cannot start %s: %v", program, b::SysError("pipe", "", errno));
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // A group of its own, so that a time-out also ends whatever it started
  // (a script's children would otherwise keep the pipe open).
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> envCopy;
  std::vector<char*> cenv;
  if (env) {
    envCopy = *env;
    for (auto& e : envCopy) cenv.push_back(e.data());
    cenv.push_back(nullptr);
  }
  pid_t pid = -1;
  const int se = posix_spawnp(&pid, program.c_str(), &fa, &attr, cargs.data(), env ? cenv.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(p[1]);
  if (se != 0) {
    ::close(p[0]);
    return b::Failf("cannot start %s: %v", program, b::SysError("exec", program, se));
  }
  std::string out;
  bool late = false, tooLong = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[8192];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      late = true;
      break;
    }
    pollfd pfd{p[0], POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() + static_cast<size_t>(n) > toolOutputLimit) {
      tooLong = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  if (late || tooLong) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  // The output ended, so the program is ending too; one that closed its
  // output and lingers is still held to the time-out.
  if (!late && !tooLong) {
    const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pfd >= 0) {
      for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd w{pfd, POLLIN, 0};
        const int r = left > 0 ? ::poll(&w, 1, static_cast<int>(left)) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
          late = true;
          ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
        }
        break;
      }
      ::close(pfd);
    }
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late) return b::Failf("%s did not finish within %s", program, b::FormatDuration(timeout));
  if (tooLong) return b::Failf("%s wrote more than %d bytes", program, int64_t(toolOutputLimit));
  if (WIFSIGNALED(status)) return b::Failf("%s was killed by signal %d", program, WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return b::Failf("%s exited with status %d", program, WEXITSTATUS(status));
  return out;
}

}  // namespace quorl::pyhost
