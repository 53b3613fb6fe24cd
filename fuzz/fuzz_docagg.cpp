// Feeds arbitrary JSON pipelines to the aggregation compiler over the
// shapes a collection can take. Each either compiles or returns an error;
// whatever statement comes out keeps every user text inside a closed
// literal: outside literals the parentheses balance, no statement separator
// or comment marker appears, and the only quoted identifier is the view.
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/docagg/docagg.h"
#include "engine/json/json.h"

namespace da = quorl::docagg;

namespace {

constexpr std::string_view kView = "\"c_collection\"";

void checkSQL(std::string_view sql) {
  bool inLiteral = false;
  long depth = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (inLiteral) {
      if (c == '\'') {
        if (i + 1 < sql.size() && sql[i + 1] == '\'') ++i;  // a doubled quote stays inside
        else inLiteral = false;
      }
      continue;
    }
    if (c == '\'') inLiteral = true;
    else if (c == '(') ++depth;
    else if (c == ')' && --depth < 0) std::abort();
    else if (c == ';') std::abort();
    else if (c == '"') {
      if (sql.substr(i, kView.size()) != kView) std::abort();
      i += kView.size() - 1;
    }
    else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') std::abort();
    else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') std::abort();
  }
  if (inLiteral || depth != 0) std::abort();
}

da::Source plain() {
  da::Source s;
  s.View = "c_collection";
  s.LatestCTE = "WITH __latest AS (SELECT doc, _id, _ts, _deleted, 1 AS __rn FROM \"c_collection\")";
  s.Ctx.IDColumn = true;
  return s;
}

da::Source wide() {
  da::Source s;
  s.View = "c_collection";
  s.SingleCompacted = true;
  s.Wide = true;
  s.Ctx = quorl::docquery::FilterCtx{.TextIndex = {"title"}, .GeoField = "loc", .IxNum = {"n", "a.b", "é'x"},
                                    .IxText = {"t", "n"}, .IxArr = {"tags"}, .TextCol = true, .IDColumn = true};
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = quorl::json::Parse(text);
  if (!v) return 0;
  std::vector<nlohmann::json> pipeline;
  if (v->is_array())
    for (const auto& s : *v) pipeline.push_back(s);
  else
    pipeline.push_back(*v);

  static const da::Source sources[] = {plain(), wide()};
  for (const auto& src : sources) {
    auto sql = da::CompilePipeline(pipeline, src);
    if (!sql) {
      if (sql.error().Message().empty()) std::abort();
      continue;
    }
    if (sql->rfind("WITH ", 0) != 0 || sql->size() < 12 || sql->substr(sql->size() - 12) != " ORDER BY rn") std::abort();
    checkSQL(*sql);
  }
  return 0;
}
