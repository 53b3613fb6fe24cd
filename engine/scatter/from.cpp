// Clause texts, names made comparable, and the planning of a FROM clause.
#include <re2/re2.h>

#include <algorithm>

#include "engine/lake/catalog.h"
#include "engine/lake/settings.h"
#include "engine/scatter/internal.h"
#include "engine/scatter/scatter.h"

namespace quorl::scatter {

std::string clauseText(std::string_view sql, const std::vector<clausePos>& clauses, std::string_view keyword) {
  for (size_t k = 0; k < clauses.size(); ++k) {
    if (clauses[k].keyword != keyword) continue;
    const size_t start = std::min(clauses[k].offset + clauses[k].keyword.size(), sql.size());
    size_t end = sql.size();
    // The next clause found after this one, whatever its keyword.
    for (const clausePos& c : clauses)
      if (c.offset > clauses[k].offset && c.offset < end) end = c.offset;
    return std::string(trimWS(sql.substr(start, end - start)));
  }
  return "";
}

std::string norm(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : trimWS(text)) {
    if (isWS(c)) {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += lowerASCII(c);
  }
  return out;
}

std::string unquoted(std::string_view text) {
  std::string s(text);
  std::erase(s, '"');
  return norm(s);
}

namespace {

const lake::PatternSet& P() { return lake::Patterns(); }

// The first `n` bytes of a segment, as refusals quote it.
std::string head(std::string_view s, size_t n = 40) { return std::string(s.substr(0, n)); }

// The last name part of a reference as written, white space around its "."
// dropped first.
std::string lastPart(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(dot + 1);
  return lake::lastIdent(trimWS(name));
}

// A join phrase at `i` (its length), or 0. A RIGHT, FULL or CROSS phrase is
// reported in `refused`, upper case with single spaces.
size_t joinPhraseAt(std::string_view text, size_t i, std::string* refused) {
  re2::StringPiece rest(text.data() + i, text.size() - i);
  re2::StringPiece phrase;
  if (!RE2::PartialMatch(rest, P().joinRe, &phrase)) return 0;
  if (RE2::PartialMatch(phrase, P().rightFullCross)) {
    std::string up = norm(std::string_view(phrase.data(), phrase.size()));
    for (char& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
    *refused = up;
  }
  return phrase.size();
}

base::Result<fromRefs> parseFromAt(std::string_view from, int depth);

}  // namespace

std::optional<std::string> unwrapDerived(std::string_view segment) {
  std::string inner;
  if (!RE2::FullMatch(re2::StringPiece(segment.data(), segment.size()), P().derivedRe, &inner)) return std::nullopt;
  if (RE2::PartialMatch(inner, P().setOpRe)) return std::nullopt;
  const std::vector<clausePos> clauses = findClauses(inner);
  const std::string_view headText = std::string_view(inner).substr(0, clauses.empty() ? inner.size() : clauses[0].offset);
  if (RE2::PartialMatch(re2::StringPiece(headText.data(), headText.size()), P().innerNonRowwise)) return std::nullopt;
  // A select list that aggregates without GROUP BY yields one row per node,
  // not rows: scattering it would answer with as many rows as executors.
  if (anyAggCall(headText)) return std::nullopt;
  for (const clausePos& c : clauses)
    if (c.keyword != "from" && c.keyword != "where") return std::nullopt;
  std::string fromText = clauseText(inner, clauses, "from");
  if (fromText.empty()) return std::nullopt;
  return fromText;
}

namespace {

base::Result<fromRefs> parseFromAt(std::string_view from, int depth) {
  // 1-2. Join phrases at depth 0, each at the start or after white space.
  struct mark {
    size_t at, length;
  };
  std::vector<mark> marks;
  std::string refused;
  scanTop(from, [&](size_t i) -> size_t {
    if (!refused.empty() || (i > 0 && !isWS(from[i - 1]))) return 0;
    const size_t n = joinPhraseAt(from, i, &refused);
    if (n && refused.empty()) marks.push_back({i, n});
    return n;
  });
  if (!refused.empty()) return base::Failf("%s does not scatter — only INNER/LEFT joins onto the scatter table", refused);

  // 3. The base segment and one segment after each mark.
  const std::string_view base = trimWS(from.substr(0, marks.empty() ? from.size() : marks[0].at));
  fromRefs out;
  std::string name;
  if (RE2::FullMatch(re2::StringPiece(base.data(), base.size()), P().baseRefRe, &name)) {
    out.refs.push_back(lastPart(name));
    out.raw.push_back(name);
  } else {
    // 4. A row-wise derived table over a FROM of its own.
    std::optional<std::string> inner;
    if (depth < kMaxDerivedDepth) inner = unwrapDerived(base);
    if (!inner) return base::Failf("cannot parse FROM %q (only a table, or a row-wise subquery over one, scatters)", head(base));
    auto sub = parseFromAt(*inner, depth + 1);
    if (!sub) return base::Fail(sub.error());
    out = std::move(*sub);
  }
  // 5. Joins: name, optional alias, ON and a condition.
  for (size_t k = 0; k < marks.size(); ++k) {
    const size_t start = marks[k].at + marks[k].length;
    const size_t end = k + 1 < marks.size() ? marks[k + 1].at : from.size();
    const std::string_view seg = trimWS(from.substr(start, end - start));
    if (!RE2::FullMatch(re2::StringPiece(seg.data(), seg.size()), P().joinRefRe, &name))
      return base::Failf("cannot parse join %q…", head(seg));
    out.refs.push_back(lastPart(name));
    out.raw.push_back(name);
  }
  return out;
}

// 6. Each reference once, the first kept with its raw form.
fromRefs uniqueRefs(const fromRefs& all) {
  fromRefs uniq;
  for (size_t k = 0; k < all.refs.size(); ++k) {
    if (std::find(uniq.refs.begin(), uniq.refs.end(), all.refs[k]) != uniq.refs.end()) continue;
    uniq.refs.push_back(all.refs[k]);
    uniq.raw.push_back(all.raw[k]);
  }
  return uniq;
}

}  // namespace

base::Result<fromRefs> parseFrom(std::string_view from) {
  auto all = parseFromAt(from, 0);
  if (!all) return base::Fail(all.error());
  return uniqueRefs(*all);
}

bool needsFlattening(std::string_view raw, std::string_view view) {
  if (norm(raw) == norm(view)) return false;
  std::string plain(raw);
  std::erase(plain, '"');
  size_t start = 0;
  for (size_t dot; (dot = plain.find('.', start)) != std::string::npos; start = dot + 1) {
    std::string part(trimWS(std::string_view(plain).substr(start, dot - start)));
    for (char& c : part) c = lowerASCII(c);
    if (part != "main" && part != "quorl") return true;
  }
  return false;
}

base::Result<fromPlan> planFrom(std::string_view from, const std::vector<TableInfo>& tables) {
  auto all = parseFromAt(from, 0);
  if (!all) return base::Fail(all.error());
  const fromRefs refs = uniqueRefs(*all);

  struct resolved {
    const TableInfo* table = nullptr;
    bool byAlias = false;
  };
  auto resolve = [&](const std::string& ref) {
    const std::string want = norm(ref);
    resolved r;
    for (const TableInfo& t : tables)
      if (norm(t.View) == want) return resolved{&t, false};
    for (const TableInfo& t : tables) {
      if (!t.Name.ends_with(".collection")) continue;
      std::string_view v = t.View;
      if (v.ends_with("_collection")) v.remove_suffix(std::string_view("_collection").size());
      if (norm(v) == want) return resolved{&t, true};
    }
    return r;
  };
  std::vector<resolved> res;
  for (const std::string& ref : refs.refs) {
    const resolved r = resolve(ref);
    if (!r.table) {
      std::string known;
      for (const TableInfo& t : tables) known += (known.empty() ? "" : ", ") + t.View;
      return base::Failf("unknown table %q (known: %s)", ref, known);
    }
    res.push_back(r);
  }

  // References spelled differently (case, a collection's bare name) can
  // name one table; it takes one role, or it would be scattered and
  // broadcast at once.
  std::vector<const TableInfo*> uniq;
  for (const resolved& r : res)
    if (std::find(uniq.begin(), uniq.end(), r.table) == uniq.end()) uniq.push_back(r.table);
  size_t scatter = 0;
  for (size_t k = 1; k < uniq.size(); ++k)
    if (uniq[k]->Bytes > uniq[scatter]->Bytes) scatter = k;

  // Each executor binds the scatter view to its own members only, so a
  // table joined with itself would pair rows of one member at a time.
  int scatterRefs = 0;
  for (const std::string& ref : all->refs)
    if (resolve(ref).table == uniq[scatter]) ++scatterRefs;
  if (scatterRefs > 1)
    return base::Failf("a self-join of %q does not scatter — each node would pair only the rows of its own members",
                       uniq[scatter]->View);

  fromPlan plan;
  plan.From = std::string(from);
  plan.ScatterView = uniq[scatter]->View;
  for (size_t k = 0; k < uniq.size(); ++k)
    if (k != scatter) plan.BroadcastViews.push_back(uniq[k]->View);

  for (size_t k = 0; k < res.size(); ++k) {
    const std::string& raw = refs.raw[k];
    const std::string& view = res[k].table->View;
    if (!res[k].byAlias && !needsFlattening(raw, view)) continue;
    const size_t at = plan.From.find(raw);
    if (at == std::string::npos) continue;
    plan.From.replace(at, raw.size(), "\"" + view + "\"");
  }
  return plan;
}

}  // namespace quorl::scatter
