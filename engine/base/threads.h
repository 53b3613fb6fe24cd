// Names for the engine's threads, so that a dump of the running process can
// say what each of its threads is doing there. A thread names itself once
// it starts; the name lasts until the thread ends or names itself again.
//
// Files: threads.cpp. Every call is safe from any thread.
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

}  // namespace quorl::base
