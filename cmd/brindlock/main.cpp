// The Brindlock program. Given a "chrome-extension://" argument it is the
// browser's native-messaging host; otherwise it opens the window.
#include <cstdio>
#include <string_view>

#include "engine/base/base.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("chrome-extension://")) {
      std::fputs("brindlock: the browser bridge is not part of this build yet\n", stderr);
      return 1;
    }
  }
  std::fputs("brindlock: the window is not part of this build yet; the engine's "
             "libraries are built and tested with `make test`\n",
             stdout);
  return 0;
}
