// The layout nodes and the widgets built from them.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <utf8proc.h>

#include "internal/kit/internal.h"

namespace brindlock::kit {

int Ctx::Dp(float dp) const { return int(std::lround(dp * density)); }
int Ctx::Sp(float sp) const { return int(std::lround(sp * density)); }

namespace {

// A hairline: half a dp, never thinner than a pixel.
int Hairline(const Ctx& c) { return std::max(1, c.Dp(0.5f)); }

ImVec2 V(float x, float y) { return ImVec2(x, y); }

// ---------------------------------------------------------------- layout

struct GapNode : Node {
  float dp;
  explicit GapNode(float d) : dp(d) {}
  Size Measure(Ctx& c, int, int) const override { return {0, c.Dp(dp)}; }
  void Draw(Ctx&, Rect) const override {}
};

// Sizes of `kids` laid along one axis (across: left to right, else top to
// bottom) within maxW × maxH: children without a flex weight take what they
// measure, `spacing` before each but the first, and the weighted ones share
// what is left by weight.
std::vector<Size> alongAxis(Ctx& c, const std::vector<Widget>& kids, int maxW, int maxH, bool across,
                            int spacing) {
  const int maxMain = across ? maxW : maxH;
  auto measure = [&](const Widget& k, int room) {
    return across ? MeasureW(c, k, room, maxH) : MeasureW(c, k, maxW, room);
  };
  std::vector<Size> s(kids.size());
  int used = 0;
  float weights = 0;
  for (size_t i = 0; i < kids.size(); i++) {
    if (i > 0) used += spacing;
    float fw = kids[i].node()->FlexWeight();
    if (fw > 0) {
      weights += fw;
      continue;
    }
    s[i] = measure(kids[i], std::max(0, maxMain - used));
    used += across ? s[i].w : s[i].h;
  }
  const int left = std::max(0, maxMain - used);
  for (size_t i = 0; i < kids.size(); i++) {
    float fw = kids[i].node()->FlexWeight();
    if (fw <= 0) continue;
    const int share = int(float(left) * fw / weights);
    s[i] = measure(kids[i], share);
    (across ? s[i].w : s[i].h) = share;
  }
  return s;
}

struct HBoxNode : Node {
  std::vector<Widget> kids;
  int spacing;
  HBoxNode(std::vector<Widget> k, int s) : spacing(s) {
    for (auto& w : k)
      if (w) kids.push_back(std::move(w));
  }
  // Widths of every child within maxW.
  std::vector<Size> Sizes(Ctx& c, int maxW, int maxH) const { return alongAxis(c, kids, maxW, maxH, true, spacing); }
  Size Measure(Ctx& c, int maxW, int maxH) const override {
    auto s = Sizes(c, maxW, maxH);
    Size r;
    for (size_t i = 0; i < s.size(); i++) {
      r.w += s[i].w + (i > 0 ? spacing : 0);
      r.h = std::max(r.h, s[i].h);
    }
    return r;
  }
  void Draw(Ctx& c, Rect r) const override {
    auto s = Sizes(c, int(r.w), int(r.h));
    float x = r.x;
    for (size_t i = 0; i < kids.size(); i++) {
      if (i > 0) x += float(spacing);
      float y = r.y + std::floor((r.h - float(s[i].h)) / 2);
      DrawW(c, kids[i], Rect{x, y, float(s[i].w), float(s[i].h)});
      x += float(s[i].w);
    }
  }
};

struct ColumnNode : Node {
  std::vector<Widget> kids;
  bool centre = false;
  explicit ColumnNode(std::vector<Widget> k, bool ctr = false) : centre(ctr) {
    for (auto& w : k)
      if (w) kids.push_back(std::move(w));
  }
  std::vector<Size> Sizes(Ctx& c, int maxW, int maxH) const { return alongAxis(c, kids, maxW, maxH, false, 0); }
  Size Measure(Ctx& c, int maxW, int maxH) const override {
    auto s = Sizes(c, maxW, maxH);
    Size r;
    for (auto& k : s) r.w = std::max(r.w, k.w), r.h += k.h;
    if (centre) r.w = maxW;
    return r;
  }
  void Draw(Ctx& c, Rect r) const override {
    auto s = Sizes(c, int(r.w), int(r.h));
    float y = r.y;
    for (size_t i = 0; i < kids.size(); i++) {
      float x = centre ? r.x + std::floor((r.w - float(s[i].w)) / 2) : r.x;
      // A flexed child fills the column's width (a page, a list).
      float w = kids[i].node()->FlexWeight() > 0 ? r.w : float(s[i].w);
      DrawW(c, kids[i], Rect{x, y, w, float(s[i].h)});
      y += float(s[i].h);
    }
  }
};

struct FlexNode : Node {
  Widget w;
  float weight;
  FlexNode(Widget x, float wt) : w(std::move(x)), weight(wt) {}
  float FlexWeight() const override { return weight; }
  Size Measure(Ctx& c, int maxW, int maxH) const override {
    Size s = MeasureW(c, w, maxW, maxH);
    return s;
  }
  void Draw(Ctx& c, Rect r) const override { DrawW(c, w, r); }
};

struct InsetNode : Node {
  Widget w;
  float t, rt, b, l;
  InsetNode(Widget x, float t_, float r_, float b_, float l_) : w(std::move(x)), t(t_), rt(r_), b(b_), l(l_) {}
  Size Measure(Ctx& c, int maxW, int maxH) const override {
    int h = c.Dp(l) + c.Dp(rt), v = c.Dp(t) + c.Dp(b);
    Size s = MeasureW(c, w, std::max(0, maxW - h), std::max(0, maxH - v));
    return {s.w + h, s.h + v};
  }
  void Draw(Ctx& c, Rect r) const override {
    DrawW(c, w, Rect{r.x + float(c.Dp(l)), r.y + float(c.Dp(t)), std::max(0.f, r.w - float(c.Dp(l) + c.Dp(rt))),
                     std::max(0.f, r.h - float(c.Dp(t) + c.Dp(b)))});
  }
  float FlexWeight() const override { return w ? w.node()->FlexWeight() : 0; }
};

struct CenterNode : Node {
  Widget w;
  explicit CenterNode(Widget x) : w(std::move(x)) {}
  Size Measure(Ctx& c, int maxW, int maxH) const override { return {maxW, MeasureW(c, w, maxW, maxH).h}; }
  void Draw(Ctx& c, Rect r) const override {
    Size s = MeasureW(c, w, int(r.w), int(r.h));
    DrawW(c, w, Rect{r.x + std::floor((r.w - float(s.w)) / 2), r.y, float(s.w), float(s.h)});
  }
};

struct StretchNode : Node {
  Widget w;
  explicit StretchNode(Widget x) : w(std::move(x)) {}
  Size Measure(Ctx& c, int maxW, int maxH) const override { return {maxW, MeasureW(c, w, maxW, maxH).h}; }
  void Draw(Ctx& c, Rect r) const override { DrawW(c, w, r); }
};

struct OverlayNode : Node {
  Widget base, over;
  float inset;
  OverlayNode(Widget b, Widget o, float in) : base(std::move(b)), over(std::move(o)), inset(in) {}
  float FlexWeight() const override { return base ? base.node()->FlexWeight() : 0; }
  Size Measure(Ctx& c, int maxW, int maxH) const override { return MeasureW(c, base, maxW, maxH); }
  void Draw(Ctx& c, Rect r) const override {
    const float m = float(c.Dp(inset));
    Size s = MeasureW(c, over, std::max(0, int(r.w - 2 * m)), std::max(0, int(r.h - 2 * m)));
    Rect top{r.x + r.w - m - float(s.w), r.y + r.h - m - float(s.h), float(s.w), float(s.h)};
    DrawBeneath(c, base, r, top);
    DrawW(c, over, top);
  }
};

struct FilledNode : Node {
  Colour col;
  Widget w;
  FilledNode(Colour c, Widget x) : col(c), w(std::move(x)) {}
  float FlexWeight() const override { return w ? w.node()->FlexWeight() : 0; }
  Size Measure(Ctx& c, int maxW, int maxH) const override { return {maxW, MeasureW(c, w, maxW, maxH).h}; }
  void Draw(Ctx& c, Rect r) const override {
    c.dl->AddRectFilled(V(r.x, r.y), V(r.x + r.w, r.y + r.h), ToU32(col));
    DrawW(c, w, r);
  }
};

// The child at its natural size over a rounded rectangle of its size.
struct RoundedNode : Node {
  Colour col;
  float radius;
  Widget w;
  RoundedNode(Colour c, float rad, Widget x) : col(c), radius(rad), w(std::move(x)) {}
  Size Measure(Ctx& c, int maxW, int maxH) const override { return MeasureW(c, w, maxW, maxH); }
  void Draw(Ctx& c, Rect r) const override {
    Size s = MeasureW(c, w, int(r.w), int(r.h));
    c.dl->AddRectFilled(V(r.x, r.y), V(r.x + float(s.w), r.y + float(s.h)), ToU32(col), float(c.Dp(radius)));
    c.Record("rounded", "", Rect{r.x, r.y, float(s.w), float(s.h)}, col);
    DrawW(c, w, Rect{r.x, r.y, float(s.w), float(s.h)});
  }
};

// ------------------------------------------------------------------ text

struct Line {
  const char* b;
  const char* e;
  bool ellipsis;
};

// Breaks text into lines of at most `width` pixels; cuts after maxLines with
// an ellipsis on the last one.
std::vector<Line> BreakLines(ImFont* f, const std::string& text, float width, int maxLines) {
  std::vector<Line> out;
  const char* s = text.data();
  const char* end = s + text.size();
  if (s == end) return out;
  width = std::max(width, 1.f);
  while (s < end) {
    const char* nl = std::find(s, end, '\n');
    const char* e = f->CalcWordWrapPositionA(1, s, nl, width);
    if (e == s) {  // not even one character fits: take one anyway
      unsigned int ch;
      e = s + std::max(1, ImTextCharFromUtf8(&ch, s, end));
    }
    out.push_back({s, e, false});
    s = e;
    if (s < end && *s == '\n') s++;
    else
      while (s < end && *s == ' ') s++;
    if (maxLines > 0 && int(out.size()) == maxLines && s < end) {
      // Cut the last line so that it and the ellipsis fit.
      Line& last = out.back();
      const char* le = nl;  // the rest of this paragraph's text
      float ell = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, "\xE2\x80\xA6").x;
      const char* cut = last.b;
      const char* p = last.b;
      while (p < le) {
        unsigned int ch;
        const char* q = p + std::max(1, ImTextCharFromUtf8(&ch, p, le));
        if (f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, last.b, q).x + ell > width) break;
        cut = q;
        p = q;
      }
      last.e = cut;
      last.ellipsis = true;
      break;
    }
  }
  return out;
}

struct LabelNode : Node {
  float sp;
  Weight weight;
  std::string text;
  Colour col;
  int maxLines;
  std::string kind;
  bool mono = false;
  LabelNode(float s, Weight w, std::string t, Colour c, int m, std::string k, bool mo = false)
      : sp(s), weight(w), text(std::move(t)), col(c), maxLines(m), kind(std::move(k)), mono(mo) {}
  ImFont* Font(Ctx& c) const { return mono ? c.fonts->Mono(c.Sp(sp)) : c.fonts->Text(weight, c.Sp(sp)); }
  Size Measure(Ctx& c, int maxW, int) const override {
    ImFont* f = Font(c);
    float px = float(c.Sp(sp));
    auto lines = BreakLines(f, text, float(maxW), maxLines);
    float w = 0;
    for (auto& l : lines) {
      float lw = f->CalcTextSizeA(px, FLT_MAX, 0, l.b, l.e).x;
      if (l.ellipsis) lw += f->CalcTextSizeA(px, FLT_MAX, 0, "\xE2\x80\xA6").x;
      w = std::max(w, lw);
    }
    int n = std::max<int>(1, int(lines.size()));
    return {std::min(maxW, int(std::ceil(w))), int(std::ceil(px * float(n)))};
  }
  void Draw(Ctx& c, Rect r) const override {
    ImFont* f = Font(c);
    float px = float(c.Sp(sp));
    auto lines = BreakLines(f, text, r.w, maxLines);
    float y = r.y;
    std::string shown;
    for (auto& l : lines) {
      c.dl->AddText(f, px, V(r.x, y), ToU32(col), l.b, l.e);
      shown.append(l.b, l.e);
      if (l.ellipsis) {
        float lw = f->CalcTextSizeA(px, FLT_MAX, 0, l.b, l.e).x;
        c.dl->AddText(f, px, V(r.x + lw, y), ToU32(col), "\xE2\x80\xA6");
        shown += "\xE2\x80\xA6";
      }
      if (&l != &lines.back()) shown += '\n';
      y += px;
    }
    Size s = Measured(c, int(r.w), int(r.h));
    c.Record(kind, shown, Rect{r.x, r.y, float(s.w), float(s.h)}, col);
  }
};

// Each code point of s through `to`; an invalid byte stays as it is.
std::string mapCase(std::string_view s, utf8proc_int32_t (*to)(utf8proc_int32_t)) {
  std::string out;
  utf8proc_int32_t cp;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(s.size());
  while (left > 0) {
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out += char(*p);
      p++, left--;
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto m = utf8proc_encode_char(to(cp), buf);
    out.append(reinterpret_cast<char*>(buf), size_t(m));
    p += n, left -= n;
  }
  return out;
}

std::string Upper(std::string_view s) { return mapCase(s, utf8proc_toupper); }

std::string Lower(std::string_view s) { return mapCase(s, utf8proc_tolower); }

// ----------------------------------------------------------------- icons

struct IconNode : Node {
  Icon ic;
  float dp;
  Colour col;
  IconNode(Icon i, float d, Colour c) : ic(i), dp(d), col(c) {}
  Size Measure(Ctx& c, int, int) const override { return {c.Dp(dp), c.Dp(dp)}; }
  void Draw(Ctx& c, Rect r) const override {
    DrawIcon(c, ic, Rect{r.x, r.y, float(c.Dp(dp)), float(c.Dp(dp))}, c.Dp(dp), col);
  }
};

// ----------------------------------------------------------------- cards

struct DividerNode : Node {
  Size Measure(Ctx& c, int maxW, int) const override { return {maxW, Hairline(c)}; }
  void Draw(Ctx& c, Rect r) const override {
    float h = float(Hairline(c));
    float x0 = r.x + float(c.Dp(16));
    c.dl->AddRectFilled(V(x0, r.y), V(r.x + r.w, r.y + h), ToU32(line));
    c.Record("divider", "", Rect{x0, r.y, r.x + r.w - x0, h}, line);
  }
};

// A card's background behind a child of the full width; `corners` says which
// corners are round (a whole card, or one slice of a virtual section).
struct CardNode : Node {
  Widget w;
  ImDrawFlags corners;
  CardNode(Widget x, ImDrawFlags f) : w(std::move(x)), corners(f) {}
  Size Measure(Ctx& c, int maxW, int maxH) const override { return {maxW, MeasureW(c, w, maxW, maxH).h}; }
  void Draw(Ctx& c, Rect r) const override {
    Size s = MeasureW(c, w, int(r.w), int(r.h));
    float rad = corners == ImDrawFlags_RoundCornersNone ? 0 : float(c.Dp(16));
    c.dl->AddRectFilled(V(r.x, r.y), V(r.x + r.w, r.y + float(s.h)), ToU32(surface), rad, corners);
    c.Record("card", "", Rect{r.x, r.y, r.w, float(s.h)}, surface);
    Ctx::Card outer = c.card;
    c.card = {true, Rect{r.x, r.y, r.w, float(s.h)}, corners, rad};
    DrawW(c, w, Rect{r.x, r.y, r.w, float(s.h)});
    c.card = outer;
  }
};

// ------------------------------------------------------------ clickables

struct SpacerNode : Node {
  float dp;
  explicit SpacerNode(float d) : dp(d) {}
  Size Measure(Ctx& c, int, int) const override { return {c.Dp(dp), 0}; }
  void Draw(Ctx&, Rect) const override {}
};

struct ButtonNode : Node {
  Clickable* clk;
  Icon ic;
  std::string label;
  bool primary;
  Widget content;
  ButtonNode(Clickable* c, Icon i, std::string l, bool p) : clk(c), ic(i), label(std::move(l)), primary(p) {
    Colour fg = primary ? onAcc : ink;
    std::vector<Widget> kids;
    if (ic) {
      kids.push_back(Make<IconNode>(ic, 20.f, fg));
      kids.push_back(Make<SpacerNode>(8.f));
    }
    kids.push_back(Label(15, Weight::SemiBold, label, fg, 1, "button-label"));
    content = Inset(Centered(Make<HBoxNode>(std::move(kids), 0)), 15, 16, 15, 16);
  }
  Size Measure(Ctx& c, int maxW, int maxH) const override { return {maxW, MeasureW(c, content, maxW, maxH).h}; }
  void Draw(Ctx& c, Rect r) const override {
    Colour bg = primary ? accent : chip, fg = primary ? onAcc : ink;
    float rad = float(c.Dp(14));
    c.dl->AddRectFilled(V(r.x, r.y), V(r.x + r.w, r.y + r.h), ToU32(bg), rad);
    c.Record("button", label, r, bg, clk);
    DrawW(c, content, r);
    ClickArea(c, *clk, r);
    Highlight(c, *clk, r, rad, fg);
  }
};

struct TextButtonNode : Node {
  Clickable* clk;
  std::string label;
  Colour col;
  TextButtonNode(Clickable* c, std::string l, Colour co) : clk(c), label(std::move(l)), col(co) {}
  Widget Content() const { return Inset(Label(14, Weight::Medium, label, col, 1, "text-button-label"), 10, 12, 10, 12); }
  Size Measure(Ctx& c, int maxW, int maxH) const override { return MeasureW(c, Content(), maxW, maxH); }
  void Draw(Ctx& c, Rect r) const override {
    c.Record("text-button", label, r, col, clk);
    DrawW(c, Content(), r);
    ClickArea(c, *clk, r);
    Highlight(c, *clk, r, float(c.Dp(8)), col);
  }
};

struct IconButtonNode : Node {
  Clickable* clk;
  Icon ic;
  std::string desc;
  Colour col;
  float iconDp;
  IconButtonNode(Clickable* c, Icon i, std::string d, Colour co, float dp)
      : clk(c), ic(i), desc(std::move(d)), col(co), iconDp(dp) {}
  Size Measure(Ctx& c, int, int) const override {
    int s = c.Dp(iconDp) + 2 * c.Dp(10);
    return {s, s};
  }
  void Draw(Ctx& c, Rect r) const override {
    Size s = Measured(c, int(r.w), int(r.h));
    Rect b{r.x, r.y, float(s.w), float(s.h)};
    c.Record("icon-button", desc, b, col, clk);
    DrawIcon(c, ic, Rect{b.x + float(c.Dp(10)), b.y + float(c.Dp(10)), float(c.Dp(iconDp)), float(c.Dp(iconDp))},
             c.Dp(iconDp), col, desc);
    ClickArea(c, *clk, b);
    Highlight(c, *clk, b, b.w / 2, col);
  }
};

struct FabNode : Node {
  Clickable* clk;
  Icon ic;
  FabNode(Clickable* c, Icon i) : clk(c), ic(i) {}
  Size Measure(Ctx& c, int, int) const override { return {c.Dp(58), c.Dp(58)}; }
  void Draw(Ctx& c, Rect r) const override {
    float d = float(c.Dp(58));
    Rect b{r.x, r.y, d, d};
    c.dl->AddCircleFilled(V(b.x + d / 2, b.y + d / 2), d / 2, ToU32(accent), 48);
    c.Record("fab", "", b, accent, clk);
    int is = c.Dp(28);
    float off = std::floor((d - float(is)) / 2);
    DrawIcon(c, ic, Rect{b.x + off, b.y + off, float(is), float(is)}, is, onAcc);
    ClickArea(c, *clk, b);
    Highlight(c, *clk, b, d / 2, onAcc);
  }
};

// ------------------------------------------------------------------ rows

struct ListRowNode : Node {
  Clickable* clk;
  Widget content;
  std::string title;
  ListRowNode(Clickable* c, Widget lead, std::string t, std::string sub, Widget trailing) : clk(c), title(t) {
    std::vector<Widget> text{Label(16, Weight::Medium, std::move(t), ink, 1, "row-title")};
    if (!sub.empty()) {
      text.push_back(Gap(2));
      text.push_back(Label(13, Weight::Normal, std::move(sub), muted, 2, "row-subtitle"));
    }
    std::vector<Widget> kids;
    if (lead) {
      kids.push_back(lead);
      kids.push_back(Gap(0));  // replaced by the 14 dp space below
    }
    kids.push_back(Flexed(Column(std::move(text))));
    if (trailing) kids.push_back(trailing);
    // Spaces: 14 dp after the lead, 8 dp before the trailing widget.
    std::vector<Widget> spaced;
    for (size_t i = 0; i < kids.size(); i++) {
      if (lead && i == 1) {
        spaced.push_back(Make<SpacerNode>(14.f));
        continue;
      }
      if (trailing && i + 1 == kids.size()) spaced.push_back(Make<SpacerNode>(8.f));
      spaced.push_back(kids[i]);
    }
    content = Inset(Make<HBoxNode>(std::move(spaced), 0), 12, 12, 12, 16);
  }
  Size Measure(Ctx& c, int maxW, int maxH) const override { return {maxW, MeasureW(c, content, maxW, maxH).h}; }
  void Draw(Ctx& c, Rect r) const override {
    c.Record("list-row", title, r, ink, clk);
    DrawW(c, content, r);
    if (clk) {
      ClickArea(c, *clk, r);
      // Inside a card, the highlight takes the card's round corners where
      // the row meets them.
      ImDrawFlags corners = 0;
      if (c.card.in && c.card.radius > 0) {
        const Rect& k = c.card.r;
        if (std::fabs(r.y - k.y) < 1) corners |= c.card.corners & ImDrawFlags_RoundCornersTop;
        if (std::fabs(r.y + r.h - (k.y + k.h)) < 1) corners |= c.card.corners & ImDrawFlags_RoundCornersBottom;
      }
      if (corners) Highlight(c, *clk, r, c.card.radius, ink, corners);
      else Highlight(c, *clk, r, 0, ink);
    }
  }
};

struct IconInNode : Node {
  Icon ic;
  Colour col;
  IconInNode(Icon i, Colour c) : ic(i), col(c) {}
  Size Measure(Ctx& c, int, int) const override { return {c.Dp(40), c.Dp(40)}; }
  void Draw(Ctx& c, Rect r) const override {
    float d = float(c.Dp(40));
    c.dl->AddCircleFilled(V(r.x + d / 2, r.y + d / 2), d / 2, ToU32(WithAlpha(col, 51)), 40);
    c.Record("icon-in", "", Rect{r.x, r.y, d, d}, WithAlpha(col, 51));
    DrawIcon(c, ic, Rect{r.x + float(c.Dp(10)), r.y + float(c.Dp(10)), float(c.Dp(20)), float(c.Dp(20))}, c.Dp(20), col);
  }
};

struct AvatarNode : Node {
  Colour col;
  std::string letter;
  explicit AvatarNode(std::string_view title) : col(AvatarColour(title)), letter(AvatarLetter(title)) {}
  Size Measure(Ctx& c, int, int) const override { return {c.Dp(40), c.Dp(40)}; }
  void Draw(Ctx& c, Rect r) const override {
    float d = float(c.Dp(40));
    c.dl->AddCircleFilled(V(r.x + d / 2, r.y + d / 2), d / 2, ToU32(col), 40);
    ImFont* f = c.fonts->Text(Weight::SemiBold, c.Sp(17));
    float px = float(c.Sp(17));
    ImVec2 ts = f->CalcTextSizeA(px, FLT_MAX, 0, letter.c_str());
    Colour lc = rgb(kAvatarLetter);
    c.dl->AddText(f, px, V(r.x + std::floor((d - ts.x) / 2), r.y + std::floor((d - ts.y) / 2)), ToU32(lc),
                  letter.c_str());
    c.Record("avatar", letter, Rect{r.x, r.y, d, d}, col);
  }
};

// ------------------------------------------------------------------ logo

struct MarkNode : Node {
  float dp;
  explicit MarkNode(float d) : dp(d) {}
  Size Measure(Ctx& c, int, int) const override { return {c.Dp(dp), c.Dp(dp)}; }
  void Draw(Ctx& c, Rect r) const override {
    float s = float(c.Dp(dp));
    auto P = [&](float x, float y) { return V(r.x + x * s, r.y + y * s); };
    ImDrawList* dl = c.dl;
    dl->PathLineTo(P(0.5f, 0));
    dl->PathLineTo(P(0.92f, 0.14f));
    dl->PathLineTo(P(0.92f, 0.46f));
    dl->PathBezierCubicCurveTo(P(0.92f, 0.74f), P(0.72f, 0.90f), P(0.5f, 1));
    dl->PathBezierCubicCurveTo(P(0.28f, 0.90f), P(0.08f, 0.74f), P(0.08f, 0.46f));
    dl->PathLineTo(P(0.08f, 0.14f));
    dl->PathFillConvex(ToU32(accent));
    float rr = 0.12f * s;
    // The keyhole's round part, its bounding box cut to whole pixels.
    float x0 = std::floor(0.5f * s - rr), y0 = std::floor(0.42f * s - rr);
    float x1 = std::floor(0.5f * s + rr), y1 = std::floor(0.42f * s + rr);
    dl->AddCircleFilled(V(r.x + (x0 + x1) / 2, r.y + (y0 + y1) / 2), (x1 - x0) / 2, ToU32(gold), 32);
    ImVec2 foot[4] = {V(r.x + 0.5f * s - 0.45f * rr, r.y + 0.42f * s + 0.4f * rr),
                      V(r.x + 0.5f * s + 0.45f * rr, r.y + 0.42f * s + 0.4f * rr),
                      V(r.x + 0.5f * s + 0.75f * rr, r.y + 0.72f * s),
                      V(r.x + 0.5f * s - 0.75f * rr, r.y + 0.72f * s)};
    dl->AddConvexPolyFilled(foot, 4, ToU32(gold));
    c.Record("mark", "", Rect{r.x, r.y, s, s}, accent);
  }
};

// The top bar's title and version, on one text baseline.
struct TitleNode : Node {
  std::string title;
  bool version;
  TitleNode(std::string t, bool v) : title(std::move(t)), version(v) {}
  Size Measure(Ctx& c, int maxW, int) const override {
    ImFont* ft = c.fonts->Text(Weight::SemiBold, c.Sp(20));
    float w = ft->CalcTextSizeA(float(c.Sp(20)), FLT_MAX, 0, title.c_str()).x;
    if (version) {
      ImFont* fv = c.fonts->Text(Weight::Normal, c.Sp(12));
      w += fv->CalcTextSizeA(float(c.Sp(12)), FLT_MAX, 0, VersionLabel().c_str()).x;
    }
    return {std::min(maxW, int(std::ceil(w))), c.Sp(20)};
  }
  void Draw(Ctx& c, Rect r) const override {
    ImFont* ft = c.fonts->Text(Weight::SemiBold, c.Sp(20));
    float pt = float(c.Sp(20));
    float tw = ft->CalcTextSizeA(pt, FLT_MAX, 0, title.c_str()).x;
    c.dl->PushClipRect(V(r.x, r.y), V(r.x + r.w, r.y + r.h), true);
    c.dl->AddText(ft, pt, V(r.x, r.y), ToU32(ink), title.c_str());
    c.Record("bar-title", title, Rect{r.x, r.y, tw, pt}, ink);
    if (version) {
      ImFont* fv = c.fonts->Text(Weight::Normal, c.Sp(12));
      float pv = float(c.Sp(12));
      float baseT = ft->Ascent * pt / ft->FontSize;
      float baseV = fv->Ascent * pv / fv->FontSize;
      std::string v = VersionLabel();
      float y = r.y + std::round(baseT - baseV);
      c.dl->AddText(fv, pv, V(r.x + tw, y), ToU32(muted), v.c_str());
      c.Record("version", v, Rect{r.x + tw, y, fv->CalcTextSizeA(pv, FLT_MAX, 0, v.c_str()).x, pv}, muted);
    }
    c.dl->PopClipRect();
  }
};

struct EmptyBadgeNode : Node {
  Icon ic;
  explicit EmptyBadgeNode(Icon i) : ic(i) {}
  Size Measure(Ctx& c, int, int) const override { return {c.Dp(72), c.Dp(72)}; }
  void Draw(Ctx& c, Rect r) const override {
    float d = float(c.Dp(72));
    c.dl->AddCircleFilled(V(r.x + d / 2, r.y + d / 2), d / 2, ToU32(WithAlpha(accent, 38)), 48);
    c.Record("empty-badge", "", Rect{r.x, r.y, d, d}, WithAlpha(accent, 38));
    DrawIcon(c, ic, Rect{r.x + float(c.Dp(22)), r.y + float(c.Dp(22)), float(c.Dp(28)), float(c.Dp(28))}, c.Dp(28),
             accent);
  }
};

struct SpinnerNode : Node {
  Size Measure(Ctx& c, int, int) const override { return {c.Dp(22), c.Dp(22)}; }
  void Draw(Ctx& c, Rect r) const override {
    float d = float(c.Dp(22));
    float t = float(std::chrono::duration<double>(c.now.time_since_epoch()).count());
    float a0 = std::fmod(t * 6.0f, 2 * IM_PI);
    float sweep = IM_PI * (0.6f + 0.5f * std::sin(t * 2.5f));
    ImVec2 ctr = V(r.x + d / 2, r.y + d / 2);
    float th = std::max(2.f, float(c.Dp(2.5f)));
    c.dl->PathArcTo(ctr, d / 2 - th / 2, a0, a0 + sweep, 24);
    c.dl->PathStroke(ToU32(accent), 0, th);
    c.Record("spinner", "", Rect{r.x, r.y, d, d}, accent);
    // The spinner animates: it keeps asking for frames while it is shown.
    c.redraw = true;
  }
};

}  // namespace

// ------------------------------------------------------------ public API

Widget HBox(std::vector<Widget> children, int spacingPx) { return Make<HBoxNode>(std::move(children), spacingPx); }

Widget Label(float sp, Weight w, std::string text, Colour c, int maxLines, std::string kind) {
  return Make<LabelNode>(sp, w, std::move(text), c, maxLines, std::move(kind));
}

Widget Gap(float dp) { return Make<GapNode>(dp); }

Widget Row(std::vector<Widget> children) {
  struct RowNode : Node {
    std::vector<Widget> kids;
    explicit RowNode(std::vector<Widget> k) : kids(std::move(k)) {}
    Widget Box(Ctx& c) const { return HBox(kids, c.Dp(8)); }
    Size Measure(Ctx& c, int maxW, int maxH) const override { return MeasureW(c, Box(c), maxW, maxH); }
    void Draw(Ctx& c, Rect r) const override { DrawW(c, Box(c), r); }
  };
  return Make<RowNode>(std::move(children));
}

Widget Column(std::vector<Widget> children) { return Make<ColumnNode>(std::move(children)); }
Widget Flexed(Widget w, float weight) { return Make<FlexNode>(std::move(w), weight); }
Widget Inset(Widget w, float top, float right, float bottom, float left) {
  return Make<InsetNode>(std::move(w), top, right, bottom, left);
}
Widget Centered(Widget w) { return Make<CenterNode>(std::move(w)); }
Widget Stretched(Widget w) { return Make<StretchNode>(std::move(w)); }
Widget Overlay(Widget base, Widget over, float insetDp) {
  return Make<OverlayNode>(std::move(base), std::move(over), insetDp);
}
Widget Filled(Colour c, Widget w) { return Make<FilledNode>(c, std::move(w)); }
Widget Rounded(Colour c, float radiusDp, Widget w) { return Make<RoundedNode>(c, radiusDp, std::move(w)); }

Widget Weighted(float sp, Weight w, std::string text, Colour c) { return Label(sp, w, std::move(text), c); }
Widget Lines(float sp, Weight w, std::string text, Colour c, int maxLines) {
  return Label(sp, w, std::move(text), c, maxLines);
}
Widget Code(float sp, std::string text, Colour c, std::string kind) {
  return Make<LabelNode>(sp, Weight::Normal, std::move(text), c, 0, std::move(kind), true);
}
Widget Note(std::string text, Colour c) { return Label(14, Weight::Normal, std::move(text), c, 0, "note"); }
Widget Body(std::string text) { return Label(16, Weight::Normal, std::move(text), ink, 0, "body"); }
Widget IconWidget(Icon ic, float dp, Colour c) { return Make<IconNode>(ic, dp, c); }

Widget Divider() { return Make<DividerNode>(); }
Widget SurfaceCard(Widget w) { return Make<CardNode>(std::move(w), ImDrawFlags_RoundCornersAll); }

Widget Section(std::string heading, Rows rows) {
  auto shared = std::make_shared<Rows>(std::move(rows));
  size_t n = shared->size();
  return Section(std::move(heading), n, [shared](size_t i) { return (*shared)[i]; });
}

Widget Section(std::string heading, size_t count, std::function<Widget(size_t)> row) {
  auto n = std::make_shared<SectionNode>();
  n->heading = Upper(heading);
  n->count = count;
  n->row = std::move(row);
  return Widget(std::move(n));
}

Widget SectionNode::Heading() const {
  if (heading.empty()) return {};
  return Inset(Label(12, Weight::SemiBold, heading, muted, 0, "section-heading"), 0, 0, 6, 4);
}

Widget SectionNode::Slice(size_t i) const {
  ImDrawFlags corners = ImDrawFlags_RoundCornersNone;
  if (i == 0) corners |= ImDrawFlags_RoundCornersTop;
  if (i + 1 == count) corners |= ImDrawFlags_RoundCornersBottom;
  if (corners == 0) corners = ImDrawFlags_RoundCornersNone;
  Widget r = row(i);
  Widget content = i == 0 ? Stretched(r) : Column({Divider(), Stretched(r)});
  return Make<CardNode>(std::move(content), corners);
}

Size SectionNode::Measure(Ctx& c, int maxW, int maxH) const {
  Size s = MeasureW(c, Heading(), maxW, maxH);
  s.w = maxW;
  for (size_t i = 0; i < count; i++) s.h += MeasureW(c, Slice(i), maxW, maxH).h;
  return s;
}

void SectionNode::Draw(Ctx& c, Rect r) const {
  float y = r.y;
  Widget h = Heading();
  Size hs = MeasureW(c, h, int(r.w));
  DrawW(c, h, Rect{r.x, y, r.w, float(hs.h)});
  y += float(hs.h);
  for (size_t i = 0; i < count; i++) {
    Widget s = Slice(i);
    Size ss = MeasureW(c, s, int(r.w));
    DrawW(c, s, Rect{r.x, y, r.w, float(ss.h)});
    y += float(ss.h);
  }
}

Widget Button(Clickable& c, Icon ic, std::string label, bool primary) {
  return Make<ButtonNode>(&c, ic, std::move(label), primary);
}
Widget TextButton(Clickable& c, std::string label, Colour colour) {
  return Make<TextButtonNode>(&c, std::move(label), colour);
}
Widget IconButton(Clickable& c, Icon ic, std::string description, Colour colour) {
  return Make<IconButtonNode>(&c, ic, std::move(description), colour, 24.f);
}
Widget Fab(Clickable& c, Icon ic) { return Make<FabNode>(&c, ic); }

Widget ListRow(Clickable* c, Widget lead, std::string title, std::string subtitle, Widget trailing) {
  return Make<ListRowNode>(c, std::move(lead), std::move(title), std::move(subtitle), std::move(trailing));
}
Widget IconIn(Icon ic, Colour c) { return Make<IconInNode>(ic, c); }
Widget Avatar(std::string_view title) { return Make<AvatarNode>(title); }
Widget Chevron() { return IconWidget(icChevron, 20, muted); }

Colour AvatarColour(std::string_view title) {
  std::string low = Lower(title);
  uint32_t h = 2166136261u;
  for (unsigned char ch : low) {
    h ^= ch;
    h *= 16777619u;
  }
  return rgb(avatarColours[h % 8]);
}

std::string AvatarLetter(std::string_view title) {
  if (title.empty()) return "?";
  utf8proc_int32_t cp;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(title.data()), utf8proc_ssize_t(title.size()), &cp);
  if (n <= 0) return "?";
  return Upper(title.substr(0, size_t(n)));
}

Widget Mark(float dp) { return Make<MarkNode>(dp); }

Widget Hero(std::string title, std::string subtitle) {
  struct HeroNode : Node {
    Widget col;
    HeroNode(std::string t, std::string s) {
      std::vector<Widget> k{Mark(72), Gap(16), Label(26, Weight::SemiBold, std::move(t), ink, 0, "hero-title")};
      if (!s.empty()) {
        k.push_back(Gap(6));
        k.push_back(Label(14, Weight::Normal, std::move(s), muted, 0, "hero-subtitle"));
      }
      col = Make<ColumnNode>(std::move(k), true);
    }
    Size Measure(Ctx& c, int maxW, int maxH) const override { return MeasureW(c, col, maxW, maxH); }
    void Draw(Ctx& c, Rect r) const override { DrawW(c, col, r); }
  };
  return Make<HeroNode>(std::move(title), std::move(subtitle));
}

Widget TopBar(const Bar& b) {
  std::vector<Widget> kids;
  if (b.back) {
    kids.push_back(IconButton(*b.back, icBack, "Back", ink));
  } else {
    kids.push_back(Inset(Mark(28), 0, 12, 0, 10));
  }
  kids.push_back(Flexed(Inset(Make<TitleNode>(b.title, b.version), 0, 0, 0, 4)));
  for (const auto& a : b.actions) kids.push_back(a);
  return Inset(Make<StretchNode>(Make<HBoxNode>(std::move(kids), 0)), 4, 6, 4, 6);
}

Widget Empty(Icon ic, std::string title, std::string subtitle) {
  return Make<ColumnNode>(std::vector<Widget>{Make<EmptyBadgeNode>(ic), Gap(14),
                                              Label(17, Weight::SemiBold, std::move(title), ink, 0, "empty-title"),
                                              Gap(4),
                                              Label(13, Weight::Normal, std::move(subtitle), muted, 0, "empty-subtitle")},
                          true);
}

Widget Working(std::string label) {
  return Inset(Make<HBoxNode>(std::vector<Widget>{Make<SpinnerNode>(),
                                                  Flexed(Inset(Label(14, Weight::Medium, std::move(label), muted, 0,
                                                                     "busy-label"),
                                                               0, 0, 0, 12))},
                              0),
               6, 0, 6, 0);
}

// --------------------------------------------------------- drawing helpers

void DrawIcon(Ctx& ctx, Icon ic, Rect r, int px, Colour col, std::string_view description) {
  ctx.Record("icon", std::string(description), r, col);
  ImFont* f = ctx.fonts->Icons(px);
  if (!f || !ic) return;
  char buf[5];
  ImTextCharToUtf8(buf, unsigned(ic.codepoint));
  int n = int(std::strlen(buf));
  ctx.dl->AddText(f, float(px), V(r.x, r.y), ToU32(col), buf, buf + n);
}

// The toolkit gives the pointer to the first item laid out under it, and
// what is drawn over another widget is laid out after it. So while the
// widget beneath is laid out, the pointer over the cover counts as taken:
// no item of it is hovered, pressed or clicked there (buttons, rows,
// editors, switches alike), and the cover's own items, laid out next,
// take it as usual. A press that began beneath and is released over the
// cover clicks nothing.
void DrawBeneath(Ctx& c, const Widget& base, Rect r, Rect cover) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImVec2 m = g.IO.MousePos;
  const bool covered = cover.w > 0 && cover.h > 0 && g.HoveredWindow == c.window && cover.Contains({m.x, m.y});
  if (!covered) {
    DrawW(c, base, r);
    return;
  }
  const ImGuiID was = g.HoveredId;
  const bool wasOverlap = g.HoveredIdAllowOverlap;
  g.HoveredId = c.window->GetID("##cover");
  g.HoveredIdAllowOverlap = false;
  DrawW(c, base, r);
  g.HoveredId = was;
  g.HoveredIdAllowOverlap = wasOverlap;
}

std::pair<bool, bool> ClickArea(Ctx& ctx, Clickable& c, Rect r) {
  ImGuiID id = ctx.window->GetID(static_cast<const void*>(&c));
  ImRect bb(V(r.x, r.y), V(r.x + r.w, r.y + r.h));
  if (!ImGui::ItemAdd(bb, id)) {
    Access::SetState(c, false, false);
    return {false, false};
  }
  bool hovered = false, held = false;
  if (ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_PressedOnClickRelease)) Access::AddClick(c);
  Access::SetState(c, hovered, held);
  return {hovered, held};
}

void Highlight(Ctx& ctx, const Clickable& c, Rect r, float rounding, Colour fg, ImDrawFlags corners) {
  if (!c.Hovered() && !c.Pressed()) return;
  Colour h = WithAlpha(fg, c.Pressed() ? 48 : 20);
  ctx.dl->AddRectFilled(V(r.x, r.y), V(r.x + r.w, r.y + r.h), ToU32(h), rounding, corners);
}

Building& BuildingNow() {
  thread_local Building b;
  return b;
}

void Access::AddClick(Clickable& c) {
  const Building& now = BuildingNow();
  c.dropStale();
  c.pending_++;
  c.owner_ = now.owner;
  c.at_ = now.serial;
}

void Clickable::dropStale() {
  const Building& now = BuildingNow();
  if (pending_ == 0 || !now.owner) return;
  if (owner_ != now.owner || now.serial > at_ + 1) pending_ = 0;
}

bool Clickable::Clicked() {
  dropStale();
  if (pending_ == 0) return false;
  pending_--;
  return true;
}

int Clickable::Clicks() {
  dropStale();
  int n = pending_;
  pending_ = 0;
  return n;
}

}  // namespace brindlock::kit
