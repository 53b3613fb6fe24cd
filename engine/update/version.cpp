// Release versions and the rules for moving between them.
#include <charconv>

#include "engine/update/update.h"

namespace quorl::update {

namespace b = quorl::base;

namespace {

// The result is a view into the caller's text, so it lives no longer than that text. Blank input
// gives an empty view.
std::string_view trimmed(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

bool number(std::string_view part, int64_t& out) {
  if (part.empty()) return false;
  // from_chars alone would accept a leading minus sign and stop at the first non-digit; overflow
  // is left for it to report through ec.
  for (char c : part)
    if (c < '0' || c > '9') return false;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && end == part.data() + part.size();
}

}  // namespace

b::Result<Version> ParseVersion(std::string_view text) {
  Version v;
  v.Raw = std::string(text);
  std::string_view s = trimmed(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  // The suffix comes off before the dots are counted, since it may hold dots itself: "v1.2.3-rc.1"
  // leaves "1.2.3" and Pre "rc.1".
  if (size_t cut = s.find_first_of("-+"); cut != std::string_view::npos) {
    v.Pre = std::string(s.substr(cut + 1));
    s = s.substr(0, cut);
  }
  int64_t* parts[] = {&v.Major, &v.Minor, &v.Patch};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = s.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos) || !number(s.substr(0, dot), *parts[i]))
      return b::Failf("%q is not a vMAJOR.MINOR.PATCH version", text);
    if (!last) s.remove_prefix(dot + 1);
  }
  return v;
}

// True means next is newer, false that both are the same release; an older next or an unparsable
// version is an error.
b::Result<bool> Upgradeable(std::string_view current, std::string_view next) {
  auto cur = ParseVersion(current);
  if (!cur)
    return b::Failf(
        "this build reports version %q, which is not a release version -- auto-update only moves between "
        "released builds",
        current);
  auto nxt = ParseVersion(next);
  if (!nxt) return b::Failf("release manifest names version %q, which is not a release version", next);
  const int64_t a[] = {cur->Major, cur->Minor, cur->Patch};
  const int64_t z[] = {nxt->Major, nxt->Minor, nxt->Patch};
  bool newer = false, decided = false;
  // The most significant difference decides: 1.10.0 beats 1.9.5 because 10 > 9, and the patch is
  // never compared.
  for (int i = 0; i < 3 && !decided; ++i)
    if (a[i] != z[i]) {
      newer = z[i] > a[i];
      decided = true;
    }
  if (!decided) {
    if (cur->Pre == nxt->Pre) return false;
    // With equal numbers, no suffix ranks highest: 1.2.0-rc1 to 1.2.0 is newer, the reverse is
    // not.
    newer = nxt->Pre.empty() || (!cur->Pre.empty() && nxt->Pre > cur->Pre);
  }
  if (newer) return true;
  return b::Failf("release manifest names %s, older than the running %s; auto-update does not go backwards", next,
                  current);
}

std::string NewestVersion(const std::vector<std::string>& docs, const std::vector<std::string>& trusted) {
  std::string best;
  for (const auto& d : docs) {
    auto m = Parse(d);
    // Checking the version here keeps best parsable, so below Upgradeable fails only for an older
    // candidate, which leaves best alone.
    if (!m || !m->Verify(trusted) || !ParseVersion(m->Version)) continue;
    if (best.empty()) {
      best = m->Version;
      continue;
    }
    auto up = Upgradeable(best, m->Version);
    if (up && *up) best = m->Version;
  }
  return best;
}

// Versions that can't be compared count as not stale, as does an empty latest, which NewestVersion
// returns when no document qualifies.
bool StaleAgainst(std::string_view version, std::string_view latest) {
  if (version.empty() || latest.empty() || version == latest) return false;
  auto up = Upgradeable(version, latest);
  return up && *up;
}

}  // namespace quorl::update
