// The real program's window task: the kit's SDL window, the window system's
// clipboard, and termination signals turned into a normal close.
#include <SDL.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "cmd/brindlock/app.h"
#include "cmd/brindlock/home.h"
#include "cmd/brindlock/window.h"
#include "cmd/brindlock/x11.h"

namespace brindlock::shell {

namespace b = quorl::base;

namespace {

// The clipboard of the window system, as UTF-8 text; the kit wipes its own
// copies of the text, which may be a copied password.
class SdlClipboard final : public kit::Clipboard {
 public:
  std::string Get() override { return kit::SystemClipboardText(); }
  void Set(std::string_view text) override { kit::SetSystemClipboardText(text); }
};

// What ends the window loop from another thread: set while the loop may
// run, cleared before the window goes. A closer outliving the window does
// nothing (the kit drops pushes once its window is being torn down).
std::mutex gCloseMu;
std::function<void()> gClose;
bool gStopAsked = false;

void closeWindow() {
  std::function<void()> close;
  {
    std::lock_guard l(gCloseMu);
    gStopAsked = true;
    close = gClose;
  }
  // Called unlocked: the push writes to the display, and a window error read
  // on the way (the window destroyed by another client) comes back here on
  // this same thread.
  if (close) close();
}

// Waits for SIGTERM, SIGINT or SIGHUP (blocked in every other thread) and
// closes the window, so that the program leaves the way a closed window
// does: vault locked, clipboard wiped, node stopped, status 0.
void watchSignals(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    closeWindow();
  }
}

std::atomic<bool> gWindowLost{false};

void windowGone() {
  gWindowLost = true;
  closeWindow();
}

// How long a second start waits for the first to answer its request to come
// forward (the first may itself be starting).
constexpr std::chrono::seconds kShowWithin{10};

}  // namespace

int RunWindow(const std::function<void(App&)>& started, const std::function<void(App&, kit::Frame&)>& afterFrame,
              const std::function<void(Options&)>& configure) {
  // Before any thread exists, so that every thread inherits the mask and
  // only the watcher takes these signals.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(watchSignals, set).detach();

  // One application per data directory: a second start (by hand, or by the
  // browser's host) brings the running window forward and leaves, before it
  // touches the library, its port or bridge.json.
  InstanceLock instance;
  if (auto home = VaultHome()) {
    auto claimed = InstanceLock::Claim(*home, instance);
    if (!claimed) {
      std::fprintf(stderr, "brindlock: %s\n", claimed.error().Message().c_str());
    } else if (!*claimed) {
      std::fprintf(stderr, "brindlock: already running; bringing its window to the front\n");
      if (auto st = bridge::Show(*home, kShowWithin); !st)
        std::fprintf(stderr, "brindlock: the running instance did not come forward: %s\n",
                     st.error().Message().c_str());
      return 0;
    }
  }

  // Before the window opens: another program may destroy it as soon as it
  // is mapped, while the opening still talks to the window system, and
  // Xlib's own handler would end the process with status 1 on the spot.
  // (The handler is Xlib's alone; other window systems never call it.)
  CloseOnX11WindowErrors(windowGone);
  auto opened = kit::Window::Open(kit::WindowOptions{});
  if (!opened) {
    std::fprintf(stderr, "brindlock: %s\n", opened.error().Message().c_str());
    // Destroyed by another program while it was opening: that is a close,
    // and nothing was started yet that a close would have to stop.
    return gWindowLost ? 0 : 1;
  }
  std::unique_ptr<kit::Window> w = std::move(*opened);
  SdlClipboard clip;
  Options o;
  o.clipboard = &clip;
  if (configure) configure(o);
  auto app = std::make_unique<App>(w->Invalidator(), std::move(o));
  app->raise = [wp = w.get()] { wp->Raise(); };
  app->startBridge();
  if (started) started(*app);

  bool stopAsked = false;
  {
    std::lock_guard l(gCloseMu);
    gClose = w->Closer();
    stopAsked = gStopAsked;
  }
  if (stopAsked) w->Closer()();
  kit::WindowHandlers h;
  h.focus = [&](bool f) { app->focusChanged(f); };
  h.frame = [&](kit::Frame& f) {
    app->frame(f);
    if (afterFrame) afterFrame(*app, f);
  };
  b::Status st = w->Loop(h);
  if (!st) app->logLine("brindlock: " + st.error().Message());
  {
    std::lock_guard l(gCloseMu);
    gClose = nullptr;
  }
  // First what must happen whatever becomes of the renderer: no more
  // browser requests, the vault locked, the clipboard wiped (while SDL,
  // which owns the clipboard, still runs) and the node stopped.
  app->shutdown();
  // Then the renderer, in order (kit::Window's destructor). A window another
  // client destroyed is left alone: its drawable is gone, and tearing it
  // down again only raises errors that the toolkit's own clean-up reports
  // fatally; the process's end takes it with everything else.
  if (!gWindowLost && !w->Destroyed()) w.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  // Workers may still be inside slow work (a pairing can take minutes);
  // nothing they could still deliver would run, so the process ends now.
  std::_Exit(0);
}

}  // namespace brindlock::shell
