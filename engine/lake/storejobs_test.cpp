// Store jobs against real Parquet files and the project's duckdb program:
// prune reports, clustering, copying, extract and refresh, deletion (with
// stand-in aws, az, gcloud and gsutil programs first on PATH that record
// their argument vectors) and request costs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/base/env_test_util.h"
#include "engine/json/json.h"
#include "engine/lake/lake_test_util.h"
#include "engine/lake/storejobs.h"

namespace quorl::lake {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace quorl::lake::testing;
using b::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Registration happens while the program's static objects are built, before RUN_ALL_TESTS starts,
// so the environment is set up ahead of the first test. GoogleTest takes ownership of the object,
// so nothing here may delete it; the pointer exists only to give the call a place at namespace
// scope.
const auto* const duckEnv = ::testing::AddGlobalTestEnvironment(new DuckEnv(QUORL_DUCKDB_PROGRAM));

// A Parquet file at `path` (folders made) holding the rows of `select`.
void Pq(const std::string& path, const std::string& select) {
  // Tests pass hive-style paths such as y=2024/b.parquet whose folder does not exist yet, so the
  // parents are made first.
  fs::create_directories(fs::path(path).parent_path());
  WriteParquet(path, select);
}

// Replaces an existing file. The stream is a temporary, so it is flushed and closed by the end of
// the statement and a program started next reads the full text. Binary mode keeps line ends
// exactly as the test spells them, which matters for the \r\n case in the cost tests.
void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A failed query is recorded as a test failure and comes back as no rows, because ASSERT macros
// cannot be used in a function that returns a value. Callers must therefore check the size before
// indexing or looping, or a failed query would look like a loop with nothing to complain about.
std::vector<nlohmann::json> Rows(const std::string& query) {
  auto rows = duckJSON(DuckdbBinary(), {}, query);
  EXPECT_TRUE(rows) << rows.error().Message();
  return rows ? *rows : std::vector<nlohmann::json>{};
}

// Gives -1 when the query fails, a value no real count can equal. The path goes through
// quoteLiteral because one test writes into a folder with an apostrophe in its name.
int64_t CountRows(const std::string& parquetPath) {
  auto rows = Rows("SELECT count(*) AS n FROM read_parquet(" + quoteLiteral(parquetPath) + ")");
  return rows.size() == 1 ? rows[0]["n"].get<int64_t>() : -1;
}

// The columns a Parquet file holds itself (none read from folder names).
std::vector<std::string> FileColumns(const std::string& path) {
  std::vector<std::string> out;
  // With hive partitioning left to DuckDB, a file under y=2024/ would show an extra column y that
  // it does not hold. Turning it off is what lets the copy and cluster tests tell a stored column
  // from a folder name.
  for (const auto& r : Rows("DESCRIBE SELECT * FROM read_parquet(" + quoteLiteral(path) + ", hive_partitioning=false)"))
    out.push_back(r["column_name"].get<std::string>());
  return out;
}

// On failure the test is marked failed and goes on with a default manifest, so later checks on
// rows or members fail too instead of dereferencing an error.
StoreManifest Analyse(const std::string& root, const std::string& name) {
  auto m = AnalyzeStore(DuckdbBinary(), root, name);
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : StoreManifest{};
}

// Keeps the manifest's member order, so the result can be passed straight to the jobs as their
// list of input files.
std::vector<std::string> MemberPaths(const StoreManifest& m) {
  std::vector<std::string> out;
  for (const auto& mem : m.Members) out.push_back(mem.Path);
  return out;
}

// Every regular file under `dir`, relative, sorted.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing: the loop ends and the
  // list is whatever was collected, empty for a folder that does not exist.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  // Directory iteration has no defined order, so sorting is needed before the exact ElementsAre
  // comparisons.
  std::sort(out.begin(), out.end());
  return out;
}

// Positional shorthand in the order path, bytes, rows, mtime, with the last field left empty.
// Tests that only care about paths can omit the numbers.
StoreMember Mem(std::string path, int64_t bytes = 0, int64_t rows = 0, int64_t mtime = 0) {
  return {std::move(path), bytes, rows, mtime, ""};
}

// =========================================================== prune report

TEST(PruneReport, SpreadPerColumnBestFirst) {
  // Four members: "id" in narrow, disjoint ranges; "amount" spanning the
  // whole range in every member; "name" as text; "both" numeric in one
  // member and text in another keeps the kind it was first seen with.
  NumStatsBy num;
  StrStatsBy str;
  for (int i = 0; i < 4; ++i) {
    const std::string m = "m" + std::to_string(i);
    // The ranges are 0-10, 100-110, 200-210 and 300-310. Each is 10 wide while the column runs
    // from 0 to 310, so the expected spread is 10/310, about 0.03.
    num[m]["id"] = {double(i * 100), double(i * 100 + 10)};
    num[m]["amount"] = {0, 1000};
    num[m]["odd"] = {1};  // not a range: ignored
    // Gives a-b, c-d, e-f and g-h: each member covers one letter step of the seven between a and
    // h, so the spread is 1/7, about 0.14.
    str[m]["name"] = {std::string(1, char('a' + 2 * i)), std::string(1, char('a' + 2 * i + 1))};
  }
  // The member with text sorts before the one with numbers, yet the expected kind below is numeric
  // and both members are counted. Statistics of the two kinds for one column name thus end up in a
  // single row.
  str["m0"]["both"] = {"a", "z"};
  num["m1"]["both"] = {5, 6};
  const auto rows = PruneReport(num, str);
  std::vector<std::string> order;
  std::map<std::string, ColumnPrune> by;
  for (const auto& r : rows) {
    // The list keeps the report's own order for the ranking check, while the map allows lookup by
    // name. Indexing the map with a column that is absent yields a default entry, so a missing
    // column fails a comparison rather than crashing.
    order.push_back(r.Column);
    by[r.Column] = r;
  }
  // Ascending spread: the smaller the average member range against the whole, the better a filter
  // prunes. The place of "both" fits text keys and numbers sharing one axis: a to z is 25 steps in
  // the top byte, 5 to 6 is almost nothing, and their mean over a range reaching up to z is about
  // 12.5/122, or 0.10, between 0.03 and 0.14. "odd" is absent because a single value is no range.
  EXPECT_THAT(order, ElementsAre("id", "both", "name", "amount"));
  EXPECT_EQ(by["id"].Kind, "numeric");
  EXPECT_EQ(by["id"].Members, 4);
  EXPECT_DOUBLE_EQ(by["id"].Spread, 10.0 / 310.0);
  EXPECT_EQ(by["name"].Kind, "string");
  EXPECT_DOUBLE_EQ(by["name"].Spread, (strKey("b") - strKey("a")) / (strKey("h") - strKey("a")));
  EXPECT_DOUBLE_EQ(by["amount"].Spread, 1);
  EXPECT_EQ(by["both"].Kind, "numeric");
  EXPECT_EQ(by["both"].Members, 2);
}

TEST(PruneReport, TextKeyIsTheFirstEightBytes) {
  // Text that differs only after the eighth byte gets the same key, so ranges over long common
  // prefixes look narrower than they are or collapse to a point.
  EXPECT_EQ(strKey("abcdefgh"), strKey("abcdefghXYZ"));
  EXPECT_LT(strKey("abc"), strKey("abd"));
  // The first character fills the highest of eight bytes and the unused bytes count as zero. This
  // makes numeric order of the keys follow byte order of the texts, shorter ones included.
  EXPECT_EQ(strKey("a"), double(uint64_t('a') << 56));
  EXPECT_EQ(strKey(""), 0);
}

TEST(PruneReport, ReadsAndVerdicts) {
  struct Case {
    const char* name;
    double spread;
    int64_t total;
    double reads;
    const char* verdict;
  } cases[] = {
      {"spans the table", 1, 10, 10, "none — ranges span the table"},
      {"one file of ten is useful, not excellent", 0.01, 10, 1, "useful"},
      {"excellent needs fifty members", 0.01, 50, 1, "excellent"},
      {"a quarter", 0.25, 100, 25, "useful"},
      {"half", 0.5, 10, 5, "weak"},
      {"three quarters and a bit", 0.76, 100, 76, "none — ranges span the table"},
  };
  // Reads is spread times total but at least one file: 0.01 of 10 members would be 0.1 and becomes
  // 1. The verdict follows the share of files read, not the raw spread, so the same 0.01 is 1/10
  // and "useful" for ten members but 1/50 and "excellent" for fifty.
  for (const auto& c : cases) {
    ColumnPrune p{"c", 1, c.spread, "numeric"};
    EXPECT_DOUBLE_EQ(p.Reads(c.total), c.reads) << c.name;
    EXPECT_EQ(p.Verdict(c.total), c.verdict) << c.name;
  }
}

TEST(PruneReport, ReportTexts) {
  // Both columns have spread 1, so each line reads 4 of 4 and the closing paragraph appears. That
  // paragraph belongs only to a report in which no column can prune.
  const std::vector<ColumnPrune> spanning{{"amount", 4, 1, "numeric"}, {"customer_name_is_long", 4, 1, "string"}};
  EXPECT_EQ(PruneReportText("sales", 4, spanning),
            "sales — 4 member(s)\n"
            "  column                     type     point query  \n"
            "  amount                  numeric       4 of 4     none — ranges span the table\n"
            "  customer_name_is_long    string       4 of 4     none — ranges span the table\n"
            "\n  Every column spans the table, so no filter can skip a member. That is a\n"
            "  property of the write order, not of the stats: clustering on the column\n"
            "  you filter by is what makes these ranges narrow.\n");
  // A spread of 0.25 over four members is one file. Since one column can prune, the expected text
  // ends after the table, without the closing paragraph.
  const std::vector<ColumnPrune> narrow{{"id", 4, 0.25, "numeric"}};
  EXPECT_EQ(PruneReportText("x", 4, narrow),
            "x — 4 member(s)\n"
            "  column                     type     point query  \n"
            "  id                      numeric       1 of 4     useful\n");

  StoreManifest m;
  m.Name = "sales";
  m.Root = "/data/sales";
  // The sizes add up to 4000 bytes, printed as 3.9 KB (4000/1024), and average 2000 bytes, printed
  // as 2.0 KB.
  m.Members = {{"/data/sales/a.parquet", 1000, 10, 0, ""}, {"/data/sales/b.parquet", 3000, 30, 0, ""}};
  // Deliberately not the 40 rows the members add up to: the expected 4,000 rows and 1.0 bytes per
  // row show that the report uses the manifest's own total.
  m.Rows = 4000;
  // No Stats are set, so the report must say that statistics are absent. This is kept apart from
  // the text for columns that have ranges but cannot prune.
  EXPECT_EQ(m.Report(),
            "sales — 2 file(s), 3.9 KB, 4,000 rows (1.0 bytes/row)\n"
            "  root       /data/sales\n"
            "  file size  2.0 KB average\n"
            "\n  columns — 2 member(s)\n"
            "  no column stats at all. Nothing can prune, and this is not the same\n"
            "  as nothing being prunable — a manifest composed on a node holding no\n"
            "  members carries no stats. Re-import where the data is.\n");
}

// ============================================================= clustering

TEST(Clustering, SampleClause) {
  struct Case {
    int64_t rows;
    const char* clause;
  } cases[] = {
      {0, ""},
      {10'000'000, ""},
      {20'000'000, " USING SAMPLE 50.0000%"},
      {100'000'000'000, " USING SAMPLE 0.0100%"},
      {1'000'000'000'000, " USING SAMPLE 0.0100%"},
  };
  // The clause aims at about ten million sampled rows: none is needed up to that size, 20 million
  // rows give 50%, and 100 billion give 0.01%. A trillion rows would give 0.001%, but the
  // percentage never goes below 0.01 in the expected text.
  for (const auto& c : cases) EXPECT_EQ(sampleClause(c.rows), c.clause) << c.rows;
}

// The part a value lands in, computed by the program from bucketExpr.
TEST(Clustering, PartsCompareInTheColumnsOwnType) {
  // Boundaries 0 to 2999. The part number is the count of boundaries not above the value, so 1500
  // has 0 through 1500 below or equal to it and lands in part 1501, and 99999 passes all 3000. A
  // nested expression of this length could hit DuckDB's limit on expression depth, which a flat
  // list avoids.
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back(std::to_string(i));
  struct Case {
    const char* name;
    const char* type;
    std::vector<std::string> bounds;
    // A value equal to a boundary belongs to the part above it: with 100 and 200, 95 goes to 0,
    // 100 and 150 to 1, and 200 to 2. Compared as text, 95 would come after 200 and 1000 before
    // it. NULL passes no boundary and goes to part 0.
    std::vector<std::pair<const char*, int>> values;  // SQL literal -> part
  } cases[] = {
      {"integers by value, not by digits",
       "INTEGER",
       {"100", "200"},
       {{"95", 0}, {"100", 1}, {"150", 1}, {"200", 2}, {"1000", 2}, {"NULL", 0}}},
      {"doubles", "DOUBLE", {"-1.5", "2.25"}, {{"-3", 0}, {"-1.5", 1}, {"2", 1}, {"10", 2}}},
      {"dates", "DATE", {"2024-02-01"}, {{"'2024-01-31'", 0}, {"'2024-02-01'", 1}, {"'2024-12-01'", 1}}},
      {"texts", "VARCHAR", {"b", "it's"}, {{"'a'", 0}, {"'b'", 1}, {"'c'", 1}, {"'it''s'", 2}, {"'zz'", 2}}},
      {"no boundaries", "INTEGER", {}, {{"5", 0}, {"NULL", 0}}},
      {"thousands of boundaries", "INTEGER", many, {{"-1", 0}, {"1500", 1501}, {"99999", 3000}}},
  };
  for (const auto& c : cases) {
    // Builds one row per value that carries its expected part beside it, so the check does not
    // depend on the order in which the rows return. The space in the column name exercises
    // identifier quoting, and the boundary with an apostrophe exercises literal quoting.
    std::string select;
    for (const auto& [lit, part] : c.values) {
      if (!select.empty()) select += " UNION ALL ";
      select += base::Sprintf("SELECT %d AS want, %s::%s AS \"my col\"", part, lit, c.type);
    }
    auto rows = Rows("SELECT want, " + bucketExpr("my col", c.bounds) + " AS got FROM (" + select + ")");
    // Must stop the test: if the query failed, Rows returned nothing and the loop below would pass
    // without checking a single value.
    ASSERT_EQ(rows.size(), c.values.size()) << c.name;
    for (const auto& r : rows) EXPECT_EQ(r["got"], r["want"]) << c.name << ": " << r.dump();
  }
}

// Three files whose values each span the whole range, clustered into four
// parts: four hive folders, the same rows, and part ranges that do not
// overlap (as they would if 95 were compared with 200 as text).
TEST(Clustering, ThreeFilesIntoFourParts) {
  const std::string src = TempDir("clsrc"), dst = TempDir("cldst") + "/out";
  // File k takes the positions whose remainder by 3 is k, plus the first and the last of the 80.
  // Each file therefore runs from 5 to 400, the worst layout for pruning.
  for (int k = 0; k < 3; ++k)
    Pq(b::Sprintf("%s/f%d.parquet", src, k),
       b::Sprintf("SELECT (5 + 5 * j)::INTEGER AS n, 'w' || j AS w FROM range(80) t(j) WHERE j %% 3 = %d OR j = 0 "
                  "OR j = 79",
                  k));
  const StoreManifest srcM = Analyse(src, "sales");
  // Remainders 0, 1 and 2 occur 27, 27 and 26 times in 0 to 79. Position 0 is already in the first
  // group and 79 in the second, so the files gain 1, 1 and 2 rows and hold 28 each.
  ASSERT_EQ(srcM.Rows, 84);

  auto bounds = Boundaries(DuckdbBinary(), src, "n", 4, MemberPaths(srcM), srcM.Rows);
  ASSERT_TRUE(bounds) << bounds.error().Message();
  // Four parts need three inner boundaries. The lowest part has no lower bound and the highest no
  // upper one.
  ASSERT_EQ(bounds->size(), 3u);
  ClusterOpts opts{src, dst, "sales", "n", 4};
  fs::create_directories(dst);
  auto out = RunCluster(DuckdbBinary(), opts, MemberPaths(srcM), *bounds);
  ASSERT_TRUE(out) << out.error().Message();

  const StoreManifest dstM = Analyse(dst, "sales");
  EXPECT_EQ(dstM.Rows, srcM.Rows);
  std::vector<std::string> folders;
  for (const auto& mem : dstM.Members) folders.push_back(fs::path(mem.Path).parent_path().filename().string());
  // Exactly one file per part, in path order. The overlap loop below relies on that order, since
  // it compares each member only with the next.
  EXPECT_THAT(folders, ElementsAre("quorl_part=0", "quorl_part=1", "quorl_part=2", "quorl_part=3"));
  // Written as i + 1 < size rather than i < size - 1, because the size is unsigned and an empty
  // list would wrap around.
  for (size_t i = 0; i + 1 < dstM.Members.size(); ++i) {
    const auto& lo = dstM.Stats.at(dstM.Members[i].Path).at("n");
    const auto& hi = dstM.Stats.at(dstM.Members[i + 1].Path).at("n");
    // Strictly less, because equal values pass the same boundaries and so cannot be split over two
    // parts.
    EXPECT_LT(lo[1], hi[0]) << "part " << i << " overlaps the next";
  }
  EXPECT_THAT(FileColumns(dstM.Members[0].Path), ElementsAre("n", "w")) << "the part is a folder, not a column";

  // The result is filled by hand from the two manifests, the way a caller would after the rewrite,
  // because RunCluster itself is handed only paths and boundaries.
  ClusterResult res;
  res.Bounds = *bounds;
  res.SrcRows = srcM.Rows;
  res.DstRows = dstM.Rows;
  res.Before = PruneReport(srcM.Stats, srcM.StrStats);
  res.After = PruneReport(dstM.Stats, dstM.StrStats);
  res.SrcN = 3;
  res.DstN = 4;
  // Every source file spans the whole range, so a point query had to read all 3. Afterwards the
  // four ranges are disjoint and about a quarter wide each, which comes to one file of 4.
  EXPECT_EQ(res.Verdict("n"), "n: a point query read 100% of files before (3 of 3), 25% after (1 of 4)");

  // Clustering the clustered dataset again by another column: the part
  // read back from the old folders gives way to the new one.
  const std::string again = TempDir("cldst2");
  // The input files now lie in quorl_part=N folders, so reading them yields a quorl_part column
  // taken from the folder names. The rewrite has to drop that column before adding its own, or two
  // columns of one name would meet.
  auto b2 = Boundaries(DuckdbBinary(), dst, "w", 2, MemberPaths(dstM), dstM.Rows);
  ASSERT_TRUE(b2) << b2.error().Message();
  auto out2 = RunCluster(DuckdbBinary(), {dst, again, "sales", "w", 2}, MemberPaths(dstM), *b2);
  ASSERT_TRUE(out2) << out2.error().Message();
  const StoreManifest againM = Analyse(again, "sales");
  EXPECT_EQ(againM.Rows, 84);
  // Two parts, numbered afresh from 0: the old numbers 2 and 3 must not survive as folders.
  EXPECT_THAT(FilesUnder(again), ElementsAre("quorl_part=0/data_0.parquet", "quorl_part=1/data_0.parquet"));
  EXPECT_THAT(FileColumns(againM.Members[0].Path), ElementsAre("n", "w"));
}

TEST(Clustering, BoundariesFewerThanAsked) {
  const std::string src = TempDir("clb");
  Pq(src + "/same.parquet", "SELECT 7 AS n FROM range(10)");
  Pq(src + "/two.parquet", "SELECT (i % 2)::INTEGER AS n FROM range(10) t(i)");
  // An empty program path proves that no process is started: with a single part there is nothing
  // to divide, so the answer is an empty list rather than an error.
  auto one = Boundaries("", src, "n", 1, {src + "/same.parquet"}, 10);
  ASSERT_TRUE(one) << "one part needs no program and no boundaries";
  EXPECT_TRUE(one->empty());
  auto same = Boundaries(DuckdbBinary(), src, "n", 4, {src + "/same.parquet"}, 10);
  ASSERT_TRUE(same) << same.error().Message();
  // All candidate cut points of a constant column are 7 and repeats are dropped. One boundary
  // remains, and with it every row lands in part 1.
  EXPECT_THAT(*same, ElementsAre("7"));
  auto two = Boundaries(DuckdbBinary(), src, "n", 4, {src + "/two.parquet"}, 10);
  ASSERT_TRUE(two) << two.error().Message();
  // Three cut points are wanted, but only the values 0 and 1 exist, so at least two coincide and
  // are merged. Callers must expect fewer boundaries than parts minus one.
  EXPECT_THAT(*two, ElementsAre("0", "1"));
  // A column that does not exist reaches DuckDB and comes back as its error, prefixed with the
  // step and the column name.
  auto bad = Boundaries(DuckdbBinary(), src, "nope", 4, {src + "/two.parquet"}, 10);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("choosing boundaries on nope: duckdb: "));
}

TEST(Clustering, Refusals) {
  const std::string src = TempDir("clr");
  Pq(src + "/a.parquet", "SELECT 1 AS n");
  // The source itself, the source with a trailing slash and a folder deeper inside it must all be
  // caught. The last does not exist, so the decision cannot depend on the destination being there.
  for (const std::string& dst : {src, src + "/", src + "/sub/out"}) {
    auto r = RunCluster(DuckdbBinary(), {src, dst, "t", "n", 2}, {src + "/a.parquet"}, {});
    ASSERT_FALSE(r) << dst;
    EXPECT_EQ(r.error().Message(), dst + " is inside the source " + src +
                                       " — the next analyze of the source would sweep the copy in and double-count "
                                       "its rows");
  }
  // The refusal has to come before any write: the source still holds its one file and no new
  // folder content.
  EXPECT_THAT(FilesUnder(src), ElementsAre("a.parquet"));
  auto none = RunCluster("", {src, "/elsewhere", "t", "n", 2}, {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "clustering needs DuckDB");
  // With no boundaries given, the failure comes from the rewrite statement, which sorts by the
  // column that does not exist.
  auto bad = RunCluster(DuckdbBinary(), {src, TempDir("clr2"), "t", "missing", 2}, {src + "/a.parquet"}, {});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("rewriting: duckdb: "));
}

TEST(Clustering, Verdicts) {
  ClusterResult r;
  r.SrcN = 8;
  r.DstN = 16;
  // A spread of 0.0625 over 16 files is exactly one file, shown as 6% of 16.
  r.After = {{"n", 16, 0.0625, "numeric"}};
  // No earlier range for the column means nothing could be skipped, hence 100%, while the count in
  // brackets stays 0 because no read estimate exists.
  EXPECT_EQ(r.Verdict("n"), "n: a point query read 100% of files before (0 of 8), 6% after (1 of 16)")
      << "a column without ranges before";
  r.Before = {{"n", 8, 0.5, "numeric"}};
  EXPECT_EQ(r.Verdict("n"), "n: a point query read 50% of files before (4 of 8), 6% after (1 of 16)");
  // Only the state after the rewrite decides here: a column without ranges there gets the plain
  // statement that it cannot prune, whatever was recorded before.
  EXPECT_EQ(r.Verdict("other"), "no ranges recorded for other after the rewrite — it cannot prune");
}

// ================================================================ copying

TEST(Copying, PlanKeepsTheLayout) {
  StoreManifest m;
  m.Root = "/data/src/";
  // Members below the root keep their relative path, so y=1/ survives. Those elsewhere keep just
  // their file name. /data/srcx shares the leading text of the root but not the folder, so
  // d.parquet must be treated as outside, which a plain prefix test would get wrong.
  m.Members = {Mem("/data/src/a.parquet"), Mem("/data/src/y=1/b.parquet"), Mem("/moved/c.parquet"),
               Mem("/data/srcx/d.parquet")};
  // The doubled slash at the end of the destination must not show up inside the planned paths.
  EXPECT_THAT(PlanCopy(m, "s3://bkt/copy//"),
              ElementsAre(CopyPlan{"/data/src/a.parquet", "s3://bkt/copy/a.parquet"},
                          CopyPlan{"/data/src/y=1/b.parquet", "s3://bkt/copy/y=1/b.parquet"},
                          CopyPlan{"/moved/c.parquet", "s3://bkt/copy/c.parquet"},
                          CopyPlan{"/data/srcx/d.parquet", "s3://bkt/copy/d.parquet"}));
}

TEST(Copying, FileByFileWithZstd) {
  const std::string src = TempDir("cpsrc"), dst = TempDir("cpdst") + "/copy";
  Pq(src + "/a.parquet", "SELECT i::INTEGER AS n FROM range(10) t(i)");
  Pq(src + "/y=2024/b.parquet", "SELECT i::INTEGER AS n FROM range(5) t(i)");
  const StoreManifest m = Analyse(src, "sales");
  // Collects each callback in turn. The expected pairs (1, 2) and (2, 2) show that it is called
  // after a file is done, not before, and once per file.
  std::vector<std::pair<int64_t, int64_t>> progress;
  CopyResult res = RunCopyStore(
      DuckdbBinary(), m, dst, [&](int64_t done, int64_t total) { progress.emplace_back(done, total); }, nullptr);
  // Unlike the cluster and extract jobs, a copy reports its error inside the result, so the counts
  // stay readable when it fails part way.
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_EQ(res.Files, 2);
  EXPECT_EQ(res.SrcRows, 15);
  EXPECT_EQ(res.DstRows, 15);
  EXPECT_THAT(progress, ElementsAre(std::pair<int64_t, int64_t>{1, 2}, std::pair<int64_t, int64_t>{2, 2}));
  // The layout is kept, and the copy gets its own manifest and stamp under _quorl.
  EXPECT_THAT(FilesUnder(dst), ElementsAre("_quorl/sales.manifest.json", "_quorl/sales.manifest.json.stamp",
                                           "a.parquet", "y=2024/b.parquet"));
  int64_t bytes = 0;
  for (const auto& f : {"a.parquet", "y=2024/b.parquet"}) {
    bytes += int64_t(fs::file_size(dst + "/" + f));
    // parquet_metadata returns a row for each column chunk, so a single distinct value means that
    // every chunk of the file uses it.
    auto c = Rows("SELECT DISTINCT compression AS c FROM parquet_metadata(" + quoteLiteral(dst + "/" + f) + ")");
    ASSERT_EQ(c.size(), 1u) << f;
    EXPECT_EQ(c[0]["c"], "ZSTD") << f;
  }
  // The byte total covers the Parquet files only; the manifest and its stamp are not part of it.
  EXPECT_EQ(res.DstBytes, bytes);
  EXPECT_THAT(FileColumns(dst + "/y=2024/b.parquet"), ElementsAre("n")) << "no column taken from the folder name";
  auto written = ReadStoreManifest(StoreManifestPath(dst, "sales"));
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written->Rows, 15);
}

TEST(Copying, RefusalsCancellationAndChangedRowCounts) {
  const std::string src = TempDir("cprsrc");
  Pq(src + "/a.parquet", "SELECT 1 AS n");
  Pq(src + "/b.parquet", "SELECT 2 AS n");
  const StoreManifest m = Analyse(src, "sales");

  // The destination is refused by its path alone, before a folder is made for it.
  CopyResult inside = RunCopyStore(DuckdbBinary(), m, src + "/sub", nullptr, nullptr);
  EXPECT_EQ(inside.Err.Message(), src + "/sub is inside the source " + src +
                                      " — the next analyze of the source would sweep the copy in and double-count its "
                                      "rows");

  const std::string early = TempDir("cpr0");
  // The cancel callback answers true at its first call, so the job must ask before it copies
  // anything.
  CopyResult none = RunCopyStore(DuckdbBinary(), m, early, nullptr, [] { return true; });
  EXPECT_EQ(none.Err.Message(), "cancelled after 0 of 2 file(s) — nothing was written");
  EXPECT_TRUE(FilesUnder(early).empty());

  const std::string half = TempDir("cpr1");
  int asked = 0;
  // The first two questions are answered no and the third yes. Since one file is expected to have
  // landed by then, the count depends on how often the job asks; adding or removing a cancellation
  // check in the job would change this test's outcome.
  CopyResult partial = RunCopyStore(DuckdbBinary(), m, half, nullptr, [&] { return ++asked > 2; });
  EXPECT_EQ(partial.Err.Message(),
            "cancelled after 1 of 2 file(s) — the copy is partial and re-running it overwrites what landed");
  EXPECT_EQ(partial.Files, 1);
  EXPECT_THAT(FilesUnder(half), ElementsAre("a.parquet")) << "no manifest for a partial copy";

  // A manifest that claims other rows than its files hold.
  StoreManifest lying = m;
  // The two source files hold one row each. Only the manifest's claim is changed, so both files
  // copy without trouble and the comparison of 999 with the 2 rows found in the copy is what
  // fails.
  lying.Rows = 999;
  const std::string dst = TempDir("cpr2");
  CopyResult changed = RunCopyStore(DuckdbBinary(), lying, dst, nullptr, nullptr);
  EXPECT_EQ(changed.Err.Message(), "ROW COUNT CHANGED: 999 in, 2 out — the copy is wrong, not slow");
  EXPECT_EQ(changed.Files, 2);
  EXPECT_EQ(changed.DstRows, 2);
  // The row comparison comes after the copy has been analyzed and its manifest written, so the
  // error does not undo either.
  EXPECT_TRUE(fs::exists(StoreManifestPath(dst, "sales"))) << "the copy's manifest stays written";

  // A member path that would climb out of the destination.
  StoreManifest climbing = m;
  // The path starts with the source root, so what follows it is ../../escaped.parquet. Joined to
  // the destination, that would climb two folders up.
  climbing.Members[1].Path = src + "/../../escaped.parquet";
  const std::string dst2 = TempDir("cpr3") + "/in";
  CopyResult out = RunCopyStore(DuckdbBinary(), climbing, dst2, nullptr, nullptr);
  EXPECT_THAT(out.Err.Message(), HasSubstr("would not land inside " + dst2));
  // The first member is harmless, yet it was not copied either: every destination is checked
  // before the first file is written.
  EXPECT_EQ(out.Files, 0);
  // From dst2 the two steps up lead past its parent folder, which is where the file would have
  // appeared.
  EXPECT_FALSE(fs::exists(fs::path(dst2).parent_path().parent_path() / "escaped.parquet"));

  CopyResult noProgram = RunCopyStore("", m, TempDir("cpr4"), nullptr, nullptr);
  EXPECT_EQ(noProgram.Err.Message(), "copying a store needs the DuckDB CLI — install it or set QUORL_DUCKDB");
}

// Object stores cannot be reached here: what the program receives is
// checked from a stand-in that records each script and answers with no rows.
TEST(Copying, ObjectStoreDestinationsGetTheirPreamble) {
  const std::string dir = TempDir("fakeduck");
  const std::string log = dir + "/scripts.log";
  const std::string fake = dir + "/duck-fake";
  // The script appends its standard input and a separator line to the log, then prints an empty
  // JSON array, which reads as a query without rows. The newline printed before the separator ends
  // the last line of input, so the separator stands on a line of its own.
  std::ofstream(fake) << "#!/bin/sh\n{ cat; printf '\\n-----\\n'; } >> '" << log << "'\necho '[]'\n";
  ::chmod(fake.c_str(), 0755);
  // These variables are pinned because the jobs run in this process's environment, and settings on
  // the machine could otherwise change the recorded scripts.
  ScopedEnv program("QUORL_DUCKDB", fake.c_str());
  ScopedEnv init("QUORL_STORE_INIT", nullptr);
  ScopedEnv guardOff("QUORL_DUCKDB_RSS_MAX", "0");
  // Returns the scripts recorded since the last call, cut at the separator lines. The log is
  // removed afterwards, so the copy and the cluster checks below each see only their own runs.
  auto scripts = [&] {
    std::vector<std::string> out;
    std::ifstream in(log);
    std::string cur;
    for (std::string l; std::getline(in, l);) {
      if (l == "-----") {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += l + "\n";
      }
    }
    fs::remove(log);
    return out;
  };
  // The expected preamble for one store type. Output goes to /dev/null while the extension is
  // loaded and the secret is made, because those statements print results that would mix with the
  // JSON of the real query; the bare .output then restores it.
  auto pre = [](const char* type) {
    return base::Sprintf(
        ".output /dev/null\nINSTALL httpfs; LOAD httpfs;\n"
        "CREATE SECRET IF NOT EXISTS quorl_store (TYPE %s, PROVIDER credential_chain);\n.output\n",
        type);
  };

  StoreManifest m;
  m.Name = "sales";
  m.Root = "/data/src";
  m.Rows = 3;
  m.Members = {Mem("/data/src/it's.parquet", 10, 3)};
  CopyResult res = RunCopyStore(fake, m, "s3://bkt/copy/", nullptr, nullptr);
  EXPECT_EQ(res.Files, 1);
  EXPECT_EQ(res.Err.Message(), "analyzing the copy: no parquet files under s3://bkt/copy/");
  // Two runs: the copy, then the listing of the destination. Each is a separate process, so each
  // needs the preamble again. The apostrophe is doubled in both the source and the target path.
  EXPECT_THAT(scripts(),
              ElementsAre(pre("s3") +
                              "COPY (SELECT * FROM read_parquet('/data/src/it''s.parquet', hive_partitioning=false)) "
                              "TO 's3://bkt/copy/it''s.parquet' (FORMAT parquet, COMPRESSION zstd);\n",
                          pre("s3") + "SELECT file FROM glob('s3://bkt/copy/**/*.parquet') ORDER BY 1;\n"));
  EXPECT_FALSE(fs::exists("s3:")) << "no local folder for an object-store destination";

  // Source and destination are on different stores, so the script must carry one preamble for each
  // before the statement.
  auto c = RunCluster(fake, {"s3://bkt/src", "gs://bkt/out", "sales", "n", 2}, {"s3://bkt/src/a.parquet"}, {"5"});
  ASSERT_TRUE(c) << c.error().Message();
  // The lambda leaves out an old quorl_part column and the sum of comparisons computes the new
  // one. The list_sum of the comparisons is NULL when the column is NULL, and coalesce turns that
  // into part 0.
  EXPECT_THAT(scripts(),
              ElementsAre(pre("s3") + pre("gcs") +
                          "COPY (SELECT COLUMNS(lambda c: c <> 'quorl_part'), coalesce(list_sum([(\"n\" >= "
                          "'5')::INTEGER]), 0) AS quorl_part FROM read_parquet(['s3://bkt/src/a.parquet'], "
                          "union_by_name=true) ORDER BY \"n\")\n\t\t TO 'gs://bkt/out' (FORMAT parquet, "
                          "PARTITION_BY quorl_part, OVERWRITE_OR_IGNORE true);\n"));
}

// ==================================================== extract and refresh

struct ExtractFixture {
  // Two source files with 20 and 10 rows, keys k0 to k4 in turn: each key has 4 rows in a.parquet
  // and 2 in b.parquet. The key file asks for k1, k3 twice and one name without rows, so a full
  // extract gives 3 keys asked, 2 matched and 12 rows.
  std::string src = TempDir("exsrc");
  std::string dst = TempDir("exdst");
  std::string keys = TempDir("exkeys") + "/keys.txt";
  ExtractFixture() {
    Pq(src + "/a.parquet", "SELECT 'k' || (i % 5) AS k, i::INTEGER AS v FROM range(20) t(i)");
    Pq(src + "/b.parquet", "SELECT 'k' || (i % 5) AS k, i::INTEGER AS v FROM range(20, 30) t(i)");
    WriteText(keys, "k1\nk3\nk3\nnobody\n");
  }
  // The default key file stands for an empty argument, so tests replace only the file they want to
  // vary.
  ExtractOpts Opts(const std::string& keysPath = "") const {
    return {src, dst, "sales", "k", keysPath.empty() ? keys : keysPath};
  }
};

TEST(Extract, KeysFileForms) {
  ExtractFixture f;
  const std::string dir = TempDir("exforms");
  WriteText(dir + "/roster.csv", "k,note\nk1,x\nk2,y\nk2,z\n");
  Pq(dir + "/roster.parquet", "SELECT 'k4' AS k UNION ALL SELECT 'k0'");
  // The suffix decides how a key file is read, and its case matters. Here both lines are keys: k
  // matches no row and k1 matches 6, which gives 2 asked and 1 matched.
  WriteText(dir + "/roster.CSV", "k\nk1\n");  // not ".csv": bare lines, "k" is a key
  WriteText(dir + "/roster.lines", "k\nk2\n");
  struct Case {
    const char* name;
    std::string path;
    int64_t rows, asked, matched;
  } cases[] = {
      {"bare lines, a repeated key and one without rows", f.keys, 12, 3, 2},
      {"csv with a header", dir + "/roster.csv", 12, 2, 2},
      {"parquet column", dir + "/roster.parquet", 12, 2, 2},
      {"capital suffix read as lines", dir + "/roster.CSV", 6, 2, 1},
      {"a first line naming the column is a key", dir + "/roster.lines", 6, 2, 1},
  };
  for (const auto& c : cases) {
    // All cases write to the same sales.parquet. The count read back from the file therefore also
    // shows that each run replaced the previous extract instead of adding to it.
    auto r = RunExtract(DuckdbBinary(), f.Opts(c.path), {f.src + "/a.parquet", f.src + "/b.parquet"}, true);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->RowsMatched, c.rows) << c.name;
    EXPECT_EQ(r->KeysAsked, c.asked) << c.name;
    EXPECT_EQ(r->KeysMatched, c.matched) << c.name;
    EXPECT_EQ(CountRows(f.dst + "/sales.parquet"), c.rows) << c.name;
  }
  auto sorted = Rows("SELECT k FROM read_parquet(" + quoteLiteral(f.dst + "/sales.parquet") + ")");
  ASSERT_FALSE(sorted.empty());
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                             [](const auto& a, const auto& b) { return a["k"].template get<std::string>() <
                                                                       b["k"].template get<std::string>(); }));
  auto c = Rows("SELECT DISTINCT compression AS c FROM parquet_metadata(" + quoteLiteral(f.dst + "/sales.parquet") +
                ")");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["c"], "ZSTD");
}

TEST(Extract, FailuresAndUnverified) {
  ExtractFixture f;
  const std::vector<std::string> paths{f.src + "/a.parquet"};
  auto unverified = RunExtract(DuckdbBinary(), f.Opts(), paths, false);
  ASSERT_TRUE(unverified) << unverified.error().Message();
  // Without verification the result is not read back, and -1 marks the count as unknown, so it
  // cannot be mistaken for an extract with no rows. The number of keys asked is still known,
  // because it comes from the key file.
  EXPECT_EQ(unverified->RowsMatched, -1);
  EXPECT_EQ(unverified->KeysAsked, 3);

  const std::string wrong = TempDir("exwrong") + "/roster.csv";
  // The header names id while the extract looks for k. The message has to explain the rules for
  // each suffix, since the fault lies in how the file was prepared.
  WriteText(wrong, "id\nk1\n");
  auto r = RunExtract(DuckdbBinary(), f.Opts(wrong), paths, true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              StartsWith("reading keys from " + wrong +
                         ": no usable \"k\" column. A .csv needs a header naming it, a .parquet needs it as a column, "
                         "and any other suffix is read as one bare value per line with no header: duckdb: "));

  ExtractOpts inside = f.Opts();
  inside.Dst = f.src + "/out";
  auto in = RunExtract(DuckdbBinary(), inside, paths, true);
  ASSERT_FALSE(in);
  EXPECT_THAT(in.error().Message(), HasSubstr("is inside the source"));

  // Both calls pass an empty program path, and each job names its own action in the message.
  EXPECT_EQ(RunExtract("", f.Opts(), paths, true).error().Message(), "extracting needs DuckDB");
  EXPECT_EQ(RunRefresh("", f.Opts(), paths, f.dst + "/x.parquet").error().Message(), "refreshing needs DuckDB");
}

// A name or destination from a request cannot end the literal or steer the
// write out of the destination.
TEST(Extract, NamesCannotInjectOrRedirect) {
  ExtractFixture f;
  const std::vector<std::string> paths{f.src + "/a.parquet"};
  // The names cover folder steps up, both kinds of separator, a quote that would close the SQL
  // literal and start another statement option, and a bare double dot.
  for (const char* name : {"../escaped", "a/b", "a\\b", "x'.parquet' (FORMAT csv); --", ".."}) {
    ExtractOpts o = f.Opts();
    o.Table = name;
    // The same name goes to all three functions that build a path or a statement from it. Each
    // must refuse on its own, since a caller may use one without the others.
    auto r = RunExtract(DuckdbBinary(), o, paths, true);
    EXPECT_FALSE(r) << name;
    EXPECT_FALSE(ExtractSQL(o, paths)) << name;
    EXPECT_FALSE(RefreshPath(o, 1)) << name;
  }
  EXPECT_TRUE(FilesUnder(f.dst).empty());
  // Where ../escaped would have landed, one folder above the destination.
  EXPECT_FALSE(fs::exists(fs::path(f.dst).parent_path() / "escaped.parquet"));

  ExtractOpts quoted = f.Opts();
  // Unlike the table name, a destination may hold an apostrophe, so it must be quoted rather than
  // refused. The trailing slash checks that paths are joined without doubling it.
  quoted.Dst = TempDir("exq") + "/it's here/";
  fs::create_directories(quoted.Dst);
  auto r = RunExtract(DuckdbBinary(), quoted, paths, true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(CountRows(quoted.Dst + "sales.parquet"), r->RowsMatched);
  // The expected path is built with the slash removed from the destination, and the number passed
  // in becomes part of the file name.
  EXPECT_EQ(RefreshPath(quoted, 42).value(), quoted.Dst.substr(0, quoted.Dst.size() - 1) + "/sales.refresh-42.parquet");
}

TEST(Extract, KeysDigest) {
  const std::string dir = TempDir("digest");
  WriteText(dir + "/a.txt", "b\na\nc\n");
  // The same three keys as a.txt in another order and with repeats, so the digest must match: it
  // identifies the set of keys, not the file. c.txt lacks one key and must differ.
  WriteText(dir + "/b.txt", "c\nc\na\nb\na\n");
  WriteText(dir + "/c.txt", "a\nb\n");
  WriteText(dir + "/empty.txt", "");
  auto digest = [&](const std::string& f) {
    auto d = KeysDigest(DuckdbBinary(), dir, dir + "/" + f, "k");
    EXPECT_TRUE(d) << f << ": " << d.error().Message();
    return d ? *d : std::string("error");
  };
  // The MD5 of the sorted distinct keys joined by ",".
  unsigned char md[16];
  unsigned int len = 0;
  const std::string joined = "a,b,c";
  // The expected value is computed here with OpenSSL, independently of the job, and len receives
  // the number of bytes written, 16 for MD5.
  EVP_Digest(joined.data(), joined.size(), md, &len, EVP_md5(), nullptr);
  EXPECT_EQ(digest("a.txt"), b::HexEncode(std::string_view(reinterpret_cast<char*>(md), len)));
  EXPECT_EQ(digest("a.txt"), digest("b.txt"));
  EXPECT_NE(digest("a.txt"), digest("c.txt"));
  EXPECT_EQ(digest("empty.txt"), "");
}

TEST(Refresh, Plans) {
  // Fills both lists so that the result can stand for an extract whose SourceMembers record the
  // source at the time of the cut. The current state, built in the loop, sets only Members.
  auto manifest = [](std::vector<StoreMember> members) {
    StoreManifest m;
    m.Members = members;
    m.SourceMembers = members;
    return m;
  };
  // Each file is recorded with bytes, rows and mtime. The first case changes only the mtimes and
  // still expects nothing to do, so a file counts as changed by its size or row count alone.
  const StoreManifest cut = manifest({Mem("/s/a.parquet", 100, 10, 1000), Mem("/s/b.parquet", 200, 20, 1000)});
  struct Case {
    const char* name;
    std::vector<StoreMember> now;
    std::vector<std::string> New, Changed, Missing;
    std::string refusal;
  } cases[] = {
      {"rewritten in place with the same size and rows",
       {Mem("/s/a.parquet", 100, 10, 2000), Mem("/s/b.parquet", 200, 20, 3000)},
       {},
       {},
       {},
       ""},
      {"a new file",
       {Mem("/s/a.parquet", 100, 10), Mem("/s/b.parquet", 200, 20), Mem("/s/c.parquet", 5, 1)},
       {"/s/c.parquet"},
       {},
       {},
       ""},
      {"other rows", {Mem("/s/a.parquet", 100, 11), Mem("/s/b.parquet", 200, 20)}, {}, {"/s/a.parquet"}, {},
       "1 source file(s) changed since the cut, starting with /s/a.parquet. A refresh only appends rows from NEW "
       "files, so rewritten rows would be carried at their old values. Re-run the full extract."},
      {"other bytes", {Mem("/s/a.parquet", 100, 10), Mem("/s/b.parquet", 201, 20)}, {}, {"/s/b.parquet"}, {},
       "1 source file(s) changed since the cut, starting with /s/b.parquet. A refresh only appends rows from NEW "
       "files, so rewritten rows would be carried at their old values. Re-run the full extract."},
      {"a file gone", {Mem("/s/b.parquet", 200, 20)}, {}, {}, {"/s/a.parquet"},
       "1 source file(s) are gone since the cut, starting with /s/a.parquet. Their rows are still in the extract and "
       "a refresh cannot remove them. Re-run the full extract."},
      {"changed wins over gone", {Mem("/s/b.parquet", 200, 21)}, {}, {"/s/b.parquet"}, {"/s/a.parquet"},
       "1 source file(s) changed since the cut, starting with /s/b.parquet. A refresh only appends rows from NEW "
       "files, so rewritten rows would be carried at their old values. Re-run the full extract."},
  };
  for (const auto& c : cases) {
    StoreManifest now;
    now.Members = c.now;
    const RefreshPlan p = PlanRefresh(cut, now);
    // The lists are filled independently of the refusal: in the last case one file changed and
    // another is gone, both are listed, but the text speaks only of the change. New files alone
    // never cause a refusal.
    EXPECT_EQ(p.New, c.New) << c.name;
    EXPECT_EQ(p.Changed, c.Changed) << c.name;
    EXPECT_EQ(p.Missing, c.Missing) << c.name;
    EXPECT_EQ(p.Refusal(), c.refusal) << c.name;
  }
}

// Extract, add a source file, refresh: the extract grows by the new file's
// matching rows. Then a rewritten source file makes the next refresh refuse.
TEST(Refresh, NewFilesAppendRewrittenFilesRefuse) {
  ExtractFixture f;
  const StoreManifest srcM = Analyse(f.src, "sales");
  auto ex = RunExtract(DuckdbBinary(), f.Opts(), MemberPaths(srcM), true);
  ASSERT_TRUE(ex) << ex.error().Message();
  // Analysing the destination knows only the extract's own file. The fields set below record where
  // it was cut from, and SourceMembers in particular is what the refresh plan is compared with.
  StoreManifest dstM = Analyse(f.dst, "sales");
  ASSERT_EQ(dstM.Rows, ex->RowsMatched);
  dstM.Derivation = "extract";
  dstM.SourceRoot = f.src;
  dstM.SourceName = "sales";
  dstM.SourceRows = srcM.Rows;
  dstM.ExtractBy = "k";
  dstM.SourceMembers = srcM.Members;
  dstM.KeysPath = f.keys;
  ASSERT_TRUE(WriteStoreManifest(dstM));

  // Ten more rows, each key twice. The two known keys that match, k1 and k3, give the 4 rows
  // expected below.
  Pq(f.src + "/c.parquet", "SELECT 'k' || (i % 5) AS k, i::INTEGER AS v FROM range(100, 110) t(i)");
  const StoreManifest now = Analyse(f.src, "sales");
  const RefreshPlan plan = PlanRefresh(dstM, now);
  EXPECT_THAT(plan.New, ElementsAre(f.src + "/c.parquet"));
  ASSERT_EQ(plan.Refusal(), "");
  // The current time in milliseconds, scaled to nanoseconds, goes into the file name, so the
  // refresh lands beside the first extract instead of replacing it.
  const std::string out = RefreshPath(f.Opts(), b::NowMillis() * 1'000'000).value();
  EXPECT_THAT(out, StartsWith(f.dst + "/sales.refresh-"));
  // Only the new files are read. Passing the whole source would append rows the extract already
  // holds.
  auto added = RunRefresh(DuckdbBinary(), f.Opts(), plan.New, out);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(*added, 4) << "k1 and k3 twice each in ten rows";
  const StoreManifest grown = Analyse(f.dst, "sales");
  EXPECT_EQ(grown.Rows, dstM.Rows + *added);
  // The original sales.parquet and the refresh file, which together make up the extract.
  EXPECT_EQ(grown.Members.size(), 2u);

  // The cut recorded a.parquet with its size and rows; a rewrite changes them.
  Pq(f.src + "/a.parquet", "SELECT 'k1' AS k, 1::INTEGER AS v");
  // Planned against the old cut: c.parquet is still new to it, but a.parquet went from 20 rows to
  // 1, and one changed file is enough to refuse the whole refresh.
  const RefreshPlan refused = PlanRefresh(dstM, Analyse(f.src, "sales"));
  EXPECT_THAT(refused.Refusal(), StartsWith("1 source file(s) changed since the cut, starting with " + f.src +
                                            "/a.parquet. A refresh only appends rows from NEW files"));
}

// =============================================================== deletion

// Stand-ins for the providers' tools, first on PATH: each appends its name
// and arguments (separated by \x1f) as one line to the log.
struct FakeTools {
  std::string bin = TempDir("fakebin");
  std::string log = TempDir("fakelog") + "/argv.log";
  // The body runs after the arguments are logged, so a tool that is told to fail still leaves its
  // call in the log.
  explicit FakeTools(std::vector<std::string> names, const std::string& body = "exit 0") {
    for (const auto& n : names) {
      const std::string p = bin + "/" + n;
      // The script uses only things built into the shell, because the tests set PATH to this
      // folder alone and a program such as cat would not be found. The expansion of $0 strips the
      // folder from the name, and octal 037 is the separator \x1f, which keeps arguments with
      // spaces in one piece.
      std::ofstream(p) << "#!/bin/sh\n{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf '\\037%s' \"$a\"; "
                          "done; printf '\\n'; } >> '"
                       << log << "'\n"
                       << body << "\n";
      ::chmod(p.c_str(), 0755);
    }
  }
  // Without any call there is no log file, the stream fails to open and the result is empty, which
  // is how tests check that no tool ran. Each line is cut back into the argument vector.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> argv;
      std::string cur;
      for (char c : line) {
        if (c == '\x1f') {
          argv.push_back(cur);
          cur.clear();
        } else {
          cur += c;
        }
      }
      // The last argument has no separator after it, so it is still in cur when the line ends.
      argv.push_back(cur);
      out.push_back(argv);
    }
    return out;
  }
};

StoreManifest RemoteManifest(const std::string& root) {
  StoreManifest m;
  m.Name = "sales";
  m.Root = root;
  // The sizes make the 150 bytes and two files that the delete reports are expected to show.
  m.Members = {{root + "a.parquet", 100, 1, 0, ""}, {root + "b.parquet", 50, 1, 0, ""}};
  return m;
}

TEST(Deletion, ObjectStoresThroughTheProviderTools) {
  struct Case {
    const char* name;
    std::string root;
    std::vector<std::string> tools;
    const char* endpoint;
    const char* account;
    const char* how;
    // Expected vectors have no trailing slash on the address, whatever the root was written with.
    // A blank endpoint counts as none and spaces around a value are cut off. gcloud is preferred
    // where both Google tools exist. An account named in the address wins over the one in the
    // environment.
    std::vector<std::string> argv;
  } cases[] = {
      {"s3 with an endpoint", "s3://bkt/ds/", {"aws"}, " http://127.0.0.1:9000 ", nullptr, "aws cli",
       {"aws", "s3", "rm", "s3://bkt/ds", "--recursive", "--endpoint-url", "http://127.0.0.1:9000"}},
      {"s3 without", "s3://bkt/a b/ds//", {"aws"}, "  ", nullptr, "aws cli",
       {"aws", "s3", "rm", "s3://bkt/a b/ds", "--recursive"}},
      {"gcs with gcloud", "gs://bkt/ds/", {"gcloud", "gsutil"}, nullptr, nullptr, "gcloud/gsutil",
       {"gcloud", "storage", "rm", "--recursive", "gs://bkt/ds"}},
      {"gcs with gsutil only", "gs://bkt/ds/", {"gsutil"}, nullptr, nullptr, "gcloud/gsutil",
       {"gsutil", "-m", "rm", "-r", "gs://bkt/ds"}},
      {"azure container and prefix, no account", "az://data/sales/", {"az"}, nullptr, nullptr, "az cli",
       {"az", "storage", "blob", "delete-batch", "--source", "data", "--pattern", "sales/*"}},
      {"azure account from the environment", "azure://data/sales", {"az"}, nullptr, " acct0 ", "az cli",
       {"az", "storage", "blob", "delete-batch", "--source", "data", "--pattern", "sales/*", "--account-name",
        "acct0"}},
      {"abfss form", "abfss://cont@acct1.dfs.core.windows.net/x/y/", {"az"}, nullptr, "ignored", "az cli",
       {"az", "storage", "blob", "delete-batch", "--source", "cont", "--pattern", "x/y/*", "--account-name",
        "acct1"}},
      {"host form", "az://acct2.blob.core.windows.net/cont/p", {"az"}, nullptr, nullptr, "az cli",
       {"az", "storage", "blob", "delete-batch", "--source", "cont", "--pattern", "p/*", "--account-name", "acct2"}},
  };
  for (const auto& c : cases) {
    // New tools for every case, and PATH holds nothing else, so which program is picked depends
    // only on the names listed in the case.
    FakeTools tools(c.tools);
    ScopedEnv path("PATH", tools.bin.c_str());
    ScopedEnv endpoint("QUORL_S3_ENDPOINT", c.endpoint);
    ScopedEnv account("QUORL_AZURE_ACCOUNT", c.account);
    const StoreManifest m = RemoteManifest(c.root);
    // A dry run must report the tool, the file count and the bytes that the real run would
    // involve, since this is what a user confirms before applying.
    DeleteReport dry = DeleteStore(c.root, m, false);
    ASSERT_FALSE(dry.Err) << c.name << ": " << dry.Err.Message();
    EXPECT_EQ(dry.How, c.how) << c.name;
    EXPECT_EQ(dry.Files, 2) << c.name;
    EXPECT_EQ(dry.Bytes, 150) << c.name;
    EXPECT_EQ(dry.Root, c.root) << c.name;
    EXPECT_FALSE(dry.Removed) << c.name;
    EXPECT_TRUE(tools.Calls().empty()) << c.name << ": a dry run runs no tool";
    DeleteReport done = DeleteStore(c.root, m, true);
    ASSERT_FALSE(done.Err) << c.name << ": " << done.Err.Message();
    EXPECT_TRUE(done.Removed) << c.name;
    EXPECT_THAT(tools.Calls(), ElementsAre(c.argv)) << c.name;
  }
}

TEST(Deletion, ObjectStoreRefusalsRunNoTool) {
  struct Case {
    const char* name;
    std::string root;
    std::string message;
  } cases[] = {
      {"bucket top", "s3://bkt", "refusing to delete s3://bkt: that is the top of a bucket or container, not one "
                                 "dataset's prefix"},
      {"bucket top with slashes", "gs://bkt//", "refusing to delete gs://bkt//: that is the top of a bucket or "
                                               "container, not one dataset's prefix"},
      {"container top", "az://data/", "refusing to delete az://data/: that is the top of a bucket or container, not "
                                      "one dataset's prefix"},
      {"host without a container", "az://acct.blob.core.windows.net",
       "cannot find the container in \"az://acct.blob.core.windows.net\""},
      {"dot elements", "s3://bkt/a/../b", "refusing to delete s3://bkt/a/../b: its path holds an empty, \".\" or "
                                          "\"..\" element"},
      {"wildcards", "gs://bkt/ds*", "refusing to delete gs://bkt/ds*: the tools would take its \"*\", \"?\", \"[\" "
                                    "or \"]\" as wildcards"},
  };
  // All four tools are present and would succeed, so each refusal can only come from the address
  // itself. Deletion is recursive, which is why a bucket top, a dot element or a wildcard must
  // stop it before a tool starts.
  FakeTools tools({"aws", "az", "gcloud", "gsutil"});
  ScopedEnv path("PATH", tools.bin.c_str());
  for (const auto& c : cases) {
    DeleteReport r = DeleteStore(c.root, RemoteManifest(c.root), true);
    EXPECT_EQ(r.Err ? r.Err.Message() : "", c.message) << c.name;
    EXPECT_FALSE(r.Removed) << c.name;
  }
  EXPECT_TRUE(tools.Calls().empty());
}

TEST(Deletion, MissingAndFailingTools) {
  const std::string empty = TempDir("nobin");
  // An existing but empty folder as the whole PATH, so no provider tool can be found even on a
  // machine that has one installed.
  ScopedEnv path("PATH", empty.c_str());
  struct Case {
    std::string root, tool;
  } cases[] = {{"s3://bkt/ds", "aws"}, {"gs://bkt/ds", "gcloud or gsutil"}, {"az://c/ds", "az"}};
  for (const auto& c : cases)
    for (bool apply : {false, true}) {
      // The dry run fails in the same way as the real one, so a user learns of the missing tool
      // before agreeing to the deletion. The file count is still filled in.
      DeleteReport r = DeleteStore(c.root, RemoteManifest(c.root), apply);
      EXPECT_EQ(r.Err.Message(), "deleting " + c.root + " needs the " + c.tool +
                                     " CLI: DuckDB cannot delete objects and quorl holds no credentials of its own")
          << c.root;
      EXPECT_FALSE(r.Removed);
      EXPECT_EQ(r.Files, 2);
    }

  // Writes to both output streams and exits with 3. The expected messages hold the status and both
  // texts, with the final newline cut off.
  FakeTools failing({"aws", "gcloud", "az"}, "echo 'An error occurred (AccessDenied)' >&2\necho done\nexit 3");
  // Replaces the empty PATH for the rest of the test.
  ScopedEnv failPath("PATH", failing.bin.c_str());
  struct Fail {
    std::string root, message;
  } fails[] = {
      {"s3://bkt/ds", "aws s3 rm: exit status 3: An error occurred (AccessDenied)\ndone"},
      {"gs://bkt/ds", "gcloud rm: exit status 3: An error occurred (AccessDenied)\ndone"},
      {"az://c/ds", "az storage blob delete-batch: exit status 3: An error occurred (AccessDenied)\ndone"},
  };
  for (const auto& f : fails) {
    DeleteReport r = DeleteStore(f.root, RemoteManifest(f.root), true);
    EXPECT_EQ(r.Err.Message(), f.message);
    EXPECT_FALSE(r.Removed);
    // The size still describes the dataset that was to go; only Removed says whether it went.
    EXPECT_EQ(r.Bytes, 150);
  }
}

TEST(Deletion, AzureAddresses) {
  struct Case {
    std::string root;
    AzureAddress want;
  } cases[] = {
      {"az://data/sales/", {"", "data", "sales"}},
      {"az://data", {"", "data", ""}},
      {"abfss://cont@acct.dfs.core.windows.net/x/y", {"acct", "cont", "x/y"}},
      {"abfs://cont@host/x", {"host", "cont", "x"}},
      {"az://cont@acct.blob.core.windows.net", {"acct", "cont", ""}},
      {"azure://acct.blob.core.windows.net/cont/a/b/", {"acct", "cont", "a/b"}},
      {"az://acct.dfs.core.windows.net", {"acct", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAzureURI(c.root), c.want) << c.root;
  ScopedEnv account("QUORL_AZURE_ACCOUNT", " fromenv\n");
  EXPECT_EQ(azureAccount(""), "fromenv");
  // An account found in the address is passed through; the environment only fills a gap, with
  // surrounding white space removed.
  EXPECT_EQ(azureAccount("mine"), "mine");
}

// A real dataset on disk with one file at the root and one in a hive folder. With the manifest and
// its stamp it is four files.
struct LocalDataset {
  std::string root = TempDir("delroot");
  StoreManifest m;
  LocalDataset() {
    Pq(root + "/a.parquet", "SELECT 1 AS n");
    Pq(root + "/y=1/b.parquet", "SELECT 2 AS n");
    m = Analyse(root, "sales");
    // EXPECT rather than ASSERT, because ASSERT returns from the function and is not allowed in a
    // constructor.
    EXPECT_TRUE(WriteStoreManifest(m));
  }
};

TEST(Deletion, LocalDryRunThenReal) {
  LocalDataset d;
  // A file the manifest does not list, and below it a pair of folders with nothing in them: the
  // first must survive the deletion, the second must not.
  WriteText(d.root + "/notes/readme.txt", "not a member");
  fs::create_directories(d.root + "/empty/deeper");
  // The request has a trailing slash and the manifest's root has none; the two must still be taken
  // as the same root.
  DeleteReport dry = DeleteStore(d.root + "/", d.m, false);
  ASSERT_FALSE(dry.Err) << dry.Err.Message();
  EXPECT_EQ(dry.How, "filesystem");
  EXPECT_EQ(dry.Files, 2);
  EXPECT_EQ(dry.Bytes, int64_t(fs::file_size(d.root + "/a.parquet") + fs::file_size(d.root + "/y=1/b.parquet")));
  EXPECT_FALSE(dry.Removed);
  // Two Parquet files, the manifest, its stamp and the readme.
  EXPECT_EQ(FilesUnder(d.root).size(), 5u) << "a dry run changes nothing";

  DeleteReport done = DeleteStore(d.root, d.m, true);
  ASSERT_FALSE(done.Err) << done.Err.Message();
  EXPECT_TRUE(done.Removed);
  // Members, manifest and stamp are gone, and the unlisted file stays. The root stays with it,
  // because folders are removed only once they are empty.
  EXPECT_THAT(FilesUnder(d.root), ElementsAre("notes/readme.txt"));
  EXPECT_FALSE(fs::exists(d.root + "/y=1"));
  EXPECT_FALSE(fs::exists(d.root + "/empty"));

  // Members gone already: a clean deletion, and the emptied root goes too.
  LocalDataset gone;
  // Removing the members by hand first checks that a file already missing is no error, so a
  // deletion that was interrupted can be run again.
  fs::remove(gone.root + "/a.parquet");
  fs::remove_all(gone.root + "/y=1");
  DeleteReport again = DeleteStore(gone.root, gone.m, true);
  ASSERT_FALSE(again.Err) << again.Err.Message();
  EXPECT_TRUE(again.Removed);
  EXPECT_FALSE(fs::exists(gone.root));
}

// A manifest is read from the store it describes: edited to point at other
// files, it must delete nothing and say why.
TEST(Deletion, TamperedManifestsDeleteNothing) {
  // A second dataset that the altered manifests point at. Its Parquet file and its manifest must
  // both survive every case.
  const std::string victim = TempDir("victim");
  Pq(victim + "/precious.parquet", "SELECT 1 AS n");
  WriteText(victim + "/_quorl/precious.manifest.json", "{}");
  struct Case {
    const char* name;
    std::function<void(StoreManifest&, const std::string& root)> edit;
    std::string why;
  } cases[] = {
      {"root edited to another folder", [&](StoreManifest& m, const std::string&) { m.Root = victim; },
       "the manifest found there names the root"},
      {"root edited, members too",
       [&](StoreManifest& m, const std::string&) {
         m.Root = victim;
         // Root and members agree with each other here, so checking members against the manifest's
         // own root would find nothing wrong. The root has to be compared with the one in the
         // request.
         m.Members = {Mem(victim + "/precious.parquet")};
       },
       "the manifest found there names the root"},
      {"a member outside the root",
       [&](StoreManifest& m, const std::string&) { m.Members.push_back(Mem(victim + "/precious.parquet")); },
       "which lies outside it"},
      {"a member climbing out",
       [&](StoreManifest& m, const std::string& root) {
         // Begins with the root's path as text and leaves it through the double dot, so the path
         // must be normalized before it is compared.
         m.Members.push_back(Mem(root + "/../" + fs::path(victim).filename().string() + "/precious.parquet"));
       },
       "which lies outside it"},
      {"a member that is not Parquet",
       [&](StoreManifest& m, const std::string& root) { m.Members.push_back(Mem(root + "/keep.txt")); },
       "which is not one of its Parquet files"},
      {"a member inside _quorl",
       [&](StoreManifest& m, const std::string& root) { m.Members.push_back(Mem(root + "/_quorl/x.parquet")); },
       "which is not one of its Parquet files"},
      {"a member behind a link that leaves the root",
       [&](StoreManifest& m, const std::string& root) {
         // As text this member lies inside the root; only following the link shows that it leads
         // to the other folder.
         fs::create_directory_symlink(victim, root + "/link");
         m.Members.push_back(Mem(root + "/link/precious.parquet"));
       },
       "which a link leads outside it"},
  };
  for (const auto& c : cases) {
    LocalDataset d;
    WriteText(d.root + "/keep.txt", "keep");
    StoreManifest m = d.m;
    c.edit(m, d.root);
    // The dry run comes first and must refuse with the same reason, so that it never announces a
    // deletion the real run would not carry out.
    for (bool apply : {false, true}) {
      DeleteReport r = DeleteStore(d.root, m, apply);
      EXPECT_THAT(r.Err ? r.Err.Message() : "", HasSubstr(c.why)) << c.name;
      EXPECT_THAT(r.Err ? r.Err.Message() : "", StartsWith("refusing to delete " + d.root + ": ")) << c.name;
      EXPECT_FALSE(r.Removed) << c.name;
    }
    EXPECT_TRUE(fs::exists(victim + "/precious.parquet")) << c.name;
    EXPECT_TRUE(fs::exists(victim + "/_quorl/precious.manifest.json")) << c.name;
    // The dataset's own members are valid and listed ahead of the added one. That a.parquet is
    // still there shows that all members are checked before the first is removed.
    EXPECT_TRUE(fs::exists(d.root + "/a.parquet")) << c.name << ": nothing of the dataset went either";
    EXPECT_TRUE(fs::exists(d.root + "/keep.txt")) << c.name;
    EXPECT_TRUE(fs::exists(StoreManifestPath(d.root, "sales"))) << c.name;
  }

  // A request naming no usable root, or the whole file system.
  StoreManifest rootAll;
  rootAll.Root = "/";
  EXPECT_THAT(DeleteStore("/", rootAll, true).Err.Message(), HasSubstr("that is the whole file system"));
  const std::string toTop = TempDir("deltop") + "/top";
  fs::create_directory_symlink("/", toTop);
  StoreManifest linked;
  // The manifest agrees with the request, so the root comparison passes and the refusal must come
  // from resolving the link.
  linked.Root = toTop;
  EXPECT_THAT(DeleteStore(toTop, linked, true).Err.Message(), HasSubstr("it leads to the whole file system"));
  EXPECT_THAT(DeleteStore("relative/dir", rootAll, true).Err.Message(),
              HasSubstr("a store root is an object-store address or an absolute path"));
}

// ========================================================== request costs

TEST(Costs, ParsingAndTheSentence) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    CostReport want;
    std::string sentence;
  } cases[] = {
      {"methods in any case", "GET,3,100\nget,2,50\n", {5, 0, 0, 0, 150},
       "object store: 5 request(s) (5 GET), 150 B transferred (150 bytes)"},
      {"every kind, only non-zero ones named", "HEAD,2,0\r\nPUT,1,2048\nOPTIONS,1,0\n\n", {0, 2, 1, 1, 2048},
       "object store: 4 request(s) (2 HEAD, 1 PUT, 1 other), 2.0 KB transferred (2048 bytes)"},
      {"short and malformed lines", "GET,3\nGET,x,y\nGET,1,10,extra\n", {1, 0, 0, 0, 10},
       "object store: 1 request(s) (1 GET), 10 B transferred (10 bytes)"},
      {"bytes without requests", "GET,0,500\n", {0, 0, 0, 0, 500},
       "object store: no requests — every file was pruned, cached, or the store is a mount"},
      {"an empty file", "", {}, "object store: no requests — every file was pruned, cached, or the store is a mount"},
      {"no file", std::nullopt, {},
       "object store: no requests — every file was pruned, cached, or the store is a mount"},
  };
  const std::string dir = TempDir("cost");
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name + ".csv";
    // Without a text nothing is written, and the parser has to treat the missing file as an empty
    // report.
    if (c.file) WriteText(path, *c.file);
    const CostReport r = ParseCostReport(path);
    EXPECT_EQ(r.Gets, c.want.Gets) << c.name;
    EXPECT_EQ(r.Heads, c.want.Heads) << c.name;
    EXPECT_EQ(r.Puts, c.want.Puts) << c.name;
    EXPECT_EQ(r.Other, c.want.Other) << c.name;
    EXPECT_EQ(r.Bytes, c.want.Bytes) << c.name;
    EXPECT_EQ(r.String(), c.sentence) << c.name;
  }
}

// The statements run by the real program around a query. The program here
// has no object-store extension, so the request log is stood in for by a
// view of the same name holding log lines as DuckDB writes them.
TEST(Costs, StatementsSumTheRequestLog) {
  auto file = NewCostFile();
  ASSERT_TRUE(file) << file.error().Message();
  // Removes the file in its destructor, so it also goes when an ASSERT leaves the test early.
  struct Remove {
    std::string p;
    ~Remove() { fs::remove(p); }
  } remove{*file};
  EXPECT_THAT(fs::path(*file).filename().string(), ::testing::MatchesRegex("quorl-uicost-.*\\.csv"));
  EXPECT_EQ(fs::path(*file).parent_path().string(), systemTempDir());
  // The struct keyword is needed because a function named stat exists as well and hides the type.
  struct stat st {};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Commands for the DuckDB shell: switch to bare CSV lines, send the sums to the file, and then
  // close it by turning output back. The last step matters because later output would otherwise
  // land in the report.
  EXPECT_THAT(CostReportStmts(*file), ElementsAre(".mode csv", ".headers off", ".output " + *file,
                                                  ::testing::EndsWith("GROUP BY verb;"), ".output"));

  // Runs setup, query and report in one program run and parses the file that the report statements
  // wrote. The query's answer arrives in pieces through the callback and is joined before it is
  // checked.
  auto run = [&](std::vector<std::string> stmts) {
    std::string out;
    auto st = RunStoreQuery(stmts, "SELECT 42 AS answer", true,
                            [&](std::string_view c) {
                              out.append(c);
                              return b::Ok();
                            },
                            CostReportStmts(*file));
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_THAT(out, HasSubstr("\"answer\":42")) << "the query's own answer is untouched";
    return ParseCostReport(*file);
  };

  // Nothing reached an object store.
  const CostReport quiet = run(CostSetupStmts());
  // A local query makes no HTTP entries, so the report must come out as zero requests rather than
  // as an error.
  EXPECT_EQ(quiet.Requests(), 0);

  std::vector<std::string> stmts = CostSetupStmts();
  // Added after the setup statements and before the query. A temporary view is found ahead of
  // DuckDB's own duckdb_logs, so the report statements read these rows without being changed.
  stmts.push_back(
      "CREATE TEMP VIEW duckdb_logs AS SELECT * FROM (VALUES "
      "('HTTP', '{''request'': {''type'': GET, ''url'': ''https://h/a''}, ''response'': {''headers'': "
      "{Content-Length=100, Content-Range=bytes 0-99/1000}}}'), "
      "('HTTP', '{''request'': {''type'': GET}, ''response'': {''headers'': {Content-Length=50}}}'), "
      "('HTTP', '{''request'': {''type'': HEAD}, ''response'': {''headers'': {Content-Length=1000}}}'), "
      "('HTTP', '{''request'': {''type'': PUT}, ''response'': {}}'), "
      "('QueryLog', '{''request'': {''type'': GET}}')) t(type, message);");
  const CostReport r = run(stmts);
  EXPECT_EQ(r.Gets, 2);
  EXPECT_EQ(r.Heads, 1);
  EXPECT_EQ(r.Puts, 1);
  EXPECT_EQ(r.Other, 0);
  // 100 and 50 from the two GET replies. The 1000 of the HEAD reply describes a body that was not
  // sent, and the 1000 in Content-Range is the size of the whole object, so neither counts. The
  // PUT has no length and adds a request without bytes; the QueryLog row is not an HTTP entry and
  // is left out.
  EXPECT_EQ(r.Bytes, 150);
  EXPECT_EQ(r.String(), "object store: 4 request(s) (2 GET, 1 HEAD, 1 PUT), 150 B transferred (150 bytes)");
}

}  // namespace
}  // namespace quorl::lake
