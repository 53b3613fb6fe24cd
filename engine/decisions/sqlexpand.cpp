// decide() in lake SQL: each call is replaced, before the query runs, by one
// DuckDB list expression that recomputes the decision's head over every row
// (linear layer, temperature, softmax) and yields a struct {value, p,
// abstained}. The head's numbers are written into the text; nothing calls
// back into this process per row.
//
// User text reaches the result only as the vector argument, and only after
// it was found to be one balanced expression with nothing that could end
// the parentheses it is put in; the decision's name is checked against the
// name rule before it is looked up and never written into the text; labels
// are written as string literals with their quotes doubled and never hold
// the end of a block comment.
#include <cmath>
#include <list>
#include <mutex>
#include <unordered_map>

#include "engine/decisions/internal.h"
#include "engine/lake/tables.h"

namespace quorl::decisions {

namespace b = quorl::base;

SQLEmbedderFn sqlEmbedder = EmbedderFor;

namespace {

bool isIdent(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// White space as the call pattern knows it.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The position just after "decide", blanks and "(" when they begin at `i`.
std::optional<size_t> callAt(std::string_view s, size_t i) {
  static constexpr std::string_view word = "decide";
  if (s.size() - i < word.size()) return std::nullopt;
  for (size_t k = 0; k < word.size(); ++k) {
    char c = s[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return std::nullopt;
  }
  size_t j = i + word.size();
  while (j < s.size() && isBlank(s[j])) ++j;
  if (j >= s.size() || s[j] != '(') return std::nullopt;
  return j + 1;
}

// The position just after the quoted stretch opening at `i` (a doubled
// quote is part of it); the end of the text when it never closes.
size_t skipQuoted(std::string_view s, size_t i) {
  const char q = s[i];
  size_t j = i + 1;
  while (j < s.size()) {
    if (s[j] == q) {
      if (j + 1 < s.size() && s[j + 1] == q) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return s.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A SQL string literal of the text.
std::string literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// A label as a string literal that holds no "*/" or "/*": a call inside a
// block comment is expanded in place, and a label from a head file must not
// be able to end that comment or open another ("a*/b" is written
// ('a*' || '/b')).
std::string labelLiteral(std::string_view s) {
  std::string lit = literal(s);
  if (lit.find("*/") == std::string::npos && lit.find("/*") == std::string::npos) return lit;
  std::string out = "(";
  for (size_t i = 0; i < lit.size(); ++i) {
    out += lit[i];
    if (i + 1 < lit.size() && ((lit[i] == '*' && lit[i + 1] == '/') || (lit[i] == '/' && lit[i + 1] == '*')))
      out += "' || '";
  }
  return out + ")";
}

// The vector argument is copied k + 1 times into "(" ... ")": it must be
// one expression whose quotes close, whose brackets never close more than
// they opened and all close, and that holds no comment or ";" (either
// could cut off the rest of the expression around it).
bool balanced(std::string_view s) {
  if (s.empty()) return false;
  int depth = 0;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\'' || c == '"') {
      const size_t e = skipQuoted(s, i);
      if (e == s.size() && (e - i < 2 || s[e - 1] != c)) return false;
      i = e;
      continue;
    }
    if ((c == '-' && i + 1 < s.size() && s[i + 1] == '-') || (c == '/' && i + 1 < s.size() && s[i + 1] == '*') ||
        c == ';' || c == '\0')
      return false;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (--depth < 0) return false;
    }
    ++i;
  }
  return depth == 0;
}

// The number as headSQL writes it: shortest round-trip text, exponent form
// below 1e-4 and from 1e6.
std::string num(double v) { return b::FormatFloat(v); }

// A number as DuckDB must read it to get this very double: text cast to
// DOUBLE. DuckDB types a plain decimal literal as DECIMAL, and its cast of a
// 17-digit DECIMAL to DOUBLE is off by an ulp for about one number in twelve.
std::string exactNum(double v) { return "'" + num(v) + "'::DOUBLE"; }

// pexp of x (a lambda parameter) in DuckDB's own arithmetic, step for step:
// each DOUBLE operation there is one IEEE-754 rounding, as here, so the
// probability SQL gives is the one Decide gives bit for bit. DuckDB's exp()
// is the platform's, which differs from pexp in the last bit for about one
// number in twenty. Intermediate values are bound through one-element
// lists, the only naming a DuckDB expression has; y * 2^k is scaled in two
// exact steps where 2^k alone is not a normal double, which is ldexp's one
// rounding.
std::string pexpSQL(std::string_view x) {
  const auto c = exactNum;
  const std::string y = "(1 - ((__lo - (__r * __c) / (2 - __c)) - __hi))";
  const std::string scaled = b::Sprintf(
      "CASE WHEN __k < -1022 THEN (%s * pow(2, __k + 60)) * pow(2, -60) WHEN __k > 1023 THEN (%s * pow(2, __k - "
      "60)) * pow(2, 60) ELSE %s * pow(2, __k) END",
      y, y, y);
  const std::string poly = b::Sprintf("__r - __t * (%s + __t * (%s + __t * (%s + __t * (%s + __t * %s))))",
                                      c(0.16666666666666666), c(-0.0027777777777015593), c(6.613756321437934e-05),
                                      c(-1.6533902205465252e-06), c(4.1381367970572385e-08));
  const std::string reduced = b::Sprintf(
      "list_transform([trunc(%s * %s + CASE WHEN %s < 0 THEN -0.5 ELSE 0.5 END)], __k -> "
      "list_transform([%s - __k * %s], __hi -> list_transform([__k * %s], __lo -> "
      "list_transform([__hi - __lo], __r -> list_transform([__r * __r], __t -> "
      "list_transform([%s], __c -> %s)[1])[1])[1])[1])[1])[1]",
      c(1.4426950408889634), x, x, x, c(0.6931471803691238), c(1.9082149292705877e-10), poly, scaled);
  const std::string nearZero = exactNum(1.0 / (1 << 28));
  return b::Sprintf(
      "CASE WHEN isnan(%s) OR %s = 'inf'::DOUBLE THEN %s WHEN %s > %s THEN 'inf'::DOUBLE WHEN %s < %s THEN "
      "0::DOUBLE WHEN %s > -%s AND %s < %s THEN 1 + %s ELSE %s END",
      x, x, x, x, c(709.782712893384), x, c(-745.1332191019411), x, nearZero, x, nearZero, x, reduced);
}

// Finished expressions, most recently used first. A literal vector makes
// its own key, so the cache is bounded: past kExprCacheMax entries the
// least recently used one goes.
struct ExprCache {
  std::mutex mu;
  std::list<std::pair<std::string, std::shared_ptr<const std::string>>> order;
  std::unordered_map<std::string_view, decltype(order)::iterator> byKey;
};
ExprCache& exprCache() {
  static auto* c = new ExprCache;  // never destroyed: queries may run while the process exits
  return *c;
}

std::shared_ptr<const std::string> cacheGet(const std::string& key) {
  ExprCache& c = exprCache();
  std::lock_guard lock(c.mu);
  auto it = c.byKey.find(key);
  if (it == c.byKey.end()) return nullptr;
  c.order.splice(c.order.begin(), c.order, it->second);
  return it->second->second;
}

void cachePut(const std::string& key, std::shared_ptr<const std::string> expr) {
  ExprCache& c = exprCache();
  std::lock_guard lock(c.mu);
  if (auto it = c.byKey.find(key); it != c.byKey.end()) {
    c.order.splice(c.order.begin(), c.order, it->second);
    return;  // two misses built the same text
  }
  c.order.emplace_front(key, std::move(expr));
  c.byKey.emplace(c.order.front().first, c.order.begin());
  while (c.order.size() > kExprCacheMax) {
    c.byKey.erase(c.order.back().first);
    c.order.pop_back();
  }
}

bool validName(std::string_view n) {
  if (n.empty() || n.size() > 64 || n.front() == '-') return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

std::string PexpSQL(std::string_view x) { return pexpSQL(x); }

size_t exprCacheSize() {
  ExprCache& c = exprCache();
  std::lock_guard lock(c.mu);
  return c.order.size();
}

std::optional<CallPos> nextCall(std::string_view sql, size_t from) {
  size_t i = from;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      i = skipQuoted(sql, i);
      continue;
    }
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const size_t nl = sql.find('\n', i + 2);
      if (nl == std::string_view::npos) return std::nullopt;
      i = nl + 1;
      continue;
    }
    if (i == 0 || !isIdent(sql[i - 1]))
      if (auto open = callAt(sql, i)) return CallPos{i, *open};
    ++i;
  }
  return std::nullopt;
}

b::Result<CallArgs> callArgs(std::string_view sql, size_t pos) {
  CallArgs out;
  int depth = 0;
  size_t start = pos, i = pos;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      i = skipQuoted(sql, i);
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' && depth == 0) {
      out.Args.emplace_back(trim(sql.substr(start, i - start)));
      out.End = i + 1;
      return out;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.Args.emplace_back(trim(sql.substr(start, i - start)));
      start = i + 1;
    }
    ++i;
  }
  return b::Failf("decide(: no closing parenthesis");
}

b::Result<std::string> headSQL(const Head& head, const Spec& spec, std::string_view v) {
  std::string terms;
  const std::string t = exactNum(head.T);
  if (!std::isfinite(head.T)) return b::Failf("decide('%s'): the head's temperature is %s", spec.ID, num(head.T));
  for (size_t c = 0; c < head.W.size(); ++c) {
    // One text cast to DOUBLE[]: each element is read as a DOUBLE, exactly.
    std::string wl = "'[";
    for (size_t i = 0; i < head.W[c].size(); ++i) {
      if (!std::isfinite(head.W[c][i]))
        return b::Failf("decide('%s'): the head holds a weight %s", spec.ID, num(head.W[c][i]));
      if (i) wl += ',';
      wl += num(head.W[c][i]);
    }
    wl += "]'::DOUBLE[]";
    const double bias = c < head.B.size() ? head.B[c] : 0;
    if (!std::isfinite(bias)) return b::Failf("decide('%s'): the head holds a bias %s", spec.ID, num(bias));
    if (c) terms += ", ";
    terms += b::Sprintf("(list_dot_product(%s, %s) + %s) / %s", wl, v, exactNum(bias), t);
  }
  std::string labels;
  for (size_t i = 0; i < head.Labels.size(); ++i) {
    // A NUL byte would end the statement's text where the program reads it.
    if (head.Labels[i].find('\0') != std::string::npos)
      return b::Failf("decide('%s'): a label of the head holds a NUL byte", spec.ID);
    if (i) labels += ',';
    labels += labelLiteral(head.Labels[i]);
  }
  std::string value = b::Sprintf("([%s])[list_position(z, list_max(z))]", labels);
  if (spec.Type == "noul") value = "(" + value + " = 'true')";
  // p is 1 / the sum, in label order, of pexp(z[c] - max z): Decide's
  // softmax of the best label, whose own term is pexp(0) = 1.
  return b::Sprintf(
      "(CASE WHEN len(%s) = %d THEN list_transform([list_value(%s)], z -> list_transform([1.0 / "
      "list_sum(list_transform(z, __z -> list_transform([__z - list_max(z)], __x -> %s)[1]))], __p -> {'value': "
      "%s, 'p': __p, 'abstained': __p < %s})[1])[1] END)",
      v, head.Dims, terms, pexpSQL("__x"), value, exactNum(spec.Abstain()));
}

b::Result<std::string> decideExpr(repo::Repo& r, const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return b::Failf("decide() takes a decision name and, optionally, a vector");
  const std::string& lit = args[0];
  if (lit.size() < 2 || lit.front() != '\'' || lit.back() != '\'')
    return b::Failf("decide(): the decision's name is a string literal, got %s", lit);
  std::string name;
  for (size_t i = 1; i + 1 < lit.size(); ++i) {
    name += lit[i];
    if (lit[i] == '\'' && i + 2 < lit.size() && lit[i + 1] == '\'') ++i;
  }
  // Only a name a decision can have is looked up.
  if (!validName(name))
    return b::Failf("no decision named %q in this library (orvantis decide create makes one)", name);
  auto spec = Get(r, name);
  if (!spec) return b::Fail(spec.error());
  auto head = LoadHead(r, *spec);
  if (!head) return b::Fail(head.error());

  std::string v;
  if (args.size() == 2) {
    if (!balanced(args[1]))
      return b::Failf("decide('%s'): the vector %s is not one complete expression", name, args[1]);
    v = "(" + args[1] + ")::DOUBLE[]";
  } else {
    const Embedder e = sqlEmbedder(*spec);
    if (e.Field.empty())
      return b::Failf("decide('%s'): its embedder stores no vectors with rows; pass the vector: decide('%s', <vector>)",
                      name, name);
    if (head->Head->Embedder != e.Model)
      return b::Failf("decide('%s'): the head reads %s vectors, the decision names %s — retrain it", name,
                      head->Head->Embedder, e.Model);
    // Stored vectors are single-precision numbers written in their shortest
    // text; read back through FLOAT they are the very numbers the head
    // decides with in the program (read as doubles they would differ in
    // the ninth digit).
    v = b::Sprintf("TRY_CAST(TRY_CAST(json_extract(doc, %s) AS FLOAT[]) AS DOUBLE[])", literal("$." + e.Field));
  }
  const std::string theta = num(spec->Abstain());
  std::string key = head->Hash;
  key += '\0';
  key += v;
  key += '\0';
  key += theta;
  if (auto hit = cacheGet(key)) return *hit;
  auto built = headSQL(*head->Head, *spec, v);
  if (!built) return b::Fail(built.error());
  auto shared = std::make_shared<const std::string>(std::move(*built));
  cachePut(key, shared);
  return *shared;
}

b::Result<std::string> ExpandSQL(repo::Repo& r, std::string_view sql) {
  auto call = nextCall(sql, 0);
  if (!call) return std::string(sql);
  std::string out;
  size_t at = 0;
  while (call) {
    out.append(sql.substr(at, call->Start - at));
    auto args = callArgs(sql, call->Open);
    if (!args) return b::Fail(args.error());
    auto expr = decideExpr(r, args->Args);
    if (!expr) return b::Fail(expr.error());
    out += *expr;
    at = args->End;
    call = nextCall(sql, at);
  }
  out.append(sql.substr(at));
  return out;
}

void installSQLExpand() { lake::SQLExpand = ExpandSQL; }

}  // namespace quorl::decisions
