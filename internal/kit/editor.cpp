// Editors, the text-field box, secret fields and the caret handle.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal/kit/internal.h"

#include <imgui_stdlib.h>

namespace brindlock::kit {
namespace {

ImVec2 V(float x, float y) { return ImVec2(x, y); }

// Byte offset of character index `i` in UTF-8 text, and back.
size_t ByteOf(const char* s, size_t n, size_t i) {
  size_t b = 0;
  for (size_t k = 0; k < i && b < n; k++) {
    unsigned int ch;
    b += size_t(std::max(1, ImTextCharFromUtf8(&ch, s + b, s + n)));
  }
  return std::min(b, n);
}
size_t CharOf(const char* s, size_t n, size_t byte) {
  size_t b = 0, i = 0;
  while (b < byte && b < n) {
    unsigned int ch;
    b += size_t(std::max(1, ImTextCharFromUtf8(&ch, s + b, s + n)));
    i++;
  }
  return i;
}

void WipeString(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); i++) p[i] = 0;
  s.clear();
}

template <class T>
void WipeVector(ImVector<T>& v) {
  if (v.Data) std::memset(static_cast<void*>(v.Data), 0, size_t(v.Capacity) * sizeof(T));
}

// The toolkit keeps its own copy of the text being edited, its text at the
// start of the edit and an undo history: wiped with the editor's own text.
void WipeToolkitCopy(ImGuiID id) {
  if (!id || !ImGui::GetCurrentContext()) return;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ImGuiInputTextState& st = g.InputTextState;
  if (st.ID != id) return;
  WipeVector(st.TextW);
  WipeVector(st.TextA);
  WipeVector(st.InitialTextA);
  std::memset(&st.Stb.undostate, 0, sizeof(st.Stb.undostate));
  st.CurLenA = st.CurLenW = 0;
  st.Stb.cursor = st.Stb.select_start = st.Stb.select_end = 0;
}

template <class T>
void WipeTail(ImVector<T>& v, int from) {
  if (!v.Data || from < 0 || from >= v.Capacity) return;
  std::memset(static_cast<void*>(v.Data + from), 0, size_t(v.Capacity - from) * sizeof(T));
}

// Caret x positions of every character position, in the editor's own
// coordinates (horizontal only; each line of a several-line text starts at 0).
std::vector<float> CaretXs(const Editor& e, ImFont* f, float px, float scrollX) {
  std::vector<float> xs;
  const std::string& t = e.Text();
  const char* s = t.data();
  const char* end = s + t.size();
  float x = 0;
  char mask[5] = {};
  if (e.Mask()) ImTextCharToUtf8(mask, unsigned(e.Mask()));
  float maskW = e.Mask() ? f->CalcTextSizeA(px, FLT_MAX, 0, mask).x : 0;
  xs.push_back(x - scrollX);
  while (s < end) {
    unsigned int ch;
    int n = std::max(1, ImTextCharFromUtf8(&ch, s, end));
    if (ch == '\n' && e.Options().singleLine == false) {
      x = 0;
    } else {
      x += e.Mask() ? maskW : f->CalcTextSizeA(px, FLT_MAX, 0, s, s + n).x;
    }
    s += n;
    xs.push_back(x - scrollX);
  }
  return xs;
}

struct EditorCallback {
  Editor* e;
  static int Fn(ImGuiInputTextCallbackData* d);
};

std::vector<const Editor*>& focusAsks() {
  thread_local std::vector<const Editor*> asks;
  return asks;
}

void focusGranted(const Editor* e) { std::erase(focusAsks(), e); }

}  // namespace

bool FocusPending() { return !focusAsks().empty(); }
void DropFocusAsks() { focusAsks().clear(); }

void Editor::Focus() {
  if (focused_) return;  // asked again, it would select the whole text anew
  wantFocus_ = true;
  auto& asks = focusAsks();
  if (std::find(asks.begin(), asks.end(), this) == asks.end()) asks.push_back(this);
}

// The toolkit keeps one edit state, handed from field to field. Once its
// field is no longer being edited (the person moved on, or the screen that
// showed it is gone) its copies are zeroed and freed; while a field is
// edited, whatever an earlier field left beyond the current text is zeroed,
// as are the undo characters no record uses any more.
void SweepEditState() {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (!ctx) return;
  ImGuiContext& g = *ctx;
  ImGuiInputTextState& st = g.InputTextState;
  if (st.ID == 0) return;
  if (st.ID != g.ActiveId) {
    WipeToolkitCopy(st.ID);
    st.ClearFreeMemory();
    st.ID = 0;
    return;
  }
  WipeTail(st.TextW, st.CurLenW + 1);
  WipeTail(st.TextA, st.CurLenA + 1);
  if (st.InitialTextA.Data) WipeTail(st.InitialTextA, int(strnlen(st.InitialTextA.Data, size_t(st.InitialTextA.Size))) + 1);
  auto& u = st.Stb.undostate;
  if (u.undo_char_point >= 0 && u.redo_char_point <= STB_TEXTEDIT_UNDOCHARCOUNT && u.undo_char_point < u.redo_char_point)
    std::memset(&u.undo_char[u.undo_char_point], 0, size_t(u.redo_char_point - u.undo_char_point) * sizeof(u.undo_char[0]));
}

// ------------------------------------------------------------------ editor

Editor::Editor(EditorOptions o) : opts_(o), gestures_(std::make_unique<Gestures>()) {}

Editor::~Editor() {
  focusGranted(this);
  WipeToolkitCopy(gestures_ ? gestures_->id : 0);
  WipeString(text_);
}

void Editor::SetText(std::string_view text) {
  WipeString(text_);
  text_.assign(text);
  caretStart_ = caretEnd_ = Len();
  changedOutside_ = true;
  // The toolkit keeps the scroll of a several-line editor from the last
  // text it showed (typing at the end of a long note leaves it at the
  // bottom): a text that replaces it is read from the top.
  scrollTop_ = !opts_.singleLine;
}

void Editor::Clear() {
  WipeToolkitCopy(gestures_->id);
  WipeString(text_);
  caretStart_ = caretEnd_ = 0;
  changedOutside_ = true;
}

size_t Editor::Len() const { return CharOf(text_.data(), text_.size(), text_.size()); }

void Editor::SetCaret(size_t start, size_t end) {
  size_t n = Len();
  caretStart_ = std::min(start, n);
  caretEnd_ = std::min(end, n);
  wantCaret_ = true;
}

std::vector<EditorEvent> Editor::Events() { return std::exchange(events_, {}); }

bool Editor::Submitted() {
  auto ev = Events();
  return std::find(ev.begin(), ev.end(), EditorEvent::Submit) != ev.end();
}

Secret& Secrets::Register(Editor& e) {
  Access::SetSecret(e);
  // Room for any password a person types, so that typing never makes the
  // text move to a larger buffer and leave a copy behind in freed memory.
  Access::Reserve(e, kSecretRoom);
  e.SetMask(kBullet);
  if (std::find(editors_.begin(), editors_.end(), &e) == editors_.end()) editors_.push_back(&e);
  return *e.SecretState();
}

Secret* Secrets::Find(const Editor& e) const {
  return std::find(editors_.begin(), editors_.end(), &e) != editors_.end() ? e.SecretState() : nullptr;
}

void Secrets::HideAll() {
  for (Editor* e : editors_) Reveal(*e, false);
}

void Reveal(Editor& e, bool shown) {
  if (Secret* s = e.SecretState()) s->shown = shown;
  e.SetMask(shown ? 0 : kBullet);
}

size_t NearestCaret(const std::vector<float>& xs, float x) {
  size_t best = 0;
  float bestD = INFINITY;
  for (size_t i = 0; i < xs.size(); i++) {
    float d = std::fabs(xs[i] - x);
    if (d < bestD) bestD = d, best = i;  // strictly nearer: a tie keeps the earlier
  }
  return best;
}

Editor::Gestures& Access::Gestures(Editor& e) { return *e.gestures_; }

void CaretTo(Editor& e, float x) {
  auto& g = Access::Gestures(e);
  if (!g.laidOut || !g.font) return;
  auto xs = CaretXs(e, g.font, float(g.fontPx), g.scrollX);
  size_t i = NearestCaret(xs, x);
  e.SetCaret(i, i);
}

int EditorCallback::Fn(ImGuiInputTextCallbackData* d) {
  Editor* e = static_cast<EditorCallback*>(d->UserData)->e;
  return Access::EditorCallbackFn(*e, d);
}

int Access::EditorCallbackFn(Editor& e, ImGuiInputTextCallbackData* d) {
  if (e.changedOutside_) {
    // Text set by the application while the toolkit edits its own copy.
    d->DeleteChars(0, d->BufTextLen);
    d->InsertChars(0, e.text_.data(), e.text_.data() + e.text_.size());
    e.changedOutside_ = false;
  }
  if (e.wantCaret_) {
    d->SelectionStart = int(ByteOf(d->Buf, size_t(d->BufTextLen), e.caretStart_));
    d->CursorPos = d->SelectionEnd = int(ByteOf(d->Buf, size_t(d->BufTextLen), e.caretEnd_));
    e.wantCaret_ = false;
  }
  e.caretStart_ = CharOf(d->Buf, size_t(d->BufTextLen), size_t(std::min(d->SelectionStart, d->SelectionEnd)));
  e.caretEnd_ = CharOf(d->Buf, size_t(d->BufTextLen), size_t(d->CursorPos));
  if (d->SelectionStart == d->SelectionEnd) e.caretStart_ = e.caretEnd_;
  return 0;
}

Size Access::MeasureEditor(Ctx& c, const Editor& e, int maxW) {
  int lines = 1;
  if (!e.opts_.singleLine) {
    lines += int(std::count(e.text_.begin(), e.text_.end(), '\n'));
    lines = std::clamp(lines, kEditorMinLines, kEditorMaxLines);
  }
  return {maxW, c.Sp(16) * lines};
}

void Access::DrawEditor(Ctx& c, Editor& e, Rect r, const std::string& hint) {
  auto& g = *e.gestures_;
  ImFont* font = e.mask_ ? c.fonts->masked : c.fonts->Text(Weight::Normal, c.Sp(16));
  g.font = font;
  g.fontPx = c.Sp(16);
  g.rect = r;
  g.laidOut = true;

  ImGui::PushID(static_cast<const void*>(&e));
  ImGuiID id = ImGui::GetID(e.opts_.singleLine ? "##line" : "##lines");
  g.id = id;
  // A field left since the last frame hands over no copy of its text to
  // the one that may take the edit state now.
  if (ImGuiInputTextState& st = ImGui::GetCurrentContext()->InputTextState; st.ID != id) SweepEditState();

  // Caret drags of the handle since the last frame.
  for (float x : std::exchange(g.pendingDrag, {})) CaretTo(e, x - r.x);
  if (!g.pendingDrag.empty()) c.redraw = true;

  ImGui::PushFont(font);
  ImGui::PushStyleColor(ImGuiCol_Text, ToU32(ink));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, ToU32(muted));
  ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, ToU32(WithAlpha(accent, 0x60)));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, V(0, 0));

  // Text set from outside while the toolkit edits its own copy: the copy
  // is dropped and the editor takes the focus again, so the toolkit starts
  // over from the new text (growing its copy from inside its callback can
  // write past the end of it).
  if (e.changedOutside_ && ImGui::GetActiveID() == id) {
    WipeToolkitCopy(id);
    ImGui::ClearActiveID();
    e.changedOutside_ = false;
    e.wantFocus_ = true;
  }
  if (e.wantFocus_) {
    ImGui::SetKeyboardFocusHere();
    e.wantFocus_ = false;
    c.redraw = true;  // the toolkit grants it on the next frame
  }
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackAlways;
  if (e.mask_) flags |= ImGuiInputTextFlags_Password | ImGuiInputTextFlags_NoUndoRedo;
  if (e.opts_.readOnly) flags |= ImGuiInputTextFlags_ReadOnly;
  if (e.opts_.singleLine && e.opts_.submit) flags |= ImGuiInputTextFlags_EnterReturnsTrue;
  EditorCallback cb{&e};
  ImGui::SetCursorScreenPos(V(r.x, r.y));
  bool ret;
  if (e.opts_.singleLine) {
    ImGui::SetNextItemWidth(r.w);
    ret = ImGui::InputTextWithHint("##line", hint.c_str(), &e.text_, flags, &EditorCallback::Fn, &cb);
  } else {
    // The toolkit's own scrollbar, inside the box: the editor shows at most
    // kEditorMaxLines lines and scrolls through the rest. (The kit's style
    // has no scrollbars, and the toolkit cannot draw one of no width.)
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, float(std::max(1, c.Dp(4))));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarRounding, float(c.Dp(2)));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrab, ToU32(WithAlpha(muted, 90)));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabHovered, ToU32(WithAlpha(muted, 150)));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabActive, ToU32(WithAlpha(muted, 200)));
    if (std::exchange(e.scrollTop_, false)) ImGui::SetNextWindowScroll(V(0, 0));
    ret = ImGui::InputTextMultiline("##lines", &e.text_, V(r.w, r.h), flags,
                                    &EditorCallback::Fn, &cb);
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
    if (e.text_.empty() && !hint.empty())
      c.dl->AddText(font, float(g.fontPx), V(r.x, r.y), ToU32(muted), hint.c_str());
  }
  bool edited = ImGui::IsItemEdited();
  e.focused_ = ImGui::IsItemActive();
  if (e.focused_) focusGranted(&e);
  c.editors.push_back(&e);
  // Enter, which the kit kept from the toolkit for the focused single-line
  // editor: a submit that keeps the focus, or a move to the next field.
  if (c.enters > 0 && e.focused_ && e.opts_.singleLine) {
    if (e.opts_.submit) {
      for (int i = 0; i < c.enters; i++) e.events_.push_back(EditorEvent::Submit);
    } else {
      c.enterMoves += c.enters;
    }
    c.enters = 0;
  }
  ImGuiInputTextState* st = ImGui::GetInputTextState(id);
  g.scrollX = (st && e.focused_) ? st->ScrollX : 0;
  if (!e.focused_) e.changedOutside_ = false;  // the text is read from text_ anyway
  if (edited) e.events_.push_back(EditorEvent::Change);
  if (ret && e.opts_.singleLine && e.opts_.submit) e.events_.push_back(EditorEvent::Submit);

  ImGui::PopStyleVar();
  ImGui::PopStyleColor(6);
  ImGui::PopFont();
  ImGui::PopID();

  c.Record("editor", e.mask_ ? std::string() : e.text_, r, ink, &e);
  if (e.text_.empty() && !hint.empty()) c.Record("hint", hint, r, muted, &e);

  // The caret handle hangs under a focused editor that holds text, for a
  // finger: a pointer's press puts the caret where it lands.
  if (e.focused_ && !e.text_.empty() && c.touch) {
    auto xs = CaretXs(e, font, float(g.fontPx), g.scrollX);
    float cx = std::floor(xs[std::min(e.caretEnd_, xs.size() - 1)] + 0.5f);
    float h = r.h;
    Rect area{r.x - float(c.Dp(14)), r.y + h + float(c.Dp(2)), r.w + float(c.Dp(14) + c.Dp(10)),
              float(c.Dp(32))};
    c.handle = {area, &e, r.x};
    float ox = r.x, oy = r.y;
    Ctx* cp = &c;
    c.deferred = [cp, ox, oy, cx, h, area] {
      Ctx& k = *cp;
      ImDrawList* dl = ImGui::GetForegroundDrawList();
      ImU32 col = ToU32(accent);
      dl->AddRectFilled(V(ox + cx - float(k.Dp(1)), oy + h), V(ox + cx + float(k.Dp(1)), oy + h + float(k.Dp(14))), col);
      float rad = float(k.Dp(9));
      dl->AddCircleFilled(V(ox + cx, oy + h + float(k.Dp(14)) + rad), rad, col, 32);
      k.Record("caret-handle", "", Rect{ox + cx - rad, oy + h, 2 * rad, float(k.Dp(14)) + 2 * rad}, accent);
      if (ImRect(V(area.x, area.y), V(area.x + area.w, area.y + area.h)).Contains(ImGui::GetIO().MousePos))
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    };
  }
}

// -------------------------------------------------------------------- box

namespace {

struct EditorNode : Node {
  Editor* e;
  std::string hint;
  EditorNode(Editor* x, std::string h) : e(x), hint(std::move(h)) {}
  float FlexWeight() const override { return 1; }
  Size Measure(Ctx& c, int maxW, int) const override { return Access::MeasureEditor(c, *e, maxW); }
  void Draw(Ctx& c, Rect r) const override { Access::DrawEditor(c, *e, r, hint); }
};

struct EyeNode : Node {
  Secret* s;
  explicit EyeNode(Secret* x) : s(x) {}
  Size Measure(Ctx& c, int, int) const override {
    int d = c.Dp(22) + 2 * c.Dp(10);
    return {d, d};
  }
  void Draw(Ctx& c, Rect r) const override {
    Size sz = Measured(c, int(r.w), int(r.h));
    Rect b{r.x, r.y, float(sz.w), float(sz.h)};
    std::string desc = s->shown ? "Hide password" : "Show password";
    c.Record("eye", desc, b, muted, &s->btn);
    DrawIcon(c, s->shown ? eyeClosed : eyeOpen,
             Rect{b.x + float(c.Dp(10)), b.y + float(c.Dp(10)), float(c.Dp(22)), float(c.Dp(22))}, c.Dp(22), muted,
             desc);
    ClickArea(c, s->btn, b);
    Highlight(c, s->btn, b, b.w / 2, muted);
  }
};

struct BoxNode : Node {
  Editor* e;
  Widget content;
  BoxNode(Editor* x, std::string hint, Icon lead, std::vector<Widget> trailing) : e(x) {
    std::vector<Widget> kids;
    if (lead) kids.push_back(Inset(IconWidget(lead, 20, muted), 0, 0, 0, 14));
    kids.push_back(Inset(Make<EditorNode>(e, std::move(hint)), 14, 10, 14, 14));
    if (Secret* s = e->SecretState()) kids.push_back(Make<EyeNode>(s));
    for (auto& t : trailing) kids.push_back(std::move(t));
    content = HBox(std::move(kids), 0);
  }
  Size Measure(Ctx& c, int maxW, int maxH) const override { return {maxW, MeasureW(c, content, maxW, maxH).h}; }
  void Draw(Ctx& c, Rect r) const override {
    auto& g = Access::Gestures(*e);
    // A completed click on the box outside the editor and its buttons
    // (taken as soon as it is recorded below, so that keys typed after it
    // wait for the focus it asks for).
    while (g.tap.Clicked()) e->Focus();
    // The eye's click of the last frame turns the secret over.
    if (Secret* s = e->SecretState()) {
      if (s->btn.Clicks() % 2 == 1) Reveal(*e, !s->shown);
    }
    Size s = Measured(c, int(r.w), int(r.h));
    Rect b{r.x, r.y, r.w, float(s.h)};
    float rad = float(c.Dp(12));
    c.dl->AddRectFilled(V(b.x, b.y), V(b.x + b.w, b.y + b.h), ToU32(surface), rad);
    float bw = float(std::max(1, c.Dp(0.5f)));
    c.dl->AddRect(V(b.x + bw / 2, b.y + bw / 2), V(b.x + b.w - bw / 2, b.y + b.h - bw / 2), ToU32(line), rad,
                  ImDrawFlags_RoundCornersAll, bw);
    c.Record("box", "", b, surface, e);
    DrawW(c, content, b);
    // Beneath the content: the toolkit gives a click to the first item that
    // claims it, so the box's own area is registered after the editor and
    // buttons and only sees clicks they leave.
    ClickArea(c, g.tap, b);
    while (g.tap.Clicked()) {
      // The caret goes to the end, as a click beside the text puts it; a
      // focus given by Tab selects the whole text instead.
      e->Focus();
      e->SetCaret(e->Len(), e->Len());
    }
  }
};

}  // namespace

Widget Box(Editor& e, std::string hint, Icon lead, std::vector<Widget> trailing) {
  return Make<BoxNode>(&e, std::move(hint), lead, std::move(trailing));
}

Widget Eye(Secret& s) { return Make<EyeNode>(&s); }

Widget Field(std::string label, Editor& e, std::string hint, std::vector<Widget> trailing) {
  std::vector<Widget> k;
  if (!label.empty()) k.push_back(Inset(Label(13, Weight::Medium, std::move(label), muted, 0, "field-label"), 0, 0, 6, 4));
  k.push_back(Box(e, std::move(hint), {}, std::move(trailing)));
  return Column(std::move(k));
}

}  // namespace brindlock::kit
