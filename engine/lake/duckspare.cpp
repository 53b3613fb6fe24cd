// Spares: DuckDB children started ahead of the runs that will use them.
//
// A short run spends most of its time in the program's start (loading the
// library, building the catalogue of functions) before it reads a byte of
// its script. The program reads its whole script from standard input and
// runs it against a fresh in-memory database, so a child started earlier
// with the same program, arguments, environment, working folder and mask,
// idle on its standard input, behaves exactly as one started on demand;
// only the start has moved out of the run's way.
//
// That holds only for a program that does nothing before its script: a
// wrapper script may log its start or truncate a file, and starting it
// early would show. So only a program file that carries kIdleMark gets
// spares; every other runs as before, one start per run.
//
// A run of a person's SQL in its sandbox opens with the same few settings
// every time but for the run's scratch folder; with each statement
// costing the program a pass through its scheduler, they are much of a
// short query's time. Its spares are therefore started with a scratch
// folder each and sent that head at once, which the program runs as it
// arrives: the run sends only the rest (its views and keys, which the
// lock leaves alone, and its query), and the spare's folder goes to the
// run that takes it.
//
// The pool keeps at most perShape() spares of one shape and two more in
// all, so that runs of another shape keep theirs. Within that, it keeps as
// many of a shape as its runs have once been in flight together: a lone
// run between two waves of partials (a direct query between two scattered
// ones) must not leave the next wave a spare short, which would start one
// partial from nothing and keep the whole query waiting on it.
// A spare is never used twice: taking it removes it from the pool. Spares
// are ended at exit, and a process that forked from their parent leaves
// them alone (they are not its children).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/lake/duck.h"
#include "engine/lake/duckinternal.h"
#include "engine/lake/sqlhelp.h"

extern char** environ;

namespace quorl::lake {

namespace duckinternal {

const std::string_view kIdleMark = "quorl-duckdb: starts idle until its script arrives";
const std::string_view kEndMark = "quorl-duckdb: says a run's end before it exits";

}  // namespace duckinternal

namespace {

using duckinternal::Child;

// Two, or one for each partial this process may run at once: partials
// that start together each find a spare.
size_t perShape() { return size_t(std::max<int64_t>(2, partialSlots())); }
// How many launch shapes the pool remembers the concurrency of.
constexpr size_t kShapesRemembered = 64;
// A program file larger than this is not searched for the mark.
constexpr off_t kMarkScanLimit = off_t(256) << 20;

// The promises a program file makes by the texts it carries.
struct Marks {
  bool idle = false;     // kIdleMark
  bool saysEnd = false;  // kEndMark
};

struct Spare {
  std::string shape;
  Child child;
  pid_t owner = -1;  // the process that started it
};

struct Pool {
  std::mutex mu;
  std::deque<Spare> spares;                // oldest first
  std::map<std::string, size_t> inFlight;  // runs per shape
  std::map<std::string, size_t> together;  // the most runs of a shape in flight at once
  std::map<std::string, size_t> starting;  // spares of a shape being started
  std::map<std::string, size_t> awaited;   // runs waiting for one of those
  pid_t countedBy = -1;                    // the process whose starts `starting` counts
  std::condition_variable changed;         // a spare joined the pool, or a start ended
  std::map<std::string, Marks> marked;     // program file identity -> the marks it carries
  bool exitHook = false;
  std::function<bool(pid_t)> onStarted;  // tests only: a spare runs, not yet pooled
  std::vector<std::pair<std::string, pid_t>> doneFolders;  // ended runs' scratch folders, by owner
};

// Never destroyed: runs may still end while the process exits.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

std::string fileIdentity(const std::string& path, const struct stat& st) {
  return base::Sprintf("%s\n%d:%d:%d:%d.%d", path, int64_t(st.st_dev), int64_t(st.st_ino), int64_t(st.st_size),
                       int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec));
}

// Searched in a mapping of the file: a program named by QUORL_DUCKDB may be
// a stock build of tens of megabytes, which a copy would hold in memory.
Marks marksOf(const std::string& path, const struct stat& st) {
  if (st.st_size <= 0 || st.st_size > kMarkScanLimit) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const size_t size = size_t(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return {};
  const auto carries = [&](std::string_view mark) { return ::memmem(map, size, mark.data(), mark.size()) != nullptr; };
  const Marks m{carries(duckinternal::kIdleMark), carries(duckinternal::kEndMark)};
  ::munmap(map, size);
  return m;
}

// This process's file-creation mask, read without changing it.
std::string currentUmask() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Umask:", 0) == 0) return line.substr(6);
  return "?";
}

// The launch shape of a run, or none when the program gets no spares.
// Everything a child takes from its parent at start is in it, so a changed
// environment, folder, mask or program file never meets an old spare.
// The program file's identity and the marks it carries; none for a
// program found on PATH at each start or not a file.
std::optional<std::pair<std::string, Marks>> programMarks(const std::string& program) {
  if (program.find('/') == std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string id = fileIdentity(program, st);
  Pool& p = pool();
  std::unique_lock lk(p.mu);
  auto it = p.marked.find(id);
  if (it == p.marked.end()) {
    lk.unlock();
    const Marks m = marksOf(program, st);
    lk.lock();
    it = p.marked.emplace(id, m).first;
  }
  return std::pair{std::move(id), it->second};
}

// The program file's identity when it carries the idle mark; none otherwise.
std::optional<std::string> markedIdentity(const std::string& program) {
  auto m = programMarks(program);
  if (!m || !m->second.idle) return std::nullopt;
  return std::move(m->first);
}

std::optional<std::string> shapeOf(const std::string& program, bool json, bool splitErr) {
  const std::optional<std::string> marked = markedIdentity(program);
  if (!marked) return std::nullopt;
  const std::string& id = *marked;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return std::nullopt;
  std::string shape = id;
  shape += json ? "\n-json" : "\n";
  shape += splitErr ? "\nsplit\n" : "\njoined\n";
  shape += cwd;
  shape += '\n';
  shape += currentUmask();
  for (char** e = environ; e && *e; ++e) {
    shape += '\0';
    shape += *e;
  }
  return shape;
}

bool exited(Child& c) { return c.proc.Exited(); }

// A spare another process started: its pipe ends go, the process and its
// scratch folder are left alone.
void closeEnds(Child& c) {
  for (int* fd : {&c.in, &c.out, &c.err})
    if (*fd >= 0) ::close(*fd), *fd = -1;
  c.proc.Forget();
  c.scratch.clear();
}

// Ends what the pool gave up: this process's children are ended, another
// process's (this one forked from their parent) only lose their pipe ends.
void dispose(std::vector<Spare>& gone) {
  for (auto& s : gone) {
    if (s.owner == ::getpid()) duckinternal::endChild(s.child);
    else closeEnds(s.child);
  }
  gone.clear();
}

// Spares that another process started, moved out under the lock. The
// starts it counted are that process's: none of them will come here.
void takeForeign(Pool& p, std::vector<Spare>* gone) {
  const pid_t self = ::getpid();
  if (p.countedBy != self) {
    p.starting.clear();
    p.awaited.clear();
    p.countedBy = self;
  }
  for (auto it = p.spares.begin(); it != p.spares.end();) {
    if (it->owner != self) {
      gone->push_back(std::move(*it));
      it = p.spares.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

namespace duckinternal {

base::Result<Child> takeChild(const std::string& program, bool json, bool splitErr, RunLease* lease,
                              const std::vector<std::string>* sandbox) {
  *lease = RunLease{};
  auto shape = shapeOf(program, json, splitErr);
  if (!shape) return startChild(program, json, splitErr);
  if (sandbox) {
    // The head without a scratch folder names everything of it but the
    // folder each spare gets.
    *shape += "\nsandboxed\n" + sandboxHead("", *sandbox);
    lease->sandbox = *sandbox;
  }
  Pool& p = pool();
  std::optional<Child> taken;
  std::vector<Spare> gone;
  {
    std::unique_lock lk(p.mu);
    takeForeign(p, &gone);
    const auto spareOf = [&] {
      return std::find_if(p.spares.begin(), p.spares.end(), [&](const Spare& s) { return s.shape == *shape; });
    };
    auto it = spareOf();
    // A spare of the shape already starting is nearer its first line than
    // a child started now would be, and one started now would be one more
    // start on a machine that is short of processors already: the run
    // waits for it, as many runs as there are such starts.
    const auto startingNow = [&] {
      auto s = p.starting.find(*shape);
      return s == p.starting.end() ? size_t(0) : s->second;
    };
    if (it == p.spares.end() && startingNow() > p.awaited[*shape]) {
      // A waiter leaves the count in the same hold of the lock in which it
      // takes its spare, so the others count only who is still waiting.
      size_t& waiting = ++p.awaited[*shape];
      p.changed.wait(lk, [&] { return (it = spareOf()) != p.spares.end() || startingNow() < waiting; });
      --waiting;
    }
    if (p.awaited[*shape] == 0) p.awaited.erase(*shape);
    if (it != p.spares.end()) {
      taken = std::move(it->child);
      p.spares.erase(it);
    }
    const size_t running = ++p.inFlight[*shape];
    // Launch shapes come and go with the environment: the record of them
    // is kept small.
    if (p.together.size() >= kShapesRemembered && !p.together.contains(*shape)) p.together.clear();
    size_t& most = p.together[*shape];
    most = std::max(most, running);
    lease->want = std::min(perShape(), most);
  }
  dispose(gone);
  lease->shape = std::move(*shape);
  lease->program = program;
  lease->json = json;
  lease->splitErr = splitErr;
  // A spare that ended while it waited (killed from outside) is not what
  // an on-demand start would give: it is reaped and a child started anew.
  if (taken && exited(*taken)) {
    endChild(*taken);
    taken.reset();
  }
  if (taken) return std::move(*taken);
  auto c = startChild(program, json, splitErr);
  if (!c) {
    endRun(*lease);
    lease->shape.clear();
  }
  return c;
}

void fillSpares(const RunLease& lease) {
  if (lease.shape.empty()) return;
  Pool& p = pool();
  // Runs that end together fill together: each counts what the others are
  // starting, or they would start more than wanted, and the bound would
  // then end spares of other shapes to make room.
  struct Starting {
    Pool& p;
    const std::string& shape;
    bool counted = false;
    // With the pool's lock held.
    void doneLocked() {
      if (!counted) return;
      counted = false;
      if (auto it = p.starting.find(shape); it != p.starting.end() && --it->second == 0) p.starting.erase(it);
      p.changed.notify_all();
    }
    ~Starting() {
      std::lock_guard lk(p.mu);
      doneLocked();
    }
  };
  while (true) {
    Starting one{p, lease.shape};
    {
      std::lock_guard lk(p.mu);
      const auto have = size_t(std::count_if(p.spares.begin(), p.spares.end(),
                                             [&](const Spare& s) { return s.shape == lease.shape; }));
      size_t& started = p.starting[lease.shape];
      if (have + started >= lease.want) {
        if (started == 0) p.starting.erase(lease.shape);
        return;
      }
      ++started;
      one.counted = true;
    }
    auto c = startChild(lease.program, lease.json, lease.splitErr);
    if (!c) return;  // the next run starts its own child and reports why it cannot
    if (lease.sandbox) {
      // The sandbox is applied while the spare waits; its run sends the rest.
      ScratchDir made;
      if (!MakeScratchDir(made)) {
        endChild(*c);
        return;
      }
      c->scratch = std::exchange(made.Path, {});
      // So is the allow-list a person's query is checked against, once the
      // program's is known: it is the same for every run.
      std::string head = sandboxHead(c->scratch, *lease.sandbox);
      const auto list = allowListIfRead(lease.program);
      if (list) head += *list + "\n";
      if (!writeHead(*c, head)) {
        endChild(*c);
        return;
      }
      c->allowSent = bool(list);
    }
    std::function<bool(pid_t)> started;
    {
      std::lock_guard lk(p.mu);
      started = p.onStarted;
    }
    if (started && !started(c->pid)) {
      endChild(*c);
      return;
    }
    std::vector<Spare> gone;
    {
      std::lock_guard lk(p.mu);
      one.doneLocked();
      if (!p.exitHook) {
        p.exitHook = true;
        std::atexit(ReapDuckSpares);
      }
      p.spares.push_back({lease.shape, std::move(*c), ::getpid()});
      // Over the bound: the oldest spares of other shapes go first.
      while (p.spares.size() > perShape() + 2) {
        auto it = std::find_if(p.spares.begin(), p.spares.end(),
                               [&](const Spare& s) { return s.shape != lease.shape; });
        if (it == p.spares.end()) it = p.spares.begin();
        gone.push_back(std::move(*it));
        p.spares.erase(it);
      }
    }
    dispose(gone);
  }
}

bool idleProgram(const std::string& program) { return markedIdentity(program).has_value(); }

void setSpareStartedHook(std::function<bool(pid_t)> hook) {
  std::lock_guard lk(pool().mu);
  pool().onStarted = std::move(hook);
}

size_t sparesAwaited() {
  Pool& p = pool();
  std::lock_guard lk(p.mu);
  size_t n = 0;
  for (const auto& [shape, waiting] : p.awaited) n += waiting;
  return n;
}

bool saysEnd(const std::string& program) {
  const auto m = programMarks(program);
  return m && m->second.saysEnd;
}

std::optional<std::string> launchShape(const std::string& program, bool json, bool splitErr) {
  return shapeOf(program, json, splitErr);
}

void endRun(const RunLease& lease) {
  if (lease.shape.empty()) return;
  Pool& p = pool();
  std::lock_guard lk(p.mu);
  auto it = p.inFlight.find(lease.shape);
  if (it != p.inFlight.end() && --it->second == 0) p.inFlight.erase(it);
}

}  // namespace duckinternal

void duckinternal::removeDoneFolders() {
  std::vector<std::pair<std::string, pid_t>> done;
  {
    std::lock_guard lk(pool().mu);
    done.swap(pool().doneFolders);
  }
  for (const auto& [path, owner] : done) {
    if (owner != ::getpid()) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

void duckinternal::reapAtExit() {
  Pool& p = pool();
  std::lock_guard lk(p.mu);
  if (!p.exitHook) {
    p.exitHook = true;
    std::atexit(ReapDuckSpares);
  }
}

void RemoveScratchLater(ScratchDir& s) {
  if (s.Path.empty()) return;
  Pool& p = pool();
  std::lock_guard lk(p.mu);
  p.doneFolders.emplace_back(std::exchange(s.Path, {}), ::getpid());
  if (!p.exitHook) {
    p.exitHook = true;
    std::atexit(ReapDuckSpares);
  }
}

void ReapDuckSpares() {
  duckinternal::endRunsAside();
  duckinternal::removeDoneFolders();
  Pool& p = pool();
  std::vector<Spare> gone;
  {
    std::lock_guard lk(p.mu);
    for (auto& s : p.spares) gone.push_back(std::move(s));
    p.spares.clear();
    p.together.clear();
  }
  dispose(gone);
}

}  // namespace quorl::lake
