// The DuckDB runner: program choice, caps, the child process of one run,
// output helpers and temporary names.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/threads.h"
#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/lake/duckinternal.h"
#include "engine/lake/settings.h"
#include "engine/lake/sqlhelp.h"
#include "engine/lake/stores.h"


namespace quorl::lake {

namespace {

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? trimmed(v) : std::string();
}

}  // namespace

// ----------------------------------------------------------------- program

std::string DuckdbBinary() {
  if (const char* v = std::getenv("QUORL_DUCKDB"); v && *v) return v;
  const char* path = std::getenv("PATH");
  std::string_view p = path ? path : "";
  while (true) {
    const size_t colon = p.find(':');
    std::string dir(p.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string cand = dir + "/duckdb";
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string_view::npos) break;
    p.remove_prefix(colon + 1);
  }
  return {};
}

std::string ThreadCapStmt() {
  const std::string v = envTrimmed("QUORL_DUCKDB_THREADS");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n <= 0) return {};
  return base::Sprintf("SET threads=%s;", v);
}

std::string MemoryCapStmt() {
  const std::string v = envTrimmed("QUORL_DUCKDB_MEMORY");
  if (!v.empty() && RE2::FullMatch(v, Patterns().memLimitRe)) return base::Sprintf("SET memory_limit='%s';", v);
  return defaultMemoryCapStmt();
}

std::string defaultMemoryCapStmt() {
  const int64_t total = memTotalBytes();
  if (rssLimitBytes() <= 0 || total <= 0) return {};
  return base::Sprintf("SET memory_limit='%dMB';", total * 60 / 100 / partialSlots() / (int64_t(1) << 20));
}

std::vector<std::string> prependThreadCap(std::vector<std::string> stmts) {
  std::vector<std::string> out;
  if (std::string t = ThreadCapStmt(); !t.empty()) out.push_back(std::move(t));
  if (std::string m = MemoryCapStmt(); !m.empty()) out.push_back(std::move(m));
  for (auto& s : stmts) out.push_back(std::move(s));
  return out;
}

base::Duration QueryTimeout() {
  const std::string v = envTrimmed("QUORL_QUERY_TIMEOUT");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) return std::chrono::seconds(300);
  return std::chrono::seconds(n);
}

// ------------------------------------------------------------------ script

std::string duckinternal::finalQuery(std::string_view query) {
  std::string q = trimmed(query);
  while (!q.empty() && q.back() == ';') q.pop_back();
  return q + ";";
}

std::string duckScript(const std::vector<std::string>& stmts, std::string_view query,
                       const std::vector<std::string>& post) {
  std::string s;
  auto line = [&](std::string_view l) {
    if (!s.empty()) s += '\n';
    s += l;
  };
  for (const auto& st : prependThreadCap(stmts)) line(st);
  line(duckinternal::finalQuery(query));
  for (const auto& st : post) line(st);
  return s;
}

base::Status RefuseDotCommands(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t e = text.find('\n', pos);
    std::string_view l = text.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
    size_t i = 0;
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t' || l[i] == '\r' || l[i] == '\f' || l[i] == '\v')) ++i;
    if (i < l.size() && l[i] == '.')
      return base::Failf("duckdb: refusing SQL with a line that begins with \".\" (%q): the program would take "
                         "it as one of its own commands",
                         trimmed(l));
    if (e == std::string_view::npos) break;
    pos = e + 1;
  }
  return base::Ok();
}

namespace {

std::string hexOrDash(std::string_view s) {
  if (s.empty()) return "-";
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace

ScratchDir::~ScratchDir() {
  if (Path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(Path, ec);
}

base::Status MakeScratchDir(ScratchDir& s) {
  std::string tmpl = systemTempDir() + "/quorl-out-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return base::Fail(base::SysError("mkdtemp", tmpl, errno));
  s.Path = tmpl;
  return base::Ok();
}

std::string MaxRowsLine(int64_t rows) { return ".maxrows " + std::to_string(rows > 0 ? rows : 0); }

std::string QueryLine(std::string_view prefix, std::string_view text, std::string_view suffix) {
  return ".query " + hexOrDash(prefix) + " " + hexOrDash(text) + " " + hexOrDash(suffix);
}

std::string ParseQueryLine(std::string_view text) { return ".parse-query " + hexOrDash(text); }

std::string ParseTreeLine(std::string_view text) { return ".parse-tree " + hexOrDash(text); }

namespace {

std::string namesHex(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : "\n") + n;
  return hexOrDash(joined);
}

}  // namespace

std::optional<std::string_view> duckinternal::lineStarting(std::string_view output, std::string_view head) {
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(at, end - at);
    if (line.starts_with(head)) return line;
    at = end + 1;
  }
  return std::nullopt;
}

std::string AllowListLine(const std::vector<std::string>& functions, const std::vector<std::string>& views) {
  return ".allow-list " + namesHex(functions) + " " + namesHex(views);
}

std::string AllowedLine(bool store, const std::vector<std::string>& tables, std::string_view text) {
  return std::string(".allowed ") + (store ? "store " : "library ") + namesHex(tables) + " " + hexOrDash(text);
}

std::string AllowedQueryLine(bool store, const std::vector<std::string>& tables, std::string_view prefix,
                             std::string_view text, std::string_view suffix) {
  return std::string(".allowed-query ") + (store ? "store " : "library ") + namesHex(tables) + " " +
         hexOrDash(prefix) + " " + hexOrDash(text) + " " + hexOrDash(suffix);
}

std::string TableLine(std::string_view name, const std::vector<std::string>& paths) {
  std::string line = ".table " + std::string(name);
  for (const auto& p : paths) line += " " + hexOrDash(p);
  return line;
}

std::vector<std::string> SandboxStmts(const std::vector<std::string>& dirs) {
  std::string list;
  for (const auto& d : dirs) list += (list.empty() ? "" : ",") + quoteLiteral(d);
  std::vector<std::string> out;
  // Spill files go to a folder of their own under the first, which DuckDB
  // makes only when a run spills: a run that never did leaves nothing for
  // the database's close to clear, and the program ends without it (the
  // close of a fresh database costs more than a short query).
  if (!dirs.empty()) out.push_back("SET temp_directory=" + quoteLiteral(dirs.front() + "/spill") + ";");
  out.push_back("SET allowed_directories=[" + list + "];");
  // The allowed folders alone still let a script read any file.
  out.push_back("SET enable_external_access=false;");
  out.push_back("SET lock_configuration=true;");
  return out;
}

std::string duckinternal::sandboxHead(const std::string& scratch, const std::vector<std::string>& dirs) {
  std::vector<std::string> all{scratch};
  all.insert(all.end(), dirs.begin(), dirs.end());
  std::string head;
  for (const auto& s : prependThreadCap(SandboxStmts(all))) head += s + "\n";
  return head;
}

// ------------------------------------------------------------------- child

namespace {

// What one child run needs and gives back.
struct ChildRun {
  // in
  std::string program;
  bool json = false;
  std::string script;
  base::Duration timeout{0};
  const Writer* out = nullptr;  // null: stdout and stderr go to `collected`
  // A sandboxed run: its folders, the script after its head (made once the
  // scratch folder is known), and the holder that receives that folder.
  const Sandboxed* sandbox = nullptr;
  ScratchDir* scratch = nullptr;
  // out
  std::string collected;  // timed: both streams; streamed: standard error
  base::Error writeErr;
  bool timedOut = false;
  // Ends the run (its child's group killed) when done: the person who asked
  // has gone, or the node stops.
  const base::Context* cancel = nullptr;
  bool canceled = false;
  // A sandboxed run with a probe: the probe's answer (the first line of
  // standard output) says what else to send, and the input stays open
  // until it has; the refusal that ended the run instead.
  bool awaitingProbe = false;
  base::Error probeErr;
};

// A pipe a context's end writes to, so that a run's poll wakes for it. Held
// by the callback too: a context may run it after the run has unregistered.
struct WakePipe {
  int fd[2] = {-1, -1};
  WakePipe() {
    if (::pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0) fd[0] = fd[1] = -1;
  }
  ~WakePipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
};

void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Writes to the script pipe without SIGPIPE reaching the process: the
// signal is blocked on this thread for the write and a pending one is
// consumed.
ssize_t duckinternal::writeNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = ::write(fd, p, n);
  const int err = errno;
  if (w < 0 && err == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) >= 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

bool duckinternal::writeHead(Child& c, const std::string& head) {
  const int flags = ::fcntl(c.in, F_GETFL);
  if (flags < 0 || ::fcntl(c.in, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  const ssize_t w = writeNoSigpipe(c.in, head.data(), head.size());
  ::fcntl(c.in, F_SETFL, flags);
  if (w == ssize_t(head.size())) c.headSent = true;
  return c.headSent;
}

base::Result<duckinternal::Child> duckinternal::startChild(const std::string& program, bool json, bool splitErr) {
  // A child started ahead may live long: what it inherited by accident would
  // stay open, or listening, for as long as it does; the base layer hands it
  // only its pipes.
  base::ChildSpec spec;
  spec.argv = {program, ":memory:"};
  if (json) spec.argv.push_back("-json");
  spec.in = base::kChildPipe;
  spec.out = base::kChildPipe;
  spec.err = splitErr ? base::kChildPipe : base::kChildAsOut;
  auto c = base::StartChild(spec);
  if (!c) return base::Fail(c.error());
  Child child;
  child.pid = c->Pid();
  child.in = c->TakeIn();
  child.out = c->TakeOut();
  child.err = c->TakeErr();
  child.proc = std::move(*c);
  return child;
}

void duckinternal::endChild(Child& c) {
  for (int* fd : {&c.in, &c.out, &c.err}) closeFD(*fd);
  c.proc.Stop(base::Duration::zero());
  c.pid = -1;
  if (!c.scratch.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(c.scratch, ec);
    c.scratch.clear();
  }
}

namespace {

// A sandboxed run's script after its head.
std::string restOf(const Sandboxed& sandbox, const std::string& dir) {
  std::string body;
  for (const auto& s : sandbox.before) body += s + "\n";
  return body + sandbox.last(dir);
}

// The start of the spares for the runs to come, and the removal of the
// scratch folders of runs that have ended, on a thread of their own.
base::Task fillSparesTask(const std::shared_ptr<duckinternal::RunLease>& lease, bool sandboxed) {
  return base::Task([lease, sandboxed] {
    duckinternal::fillSpares(*lease);
    if (sandboxed) duckinternal::removeDoneFolders();
  });
}

}  // namespace

// What is left of a run whose program has said its answer is whole: the
// spares' start (begun here when the run left it to its end), the child's
// exit, its guard and its reaping.
struct EndRunsLater::End {
  base::Task spares;
  std::shared_ptr<duckinternal::RunLease> sparesLater;
  bool sandboxed = false;
  std::shared_ptr<base::Child> proc;  // shared with a cancel's kill, which may run late
  std::shared_ptr<rssGuard> guard;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  base::Context cancel = base::Context::Background();
  // Aside: the cancel's kill while the reaper holds it, and whether the
  // child's group has been killed.
  base::Context::Registration onCancel;
  bool killed = false;

  void finish() {
    if (sparesLater) spares = fillSparesTask(std::exchange(sparesLater, nullptr), sandboxed);
    {
      auto kill = cancel.OnDone([p = proc] { p->SignalGroup(SIGKILL); });
      if (!proc->WaitExit(deadline)) proc->SignalGroup(SIGKILL);
    }
    reap();
  }
  // Once the child has exited.
  void reap() {
    onCancel = {};
    guard->Close();
    (void)proc->Wait();
    spares.Join();
  }
  void kill() {
    if (!killed) proc->SignalGroup(SIGKILL);
    killed = true;
  }
};

namespace {

thread_local EndRunsLater* tEndsHolder = nullptr;
// An EndRunsAside is the innermost holder of this thread.
thread_local bool tEndsAside = false;

// The standing reaper: the ends handed aside, done on a thread of its own
// that runs while it holds any. Never destroyed: runs may still end while
// the process exits.
class Reaper {
 public:
  using End = EndRunsLater::End;

  // Takes the end, or does it now when the reaper cannot hold it.
  void take(std::unique_ptr<End> end) {
    if (end->proc->ExitFD() < 0) return end->finish();
    // Outside the lock: a cancel already done kills at once, here.
    end->onCancel = end->cancel.OnDone([p = end->proc] { p->SignalGroup(SIGKILL); });
    std::thread* old = nullptr;
    bool taken = false;
    {
      std::lock_guard lk(mu_);
      adopt();
      if (!stopping_ && held_ < kMostEndsAside && wake_.fd[1] >= 0) {
        taken = true;
        ++held_;
        incoming_.push_back(std::move(end));
        if (!running_) {
          // The last thread has left its loop: joined below, at once.
          old = std::exchange(thread_, nullptr);
          running_ = true;
          thread_ = new std::thread([this] { loop(); });
        }
      }
    }
    if (!taken) return end->finish();
    duckinternal::reapAtExit();
    wakeUp();
    if (old) {
      old->join();
      delete old;
    }
  }

  // Kills what it holds, reaps it and joins the thread.
  void stop() {
    std::lock_guard one(stopMu_);
    std::thread* t = nullptr;
    {
      std::lock_guard lk(mu_);
      adopt();
      t = std::exchange(thread_, nullptr);
      if (!t) return;
      stopping_ = true;
    }
    wakeUp();
    t->join();
    delete t;
    std::lock_guard lk(mu_);
    stopping_ = false;
  }

  size_t held() {
    std::lock_guard lk(mu_);
    adopt();
    return held_;
  }

 private:
  void wakeUp() { (void)!::write(wake_.fd[1], "x", 1); }

  // In a process forked from the one that made them, the ends, the thread
  // and the pipe are that process's: they are left as they are, unused.
  void adopt() {
    const pid_t self = ::getpid();
    if (owner_ == self) return;
    owner_ = self;
    for (auto& e : incoming_) (void)e.release();
    incoming_.clear();
    held_ = 0;
    running_ = stopping_ = false;
    thread_ = nullptr;
    for (int& f : wake_.fd) f = -1;
    if (::pipe2(wake_.fd, O_CLOEXEC | O_NONBLOCK) != 0) wake_.fd[0] = wake_.fd[1] = -1;
  }

  void loop() {
    base::NameThread("duckdb-reaper");
    std::vector<std::unique_ptr<End>> mine;
    std::vector<pollfd> fds;
    for (;;) {
      bool stopping = false;
      {
        std::lock_guard lk(mu_);
        for (auto& e : incoming_) mine.push_back(std::move(e));
        incoming_.clear();
        if (mine.empty()) {
          running_ = false;
          return;
        }
        stopping = stopping_;
      }
      const auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> next;
      for (auto& e : mine) {
        if (stopping || (e->deadline && *e->deadline <= now)) e->kill();
        if (!e->killed && e->deadline && (!next || *e->deadline < *next)) next = e->deadline;
      }
      fds.assign(1, pollfd{wake_.fd[0], POLLIN, 0});
      for (auto& e : mine) fds.push_back({e->proc->ExitFD(), POLLIN, 0});
      int waitMs = -1;
      if (next)
        waitMs = int(std::max<int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(*next - now).count()));
      if (::poll(fds.data(), nfds_t(fds.size()), waitMs) < 0 && errno != EINTR) continue;
      if (fds[0].revents) {
        char drain[64];
        while (::read(wake_.fd[0], drain, sizeof drain) > 0) {
        }
      }
      size_t done = 0;
      for (size_t i = mine.size(); i-- > 0;) {
        if (!(fds[i + 1].revents & POLLIN)) continue;
        mine[i]->reap();
        mine.erase(mine.begin() + ptrdiff_t(i));
        ++done;
      }
      if (done) {
        std::lock_guard lk(mu_);
        held_ -= done;
      }
    }
  }

  std::mutex stopMu_;  // one stop at a time: each returns with the thread joined
  std::mutex mu_;
  std::vector<std::unique_ptr<End>> incoming_;
  size_t held_ = 0;  // incoming and being done
  bool running_ = false, stopping_ = false;
  std::thread* thread_ = nullptr;
  pid_t owner_ = ::getpid();
  WakePipe wake_;
};

Reaper& reaper() {
  static Reaper* r = new Reaper;
  return *r;
}

}  // namespace

EndRunsLater::EndRunsLater() : outer_(tEndsHolder), outerAside_(tEndsAside) {
  tEndsHolder = this;
  tEndsAside = false;
}

EndRunsLater::~EndRunsLater() {
  Finish();
  tEndsHolder = outer_;
  tEndsAside = outerAside_;
}

void EndRunsLater::Finish() {
  for (auto& e : ends_) e->finish();
  ends_.clear();
}

void EndRunsLater::Hold(std::unique_ptr<End> end) {
  if (tEndsHolder) tEndsHolder->ends_.push_back(std::move(end));
  else if (tEndsAside) reaper().take(std::move(end));
  else end->finish();
}

EndRunsAside::EndRunsAside() : outer_(tEndsHolder), outerAside_(tEndsAside) {
  tEndsHolder = nullptr;
  tEndsAside = true;
}

EndRunsAside::~EndRunsAside() {
  tEndsHolder = outer_;
  tEndsAside = outerAside_;
}

size_t EndsAside() { return reaper().held(); }

void duckinternal::endRunsAside() { reaper().stop(); }

namespace {

// Runs the child to its end. Returns the start failure, or the wait status
// in *status with the guard already closed; or, once a program that says
// its end has said so, a status of 0 with the rest of the run's end left
// to EndRunsLater::Hold.
base::Status runChild(ChildRun& run, int* status, std::shared_ptr<rssGuard>* guardOut) {
  auto lease = std::make_shared<duckinternal::RunLease>();
  auto child = duckinternal::takeChild(run.program, run.json, run.out != nullptr, lease.get(),
                                      run.sandbox ? &run.sandbox->dirs : nullptr);
  if (!child) return base::Fail(child.error());
  struct leaseEnd {
    const duckinternal::RunLease& l;
    ~leaseEnd() { duckinternal::endRun(l); }
  } onEnd{*lease};
  if (run.sandbox) {
    // A spare brings its scratch folder with its head already applied; a
    // child started now gets both here.
    if (child->scratch.empty()) {
      ScratchDir made;
      if (auto st = MakeScratchDir(made); !st) {
        duckinternal::endChild(*child);
        return st;
      }
      child->scratch = std::exchange(made.Path, {});
    }
    const std::string& dir = run.scratch->Path = std::exchange(child->scratch, {});
    if (!child->headSent) run.script = duckinternal::sandboxHead(dir, run.sandbox->dirs);
    if (!run.sandbox->allowList.empty() && !child->allowSent) run.script += run.sandbox->allowList + "\n";
    run.script += restOf(*run.sandbox, dir);
    run.awaitingProbe = bool(run.sandbox->onProbe);
  }
  // The line the program ends a run that went well with, new for each run
  // and never shown to the query, which so cannot print it.
  std::string endLine;
  if (duckinternal::saysEnd(run.program)) {
    const std::string mark = base::RandomHex(16);
    run.script.insert(0, ".end-mark " + mark + "\n");
    endLine = mark + "\n";
  }
  const pid_t pid = child->pid;
  int in[2] = {-1, child->in}, out[2] = {child->out, -1}, err[2] = {child->err, -1};
  auto closeAll = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) closeFD(*fd);
  };

  auto procHeld = std::make_shared<base::Child>(std::move(child->proc));
  base::Child& proc = *procHeld;
  const int pidfd = proc.ExitFD();
  auto killChild = [&proc] { proc.SignalGroup(SIGKILL); };
  // The guard's kill comes from its own thread; the child is not reaped
  // before the guard has closed.
  *guardOut = guardRSS(pid, rssLimitBytes(), [procHeld] { procHeld->SignalGroup(SIGKILL); });

  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  auto feed = [&] {
    ssize_t w = duckinternal::writeNoSigpipe(in[1], run.script.data() + written, run.script.size() - written);
    if (w > 0) written += size_t(w);
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || (written == run.script.size() && !run.awaitingProbe))
      closeFD(in[1]);
  };
  // The probe's answer decides whether the rest of the script goes; what
  // follows its line is the run's own output.
  std::string probeBuf;
  auto probed = [&](std::string_view chunk) -> std::string_view {
    probeBuf.append(chunk);
    const size_t nl = probeBuf.find('\n');
    if (nl == std::string::npos) return {};
    run.awaitingProbe = false;
    auto more = run.sandbox->onProbe(std::string_view(probeBuf).substr(0, nl));
    if (!more) {
      // Nothing more is sent: the end of its script ends the child, and a
      // child that failed on its own (the probe's line was its error, on a
      // run that joins the streams) says why itself.
      run.probeErr = more.error();
      if (!run.out) run.collected += probeBuf;
      closeFD(in[1]);
      return {};
    }
    run.script += *more;
    if (in[1] >= 0) {
      if (written == run.script.size()) closeFD(in[1]);
      else feed();
    }
    return std::string_view(probeBuf).substr(nl + 1);
  };
  // The script goes first, so that the child has its work while the spares
  // for the runs to come start. They start on a thread of their own, joined
  // when the run ends: a start waits until the new process has been
  // scheduled and has begun its program, which on a busy machine took up to
  // a tenth of a second, and the run's output is read meanwhile. A run
  // whose end a holder takes leaves them to that end, after the answer: a
  // new child's start (its program loaded, its database and workers set
  // up) costs many times a short query's work, and on a busy machine every
  // step of the answer waited for processors behind it.
  if (run.script.empty()) closeFD(in[1]);
  else feed();
  const bool sandboxed = run.sandbox != nullptr;
  const bool sparesAfter = !endLine.empty() && tEndsHolder != nullptr;
  base::Task spares;
  if (!sparesAfter) spares = fillSparesTask(lease, sandboxed);
  const auto deadline = run.timeout > base::Duration::zero()
                            ? std::optional(std::chrono::steady_clock::now() + run.timeout)
                            : std::nullopt;
  std::shared_ptr<WakePipe> wake;
  base::Context::Registration onCancel;
  if (run.cancel) {
    wake = std::make_shared<WakePipe>();
    if (wake->fd[0] >= 0)
      onCancel = run.cancel->OnDone([wake] { (void)!::write(wake->fd[1], "x", 1); });
  }
  bool exited = pidfd < 0;  // without a pidfd the end of the pipes stands for it
  // The end line comes on standard error after standard output has closed,
  // or last on the one stream both share; it is the end of what the run
  // collects, and is taken off it.
  const bool split = err[0] >= 0;
  bool saidEnd = false;
  auto noteEnd = [&] {
    if (endLine.empty() || saidEnd || !run.collected.ends_with(endLine)) return;
    run.collected.resize(run.collected.size() - endLine.size());
    saidEnd = true;
  };
  std::string buf(1 << 16, '\0');
  while ((out[0] >= 0 || err[0] >= 0 || !exited) && !(saidEnd && (!split || out[0] < 0))) {
    pollfd fds[5];
    int n = 0;
    int iIn = -1, iOut = -1, iErr = -1, iPid = -1, iWake = -1;
    if (wake && wake->fd[0] >= 0 && !run.canceled) fds[iWake = n++] = {wake->fd[0], POLLIN, 0};
    if (in[1] >= 0 && written < run.script.size()) fds[iIn = n++] = {in[1], POLLOUT, 0};
    if (out[0] >= 0) fds[iOut = n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0) fds[iErr = n++] = {err[0], POLLIN, 0};
    if (!exited) fds[iPid = n++] = {pidfd, POLLIN, 0};
    int waitMs = -1;
    if (deadline && !run.timedOut) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      waitMs = left <= base::Duration::zero()
                   ? 0
                   : int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    const int r = ::poll(fds, nfds_t(n), waitMs);
    if (r < 0 && errno != EINTR) break;
    if (deadline && !run.timedOut && std::chrono::steady_clock::now() >= *deadline) {
      run.timedOut = true;
      killChild();
    }
    if (r <= 0) continue;
    if (iWake >= 0 && fds[iWake].revents) {
      run.canceled = true;
      killChild();
    }
    if (iIn >= 0 && fds[iIn].revents) {
      if (fds[iIn].revents & (POLLERR | POLLHUP)) closeFD(in[1]);
      else feed();
    }
    for (auto [idx, fd] : {std::pair{iOut, &out[0]}, std::pair{iErr, &err[0]}}) {
      if (idx < 0 || !fds[idx].revents) continue;
      ssize_t got = ::read(*fd, buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        closeFD(*fd);
        continue;
      }
      std::string_view chunk(buf.data(), size_t(got));
      if (fd == &out[0] && run.awaitingProbe) chunk = probed(chunk);
      if (run.out && fd == &out[0]) {
        if (!run.writeErr && !chunk.empty()) {
          if (auto st = (*run.out)(chunk); !st) {
            run.writeErr = st.error();
            killChild();
          }
        }
      } else {
        run.collected.append(chunk);
      }
      noteEnd();
    }
    if (iPid >= 0 && (fds[iPid].revents & POLLIN)) exited = true;
  }
  closeAll();
  onCancel = {};
  if (saidEnd) {
    *status = 0;
    auto end = std::make_unique<EndRunsLater::End>();
    end->spares = std::move(spares);
    if (sparesAfter) end->sparesLater = lease;
    end->sandboxed = sandboxed;
    end->proc = std::move(procHeld);
    end->guard = *guardOut;
    end->deadline = deadline;
    if (run.cancel) end->cancel = *run.cancel;
    EndRunsLater::Hold(std::move(end));
    return base::Ok();
  }
  if (sparesAfter) spares = fillSparesTask(lease, sandboxed);
  spares.Join();

  // Wait for the end without reaping, close the guard, then reap.
  proc.WaitExit();
  (*guardOut)->Close();
  *status = proc.Wait();
  return base::Ok();
}

// The run as both kinds share it: caps, the in-process hand-over, the child
// and the failure texts.
base::Status runDuck(ChildRun& run, const std::vector<std::string>& stmts, std::string_view query,
                     const std::vector<std::string>& post) {
  if (auto st = RefuseDotCommands(query); !st) return st;
  if (!run.sandbox) run.script = duckScript(stmts, query, post);
  int status = 0;
  std::shared_ptr<rssGuard> guard;
  if (auto st = runChild(run, &status, &guard); !st) return base::Failf("duckdb: %v", st.error());
  const bool exitedWell = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (run.probeErr && exitedWell) return base::Fail(run.probeErr);
  if (exitedWell && !run.writeErr) return base::Ok();
  if (guard->Killed()) return base::Fail(guard->err());
  if (run.timedOut) return base::Fail(timeoutErr(run.timeout));
  if (run.canceled) return base::Failf("duckdb: the query was stopped: %w", run.cancel->Err());
  if (run.writeErr) return base::Failf("duckdb: %v\n%s", run.writeErr, run.collected);
  return base::Failf("duckdb: %s\n%s", base::WaitStatusText(status), run.collected);
}

}  // namespace

const base::Error ErrDuckTimedOut = base::Error::New("duckdb: timed out");

base::Error timeoutErr(base::Duration timeout) {
  return base::Error::Wrap(
      base::Sprintf("duckdb: timed out after %s (set QUORL_QUERY_TIMEOUT, in seconds, or 0 for no limit)",
                    base::FormatDuration(timeout)),
      ErrDuckTimedOut);
}

base::Result<std::string> runDuckTimed(const std::string& program, const std::vector<std::string>& stmts,
                                       std::string_view query, bool json, base::Duration timeout) {
  if (program == ":inproc:") {
    if (auto st = RefuseDotCommands(query); !st) return base::Fail(st.error());
    return duckinternal::runInProcTimed(prependThreadCap(stmts), query, json, timeout);
  }
  ChildRun run;
  run.program = program;
  run.json = json;
  run.timeout = timeout;
  if (auto st = runDuck(run, stmts, query, {}); !st) return base::Fail(st.error());
  return std::move(run.collected);
}

base::Status runDuckStream(const std::string& program, const std::vector<std::string>& stmts,
                           std::string_view query, bool json, base::Duration timeout, const Writer& out,
                           const std::vector<std::string>& post, const base::Context* cancel) {
  if (program == ":inproc:") {
    if (auto st = RefuseDotCommands(query); !st) return st;
    return duckinternal::runInProcStream(prependThreadCap(stmts), query, json, timeout, out, post);
  }
  ChildRun run;
  run.program = program;
  run.json = json;
  run.timeout = timeout;
  run.out = &out;
  run.cancel = cancel;
  return runDuck(run, stmts, query, post);
}

namespace {

// The statements of a sandboxed run in one list, for the in-process
// adapter, which has no spares: the caps come with its run.
base::Result<std::vector<std::string>> sandboxedList(const Sandboxed& run, ScratchDir& scratch) {
  if (auto st = MakeScratchDir(scratch); !st) return base::Fail(st.error());
  std::vector<std::string> all{scratch.Path};
  all.insert(all.end(), run.dirs.begin(), run.dirs.end());
  auto stmts = SandboxStmts(all);
  stmts.insert(stmts.end(), run.before.begin(), run.before.end());
  stmts.push_back(run.last(scratch.Path));
  return prependThreadCap(std::move(stmts));
}

}  // namespace

namespace {

// A sandboxed run of either kind: streamed to `out`, or (without one)
// collected into `collected`.
base::Status runSandboxed(const std::string& program, const Sandboxed& sandbox, ScratchDir& scratch, bool json,
                          base::Duration timeout, const Writer* out, std::string* collected) {
  if (program == ":inproc:") {
    auto stmts = sandboxedList(sandbox, scratch);
    if (!stmts) return base::Fail(stmts.error());
    if (out) return duckinternal::runInProcStream(*stmts, "", json, timeout, *out, {});
    auto got = duckinternal::runInProcTimed(*stmts, "", json, timeout);
    if (!got) return base::Fail(got.error());
    *collected = std::move(*got);
    return base::Ok();
  }
  ChildRun run;
  run.program = program;
  run.json = json;
  run.timeout = timeout;
  run.out = out;
  run.sandbox = &sandbox;
  run.scratch = &scratch;
  run.cancel = &sandbox.cancel;
  auto st = runDuck(run, {}, "", {});
  if (st && !out) *collected = std::move(run.collected);
  return st;
}

}  // namespace

base::Status runSandboxedStream(const std::string& program, const Sandboxed& sandbox, ScratchDir& scratch, bool json,
                                base::Duration timeout, const Writer& out) {
  return runSandboxed(program, sandbox, scratch, json, timeout, &out, nullptr);
}

base::Result<std::string> runSandboxedTimed(const std::string& program, const Sandboxed& sandbox, ScratchDir& scratch,
                                            bool json, base::Duration timeout) {
  std::string collected;
  if (auto st = runSandboxed(program, sandbox, scratch, json, timeout, nullptr, &collected); !st)
    return base::Fail(st.error());
  return collected;
}

base::Result<std::vector<nlohmann::json>> duckJSON(const std::string& program,
                                                   const std::vector<std::string>& stmts, std::string_view query) {
  auto out = runDuckTimed(program, stmts, query, true, base::Duration::zero());
  if (!out) return base::Fail(out.error());
  const std::string text = trimmed(lastJSONResult(*out));
  std::vector<nlohmann::json> rows;
  if (text.empty()) return rows;
  auto v = json::Parse(text);
  if (!v) return base::Failf("unexpected DuckDB output: %v", v.error());
  if (!v->is_array()) return base::Failf("unexpected DuckDB output: %s", "not a JSON array");
  for (auto& row : *v) {
    if (!row.is_object()) return base::Failf("unexpected DuckDB output: %s", "a row is not a JSON object");
    rows.push_back(std::move(row));
  }
  return rows;
}

// ------------------------------------------------------------ output, names

std::string lastJSONResult(std::string_view output) {
  // Colour sequences all begin with an escape byte: output without one (a
  // find's many rows, as the program writes them) is cut without a copy
  // and a pass of the pattern over it.
  std::string coloured;
  if (output.find('\x1b') != std::string_view::npos) {
    coloured.assign(output);
    RE2::GlobalReplace(&coloured, Patterns().ansiRe, "");
    output = coloured;
  }
  if (size_t i = output.rfind("\n["); i != std::string_view::npos) return std::string(output.substr(i + 1));
  const size_t first = output.find('[');
  if (first == std::string_view::npos || first == 0) return std::string(output);
  return std::string(output.substr(first));
}

std::string systemTempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

namespace {

std::mutex privMu;
std::string privDir;  // guarded by privMu; made once

void removePrivateDir() {
  std::lock_guard lk(privMu);
  if (privDir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(privDir, ec);
  privDir.clear();
}

std::atomic<uint64_t> tmpSeq{0};

}  // namespace

base::Result<std::string> PrivateTempDir() {
  std::lock_guard lk(privMu);
  if (!privDir.empty()) return privDir;
  std::string tmpl = systemTempDir() + base::Sprintf("/orvantis-%d-XXXXXX", int64_t(::getpid()));
  if (!::mkdtemp(tmpl.data())) return base::Fail(base::SysError("mkdtemp", tmpl, errno));
  privDir = tmpl;  // mkdtemp makes it 0700
  static const bool registered = (std::atexit(removePrivateDir), true);
  (void)registered;
  return privDir;
}

base::Result<std::string> TmpParquet(std::string_view base) {
  auto dir = PrivateTempDir();
  if (!dir) return base::Fail(dir.error());
  const uint64_t n = ++tmpSeq;
  return *dir + "/" + base::Sprintf("orvantis-%s-%d-%d.parquet", base, int64_t(::getpid()), n);
}

}  // namespace quorl::lake
