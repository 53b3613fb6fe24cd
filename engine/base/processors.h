// How many processors this process may run on. Apart from base.h so that
// the few worker pools that ask need not rebuild with everything else.
#pragma once

namespace quorl::base {

// The processors this process may run on: its affinity mask (what taskset
// or a container leaves it), else the processors online; at least 1. Worker
// pools size themselves by it, never by the machine's whole count.
int Processors();

}  // namespace quorl::base
