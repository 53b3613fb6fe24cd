// Aggregate decomposition: found calls, partial columns and merge texts.
#include <gtest/gtest.h>

#include "engine/scatter/scatter.h"

namespace scatter = quorl::scatter;

namespace {

using Strings = std::vector<std::string>;

}  // namespace

// Runs findAggCalls over each text and compares the calls it reports, in order of appearance.
// Names come back in lower case, arguments trimmed and filters as written. Offsets are bytes and
// half-open: in "sum(x) + Count( * )" the first call is 0 to 6 and the second starts at 9, is ten
// characters long and so ends at 19.
TEST(ScatterAgg, FindCalls) {
  struct Want {
    std::string fn, arg, filter;
    // With a filter clause, end lies past the clause, so that a replacement covers both. "sum(x)
    // FILTER (WHERE y > ')')" is 6 + 1 + 22 characters, which gives 29; the quoted parenthesis
    // does not close the clause. If the filter is never closed, the call ends at 6 and its filter
    // is empty.
    size_t start, end;
  };
  struct Case {
    const char* name;
    const char* text;
    std::vector<Want> want;
  };
  // A name counts only when it is a whole word outside quotes and a parenthesis follows, with or
  // without a space between. A qualifier is left out of the range, so "t.sum(x)" starts at 2.
  // Calls found before an unclosed one are still reported.
  const Case cases[] = {
      {"plain", "sum(x) + Count( * )", {{"sum", "x", "", 0, 6}, {"count", "*", "", 9, 19}}},
      {"space before the parenthesis", "avg (v)", {{"avg", "v", "", 0, 7}}},
      {"tail of a longer name", "my_sum(x) + sum2(y) + xmax(z)", {}},
      {"after a closing quote", "'a'sum(x) + \"t\"sum(y)", {}},
      {"qualified", "t.sum(x)", {{"sum", "x", "", 2, 8}}},
      {"inside a literal", "'sum(x)' || \"count(y)\"", {}},
      {"missing close ends the search", "min(a) + sum(x", {{"min", "a", "", 0, 6}}},
      {"filter clause", "sum(x) FILTER (WHERE y > ')') + 1", {{"sum", "x", "FILTER (WHERE y > ')')", 0, 29}}},
      {"filter in lower case over lines", "count(*)\n filter\n(where a)", {{"count", "*", "filter\n(where a)", 0, 26}}},
      {"unclosed filter", "sum(x) FILTER (WHERE y", {{"sum", "x", "", 0, 6}}},
      {"inner calls not reported", "sum(count(x))", {{"sum", "count(x)", "", 0, 13}}},
      {"quoted parenthesis in the argument", "max(')' || a)", {{"max", "')' || a", "", 0, 13}}},
      {"variance names", "stddev_pop(v), VAR_SAMP(w)", {{"stddev_pop", "v", "", 0, 13}, {"var_samp", "w", "", 15, 26}}},
      {"aggregates that split alike", "bool_and(b) + product(x)",
       {{"bool_and", "b", "", 0, 11}, {"product", "x", "", 14, 24}}},
      {"count_if is not count", "count_if(x > 1)", {{"count_if", "x > 1", "", 0, 15}}},
      {"aggregates that do not split are no calls", "median(x) + string_agg(s, ',')", {}},
  };
  for (const auto& c : cases) {
    const auto got = scatter::findAggCalls(c.text);
    // Fatal, because the loop below indexes c.want by the positions of got.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].fn, c.want[i].fn) << c.name;
      EXPECT_EQ(got[i].arg, c.want[i].arg) << c.name;
      EXPECT_EQ(got[i].filter, c.want[i].filter) << c.name;
      EXPECT_EQ(got[i].start, c.want[i].start) << c.name;
      EXPECT_EQ(got[i].end, c.want[i].end) << c.name;
    }
  }
}

// Each case feeds its expressions through one aggCtx and checks both halves of the split: the
// columns each partial computes, and the text that merges them. The comparison is on exact SQL
// text, so even a changed space in the generated text fails here.
TEST(ScatterAgg, Rewrite) {
  // Counts, means and M2 per partial, combined pairwise.
  const std::string R =
      "list_reduce(list({'n': \"a0_c\"::DOUBLE, 'm': \"a0_m\", 'q': \"a0_q\"}) FILTER (WHERE \"a0_c\" > 0), "
      "lambda __ql, __qr: {'n': struct_extract(__ql, 'n') + struct_extract(__qr, 'n'), "
      "'m': struct_extract(__ql, 'm') + (struct_extract(__qr, 'm') - struct_extract(__ql, 'm')) * "
      "struct_extract(__qr, 'n') / (struct_extract(__ql, 'n') + struct_extract(__qr, 'n')), "
      "'q': struct_extract(__ql, 'q') + struct_extract(__qr, 'q') + (struct_extract(__qr, 'm') - "
      "struct_extract(__ql, 'm')) * (struct_extract(__qr, 'm') - struct_extract(__ql, 'm')) * "
      "struct_extract(__ql, 'n') * struct_extract(__qr, 'n') / (struct_extract(__ql, 'n') + "
      "struct_extract(__qr, 'n'))})";
  // Both fields are read from the same reduction. Example: values 1 and 2 give n 2, m 1.5, q 0.5,
  // and a second partial with 6 gives n 1, m 6, q 0. Combined, m is 1.5 + 4.5 * 1 / 3 = 3 and q is
  // 0.5 + 0 + 4.5 * 4.5 * 2 * 1 / 3 = 14, the squared deviations of 1, 2, 6 from their mean.
  const std::string N = "struct_extract(" + R + ", 'n')", Q = "struct_extract(" + R + ", 'q')";
  const std::string popVar = "(" + Q + " / " + N + ")";
  // The sample form divides by n - 1, so 14 over three values gives 7. With a single value the
  // CASE has no branch to take and yields NULL instead of dividing by zero.
  const std::string sampVar = "CASE WHEN " + N + " > 1 THEN " + Q + " / (" + N + " - 1) END";
  const auto rootOf = [](const std::string& v) { return "sqrt(" + v + ")"; };
  // All six variance names use these same three columns; only the merge text differs. The product
  // undoes the division inside var_pop: for 1 and 2 it is 0.25 * 2 = 0.5.
  const Strings varPartials = {"count(v) AS \"a0_c\"", "avg(v) AS \"a0_m\"", "var_pop(v) * count(v) AS \"a0_q\""};
  struct Case {
    const char* name;
    Strings exprs;  // rewritten one after another through one context
    // One text for each entry of exprs, at the same index.
    Strings out;
    // The columns in the order they were first registered, with equal ones listed once.
    Strings partial;
    // Columns counted distinct. They are kept apart from partial, because counts of distinct
    // values cannot be added up across partials.
    Strings countd;
    // True once an aggregate other than COUNT(DISTINCT) was rewritten; it stays false for text
    // without a splittable aggregate.
    bool plain;
  };
  // Equality ignores case and padding but not the filter, hence a0 for three spellings of sum(x)
  // and a1 for the filtered one. A mean takes one index for its two columns, so count, avg, sum
  // number a0, a1, a2. Counts merge by sum, cast back to BIGINT.
  const Case cases[] = {
      {"count star", {"count(*)"}, {"CAST(sum(\"a0\") AS BIGINT)"}, {"count(*) AS \"a0\""}, {}, true},
      {"equal sums share one column",
       {"SUM(x)", "sum( x )", "sum(x)", "sum(x) FILTER (WHERE y > 0)"},
       {"sum(\"a0\")", "sum(\"a0\")", "sum(\"a0\")", "sum(\"a1\")"},
       {"sum(x) AS \"a0\"", "sum(x) FILTER (WHERE y > 0) AS \"a1\""},
       {},
       true},
      {"avg in an expression",
       {"avg(price) + 1"},
       {"(sum(\"a0_s\")/sum(\"a0_c\")) + 1"},
       {"sum(price) AS \"a0_s\"", "count(price) AS \"a0_c\""},
       {},
       true},
      {"avg with a filter",
       {"avg(p) filter (where q)"},
       {"(sum(\"a0_s\")/sum(\"a0_c\"))"},
       {"sum(p) filter (where q) AS \"a0_s\"", "count(p) filter (where q) AS \"a0_c\""},
       {},
       true},
      {"min and max", {"min(a) || max(b)"}, {"min(\"a0\") || max(\"a1\")"}, {"min(a) AS \"a0\"", "max(b) AS \"a1\""}, {},
       true},
      {"stddev_pop", {"stddev_pop(v)"}, {rootOf(popVar)}, varPartials, {}, true},
      {"var_pop", {"var_pop(v)"}, {popVar}, varPartials, {}, true},
      {"var_samp", {"var_samp(v)"}, {sampVar}, varPartials, {}, true},
      {"variance", {"variance(v)"}, {sampVar}, varPartials, {}, true},
      {"stddev", {"stddev(v)"}, {rootOf(sampVar)}, varPartials, {}, true},
      {"stddev_samp", {"STDDEV_SAMP(v)"}, {rootOf(sampVar)}, varPartials, {}, true},
      {"count distinct",
       {"COUNT(DISTINCT a)", "count(distinct  A)", "count(DISTINCT b)"},
       {"count(DISTINCT \"d0\")", "count(DISTINCT \"d0\")", "count(DISTINCT \"d1\")"},
       {},
       {"a", "b"},
       false},
      {"no aggregate", {"a + 1", "median(b)"}, {"a + 1", "median(b)"}, {}, {}, false},
      {"merged by themselves",
       {"bool_and(b)", "bit_xor(x)", "product(y)", "fsum(z)"},
       {"bool_and(\"a0\")", "bit_xor(\"a1\")", "product(\"a2\")", "fsum(\"a3\")"},
       {"bool_and(b) AS \"a0\"", "bit_xor(x) AS \"a1\"", "product(y) AS \"a2\"", "fsum(z) AS \"a3\""},
       {},
       true},
      {"counted",
       {"count_if(x > 1)", "count_star()"},
       {"CAST(sum(\"a0\") AS BIGINT)", "CAST(sum(\"a1\") AS BIGINT)"},
       {"count_if(x > 1) AS \"a0\"", "count_star() AS \"a1\""},
       {},
       true},
      {"means",
       {"mean(v)", "favg(w)"},
       {"(sum(\"a0_s\")/sum(\"a0_c\"))", "(fsum(\"a1_s\")/sum(\"a1_c\"))"},
       {"sum(v) AS \"a0_s\"", "count(v) AS \"a0_c\"", "fsum(w) AS \"a1_s\"", "count(w) AS \"a1_c\""},
       {},
       true},
      {"indexes run on across kinds",
       {"count(x) / avg(y)", "sum(z)"},
       {"CAST(sum(\"a0\") AS BIGINT) / (sum(\"a1_s\")/sum(\"a1_c\"))", "sum(\"a2\")"},
       {"count(x) AS \"a0\"", "sum(y) AS \"a1_s\"", "count(y) AS \"a1_c\"", "sum(z) AS \"a2\""},
       {},
       true},
  };
  for (const auto& c : cases) {
    // A new context for each case, so that numbering starts again at a0 and d0.
    scatter::aggCtx ctx;
    for (size_t i = 0; i < c.exprs.size(); ++i) {
      auto got = ctx.rewrite(c.exprs[i]);
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->out, c.out[i]) << c.name;
      // Comparing the texts is enough here, as each aggregate in the table changes the text when
      // it is rewritten.
      EXPECT_EQ(got->hadAgg, c.out[i] != c.exprs[i]) << c.name;
    }
    EXPECT_EQ(ctx.partial, c.partial) << c.name;
    Strings cols, aliases;
    for (const auto& d : ctx.countd) {
      cols.push_back(d.col);
      aliases.push_back(d.alias);
    }
    EXPECT_EQ(cols, c.countd) << c.name;
    // The alias number is the position in ctx.countd, and a repeated column adds no entry.
    for (size_t i = 0; i < aliases.size(); ++i) EXPECT_EQ(aliases[i], "d" + std::to_string(i)) << c.name;
    EXPECT_EQ(ctx.plainAggSeen, c.plain) << c.name;
  }
}

// Aggregates whose partial results cannot be merged must come back as an error with this exact
// message. The DISTINCT messages give the function name in upper case, the nested ones in lower
// case with the argument as written.
TEST(ScatterAgg, Refusals) {
  struct Case {
    const char* expr;
    const char* want;
  };
  const Case cases[] = {
      {"sum(DISTINCT x)", "SUM(DISTINCT …) does not decompose"},
      {"Avg(distinct\n x)", "AVG(DISTINCT …) does not decompose"},
      {"count(DISTINCT x) FILTER (WHERE y)", "COUNT(DISTINCT … ) FILTER does not decompose — use --merge"},
      {"sum(count(x))", "nested aggregate in sum(count(x))"},
      {"MAX(t.min (y))", "nested aggregate in max(t.min (y))"},
  };
  for (const auto& c : cases) {
    scatter::aggCtx ctx;
    auto got = ctx.rewrite(c.expr);
    ASSERT_FALSE(got) << c.expr;
    EXPECT_EQ(got.error().Message(), c.want) << c.expr;
  }
  // Registrations before a refusal stay.
  scatter::aggCtx ctx;
  // The first sum has already registered its column when the second is refused, so a context that
  // returned an error may hold columns that no merge text uses.
  EXPECT_FALSE(ctx.rewrite("sum(a) + sum(DISTINCT b)"));
  EXPECT_EQ(ctx.partial, Strings{"sum(a) AS \"a0\""});
  // The refused call took no index.
  EXPECT_EQ(ctx.n, 1);
  // Not nested: a name that merely ends like one.
  EXPECT_TRUE(ctx.rewrite("sum(my_count(x))"));
}

// The two flags pick the merge text that Rewrite checks: sample chooses the divisor n - 1 over n,
// and root wraps the result in sqrt. The name is matched without regard to case, and other
// aggregates give no kind.
TEST(ScatterAgg, VarianceKind) {
  EXPECT_FALSE(scatter::varianceKind("sum"));
  auto k = scatter::varianceKind("STDDEV_POP");
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->sample);
  EXPECT_TRUE(k->root);
}

// Bad input gives an answer or a refusal, never a crash.
TEST(ScatterAgg, HostileText) {
  // About a million open parentheses; a parser that recursed once for each would run out of stack.
  const std::string deep = std::string(1 << 20, '(');
  const std::string calls = [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "sum(";
    return s + std::string(20000, ')');
  }();
  // Besides the two deep inputs, these hold quotes that never close and bytes that are not valid
  // UTF-8.
  for (const std::string& t : {deep, calls, std::string("sum('x)"), std::string("count(\xff\xfe) filter (\xc3"),
                               std::string("avg(\"") + "\0" + ")"}) {
    scatter::aggCtx ctx;
    (void)ctx.rewrite(t);
  }
}
