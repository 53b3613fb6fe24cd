#include "engine/base/threads.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace quorl::base {

namespace {

struct Registry {
  std::mutex mu;
  std::map<int64_t, std::string> names;
};

Registry& registry() {
  static auto* r = new Registry;  // outlives every thread's exit
  return *r;
}

int64_t ownTid() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

// Takes the thread's entry out when it ends.
struct Forget {
  int64_t tid = 0;
  ~Forget() {
    if (tid == 0) return;
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    r.names.erase(tid);
  }
};

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The state field of /proc/<pid>/task/<tid>/status: "S (sleeping)".
std::string stateOf(const std::string& dir) {
  std::ifstream in(dir + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("State:")) continue;
    const size_t at = line.find_first_not_of(" \t", 6);
    return at == std::string::npos ? "" : line.substr(at);
  }
  return "";
}

}  // namespace

void NameThread(std::string_view name) {
  static thread_local Forget forget;
  const int64_t tid = ownTid();
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    r.names[tid] = std::string(name);
  }
  forget.tid = tid;
  const std::string kernel(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), kernel.c_str());
}

std::vector<ThreadInfo> Threads() {
  std::vector<ThreadInfo> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ThreadInfo t;
    t.Tid = std::strtoll(e->d_name, nullptr, 10);
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    t.Name = firstLine(dir + "/comm");
    t.State = stateOf(dir);
    if (t.State.empty()) continue;  // it ended meanwhile
    out.push_back(std::move(t));
  }
  ::closedir(d);
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    for (auto& t : out)
      if (auto it = r.names.find(t.Tid); it != r.names.end()) t.Name = it->second;
  }
  std::sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) { return a.Tid < b.Tid; });
  return out;
}

}  // namespace quorl::base
