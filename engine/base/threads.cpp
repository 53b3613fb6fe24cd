#include "engine/base/threads.h"

#include <dirent.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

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

struct ThreadSet::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  uint64_t next = 0;
  std::map<uint64_t, std::thread> running;
  std::vector<std::thread> ended;  // returned from their work, to be joined
  pid_t pid = ::getpid();          // the process whose threads these are
};

namespace {

// A forked copy of the process holds its parent's handles, which name no
// thread of its own: joining one would wait on whatever thread of the copy
// came to reuse its memory. The copy lets them go unjoined; they are kept,
// never destroyed, since destroying a joinable handle ends the process.
// Called under the set's lock.
void forgetParentsThreads(ThreadSet::State& s) {
  const pid_t self = ::getpid();
  if (s.pid == self) return;
  static auto* kept = new std::vector<std::thread>;
  for (auto& t : s.ended) kept->push_back(std::move(t));
  for (auto& [id, t] : s.running) kept->push_back(std::move(t));
  s.running.clear();
  s.ended.clear();
  s.pid = self;
}

// Joins each thread, but for the caller's own, which is left to end.
void joinAll(std::vector<std::thread>& threads) {
  const auto self = std::this_thread::get_id();
  for (auto& t : threads) {
    if (t.get_id() == self)
      t.detach();
    else
      t.join();
  }
}

}  // namespace

ThreadSet::ThreadSet() : s_(std::make_shared<State>()) {}

ThreadSet::~ThreadSet() { Join(); }

void ThreadSet::Go(std::function<void()> fn) {
  std::vector<std::thread> ended;
  // A thread that cannot be started (no room for its stack) throws to the
  // caller; the ended ones taken out first are joined all the same.
  struct JoinEnded {
    std::vector<std::thread>& v;
    ~JoinEnded() { joinAll(v); }
  } joinEnded{ended};
  {
    std::lock_guard lk(s_->mu);
    forgetParentsThreads(*s_);
    ended.swap(s_->ended);
    const uint64_t id = s_->next++;
    // Started under the lock, so the thread's own end (which takes it)
    // finds its entry in place however soon its work returns. The thread
    // holds the state, which a Join from one of the set's own threads may
    // leave behind it.
    s_->running.emplace(id, std::thread([s = s_, id, fn = std::move(fn)]() mutable {
                          {
                            // What the work holds goes with it, before the
                            // thread counts as ended: that may be the owner.
                            auto work = std::move(fn);
                            work();
                          }
                          std::lock_guard lk(s->mu);
                          auto it = s->running.find(id);
                          if (it == s->running.end()) return;  // left to end on its own
                          s->ended.push_back(std::move(it->second));
                          s->running.erase(it);
                          s->cv.notify_all();
                        }));
  }
}

void ThreadSet::Join() {
  const auto self = std::this_thread::get_id();
  std::unique_lock lk(s_->mu);
  forgetParentsThreads(*s_);
  for (auto it = s_->running.begin(); it != s_->running.end(); ++it) {
    if (it->second.get_id() != self) continue;
    it->second.detach();
    s_->running.erase(it);
    s_->cv.notify_all();  // another Join may wait for just this one
    break;
  }
  s_->cv.wait(lk, [&] { return s_->running.empty(); });
  std::vector<std::thread> ended;
  ended.swap(s_->ended);
  lk.unlock();
  joinAll(ended);
}

namespace {

// OpenSSL reads its configuration once, on the thread that first asks for
// any of it, and the error state it makes on that thread then is never
// released when that thread ends: a pool thread that hashed first and
// ended left it as a leak. Read here, as the library loads on the main
// thread, it belongs to a thread that does not end before the process.
[[maybe_unused]] const bool kOpenSSLConfigured = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

// What the process ends with. Statics end in the reverse order of their
// making, with the functions given to atexit among them: this one is made
// after the runtime's leak check is set up, and it has OpenSSL set up its
// own end first, so both of those come after it.
//
// A forked copy of the process that exits has none of these threads: it
// skips both. The set itself is never destroyed, so that a thread started
// from a later static's end still finds it.
struct ProcessEnd {
  ProcessEnd() : pid(::getpid()) { OPENSSL_init_crypto(0, nullptr); }
  ~ProcessEnd() {
    if (::getpid() != pid) return;
    std::vector<std::function<void()>> stops;
    {
      std::lock_guard lk(mu);
      stops.swap(this->stops);
    }
    for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
    threads.Join();
  }
  const pid_t pid;
  std::mutex mu;
  std::vector<std::function<void()>> stops;
  ThreadSet& threads = *new ThreadSet;
};

ProcessEnd& processEnd() {
  static ProcessEnd end;
  return end;
}

}  // namespace

ThreadSet& ProcessThreads() { return processEnd().threads; }

void AtProcessEnd(std::function<void()> stop) {
  ProcessEnd& e = processEnd();
  std::lock_guard lk(e.mu);
  e.stops.push_back(std::move(stop));
}

size_t ThreadSet::Running() const {
  std::lock_guard lk(s_->mu);
  forgetParentsThreads(*s_);
  return s_->running.size();
}

}  // namespace quorl::base
