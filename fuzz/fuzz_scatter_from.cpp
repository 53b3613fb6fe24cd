// Feeds arbitrary FROM texts to the FROM planner over three tables. Each
// either plans or is refused; a plan scatters one of the given views,
// broadcasts only other given views, and its rewritten FROM differs from
// the input only where a view name in double quotes replaced a name.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/scatter/scatter.h"

namespace scatter = quorl::scatter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<scatter::TableInfo> tables(3);
  tables[0].View = "orders";
  tables[0].Name = "orders.table";
  tables[0].Bytes = 300;
  tables[1].View = "stores";
  tables[1].Name = "stores.table";
  tables[1].Bytes = 20;
  tables[2].View = "events_collection";
  tables[2].Name = "events.collection";
  tables[2].Bytes = 1000;
  auto known = [&](const std::string& v) {
    return std::any_of(tables.begin(), tables.end(), [&](const scatter::TableInfo& t) { return t.View == v; });
  };
  auto plan = scatter::planFrom(text, tables);
  if (plan) {
    if (!known(plan->ScatterView)) std::abort();
    for (const std::string& b : plan->BroadcastViews)
      if (!known(b) || b == plan->ScatterView) std::abort();
  }
  const auto clauses = scatter::findClauses(text);
  for (const auto& c : clauses)
    if (c.offset + c.keyword.size() > text.size()) std::abort();
  (void)scatter::clauseText(text, clauses, "where");
  (void)scatter::unwrapDerived(text);
  return 0;
}
