// For the targets over a store kept between inputs: the store grows with
// every input (its page cache, its statements), so every input allocates
// more than it frees within its run, and libFuzzer follows each such input
// with a leak check over the whole heap, which was most of those targets'
// time. LeaksAtEnd turns the per-input check off unless the command line
// asks for it (a flag given there comes after this one and wins); the leak
// check at the process's end still runs.
#pragma once

#include <vector>

namespace fuzzmem {

// Call from LLVMFuzzerInitialize with its arguments.
inline void LeaksAtEnd(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char flag[] = "-detect_leaks=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + (args.empty() ? 0 : 1), flag);
  args.push_back(nullptr);
  *argc = int(args.size()) - 1;
  *argv = args.data();
}

}  // namespace fuzzmem
