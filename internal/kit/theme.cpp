// Palettes, the current colours, the type scale's fonts and the icon font.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <utf8proc.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_freetype.h>

#include "internal/kit/internal.h"

namespace brindlock::kit {

const Palette darkPalette{
    .paper = 0x121417, .surface = 0x1C2026, .ink = 0xE6E8EB, .muted = 0x98A1AB, .line = 0x323841,
    .accent = 0x1E5BC6, .onAcc = 0xFFFFFF, .danger = 0xF28B82, .good = 0x81C995, .chip = 0x282E36};
const Palette lightPalette{
    .paper = 0xF5F3EE, .surface = 0xFFFFFF, .ink = 0x1B2530, .muted = 0x66707B, .line = 0xDAD6CD,
    .accent = 0x1E5BC6, .onAcc = 0xFFFFFF, .danger = 0xB3261E, .good = 0x2F7D4F, .chip = 0xECE8E0};

Colour paper, surface, ink, muted, line, accent, onAcc, danger, good, chip;
Colour gold = rgb(0xF2B93B);
const uint32_t avatarColours[8] = {0x4DA3FF, 0xFF9F43, 0x2BB39B, 0xB388FF,
                                   0xF06292, 0x7CB342, 0xFFB300, 0x26C6DA};

namespace {
// The dark palette is in force before anything else runs.
[[maybe_unused]] const bool installed = (UsePalette(darkPalette), true);
}  // namespace

Colour rgb(uint32_t v) {
  return Colour{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 255};
}

Colour WithAlpha(Colour c, uint8_t a) {
  c.a = a;
  return c;
}

ImU32 ToU32(Colour c) { return IM_COL32(c.r, c.g, c.b, c.a); }

void UsePalette(const Palette& p, Theme* th) {
  paper = rgb(p.paper);
  surface = rgb(p.surface);
  ink = rgb(p.ink);
  muted = rgb(p.muted);
  line = rgb(p.line);
  accent = rgb(p.accent);
  onAcc = rgb(p.onAcc);
  danger = rgb(p.danger);
  good = rgb(p.good);
  chip = rgb(p.chip);
  if (th) {
    th->background = paper;
    th->foreground = ink;
    th->contrastBackground = accent;
    th->contrastForeground = onAcc;
  }
}

Theme NewTheme() {
  Theme th;
  UsePalette(darkPalette, &th);
  th.textSize = 16;
  return th;
}

std::string VersionLabel(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return "  v" + std::string(v);
}

// ------------------------------------------------------------------ fonts

namespace {

// Sizes (sp) and weights of the type scale.
constexpr std::pair<int, Weight> kScale[] = {
    {26, Weight::SemiBold}, {20, Weight::SemiBold}, {17, Weight::SemiBold}, {16, Weight::Medium},
    {16, Weight::Normal},   {15, Weight::SemiBold}, {14, Weight::Normal},   {14, Weight::Medium},
    {13, Weight::Medium},   {13, Weight::Normal},   {12, Weight::SemiBold}, {12, Weight::Normal},
    {11, Weight::Normal}};
// Icon sizes (dp) the widgets draw.
constexpr int kIconSizes[] = {20, 22, 24, 28};
// The monospace sizes: name tags (11, 13 sp), the invite link (12 sp) and
// character cells (20 sp).
constexpr int kMonoSizes[] = {11, 12, 13, 20};

// Latin with its extensions, Greek, Cyrillic, general punctuation (bullet,
// ellipsis), currency and letter-like symbols, arrows (the pair screen's
// "→"). Anything else comes from the fallback faces when a frame shows it.
// U+25A1 is the box drawn for a character no face has.
constexpr ImWchar kNoGlyph = 0x25A1;
const ImWchar kTextRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F, 0x20A0, 0x20CF,
                               0x2100, 0x215F, 0x2190, 0x21FF, kNoGlyph, kNoGlyph, 0xFFFD, 0xFFFD, 0};

const ImWchar kIconRanges[] = {
    eyeOpen.codepoint,    eyeOpen.codepoint,    eyeClosed.codepoint,     eyeClosed.codepoint,
    icBack.codepoint,     icBack.codepoint,     icLock.codepoint,        icLock.codepoint,
    icFingerprint.codepoint, icFingerprint.codepoint, icDevices.codepoint, icDevices.codepoint,
    icPhone.codepoint,    icPhone.codepoint,    icComputer.codepoint,    icComputer.codepoint,
    icAdd.codepoint,      icAdd.codepoint,      icSearch.codepoint,      icSearch.codepoint,
    icCopy.codepoint,     icCopy.codepoint,     icGenerate.codepoint,    icGenerate.codepoint,
    icDelete.codepoint,   icDelete.codepoint,   icCamera.codepoint,      icCamera.codepoint,
    icChevron.codepoint,  icChevron.codepoint,  icSync.codepoint,        icSync.codepoint,
    icKey.codepoint,      icKey.codepoint,      icShield.codepoint,      icShield.codepoint,
    icLink.codepoint,     icLink.codepoint,     icCloudOff.codepoint,    icCloudOff.codepoint,
    icHub.codepoint,      icHub.codepoint,      icPaste.codepoint,       icPaste.codepoint,
    0};

bool Readable(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

int Px(float v, float density) { return int(std::lround(v * density)); }

std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether FreeType opens the face: one that does not would fail the whole
// atlas's build.
bool Parses(const std::vector<char>& data) {
  FT_Library lib;
  if (FT_Init_FreeType(&lib) != 0) return false;
  FT_Face face;
  bool ok = FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(data.data()), FT_Long(data.size()), 0, &face) == 0;
  if (ok) FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return ok;
}

}  // namespace

ImFont* Fonts::Text(Weight w, int px) const {
  ImFont* best = nullptr;
  int bestD = INT_MAX;
  for (const auto& [key, f] : text) {
    if (key.first != int(w)) continue;
    int d = std::abs(key.second - px);
    if (d < bestD) bestD = d, best = f;
  }
  return best ? best : atlas.Fonts[0];
}

ImFont* Fonts::Mono(int px) const {
  if (mono.empty()) return Text(Weight::Normal, px);
  auto it = mono.lower_bound(px);
  if (it == mono.end()) --it;
  return it->second;
}

ImFont* Fonts::Icons(int px) const {
  if (icons.empty()) return nullptr;
  ImFont* best = nullptr;
  int bestD = INT_MAX;
  for (const auto& [size, f] : icons) {
    int d = std::abs(size - px);
    if (d < bestD) bestD = d, best = f;
  }
  return best;
}

Fonts& FontsFor(float density, const FontFiles& files) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Fonts>> built;
  std::lock_guard lock(mu);
  std::string key = std::to_string(density) + "|" + files.regular + "|" + files.medium + "|" +
                    files.semiBold + "|" + files.icons;
  for (const auto& fb : files.fallbacks) key += "|" + fb;
  auto& slot = built[key];
  if (slot) return *slot;
  slot = std::make_unique<Fonts>();
  Fonts& f = *slot;
  f.density = density;
  f.files = files;
  ImFontAtlas& a = f.atlas;
  // FreeType reads the OpenType (CFF) Inter faces; stb_truetype cannot.
  a.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  a.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  ImFontConfig base;
  base.OversampleH = base.OversampleV = 1;
  base.PixelSnapH = true;

  const std::string* faces[3] = {&files.regular, &files.medium, &files.semiBold};
  bool have[3];
  for (int i = 0; i < 3; i++) have[i] = Readable(*faces[i]);
  f.haveInter = have[0];
  auto addText = [&](Weight w, int px) -> ImFont* {
    int wi = int(w);
    const std::string* path = have[wi] ? faces[wi] : (have[0] ? faces[0] : nullptr);
    ImFontConfig cfg = base;
    cfg.SizePixels = float(px);
    if (!path) return a.AddFontDefault(&cfg);
    ImFont* font = a.AddFontFromFileTTF(path->c_str(), float(px), &cfg, kTextRanges);
    // The toolkit's own choice would be "?", which reads as a character.
    if (font) font->FallbackChar = kNoGlyph;
    f.faceOf[font] = *path;
    return font;
  };
  for (auto [sp, w] : kScale) {
    int px = std::max(1, Px(float(sp), density));
    auto k = std::make_pair(int(w), px);
    if (!f.text.count(k)) f.text[k] = addText(w, px);
  }
  // The masked editor's face: the body face again, its '*' later drawn as
  // the bullet, because the toolkit masks passwords with '*'.
  f.masked = addText(Weight::Normal, std::max(1, Px(16, density)));
  // The built-in face is monospace: character cells and name tags use it.
  auto addMono = [&] {
    for (int sp : kMonoSizes) {
      int px = std::max(1, Px(float(sp), density));
      if (f.mono.count(px)) continue;
      ImFontConfig cfg = base;
      cfg.SizePixels = float(px);
      f.mono[px] = a.AddFontDefault(&cfg);
    }
  };
  addMono();
  f.haveIcons = Readable(files.icons);
  if (f.haveIcons) {
    for (int dp : kIconSizes) {
      int px = std::max(1, Px(float(dp), density));
      if (f.icons.count(px)) continue;
      ImFontConfig cfg = base;
      cfg.SizePixels = float(px);
      cfg.GlyphMinAdvanceX = float(px);
      f.icons[px] = a.AddFontFromFileTTF(files.icons.c_str(), float(px), &cfg, kIconRanges);
    }
  }
  if (!a.Build()) {
    // A face that does not parse: fall back to the built-in face alone.
    a.Clear();
    f.text.clear();
    f.faceOf.clear();
    f.icons.clear();
    f.haveInter = f.haveIcons = false;
    ImFontConfig cfg = base;
    cfg.SizePixels = float(std::max(1, Px(16, density)));
    ImFont* def = a.AddFontDefault(&cfg);
    for (auto [sp, w] : kScale) f.text[{int(w), std::max(1, Px(float(sp), density))}] = def;
    f.masked = def;
    f.mono.clear();
    addMono();
    a.Build();
  }
  f.GiveEveryGlyphRoom();
  f.RemapMask();
  return f;
}

void Fonts::RemapMask() {
  if (masked && masked->FindGlyphNoFallback(kBullet)) masked->AddRemapChar('*', kBullet);
}

// A glyph that takes no room vanishes from what a person reads: Symbola
// draws U+1D11E and other musical symbols with no advance (to be set over
// a staff), and a format character such as U+200B or U+FE0F has neither
// ink nor advance, so a password that holds one reads as another. After
// every build each such glyph of the text faces gets room of its own, or,
// when it has no ink, is drawn as the box. A combining mark with ink keeps
// no advance: it is drawn over the letter before it, as written.
void Fonts::GiveEveryGlyphRoom() {
  for (ImFont* font : atlas.Fonts) {
    if (!faceOf.count(font)) continue;  // the icon and monospace faces
    const ImFontGlyph* box = font->FindGlyphNoFallback(kNoGlyph);
    bool changed = false;
    for (ImFontGlyph& g : font->Glyphs) {
      if (g.AdvanceX > 0) continue;
      const auto cat = utf8proc_category(utf8proc_int32_t(g.Codepoint));
      if (g.Visible) {
        if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME) continue;
        // Ink left of the origin would lie over the character before.
        const float shift = g.X0 < 0 ? -g.X0 : 0;
        g.X0 += shift;
        g.X1 += shift;
        g.AdvanceX = std::ceil(g.X1) + 1;
      } else if (box && &g != box) {
        ImFontGlyph drawn = *box;
        drawn.Codepoint = g.Codepoint;
        g = drawn;
      } else {
        continue;
      }
      changed = true;
    }
    // The advances the text measures with are a table built from the glyphs.
    if (changed) font->BuildLookupTable();
  }
}

void Fonts::Note(std::string_view t) {
  if (files.fallbacks.empty()) return;  // Inter's fixed ranges alone
  const char* s = t.data();
  const char* end = s + t.size();
  ImFont* body = nullptr;
  while (s < end) {
    if (static_cast<unsigned char>(*s) < 0x80) {
      ++s;
      continue;
    }
    unsigned int cp = 0;
    s += std::max(1, ImTextCharFromUtf8(&cp, s, end));
    if (!body) body = Text(Weight::Normal, std::max(1, Px(16, density)));
    if (cp == IM_UNICODE_CODEPOINT_INVALID || body->FindGlyphNoFallback(ImWchar(cp))) continue;
    std::lock_guard l(mu_);
    if (asked_.emplace(uint32_t(cp), true).second) pending_.push_back(uint32_t(cp));
  }
}

std::optional<Time> Fonts::DueAt() const {
  std::lock_guard l(mu_);
  if (pending_.empty()) return std::nullopt;
  if (!rebuiltOnce_) return Time{};
  return lastRebuild_ + kGlyphRebuildEvery;
}

uint64_t Fonts::Rebuilds() const {
  std::lock_guard l(mu_);
  return rebuilds_;
}

// One merged config per fallback face behind every text font: Inter's own
// file first (characters beyond its fixed ranges that it has), then the
// fallback faces in order. The toolkit takes each character from the first
// config of a font that has it.
void Fonts::AddFallbackConfigs() {
  fallbackReady_ = true;
  std::vector<std::string> paths;
  for (const auto& [font, path] : faceOf)
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  for (const auto& fb : files.fallbacks)
    if (Readable(fb) && std::find(paths.begin(), paths.end(), fb) == paths.end()) paths.push_back(fb);
  std::map<std::string, int> dataOf;
  faceData_.reserve(paths.size());
  for (const auto& p : paths) {
    std::vector<char> d = ReadAll(p);
    if (d.empty() || !Parses(d)) continue;
    dataOf[p] = int(faceData_.size());
    faceData_.push_back(std::move(d));
  }
  for (const auto& [font, inter] : faceOf) {
    std::vector<std::string> chain{inter};
    for (const auto& fb : files.fallbacks)
      if (fb != inter) chain.push_back(fb);
    for (const auto& p : chain) {
      auto it = dataOf.find(p);
      if (it == dataOf.end()) continue;
      std::vector<char>& d = faceData_[size_t(it->second)];
      ImFontConfig cfg;
      cfg.FontData = d.data();
      cfg.FontDataSize = int(d.size());
      cfg.FontDataOwnedByAtlas = false;  // the bytes live in faceData_, shared by every size
      cfg.SizePixels = font->FontSize;
      cfg.OversampleH = cfg.OversampleV = 1;
      cfg.PixelSnapH = true;
      cfg.MergeMode = true;
      cfg.DstFont = font;
      // Added behind the fonts' own configs, not through AddFont, which
      // would copy the face's bytes for every size.
      extraConfigs_.push_back(atlas.ConfigData.Size);
      atlas.ConfigData.push_back(cfg);
    }
  }
}

bool Fonts::Extend(Time now) {
  std::lock_guard l(mu_);
  if (pending_.empty() || fallbackBroken_ || atlas.Locked) return false;
  if (rebuiltOnce_ && now - lastRebuild_ < kGlyphRebuildEvery) return false;
  rebuiltOnce_ = true;
  lastRebuild_ = now;
  added_.insert(added_.end(), pending_.begin(), pending_.end());
  pending_.clear();
  std::sort(added_.begin(), added_.end());
  added_.erase(std::unique(added_.begin(), added_.end()), added_.end());
  extraRanges_.clear();
  for (size_t i = 0; i < added_.size();) {
    size_t j = i;
    while (j + 1 < added_.size() && added_[j + 1] == added_[j] + 1) j++;
    extraRanges_.push_back(ImWchar(added_[i]));
    extraRanges_.push_back(ImWchar(added_[j]));
    i = j + 1;
  }
  extraRanges_.push_back(0);
  if (!fallbackReady_) AddFallbackConfigs();
  for (int i : extraConfigs_) atlas.ConfigData[i].GlyphRanges = extraRanges_.Data;
  if (!atlas.Build() && !extraConfigs_.empty()) {
    // A face that FreeType opened and still could not build from: the
    // atlas goes back to the fixed ranges, which built before.
    fallbackBroken_ = true;
    atlas.ConfigData.resize(extraConfigs_.front());
    extraConfigs_.clear();
    atlas.Build();
  }
  GiveEveryGlyphRoom();
  RemapMask();
  rebuilds_++;
  return true;
}

}  // namespace brindlock::kit
