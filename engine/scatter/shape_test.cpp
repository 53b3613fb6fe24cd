// The shape check over parse trees written here: what it does not know it
// refuses, whatever the tree holds, and the catalogue it reads functions
// through. Trees DuckDB itself makes are checked across nodes in
// run_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/scatter/scatter.h"

namespace quorl::scatter {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// Built once and shared by both tests that call it. One row per kind the cases tell apart: a
// consistent aggregate, a consistent scalar, a volatile scalar and a macro, whose stability is
// null. The name nope is absent on purpose, since one case needs a function the catalogue does not
// list; adding it here would break that case.
const FunctionCatalog& catalog() {
  static const FunctionCatalog c = FunctionCatalogOf({
      {{"function_name", "sum"}, {"function_type", "aggregate"}, {"stability", "CONSISTENT"}},
      {{"function_name", "upper"}, {"function_type", "scalar"}, {"stability", "CONSISTENT"}},
      {{"function_name", "random"}, {"function_type", "scalar"}, {"stability", "VOLATILE"}},
      {{"function_name", "wavg"}, {"function_type", "macro"}, {"stability", nullptr}},
  });
  return c;
}

// The location is a byte offset into the query text, counted from 0. The braces round the name
// make column_names a JSON array of one string.
Json col(const char* name, int at) {
  return {{"class", "COLUMN_REF"}, {"type", "COLUMN_REF"}, {"query_location", at}, {"column_names", {name}}};
}
// Children must arrive as an array: a braced list of nodes at the call becomes one, and a call
// without arguments passes Json::array(), as random() does.
Json fn(const char* name, int at, Json children) {
  return {{"class", "FUNCTION"},
          {"type", "FUNCTION"},
          {"query_location", at},
          {"function_name", name},
          {"schema", ""},
          {"catalog", ""},
          {"children", children},
          {"filter", nullptr},
          {"order_bys", {{"type", "ORDER_MODIFIER"}, {"orders", Json::array()}}},
          {"distinct", false},
          {"is_operator", false},
          {"export_state", false}};
}
// SELECT <items> FROM sales, as DuckDB serialises it.
Json selectFrom(Json items) {
  // Each case starts from this tree and changes one thing, so a refusal can be pinned on that
  // change. The items need their own braces even when there is one, because select_list has to be
  // an array.
  return {{"error", false},
          {"statements",
           {{{"node",
              {{"type", "SELECT_NODE"},
               {"modifiers", Json::array()},
               {"cte_map", {{"map", Json::array()}}},
               {"select_list", items},
               {"from_table", {{"type", "BASE_TABLE"}, {"table_name", "sales"}, {"sample", nullptr}}},
               {"where_clause", nullptr},
               {"group_expressions", Json::array()},
               {"group_sets", Json::array()},
               {"aggregate_handling", "STANDARD_HANDLING"},
               {"having", nullptr},
               {"sample", nullptr},
               {"qualify", nullptr}}}}}}};
}

// Each row pairs a query with a hand-built tree and a piece of the expected message. Matching the
// message, and not just the failure, shows that the tree was refused for the reason the row names
// and not for some other slip in it.
TEST(ScatterShape, WhatTheWalkDoesNotKnowIsRefused) {
  // Text and trees side by side: the locations point into the text.
  const std::string text = "SELECT upper(city), sum(qty) FROM sales";
  struct Case {
    const char* name;
    std::string query;
    Json tree;
    std::string err;  // empty: passes
  };
  // The stray field sits inside an otherwise plain column node and holds a whole expression, so a
  // walk that skipped unknown fields would miss the reference to qty.
  Json hidden = selectFrom({col("city", 7)});
  hidden["statements"][0]["node"]["select_list"][0]["mystery"] = col("qty", 20);
  Json newClause = selectFrom({col("city", 7)});
  newClause["statements"][0]["node"]["window_clause"] = {col("qty", 20)};
  Json newClass = selectFrom({{{"class", "FUTURE_THING"}, {"query_location", 7}}});
  Json newTable = selectFrom({col("city", 7)});
  newTable["statements"][0]["node"]["from_table"] = {{"type", "MATCH_RECOGNIZE"}};
  Json two = selectFrom({col("city", 7)});
  two["statements"].push_back(two["statements"][0]);
  const Case cases[] = {
      {"a plain aggregate beside a scalar", text,
       selectFrom({fn("upper", 7, {col("city", 13)}), fn("sum", 20, {col("qty", 24)})}), ""},
      {"an expression in a field the walk does not read", text, hidden, "the planner does not read this form"},
      {"a clause the walk does not know", text, newClause, "a window_clause clause does not scatter"},
      {"an expression class the walk does not know", text, newClass, "the planner does not read this form"},
      {"a table reference the walk does not know", text, newTable, "a match_recognize in FROM does not scatter"},
      {"two statements", text, two, "multiple statements"},
      {"an aggregate whose location is not its name", "SELECT \"sum\"(qty) FROM sales",
       selectFrom({fn("sum", 7, {col("qty", 14)})}), "a quoted function name"},
      {"a location past the text", text, selectFrom({fn("sum", 4000, {col("qty", 24)})}), "sum written as"},
      {"a macro", "SELECT wavg(qty) FROM sales", selectFrom({fn("wavg", 7, {col("qty", 12)})}), "wavg() is a macro"},
      {"a volatile function", "SELECT random() FROM sales", selectFrom({fn("random", 7, Json::array())}),
       "random() does not scatter"},
      {"a function DuckDB does not list", "SELECT nope(qty) FROM sales", selectFrom({fn("nope", 7, {col("qty", 12)})}),
       "nope() is not a function DuckDB knows"},
      {"an aggregate inside an aggregate", "SELECT sum(sum(qty)) FROM sales",
       selectFrom({fn("sum", 7, {fn("sum", 11, {col("qty", 15)})})}), "nested aggregate in"},
  };
  // The tree is dumped to text first because the check takes the serialised form. In the shared
  // text, upper starts at 7, city at 13, sum at 20 and qty at 24; the 4000 of one row lies far
  // beyond its end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckScatterShape(c.query, c.tree.dump(), catalog());
    if (c.err.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    // ASSERT, not EXPECT: the next line reads the error, which is there only when the check
    // failed. It also leaves the whole test, so later rows do not run after such a miss.
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(c.err));
  }
}

TEST(ScatterShape, TextThatIsNoTreeIsRefusedNotRead) {
  // The inputs get steadily closer to a real tree: no JSON at all, the wrong top-level type, an
  // error flag, missing statements, statements of the wrong type, a statement without a node, and
  // a node that is an array.
  for (const char* tree :
       {"", "not json", "[]", "{\"error\":true}", "{\"error\":false}", "{\"error\":false,\"statements\":{}}",
        "{\"error\":false,\"statements\":[{}]}", "{\"error\":false,\"statements\":[{\"node\":[]}]}"}) {
    SCOPED_TRACE(tree);
    auto got = CheckScatterShape("SELECT 1", tree, catalog());
    EXPECT_FALSE(got);
  }
  // A tree nested past the reader's depth is refused, not walked.
  std::string deep = "{\"error\":false,\"statements\":[{\"node\":";
  // 5000 opening objects and as many closing braces keep the text well-formed JSON, so its depth
  // is what sets it apart.
  for (int i = 0; i < 5000; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 5000; ++i) deep += "}";
  deep += "}]}";
  EXPECT_FALSE(CheckScatterShape("SELECT 1", deep, catalog()));
}

// A view passes on the right of a LEFT JOIN while another one scatters, as regions does beside
// sales. The scattered view itself is refused there, whatever its letter case, and the message
// repeats the name as the join spelled it.
TEST(ScatterShape, ALeftJoinKeepsItsRightSideWhole) {
  EXPECT_TRUE(CheckKeptWhole({{"regions", "LEFT"}}, "sales"));
  auto st = CheckKeptWhole({{"Sales", "LEFT"}}, "sales");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("Sales on the right of a LEFT JOIN does not scatter"));
  // Names as the lake names views: main.sales is the view sales.
  EXPECT_FALSE(CheckKeptWhole({{"sales.table", "LEFT"}}, "sales"));
}

}  // namespace
}  // namespace quorl::scatter
