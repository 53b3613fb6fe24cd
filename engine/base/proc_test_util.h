// Test helper shared by components that start programs: the child processes
// of this process as /proc shows them, the live apart from the zombies (ended,
// not yet reaped).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

namespace quorl::base::testing {

struct ChildProcesses {
  std::set<int64_t> live, zombies;
};

inline ChildProcesses ChildrenOfThisProcess() {
  ChildProcesses out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Processes come and go while the folder is read: an unreadable entry
    // is one that ended.
    char buf[1024];
    const int fd = ::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) continue;
    const std::string stat(buf, size_t(got));
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %lld", &state, &ppid) != 2 || ppid != ::getpid()) continue;
    (state == 'Z' ? out.zombies : out.live).insert(std::stoll(name));
  }
  return out;
}

}  // namespace quorl::base::testing
