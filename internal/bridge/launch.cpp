// Starting the application from the host, detached: the browser may end
// the host (and its process group) at any time, and the application must
// outlive it.
#include <condition_variable>
#include <mutex>

#include "engine/base/child.h"
#include "internal/bridge/internal.h"

namespace brindlock::bridge {

b::Result<Launched> Launch(const std::string& exe) {
  if (exe.empty()) return b::Failf("start: the program's own path is not known");
  // Its own session, away from the browser's process group and terminal;
  // none of the host's descriptors (the browser's pipes) and none of the
  // signal dispositions or mask the host changed.
  b::ChildSpec spec;
  spec.argv = {exe};
  spec.session = true;
  auto c = b::StartChild(spec);
  if (!c) {
    spec.session = false;
    c = b::StartChild(spec);
  }
  if (!c) return b::Fail(c.error());
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  auto state = std::make_shared<Ended>();
  // Never waited for; only reaped when it ends, so no zombie is left while
  // the host lives on, and a host waiting for it learns that it ended.
  c->Detach([state] {
    std::lock_guard l(state->mu);
    state->ended = true;
    state->cv.notify_all();
  });
  return Launched{.waitEnded = [state](std::chrono::milliseconds d) {
    std::unique_lock l(state->mu);
    return state->cv.wait_for(l, d, [&] { return state->ended; });
  }};
}

}  // namespace brindlock::bridge
