// Shared set-up of the benchmarks: timing, scratch directories, random
// files, signed ops, and the bounds each figure is printed beside.
//
// Bounds are what really limits a path on this machine, measured in the
// same run as the figure:
// - hashing: OpenSSL's SHA-256 in process over the same bytes, in the 16 KiB
//   blocks the store hashes, on every processor the run may use (the blocks
//   are independent, so that is the ceiling of any way of hashing them);
// - signatures: Ed25519 verification of the same ops, one after another on
//   one core (ops::Valid, the check every ingested op passes), and the same
//   on every core, which shows what the machine gives in parallel right now;
// - the disk: the same bytes written sequentially into the same directory
//   and made durable by `dd conv=fdatasync`, and read by `cat` to
//   /dev/null, programs of the system that do nothing else, which bound
//   whatever must read them or be on the disk when it ends; a download on
//   loopback, by one sendfile loop to a socket.
// A bound is taken as often as its figure, in turns with it and under the
// same conditions, and each side keeps its best: a quiet moment favours
// neither side for good.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sendfile.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <spawn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/base.h"
#include "engine/base/processors.h"
#include "engine/keys/keys.h"
#include "engine/merkle/merkle.h"
#include "engine/ops/ops.h"

namespace bench {

namespace b = quorl::base;
namespace keys = quorl::keys;
namespace merkle = quorl::merkle;
namespace ops = quorl::ops;

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds `fn` took.
template <class F>
double Time(F&& fn) {
  const auto t0 = Clock::now();
  fn();
  return Seconds(Clock::now() - t0);
}

// Processor seconds this process has used, every thread counted.
// The fastest of `n` timed runs of `fn`, in seconds.
template <class F>
double Best(int n, F&& fn) {
  double best = 1e300;
  for (int i = 0; i < n; ++i) best = std::min(best, Time(fn));
  return best;
}

// The mean of the fastest quarter of `v` (at least one value), a figure
// that one idle moment of the machine cannot make alone.
inline double FastestQuarter(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = std::max<size_t>(1, v.size() / 4);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += v[i];
  return sum / double(n);
}

// The middle of `v` (the upper one of two), 0 when empty.
inline double MedianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The processor time, in clock ticks, of every child of this process, and
// which children there are: it stands still once the DuckDB programs
// started ahead (engine/lake/duckspare.cpp) are idle on their standard
// input.
inline std::vector<long> ChildrenTicks() {
  std::vector<long> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream kids(task.path() / "children");
    for (long pid; kids >> pid;) {
      std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(st, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      // After the command: state, then fields 4 to 13, then utime and stime.
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      long ticks = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::stol(field);
      out.push_back(pid);
      out.push_back(ticks);
    }
  }
  return out;
}

// Waits until the programs started ahead have finished starting: two
// readings 20 ms apart agree (or two seconds have passed, on a machine too
// busy to tell). Run before each timed run, so that no run shares the
// processors with the start of one meant for the next.
inline void SparesSettle() {
  std::vector<long> last = ChildrenTicks();
  for (int i = 0; i < 100; ++i) {
    ::usleep(20000);
    std::vector<long> now = ChildrenTicks();
    if (now == last) return;
    last = std::move(now);
  }
}

// Times `first` and `second` in `pairs` pairs whose order flips from one
// pair to the next, each run once the programs started ahead have settled,
// so that neither side always follows the other; the two sides' times, in
// the order they ran.
template <class F, class G>
std::pair<std::vector<double>, std::vector<double>> AlternatedPairs(int pairs, F&& first, G&& second) {
  std::pair<std::vector<double>, std::vector<double>> out;
  auto timed = [&](bool secondSide) {
    SparesSettle();
    if (secondSide)
      out.second.push_back(Time(second));
    else
      out.first.push_back(Time(first));
  };
  for (int i = 0; i < pairs; ++i) {
    timed(i % 2 == 1);
    timed(i % 2 == 0);
  }
  return out;
}

inline double CpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The calling thread's processor time (s) and how many times the scheduler
// took the processor from it (involuntary switches): beside a wall time,
// whether a slow step worked or waited.
struct ThreadUse {
  double cpu = 0;
  long preempted = 0;
  // Seconds the thread stood runnable without a processor (the scheduler's
  // own count, which also holds the wait after a wake-up from a sleep),
  // and how often it went to sleep of its own accord (a lock, a wait).
  double queued = 0;
  long slept = 0;
};
inline ThreadUse ThisThreadUse() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  uint64_t ran = 0, waited = 0;
  if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
    if (std::fscanf(f, "%lu %lu", &ran, &waited) != 2) waited = 0;
    std::fclose(f);
  }
  return {double(ts.tv_sec) + double(ts.tv_nsec) / 1e9, ru.ru_nivcsw, double(waited) / 1e9, ru.ru_nvcsw};
}

// Whether `ratio`, as printed (two decimals), meets a goal written as a
// bare bound ("<= 1.5", ">= 0.9", "< 1", "> 1.0", "<= 5x"); none for any
// other goal text, which says what it means itself.
inline std::optional<bool> MeetsGoal(double ratio, std::string_view goal) {
  std::string_view op;
  for (std::string_view o : {"<=", ">=", "<", ">"})
    if (goal.starts_with(o)) {
      op = o;
      break;
    }
  if (op.empty()) return std::nullopt;
  std::string_view num = goal.substr(op.size());
  while (!num.empty() && num.front() == ' ') num.remove_prefix(1);
  if (num.ends_with('x')) num.remove_suffix(1);
  double bound = 0;
  const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), bound);
  if (ec != std::errc() || end != num.data() + num.size() || num.empty()) return std::nullopt;
  const double shown = std::round(ratio * 100) / 100;
  if (op == "<=") return shown <= bound;
  if (op == ">=") return shown >= bound;
  if (op == "<") return shown < bound;
  return shown > bound;
}

// The goal text with whether the ratio meets it, where the goal is a bare
// bound: a reader sees at once which figures fall short.
inline std::string GoalText(double ratio, const char* goal) {
  const auto met = MeetsGoal(ratio, goal);
  if (!met) return goal;
  return std::string(goal) + (*met ? ", met" : ", missed");
}

// printf into a string: a figure's cell in the run's table.
__attribute__((format(printf, 1, 2))) inline std::string Text(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Adds a figure to the run's table: one tab-separated row (benchmark,
// figure, its bound or peer, ratio, goal, verdict) appended to the file
// $BENCH_RESULTS names, where it is set. `make bench` prints the rows as one
// table once every benchmark has run, so that a reader sees at a glance
// which goals are met. Each row names the processors the run had.
inline void Record(std::string_view what, const std::string& figure, const std::string& bound, double ratio,
                   std::string_view goal) {
  const char* file = std::getenv("BENCH_RESULTS");
  if (!file || !*file) return;
  const auto met = MeetsGoal(ratio, goal);
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  std::string row = std::string(program_invocation_short_name) + " (" + std::to_string(cores) + " cores)";
  for (std::string_view cell : {what, std::string_view(figure), std::string_view(bound)}) {
    row += '\t';
    for (char c : cell) row += c == '\t' || c == '\n' ? ' ' : c;
  }
  char r[32];
  std::snprintf(r, sizeof r, "%.2f", ratio);
  row += std::string("\t") + r + "\t" + std::string(goal) + "\t" + (!met ? "-" : *met ? "met" : "missed") + "\n";
  // One append of the whole row: benchmarks that run side by side never
  // interleave their rows.
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, row.data(), row.size());
  ::close(fd);
}

// One line: the figure, the bound beside it, their ratio and the goal the
// ratio is held to; the same figure joins the run's table.
inline void Line(const std::string& what, double figure, const char* unit, const std::string& bound, double boundFigure,
                 double ratio, const char* goal) {
  const int digits = std::string_view(unit) == "s" ? 2 : 0;
  char fig[64], bnd[64];
  std::snprintf(fig, sizeof fig, "%.*f %s", digits, figure, unit);
  std::snprintf(bnd, sizeof bnd, "%.*f %s", digits, boundFigure, unit);
  std::printf("%s: %s | %s: %s | ratio %.2f (goal %s)\n", what.c_str(), fig, bound.c_str(), bnd, ratio,
              GoalText(ratio, goal).c_str());
  std::fflush(stdout);
  std::string_view bare(goal);
  // A goal printed with its verdict already ("<= 1.5, met") is held as the
  // bare bound in the table.
  if (const size_t comma = bare.find(','); comma != std::string_view::npos) bare = bare.substr(0, comma);
  Record(what, fig, bound + " " + bnd, ratio, bare);
}

// ------------------------------------------------------------ the machine

// The processors this process may run on: what `taskset` left it.
inline int UsableCores() { return b::Processors(); }

// The load averages as /proc/loadavg has them ("?" where there is none).
inline std::string LoadAverage() {
  std::string a, b1, c;
  std::ifstream in("/proc/loadavg");
  if (!(in >> a >> b1 >> c)) return "?";
  return a + " " + b1 + " " + c;
}

// One line naming the cores the run may use and the machine's load, so that
// a figure taken on a shared machine is read with its conditions.
inline void MachineLine() {
  std::printf("machine: %d usable core(s) of %u, load average %s\n", UsableCores(),
              std::max(1u, std::thread::hardware_concurrency()), LoadAverage().c_str());
  std::fflush(stdout);
}

// How many of the usable cores a stretch of `wall` seconds in which this
// process used `cpu` processor seconds kept busy, as a share.
inline double CoreShare(double cpu, double wall) { return wall > 0 ? cpu / wall / UsableCores() : 0; }

// A scratch directory under $TMPDIR (or /tmp), removed when this goes.
struct Scratch {
  std::string dir;
  explicit Scratch(const std::string& name) : Scratch(name, b::EnvString("TMPDIR", "/tmp")) {}
  // A folder under `root` (/dev/shm: in memory).
  Scratch(const std::string& name, const std::string& root) {
    std::string tmpl = root + "/bench-" + name + "-XXXXXX";
    if (::mkdtemp(tmpl.data())) dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  bool ok() const { return !dir.empty(); }
};

inline b::Status WriteRandomFile(const std::string& path, int64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return b::Fail(b::SysError("open", path, errno));
  // One random megabyte, varied per chunk so that no two chunks are alike.
  b::Bytes chunk = b::RandomBytes(size_t(1) << 20);
  b::Status st;
  for (int64_t done = 0; st && done < bytes; done += int64_t(chunk.size())) {
    const int64_t n = std::min<int64_t>(bytes - done, int64_t(chunk.size()));
    std::memcpy(chunk.data(), &done, sizeof done);
    st = b::WriteAllFD(fd, b::AsText(std::span<const uint8_t>(chunk.data(), size_t(n))));
  }
  ::close(fd);
  return st;
}

// Seconds OpenSSL's SHA-256 takes over the file, in the store's 16 KiB
// blocks, on every processor this run may use: each thread reads its own
// contiguous share in 512 KiB reads, as the store's hashing reads its
// slices, and digests each while it is still in the processor's cache. The blocks are
// independent, so no way of hashing them can be faster on this machine.
// Negative when the file cannot be read. With `beneath`, each thread runs
// that much below the caller's priority (nice), as hashing that runs
// beside other work of its process does.
inline double Sha256Seconds(const std::string& path, int beneath = 0) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const off_t length = ::lseek(fd, 0, SEEK_END);
  constexpr off_t kBlock = 16384, kRead = off_t(512) << 10;
  const int threads = std::max(1, b::Processors());
  // Shares of whole blocks; the last takes the rest.
  const off_t share = (length / kBlock + threads - 1) / threads * kBlock;
  std::atomic<bool> ok{length >= 0};
  const double s = Time([&] {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        if (beneath > 0) {
          const id_t self = static_cast<id_t>(::gettid());
          errno = 0;
          const int nice = ::getpriority(PRIO_PROCESS, self);
          if (errno == 0) (void)::setpriority(PRIO_PROCESS, self, std::min(nice + beneath, 19));
        }
        std::vector<uint8_t> buf(static_cast<size_t>(kRead));
        uint8_t digest[32];
        const off_t from = std::min<off_t>(length, off_t(t) * share), to = std::min<off_t>(length, from + share);
        for (off_t at = from; at < to && ok;) {
          const ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min(kRead, to - at)), at);
          if (n <= 0) {
            ok = false;
            break;
          }
          for (ssize_t off = 0; off < n; off += kBlock)
            ::SHA256(buf.data() + off, static_cast<size_t>(std::min<ssize_t>(kBlock, n - off)), digest);
          at += n;
        }
      });
    for (auto& th : pool) th.join();
  });
  ::close(fd);
  return ok ? s : -1;
}

// What a ceiling's way gives once it has run as long as the fastest way
// before it without ending: it is stopped there, since it can no longer be
// the fastest, and a way that has lost costs no more than the one that won.
inline constexpr double kStopped = std::numeric_limits<double>::infinity();

// Seconds an outside program takes, run as `argv` with its output sent to
// /dev/null (its errors to ours); negative when it cannot start or fails.
// The ceilings below are measured by programs of the system, not by code
// of ours, so that no choice made here can lower them. With a `limit`, a
// program still running after that many seconds is killed with everything
// it started (it runs in a process group of its own), reaped, and
// kStopped returned.
inline double ProgramSeconds(const std::vector<std::string>& argv, double limit = kStopped) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const bool limited = std::isfinite(limit);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (limited) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  int status = -1;
  bool stopped = false;
  const double s = Time([&] {
    const auto t0 = Clock::now();
    if (::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ) != 0) {
      pid = -1;
      return;
    }
    if (limited) {
      // The child's end is awaited through a descriptor that polls
      // readable once it has exited, so the wait can end at the limit.
      const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
      bool done = false;
      while (ended >= 0 && !done) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{.fd = ended, .events = POLLIN, .revents = 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
        done = n == 1 || (n < 0 && errno != EINTR);
      }
      if (ended >= 0) ::close(ended);
      if (ended >= 0 && !done) {
        // The programs a way runs may fork workers (fio does): once the
        // group is killed they become this process's children to reap.
        (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
        (void)::kill(-pid, SIGKILL);
        stopped = true;
      }
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (stopped)
      while (::waitpid(-pid, nullptr, 0) > 0 || errno == EINTR) {
      }
  });
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (stopped) return kStopped;
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// Sends everything written to the file system holding `dir` to the disk and
// waits for it, journal included: run before every timed write, so that
// neither the figure nor its bound inherits the other's writeback, or the
// freeing of what the last run wrote.
inline void SettleDisk(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::syncfs(fd);
  ::close(fd);
}

// The share of `path`'s pages in the page cache now (mincore over a
// mapping of it, which reads nothing); negative when it cannot be told.
inline double ResidentShare(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  double share = -1;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const size_t page = size_t(::sysconf(_SC_PAGESIZE)), pages = (size_t(st.st_size) + page - 1) / page;
      std::vector<unsigned char> in(pages);
      if (::mincore(map, size_t(st.st_size), in.data()) == 0) {
        size_t n = 0;
        for (unsigned char c : in) n += c & 1;
        share = double(n) / double(pages);
      }
      ::munmap(map, size_t(st.st_size));
    }
  }
  ::close(fd);
  return share;
}

// Brings `path` whole into the page cache, untimed, and gives the share of
// it that was there before. A ceiling's write copies from the page cache
// only while the source is still there, and the writes of the ways before
// it (each a file as large, left in the cache) may push a source read once
// out of it; the path it is held against starts right after a warming read
// (the round's SHA-256 and cat). So each way starts warmed too, and the
// share found says whether that ever mattered.
inline double WarmFile(const std::string& path) {
  const double was = ResidentShare(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return was;
  std::vector<char> buf(size_t(1) << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
  return was;
}

// The lowest share of a ceiling's source found in the page cache before it
// was warmed for a way, over the process (1 until a way has run).
inline double& LowestSourceShare() {
  static double lowest = 1;
  return lowest;
}

// A path's own way of writing a file, as a bare loop that does nothing
// else: no hashing, no store, no network. The programs below write the way
// their authors chose; a path that issues its writes differently (from its
// own memory, in other sizes, handing pages to the disk from a thread of
// its own) can beat every one of them on the same disk in the same second,
// so a ceiling for that path also writes the way it does.
struct WritePattern {
  std::string name;
  // Copy the source inside the kernel (copy_file_range), or write from a
  // buffer of this process already holding the bytes (pwrite), as a path
  // that received them over the network has them.
  bool inKernel = false;
  int64_t writeBytes = int64_t(1) << 20;  // bytes a call
  int64_t handEvery = int64_t(4) << 20;   // bytes between two hand-overs to the disk
  // Hand over the whole file's dirty pages (sync_file_range of 0, 0) from
  // a second thread, or the range just written, in the writing thread.
  bool fromThread = false;
  std::string folder;  // made fresh under the ceiling's folder, as a store's own folders are
  // Write the source's whole pages with O_DIRECT straight from a read-only
  // mapping of it, writeBytes a call, and the rest as inKernel says: the
  // disk reads the source's page cache itself, and no byte passes through
  // the processor or into pages of the copy.
  bool directFromMapping = false;
  // Write the source's whole pages with O_DIRECT from the loop's own
  // buffers, on huge pages, this many threads at once, each writeBytes a
  // call at the next offset, into a file given its whole length first
  // (fallocate, inside the time), and the rest through the page cache: a
  // path that holds the bytes in its memory and keeps several direct
  // writes in flight. 0: not this way.
  int directWriters = 0;
  // Once synced, name the file as a store names a finished copy: renamed
  // into this folder under `folder` (made before the clock starts, as a
  // store's blob folders are) and that folder synced. A path that must have
  // its content on the disk before its name, and its name before it records
  // anything, waits on the disk twice; a loop that waits once is no ceiling
  // of it. Empty: the file stays where it was written.
  std::string nameIn = {};
};

// PatternWriteSeconds for a pattern with directWriters.
inline double DirectWritersSeconds(const std::string& src, const std::string& out, const WritePattern& p,
                                   double limit) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  struct stat st{};
  ::fstat(in, &st);
  const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Where the file system refuses direct writes, they go through the page
  // cache, as the path's do.
  int direct = fd >= 0 ? ::open(out.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC) : -1;
  constexpr size_t kHuge = size_t(2) << 20;
  const size_t each = size_t(p.writeBytes), bufs = 8, bytes = (bufs * each + kHuge - 1) / kHuge * kHuge;
  void* mem = std::aligned_alloc(kHuge, bytes);
  bool ok = fd >= 0 && mem != nullptr && p.writeBytes % 4096 == 0;
  if (mem) {
    (void)::madvise(mem, bytes, MADV_HUGEPAGE);
    // The source's first bytes, every page touched before the clock starts.
    std::memset(mem, 0, bytes);
    if (::pread(in, mem, bytes, 0) < 0) ok = false;
  }
  const int64_t whole = st.st_size / 4096 * 4096;
  std::atomic<int64_t> next{0};
  std::atomic<bool> bad{false}, late{false}, directWorks{direct >= 0};
  const double s = Time([&] {
    if (!ok) return;
    const auto t0 = Clock::now();
    (void)::fallocate(fd, 0, 0, st.st_size);
    auto writer = [&] {
      for (int64_t k = 0;; ++k) {
        const int64_t off = next.fetch_add(p.writeBytes);
        if (off >= whole || bad.load()) return;
        if (Seconds(Clock::now() - t0) >= limit) {
          late = true;
          return;
        }
        const char* from = static_cast<const char*>(mem) + size_t(k % int64_t(bufs)) * each;
        for (int64_t done = 0, n = std::min(p.writeBytes, whole - off); done < n;) {
          const bool d = directWorks.load();
          const ssize_t w = ::pwrite(d ? direct : fd, from + done, size_t(n - done), off + done);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0 && d && errno == EINVAL) {
            directWorks = false;
            continue;
          }
          if (w <= 0) {
            bad = true;
            return;
          }
          done += w;
        }
      }
    };
    std::vector<std::thread> writers;
    for (int i = 0; i < p.directWriters; ++i) writers.emplace_back(writer);
    for (auto& t : writers) t.join();
    if (!bad && !late && st.st_size > whole)
      bad = ::pwrite(fd, mem, size_t(st.st_size - whole), whole) != st.st_size - whole;
    if (!bad && !late) bad = ::fsync(fd) != 0;
  });
  std::free(mem);
  if (direct >= 0) ::close(direct);
  if (fd >= 0) ::close(fd);
  ::close(in);
  ::unlink(out.c_str());
  if (late) return kStopped;
  return ok && !bad ? s : -1;
}

// Seconds the bare loop of `p` takes to write `src` into a new file under
// `dir` and make it durable (fsync, as the paths end); negative on a
// failure. The loop's buffer is filled before the clock starts. A loop
// still writing after `limit` seconds stops there and gives kStopped.
inline double PatternWriteSeconds(const std::string& src, const std::string& dir, const WritePattern& p,
                                  double limit = kStopped) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  struct stat st{};
  ::fstat(in, &st);
  const std::string folder = p.folder.empty() ? dir : dir + "/" + p.folder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string out = folder + "/pattern-ceiling.bin";
  if (p.directWriters > 0) {
    ::close(in);
    const double s = DirectWritersSeconds(src, out, p, limit);
    if (!p.folder.empty()) std::filesystem::remove_all(folder, ec);
    return s;
  }
  const std::string namedIn = p.nameIn.empty() ? "" : folder + "/" + p.nameIn;
  const std::string named = namedIn + "/pattern-ceiling.bin";
  if (!namedIn.empty()) std::filesystem::create_directories(namedIn, ec);
  const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The bytes a network path holds in its buffers: the source's first
  // writes' worth, a few of them in turn (a gigabyte held in memory would
  // only cost the machine's page cache).
  const size_t bufs = 8;
  std::vector<std::vector<char>> mem(p.inKernel ? 0 : bufs, std::vector<char>(size_t(p.writeBytes)));
  for (size_t i = 0; i < mem.size(); ++i)
    if (::pread(in, mem[i].data(), mem[i].size(), off_t(i) * p.writeBytes) < 0) mem.clear();
  bool ok = fd >= 0 && (p.inKernel || !mem.empty());
  // The mapping is made before the clock starts, as the loop's buffer is
  // filled before it.
  const int64_t whole = p.directFromMapping ? st.st_size / 4096 * 4096 : 0;
  void* map = whole > 0 ? ::mmap(nullptr, size_t(whole), PROT_READ, MAP_SHARED, in, 0) : nullptr;
  if (map == MAP_FAILED) ok = false;
  std::mutex mu;
  std::condition_variable cv;
  int64_t unhanded = 0;
  bool stop = false, late = false;
  const double s = Time([&] {
    const auto t0 = Clock::now();
    std::thread flusher;
    if (ok && p.fromThread)
      flusher = std::thread([&] {
        std::unique_lock lk(mu);
        for (;;) {
          cv.wait(lk, [&] { return stop || unhanded >= p.handEvery; });
          if (stop) return;
          unhanded = 0;
          lk.unlock();
          (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
          lk.lock();
        }
      });
    int64_t sinceHand = 0, handFrom = 0, start = 0;
    if (ok && whole > 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
      while (ok && start < whole) {
        const ssize_t n = ::pwrite(fd, static_cast<const char*>(map) + start,
                                   size_t(std::min(p.writeBytes, whole - start)), start);
        if (n > 0) start += n;
        else ok = n < 0 && errno == EINTR;
      }
      ok = ok && ::fcntl(fd, F_SETFL, flags) == 0;
      handFrom = start;
    }
    for (int64_t at = start, k = 0; ok && at < st.st_size; ++k) {
      if (Seconds(Clock::now() - t0) >= limit) {
        late = true;
        break;
      }
      const size_t want = size_t(std::min<int64_t>(p.writeBytes, st.st_size - at));
      ssize_t n;
      if (p.inKernel) {
        loff_t from = at, to = at;
        n = ::copy_file_range(in, &from, fd, &to, want, 0);
      } else {
        n = ::pwrite(fd, mem[size_t(k) % mem.size()].data(), want, at);
      }
      if (n <= 0) {
        ok = n < 0 && errno == EINTR;
        continue;
      }
      at += n;
      sinceHand += n;
      if (sinceHand < p.handEvery && at < st.st_size) continue;
      if (p.fromThread) {
        {
          std::lock_guard lk(mu);
          unhanded += sinceHand;
        }
        cv.notify_one();
      } else {
        (void)::sync_file_range(fd, handFrom, at - handFrom, SYNC_FILE_RANGE_WRITE);
        handFrom = at;
      }
      sinceHand = 0;
    }
    if (flusher.joinable()) {
      {
        std::lock_guard lk(mu);
        stop = true;
      }
      cv.notify_one();
      flusher.join();
    }
    ok = ok && !late && ::fsync(fd) == 0;
    if (ok && !namedIn.empty()) {
      const int d = ::open(namedIn.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ok = d >= 0 && ::rename(out.c_str(), named.c_str()) == 0 && ::fsync(d) == 0;
      if (d >= 0) ::close(d);
    }
  });
  if (map && map != MAP_FAILED) ::munmap(map, size_t(whole));
  if (fd >= 0) ::close(fd);
  ::close(in);
  ::unlink(out.c_str());
  if (!namedIn.empty()) ::unlink(named.c_str());
  if (!p.folder.empty()) std::filesystem::remove_all(folder, ec);
  if (late) return kStopped;
  return ok ? s : -1;
}

// How often each way of the disk's ceiling was the fastest of its try,
// over the process: which way a figure is really held to.
inline std::vector<std::pair<std::string, int>>& DiskWayWins() {
  static std::vector<std::pair<std::string, int>> wins;
  return wins;
}

// The way that was the fastest in the last try, over the process.
inline std::string& LastFastestDiskWay() {
  static std::string name;
  return name;
}

// How many ways were stopped once they had run as long as the fastest
// before them in their try, over the process.
inline int& DiskWaysStopped() {
  static int n = 0;
  return n;
}

// "dd 1M nocache 3, xfs_io 5, ..." for the line beside a figure, then how
// many ways were stopped as losers.
inline std::string DiskWayWinsText() {
  std::string out;
  for (const auto& [name, n] : DiskWayWins())
    if (n > 0) out += (out.empty() ? "" : ", ") + name + " " + std::to_string(n);
  int tries = 0;
  for (const auto& w : DiskWayWins()) tries += w.second;
  out += Text(" (%d of the %d other ways' runs stopped once they had taken as long as their try's fastest)",
              DiskWaysStopped(), tries * std::max<int>(0, int(DiskWayWins().size()) - 1));
  return out;
}

// Seconds the disk takes to write `src` sequentially into a new file in
// `dir` and make it durable, the best of several standard programs doing
// it: the ceiling of any path that leaves those bytes synced there. Each
// runs on a settled disk (see SettleDisk), its file removed after.
//  - dd `bs=1M oflag=nocache conv=fdatasync`: nocache hands each block to
//    the disk as it goes. Without it dd leaves every block in the page
//    cache until its one fdatasync at the end, so the disk starts writing
//    only once dd has finished copying, and an import beat it in most
//    rounds here.
//  - dd `bs=64M oflag=direct conv=fdatasync`: nothing copied through the
//    page cache.
//  - fio writing 1 MiB blocks through the page cache, handing every 4 MiB
//    on to the disk (sync_file_range) and syncing at the end: a writer that
//    copies while the disk writes, as a pipelined path does. dd does the
//    two in turn, and a fetch that writes and flushes in parallel came out
//    at 1.05 of dd alone, one round at 1.41.
//  - fio writing 1 MiB blocks straight to the disk, 16 in flight.
//  - xfs_io copying the file inside the kernel (copy_file_range) 4 MiB at a
//    time, handing each piece on to the disk (sync_file_range) and syncing
//    at the end: nothing crosses into a process, so no way above copies
//    less, and an import that copies this way beat every one of them in 12
//    of 20 rounds here. (coreutils' cp copies the same way but leaves all
//    of it dirty until one sync after it, the two in turn.)
//  - each of `own`, the bounded path's own way of issuing its writes as a
//    bare loop (PatternWriteSeconds): a copy issued as the store issues it
//    beat every program above in 0 to 3 of 8 rounds a take here.
// Which is fastest changes from try to try on the shared disk here (which
// one was is counted in DiskWayWins). A way still writing when it has
// taken as long as the fastest before it is stopped: it has lost, and the
// best is the same as had it run to its end. fio and xfs_io are skipped where they
// are not installed. Negative when one fails.
inline double DiskWriteSeconds(const std::string& src, const std::string& dir,
                                const std::vector<WritePattern>& own = {}) {
  const std::string out = dir + "/disk-ceiling.bin";
  struct stat st{};
  if (::stat(src.c_str(), &st) != 0) return -1;
  const std::string size = "--size=" + std::to_string(st.st_size);
  std::vector<std::vector<std::string>> ways{
      {"/usr/bin/dd", "if=" + src, "of=" + out, "bs=1M", "oflag=nocache", "conv=fdatasync", "status=none"},
      {"/usr/bin/dd", "if=" + src, "of=" + out, "bs=64M", "oflag=direct", "conv=fdatasync", "status=none"}};
  std::vector<std::string> names{"dd 1M nocache", "dd 64M direct"};
  if (::access("/usr/bin/fio", X_OK) == 0) {
    names.insert(names.end(), {"fio 1M sync_file_range", "fio direct"});
    // --thread: fio's job runs in fio's own process. A forked job calls
    // setsid, so a way stopped at its limit (its group killed) left the job
    // running with our descriptors, the bench lock among them.
    const std::vector<std::string> fio{"/usr/bin/fio", "--thread", "--name=ceiling", "--filename=" + out, "--rw=write",
                                       "--bs=1M", size, "--end_fsync=1"};
    ways.push_back(fio);
    ways.back().insert(ways.back().end(), {"--ioengine=psync", "--sync_file_range=write:4"});
    ways.push_back(fio);
    ways.back().insert(ways.back().end(), {"--ioengine=libaio", "--direct=1", "--iodepth=16"});
  }
  if (::access("/usr/sbin/xfs_io", X_OK) == 0) {
    constexpr off_t piece = off_t(4) << 20;
    std::vector<std::string> copy{"/usr/sbin/xfs_io", "-f"};
    for (off_t at = 0; at < st.st_size; at += piece) {
      const std::string off = std::to_string(at), len = std::to_string(std::min(piece, st.st_size - at));
      copy.insert(copy.end(), {"-c", "copy_range -s " + off + " -d " + off + " -l " + len + " " + src, "-c",
                               "sync_range -w " + off + " " + len});
    }
    copy.insert(copy.end(), {"-c", "fdatasync", out});
    ways.push_back(std::move(copy));
    names.push_back("xfs_io copy_range");
  }
  for (const auto& p : own) names.push_back(p.name);
  auto& wins = DiskWayWins();
  for (const auto& name : names)
    if (std::none_of(wins.begin(), wins.end(), [&](const auto& w) { return w.first == name; })) wins.push_back({name, 0});
  // The way that was fastest last time goes first, so that the ways after
  // it are stopped as soon as they can no longer beat it (see kStopped):
  // here at load, the slowest way took ten times the fastest.
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto lastWinner = std::find(names.begin(), names.end(), LastFastestDiskWay());
  if (lastWinner != names.end()) std::rotate(order.begin(), order.begin() + (lastWinner - names.begin()), order.end());
  double best = -1;
  size_t fastest = 0;
  for (const size_t i : order) {
    // Each way starts as the path it bounds does: its source in the page
    // cache, the disk settled.
    if (const double was = WarmFile(src); was >= 0) LowestSourceShare() = std::min(LowestSourceShare(), was);
    SettleDisk(dir);
    const double limit = best < 0 ? kStopped : best;
    const double s = i < ways.size() ? ProgramSeconds(ways[i], limit)
                                     : PatternWriteSeconds(src, dir, own[i - ways.size()], limit);
    ::unlink(out.c_str());
    if (s <= 0) return -1;
    if (s == kStopped) {
      ++DiskWaysStopped();
      continue;
    }
    if (best < 0 || s < best) best = s, fastest = i;
  }
  for (auto& w : wins) w.second += w.first == names[fastest];
  LastFastestDiskWay() = names[fastest];
  return best;
}

// Seconds `cat` takes to read `path` to /dev/null: the ceiling of any path
// that reads those bytes where they lie (from the page cache, when the
// caller warmed it). Negative when cat fails.
inline double FileReadSeconds(const std::string& path) { return ProgramSeconds({"/usr/bin/cat", path}); }

// A connected pair of loopback TCP sockets, Nagle off: {sender, receiver}; {-1, -1} on a failure.
inline std::pair<int, int> LoopbackPair() {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l >= 0) ::close(l);
    return {-1, -1};
  }
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(l);
    if (c >= 0) ::close(c);
    return {-1, -1};
  }
  const int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (s >= 0) ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

// The processors this process may run on, in order.
inline std::vector<int> AllowedCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  return out;
}

// Keeps the calling thread on one processor; none (negative) leaves it be.
inline void PinThisThread(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// Lets the calling thread run on `cpus` again (AllowedCPUs taken before
// it was kept on one).
inline void UnpinThisThread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus) CPU_SET(cpu, &set);
  (void)::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// Seconds one sendfile loop takes to send `path` whole over a loopback TCP
// connection to a reader that discards it in 1 MiB reads: the ceiling of a
// download of that file on loopback, whatever serves it. The sender and
// the reader may each be kept on a processor (`senderCPU`, `readerCPU`;
// negative: wherever the scheduler puts them): on loopback the rate
// depends on where the two ends run (here about 1.2 GB/s on one processor,
// 3 or 5.7 GB/s on two, whichever two), so a ceiling tries several places.
// The loop blocks in sendfile (SendWay::Blocking), or sends on a
// non-blocking socket as a server on an event loop does: waiting in poll(2)
// whenever a send took less than it was given (SendWay::PollShort, as
// nginx does), or sending again at once until the socket takes nothing
// (SendWay::PollEmpty, which keeps its processor). Any of them may be the
// fastest on a given machine and load, so a ceiling tries each. Negative on
// a failure.
enum class SendWay { Blocking, PollShort, PollEmpty };
inline double SendfileSeconds(const std::string& path, int senderCPU = -1, int readerCPU = -1,
                              SendWay way = SendWay::Blocking) {
  const bool polled = way != SendWay::Blocking;
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  struct stat st {};
  ::fstat(in, &st);
  const auto pair = LoopbackPair();
  const int c = pair.first, srv = pair.second;
  bool ok = srv >= 0;
  int64_t got = 0;
  const double s = Time([&] {
    if (!ok) return;
    auto read = [&] {
      std::vector<char> buf(size_t(1) << 20);
      for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) got += n;
    };
    // Left to the scheduler, the reader is the calling thread, as the
    // reader of a download measured beside this loop is: with a fresh
    // reader thread at each try, a route read by the caller's thread ran
    // ahead of the loop at load 82 (1.05). Kept on a processor, it is a
    // thread of its own, so that the caller's placement stays as it was.
    std::thread reader;
    if (readerCPU >= 0)
      reader = std::thread([&] {
        PinThisThread(readerCPU);
        read();
      });
    std::thread sender([&] {
      PinThisThread(senderCPU);
      if (polled) ::fcntl(srv, F_SETFL, ::fcntl(srv, F_GETFL) | O_NONBLOCK);
      off_t at = 0;
      while (ok && at < st.st_size) {
        const size_t asked = size_t(st.st_size - at);
        const ssize_t n = ::sendfile(srv, in, &at, asked);
        if (polled && (n < 0 ? errno == EAGAIN : way == SendWay::PollShort && size_t(n) < asked)) {
          pollfd p{.fd = srv, .events = POLLOUT, .revents = 0};
          ok = ::poll(&p, 1, -1) == 1;
          continue;
        }
        ok = n > 0;
      }
      ::shutdown(srv, SHUT_WR);
    });
    if (!reader.joinable()) read();
    sender.join();
    if (reader.joinable()) reader.join();
  });
  if (srv >= 0) ::close(srv);
  if (c >= 0) ::close(c);
  ::close(in);
  return ok && got == st.st_size ? s : -1;
}

// Seconds the same sendfile loop takes when it is served as a server
// serves it: its thread made ahead and asleep in epoll on the connection,
// woken by a one-byte request the reader sends once the clock runs, then
// sending until the socket is full and waiting in epoll for room, to the
// end. A sender made at each try and one woken on a connection land on
// processors differently: near idle a route served that way ran at 1.06 of
// the freshly made loops at the same places and moments. The reader is the
// calling thread, where its caller keeps it; the sender is kept on
// `senderCPU` when that is not negative, as a server's loop threads are
// kept where its caller keeps them. With `turn`, the sender goes back to
// its epoll (asking without waiting) after every `turn` bytes sent, as an
// event loop that lets its other connections have their turn does.
// Negative on a failure.
inline double ServedSendfileSeconds(const std::string& path, int senderCPU = -1, int64_t turn = 0) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  struct stat st {};
  ::fstat(in, &st);
  const auto pair = LoopbackPair();
  const int c = pair.first, srv = pair.second;
  const int ep = srv >= 0 ? ::epoll_create1(EPOLL_CLOEXEC) : -1;
  bool ok = ep >= 0 && ::fcntl(srv, F_SETFL, ::fcntl(srv, F_GETFL) | O_NONBLOCK) == 0;
  epoll_event want{.events = EPOLLIN, .data = {.fd = srv}};
  ok = ok && ::epoll_ctl(ep, EPOLL_CTL_ADD, srv, &want) == 0;
  std::atomic<bool> asleep{false}, sent{true};
  std::thread sender;
  if (ok)
    sender = std::thread([&] {
      PinThisThread(senderCPU);
      epoll_event ev{};
      asleep = true;
      auto wait = [&](uint32_t events) {
        epoll_event mod{.events = events, .data = {.fd = srv}};
        if (::epoll_ctl(ep, EPOLL_CTL_MOD, srv, &mod) != 0) return false;
        for (;;) {
          const int n = ::epoll_wait(ep, &ev, 1, -1);
          if (n == 1) return true;
          if (n < 0 && errno != EINTR) return false;
        }
      };
      char request = 0;
      bool good = wait(EPOLLIN) && ::recv(srv, &request, 1, 0) == 1;
      int64_t sinceTurn = 0;
      for (off_t at = 0; good && at < st.st_size;) {
        const ssize_t n = ::sendfile(srv, in, &at, size_t(st.st_size - at));
        if (n < 0 && errno == EAGAIN) {
          good = wait(EPOLLOUT);
          sinceTurn = 0;
        } else {
          good = n > 0 || (n < 0 && errno == EINTR);
          sinceTurn += std::max<ssize_t>(n, 0);
          if (good && turn > 0 && sinceTurn >= turn) {
            sinceTurn = 0;
            (void)::epoll_wait(ep, &ev, 1, 0);
          }
        }
      }
      sent = good;
      ::shutdown(srv, SHUT_WR);
    });
  while (ok && !asleep) std::this_thread::yield();
  int64_t got = 0;
  const double s = Time([&] {
    if (!ok) return;
    const char request = 'g';
    ok = ::send(c, &request, 1, MSG_NOSIGNAL) == 1;
    if (!ok) ::shutdown(srv, SHUT_RDWR);  // the sender's wait ends
    std::vector<char> buf(size_t(1) << 20);
    for (ssize_t n; ok && (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) got += n;
  });
  if (sender.joinable()) sender.join();
  if (ep >= 0) ::close(ep);
  if (srv >= 0) ::close(srv);
  if (c >= 0) ::close(c);
  ::close(in);
  return ok && sent && got == st.st_size ? s : -1;
}

// The ceiling of a path that reads `src`, hashes every byte and leaves it
// synced on the disk: the slowest of SHA-256 over `src` on every core,
// the disk's sequential write of it into `dir` as dd makes it durable, and
// its read as cat does it, each measured by a program or a loop that does
// nothing else. Each of `rounds` rounds times SHA-256 and the read once
// before the path and once after it, and `fn(round)` once between two of
// the disk's writes, one just before and one just after it, the faster of
// each the round's: the shared
// disk's rate swings by half within seconds, and with one write a round a
// fetch came out at 1.01 and 1.19 of the disk in one run here (a path in a
// fast second beside the disk in a slow one). The path runs
// between an untimed `setup(round)` and an untimed `clear()` that removes
// what it wrote (both callbacks say whether they succeeded), as the disk
// pattern removes its file: each write starts with nothing of another's
// left and on a settled disk. (With the other's gigabyte still there, the
// second of the two ran up to twice as slow here, whichever it was.) Each
// side is the best of its own runs, taken under the same load, and each
// round also gives the path against the bound of that same round.
// Negative seconds where one failed.
struct Bounded {
  double secs = -1;   // the figure, best of the rounds
  double cpu = 0;     // processor seconds the process used in that round
  double sha = -1;    // SHA-256 on every core, best of its measurements
  double shaAtCaller = -1;  // the same at the caller's priority, where the path hashes beneath it
  double disk = -1;   // the disk's durable write, best of its measurements
  double read = -1;   // cat's read, best of its measurements
  double lastDisk = -1;  // the disk's write after the last round, for a next TimeAgainstBound to start from
  struct Round {
    double secs, sha, disk, read;  // the path and its three ceilings in one round
    // The slower of the disk's two writes around the path over the faster:
    // how far the shared disk's own rate moved within the round.
    double swing = 1;
    double bound() const { return std::max({sha, disk, read}); }
    double ratio() const { return bound() / secs; }
    // Which ceiling is the lowest.
    const char* which() const {
      return bound() == sha ? "SHA-256 on every core" : bound() == disk ? "the disk's durable write (best of dd, fio, xfs_io and the path's own pattern)" : "the read (cat)";
    }
  };
  std::vector<Round> each;
  double bound() const { return std::max({sha, disk, read}); }
  const char* which() const { return Round{secs, sha, disk, read}.which(); }
  bool ok() const { return secs > 0 && sha > 0 && disk > 0 && read > 0; }
  // The round whose path stood against its own bound at the median, the
  // lower of the two middle ones for an even count: each figure against the
  // disk of the same seconds, where a best of each side pairs seconds far
  // apart on a disk whose rate swings by half between them.
  Round Median() const {
    std::vector<Round> v = each;
    std::sort(v.begin(), v.end(), [](const Round& a, const Round& b) { return a.ratio() < b.ratio(); });
    return v.empty() ? Round{-1, -1, -1, -1} : v[(v.size() - 1) / 2];
  }
};
// What a bounded path does its own way, for its ceilings to do the same:
// the way it issues its writes (one more way of the disk's ceiling), and
// how far below its caller's priority it hashes (SHA-256 on every core is
// then measured at that priority too, beside one at the caller's).
struct BoundWays {
  std::vector<WritePattern> own;
  int shaBeneath = 0;
};
// `before`, when given, is the disk's write by the same ways into the same
// folder just taken (the lastDisk of a TimeAgainstBound that ended right
// before this one): it stands as the first round's write before its path.
template <class Setup, class F, class Clear>
Bounded TimeAgainstBound(const std::string& src, const std::string& dir, int rounds, Setup&& setup, F&& fn,
                         Clear&& clear, const BoundWays& ways = {}, double before = -1) {
  Bounded r;
  auto keep = [](double& best, double s) { best = best < 0 ? s : std::min(best, s); };
  // The disk's write after one round's path is the write before the
  // next's: the two would run back to back, and each of the four ways
  // writes the whole file, so sharing it keeps every path between two
  // writes and saves nearly half of what a round writes.
  double last = before > 0 ? before : DiskWriteSeconds(src, dir, ways.own);
  if (last <= 0) return Bounded{};
  for (int i = 0; i < rounds; ++i) {
    // SHA-256 and the read too are timed on both sides of the path, the
    // faster of each kept: at load, SHA-256 beneath the caller's priority
    // ran at 0.3 to 1 of its best from one try to the next, and a single
    // slow try before the path made that round's ceiling none (4 of 6
    // rounds above 1 in one take).
    double sha = Sha256Seconds(src, ways.shaBeneath), read = FileReadSeconds(src);
    if (sha <= 0 || read <= 0) return Bounded{};
    if (ways.shaBeneath > 0) keep(r.shaAtCaller, Sha256Seconds(src));
    auto timeAgain = [&] {
      const double s = Sha256Seconds(src, ways.shaBeneath), c = FileReadSeconds(src);
      sha = s <= 0 ? 0 : std::min(sha, s);  // 0: one failed
      read = c <= 0 ? 0 : std::min(read, c);
    };
    double disk = last, secs = -1, cpu = 0, swing = 1;
    auto timeDisk = [&] {
      const double before = last;
      last = DiskWriteSeconds(src, dir, ways.own);
      disk = last <= 0 || disk == 0 ? 0 : std::min(disk, last);  // 0: one failed
      if (disk > 0) swing = std::max(before, last) / disk;
    };
    auto timePath = [&] {
      if (!setup(i)) return;
      WarmFile(src);  // as each way of the disk's ceiling starts
      SettleDisk(dir);
      const double cpu0 = CpuSeconds();
      bool good = false;
      secs = Time([&] { good = fn(i); });
      cpu = CpuSeconds() - cpu0;
      if (!clear() || !good) secs = -1;
    };
    timePath(), timeDisk(), timeAgain();
    if (disk <= 0 || secs <= 0 || sha <= 0 || read <= 0) return Bounded{};
    keep(r.sha, sha);
    keep(r.disk, disk);
    keep(r.read, read);
    if (r.secs < 0 || secs < r.secs) r.secs = secs, r.cpu = cpu;
    r.each.push_back({secs, sha, disk, read, swing});
  }
  r.lastDisk = last;
  return r;
}

// The per-round ratios of a Bounded, "0.93 1.01 ...", for the line beside
// the figure.
inline std::string EachRound(const Bounded& t) {
  std::string out;
  for (const auto& x : t.each) out += (out.empty() ? "" : " ") + Text("%.2f", x.ratio());
  return out;
}

// Each round's swing of the disk's own rate, "1.04 1.31 ...": a round whose
// path stands above 1 by less than its swing beat a ceiling measured in
// other seconds, not the disk.
inline std::string EachSwing(const Bounded& t) {
  std::string out;
  for (const auto& x : t.each) out += (out.empty() ? "" : " ") + Text("%.2f", x.swing);
  return out;
}

// Seconds a real start of the DuckDB program `program` takes, best of
// `n`: started afresh, it reads `script` ("SELECT 1" unless told) on its
// standard input, writes the answer and ends. No spare started ahead serves
// it, so this is what a run costs where nothing was prepared; negative when
// a run fails.
inline double ProgramStartSeconds(const std::string& program, int n = 10, std::string script = "SELECT 1;\n") {
  double best = -1;
  for (int i = 0; i < n; ++i) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      ::dup2(in[0], 0);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(program.c_str(), program.c_str(), "-json", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    (void)!b::WriteAllFD(in[1], script);
    ::close(in[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double s = Seconds(Clock::now() - t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    best = best < 0 ? s : std::min(best, s);
  }
  return best;
}

// ------------------------------------------------------------ signed ops

struct Author {
  b::Bytes seed;
  std::string pub, id;
};

inline Author MakeAuthor() {
  Author a;
  a.seed = b::RandomBytes(32);
  auto kp = keys::KeypairFromSeed(a.seed).value();
  a.pub = b::HexEncode(kp.pub);
  a.id = keys::Fingerprint(kp.pub);
  return a;
}

inline ops::Op Sign(const Author& a, int64_t seq, int64_t ts, std::string type, std::string body) {
  ops::Op op{a.id, seq, ts, std::move(type), std::move(body), "", a.pub};
  op.Sig = b::HexEncode(keys::SignOp(a.seed, keys::OpPayload(op.NodeID, op.Seq, op.TS, op.Type, op.Body)).value());
  return op;
}

inline std::string HashOf(int64_t n) { return b::Sha256Hex(std::to_string(n)); }

// The i-th op of a library: three authors take turns; a quarter are file
// adds in a txn, the rest meta and tag writes on those files.
inline ops::Op MakeOp(const std::vector<Author>& authors, int64_t i) {
  const Author& a = authors[static_cast<size_t>(i % 3)];
  const int64_t seq = i / 3 + 1, ts = 1700000000000 + i;
  const std::string h = HashOf(i / 4);
  switch (i % 4) {
    case 0:
      return Sign(a, seq, ts, "txn",
                  R"({"ops":[{"body":{"hash":")" + h + R"(","length":4096,"mime":"text/plain","name":"entry-)" +
                      std::to_string(i) + R"(.txt","piece_length":1048576},"type":"file_add"},)"
                      R"({"body":{"hash":")" + h + R"(","tag":"vault"},"type":"tag_add"}]})");
    case 1:
      return Sign(a, seq, ts, "meta_set",
                  R"({"hash":")" + h + R"(","key":"owner","value":"n)" + std::to_string(i % 7) + "\"}");
    case 2: return Sign(a, seq, ts, "tag_add", R"({"hash":")" + h + R"(","tag":"t)" + std::to_string(i % 5) + "\"}");
    default:
      return Sign(a, seq, ts, "meta_set", R"({"hash":")" + h + R"(","key":"size","value":)" + std::to_string(i) + "}");
  }
}

// `total` signed ops of three fresh authors. Signing is only the set-up:
// it runs on every core.
inline std::vector<ops::Op> SignedOps(int64_t total) {
  const std::vector<Author> authors = {MakeAuthor(), MakeAuthor(), MakeAuthor()};
  std::vector<ops::Op> list(static_cast<size_t>(total));
  const unsigned workers = unsigned(b::Processors());
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w)
    pool.emplace_back([&, w] {
      for (int64_t i = w; i < total; i += workers) list[static_cast<size_t>(i)] = MakeOp(authors, i);
    });
  for (auto& t : pool) t.join();
  return list;
}

// Where a sync round would cut `list` into batches: each batch is as many
// ops as fit in 8 MiB of their JSON list, as the sync layer sends them (an
// op larger than that travels alone). Gives the start of every batch and,
// last, the list's size.
inline std::vector<size_t> SyncBatchCuts(const std::vector<ops::Op>& list) {
  constexpr size_t kBatchBytes = size_t(8) << 20;
  std::vector<size_t> cuts{0};
  size_t bytes = 2;  // the brackets
  for (size_t i = 0; i < list.size(); ++i) {
    const size_t one = ops::ToJSON(list[i]).size() + 1;
    if (bytes + one > kBatchBytes && i > cuts.back()) {
      cuts.push_back(i);
      bytes = 2;
    }
    bytes += one;
  }
  if (cuts.back() != list.size()) cuts.push_back(list.size());
  return cuts;
}

// Seconds verification of ops [0, n) takes on every core at once (one
// thread per core, each taking the next op); negative when one fails.
inline double ParallelVerifySeconds(const std::vector<ops::Op>& list, size_t n) {
  std::atomic<size_t> next{0}, ok{0};
  const double s = Time([&] {
    std::vector<std::thread> pool;
    for (int w = 0; w < b::Processors(); ++w)
      pool.emplace_back([&] {
        size_t mine = 0;
        for (size_t i; (i = next.fetch_add(1)) < n;) mine += ops::Valid(list[i]);
        ok += mine;
      });
    for (auto& t : pool) t.join();
  });
  return ok == n ? s : -1;
}

// Seconds single-core verification of ops [0, n) takes; negative when one
// fails to verify.
inline double VerifySeconds(const std::vector<ops::Op>& list, size_t n) {
  size_t ok = 0;
  const double s = Time([&] {
    for (size_t i = 0; i < n; ++i) ok += ops::Valid(list[i]);
  });
  return ok == n ? s : -1;
}

// ------------------------------------------------- cores, load, 4 cores

// The processors this run may use (taskset honoured).
inline int Cores() { return b::Processors(); }

// The machine's load over the last minute, five and fifteen, as
// /proc/loadavg gives them: the machine may be shared, and a figure means
// little without it.
inline std::string Load() {
  char buf[128] = {};
  int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unknown";
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  std::string s(buf, n > 0 ? size_t(n) : 0);
  for (int spaces = 0, i = 0; i < int(s.size()); ++i)
    if (s[i] == ' ' && ++spaces == 3) return s.substr(0, i);
  return s;
}

// Processor seconds of this process and of the children it has waited for
// (the DuckDB program's runs).
inline double CpuSecondsWithChildren() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return CpuSeconds() + double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// How much of the processors a stretch of work kept busy: processor time of
// this process and its children over the wall time, beside the processors
// it may use.
struct Busy {
  double wall0 = Seconds(Clock::now().time_since_epoch()), cpu0 = CpuSecondsWithChildren();
  // "kept 3.1 of 8 cores busy (0.39 of them); load 2.70 2.10 1.80"
  std::string Text() const {
    const double wall = Seconds(Clock::now().time_since_epoch()) - wall0, cpu = CpuSecondsWithChildren() - cpu0;
    const double used = wall > 0 ? cpu / wall : 0;
    char out[160];
    std::snprintf(out, sizeof out, "kept %.1f of %d cores busy (%.2f of them); load %s", used, Cores(),
                  used / Cores(), Load().c_str());
    return out;
  }
};

// Runs this benchmark again on the first 4 of its processors (as taskset
// would) so that a reader sees how its figures scale; nothing when it runs
// on 4 or fewer already, or is that second run itself, or BENCH_PINNED is
// set. Call at the end of main; gives the second run's exit status (0 when
// none ran).
inline int AgainOnFourCores(char** argv) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (std::getenv("BENCH_PINNED") || ::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) <= 4)
    return 0;
  cpu_set_t four;
  CPU_ZERO(&four);
  std::string list;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 4; ++cpu)
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &four);
      list += (taken++ ? "," : "") + std::to_string(cpu);
    }
  std::printf("\n== the same on 4 cores (taskset -c %s)\n", list.c_str());
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::setenv("BENCH_PINNED", "1", 1);
    if (::sched_setaffinity(0, sizeof four, &four) == 0) ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The same after a run that gave `rc`: a failed run is not repeated.
inline int AgainOnFourCores(char** argv, int rc) { return rc != 0 ? rc : AgainOnFourCores(argv); }

// A connection to a server on 127.0.0.1 with Nagle off (a bench's requests
// are small and each waits for its answer), or -1.
inline int DialLoopback(int64_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace bench
