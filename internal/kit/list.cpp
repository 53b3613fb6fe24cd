// The virtual list: a scrolling column that measures and draws only the
// items in view. Its scroll position is an item and an offset into it, as
// the list itself never knows the height of what it has not laid out.
#include <algorithm>
#include <cmath>
#include <optional>

#include "internal/kit/internal.h"

namespace brindlock::kit {
namespace {

// The rows taken apart into items: a plain row is one item, a section one
// item for its heading (when it has one) and one per card row.
struct Items {
  struct Seg {
    const Widget* w;
    const SectionNode* sec;
    size_t first;  // index of the segment's first item
    size_t n;
  };
  std::vector<Seg> segs;
  size_t total = 0;

  explicit Items(const Rows& rows) {
    for (const auto& w : rows) {
      if (!w) continue;
      const SectionNode* s = w.node()->AsSection();
      size_t n = s ? s->count + (s->heading.empty() ? 0 : 1) : 1;
      if (n == 0) continue;
      segs.push_back({&w, s, total, n});
      total += n;
    }
  }

  // Item i with the list's insets: the row's inset above goes before a
  // segment's first item, the one below after its last.
  Widget At(size_t i, float v, float h) const {
    auto it = std::upper_bound(segs.begin(), segs.end(), i, [](size_t x, const Seg& s) { return x < s.first; });
    const Seg& s = *(it - 1);
    size_t k = i - s.first;
    float top = k == 0 ? v : 0, bottom = k + 1 == s.n ? v : 0;
    Widget w;
    if (!s.sec) {
      w = *s.w;
    } else if (!s.sec->heading.empty()) {
      w = k == 0 ? s.sec->Heading() : s.sec->Slice(k - 1);
    } else {
      w = s.sec->Slice(k);
    }
    return Inset(Stretched(std::move(w)), top, h, bottom, h);
  }
};

struct InViewNode : Node {
  Widget w;
  explicit InViewNode(Widget x) : w(std::move(x)) {}
  Size Measure(Ctx& c, int maxW, int maxH) const override { return MeasureW(c, w, maxW, maxH); }
  void Draw(Ctx& c, Rect r) const override { DrawW(c, w, r); }
  bool WantsView() const override { return true; }
};

struct ListNode : Node {
  ListState* st;
  Rows rows;
  float insetV, insetH;
  Widget trailer;
  ListNode(ListState* s, Rows r, float v, float h, Widget t)
      : st(s), rows(std::move(r)), insetV(v), insetH(h), trailer(std::move(t)) {}

  Size Measure(Ctx&, int maxW, int maxH) const override { return {maxW, maxH}; }

  void Draw(Ctx& c, Rect whole) const override {
    Items items(rows);
    ListState& s = *st;
    int W = int(whole.w);
    // The rows' view leaves room for the trailer at the foot.
    const int trailerH = std::min(int(whole.h), MeasureW(c, trailer, W).h);
    Rect r = whole;
    r.h = whole.h - float(trailerH);
    s.viewH = int(r.h);
    auto height = [&](size_t i) { return MeasureW(c, items.At(i, insetV, insetH), W).h; };
    auto drawTrailer = [&](float y) {
      if (trailer) DrawW(c, trailer, Rect{whole.x, std::min(y, r.y + r.h), whole.w, float(trailerH)});
    };

    if (items.total == 0) {
      s.first = 0, s.offset = 0;
      drawTrailer(r.y);
      return;
    }
    if (s.first >= items.total) s.first = items.total - 1, s.offset = 0;

    // Wheel over the list scrolls it.
    ImGuiIO& io = ImGui::GetIO();
    ImRect area(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h));
    if (io.MouseWheel != 0 && area.Contains(io.MousePos)) {
      s.offset -= int(std::lround(io.MouseWheel * float(c.Dp(48))));
      io.MouseWheel = 0;
    }

    // The scrollbar's thumb, dragged: the pointer's place on the track
    // picks the first item.
    int barW = c.Dp(6);
    Rect track{r.x + r.w - float(barW) - float(c.Dp(2)), r.y, float(barW), r.h};
    ImGuiID barId = c.window->GetID(static_cast<const void*>(st));
    ImRect bb(ImVec2(track.x - float(c.Dp(4)), track.y), ImVec2(track.x + track.w, track.y + track.h));
    bool barHeld = false, barHovered = false;
    if (ImGui::ItemAdd(bb, barId)) ImGui::ButtonBehavior(bb, barId, &barHovered, &barHeld, 0);
    if (barHeld && r.h > 0) {
      float f = std::clamp((io.MousePos.y - r.y) / r.h, 0.f, 1.f);
      s.first = std::min(items.total - 1, size_t(f * float(items.total)));
      s.offset = 0;
    }

    // A row that asks to be seen, the first frame it is shown: scrolled up
    // to when it starts above the view, or until its bottom is in view.
    std::optional<size_t> mark;
    for (const auto& seg : items.segs)
      if (!seg.sec && seg.w->node()->WantsView()) {
        mark = seg.first;
        break;
      }
    if (!mark) {
      s.revealed = false;
    } else if (!s.revealed) {
      s.revealed = true;
      if (*mark < s.first || (*mark == s.first && s.offset > 0)) {
        s.first = *mark;
        s.offset = 0;
      } else {
        int y = -s.offset;
        for (size_t i = s.first; i < *mark; i++) y += height(i);
        const int h = height(*mark);
        if (y + h > int(r.h)) s.offset += std::min(y, y + h - int(r.h));
      }
    }

    // Normalise: the offset lies within the first item.
    while (s.offset < 0 && s.first > 0) {
      s.first--;
      s.offset += height(s.first);
    }
    if (s.offset < 0) s.offset = 0;
    while (s.first + 1 < items.total) {
      int h = height(s.first);
      if (s.offset < h) break;
      s.offset -= h;
      s.first++;
    }
    // Never scroll past the end: when the items from `first` on end above
    // the list's bottom, scroll back by the gap.
    {
      int below = -s.offset;
      for (size_t i = s.first; i < items.total && below < int(r.h); i++) below += height(i);
      if (below < int(r.h)) {
        s.offset -= int(r.h) - below;
        while (s.offset < 0 && s.first > 0) {
          s.first--;
          s.offset += height(s.first);
        }
        if (s.offset < 0) s.offset = 0;
      }
    }

    ImGui::PushClipRect(area.Min, area.Max, true);
    float y = r.y - float(s.offset);
    size_t shown = 0;
    for (size_t i = s.first; i < items.total && y < r.y + r.h; i++) {
      Widget w = items.At(i, insetV, insetH);
      int h = MeasureW(c, w, W).h;
      DrawW(c, w, Rect{r.x, y, r.w, float(h)});
      y += float(h);
      shown++;
    }
    const bool endInView = s.first + shown == items.total;
    // The thumb: where the first item stands among all, as long as the share
    // of items in view.
    if (shown < items.total || s.first > 0 || s.offset > 0) {
      float frac = float(shown) / float(items.total);
      float th = std::max(float(c.Dp(24)), r.h * frac);
      float pos = float(s.first) / float(items.total);
      float ty = r.y + std::min(r.h - th, pos * r.h);
      Colour col = WithAlpha(muted, barHeld ? 200 : (barHovered ? 150 : 90));
      c.dl->AddRectFilled(ImVec2(track.x, ty), ImVec2(track.x + track.w, ty + th), ToU32(col), track.w / 2);
      c.Record("scrollbar", "", Rect{track.x, ty, track.w, th}, col);
    }
    ImGui::PopClipRect();
    drawTrailer(endInView ? y : r.y + r.h);
  }
};

}  // namespace

Widget List(ListState& state, Rows rows, float insetV, float insetH, Widget trailer) {
  return Make<ListNode>(&state, std::move(rows), insetV, insetH, std::move(trailer));
}

Widget InView(Widget w) { return Make<InViewNode>(std::move(w)); }

}  // namespace brindlock::kit
