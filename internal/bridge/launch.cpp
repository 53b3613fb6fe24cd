// Starting the application from the host, detached: the browser may end
// the host (and its process group) at any time, and the application must
// outlive it.
#include "engine/base/child.h"
#include "internal/bridge/internal.h"

namespace brindlock::bridge {

b::Status Launch(const std::string& exe) {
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
  // Never waited for; only reaped when it ends, so no zombie is left while
  // the host lives on.
  c->Detach();
  return {};
}

}  // namespace brindlock::bridge
