// Plan advice: what makes a planned query expensive across nodes, read from
// the plan and the tables' schemas.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "engine/lake/settings.h"
#include "engine/scatter/internal.h"
#include "engine/scatter/scatter.h"

namespace quorl::scatter {

namespace {

const lake::PatternSet& P() { return lake::Patterns(); }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

std::vector<std::string> planViews(const Plan& p) {
  std::vector<std::string> views{p.ScatterView};
  views.insert(views.end(), p.BroadcastViews.begin(), p.BroadcastViews.end());
  return views;
}

bool isBareColumn(std::string_view key) { return RE2::FullMatch(piece(key), P().bareColRe); }

}  // namespace

bool isStringType(std::string_view type) { return !type.empty() && RE2::FullMatch(piece(type), P().varcharLenRe); }

std::pair<int64_t, bool> declaredLen(std::string_view type) {
  std::string digits;
  if (!RE2::FullMatch(piece(type), P().varcharLenRe, &digits) || digits.empty()) return {0, false};
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return {0, false};
  return {n, true};
}

std::string colType(const std::vector<TableInfo>& tables, const std::vector<std::string>& views, std::string_view col) {
  std::string_view key = trimWS(col);
  while (!key.empty() && key.front() == '"') key.remove_prefix(1);
  while (!key.empty() && key.back() == '"') key.remove_suffix(1);
  if (const size_t dot = key.rfind('.'); dot != std::string_view::npos) key = key.substr(dot + 1);
  for (const TableInfo& t : tables) {
    if (std::find(views.begin(), views.end(), t.View) == views.end()) continue;
    for (const repo::SchemaCol& c : t.Schema)
      if (equalFold(c.Name, key)) return c.Type;
  }
  return "";
}

std::vector<std::string> WideStringGroupKeys(const Plan* p, const std::vector<TableInfo>& tables) {
  std::vector<std::string> out;
  if (!p) return out;
  const std::vector<std::string> views = planViews(*p);
  std::vector<std::string> keys = p->GroupKeys;
  keys.insert(keys.end(), p->DistinctCols.begin(), p->DistinctCols.end());
  for (const std::string& k : keys) {
    if (!isBareColumn(k)) continue;
    const std::string type = colType(tables, views, k);
    if (!isStringType(type)) continue;
    const auto [width, declared] = declaredLen(type);
    if (!declared || width > kInlineStringLen) out.push_back(k);
  }
  return out;
}

std::vector<Advice> AdviseOnPlan(const Plan* p, const std::vector<TableInfo>& tables, int executors) {
  std::vector<Advice> out;
  if (!p) return out;
  const std::vector<std::string> views = planViews(*p);
  const bool keyed = !p->GroupKeys.empty() || !p->DistinctCols.empty();

  std::vector<std::string> bare;
  for (const TableInfo& t : tables)
    if (t.Schema.empty() && std::find(views.begin(), views.end(), t.View) != views.end()) bare.push_back(t.View);
  if (!bare.empty() && keyed)
    out.push_back({base::Sprintf("%s carries no schema in its manifest, so key types cannot be judged here. That "
                                 "happens when a table is composed on a node holding none of its members — schema "
                                 "is read from local members only",
                                 joined(bare, ", ")),
                   "compose the table where at least one member is held, or re-commit it from such a node"});

  if (!p->DistinctCols.empty())
    out.push_back({base::Sprintf("COUNT(DISTINCT %s) ships every distinct value to the single merge node; each of "
                                 "the %d executors sends its own set",
                                 joined(p->DistinctCols, ", "), std::max(executors, 1)),
                   "adding nodes makes this shape worse, not better. Count distinct within a partition you already "
                   "group by so the work stays in the partial, or accept the merge cost"});

  for (const std::string& k : p->GroupKeys) {
    if (!isBareColumn(k)) continue;
    const std::string type = colType(tables, views, k);
    if (!isStringType(type)) continue;
    const auto [width, declared] = declaredLen(type);
    if (declared && width <= kInlineStringLen) continue;
    if (declared)
      out.push_back({base::Sprintf("grouping on %s (%s): over %d characters, so each key is a heap pointer rather "
                                   "than an inline string",
                                   k, type, kInlineStringLen),
                     base::Sprintf("GROUP BY hash(%s), or a substring of %d characters or fewer that is still "
                                   "unique, costs what an integer key costs — a partial-stage saving that grows "
                                   "with rows per node",
                                   k, kInlineStringLen)});
    else
      out.push_back({base::Sprintf("grouping on %s (%s, no declared width): if values exceed %d characters each key "
                                   "is a heap pointer",
                                   k, type, kInlineStringLen),
                     base::Sprintf("GROUP BY hash(%s) prices it as an integer whatever the width", k)});
  }

  if ((p->Mode == "projection" || p->Mode == "passthrough") && !p->Limited)
    out.push_back({"this returns rows rather than aggregates, and carries no LIMIT, so every matching row crosses "
                   "the network to one node",
                   "add a LIMIT, or aggregate — the merge is a single node however large the cluster is"});

  if (!p->BroadcastViews.empty() && executors > 1)
    out.push_back({base::Sprintf("%s is broadcast: a copy goes to each of the %d executors", joined(p->BroadcastViews, ", "),
                                 executors),
                   ""});
  return out;
}

std::string formatAdvice(const std::vector<Advice>& adv) {
  if (adv.empty()) return "";
  std::string out = "advice:\n";
  for (const Advice& a : adv) {
    out += "  - " + a.Note + "\n";
    if (!a.Fix.empty()) out += "    -> " + a.Fix + "\n";
  }
  return out;
}

}  // namespace quorl::scatter
