// Child processes: the one way this program starts another.
//
// A child gets only what it is handed: its three standard streams as asked
// (the null device, a pipe whose other end the `Child` holds, or a
// descriptor of ours), nothing else of this process's descriptors (a
// listening socket or a file opened without close-on-exec would otherwise
// live on, and stay bound, for as long as the child does), an empty signal
// mask and the default action for every signal (a child that started with
// SIGTERM blocked could not be stopped politely, one with SIGINT ignored
// never raises KeyboardInterrupt), and a process group of its own, so that
// a stop reaches whatever it started.
//
// The `Child` reaps its process itself, and only once it has sent its last
// signal: a pid is never signalled after the system may have handed it to
// someone else. Reaping also ends whatever is left of the child's group, so
// a helper the child left behind does not outlive it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/base.h"

namespace quorl::base {

// What one of the child's standard streams is connected to. Any value of 0
// or more is a descriptor of this process, duplicated into the child (the
// caller keeps its own).
inline constexpr int kChildNull = -1;   // the null device
inline constexpr int kChildPipe = -2;   // a new pipe; the Child holds this process's end
inline constexpr int kChildAsOut = -3;  // standard error only: wherever standard output goes

struct ChildSpec {
  // argv[0] is the program; one without a "/" is looked up on this
  // process's PATH.
  std::vector<std::string> argv;
  // "NAME=value" entries; none: this process's environment.
  std::optional<std::vector<std::string>> env;
  // The working folder; empty: this process's.
  std::string dir;
  int in = kChildNull, out = kChildNull, err = kChildNull;
  // A session of its own instead of only a process group: for a program
  // meant to outlive this one (away from our terminal and group).
  bool session = false;
};

// One started child. Movable, not copyable. Every method may be called from
// any thread, except that the descriptor accessors and Take*/CloseIn belong
// to one owner. Destroying a Child that was neither reaped nor detached
// kills its group and reaps it.
class Child {
 public:
  Child();
  ~Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;

  bool Started() const;
  pid_t Pid() const;

  // This process's ends of the pipes asked for, -1 for the others. They
  // belong to the Child (closed when it is destroyed) until taken.
  int In() const;
  int Out() const;
  int Err() const;
  int TakeIn();
  int TakeOut();
  int TakeErr();
  void CloseIn();
  // Readable once the child has exited (a pidfd), for poll loops; -1 when
  // the system gives none. Open for the Child's life.
  int ExitFD() const;

  // The signal to the child alone, or to its whole group; nothing once
  // reaped. False when nothing was sent.
  bool Signal(int sig);
  bool SignalGroup(int sig);

  // Waits until the child has exited (without reaping it) or `deadline`
  // has passed; true when it has exited. No deadline waits for ever.
  bool WaitExit(std::optional<SteadyTime> deadline = std::nullopt);
  bool Exited();

  // Waits for the child's end, kills what is left of its group, reaps it
  // and answers its wait status. Later calls answer the same status.
  int Wait();
  // SIGTERM to the whole group, up to `grace` for the child to exit, then
  // SIGKILL to the group; reaps and answers the wait status. A zero grace
  // kills at once. Idempotent.
  int Stop(Duration grace);
  // Leaves the child running; a task of its own reaps it when it ends and
  // then calls `ended`, when given (on that task's thread). For a program
  // meant to outlive this one.
  void Detach(std::function<void()> ended = {});
  // Drops the record without touching the process: for a copy that a
  // forked process inherited, whose child it is not.
  void Forget();

  struct State;

 private:
  friend Result<Child> StartChild(const ChildSpec& spec);
  std::unique_ptr<State> s_;
};

// Starts the child. Failure: SysError("start", argv[0], errno) for a pipe,
// a missing program or one that cannot be run (a program that cannot be run
// fails here, not as a later exit).
Result<Child> StartChild(const ChildSpec& spec);

// How a finished child is described: "exit status 1", "signal: killed".
std::string WaitStatusText(int status);

// A run of a program to its end with its output collected.
struct ChildRun {
  std::string output;     // what it wrote, within `keep`
  int status = 0;         // its wait status
  bool timedOut = false;  // the time limit ended it
  bool overflowed = false;  // it wrote more than `keep` bytes
};
struct RunLimits {
  Duration timeout{0};  // 0: none
  size_t keep = 1 << 20;
  // Over `keep`: keep the end of the output instead of its start, or end
  // the program at once.
  enum class Over { KeepHead, KeepTail, Kill } over = Over::KeepHead;
};
// Runs `spec` with standard output (and standard error when `spec` sends
// it there) into one pipe, until the program exits: what a helper it left
// behind writes later is not waited for. Its group is ended on every way
// out. Failure: the start's.
Result<ChildRun> RunChild(ChildSpec spec, const RunLimits& limits);

}  // namespace quorl::base
