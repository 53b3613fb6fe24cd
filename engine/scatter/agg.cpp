// Aggregate calls split into partial columns and merge expressions.
#include <re2/re2.h>

#include <map>
#include <set>

#include "engine/lake/settings.h"
#include "engine/scatter/internal.h"
#include "engine/scatter/scatter.h"

namespace quorl::scatter {

namespace {

// How each aggregate that splits is merged: "same" runs the function again
// over its partial column (sum of sums, bool_and of bool_ands, XOR of XORs),
// "count" sums the partial counts, "avg" divides summed sums by summed
// counts, "variance" merges counts, sums and sums of squares.
enum class aggKind { same, count, avg, favg, variance };

const std::map<std::string, aggKind, std::less<>>& splitAggs() {
  static const auto* m = new std::map<std::string, aggKind, std::less<>>{
      {"count", aggKind::count},      {"count_star", aggKind::count}, {"count_if", aggKind::count},
      {"countif", aggKind::count},    {"sum", aggKind::same},         {"min", aggKind::same},
      {"max", aggKind::same},         {"bool_and", aggKind::same},    {"bool_or", aggKind::same},
      {"bit_and", aggKind::same},     {"bit_or", aggKind::same},      {"bit_xor", aggKind::same},
      {"product", aggKind::same},     {"fsum", aggKind::same},        {"sumkahan", aggKind::same},
      {"kahan_sum", aggKind::same},   {"avg", aggKind::avg},          {"mean", aggKind::avg},
      {"favg", aggKind::favg},        {"stddev", aggKind::variance},  {"stddev_pop", aggKind::variance},
      {"stddev_samp", aggKind::variance}, {"var_pop", aggKind::variance}, {"var_samp", aggKind::variance},
      {"variance", aggKind::variance}};
  return *m;
}

// Every other aggregate DuckDB lists (duckdb_functions(), aggregate kind):
// none of them splits into partials whose merge equals the whole, so a
// query that calls one is refused. The planner's tests hold this list
// against the DuckDB program's own.
const std::set<std::string, std::less<>>& refusedAggs() {
  static const auto* s = new std::set<std::string, std::less<>>{
      "any_value", "approx_count_distinct", "approx_quantile", "approx_top_k", "arbitrary", "arg_max", "arg_max_null",
      "arg_max_nulls_last", "arg_min", "arg_min_null", "arg_min_nulls_last", "argmax", "argmin", "array_agg",
      "bitstring_agg", "corr", "covar_pop", "covar_samp", "cume_dist", "dense_rank", "entropy", "fill", "first",
      "first_value", "geomean", "geometric_mean", "group_concat", "histogram", "histogram_exact", "kurtosis",
      "kurtosis_pop", "lag", "last", "last_value", "lead", "list", "listagg", "mad", "max_by", "median", "min_by",
      "mode", "nth_value", "ntile", "percent_rank", "quantile", "quantile_cont", "quantile_disc", "rank",
      "rank_dense", "regr_avgx", "regr_avgy", "regr_count", "regr_intercept", "regr_r2", "regr_slope", "regr_sxx",
      "regr_sxy", "regr_syy", "reservoir_quantile", "row_number", "sem", "skewness", "string_agg",
      "sum_no_overflow"};
  return *s;
}

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A function name at `i` (not the tail of a longer name, not right after a
// quote) followed by optional white space and "(": the name in lower case
// and the position after the "("; empty when there is none.
std::string callAt(std::string_view text, size_t i, size_t* open) {
  if (!isNameByte(text[i]) || (text[i] >= '0' && text[i] <= '9')) return {};
  if (i > 0 && (isNameByte(text[i - 1]) || text[i - 1] == '\'' || text[i - 1] == '"')) return {};
  size_t j = i;
  while (j < text.size() && isNameByte(text[j])) ++j;
  size_t k = j;
  while (k < text.size() && isWS(text[k])) ++k;
  if (k >= text.size() || text[k] != '(') return {};
  *open = k + 1;
  std::string name(text.substr(i, j - i));
  for (char& c : name) c = lowerASCII(c);
  return name;
}

// The decomposable name at `i` followed by optional white space and "(":
// the name's length and the position after the "(", or 0.
size_t aggNameAt(std::string_view text, size_t i, size_t* open) {
  const std::string name = callAt(text, i, open);
  return !name.empty() && splitAggs().count(name) ? name.size() : 0;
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
    if (!len) {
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

namespace {

// The first aggregate call of `text` outside quotes, at any depth, that
// `pick` accepts: its lower-case name, or empty.
template <typename Pick>
std::string firstAggCall(std::string_view text, Pick pick) {
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    size_t open = 0;
    if (std::string name = callAt(text, i, &open); !name.empty() && pick(name)) return name;
  }
  return {};
}

}  // namespace

std::string refusedAggCall(std::string_view text) {
  return firstAggCall(text, [](const std::string& n) { return refusedAggs().count(n) > 0; });
}

bool anyAggCall(std::string_view text) {
  return !firstAggCall(text, [](const std::string& n) { return splitAggs().count(n) || refusedAggs().count(n); })
              .empty();
}

bool isSplitAggregate(std::string_view name) {
  std::string n(name);
  for (char& c : n) c = lowerASCII(c);
  return splitAggs().count(n) > 0;
}

bool isAggregateName(std::string_view name) {
  std::string n(name);
  for (char& c : n) c = lowerASCII(c);
  return splitAggs().count(n) || refusedAggs().count(n);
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
  if (anyAggCall(arg)) return base::Failf("nested aggregate in %s(%s)", fn, arg);
  // max(x, 3) is the top three, a list; sum(x ORDER BY y) orders the
  // input of a call whose partial form would not carry the order.
  if (topSplit(arg, ',').size() > 1) return base::Failf("%s(…, …) does not decompose", toUpper(fn));
  for (const clausePos& c : findClauses(arg))
    if (c.keyword == "order by") return base::Failf("%s(… ORDER BY …) does not decompose", toUpper(fn));
  const auto kindAt = splitAggs().find(fn);
  if (kindAt == splitAggs().end())
    return base::Failf("%s() does not decompose — it would return one row per node", toUpper(fn));
  const aggKind kind = kindAt->second;

  plainAggSeen = true;
  const std::string key = norm(fn + "(" + arg + ")" + filter);
  auto it = mergeOf.find(key);
  if (it != mergeOf.end()) return it->second;
  const int i = n++;
  const std::string suffix = filter.empty() ? "" : " " + filter;
  std::string merge;
  if (kind == aggKind::avg || kind == aggKind::favg) {
    // favg's partial sums are Kahan sums, merged by one more.
    const std::string sum = kind == aggKind::favg ? "fsum" : "sum";
    partial.push_back(base::Sprintf("%s(%s)%s AS \"a%d_s\"", sum, arg, suffix, i));
    partial.push_back(base::Sprintf("count(%s)%s AS \"a%d_c\"", arg, suffix, i));
    merge = base::Sprintf("(%s(\"a%d_s\")/sum(\"a%d_c\"))", sum, i, i);
  } else if (kind == aggKind::variance) {
    // Each partial keeps its count, mean and sum of squared deviations
    // (M2 = var_pop x n), and the merge combines them pairwise as DuckDB
    // combines its own states: a sum of squares over a column of large mean
    // and small spread would lose the spread to cancellation, and an
    // integer one would overflow where DuckDB answers.
    const auto vk = varianceKind(fn);
    partial.push_back(base::Sprintf("count(%s)%s AS \"a%d_c\"", arg, suffix, i));
    // No cast of the argument: DuckDB binds var_pop over what it binds the
    // person's call over, and refuses the rest (a text, a date) alike.
    partial.push_back(base::Sprintf("avg(%s)%s AS \"a%d_m\"", arg, suffix, i));
    partial.push_back(base::Sprintf("var_pop(%s)%s * count(%s)%s AS \"a%d_q\"", arg, suffix, arg, suffix, i));
    // The lambda's names are ones no key is called, so that the key
    // renaming of HAVING and ORDER BY leaves them alone.
    // Fields are read with struct_extract: in HAVING, DuckDB's binder would
    // take a lambda's "l.n" for a column.
    const std::string R = base::Sprintf(
        "list_reduce(list({'n': \"a%d_c\"::DOUBLE, 'm': \"a%d_m\", 'q': \"a%d_q\"}) FILTER (WHERE \"a%d_c\" > 0), "
        "lambda __ql, __qr: {'n': struct_extract(__ql, 'n') + struct_extract(__qr, 'n'), "
        "'m': struct_extract(__ql, 'm') + (struct_extract(__qr, 'm') - struct_extract(__ql, 'm')) * "
        "struct_extract(__qr, 'n') / (struct_extract(__ql, 'n') + struct_extract(__qr, 'n')), "
        "'q': struct_extract(__ql, 'q') + struct_extract(__qr, 'q') + (struct_extract(__qr, 'm') - "
        "struct_extract(__ql, 'm')) * (struct_extract(__qr, 'm') - struct_extract(__ql, 'm')) * "
        "struct_extract(__ql, 'n') * struct_extract(__qr, 'n') / (struct_extract(__ql, 'n') + "
        "struct_extract(__qr, 'n'))})",
        i, i, i, i);
    const std::string N = base::Sprintf("struct_extract(%s, 'n')", R);
    const std::string Q = base::Sprintf("struct_extract(%s, 'q')", R);
    merge = vk->sample ? base::Sprintf("CASE WHEN %s > 1 THEN %s / (%s - 1) END", N, Q, N)
                       : base::Sprintf("(%s / %s)", Q, N);
    if (vk->root) merge = base::Sprintf("sqrt(%s)", merge);
  } else if (kind == aggKind::count) {
    partial.push_back(fn + "(" + arg + ")" + suffix + " AS \"a" + std::to_string(i) + "\"");
    merge = "CAST(sum(\"a" + std::to_string(i) + "\") AS BIGINT)";
  } else {
    partial.push_back(fn + "(" + arg + ")" + suffix + " AS \"a" + std::to_string(i) + "\"");
    merge = fn + "(\"a" + std::to_string(i) + "\")";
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
    // As DuckDB prints the call: the name in lower case, count(*) as the
    // function it is.
    const bool star = c.fn == "count" && trimWS(c.arg) == "*";
    written.emplace_back(*merge, star ? std::string("count_star()")
                                      : c.fn + "(" + c.arg + ")" + (c.filter.empty() ? "" : " " + c.filter));
    r.out.append(expr.substr(at, c.start - at));
    r.out += *merge;
    at = c.end;
  }
  r.out.append(expr.substr(at));
  return r;
}

}  // namespace quorl::scatter
