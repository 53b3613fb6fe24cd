// The kit: the look of the desktop application and every widget its screens
// are built from, over an immediate-mode GUI toolkit that no screen sees.
//
// Screens are row builders: plain functions of the application state that
// first take the clicks and editor events of the previous frame (Clickable,
// Editor), then return the rows of this frame as Widgets. A Widget is a
// value describing one layout step; nothing is drawn until the shell lays the
// frame's root widget out through Frame::Layout. Widgets read the current
// colours (paper, ink, ...) when they draw, never when they are built into a
// value, so UsePalette changes the whole window from the next frame on.
//
// Where things live:
//   theme.cpp    palettes, current colours, fonts and icons (Inter, Material)
//   widgets.cpp  the layout nodes (measure, then draw) and the widgets
//   list.cpp     the virtual list: only the rows in view are built and drawn
//   editor.cpp   editors, the text-field box, secrets and the caret handle
//   qr.cpp       QR images (libqrencode)
//   picture.cpp  pictures, sketches and their taps, the check box, character
//                cells, quiet buttons, width-aware builders
//   context.cpp  frames, the input queue, timers, clipboard, headless mode
//   window.cpp   the real window: SDL2 + OpenGL 3
// The toolkit (Dear ImGui) is reached only from those files, through
// internal.h; this header carries none of it.
//
// Threads: everything here belongs to the window task (the thread that runs
// Window::Loop or drives a Headless), except where a call says otherwise
// (Window::Invalidate, Window::Raise, Headless::Invalidate and the waits).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/base.h"

namespace brindlock::kit {

// ------------------------------------------------------------- colours

// An RGBA colour of four 8-bit channels, not premultiplied.
struct Colour {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Colour&, const Colour&) = default;
};

// Red from bits 16-23, green 8-15, blue 0-7; alpha 255.
Colour rgb(uint32_t v);
// The same colour with another alpha.
Colour WithAlpha(Colour c, uint8_t a);

// Ten colour roles, each 0xRRGGBB.
struct Palette {
  uint32_t paper, surface, ink, muted, line, accent, onAcc, danger, good, chip;
};
extern const Palette darkPalette;
extern const Palette lightPalette;

// The current colour of each role. Widgets read these while they draw; only
// UsePalette writes them.
extern Colour paper, surface, ink, muted, line, accent, onAcc, danger, good, chip;

// Fixed colours that follow no palette.
extern Colour gold;                            // the logo's keyhole
extern const uint32_t avatarColours[8];        // avatar fills, by title hash
inline constexpr uint32_t kAvatarLetter = 0x10161C;

// The theme: the toolkit's look built from the current colours and the type
// scale. One per run; UsePalette changes it in place.
class Theme {
 public:
  Colour background, foreground, contrastBackground, contrastForeground;
  float textSize = 16;  // sp; the body text
};

// Installs `p` as the current colours; with a theme, also its background
// (paper), foreground (ink) and contrast colours (accent, onAcc). The last
// call wins.
void UsePalette(const Palette& p, Theme* th = nullptr);
// A theme with the dark palette installed.
Theme NewTheme();

// The application's version text, and how the top bar shows it: two spaces,
// the letter v, and the version without one leading v ("  v0.1.8").
inline constexpr std::string_view version = "0.1.8";
std::string VersionLabel(std::string_view v = version);

// ---------------------------------------------------------------- text

enum class Weight { Normal, Medium, SemiBold };

// ---------------------------------------------------------------- icons

// A Material Design icon, drawn from the icon font by its code point at the
// size and colour a widget asks for. A zero code point is no icon.
struct Icon {
  char32_t codepoint = 0;
  explicit operator bool() const { return codepoint != 0; }
  friend bool operator==(const Icon&, const Icon&) = default;
};
inline constexpr Icon eyeOpen{0xE8F4};        // visibility
inline constexpr Icon eyeClosed{0xE8F5};      // visibility_off
inline constexpr Icon icBack{0xE5C4};         // arrow_back
inline constexpr Icon icLock{0xE899};         // lock_outline
inline constexpr Icon icFingerprint{0xE90D};  // fingerprint
inline constexpr Icon icDevices{0xE337};      // devices_other
inline constexpr Icon icPhone{0xE32C};        // smartphone
inline constexpr Icon icComputer{0xE30A};     // computer
inline constexpr Icon icAdd{0xE145};          // add
inline constexpr Icon icSearch{0xE8B6};       // search
inline constexpr Icon icCopy{0xE14D};         // content_copy
inline constexpr Icon icGenerate{0xE863};     // autorenew
inline constexpr Icon icDelete{0xE872};       // delete
inline constexpr Icon icCamera{0xE412};       // photo_camera
inline constexpr Icon icChevron{0xE5CC};      // chevron_right
inline constexpr Icon icSync{0xE627};         // sync
inline constexpr Icon icKey{0xE0DA};          // vpn_key
inline constexpr Icon icShield{0xE8E8};       // verified_user
inline constexpr Icon icLink{0xE157};         // link
inline constexpr Icon icCloudOff{0xE2C1};     // cloud_off
inline constexpr Icon icHub{0xE335};          // device_hub
inline constexpr Icon icPaste{0xE14F};        // content_paste

// Where the faces come from. The Inter faces and the icon font are read from
// the Debian font packages; a face that is missing or does not parse is left
// out (the toolkit's built-in face then serves), as the icons are.
//
// Characters that Inter lacks (Chinese, Japanese and Korean script, most
// symbols, emoji, the scripts of India and South-East Asia) are drawn from
// the fallback faces, tried in order; one that no face has is drawn as a
// box (U+25A1), never as "?". Every character takes room: a glyph that a
// face draws with no advance gets one, and one with neither ink nor
// advance (U+200B, U+FE0F, a tag character) is drawn as the box too, so
// what a person reads has as many characters as what is stored; only a
// combining mark with ink is drawn over the letter before it. Their glyphs
// are not rasterised up front: the first frame that shows such a character
// notes it, and the atlas is rebuilt with it before a later frame (at most
// every kGlyphRebuildEvery), so start-up and the idle frame cost what Inter
// alone costs.
struct FontFiles {
  std::string regular = "/usr/share/fonts/opentype/inter/Inter-Regular.otf";
  std::string medium = "/usr/share/fonts/opentype/inter/Inter-Medium.otf";
  std::string semiBold = "/usr/share/fonts/opentype/inter/Inter-SemiBold.otf";
  std::string icons =
      "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";
  std::vector<std::string> fallbacks = {
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
      // Emoji, musical and other symbols beyond the Basic Multilingual
      // Plane, in one colour.
      "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf",
      // GNU Unifont, last: every other script of the Basic Multilingual
      // Plane, and most of the next plane's.
      "/usr/share/fonts/opentype/unifont/unifont.otf",
      "/usr/share/fonts/opentype/unifont/unifont_upper.otf",
  };
};
inline constexpr std::chrono::milliseconds kGlyphRebuildEvery{250};

// --------------------------------------------------------------- time

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// ----------------------------------------------------------- geometry

struct Point {
  float x = 0, y = 0;
};
struct Size {
  int w = 0, h = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
// In window pixels: x, y of the top-left corner, width and height.
struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  bool Contains(Point p) const { return p.x >= x && p.x < x + w && p.y >= y && p.y < y + h; }
  Point Centre() const { return {x + w / 2, y + h / 2}; }
};

// ----------------------------------------------------------- clickable

// The input state of one button, row or surface, owned by the screen that
// shows it. The kit records clicks (press and release inside) while it lays
// the widget out; the screen takes them on its next frame.
class Clickable {
 public:
  // Takes one click recorded since it was last asked; false when none.
  // Asked while a frame is built, a click counts only in the frame that
  // recorded it and the next one: a handle its screen did not ask then (the
  // screen was left meanwhile) does not act on a click the next time that
  // screen shows.
  bool Clicked();
  // Takes every click recorded since it was last asked and returns how many
  // (with the same rule).
  int Clicks();
  // As of the last frame that laid it out.
  bool Hovered() const { return hovered_; }
  bool Pressed() const { return pressed_; }

 private:
  friend struct Access;
  void dropStale();
  int pending_ = 0;
  bool hovered_ = false, pressed_ = false;
  // The frame that recorded the pending clicks: its context and number.
  const void* owner_ = nullptr;
  uint64_t at_ = 0;
};

// ------------------------------------------------------------- editors

enum class InputHint { Any, Email, URL, Password };

struct EditorOptions {
  bool singleLine = true;  // false: several lines, Enter makes a new line
  bool submit = false;     // Enter reports a submit (single-line only)
  bool readOnly = false;
  InputHint hint = InputHint::Any;
};

// Enter in a single-line editor is the kit's: with `submit` it reports a
// Submit and the editor keeps the focus; without, the focus moves on to
// the next field, as Tab moves it. It never leaves no field focused.
// In a several-line editor Enter makes a new line.
enum class EditorEvent { Change, Submit };

struct Secret;

// A text editor's state, owned by the application (one per field, made once
// and kept for the run). The kit draws it inside a Box.
class Editor {
 public:
  explicit Editor(EditorOptions o = {});
  ~Editor();
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  const EditorOptions& Options() const { return opts_; }
  const std::string& Text() const { return text_; }
  // Replaces the text; the caret goes to the end. Reports no Change event.
  // A several-line editor shows the new text from its first line.
  void SetText(std::string_view text);
  // Empties the text, overwriting the bytes it held, and wipes the toolkit's
  // copies of them (edit buffer, undo history) when this editor is being
  // edited.
  void Clear();
  // Length in characters (UTF-8 code points).
  size_t Len() const;

  // The mask shown instead of each character; 0 shows the text.
  char32_t Mask() const { return mask_; }
  void SetMask(char32_t m) { mask_ = m; }

  // Caret and selection as character positions (start == end: no selection).
  size_t Caret() const { return caretEnd_; }
  std::pair<size_t, size_t> Selection() const { return {caretStart_, caretEnd_}; }
  void SetCaret(size_t start, size_t end);

  // Whether the editor held the keyboard focus in the last frame.
  bool Focused() const { return focused_; }
  // Asks for the keyboard focus; granted in the frame after the editor is
  // next laid out. Input that arrives meanwhile waits for it (a few frames
  // at most), so keys typed after the request land here.
  void Focus();

  // Takes the events since the last call, oldest first.
  std::vector<EditorEvent> Events();
  // Takes the pending events; true when one of them was a submit.
  bool Submitted();

  // The editor's secret toggle; null for an editor that is not secret.
  Secret* SecretState() const { return secret_.get(); }

 private:
  friend struct Access;
  EditorOptions opts_;
  std::string text_;
  char32_t mask_ = 0;
  size_t caretStart_ = 0, caretEnd_ = 0;
  bool focused_ = false, wantFocus_ = false, wantCaret_ = false;
  bool changedOutside_ = false;
  bool scrollTop_ = false;  // the next layout shows the first line
  std::vector<EditorEvent> events_;
  std::unique_ptr<Secret> secret_;
  // Kit-private per-editor input (the field box's tap, the caret drag).
  struct Gestures;
  std::unique_ptr<Gestures> gestures_;
};

// The show/hide state of a secret editor and its eye button.
struct Secret {
  Clickable btn;
  bool shown = false;
};

// The bullet that hides a secret's characters.
inline constexpr char32_t kBullet = 0x2022;

// The application's secret editors. Register makes an editor secret: hidden
// (masked with U+2022), password input hint, and its Secret. Entries are never
// removed; the table keeps pointers, so the editors must outlive it.
class Secrets {
 public:
  Secret& Register(Editor& e);
  // The editor's Secret, or null when it is not registered.
  Secret* Find(const Editor& e) const;
  // Every registered editor back to hidden.
  void HideAll();

 private:
  std::vector<Editor*> editors_;
};

// Shows (mask none) or hides (mask U+2022) a secret editor's text.
void Reveal(Editor& e, bool shown);

// Moves the caret (empty selection) to the position whose x, in the editor's
// own pixel coordinates, lies nearest to `x`; on a tie the earlier position.
// In a several-line editor only horizontal positions are compared. Uses the
// last frame's layout of the editor (its font and size); an editor never laid
// out keeps its caret.
void CaretTo(Editor& e, float x);

// The rule behind CaretTo: the index of the first smallest |xs[i] - x|.
size_t NearestCaret(const std::vector<float>& xs, float x);

// -------------------------------------------------------------- widgets

class Frame;
struct Node;

// One layout step, rebuilt every frame. Copying shares the description.
// A default Widget is none: containers skip it.
class Widget {
 public:
  Widget() = default;
  explicit Widget(std::shared_ptr<const Node> n) : n_(std::move(n)) {}
  explicit operator bool() const { return n_ != nullptr; }
  const Node* node() const { return n_.get(); }

 private:
  std::shared_ptr<const Node> n_;
};
using Rows = std::vector<Widget>;

// Lengths in dp and text sizes in sp throughout; the frame's density turns
// them into whole pixels (rounded half away from zero).

// Layout.
Widget Gap(float dp);                                      // 0 wide, dp high
Widget Row(std::vector<Widget> children);                  // side by side, 8 dp apart, centred vertically
Widget Column(std::vector<Widget> children);               // top to bottom at natural height
// In a Row or Column: takes the space the other children leave, shared by weight.
Widget Flexed(Widget w, float weight = 1);
Widget Inset(Widget w, float top, float right, float bottom, float left);
inline Widget Inset(Widget w, float all) { return Inset(std::move(w), all, all, all, all); }
// The child at its natural size, centred across the full available width.
Widget Centered(Widget w);
// The child stretched to the full available width.
Widget Stretched(Widget w);
// `over` laid out over `base`, `insetDp` in from base's bottom-right
// corner. Where `over` lies, it takes the pointer: nothing of `base`
// beneath it is hovered or clicked.
Widget Overlay(Widget base, Widget over, float insetDp = 0);
// A plain filled rectangle of the full available width and the child's height
// behind the child (the window's paper, a page background).
Widget Filled(Colour c, Widget w);
// The child at its natural size over a rectangle of its size in `c`, its
// corners rounded by `radiusDp` (traced as "rounded").
Widget Rounded(Colour c, float radiusDp, Widget w);

// The vertical scroll state of a virtual list: the first item shown and how
// far it is scrolled out at the top. Owned by the screen or shell.
struct ListState {
  size_t first = 0;
  int offset = 0;  // pixels of `first` above the list's top
  int viewH = 0;   // the list's height in pixels in the last frame
  bool revealed = false;  // an InView row was brought into view and is still shown
};
// A scrolling list over the rows: only the rows in view are measured and
// drawn. A Section row is taken apart into its heading and card rows, so a
// section of ten thousand rows costs what its visible rows cost. Each row is
// inset by the given dp. Wheel and scrollbar scroll it. The trailer (may be
// none) stands right under the last row while the rows end in view, and
// at the list's foot, the rows scrolling above it, while they do not:
// what it says is in view and as near the rows as it can be.
Widget List(ListState& state, Rows rows, float insetV = 0, float insetH = 0, Widget trailer = {});
// A row that a List scrolls into view on the first frame it shows it (a
// confirmation that opens below the fold); once in view it scrolls as any
// row. It is brought into view again after a frame without it.
Widget InView(Widget w);

// Text.
Widget Weighted(float sp, Weight w, std::string text, Colour c);  // wrapped, no line limit
// A label cut to `maxLines` with an ellipsis ("…").
Widget Lines(float sp, Weight w, std::string text, Colour c, int maxLines);
Widget Note(std::string text, Colour c);  // 14 sp Normal
// A text in the monospace face, wrapped to the width (a long word breaks
// where it must); traced as `kind`.
Widget Code(float sp, std::string text, Colour c, std::string kind = "code");
Widget Body(std::string text);            // 16 sp Normal ink
// An icon of `dp` square in a colour.
Widget IconWidget(Icon ic, float dp, Colour c);

// Cards.
Widget Divider();
Widget SurfaceCard(Widget w);
Widget Section(std::string heading, Rows rows);
// A section whose rows are made on demand: only rows that are laid out are
// built (in a List, only the visible ones).
Widget Section(std::string heading, size_t count, std::function<Widget(size_t)> row);

// Fields. The caret handle (a knob under the caret that a finger drags)
// hangs under a focused editor that holds text only while the last press
// in the window came from a touch screen: a desktop pointer puts the caret
// where it clicks and has no use for it.
Widget Box(Editor& e, std::string hint, Icon lead = {}, std::vector<Widget> trailing = {});
Widget Eye(Secret& s);
Widget Field(std::string label, Editor& e, std::string hint, std::vector<Widget> trailing = {});

// Buttons.
Widget Button(Clickable& c, Icon ic, std::string label, bool primary);
Widget TextButton(Clickable& c, std::string label, Colour colour);
Widget IconButton(Clickable& c, Icon ic, std::string description, Colour colour);
Widget Fab(Clickable& c, Icon ic);
// A small secondary button: the label at 14 sp in `ink` over `chip`,
// rounded by 16 dp, 8 dp above and below the label and 14 dp at its sides.
Widget Quiet(Clickable& c, std::string label);

// Rows and badges. `c` may be null (the row takes no input).
Widget ListRow(Clickable* c, Widget lead, std::string title, std::string subtitle, Widget trailing);
Widget IconIn(Icon ic, Colour c);
Widget Avatar(std::string_view title);
Widget Chevron();
// The avatar's choice, for tests and for screens that want the same colour.
Colour AvatarColour(std::string_view title);
std::string AvatarLetter(std::string_view title);

// A filled dot of 10 dp in a colour (a device's sync state).
Widget StatusDot(Colour c);

// An on/off switch's state, owned by the screen that shows it. A click on
// the laid-out switch flips it; the screen takes the flip on its next frame
// through Update, which reports whether the value changed since it was last
// asked.
class Toggle {
 public:
  bool Value() const { return on_; }
  // Sets the value; reports no change.
  void Set(bool on) { on_ = on; }
  // Applies the clicks recorded since the last call; true when they left
  // the value changed.
  bool Update();

 private:
  friend struct Access;
  bool on_ = false;
  Clickable clk_;
};
// The toolkit's switch bound to `t`: a track of 36 x 20 dp with its knob,
// in `on` while on, `line` while off; `description` is its accessible label
// (and its trace text). A disabled switch is drawn faded and takes no clicks.
Widget Switch(Toggle& t, std::string description, Colour on, bool enabled = true);

// A check box bound to `t` (26 dp square, a click flips it; taken through
// Toggle::Update), with its label (13 sp SemiBold) to the right: box and
// label in `on` while checked, `off` while not.
Widget CheckBox(Toggle& t, std::string label, Colour on, Colour off);

// One character of a tap-to-change row: a cell of 30 × 38 dp, rounded by
// 5 dp, filled with `chip`, outlined 2 dp in `accent` when `outlined`, the
// character centred at 20 sp in the monospace face. The whole cell is `c`'s
// click area; 4 dp of room follow it on the right and below.
Widget CharCell(Clickable& c, std::string ch, bool outlined);
// The children side by side at their natural widths, top-aligned, with no
// space between them.
Widget Tight(std::vector<Widget> children);

// A widget built when the available width is known: `build` is called (on
// the window task, while the frame is laid out) with the maximum width in
// pixels and may be called more than once a frame; it must not change
// application state.
Widget Sized(std::function<Widget(int maxW)> build);

// ------------------------------------------------------------- pictures

// A grey picture prepared for drawing (the drawable form of a camera frame
// or a crop): made once when the picture changes, drawn every frame. It
// keeps a reduced copy of the pixels, at most kPictureCells of them, each
// the mean of a square block and drawn as one rectangle (the toolkit's draw
// list holds at most 65536 vertices a frame); Wipe zeroes that copy (the
// picture may show a password).
inline constexpr int kPictureCells = 6000;
class Picture {
 public:
  // The size of the picture it was made from, in its pixels.
  int Width() const { return w_; }
  int Height() const { return h_; }
  // Overwrites the kept pixels with zeros (every copy of this Picture
  // shares them).
  void Wipe();
  // Whether every kept pixel is zero.
  bool Blank() const;

 private:
  friend Picture NewPicture(std::span<const uint8_t> pix, int w, int h, int stride);
  friend struct Access;
  int w_ = 0, h_ = 0, cols_ = 0, rows_ = 0;
  std::shared_ptr<std::vector<uint8_t>> cells_;
};
// A picture of w × h grey pixels at `stride` bytes a row. An empty picture
// when the buffer is shorter than its size says.
Picture NewPicture(std::span<const uint8_t> pix, int w, int h, int stride);
// The picture scaled to fit inside `box` pixels with its aspect kept, drawn
// at the top left; takes exactly `box` (traced as "image").
Widget Image(const Picture& p, Size box);

// The completed taps (press and release inside) on a surface, with where
// they landed relative to its top-left corner and the surface's size at
// the time. Owned by the screen that shows the surface.
class Taps {
 public:
  struct Tap {
    Point at;
    Size size;
  };
  // Takes the taps recorded since the last call, oldest first.
  std::vector<Tap> Take() { return std::exchange(pending_, {}); }

 private:
  friend struct Access;
  std::vector<Tap> pending_;
};

// One mark drawn over a sketch, in pixels relative to its top-left corner.
struct Shape {
  enum class Kind { Outline, Ring, Tag } kind = Kind::Outline;
  // Outline: the rectangle stroked; Tag: the rectangle the tag stands
  // above; Ring: the centre at (x, y).
  Rect r;
  Colour colour;
  float widthDp = 1, radiusDp = 0;  // stroke width; corner radius (Ring: the circle's radius)
  std::string text{};               // Tag
  float sp = 11;                    // Tag
};
// A rounded rectangle's outline.
Shape OutlineShape(Rect r, Colour c, float widthDp, float radiusDp);
// A circle's outline of `radiusDp` around `centre`.
Shape RingShape(Point centre, float radiusDp, float widthDp, Colour c);
// A name tag standing just above `anchor`: the text in the monospace face
// at `sp` (at most 2 lines, 1 dp above and below, 3 dp at the sides, within
// the sketch's width and 80 dp of height) in `c` made opaque, over a black
// rounded rectangle of alpha 180; moved left to stay inside the sketch's
// width, never left of 0, and allowed to stand above the sketch's top.
Shape TagShape(Rect anchor, std::string text, Colour c, float sp);
// `base` laid out in exactly `size` pixels with the shapes drawn over it in
// order; with `taps`, the whole area records its taps there.
Widget Sketch(Size size, Widget base, std::vector<Shape> shapes, Taps* taps = nullptr);

// The logo and headers.
Widget Mark(float dp);
Widget Hero(std::string title, std::string subtitle);

// The top bar's content, filled by the current screen for one frame.
struct Bar {
  Clickable* back = nullptr;  // null: the logo mark stands in its place
  std::string title;
  bool version = false;
  std::vector<Widget> actions{};
};
Widget TopBar(const Bar& b);

// States.
Widget Empty(Icon ic, std::string title, std::string subtitle);
Widget Working(std::string label);

// ------------------------------------------------------------- QR codes

// A QR code: error correction M, the smallest version that holds the text,
// one module per pixel, dark on light, 4 modules of quiet zone on every side.
class QRImage {
 public:
  // Modules across, quiet zone included (17 + 4·version + 8).
  int Width() const { return width_; }
  int Version() const { return version_; }
  // Whether the module at (x, y), quiet zone included, is dark.
  bool Dark(int x, int y) const;
  // The code drawn `dp` square, each module scaled nearest-neighbour.
  Widget Layout(float dp) const;

 private:
  friend quorl::base::Result<QRImage> NewQR(std::string_view text);
  int width_ = 0, version_ = 0;
  std::shared_ptr<const std::vector<uint8_t>> modules_;
};
// Fails with the encoder's error when the text cannot be encoded (too long
// for any version).
quorl::base::Result<QRImage> NewQR(std::string_view text);

// ---------------------------------------------------------------- frames

// The clipboard, injectable so tests see what was copied.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::string Get() = 0;
  virtual void Set(std::string_view text) = 0;
};

// The window system's clipboard as UTF-8 text, for a Window's task while it
// is open. On X11 a paste asks the clipboard's owner itself and waits up to
// `wait` for the answer: an owner that answers late or not at all gives ""
// and keeps the clipboard. (SDL's own reader gives up after one second and
// then takes the clipboard with an empty text, so a paste on a busy machine
// would clear what the person had copied.) Elsewhere SDL's reader is used.
std::string SystemClipboardText(std::chrono::milliseconds wait = std::chrono::seconds(5));
void SetSystemClipboardText(std::string_view text);

// What one laid-out frame recorded, for tests and tools: every widget the
// kit drew, in drawing order.
struct Laid {
  std::string kind;    // "label", "icon", "button", "box", "divider", "card", ...
  std::string text;    // the text shown (a label's line, a button's label, an icon's description)
  Rect rect;           // in window pixels
  Colour colour;       // the main colour (text, fill or icon)
  const void* owner = nullptr;  // the Clickable or Editor behind it, if any
};

// The layout context of one frame, handed to the frame callback of a Window
// or a Headless. Valid only during that callback.
class Frame {
 public:
  Time Now() const;
  float Density() const;
  int Dp(float dp) const;
  int Sp(float sp) const;
  // The window's size in pixels.
  Size WindowSize() const;

  // Asks for a frame at `t` (the earliest request of the frame wins) or at
  // once.
  void RedrawAt(Time t);
  void Redraw();

  // Presses of the key `name` since the last frame ("Back" is Escape, the
  // pointer's back button and Alt+Left).
  int KeyPresses(std::string_view name) const;
  // Whether a pointer button was pressed anywhere in the window since the
  // last frame; watching takes no press away from the widgets.
  bool PointerPressed() const;
  // Whether input that arrived is still queued for later frames, and where
  // the last pointer move applied put the pointer (tools and tests: input
  // applied in order, so once a move sent after some keys is applied and
  // nothing is queued, those keys have been applied too).
  bool InputPending() const;
  Point PointerApplied() const;

  // Writes the clipboard. The media type is accepted for the platform's
  // sake; text is what this platform's clipboard holds.
  void SetClipboard(std::string_view text, std::string_view mediaType = "application/text");
  std::string Clipboard() const;

  // Fills the window with `fill`, then lays `root` out over the whole window.
  // Call once per frame.
  void Layout(const Widget& root, Colour fill);
  // What this frame has laid out so far, in drawing order (tools and tests;
  // a Headless keeps the last frame's as Trace).
  const std::vector<Laid>& Traced() const;

  // The kit's own: a Window or Headless makes the frame.
  struct Impl;
  explicit Frame(Impl* i) : impl_(i) {}

 private:
  Impl* impl_;
};

// --------------------------------------------------------------- window

struct WindowOptions {
  std::string title = "Brindlock";
  float widthDp = 440, heightDp = 780;
  float minWidthDp = 340, minHeightDp = 520;
  // Where the window opens, in screen pixels; unset centres it.
  std::optional<Point> position{};
  FontFiles fonts{};
};

// What the loop reports.
struct WindowHandlers {
  std::function<void(bool focused)> focus;  // the window gained or lost the keyboard focus
  std::function<void(Frame&)> frame;        // lay the frame out (Frame::Layout)
  // After a frame has been shown on screen (tools and tests).
  std::function<void(uint64_t frameNo)> presented;
};

// The real window: SDL2 with an OpenGL 3 context, sized in dp by the
// display's density (high-DPI aware). A frame is drawn only on input, on
// Invalidate, or when a frame asked for by RedrawAt is due; between them
// the loop sleeps in the event wait.
class Window {
 public:
  // Fails when there is no display or no OpenGL 3 context. Without
  // $DISPLAY or $WAYLAND_DISPLAY, or when only SDL's offscreen or dummy
  // driver starts, there is no display, unless $SDL_VIDEODRIVER asked for
  // that driver by name.
  static quorl::base::Result<std::unique_ptr<Window>> Open(WindowOptions o);
  // Tears the renderer down in order (see window.cpp) and quits SDL.
  ~Window();

  // Runs until the window is closed (or Close is called); returns the error
  // that ended it, none on a normal close.
  quorl::base::Status Loop(const WindowHandlers& h);
  // Any thread: asks for a new frame.
  void Invalidate();
  // Any thread: asks the window manager to bring the window to the front.
  void Raise();
  // Any thread, also from inside a window system callback: ends Loop after
  // the current frame.
  void Close();
  // After Loop: whether another program destroyed the window under us (Loop
  // then ended as on a close). Such a window is best not torn down again.
  bool Destroyed() const;
  // A thread-safe redraw request to hand to other tasks; it stays callable
  // after the window is gone (it then does nothing).
  std::function<void()> Invalidator();
  // The same for Close (a signal watcher's way to end the loop).
  std::function<void()> Closer();
  float Density() const;

 private:
  struct Impl;
  explicit Window(std::unique_ptr<Impl> i);
  std::unique_ptr<Impl> impl_;
};

// --------------------------------------------------------------- headless

struct HeadlessOptions {
  int width = 440, height = 780;  // pixels
  float density = 1;
  std::function<Time()> clock{};  // none: the steady clock
  Clipboard* clipboard = nullptr;  // none: an in-memory clipboard
  FontFiles fonts{};
};

// The toolkit without a window: a context with a display size and a built
// font atlas, no GPU. Input is queued and applied at the next frame, one
// button or key transition per frame (so a click takes two frames: the
// press, then the release; Settle runs as many as needed).
class Headless {
 public:
  explicit Headless(HeadlessOptions o = {});
  ~Headless();
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // One frame with the queued input applied.
  void Step(const std::function<void(Frame&)>& build);
  // Frames until the queued input is applied, then one more, so a click's
  // Clickable holds it for the next builder.
  void Settle(const std::function<void(Frame&)>& build);

  // Input, queued.
  void Move(Point p);
  // `touch`: as a touch screen reports it (the caret handle's condition).
  void Press(Point p, bool touch = false);
  void Release(Point p, bool touch = false);
  void Click(Point p);  // press and release at p
  void Tap(Point p);    // the same with a finger
  void Wheel(float lines);  // positive scrolls up
  void Key(std::string_view name);  // "Back", "Enter", "Tab", "Backspace", "Left", "Ctrl+A", ...
  // One press or release as a window reports it, with the modifiers held at
  // that moment; a name the kit has no key for ("Ctrl") changes only them.
  void KeyEvent(std::string_view name, bool down, bool ctrl, bool shift = false, bool alt = false);
  void Type(std::string_view text);
  bool InputPending() const;

  // What the last frame laid out.
  const std::vector<Laid>& Trace() const;
  // The first laid-out widget whose text is `text` (and of `kind` when given).
  const Laid* Find(std::string_view text, std::string_view kind = {}) const;
  // Every laid-out widget of `kind`.
  std::vector<Laid> All(std::string_view kind) const;

  // Redraws the last frame asked for: at once, at a time, or none.
  bool RedrawAsked() const;
  std::optional<Time> RedrawAtAsked() const;

  // Any thread: a redraw request (what a worker calls), and a wait for one
  // (false when `deadline` passed first). The request is taken by the wait.
  void Invalidate();
  std::function<void()> Invalidator();
  bool WaitInvalidated(std::chrono::milliseconds deadline);

  kit::Clipboard& Clip();
  float Density() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlock::kit
