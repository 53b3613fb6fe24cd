// Identifier tokens, previews of recalled notes and token estimates: pure
// functions of their arguments.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <unordered_set>

#include "engine/json/json.h"
#include "engine/memnotes/internal.h"
#include "engine/memnotes/memnotes.h"

namespace quorl::memnotes {

namespace {

// Version numbers, hex runs, ticket keys, issue numbers: the kinds of
// identifier a query names exactly, in the order their tokens are listed.
const std::array<std::unique_ptr<const RE2>, 4>& identifierRes() {
  static const auto* res = new std::array<std::unique_ptr<const RE2>, 4>{
      std::make_unique<const RE2>(R"(\bv?\d+(?:\.\d+){1,3}\b)"),
      std::make_unique<const RE2>(R"(\b[0-9a-f]{6,64}\b)"),
      std::make_unique<const RE2>(R"(\b[A-Z][A-Z0-9]{1,9}-\d+\b)"),
      std::make_unique<const RE2>(R"(#\d{2,}\b)"),
  };
  return *res;
}

const RE2& wikiLinkRe() {
  static const auto* re = new RE2(R"(\[\[([A-Za-z0-9._-]+)\]\])");
  return *re;
}

constexpr int kDefaultPreview = 600;

}  // namespace

std::string cutWithEllipsis(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t end = n;
  // Step back over continuation bytes to the start of the cut character.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++i) --end;
  if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end = n;  // not UTF-8 here: cut at the byte
  return std::string(s.substr(0, end)) + "\u2026";
}

std::string quoteMeta(std::string_view s) {
  static constexpr std::string_view kMeta = R"(\.+*?()|[]{}^$)";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (kMeta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> wikiLinks(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece name;
  while (RE2::FindAndConsume(&in, wikiLinkRe(), &name)) out.emplace_back(name.data(), name.size());
  return out;
}

std::vector<std::string> IdentifierTokens(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  const re2::StringPiece whole(text.data(), text.size());
  for (const auto& re : identifierRes()) {
    size_t pos = 0;
    re2::StringPiece m;
    // Matching against the whole text from `pos` keeps \b seeing the
    // character before the position.
    while (pos <= whole.size() && re->Match(whole, pos, whole.size(), RE2::UNANCHORED, &m, 1)) {
      std::string tok(m.data(), m.size());
      size_t end = static_cast<size_t>(m.data() - whole.data()) + m.size();
      pos = m.empty() ? end + 1 : end;
      if (seen.insert(tok).second) out.push_back(std::move(tok));
    }
  }
  return out;
}

std::vector<nlohmann::json> RecallPreviews(const std::vector<std::string>& docs, const std::vector<double>& dists,
                                           int maxChars) {
  std::vector<nlohmann::json> out;
  for (size_t i = 0; i < docs.size(); ++i) {
    auto d = json::Parse(docs[i]);
    if (!d || !d->is_object()) continue;
    nlohmann::json e = std::move(*d);
    e.erase("emb");
    if (i < dists.size()) e["similarity"] = std::round((1 - dists[i]) * 1000) / 1000;
    if (auto t = e.find("text"); t != e.end() && t->is_string()) {
      std::string text = t->get<std::string>();
      e["textLen"] = text.size();
      size_t limit = maxChars == 0 ? kDefaultPreview : static_cast<size_t>(std::max(maxChars, 0));
      if (maxChars >= 0 && text.size() > limit) e["text"] = cutWithEllipsis(text, limit);
    }
    out.push_back(std::move(e));
  }
  return out;
}

int64_t EstimateTokensJSON(const nlohmann::json& v) {
  auto text = json::Write(v);
  if (!text) return 0;
  return static_cast<int64_t>((text->size() + 3) / 4);
}

}  // namespace quorl::memnotes
