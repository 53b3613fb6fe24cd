// Kept apart: the window system's headers define macros (Status, Bool,
// None) that clash with the rest of the kit, so this file includes none of
// the kit's headers; internal.h declares what it defines.
#include <SDL.h>
#include <SDL_syswm.h>


namespace brindlock::kit {

bool DestroyedUnder(const SDL_Event& ev, SDL_Window* win) {
#if defined(SDL_VIDEO_DRIVER_X11)
  if (ev.type != SDL_SYSWMEVENT || !ev.syswm.msg || ev.syswm.msg->subsystem != SDL_SYSWM_X11) return false;
  const XEvent& x = ev.syswm.msg->msg.x11.event;
  if (x.type != DestroyNotify) return false;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(win, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  return x.xdestroywindow.window == info.info.x11.window;
#else
  (void)ev;
  (void)win;
  return false;
#endif
}

bool DestroyedNow(SDL_Window* win) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(win, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  // A round trip brings every event the server sent so far; the notice of
  // the window's destruction is then in the queue if it happened.
  XSync(info.info.x11.display, False);
  XEvent ev;
  return XCheckTypedWindowEvent(info.info.x11.display, info.info.x11.window, DestroyNotify, &ev) == True;
#else
  (void)win;
  return false;
#endif
}

}  // namespace brindlock::kit
