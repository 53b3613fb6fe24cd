// Frames over one toolkit context: input applied one transition at a time,
// the frame's layout, timers, clipboard, and the headless mode.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/kit/internal.h"

namespace brindlock::kit {

namespace {

constexpr const char* kKeyNames[kKeyCount] = {
    "Tab", "Left", "Right", "Up", "Down", "PageUp", "PageDown", "Home", "End", "Insert", "Delete",
    "Backspace", "Space", "Enter", "Escape", "A", "C", "V", "X", "Y", "Z"};

const char* GetClip(void* ud) {
  auto* f = static_cast<Frame::Impl*>(ud);
  f->clipBuf = f->clip->Get();
  return f->clipBuf.c_str();
}
void SetClip(void* ud, const char* text) { static_cast<Frame::Impl*>(ud)->clip->Set(text ? text : ""); }

// Tab and Shift+Tab move the keyboard focus from field to field in the
// order the frame laid them out, round from the last to the first; with no
// field focused, Tab goes to the first and Shift+Tab to the last. The next
// frame grants it.
void MoveFocus(Ctx& c, int moves) {
  if (moves == 0 || c.editors.empty()) return;
  const auto n = std::ptrdiff_t(c.editors.size());
  auto it = std::find_if(c.editors.begin(), c.editors.end(), [](const Editor* e) { return e->Focused(); });
  std::ptrdiff_t at = it == c.editors.end() ? (moves > 0 ? -1 : 0) : it - c.editors.begin();
  std::ptrdiff_t to = ((at + moves) % n + n) % n;
  c.editors[size_t(to)]->Focus();
  c.redraw = true;
}

}  // namespace

int KeyByName(std::string_view name) {
  for (int i = 0; i < kKeyCount; i++)
    if (name == kKeyNames[i]) return i;
  return -1;
}
const char* KeyName(int k) { return k >= 0 && k < kKeyCount ? kKeyNames[k] : ""; }

Frame::Impl::Impl(int w, int h, float d, const FontFiles& files, std::function<Time()> c, kit::Clipboard* cl)
    : density(d), width(w), height(h), clock(std::move(c)), clip(cl ? cl : &memClip) {
  if (!clock) clock = [] { return Clock::now(); };
  fonts = &FontsFor(density, files);
  ImGuiContext* prev = ImGui::GetCurrentContext();
  imgui = ImGui::CreateContext(&fonts->atlas);
  ImGui::SetCurrentContext(imgui);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;  // a blinking caret would keep an idle window drawing
  io.GetClipboardTextFn = GetClip;
  io.SetClipboardTextFn = SetClip;
  io.ClipboardUserData = this;
  io.KeyMap[ImGuiKey_Tab] = kKeyTab;
  io.KeyMap[ImGuiKey_LeftArrow] = kKeyLeft;
  io.KeyMap[ImGuiKey_RightArrow] = kKeyRight;
  io.KeyMap[ImGuiKey_UpArrow] = kKeyUp;
  io.KeyMap[ImGuiKey_DownArrow] = kKeyDown;
  io.KeyMap[ImGuiKey_PageUp] = kKeyPageUp;
  io.KeyMap[ImGuiKey_PageDown] = kKeyPageDown;
  io.KeyMap[ImGuiKey_Home] = kKeyHome;
  io.KeyMap[ImGuiKey_End] = kKeyEnd;
  io.KeyMap[ImGuiKey_Insert] = kKeyInsert;
  io.KeyMap[ImGuiKey_Delete] = kKeyDelete;
  io.KeyMap[ImGuiKey_Backspace] = kKeyBackspace;
  io.KeyMap[ImGuiKey_Space] = kKeySpace;
  io.KeyMap[ImGuiKey_Enter] = kKeyEnter;
  io.KeyMap[ImGuiKey_Escape] = kKeyEscape;
  io.KeyMap[ImGuiKey_A] = kKeyA;
  io.KeyMap[ImGuiKey_C] = kKeyC;
  io.KeyMap[ImGuiKey_V] = kKeyV;
  io.KeyMap[ImGuiKey_X] = kKeyX;
  io.KeyMap[ImGuiKey_Y] = kKeyY;
  io.KeyMap[ImGuiKey_Z] = kKeyZ;
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  ImGuiStyle& st = ImGui::GetStyle();
  st.WindowPadding = ImVec2(0, 0);
  st.WindowBorderSize = 0;
  st.WindowRounding = 0;
  st.FramePadding = ImVec2(0, 0);
  st.ItemSpacing = ImVec2(0, 0);
  st.ItemInnerSpacing = ImVec2(0, 0);
  st.ScrollbarSize = 0;
  ImGui::SetCurrentContext(prev ? prev : imgui);
}

Frame::Impl::~Impl() {
  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(imgui);
  // The edit buffer may hold a secret.
  ImGuiInputTextState& st = imgui->InputTextState;
  if (st.TextW.Data) std::fill(st.TextW.Data, st.TextW.Data + st.TextW.Capacity, ImWchar(0));
  if (st.TextA.Data) std::fill(st.TextA.Data, st.TextA.Data + st.TextA.Capacity, char(0));
  if (st.InitialTextA.Data) std::fill(st.InitialTextA.Data, st.InitialTextA.Data + st.InitialTextA.Capacity, char(0));
  ImGui::DestroyContext(imgui);
  ImGui::SetCurrentContext(prev == imgui ? nullptr : prev);
}

// Input is applied in the order it arrived. The toolkit reads one frame's
// input all at once and in its own order (text before keys, the pointer
// before either), and the kit moves the focus only after the frame, so a
// frame takes one run of input that no such reading can reorder:
//  - a pointer press or release ends its run, and the run after a release
//    waits one frame: a click may move the focus or change the screen, and
//    what was typed after it belongs to what the click opened;
//  - text and key presses do not share a run (the toolkit would apply the
//    text first);
//  - Tab and Enter end their run: they may move the focus;
//  - while a focus request is on its way (Tab, Enter, a click on a field's
//    box, a screen that focuses a field as it opens), nothing is applied,
//    for kFocusWaitFrames frames at most.
void Frame::Impl::Apply() {
  ImGuiIO& io = ImGui::GetIO();
  if (!Pending()) {
    heldFor = 0;
    holdAfterClick = false;
    return;
  }
  if (holdAfterClick) {
    holdAfterClick = false;
    redraw = true;
    return;
  }
  if (FocusPending()) {
    if (++heldFor <= kFocusWaitFrames) {
      redraw = true;
      return;
    }
    DropFocusAsks();
  }
  heldFor = 0;
  bool button[5] = {}, key[kKeyCount] = {};
  bool keyChanged = false, typed = false, pressed = false;
  auto modsDiffer = [&io](const InputEvent& e) {
    return io.KeyCtrl != e.ctrl || io.KeyShift != e.shift || io.KeyAlt != e.alt;
  };
  while (queueHead < queue.size()) {
    InputEvent& e = queue[queueHead];
    bool stop = false, last = false;
    switch (e.kind) {
      case InputEvent::Move:
        io.MousePos = ImVec2(e.p.x, e.p.y);
        if (dragging) Access::Gestures(*dragging).pendingDrag.push_back(e.p.x);
        break;
      case InputEvent::Down:
      case InputEvent::Up: {
        int b = std::clamp(e.button, 0, 4);
        if (button[b] || keyChanged || typed) {
          stop = true;
          break;
        }
        button[b] = true;
        last = true;
        io.MousePos = ImVec2(e.p.x, e.p.y);
        bool down = e.kind == InputEvent::Down;
        if (down) pointerPressed = true;
        if (down) touchPressed = e.touch;
        if (b == 0 && down && handle.editor && handle.rect.Contains(e.p)) {
          // The caret handle takes this press; the editor keeps its focus.
          dragging = handle.editor;
          Access::Gestures(*dragging).pendingDrag.push_back(e.p.x);
          break;
        }
        if (b == 0 && !down && dragging) {
          dragging = nullptr;
          break;
        }
        io.MouseDown[b] = down;
        if (!down) holdAfterClick = true;
        break;
      }
      case InputEvent::Wheel:
        io.MouseWheel += e.wheel;
        break;
      case InputEvent::KeyDown:
      case InputEvent::KeyUp: {
        if (e.key < 0 || e.key >= kKeyCount) break;
        const bool down = e.kind == InputEvent::KeyDown;
        // The toolkit reads the modifiers once a frame: a key and a later
        // change of Ctrl, Shift or Alt go to separate frames, or a quick
        // Ctrl+V whose Ctrl is released in the same frame reads as V.
        if (key[e.key] || (keyChanged && modsDiffer(e)) || (down && typed)) {
          stop = true;
          break;
        }
        key[e.key] = true;
        keyChanged = true;
        io.KeyCtrl = e.ctrl, io.KeyShift = e.shift, io.KeyAlt = e.alt;
        if (e.key == kKeyEnter && (down ? enterIsOurs && !e.ctrl && !e.alt : enterHeld)) {
          // Enter in a single-line field is the kit's (see EditorEvent):
          // the toolkit would drop the field's focus.
          if (down) enters++;
          enterHeld = down;
          last = down;
          if (down) {
            pressed = true;
            keyPresses[KeyName(e.key)]++;
          }
          break;
        }
        io.KeysDown[e.key] = down;
        if (down) {
          pressed = true;
          keyPresses[KeyName(e.key)]++;
          if (e.key == kKeyTab && !e.ctrl && !e.alt) {
            tabMoves += e.shift ? -1 : 1;
            last = true;
          }
          if (e.key == kKeyEnter) last = true;
        }
        break;
      }
      case InputEvent::Mods:
        if (keyChanged && modsDiffer(e)) {
          stop = true;
          break;
        }
        io.KeyCtrl = e.ctrl, io.KeyShift = e.shift, io.KeyAlt = e.alt;
        break;
      case InputEvent::Text:
        if (pressed) {
          stop = true;
          break;
        }
        typed = true;
        io.AddInputCharactersUTF8(e.text.c_str());
        break;
      case InputEvent::Back:
        keyPresses["Back"]++;
        break;
    }
    if (stop) break;
    queueHead++;
    if (last) break;
  }
  if (queueHead == queue.size()) {
    queue.clear();
    queueHead = 0;
  }
  // One more frame after input lets the toolkit settle hover and focus; the
  // rest of the queue needs its own frames.
  redraw = true;
}

void Frame::Impl::Run(const std::function<void(Frame&)>& build) {
  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(imgui);
  ImGuiIO& io = ImGui::GetIO();
  Time now = clock();
  // Characters the last frames showed and the faces had no glyph for yet.
  if (fonts->Extend(now) && fontsRebuilt) fontsRebuilt();
  float dt = laidOut ? std::chrono::duration<float>(now - lastFrame).count() : 1.f / 60;
  io.DeltaTime = std::max(dt, 1e-4f);
  lastFrame = now;
  io.DisplaySize = ImVec2(float(width), float(height));
  redraw = false;
  redrawAt.reset();
  keyPresses.clear();
  pointerPressed = false;
  tabMoves = 0;
  enters = 0;
  trace.clear();
  ++serial;
  // Clicks the builder asks about are judged against this frame.
  Building& building = BuildingNow();
  const Building outer = building;
  building = {this, serial};
  struct Restore {
    Building& b;
    Building was;
    ~Restore() { b = was; }
  } restore{building, outer};
  Apply();

  ImGui::NewFrame();
  ImGuiStyle& st = ImGui::GetStyle();
  st.Colors[ImGuiCol_WindowBg] = ImGui::ColorConvertU32ToFloat4(ToU32(paper));
  st.Colors[ImGuiCol_Text] = ImGui::ColorConvertU32ToFloat4(ToU32(ink));
  st.Colors[ImGuiCol_TextDisabled] = ImGui::ColorConvertU32ToFloat4(ToU32(muted));
  st.Colors[ImGuiCol_TextSelectedBg] = ImGui::ColorConvertU32ToFloat4(ToU32(WithAlpha(accent, 0x60)));
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##kit", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav);
  Ctx c;
  c.density = density;
  c.fonts = fonts;
  c.dl = ImGui::GetWindowDrawList();
  c.window = ImGui::GetCurrentWindow();
  c.trace = &trace;
  c.now = now;
  c.enters = enters;
  c.touch = touchPressed;
  ctx = &c;
  Frame f(this);
  build(f);
  if (c.deferred) c.deferred();
  MoveFocus(c, tabMoves + c.enterMoves);
  // Whose Enter the next frame's is: the kit's while a single-line editor
  // holds the focus (a request made just now included).
  enterIsOurs = false;
  for (const Editor* e : c.editors)
    if (e->Focused() && e->Options().singleLine) enterIsOurs = true;
  handle = c.handle;
  if (dragging && handle.editor != dragging) dragging = nullptr;
  ctx = nullptr;
  ImGui::End();
  SweepEditState();
  cursor = ImGui::GetMouseCursor();
  ImGui::Render();
  laidOut = true;
  redraw = redraw || c.redraw;
  if (c.redrawAt && (!redrawAt || *c.redrawAt < *redrawAt)) redrawAt = c.redrawAt;
  if (auto due = fonts->DueAt()) {
    if (*due <= now) redraw = true;
    else if (!redrawAt || *due < *redrawAt) redrawAt = due;
  }
  if (Pending()) redraw = true;
  ImGui::SetCurrentContext(prev ? prev : imgui);
}

// ------------------------------------------------------------------ frame

Time Frame::Now() const { return impl_->ctx ? impl_->ctx->now : impl_->clock(); }
float Frame::Density() const { return impl_->density; }
int Frame::Dp(float dp) const { return int(std::lround(dp * impl_->density)); }
int Frame::Sp(float sp) const { return int(std::lround(sp * impl_->density)); }
Size Frame::WindowSize() const { return {impl_->width, impl_->height}; }
void Frame::RedrawAt(Time t) {
  auto& r = impl_->ctx->redrawAt;
  if (!r || t < *r) r = t;
}
void Frame::Redraw() { impl_->ctx->redraw = true; }
int Frame::KeyPresses(std::string_view name) const {
  auto it = impl_->keyPresses.find(name);
  return it == impl_->keyPresses.end() ? 0 : it->second;
}
bool Frame::PointerPressed() const { return impl_->pointerPressed; }
bool Frame::InputPending() const { return impl_->Pending(); }
Point Frame::PointerApplied() const {
  const ImVec2 p = impl_->imgui->IO.MousePos;
  return {p.x, p.y};
}
const std::vector<Laid>& Frame::Traced() const { return impl_->trace; }
void Frame::SetClipboard(std::string_view text, std::string_view) { impl_->clip->Set(text); }
std::string Frame::Clipboard() const { return impl_->clip->Get(); }

void Frame::Layout(const Widget& root, Colour fill) {
  Ctx& c = *impl_->ctx;
  float w = float(impl_->width), h = float(impl_->height);
  c.dl->AddRectFilled(ImVec2(0, 0), ImVec2(w, h), ToU32(fill));
  if (!root) return;
  MeasureW(c, root, impl_->width, impl_->height);
  DrawW(c, root, Rect{0, 0, w, h});
}

// --------------------------------------------------------------- headless

struct Headless::Impl {
  Frame::Impl core;
  std::mutex mu;
  std::condition_variable cv;
  bool invalidated = false;
  std::shared_ptr<std::function<void()>> invalidator;
  Impl(const HeadlessOptions& o)
      : core(o.width, o.height, o.density, o.fonts, o.clock, o.clipboard) {}
};

Headless::Headless(HeadlessOptions o) : impl_(std::make_unique<Impl>(o)) {}
Headless::~Headless() = default;

void Headless::Step(const std::function<void(Frame&)>& build) { impl_->core.Run(build); }

void Headless::Settle(const std::function<void(Frame&)>& build) {
  do Step(build);
  while (impl_->core.Pending());
  Step(build);
}

void Headless::Move(Point p) { impl_->core.Push({.kind = InputEvent::Move, .p = p}); }
void Headless::Press(Point p, bool touch) {
  InputEvent e;
  e.kind = InputEvent::Down;
  e.p = p;
  e.touch = touch;
  impl_->core.Push(std::move(e));
}
void Headless::Release(Point p, bool touch) {
  InputEvent e;
  e.kind = InputEvent::Up;
  e.p = p;
  e.touch = touch;
  impl_->core.Push(std::move(e));
}
void Headless::Click(Point p) {
  Move(p);
  Press(p);
  Release(p);
}
void Headless::Tap(Point p) {
  Move(p);
  Press(p, true);
  Release(p, true);
}
void Headless::Wheel(float lines) { impl_->core.Push({.kind = InputEvent::Wheel, .wheel = lines}); }
void Headless::Key(std::string_view name) {
  bool ctrl = false, shift = false, alt = false;
  while (true) {
    if (name.starts_with("Ctrl+")) ctrl = true, name.remove_prefix(5);
    else if (name.starts_with("Shift+")) shift = true, name.remove_prefix(6);
    else if (name.starts_with("Alt+")) alt = true, name.remove_prefix(4);
    else break;
  }
  if (name == "Back" || name == "Escape" || (alt && name == "Left")) {
    impl_->core.Push({.kind = InputEvent::Back});
    return;
  }
  int k = KeyByName(name);
  if (k < 0) return;
  impl_->core.Push({.kind = InputEvent::KeyDown, .key = k, .ctrl = ctrl, .shift = shift, .alt = alt});
  impl_->core.Push({.kind = InputEvent::KeyUp, .key = k});
}
void Headless::KeyEvent(std::string_view name, bool down, bool ctrl, bool shift, bool alt) {
  int k = KeyByName(name);
  impl_->core.Push({.kind = k < 0 ? InputEvent::Mods : down ? InputEvent::KeyDown : InputEvent::KeyUp,
                    .key = k,
                    .ctrl = ctrl,
                    .shift = shift,
                    .alt = alt});
}
void Headless::Type(std::string_view text) { impl_->core.Push({.kind = InputEvent::Text, .text = std::string(text)}); }
bool Headless::InputPending() const { return impl_->core.Pending(); }

const std::vector<Laid>& Headless::Trace() const { return impl_->core.trace; }
const Laid* Headless::Find(std::string_view text, std::string_view kind) const {
  for (const auto& l : impl_->core.trace)
    if (l.text == text && (kind.empty() || l.kind == kind)) return &l;
  return nullptr;
}
std::vector<Laid> Headless::All(std::string_view kind) const {
  std::vector<Laid> out;
  for (const auto& l : impl_->core.trace)
    if (l.kind == kind) out.push_back(l);
  return out;
}

bool Headless::RedrawAsked() const { return impl_->core.redraw; }
std::optional<Time> Headless::RedrawAtAsked() const { return impl_->core.redrawAt; }

void Headless::Invalidate() {
  std::lock_guard l(impl_->mu);
  impl_->invalidated = true;
  impl_->cv.notify_all();
}
std::function<void()> Headless::Invalidator() {
  return [this] { Invalidate(); };
}
bool Headless::WaitInvalidated(std::chrono::milliseconds deadline) {
  std::unique_lock l(impl_->mu);
  bool ok = impl_->cv.wait_for(l, deadline, [&] { return impl_->invalidated; });
  impl_->invalidated = false;
  return ok;
}

Clipboard& Headless::Clip() { return *impl_->core.clip; }
float Headless::Density() const { return impl_->core.density; }

}  // namespace brindlock::kit
