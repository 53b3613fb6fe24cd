#include "internal/kit/kit.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "internal/kit/internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>
#include <filesystem>
#include <fstream>

namespace brindlock::kit {
namespace {

using Build = std::function<void(Frame&)>;

// Lays a column of rows over the whole window.
Build Page(std::function<Rows()> rows) {
  return [rows](Frame& f) { f.Layout(Column(rows()), paper); };
}

TEST(Look, PaletteSwitchRestoresEveryRole) {
  Theme th = NewTheme();
  EXPECT_EQ(paper, rgb(0x121417));
  UsePalette(lightPalette, &th);
  EXPECT_EQ(th.foreground, (Colour{0x1B, 0x25, 0x30, 255}));
  EXPECT_EQ(th.contrastBackground, (Colour{0x1E, 0x5B, 0xC6, 255}));
  EXPECT_EQ(th.background, rgb(0xF5F3EE));
  EXPECT_EQ(accent, rgb(0x1E5BC6));
  EXPECT_EQ(onAcc, rgb(0xFFFFFF));
  UsePalette(darkPalette, &th);
  const Palette& d = darkPalette;
  EXPECT_EQ(paper, rgb(d.paper));
  EXPECT_EQ(surface, rgb(d.surface));
  EXPECT_EQ(ink, rgb(d.ink));
  EXPECT_EQ(muted, rgb(d.muted));
  EXPECT_EQ(line, rgb(d.line));
  EXPECT_EQ(accent, rgb(d.accent));
  EXPECT_EQ(onAcc, rgb(d.onAcc));
  EXPECT_EQ(danger, rgb(d.danger));
  EXPECT_EQ(good, rgb(d.good));
  EXPECT_EQ(chip, rgb(d.chip));
  EXPECT_EQ(th.foreground, rgb(0xE6E8EB));
}

TEST(Look, ColourConversionAndVersion) {
  EXPECT_EQ(rgb(0x10161C), (Colour{16, 22, 28, 255}));
  EXPECT_EQ(VersionLabel(), "  v0.1.8");
  EXPECT_EQ(VersionLabel("v2.0"), "  v2.0");
  EXPECT_EQ(VersionLabel("vv1"), "  vv1");
}

TEST(Look, WidgetsDrawInTheCurrentPalette) {
  Headless h;
  Clickable c;
  auto build = Page([&] { return Rows{Button(c, {}, "Go", false), Divider()}; });
  UsePalette(darkPalette);
  h.Step(build);
  EXPECT_EQ(h.Find("Go", "button")->colour, rgb(darkPalette.chip));
  UsePalette(lightPalette);
  h.Step(build);
  EXPECT_EQ(h.Find("Go", "button")->colour, rgb(lightPalette.chip));
  EXPECT_EQ(h.All("divider").at(0).colour, rgb(lightPalette.line));
  UsePalette(darkPalette);
}

// Pixel sizes of the widgets at two densities, and where 0.5 dp rounds to 0.
TEST(Widgets, MeasuresFollowTheDensity) {
  struct Case {
    const char* name;
    float density;
  };
  for (Case cs : {Case{"1x", 1}, Case{"2x", 2}, Case{"0.75x", 0.75f}}) {
    SCOPED_TRACE(cs.name);
    float d = cs.density;
    auto px = [&](float dp) { return float(std::lround(dp * d)); };
    Headless h({.width = 440, .height = 2400, .density = d});
    Clickable b, ib, fab;
    Editor e;
    h.Step(Page([&] {
      return Rows{Divider(),           Button(b, icAdd, "Add", true), IconButton(ib, icLock, "Lock", ink),
                  Fab(fab, icAdd),     Avatar("Bank"),                IconIn(icKey, good),
                  Mark(28),            Empty(icKey, "None", "yet"),   Box(e, "hint"),
                  Gap(40)};
    }));
    auto one = [&](const char* kind) { return h.All(kind).at(0).rect; };
    EXPECT_EQ(one("divider").h, std::max(1.f, px(0.5f)));
    EXPECT_EQ(one("divider").x, px(16));
    EXPECT_EQ(one("button").w, 440);
    EXPECT_EQ(one("icon-button").w, px(24) + 2 * px(10));
    EXPECT_EQ(one("fab").w, px(58));
    EXPECT_EQ(one("avatar").w, px(40));
    EXPECT_EQ(one("icon-in").w, px(40));
    EXPECT_EQ(one("mark").w, px(28));
    EXPECT_EQ(one("empty-badge").w, px(72));
    // The box: 14 dp above and below the editor's line of 16 sp.
    EXPECT_EQ(one("box").h, 2 * px(14) + px(16));
    EXPECT_EQ(one("editor").x, px(14));
    // The button: 15 dp above and below its content, here the 20 dp icon
    // beside a 15 sp label.
    EXPECT_EQ(one("button").h, 2 * px(15) + px(20));
  }
}

TEST(Widgets, SectionsHeadingsAndDividers) {
  Headless h;
  h.Step(Page([&] { return Rows{Section("", Rows{Body("one")})}; }));
  EXPECT_TRUE(h.All("divider").empty());
  EXPECT_TRUE(h.All("section-heading").empty());
  h.Step(Page([&] { return Rows{Section("3 logins", Rows{Body("a"), Body("b"), Body("c")})}; }));
  EXPECT_EQ(h.All("divider").size(), 2u);
  ASSERT_NE(h.Find("3 LOGINS", "section-heading"), nullptr);
  EXPECT_EQ(h.Find("3 LOGINS")->colour, muted);
}

TEST(Widgets, HeroAndTopBar) {
  Headless h;
  h.Step(Page([&] { return Rows{Hero("Brindlock", "")}; }));
  EXPECT_TRUE(h.All("hero-subtitle").empty());
  Clickable back;
  Bar bar{.back = nullptr, .title = "Brindlock", .version = true};
  h.Step(Page([&] { return Rows{TopBar(bar)}; }));
  EXPECT_EQ(h.All("mark").size(), 1u);
  ASSERT_NE(h.Find("  v0.1.8", "version"), nullptr);
  EXPECT_EQ(h.Find("  v0.1.8")->colour, muted);
  bar = Bar{.back = &back, .title = "Entry"};
  h.Step(Page([&] { return Rows{TopBar(bar)}; }));
  EXPECT_TRUE(h.All("mark").empty());
  EXPECT_TRUE(h.All("version").empty());
  EXPECT_NE(h.Find("Back", "icon-button"), nullptr);
}

uint32_t Fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

TEST(Widgets, AvatarColoursAndLetters) {
  EXPECT_EQ(AvatarColour("GitHub"), AvatarColour("github"));
  EXPECT_EQ(AvatarColour("ÉCOLE"), AvatarColour("école"));
  EXPECT_EQ(AvatarColour("bank"), rgb(avatarColours[Fnv1a("bank") % 8]));
  EXPECT_EQ(AvatarColour(""), rgb(avatarColours[Fnv1a("") % 8]));
  EXPECT_EQ(AvatarLetter(""), "?");
  EXPECT_EQ(AvatarLetter("bank"), "B");
  EXPECT_EQ(AvatarLetter("éclair"), "É");
  Headless h;
  h.Step(Page([&] { return Rows{Avatar("")}; }));
  EXPECT_EQ(h.All("avatar").at(0).text, "?");
}

TEST(Caret, NearestPositionTiesGoToTheEarlier) {
  struct Case {
    const char* name;
    std::vector<float> xs;
    float x;
    size_t want;
  };
  for (const Case& c : {Case{"exact", {0, 10, 20}, 10, 1}, Case{"tie", {0, 10, 20}, 5, 0},
                        Case{"tie later pair", {0, 10, 20}, 15, 1}, Case{"past the end", {0, 10, 20}, 99, 2},
                        Case{"before the start", {0, 10, 20}, -7, 0},
                        Case{"several lines", {0, 10, 20, 0, 10}, 9, 1}}) {
    EXPECT_EQ(NearestCaret(c.xs, c.x), c.want) << c.name;
  }
}

// A box over an editor at the top of the page, and helpers to focus it.
struct BoxPage {
  Headless h;
  Editor e;
  Secrets secrets;
  Build build = [this](Frame& f) { f.Layout(Column({Box(e, "Search"), Gap(200)}), paper); };
};

TEST(Caret, HandleFollowsFocusAndDragMovesTheCaret) {
  BoxPage p;
  p.h.Step(p.build);
  Rect box = p.h.All("box").at(0).rect;
  // A finger's tap in the left padding focuses the editor.
  p.h.Tap({box.x + 4, box.y + box.h / 2});
  p.h.Settle(p.build);
  p.h.Step(p.build);
  ASSERT_TRUE(p.e.Focused());
  EXPECT_TRUE(p.h.All("caret-handle").empty()) << "an empty editor shows no handle";
  p.h.Type("abcd");
  p.h.Settle(p.build);
  EXPECT_EQ(p.e.Text(), "abcd");
  ASSERT_EQ(p.h.All("caret-handle").size(), 1u);
  Rect handle = p.h.All("caret-handle").at(0).rect;
  EXPECT_EQ(handle.y, box.y + box.h - 14);  // hangs from the editor's bottom
  // Drag the handle to the far left: caret at 0, and the editor keeps focus.
  Point knob = handle.Centre();
  knob.y = handle.y + handle.h - 4;
  p.h.Press(knob, true);
  p.h.Move({box.x - 10, knob.y});
  p.h.Release({box.x - 10, knob.y}, true);
  p.h.Settle(p.build);
  EXPECT_EQ(p.e.Caret(), 0u);
  EXPECT_TRUE(p.e.Focused());
  CaretTo(p.e, 10000);
  EXPECT_EQ(p.e.Caret(), 4u);
  EXPECT_EQ(p.h.All("caret-handle").size(), 1u);

  // A pointer's click is no finger: the handle goes, the editor keeps the
  // focus and the text, and a focus given by a click shows none either.
  p.h.Click({box.x + 4, box.y + box.h / 2});
  p.h.Settle(p.build);
  p.h.Step(p.build);
  EXPECT_TRUE(p.e.Focused());
  EXPECT_TRUE(p.h.All("caret-handle").empty()) << "a desktop pointer has no use for the handle";
  p.h.Type("e");
  p.h.Settle(p.build);
  EXPECT_EQ(p.e.Text(), "abcde");
  EXPECT_TRUE(p.h.All("caret-handle").empty());
  p.h.Tap({box.x + 4, box.y + box.h / 2});
  p.h.Settle(p.build);
  p.h.Step(p.build);
  EXPECT_EQ(p.h.All("caret-handle").size(), 1u) << "a finger brings it back";
}

// A page with one button whose builder asks the button's handle only while
// `asking` is set, as a screen does only while it is current.
TEST(Clickable, AClickCountsInTheFrameAfterItsReleaseOnly) {
  struct Case {
    const char* name;
    int framesUnasked;  // frames after the release in which nobody asks
    int want;
  } cases[] = {
      {"asked in the next frame", 0, 1},
      {"asked a frame later", 1, 0},
      {"asked many frames later", 5, 0},
  };
  for (const auto& c : cases) {
    Headless h;
    Clickable btn;
    bool asking = false;
    int got = 0;
    Build b = [&](Frame& f) {
      if (asking) got += btn.Clicks();
      f.Layout(Column({Button(btn, {}, "Save", true)}), paper);
    };
    h.Step(b);
    const Point at = h.Find("Save", "button")->rect.Centre();
    h.Press(at);
    h.Step(b);
    h.Release(at);
    h.Step(b);
    for (int i = 0; i < c.framesUnasked; ++i) h.Step(b);
    asking = true;
    h.Step(b);
    h.Step(b);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Asked outside any frame, the click is still there.
  Headless h;
  Clickable btn;
  Build b = [&](Frame& f) { f.Layout(Column({Button(btn, {}, "Save", true)}), paper); };
  h.Step(b);
  h.Click(h.Find("Save", "button")->rect.Centre());
  h.Settle(b);
  h.Step(b);
  EXPECT_EQ(btn.Clicks(), 1);
}

TEST(Box, PressDraggedAwayDoesNotFocus) {
  BoxPage p;
  p.h.Step(p.build);
  Rect box = p.h.All("box").at(0).rect;
  p.h.Press({box.x + 4, box.y + box.h / 2});
  p.h.Move({box.x + 4, box.y + box.h + 100});
  p.h.Release({box.x + 4, box.y + box.h + 100});
  p.h.Settle(p.build);
  p.h.Step(p.build);
  EXPECT_FALSE(p.e.Focused());
}

TEST(Box, EyeTogglesTheSecretTwiceBackToBullets) {
  BoxPage p;
  Secret& s = p.secrets.Register(p.e);
  p.e.SetText("hunter22");
  EXPECT_EQ(p.e.Mask(), kBullet);
  p.h.Step(p.build);
  const Laid* eye = p.h.Find("Show password", "eye");
  ASSERT_NE(eye, nullptr);
  EXPECT_EQ(p.h.All("editor").at(0).text, "") << "a hidden secret is never traced";
  Point at = eye->rect.Centre();
  p.h.Click(at);
  p.h.Settle(p.build);
  EXPECT_TRUE(s.shown);
  EXPECT_EQ(p.e.Mask(), 0u);
  EXPECT_NE(p.h.Find("Hide password", "eye"), nullptr);
  p.h.Click(at);
  p.h.Settle(p.build);
  EXPECT_FALSE(s.shown);
  EXPECT_EQ(p.e.Mask(), kBullet);
  p.e.SetMask(0);
  p.secrets.HideAll();
  EXPECT_EQ(p.e.Mask(), kBullet);
}

TEST(Box, SubmitAndClear) {
  Headless h;
  Editor e({.singleLine = true, .submit = true});
  Build b = [&](Frame& f) { f.Layout(Column({Box(e, "")}), paper); };
  e.Focus();
  h.Step(b);
  h.Step(b);
  ASSERT_TRUE(e.Focused());
  h.Type("pw");
  h.Settle(b);
  EXPECT_EQ(e.Text(), "pw");
  // Cleared while being edited: the toolkit's own copy goes too.
  e.Clear();
  h.Step(b);
  EXPECT_EQ(e.Text(), "");
  // The toolkit's edit starts over from the new text and takes the focus
  // back on the next frame.
  h.Settle(b);
  h.Type("x");
  h.Settle(b);
  EXPECT_EQ(e.Text(), "x");
  h.Key("Enter");
  h.Settle(b);
  EXPECT_TRUE(e.Submitted());
  EXPECT_FALSE(e.Submitted()) << "events are taken once";
}

TEST(Frames, ClicksReachTheClickableOnTheNextFrame) {
  Headless h;
  Clickable c;
  int seen = 0;
  Build b = [&](Frame& f) {
    seen += c.Clicks();
    f.Layout(Column({Button(c, {}, "Go", true)}), paper);
  };
  h.Step(b);
  h.Click(h.Find("Go", "button")->rect.Centre());
  h.Settle(b);
  EXPECT_EQ(seen, 1);
  // A press released off the button is no click.
  Rect r = h.Find("Go", "button")->rect;
  h.Press(r.Centre());
  h.Release({r.x, r.y + r.h + 50});
  h.Settle(b);
  EXPECT_EQ(seen, 1);
}

TEST(Frames, ClockClipboardKeysAndTimers) {
  Time t0 = Time{} + std::chrono::hours(1);
  Time now = t0;
  struct Clip : Clipboard {
    std::string v;
    std::string Get() override { return v; }
    void Set(std::string_view s) override { v.assign(s); }
  } clip;
  Headless h({.clock = [&] { return now; }, .clipboard = &clip});
  int backs = 0;
  bool pressed = false;
  Build b = [&](Frame& f) {
    backs += f.KeyPresses("Back");
    pressed = pressed || f.PointerPressed();
    EXPECT_EQ(f.Now(), now);
    f.RedrawAt(now + std::chrono::seconds(30));
    f.RedrawAt(now + std::chrono::seconds(5));
    f.Layout(Widget(), paper);
  };
  h.Step(b);
  EXPECT_EQ(h.RedrawAtAsked(), now + std::chrono::seconds(5));
  h.Key("Back");
  h.Key("Escape");
  h.Click({10, 10});
  h.Settle(b);
  EXPECT_EQ(backs, 2);
  EXPECT_TRUE(pressed);
  now += std::chrono::seconds(3);
  h.Step([&](Frame& f) {
    f.SetClipboard("user@example.com");
    f.Layout(Widget(), paper);
  });
  EXPECT_EQ(clip.v, "user@example.com");
}

// A window on a busy machine reads several key events at once: Ctrl held at
// V's press and released before V's own release must still paste, and a
// plain V typed after Ctrl's release must not.
TEST(Frames, KeysReadTogetherKeepTheModifiersOfTheirOwnPress) {
  struct Clip : Clipboard {
    std::string v = "pasted";
    std::string Get() override { return v; }
    void Set(std::string_view s) override { v.assign(s); }
  } clip;
  Headless h({.clipboard = &clip});
  Editor e({.singleLine = true});
  Build b = [&](Frame& f) { f.Layout(Column({Box(e, "")}), paper); };
  e.Focus();
  h.Step(b);
  h.Step(b);
  ASSERT_TRUE(e.Focused());
  // Ctrl down, V down, Ctrl up, V up: the order X11 delivers xdotool's
  // "key ctrl+v" in.
  h.KeyEvent("Ctrl", true, true);
  h.KeyEvent("V", true, true);
  h.KeyEvent("Ctrl", false, false);
  h.KeyEvent("V", false, false);
  h.Settle(b);
  EXPECT_EQ(e.Text(), "pasted");
  // Ctrl+A then Ctrl+V read together replace the whole text.
  clip.v = "again";
  for (const char* k : {"A", "V"}) {
    h.KeyEvent("Ctrl", true, true);
    h.KeyEvent(k, true, true);
    h.KeyEvent("Ctrl", false, false);
    h.KeyEvent(k, false, false);
  }
  h.Settle(b);
  EXPECT_EQ(e.Text(), "again");
}

TEST(Frames, InvalidateFromAnotherThreadWakesTheWaiter) {
  Headless h;
  auto inv = h.Invalidator();
  std::thread t([inv] { inv(); });
  EXPECT_TRUE(h.WaitInvalidated(std::chrono::seconds(30)));
  t.join();
}

TEST(List, OnlyVisibleRowsAreBuiltAndScrollingStopsAtTheEnds) {
  Headless h;
  ListState st;
  std::vector<Clickable> clicks(10000);
  size_t built = 0;
  Build b = [&](Frame& f) {
    built = 0;
    Rows rows{Body("Search"),
              Section("10000 logins", clicks.size(), [&](size_t i) {
                built++;
                std::string t = "Login " + std::to_string(i);
                return ListRow(&clicks[i], Avatar(t), t, "user · example.com", Chevron());
              })};
    f.Layout(Column({Flexed(List(st, std::move(rows), 6, 18))}), paper);
  };
  h.Step(b);
  size_t rows = h.All("list-row").size();
  EXPECT_GT(rows, 5u);
  EXPECT_LT(rows, 30u);
  EXPECT_LT(built, 100u);
  EXPECT_NE(h.Find("10000 LOGINS"), nullptr);
  EXPECT_EQ(st.viewH, 780);
  // Scroll down: the first rows leave, later ones come.
  h.Move({200, 400});
  for (int i = 0; i < 5; i++) h.Wheel(-3);
  h.Settle(b);
  EXPECT_GT(st.first, 3u);
  EXPECT_EQ(h.Find("Login 0", "list-row"), nullptr);
  // Far past the end: the last row ends at the list's bottom.
  st.first = 50000;
  h.Step(b);
  ASSERT_NE(h.Find("Login 9999", "list-row"), nullptr);
  Rect last = h.Find("Login 9999", "list-row")->rect;
  EXPECT_LE(last.y + last.h, 780.f);
  EXPECT_GE(last.y + last.h, 780.f - 40);
  // A click on a visible row reaches its clickable.
  h.Click(last.Centre());
  h.Settle(b);
  EXPECT_EQ(clicks[9999].Clicks(), 1);
}

// Writes the QR image at `scale` pixels per module as a PGM file.
void WritePGM(const QRImage& q, int scale, const std::string& path) {
  int n = q.Width() * scale;
  std::ofstream f(path, std::ios::binary);
  f << "P5\n" << n << " " << n << "\n255\n";
  for (int y = 0; y < n; y++)
    for (int x = 0; x < n; x++) f.put(q.Dark(x / scale, y / scale) ? char(0) : char(255));
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(QR, DecodesBackAndHasTheStandardSide) {
  if (Shell("command -v zbarimg").empty()) GTEST_SKIP() << "zbarimg is missing: install zbar-tools (make deps)";
  struct Case {
    const char* name;
    std::string text;
    int scale;
  };
  for (const Case& c : {Case{"short", "hello", 4}, Case{"link", "quorl://192.168.1.20:27930/brindlock-0123456789abcdef0123456789abcdef?t=abc#node", 3},
                        Case{"long", std::string(300, 'x'), 2}}) {
    SCOPED_TRACE(c.name);
    auto q = NewQR(c.text);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->Width(), 17 + 4 * q->Version() + 8);
    EXPECT_FALSE(q->Dark(0, 0));
    EXPECT_FALSE(q->Dark(3, 3));
    EXPECT_TRUE(q->Dark(4, 4)) << "the finder pattern starts after 4 quiet modules";
    std::string path = std::string("qr-") + c.name + ".pgm";
    WritePGM(*q, c.scale, path);
    EXPECT_EQ(Shell("zbarimg --raw -q " + path), c.text + "\n");
    // Laid out at the module count times the scale, in whole pixels.
    Headless h;
    h.Step(Page([&] { return Rows{q->Layout(float(q->Width() * c.scale))}; }));
    EXPECT_EQ(h.All("qr").at(0).rect.w, float(q->Width() * c.scale));
  }
  EXPECT_EQ(NewQR("hello")->Version(), 1);
  EXPECT_FALSE(NewQR(std::string(5000, 'x')).has_value());
}

// The toolkit's own copies of what was typed into a secret field.
template <class T>
bool holds(const ImVector<T>& v, std::string_view needle) {
  if (!v.Data) return false;
  std::string flat;
  for (int i = 0; i < v.Capacity; ++i) flat.push_back(char(v.Data[i]));
  return flat.find(needle) != std::string::npos;
}

bool toolkitHolds(std::string_view needle) {
  const ImGuiInputTextState& st = ImGui::GetCurrentContext()->InputTextState;
  std::string undo;
  for (auto c : st.Stb.undostate.undo_char) undo.push_back(char(c));
  return holds(st.TextW, needle) || holds(st.TextA, needle) || holds(st.InitialTextA, needle) ||
         undo.find(needle) != std::string::npos;
}

TEST(Box, ASecretLeavesNoCopyBehindInTheToolkit) {
  Headless h;
  Secrets secrets;
  Editor secret({.singleLine = true}), plain({.singleLine = true});
  secrets.Register(secret);
  bool showSecret = true;
  Build b = [&](Frame& f) {
    Rows rows{Box(plain, "")};
    if (showSecret) rows.push_back(Box(secret, ""));
    rows.push_back(Gap(200));
    f.Layout(Column(rows), paper);
  };
  const char* typed = "swordfish-swordfish";
  secret.Focus();
  h.Step(b);
  h.Step(b);
  ASSERT_TRUE(secret.Focused());
  const char* before = secret.Text().data();
  h.Type(typed);
  h.Key("Backspace");  // the deleted character goes to the undo record
  h.Settle(b);
  EXPECT_EQ(secret.Text(), "swordfish-swordfis");
  EXPECT_EQ(secret.Text().data(), before) << "typing a password never moves it to a larger buffer";
  ASSERT_TRUE(toolkitHolds("swordfish")) << "the test looks in the right places";

  // Another field takes the edit: it starts from a clean state.
  plain.Focus();
  h.Step(b);
  h.Step(b);
  ASSERT_TRUE(plain.Focused());
  h.Type("ab");
  h.Settle(b);
  EXPECT_EQ(plain.Text(), "ab");
  EXPECT_FALSE(toolkitHolds("fish-sword")) << "nothing of the secret beyond the new field's text";

  // Back in the secret, then its screen goes away.
  secret.Focus();
  h.Step(b);
  h.Step(b);
  ASSERT_TRUE(secret.Focused());
  ASSERT_TRUE(toolkitHolds("swordfis"));
  showSecret = false;
  h.Step(b);
  h.Step(b);
  EXPECT_FALSE(toolkitHolds("swordfis"));
  EXPECT_EQ(ImGui::GetCurrentContext()->InputTextState.ID, 0u);
  EXPECT_EQ(secret.Text(), "swordfish-swordfis") << "the field itself keeps its text";
}

}  // namespace
}  // namespace brindlock::kit

namespace brindlock::kit {
namespace {

TEST(Widgets, SwitchFlipsOnAClickAndADisabledOneTakesNone) {
  Headless h;
  Toggle t;
  bool enabled = true;
  auto build = [&](Frame& f) { f.Layout(Column({Switch(t, "Light theme", accent, enabled), StatusDot(good)}), paper); };
  h.Step(build);
  const Laid* sw = h.Find("Light theme", "switch-off");
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->rect.w, 36);
  EXPECT_EQ(h.All("status-dot").at(0).colour, good);
  EXPECT_FALSE(t.Update()) << "no click yet";
  h.Click(sw->rect.Centre());
  h.Settle(build);
  EXPECT_TRUE(t.Update());
  EXPECT_TRUE(t.Value());
  EXPECT_FALSE(t.Update()) << "a flip is reported once";
  h.Step(build);
  ASSERT_TRUE(h.Find("Light theme", "switch-on"));

  enabled = false;
  h.Step(build);
  h.Click(h.Find("Light theme", "switch-on")->rect.Centre());
  h.Settle(build);
  EXPECT_FALSE(t.Update());
  EXPECT_TRUE(t.Value());
}

TEST(Pictures, TagsStayInsideTheSketchWidth) {
  // A 200 px sketch at the window's top left; each tag stands 1 px above
  // its anchor, moved left to fit, never left of 0.
  struct Case {
    const char* name;
    int width;
    Rect anchor;
    bool clampedRight, atZero;
  };
  const Case cases[] = {
      {"room to the right", 200, Rect{20, 50, 30, 10}, false, false},
      {"near the right edge", 200, Rect{190, 50, 10, 10}, true, false},
      {"a sketch narrower than the tag", 4, Rect{2, 50, 1, 10}, false, true},
  };
  for (const Case& c : cases) {
    Headless h;
    h.Step(Page([&] {
      return Rows{Sketch(Size{c.width, 100}, {}, {TagShape(c.anchor, "password: x", rgb(0xFF9F43), 13)})};
    }));
    auto tags = h.All("tag");
    ASSERT_EQ(tags.size(), 1u) << c.name;
    const Rect& t = tags[0].rect;
    EXPECT_GE(t.x, 0) << c.name;
    EXPECT_LE(t.x + t.w, float(c.width)) << c.name;
    EXPECT_FLOAT_EQ(t.y + t.h + 1, c.anchor.y) << c.name;
    if (c.clampedRight) EXPECT_FLOAT_EQ(t.x + t.w, float(c.width)) << c.name;
    else if (c.atZero) EXPECT_FLOAT_EQ(t.x, 0.f) << c.name;
    else EXPECT_FLOAT_EQ(t.x, c.anchor.x) << c.name;
    EXPECT_EQ(tags[0].colour.a, 255) << "tags are opaque";
  }
}

TEST(Pictures, TapsCarryTheirPlaceAndTheSurfaceSize) {
  Headless h;
  Taps taps;
  auto build = Page([&] { return Rows{Sketch(Size{120, 80}, {}, {}, &taps)}; });
  h.Step(build);
  h.Click({30, 20});
  h.Settle(build);
  auto got = taps.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FLOAT_EQ(got[0].at.x, 30);
  EXPECT_FLOAT_EQ(got[0].at.y, 20);
  EXPECT_EQ(got[0].size, (Size{120, 80}));
  EXPECT_TRUE(taps.Take().empty());
  h.Click({150, 20});  // outside the surface
  h.Settle(build);
  EXPECT_TRUE(taps.Take().empty());
}

TEST(Pictures, AWipedPictureIsBlankInEveryCopyAndAShortBufferGivesNone) {
  std::vector<uint8_t> pix(64 * 48, 0);
  for (size_t i = 0; i < pix.size(); ++i) pix[i] = uint8_t(i % 251 + 1);
  Picture p = NewPicture(pix, 64, 48, 64);
  EXPECT_EQ(p.Width(), 64);
  EXPECT_FALSE(p.Blank());
  Picture copy = p;
  p.Wipe();
  EXPECT_TRUE(copy.Blank());
  EXPECT_EQ(NewPicture(std::span(pix).first(100), 64, 48, 64).Width(), 0);
  // A large frame keeps few enough cells to draw in one frame.
  std::vector<uint8_t> big(size_t(4000) * 3000, 7);
  Headless h;
  Picture q = NewPicture(big, 4000, 3000, 4000);
  h.Step(Page([&] { return Rows{Image(q, Size{400, 300})}; }));
  EXPECT_EQ(h.All("image").size(), 1u);
}

TEST(Widgets, CheckBoxFlipsOnAClickOfBoxOrLabel) {
  Headless h;
  Toggle t;
  t.Set(true);
  auto build = Page([&] { return Rows{CheckBox(t, "PASSWORD", rgb(0xFF9F43), muted)}; });
  h.Step(build);
  const Laid* on = h.Find("PASSWORD", "check-on");
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->colour, rgb(0xFF9F43));
  h.Click(h.Find("PASSWORD", "check-label")->rect.Centre());
  h.Settle(build);
  EXPECT_TRUE(t.Update());
  EXPECT_FALSE(t.Value());
  h.Step(build);
  const Laid* off = h.Find("PASSWORD", "check-off");
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->colour, muted);
}


// ------------------------------------------------------------- text input

// Every Unicode character survives an editor: the toolkit is built with
// 32-bit characters, so those beyond the Basic Multilingual Plane (emoji,
// mathematical letters) are not turned into U+FFFD.
TEST(Text, EveryCharacterTypedIsKept) {
  Headless h;
  Editor one({.singleLine = true});
  Editor many({.singleLine = false});
  Build b = [&](Frame& f) { f.Layout(Column({Box(one, ""), Box(many, "")}), paper); };
  const std::string typed = "pa\xF0\x9F\x94\x91ss-\xF0\x9D\x95\x8F-word \xE5\xAF\x86\xE7\xA0\x81";
  for (Editor* e : {&one, &many}) {
    e->Focus();
    h.Step(b);
    h.Step(b);
    ASSERT_TRUE(e->Focused());
    h.Type(typed);
    h.Settle(b);
    EXPECT_EQ(e->Text(), typed);
    EXPECT_EQ(e->Len(), 15u);
  }
}

// A several-line editor grows with its lines from three to eight and then
// scrolls; new lines typed at the bound, and a long text set from outside,
// lay out without the toolkit failing (its scrollbar needs a width).
TEST(Text, SeveralLinesGrowThenScroll) {
  Headless h;
  Editor notes({.singleLine = false});
  Build b = [&](Frame& f) { f.Layout(Column({Box(notes, "")}), paper); };
  auto editorH = [&] { return h.Find("", "box")->rect.h; };
  h.Step(b);
  const float three = editorH();
  notes.Focus();
  h.Step(b);
  h.Step(b);
  ASSERT_TRUE(notes.Focused());
  h.Type("a");
  h.Key("Enter");
  h.Type("b");
  h.Settle(b);
  EXPECT_EQ(notes.Text(), "a\nb");
  EXPECT_EQ(editorH(), three) << "two lines fit the three of the smallest box";
  for (int i = 0; i < 8; i++) {
    h.Key("Enter");
    h.Type("line");
    h.Settle(b);
  }
  EXPECT_EQ(std::count(notes.Text().begin(), notes.Text().end(), '\n'), 9);
  const float eight = editorH();
  EXPECT_NEAR(eight - three, 5 * h.Density() * 16, 1) << "grown to eight lines";
  std::string thirty;
  for (int i = 0; i < 30; i++) thirty += "line " + std::to_string(i) + "\n";
  notes.SetText(thirty);
  h.Step(b);
  h.Step(b);
  EXPECT_EQ(editorH(), eight) << "no higher than eight lines: the rest scrolls";
  EXPECT_EQ(notes.Text(), thirty);
}

// The scroll of a several-line editor's own window (the toolkit's child
// window that holds its lines).
float LinesScrollY() {
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if (std::string_view(w->Name).find("##lines") != std::string_view::npos) return w->Scroll.y;
  return -1;
}

// A long note typed to its end is scrolled to its last lines; a text set
// from outside (the next login opened) shows from its first line, and so
// does the same note set again.
TEST(Text, ASeveralLineTextSetFromOutsideShowsFromItsFirstLine) {
  Headless h;
  EditorOptions several;
  several.singleLine = false;
  Editor notes(several), other;
  Build b = [&](Frame& f) { f.Layout(Column({Box(other, ""), Box(notes, "")}), paper); };
  h.Step(b);
  notes.Focus();
  h.Step(b);
  h.Step(b);
  ASSERT_TRUE(notes.Focused());
  for (int i = 0; i < 20; i++) {
    h.Type("line " + std::to_string(i));
    h.Key("Enter");
  }
  h.Settle(b);
  ASSERT_GT(LinesScrollY(), 0) << "typing at the end scrolled to it";
  const std::string typed = notes.Text();
  other.Focus();
  h.Step(b);
  h.Step(b);
  ASSERT_FALSE(notes.Focused());
  EXPECT_GT(LinesScrollY(), 0) << "the toolkit keeps the scroll of an editor left";
  for (const std::string& next : {std::string("first\n") + typed, typed}) {
    notes.SetText(next);
    h.Step(b);
    h.Step(b);
    EXPECT_EQ(LinesScrollY(), 0) << "a text set from outside shows its first line";
    EXPECT_EQ(notes.Text(), next);
  }
}

// Tab and Shift+Tab move between the fields in their order on the page,
// round from the last to the first; no field takes the key as text.
TEST(Text, TabAndShiftTabMoveBetweenFields) {
  Headless h;
  Editor a({.singleLine = true}), b2({.singleLine = true}), notes({.singleLine = false});
  Build b = [&](Frame& f) { f.Layout(Column({Box(a, ""), Box(b2, ""), Box(notes, "")}), paper); };
  h.Step(b);
  h.Key("Tab");
  h.Settle(b);
  EXPECT_TRUE(a.Focused()) << "nothing focused: Tab goes to the first";
  h.Type("x");
  h.Key("Tab");
  h.Settle(b);
  EXPECT_TRUE(b2.Focused());
  h.Key("Tab");
  h.Settle(b);
  EXPECT_TRUE(notes.Focused());
  h.Key("Tab");
  h.Settle(b);
  EXPECT_TRUE(a.Focused()) << "round from the last to the first";
  h.Key("Shift+Tab");
  h.Settle(b);
  EXPECT_TRUE(notes.Focused());
  h.Key("Shift+Tab");
  h.Settle(b);
  EXPECT_TRUE(b2.Focused());
  EXPECT_EQ(a.Text(), "x");
  EXPECT_EQ(b2.Text(), "");
  EXPECT_EQ(notes.Text(), "");
}


// ---------------------------------------------------------------- overlays

// What is drawn over another widget takes the pointer where it lies: a
// click at the floating button's centre over a list of rows clicks the
// button and no row, and over a text field it focuses no field; a press
// that began on a row and is released over the button clicks neither; a
// row beside the button still takes its click.
TEST(Overlay, TheWidgetOnTopTakesThePointer) {
  Headless h;
  Clickable fab;
  std::deque<Clickable> rows(40);
  ListState page;
  Build list = [&](Frame& f) {
    Rows r;
    for (size_t i = 0; i < rows.size(); i++) r.push_back(ListRow(&rows[i], {}, "Row " + std::to_string(i), "", {}));
    f.Layout(Column({Flexed(Overlay(List(page, r), Fab(fab, icAdd), 20))}), paper);
  };
  auto rowClicks = [&] {
    int n = 0;
    for (auto& c : rows) n += c.Clicks();
    return n;
  };
  h.Step(list);
  const Point at = h.Find("", "fab")->rect.Centre();
  const Laid* under = nullptr;
  for (const Laid& l : h.Trace())
    if (l.kind == "list-row" && l.rect.Contains(at)) under = &l;
  ASSERT_NE(under, nullptr) << "a row lies under the button";
  const Point beside{under->rect.x + 20, at.y};
  h.Move(at);
  h.Settle(list);
  EXPECT_FALSE(rows[size_t(std::stoi(under->text.substr(4)))].Hovered()) << "no highlight under the button";
  h.Click(at);
  h.Settle(list);
  EXPECT_EQ(fab.Clicks(), 1);
  EXPECT_EQ(rowClicks(), 0);
  h.Move(beside);
  h.Press(beside);
  h.Move(at);
  h.Release(at);
  h.Settle(list);
  EXPECT_EQ(fab.Clicks() + rowClicks(), 0) << "released over the button: nothing";
  h.Click(beside);
  h.Settle(list);
  EXPECT_EQ(rowClicks(), 1) << "beside the button the row takes it";
  EXPECT_EQ(fab.Clicks(), 0);

  Editor field({.singleLine = true});
  Build box = [&](Frame& f) { f.Layout(Column({Overlay(Box(field, ""), Fab(fab, icAdd))}), paper); };
  h.Step(box);
  const Point onField = h.Find("", "fab")->rect.Centre();
  ASSERT_TRUE(h.Find("", "box")->rect.Contains(onField));
  h.Click(onField);
  h.Settle(box);
  EXPECT_FALSE(field.Focused());
  EXPECT_EQ(fab.Clicks(), 1);
}

// ------------------------------------------------------------ input order

// Input queued within one frame is applied in the order it arrived: keys
// typed after a Tab land in the next field; a Backspace between letters
// deletes the letter before it; text typed after a click on a field goes
// into that field; text typed after a field asked for the focus waits for
// it.
TEST(Input, WhatArrivesInOneFrameIsAppliedInOrder) {
  Headless h;
  Editor a({.singleLine = true}), b2({.singleLine = true}), c2({.singleLine = true});
  Build b = [&](Frame& f) { f.Layout(Column({Box(a, ""), Box(b2, ""), Box(c2, "")}), paper); };
  h.Step(b);
  a.Focus();
  h.Type("x");
  h.Settle(b);
  EXPECT_EQ(a.Text(), "x") << "typed right after the request";
  h.Key("Tab");
  h.Type("o");
  h.Type("cto");
  h.Key("Tab");
  h.Type("hunter2");
  h.Settle(b);
  EXPECT_EQ(a.Text(), "x");
  EXPECT_EQ(b2.Text(), "octo");
  EXPECT_EQ(c2.Text(), "hunter2");
  h.Type("ab");
  h.Key("Backspace");
  h.Type("c");
  h.Settle(b);
  EXPECT_EQ(c2.Text(), "hunter2ac");
  const auto boxes = h.All("box");
  h.Type("d");
  h.Click(boxes[1].rect.Centre());
  h.Type("e");
  h.Click({boxes[0].rect.x + 3, boxes[0].rect.Centre().y});  // the box's padding
  h.Type("f");
  h.Settle(b);
  EXPECT_EQ(c2.Text(), "hunter2acd");
  EXPECT_EQ(b2.Text(), "octoe");
  EXPECT_EQ(a.Text(), "xf") << "a click beside the text puts the caret at its end";
}

// Enter in a single-line field that does not submit moves to the next
// field as Tab does, and the keys after it land there; in a field that
// submits it reports the submit and the field keeps the focus; in a
// several-line field it makes a new line. No Enter leaves no field
// focused.
TEST(Input, EnterMovesOnOrSubmitsAndNeverDropsTheFocus) {
  Headless h;
  Editor first({.singleLine = true}), last({.singleLine = true, .submit = true}), notes({.singleLine = false});
  Build b = [&](Frame& f) { f.Layout(Column({Box(first, ""), Box(notes, ""), Box(last, "")}), paper); };
  h.Step(b);
  first.Focus();
  h.Type("one");
  h.Key("Enter");
  h.Type("a");
  h.Key("Enter");
  h.Type("b");
  h.Key("Tab");
  h.Type("pw");
  h.Key("Enter");
  h.Type("!");
  h.Settle(b);
  EXPECT_EQ(first.Text(), "one");
  EXPECT_EQ(notes.Text(), "a\nb");
  EXPECT_EQ(last.Text(), "pw!") << "the submitting field kept the focus";
  EXPECT_TRUE(last.Focused());
  EXPECT_TRUE(last.Submitted());
  EXPECT_FALSE(first.Submitted()) << "a field that does not submit reports none";
  h.Key("Enter");
  h.Settle(b);
  EXPECT_TRUE(last.Focused());
}

// ------------------------------------------------------------------ fonts

// Characters Inter lacks are drawn from the fallback faces: the first frame
// that shows one notes it, the atlas is rebuilt with it before the next,
// and a frame that shows nothing new rebuilds nothing. A character no face
// has is asked for once. The pair screen's arrows are in the fixed ranges.
TEST(Fonts, CharactersBeyondInterComeFromTheFallbackFaces) {
  Headless h;
  Fonts& fonts = FontsFor(h.Density(), FontFiles{});
  ImFont* body = fonts.Text(Weight::Normal, 16);
  ASSERT_NE(body->FindGlyphNoFallback(0x2192), nullptr) << "→";
  ASSERT_NE(body->FindGlyphNoFallback(0x2190), nullptr) << "←";
  const char32_t han = 0x767B;  // 登
  ASSERT_EQ(body->FindGlyphNoFallback(han), nullptr) << "not rasterised up front";
  const uint64_t before = fonts.Rebuilds();
  // 登录 in a label and an avatar, 𝄞 and 🔑 in a label, and U+10FFFD,
  // which no face has.
  std::string shown = "\xE7\x99\xBB\xE5\xBD\x95 \xF0\x9D\x84\x9E\xF0\x9F\x94\x91 \xF4\x8F\xBF\xBD";
  Build b = Page([&] { return Rows{Body(shown), Avatar(shown)}; });
  h.Step(b);
  EXPECT_TRUE(h.RedrawAsked()) << "a frame follows to draw them";
  h.Step(b);
  EXPECT_EQ(fonts.Rebuilds(), before + 1);
  EXPECT_NE(body->FindGlyphNoFallback(han), nullptr);
  EXPECT_NE(fonts.Text(Weight::SemiBold, 17)->FindGlyphNoFallback(0x5F55), nullptr) << "every size has them";
  EXPECT_NE(body->FindGlyphNoFallback('A'), nullptr) << "Inter is still there";
  for (char32_t cp : {char32_t(0x1D11E), char32_t(0x1F511)})
    EXPECT_NE(body->FindGlyphNoFallback(ImWchar(cp)), nullptr) << "U+" << std::hex << uint32_t(cp);
  ASSERT_NE(body->FindGlyph(ImWchar(0x10FFFD)), nullptr);
  EXPECT_EQ(body->FindGlyph(ImWchar(0x10FFFD))->Codepoint, 0x25A1u) << "no face has it: a box, not ?";
  EXPECT_EQ(fonts.masked->FindGlyph(ImWchar(0x10FFFD))->Codepoint, 0x25A1u);
  for (int i = 0; i < 3; i++) h.Step(b);
  EXPECT_EQ(fonts.Rebuilds(), before + 1) << "nothing new: no rebuild";
  EXPECT_FALSE(fonts.DueAt());
}

// UTF-8 of one code point.
std::string Utf8(char32_t cp) {
  char buf[5] = {};
  ImTextCharToUtf8(buf, unsigned(cp));
  return buf;
}

// Every character that a person can type or paste takes room where it is
// drawn, in a label and in a revealed password alike, and shows ink: from
// an installed face when one has it, else as the box. The table takes
// characters from every plane the editors accept. (U+1D11E is Symbola's,
// which draws it with no advance; U+200B and U+FE0F have neither ink nor
// advance in the faces that have them.)
TEST(Fonts, EveryCharacterTakesRoomFromAFaceOrAsTheBox) {
  enum Drawn { FromFace, AsBox, Either };
  struct Case {
    const char* name;
    char32_t cp;
    Drawn drawn;
  };
  const Case cases[] = {
      {"Latin", 0x00E9, FromFace},
      {"Cyrillic", 0x0416, FromFace},
      {"Arabic", 0x0627, FromFace},
      {"Thai", 0x0E01, FromFace},
      {"Devanagari", 0x0915, FromFace},
      {"Han", 0x4E2D, FromFace},
      {"Hangul", 0xAC00, FromFace},
      {"zero-width space", 0x200B, AsBox},
      {"right-to-left override", 0x202E, Either},
      {"variation selector 16", 0xFE0F, AsBox},
      {"private use", 0xE000, Either},
      {"Linear B", 0x10000, FromFace},
      {"G clef", 0x1D11E, FromFace},
      {"double-struck X", 0x1D54F, FromFace},
      {"key", 0x1F511, FromFace},
      {"CJK extension B", 0x20000, Either},
      {"CJK extension G", 0x30000, Either},
      {"tag letter A", 0xE0041, Either},
      {"variation selector 17", 0xE0100, Either},
      {"plane 15 private use", 0xF0000, Either},
      {"last code point", 0x10FFFD, AsBox},
  };
  std::string all;
  for (const auto& c : cases) all += Utf8(c.cp);
  // The password, as typed and revealed.
  const std::string clef = "x" + Utf8(0x1D11E) + Utf8(0x1D11E) + Utf8(0x1D11E) + "x" + Utf8(0x1F511) + "y";

  // The atlas is the process's: another test may have rebuilt it just
  // now, and the next rebuild waits its turn on this clock.
  Time t = Clock::now();
  HeadlessOptions ho;
  ho.clock = [&t] { return t; };
  Headless h(ho);
  Fonts& fonts = FontsFor(h.Density(), FontFiles{});
  Editor shown, pass;
  shown.SetText(all);
  pass.SetText(clef);
  Build b = Page([&] { return Rows{Body(all), Box(shown, ""), Box(pass, "")}; });
  for (int i = 0; i < 3 || fonts.DueAt(); i++) {
    ASSERT_LT(i, 20) << "the characters never reached the atlas";
    h.Step(b);
    t += kGlyphRebuildEvery;
  }

  ImFont* body = fonts.Text(Weight::Normal, 16);
  const ImFontGlyph* box = body->FindGlyphNoFallback(0x25A1);
  ASSERT_NE(box, nullptr);
  const float xx = body->CalcTextSizeA(16, FLT_MAX, 0, "xx").x;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string between = "x" + Utf8(c.cp) + "x";
    EXPECT_GE(body->CalcTextSizeA(16, FLT_MAX, 0, between.c_str()).x, xx + 2) << "it takes room";
    const ImFontGlyph* g = body->FindGlyph(ImWchar(c.cp));
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(g->Visible) << "it shows ink";
    const bool isBox = g->U0 == box->U0 && g->V0 == box->V0;
    if (c.drawn == FromFace) {
      EXPECT_FALSE(isBox) << "an installed face has it";
    } else if (c.drawn == AsBox) {
      EXPECT_TRUE(isBox);
    }
  }
  EXPECT_NE(body->FindGlyph(ImWchar(0x1D11E))->Codepoint, 0x25A1u) << "the clef is its own glyph";

  // In the revealed editor each of the 7 characters moves the caret: a
  // sweep of the pointer across the text reaches every one of the 8 caret
  // positions (two at the same place would leave the later unreachable).
  std::vector<bool> reached(8, false);
  for (float x = -4; x < 300; x += 0.5f) {
    CaretTo(pass, x);
    ASSERT_LT(pass.Caret(), reached.size());
    reached[pass.Caret()] = true;
  }
  for (size_t i = 0; i < reached.size(); i++) EXPECT_TRUE(reached[i]) << "caret position " << i;
}

// ------------------------------------------------------------------ window

// Without a display the window does not open on SDL's offscreen driver:
// the error names the missing display.
TEST(WindowOpen, NoDisplayIsAnErrorNamingIt) {
  const char* keep[] = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* k : keep) {
    if (const char* v = std::getenv(k)) saved.emplace_back(k, v);
    ::unsetenv(k);
  }
  auto w = Window::Open(WindowOptions{});
  for (auto& [k, v] : saved) ::setenv(k.c_str(), v.c_str(), 1);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Message().find("$DISPLAY"), std::string::npos) << w.error().Message();
}

}  // namespace
}  // namespace brindlock::kit
