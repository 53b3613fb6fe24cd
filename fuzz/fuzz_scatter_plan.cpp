// Plans arbitrary text as a query over three known tables, then advises on
// the plan. Planning refuses or plans, never throws; a plan always names
// its scatter table and has a partial statement.
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/scatter/scatter.h"

namespace scatter = quorl::scatter;

namespace {

std::vector<scatter::TableInfo> tables() {
  std::vector<scatter::TableInfo> out(3);
  out[0].View = "sales";
  out[0].Name = "sales.table";
  out[0].Bytes = 1000;
  out[0].Schema = {{"region", "VARCHAR"}, {"city", "VARCHAR(8)"}, {"v", "INTEGER"}};
  out[1].View = "regions";
  out[1].Name = "regions.table";
  out[1].Bytes = 10;
  out[1].Schema = {{"name", "TEXT(40)"}};
  out[2].View = "docs_collection";
  out[2].Name = "docs.collection";
  out[2].Bytes = 5;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<scatter::TableInfo> known = tables();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plan = scatter::PlanQuery(text, known);
  if (!plan) {
    if (plan.error().Message().empty()) std::abort();
    return 0;
  }
  if (plan->ScatterView.empty() || plan->Partial.empty() || plan->Mode.empty()) std::abort();
  (void)scatter::WideStringGroupKeys(&*plan, known);
  const auto adv = scatter::AdviseOnPlan(&*plan, known, int(size % 7));
  if (!adv.empty() && !scatter::formatAdvice(adv).starts_with("advice:\n")) std::abort();
  return 0;
}
