// Kept apart: the window system's headers define macros (Status, Bool,
// None) that clash with the rest of the kit, so this file includes none of
// the kit's headers; kit.h and internal.h declare what it defines.
#include <SDL.h>
#include <SDL_syswm.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>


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

// ------------------------------------------------------------- clipboard
//
// The paste is read over a connection of our own, so that waiting for the
// owner's answer never touches SDL's connection or its event queue. SDL's
// clipboard window is the one owner we cannot ask that way (its answers come
// only when the loop we are blocking pumps events): SetSystemClipboardText
// notes which window took the selection, and a paste while it still owns the
// selection goes to SDL, which answers its own copy without asking anyone.

namespace {

// Overwrites text that may be a copied password before it is freed.
void wipe(char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) *const_cast<volatile char*>(p + i) = 0;
}

std::string sdlText() {
  char* t = SDL_GetClipboardText();
  if (!t) return {};
  std::string s(t);
  wipe(t, s.size());
  SDL_free(t);
  return s;
}

#if defined(SDL_VIDEO_DRIVER_X11)

// Whether the window task's window runs on X11, and SDL's display then.
Display* sdlDisplay() {
  SDL_Window* win = SDL_GL_GetCurrentWindow();
  if (!win) return nullptr;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(win, &info) || info.subsystem != SDL_SYSWM_X11) return nullptr;
  return info.info.x11.display;
}

struct Paster {
  std::mutex mu;
  Display* d = nullptr;
  Atom clipboard = None, utf8 = None, prop = None, incr = None;
  ::Window sdlOwner = None;  // the window SDL took the selection with
};

Paster& paster() {
  static Paster p;
  return p;
}

bool connect(Paster& p) {
  if (p.d) return true;
  p.d = XOpenDisplay(nullptr);
  if (!p.d) return false;
  p.clipboard = XInternAtom(p.d, "CLIPBOARD", False);
  p.utf8 = XInternAtom(p.d, "UTF8_STRING", False);
  p.prop = XInternAtom(p.d, "BRINDLOCK_PASTE", False);
  p.incr = XInternAtom(p.d, "INCR", False);
  return true;
}

// The next event for `w` of one of the types, waiting until `deadline`.
bool nextEvent(Display* d, ::Window w, int type, XEvent* ev, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    while (XPending(d) > 0) {
      XNextEvent(d, ev);
      if (ev->type == type && ev->xany.window == w) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&pfd, 1, int(std::min<long long>(left.count(), 1000)) + 1);
  }
}

// Reads and deletes the property; false when it is not text of 8-bit units.
bool takeProperty(Paster& p, ::Window w, std::string* out, Atom* type) {
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(p.d, w, p.prop, 0, 1L << 24, True, AnyPropertyType, type, &format, &n, &after, &data) !=
      Success)
    return false;
  bool ok = *type == p.incr || format == 8;
  if (ok && format == 8 && data) out->append(reinterpret_cast<char*>(data), n);
  if (data) {
    wipe(reinterpret_cast<char*>(data), format == 8 ? n : 0);
    XFree(data);
  }
  return ok;
}

// The owner's text in UTF-8, asked for by a window made for this paste: an
// answer to an earlier paste that gave up goes to a window that is gone.
std::string askOwner(Paster& p, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  ::Window w = XCreateWindow(p.d, DefaultRootWindow(p.d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                             CopyFromParent, CWEventMask, &attrs);
  XConvertSelection(p.d, p.clipboard, p.utf8, p.prop, w, CurrentTime);
  XFlush(p.d);
  std::string text;
  XEvent ev;
  Atom type = None;
  bool ok = nextEvent(p.d, w, SelectionNotify, &ev, deadline) && ev.xselection.property != None &&
            takeProperty(p, w, &text, &type);
  if (ok && type == p.incr) {
    // A large text comes in pieces: each piece is a new value of the
    // property, deleting it asks for the next, an empty piece ends it.
    for (;;) {
      if (!nextEvent(p.d, w, PropertyNotify, &ev, deadline)) {
        ok = false;
        break;
      }
      if (ev.xproperty.atom != p.prop || ev.xproperty.state != PropertyNewValue) continue;
      const size_t before = text.size();
      if (!takeProperty(p, w, &text, &type)) {
        ok = false;
        break;
      }
      if (text.size() == before) break;
    }
  }
  XDestroyWindow(p.d, w);
  XFlush(p.d);
  if (!ok) {
    wipe(text.data(), text.size());
    return {};
  }
  return text;
}

#endif

}  // namespace

std::string SystemClipboardText(std::chrono::milliseconds wait) {
#if defined(SDL_VIDEO_DRIVER_X11)
  Paster& p = paster();
  std::lock_guard lock(p.mu);
  if (sdlDisplay() && connect(p)) {
    ::Window owner = XGetSelectionOwner(p.d, p.clipboard);
    if (owner == None) return {};
    if (owner != p.sdlOwner) return askOwner(p, wait);
  }
#else
  (void)wait;
#endif
  return sdlText();
}

void SetSystemClipboardText(std::string_view text) {
  std::string s(text);
  SDL_SetClipboardText(s.c_str());
  wipe(s.data(), s.size());
#if defined(SDL_VIDEO_DRIVER_X11)
  Paster& p = paster();
  std::lock_guard lock(p.mu);
  if (Display* d = sdlDisplay(); d && connect(p)) {
    // Once SDL's request has reached the server, the owner is SDL's window.
    XSync(d, False);
    p.sdlOwner = XGetSelectionOwner(p.d, p.clipboard);
  }
#endif
}

}  // namespace brindlock::kit
