#include "engine/lake/sqlhelp.h"

#include <re2/re2.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "engine/base/base.h"
#include "engine/lake/settings.h"

namespace quorl::lake {

namespace {

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimWS(std::string_view s) {
  while (!s.empty() && isWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWS(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

int64_t partialSlots() {
  const char* v = std::getenv("QUORL_PARTIAL_SLOTS");
  if (!v) return 1;
  std::string_view s = v;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() && n > 0 ? n : 1;
}

std::string humanBytes(int64_t b) {
  if (b < 1024) return base::Sprintf("%d B", b);
  if (b < (int64_t(1) << 20)) return base::Sprintf("%.1f KB", double(b) / 1024.0);
  if (b < (int64_t(1) << 30)) return base::Sprintf("%.1f MB", double(b) / double(1 << 20));
  return base::Sprintf("%.1f GB", double(b) / double(1 << 30));
}

std::string commas(int64_t n) {
  std::string digits = std::to_string(n);
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return sign + out;
}

std::vector<clausePos> findClauses(std::string_view sql) {
  static constexpr std::string_view kKeywords[] = {"from", "where", "group by", "having", "order by", "limit"};
  std::string lower(sql);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::vector<clausePos> out;
  scanTop(lower, [&](size_t i) -> size_t {
    if (i > 0 && !isWS(lower[i - 1]) && lower[i - 1] != ')') return 0;
    for (std::string_view kw : kKeywords) {
      if (std::string_view(lower).substr(i, kw.size()) != kw) continue;
      const size_t end = i + kw.size();
      if (end < lower.size() && !isWS(lower[end]) && lower[end] != '(') continue;
      out.push_back({std::string(kw), i});
      return kw.size();
    }
    return 0;
  });
  return out;
}

std::vector<std::string> topSplit(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  auto piece = [&](size_t end) {
    std::string_view p = trimWS(text.substr(start, end - start));
    if (!p.empty()) out.emplace_back(p);
  };
  scanTop(text, [&](size_t i) -> size_t {
    if (text[i] == sep) {
      piece(i);
      start = i + 1;
    }
    return 0;
  });
  piece(text.size());
  return out;
}

namespace {

bool digitsAt(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

bool parseTimeLiteral(std::string_view text, double* unixSeconds) {
  std::string_view s = trimWS(text);
  int y, mo, d, h = 0, mi = 0, se = 0;
  std::string micros;
  if (s.size() < 10 || !digitsAt(s, 0, 4, &y) || s[4] != '-' || !digitsAt(s, 5, 2, &mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, &d))
    return false;
  size_t pos = 10;
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return false;
    ++pos;
    // The hour has one or two digits.
    size_t hl = pos + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[pos + 1])) ? 2 : 1;
    if (!digitsAt(s, pos, hl, &h)) return false;
    pos += hl;
    if (pos >= s.size() || s[pos] != ':' || !digitsAt(s, pos + 1, 2, &mi)) return false;
    pos += 3;
    if (pos >= s.size() || s[pos] != ':' || !digitsAt(s, pos + 1, 2, &se)) return false;
    pos += 3;
    if (pos < s.size()) {
      if (s[pos] != '.' && s[pos] != ',') return false;
      for (++pos; pos < s.size(); ++pos) {
        if (!std::isdigit(static_cast<unsigned char>(s[pos]))) return false;
        // DuckDB keeps microseconds and drops further digits; so does the
        // pruning value, or a literal would miss the rows DuckDB matches.
        if (micros.size() < 6) micros += s[pos];
      }
    }
  }
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || se > 59) return false;
  const int64_t whole = daysFromCivil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + se;
  if (micros.empty()) {
    *unixSeconds = double(whole);
    return true;
  }
  // The fraction is kept: a member's time statistics are fractional seconds
  // (DuckDB's epoch()), and a value rounded down to the second could refute
  // a member that holds the row. Read as one decimal, the value is the
  // double nearest to it, as epoch() gives for the same instant.
  const std::string decimal = std::to_string(whole) + "." + micros;
  *unixSeconds = std::strtod(decimal.c_str(), nullptr);
  return true;
}

namespace {

bool isWordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The word OR, in any case, with no letter, digit or "_" on either side,
// anywhere in the text (quotes and parentheses included).
bool hasWordOr(std::string_view s) {
  for (size_t i = 0; i + 2 <= s.size(); ++i) {
    if ((s[i] | 0x20) != 'o' || (s[i + 1] | 0x20) != 'r') continue;
    if ((i == 0 || !isWordByte(s[i - 1])) && (i + 2 == s.size() || !isWordByte(s[i + 2]))) return true;
  }
  return false;
}

// A number in decimal or exponent notation. strtod alone would also take
// inf, nan and hex; unquoted in SQL the first two are column names, and
// reading them as numbers would refute members wrongly.
bool parseFloatAll(std::string_view s, double* out) {
  if (s.empty() || s.find_first_not_of("0123456789+-.eE") != std::string_view::npos ||
      s.find_first_of("0123456789") == std::string_view::npos)
    return false;
  std::string tmp(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(tmp.c_str(), &end);
  if (end != tmp.c_str() + tmp.size() || std::isspace(static_cast<unsigned char>(tmp[0]))) return false;
  *out = v;
  return true;
}

}  // namespace

bool parseInList(const std::string& col, std::string_view list, Conjunct* out) {
  std::vector<double> nums;
  std::vector<std::string> strs;
  for (const std::string& item : topSplit(list, ',')) {
    if (item.size() >= 2 && item.front() == '\'' && item.back() == '\'') {
      std::string v;
      std::string_view in = std::string_view(item).substr(1, item.size() - 2);
      for (size_t i = 0; i < in.size(); ++i) {
        v += in[i];
        if (in[i] == '\'' && i + 1 < in.size() && in[i + 1] == '\'') ++i;
      }
      strs.push_back(std::move(v));
    } else {
      double d;
      if (!parseFloatAll(item, &d)) return false;
      nums.push_back(d);
    }
  }
  if ((nums.empty() && strs.empty()) || (!nums.empty() && !strs.empty())) return false;
  out->Col = col;
  out->Op = "in";
  out->Vals = std::move(nums);
  out->StrVals = std::move(strs);
  return true;
}

namespace {

// The pieces of a WHERE between top-level "and"s that stand between white
// space, each trimmed.
std::vector<std::string> splitAnd(std::string_view where) {
  std::vector<std::string> out;
  size_t start = 0;
  scanTop(where, [&](size_t i) -> size_t {
    if (i == 0 || !isWS(where[i - 1]) || i + 4 > where.size() || !isWS(where[i + 3])) return 0;
    for (size_t k = 0; k < 3; ++k)
      if (std::tolower(static_cast<unsigned char>(where[i + k])) != "and"[k]) return 0;
    out.emplace_back(trimWS(where.substr(start, i - start)));
    start = i + 3;
    return 3;
  });
  out.emplace_back(trimWS(where.substr(start)));
  return out;
}

}  // namespace

std::vector<Conjunct> ParseConjuncts(std::string_view where) {
  const PatternSet& p = Patterns();
  if (where.empty() || hasWordOr(where)) return {};
  std::vector<Conjunct> out;
  for (const std::string& piece : splitAnd(where)) {
    std::string col, op, num, kw, lit, list;
    if (RE2::FullMatch(piece, p.conjunctRe, &col, &op, &num)) {
      Conjunct c;
      c.Col = col;
      c.Op = op;
      c.Val = std::strtod(num.c_str(), nullptr);
      out.push_back(std::move(c));
    } else if (RE2::FullMatch(piece, p.conjunctTimeRe, &col, &op, &kw, &lit)) {
      Conjunct c;
      c.Col = col;
      c.Op = op;
      double secs;
      if (parseTimeLiteral(lit, &secs)) {
        c.Val = secs;
      } else if (kw.empty() && !lit.empty()) {
        c.Str = lit;
        c.IsStr = true;
      } else {
        continue;
      }
      out.push_back(std::move(c));
    } else if (RE2::FullMatch(piece, p.conjunctInRe, &col, &list)) {
      if (RE2::PartialMatch(piece, p.notInRe)) continue;
      Conjunct c;
      if (parseInList(col, list, &c)) out.push_back(std::move(c));
    }
  }
  return out;
}

bool strRangeCanMatch(std::string_view lo, std::string_view hi, const Conjunct& c) {
  if (!c.StrVals.empty()) {
    for (const std::string& v : c.StrVals)
      if (lo <= v && v <= hi) return true;
    return false;
  }
  if (c.Op == "<") return lo < c.Str;
  if (c.Op == "<=") return lo <= c.Str;
  if (c.Op == "=") return lo <= c.Str && c.Str <= hi;
  if (c.Op == ">") return hi > c.Str;
  if (c.Op == ">=") return hi >= c.Str;
  return true;
}

bool MemberCanMatchAll(const NumStats& num, const StrStats& str, const std::vector<Conjunct>& conds) {
  for (const Conjunct& c : conds) {
    if (c.IsStr || !c.StrVals.empty()) {
      auto it = str.find(c.Col);
      if (it == str.end() || it->second.size() != 2) continue;
      if (!strRangeCanMatch(it->second[0], it->second[1], c)) return false;
      continue;
    }
    auto it = num.find(c.Col);
    if (it == num.end() || it->second.size() != 2) continue;
    const double lo = it->second[0], hi = it->second[1];
    bool can = true;
    if (!c.Vals.empty()) {
      can = false;
      for (double v : c.Vals) can = can || (lo <= v && v <= hi);
    } else if (c.Op == ">") can = hi > c.Val;
    else if (c.Op == ">=") can = hi >= c.Val;
    else if (c.Op == "<") can = lo < c.Val;
    else if (c.Op == "<=") can = lo <= c.Val;
    else if (c.Op == "=") can = lo <= c.Val && c.Val <= hi;
    if (!can) return false;
  }
  return true;
}

}  // namespace quorl::lake
