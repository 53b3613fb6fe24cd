// How many processors this process may run on. Apart from base.h so that
// the few worker pools that ask need not rebuild with everything else.
#pragma once

#include <cstddef>
#include <functional>

namespace quorl::base {

// The processors this process may run on: its affinity mask (what taskset
// or a container leaves it), else the processors online; at least 1. Worker
// pools size themselves by it, never by the machine's whole count.
int Processors();

// Runs fn(0) … fn(n-1) on up to `threads` threads, the caller's included,
// each taking the next run of indices as it finishes one (about eight runs
// per thread); returns when all are done.
// Falls back to fewer threads when the system refuses to start one.
void ParallelFor(size_t n, size_t threads, const std::function<void(size_t)>& fn);

}  // namespace quorl::base
