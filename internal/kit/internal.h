// The kit's own mechanism, shared by its .cpp files only: the layout node
// interface, the per-frame drawing context over Dear ImGui, the fonts and
// the private access to Clickable and Editor.
#pragma once

#include <climits>
#include <map>
#include <mutex>
#include <unordered_map>

#include <imgui.h>
#include <imgui_internal.h>

#include "internal/kit/kit.h"

namespace brindlock::kit {

ImU32 ToU32(Colour c);

// ------------------------------------------------------------------ fonts

// One built atlas per density: the Inter faces at every size of the type
// scale and the icon font at every icon size, in pixels of that density.
struct Fonts {
  ImFontAtlas atlas;
  float density = 1;
  // (weight, pixel size) -> font
  std::map<std::pair<int, int>, ImFont*> text;
  std::map<int, ImFont*> icons;  // pixel size -> icon font
  ImFont* masked = nullptr;      // body editor font with '*' drawn as U+2022
  std::map<int, ImFont*> mono;   // pixel size -> the toolkit's built-in monospace face
  bool haveInter = false, haveIcons = false;

  // The font nearest to the size (same weight), and the pixel size asked for.
  ImFont* Text(Weight w, int px) const;
  ImFont* Icons(int px) const;
  // The monospace face nearest to the size.
  ImFont* Mono(int px) const;

  // Characters beyond the faces' fixed ranges, added as frames show them
  // (window task; the atlas is shared by every context of this density).
  // Notes the characters of `text` that the text faces cannot draw yet.
  void Note(std::string_view text);
  // When characters are pending and the last rebuild is at least
  // kGlyphRebuildEvery old, rebuilds the atlas with them (outside any
  // frame) and returns true: the renderer must then upload its texture
  // again.
  bool Extend(Time now);
  // When a rebuild for pending characters is due; none when none pend.
  std::optional<Time> DueAt() const;
  // Rebuilds done so far (tests and benchmarks).
  uint64_t Rebuilds() const;

  // Built by FontsFor.
  FontFiles files;
  std::map<ImFont*, std::string> faceOf;  // text font -> its Inter file
  void RemapMask();
  // Gives every glyph of the text faces an advance, or the box's look when
  // it has no ink (after each build).
  void GiveEveryGlyphRoom();

 private:
  mutable std::mutex mu_;
  std::vector<uint32_t> pending_;
  std::unordered_map<uint32_t, bool> asked_;  // every character ever noted
  std::vector<uint32_t> added_;               // sorted: what the extra ranges hold
  ImVector<ImWchar> extraRanges_;
  std::vector<int> extraConfigs_;             // indices in atlas.ConfigData
  std::vector<std::vector<char>> faceData_;   // the merged faces' bytes, kept for the atlas
  bool fallbackReady_ = false, fallbackBroken_ = false;
  Time lastRebuild_{};
  bool rebuiltOnce_ = false;
  uint64_t rebuilds_ = 0;
  void AddFallbackConfigs();
};
// Built once per (density, files) for the process; never freed before exit.
Fonts& FontsFor(float density, const FontFiles& files);

// ---------------------------------------------------------------- context

struct Deferred;

// Everything a node needs while it is measured or drawn.
struct Ctx {
  float density = 1;
  Fonts* fonts = nullptr;
  ImDrawList* dl = nullptr;
  ImGuiWindow* window = nullptr;
  std::vector<Laid>* trace = nullptr;
  Time now{};
  bool redraw = false;
  std::optional<Time> redrawAt;
  // The card being drawn: a row's highlight keeps to its rounded corners.
  struct Card {
    bool in = false;
    Rect r;
    ImDrawFlags corners = 0;
    float radius = 0;
  } card;
  // The editors in the order this frame laid them out (Tab moves along it).
  std::vector<Editor*> editors;
  // Enter presses the focused single-line editor takes this frame, and the
  // moves to the next field they make (the kit's, not the toolkit's: see
  // EditorEvent).
  int enters = 0;
  int enterMoves = 0;
  // The last press in the window came from a touch screen: the caret
  // handle is drawn (see Box).
  bool touch = false;
  // The caret handle of this frame, drawn after everything else.
  std::function<void()> deferred;
  struct HandleArea {
    Rect rect;
    Editor* editor = nullptr;
    float originX = 0;  // window x of the editor's text origin
  } handle;

  int Dp(float dp) const;
  int Sp(float sp) const;
  // Every text the kit draws is recorded: its characters reach the fonts
  // here.
  void Record(std::string kind, std::string text, Rect r, Colour c, const void* owner = nullptr) {
    if (fonts && !text.empty()) fonts->Note(text);
    if (trace) trace->push_back(Laid{std::move(kind), std::move(text), r, c, owner});
  }
};

// ------------------------------------------------------------------ nodes

// A layout step. Measure gives the natural size within the maximum width and
// height; Draw draws into the rectangle its parent gives it (at least the
// measured size; wider when the parent stretches it). Nodes are made per
// frame and are immutable apart from the measure cache.
struct Node {
  virtual ~Node() = default;
  Size Measured(Ctx& c, int maxW, int maxH) const {
    if (!cacheValid_ || cacheW_ != maxW || cacheH_ != maxH) {
      cache_ = Measure(c, maxW, maxH);
      cacheW_ = maxW, cacheH_ = maxH, cacheValid_ = true;
    }
    return cache_;
  }
  virtual Size Measure(Ctx& c, int maxW, int maxH) const = 0;
  virtual void Draw(Ctx& c, Rect r) const = 0;
  // Flexed children of rows and columns.
  virtual float FlexWeight() const { return 0; }
  // Sections offer their parts to a virtual list.
  virtual const struct SectionNode* AsSection() const { return nullptr; }
  // A row that a list brings into view (InView).
  virtual bool WantsView() const { return false; }

 private:
  mutable bool cacheValid_ = false;
  mutable int cacheW_ = 0, cacheH_ = 0;
  mutable Size cache_;
};

struct SectionNode : Node {
  std::string heading;  // already upper-cased
  size_t count = 0;
  std::function<Widget(size_t)> row;
  Size Measure(Ctx& c, int maxW, int maxH) const override;
  void Draw(Ctx& c, Rect r) const override;
  const SectionNode* AsSection() const override { return this; }
  Widget Heading() const;
  // Row i as a slice of the card: background with the card's corners where
  // it has them, and the divider above every row but the first.
  Widget Slice(size_t i) const;
};

template <class T, class... A>
Widget Make(A&&... a) {
  return Widget(std::make_shared<const T>(std::forward<A>(a)...));
}

inline Size MeasureW(Ctx& c, const Widget& w, int maxW, int maxH = INT_MAX / 4) {
  return w ? w.node()->Measured(c, maxW, maxH) : Size{};
}
inline void DrawW(Ctx& c, const Widget& w, Rect r) {
  if (w) w.node()->Draw(c, r);
}

// A row of children with a fixed space between them, centred vertically;
// flexed children share the width the others leave.
Widget HBox(std::vector<Widget> children, int spacingPx);
// A label: the text wrapped to the width, cut to maxLines (0: no limit).
Widget Label(float sp, Weight w, std::string text, Colour c, int maxLines = 0, std::string kind = "label");

// Lays `base` out in `r` beneath a widget that will be drawn over it in
// `cover` (window pixels): the pointer over the cover reaches none of
// base's items. Every widget that draws over another lays the one beneath
// out through this.
void DrawBeneath(Ctx& c, const Widget& base, Rect r, Rect cover);

// A clickable surface: records hover, press and clicks of `c` over `r`.
// Returns whether it is hovered and whether it is held.
std::pair<bool, bool> ClickArea(Ctx& ctx, Clickable& c, Rect r);
// The toolkit's hover/press highlight over a clickable surface.
void Highlight(Ctx& ctx, const Clickable& c, Rect r, float rounding, Colour fg,
               ImDrawFlags corners = ImDrawFlags_RoundCornersAll);
void DrawIcon(Ctx& ctx, Icon ic, Rect r, int px, Colour col, std::string_view description = {});

// Editors whose focus was asked for and not granted yet (window task).
// While one is, queued input waits: keys typed after a Tab, an Enter or a
// click that moves the focus land in the field it moves to.
bool FocusPending();
// Forgets every pending request (one that no frame grants: its editor is
// not laid out any more).
void DropFocusAsks();
// Frames that input waits for a focus request at most.
inline constexpr int kFocusWaitFrames = 6;

// After a frame's layout: the toolkit's copies of an editor's text are
// wiped once that editor is no longer being edited.
void SweepEditState();

// A several-line editor is as high as its lines, within these bounds; past
// the upper one it scrolls.
inline constexpr int kEditorMinLines = 3;
inline constexpr int kEditorMaxLines = 8;

// Bytes reserved in a secret editor's text.
inline constexpr size_t kSecretRoom = 1024;

// The frame being built on this thread: its context and number (none
// outside a frame).
struct Building {
  const void* owner = nullptr;
  uint64_t serial = 0;
};
Building& BuildingNow();

// Private access to the application-owned state objects.
struct Access {
  static void AddClick(Clickable& c);
  static Clickable& ToggleClick(Toggle& t) { return t.clk_; }
  static void AddTap(Taps& t, Point p, Size s) { t.pending_.push_back({p, s}); }
  static int PictureCols(const Picture& p) { return p.cols_; }
  static int PictureRows(const Picture& p) { return p.rows_; }
  static std::shared_ptr<std::vector<uint8_t>> PictureCells(const Picture& p) { return p.cells_; }
  static void SetState(Clickable& c, bool hovered, bool pressed) {
    c.hovered_ = hovered;
    c.pressed_ = pressed;
  }
  static Editor::Gestures& Gestures(Editor& e);
  static void DrawEditor(Ctx& c, Editor& e, Rect r, const std::string& hint);
  static Size MeasureEditor(Ctx& c, const Editor& e, int maxW);
  static int EditorCallbackFn(Editor& e, ImGuiInputTextCallbackData* d);
  static void Reserve(Editor& e, size_t n) { e.text_.reserve(n); }
  static void SetSecret(Editor& e) {
    if (!e.secret_) e.secret_ = std::make_unique<Secret>();
  }
};

// The per-editor kit state (Editor::Gestures): the box's tap and the caret
// drag, and the last frame's geometry used by CaretTo.
struct Editor::Gestures {
  Clickable tap;
  bool laidOut = false;
  int fontPx = 0;
  bool masked = false;
  ImFont* font = nullptr;
  Rect rect;          // the editor's last rectangle, window pixels
  std::vector<float> pendingDrag;  // window x of the handle's drags since the last frame
  float scrollX = 0;  // the toolkit's horizontal scroll of the text
  ImGuiID id = 0;
};

}  // namespace brindlock::kit

namespace brindlock::kit {

// ------------------------------------------------------------------ input

// Whether the event reports that the window system destroyed `win` (another
// program closed it under us); no window system event does elsewhere.
bool DestroyedUnder(const union SDL_Event& ev, struct SDL_Window* win);
// Whether the window system has destroyed `win` by now (a round trip to
// it); false where the question has no answer.
bool DestroyedNow(struct SDL_Window* win);

// Keys the kit tells the toolkit about, by our own index.
enum KeyIdx {
  kKeyTab, kKeyLeft, kKeyRight, kKeyUp, kKeyDown, kKeyPageUp, kKeyPageDown, kKeyHome, kKeyEnd,
  kKeyInsert, kKeyDelete, kKeyBackspace, kKeySpace, kKeyEnter, kKeyEscape, kKeyA, kKeyC, kKeyV,
  kKeyX, kKeyY, kKeyZ, kKeyCount
};
// "Enter" -> kKeyEnter; -1 for a name the kit does not know.
int KeyByName(std::string_view name);
const char* KeyName(int k);

struct InputEvent {
  enum Kind { Move, Down, Up, Wheel, KeyDown, KeyUp, Mods, Text, Back } kind;
  Point p{};
  int button = 0;  // 0 left, 1 right, 2 middle
  float wheel = 0;
  int key = -1;
  bool ctrl = false, shift = false, alt = false;
  std::string text{};
  bool touch = false;  // a press or release of a finger on a touch screen
};

class MemClipboard : public Clipboard {
 public:
  std::string Get() override { return text_; }
  void Set(std::string_view t) override { text_.assign(t); }

 private:
  std::string text_;
};

// One toolkit context with the kit's frame state; a Headless or a Window
// owns one.
struct Frame::Impl {
  Impl(int w, int h, float density, const FontFiles& files, std::function<Time()> clock, kit::Clipboard* clip);
  ~Impl();
  // Applies queued input and lays one frame out; the toolkit's draw data is
  // then ready (ImGui::GetDrawData).
  void Run(const std::function<void(Frame&)>& build);

  ImGuiContext* imgui = nullptr;
  Fonts* fonts = nullptr;
  float density = 1;
  int width = 0, height = 0;
  std::function<Time()> clock;
  kit::Clipboard* clip = nullptr;
  MemClipboard memClip;
  std::string clipBuf;
  std::vector<InputEvent> queue;
  size_t queueHead = 0;

  // This frame.
  Ctx* ctx = nullptr;
  std::map<std::string, int, std::less<>> keyPresses;
  bool pointerPressed = false;
  // Tab (+1) and Shift+Tab (-1) presses since the last frame.
  int tabMoves = 0;
  // Enter presses the kit keeps from the toolkit: the focused editor of
  // the last frame was single-line (see EditorEvent).
  int enters = 0;
  bool enterIsOurs = false, enterHeld = false;
  // Input waits: for the frame after a click's release (the screens take
  // the click before later keys arrive), and while a focus request is on
  // its way (frames waited so far).
  bool holdAfterClick = false;
  int heldFor = 0;
  std::vector<Laid> trace;
  bool redraw = false;
  std::optional<Time> redrawAt;
  Time lastFrame{};
  bool laidOut = false;
  uint64_t serial = 0;  // frames run

  // The caret handle of the last frame and a drag of it, and whether the
  // last press came from a touch screen.
  Ctx::HandleArea handle;
  bool touchPressed = false;
  Editor* dragging = nullptr;
  ImGuiMouseCursor cursor = ImGuiMouseCursor_Arrow;
  // Called (toolkit context current) after the atlas was rebuilt with new
  // characters: the window uploads its texture again.
  std::function<void()> fontsRebuilt;

  void Push(InputEvent e) { queue.push_back(std::move(e)); }
  bool Pending() const { return queueHead < queue.size(); }

 private:
  void Apply();
};

}  // namespace brindlock::kit
