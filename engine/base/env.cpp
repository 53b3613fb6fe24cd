#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/base/base.h"
#include "engine/base/processors.h"
#include "engine/base/threads.h"

namespace quorl::base {

namespace {

std::string_view trimmed(const char* v) {
  std::string_view s = v ? v : "";
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string EnvString(const char* name, std::string_view def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(def);
}

int64_t EnvInt(const char* name, int64_t def) {
  return parseInt(trimmed(std::getenv(name))).value_or(def);
}

bool EnvBool(const char* name, bool def) {
  std::string_view s = trimmed(std::getenv(name));
  for (auto t : {"1", "t", "T", "true", "TRUE", "True", "yes", "on"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "false", "FALSE", "False", "no", "off"})
    if (s == f) return false;
  return def;
}

std::chrono::milliseconds EnvMillis(const char* name, std::chrono::milliseconds def) {
  auto v = parseInt(trimmed(std::getenv(name)));
  return v ? std::chrono::milliseconds(*v) : def;
}

std::chrono::seconds EnvSeconds(const char* name, std::chrono::seconds def) {
  auto v = parseInt(trimmed(std::getenv(name)));
  return v ? std::chrono::seconds(*v) : def;
}

Duration EnvDuration(const char* name, Duration def) {
  return ParseDuration(trimmed(std::getenv(name))).value_or(def);
}

std::string ShortID(std::string_view id) {
  if (id.size() <= 10) return std::string(id);
  return std::string(id.substr(0, 10)) + "\u2026";
}

Log Log::Stderr(std::string prefix) {
  return Log([prefix = std::move(prefix)](std::string_view line) {
    std::string out = prefix;
    out += line;
    if (out.empty() || out.back() != '\n') out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
  });
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string UserConfigDir() {
  const std::string xdg = EnvString("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg.front() == '/' ? xdg : std::string();
  const std::string home = EnvString("HOME");
  return home.empty() ? std::string() : home + "/.config";
}

std::string SystemTempDir() { return EnvString("TMPDIR", "/tmp"); }

int Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    if (const int n = CPU_COUNT(&set); n > 0) return n;
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

namespace {

// One ParallelFor call, shared with the workers that help it. A helper may
// take it up after the call has returned: it then finds no index left and
// touches nothing but this record, which it keeps alive itself.
struct ForJob {
  size_t n = 0;
  const std::function<void(size_t)>* fn = nullptr;  // valid until done == n
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex mu;
  std::condition_variable finished;

  size_t chunk = 1;  // indices a thread takes at once

  void run() {
    size_t ran = 0;
    for (size_t from; (from = next.fetch_add(chunk)) < n;) {
      const size_t to = std::min(n, from + chunk);
      for (size_t i = from; i < to; ++i) (*fn)(i);
      ran += to - from;
    }
    if (ran != 0 && done.fetch_add(ran) + ran == n) {
      std::lock_guard lk(mu);
      finished.notify_all();
    }
  }
};

// Workers kept for the life of the process, parked while there is nothing
// to do: starting threads on every call cost more than the work of a small
// batch, and a thread's first allocations are slow. They grow to the most
// helpers any call has asked for. Like the process's other registries the
// pool is never destroyed, so a call made while the process exits finds it;
// its workers end and are joined as the process ends, and a call after
// that runs every index on its caller.
class ForPool {
 public:
  ForPool() {
    AtProcessEnd([this] { close(); });
  }

  // Offers the job to up to `helpers` workers, starting workers up to that
  // many; returns how many were offered it.
  size_t offer(const std::shared_ptr<ForJob>& job, size_t helpers) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return 0;
      while (workers_.size() < helpers) {
        try {
          workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          break;  // the caller's own loop still runs every index
        }
      }
      helpers = std::min(helpers, workers_.size());
      for (size_t k = 0; k < helpers; ++k) queue_.push_back(job);
    }
    // Two workers woken here, and each woken one wakes two more while
    // offers are left, so all are up after a few steps: a wake-up is a
    // system call of some microseconds, and the caller making one per
    // helper before it started on the work itself cost a short job more
    // than its work; woken one after another, the last of them started
    // late on a busy machine.
    for (size_t k = 0; k < std::min<size_t>(helpers, 2); ++k) wake_.notify_one();
    return helpers;
  }

  // Takes back the offers no worker has taken up, once the caller has
  // claimed every index itself, so no worker wakes for nothing.
  void withdraw(const ForJob* job) {
    std::lock_guard lk(mu_);
    std::erase_if(queue_, [job](const std::shared_ptr<ForJob>& q) { return q.get() == job; });
  }

 private:
  // Ends the workers once the jobs offered them are done, and joins them.
  void close() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      workers.swap(workers_);
    }
    wake_.notify_all();
    for (auto& w : workers) {
      if (w.get_id() == std::this_thread::get_id())
        w.detach();  // the process ends from a job of this pool
      else
        w.join();
    }
  }

  void work() {
    NameThread("parallel-for");
    for (;;) {
      std::shared_ptr<ForJob> job;
      size_t more = 0;
      {
        std::unique_lock lk(mu_);
        wake_.wait(lk, [this] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        more = std::min<size_t>(queue_.size(), 2);
      }
      for (size_t k = 0; k < more; ++k) wake_.notify_one();
      job->run();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<ForJob>> queue_;
  std::vector<std::thread> workers_;
  bool closed_ = false;
};

ForPool& forPool() {
  static auto* p = new ForPool;
  return *p;
}

}  // namespace

void ParallelFor(size_t n, size_t threads, const std::function<void(size_t)>& fn) {
  threads = std::min(threads, n);
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto job = std::make_shared<ForJob>();
  job->n = n;
  job->fn = &fn;
  // Runs of indices rather than one at a time: every index taken is a
  // write to the counter all threads share, and neighbouring indices often
  // touch neighbouring memory. Eight runs per thread still even out
  // threads that start late or run slower.
  job->chunk = std::max<size_t>(1, n / (threads * 8));
  ForPool& pool = forPool();
  const bool offered = pool.offer(job, threads - 1) != 0;
  // The caller works too, so the call finishes even when every worker is
  // busy elsewhere (a ParallelFor inside another one included).
  job->run();
  if (!offered) return;
  pool.withdraw(job.get());
  std::unique_lock lk(job->mu);
  job->finished.wait(lk, [&] { return job->done.load() == n; });
}

}  // namespace quorl::base
