// Union and lane tables: the manifests of a union and of several heads of
// one name, lane stripe names, and the shell patterns that pick a union's
// tables.
#include <re2/re2.h>

#include <set>

#include "engine/lake/catalog.h"
#include "engine/lake/settings.h"

namespace quorl::lake {

namespace b = quorl::base;

namespace {

// Builds the one manifest through which a union is read, and makes and parses the stripe names
// that carry the lane marker. resolveUnionWith takes a listing, keeps the plain tables whose names
// fit the union's pattern and groups them by name. Each group then passes through mergedHeads, and
// unionManifest joins the results. The pattern matcher works in two steps, a check of the whole
// pattern and then a backtracking match that relies on that check for its bounds. Nothing here
// keeps state between calls.
constexpr std::string_view kLane = "__lane__";

std::string identOnly(std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, Patterns().nonIdent, "_");
  return out;
}

// ------------------------------------------------------ shell patterns
// A pattern is checked whole before any matching, so a malformed one
// matches nothing whatever the name.

// One byte of a class at p; advances p. False when the pattern ends or
// holds an unescaped "-" or "]" where a byte belongs.
bool classChar(std::string_view pat, size_t& p, char& c) {
  if (p >= pat.size() || pat[p] == '-' || pat[p] == ']') return false;
  if (pat[p] == '\\') {
    if (++p >= pat.size()) return false;
  }
  c = pat[p++];
  return true;
}

// Matches the class starting after "[" at p against c; p ends after "]".
// Returns false on a malformed class (`bad` set).
bool matchClass(std::string_view pat, size_t& p, char c, bool& matched, bool& bad) {
  // A "]" closes the class only after at least one item, so "[]" and "[^]" are malformed. In
  // "[a-c]" lo is "a" and hi is "c"; a single byte is a range with equal ends, and a reversed
  // range such as "[c-a]" is well formed but matches nothing.
  bool negate = false;
  if (p < pat.size() && pat[p] == '^') negate = true, ++p;
  bool any = false;
  matched = false;
  for (;;) {
    if (p < pat.size() && pat[p] == ']' && any) {
      ++p;
      break;
    }
    char lo, hi;
    if (!classChar(pat, p, lo)) return bad = true, false;
    hi = lo;
    if (p < pat.size() && pat[p] == '-') {
      ++p;
      if (!classChar(pat, p, hi)) return bad = true, false;
    }
    any = true;
    // Compared as unsigned bytes, so bytes above 127 sort after ASCII even where char is signed.
    if (uint8_t(lo) <= uint8_t(c) && uint8_t(c) <= uint8_t(hi)) matched = true;
  }
  if (!any) return bad = true, false;
  if (negate) matched = !matched;
  return true;
}

// Whether the pattern is well formed.
bool validPattern(std::string_view pat) {
  for (size_t p = 0; p < pat.size();) {
    const char c = pat[p];
    if (c == '\\') {
      if (p + 1 >= pat.size()) return false;
      p += 2;
    } else if (c == '[') {
      ++p;
      // The "a" is only a probe: the call is made to step over the class and detect a malformed
      // one, and matched is ignored.
      bool matched, bad = false;
      if (!matchClass(pat, p, 'a', matched, bad)) return false;
    } else {
      ++p;
    }
  }
  return true;
}

// Matches pat from p against name from n and must use up both. Call it only with a pattern
// validPattern accepts: the step after a backslash reads the next byte without a bounds check.
bool matchFrom(std::string_view pat, size_t p, std::string_view name, size_t n) {
  while (p < pat.size()) {
    const char c = pat[p];
    if (c == '*') {
      while (p < pat.size() && pat[p] == '*') ++p;
      if (p == pat.size()) return name.find('/', n) == std::string_view::npos;
      // Tries each length for the star, shortest first: for "a*c" on "abc" it takes nothing, fails
      // on "b", then takes "b" and matches. It stops at a "/", which no wildcard crosses.
      for (size_t k = n; k <= name.size(); ++k) {
        if (matchFrom(pat, p, name, k)) return true;
        if (k < name.size() && name[k] == '/') return false;
      }
      return false;
    }
    if (n >= name.size()) return false;
    if (c == '?') {
      if (name[n] == '/') return false;
      ++p, ++n;
    } else if (c == '[') {
      ++p;
      bool matched, bad = false;
      // The "/" test is separate because a negated class such as "[^a]" would otherwise accept it.
      if (!matchClass(pat, p, name[n], matched, bad) || !matched || name[n] == '/') return false;
      ++n;
    } else {
      if (c == '\\') ++p;
      if (pat[p] != name[n]) return false;
      ++p, ++n;
    }
  }
  return n == name.size();
}

}  // namespace

bool NameMatches(std::string_view pattern, std::string_view name) {
  return validPattern(pattern) && matchFrom(pattern, 0, name, 0);
}

bool PatternValid(std::string_view pattern) { return validPattern(pattern); }

std::string StripeTableName(std::string_view target, std::string_view collection, int64_t shard) {
  // Target "t", collection "c" and shard 2 give "t__lane__c__2", from which StripeOf gets "t"
  // back.
  return b::Sprintf("%s%s%s__%d", target, kLane, identOnly(collection), shard);
}

std::string StripeOf(std::string_view name) {
  if (name.ends_with(".table")) name.remove_suffix(6);
  const size_t at = name.find(kLane);
  // A name that lacks the marker, or starts with it, has no target and gives an empty string.
  if (at == std::string_view::npos || at == 0) return {};
  return std::string(name.substr(0, at));
}

Manifest unionManifest(const Manifest& u, const std::vector<std::string>& stripes,
                       const std::function<std::optional<Manifest>(const std::string&)>& lookup) {
  Manifest out;
  out.QuorlTable = 1;
  out.Name = u.Name;
  out.UnionOf = u.UnionOf;
  for (const auto& name : stripes) {
    auto m = lookup(name);
    // A stripe the lookup has no manifest for is left out; the others still form the union.
    if (!m) continue;
    out.Members.insert(out.Members.end(), m->Members.begin(), m->Members.end());
    if (out.Schema.empty()) out.Schema = m->Schema;
    for (const auto& [member, cols] : m->Stats) out.Stats[member] = cols;
    for (const auto& [member, cols] : m->StrStats) out.StrStats[member] = cols;
  }
  return out;
}

std::optional<Manifest> mergedHeads(const std::vector<Manifest>& heads) {
  if (heads.empty()) return std::nullopt;
  // A lone head is returned whole, with the fields the merge below does not copy.
  if (heads.size() == 1) return heads.front();
  const Manifest& first = heads.front();
  Manifest out;
  out.QuorlTable = 1;
  out.Name = first.Name;
  out.Schema = first.Schema;
  out.Indexes = first.Indexes;
  out.TextIndex = first.TextIndex;
  out.Encrypted = first.Encrypted;
  // Heads of one name can share members; a member keeps its first place, so [a, b] and [a, c]
  // become [a, b, c].
  std::set<std::string, std::less<>> seen;
  for (const auto& h : heads) {
    for (const auto& m : h.Members)
      if (seen.insert(m).second) out.Members.push_back(m);
    for (const auto& [member, cols] : h.Stats) out.Stats[member] = cols;
    for (const auto& [member, cols] : h.StrStats) out.StrStats[member] = cols;
  }
  return out;
}

Manifest resolveUnionWith(repo::Repo& r, const Manifest& u,
                          const std::function<b::Result<std::vector<Table>>(repo::Repo&)>& list) {
  auto tables = list(r);
  // When the listing fails the union comes back as it was given.
  if (!tables) return u;
  std::map<std::string, std::vector<Manifest>> groups;
  for (const auto& t : *tables) {
    // Aliases and other unions are skipped, so a union never takes in itself or nests.
    if (!t.Alias.empty() || !t.Union.empty()) continue;
    if (!t.Manifest.AliasFor.empty() || !t.Manifest.UnionOf.empty()) continue;
    if (!NameMatches(u.UnionOf, t.Name)) continue;
    groups[t.Name].push_back(t.Manifest);
  }
  std::vector<std::string> names;
  // The map yields names in byte order, which fixes the member order: a stripe ending in "__10"
  // comes before one ending in "__2".
  for (const auto& [name, _] : groups) names.push_back(name);
  return unionManifest(u, names, [&](const std::string& name) { return mergedHeads(groups.at(name)); });
}

}  // namespace quorl::lake
