// Dials of the sync layer answered by an in-memory connection, for the fuzz
// targets of the clients that dial (sync, fetch): every dial is a race the
// connection in `*next` wins at once as "QUIC", and nothing punches.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>

#include "engine/base/threads.h"
#include "engine/sync/sync.h"
#include "fuzz/mem_conn.h"

namespace fuzzmem {

inline void DialsGoTo(std::shared_ptr<Conn>* next) {
  quorl::sync::Transport t;
  t.QuicDial = [next](const quorl::base::Context&, const std::string&) -> quorl::base::Result<quorl::stream::ConnPtr> {
    return quorl::stream::ConnPtr(*next);
  };
  t.QuicHeadStart = std::chrono::hours(1);
  quorl::sync::SetTransport(t);
  quorl::sync::RememberQUIC("127.0.0.1:9", {"127.0.0.1:9"});
  ::setenv("QUORL_NO_PUNCH", "1", 1);
}

// Called at the end of each input. A dial's losing attempt ends after the
// dial returns: joined here, it frees what it took within the input's run.
// libFuzzer runs a leak check over the whole heap after every input that
// allocated more than it freed, and those checks held the dialling targets
// to a few dozen inputs a second.
inline void Settle() { quorl::base::ProcessThreads().Join(); }

}  // namespace fuzzmem
