// The planner, case by case: exact partial and merge texts, and refusals
// with their exact messages.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <optional>

#include "engine/lake/settings.h"
#include "engine/scatter/internal.h"
#include "engine/scatter/scatter.h"

namespace scatter = quorl::scatter;

namespace {

using Strings = std::vector<std::string>;

// Three tables of different sizes, so the choice of the scatter table is never a tie: sales before
// t, and t before r.
std::vector<scatter::TableInfo> tables() {
  std::vector<scatter::TableInfo> out;
  // The order matters to one refusal, whose message lists the known tables as t, r, sales. Only
  // the first pair spells out its type; the others take theirs from it.
  for (auto [view, bytes] : {std::pair{"t", 100}, {"r", 10}, {"sales", 1000}}) {
    scatter::TableInfo t;
    t.View = view;
    t.Name = std::string(view) + ".table";
    t.Bytes = bytes;
    out.push_back(std::move(t));
  }
  return out;
}

// Sets QUORL_NUM_GROUPS_LIMIT for one scope.
struct GroupsLimit {
  // Null sets nothing, which lets a table of cases hold one of these for every case, with or
  // without a limit.
  explicit GroupsLimit(const char* v) {
    if (v) ::setenv("QUORL_NUM_GROUPS_LIMIT", v, 1);
  }
  // Unsets the variable whatever the constructor did, so no value reaches the next case. An
  // earlier value is not put back.
  ~GroupsLimit() { ::unsetenv("QUORL_NUM_GROUPS_LIMIT"); }
};

}  // namespace

// One query through every part of a plan. HAVING and LIMIT must wait for the merge, because a node
// knows only its share of a group: 6 rows on each of two nodes fail count(*) > 10 on both, yet the
// group has 12.
TEST(ScatterPlan, WorkedExample) {
  auto p = scatter::PlanQuery(
      "SELECT region, avg(price) AS p, count(*) FROM sales WHERE year >= 2024 GROUP BY region HAVING count(*) > 10 "
      "ORDER BY p DESC LIMIT 5",
      tables());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Mode, "aggregate");
  EXPECT_EQ(p->ScatterView, "sales");
  EXPECT_EQ(p->Where, "year >= 2024");
  // Group keys are kept as the query writes them, while the merge key columns below are the quoted
  // names the partial gives them.
  EXPECT_EQ(p->GroupKeys, Strings{"region"});
  EXPECT_EQ(p->MergeKeyCols, Strings{"\"k0\""});
  // Zero means no ceiling on groups; the variable is not set in this test.
  EXPECT_EQ(p->GroupsCap, 0);
  // False although the query has a LIMIT, since that LIMIT is applied by the merge alone.
  EXPECT_FALSE(p->Limited);
  // avg travels as a sum and a count, as averages of unequal shares cannot be averaged. Prices 10
  // on one node and 20, 30 on another send (10, 1) and (50, 2), which merge to 60 / 3 = 20; the
  // mean of 10 and 25 would be 17.5.
  EXPECT_EQ(p->Partial,
            "SELECT region AS \"k0\", sum(price) AS \"a0_s\", count(price) AS \"a0_c\", count(*) AS \"a1\" FROM sales "
            "WHERE year >= 2024 GROUP BY \"k0\"");
  // Counts from the nodes are added up, not counted again. DuckDB's sum over BIGINT yields a
  // HUGEINT, so the cast gives count(*) back its own type. An item without an alias is named by
  // its text, here count(*).
  EXPECT_EQ(p->Merge,
            "SELECT \"k0\" AS \"region\", (sum(\"a0_s\")/sum(\"a0_c\")) AS \"p\", CAST(sum(\"a1\") AS BIGINT) AS "
            "\"count(*)\" FROM partials GROUP BY \"k0\" HAVING CAST(sum(\"a1\") AS BIGINT) > 10 ORDER BY \"p\" DESC "
            "LIMIT 5");
}

TEST(ScatterPlan, Plans) {
  // The fields after merge have defaults, so a case spells them out only as far as the last one it
  // needs.
  struct Case {
    const char* name;
    const char* query;
    const char* mode;
    // Columns get generated names: k for plain select items, g for group keys that are no select
    // item by themselves, o for sort columns added to the partial, a for aggregates and d for the
    // argument of a count(DISTINCT). The merge refers to these names, so partial and merge texts
    // must change together.
    const char* partial;
    // Restores the query's own column names from the generated ones. Empty when the union of the
    // partials needs no further work.
    const char* merge;
    // True where the query's own LIMIT went into the partial as well. With OFFSET it must not:
    // each node would have to know how many rows the others skip. The LIMIT that comes from the
    // groups ceiling leaves this false.
    bool limited = false;
    // Expected MergeKeyCols. Empty for the nested cases, even though their inner query groups.
    Strings keys = {};
    // Expected GroupKeys, as source text. A position is resolved first, so GROUP BY 1 gives
    // lower(s), while 0 and a number beyond the list stay as the constants they are.
    Strings groupKeys = {};
    // Set only by count(DISTINCT); a SELECT DISTINCT leaves it empty.
    Strings distinctCols = {};
    const char* groupsLimit = nullptr;  // QUORL_NUM_GROUPS_LIMIT
    // Stays 0 with ORDER BY, LIMIT or no GROUP BY even when the variable is 1000. A node that cut
    // its groups there could drop some that the final order or limit needs.
    int64_t groupsCap = 0;
  };
  // For count(DISTINCT u) the partials carry the distinct values themselves, because counts cannot
  // be added: nodes holding {1, 2} and {2, 3} would give 4 where the answer is 3. A sort by a
  // column outside the select list adds that column to a projection's partial as o0, and the merge
  // sorts by it without selecting it. In the HAVING case only names of the key are replaced:
  // region and r become "k0", but the literal 'region' and the quoted "r" stay.
  const Case cases[] = {
      {"passthrough", "SELECT * FROM t", "passthrough", "SELECT * FROM t", ""},
      {"two trailing semicolons", "  select *\nfrom t ;; ", "passthrough", "SELECT * FROM t", ""},
      {"passthrough with LIMIT", "SELECT * FROM t LIMIT 10", "passthrough", "SELECT * FROM t LIMIT 10",
       "SELECT * FROM partials LIMIT 10", true},
      {"passthrough with OFFSET", "SELECT * FROM t LIMIT 10 OFFSET 5", "passthrough", "SELECT * FROM t",
       "SELECT * FROM partials LIMIT 10 OFFSET 5"},
      {"passthrough with a comma LIMIT", "SELECT * FROM t LIMIT 5, 10", "passthrough", "SELECT * FROM t",
       "SELECT * FROM partials LIMIT 5, 10"},
      {"passthrough ordered and limited", "SELECT DISTINCT * FROM t WHERE a > 1 ORDER BY b DESC LIMIT 3",
       "passthrough", "SELECT DISTINCT * FROM t WHERE a > 1 ORDER BY b DESC LIMIT 3",
       "SELECT DISTINCT * FROM partials ORDER BY b DESC LIMIT 3", true},
      {"projection keeps its names", "SELECT a, b + 1 AS c FROM t", "projection",
       "SELECT a AS \"k0\", b + 1 AS \"k1\" FROM t", "SELECT \"k0\" AS \"a\", \"k1\" AS \"c\" FROM partials"},
      {"projection ordered by a hidden column", "SELECT a, b FROM t ORDER BY c", "projection",
       "SELECT a AS \"k0\", b AS \"k1\", c AS \"o0\" FROM t",
       "SELECT \"k0\" AS \"a\", \"k1\" AS \"b\" FROM partials ORDER BY \"o0\""},
      {"limited projection orders partials by their own columns", "SELECT a, b AS c FROM t ORDER BY c DESC, d LIMIT 3",
       "projection", "SELECT a AS \"k0\", b AS \"k1\", d AS \"o0\" FROM t ORDER BY \"k1\" DESC, \"o0\" LIMIT 3",
       "SELECT \"k0\" AS \"a\", \"k1\" AS \"c\" FROM partials ORDER BY \"k1\" DESC, \"o0\" LIMIT 3", true},
      {"projection by position", "SELECT a, b FROM t ORDER BY 2 LIMIT 4", "projection",
       "SELECT a AS \"k0\", b AS \"k1\" FROM t ORDER BY 2 LIMIT 4",
       "SELECT \"k0\" AS \"a\", \"k1\" AS \"b\" FROM partials ORDER BY 2 LIMIT 4", true},
      {"projection with OFFSET", "SELECT a FROM t ORDER BY a LIMIT 2 OFFSET 1", "projection",
       "SELECT a AS \"k0\" FROM t", "SELECT \"k0\" AS \"a\" FROM partials ORDER BY \"k0\" LIMIT 2 OFFSET 1"},
      {"GROUP BY without aggregates", "SELECT a FROM t GROUP BY a", "projection",
       "SELECT a AS \"k0\" FROM t GROUP BY \"k0\"", "SELECT \"k0\" AS \"a\" FROM partials GROUP BY \"k0\"", false,
       {"\"k0\""}, {"a"}},
      {"distinct", "SELECT DISTINCT a FROM t", "distinct", "SELECT DISTINCT a AS \"k0\" FROM t",
       "SELECT DISTINCT \"k0\" AS \"a\" FROM partials"},
      {"count distinct", "SELECT count(DISTINCT u) FROM t", "count-distinct", "SELECT DISTINCT u AS \"d0\" FROM t",
       "SELECT count(DISTINCT \"d0\") AS \"count(DISTINCT u)\" FROM partials", false, {}, {}, {"u"}},
      {"count distinct per key", "SELECT k, count(DISTINCT u) AS n FROM t WHERE v > 0 GROUP BY k ORDER BY n DESC",
       "count-distinct", "SELECT DISTINCT k AS \"k0\", u AS \"d0\" FROM t WHERE v > 0",
       "SELECT \"k0\" AS \"k\", count(DISTINCT \"d0\") AS \"n\" FROM partials GROUP BY \"k0\" ORDER BY \"n\" DESC",
       false, {"\"k0\""}, {"k"}, {"u"}},
      {"GROUP BY 1", "SELECT lower(s), sum(v) FROM t GROUP BY 1", "aggregate",
       "SELECT lower(s) AS \"k0\", sum(v) AS \"a0\" FROM t GROUP BY \"k0\"",
       "SELECT \"k0\" AS \"lower(s)\", sum(\"a0\") AS \"sum(v)\" FROM partials GROUP BY \"k0\"", false, {"\"k0\""},
       {"lower(s)"}},
      {"GROUP BY 0 is taken as written", "SELECT sum(v) FROM t GROUP BY 0", "aggregate",
       "SELECT 0 AS \"g0\", sum(v) AS \"a0\" FROM t GROUP BY \"g0\"",
       "SELECT sum(\"a0\") AS \"sum(v)\" FROM partials GROUP BY \"g0\"", false, {"\"g0\""}, {"0"}},
      {"GROUP BY beyond the list", "SELECT sum(v), count(*) FROM t GROUP BY 3", "aggregate",
       "SELECT 3 AS \"g0\", sum(v) AS \"a0\", count(*) AS \"a1\" FROM t GROUP BY \"g0\"",
       "SELECT sum(\"a0\") AS \"sum(v)\", CAST(sum(\"a1\") AS BIGINT) AS \"count(*)\" FROM partials GROUP BY \"g0\"",
       false, {"\"g0\""}, {"3"}},
      {"hidden group key after items", "SELECT k, max(v) m FROM t GROUP BY k, j", "aggregate",
       "SELECT k AS \"k0\", j AS \"g1\", max(v) AS \"a0\" FROM t GROUP BY \"k0\", \"g1\"",
       "SELECT \"k0\" AS \"k\", max(\"a0\") AS \"m\" FROM partials GROUP BY \"k0\", \"g1\"", false,
       {"\"k0\"", "\"g1\""}, {"k", "j"}},
      {"HAVING names keys by alias and expression",
       "SELECT region AS r, sum(v) FROM t GROUP BY region HAVING region <> 'region' AND r <> \"r\" AND sum(v) > 1",
       "aggregate", "SELECT region AS \"k0\", sum(v) AS \"a0\" FROM t GROUP BY \"k0\"",
       "SELECT \"k0\" AS \"r\", sum(\"a0\") AS \"sum(v)\" FROM partials GROUP BY \"k0\" HAVING \"k0\" <> 'region' "
       "AND \"k0\" <> \"r\" AND sum(\"a0\") > 1",
       false, {"\"k0\""}, {"region"}},
      {"groups ceiling", "SELECT k, sum(v) FROM t GROUP BY k", "aggregate",
       "SELECT k AS \"k0\", sum(v) AS \"a0\" FROM t GROUP BY \"k0\" LIMIT 1000",
       "SELECT \"k0\" AS \"k\", sum(\"a0\") AS \"sum(v)\" FROM partials GROUP BY \"k0\" LIMIT 1000", false,
       {"\"k0\""}, {"k"}, {}, " 1000 ", 1000},
      {"no ceiling with ORDER BY", "SELECT k, sum(v) FROM t GROUP BY k ORDER BY k", "aggregate",
       "SELECT k AS \"k0\", sum(v) AS \"a0\" FROM t GROUP BY \"k0\"",
       "SELECT \"k0\" AS \"k\", sum(\"a0\") AS \"sum(v)\" FROM partials GROUP BY \"k0\" ORDER BY \"k0\"", false,
       {"\"k0\""}, {"k"}, {}, "1000"},
      {"no ceiling with LIMIT", "SELECT k, sum(v) FROM t GROUP BY k LIMIT 5", "aggregate",
       "SELECT k AS \"k0\", sum(v) AS \"a0\" FROM t GROUP BY \"k0\"",
       "SELECT \"k0\" AS \"k\", sum(\"a0\") AS \"sum(v)\" FROM partials GROUP BY \"k0\" LIMIT 5", false, {"\"k0\""},
       {"k"}, {}, "1000"},
      {"no ceiling without GROUP BY", "SELECT sum(v) FROM t", "aggregate", "SELECT sum(v) AS \"a0\" FROM t",
       "SELECT sum(\"a0\") AS \"sum(v)\" FROM partials", false, {}, {}, {}, "1000"},
      {"ceiling off when not a positive number", "SELECT k, sum(v) FROM t GROUP BY k", "aggregate",
       "SELECT k AS \"k0\", sum(v) AS \"a0\" FROM t GROUP BY \"k0\"",
       "SELECT \"k0\" AS \"k\", sum(\"a0\") AS \"sum(v)\" FROM partials GROUP BY \"k0\"", false, {"\"k0\""}, {"k"},
       {}, "-5"},
      {"nested aggregate", "SELECT k, n FROM (SELECT k, count(*) AS n FROM t GROUP BY k) x WHERE n > 5",
       "nested-aggregate", "SELECT k AS \"k0\", count(*) AS \"a0\" FROM t GROUP BY \"k0\"",
       "SELECT k, n FROM (SELECT \"k0\" AS \"k\", CAST(sum(\"a0\") AS BIGINT) AS \"n\" FROM partials GROUP BY "
       "\"k0\") x WHERE n > 5"},
      {"nested without alias or further clauses", "SELECT * FROM (SELECT DISTINCT k FROM t GROUP BY k)",
       "nested-distinct", "SELECT DISTINCT k AS \"k0\" FROM t GROUP BY \"k0\"",
       "SELECT * FROM (SELECT DISTINCT \"k0\" AS \"k\" FROM partials GROUP BY \"k0\")"},
      // DuckDB reads one statement here, and so does the planner.
      {"semicolon in a literal or a quoted name", "SELECT \"x;y\" FROM t WHERE s = 'a;b'", "projection",
       "SELECT \"x;y\" AS \"k0\" FROM t WHERE s = 'a;b'", "SELECT \"k0\" AS \"x;y\" FROM partials"},
      {"bool_and splits", "SELECT bool_and(b) FROM t", "aggregate", "SELECT bool_and(b) AS \"a0\" FROM t",
       "SELECT bool_and(\"a0\") AS \"bool_and(b)\" FROM partials"},
      {"a key beside an aggregate in one item", "SELECT k || ':' || count(*) AS c FROM t GROUP BY k", "aggregate",
       "SELECT k AS \"g0\", count(*) AS \"a0\" FROM t GROUP BY \"g0\"",
       "SELECT \"g0\" || ':' || CAST(sum(\"a0\") AS BIGINT) AS \"c\" FROM partials GROUP BY \"g0\"", false,
       {"\"g0\""}, {"k"}},
      {"GROUP BY ALL", "SELECT k, sum(v) FROM t GROUP BY ALL", "aggregate",
       "SELECT k AS \"k0\", sum(v) AS \"a0\" FROM t GROUP BY \"k0\"",
       "SELECT \"k0\" AS \"k\", sum(\"a0\") AS \"sum(v)\" FROM partials GROUP BY \"k0\"", false, {"\"k0\""}, {"k"}},
      {"null ordering travels", "SELECT k, sum(v) AS s FROM t GROUP BY k ORDER BY s DESC NULLS FIRST, k nulls last",
       "aggregate", "SELECT k AS \"k0\", sum(v) AS \"a0\" FROM t GROUP BY \"k0\"",
       "SELECT \"k0\" AS \"k\", sum(\"a0\") AS \"s\" FROM partials GROUP BY \"k0\" ORDER BY \"s\" DESC NULLS FIRST, "
       "\"k0\" nulls last",
       false, {"\"k0\""}, {"k"}},
      {"ORDER BY ALL", "SELECT a, b FROM t ORDER BY ALL DESC LIMIT 3", "projection",
       "SELECT a AS \"k0\", b AS \"k1\" FROM t ORDER BY 1 DESC, 2 DESC LIMIT 3",
       "SELECT \"k0\" AS \"a\", \"k1\" AS \"b\" FROM partials ORDER BY 1 DESC, 2 DESC LIMIT 3", true},
      {"comments", "SELECT a -- the key, \"not\" a quote\n, /* one /* nested */ */ b FROM t -- trailing comment",
       "projection", "SELECT a AS \"k0\", b AS \"k1\" FROM t", "SELECT \"k0\" AS \"a\", \"k1\" AS \"b\" FROM partials"},
      {"broadcast join", "SELECT r.name, sum(t.v) AS s FROM t JOIN r ON t.rid = r.id GROUP BY r.name", "aggregate",
       "SELECT r.name AS \"k0\", sum(t.v) AS \"a0\" FROM t JOIN r ON t.rid = r.id GROUP BY \"k0\"",
       "SELECT \"k0\" AS \"name\", sum(\"a0\") AS \"s\" FROM partials GROUP BY \"k0\"", false, {"\"k0\""},
       {"r.name"}},
  };
  for (const auto& c : cases) {
    // Must stand before the call and live through it, since the planner reads the variable while
    // it plans.
    GroupsLimit env(c.groupsLimit);
    auto p = scatter::PlanQuery(c.query, tables());
    // The message, error() included, is evaluated only when the check fails, so a good plan is
    // never asked for its error.
    ASSERT_TRUE(p) << c.name << ": " << p.error().Message();
    EXPECT_EQ(p->Mode, c.mode) << c.name;
    EXPECT_EQ(p->Partial, c.partial) << c.name;
    EXPECT_EQ(p->Merge, c.merge) << c.name;
    EXPECT_EQ(p->Limited, c.limited) << c.name;
    EXPECT_EQ(p->MergeKeyCols, c.keys) << c.name;
    EXPECT_EQ(p->GroupKeys, c.groupKeys) << c.name;
    EXPECT_EQ(p->DistinctCols, c.distinctCols) << c.name;
    EXPECT_EQ(p->GroupsCap, c.groupsCap) << c.name;
  }
}

TEST(ScatterPlan, BroadcastAndWhere) {
  // The largest table stands second in FROM, so this also shows that the choice goes by size and
  // not by place.
  auto p = scatter::PlanQuery("SELECT * FROM r JOIN sales s ON s.rid = r.id JOIN t ON t.id = s.tid WHERE s.v > 1", tables());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->ScatterView, "sales");
  // Listed in the order of FROM, without the scatter table.
  EXPECT_EQ(p->BroadcastViews, (Strings{"r", "t"}));
  // The condition alone, without the word WHERE and with its alias kept.
  EXPECT_EQ(p->Where, "s.v > 1");
  // A subquery over another table is pushed as it is.
  p = scatter::PlanQuery("SELECT * FROM sales WHERE rid IN (SELECT id FROM r WHERE x > (SELECT max(y) FROM r))",
                         tables());
  ASSERT_TRUE(p) << p.error().Message();
  // r is not split, so the subquery gives the same result beside every member. The same shape over
  // the scatter table is refused in the next test.
  EXPECT_EQ(p->Partial, "SELECT * FROM sales WHERE rid IN (SELECT id FROM r WHERE x > (SELECT max(y) FROM r))");
}

TEST(ScatterPlan, Refusals) {
  // Shared by the two subquery cases. With v of 1, 3 on one node and 10, 20 on another, v > avg(v)
  // should keep 10 and 20, the mean being 8.5; by their own means of 2 and 15 the nodes would keep
  // 3 and 20.
  const std::string wherePush =
      "a subquery over \"t\" inside WHERE does not decompose — each node would evaluate it over its own shard and "
      "filter to a different set of rows. Run it as two statements: resolve the subquery first, then pass its result "
      "in as literals";
  // A projection may carry a hidden sort column, but under DISTINCT it would change which rows
  // count as equal, and in a grouped query it has no single value for a group.
  const std::string orderRule = "ORDER BY references something not in the select list — use --merge";
  // The partial of a count(DISTINCT) drops repeated rows, so a count(*) or sum beside it could no
  // longer be worked out from the partials.
  const std::string mix = "COUNT(DISTINCT …) cannot mix with other aggregates — split the query or use --merge";
  struct Case {
    const char* name;
    const char* query;
    std::string message;
  };
  // Some cases settle which of several refusals is given: the first item at fault wins, and a
  // fault inside ORDER BY is reported as itself, not under the select list rule. Table names match
  // without regard to case, as FROM T counts as t. The FROM text in the derived aggregate's
  // message is cut after 40 bytes, so it stops in the middle of the GROUP BY.
  const Case cases[] = {
      {"two statements", "SELECT * FROM t; SELECT * FROM r", "multiple statements"},
      {"not a SELECT", "DELETE FROM t", "only SELECT queries scatter"},
      {"SELECT without white space", "SELECT*FROM t", "only SELECT queries scatter"},
      {"window", "SELECT a, row_number() OVER (ORDER BY a) FROM t", "window functions do not decompose"},
      {"window with a space", "SELECT sum(a) over  (PARTITION BY b) FROM t", "window functions do not decompose"},
      {"union", "SELECT a FROM t UNION ALL SELECT a FROM r", "UNION/INTERSECT/EXCEPT do not scatter"},
      {"no FROM", "SELECT 1", "no FROM clause"},
      {"WHERE before FROM", "SELECT a WHERE b FROM t", "no FROM clause"},
      {"unknown table", "SELECT * FROM nope", "unknown table \"nope\" (known: t, r, sales)"},
      {"right join", "SELECT * FROM t RIGHT  JOIN r ON t.a = r.a",
       "RIGHT JOIN does not scatter — only INNER/LEFT joins onto the scatter table"},
      {"self-join", "SELECT a.x, b.y FROM t a JOIN t b ON a.id = b.pid",
       "a self-join of \"t\" does not scatter — each node would pair only the rows of its own members"},
      {"aggregating subquery over the scatter table", "SELECT * FROM t WHERE v > (SELECT avg(v) FROM t)", wherePush},
      {"row-wise subquery over the scatter table", "SELECT * FROM t WHERE k IN (SELECT k FROM T WHERE v > 3)",
       wherePush},
      {"star with GROUP BY", "SELECT * FROM t GROUP BY a", "SELECT * with GROUP BY/HAVING — name the columns"},
      {"star with HAVING", "SELECT * FROM t HAVING count(*) > 1", "SELECT * with GROUP BY/HAVING — name the columns"},
      {"median", "SELECT k, median(x) FROM t GROUP BY k", "MEDIAN() does not decompose — it would return one row per node"},
      {"first non-decomposable item wins", "SELECT string_agg(s, ','), Mode (x) FROM t",
       "STRING_AGG() does not decompose — it would return one row per node"},
      {"sum distinct", "SELECT sum(DISTINCT v) FROM t", "SUM(DISTINCT …) does not decompose"},
      {"count distinct with FILTER", "SELECT count(DISTINCT v) FILTER (WHERE v > 0) FROM t",
       "COUNT(DISTINCT … ) FILTER does not decompose — use --merge"},
      {"nested aggregate", "SELECT sum(count(x)) FROM t", "nested aggregate in sum(count(x))"},
      {"not in GROUP BY", "SELECT a, sum(b) FROM t", "non-aggregate \"a\" is not in GROUP BY"},
      {"GROUP BY 0 is no position", "SELECT s, sum(v) FROM t GROUP BY 0", "non-aggregate \"s\" is not in GROUP BY"},
      {"a qualified median", "SELECT t.median(x) FROM t",
       "MEDIAN() does not decompose — it would return one row per node"},
      {"median in HAVING", "SELECT k, count(*) FROM t GROUP BY k HAVING median(v) > 1",
       "MEDIAN() does not decompose — it would return one row per node"},
      {"arg_max in ORDER BY", "SELECT k, count(*) FROM t GROUP BY k ORDER BY arg_max(v, w)",
       "ARG_MAX() does not decompose — it would return one row per node"},
      {"max of the top three", "SELECT max(v, 3) FROM t", "MAX(…, …) does not decompose"},
      {"ordered input", "SELECT sum(v ORDER BY w) FROM t", "SUM(… ORDER BY …) does not decompose"},
      {"rollup", "SELECT k, sum(v) FROM t GROUP BY ROLLUP (k)",
       "GROUP BY ROLLUP, CUBE and GROUPING SETS do not scatter — run one query per grouping"},
      {"grouping sets", "SELECT k, sum(v) FROM t GROUP BY GROUPING SETS ((k), ())",
       "GROUP BY ROLLUP, CUBE and GROUPING SETS do not scatter — run one query per grouping"},
      {"a refusal in ORDER BY is its own", "SELECT k, sum(v) FROM t GROUP BY k ORDER BY sum(DISTINCT v)",
       "SUM(DISTINCT …) does not decompose"},
      {"count distinct beside count", "SELECT count(DISTINCT u), count(*) FROM t", mix},
      {"count distinct beside an aggregate in HAVING", "SELECT count(DISTINCT u) FROM t HAVING count(*) > 1", mix},
      {"count distinct in ORDER BY beside aggregates", "SELECT k, sum(v) FROM t GROUP BY k ORDER BY count(DISTINCT u)",
       mix},
      {"HAVING without aggregates or keys", "SELECT count(*) FROM t HAVING 1 = 1", "HAVING without aggregates or keys"},
      {"ORDER BY hidden column with DISTINCT", "SELECT DISTINCT a, b FROM t ORDER BY c", orderRule},
      {"ORDER BY hidden column with GROUP BY", "SELECT a, b FROM t GROUP BY a, b ORDER BY c", orderRule},
      {"ORDER BY hidden column with an aggregate", "SELECT a, count(*) FROM t GROUP BY a ORDER BY c", orderRule},
      {"outer aggregate over a derived aggregate", "SELECT max(n) FROM (SELECT k, count(*) AS n FROM t GROUP BY k) x",
       "cannot parse FROM \"(SELECT k, count(*) AS n FROM t GROUP BY\" (only a table, or a row-wise subquery over "
       "one, scatters)"},
      {"nested inner refusal", "SELECT * FROM (SELECT k, median(v) FROM t GROUP BY k) x",
       "subquery does not decompose: MEDIAN() does not decompose — it would return one row per node"},
  };
  for (const auto& c : cases) {
    auto p = scatter::PlanQuery(c.query, tables());
    ASSERT_FALSE(p) << c.name << ": planned " << p->Partial;
    // Whole messages are compared, dashes and ellipses included, so rewording one in the planner
    // means changing it here.
    EXPECT_EQ(p.error().Message(), c.message) << c.name;
  }
}

// The outer refusal puts its own words before the inner one; Unwrap must still reach the bare
// cause, equal to what the inner query gives when planned alone.
TEST(ScatterPlan, NestedRefusalKeepsItsCause) {
  auto inner = scatter::PlanQuery("SELECT k, median(v) FROM t GROUP BY k", tables());
  auto outer = scatter::PlanQuery("SELECT * FROM (SELECT k, median(v) FROM t GROUP BY k) x", tables());
  // Both must be refusals before either error is read below.
  ASSERT_FALSE(inner);
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().Unwrap().Message(), inner.error().Message());
}

TEST(ScatterPlan, SplitAlias) {
  struct Case {
    const char* item;
    const char* expr;
    // Empty when the item has no alias. A quoted alias comes back without its quotes.
    const char* alias;
  };
  // A trailing name without AS is an alias only if the text before it is already a whole
  // expression. In a - b and a || "b" the last name is an operand, and NULL and END are keywords
  // that close the expression, whereas the flag after END is a name.
  const Case cases[] = {
      {"x AS y", "x", "y"},
      {"CAST(a AS INT) as \"n\"", "CAST(a AS INT)", "n"},
      {"count(*) n", "count(*)", "n"},
      {"a.b \"Total\"", "a.b", "Total"},
      {"sum(v) AS \"total sales\"", "sum(v)", "total sales"},
      {"x IS NULL", "x IS NULL", ""},
      {"CASE WHEN a THEN 1 END flag", "CASE WHEN a THEN 1 END", "flag"},
      {"CASE WHEN a THEN 1 END", "CASE WHEN a THEN 1 END", ""},
      {"a - b", "a - b", ""},
      {"price * qty", "price * qty", ""},
      {"a AND b", "a AND b", ""},
      {"a || \"b\"", "a || \"b\"", ""},
      {"lower(s)", "lower(s)", ""},
      {"x", "x", ""},
  };
  for (const auto& c : cases) {
    const auto [expr, alias] = scatter::splitAlias(c.item);
    EXPECT_EQ(expr, c.expr) << c.item;
    EXPECT_EQ(alias, c.alias) << c.item;
  }
}

// The value must not be cached: each turn sets another one and expects the next call to see it.
TEST(ScatterPlan, GroupsCapIsReadAtEachCall) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // Blanks around the number are allowed. Anything but a plain positive number means no ceiling,
  // including 1e3 and the last value, which is beyond the int64_t maximum of 9223372036854775807.
  const Case cases[] = {{"250", 250}, {" 7\t", 7}, {"0", 0}, {"-3", 0}, {"1e3", 0}, {"", 0}, {"99999999999999999999", 0}};
  for (const auto& c : cases) {
    GroupsLimit env(c.value);
    EXPECT_EQ(scatter::groupsCap(), c.want) << c.value;
  }
  // The last GroupsLimit has gone out of scope, so this covers the variable not being set at all.
  EXPECT_EQ(scatter::groupsCap(), 0);
}

// planCustom finds the scatter and broadcast tables but does not split the query. It therefore
// accepts a median, which PlanQuery refuses, and leaves both texts empty.
TEST(ScatterPlan, CustomMerge) {
  auto p = scatter::planCustom(" SELECT r.name, median(t.v) FROM t JOIN r ON t.rid = r.id GROUP BY 1;; ", tables());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Mode, "custom");
  EXPECT_EQ(p->ScatterView, "t");
  EXPECT_EQ(p->BroadcastViews, Strings{"r"});
  EXPECT_EQ(p->Partial, "");
  EXPECT_EQ(p->Merge, "");
  // A query without FROM or with an unknown table is still refused, as no scatter table can be
  // found.
  EXPECT_FALSE(scatter::planCustom("SELECT 1", tables()));
  EXPECT_FALSE(scatter::planCustom("SELECT * FROM nope", tables()));
}

// Long, deep or broken texts must end in a plan or a refusal, not in a crash or a hang. Which of
// the two is left open, except for the first text.
TEST(ScatterPlan, HostileText) {
  std::string wide = "SELECT ", order = " ORDER BY ";
  for (int i = 0; i < 1000; ++i) {
    // Gives c0 to c999 in the select list and c999 down to c0 in the sort, so each sort term has
    // to be looked up among a thousand items.
    wide += (i ? ", c" : "c") + std::to_string(i);
    order += (i ? ", c" : "c") + std::to_string(999 - i);
  }
  std::string nested = "SELECT * FROM t";
  // Each turn wraps the text so far, giving a hundred levels of subquery and testing how deep the
  // planner can recurse.
  for (int i = 0; i < 100; ++i) nested = "SELECT * FROM (" + nested + " GROUP BY k) x" + std::to_string(i);
  // The second text reuses the column list as its GROUP BY; substr(7) cuts off the leading "SELECT
  // ". The third and last leave a quote open before a long run, and the last also holds bytes that
  // are not valid UTF-8.
  const std::string texts[] = {
      wide + " FROM t" + order + " LIMIT 3",
      wide + ", count(DISTINCT u) FROM t GROUP BY " + wide.substr(7),
      "SELECT a FROM t HAVING \"" + std::string(100000, 'x') + " " + std::string(100000, ')'),
      nested,
      "SELECT " + std::string(1 << 20, '(') + " FROM t",
      std::string("SELECT a FROM t WHERE \xff\xfe = '") + std::string(50000, ';'),
  };
  for (const std::string& q : texts) {
    auto p = scatter::PlanQuery(q, tables());
    // Either outcome must say something: a plan has a partial, a refusal has a message.
    if (p) EXPECT_FALSE(p->Partial.empty());
    else EXPECT_FALSE(p.error().Message().empty());
  }
  auto p = scatter::PlanQuery(texts[0], tables());
  ASSERT_TRUE(p) << p.error().Message();
  // The last sort term is c0, from 999 - 999, and c0 is the first select item, hence "k0". The
  // LIMIT behind it shows that the whole list was carried over and the limit pushed down.
  EXPECT_TRUE(p->Partial.ends_with("\"k0\" LIMIT 3")) << p->Partial.substr(p->Partial.size() - 40);
}

// The planner's hand-written token scanner beside the pattern it stands in
// for: every token of each text, in turn from each found token's end, must
// start and end where the pattern's match does.
std::vector<std::pair<size_t, size_t>> patternTokens(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  re2::StringPiece m;
  // The whole text goes in with a start position instead of a shortened copy, so the match points
  // into text and its offset is counted from the beginning, as the scanner's is.
  for (size_t pos = 0; pos < text.size() &&
                       quorl::lake::Patterns().identTokRe.Match(re2::StringPiece(text.data(), text.size()), pos,
                                                                text.size(), RE2::UNANCHORED, &m, 1);) {
    out.emplace_back(size_t(m.data() - text.data()), m.size());
    // Moves on by at least one byte, since an empty match would otherwise be found at the same
    // place forever.
    pos = out.back().first + std::max<size_t>(m.size(), 1);
  }
  return out;
}

std::vector<std::pair<size_t, size_t>> scannedTokens(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t pos = 0; pos < text.size();) {
    const scatter::TokenAt t = scatter::nextASCIIToken(text, pos);
    // A size of 0 says that no token is left; stopping here also keeps pos from standing still.
    if (t.size == 0) break;
    out.emplace_back(t.start, t.size);
    pos = t.start + t.size;
  }
  return out;
}

TEST(ScatterTokens, TheScannerFindsTheTokensThePatternFinds) {
  // No expected tokens are written out: the pattern's answer is the expected one, so a change to
  // the pattern changes what the scanner must do.
  const char* const cases[] = {
      "",
      "a",
      "sum(qty) + count(*)",
      "2x + x2 + _a1 + 1_b",           // a word must not follow a word byte
      "\"k0\" + 'it''s' + \"a\"\"b\"",  // quoted runs, doubled quotes as two runs
      "\"unclosed + region",            // an unclosed quote is passed over
      "'unclosed \"inner\" region",
      "a.b . c\t\nd\r_",
      "x''y\"\"z",
      "avg(\"price\") FILTER (WHERE \"q\" > 2)",
  };
  for (const char* c : cases) EXPECT_EQ(scannedTokens(c), patternTokens(c)) << c;
  // Generated texts over the bytes that decide a token's bounds.
  uint32_t seed = 20261225;
  // Lets a failure be replayed, or other texts be tried, without a rebuild. An unset or empty
  // variable keeps the fixed seed.
  if (const char* s = std::getenv("SCATTER_TOKENS_SEED"); s && *s) seed = uint32_t(std::strtoul(s, nullptr, 10));
  // The C++ standard fixes this generator's sequence. Taking remainders instead of a library
  // distribution, whose results may differ between libraries, gives the same texts for a seed
  // everywhere.
  std::mt19937 gen(seed);
  const std::string alphabet = "aZ_09 .\"'(),*+-\t\n";
  for (int n = 0; n < 20000; ++n) {
    // Lengths run from 0 to 23, so empty texts occur too, and short ones often end inside a quote
    // or a word.
    std::string text(gen() % 24, ' ');
    for (char& ch : text) ch = alphabet[gen() % alphabet.size()];
    // Stops at the first difference and prints the seed and the text, which is enough to repeat
    // it.
    ASSERT_EQ(scannedTokens(text), patternTokens(text)) << "seed " << seed << ", text [" << text << "]";
  }
}

// Keys are put in place of the names a merge reads whatever the text's
// bytes: a name beside text past ASCII is replaced as one in plain text is.
TEST(ScatterTokens, KeysReplaceNamesBesideTextPastASCII) {
  // The second label ends in a two-byte UTF-8 character, so an offset counted in characters would
  // be one short for everything after it.
  for (const char* label : {"plain", "caf\xc3\xa9"}) {
    const std::string q = std::string("SELECT region || '") + label +
                          "' || count(*) AS tag FROM sales GROUP BY region";
    auto p = scatter::PlanQuery(q, tables());
    ASSERT_TRUE(p) << p.error().Message();
    // region shares its item with an aggregate, so it becomes the hidden key "g0" and is replaced
    // inside the expression. The literal between the two must come through byte for byte.
    EXPECT_EQ(p->Merge, std::string("SELECT \"g0\" || '") + label +
                            "' || CAST(sum(\"a0\") AS BIGINT) AS \"tag\" FROM partials GROUP BY \"g0\"")
        << label;
  }
}
