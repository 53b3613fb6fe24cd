// Plans checked against DuckDB itself: for each query, the plan's partial
// runs over each of four Parquet members of the scatter table (the
// broadcast table whole), the merge runs over their union as `partials`,
// and the answer must equal the query run directly over all members. The
// members hold NULLs; one is empty and one holds only rows that most WHERE
// clauses reject. Written and read by the project's duckdb program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/lake/duck.h"
#include "engine/scatter/duck_test_util.h"
#include "engine/scatter/scatter.h"

namespace scatter = quorl::scatter;
namespace lake = quorl::lake;
using namespace quorl::scatter::testing;

namespace {

// Member i holds the rows of range(lo, hi); rows 70 and on are from 2019.
constexpr std::pair<int, int> kMembers[] = {{0, 30}, {30, 70}, {0, 0}, {70, 90}};

// Paths of the Parquet files the cases read. members keeps the order of kMembers, so members[2] is
// the empty one and members[3] holds the rows from 2019.
struct Fixture {
  std::string dir;
  std::vector<std::string> members;
  std::string regions;
};

// Writes the files on the first call and returns the same object on later ones. The test below
// deletes the directory when it ends, so another test in the same process would get paths to files
// that are gone.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* f = new Fixture;
    // The process id keeps test programs running at the same time out of each other's files.
    f->dir = (std::filesystem::temp_directory_path() / ("scatter-plan-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(f->dir);
    std::vector<std::string> stmts;
    for (size_t i = 0; i < std::size(kMembers); ++i) {
      f->members.push_back(f->dir + "/m" + std::to_string(i) + ".parquet");
      stmts.push_back("COPY (" + MemberRows(kMembers[i].first, kMembers[i].second) + ") TO '" + f->members.back() +
                      "' (FORMAT parquet);");
    }
    f->regions = f->dir + "/regions.parquet";
    stmts.push_back("COPY (" + std::string(kRegionRows) + ") TO '" + f->regions + "' (FORMAT parquet);");
    auto out = lake::runDuckTimed(QUORL_DUCKDB_PROGRAM, stmts, "SELECT 1", false, quorl::base::Duration::zero());
    // Recorded as a non-fatal failure because gtest's fatal macros return void, which this lambda,
    // returning a pointer, cannot do.
    if (!out) ADD_FAILURE() << out.error().Message();
    return f;
  }();
  return *f;
}

// Builds the list literal read_parquet takes: /a and /b give ['/a', '/b'], and no paths give [].
// Paths are quoted without escaping, so they must hold no single quote.
std::string fileList(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) out += (out.empty() ? "'" : ", '") + p + "'";
  return "[" + out + "]";
}

// A file that cannot be opened is not reported here; RowsOf then gets an empty text.
std::vector<Json> readRows(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return RowsOf(ss.str());
}

}  // namespace

TEST(ScatterPlanDuck, MergedAnswersEqualDirectOnes) {
  struct Case {
    const char* query;
    // The mode the plan must report; an empty string marks a query the planner must refuse.
    const char* mode;
    // Without ORDER BY the row order is open, so Unordered is the default. CountOnly serves a bare
    // LIMIT, where any 5 rows are a right answer and the two runs may pick different ones.
    Compare compare = Unordered;
  };
  // The Ordered cases sort on id or on columns that tell the groups apart, so a tie cannot put the
  // rows of two right answers in different orders; keep that when adding one. The year < 2000
  // cases match no row: count(*) must still give one row of 0, added up from a 0 per member, where
  // sum and avg give NULL.
  const Case cases[] = {
      {"SELECT * FROM sales WHERE year >= 2021", "passthrough"},
      {"SELECT * FROM sales LIMIT 5", "passthrough", CountOnly},
      {"SELECT * FROM sales ORDER BY id DESC LIMIT 7", "passthrough", Ordered},
      {"SELECT * FROM sales ORDER BY id LIMIT 5 OFFSET 3", "passthrough", Ordered},
      {"SELECT id, price * qty AS total FROM sales WHERE price IS NOT NULL", "projection"},
      {"SELECT id, price * qty total FROM sales WHERE price > 10 ORDER BY total DESC, id LIMIT 5", "projection",
       Ordered},
      {"SELECT id, city FROM sales ORDER BY price * 2 DESC, id LIMIT 6", "projection", Ordered},
      {"SELECT DISTINCT region FROM sales", "distinct"},
      {"SELECT DISTINCT region, year FROM sales WHERE year > 2020 ORDER BY region, year LIMIT 5", "distinct", Ordered},
      {"SELECT DISTINCT city FROM sales ORDER BY city LIMIT 4", "distinct", Ordered},
      {"SELECT region FROM sales GROUP BY region", "projection"},
      {"SELECT region, count(*) AS n, sum(qty), avg(price), min(price), max(city) FROM sales GROUP BY region",
       "aggregate"},
      {"SELECT year, stddev(price), stddev_pop(price), variance(qty), var_pop(qty), var_samp(price), "
       "stddev_samp(qty) FROM sales GROUP BY year",
       "aggregate"},
      {"SELECT count(*), count(price), sum(price) FILTER (WHERE qty > 2), count(*) FILTER (WHERE region = 'north') "
       "FROM sales",
       "aggregate"},
      {"SELECT region, count(*) FILTER (WHERE qty > 2) AS big, stddev(qty) FILTER (WHERE year > 2021) AS sd FROM "
       "sales GROUP BY region",
       "aggregate"},
      {"SELECT count(DISTINCT u) FROM sales", "count-distinct"},
      {"SELECT region, count(DISTINCT city) AS cities FROM sales WHERE year >= 2020 GROUP BY region ORDER BY cities "
       "DESC, region",
       "count-distinct", Ordered},
      {"SELECT region, sum(qty) AS q FROM sales GROUP BY region HAVING sum(qty) > 20", "aggregate"},
      {"SELECT region, year, count(*) FROM sales GROUP BY region, year HAVING region <> 'west' AND count(*) >= 2",
       "aggregate"},
      {"SELECT region, avg(price) AS p FROM sales GROUP BY region ORDER BY p DESC, region LIMIT 2", "aggregate",
       Ordered},
      {"SELECT sum(qty) FROM sales GROUP BY city", "aggregate"},
      {"SELECT city, sum(qty) FROM sales GROUP BY 1 ORDER BY 2 DESC, 1", "aggregate", Ordered},
      {"SELECT city AS c, sum(qty) FROM sales GROUP BY c ORDER BY c", "aggregate", Ordered},
      {"SELECT upper(region) AS R, count(*) FROM sales GROUP BY upper(region) ORDER BY R", "aggregate", Ordered},
      {"SELECT r.rname, sum(s.qty) AS q, count(*) FROM sales s JOIN regions r ON s.rid = r.rid GROUP BY r.rname",
       "aggregate"},
      {"SELECT s.id, r.zone FROM sales s LEFT JOIN regions r ON s.rid = r.rid WHERE s.year >= 2022", "projection"},
      {"SELECT k, n FROM (SELECT region AS k, count(*) AS n FROM sales GROUP BY region) x WHERE n > 10",
       "nested-aggregate"},
      {"SELECT * FROM (SELECT city, max(price) AS top FROM sales WHERE year >= 2020 GROUP BY city) x ORDER BY top "
       "DESC, city LIMIT 3",
       "nested-aggregate", Ordered},
      {"SELECT count(*) AS n, avg(qty) + 1 AS a1, sum(price) / count(price) AS mean FROM sales WHERE year >= 2020",
       "aggregate"},
      {"SELECT region, min(year), max(year) FROM sales WHERE price > 5 GROUP BY region", "aggregate"},
      {"SELECT count(*), count(DISTINCT u) FILTER (WHERE true) IS NULL FROM sales WHERE year < 2000", ""},
      {"SELECT count(*) FROM sales WHERE year < 2000", "aggregate"},
      {"SELECT sum(price), avg(price), var_samp(price) FROM sales WHERE year < 2000", "aggregate"},
      {"SELECT year, count(*) FROM sales WHERE region IS NULL GROUP BY year ORDER BY year", "aggregate", Ordered},
  };

  Fixture& f = fixture();
  std::vector<scatter::TableInfo> tables(2);
  // The sizes are invented. What counts is that sales is far larger than regions, so that the
  // planner scatters sales; the script below splits only that view.
  tables[0].View = "sales";
  tables[0].Name = "sales.table";
  tables[0].Bytes = 1000;
  tables[1].View = "regions";
  tables[1].Name = "regions.table";
  tables[1].Bytes = 10;

  // One script runs every case: per case, each partial over one member,
  // the merge, then the query directly; a failing statement ends the
  // script, so a failure is then looked for case by case.
  struct Run {
    // Points into cases, which outlives the runs.
    const Case* c;
    scatter::Plan plan;
    // Path prefix of the files this run writes; the run's index makes it unique.
    std::string tag;
    std::vector<std::string> stmts;
  };
  std::vector<Run> runs;
  for (const auto& c : cases) {
    auto plan = scatter::PlanQuery(c.query, tables);
    if (!*c.mode) {  // a refusal: nothing to run
      EXPECT_FALSE(plan) << c.query;
      continue;
    }
    ASSERT_TRUE(plan) << c.query << ": " << plan.error().Message();
    EXPECT_EQ(plan->Mode, c.mode) << c.query;
    // Numbered by runs.size(), so a refused query takes no number.
    Run r{&c, *plan, f.dir + "/q" + std::to_string(runs.size()), {}};
    std::vector<std::string> partials;
    for (size_t i = 0; i < f.members.size(); ++i) {
      partials.push_back(r.tag + "_p" + std::to_string(i) + ".parquet");
      // Only the view changes from member to member. The partial's text runs exactly as planned,
      // because it reads the table by the name sales.
      r.stmts.push_back("CREATE OR REPLACE VIEW sales AS SELECT * FROM read_parquet('" + f.members[i] + "');");
      r.stmts.push_back("COPY (" + r.plan.Partial + ") TO '" + partials.back() + "' (FORMAT parquet);");
    }
    // The merge text reads its input under the name partials. Columns are matched by name across
    // the files, not by position.
    r.stmts.push_back("CREATE OR REPLACE VIEW partials AS SELECT * FROM read_parquet(" + fileList(partials) +
                      ", union_by_name=true);");
    r.stmts.push_back(".output " + r.tag + "_merge.json");
    // An empty merge means the union of the partials is already the answer, as for a plain SELECT
    // *.
    r.stmts.push_back((r.plan.Merge.empty() ? "SELECT * FROM partials" : r.plan.Merge) + ";");
    // Sends later output away from the answer file, which must hold the rows of one query only.
    r.stmts.push_back(".output /dev/null");
    // The direct query needs sales to be the whole table again; without this it would see only the
    // last member.
    r.stmts.push_back("CREATE OR REPLACE VIEW sales AS SELECT * FROM read_parquet(" + fileList(f.members) +
                      ", union_by_name=true);");
    r.stmts.push_back(".output " + r.tag + "_direct.json");
    r.stmts.push_back(std::string(c.query) + ";");
    r.stmts.push_back(".output /dev/null");
    runs.push_back(std::move(r));
  }
  // Starts every script: output is discarded until a run names a file, and regions is whole for
  // partials and direct queries alike, as a broadcast table is on each node.
  const std::vector<std::string> head = {".output /dev/null",
                                         "CREATE VIEW regions AS SELECT * FROM read_parquet('" + f.regions + "');"};
  auto script = [&](const std::vector<const Run*>& which) {
    std::vector<std::string> stmts = head;
    for (const Run* r : which) stmts.insert(stmts.end(), r->stmts.begin(), r->stmts.end());
    return lake::runDuckTimed(QUORL_DUCKDB_PROGRAM, stmts, "SELECT 1", true, quorl::base::Duration::zero());
  };
  // Pointers are taken only now that runs has stopped growing, since push_back may move its
  // elements.
  std::vector<const Run*> all;
  for (const Run& r : runs) all.push_back(&r);
  if (auto out = script(all); !out) {
    // Runs each case in a script of its own to name those that fail, with the plan's texts beside
    // the error.
    for (const Run* r : all)
      if (auto one = script({r}); !one)
        ADD_FAILURE() << r->c->query << "\npartial: " << r->plan.Partial << "\nmerge: " << r->plan.Merge << "\n"
                      << one.error().Message();
    // Stops here even if each case passed alone, because after a broken script the answer files
    // may be missing or incomplete.
    FAIL() << out.error().Message();
  }

  // Shared by all the calls of Differs and checked once after the loop, so that empty answers
  // agreeing with each other cannot pass the test.
  size_t compared = 0;
  for (const Run& r : runs) {
    std::vector<Json> merged = readRows(r.tag + "_merge.json"), direct = readRows(r.tag + "_direct.json");
    const std::string shown = std::string(r.c->query) + "\npartial: " + r.plan.Partial + "\nmerge: " + r.plan.Merge +
                              "\nmerged: " + Json(merged).dump() + "\ndirect: " + Json(direct).dump();
    // An empty text means the two answers agree.
    const std::string diff = Differs(merged, direct, r.c->compare, &compared);
    EXPECT_EQ(diff, "") << shown;
  }
  // The answers must have rows to compare at all.
  EXPECT_GT(compared, 300u);
  // Reached only when no fatal check has returned earlier; after such a failure the files stay on
  // disk.
  std::filesystem::remove_all(f.dir);
}
