// The real window: SDL2 with an OpenGL 3 context. Input goes through the
// kit's own queue (not the SDL backend's), so the window and the headless
// mode see the same input path; only the OpenGL renderer is the toolkit's.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>

#include "internal/kit/internal.h"

namespace brindlock::kit {

namespace {

// What other threads may reach: a redraw request or a raise, pushed as SDL
// user events while the window lives, and the request to close.
struct Shared {
  std::mutex mu;
  bool alive = true;
  std::atomic<bool> closeAsked{false};
  uint32_t evInvalidate = 0, evRaise = 0, evClose = 0;
  void Push(uint32_t type) {
    // Pushing wakes a waiting loop by writing to the display, and a window
    // system error read on the way runs the program's error handler on this
    // thread, which may close the window and so push again: the push under
    // way wakes the loop all the same, and taking `mu` twice would hang.
    static thread_local bool pushing = false;
    if (pushing) return;
    pushing = true;
    {
      std::lock_guard l(mu);
      if (alive) {
        SDL_Event e{};
        e.type = type;
        SDL_PushEvent(&e);
      }
    }
    pushing = false;
  }
};

// The display's density: its DPI over 96, to the nearest quarter, at least 1;
// times the ratio of drawable to window pixels where the platform scales.
float DisplayScale(int display) {
  float ddpi = 0;
  if (SDL_GetDisplayDPI(display, &ddpi, nullptr, nullptr) != 0 || ddpi <= 0) return 1;
  float s = std::round(ddpi / 96.f * 4) / 4;
  return std::clamp(s, 1.f, 4.f);
}

int KeyFor(SDL_Keycode k) {
  switch (k) {
    case SDLK_TAB: return kKeyTab;
    case SDLK_LEFT: return kKeyLeft;
    case SDLK_RIGHT: return kKeyRight;
    case SDLK_UP: return kKeyUp;
    case SDLK_DOWN: return kKeyDown;
    case SDLK_PAGEUP: return kKeyPageUp;
    case SDLK_PAGEDOWN: return kKeyPageDown;
    case SDLK_HOME: return kKeyHome;
    case SDLK_END: return kKeyEnd;
    case SDLK_INSERT: return kKeyInsert;
    case SDLK_DELETE: return kKeyDelete;
    case SDLK_BACKSPACE: return kKeyBackspace;
    case SDLK_SPACE: return kKeySpace;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return kKeyEnter;
    case SDLK_ESCAPE: return kKeyEscape;
    case SDLK_a: return kKeyA;
    case SDLK_c: return kKeyC;
    case SDLK_v: return kKeyV;
    case SDLK_x: return kKeyX;
    case SDLK_y: return kKeyY;
    case SDLK_z: return kKeyZ;
    default: return -1;
  }
}

SDL_SystemCursor CursorFor(ImGuiMouseCursor c) {
  switch (c) {
    case ImGuiMouseCursor_TextInput: return SDL_SYSTEM_CURSOR_IBEAM;
    case ImGuiMouseCursor_ResizeEW: return SDL_SYSTEM_CURSOR_SIZEWE;
    case ImGuiMouseCursor_ResizeNS: return SDL_SYSTEM_CURSOR_SIZENS;
    case ImGuiMouseCursor_Hand: return SDL_SYSTEM_CURSOR_HAND;
    default: return SDL_SYSTEM_CURSOR_ARROW;
  }
}

}  // namespace

struct Window::Impl {
  SDL_Window* win = nullptr;
  SDL_GLContext gl = nullptr;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::unique_ptr<Frame::Impl> core;
  float scale = 1;       // screen pixels per dp
  float pixelRatio = 1;  // drawable pixels per window pixel
  bool closing = false;
  bool destroyed = false;  // by the window system, under us
  SDL_Cursor* cursors[SDL_NUM_SYSTEM_CURSORS] = {};
  ImGuiMouseCursor shownCursor = -1;
  bool glReady = false;

  // The renderer goes in the one order that leaves none of its threads
  // working on something already gone: no other thread reaches the window
  // any more; the last frame is finished; the toolkit's GL objects are
  // freed while their context is current; the context is released and
  // destroyed (the software renderer joins its threads there); then the
  // window; SDL's video last.
  ~Impl() {
    {
      std::lock_guard l(shared->mu);
      shared->alive = false;
    }
    bool current = gl && win && SDL_GL_MakeCurrent(win, gl) == 0;
    if (current) glFinish();
    if (glReady && current) {
      ImGuiContext* prev = ImGui::GetCurrentContext();
      ImGui::SetCurrentContext(core->imgui);
      ImGui_ImplOpenGL3_Shutdown();
      ImGui::SetCurrentContext(prev == core->imgui ? nullptr : prev);
      glFinish();
    }
    core.reset();
    for (auto* c : cursors)
      if (c) SDL_FreeCursor(c);
    if (gl) {
      SDL_GL_MakeCurrent(win, nullptr);
      SDL_GL_DeleteContext(gl);
    }
    if (win) SDL_DestroyWindow(win);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    SDL_Quit();
  }

  void UpdateSize() {
    int ww, wh, dw, dh;
    SDL_GetWindowSize(win, &ww, &wh);
    SDL_GL_GetDrawableSize(win, &dw, &dh);
    pixelRatio = ww > 0 ? float(dw) / float(ww) : 1;
    core->width = dw;
    core->height = dh;
  }

  Point Pos(int x, int y) const { return {float(x) * pixelRatio, float(y) * pixelRatio}; }
};

Window::Window(std::unique_ptr<Impl> i) : impl_(std::move(i)) {}
Window::~Window() = default;

quorl::base::Result<std::unique_ptr<Window>> Window::Open(WindowOptions o) {
  // Without a display SDL would settle for its offscreen driver: a window
  // nobody sees, while the program holds its data and ports. Only a driver
  // asked for by name is taken as it is.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  const bool driverAsked = set("SDL_VIDEODRIVER");
  if (!driverAsked && !set("DISPLAY") && !set("WAYLAND_DISPLAY"))
    return quorl::base::Failf("window: no display to open the window on: $DISPLAY (and $WAYLAND_DISPLAY) is not set");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
    return quorl::base::Failf("window: cannot open the display %q: %s",
                              std::string(set("DISPLAY") ? std::getenv("DISPLAY") : ""), std::string(SDL_GetError()));
  if (const char* d = SDL_GetCurrentVideoDriver();
      !driverAsked && d && (std::string_view(d) == "offscreen" || std::string_view(d) == "dummy")) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return quorl::base::Failf("window: no display to open the window on (only SDL's %s driver started)", std::string(d));
  }
  auto impl = std::make_unique<Impl>();
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  impl->scale = DisplayScale(0);
  int w = int(std::lround(o.widthDp * impl->scale)), h = int(std::lround(o.heightDp * impl->scale));
  int x = o.position ? int(o.position->x) : int(SDL_WINDOWPOS_CENTERED);
  int y = o.position ? int(o.position->y) : int(SDL_WINDOWPOS_CENTERED);
  impl->win = SDL_CreateWindow(o.title.c_str(), x, y, w, h,
                               SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!impl->win) return quorl::base::Failf("window: cannot open a window: %s", std::string(SDL_GetError()));
  SDL_SetWindowMinimumSize(impl->win, int(std::lround(o.minWidthDp * impl->scale)),
                           int(std::lround(o.minHeightDp * impl->scale)));
  impl->gl = SDL_GL_CreateContext(impl->win);
  if (!impl->gl) return quorl::base::Failf("window: no OpenGL 3 context: %s", std::string(SDL_GetError()));
  SDL_GL_MakeCurrent(impl->win, impl->gl);
  SDL_GL_SetSwapInterval(1);
  int dw, dh, ww, wh;
  SDL_GetWindowSize(impl->win, &ww, &wh);
  SDL_GL_GetDrawableSize(impl->win, &dw, &dh);
  float ratio = ww > 0 ? float(dw) / float(ww) : 1;
  impl->core = std::make_unique<Frame::Impl>(dw, dh, impl->scale * ratio, o.fonts, nullptr, nullptr);
  impl->pixelRatio = ratio;
  // The system clipboard.
  struct SdlClipboard : Clipboard {
    std::string Get() override { return SystemClipboardText(); }
    void Set(std::string_view t) override { SetSystemClipboardText(t); }
  };
  static SdlClipboard sdlClip;
  impl->core->clip = &sdlClip;
  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(impl->core->imgui);
  if (!ImGui_ImplOpenGL3_Init("#version 130")) {
    ImGui::SetCurrentContext(prev);
    return quorl::base::Failf("window: the OpenGL renderer did not start");
  }
  impl->glReady = true;
  // Run calls this with the toolkit's context current, inside the loop,
  // where the window's GL context is current too.
  impl->core->fontsRebuilt = [] {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  };
  ImGui::SetCurrentContext(prev);
  uint32_t base = SDL_RegisterEvents(3);
  impl->shared->evInvalidate = base;
  impl->shared->evRaise = base + 1;
  impl->shared->evClose = base + 2;
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  SDL_StartTextInput();
  return std::unique_ptr<Window>(new Window(std::move(impl)));
}

float Window::Density() const { return impl_->core->density; }

void Window::Invalidate() { impl_->shared->Push(impl_->shared->evInvalidate); }
void Window::Raise() { impl_->shared->Push(impl_->shared->evRaise); }
void Window::Close() {
  impl_->shared->closeAsked = true;
  impl_->shared->Push(impl_->shared->evClose);
}
bool Window::Destroyed() const { return impl_->destroyed; }
std::function<void()> Window::Invalidator() {
  auto s = impl_->shared;
  return [s] { s->Push(s->evInvalidate); };
}

quorl::base::Status Window::Loop(const WindowHandlers& h) {
  Impl& m = *impl_;
  Shared& sh = *m.shared;
  bool need = true;  // the first frame
  uint64_t frameNo = 0;
  // The modifiers held at the key's own event: SDL's current state is the
  // state after every event pumped so far, so on a busy machine a quick
  // Ctrl+V would read as a plain V once Ctrl's release is in the queue too.
  auto mods = [](InputEvent e, uint16_t km) {
    e.ctrl = km & KMOD_CTRL;
    e.shift = km & KMOD_SHIFT;
    e.alt = km & KMOD_ALT;
    return e;
  };
  auto handle = [&](const SDL_Event& ev) {
    switch (ev.type) {
      case SDL_QUIT:
        m.closing = true;
        break;
      case SDL_WINDOWEVENT:
        switch (ev.window.event) {
          case SDL_WINDOWEVENT_CLOSE: m.closing = true; break;
          case SDL_WINDOWEVENT_FOCUS_GAINED:
          case SDL_WINDOWEVENT_FOCUS_LOST:
            if (h.focus) h.focus(ev.window.event == SDL_WINDOWEVENT_FOCUS_GAINED);
            need = true;
            break;
          default: need = true; break;
        }
        break;
      case SDL_MOUSEMOTION:
        m.core->Push({.kind = InputEvent::Move, .p = m.Pos(ev.motion.x, ev.motion.y)});
        need = true;
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        bool down = ev.type == SDL_MOUSEBUTTONDOWN;
        if (ev.button.button == SDL_BUTTON_X1) {
          if (down) m.core->Push({.kind = InputEvent::Back});
          // The press still counts as a pointer press in the window.
          if (down) m.core->pointerPressed = true;
        } else {
          int b = ev.button.button == SDL_BUTTON_LEFT ? 0 : ev.button.button == SDL_BUTTON_RIGHT ? 1 : 2;
          InputEvent in;
          in.kind = down ? InputEvent::Down : InputEvent::Up;
          in.p = m.Pos(ev.button.x, ev.button.y);
          in.button = b;
          // SDL reports a finger on a touch screen as the pointer too.
          in.touch = ev.button.which == SDL_TOUCH_MOUSEID;
          m.core->Push(std::move(in));
        }
        need = true;
        break;
      }
      case SDL_MOUSEWHEEL:
        m.core->Push({.kind = InputEvent::Wheel, .wheel = ev.wheel.preciseY});
        need = true;
        break;
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        bool down = ev.type == SDL_KEYDOWN;
        SDL_Keycode k = ev.key.keysym.sym;
        bool alt = ev.key.keysym.mod & KMOD_ALT;
        if (down && (k == SDLK_ESCAPE || k == SDLK_AC_BACK || (alt && k == SDLK_LEFT))) {
          m.core->Push({.kind = InputEvent::Back});
        } else if (k != SDLK_ESCAPE && k != SDLK_AC_BACK) {
          int idx = KeyFor(k);
          const uint16_t km = ev.key.keysym.mod;
          if (idx >= 0) m.core->Push(mods({.kind = down ? InputEvent::KeyDown : InputEvent::KeyUp, .key = idx}, km));
          else m.core->Push(mods({.kind = InputEvent::Mods}, km));
        }
        need = true;
        break;
      }
      case SDL_TEXTINPUT:
        m.core->Push({.kind = InputEvent::Text, .text = ev.text.text});
        need = true;
        break;
      case SDL_SYSWMEVENT:
        // Nothing else tells that another program destroyed the window:
        // SDL sends no event of its own, and what fails afterwards depends
        // on which calls happen to touch the window.
        if (DestroyedUnder(ev, m.win)) m.destroyed = m.closing = true;
        break;
      default:
        if (ev.type == sh.evInvalidate) need = true;
        else if (ev.type == sh.evRaise) SDL_RaiseWindow(m.win);
        else if (ev.type == sh.evClose) m.closing = true;
        break;
    }
  };

  std::optional<Time> due;
  while (!m.closing) {
    if (!need) {
      // Sleep in the event wait until input, a request, or the next timer.
      SDL_Event ev;
      int got;
      if (due) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - m.core->clock()).count();
        got = ms > 0 ? SDL_WaitEventTimeout(&ev, int(std::min<int64_t>(ms, INT32_MAX))) : 0;
        if (!got && m.core->clock() >= *due) need = true;
      } else {
        got = SDL_WaitEvent(&ev);
      }
      if (got) handle(ev);
    }
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) handle(ev);
    if (sh.closeAsked) m.closing = true;
    if (m.closing) break;
    if (!need) continue;
    need = false;
    m.UpdateSize();
    SDL_GL_MakeCurrent(m.win, m.gl);
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(m.core->imgui);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::SetCurrentContext(prev);
    m.core->Run([&](Frame& f) {
      if (h.frame) h.frame(f);
    });
    // Another program may destroy the window at any moment, and the
    // software renderer, asked to draw to a drawable that is gone, sizes
    // its buffers from a failed query and its threads write past them. The
    // frame's layout takes long enough for that to happen in between: the
    // window system is asked just before any drawing.
    if (DestroyedNow(m.win)) {
      m.destroyed = m.closing = true;
      break;
    }
    ImGui::SetCurrentContext(m.core->imgui);
    glViewport(0, 0, m.core->width, m.core->height);
    glClearColor(paper.r / 255.f, paper.g / 255.f, paper.b / 255.f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(m.win);
    if (m.core->cursor != m.shownCursor) {
      m.shownCursor = m.core->cursor;
      auto sc = CursorFor(m.core->cursor);
      if (!m.cursors[sc]) m.cursors[sc] = SDL_CreateSystemCursor(sc);
      SDL_SetCursor(m.cursors[sc]);
    }
    ImGui::SetCurrentContext(prev);
    frameNo++;
    if (h.presented) h.presented(frameNo);
    if (m.core->redraw) need = true;
    due = m.core->redrawAt;
  }
  // The last frame is finished before anything is torn down; a window the
  // window system already destroyed is drawn to no more.
  if (!m.destroyed && SDL_GL_MakeCurrent(m.win, m.gl) == 0) glFinish();
  return quorl::base::Ok();
}

std::function<void()> Window::Closer() {
  auto s = impl_->shared;
  return [s] {
    s->closeAsked = true;
    s->Push(s->evClose);
  };
}

}  // namespace brindlock::kit
