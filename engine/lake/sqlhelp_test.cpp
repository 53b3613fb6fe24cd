// The shared SQL helpers: wordings, the clause finder, WHERE conditions and
// their refutation by member statistics.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/lake/sqlhelp.h"

namespace lake = quorl::lake;

TEST(SqlHelp, Wordings) {
  EXPECT_EQ(lake::commas(0), "0");
  EXPECT_EQ(lake::commas(999), "999");
  EXPECT_EQ(lake::commas(1000), "1,000");
  EXPECT_EQ(lake::commas(1000000), "1,000,000");
  EXPECT_EQ(lake::commas(-1234567), "-1,234,567");
  ::setenv("QUORL_PARTIAL_SLOTS", "3", 1);
  EXPECT_EQ(lake::partialSlots(), 3);
  for (const char* bad : {"0", "-1", " 3", "x"}) {
    ::setenv("QUORL_PARTIAL_SLOTS", bad, 1);
    EXPECT_EQ(lake::partialSlots(), 1) << bad;
  }
  ::unsetenv("QUORL_PARTIAL_SLOTS");
  EXPECT_EQ(lake::partialSlots(), 1);
}

TEST(SqlHelp, FindClauses) {
  using C = std::vector<lake::clausePos>;
  struct Case {
    const char* name;
    const char* sql;
    C want;
  };
  const Case cases[] = {
      {"all", "SELECT a FROM t WHERE x GROUP BY a HAVING c ORDER BY a LIMIT 5",
       C{{"from", 9}, {"where", 16}, {"group by", 24}, {"having", 35}, {"order by", 44}, {"limit", 55}}},
      {"subquery hidden", "select a from (select b from u where z) where y",
       C{{"from", 9}, {"where", 40}}},
      {"quoted hidden", "select 'from' as \"where\" from t", C{{"from", 25}}},
      {"after paren and newline", "select (1)from t\nwhere(x)", C{{"from", 10}, {"where", 17}}},
      {"inside a word", "select fromage, limits from t", C{{"from", 23}}},
      {"at the end", "select x from", C{{"from", 9}}},
  };
  for (const auto& c : cases) EXPECT_EQ(lake::findClauses(c.sql), c.want) << c.name;
}

TEST(SqlHelp, ParseConjuncts) {
  struct Want {
    std::string col, op;
    double val = 0;
    std::vector<double> vals{};
    std::vector<std::string> strVals{};
    std::string str{};
    bool isStr = false;
  };
  struct Case {
    const char* name;
    const char* where;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"number and text", "a > 5 AND b <= 'x'", {{"a", ">", 5}, {"b", "<=", 0, {}, {}, "x", true}}},
      {"timestamp", "ts >= TIMESTAMP '2024-01-01 00:00:00'", {{"ts", ">=", 1704067200}}},
      {"bare time literal", "ts < '2024-03-05T12:30:15.25'", {{"ts", "<", 1709641815.25}}},
      {"date that is no date", "d = DATE 'soon'", {}},
      {"empty text", "name = ''", {}},
      {"numeric in", "id IN (1, 2, 3)", {{"id", "in", 0, {1, 2, 3}}}},
      {"text in", "id IN ('a', 'it''s')", {{"id", "in", 0, {}, {"a", "it's"}}}},
      {"mixed in", "id IN (1, 'a')", {}},
      {"not in", "id NOT IN (1)", {}},
      {"exponent in", "id IN (1e1, -2.5)", {{"id", "in", 0, {10, -2.5}}}},
      {"names are no numbers", "id IN (nan, 1)", {}},
      {"infinity is a name", "id IN (inf)", {}},
      {"or anywhere", "a = 1 OR b = 2", {}},
      {"or in parentheses", "(a = 1 or b = 2) AND c > 3", {}},
      {"letters or in a name", "order_id > 5 AND color = 'red'",
       {{"order_id", ">", 5}, {"color", "=", 0, {}, {}, "red", true}}},
      {"or next to a quote", "a = 'x'OR b = 2", {}},
      {"between", "x BETWEEN 1 AND 5", {}},
      {"qualified and quoted", "t.\"v\" = -2.5 and  w >= 1", {{"v", "=", -2.5}, {"w", ">=", 1}}},
      {"empty", "", {}},
      {"not equal", "a != 3 AND b = 4", {{"b", "=", 4}}},
  };
  for (const auto& c : cases) {
    auto got = lake::ParseConjuncts(c.where);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& g = got[i];
      const auto& w = c.want[i];
      EXPECT_EQ(g.Col, w.col) << c.name;
      EXPECT_EQ(g.Op, w.op) << c.name;
      EXPECT_EQ(g.Val, w.val) << c.name;
      EXPECT_EQ(g.Vals, w.vals) << c.name;
      EXPECT_EQ(g.StrVals, w.strVals) << c.name;
      EXPECT_EQ(g.Str, w.str) << c.name;
      EXPECT_EQ(g.IsStr, w.isStr) << c.name;
    }
  }
}

TEST(SqlHelp, TimeLiterals) {
  struct Case {
    const char* text;
    bool ok;
    double secs;
  };
  const Case cases[] = {
      {"1970-01-01", true, 0},
      {" 2024-01-01 ", true, 1704067200},
      {"2024-01-01 7:05:09", true, 1704092709},
      {"2024-01-01T07:05:09,5", true, 1704092709.5},
      {"2024-01-01 07:05:09.", true, 1704092709},
      {"2024-03-05T12:30:15.1", true, 1709641815.1},
      {"2024-03-05T12:30:15.0000019", true, 1709641815.000001},
      {"2024-03-05T12:30:15.25x", false, 0},
      {"2024-02-29", true, 1709164800},
      {"2023-02-29", false, 0},
      {"2024-04-31", false, 0},
      {"2024-13-01", false, 0},
      {"2024-01-01 24:00:00", false, 0},
      {"2024-01-01 10:00", false, 0},
      {"2024-1-01", false, 0},
  };
  for (const auto& c : cases) {
    double s = -1;
    EXPECT_EQ(lake::parseTimeLiteral(c.text, &s), c.ok) << c.text;
    if (c.ok) { EXPECT_EQ(s, c.secs) << c.text; }
  }
}

TEST(SqlHelp, MemberCanMatchAll) {
  const lake::NumStats num = {{"v", {10, 20}}, {"odd", {1}}};
  const lake::StrStats str = {{"s", {"apple", "melon"}}};
  struct Case {
    const char* where;
    bool want;
  };
  const Case cases[] = {
      {"v > 20", false},      {"v >= 21", false},       {"v < 10", false},        {"v <= 9", false},
      {"v = 25", false},      {"v IN (1, 25)", false},  {"v >= 20", true},        {"v <= 10", true},
      {"v = 15", true},       {"v IN (1, 15)", true},   {"w > 100", true},        {"odd > 100", true},
      {"s > 'melon'", false}, {"s = 'zebra'", false},   {"s >= 'melon'", true},   {"s IN ('kiwi')", true},
      {"s IN ('zz', 'a')", false}, {"s < 'apple'", false}, {"v = 15 AND v > 30", false},
  };
  for (const auto& c : cases) {
    const auto conds = lake::ParseConjuncts(c.where);
    ASSERT_FALSE(conds.empty()) << c.where;
    EXPECT_EQ(lake::MemberCanMatchAll(num, str, conds), c.want) << c.where;
    EXPECT_TRUE(lake::MemberCanMatchAll({}, {}, conds)) << c.where << " without statistics";
  }
}
