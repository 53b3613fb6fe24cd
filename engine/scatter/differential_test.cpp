// Scattered answers against DuckDB's direct answer over the same Parquet
// files, across three nodes on 127.0.0.1 (a coordinator and two loopback
// peers serving partials; some members held by two of them): a generated
// set of queries over the grammar the planner splits, equal in values,
// column names and, where the query orders them totally, row order; and
// every aggregate function the DuckDB program lists, each answered equal or
// refused, none wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "engine/base/env_test_util.h"
#include "engine/lake/duck.h"
#include "engine/lake/lake_test_util.h"
#include "engine/partial/partial_test_util.h"
#include "engine/scatter/duck_test_util.h"
#include "engine/scatter/scatter.h"

namespace quorl::scatter {
namespace {

namespace b = quorl::base;
using b::testing::ScopedEnv;
using lake::testing::Commit;
using lake::testing::Entry;
using partial::testing::Executor;
using sync::testing::Lines;
using sync::testing::Store;
using sync::testing::TempDir;
using namespace scatter::testing;

::testing::Environment* const duckEnv =
    ::testing::AddGlobalTestEnvironment(new lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

// Runs each query twice, once by DuckDB over all the Parquet members and once scattered over a
// three-node circle, and compares the two JSON answers. Generator writes the random queries and
// marks whether their row order is fixed; directAnswers supplies the expected side; Circle builds
// the files, the stores and the peers. A test must call Circle::learn before it runs with
// SkipSync, since that first run finds out what the peers hold. The ranges below give six members
// of 15 rows, 90 in all.
constexpr std::pair<int, int> kRanges[] = {{0, 15}, {15, 30}, {30, 45}, {45, 60}, {60, 75}, {75, 90}};

struct Query {
  std::string sql;
  // Ordered may be set only when the ORDER BY leaves no ties, or a correct answer could fail on
  // row order.
  Compare compare = Unordered;
};

// Queries drawn from the grammar the planner splits: filters, every
// aggregate it splits (with FILTER, inside expressions, beside keys), GROUP
// BY by expression, position or ALL, HAVING, ORDER BY with directions and
// null orderings, LIMIT/OFFSET under a total order, DISTINCT, COUNT
// (DISTINCT), broadcast joins, a derived aggregate, NULLs and dates.
class Generator {
 public:
  // A fixed seed replays the same queries with the same standard library, so a failure can be
  // reproduced. Adding or moving a draw changes every query after it.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  Query next() {
    // Of seven equal chances, two go to grouping one table and one to each other shape; 6 reaches
    // the default.
    switch (pick(7)) {
      case 0:
      case 1:
        return grouped(false);
      case 2:
        return grouped(true);
      case 3:
        return projection();
      case 4:
        return distinct();
      case 5:
        return countDistinct();
      default:
        return nested();
    }
  }

 private:
  std::mt19937 rng_;
  // n must be at least 1, since 0 - 1 wraps to the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 0; }
  template <typename T>
  const T& one(const std::vector<T>& v) {
    // The reference points into v. A caller that passes a temporary list must copy the entry
    // within the same full expression, as the callers here do by storing or appending it.
    return v[pick(v.size())];
  }
  // k distinct entries of v, in a random order.
  template <typename T>
  std::vector<T> some(std::vector<T> v, size_t k) {
    // v is a copy, so shuffling leaves the callers' static lists in order.
    std::shuffle(v.begin(), v.end(), rng_);
    // Without the min, asking for more than v holds would pad the result with empty entries.
    v.resize(std::min(k, v.size()));
    return v;
  }

  std::string where(bool joined) {
    static const std::vector<std::string> plain = {
        "year >= 2021", "price IS NOT NULL", "region = 'north'", "qty > 2 AND year < 2024", "d >= DATE '2020-01-15'",
        "region IS NULL", "price > 10 OR qty = 1", "city IN ('c1', 'c3')", "year < 2000", "d IS NULL",
        "id BETWEEN 10 AND 60", "region <> 'west' AND price < 12"};
    // Joined queries qualify their columns because both tables have some names in common, such as
    // rid.
    static const std::vector<std::string> join = {"s.year >= 2021", "r.zone IS NOT NULL", "s.price > 5",
                                                  "r.rname <> 'beta'", "s.d < DATE '2020-02-01'"};
    // One query in three has no filter.
    if (pick(3) == 0) return "";
    return " WHERE " + one(joined ? join : plain);
  }
  std::string dir() {
    static const std::vector<std::string> d = {"", " ASC", " DESC", " NULLS FIRST", " DESC NULLS LAST",
                                               " ASC NULLS FIRST", " DESC NULLS FIRST"};
    return one(d);
  }
  // Add this only after a total order: among tied rows, two correct engines may keep different
  // ones.
  std::string limit() {
    switch (pick(4)) {
      case 0:
        return " LIMIT 3";
      case 1:
        return " LIMIT 5 OFFSET 2";
      case 2:
        return " LIMIT 100";
      default:
        return "";
    }
  }

  struct Key {
    std::string expr, alias;
  };
  struct Agg {
    std::string expr;
    // Floating-point sums depend on the order of addition, so two nearly equal groups could swap
    // places between the scattered and the direct run.
    bool exact;  // integer-valued: a safe ORDER BY term
  };

  // Builds SELECT, FROM, WHERE, GROUP BY, HAVING and ORDER BY in that order, with the keys ahead
  // of the aggregates in the select list. The positional GROUP BY and ORDER BY rely on this. With
  // no keys left it is a plain aggregate of one row.
  Query grouped(bool joined) {
    static const std::vector<Key> keys = {{"region", ""}, {"city", ""},    {"year", ""},
                                          {"qty", ""},    {"d", ""},       {"Region", ""},
                                          {"year % 2", "odd"}, {"date_trunc('month', d)", "m"}, {"upper(city)", "c"}};
    static const std::vector<Key> joinKeys = {{"r.rname", ""}, {"r.zone", ""}, {"s.region", ""}, {"s.year", ""}};
    static const std::vector<Agg> aggs = {
        {"count(*)", true},          {"count(price)", true},          {"sum(qty)", true},
        {"sum(price)", false},       {"avg(price)", false},           {"min(price)", false},
        {"max(city)", false},        {"min(d)", false},               {"max(d)", false},
        {"stddev(price)", false},    {"var_pop(qty)", false},         {"variance(price)", false},
        {"stddev_pop(qty)", false},  {"var_samp(qty)", false},        {"bool_and(qty > 1)", false},
        {"bool_or(price > 15)", false}, {"bit_or(qty)", true},        {"bit_and(qty)", true},
        {"bit_xor(id)", true},       {"count_if(price > 5)", true},   {"product(qty)", false},
        {"fsum(price)", false},      {"favg(price)", false},          {"mean(qty)", false},
        {"kahan_sum(price)", false}, {"sum(qty) FILTER (WHERE year > 2021)", true},
        {"count(*) FILTER (WHERE region = 'north')", true}, {"avg(price) + 1", false},
        {"sum(qty) * 2", true},      {"max(id) - min(id)", true},     {"COUNT(*)", true}};
    static const std::vector<Agg> joinAggs = {{"count(*)", true},      {"sum(s.qty)", true}, {"avg(s.price)", false},
                                              {"max(s.city)", false}, {"min(r.rid)", true}, {"bool_or(s.qty = 4)", false}};
    // Draws 0, 1 or 2 keys; the next line draws 1 to 3 aggregates.
    const std::vector<Key> ks = some(joined ? joinKeys : keys, pick(3));
    std::vector<Agg> as = some(joined ? joinAggs : aggs, 1 + pick(3));
    // "region" and "Region" are one key.
    std::set<std::string> seen;
    std::vector<Key> kept;
    for (const Key& k : ks) {
      // Only the lookup uses lower case; the kept key retains its spelling, so the test still
      // covers "Region" written that way.
      std::string low = k.expr;
      for (char& c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (seen.insert(low).second) kept.push_back(k);
    }
    std::vector<std::string> items, names;
    for (const Key& k : kept) {
      items.push_back(k.alias.empty() ? k.expr : k.expr + " AS " + k.alias);
      // The name by which ORDER BY can refer to the key: its alias, or else the expression itself.
      names.push_back(k.alias.empty() ? k.expr : k.alias);
    }
    std::vector<std::string> exactAliases;
    for (size_t i = 0; i < as.size(); ++i) {
      // About half the aggregates stay unnamed, which also tests the column names both sides make
      // up. Only a named, exact one can become a sort term.
      const bool named = coin();
      const std::string alias = "v" + std::to_string(i);
      items.push_back(named ? as[i].expr + " AS " + alias : as[i].expr);
      if (named && as[i].exact) exactAliases.push_back(alias);
    }
    std::string q = "SELECT " + join(items) + (joined ? " FROM sales s " + one(std::vector<std::string>{
                                                                                 "JOIN", "LEFT JOIN", "INNER JOIN"}) +
                                                            " regions r ON s.rid = r.rid"
                                                      : " FROM sales") +
                    where(joined);
    if (!kept.empty()) {
      switch (pick(3)) {
        case 0: {
          std::vector<std::string> g;
          // Groups by the expression even where the key has an alias.
          for (const Key& k : kept) g.push_back(k.expr);
          q += " GROUP BY " + join(g);
          break;
        }
        case 1: {
          std::vector<std::string> g;
          // SQL positions start at 1, and key i is select item i + 1.
          for (size_t i = 0; i < kept.size(); ++i) g.push_back(std::to_string(i + 1));
          q += " GROUP BY " + join(g);
          break;
        }
        default:
          q += " GROUP BY ALL";
      }
      // HAVING may use an aggregate that is not in the select list, so the partials have to carry
      // more than the visible columns.
      if (pick(3) == 0)
        q += one(std::vector<std::string>{" HAVING count(*) > 2", " HAVING sum(qty) >= 10", " HAVING avg(price) > 5",
                                          " HAVING count(*) > 1 AND max(id) > 20"});
      // The HAVING texts are written for one table, so a join needs the column qualified. The
      // joined aggregates already read "sum(s.qty)", so the search finds only the HAVING text. The
      // number passed to replace is the length of the text being replaced, here 8.
      if (joined && q.find("HAVING") != std::string::npos && q.find("sum(qty)") != std::string::npos) {
        q.replace(q.find("sum(qty)"), 8, "sum(s.qty)");
      }
      if (joined && q.find("max(id)") != std::string::npos) q.replace(q.find("max(id)"), 7, "max(s.id)");
      if (joined && q.find("avg(price)") != std::string::npos) q.replace(q.find("avg(price)"), 10, "avg(s.price)");
    }
    // A total order: an exact aggregate first at times, then every key.
    if (!kept.empty() && coin()) {
      std::vector<std::string> terms;
      // An aggregate may tie between groups, so the keys are still appended after it to settle the
      // order.
      if (!exactAliases.empty() && coin()) terms.push_back(one(exactAliases) + dir());
      // The terms gathered so far are dropped on this branch.
      if (pick(4) == 0) {
        q += " ORDER BY ALL" + one(std::vector<std::string>{"", " DESC", " NULLS FIRST"});
        // ORDER BY ALL orders by every item, keys and aggregates alike: only
        // exact when every aggregate is integer-valued.
        bool exact = true;
        for (const Agg& a : as) exact = exact && a.exact;
        // No LIMIT here: a cut through rows sorted by inexact values could keep different groups
        // on each side.
        if (!exact) return Query{q, Unordered};
        return Query{q + limit(), Ordered};
      }
      // Every key is used, by name or by position, and no two groups share all their keys, so no
      // ties remain.
      for (size_t i = 0; i < kept.size(); ++i)
        terms.push_back((coin() ? names[i] : std::to_string(i + 1)) + dir());
      q += " ORDER BY " + join(terms) + limit();
      return Query{q, Ordered};
    }
    // A global aggregate gives one row, so LIMIT 1 is exercised without changing the answer.
    if (kept.empty() && coin()) q += " LIMIT 1";
    return Query{q, Unordered};
  }

  Query projection() {
    static const std::vector<std::string> cols = {"region", "city", "price", "qty", "d", "u", "price * qty AS total",
                                                  "upper(city)", "year + 1 AS ny", "Price", "coalesce(region, '-')"};
    if (coin()) {
      std::vector<std::string> items = some(std::vector<std::string>{"s.id", "r.rname", "s.price", "r.zone", "s.d"},
                                            1 + pick(3));
      // The id goes first in every list so that each output row can be traced to its sale.
      items.insert(items.begin(), "s.id AS sid");
      std::string q = "SELECT " + join(items) + " FROM sales s " + one(std::vector<std::string>{"JOIN", "LEFT JOIN"}) +
                      " regions r ON s.rid = r.rid" + where(true);
      // The order is total only as long as ids are unique and a sale matches at most one region.
      if (coin()) return Query{q + " ORDER BY s.id" + one(std::vector<std::string>{"", " DESC"}) + limit(), Ordered};
      return Query{q, Unordered};
    }
    std::vector<std::string> items = some(cols, 1 + pick(3));
    items.insert(items.begin(), "id");
    std::string q = "SELECT " + join(items) + " FROM sales" + where(false);
    switch (pick(3)) {
      case 0:
        return Query{q + " ORDER BY id" + one(std::vector<std::string>{"", " DESC"}) + limit(), Ordered};
      case 1:
        // Prices repeat and can be null, so id breaks the ties.
        return Query{q + " ORDER BY price" + dir() + ", id" + limit(), Ordered};
      default:
        return Query{q, Unordered};
    }
  }

  Query distinct() {
    std::vector<std::string> cols = some(std::vector<std::string>{"region", "city", "year", "qty", "d"}, 1 + pick(2));
    std::string q = "SELECT DISTINCT " + join(cols) + " FROM sales" + where(false);
    // DISTINCT leaves no two equal rows, so sorting by all the columns is already a total order
    // and LIMIT is allowed.
    if (coin()) return Query{q + " ORDER BY ALL" + dir() + limit(), Ordered};
    return Query{q, Unordered};
  }

  Query countDistinct() {
    const std::string col = one(std::vector<std::string>{"u", "city", "d", "region"});
    const std::string alias = coin() ? " AS n" : "";
    // The global form: the same value can occur in several members, so adding up the per-member
    // distinct counts would be too high.
    if (coin()) return Query{"SELECT count(DISTINCT " + col + ")" + alias + " FROM sales" + where(false), Unordered};
    const std::string key = one(std::vector<std::string>{"region", "year", "qty"});
    std::string q = "SELECT " + key + ", count(DISTINCT " + col + ")" + alias + " FROM sales" + where(false) +
                    " GROUP BY " + key;
    // There is one row per key, so ordering by the key alone has no ties.
    if (coin()) return Query{q + " ORDER BY " + key + dir() + limit(), Ordered};
    return Query{q, Unordered};
  }

  Query nested() {
    const std::string key = one(std::vector<std::string>{"region", "city", "year"});
    const std::string agg = one(std::vector<std::string>{"count(*)", "sum(qty)", "max(id)", "bit_or(qty)"});
    // The inner query does the grouping, and the outer one filters and sorts its result. k is the
    // whole inner key and so is unique, which makes ORDER BY k total.
    std::string q = "SELECT k, n FROM (SELECT " + key + " AS k, " + agg + " AS n FROM sales" + where(false) +
                    " GROUP BY " + key + ") x";
    if (coin()) q += " WHERE n > 3";
    if (coin()) return Query{q + " ORDER BY k" + dir() + limit(), Ordered};
    return Query{q, Unordered};
  }

  static std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
  }
};

// DuckDB's answers to the queries run directly over every member, each as
// its JSON text, or the error's first line.
std::vector<std::string> directAnswers(const std::vector<std::string>& members, const std::string& regions,
                                       const std::vector<std::string>& queries) {
  // Each query writes to a file of its own, numbered by its index, so that one DuckDB run can
  // serve them all and the answers can still be told apart.
  const std::string dir = TempDir("direct");
  std::string list;
  for (const auto& m : members) list += (list.empty() ? "'" : ", '") + m + "'";
  const std::vector<std::string> head = {
      "CREATE VIEW sales AS SELECT * FROM read_parquet([" + list + "], union_by_name=true);",
      "CREATE VIEW regions AS SELECT * FROM read_parquet('" + regions + "');"};
  std::vector<std::string> stmts = head;
  // Output goes to /dev/null except while a query runs, so nothing else can get into an answer
  // file.
  stmts.insert(stmts.begin(), ".output /dev/null");
  for (size_t i = 0; i < queries.size(); ++i) {
    stmts.push_back(".output " + dir + "/q" + std::to_string(i) + ".json");
    stmts.push_back(queries[i] + ";");
    stmts.push_back(".output /dev/null");
  }
  // The final SELECT 1 only closes the batch; its result is not used beyond the success check.
  auto out = lake::runDuckTimed(lake::DuckdbBinary(), stmts, "SELECT 1", true, b::Duration::zero());
  std::vector<std::string> answers;
  for (size_t i = 0; i < queries.size(); ++i) {
    if (!out) {  // the failing query is looked for one by one
      // One bad statement fails the whole batch, so each query is run again alone with just the
      // views. The good ones still get their answer, and the error text belongs to the query that
      // caused it.
      auto one = lake::runDuckTimed(lake::DuckdbBinary(), head, queries[i], true, b::Duration::zero());
      answers.push_back(one ? *one : "error: " + one.error().Message());
      continue;
    }
    std::ifstream in(dir + "/q" + std::to_string(i) + ".json");
    std::stringstream ss;
    ss << in.rdbuf();
    // Pushed in query order: callers match answers to queries by index.
    answers.push_back(ss.str());
  }
  return answers;
}

std::string add(repo::Repo& r, const std::string& path) {
  auto h = r.AddFile(path, {}, {});
  // A failure is recorded without stopping, and an empty string is returned, so the setup carries
  // on and later checks may fail as well.
  EXPECT_TRUE(h) << h.error().Message();
  return h.value_or("");
}

// A coordinator holding members 0 to 2, a peer "nodea" holding 2 to 4 and
// a peer "nodeb" holding 4 and 5: members 2 and 4 have two holders. Every
// node holds `regions`.
struct Circle {
  Store coord = Store::New("coord");
  Executor a, bb;
  Lines log;
  std::vector<std::string> paths, sales;
  std::string regionsPath;

  // The order matters: the Parquet files are written first, then added to the stores, then named
  // in the committed tables, and last the peers are made known to the coordinator.
  Circle() {
    const std::string dir = TempDir("scatter-differential");
    std::vector<std::string> stmts;
    for (size_t i = 0; i < std::size(kRanges); ++i) {
      paths.push_back(dir + "/m" + std::to_string(i) + ".parquet");
      // Each range starts where the one before ends, so the members together hold every id once.
      stmts.push_back("COPY (" + MemberRows(kRanges[i].first, kRanges[i].second) + ") TO '" + paths.back() +
                      "' (FORMAT parquet);");
    }
    regionsPath = dir + "/regions.parquet";
    stmts.push_back("COPY (" + std::string(kRegionRows) + ") TO '" + regionsPath + "' (FORMAT parquet);");
    // One DuckDB run writes all the files, which must exist before the loop below adds them.
    lake::testing::Duck(stmts);
    for (size_t i = 0; i < paths.size(); ++i) {
      std::string h;
      // The three conditions overlap on purpose: 2 goes to the coordinator and nodea, 4 to nodea
      // and nodeb. h keeps the last value returned, so both stores must name the same file alike.
      if (i <= 2) h = add(*coord.R, paths[i]);
      if (i >= 2 && i <= 4) h = add(*a.store(), paths[i]);
      if (i >= 4) h = add(*bb.store(), paths[i]);
      sales.push_back(h);
    }
    const std::string regions = add(*coord.R, regionsPath);
    // The return value is dropped because the coordinator's copy has already supplied the name for
    // the table entry.
    add(*a.store(), regionsPath);
    add(*bb.store(), regionsPath);
    auto s = Entry("sales.table", sales);
    s.Schema = SalesSchema();
    auto r = Entry("regions.table", {regions});
    r.Schema = RegionsSchema();
    // Only the coordinator gets the tables; the peers hold just the files.
    Commit(*coord.R, {s, r});
    int n = 0;
    for (Executor* e : {&a, &bb}) {
      repo::PeerInfo p;
      p.NodeID = e->n.st.ID();
      p.Host = "127.0.0.1";
      p.Port = e->Port();
      // The names follow the loop order, a first and then bb, and the log checks at the end of the
      // first test depend on them.
      p.Name = n++ == 0 ? "nodea" : "nodeb";
      EXPECT_TRUE(coord.R->RememberPeer(p));
    }
  }
  ScatterEnv env() { return ScatterEnv{coord.R, "lib", coord.Identity(), log.Log(), nullptr}; }
  // One run that learns what each peer holds, for later runs that skip it.
  void learn() {
    ScatterOpts opts;
    opts.Json = true;
    auto got = ScatterRun(env(), "SELECT count(*) FROM sales", opts);
    // A failed assertion leaves only this method; the calling test goes on.
    ASSERT_TRUE(got) << got.error().Message() << "\n" << log.All();
    // Six members of 15 rows make 90. A member counted at both of its holders would raise the
    // total.
    EXPECT_EQ(RowsOf(*got), std::vector<Json>{Json::array({90})});
  }
};

// The scattered answer beside the direct one: empty when they agree in
// values, names and (for Ordered) order.
std::string compare(const std::string& got, const std::string& want, Compare how) {
  // A failed direct query gives no answer to compare with, so it is reported as a difference and
  // does not pass unnoticed.
  if (want.starts_with("error: ")) return "the direct query failed: " + want;
  // Values are checked first, so a difference in names is reported only when the rows agree.
  if (auto d = Differs(RowsOf(got), RowsOf(want), how); !d.empty()) return d;
  const auto gn = NamesOf(got), wn = NamesOf(want);
  if (gn != wn) return "names " + Json(gn).dump() + " against " + Json(wn).dump();
  return {};
}

TEST(ThreeNodesDifferential, GeneratedQueriesEqualDuckDBsDirectAnswer) {
  ScopedEnv wait("QUORL_REFRESH_WAIT", "0");
  Circle c;
  Generator gen(20261219);
  std::vector<Query> queries;
  std::set<std::string> seen;
  // Counts distinct texts, because the generator can repeat itself; a repeat would add no
  // coverage.
  while (queries.size() < 320) {
    Query q = gen.next();
    // insert copies the text, so the query can be moved into the list afterwards.
    if (seen.insert(q.sql).second) queries.push_back(std::move(q));
  }
  std::vector<std::string> sqls;
  for (const auto& q : queries) sqls.push_back(q.sql);
  // want[i] belongs to queries[i]; the loop below depends on both keeping the same order.
  const auto want = directAnswers(c.paths, c.regionsPath, sqls);

  // Has to come before the runs with SkipSync, which use what this one learned about the peers.
  c.learn();
  ScatterOpts opts;
  opts.Json = true;
  opts.SkipSync = true;
  size_t answered = 0, ordered = 0, compared = 0;
  for (size_t i = 0; i < queries.size(); ++i) {
    auto got = ScatterRun(c.env(), queries[i].sql, opts);
    if (!got) {
      // A refusal is a failure here, since the generator is meant to write only queries the
      // planner can split.
      ADD_FAILURE() << queries[i].sql << "\nrefused or failed: " << got.error().Message();
      continue;
    }
    const std::string diff = compare(*got, want[i], queries[i].compare);
    EXPECT_EQ(diff, "") << queries[i].sql << "\ngot:  " << *got << "\nwant: " << want[i];
    if (diff.empty()) {
      ++answered;
      // Counts rows as well as queries, because two empty answers agree without proving much.
      compared += RowsOf(*got).size();
      if (queries[i].compare == Ordered) ++ordered;
    }
  }
  // These floors catch a generator change that leaves the test passing while it compares little.
  // Up to 20 of the 320 queries could miss the first, but each of those has already failed on its
  // own.
  EXPECT_GE(answered, 300u);
  EXPECT_GE(ordered, 80u);
  EXPECT_GE(compared, 3000u);
  // Every node ran partials.
  EXPECT_TRUE(c.log.Has("gather: nodea -> ")) << c.log.All();
  // Without the two log checks, the answers could be right although a peer never took part.
  EXPECT_TRUE(c.log.Has("gather: nodeb -> ")) << c.log.All();
}

// Arguments tried for an aggregate of n parameters, in order; the first
// list DuckDB binds directly is the one compared.
std::vector<std::string> argsFor(size_t n) {
  // Several lists of different types are offered because an aggregate may not accept numbers, or
  // may need a text, a date or a fraction as its argument.
  switch (n) {
    case 0:
      return {""};
    case 1:
      return {"qty", "price", "qty > 2", "city", "d"};
    case 2:
      return {"qty, price", "price, 0.5", "city, ','", "id, qty", "city, id"};
    // Serves three parameters and more; an aggregate that takes neither list is never compared.
    default:
      return {"id, qty, 2", "price, 0.5, 10"};
  }
}

TEST(ThreeNodesDifferential, EveryAggregateDuckDBListsIsEqualOrRefused) {
  ScopedEnv wait("QUORL_REFRESH_WAIT", "0");
  // An aggregate can have several overloads. min picks the one with the fewest parameters, and
  // coalesce counts a missing parameter list as 0.
  auto listed = lake::duckJSON(lake::DuckdbBinary(), {},
                               "SELECT function_name AS f, min(coalesce(len(parameters), 0)) AS n FROM "
                               "duckdb_functions() WHERE function_type = 'aggregate' GROUP BY ALL ORDER BY 1");
  ASSERT_TRUE(listed) << listed.error().Message();
  // Stops the test if the listing is unexpectedly short, in which case the loops below would check
  // almost nothing.
  ASSERT_GT(listed->size(), 60u);

  Circle c;
  struct Candidate {
    std::string fn, sql;
  };
  std::vector<Candidate> tries;
  for (const auto& row : *listed) {
    const std::string fn = row["f"].get<std::string>();
    // The planner must know every aggregate DuckDB knows.
    EXPECT_TRUE(isAggregateName(fn)) << fn << " is an aggregate DuckDB lists that the planner does not know";
    // Grouping by region makes the groups cross member boundaries, so the partial results have to
    // be merged and not just passed on.
    for (const std::string& args : argsFor(row["n"].get<size_t>()))
      tries.push_back({fn, "SELECT region, " + fn + "(" + args + ") AS v FROM sales GROUP BY region"});
  }
  std::vector<std::string> sqls;
  for (const auto& t : tries) sqls.push_back(t.sql);
  // Failures are expected here: argument lists an aggregate does not accept come back as "error: "
  // entries and are skipped below.
  const auto want = directAnswers(c.paths, c.regionsPath, sqls);

  c.learn();
  ScatterOpts opts;
  opts.Json = true;
  opts.SkipSync = true;
  std::set<std::string> done, equal, refused;
  for (size_t i = 0; i < tries.size(); ++i) {
    // Tries are stored in order for each function, so the first list DuckDB accepts is compared
    // and the later ones are passed over.
    if (done.count(tries[i].fn) || want[i].starts_with("error: ")) continue;
    // Marked before the scattered run, so a refusal also settles the function and no other
    // argument list is tried.
    done.insert(tries[i].fn);
    auto got = ScatterRun(c.env(), tries[i].sql, opts);
    if (!got) {
      // A refusal names what does not split, never internal SQL.
      EXPECT_NE(got.error().Message().find("does not decompose"), std::string::npos)
          << tries[i].sql << ": " << got.error().Message();
      // The word belongs to the planner's own rewritten query and would mean nothing to the user.
      EXPECT_EQ(got.error().Message().find("partials"), std::string::npos) << got.error().Message();
      refused.insert(tries[i].fn);
      continue;
    }
    EXPECT_EQ(compare(*got, want[i], Unordered), "") << tries[i].sql << "\ngot:  " << *got << "\nwant: " << want[i];
    // Records that the function was answered; a wrong value has already failed the check above.
    equal.insert(tries[i].fn);
  }
  // The aggregates that split were answered, the others refused.
  for (const char* fn : {"count", "sum", "avg", "min", "max", "bool_and", "bool_or", "bit_and", "bit_or", "bit_xor",
                         "count_if", "product", "fsum", "favg", "sumkahan", "mean", "stddev", "var_pop"})
    EXPECT_TRUE(equal.count(fn)) << fn;
  // Pins the refusals by name, so an aggregate that starts to be answered shows up here even if
  // its result is right.
  for (const char* fn : {"median", "arg_max", "max_by", "string_agg", "list", "quantile_cont", "any_value", "mode"})
    EXPECT_TRUE(refused.count(fn)) << fn;
  // Checks how many functions really had an argument list that worked, not just how many were
  // listed.
  EXPECT_GT(done.size(), 60u);
}

}  // namespace
}  // namespace quorl::scatter
