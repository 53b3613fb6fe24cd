// The program's window task.
#pragma once

#include <functional>

namespace brindlock::kit {
class Frame;
}

namespace brindlock::shell {

class App;
struct Options;

// Opens the window "Brindlock" (440 × 780 dp, at least 340 × 520), builds the
// App, runs the window loop until the window is closed or the process is
// asked to terminate (SIGTERM, SIGINT, SIGHUP), shuts down in order and ends
// the process with status 0. `started`, when given, runs on the window task
// once the App exists, before the first frame.
// When another instance runs on the same data directory, asks it to bring
// its window forward and returns 0 without opening anything. Returns 1 when
// the window cannot be opened (no display), having taken nothing.
// `afterFrame`, when given, runs on the window task after every frame the
// App has laid out (the window tests read the layout through it).
// `configure`, when given, amends the App's options before the App is built
// (the window tests set ports and addresses through it; the program never
// passes one).
int RunWindow(const std::function<void(App&)>& started = {},
              const std::function<void(App&, kit::Frame&)>& afterFrame = {},
              const std::function<void(Options&)>& configure = {});

}  // namespace brindlock::shell
