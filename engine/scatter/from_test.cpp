// Clause finding and FROM planning, case by case.
#include <gtest/gtest.h>

#include "engine/scatter/scatter.h"

namespace scatter = quorl::scatter;

namespace {

// Sets the view, name and size and nothing else; the rest of TableInfo, Schema included, keeps its
// defaults, so the plans in these tests must come out of names and byte counts alone.
scatter::TableInfo table(std::string view, std::string name, int64_t bytes) {
  scatter::TableInfo t;
  t.View = std::move(view);
  t.Name = std::move(name);
  t.Bytes = bytes;
  return t;
}

}  // namespace

// Each row checks the full list of clauses found and the text cut for one of them, so a keyword
// wrongly picked up from a string or a subquery fails the row even when the cut text is right.
TEST(ScatterClauses, FindAndCut) {
  struct Case {
    const char* name;
    const char* sql;
    // Expected in the order they stand in the text, in lower case. GROUP BY written with two
    // spaces or a line break is expected to be missing here, and its words then stay in the from
    // text, as in "t group  by a".
    std::vector<std::string> keywords;
    const char* clause;  // the keyword whose text is checked
    // Empty both for a clause that is absent and for a keyword that ends the text; the keyword
    // list is what tells the two apart.
    const char* text;
  };
  const Case cases[] = {
      {"two spaces in GROUP BY", "select a from t group  by a", {"from"}, "from", "t group  by a"},
      {"GROUP and BY on two lines", "select a from t group\nby a", {"from"}, "from", "t group\nby a"},
      {"quoted from", "select a from t where b = 'x from y'", {"from", "where"}, "where", "b = 'x from y'"},
      {"from in a subquery", "select a from (select b from u) s where c", {"from", "where"}, "from",
       "(select b from u) s"},
      {"keyword ends the text", "select a from t order by", {"from", "order by"}, "order by", ""},
      {"absent clause", "select a from t", {"from"}, "where", ""},
      {"upper case, line breaks", "SELECT a\nFROM\tt\nWHERE x\nLIMIT 3", {"from", "where", "limit"}, "where", "x"},
      {"limit after the from text", "select a from t limit 1", {"from", "limit"}, "from", "t"},
  };
  for (const auto& c : cases) {
    const auto found = scatter::findClauses(c.sql);
    std::vector<std::string> kws;
    for (const auto& f : found) kws.push_back(f.keyword);
    EXPECT_EQ(kws, c.keywords) << c.name;
    EXPECT_EQ(scatter::clauseText(c.sql, found, c.clause), c.text) << c.name;
  }
}

TEST(ScatterClauses, SplitAndNames) {
  // Commas inside parentheses or quotes do not cut. The four that do leave five pieces, and the
  // blank one before "d" is dropped, so four trimmed parts remain.
  EXPECT_EQ(scatter::topSplit("a, f(b, c), 'x,y', , d", ','),
            (std::vector<std::string>{"a", "f(b, c)", "'x,y'", "d"}));
  EXPECT_EQ(scatter::topSplit("\"a,b\", c", ','), (std::vector<std::string>{"\"a,b\"", "c"}));
  // Blank text gives no parts at all, not one empty part.
  EXPECT_EQ(scatter::topSplit("  ", ','), std::vector<std::string>{});
  // Runs of white space shrink to one space and the ends are trimmed, but a single space is kept
  // even next to a parenthesis: "Sum( X )" becomes "sum( x )", not "sum(x)".
  EXPECT_EQ(scatter::norm("  Sum( X )\n\t+  1 "), "sum( x ) + 1");
  EXPECT_EQ(scatter::unquoted(" \"Region\"  R "), "region r");
}

TEST(ScatterFrom, Plans) {
  // The sizes steer the cases: "sales" and "twin" tie at 500, and "events_collection" outweighs
  // the others at 1000. "Region" has a capital so that a quoted, mixed-case view is covered, and
  // the collection's Name differs from its View so that the bare "events" has to be resolved.
  const std::vector<scatter::TableInfo> tables = {
      table("sales", "sales.table", 500),
      table("Region", "Region.table", 10),
      table("stores", "stores.table", 20),
      table("orders", "orders.table", 300),
      table("events_collection", "events.collection", 1000),
      table("twin", "twin.table", 500),
  };
  struct Case {
    const char* name;
    const char* from;
    // The reference with the most bytes, wherever it stands in the joins; an empty string marks a
    // row that must be refused.
    const char* scatterView;
    // Views as the table list spells them, in order of first reference and each once: "stores a"
    // joined with "STORES b" gives a single "stores".
    std::vector<std::string> broadcast;
    // The input byte for byte, line breaks and case included, except where a reference would not
    // reach its view as written: "archive.sales.orders o" becomes "\"orders\" o", and the alias
    // stays.
    const char* rewritten;
  };
  // In the tie, "twin" wins because the FROM text names it first, although "sales" comes first in
  // the table list.
  const Case cases[] = {
      {"one table", "orders", "orders", {}, "orders"},
      {"alias with AS", "orders AS o", "orders", {}, "orders AS o"},
      {"three tables, largest scatters",
       "sales s JOIN \"Region\" r ON s.rid = r.id LEFT OUTER JOIN stores st ON st.id = s.sid", "sales",
       {"Region", "stores"}, "sales s JOIN \"Region\" r ON s.rid = r.id LEFT OUTER JOIN stores st ON st.id = s.sid"},
      {"scatter table joined later", "stores st INNER JOIN sales s ON st.id = s.sid", "sales", {"stores"},
       "stores st INNER JOIN sales s ON st.id = s.sid"},
      {"tie goes to the earlier reference", "twin JOIN sales ON twin.id = sales.id", "twin", {"sales"},
       "twin JOIN sales ON twin.id = sales.id"},
      {"condition over lines", "sales s left join stores st on\n st.id = s.sid\n and st.x > 0", "sales", {"stores"},
       "sales s left join stores st on\n st.id = s.sid\n and st.x > 0"},
      {"a broadcast table named twice counts once", "orders o JOIN stores a ON a.id = o.sid JOIN main.stores b ON "
       "b.id = o.tid", "orders", {"stores"}, "orders o JOIN stores a ON a.id = o.sid JOIN main.stores b ON b.id = o.tid"},
      {"quorl qualifier stays", "quorl.orders", "orders", {}, "quorl.orders"},
      {"foreign qualifier flattened", "archive.sales.orders o", "orders", {}, "\"orders\" o"},
      {"spaced qualifier flattened", "archive . orders", "orders", {}, "\"orders\""},
      {"collection by its bare name", "events e JOIN orders o ON e.id = o.id", "events_collection", {"orders"},
       "\"events_collection\" e JOIN orders o ON e.id = o.id"},
      {"collection by its view", "events_collection", "events_collection", {}, "events_collection"},
      {"a broadcast table spelled twice takes one role", "sales s JOIN stores a ON a.id = s.sid JOIN STORES b ON "
       "b.id = s.tid", "sales", {"stores"}, "sales s JOIN stores a ON a.id = s.sid JOIN STORES b ON b.id = s.tid"},
      {"the scatter table spelled twice", "events e JOIN EVENTS_collection f ON e.id = f.id", "", {}, ""},
      {"case of the view", "ORDERS", "orders", {}, "ORDERS"},
      {"row-wise derived table", "(SELECT * FROM orders WHERE amount > 0) o", "orders", {},
       "(SELECT * FROM orders WHERE amount > 0) o"},
      {"derived table with a join inside", "( select o.id from orders o join stores s on s.id = o.sid ) AS x",
       "orders", {"stores"}, "( select o.id from orders o join stores s on s.id = o.sid ) AS x"},
      {"derived table, no alias", "(SELECT a FROM orders)", "orders", {}, "(SELECT a FROM orders)"},
      {"derived table joined", "(SELECT * FROM orders) o JOIN stores s ON s.id = o.sid", "orders", {"stores"},
       "(SELECT * FROM orders) o JOIN stores s ON s.id = o.sid"},
  };
  for (const auto& c : cases) {
    auto got = scatter::planFrom(c.from, tables);
    if (!*c.scatterView) {
      ASSERT_FALSE(got) << c.name;
      // The message is fixed here and names one table, so another refused row with a different
      // message belongs in the Refusals test.
      EXPECT_EQ(got.error().Message(),
                "a self-join of \"events_collection\" does not scatter — each node would pair only the rows of its "
                "own members")
          << c.name;
      continue;
    }
    // Has to be an ASSERT, as the checks below read through the result. The streamed text is
    // evaluated only on failure, so error() is not called on a good plan.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->ScatterView, c.scatterView) << c.name;
    EXPECT_EQ(got->BroadcastViews, c.broadcast) << c.name;
    EXPECT_EQ(got->From, c.rewritten) << c.name;
  }
}

TEST(ScatterFrom, Refusals) {
  const std::vector<scatter::TableInfo> tables = {
      table("sales", "sales.table", 500),
      table("stores", "stores.table", 20),
      table("orders", "orders.table", 300),
  };
  // Forty wraps around a known table. One wrap is accepted in the Plans test, so the depth is what
  // gets this text refused.
  const std::string deep = [] {
    std::string s = "orders";
    for (int i = 0; i < 40; ++i) s = "(SELECT * FROM " + s + ")";
    return s;
  }();
  struct Case {
    const char* name;
    // A std::string, unlike in the Plans test, because the nested text is built at run time.
    std::string from;
    // The whole message, compared exactly. Quoted input is cut at 40 bytes, which is why some rows
    // stop mid-word, as in "OVER (ORDER BY x) F". The join message ends in "…" even when nothing
    // was cut.
    const char* want;
  };
  const Case cases[] = {
      {"comma join", "sales, stores",
       "cannot parse FROM \"sales, stores\" (only a table, or a row-wise subquery over one, scatters)"},
      {"join with USING", "sales JOIN stores USING (id)", "cannot parse join \"stores USING (id)\"…"},
      {"join without a condition", "sales JOIN stores", "cannot parse join \"stores\"…"},
      {"derived table in a join", "sales JOIN (SELECT * FROM stores) s ON s.id = sales.id",
       "cannot parse join \"(SELECT * FROM stores) s ON s.id = sales\"…"},
      {"right join", "sales s RIGHT JOIN stores st ON st.id = s.id",
       "RIGHT JOIN does not scatter — only INNER/LEFT joins onto the scatter table"},
      {"full outer join over lines", "sales s full\n  outer   join stores st ON st.id = s.id",
       "FULL OUTER JOIN does not scatter — only INNER/LEFT joins onto the scatter table"},
      {"cross join", "sales CROSS JOIN stores",
       "CROSS JOIN does not scatter — only INNER/LEFT joins onto the scatter table"},
      {"distinct derived table", "(SELECT DISTINCT x FROM orders) o",
       "cannot parse FROM \"(SELECT DISTINCT x FROM orders) o\" (only a table, or a row-wise subquery over one, "
       "scatters)"},
      {"grouped derived table", "(SELECT x FROM orders GROUP BY x) o",
       "cannot parse FROM \"(SELECT x FROM orders GROUP BY x) o\" (only a table, or a row-wise subquery over one, "
       "scatters)"},
      {"aggregating derived table", "(SELECT count(*) AS n FROM orders) o",
       "cannot parse FROM \"(SELECT count(*) AS n FROM orders) o\" (only a table, or a row-wise subquery over one, "
       "scatters)"},
      {"non-decomposable aggregate in a derived table", "(SELECT median(x) FROM orders) o",
       "cannot parse FROM \"(SELECT median(x) FROM orders) o\" (only a table, or a row-wise subquery over one, "
       "scatters)"},
      {"window in a derived table", "(SELECT row_number() OVER (ORDER BY x) FROM orders) o",
       "cannot parse FROM \"(SELECT row_number() OVER (ORDER BY x) F\" (only a table, or a row-wise subquery over "
       "one, scatters)"},
      {"union in a derived table", "(SELECT x FROM orders UNION ALL SELECT x FROM sales) u",
       "cannot parse FROM \"(SELECT x FROM orders UNION ALL SELECT x\" (only a table, or a row-wise subquery over "
       "one, scatters)"},
      {"derived table without FROM", "(SELECT 1) o",
       "cannot parse FROM \"(SELECT 1) o\" (only a table, or a row-wise subquery over one, scatters)"},
      {"too deeply nested", deep,
       "cannot parse FROM \"(SELECT * FROM (SELECT * FROM (SELECT * \" (only a table, or a row-wise subquery over "
       "one, scatters)"},
      {"unknown table", "sales JOIN nowhere n ON n.id = sales.id",
       "unknown table \"nowhere\" (known: sales, stores, orders)"},
      {"empty", "", "cannot parse FROM \"\" (only a table, or a row-wise subquery over one, scatters)"},
      {"self-join through the main qualifier", "orders o JOIN main.orders m ON o.id = m.id",
       "a self-join of \"orders\" does not scatter — each node would pair only the rows of its own members"},
      {"self-join through a derived table", "(SELECT * FROM sales WHERE x > 0) a JOIN sales b ON a.id = b.pid",
       "a self-join of \"sales\" does not scatter — each node would pair only the rows of its own members"},
  };
  for (const auto& c : cases) {
    auto got = scatter::planFrom(c.from, tables);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST(ScatterFrom, RefsAndFlattening) {
  auto refs = scatter::parseFrom("main.orders a JOIN \"Main\".\"Stores\" s ON 1=1 LEFT JOIN orders b ON 1=1");
  ASSERT_TRUE(refs) << refs.error().Message();
  // Three references but two entries: "orders b" repeats main.orders and is folded into it. The
  // main qualifier and the quotes go, while the case of "Stores" stays.
  EXPECT_EQ(refs->refs, (std::vector<std::string>{"orders", "Stores"}));
  // Runs parallel to refs and keeps the first spelling seen, so "orders" is paired with
  // "main.orders".
  EXPECT_EQ(refs->raw, (std::vector<std::string>{"main.orders", "\"Main\".\"Stores\""}));

  struct Case {
    const char* raw;
    const char* view;
    bool want;
  };
  // A lone main or quorl qualifier, quoted or not and in either case, needs no flattening.
  // "db.main.orders" does, since more stands before main, and "x" does not because it names
  // another table.
  const Case cases[] = {
      {"orders", "orders", false},         {"Orders", "orders", false},       {"main.orders", "orders", false},
      {"\"QUORL\".orders", "orders", false}, {"archive.orders", "orders", true}, {"db.main.orders", "orders", true},
      {"x", "orders", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scatter::needsFlattening(c.raw, c.view), c.want) << c.raw;

  // What comes back is the inner FROM text alone, without the select list, the condition or the
  // alias.
  EXPECT_EQ(scatter::unwrapDerived("(select a from t where b) x"), "t");
  EXPECT_EQ(scatter::unwrapDerived("(select a from t) as \"x y\""), "t");
  EXPECT_EQ(scatter::unwrapDerived("(select a, (select max(b) from u) from t) x"), std::nullopt);
  // A limit holds for the whole result; run on each of three nodes, this one could let through 15
  // rows instead of 5.
  EXPECT_EQ(scatter::unwrapDerived("(select a from t limit 5) x"), std::nullopt);
  // A plain table gives nullopt too, so the result does not tell "not a derived table" from "one
  // that cannot be unwrapped".
  EXPECT_EQ(scatter::unwrapDerived("t"), std::nullopt);
}

// Bad input gives an answer or a refusal, never a crash.
TEST(ScatterFrom, HostileText) {
  const std::vector<scatter::TableInfo> tables = {table("t", "t.table", 1)};
  // A megabyte of balanced parentheses, 524288 deep: a scanner that recursed once per parenthesis
  // would risk running out of stack.
  const std::string nested = std::string(1 << 19, '(') + std::string(1 << 19, ')');
  const std::string derived = [] {
    std::string s = "t";
    // 2000 levels, fifty times the depth already refused in the Refusals test.
    for (int i = 0; i < 2000; ++i) s = "(select * from " + s + ")";
    return s;
  }();
  // Unclosed quotes of both kinds, a missing parenthesis, bytes that are not valid UTF-8 and
  // parentheses in the wrong order.
  for (const std::string& from : {std::string("t JOIN 'u ON"), std::string("(select * from t"),
                                  std::string("t \xff\xfe JOIN \xc3 ON x"), std::string(")))(((t"), nested, derived,
                                  std::string("\"t")}) {
    auto got = scatter::planFrom(from, tables);
    // EXPECT lets the two scanners below run on the same text even after a failure; their results
    // are dropped, since returning is all that is asked of them. The cut to 40 bytes keeps the
    // megabyte text out of the report.
    EXPECT_FALSE(got) << from.substr(0, 40);
    (void)scatter::findClauses(from);
    (void)scatter::topSplit(from, ',');
  }
}
