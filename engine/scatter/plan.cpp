// The scatter planner: the partial and merge SQL of one SELECT, from its
// text alone.
//
// The partial query names every column it makes: select items become "k%d"
// (by item position), GROUP BY expressions missing from the select list
// "g%d", ORDER BY expressions missing from it "o%d", and aggregate parts
// "a%d…" and "d%d" (agg.cpp). The merge query reads those columns from
// `partials` and gives the answer the names the query asked for.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>

#include "engine/lake/settings.h"
#include "engine/scatter/internal.h"
#include "engine/scatter/scatter.h"

namespace quorl::scatter {

namespace {

const lake::PatternSet& P() { return lake::Patterns(); }

bool contains(const re2::RE2& re, std::string_view text) { return RE2::PartialMatch(piece(text), re); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string withoutQuotes(std::string_view s) {
  std::string out(s);
  std::erase(out, '"');
  return out;
}

// Words that end an expression's text without being a name for it.
const std::set<std::string, std::less<>>& notAnAlias() {
  static const auto* words = new std::set<std::string, std::less<>>{
      "not",   "null",     "and",  "or",    "is",    "in",     "like",      "ilike",   "between", "similar", "distinct",
      "filter", "over",    "end",  "else",  "then",  "when",   "case",      "interval", "collate", "asc",    "desc",
      "nulls", "first",    "last", "precision", "varying", "zone", "time",  "at",      "day",     "month",   "year",
      "hour",  "minute",   "second", "all", "any",   "some",   "exists",    "escape",  "unknown", "true",    "false"};
  return *words;
}

// Words after which the next token is an operand: "a AND b" has no alias.
const std::set<std::string, std::less<>>& operandWords() {
  static const auto* words = new std::set<std::string, std::less<>>{
      "and", "or", "not", "is", "in", "like", "ilike", "glob", "between", "similar", "to", "escape",
      "collate", "then", "else", "when", "case", "interval", "at", "zone"};
  return *words;
}

// The last word of a text (letters, digits, "_"), lower case; empty when the
// text does not end in one.
std::string lastWord(std::string_view s) {
  size_t i = s.size();
  while (i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_')) --i;
  return lower(s.substr(i));
}

// The text ends in an operator, so a token after it is an operand.
bool endsInOperator(std::string_view s) {
  if (s.empty()) return true;
  static constexpr std::string_view kOps = "+-*/%<>=!|&^~,(:";
  if (kOps.find(s.back()) != std::string_view::npos) return true;
  const size_t n = s.size() - lastWord(s).size();
  return n > 0 && n < s.size() && isWS(s[n - 1]) && operandWords().count(lastWord(s));
}

// The name DuckDB gives a bare column reference: its last part, unquoted.
std::string columnName(std::string_view expr) {
  if (!RE2::FullMatch(piece(expr), P().bareColRe)) return {};
  const size_t dot = expr.rfind('.');
  return withoutQuotes(trimWS(dot == std::string_view::npos ? expr : expr.substr(dot + 1)));
}

struct selItem {
  std::string expr;
  std::string alias;
  // The name the answer's column carries: DuckDB names a column reference
  // by the column alone ("s.region" is "region").
  std::string outName() const {
    if (!alias.empty()) return alias;
    const std::string col = columnName(expr);
    return col.empty() ? withoutQuotes(expr) : col;
  }
  // The name ORDER BY matches against.
  const std::string& name() const { return alias.empty() ? expr : alias; }
};

// Every identifier token of `text` that names a partial key (under norm)
// replaced by that key; quoted tokens stay as they are.
std::string replaceKeys(std::string_view text, const std::map<std::string, std::string>& keyByName) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const auto next = [&](size_t pos) -> TokenAt {
    if (ascii) return nextASCIIToken(text, pos);
    re2::StringPiece m;
    if (!P().identTokRe.Match(piece(text), pos, text.size(), RE2::UNANCHORED, &m, 1)) return {text.size(), 0};
    return {size_t(m.data() - text.data()), m.size()};
  };
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (TokenAt t; pos < text.size() && (t = next(pos)).size > 0;) {
    out.append(text.substr(pos, t.start - pos));
    const std::string_view tok = text.substr(t.start, t.size);
    auto it = tok.front() == '"' || tok.front() == '\'' ? keyByName.end() : keyByName.find(norm(tok));
    if (it == keyByName.end())
      out.append(tok);
    else
      out += it->second;
    pos = t.start + t.size;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The LIMIT may be pushed to each partial: no OFFSET (the partials would
// each skip rows) and no "offset, count" form.
bool limitPushable(std::string_view limit) { return !contains(P().offsetLimitRe, limit); }

// A digits-only GROUP BY piece naming an item (1 ≤ n ≤ items).
bool itemPosition(const std::string& text, size_t items, size_t* n) {
  if (!RE2::FullMatch(text, P().numRe)) return false;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > items) return false;
  *n = size_t(v);
  return true;
}

// The parentheses of a text balance, quotes tracked.
bool balanced(std::string_view text) {
  char quote = 0;
  int depth = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth < 0) {
      return false;
    }
  }
  return depth == 0 && !quote;
}

// The text with every comment outside quotes ("-- …" to the end of its line,
// "/* … */" nested as DuckDB reads them) made one space, so that no clause
// or name runs on into one.
std::string withoutComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
      continue;
    }
    if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      while (i < text.size() && text[i] != '\n') ++i;
      out += i < text.size() ? '\n' : ' ';
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      int depth = 0;
      for (; i < text.size(); ++i) {
        if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '*') {
          ++depth;
          ++i;
        } else if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/') {
          ++i;
          if (--depth == 0) break;
        }
      }
      out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}

// An ORDER BY term: its expression, direction and null ordering.
const RE2& orderTermRe() {
  static const auto* re = new RE2(R"re((?is)^(.*?)(\s+(?:asc|desc))?(\s+nulls\s+(?:first|last))?$)re");
  return *re;
}

const RE2& groupingSetsRe() {
  static const auto* re = new RE2(R"re((?i)\b(rollup|cube|grouping\s+sets)\s*\()re");
  return *re;
}

bool hasClause(const std::vector<clausePos>& clauses, std::string_view kw) {
  for (const clausePos& c : clauses)
    if (c.keyword == kw) return true;
  return false;
}

base::Result<Plan> planAt(std::string_view query, const std::vector<TableInfo>& tables, int depth);

// Whether `word` stands in `text` as a whole (not inside a longer name).
bool mentionsWord(std::string_view text, std::string_view word) {
  const auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (word.empty()) return false;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    if ((at == 0 || !ident(text[at - 1]) || !ident(word.front())) &&
        (end >= text.size() || !ident(text[end]) || !ident(word.back())))
      return true;
  }
  return false;
}

// A row-wise outer query over one aggregating derived table: the inner
// query is planned and the outer one runs, unchanged, in the merge over the
// inner merge. None when the query has not that shape.
std::optional<base::Result<Plan>> planNestedAggregate(std::string_view q, const std::vector<clausePos>& clauses,
                                                      const std::vector<TableInfo>& tables, int depth) {
  const std::string fromText = clauseText(q, clauses, "from");
  std::string inner, alias;
  if (!RE2::FullMatch(fromText, P().derivedAliasRe, &inner, &alias)) return std::nullopt;
  // The parentheses must enclose the inner query: "(SELECT …) a JOIN
  // (SELECT …)" also ends in ")".
  if (!balanced(inner)) return std::nullopt;
  if (!hasClause(findClauses(inner), "group by") && findAggCalls(inner).empty()) return std::nullopt;
  const std::string_view outerHead = q.substr(0, clauses[0].offset);
  if (!findAggCalls(outerHead).empty()) return std::nullopt;
  if (hasClause(clauses, "group by") || hasClause(clauses, "having")) return std::nullopt;
  // Deeper nests are left to FROM planning, which refuses them.
  if (depth >= kMaxDerivedDepth) return std::nullopt;

  auto ip = planAt(inner, tables, depth + 1);
  if (!ip) return base::Result<Plan>(base::Failf("subquery does not decompose: %w", ip.error()));
  Plan p;
  p.ScatterView = ip->ScatterView;
  p.BroadcastViews = ip->BroadcastViews;
  p.Partial = ip->Partial;
  p.Where = ip->Where;
  p.Mode = "nested-" + ip->Mode;
  std::string rest = clauses.size() > 1 ? std::string(q.substr(clauses[1].offset)) : "";
  if (!rest.empty() && !isWS(rest.front())) rest.insert(0, " ");
  const std::string innerMerge = trimWS(ip->Merge).empty() ? "SELECT * FROM partials" : ip->Merge;
  p.Merge = base::Sprintf("%sFROM (%s)%s%s", outerHead, innerMerge, alias.empty() ? "" : " " + alias, rest);
  p.Direct = base::Sprintf("%sFROM (%s)%s%s", outerHead, ip->Direct, alias.empty() ? "" : " " + alias, rest);
  // The inner merge's own names stand for what the inner query says; the
  // outer query runs as written, so a name it uses itself is the person's
  // and is never given back as something else.
  const std::string outer = std::string(outerHead) + " " + alias + " " + rest;
  for (auto& pair : ip->Written)
    if (!mentionsWord(outer, pair.first)) p.Written.push_back(std::move(pair));
  return base::Result<Plan>(std::move(p));
}

base::Result<Plan> planAt(std::string_view query, const std::vector<TableInfo>& tables, int depth) {
  // 1. Preparation and early refusals.
  const std::string text = withoutComments(query);
  std::string_view q = trimWS(text);
  while (!q.empty() && q.back() == ';') q.remove_suffix(1);
  q = trimWS(q);
  // A ";" inside a literal or a quoted name ends no statement.
  {
    char quote = 0;
    for (const char c : q) {
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == ';') {
        return base::Failf("multiple statements");
      }
    }
  }
  re2::StringPiece rest = piece(q);
  re2::StringPiece distinctWord;
  if (!RE2::Consume(&rest, P().selectHeadRe, &distinctWord)) return base::Failf("only SELECT queries scatter");
  const size_t headLen = q.size() - rest.size();
  if (contains(P().overRe, q)) return base::Failf("window functions do not decompose");
  if (contains(P().setOpRe, q)) return base::Failf("UNION/INTERSECT/EXCEPT do not scatter");
  const std::vector<clausePos> clauses = findClauses(q);
  if (clauses.empty() || clauses[0].keyword != "from") return base::Failf("no FROM clause");

  if (auto nested = planNestedAggregate(q, clauses, tables, depth)) return std::move(*nested);

  const bool distinct = !distinctWord.empty();
  const size_t fromAt = clauses[0].offset;
  const std::string selectList(trimWS(fromAt > headLen ? q.substr(headLen, fromAt - headLen) : ""));
  const std::string fromText = clauseText(q, clauses, "from");
  const std::string where = clauseText(q, clauses, "where");
  const std::string groupBy = clauseText(q, clauses, "group by");
  const std::string having = clauseText(q, clauses, "having");
  const std::string orderBy = clauseText(q, clauses, "order by");
  const std::string limit = clauseText(q, clauses, "limit");
  const bool hasGroupBy = hasClause(clauses, "group by"), hasHaving = hasClause(clauses, "having");
  const bool hasOrder = hasClause(clauses, "order by"), hasLimit = hasClause(clauses, "limit");

  auto fp = planFrom(fromText, tables);
  if (!fp) return base::Fail(fp.error());
  if (auto st = checkWherePushable(where, fp->ScatterView); !st) return base::Fail(st.error());
  const std::string wherePart = where.empty() ? "" : " WHERE " + where;

  Plan plan;
  plan.ScatterView = fp->ScatterView;
  plan.BroadcastViews = fp->BroadcastViews;
  plan.Where = where;
  {
    const size_t fromEnd = clauses.size() > 1 ? clauses[1].offset : q.size();
    plan.Direct = base::Sprintf("%sFROM %s %s", q.substr(0, fromAt), fp->From, q.substr(fromEnd));
  }
  const std::string distinctHead = distinct ? "DISTINCT " : "";

  // 3. SELECT *: every executor's rows as they are.
  if (norm(selectList) == "*") {
    if (hasGroupBy || hasHaving) return base::Failf("SELECT * with GROUP BY/HAVING — name the columns");
    plan.Mode = "passthrough";
    plan.Partial = base::Sprintf("SELECT %s* FROM %s%s", distinctHead, fp->From, wherePart);
    if (hasLimit && limitPushable(limit)) {
      if (hasOrder) plan.Partial += " ORDER BY " + orderBy;
      plan.Partial += " LIMIT " + limit;
      plan.Limited = true;
    }
    if (distinct || hasOrder || hasLimit) {
      plan.Merge = base::Sprintf("SELECT %s* FROM partials", distinctHead);
      if (hasOrder) plan.Merge += " ORDER BY " + orderBy;
      if (hasLimit) plan.Merge += " LIMIT " + limit;
    }
    return plan;
  }

  // 4. Select items.
  std::vector<selItem> items;
  for (const std::string& part : topSplit(selectList, ',')) {
    auto [expr, alias] = splitAlias(part);
    items.push_back({std::move(expr), std::move(alias)});
  }
  // An aggregate that does not split, anywhere the merge would meet it.
  for (std::string_view part : {std::string_view(selectList), std::string_view(groupBy), std::string_view(having),
                                std::string_view(orderBy)})
    if (std::string fn = refusedAggCall(part); !fn.empty()) {
      for (char& c : fn) c = c >= 'a' && c <= 'z' ? char(c - 32) : c;
      return base::Failf("%s() does not decompose — it would return one row per node", fn);
    }
  if (RE2::PartialMatch(groupBy, groupingSetsRe()))
    return base::Failf("GROUP BY ROLLUP, CUBE and GROUPING SETS do not scatter — run one query per grouping");
  std::vector<std::string> groupExprs;
  if (hasGroupBy && norm(groupBy) == "all") {
    // GROUP BY ALL: every select item without an aggregate, as DuckDB reads it.
    for (const selItem& it : items)
      if (!anyAggCall(it.expr)) groupExprs.push_back(it.expr);
  } else if (hasGroupBy)
    for (const std::string& part : topSplit(groupBy, ',')) {
      size_t n = 0;
      groupExprs.push_back(itemPosition(part, items.size(), &n) ? items[n - 1].expr : part);
    }

  // Names compared under `unquoted`, made once: lists of thousands of
  // items and terms stay linear.
  std::set<std::string, std::less<>> groupNames, itemNames;
  std::map<std::string, size_t, std::less<>> itemByName;  // the first item of each name
  for (const std::string& g : groupExprs) groupNames.insert(unquoted(g));
  for (size_t i = 0; i < items.size(); ++i) {
    itemNames.insert(unquoted(items[i].expr));
    if (!items[i].alias.empty()) itemNames.insert(unquoted(items[i].alias));
    itemByName.emplace(unquoted(items[i].name()), i);
  }

  aggCtx ctx;
  std::vector<rewritten> rw;
  for (const selItem& it : items) {
    auto r = ctx.rewrite(it.expr);
    if (!r) return base::Fail(r.error());
    rw.push_back(std::move(*r));
  }
  const bool hasAgg = ctx.plainAggSeen || !ctx.countd.empty();

  std::vector<std::string> partialList, mergeList(items.size()), keys;
  std::map<std::string, std::string> keyByName;
  for (size_t i = 0; i < items.size(); ++i) {
    const selItem& it = items[i];
    plan.OutNames.push_back(it.outName());
    if (rw[i].hadAgg) continue;  // its merge entry once every key is known
    if (hasAgg || !groupExprs.empty()) {
      const bool grouped =
          groupNames.count(unquoted(it.expr)) || (!it.alias.empty() && groupNames.count(unquoted(it.alias)));
      if (!grouped) return base::Failf("non-aggregate %q is not in GROUP BY", it.expr);
    }
    const std::string key = "\"k" + std::to_string(i) + "\"";
    partialList.push_back(it.expr + " AS " + key);
    mergeList[i] = key + " AS \"" + it.outName() + "\"";
    keys.push_back(key);
    keyByName[norm(it.outName())] = key;
    if (!it.alias.empty()) keyByName[norm(it.expr)] = key;
  }
  for (size_t j = 0; j < groupExprs.size(); ++j) {
    if (itemNames.count(unquoted(groupExprs[j]))) continue;
    const std::string key = "\"g" + std::to_string(j) + "\"";
    partialList.push_back(groupExprs[j] + " AS " + key);
    keys.push_back(key);
    keyByName[norm(groupExprs[j])] = key;
  }
  // An aggregate item may name group keys beside its calls ("region || ':'
  // || count(*)"): the merge reads them from their key columns.
  for (size_t i = 0; i < items.size(); ++i)
    if (rw[i].hadAgg)
      mergeList[i] = replaceKeys(rw[i].out, keyByName) + " AS \"" + items[i].outName() + "\"";
  const auto mixRefusal = [] {
    return base::Failf("COUNT(DISTINCT …) cannot mix with other aggregates — split the query or use --merge");
  };
  if (!ctx.countd.empty() && ctx.plainAggSeen) return mixRefusal();

  std::string mergeHaving;
  if (hasHaving) {
    auto r = ctx.rewrite(having);
    if (!r) return base::Fail(r.error());
    if (!r->hadAgg && keys.empty()) return base::Failf("HAVING without aggregates or keys");
    mergeHaving = replaceKeys(r->out, keyByName);
  }

  // ORDER BY terms, for the merge and for a partial that carries the LIMIT:
  // an item's name means its column "k%d" there.
  std::vector<std::string> orderTerms, partialOrderTerms, hiddenOrder;
  if (hasOrder)
    for (const std::string& term : topSplit(orderBy, ',')) {
      // The direction and the null ordering travel with the term.
      std::string expr, dir, nulls;
      RE2::FullMatch(term, orderTermRe(), &expr, &dir, &nulls);
      dir += nulls;
      if (norm(expr) == "all") {
        // ORDER BY ALL: every select item, left to right.
        for (size_t i = 1; i <= items.size(); ++i) {
          orderTerms.push_back(std::to_string(i) + dir);
          partialOrderTerms.push_back(orderTerms.back());
        }
        continue;
      }
      if (RE2::FullMatch(expr, P().numRe)) {
        orderTerms.push_back(term);
        partialOrderTerms.push_back(term);
        continue;
      }
      if (auto hit = itemByName.find(unquoted(expr)); hit != itemByName.end()) {
        const size_t named = hit->second;
        // The merge names a column by its answer name ("s.id" is "id"
        // there), or by its key column where two items share that name.
        const bool keyed = !rw[named].hadAgg && !distinct;
        orderTerms.push_back(keyed ? base::Sprintf("\"k%d\"%s", named, dir)
                                   : base::Sprintf("\"%s\"%s", items[named].outName(), dir));
        partialOrderTerms.push_back(base::Sprintf("\"k%d\"%s", named, dir));
        continue;
      }
      auto r = ctx.rewrite(expr);
      if (!r) return base::Fail(r.error());
      if (!r->hadAgg) {
        if (ctx.plainAggSeen || !ctx.countd.empty() || !groupExprs.empty() || distinct)
          return base::Failf("ORDER BY references something not in the select list — use --merge");
        const std::string name = base::Sprintf("o%d", hiddenOrder.size());
        hiddenOrder.push_back(base::Sprintf("%s AS \"%s\"", expr, name));
        orderTerms.push_back(base::Sprintf("\"%s\"%s", name, dir));
        partialOrderTerms.push_back(orderTerms.back());
        continue;
      }
      orderTerms.push_back(replaceKeys(r->out, keyByName) + dir);
      partialOrderTerms.push_back(orderTerms.back());
    }
  // HAVING and ORDER BY may register aggregates beside COUNT(DISTINCT …)
  // too; the count-distinct partial would carry none of their columns.
  if (!ctx.countd.empty() && ctx.plainAggSeen) return mixRefusal();
  const std::string mergeOrder = joined(orderTerms, ", ");
  // An aggregate only in HAVING or ORDER BY (SELECT k … GROUP BY k ORDER BY
  // count(*)) aggregates the query as much as one in the select list: the
  // partial must carry its columns.
  const bool aggregating = hasAgg || ctx.plainAggSeen;

  // 5. Mode and partial SQL.
  std::string groupPart = keys.empty() ? "" : " GROUP BY " + joined(keys, ", ");
  if (!ctx.countd.empty()) {
    plan.Mode = "count-distinct";
    // Each key's partial entry, "… AS <key>": the list holds them in key
    // order, one per key.
    std::vector<std::string> cols = partialList;
    for (const countdCol& c : ctx.countd) cols.push_back(base::Sprintf("%s AS \"%s\"", c.col, c.alias));
    plan.Partial = base::Sprintf("SELECT DISTINCT %s FROM %s%s", joined(cols, ", "), fp->From, wherePart);
  } else if (aggregating) {
    plan.Mode = "aggregate";
    std::vector<std::string> cols = partialList;
    cols.insert(cols.end(), ctx.partial.begin(), ctx.partial.end());
    plan.Partial = base::Sprintf("SELECT %s FROM %s%s%s", joined(cols, ", "), fp->From, wherePart, groupPart);
    const int64_t cap = groupsCap();
    if (cap >= 1 && !keys.empty() && !hasOrder && !hasLimit) {
      plan.Partial += base::Sprintf(" LIMIT %d", cap);
      plan.GroupsCap = cap;
    }
  } else {
    plan.Mode = distinct ? "distinct" : "projection";
    std::vector<std::string> cols = partialList;
    cols.insert(cols.end(), hiddenOrder.begin(), hiddenOrder.end());
    plan.Partial = base::Sprintf("SELECT %s%s FROM %s%s%s", distinctHead, joined(cols, ", "), fp->From, wherePart,
                                 groupExprs.empty() ? "" : groupPart);
    if (hasLimit && limitPushable(limit)) {
      if (!partialOrderTerms.empty()) plan.Partial += " ORDER BY " + joined(partialOrderTerms, ", ");
      plan.Partial += " LIMIT " + limit;
      plan.Limited = true;
    }
    if (groupExprs.empty()) keys.clear();
    groupPart = keys.empty() ? "" : " GROUP BY " + joined(keys, ", ");
  }

  // 6. Merge SQL. Every mode but passthrough has one: a projection's
  // partial columns are named "k%d", and the merge gives them back the
  // names the query asked for.
  plan.Merge =
      base::Sprintf("SELECT %s%s FROM partials", distinct && !aggregating ? "DISTINCT " : "", joined(mergeList, ", "));
  plan.Merge += groupPart;
  if (!mergeHaving.empty()) plan.Merge += " HAVING " + mergeHaving;
  if (!mergeOrder.empty()) plan.Merge += " ORDER BY " + mergeOrder;
  if (plan.GroupsCap > 0) plan.Merge += base::Sprintf(" LIMIT %d", plan.GroupsCap);
  if (hasLimit) plan.Merge += " LIMIT " + limit;

  // 7. Plan fields.
  plan.GroupKeys = groupExprs;
  plan.MergeKeyCols = keys;
  for (const countdCol& c : ctx.countd) plan.DistinctCols.push_back(c.col);
  // DuckDB prints a column name without its double quotes.
  const auto bare = [](std::string t) {
    std::erase(t, '"');
    return t;
  };
  for (const auto& [merge, call] : ctx.written) plan.Written.emplace_back(bare(merge), call);
  for (size_t i = 0; i < items.size(); ++i)
    if (!rw[i].hadAgg) plan.Written.emplace_back("k" + std::to_string(i), items[i].expr);
  for (size_t j = 0; j < groupExprs.size(); ++j) plan.Written.emplace_back("g" + std::to_string(j), groupExprs[j]);
  for (const countdCol& c : ctx.countd) plan.Written.emplace_back(c.alias, c.col);
  for (size_t i = 0; i < hiddenOrder.size(); ++i)
    plan.Written.emplace_back(base::Sprintf("o%d", i), splitAlias(hiddenOrder[i]).first);
  return plan;
}

}  // namespace

int64_t groupsCap() {
  const char* v = std::getenv("QUORL_NUM_GROUPS_LIMIT");
  if (!v) return 0;
  std::string_view s = v;
  while (!s.empty() && (isWS(s.front()) || s.front() == '\v' || s.front() == '\f')) s.remove_prefix(1);
  while (!s.empty() && (isWS(s.back()) || s.back() == '\v' || s.back() == '\f')) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 1) return 0;
  return n;
}

std::pair<std::string, std::string> splitAlias(std::string_view itemIn) {
  const std::string item(trimWS(itemIn));
  std::string expr, name;
  if (RE2::FullMatch(item, P().asAliasRe, &expr, &name)) return {std::string(trimWS(expr)), withoutQuotes(name)};
  if (RE2::FullMatch(item, P().bareAliasRe, &expr, &name)) {
    std::string_view e = trimWS(expr);
    // "x AS \"two words\"": the AS form with a name the AS pattern's word
    // characters do not cover.
    if (name.front() == '"' && lastWord(e) == "as" && e.size() > 2 && isWS(e[e.size() - 3]))
      return {std::string(trimWS(e.substr(0, e.size() - 2))), withoutQuotes(name)};
    const bool isName = name.front() == '"' || !notAnAlias().count(lower(name));
    if (isName && !endsInOperator(e)) return {std::string(e), withoutQuotes(name)};
  }
  return {item, ""};
}

base::Status checkWherePushable(std::string_view where, std::string_view scatterView) {
  if (where.empty() || !contains(P().subSelectRe, where)) return base::Ok();
  // Any subquery over the scatter view sees only the executor's own
  // members, aggregating or not: "x IN (SELECT y FROM t …)" would drop the
  // rows whose match lies in another node's members.
  const RE2 word("(?i)\\b" + RE2::QuoteMeta(piece(scatterView)) + "\\b");
  if (!word.ok() || !contains(word, where)) return base::Ok();
  return base::Failf(
      "a subquery over %q inside WHERE does not decompose — each node would evaluate it over its own shard and "
      "filter to a different set of rows. Run it as two statements: resolve the subquery first, then pass its "
      "result in as literals",
      scatterView);
}

base::Result<Plan> PlanQuery(std::string_view query, const std::vector<TableInfo>& tables) {
  return planAt(query, tables, 0);
}

std::optional<Plan> planCustom(std::string_view query, const std::vector<TableInfo>& tables) {
  std::string_view q = trimWS(query);
  while (!q.empty() && q.back() == ';') q.remove_suffix(1);
  const std::vector<clausePos> clauses = findClauses(q);
  if (!hasClause(clauses, "from")) return std::nullopt;
  auto fp = planFrom(clauseText(q, clauses, "from"), tables);
  if (!fp) return std::nullopt;
  Plan p;
  p.ScatterView = fp->ScatterView;
  p.BroadcastViews = fp->BroadcastViews;
  p.Mode = "custom";
  return p;
}

}  // namespace quorl::scatter
