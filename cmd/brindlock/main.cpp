// The Brindlock program. Given a "chrome-extension://" argument it is the
// browser's native-messaging host; otherwise it opens the window.
#include <cstddef>

#include "cmd/brindlock/bridge.h"
#include "cmd/brindlock/window.h"
#include "internal/node/node.h"

int main(int argc, char** argv) {
  if (brindlock::bridge::IsHost({argv, size_t(argc)})) return brindlock::shell::RunHostMode();
  // The window's and the bridge's threads start before the node does.
  brindlock::node::FitProcess();
  return brindlock::shell::RunWindow();
}
