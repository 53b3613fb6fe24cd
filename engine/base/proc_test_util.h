// Test helpers shared by components that start programs or threads: the
// child processes of this process as /proc shows them, the live apart from
// the zombies (ended, not yet reaped); where each thread may run; and the
// descriptors a child forked without exec keeps.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <span>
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

// Where a thread may run: its nice value and the processors allowed it
// ("Cpus_allowed_list").
struct ThreadPlace {
  int nice = 0;
  std::string allowed;
  bool operator==(const ThreadPlace&) const = default;
};

// Every thread of this process by thread id. A thread that ends while this
// reads may still be listed: compare the threads a test knew of before.
inline std::map<int64_t, ThreadPlace> ThreadPlaces() {
  std::map<int64_t, ThreadPlace> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, then fields 4 to 18; the nice value is 19th.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    ThreadPlace p;
    for (int i = 3; i <= 19 && rest >> field; ++i)
      if (i == 19) p.nice = std::stoi(field);
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Cpus_allowed_list:", 0) == 0) p.allowed = line.substr(line.find_first_not_of(" \t", 18));
    out[std::stoll(e.path().filename())] = p;
  }
  return out;
}

// The threads of `before` whose place is not what it was there, as
// "tid: nice N on LIST (was nice M on LIST)" lines; empty when all are.
inline std::string ThreadsMoved(const std::map<int64_t, ThreadPlace>& before) {
  const auto now = ThreadPlaces();
  std::string out;
  for (const auto& [tid, was] : before) {
    auto it = now.find(tid);
    if (it == now.end() || it->second == was) continue;
    out += std::to_string(tid) + ": nice " + std::to_string(it->second.nice) + " on " + it->second.allowed +
           " (was nice " + std::to_string(was.nice) + " on " + was.allowed + ")\n";
  }
  return out;
}

// In a child just forked, and not to exec, closes every descriptor from 3
// up but those in `keep` (up to eight). A child holding the pipe of one forked before it
// keeps that one from ever seeing its parent close the pipe, and the
// parent waits for it forever. Allocates nothing: the parent may have had
// threads.
inline void KeepOnlyDescriptors(std::initializer_list<int> keep) {
  int fds[8];
  size_t n = 0;
  for (const int fd : keep)
    if (n < std::size(fds)) fds[n++] = fd;
  std::sort(fds, fds + n);
  unsigned from = 3;
  for (const int fd : std::span(fds, n)) {
    if (fd < 3) continue;
    if (unsigned(fd) > from) ::close_range(from, unsigned(fd) - 1, 0);
    from = unsigned(fd) + 1;
  }
  ::close_range(from, ~0U, 0);
}

}  // namespace quorl::base::testing
