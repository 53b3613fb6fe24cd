// The notebook kernel table: kernel starts, ordered runs, time limits,
// interrupts, restarts, the reaper and the reports.
#include "engine/ui/notebooks/kernels.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "engine/base/threads.h"
#include "engine/pyhost/pyhost.h"
#include "engine/pyprelude/pyprelude.h"
#include "engine/ui/internal.h"

namespace quorl::ui {

namespace b = quorl::base;
using namespace std::chrono_literals;

namespace {

std::string trimmed(std::string v) { return TrimSpace(v); }

// A positive whole number of seconds or a positive duration text.
b::Duration envSpan(const char* name, b::Duration def) {
  // Unset and blank values both read as the default, so an empty variable never turns into a zero
  // span.
  const std::string v = trimmed(b::EnvString(name));
  if (v.empty()) return def;
  // Nine digits at most keep the number far inside the range of the seconds conversion: "90" gives
  // 90 s and "0" gives the default. Anything else goes to the duration parser, and what that
  // refuses, or reads as zero or less, is the default too.
  if (v.size() <= 9 && v.find_first_not_of("0123456789") == std::string::npos) {
    const long long secs = std::atoll(v.c_str());
    return secs > 0 ? b::Duration(std::chrono::seconds(secs)) : def;
  }
  auto d = b::ParseDuration(v);
  return d && *d > b::Duration::zero() ? *d : def;
}

int64_t unixMs(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Bounds the wait in startProcess for a new kernel's first mark.
constexpr auto kStartLimit = 120s;
// Counted from a run's end, not its start. Old runs are dropped only when startRun adds a new one,
// so Output may still find one that is past this age.
constexpr auto kRunsKept = 10min;

}  // namespace

// Unlike the spans below, "0" is taken as it stands and makes kernelFor refuse every new kernel.
// Text with a sign, a letter or more than nine digits gives 4.
int64_t KernelMax() {
  const std::string v = trimmed(b::EnvString("QUORL_KERNEL_MAX"));
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return 4;
  return std::atoll(v.c_str());
}
b::Duration KernelIdle() { return envSpan("QUORL_KERNEL_IDLE", 30min); }
b::Duration KernelGrace() { return envSpan("QUORL_KERNEL_GRACE", 5s); }

// A signal closes for good: a second Close changes nothing, and a wait that begins after it
// returns at once.
void Signal::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}
bool Signal::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}
void Signal::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
}
// True when the signal closed within `d`, false when the time ran out first.
bool Signal::WaitFor(b::Duration d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return closed_; });
}

// ------------------------------------------------------------------ state

struct KernelRun {
  int64_t id = 0;
  std::string notebook;
  Signal done;
  // When the run was asked for, not when its turn came, so the elapsed time Output reports
  // includes the time spent queued.
  WallTime started;
  std::mutex mu;  // guards the fields below
  // Goes "queued", "running", "done"; a run whose kernel has exited before its turn goes from
  // "queued" straight to "done".
  std::string state = "queued";
  json::Value result;
  // Set by Interrupt or by the time limit in execRun and never cleared; it keeps Interrupt from
  // signalling the same run twice.
  bool stopping = false;
  // Why the console killed the kernel under this run. It is written before the kill, since execRun
  // reads it as soon as it sees the exit, and it replaces the general text about a dead kernel.
  std::string killed;
  WallTime finished;
};

struct Kernel {
  std::string notebook;
  std::string name;  // under the table lock
  // Set once under the table lock when the start succeeded; a kernel
  // without a process is still starting and only holds its slot.
  std::unique_ptr<pyhost::Proc> proc;
  Signal ready;  // closed when the start ended either way
  int pid = 0;
  WallTime started;

  std::mutex mu;  // guards the fields below
  // The turn of the run queued last, null before the first. A new run waits for it and puts its
  // own turn here.
  std::shared_ptr<Signal> tail;
  WallTime lastUsed;
  bool busy = false;
  int64_t runs = 0;
  std::shared_ptr<KernelRun> current;
  // Runs still waiting for their turn; the running one is not counted.
  int64_t queued = 0;
  // JSON text from the last finished cell that reported it, empty until then; Vars answers from it
  // without asking the process.
  std::string vars;
  WallTime varsAt;
};

// Locks nest in the order table, kernel, run, as List takes them; taking them the other way round
// can deadlock. tasksMu may be taken under the table lock, because kernelFor starts the reaper
// there.
struct KernelTable::Impl {
  KernelHooks hooks;

  std::mutex mu;  // the table lock: guards the fields below and every kernel's name
  std::map<std::string, std::shared_ptr<Kernel>> m;
  bool reaper = false;
  int64_t seq = 0;
  std::map<int64_t, std::shared_ptr<KernelRun>> runs;
  bool stopped = false;
  std::condition_variable stopCv;

  // Tasks of the table (runs, watchdogs, the reaper), counted so that
  // StopAll can wait for them, and their threads, which it then joins (a
  // finished one is joined by the next start).
  std::mutex tasksMu;
  std::condition_variable tasksCv;
  int tasks = 0;
  b::ThreadSet threads;

  WallTime now() const { return hooks.Now ? hooks.Now() : std::chrono::system_clock::now(); }

  // The count goes up before the thread exists, so that StopAll cannot see zero while a task is
  // about to start. It goes down as the task's last step, under the lock that StopAll's wait
  // checks it with.
  void go(std::function<void()> fn) {
    {
      std::lock_guard lk(tasksMu);
      ++tasks;
    }
    threads.Go([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(tasksMu);
      if (--tasks == 0) tasksCv.notify_all();
    });
  }

  b::Status interrupt(pyhost::Proc& p) { return hooks.Interrupt ? hooks.Interrupt(p) : p.Interrupt(); }

  // ------------------------------------------------------------ start

  b::Result<std::unique_ptr<pyhost::Proc>> startProcess() {
    const std::string nonce = pyhost::Nonce();
    const std::string program = pyprelude::BuildKernelProgram(hooks.APIBase ? hooks.APIBase() : "", nonce);
    std::vector<std::string> env = pyhost::CellEnv();
    // TensorFlow otherwise reserves nearly all of a GPU's memory at its first use, which would
    // leave other kernels on that GPU without any.
    env.push_back("TF_FORCE_GPU_ALLOW_GROWTH=true");
    auto p = pyhost::StartProc(program, nonce, env);
    if (!p) return b::Unexpected(p.error());
    auto [ctx, cancel] = b::Context::WithTimeout(b::Context::Background(), kStartLimit);
    // An empty `why` means the mark arrived; otherwise it says what ended the wait and goes into
    // the error with whatever the process wrote to stderr.
    auto [mark, why] = (*p)->WaitMark((*p)->Stdout, ctx);
    cancel();
    if (!why.empty()) {
      (*p)->Kill();
      std::string err = trimmed((*p)->Stderr.Take());
      return b::Failf("the kernel did not start (%s): %s", why, err.empty() ? "no output" : err);
    }
    (*p)->Stdout.Take();
    (*p)->Stderr.Take();
    // Text printed during the start has been taken and dropped by now, so the first cell's reply
    // holds only its own output.
    return std::move(*p);
  }

  // The notebook's live kernel, started when there is none.
  b::Result<std::shared_ptr<Kernel>> kernelFor(const std::string& notebook, const std::string& name) {
    std::unique_lock lk(mu);
    // Each pass looks at the table afresh, because the lock is released while waiting for another
    // request's start and anything may have changed by then.
    for (;;) {
      if (stopped) return b::Failf("the console is shutting down");
      auto it = m.find(notebook);
      if (it != m.end()) {
        std::shared_ptr<Kernel> k = it->second;
        if (!k->proc) {
          // Another request is starting this notebook's kernel: wait for it.
          lk.unlock();
          k->ready.Wait();
          lk.lock();
          continue;
        }
        // A process that has exited is not handed out: its entry is erased below, before the
        // count, so that its slot is free for the replacement.
        if (!k->proc->Exited()) {
          if (!name.empty()) k->name = name;
          return k;
        }
        m.erase(it);
      }
      const int64_t max = KernelMax();
      // Kernels still starting count as well. With the default of 4 and four entries held, a fifth
      // notebook is refused, while a notebook with a live kernel has already returned above.
      if (static_cast<int64_t>(m.size()) >= max) {
        std::vector<std::string> names;
        for (const auto& [nb, k] : m) names.push_back(k->name.empty() ? nb : k->name);
        std::sort(names.begin(), names.end());
        std::string joined;
        for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
        return b::Failf(
            "this node runs at most %d kernels (QUORL_KERNEL_MAX) and all are held: %s. Shut one down from its "
            "notebook, or wait for the idle limit",
            max, joined);
      }
      auto k = std::make_shared<Kernel>();
      k->notebook = notebook;
      k->name = name;
      // The entry goes in without a process before the lock is released. It holds the slot, and a
      // second request for the same notebook finds it and waits on `ready` instead of starting
      // another process.
      m[notebook] = k;
      lk.unlock();
      // Run without the table lock, since a start may take up to kStartLimit and would hold up
      // every other notebook.
      auto p = startProcess();
      lk.lock();
      if (!p || stopped) {
        auto cur = m.find(notebook);
        // StopAll may have emptied the table meanwhile, so only this start's own entry is erased.
        if (cur != m.end() && cur->second == k) m.erase(cur);
        // Closed after the erase: a waiter that wakes finds no entry and tries a start of its own,
        // or sees that the table has stopped.
        k->ready.Close();
        // The process came up during a shutdown. StopAll skipped this entry because it had no
        // process yet, so it has to be killed here.
        if (p) {
          lk.unlock();
          (*p)->Kill();
          return b::Failf("the console is shutting down");
        }
        return b::Unexpected(p.error());
      }
      k->pid = (*p)->Pid();
      k->started = now();
      {
        std::lock_guard kl(k->mu);
        k->lastUsed = k->started;
      }
      // From here the other methods treat the kernel as started, which is why its pid and times
      // are filled in first, under the same hold of the table lock.
      k->proc = std::move(*p);
      k->ready.Close();
      // The first successful start launches the one reaper, which then runs until the table stops.
      if (!reaper) {
        reaper = true;
        go([this] { reapLoop(); });
      }
      return k;
    }
  }

  // Needs a kernel that has its process. The table may already hold a newer kernel for the
  // notebook, after a Restart for instance, so the entry is erased only if it is this one. The
  // kill comes after the lock is released, and two callers may reach it for the same kernel.
  void dropKernel(const std::shared_ptr<Kernel>& k) {
    {
      std::lock_guard lk(mu);
      auto it = m.find(k->notebook);
      if (it != m.end() && it->second == k) m.erase(it);
    }
    k->proc->Kill();
  }

  // ------------------------------------------------------------- runs

  static json::Value kernelInfo(Kernel& k) {
    std::lock_guard kl(k.mu);
    // The run being reported is not yet in `runs`, since endRun adds it after the reply is built:
    // with two runs finished before it, the third reports 3.
    return json::Value{{"pid", k.pid}, {"runs", k.runs + 1}, {"started", unixMs(k.started)}};
  }

  void endRun(Kernel& k) {
    std::lock_guard kl(k.mu);
    k.busy = false;
    // The idle limit counts from the end of a cell, so a long cell does not use it up.
    k.lastUsed = now();
    k.current.reset();
    ++k.runs;
  }

  json::Value execRun(const std::shared_ptr<Kernel>& kp, const std::shared_ptr<KernelRun>& run,
                      const std::string& source, b::Duration timeout) {
    Kernel& k = *kp;
    pyhost::Proc& p = *k.proc;
    {
      std::lock_guard kl(k.mu);
      // Lowered before the exit check, because a run that finds its kernel gone has left the queue
      // too.
      --k.queued;
    }
    // Returns before `ending` exists, so a cell that never ran is not counted in `runs`. Cells
    // queued behind a killed or restarted kernel end here.
    if (p.Exited()) return json::Value{{"error", "the kernel was shut down while this cell waited; run it again"}};
    {
      std::lock_guard rl(run->mu);
      run->state = "running";
    }
    {
      std::lock_guard kl(k.mu);
      k.busy = true;
      k.lastUsed = now();
      k.current = run;
    }
    // Every return below passes through endRun. That happens before the caller closes this run's
    // turn, so it cannot clear the busy mark or current run of the next cell.
    struct Ending {
      Impl& t;
      Kernel& k;
      ~Ending() { t.endRun(k); }
    } ending{*this, k};

    json::Ordered req;
    req["id"] = run->id;
    req["op"] = "run";
    req["source"] = source;
    auto text = json::Write(req);
    // The line break ends the request; JSON escapes those inside the source, so they cannot end it
    // early.
    b::Status wrote = text ? p.Write(*text + "\n") : b::Status(b::Unexpected(text.error()));
    if (!wrote) {
      dropKernel(kp);
      return json::Value{{"error", "the kernel is gone (" + wrote.error().Message() +
                                       "); run the cell again to start a new one"}};
    }

    std::string note, mark, why;
    bool gotErr = false;
    // A mark already seen is not waited for again after an interrupt.
    auto waitBoth = [&](b::Duration d) {
      // One context covers both streams, so the two waits together take at most `d`, not `d` each.
      auto [ctx, cancel] = b::Context::WithTimeout(b::Context::Background(), d);
      why.clear();
      if (!gotErr) {
        // A run has ended only when both streams have shown their mark. Stderr is waited for
        // first, and stdout is looked at only once stderr is through.
        auto [errMark, errWhy] = p.WaitMark(p.Stderr, ctx);
        gotErr = errWhy.empty();
        why = errWhy;
      }
      if (why.empty()) std::tie(mark, why) = p.WaitMark(p.Stdout, ctx);
      cancel();
    };
    // The limit starts here, after the request was written, so time spent queued does not count.
    // With a limit of 20 s and the default grace of 5 s, a cell that ignores the interrupt is
    // killed after about 25 s.
    waitBoth(timeout);
    if (why == pyhost::WhyTimeout) {
      {
        std::lock_guard rl(run->mu);
        run->stopping = true;
      }
      const b::Duration grace = KernelGrace();
      // If the interrupt cannot be sent, `why` still says time-out and the kernel is killed below
      // without a grace period.
      if (interrupt(p)) waitBoth(grace);
      if (why.empty()) {
        note = b::Sprintf("\n[timed out after %s (QUORL_PYTHON_TIMEOUT): the cell was interrupted; the kernel and "
                          "its state are kept]",
                          b::FormatDuration(timeout));
      } else if (why == pyhost::WhyTimeout) {
        // Killed before its output is taken, so that the reply has what the cell printed up to its
        // end.
        dropKernel(kp);
        std::string out = p.Stdout.Take();
        std::string err = p.Stderr.Take() +
                          b::Sprintf("\n[timed out after %s and did not stop within %s of the interrupt; the kernel "
                                     "was killed and its state is gone]",
                                     b::FormatDuration(timeout), b::FormatDuration(grace));
        return json::Value{{"stdout", out}, {"stderr", err}, {"code", -1}, {"kernel", nullptr}};
      }
    }
    // Reached when the process ended by itself or was killed from outside, during the first wait
    // or during the grace period.
    if (why == pyhost::WhyExit) {
      dropKernel(kp);
      std::string killed;
      {
        std::lock_guard rl(run->mu);
        killed = run->killed;
      }
      const int code = p.ExitCode();
      std::string out = p.Stdout.Take();
      std::string err = p.Stderr.Take();
      err += killed.empty()
                 ? b::Sprintf("\n[the kernel died (exit %d); its state is gone. The next cell starts a new one]", code)
                 : "\n[" + killed + "]";
      return json::Value{{"stdout", out}, {"stderr", err}, {"code", code}, {"kernel", nullptr}};
    }

    // A mark that does not parse, or has no whole number as its code, leaves 0 here; without
    // "vars" the kernel keeps the earlier list.
    int64_t code = 0;
    if (auto v = json::Parse(mark); v && v->is_object()) {
      if (auto c = v->find("code"); c != v->end() && c->is_number_integer()) code = c->get<int64_t>();
      if (auto vars = v->find("vars"); vars != v->end()) {
        auto raw = json::Write(*vars);
        std::lock_guard kl(k.mu);
        k.vars = raw ? *raw : "[]";
        k.varsAt = now();
      }
    }
    bool stopping;
    {
      std::lock_guard rl(run->mu);
      stopping = run->stopping;
    }
    // The empty check keeps the time-out's note from being followed by a second one, and a cell
    // that ended with another code in spite of the interrupt gets no note.
    if (stopping && note.empty() && code == 130) note = "\n[interrupted; the kernel and its state are kept]";
    std::string out = p.Stdout.Take();
    std::string err = p.Stderr.Take() + note;
    return json::Value{{"stdout", out}, {"stderr", err}, {"code", code}, {"kernel", kernelInfo(k)}};
  }

  // Returns once the run is queued, though it blocks while the notebook's kernel starts. The only
  // error comes from kernelFor; later failures are part of the run's result.
  std::variant<std::shared_ptr<KernelRun>, json::Value> startRun(const std::string& notebook, const std::string& name,
                                                                 const std::string& source, b::Duration timeout) {
    auto k = kernelFor(notebook, name);
    if (!k) return json::Value{{"error", k.error().Message()}};
    auto run = std::make_shared<KernelRun>();
    run->notebook = notebook;
    run->started = now();
    {
      std::lock_guard lk(mu);
      run->id = ++seq;
      // Only finished runs are dropped, so one that is queued or running stays findable however
      // long it takes.
      const WallTime cut = now() - kRunsKept;
      for (auto it = runs.begin(); it != runs.end();) {
        bool old;
        {
          std::lock_guard rl(it->second->mu);
          old = it->second->state == "done" && it->second->finished < cut;
        }
        it = old ? runs.erase(it) : std::next(it);
      }
      runs[run->id] = run;
    }
    auto turn = std::make_shared<Signal>();
    std::shared_ptr<Signal> before;
    {
      std::lock_guard kl((*k)->mu);
      ++(*k)->queued;
      // Taking the last turn and leaving its own is one step under the kernel's lock, which puts
      // the runs in a chain: A waits for nothing, B for A's turn, C for B's. This fixes the order,
      // not the ids, which are given earlier under another lock.
      before = std::exchange((*k)->tail, turn);
    }
    // The task holds the kernel and the run, so both outlive their removal from the table.
    go([this, kp = *k, run, turn, before, source, timeout] {
      if (before) before->Wait();
      json::Value result = execRun(kp, run, source, timeout);
      // Closed whatever the result, or the next cell would wait for good, and before the output is
      // finished, so that cell need not wait for that work.
      turn->Close();
      pyprelude::FinishPythonOut(result);
      {
        std::lock_guard rl(run->mu);
        run->result = std::move(result);
        run->state = "done";
        run->finished = now();
      }
      // Closed last: whoever waits on `done` reads the result right after.
      run->done.Close();
    });
    return run;
  }

  // ----------------------------------------------------------- reaper

  void reapLoop() {
    for (;;) {
      // Worked out anew each round: a limit of 2 min is checked every 30 s, while the default of
      // 30 min would give 7.5 min and is cut to 60 s.
      const b::Duration pause = std::min<b::Duration>(KernelIdle() / 4, 60s);
      {
        std::unique_lock lk(mu);
        // A stop ends this wait at once, so StopAll is not held up for the rest of the pause.
        if (stopCv.wait_for(lk, pause, [&] { return stopped; })) return;
      }
      reap();
    }
  }

  int reap() {
    const b::Duration idle = KernelIdle();
    std::vector<std::shared_ptr<Kernel>> gone;
    {
      std::lock_guard lk(mu);
      const WallTime t = now();
      for (auto it = m.begin(); it != m.end();) {
        Kernel& k = *it->second;
        bool old = false;
        // A kernel without a process is still starting and is left alone.
        if (k.proc) {
          std::lock_guard kl(k.mu);
          old = !k.busy && t - k.lastUsed > idle;
        }
        if (old) {
          // Taken out under the lock and killed after it: a request arriving meanwhile starts a
          // new kernel instead of getting one about to die.
          gone.push_back(it->second);
          it = m.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& k : gone) {
      k->proc->Kill();
      if (hooks.Log) hooks.Log("kernel: reaped %q after %s idle", k->name, b::FormatDuration(idle));
    }
    return static_cast<int>(gone.size());
  }
};

// ------------------------------------------------------------- the table

KernelTable::KernelTable(KernelHooks hooks) : impl_(std::make_unique<Impl>()) { impl_->hooks = std::move(hooks); }

// Harmless after an earlier StopAll, which leaves the table empty and its tasks ended.
KernelTable::~KernelTable() { StopAll(); }

std::variant<int64_t, json::Value> KernelTable::StartRun(const std::string& notebook, const std::string& name,
                                                         const std::string& source, b::Duration timeout) {
  auto r = impl_->startRun(notebook, name, source, timeout);
  if (auto* err = std::get_if<json::Value>(&r)) return std::move(*err);
  return std::get<std::shared_ptr<KernelRun>>(r)->id;
}

json::Value KernelTable::RunInKernel(const std::string& notebook, const std::string& name, const std::string& source,
                                     b::Duration timeout) {
  auto r = impl_->startRun(notebook, name, source, timeout);
  if (auto* err = std::get_if<json::Value>(&r)) return std::move(*err);
  auto run = std::get<std::shared_ptr<KernelRun>>(r);
  // Covers the wait for the cells queued ahead as well as the run itself.
  run->done.Wait();
  std::lock_guard rl(run->mu);
  return run->result;
}

std::string KernelTable::Interrupt(const std::string& notebook) {
  Impl& t = *impl_;
  std::shared_ptr<Kernel> k;
  {
    std::lock_guard lk(t.mu);
    auto it = t.m.find(notebook);
    // A kernel that is still starting counts as none, since there is no process to interrupt.
    if (it == t.m.end() || !it->second->proc) return "none";
    k = it->second;
  }
  std::shared_ptr<KernelRun> run;
  {
    std::lock_guard kl(k->mu);
    run = k->current;
  }
  if (!run) return "idle";
  {
    std::lock_guard rl(run->mu);
    if (run->stopping) return "interrupting";
    // Set before the interrupt is sent, so that execRun sees it however soon the cell ends.
    run->stopping = true;
  }
  const b::Duration grace = KernelGrace();
  if (!t.interrupt(*k->proc)) {
    {
      std::lock_guard rl(run->mu);
      run->killed = "this platform cannot interrupt a cell; the kernel was stopped and its state is gone";
    }
    t.dropKernel(k);
    return "interrupting";
  }
  // The grace period is watched from a task, so the caller has its answer at once. A run that ends
  // in time keeps its kernel.
  t.go([&t, k, run, grace] {
    if (run->done.WaitFor(grace)) return;
    {
      std::lock_guard rl(run->mu);
      run->killed = b::Sprintf(
          "the cell did not stop within %s of the interrupt (it is likely inside a C extension); the kernel was "
          "killed and its state is gone",
          b::FormatDuration(grace));
    }
    t.dropKernel(k);
  });
  return "interrupting";
}

// Only takes the old kernel away; the next run starts a new one. False when there is none or it is
// still starting.
bool KernelTable::Restart(const std::string& notebook) {
  Impl& t = *impl_;
  std::shared_ptr<Kernel> k;
  {
    std::lock_guard lk(t.mu);
    auto it = t.m.find(notebook);
    if (it == t.m.end() || !it->second->proc) return false;
    k = it->second;
    // Erased before the kill, so that a cell sent meanwhile gets a new kernel and not the dying
    // one.
    t.m.erase(it);
  }
  k->proc->Kill();
  return true;
}

json::Value KernelTable::Output(int64_t id, int64_t outFrom, int64_t errFrom) {
  Impl& t = *impl_;
  std::shared_ptr<KernelRun> run;
  std::shared_ptr<Kernel> k;
  {
    std::lock_guard lk(t.mu);
    auto it = t.runs.find(id);
    if (it != t.runs.end()) {
      run = it->second;
      // This is the kernel the notebook has now, perhaps a later one than the run used; the check
      // of `current` below keeps another run's output from being shown as this one's.
      if (auto kt = t.m.find(run->notebook); kt != t.m.end() && kt->second->proc) k = kt->second;
    }
  }
  if (!run) return json::Value{{"error", "no such run (it finished more than ten minutes ago, or the node restarted)"}};
  bool current = false;
  if (k) {
    std::lock_guard kl(k->mu);
    current = k->current == run;
  }
  std::lock_guard rl(run->mu);
  json::Value out{{"run", id},
                  {"state", run->state},
                  {"elapsedMs", std::chrono::duration_cast<std::chrono::milliseconds>(t.now() - run->started).count()}};
  if (run->state == "done") {
    out["result"] = run->result;
  } else if (run->state == "running" && current) {
    auto [o, oEnd] = k->proc->Stdout.Peek(outFrom);
    auto [e, eEnd] = k->proc->Stderr.Peek(errFrom);
    out["stdout"] = o;
    out["out"] = oEnd;
    out["stderr"] = e;
    out["err"] = eEnd;
  }
  return out;
}

json::Value KernelTable::Vars(const std::string& notebook) {
  Impl& t = *impl_;
  std::shared_ptr<Kernel> k;
  {
    std::lock_guard lk(t.mu);
    auto it = t.m.find(notebook);
    if (it != t.m.end() && it->second->proc) k = it->second;
  }
  if (!k) return json::Value{{"kernel", false}, {"vars", json::Value::array()}};
  std::lock_guard kl(k->mu);
  json::Value out{{"kernel", true}, {"busy", k->busy}, {"vars", json::Value::array()}};
  // Until a cell has reported its variables, the list stays empty and "at" is left out.
  if (!k->vars.empty()) {
    if (auto v = json::Parse(k->vars)) out["vars"] = *v;
    out["at"] = unixMs(k->varsAt);
  }
  return out;
}

json::Value KernelTable::List() {
  Impl& t = *impl_;
  std::vector<std::shared_ptr<Kernel>> ks;
  std::vector<json::Value> rows;
  {
    std::lock_guard lk(t.mu);
    for (const auto& [nb, k] : t.m) {
      if (!k->proc) continue;
      ks.push_back(k);
      std::shared_ptr<KernelRun> cur;
      json::Value row{{"notebook", nb}, {"name", k->name}, {"pid", k->pid}, {"started", unixMs(k->started)}};
      {
        std::lock_guard kl(k->mu);
        row["runs"] = k->runs;
        row["queued"] = k->queued;
        row["lastUsed"] = unixMs(k->lastUsed);
        row["state"] = k->busy ? "busy" : "idle";
        cur = k->current;
        if (cur) {
          std::lock_guard rl(cur->mu);
          // Replaces "busy" while a stop has been asked for and the cell has not yet ended.
          if (cur->stopping) row["state"] = "interrupting";
        }
      }
      rows.push_back(std::move(row));
    }
  }
  json::Value out = json::Value::array();
  if (rows.empty()) return out;
  // The GPU query may take seconds: outside the table lock, once.
  const std::map<int, int64_t> gpu = t.hooks.GPUMemory ? t.hooks.GPUMemory() : pyhost::GPUMemoryByPid();
  for (auto& row : rows) {
    const int pid = row["pid"].get<int>();
    row["rssBytes"] = pyhost::RSSOfPid(pid);
    auto g = gpu.find(pid);
    // A process the GPU query does not list shows 0.
    row["gpuMemMB"] = g == gpu.end() ? 0 : g->second;
  }
  // Oldest first; kernels started in the same millisecond keep the table's order by notebook.
  std::stable_sort(rows.begin(), rows.end(), [](const json::Value& a, const json::Value& b) {
    return a["started"].get<int64_t>() < b["started"].get<int64_t>();
  });
  for (auto& row : rows) out.push_back(std::move(row));
  return out;
}

int KernelTable::ReapOnce() { return impl_->reap(); }

void KernelTable::StopAll() {
  Impl& t = *impl_;
  std::vector<std::shared_ptr<Kernel>> all;
  {
    std::lock_guard lk(t.mu);
    // Set under the table lock, so kernelFor either sees it and refuses or has its kernel in the
    // table already. One still starting is killed by kernelFor when its start returns.
    t.stopped = true;
    t.stopCv.notify_all();
    for (auto& [nb, k] : t.m)
      if (k->proc) all.push_back(k);
    t.m.clear();
  }
  // The kills have to come before the wait: they end the running cells, and the queued ones then
  // find their process gone, which lets the task count reach zero.
  for (auto& k : all) k->proc->Kill();
  std::unique_lock lk(t.tasksMu);
  t.tasksCv.wait(lk, [&] { return t.tasks == 0; });
  lk.unlock();
  t.threads.Join();
}

// ------------------------------------------------------------ the server

std::shared_ptr<KernelTable> Kernels(Server& s) {
  NotebooksState& st = *s.State().notebooks;
  std::lock_guard lk(st.kernelsMu);
  if (!st.kernels) {
    KernelHooks h;
    // Called at each kernel start, not here, so a kernel gets the address that holds at that time.
    h.APIBase = [&s] { return s.APIBase(); };
    h.Log = b::Log([&s](std::string_view line) {
      if (s.Log) s.Log("%s", line);
    });
    st.kernels = std::make_shared<KernelTable>(std::move(h));
  }
  return st.kernels;
}

void StopKernels(Server& s) {
  NotebooksState& st = *s.State().notebooks;
  std::shared_ptr<KernelTable> k;
  {
    std::lock_guard lk(st.kernelsMu);
    // The table is kept after the stop, so a later run is answered with the shutdown error instead
    // of getting a fresh table. The lock is released before StopAll, which may wait for cells to
    // end.
    k = st.kernels;
  }
  if (k) k->StopAll();
}

}  // namespace quorl::ui
