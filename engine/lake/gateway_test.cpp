// The SQL gateway with the project's duckdb program: statement counting,
// the program's own JSON, one query only and the sandbox, Parquet output,
// the rewrite hook, unheld tables and the scratch folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>

#include "engine/base/env_test_util.h"
#include "engine/json/json.h"
#include "engine/lake/catalog.h"
#include "engine/lake/lake_test_util.h"
#include "engine/lake/tables.h"

namespace quorl::lake {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace quorl::lake::testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const auto* const duckEnv = ::testing::AddGlobalTestEnvironment(new DuckEnv(QUORL_DUCKDB_PROGRAM));

// Sets an environment variable for one scope.
struct Env {
  std::string name;
  std::optional<std::string> old;
  Env(const char* n, const std::string& v) : name(n) {
    if (const char* o = std::getenv(n)) old = o;
    ::setenv(n, v.c_str(), 1);
  }
  ~Env() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// A store with a table "nums" of 1..4 in two members.
struct Lib {
  Store s = Store::New("gw");
  Lib() {
    Commit(*s.R, {Entry("nums.table", {AddParquet(*s.R, "a.parquet", "SELECT range::INTEGER AS x FROM range(1, 3)"),
                                       AddParquet(*s.R, "b.parquet", "SELECT range::INTEGER AS x FROM range(3, 5)")})});
  }
  repo::Repo& R() { return *s.R; }
};

nlohmann::json rowsOf(const b::Result<std::string>& out) {
  EXPECT_TRUE(out) << out.error().Message();
  if (!out) return nullptr;
  auto v = json::Parse(lastJSONResult(*out));
  EXPECT_TRUE(v) << *out;
  return v ? *v : nullptr;
}

// ------------------------------------------------------------ JSON output

TEST(Gateway, JSONIsTheProgramsOwnWithTypesAndColumnOrderKept) {
  Lib lib;
  auto out = SqlRun(lib.R(),
                    "SELECT sum(x)::HUGEINT AS h, 18446744073709551615::UBIGINT AS u, 12.50::DECIMAL(10,2) AS d, "
                    "500.0::DOUBLE AS f, 'nan'::DOUBLE AS n, 'x' AS s FROM nums;",
                    true);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "[{\"h\":10,\"u\":18446744073709551615,\"d\":12.50,\"f\":500.0,\"n\":\"NaN\",\"s\":\"x\"}]\n");
  // A repeated name keeps both columns' values.
  auto twice = SqlRun(lib.R(), "SELECT 1 AS a, 2 AS a, 3 AS a_1", true);
  ASSERT_TRUE(twice) << twice.error().Message();
  EXPECT_EQ(*twice, "[{\"a\":1,\"a_1\":2,\"a_1_1\":3}]\n");
  // A limit cuts the answer; the statement is the person's own.
  auto some = SqlRun(lib.R(), "SELECT x FROM nums ORDER BY x", true, 3);
  ASSERT_TRUE(some) << some.error().Message();
  EXPECT_EQ(*some, "[{\"x\":1},\n{\"x\":2},\n{\"x\":3}]\n");
}

// The console's form of an answer: DuckDB's own names, a repeated one
// twice, an empty answer's too, and numbers with DuckDB's digits.
TEST(Gateway, RowsKeepDuckDBsNamesAndDigits) {
  Lib lib;
  struct Case {
    const char* name;
    std::string query, want;
  } cases[] = {
      {"repeated names", "SELECT 1 AS a, 2 AS a, 3 AS a_1", R"({"columns":["a","a","a_1"],"rows":[[1,2,3]]})"},
      {"no rows", "SELECT x, 'y' AS y FROM nums WHERE x > 9", R"({"columns":["x","y"],"rows":[]})"},
      {"digits", "SELECT 9007199254740993::BIGINT AS b, 12345678901234567890123::HUGEINT AS h, 500.0 AS d, "
                 "1.5000000000 AS e, [9007199254740993] AS l",
       R"({"columns":["b","h","d","e","l"],"rows":[[9007199254740993,12345678901234567890123,500.0,1.5000000000,)"
       R"([9007199254740993]]]})"},
  };
  for (const auto& k : cases) {
    auto out = SqlRunRows(lib.R(), k.query);
    ASSERT_TRUE(out) << k.name << ": " << out.error().Message();
    EXPECT_EQ(*out, k.want + "\n") << k.name;
  }
  auto cut = SqlRunRows(lib.R(), "SELECT x FROM nums ORDER BY x", 2);
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_EQ(*cut, "{\"columns\":[\"x\"],\"rows\":[[1],\n[2]]}\n");
}

// A cut answer is read from DuckDB's chunks as they stream; its text is
// the same as the whole answer's, value for value, for every flat type
// (and a nested one, which goes the other way), NULLs included.
TEST(Gateway, ACutAnswerReadsEveryTypeAsTheWholeAnswerDoes) {
  Lib lib;
  const std::string query =
      "SELECT * FROM (VALUES "
      "(true, -7::TINYINT, -300::SMALLINT, -70000::INTEGER, 9007199254740993::BIGINT, 255::UTINYINT, "
      "65535::USMALLINT, 4294967295::UINTEGER, 18446744073709551615::UBIGINT, 0.1::FLOAT, 1e300::DOUBLE, "
      "'nan'::DOUBLE, -0.0::DOUBLE, 1.25::DECIMAL(4,2), -12.345::DECIMAL(9,3), 123456789012.34::DECIMAL(18,2), "
      "-12345678901234567890.123::DECIMAL(38,3), -170141183460469231731687303715884105727::HUGEINT, "
      "340282366920938463463374607431768211455::UHUGEINT, DATE '1992-09-20', TIME '12:34:56.789', "
      "TIMESTAMP '2024-02-29 23:59:59.123456', INTERVAL '1 year 2 days 3 seconds', 'short', "
      "'a text longer than twelve bytes, with \"quotes\" and é', '\\xAA\\x00b'::BLOB, 'x\\x0Ay'::BLOB, [1, NULL]), "
      "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)) AS t";
  // The same without the nested column: its cut never passes through a
  // table of text.
  const std::string flat = "SELECT * EXCLUDE (col27) FROM (" + query + ")";
  for (const auto& [name, sql] : {std::pair{"flat", flat}, std::pair{"with a list", query}})
    for (const bool rows : {true, false}) {
      auto whole = rows ? SqlRunRows(lib.R(), sql, 0) : SqlRun(lib.R(), sql, true, 0);
      auto cut = rows ? SqlRunRows(lib.R(), sql, 501) : SqlRun(lib.R(), sql, true, 501);
      ASSERT_TRUE(whole) << name << ": " << whole.error().Message();
      ASSERT_TRUE(cut) << name << ": " << cut.error().Message();
      EXPECT_THAT(*whole, HasSubstr("9007199254740993")) << name;
      EXPECT_EQ(*cut, *whole) << name << (rows ? ", rows" : ", objects");
    }
}

// A refused statement costs nothing: a collection it names that is held on
// other nodes is not fetched for it, while the same read allowed is.
TEST(Gateway, ARefusedQueryFetchesNothingItNames) {
  Lib lib;
  Commit(lib.R(), {Entry("far.collection", {b::Sha256Hex("held elsewhere")}),
                   Entry("team.notes.collection", {b::Sha256Hex("notes held elsewhere")})});
  const ReplicateFetchFn saved = replicateFetchFn;
  struct Restore {
    const ReplicateFetchFn& fn;
    ~Restore() { replicateFetchFn = fn; }
  } restore{saved};
  std::atomic<int> asked{0};
  replicateFetchFn = [&asked](repo::Repo&, std::string_view) -> b::Status {
    ++asked;
    return b::Fail(b::Errorf("no peer holds it"));
  };
  for (const char* refused : {"SELECT current_setting('threads') FROM far", "SELECT * FROM far, read_text('x')",
                              "SELECT * FROM far WHERE getvariable('v') IS NULL"}) {
    auto out = SqlRunRows(lib.R(), refused, 501);
    ASSERT_FALSE(out) << refused;
    EXPECT_THAT(out.error().Message(), HasSubstr("is not allowed here")) << refused;
    auto pq = SqlRunParquetTo(lib.R(), refused, [](std::string_view) -> b::Status { return {}; });
    ASSERT_FALSE(pq) << refused;
    EXPECT_THAT(pq.error().Message(), HasSubstr("is not allowed here")) << refused;
  }
  EXPECT_EQ(asked.load(), 0);
  // A query naming no table lists nothing either; one that reads it asks.
  EXPECT_TRUE(SqlRunRows(lib.R(), "SELECT 1 AS far", 501));
  EXPECT_EQ(asked.load(), 0);
  auto allowed = SqlRunRows(lib.R(), "SELECT count(*) FROM far", 501);
  ASSERT_FALSE(allowed);
  EXPECT_THAT(allowed.error().Message(), HasSubstr("fetching them failed"));
  EXPECT_EQ(asked.load(), 1);
  // A name under its schema is the same collection's.
  auto inSchema = SqlRunRows(lib.R(), "SELECT count(*) FROM Team.Notes", 501);
  ASSERT_FALSE(inSchema);
  EXPECT_THAT(inSchema.error().Message(), HasSubstr("fetching them failed"));
  EXPECT_EQ(asked.load(), 2);
}

// A cut answer is all DuckDB makes of it: an answer of gigabytes, which the
// memory guard stops when it is made whole, comes back cut well inside it.
TEST(Gateway, CutAnswerStreamsInsideTheMemoryGuard) {
  Lib lib;
  base::testing::ScopedEnv guard("QUORL_DUCKDB_RSS_MAX", "400MB");
  const std::string huge = "SELECT range AS i, repeat(range::VARCHAR, 200) AS pad FROM range(20000000)";
  auto cut = SqlRunRows(lib.R(), huge, 501);
  ASSERT_TRUE(cut) << cut.error().Message();
  auto v = json::Parse(*cut);
  ASSERT_TRUE(v) << cut->substr(0, 200);
  EXPECT_EQ((*v)["rows"].size(), 501u);
  EXPECT_EQ((*v)["rows"][500][0], 500);
  // The same answer made whole passes the guard.
  auto whole = SqlRun(lib.R(), huge, true);
  ASSERT_FALSE(whole);
  EXPECT_THAT(whole.error().Message(), ::testing::HasSubstr("killed after passing"));
}

// ------------------------------------------------------------ refusals

// The tree is DuckDB's own reading: a quoted function name is the function,
// a ";" inside a string is no second statement, and what is not one query
// has no tree.
TEST(Gateway, ParseQueryTreeIsDuckDBsOwnReading) {
  struct Case {
    std::string sql;
    std::string inTree;  // empty: refused
    std::string err;
  };
  const std::vector<Case> cases = {
      {"SELECT \"sum\"(x) FROM t", "\"function_name\":\"sum\"", ""},
      {"SELECT 'a;b' AS s", "\"a;b\"", ""},
      {"SELECT 1; SELECT 2", "", "only one query runs here: the text holds 2 statements"},
      {"COPY t TO 'x.csv'", "", "only one query runs here: this is not a query"},
      {"SELECT (", "", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto tree = ParseQueryTree(c.sql);
    if (c.inTree.empty()) {
      ASSERT_FALSE(tree);
      EXPECT_THAT(tree.error().Message(), HasSubstr(c.err));
      continue;
    }
    ASSERT_TRUE(tree) << tree.error().Message();
    auto v = json::Parse(*tree);
    ASSERT_TRUE(v) << *tree;
    EXPECT_EQ((*v)["statements"].size(), 1u);
    EXPECT_THAT(*tree, HasSubstr(c.inTree));
  }
}

TEST(Gateway, OnlyOneQueryRunsAndNothingLeavesTheSandbox) {
  Lib lib;
  const std::string dir = TempDir("pwn");
  const std::string marker = dir + "/pwned";
  struct Case {
    std::string sql;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"SELECT 1;\n.shell touch " + marker, "syntax error"},
      {"SET threads=1; SELECT 1", "only one query runs here: the text holds 2 statements"},
      // DuckDB's parse says what the text is before anything of it binds.
      {"COPY (SELECT 1) TO '" + marker + "'", "only one query runs here: this is not a query"},
      {"ATTACH '" + marker + "' AS x", "only one query runs here: this is not a query"},
      {"EXPORT DATABASE '" + marker + "'", "only one query runs here: this is not a query"},
      {"SELECT content FROM read_text('/etc/hostname')", "read_text is not allowed here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    for (int mode = 0; mode < 3; ++mode) {
      b::Status st;
      const Writer sink = [](std::string_view) -> b::Status { return {}; };
      if (mode < 2)
        st = SqlRunTo(lib.R(), c.sql, mode == 0, sink);
      else
        st = SqlRunParquetTo(lib.R(), c.sql, sink);
      ASSERT_FALSE(st) << mode;
      EXPECT_THAT(st.error().Message(), HasSubstr(c.err)) << mode;
    }
    EXPECT_FALSE(fs::exists(marker));
  }
  // Binding an EXPORT made its folder before it was refused: the parse
  // refuses it unbound, so nothing appears where the run may write.
  const std::string inBlobs = lib.R().Root + "/blobs/x";
  EXPECT_FALSE(SqlRunTo(lib.R(), "EXPORT DATABASE '" + inBlobs + "'", true, [](std::string_view) { return b::Ok(); }));
  EXPECT_FALSE(fs::exists(inBlobs));
}

// What a query may call and read comes from DuckDB's parse of it, against
// lists of what may run: each row names what is refused, or "" for a query
// that passes.
TEST(Gateway, TheQueryMayCallOnlyWhatTheListAllows) {
  struct Case {
    std::string sql;
    QueryRoute route;
    std::string refused;
  };
  const auto L = QueryRoute::Library, S = QueryRoute::Store;
  const std::vector<Case> cases = {
      {"SELECT sum(x), upper('a'), x + 1, x::VARCHAR || 'b' FROM nums WHERE x LIKE '%1' GROUP BY x", L, ""},
      {"SELECT row_number() OVER (), lag(x) OVER (ORDER BY x), avg(x) OVER () FROM nums", L, ""},
      {"SELECT * FROM range(3) r, generate_series(1, 2) g, unnest([1, 2]) u", L, ""},
      {"WITH c AS (SELECT 1 AS a) SELECT * FROM c JOIN nums ON true", L, ""},
      {"SELECT random(), uuid(), now()", L, ""},
      {"SELECT * FROM enable_logging('HTTP')", L, "enable_logging is not allowed here"},
      {"SELECT * FROM enable_profiling(save_location='/tmp/x.json', format='json')", S,
       "enable_profiling is not allowed here"},
      {R"(SELECT * FROM "ENABLE_LOGGING"())", L, "enable_logging is not allowed here"},
      {"SELECT (SELECT count(*) FROM read_text('/etc/hostname'))", L, "read_text is not allowed here"},
      {"SELECT * FROM nums WHERE x IN (SELECT * FROM glob('*'))", L, "glob is not allowed here"},
      {"SELECT * FROM query('SELECT 1')", L, "query is not allowed here"},
      {"SELECT * FROM read_parquet('x.parquet')", L, "read_parquet is not allowed here"},
      {"SELECT * FROM read_parquet('x.parquet')", S, ""},
      {"SELECT * FROM read_csv('x.csv')", S, "read_csv is not allowed here"},
      {"SELECT current_setting('allowed_directories')", L, "current_setting is not allowed here"},
      {"SELECT write_log('x')", L, "write_log is not allowed here"},
      {"SELECT nextval('s')", L, "nextval is not allowed here"},
      {"SELECT pg_get_viewdef(1)", L, "pg_get_viewdef is not allowed here"},
      {"SELECT * FROM '/etc/hostname'", L, "/etc/hostname is not allowed here"},
      {"SELECT * FROM 'data.csv'", S, "data.csv is not allowed here"},
      {"DESCRIBE SELECT * FROM 's3://b/k.parquet'", L, "s3://b/k.parquet is not allowed here"},
      {"SELECT * FROM pg_catalog.pg_settings", L, "pg_settings is not allowed here"},
      {"SELECT * FROM duckdb_settings()", L, "duckdb_settings is not allowed here"},
      {"SELECT * FROM system.main.nums", L, "the database system is not allowed here"},
      // A CTE of a DuckDB view's name cannot hide the view behind it.
      {"SELECT * FROM (WITH pg_settings AS (SELECT 1) SELECT 1), pg_settings", L, "pg_settings is not allowed here"},
      {"SELECT sum(x) FILTER (WHERE x > (SELECT max(x) FROM read_blob('/x'))) FROM nums", L,
       "read_blob is not allowed here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const b::Status st = AllowQuery(c.sql, c.route);
    if (c.refused.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.refused);
    }
  }
  // A store's datasets may carry names no plain identifier spells.
  EXPECT_TRUE(AllowQuery("SELECT * FROM \"sales.v2\"", S, {"sales.v2"}));
}

// A spare is started with the sandbox of the runs that will take it
// already applied: a run over another library never meets one that opens
// the first library's files, and every run, on a spare or not, has the
// whole sandbox in force.
TEST(Gateway, EveryRunHasItsOwnLibrarysSandboxOnASpareOrNot) {
  Lib one, two;
  auto memberOf = [](Lib& lib) {
    for (const auto& e : fs::recursive_directory_iterator(lib.R().Root + "/blobs"))
      if (e.is_regular_file()) return e.path().string();
    return std::string();
  };
  const std::string probe =
      "SELECT current_setting('enable_external_access') AS ext, current_setting('lock_configuration') AS locked, "
      "current_setting('allowed_directories')::VARCHAR AS dirs";
  // The sandbox stands behind the list of what a query may call: these
  // probes call what the list refuses, in the sandbox the gateway's runs
  // have (the library's blobs), on a spare or not.
  auto sandboxed = [](Lib& lib, const std::string& sql) -> b::Result<std::string> {
    ScratchDir scratch;
    const std::string line = QueryLine("", sql, "");
    auto out = runSandboxedTimed(DuckdbBinary(),
                                 Sandboxed{{lib.R().Root + "/blobs"}, {}, [&](const std::string&) { return line; }},
                                 scratch, true, QueryTimeout());
    RemoveScratchLater(scratch);
    return out;
  };
  ReapDuckSpares();
  // The first run of each starts its child; the later ones take spares.
  for (int round = 0; round < 3; ++round) {
    for (auto [lib, other] : {std::pair{&one, &two}, std::pair{&two, &one}}) {
      SCOPED_TRACE(b::Sprintf("round %d, library %s", round, lib->R().Root));
      const auto rows = rowsOf(sandboxed(*lib, probe));
      ASSERT_TRUE(rows.is_array() && rows.size() == 1) << rows;
      EXPECT_EQ(rows[0]["ext"], false);
      EXPECT_EQ(rows[0]["locked"], true);
      const std::string dirs = rows[0]["dirs"].get<std::string>();
      EXPECT_THAT(dirs, HasSubstr(lib->R().Root + "/blobs"));
      EXPECT_THAT(dirs, Not(HasSubstr(other->R().Root)));
      auto far = sandboxed(*lib, "SELECT count(*) AS n FROM read_parquet('" + memberOf(*other) + "')");
      ASSERT_FALSE(far);
      EXPECT_THAT(far.error().Message(), HasSubstr("disabled by configuration"));
      EXPECT_EQ(rowsOf(SqlRun(lib->R(), "SELECT count(*)::INTEGER AS n FROM nums", true))[0]["n"], 4);
    }
  }
}

// The statements a run sends after its spare's head, the settings' lock
// included (a table in a schema sets the search path; an encrypted table
// adds its key), still take effect, on a spare or not.
TEST(Gateway, SchemaAndEncryptedTablesAnswerInTheSandbox) {
  Store s = Store::New("gw-keyed");
  repo::Repo& r = *s.R;
  auto master = r.MintEncryptionKey();
  ASSERT_TRUE(master) << master.error().Message();
  repo::TableEntry secret = Entry("secret.table", {AddParquet(r, "s.parquet", "SELECT range AS x FROM range(4)", *master)});
  secret.Encrypted = "true";
  Commit(r, {secret, Entry("sales.big.table", {AddParquet(r, "c.parquet", "SELECT 1000 AS x")})});
  ReapDuckSpares();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);  // the first run starts its child, the later ones take spares
    EXPECT_EQ(rowsOf(SqlRun(r, "SELECT sum(x)::INTEGER AS s FROM secret", true))[0]["s"], 6);
    EXPECT_EQ(rowsOf(SqlRun(r, "SELECT sum(x)::INTEGER AS s FROM sales_big", true))[0]["s"], 1000);
    EXPECT_EQ(rowsOf(SqlRun(r, "SELECT sum(x)::INTEGER AS s FROM sales.big", true))[0]["s"], 1000);
  }
}

TEST(Gateway, TheExpansionHookRewritesFirstAndItsErrorComesBackUnchanged) {
  Lib lib;
  struct Restore {
    ~Restore() { SQLExpand = nullptr; }
  } restore;
  SQLExpand = [](repo::Repo&, std::string_view sql) -> b::Result<std::string> {
    if (sql == "bad") return b::Failf("no such decision");
    std::string s(sql);
    s.replace(s.find("TOTAL()"), 7, "sum(x)");
    return s;
  };
  EXPECT_EQ(rowsOf(SqlRun(lib.R(), "SELECT TOTAL() AS t FROM nums", true))[0]["t"], 10);
  auto bad = SqlRun(lib.R(), "bad", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no such decision");
}

TEST(Gateway, WithoutTheProgramTheRemedyIsNamed) {
  Lib lib;
  Env none("QUORL_DUCKDB", "/nonexistent/duckdb-missing");
  Env path("PATH", "/nonexistent");
  for (int parquet = 0; parquet < 2; ++parquet) {
    const Writer sink = [](std::string_view) -> b::Status { return {}; };
    ::unsetenv("QUORL_DUCKDB");
    auto st = parquet ? SqlRunParquetTo(lib.R(), "SELECT 1", sink) : SqlRunTo(lib.R(), "SELECT 1", true, sink);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "DuckDB not found \u2014 install the duckdb CLI or set QUORL_DUCKDB");
  }
}

// ------------------------------------------------------------ Parquet, scratch

TEST(Gateway, ParquetOutputIsOneFileAndNoScratchFolderStays) {
  Lib lib;
  const std::string tmp = TempDir("tmp");
  Env t("TMPDIR", tmp);
  std::string bytes;
  auto st = SqlRunParquetTo(lib.R(), "SELECT x * 10 AS y FROM nums ORDER BY y;", [&](std::string_view c) -> b::Status {
    bytes.append(c);
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
  const std::string file = TempDir("pq") + "/out.parquet";
  std::ofstream(file, std::ios::binary) << bytes;
  auto rows = duckJSON(DuckdbBinary(), {}, "SELECT sum(y) AS s, count(*) AS n FROM read_parquet('" + file + "')");
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ((*rows)[0].dump(), R"({"n":4,"s":100})");

  // A JSON run and a failed run clean up after themselves too.
  ASSERT_TRUE(SqlRun(lib.R(), "SELECT 1", true));
  ASSERT_FALSE(SqlRun(lib.R(), "SELECT error('x')", true));
  ASSERT_FALSE(SqlRunParquetTo(lib.R(), "SELECT error('x')", [](std::string_view) -> b::Status { return {}; }));
  // A spare waiting for the next run holds a scratch folder of its own,
  // which goes with it.
  ReapDuckSpares();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("quorl-out-")) left.push_back(e.path().string());
  EXPECT_THAT(left, IsEmpty());
}

// A run that spills does so inside its own scratch folder, and answers the
// same the next time; nothing of it stays once its spare is gone.
TEST(Gateway, ARunThatSpillsAnswersAndLeavesNoFolder) {
  Lib lib;
  const std::string tmp = TempDir("tmp");
  Env t("TMPDIR", tmp);
  Env mem("QUORL_DUCKDB_MEMORY", "40MB");
  Env threads("QUORL_DUCKDB_THREADS", "2");
  const std::string sql =
      "SELECT count(*)::BIGINT AS n, sum(c)::BIGINT AS s FROM (SELECT range % 2000000 AS g, count(*) AS c, "
      "list(range) AS l FROM range(4000000) GROUP BY g)";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(rowsOf(SqlRun(lib.R(), sql, true)).dump(), R"([{"n":2000000,"s":4000000}])");
  }
  ReapDuckSpares();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("quorl-out-")) left.push_back(e.path().string());
  EXPECT_THAT(left, IsEmpty());
}

TEST(Gateway, UnheldTablesAreLeftOutAndOthersStillAnswer) {
  Lib lib;
  Commit(lib.R(), {Entry("far.table", {b::Sha256Hex("held elsewhere")})});
  const auto rows = rowsOf(SqlRun(lib.R(), "SELECT count(*)::INTEGER AS n FROM nums", true));
  EXPECT_EQ(rows[0]["n"], 4);
  auto far = SqlRun(lib.R(), "SELECT * FROM far", true);
  ASSERT_FALSE(far);
  EXPECT_THAT(far.error().Message(), HasSubstr("far"));
  auto pq = SqlRunParquetTo(lib.R(), "SELECT * FROM far", [](std::string_view) -> b::Status { return {}; });
  ASSERT_FALSE(pq);
  EXPECT_THAT(pq.error().Message(), HasSubstr("duckdb: "));
}

// The listing is kept between queries; each change to the library is seen
// by the very next query.
TEST(Gateway, TheNextQuerySeesEveryChangeToTheLibrary) {
  Lib lib;
  auto run = [&](const std::string& sql) { return SqlRun(lib.R(), sql, true); };
  ASSERT_EQ(rowsOf(run("SELECT count(*)::INTEGER AS n FROM nums"))[0]["n"], 4);
  std::string more;
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string sql;
    std::string want;  // the answer's rows, or an error's text after "!"
  };
  const std::vector<Step> steps = {
      {"a new table",
       [&] { Commit(lib.R(), {Entry("more.table", {more = AddParquet(lib.R(), "c.parquet", "SELECT 7 AS y")})}); },
       "SELECT sum(y)::INTEGER AS s FROM more", R"([{"s":7}])"},
      {"a new version of a table",
       [&] {
         auto e = Entry("nums.table", {AddParquet(lib.R(), "d.parquet", "SELECT 100::INTEGER AS x")});
         Commit(lib.R(), {e});
       },
       "SELECT sum(x)::INTEGER AS s FROM nums", R"([{"s":100}])"},
      {"a table removed",
       [&] {
         // Listed (and so kept) while it stands.
         ASSERT_EQ(rowsOf(run("SELECT count(*)::INTEGER AS n FROM more"))[0]["n"], 1);
         auto ts = LocalTables(lib.R());
         ASSERT_TRUE(ts);
         for (const auto& t : *ts)
           if (t.Name == "more.table") { ASSERT_TRUE(lib.R().TombstoneFiles({t.Hash})); }
       },
       "SELECT * FROM more", "!more"},
      {"a file that is no table", [&] { AddBlob(lib.R(), "notes.txt", "hello"); },
       "SELECT sum(x)::INTEGER AS s FROM nums", R"([{"s":100}])"},
      {"a manifest that arrives under a name that is no table",
       [&] {
         const std::string late = AddParquet(lib.R(), "e.parquet", "SELECT 5 AS z");
         const std::string man = Commit(lib.R(), {Entry("late.table", {late})})[0];
         ASSERT_TRUE(lib.R().TombstoneFiles({man}));
         // The same bytes under a plain name, not held when a listing is
         // made (and kept), then arriving as a fetch would place them.
         ASSERT_EQ(AddBlob(lib.R(), "late", *b::ReadFile(lib.R().BlobPath(man))), man);
         const std::string src = TempDir("arrive") + "/manifest";
         fs::copy_file(lib.R().BlobPath(man), src);
         fs::remove(lib.R().BlobPath(man));
         ASSERT_EQ(rowsOf(run("SELECT sum(x)::INTEGER AS s FROM nums")).dump(), R"([{"s":100}])");
         ASSERT_TRUE(lib.R().ImportBlob(man, src));
       },
       "SELECT sum(z)::INTEGER AS s FROM late", R"([{"s":5}])"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    st.change();
    auto out = run(st.sql);
    if (st.want.starts_with("!")) {
      ASSERT_FALSE(out) << *out;
      EXPECT_THAT(out.error().Message(), HasSubstr(st.want.substr(1)));
    } else {
      EXPECT_EQ(rowsOf(out).dump(), st.want);
    }
  }
}

TEST(Gateway, TextOutputIsTheProgramsOwn) {
  Lib lib;
  auto out = SqlRun(lib.R(), "SELECT sum(x) AS total FROM nums", false);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_THAT(*out, HasSubstr("10"));
  EXPECT_THAT(*out, HasSubstr("total"));
}

}  // namespace
}  // namespace quorl::lake
