// Names for the engine's threads, so that a dump of the running process can
// say what each of its threads is doing there. A thread names itself once
// it starts; the name lasts until the thread ends or names itself again.
// And the set of threads an owner starts and joins before it goes
// (ThreadSet), so that no thread of the engine outlives what owns it.
//
// Files: threads.cpp, stacks.cpp. Every call is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::base {

// Names the calling thread: the whole name in the process's registry, and
// its first 15 bytes as the kernel's name of the thread (what `top -H` and
// the /proc files show).
void NameThread(std::string_view name);

// One thread of the process as the kernel lists it.
struct ThreadInfo {
  int64_t Tid = 0;
  std::string Name;   // the registry's name, else the kernel's
  std::string State;  // the kernel's state letter and word: "S (sleeping)"
};

// Every thread of this process (from /proc/self/task), by thread id. A
// thread that ends while it is read may be left out; never empty on Linux
// (the caller's own thread is there).
std::vector<ThreadInfo> Threads();

// One thread's stack, innermost call first: each frame's function
// (demangled; "??" where no symbol names it) and the file of its code.
struct StackFrame {
  std::string Function;
  std::string Module;  // the executable's or shared library's path
  uintptr_t Address = 0;
};
struct ThreadStack {
  ThreadInfo Thread;
  std::vector<StackFrame> Frames;  // empty when the thread did not answer
};

// Every thread's stack as it stands now (files: stacks.cpp). Each other
// thread is interrupted by a signal whose handler only walks its own
// stack, and waited for at most 200 ms; one dump runs at a time. Symbols
// come from the executable's own symbol table, then the dynamic ones.
std::vector<ThreadStack> Stacks();

// The threads one owner starts, one at a time and for as long as it lives
// (a server's connections, a store's background work), all joined before
// the owner goes. An owner that counts its threads down and waits for the
// count is not enough: a thread that has lowered the count is still
// running its own end (its thread-local state is freed after), and a
// process that returns from main then has that state counted as leaked.
// A join returns only once the thread is wholly gone.
//
// A thread that has ended is joined by the next Go (or by Join), so a
// long-lived owner holds no more ended threads than ended since its last
// start. Go and Running may be called from any thread, a set's own
// threads included.
class ThreadSet {
 public:
  ThreadSet();
  ~ThreadSet();  // Join()
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs fn on a new thread of the set. Throws std::system_error when no
  // thread can be started, as std::thread does.
  void Go(std::function<void()> fn);
  // Waits until every thread started so far, and any started meanwhile,
  // has ended, and joins them. Called from one of the set's own threads it
  // waits for the others and leaves that one to end on its own.
  void Join();
  // Threads started and not yet ended.
  size_t Running() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The set for threads whose owner cannot join them itself, whose work is
// bounded in time (a dial's losing attempt, cancelled; a punch the peer
// asked for; the end of a thread whose owner waited for its count). It is
// joined as the process ends, after main returns; a thread in it that
// never ended would hold the process's end, so nothing unbounded goes here.
ThreadSet& ProcessThreads();

// Runs `stop` as the process ends (after main returns, latest registered
// first), then joins ProcessThreads: for a pool that lives as long as the
// process to end its threads and join them. Both come before the runtime's
// leak check and before OpenSSL's own end, so no thread is in a check or
// at its own end when either looks. `stop` must not start threads.
void AtProcessEnd(std::function<void()> stop);

}  // namespace quorl::base
