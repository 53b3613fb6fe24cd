// Names for the engine's threads, so that a dump of the running process can
// say what each of its threads is doing there. A thread names itself once
// it starts; the name lasts until the thread ends or names itself again.
//
// Files: threads.cpp, stacks.cpp. Every call is safe from any thread.
#pragma once

#include <cstdint>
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

}  // namespace quorl::base
