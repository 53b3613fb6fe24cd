// Resident readers: sandboxed DuckDB children kept across runs.
//
// The program runs its script's lines as they arrive and prints each
// result as its statement ends, so one child can serve run after run: a
// run writes its setup statements, its query and a marker query, and reads
// the child's output up to the marker's answer. The marker's text is
// random per run, and every string value in JSON output has its quotes
// escaped, so no row of the query's answer can stand for it. The program
// buffers its output; the ".output" line after the marker makes it flush.
//
// A failing statement ends the program (its error on the output, which
// carries standard error too): the run reports it as a fresh child's run
// would and the child is not kept.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/lake/duck.h"
#include "engine/lake/duckinternal.h"

namespace quorl::lake {

namespace {

// One kept child: its process and pipes, its memory guard (for its whole
// life), and the setup statements it has run, by name.
struct Reader {
  std::string shape;  // the launch it was started under
  duckinternal::Child child;
  std::unique_ptr<rssGuard> guard;
  std::map<std::string, std::string> sent;
  pid_t owner = -1;
};

// Past this many named setups a child's record is cleared (each is sent
// again when next used), so that a long-lived child's record stays small.
constexpr size_t kSetupsRemembered = 256;

// Ends a reader of this process: the guard stops before the child is
// reaped, so that it never signals a process id that has been reused.
void endReader(Reader& rd) {
  if (rd.guard) rd.guard->Close();
  duckinternal::endChild(rd.child);
}

// A reader another process started (this one forked from it): its pipe
// ends go, the process and its guard's watcher (which did not come across
// the fork) are left alone.
void forgetReader(std::unique_ptr<Reader> rd) {
  for (int* fd : {&rd->child.in, &rd->child.out, &rd->child.err})
    if (*fd >= 0) ::close(*fd), *fd = -1;
  rd->child.proc.Forget();
  rd->child.scratch.clear();
  (void)rd->guard.release();  // its thread is not this process's to join
  (void)rd.release();
}

base::Result<std::unique_ptr<Reader>> startReader(const std::string& program, const std::string& shape) {
  ScratchDir scratch;
  if (auto st = MakeScratchDir(scratch); !st) return base::Fail(st.error());
  auto c = duckinternal::startChild(program, true, false);
  if (!c) return base::Fail(c.error());
  auto rd = std::make_unique<Reader>();
  rd->shape = shape;
  rd->child = std::move(*c);
  rd->child.scratch = std::exchange(scratch.Path, {});
  rd->owner = ::getpid();
  base::Child& proc = rd->child.proc;
  rd->guard = guardRSS(rd->child.pid, rssLimitBytes(), [&proc] { proc.SignalGroup(SIGKILL); });
  rd->child.headSent = false;
  return rd;
}

// What one run left: the answer, or how the child ended.
struct Exchange {
  std::string output;     // everything read, up to the marker's answer
  bool answered = false;  // the marker's answer came
  bool sentNothing = true;
};

// Writes `script` and reads until the marker's answer (`mark`, at the
// start of a line) or the end of the child's output.
Exchange exchange(Reader& rd, const std::string& script, const std::string& mark) {
  Exchange x;
  const int in = rd.child.in, out = rd.child.out;
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  bool writing = true;
  std::string buf(1 << 16, '\0');
  size_t searchFrom = 0;
  for (;;) {
    pollfd fds[2];
    int n = 0, iIn = -1;
    if (writing && written < script.size()) fds[iIn = n++] = {in, POLLOUT, 0};
    const int iOut = n;
    fds[n++] = {out, POLLIN, 0};
    const int r = ::poll(fds, nfds_t(n), -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return x;
    if (iIn >= 0 && fds[iIn].revents) {
      const ssize_t w = (fds[iIn].revents & (POLLERR | POLLHUP))
                            ? -1
                            : duckinternal::writeNoSigpipe(in, script.data() + written, script.size() - written);
      if (w > 0) {
        written += size_t(w);
        x.sentNothing = false;
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        writing = false;  // the child has gone: its output says why
      }
    }
    if (!fds[iOut].revents) continue;
    const ssize_t got = ::read(out, buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return x;
    x.output.append(buf.data(), size_t(got));
    for (size_t at = x.output.find(mark, searchFrom); at != std::string::npos; at = x.output.find(mark, at + 1)) {
      if (at != 0 && x.output[at - 1] != '\n') continue;
      if (at + mark.size() > x.output.size()) break;
      x.output.resize(at);
      x.answered = true;
      return x;
    }
    searchFrom = x.output.size() > mark.size() ? x.output.size() - mark.size() : 0;
  }
}

}  // namespace

struct ResidentDuck::Impl {
  std::vector<std::string> dirs;
  size_t keep = 2;
  std::mutex mu;
  std::condition_variable idleCv;
  std::vector<std::unique_ptr<Reader>> idle;
  size_t busy = 0;
  bool closed = false;

  // An idle reader of this process, of the run's launch shape, whose child
  // still runs, or none. One of another shape (a setting of the
  // environment changed since it started) ends.
  std::unique_ptr<Reader> takeIdle(const std::string& shape) {
    std::vector<std::unique_ptr<Reader>> gone;
    std::unique_ptr<Reader> got;
    {
      std::lock_guard lk(mu);
      while (!idle.empty() && !got) {
        std::unique_ptr<Reader> rd = std::move(idle.back());
        idle.pop_back();
        if (rd->owner != ::getpid()) {
          forgetReader(std::move(rd));
          continue;
        }
        if (rd->shape != shape || rd->child.proc.Exited()) gone.push_back(std::move(rd));
        else got = std::move(rd);
      }
    }
    for (auto& rd : gone) endReader(*rd);
    return got;
  }

  void giveBack(std::unique_ptr<Reader> rd) {
    {
      std::lock_guard lk(mu);
      --busy;
      if (rd && !closed && idle.size() < keep) {
        idle.push_back(std::move(rd));
        rd.reset();
      }
    }
    idleCv.notify_all();
    if (rd) endReader(*rd);
  }
};

ResidentDuck::ResidentDuck(std::vector<std::string> dirs, size_t keep) : impl_(std::make_unique<Impl>()) {
  impl_->dirs = std::move(dirs);
  impl_->keep = keep;
}

ResidentDuck::~ResidentDuck() { Close(); }

bool ResidentDuck::Serves(const std::string& program) { return duckinternal::idleProgram(program); }

base::Result<std::string> ResidentDuck::Run(const std::string& program, const std::vector<Setup>& setup,
                                            std::string_view query) {
  if (auto st = RefuseDotCommands(query); !st) return base::Fail(st.error());
  for (const auto& s : setup)
    if (auto st = RefuseDotCommands(s.stmt); !st) return base::Fail(st.error());
  // The children's environment, folder and program file are those of the
  // runs they serve; a program that gets no spares gets no kept child.
  const std::optional<std::string> shape = duckinternal::launchShape(program, true, false);
  if (!shape) {
    std::vector<std::string> stmts;
    for (const auto& s : setup) stmts.push_back(s.stmt);
    return runDuckTimed(program, stmts, query, true, base::Duration::zero());
  }
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.closed) return base::Failf("duckdb: the resident reader is closed");
    ++im.busy;
  }
  // A child that ends while idle has served no part of this run: the run
  // goes to another, once.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Reader> rd = im.takeIdle(*shape);
    if (!rd) {
      auto started = startReader(program, *shape);
      if (!started) {
        im.giveBack(nullptr);
        return base::Failf("duckdb: %v", started.error());
      }
      rd = std::move(*started);
    }
    std::string script;
    // The files a run names are read in place and never change under the
    // same name while a child lives (a store's blobs are named by their
    // content): their footers are kept between runs.
    if (!rd->child.headSent)
      script = "SET parquet_metadata_cache=true;\n" + duckinternal::sandboxHead(rd->child.scratch, im.dirs);
    if (rd->sent.size() > kSetupsRemembered) rd->sent.clear();
    for (const auto& s : setup) {
      auto it = rd->sent.find(s.name);
      if (it == rd->sent.end() || it->second != s.stmt) script += s.stmt + "\n";
    }
    const std::string nonce = base::RandomHex(16);
    script += duckinternal::finalQuery(query) + "\n";
    script += "SELECT '" + nonce + "' AS quorl_end;\n.output\n";
    Exchange x = exchange(*rd, script, "[{\"quorl_end\":\"" + nonce + "\"}]\n");
    if (x.answered) {
      rd->child.headSent = true;
      for (const auto& s : setup) rd->sent[s.name] = s.stmt;
      im.giveBack(std::move(rd));
      return std::move(x.output);
    }
    // The child has ended, or ends now; its end says what happened.
    rd->child.proc.SignalGroup(SIGKILL);
    rd->child.proc.WaitExit();
    rd->guard->Close();
    const bool killed = rd->guard->Killed();
    const base::Error guardErr = killed ? rd->guard->err() : base::Error();
    const int status = rd->child.proc.Wait();
    const bool wasIdle = x.sentNothing && x.output.empty() && rd->child.headSent;
    endReader(*rd);
    if (wasIdle && attempt == 0) continue;
    im.giveBack(nullptr);
    if (killed) return base::Fail(guardErr);
    return base::Failf("duckdb: %s\n%s", base::WaitStatusText(status), x.output);
  }
}

void ResidentDuck::Close() {
  if (!impl_) return;
  Impl& im = *impl_;
  std::vector<std::unique_ptr<Reader>> gone;
  {
    std::unique_lock lk(im.mu);
    im.closed = true;
    im.idleCv.wait(lk, [&] { return im.busy == 0; });
    gone.swap(im.idle);
  }
  for (auto& rd : gone) {
    if (rd->owner != ::getpid()) forgetReader(std::move(rd));
    else endReader(*rd);
  }
}

}  // namespace quorl::lake
