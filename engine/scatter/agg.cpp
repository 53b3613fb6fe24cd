// Aggregate calls split into partial columns and merge expressions.
#include <re2/re2.h>

#include "engine/lake/settings.h"
#include "engine/scatter/internal.h"
#include "engine/scatter/scatter.h"

namespace quorl::scatter {

namespace {

constexpr std::string_view kAggNames[] = {"count",       "sum",         "avg",     "min",     "max",     "stddev",
                                          "stddev_pop",  "stddev_samp", "var_pop", "var_samp", "variance"};

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The decomposable name at `i` followed by optional white space and "(":
// the name's length and the position after the "(", or 0.
size_t aggNameAt(std::string_view text, size_t i, size_t* open) {
  for (std::string_view name : kAggNames) {
    if (text.size() - i < name.size()) continue;
    size_t k = 0;
    while (k < name.size() && lowerASCII(text[i + k]) == name[k]) ++k;
    if (k < name.size()) continue;
    size_t j = i + k;
    while (j < text.size() && isWS(text[j])) ++j;
    if (j < text.size() && text[j] == '(') {
      *open = j + 1;
      return name.size();
    }
  }
  return 0;
}

// From just inside an opening "(" (depth 1), the position of the ")" that
// closes it, quotes tracked; npos when the text ends first.
size_t closingParen(std::string_view text, size_t from) {
  char quote = 0;
  int depth = 1;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = c >= 'a' && c <= 'z' ? char(c - 32) : c;
  return out;
}

}  // namespace

std::pair<std::string, size_t> scanFilterClause(std::string_view text, size_t pos) {
  size_t i = pos;
  while (i < text.size() && isWS(text[i])) ++i;
  const size_t start = i;
  if (text.size() - i < 6) return {"", pos};
  for (size_t k = 0; k < 6; ++k)
    if (lowerASCII(text[i + k]) != "filter"[k]) return {"", pos};
  i += 6;
  while (i < text.size() && isWS(text[i])) ++i;
  if (i >= text.size() || text[i] != '(') return {"", pos};
  const size_t close = closingParen(text, i + 1);
  if (close == std::string_view::npos) return {"", pos};
  return {std::string(text.substr(start, close + 1 - start)), close + 1};
}

std::vector<aggCall> findAggCalls(std::string_view text) {
  std::vector<aggCall> out;
  char quote = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      ++i;
      continue;
    }
    size_t open = 0;
    const size_t len = aggNameAt(text, i, &open);
    // The tail of a longer name, or a name right after a quoted one, is no
    // call; a "." before it is (t.sum(x)).
    if (!len || (i > 0 && (isNameByte(text[i - 1]) || text[i - 1] == '\'' || text[i - 1] == '"'))) {
      ++i;
      continue;
    }
    const size_t close = closingParen(text, open);
    if (close == std::string_view::npos) break;
    auto [filter, next] = scanFilterClause(text, close + 1);
    aggCall call;
    call.fn = std::string(text.substr(i, len));
    for (char& ch : call.fn) ch = lowerASCII(ch);
    call.arg = std::string(trimWS(text.substr(open, close - open)));
    call.filter = std::move(filter);
    call.start = i;
    call.end = next;
    out.push_back(std::move(call));
    i = next;
  }
  return out;
}

std::optional<varianceKind_t> varianceKind(std::string_view fn) {
  std::string f(fn);
  for (char& c : f) c = lowerASCII(c);
  if (f == "stddev" || f == "stddev_samp") return varianceKind_t{true, true};
  if (f == "stddev_pop") return varianceKind_t{false, true};
  if (f == "variance" || f == "var_samp") return varianceKind_t{true, false};
  if (f == "var_pop") return varianceKind_t{false, false};
  return std::nullopt;
}

base::Result<std::string> aggCtx::Register(std::string_view fnIn, std::string_view argIn, std::string_view filterIn) {
  const lake::PatternSet& p = lake::Patterns();
  std::string fn(fnIn);
  for (char& c : fn) c = lowerASCII(c);
  const std::string arg(argIn), filter(filterIn);
  const re2::StringPiece argPiece(arg.data(), arg.size());

  std::string rest;
  if (RE2::FullMatch(argPiece, p.distinctArgRe, &rest)) {
    if (fn != "count") return base::Failf("%s(DISTINCT …) does not decompose", toUpper(fn));
    if (!filter.empty()) return base::Failf("COUNT(DISTINCT … ) FILTER does not decompose — use --merge");
    const std::string col(trimWS(rest));
    const std::string key = norm("countd:" + col);
    auto it = mergeOf.find(key);
    if (it != mergeOf.end()) return it->second;
    const std::string alias = base::Sprintf("d%d", countd.size());
    countd.push_back({col, alias});
    return mergeOf[key] = base::Sprintf("count(DISTINCT \"%s\")", alias);
  }
  if (RE2::PartialMatch(argPiece, p.nestedAggRe)) return base::Failf("nested aggregate in %s(%s)", fn, arg);

  plainAggSeen = true;
  const std::string key = norm(fn + "(" + arg + ")" + filter);
  auto it = mergeOf.find(key);
  if (it != mergeOf.end()) return it->second;
  const int i = n++;
  const std::string suffix = filter.empty() ? "" : " " + filter;
  std::string merge;
  if (fn == "avg") {
    partial.push_back(base::Sprintf("sum(%s)%s AS \"a%d_s\"", arg, suffix, i));
    partial.push_back(base::Sprintf("count(%s)%s AS \"a%d_c\"", arg, suffix, i));
    merge = base::Sprintf("(sum(\"a%d_s\")/sum(\"a%d_c\"))", i, i);
  } else if (auto kind = varianceKind(fn)) {
    partial.push_back(base::Sprintf("count(%s)%s AS \"a%d_c\"", arg, suffix, i));
    partial.push_back(base::Sprintf("sum(%s)%s AS \"a%d_s\"", arg, suffix, i));
    partial.push_back(base::Sprintf("sum((%s)::DOUBLE*(%s)::DOUBLE)%s AS \"a%d_q\"", arg, arg, suffix, i));
    const std::string N = base::Sprintf("sum(\"a%d_c\")", i);
    const std::string S = base::Sprintf("sum(\"a%d_s\")", i);
    const std::string Q = base::Sprintf("sum(\"a%d_q\")", i);
    merge = kind->sample ? base::Sprintf("CASE WHEN (%s) > 1 THEN ((%s) - (%s)*(%s)/(%s))/((%s)-1) END", N, Q, S, S, N, N)
                         : base::Sprintf("((%s) - (%s)*(%s)/(%s))/(%s)", Q, S, S, N, N);
    if (kind->root) merge = "sqrt(" + merge + ")";
  } else if (fn == "count") {
    partial.push_back(base::Sprintf("%s(%s)%s AS \"a%d\"", fn, arg, suffix, i));
    merge = base::Sprintf("CAST(%s AS BIGINT)", base::Sprintf("%s(\"a%d\")", "sum", i));
  } else {
    partial.push_back(base::Sprintf("%s(%s)%s AS \"a%d\"", fn, arg, suffix, i));
    merge = base::Sprintf("%s(\"a%d\")", fn, i);
  }
  return mergeOf[key] = merge;
}

base::Result<rewritten> aggCtx::rewrite(std::string_view expr) {
  const std::vector<aggCall> calls = findAggCalls(expr);
  if (calls.empty()) return rewritten{std::string(expr), false};
  rewritten r;
  r.hadAgg = true;
  size_t at = 0;
  for (const aggCall& c : calls) {
    auto merge = Register(c.fn, c.arg, c.filter);
    if (!merge) return base::Fail(merge.error());
    r.out.append(expr.substr(at, c.start - at));
    r.out += *merge;
    at = c.end;
  }
  r.out.append(expr.substr(at));
  return r;
}

}  // namespace quorl::scatter
