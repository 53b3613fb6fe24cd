// Small helpers of distributed SQL that the lake's table layer and store
// scans use as well: the node's partial-slot count, byte and count wordings,
// the top-level clause finder of a SELECT, and the refutation of WHERE
// conditions by a member's per-column [min, max] statistics (sqlhelp.cpp).
//
// All functions are pure (partialSlots reads the environment at each call)
// and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorl::lake {

// QUORL_PARTIAL_SLOTS when it is a decimal integer greater than 0, else 1:
// how many partial query runs this node allows at once.
int64_t partialSlots();

// "%d B" below 1,024; "%.1f KB" below 2^20; "%.1f MB" below 2^30; "%.1f GB"
// from 2^30 on (units of 1024).
std::string humanBytes(int64_t bytes);
// Decimal digits grouped by three with "," (1000000 → "1,000,000").
std::string commas(int64_t n);

// One top-level clause keyword of a SELECT and its byte offset.
struct clausePos {
  std::string keyword;  // "from", "where", "group by", "having", "order by" or "limit"
  size_t offset = 0;
  bool operator==(const clausePos&) const = default;
};
// The clause keywords standing at parenthesis depth 0 outside quotes, in
// text order, matched without regard to case, each after the start of the
// text, a space, tab, line break or ")" and before a space, tab, line break
// or "(" or the end of the text. Quotes ('...' or "...") have no escapes.
std::vector<clausePos> findClauses(std::string_view sql);
// Walks `text` byte by byte with the planner's quote and depth rules and
// calls `at(i)` at every position outside quotes at depth 0; `at` returns
// how many bytes to skip (0 for one). Quotes ('...' or "...") run to the
// next equal byte; "(" and ")" raise and lower the depth.
template <class F>
void scanTop(std::string_view text, F&& at) {
  char quote = 0;
  int depth = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
      ++i;
    } else if (c == '\'' || c == '"') {
      quote = c;
      ++i;
    } else if (c == '(' || c == ')') {
      depth += c == '(' ? 1 : -1;
      ++i;
    } else {
      const size_t skip = depth == 0 ? at(i) : 0;
      i += skip ? skip : 1;
    }
  }
}
// The text split at `sep` bytes outside quotes at depth 0, each piece
// trimmed, empty pieces dropped.
std::vector<std::string> topSplit(std::string_view text, char sep);

// One condition of a WHERE that a member's statistics may refute. Exactly
// one kind: numeric comparison (Op, Val), text comparison (IsStr, Op, Str),
// numeric IN (Op "in", Vals) or text IN (Op "in", StrVals).
struct Conjunct {
  std::string Col;
  std::string Op;  // "<", "<=", "=", ">=", ">" or "in"
  double Val = 0;
  std::vector<double> Vals;
  std::vector<std::string> StrVals;
  std::string Str;
  bool IsStr = false;
};

// The conditions that must all hold for a WHERE text: none for an empty
// text or one in which the word OR stands anywhere, in any case, also inside
// parentheses or quotes (such a WHERE is never pruned). Otherwise the text is split at each top-level
// "and" between white space, and each piece that is a column compared with
// a number, with a quoted text (optionally led by TIMESTAMP or DATE; a time
// becomes its Unix seconds) or followed by IN and a list gives a condition;
// other pieces give none.
std::vector<Conjunct> ParseConjuncts(std::string_view where);
// Unix seconds (UTC) of "YYYY-MM-DD[( |T)H:MM:SS[(.|,)fraction]]", keeping
// the fraction to the microsecond (further digits dropped, as DuckDB does);
// false when the text is none of those forms or out of range.
bool parseTimeLiteral(std::string_view text, double* unixSeconds);
// The condition `col IN (list)`: every item a number, or every item a
// quoted text ('' inside reads as one quote); false for anything else.
bool parseInList(const std::string& col, std::string_view list, Conjunct* out);

// Per-member statistics: column → [min, max]. An entry without exactly two
// values counts as absent.
using NumStats = std::map<std::string, std::vector<double>, std::less<>>;
using StrStats = std::map<std::string, std::vector<std::string>, std::less<>>;
// False when some condition is refuted by its column's range; a column
// without a range never refutes. Texts compare byte-wise.
// Whether a text condition (IsStr, or StrVals) can hold for some value in
// [lo, hi], bytewise; an operator it does not know can always hold.
bool strRangeCanMatch(std::string_view lo, std::string_view hi, const Conjunct& c);
bool MemberCanMatchAll(const NumStats& num, const StrStats& str, const std::vector<Conjunct>& conds);

}  // namespace quorl::lake
