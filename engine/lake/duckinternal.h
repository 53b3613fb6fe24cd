// The runner's own mechanism, shared by lake.cpp and duckinproc.cpp; not part
// of the lake's surface.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/child.h"
#include "engine/duckexec/duckexec.h"
#include "engine/lake/duck.h"

namespace quorl::lake::duckinternal {

// The first line of a run's `output` that starts with `head`, without its
// line break (the one the caller looks for among notes on standard error);
// none when no line does.
std::optional<std::string_view> lineStarting(std::string_view output, std::string_view head);

// Runs of the ":inproc:" program name. `stmts` already carry the caps.
base::Result<std::string> runInProcTimed(const std::vector<std::string>& stmts, std::string_view query, bool json,
                                         base::Duration timeout);
base::Status runInProcStream(const std::vector<std::string>& stmts, std::string_view query, bool json,
                             base::Duration timeout, const Writer& out, const std::vector<std::string>& post);

// The in-process watchdog of one query: after `timeout` it marks the run as
// fired and interrupts `db` every 50 ms until Stop. A timeout of 0 or less
// never fires.
class Watchdog {
 public:
  Watchdog(duckexec::DB& db, base::Duration timeout);
  ~Watchdog();
  void Stop();
  bool Fired() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The query as the script carries it: trimmed, trailing ";" removed, one
// ";" added.
std::string finalQuery(std::string_view query);

// ------------------------------------------------------------------- children

// One started program: its process (the leader of its own process group,
// not yet reaped) and this process's ends of its pipes (-1 when closed;
// `err` is -1 when standard error shares the output pipe). All ends are
// close-on-exec.
struct Child {
  base::Child proc;
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  // A sandboxed child's scratch folder (removed with the child unless a run
  // takes it), and whether its sandbox head has been written.
  std::string scratch;
  bool headSent = false;
  // Whether the allow-list (AllowListLine) followed its head, ahead of a run.
  bool allowSent = false;
};

// The program's allow-list line when it has been read already (AllowListFor),
// else none: a spare gets it ahead only when that costs no wait.
std::optional<std::string> allowListIfRead(const std::string& program);

// Starts "<program> :memory: [-json]" with its standard input, output and
// (with splitErr) error on fresh pipes, in its own process group, with the
// default signal mask and SIGPIPE action. Errors: the pipe's, or the start's
// ("start <program>: …").
base::Result<Child> startChild(const std::string& program, bool json, bool splitErr);

// Writes to a child's script pipe without SIGPIPE reaching the process
// (the signal is blocked on this thread for the write and a pending one is
// consumed); the result and errno as write(2) leaves them.
ssize_t writeNoSigpipe(int fd, const char* p, size_t n);

// Kills the child's process group, closes the pipes and reaps it; removes
// its scratch folder.
void endChild(Child& c);

// The first lines of a sandboxed run: the caps and the sandbox over
// `scratch` and `dirs`, each line ended.
std::string sandboxHead(const std::string& scratch, const std::vector<std::string>& dirs);
// Writes the head to a child that has read nothing yet, whole or not at
// all (a head larger than the pipe takes at once is not written); false
// when it was not written.
bool writeHead(Child& c, const std::string& head);

// A child for one run (duckspare.cpp). A program that carries the mark of
// one that does nothing before its script arrives may have spares: children
// started ahead, idle on standard input, kept per launch shape (program
// file, arguments, pipes, environment, working folder, file-creation mask).
// takeChild gives a spare of the run's shape when one is there, or waits
// for one being started when no other run waits for it, else starts a
// child; either way the child serves this one run only. fillSpares then
// starts the spares that the shape's runs in flight call for (at most two
// per shape, four in all, the oldest of other shapes ended first); endRun
// closes the lease when the run is over. May be called from any thread.
//
// A sandboxed run (`sandbox`: the folders beyond its scratch folder) is a
// shape of its own, and its spares are started with a scratch folder each
// and the sandbox head written; a child started for it on demand gets
// neither (headSent false, no scratch folder).
struct RunLease {
  std::string shape;  // empty: this program gets no spares
  std::string program;
  bool json = false, splitErr = false;
  std::optional<std::vector<std::string>> sandbox;
  size_t want = 0;  // spares of the shape wanted after this take
};
base::Result<Child> takeChild(const std::string& program, bool json, bool splitErr, RunLease* lease,
                              const std::vector<std::string>* sandbox = nullptr);
void fillSpares(const RunLease& lease);
void endRun(const RunLease& lease);

// Tests only: `hook` is called on the starting thread with each spare's
// pid once its process runs (its head written), before it joins the pool;
// when it answers false the spare is ended as a start that failed. An
// empty hook calls nothing. And the runs now waiting in takeChild for a
// spare of their shape that is being started.
void setSpareStartedHook(std::function<bool(pid_t)> hook);
size_t sparesAwaited();

// Whether the program file carries kIdleMark: it runs its script's lines
// as they arrive and does nothing before the first (duckspare.cpp).
bool idleProgram(const std::string& program);
// Whether the program file carries kEndMark: it takes ".end-mark MARK" and,
// once a run has gone well and left everything in place, closes its
// standard output and writes MARK and a line break to standard error as
// the last bytes it writes, before its teardown (duckspare.cpp).
bool saysEnd(const std::string& program);
// The launch shape a spare of this run would be kept under (program file,
// arguments, pipes, environment, working folder, mask); none for a program
// that gets no spares. A child started under one shape behaves as a fresh
// start only for runs of the same shape.
std::optional<std::string> launchShape(const std::string& program, bool json, bool splitErr);

// Has ReapDuckSpares run at exit (once registered, it stays).
void reapAtExit();
// Kills and reaps the children the standing reaper holds, and joins its
// thread (lake.cpp; ReapDuckSpares calls it).
void endRunsAside();

// The scratch folders handed to RemoveScratchLater, removed now (those of
// this process only). A sandboxed run calls it once its program has its
// script; ReapDuckSpares calls it too.
void removeDoneFolders();

// The text a program carries to say that it does nothing before its script
// arrives (tools/duckdb holds it).
extern const std::string_view kIdleMark;
// The text a program carries to say that it says a run's end (saysEnd).
extern const std::string_view kEndMark;

}  // namespace quorl::lake::duckinternal
