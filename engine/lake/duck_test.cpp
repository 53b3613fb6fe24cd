// The DuckDB runner against the project's own duckdb program (handed over in
// QUORL_DUCKDB by the set-up below; a missing program fails every test that
// runs it), and the runner's helpers on their own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "engine/base/child.h"
#include "engine/base/env_test_util.h"
#include "engine/base/proc_test_util.h"
#include "engine/base/threads.h"
#include "engine/duckexec/duckexec.h"
#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/lake/duckinternal.h"
#include "engine/lake/settings.h"
#include "engine/lake/sqlhelp.h"
#include "engine/lake/stores.h"
#include "engine/lake/tables.h"

namespace fs = std::filesystem;
namespace b = quorl::base;
namespace lake = quorl::lake;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using ScopedEnv = quorl::base::testing::ScopedEnv;

class DuckEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM, 1);
    // No caps unless a test sets them: scripts reach the program as written.
    ::unsetenv("QUORL_DUCKDB_THREADS");
    ::unsetenv("QUORL_DUCKDB_MEMORY");
    ::unsetenv("QUORL_DUCKDB_RSS_MAX");
    ::unsetenv("QUORL_QUERY_TIMEOUT");
  }
};
const auto* const duckEnv = ::testing::AddGlobalTestEnvironment(new DuckEnv);

std::string program() {
  const std::string p = lake::DuckdbBinary();
  EXPECT_EQ(::access(p.c_str(), X_OK), 0) << "the duckdb program is missing: " << p;
  return p;
}

// A scratch folder in the test's working directory.
std::string scratch(const std::string& name) {
  fs::path p = fs::current_path() / ("duck-" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

// An executable shell script standing in for the program.
std::string script(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// ------------------------------------------------------------ the program

TEST(DuckProgram, JSONOfOneRow) {
  auto out = lake::runDuckTimed(program(), {}, "SELECT 1 AS a;", true, b::Duration::zero());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "[{\"a\":1}]\n");
}

TEST(DuckProgram, JSONValuesKeepTheirTypes) {
  auto rows = lake::duckJSON(program(), {".output /dev/null", "SELECT 'hidden';", ".output"},
                             "SELECT 2::BIGINT AS n, 'a\"b\n' AS s, NULL AS z, true AS t, 1.5::DOUBLE AS d, "
                             "12.30::DECIMAL(5,2) AS m FROM range(2)");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  const auto& r = (*rows)[0];
  EXPECT_EQ(r["n"], 2);
  EXPECT_EQ(r["s"], "a\"b\n");
  EXPECT_TRUE(r["z"].is_null());
  EXPECT_EQ(r["t"], true);
  EXPECT_EQ(r["d"], 1.5);
  EXPECT_DOUBLE_EQ(r["m"].get<double>(), 12.3);

  auto none = lake::duckJSON(program(), {}, "SELECT 1 AS a WHERE false");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

// Nested values are printed, not refused: JSON in JSON mode, DuckDB's text
// otherwise; flat columns beside them print as they do alone.
TEST(DuckProgram, NestedValuesAsJSONAndAsText) {
  const std::string flat = "SELECT 2::BIGINT AS n, 'a\"b' AS s, NULL AS z, true AS t, 1.5::DOUBLE AS d, "
                           "12.30::DECIMAL(5,2) AS m, 'inf'::DOUBLE AS i";
  auto alone = lake::runDuckTimed(program(), {}, flat, true, b::Duration::zero());
  ASSERT_TRUE(alone) << alone.error().Message();
  auto mixed = lake::runDuckTimed(program(), {}, flat + ", [1, 2] AS l", true, b::Duration::zero());
  ASSERT_TRUE(mixed) << mixed.error().Message();
  EXPECT_EQ(*mixed, alone->substr(0, alone->size() - 3) + ",\"l\":[1,2]}]\n");

  struct Case {
    std::string name, select, json, csv;
  };
  const std::vector<Case> cases = {
      {"struct", "{'value': 'sp\"am', 'p': 0.25, 'abstained': false}",
       R"({"value":"sp\"am","p":0.25,"abstained":false})", R"("{'value': 'sp""am', 'p': 0.25, 'abstained': false}")"},
      {"list of doubles", "[1.5, NULL, 2]::DOUBLE[]", "[1.5,null,2.0]", R"("[1.5, NULL, 2.0]")"},
      {"list of lists", "[['a'], []]", R"([["a"],[]])", R"("[[a], []]")"},
      {"null list", "NULL::INTEGER[]", "null", ""},
      {"non-finite numbers", "['nan'::DOUBLE, 'inf'::DOUBLE, '-inf'::DOUBLE]", R"(["NaN","Infinity","-Infinity"])",
       R"("[nan, inf, -inf]")"},
      {"a word like NaN in a text", "{'w': 'NaN Infinity'}", R"({"w":"NaN Infinity"})", "{'w': NaN Infinity}"},
      {"map", "MAP {'k': 1}", R"({"k":1})", "{k=1}"},
  };
  for (const auto& c : cases) {
    auto json = lake::runDuckTimed(program(), {}, "SELECT " + c.select + " AS x", true, b::Duration::zero());
    ASSERT_TRUE(json) << c.name << ": " << json.error().Message();
    EXPECT_EQ(*json, "[{\"x\":" + c.json + "}]\n") << c.name;
    auto csv = lake::runDuckTimed(program(), {".mode csv", ".headers off"}, "SELECT " + c.select + " AS x", false,
                                  b::Duration::zero());
    ASSERT_TRUE(csv) << c.name << ": " << csv.error().Message();
    EXPECT_EQ(*csv, c.csv + "\n") << c.name;
  }
  auto box = lake::runDuckTimed(program(), {}, "SELECT [1, 2] AS l, 3 AS n", false, b::Duration::zero());
  ASSERT_TRUE(box) << box.error().Message();
  EXPECT_NE(box->find("│ [1, 2] │ 3 │"), std::string::npos) << *box;

  // Rows keep their order past one chunk, with the lake's settings.
  auto many = lake::duckJSON(program(), {"SET preserve_insertion_order = false;", "SET threads = 4;"},
                             "SELECT range AS i, {'k': range} AS s FROM range(5000)");
  ASSERT_TRUE(many) << many.error().Message();
  ASSERT_EQ(many->size(), 5000u);
  for (size_t i = 0; i < many->size(); ++i) ASSERT_EQ((*many)[i]["s"]["k"], (*many)[i]["i"]) << i;
}

TEST(DuckProgram, BadStatementFailsWithItsError) {
  auto out = lake::runDuckTimed(program(), {}, "SELEC 1", false, b::Duration::zero());
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(), StartsWith("duckdb: exit status 1\n"));
  EXPECT_THAT(out.error().Message(), HasSubstr("syntax error"));

  // The first failure ends the script: nothing after it runs.
  const std::string dir = scratch("bail");
  auto r = lake::runDuckTimed(program(), {"SELECT nope;", ".output " + dir + "/after.csv"}, "SELECT 1", false,
                              b::Duration::zero());
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir + "/after.csv"));
}

TEST(DuckProgram, EncryptedParquetRoundTrip) {
  const std::string dir = scratch("enc");
  const std::string file = dir + "/t.parquet";
  auto out = lake::duckJSON(
      program(),
      {"PRAGMA add_parquet_key('k1', '0123456789112345');",
       "COPY (SELECT range AS i, 'secret-' || range AS s FROM range(100)) TO '" + file +
           "' (FORMAT parquet, ENCRYPTION_CONFIG {footer_key: 'k1'});"},
      "SELECT count(*) AS n, sum(i) AS total FROM read_parquet('" + file + "', encryption_config={footer_key: 'k1'})");
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0]["n"], 100);
  EXPECT_EQ((*out)[0]["total"], 4950);
  // The plain text is not in the file, and a reader without the key fails.
  EXPECT_EQ(readFile(file).find("secret-"), std::string::npos);
  auto noKey = lake::runDuckTimed(program(), {}, "SELECT * FROM read_parquet('" + file + "')", true,
                                  b::Duration::zero());
  ASSERT_FALSE(noKey);
  EXPECT_THAT(noKey.error().Message(), HasSubstr("encrypt"));
}

TEST(DuckProgram, DotCommandsOutputModeHeaders) {
  const std::string dir = scratch("dot");
  auto out = lake::runDuckTimed(program(),
                                {".output /dev/null", "SELECT 'not shown';", ".output " + dir + "/a.csv",
                                 ".mode csv", "SELECT 1 AS x, 'p,q' AS y;", ".headers off",
                                 ".output " + dir + "/b.csv", "SELECT 2 AS x, 'say \"hi\"' AS y;", ".output"},
                                "SELECT 3 AS x", false, b::Duration::zero());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "3\n");
  EXPECT_EQ(readFile(dir + "/a.csv"), "x,y\n1,\"p,q\"\n");
  EXPECT_EQ(readFile(dir + "/b.csv"), "2,\"say \"\"hi\"\"\"\n");
}

TEST(DuckProgram, OtherDotCommandsFail) {
  const std::string dir = scratch("shell");
  for (const std::string& cmd : std::vector<std::string>{".shell touch " + dir + "/ran", ".system touch " + dir + "/ran", ".timer on"}) {
    auto out = lake::runDuckTimed(program(), {cmd}, "SELECT 1", false, b::Duration::zero());
    ASSERT_FALSE(out) << cmd;
    EXPECT_THAT(out.error().Message(), HasSubstr("unknown command")) << cmd;
  }
  EXPECT_FALSE(fs::exists(dir + "/ran"));
}

TEST(DuckProgram, StatementsSplitAtSemicolonsOutsideStringsAndComments) {
  struct Case {
    const char* name;
    std::vector<std::string> stmts;
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"semicolon in a string", {}, "SELECT 'a;b' AS v", "[{\"v\":\"a;b\"}]\n"},
      {"dot line inside a string", {"SELECT 'x", ".shell y' AS v;"}, "SELECT 1 AS w",
       "[{\"v\":\"x\\n.shell y\"}]\n[{\"w\":1}]\n"},
      {"two on one line", {}, "SELECT 1 AS v; SELECT 2 AS v", "[{\"v\":1}]\n[{\"v\":2}]\n"},
      {"line comment with semicolon", {"SELECT 1 AS v -- not; the end", ";"}, "SELECT 2 AS w",
       "[{\"v\":1}]\n[{\"w\":2}]\n"},
      {"block comment", {"/* ; */ SELECT 3 AS v;"}, "SELECT 4 AS w", "[{\"v\":3}]\n[{\"w\":4}]\n"},
      {"quoted name", {}, "SELECT 5 AS \"a;b\"", "[{\"a;b\":5}]\n"},
      {"dollar quote", {}, "SELECT $$x;y$$ AS v", "[{\"v\":\"x;y\"}]\n"},
      {"statement over lines", {"SELECT", "  6 AS v", ";"}, "SELECT 7 AS w", "[{\"v\":6}]\n[{\"w\":7}]\n"},
      {"block comment over lines hides a dot line", {"SELECT 8 AS v /* a;", ".shell b", "; */;"}, "SELECT 9 AS w",
       "[{\"v\":8}]\n[{\"w\":9}]\n"},
      {"dollar quote over lines", {"SELECT $q$a;", ".shell b", "$q$ AS v;"}, "SELECT 10 AS w",
       "[{\"v\":\"a;\\n.shell b\\n\"}]\n[{\"w\":10}]\n"},
      {"dot line after a comment-only line", {"-- a note;", ".mode csv", "SELECT 11 AS v;"}, "SELECT 12 AS w",
       "v\n11\nw\n12\n"},
      // DuckDB's parser decides where a statement ends: an escape string's
      // \' and a nested comment's inner */ end neither.
      {"escape string over lines", {R"(SELECT E'a\nb\'c;)", R"(d' AS v;)"}, "SELECT 13 AS w",
       "[{\"v\":\"a\\nb'c;\\nd\"}]\n[{\"w\":13}]\n"},
      {"escape string with a doubled quote and a backslash", {R"(SELECT E'it''s \\' AS v; SELECT 14 AS x;)"},
       "SELECT 15 AS w", "[{\"v\":\"it's \\\\\"}]\n[{\"x\":14}]\n[{\"w\":15}]\n"},
      {"nested block comment holds a semicolon", {"SELECT 16 AS v /* a /* b */ ;", ".shell c", " */ ;"},
       "SELECT 17 AS w", "[{\"v\":16}]\n[{\"w\":17}]\n"},
      {"a name ending in e opens no escape string", {R"(SELECT date'2024-01-02' AS v, 'a\' AS u;)"}, "SELECT 18 AS w",
       "[{\"v\":\"2024-01-02\",\"u\":\"a\\\\\"}]\n[{\"w\":18}]\n"},
  };
  for (const auto& c : cases) {
    auto out = lake::runDuckTimed(program(), c.stmts, c.query, true, b::Duration::zero());
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

// Output that cannot be written is a failure of the run, however small.
TEST(DuckProgram, OutputThatCannotBeWrittenFails) {
  for (const char* args : {"", " -csv", " -json"}) {
    const std::string cmd = "echo 'SELECT 1 AS a;' | '" + program() + "'" + args + " >/dev/full 2>/dev/null";
    const int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st)) << cmd;
    EXPECT_NE(WEXITSTATUS(st), 0) << cmd;
  }
}

// The statement is gathered line by line: a long one must cost time in
// proportion to its length, not to the square of its line count.
// The program runs a script's lines as they arrive: a caller may send the
// first lines ahead (a run's sandbox, to a child started before the run)
// and have them applied while the rest is still to come, on the database
// the rest then runs on.
TEST(DuckProgram, LinesRunAsTheyArrive) {
  const std::string dir = scratch("arrive");
  const std::string early = dir + "/early.csv";
  b::ChildSpec spec;
  spec.argv = {program(), ":memory:", "-json"};
  spec.in = b::kChildPipe;
  spec.out = b::kChildPipe;
  spec.err = b::kChildAsOut;
  auto child = b::StartChild(spec);
  ASSERT_TRUE(child) << child.error().Message();
  auto send = [&](const std::string& text) {
    ASSERT_EQ(::write(child->In(), text.data(), text.size()), ssize_t(text.size()));
  };
  // The last line of the head ends: a line still open waits for its end.
  send("CREATE TABLE t AS SELECT 41 AS x;\nCOPY t TO '" + early + "' (HEADER false);\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (readFile(early) != "41\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(readFile(early), "41\n") << "the head had not run while the input was open";
  send("SELECT x + 1\n AS y FROM t;");
  child->CloseIn();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(child->Out(), buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  EXPECT_EQ(out, "[{\"y\":42}]\n");
  EXPECT_EQ(child->Wait(), 0);
}

TEST(DuckProgram, StatementOfTwentyThousandLinesRuns) {
  std::string query = "SELECT count(*) AS n, sum(v) AS s FROM (VALUES\n";
  for (int i = 0; i < 19998; ++i) query += "(" + std::to_string(i) + (i < 19997 ? "),\n" : ")\n");
  query += ") t(v)";
  ASSERT_EQ(std::count(query.begin(), query.end(), '\n') + 1, 20000);
  auto out = lake::runDuckTimed(program(), {}, query, true, b::Duration::zero());
  ASSERT_TRUE(out) << out.error().Message().substr(0, 400);
  EXPECT_EQ(*out, "[{\"n\":19998,\"s\":199950003}]\n");
}

// The program skips closing its database only when the close would leave
// nothing behind: a file database is checkpointed and spilled blocks
// removed, as a close does.
TEST(DuckProgram, EndsWithTheCloseWhereTheCloseLeavesSomething) {
  const std::string dir = scratch("close");
  const std::string db = dir + "/f.db", spill = dir + "/spill";
  auto wrote = lake::runDuckTimed(program(), {"ATTACH '" + db + "' AS f;", "CREATE TABLE f.t AS SELECT 42 AS x;"},
                                  "SELECT 1 AS done", true, b::Duration::zero());
  ASSERT_TRUE(wrote) << wrote.error().Message();
  EXPECT_FALSE(fs::exists(db + ".wal")) << "the file database was checkpointed";
  auto read = lake::runDuckTimed(program(), {"ATTACH '" + db + "' AS f (READ_ONLY);"}, "SELECT x FROM f.t", true,
                                 b::Duration::zero());
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, "[{\"x\":42}]\n");

  // Blocks spilled into a folder DuckDB made go with the folder; into a
  // folder the caller made, the blocks go and the folder stays.
  const std::string own = dir + "/own";
  fs::create_directories(own);
  for (const std::string& folder : {spill, own}) {
    auto spilled = lake::runDuckTimed(program(),
                                      {"SET temp_directory='" + folder + "';", "SET memory_limit='30MB';",
                                       "SET threads=1;", "SET preserve_insertion_order=false;",
                                       "CREATE TABLE t AS SELECT range AS i, repeat('x', 100) || range AS s "
                                       "FROM range(2000000);"},
                                      "SELECT count(*) AS n FROM t", true, b::Duration::zero());
    ASSERT_TRUE(spilled) << spilled.error().Message();
    EXPECT_EQ(*spilled, "[{\"n\":2000000}]\n");
  }
  EXPECT_FALSE(fs::exists(spill)) << "the spill folder was removed";
  ASSERT_TRUE(fs::is_directory(own));
  EXPECT_TRUE(fs::is_empty(own)) << "a spilled block was left behind";
}

// The program runs a script's settings on one thread; whatever runs after
// them runs on DuckDB's own thread count, or on the count the script set.
TEST(DuckProgram, AScriptRunsOnDuckDBsThreadCountOrItsOwn) {
  auto threadsOf = [](const std::vector<std::string>& stmts, std::string_view query) -> std::string {
    auto rows = lake::duckJSON(program(), stmts, query);
    if (!rows) return "error: " + rows.error().Message();
    if (rows->size() != 1 || !rows->front().contains("t")) return "no answer";
    return rows->front()["t"].dump();
  };
  const std::string probe = "SELECT current_setting('threads') AS t";
  const std::string own = threadsOf({"RESET threads;"}, probe);
  ASSERT_FALSE(own.starts_with("error")) << own;
  struct Case {
    const char* name;
    std::vector<std::string> stmts;
    std::string query, want;
  } cases[] = {
      {"no settings", {}, probe, own},
      {"settings", {"SET memory_limit='1GB';", "SET preserve_insertion_order=false;"}, probe, own},
      {"a view, then the lock", {"CREATE OR REPLACE VIEW v AS SELECT 1 AS x;", "SET lock_configuration=true;"}, probe,
       own},
      {"a value that names threads", {"SET allowed_directories=['/tmp/threads'];"}, probe, own},
      {"a setting and a query on one line", {"SET memory_limit='1GB'; SELECT 1 AS one;"}, probe, own},
      {"a variable", {"SET VARIABLE t = current_setting('threads');"}, "SELECT getvariable('t') AS t", own},
      {"the person's query", {"SET lock_configuration=true;", lake::QueryLine("", probe, "")}, "", own},
      {"the script's own count", {"SET threads=3;"}, probe, "3"},
      {"the script's own single thread", {"SET threads=1;"}, probe, "1"},
      {"a quoted global name", {"SET GLOBAL \"threads\" TO 2;"}, probe, "2"},
      {"a pragma", {"PRAGMA threads=2;"}, probe, "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(threadsOf(c.stmts, c.query), c.want) << c.name;
}

// The configuration lock waits for the thread count to come back; what
// follows it still runs under it.
TEST(DuckProgram, WhatFollowsTheLockRunsUnderIt) {
  const std::string dir = scratch("lock");
  const std::string file = dir + "/t.parquet";
  ASSERT_TRUE(lake::runDuckTimed(program(), {}, "COPY (SELECT 1 AS x) TO '" + file + "' (FORMAT parquet)", false,
                                 b::Duration::zero()));
  const std::string probe = "SELECT current_setting('lock_configuration') AS l, current_setting('threads') AS t";
  auto own = lake::duckJSON(program(), {"RESET threads;"}, "SELECT current_setting('threads') AS t");
  ASSERT_TRUE(own && own->size() == 1) << (own ? "" : own.error().Message());
  const std::string locked = R"([{"l":true,"t":)" + (*own)[0]["t"].dump() + "}]";
  struct Case {
    const char* name;
    std::vector<std::string> stmts;
    std::string query, want;
  } cases[] = {
      {"a setting after it", {"SET lock_configuration=true;", "SET memory_limit='1GB';"}, "SELECT 1", "locked"},
      {"a thread count after it", {"SET lock_configuration=true;", "SET threads=3;"}, "SELECT 1", "locked"},
      {"a statement after it", {"SET lock_configuration=true;"}, probe, locked},
      {"the person's query after a table",
       {"SET lock_configuration=true;", lake::TableLine("t", {file}), lake::QueryLine("", probe, "")}, "", locked},
  };
  for (const auto& c : cases) {
    auto out = lake::runDuckTimed(program(), c.stmts, c.query, true, b::Duration::zero());
    const std::string got = out ? *out : out.error().Message();
    EXPECT_THAT(got, HasSubstr(c.want)) << c.name;
  }
}

// A ".table" line reads its files as a view of them would, under the same
// sandbox: every answer and every error equals the one a script of views
// gives, whatever the query reads of the catalogue or however it names the
// table.
TEST(DuckProgram, ATableLineReadsAsItsViewWould) {
  const std::string dir = scratch("table");
  const std::string a = dir + "/a.parquet", b2 = dir + "/it's.parquet", bad = dir + "/bad.parquet";
  for (const auto& [path, sql] : {std::pair{a, "SELECT range AS x, 'a' || range AS s FROM range(3)"},
                                  std::pair{b2, "SELECT 10 + range AS x, NULL::VARCHAR AS s FROM range(2)"}})
    ASSERT_TRUE(lake::runDuckTimed(program(), {}, "COPY (" + std::string(sql) + ") TO " + lake::quoteLiteral(path) +
                                                      " (FORMAT parquet)", false, b::Duration::zero()));
  std::ofstream(bad) << "not parquet";
  using Tables = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Both scripts run in the sandbox of a person's query: the lock, then the
  // tables, then the query.
  auto run = [&](const Tables& tables, const std::string& query, bool views) {
    std::vector<std::string> stmts = lake::SandboxStmts({dir});
    for (const auto& [name, files] : tables) {
      std::string list;
      for (const auto& f : files) list += (list.empty() ? "" : ",") + lake::quoteLiteral(f);
      stmts.push_back(views ? "CREATE OR REPLACE VIEW \"" + name + "\" AS SELECT * FROM read_parquet([" + list + "]);"
                            : lake::TableLine(name, files));
    }
    stmts.push_back(lake::QueryLine("", query, ""));
    auto out = lake::runDuckTimed(program(), stmts, "", true, b::Duration::zero());
    return out ? *out : out.error().Message();
  };
  const Tables two = {{"t", {a, b2}}, {"sqlite_master", {a}}, {"Other", {b2}}, {"other", {a}}};
  struct Case {
    const char* name;
    const Tables& tables;
    std::string query;
  } cases[] = {
      {"an answer", two, "SELECT sum(x) AS n, count(s) AS c FROM t"},
      {"every column, in order", two, "SELECT * FROM t ORDER BY x"},
      {"the row as a value", two, "SELECT t FROM t ORDER BY x LIMIT 1"},
      {"a column alias", two, "SELECT sum(y) AS n FROM t AS u(y)"},
      {"another case", two, "SELECT count(*) AS n FROM \"T\""},
      {"the later of two names in another case", two, "SELECT sum(x) AS n FROM OTHER"},
      {"a file's name is no column", two, "SELECT filename FROM t"},
      {"nor its row number", two, "SELECT file_row_number FROM t"},
      {"nor its place among the files", two, "SELECT FILE_INDEX FROM t"},
      {"nor a name built as a text", two, "SELECT * FROM query('SELECT fil' || 'ename FROM t')"},
      {"every column a pattern names", two, "SELECT COLUMNS('.*') FROM t ORDER BY x"},
      {"a natural join", two, "SELECT count(*) AS n FROM t NATURAL JOIN t AS u"},
      {"nor a statement made elsewhere and run", two,
       "SELECT * FROM json_execute_serialized_sql(json_serialize_sql('SELECT fil' || 'ename AS f FROM t'))"},
      {"an unknown column", two, "SELECT nope FROM t"},
      {"an ambiguous column", two, "SELECT x FROM t, t AS t2 WHERE t.x = 1 AND x = 1"},
      {"a self join without aliases", two, "SELECT x FROM t, t"},
      {"an unknown table", two, "SELECT * FROM nope"},
      {"the main schema", two, "SELECT count(*) AS n FROM main.t"},
      {"the database and schema", two, "SELECT count(*) AS n FROM memory.main.\"t\""},
      {"a schema that is not there", two, "SELECT count(*) AS n FROM nowhere.t"},
      {"a schema without it", two, "SELECT count(*) AS n FROM pg_catalog . t"},
      {"a name DuckDB has too", two, "SELECT count(*) AS n FROM sqlite_master"},
      {"the views", two, "SELECT view_name, sql FROM duckdb_views() WHERE NOT internal ORDER BY 1"},
      {"the columns", two, "SELECT table_name, column_name FROM information_schema.columns ORDER BY ALL"},
      {"the tables", two, "SHOW TABLES"},
      {"a description", two, "DESCRIBE t"},
      {"a summary", two, "SUMMARIZE t"},
      {"by its name", two, "SELECT count(*) AS n FROM query_table('t')"},
      {"a name made elsewhere", two, "WITH t AS (SELECT 42 AS x) SELECT x FROM t"},
      {"a file its view could not read either", Tables{{"t", {a}}, {"broken", {bad}}},
       "SELECT count(*) AS n FROM broken"},
      {"a file outside the folders", Tables{{"t", {"/etc/hostname"}}}, "SELECT count(*) AS n FROM t"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.tables, c.query, false), run(c.tables, c.query, true)) << c.name;

  // A table read by none of the query's names binds nothing: a file of
  // another table that cannot be read fails only the queries that read it.
  const Tables broken = {{"t", {a}}, {"broken", {bad}}};
  EXPECT_EQ(run(broken, "SELECT count(*) AS n FROM t", false), "[{\"n\":3}]\n");

  for (const auto& [line, want] :
       {std::pair{".table", "a name and its files"}, std::pair{".table t", "a name and its files"},
        std::pair{".table a-b 2f", "ASCII letters, digits"}, std::pair{".table t 2f0", "hexadecimal"},
        std::pair{".table t 2f00", "NUL"}, std::pair{".table t -", "a path for each file"}}) {
    auto out = lake::runDuckTimed(program(), {line}, "SELECT 1", true, b::Duration::zero());
    ASSERT_FALSE(out) << line;
    EXPECT_THAT(out.error().Message(), HasSubstr(want)) << line;
  }
}

TEST(DuckProgram, NeverFetchesExtensions) {
  auto out = lake::runDuckTimed(program(), {}, "SELECT * FROM read_csv('https://127.0.0.1:9/x.csv')", false,
                                std::chrono::seconds(60));
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(), HasSubstr("httpfs"));
}

// ---------------------------------------------------------------- the runs

TEST(DuckRun, FailingProgramGivesDuckdbError) {
  ScopedEnv env("QUORL_DUCKDB", "/bin/false");
  auto out = lake::runDuckTimed(lake::DuckdbBinary(), {}, "SELECT 1", true, b::Duration::zero());
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(), StartsWith("duckdb: exit status 1"));

  auto missing = lake::runDuckTimed("/nonexistent/duckdb", {}, "SELECT 1", true, b::Duration::zero());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("duckdb: start /nonexistent/duckdb: "));
}

TEST(DuckRun, ScriptReachesTheProgramAsLaidOut) {
  const std::string dir = scratch("layout");
  // Echoes its arguments to standard error and its script to standard output.
  const std::string echo = script(dir, "echo", "echo \"args: $*\" >&2\ncat");
  {
    ScopedEnv rss("QUORL_DUCKDB_RSS_MAX", "0");  // no guard, so no default memory cap
    auto out = lake::runDuckTimed(echo, {}, "SELECT 1;;  ", false, b::Duration::zero());
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, "args: :memory:\nSELECT 1;");
  }
  {
    ScopedEnv threads("QUORL_DUCKDB_THREADS", " 8 ");
    ScopedEnv mem("QUORL_DUCKDB_MEMORY", "512 MiB");
    std::string got;
    auto st = lake::runDuckStream(
        echo, {".output /dev/null", "SET x=1;"}, "  SELECT 2 ;", true, b::Duration::zero(),
        [&](std::string_view chunk) {
          got.append(chunk);
          return b::Ok();
        },
        {"SELECT 3;"});
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(got, "SET threads=8;\nSET memory_limit='512 MiB';\n.output /dev/null\nSET x=1;\nSELECT 2 ;\nSELECT 3;");
  }
}

TEST(DuckRun, QueryTimeOut) {
  ScopedEnv env("QUORL_QUERY_TIMEOUT", "1");
  ASSERT_EQ(lake::QueryTimeout(), std::chrono::seconds(1));
  auto out = lake::runDuckTimed(program(), {}, "SELECT count(*) FROM range(1000000000000) WHERE range % 7 = 3",
                                false, lake::QueryTimeout());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "duckdb: timed out after 1s (set QUORL_QUERY_TIMEOUT, in seconds, or 0 for no limit)");
}

TEST(DuckRun, MemoryGuardKillsAChildPastItsLimit) {
  ScopedEnv env("QUORL_DUCKDB_RSS_MAX", "64m");
  ASSERT_EQ(lake::rssLimitBytes(), 64 << 20);
  // About 256 MiB held in a table, then a query that runs until killed (the
  // time-out only ends the test should the guard fail).
  auto out = lake::runDuckTimed(program(),
                                {"CREATE TABLE t AS SELECT range AS i, repeat('x', 24) || range AS s "
                                 "FROM range(6000000);"},
                                "SELECT count(*) FROM range(1000000000000) WHERE range % 7 = 3", false,
                                std::chrono::seconds(120));
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(),
              StartsWith("duckdb: killed after passing 64.0 MB of private memory on this node (peak "));
  EXPECT_THAT(out.error().Message(), HasSubstr("raise QUORL_DUCKDB_RSS_MAX if the node really does have the headroom"));
}

TEST(DuckRun, StreamKeepsWhatWasWrittenWhenTheRunFails) {
  std::string got;
  auto st = lake::runDuckStream(
      program(), {"SELECT 1 AS a;"}, "SELECT nope", true, b::Duration::zero(),
      [&](std::string_view chunk) {
        got.append(chunk);
        return b::Ok();
      },
      {});
  ASSERT_FALSE(st);
  EXPECT_EQ(got, "[{\"a\":1}]\n");
  EXPECT_THAT(st.error().Message(), StartsWith("duckdb: exit status 1\n"));
  EXPECT_THAT(st.error().Message(), HasSubstr("nope"));
}

TEST(DuckRun, FailingWriterStopsTheRun) {
  int calls = 0;
  auto st = lake::runDuckStream(
      program(), {}, "SELECT range AS i FROM range(3000000)", true, b::Duration::zero(),
      [&](std::string_view) {
        ++calls;
        return b::Status(b::Failf("the reader went away"));
      },
      {});
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(st.error().Message(), StartsWith("duckdb: the reader went away\n"));
}

TEST(DuckRun, QueriesWithDotCommandLinesAreRefused) {
  const std::string dir = scratch("refuse");
  for (const std::string& q : std::vector<std::string>{"SELECT 1;\n.shell touch " + dir + "/ran", "  .output " + dir + "/ran",
                                                   "SELECT 1;\n\t.system touch " + dir + "/ran"}) {
    auto out = lake::runDuckTimed(program(), {}, q, false, b::Duration::zero());
    ASSERT_FALSE(out) << q;
    EXPECT_THAT(out.error().Message(), StartsWith("duckdb: refusing SQL with a line that begins with \".\""));
    std::string got;
    auto st = lake::runDuckStream(program(), {}, q, false, b::Duration::zero(),
                                  [&](std::string_view c) {
                                    got.append(c);
                                    return b::Ok();
                                  },
                                  {});
    ASSERT_FALSE(st) << q;
  }
  EXPECT_FALSE(fs::exists(dir + "/ran"));
  EXPECT_TRUE(lake::RefuseDotCommands("SELECT 1.5, x.y FROM t\n  WHERE a > .5"));
}

TEST(DuckRun, InProcessProgramIsNotBuilt) {
  ScopedEnv env("QUORL_DUCKDB", ":inproc:");
  auto out = lake::runDuckTimed(lake::DuckdbBinary(), {}, "SELECT 1", true, b::Duration::zero());
  ASSERT_FALSE(out);
  EXPECT_TRUE(b::Is(out.error(), quorl::duckexec::ErrNotBuilt));
  EXPECT_EQ(out.error().Message(), "duckexec: built without the in-process DuckDB executor (-tags duckdb_inproc)");
  auto st = lake::runDuckStream(lake::DuckdbBinary(), {}, "SELECT 1", true, b::Duration::zero(),
                                [](std::string_view) { return b::Ok(); }, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(b::Is(st.error(), quorl::duckexec::ErrNotBuilt));
}

TEST(DuckRun, ProgramFoundOnPath) {
  const std::string dir = scratch("path");
  script(dir, "duckdb", "cat");
  ScopedEnv duck("QUORL_DUCKDB", nullptr);
  {
    ScopedEnv path("PATH", ("/nonexistent:" + dir).c_str());
    EXPECT_EQ(lake::DuckdbBinary(), dir + "/duckdb");
  }
  {
    ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(lake::DuckdbBinary(), "");
  }
  ScopedEnv spaced("QUORL_DUCKDB", " /x/duckdb ");
  EXPECT_EQ(lake::DuckdbBinary(), " /x/duckdb ");
}

// ----------------------------------------------------------------- spares

namespace {

// The child of this process that holds the FIFO at `path` open, while this
// process holds its writing end; 0 when `done` says the run ended first.
// DuckDB may open a file more than once (to look at it, then to read it),
// so the child is looked for until it holds the FIFO: with a writer there,
// its last open never waits, and its read ends only when the writer goes.
int64_t holderOf(const std::string& path, const std::function<bool()>& done = [] { return false; }) {
  std::error_code real;
  const fs::path target = fs::weakly_canonical(path, real);
  for (;;) {
    for (int64_t pid : b::testing::ChildrenOfThisProcess().live) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link;
        if (fs::read_symlink(e.path(), link) == target) return pid;
      }
    }
    if (done()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs `query` with a FIFO at `fifo` in it, which the run reads to its end,
// and gives the pid of the child that ran it, found by the FIFO it holds
// open while it waits: a child cannot tell its pid itself, since DuckDB
// reads /proc's files as empty and, once pids wrap on a busy machine, its
// threads' ids can be lower than its pid. 0 when the run failed or never
// opened the FIFO; the run's output goes to `out`.
int64_t runHeld(const std::string& prog, const std::string& fifo, const std::string& query,
                b::Result<std::string>* out) {
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  std::atomic<bool> done{false};
  b::Task run([&] {
    *out = lake::runDuckTimed(prog, {}, query, true, b::Duration::zero());
    done = true;
  });
  // A FIFO opens for writing once its reader has opened it.
  int fd = -1;
  while (!done && (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int64_t pid = fd >= 0 ? holderOf(fifo, [&] { return done.load(); }) : 0;
  if (fd >= 0) ::close(fd);
  run.Join();
  EXPECT_TRUE(*out) << out->error().Message();
  return *out ? pid : 0;
}

// The pid of the child that ran a query; 0 when the run failed.
int64_t runPid(const std::string& prog) {
  static std::atomic<int> runs{0};
  const std::string fifo = (fs::temp_directory_path() / b::Sprintf("quorl-duck-pid-%d-%d", int64_t(::getpid()),
                                                                   int64_t(runs++)))
                               .string();
  b::Result<std::string> out = std::string();
  const int64_t pid = runHeld(prog, fifo, "SELECT sum(length(content)) AS n FROM read_text('" + fifo + "')", &out);
  ::unlink(fifo.c_str());
  return pid;
}

// The live child processes of this process.
std::set<int64_t> children() { return b::testing::ChildrenOfThisProcess().live; }

}  // namespace

TEST(DuckSpares, EachRunAfterTheFirstTakesAChildStartedAheadAndNoChildServesTwice) {
  lake::ReapDuckSpares();
  const int64_t first = runPid(program());
  const std::set<int64_t> ahead = children();
  EXPECT_EQ(ahead.size(), 1u) << "one run in flight keeps one spare";
  EXPECT_FALSE(ahead.count(first)) << "the child that ran is gone";
  const int64_t second = runPid(program());
  EXPECT_TRUE(ahead.count(second)) << "the second run is served by the child started during the first";
  const int64_t third = runPid(program());
  EXPECT_EQ(std::set<int64_t>({first, second, third}).size(), 3u) << "a child serves one run";
  EXPECT_FALSE(children().count(second));
  EXPECT_FALSE(children().count(third));
}

// An ended run's folder handed over for later goes while the next
// sandboxed run works, or when the spares are reaped; a run that is not
// sandboxed leaves it.
TEST(DuckSpares, AnEndedRunsFolderGoesWithTheNextSandboxedRunOrTheReaping) {
  const std::string dir = scratch("later");
  auto handed = [] {
    lake::ScratchDir d;
    EXPECT_TRUE(lake::MakeScratchDir(d));
    const std::string path = d.Path;
    lake::RemoveScratchLater(d);
    EXPECT_TRUE(d.Path.empty());
    EXPECT_TRUE(fs::is_directory(path));
    return path;
  };
  const std::string first = handed();
  ASSERT_TRUE(lake::runDuckTimed(program(), {}, "SELECT 1", true, b::Duration::zero()));
  EXPECT_TRUE(fs::is_directory(first)) << "a run without a sandbox";
  lake::ScratchDir run;
  auto out = lake::runSandboxedTimed(program(), lake::Sandboxed{{dir}, {}, [](const std::string&) {
                                       return lake::QueryLine("", "SELECT 1 AS one", "");
                                     }},
                                     run, true, b::Duration::zero());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_FALSE(fs::exists(first)) << "the next sandboxed run";
  const std::string second = handed();
  lake::ReapDuckSpares();
  EXPECT_FALSE(fs::exists(second)) << "the reaping";
}

// Runs that go at once, up to the process's partial slots, leave a spare
// for each: the next runs that start together are all served by children
// started ahead, even when a lone run came between. Each run reads a FIFO
// of its own, whose opening waits for this test, so the runs stay in
// flight together until the test lets them go.
TEST(DuckSpares, RunsInFlightTogetherUpToTheSlotsEachFindASpareNextTime) {
  const ScopedEnv slots("QUORL_PARTIAL_SLOTS", "3");
  lake::ReapDuckSpares();
  const std::string dir = scratch("together");
  auto until = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  // Starts three runs one after the other, each once the one before is in
  // flight and `inFlight` (its index) holds; then lets them all end.
  auto wave = [&](int w, const std::function<bool(int)>& inFlight) {
    std::vector<int64_t> pids(3);
    std::vector<b::Task> runs;
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
      const std::string fifo = dir + b::Sprintf("/w%d-%d", w, i);
      EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      runs.emplace_back([fifo] {
        auto out = lake::runDuckTimed(program(), {}, "SELECT sum(length(content)) AS n FROM read_text('" + fifo + "')",
                                      true, b::Duration::zero());
        EXPECT_TRUE(out) << out.error().Message();
      });
      // A FIFO opens for writing once its reader has opened it; the reader
      // is the child that runs it.
      int fd = -1;
      EXPECT_TRUE(until([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
          << "run " << i << " never opened its FIFO";
      if (fd >= 0) pids[size_t(i)] = holderOf(fifo);
      fds.push_back(fd);
      EXPECT_TRUE(until([&] { return inFlight(i); })) << "with " << i + 1 << " run(s) in flight";
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    for (auto& r : runs) r.Join();
    return pids;
  };
  // With n runs in flight, each started once the one before had filled the
  // spares it wanted, n spares wait beside them: 2n children.
  for (int64_t pid : wave(0, [&](int i) { return children().size() == size_t(2 * (i + 1)); })) EXPECT_NE(pid, 0);
  EXPECT_EQ(children().size(), 3u) << "three runs in flight together keep three spares";
  // A lone run takes one and leaves three: a spare is started before its
  // run ends.
  const int64_t lone = runPid(program());
  EXPECT_NE(lone, 0);
  const std::set<int64_t> ahead = children();
  EXPECT_FALSE(ahead.count(lone));
  EXPECT_EQ(ahead.size(), 3u) << "a lone run between two waves leaves the next wave a spare short";
  for (int64_t pid : wave(1, [](int) { return true; }))
    EXPECT_TRUE(ahead.count(pid)) << pid << " was started on demand";
}

// Runs that start at once fill the pool at once: together they start no
// more spares than they want, so none of another shape is ended to make
// room. Each round's three runs are let go together; the first round's
// are started from nothing, the later ones' each find a spare.
TEST(DuckSpares, RunsThatStartTogetherStartNoMoreSparesThanTheyWant) {
  const ScopedEnv slots("QUORL_PARTIAL_SLOTS", "3");
  lake::ReapDuckSpares();
  // Standard error apart: another launch shape.
  ASSERT_TRUE(lake::runDuckStream(
      program(), {}, "SELECT 1", true, b::Duration::zero(), [](std::string_view) { return b::Status{}; }, {}));
  const std::set<int64_t> other = children();
  ASSERT_EQ(other.size(), 1u);
  for (int round = 0; round < 6; ++round) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<b::Task> runs;
    for (int i = 0; i < 3; ++i)
      runs.emplace_back([&] {
        ++ready;
        while (!go) std::this_thread::yield();
        auto out = lake::runDuckTimed(program(), {}, "SELECT 1", true, b::Duration::zero());
        EXPECT_TRUE(out) << out.error().Message();
      });
    while (ready < 3) std::this_thread::yield();
    go = true;
    for (auto& r : runs) r.Join();
    const std::set<int64_t> now = children();
    EXPECT_LE(now.size(), 4u) << "round " << round << ": more spares than three runs want";
    EXPECT_TRUE(now.count(*other.begin())) << "round " << round << ": the other shape's spare was ended";
  }
}

// A run that finds no spare idle while one of its shape is being started
// takes that one once it is ready, and starts no child of its own: one
// start, not two, on a machine already short of processors. A start that
// fails instead leaves the waiting run to start its own. The first run's
// spare is held just before it joins the pool (after its process runs),
// so the second run always comes while it starts.
TEST(DuckSpares, ARunTakesTheSpareBeingStartedRatherThanStartingAnother) {
  const std::string dir = scratch("starting");
  for (const bool startFails : {false, true}) {
    SCOPED_TRACE(startFails ? "the held start fails" : "the held start comes through");
    lake::ReapDuckSpares();
    std::mutex mu;
    std::condition_variable cv;
    int64_t held = 0;
    bool release = false;
    lake::duckinternal::setSpareStartedHook([&](pid_t pid) {
      std::unique_lock lk(mu);
      if (held != 0) return true;  // only the first start is held
      held = pid;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      return !startFails;
    });
    b::Task first([] {
      auto out = lake::runDuckTimed(program(), {}, "SELECT 1 AS one", true, b::Duration::zero());
      EXPECT_TRUE(out) << out.error().Message();
    });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return held != 0; });
    }
    const std::string fifo = dir + (startFails ? "/fails" : "/through");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    b::Result<std::string> got = std::string();
    b::Task second([&] {
      got = lake::runDuckTimed(program(), {}, "SELECT sum(length(content)) AS n FROM read_text('" + fifo + "')", true,
                               b::Duration::zero());
    });
    // The second run either waits for the held spare or has a child of its
    // own reading the FIFO (which opens for writing once read).
    int fd = -1;
    while (lake::duckinternal::sparesAwaited() == 0 &&
           (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_LT(fd, 0) << "the second run started a child while a spare of its shape was starting";
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    while (fd < 0) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int64_t reader = holderOf(fifo);
    ::close(fd);
    second.Join();
    first.Join();
    lake::duckinternal::setSpareStartedHook({});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_THAT(*got, HasSubstr("\"n\":0"));
    if (startFails) EXPECT_NE(reader, held) << "the failed start was ended";
    else EXPECT_EQ(reader, held) << "the second run was served by the spare being started";
    EXPECT_EQ(lake::duckinternal::sparesAwaited(), 0u);
    lake::ReapDuckSpares();
  }
}

// Whatever a child takes from this process at its start is part of the
// launch shape: after a change, the run starts afresh and sees the change.
TEST(DuckSpares, AChangedLaunchNeverMeetsAStaleSpare) {
  const std::string dir = scratch("stale");
  const std::string copy = dir + "/duckdb-copy";
  fs::copy_file(program(), copy);
  fs::permissions(copy, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::function<void()> change, undo;
    std::string query, expect;  // a JSON query that shows the change, its answer
  };
  std::optional<ScopedEnv> env;
  mode_t mask = 0;
  const fs::path cwd = fs::current_path();
  const std::vector<Case> cases = {
      {"an environment variable", [&] { env.emplace("TZ", "Asia/Tokyo"); }, [&] { env.reset(); },
       "SELECT current_setting('TimeZone') AS z", R"([{"z":"Asia/Tokyo"}])"},
      {"a setting", [&] { env.emplace("QUORL_DUCKDB_THREADS", "3"); }, [&] { env.reset(); },
       "SELECT current_setting('threads') AS t", R"([{"t":3}])"},
      {"the working folder", [&] { fs::current_path(dir); }, [&] { fs::current_path(cwd); },
       "SELECT count(*) AS n FROM glob('duckdb-copy')", R"([{"n":1}])"},
      {"the file-creation mask", [&] { mask = ::umask(077); }, [&] { ::umask(mask); },
       "COPY (SELECT 1 AS x) TO '" + dir + "/masked.parquet' (FORMAT parquet)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(runPid(copy), 0);  // leaves a spare of the unchanged shape
    const std::set<int64_t> before = children();
    ASSERT_FALSE(before.empty());
    c.change();
    const int64_t pid = runPid(copy);
    auto out = lake::runDuckTimed(copy, {}, c.query, true, b::Duration::zero());
    c.undo();
    EXPECT_FALSE(before.count(pid)) << "the run took a spare started before the change";
    ASSERT_TRUE(out) << out.error().Message();
    if (!c.expect.empty()) {
      EXPECT_EQ(lake::lastJSONResult(*out), c.expect + "\n");
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/masked.parquet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A program file rewritten in place is a new program.
  ASSERT_NE(runPid(copy), 0);
  const std::set<int64_t> before = children();
  fs::last_write_time(copy, fs::last_write_time(copy) + std::chrono::seconds(5));
  EXPECT_FALSE(before.count(runPid(copy)));
}

// A script may act as it starts (here: note each start), so a program
// without the mark is started once per run and never ahead.
TEST(DuckSpares, AProgramWithoutTheMarkStartsOncePerRun) {
  lake::ReapDuckSpares();
  const std::string dir = scratch("unmarked");
  const std::string log = dir + "/starts";
  const std::string wrapper = script(dir, "duckdb", "echo start >> '" + log + "'\nexec '" + program() + "' \"$@\"");
  for (int i = 0; i < 3; ++i) ASSERT_NE(runPid(wrapper), 0);
  EXPECT_EQ(readFile(log), "start\nstart\nstart\n");
  EXPECT_TRUE(children().empty());
}

// A spare lives on after the run that started it: a socket this process
// opened without close-on-exec must not live on inside it. Here a listener
// closed after a spare started refuses connections, as it should.
TEST(DuckSpares, AChildKeepsNothingOfThisProcessButItsPipes) {
  lake::ReapDuckSpares();
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);  // no close-on-exec, on purpose
  ASSERT_GE(ls, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(ls, 8), 0);
  ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_NE(runPid(program()), 0);
  ASSERT_EQ(children().size(), 1u);
  ::close(ls);
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(c, 0);
  const int r = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int e = errno;
  ::close(c);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(e, ECONNREFUSED);
}

// A spare-served run keeps the run's limits, counted from its take, and a
// killed spare is gone with its run.
TEST(DuckSpares, TimeOutAndReapEndTheirChildren) {
  lake::ReapDuckSpares();
  ScopedEnv env("QUORL_QUERY_TIMEOUT", "1");
  ASSERT_NE(runPid(program()), 0);
  const std::set<int64_t> spares = children();
  ASSERT_EQ(spares.size(), 1u);
  auto out = lake::runDuckTimed(program(), {}, "SELECT count(*) FROM range(1000000000000) WHERE range % 7 = 3",
                                true, lake::QueryTimeout());
  ASSERT_FALSE(out);
  EXPECT_TRUE(b::Is(out.error(), lake::ErrDuckTimedOut)) << out.error().Message();
  EXPECT_FALSE(children().count(*spares.begin())) << "the child that timed out was killed and reaped";

  EXPECT_FALSE(children().empty()) << "the run left a spare for the next";
  lake::ReapDuckSpares();
  EXPECT_TRUE(children().empty());
  EXPECT_NE(runPid(program()), 0) << "runs go on after a reap";
}

// A spare that ended while it waited (killed from outside) is not what a
// start on demand gives: the run starts its own child, and the dead spare
// is reaped, not left a zombie.
TEST(DuckSpares, ASpareThatDiedIdleIsReplacedNotUsed) {
  lake::ReapDuckSpares();
  ASSERT_NE(runPid(program()), 0);
  const std::set<int64_t> spares = children();
  ASSERT_EQ(spares.size(), 1u);
  const pid_t dead = pid_t(*spares.begin());
  const int pidfd = int(::syscall(SYS_pidfd_open, dead, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(::kill(dead, SIGKILL), 0);
  pollfd p{pidfd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);  // readable once the process has ended
  ::close(pidfd);
  EXPECT_TRUE(b::testing::ChildrenOfThisProcess().zombies.count(dead));

  const int64_t served = runPid(program());
  EXPECT_NE(served, 0);
  EXPECT_NE(served, dead);
  EXPECT_FALSE(b::testing::ChildrenOfThisProcess().zombies.count(dead)) << "the dead spare was reaped";
}

// A spare started while a run was in flight starts from nothing of that
// run: its settings, variables, tables, temporary folder and Parquet keys
// stay with it, and a run served by the spare answers as a fresh start does.
TEST(DuckSpares, ARunSeesNothingOfTheRunBefore) {
  const std::string dir = scratch("before");
  const std::string probe =
      "SELECT current_setting('memory_limit') AS mem, current_setting('temp_directory') AS tmp, "
      "current_setting('threads') AS threads, getvariable('v') AS v, "
      "(SELECT count(*) FROM duckdb_tables()) AS tables, (SELECT count(*) FROM duckdb_secrets()) AS secrets, "
      "(SELECT sum(length(content)) FROM read_text('" + dir + "/held')) AS held";
  auto answer = [&](int64_t* pid) -> nlohmann::json {
    b::Result<std::string> out = std::string();
    *pid = runHeld(program(), dir + "/held", probe, &out);
    ::unlink((dir + "/held").c_str());
    if (!out) return nullptr;
    auto v = quorl::json::Parse(lake::lastJSONResult(*out));
    EXPECT_TRUE(v && v->is_array() && v->size() == 1) << *out;
    if (!v || !v->is_array() || v->size() != 1) return nullptr;
    nlohmann::json row = (*v)[0];
    row.erase("held");
    return row;
  };
  lake::ReapDuckSpares();
  int64_t pid = 0;
  const nlohmann::json fresh = answer(&pid);  // a child started on demand
  ASSERT_FALSE(fresh.is_null());

  auto wrote = lake::runDuckTimed(
      program(),
      {"PRAGMA add_parquet_key('k', '0123456789112345');", "SET memory_limit='123MB';",
       "SET temp_directory='" + dir + "/spill';", "SET threads=1;", "SET VARIABLE v = 7;",
       "CREATE TABLE t AS SELECT 1 AS x;"},
      "COPY t TO '" + dir + "/enc.parquet' (ENCRYPTION_CONFIG {footer_key: 'k'})", true, b::Duration::zero());
  ASSERT_TRUE(wrote) << wrote.error().Message();
  const std::set<int64_t> ahead = children();
  EXPECT_EQ(answer(&pid), fresh);
  EXPECT_TRUE(ahead.count(pid)) << "the run was served by the spare started while the keyed run was in flight";

  auto keyless = lake::runDuckTimed(program(), {},
                                    "SELECT * FROM read_parquet('" + dir + "/enc.parquet', "
                                    "encryption_config={footer_key: 'k'})",
                                    true, b::Duration::zero());
  ASSERT_FALSE(keyless);
  EXPECT_THAT(keyless.error().Message(), HasSubstr("No key with name \"k\""));
}

// ------------------------------------------------------------ a run's end

namespace {

// A stand-in for a program that says its end: it answers with its pid,
// writes `said` (its run's mark when empty) as the last line of standard
// error after closing its output, then stays until the FIFO `hold` is
// opened for writing and closed, standard error still open.
// `then` is what it does once let go.
std::string lateExiter(const std::string& dir, const std::string& hold, const std::string& said = "",
                       const std::string& then = "exit 0") {
  return script(dir, "late-" + std::to_string(::getpid()) + "-" + fs::path(hold).filename().string(),
                "# quorl-duckdb: says a run's end before it exits\nread -r first\nmark=${first#.end-mark }\n" + (said.empty() ? "" : "mark=" + said + "\n") +
                    "cat >/dev/null\necho \"answer $$\"\nexec 1>/dev/null\necho \"$mark\" >&2\nread -r _ < '" + hold +
                    "'\n" + then + "\n");
}

// Lets a lateExiter's child go: the FIFO opens for writing once the child
// has opened it to read, and its close is the child's end of input.
void release(const std::string& hold) {
  const int fd = ::open(hold.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << hold;
  ::close(fd);
}

int64_t pidIn(const std::string& answer) {
  int64_t pid = 0;
  EXPECT_TRUE(RE2::PartialMatch(answer, R"(answer (\d+))", &pid)) << answer;
  return pid;
}

bool stillThere(int64_t pid) {
  const auto now = b::testing::ChildrenOfThisProcess();
  return now.live.count(pid) || now.zombies.count(pid);
}

// The two ways a run is given to the runner: its output collected (standard
// error joined to it) or streamed (standard error apart).
struct RunWay {
  const char* name;
  std::function<b::Result<std::string>(const std::string& prog, b::Duration timeout, const b::Context& cancel)> run;
};
const std::vector<RunWay>& runWays() {
  static const std::vector<RunWay> ways = {
      {"collected",
       [](const std::string& prog, b::Duration timeout, const b::Context&) {
         return lake::runDuckTimed(prog, {}, "SELECT 1", false, timeout);
       }},
      {"streamed",
       [](const std::string& prog, b::Duration timeout, const b::Context& cancel) -> b::Result<std::string> {
         std::string got;
         auto st = lake::runDuckStream(
             prog, {}, "SELECT 1", false, timeout,
             [&](std::string_view chunk) {
               got.append(chunk);
               return b::Ok();
             },
             {}, &cancel);
         if (!st) return b::Fail(st.error());
         return got;
       }},
  };
  return ways;
}

}  // namespace

// True once `cond` holds, checked every millisecond; false when it still
// does not after `within`, which only bounds a failing test.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds within = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether this process has a thread of the standing reaper.
bool reaperThread() {
  const auto all = b::Threads();
  return std::any_of(all.begin(), all.end(), [](const b::ThreadInfo& t) { return t.Name == "duckdb-reaper"; });
}

// A run made under an EndRunsAside on a thread of its own: its answer, or
// none when it did not return within a minute (it waited for its child,
// which `unstick` then lets go, so that the thread is joined).
std::optional<b::Result<std::string>> runAside(const std::function<b::Result<std::string>()>& run,
                                               const std::function<void()>& unstick = [] {}) {
  std::promise<b::Result<std::string>> ran;
  auto returned = ran.get_future();
  b::Task t([&] {
    lake::EndRunsAside aside;
    ran.set_value(run());
  });
  const bool inTime = returned.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!inTime) unstick();
  t.Join();
  if (!inTime) return std::nullopt;
  return returned.get();
}

// A run whose program says its answer is whole returns then, with the
// answer and without the mark, while its child is still there; the holder
// ends it after, and nothing of it is left.
TEST(DuckRunEnd, AnAnswerSaidWholeReturnsBeforeTheChildExitsAndTheHolderReapsIt) {
  const std::string dir = scratch("end-early");
  for (const RunWay& way : runWays()) {
    const std::string hold = dir + "/hold-" + way.name;
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    const std::string prog = lateExiter(dir, hold);
    // The holder is the running thread's. A run that waited for its
    // child's exit would wait for ever: the child goes only once released,
    // after the run.
    std::promise<std::pair<b::Result<std::string>, size_t>> ran;
    std::promise<void> finish;
    auto returned = ran.get_future();
    b::Task run([&] {
      lake::EndRunsLater later;
      auto out = way.run(prog, b::Duration::zero(), b::Context::Background());
      ran.set_value({std::move(out), later.Held()});
      finish.get_future().wait();
      later.Finish();
    });
    const bool inTime = returned.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(inTime) << way.name << ": the run waited for its child's exit";
    if (!inTime) release(hold);
    const auto [out, held] = returned.get();
    const int64_t pid = out ? pidIn(*out) : 0;
    const bool live = b::testing::ChildrenOfThisProcess().live.count(pid) > 0;
    if (inTime) release(hold);
    finish.set_value();
    run.Join();
    ASSERT_TRUE(out) << way.name << ": " << out.error().Message();
    EXPECT_EQ(*out, "answer " + std::to_string(pid) + "\n") << way.name << ": the mark is not the answer's";
    EXPECT_TRUE(live) << way.name << ": the child had not exited when the run returned";
    EXPECT_EQ(held, 1u) << way.name;
    EXPECT_FALSE(stillThere(pid)) << way.name << ": the held end reaped the child";
  }
}

// A child that never exits after its answer is still ended: when the
// run's time-out has passed, or at once when its context is done.
TEST(DuckRunEnd, AHeldEndKeepsTheRunsTimeOutAndCancel) {
  const std::string dir = scratch("end-bounded");
  const std::string hold = dir + "/never";  // never opened for writing
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  const std::string prog = lateExiter(dir, hold);
  {
    lake::EndRunsLater later;
    auto out = runWays()[0].run(prog, std::chrono::seconds(1), b::Context::Background());
    ASSERT_TRUE(out) << out.error().Message();
    const int64_t pid = pidIn(*out);
    later.Finish();
    EXPECT_FALSE(stillThere(pid)) << "the time-out ended the child";
  }
  {
    // No time-out: only the cancel can end the held end.
    auto [ctx, cancel] = b::Context::WithCancel(b::Context::Background());
    lake::EndRunsLater later;
    auto out = runWays()[1].run(prog, b::Duration::zero(), ctx);
    ASSERT_TRUE(out) << out.error().Message();
    const int64_t pid = pidIn(*out);
    cancel();
    std::promise<void> done;
    auto finished = done.get_future();
    b::Task finish([&] {
      later.Finish();
      done.set_value();
    });
    const bool ended = finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the cancel did not end the child";
    if (!ended) release(hold);
    finish.Join();
    EXPECT_FALSE(stillThere(pid)) << "the cancel ended the child";
  }
}

// With its end aside, a run returns at its child's word, with the answer
// it has without a holder, and the reaper reaps the child once it exits,
// however it exits: the answer was whole and went well before, so neither
// a failing status nor a kill after it changes the run's answer.
TEST(DuckRunEnd, AnEndAsideReturnsAtTheWordAndTheReaperReapsTheChildHoweverItExits) {
  const std::string dir = scratch("end-aside");
  struct Exit {
    const char* name;
    const char* then;
  };
  const std::vector<Exit> exits = {
      {"exits well", "exit 0"}, {"exits with a failure", "exit 3"}, {"is killed", "kill -KILL $$"}};
  lake::ReapDuckSpares();
  for (const RunWay& way : runWays()) {
    for (const Exit& e : exits) {
      const std::string name = std::string(way.name) + ", " + e.name;
      const std::string hold = dir + "/hold-" + way.name + "-" + std::to_string(&e - exits.data());
      ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
      const std::string prog = lateExiter(dir, hold, "", e.then);
      auto out = runAside([&] { return way.run(prog, b::Duration::zero(), b::Context::Background()); },
                          [&] { release(hold); });
      ASSERT_TRUE(out) << name << ": the run waited for its child's exit";
      ASSERT_TRUE(*out) << name << ": " << out->error().Message();
      const int64_t pid = pidIn(**out);
      EXPECT_EQ(**out, "answer " + std::to_string(pid) + "\n") << name;
      EXPECT_TRUE(b::testing::ChildrenOfThisProcess().live.count(pid)) << name << ": returned before the exit";
      EXPECT_EQ(lake::EndsAside(), 1u) << name;
      EXPECT_TRUE(eventually(reaperThread)) << name;
      release(hold);
      EXPECT_TRUE(eventually([&] { return !stillThere(pid); })) << name << ": the reaper reaped the child";
      EXPECT_TRUE(eventually([] { return lake::EndsAside() == 0; })) << name;
    }
  }
  EXPECT_TRUE(eventually([] { return !reaperThread(); })) << "the reaper's thread ends with its last child";
}

// A child that never exits after its word is still ended: by the reaper
// once the run's time-out has passed, at once when the run's context is
// done, and, with neither, by ReapDuckSpares, which returns with it reaped
// and the reaper's thread joined.
TEST(DuckRunEnd, AChildHungAfterItsWordIsEndedAtItsTimeOutItsCancelOrTheReap) {
  const std::string dir = scratch("end-aside-hung");
  const std::string hold = dir + "/never";  // never opened for writing
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  const std::string prog = lateExiter(dir, hold);
  struct Case {
    const char* name;
    b::Duration timeout;
    bool cancel;
  };
  const std::vector<Case> cases = {
      {"its time-out", std::chrono::seconds(1), false}, {"its cancel", b::Duration::zero(), true},
      {"the reap", b::Duration::zero(), false}};
  lake::ReapDuckSpares();
  for (const Case& c : cases) {
    auto [ctx, cancel] = b::Context::WithCancel(b::Context::Background());
    auto out = runAside([&, ctx = ctx] { return runWays()[1].run(prog, c.timeout, ctx); }, [&] { release(hold); });
    ASSERT_TRUE(out) << c.name << ": the run waited for its child's exit";
    ASSERT_TRUE(*out) << c.name << ": " << out->error().Message();
    const int64_t pid = pidIn(**out);
    EXPECT_TRUE(b::testing::ChildrenOfThisProcess().live.count(pid)) << c.name;
    if (c.cancel) cancel();
    if (c.timeout > b::Duration::zero() || c.cancel) {
      EXPECT_TRUE(eventually([&] { return !stillThere(pid); })) << c.name << " ended the child";
    } else {
      lake::ReapDuckSpares();
      EXPECT_FALSE(stillThere(pid)) << "the reap returns with the child reaped";
      EXPECT_FALSE(reaperThread()) << "the reap returns with the reaper's thread joined";
    }
    EXPECT_TRUE(eventually([] { return lake::EndsAside() == 0; })) << c.name;
  }
  // And runs go on after a reap.
  auto again = runAside([&] { return lake::runDuckTimed(program(), {}, "SELECT 7 AS x", true, b::Duration::zero()); });
  ASSERT_TRUE(again && *again);
  EXPECT_THAT(**again, HasSubstr("\"x\":7"));
  lake::ReapDuckSpares();
  EXPECT_TRUE(b::testing::ChildrenOfThisProcess().live.empty());
  EXPECT_FALSE(reaperThread());
}

// Only the run's own mark ends it: any other last line, however much it
// looks like one, is output, and the run waits for the child's exit.
TEST(DuckRunEnd, ALineThatIsNotTheRunsMarkEndsNothing) {
  const std::string dir = scratch("end-forged");
  for (const RunWay& way : runWays()) {
    const std::string hold = dir + "/hold-" + way.name;
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    const std::string prog = lateExiter(dir, hold, "0123456789abcdef0123456789abcdef");
    b::Result<std::string> out = std::string();
    size_t held = 0;
    b::Task run([&] {
      lake::EndRunsLater later;
      out = way.run(prog, b::Duration::zero(), b::Context::Background());
      held = later.Held();
    });
    release(hold);  // the child reaches the FIFO only after its last line
    run.Join();
    ASSERT_TRUE(out) << way.name << ": " << out.error().Message();
    const int64_t pid = pidIn(*out);
    if (std::string_view(way.name) == "collected") {
      EXPECT_THAT(*out, HasSubstr("0123456789abcdef0123456789abcdef\n")) << "standard error is part of the answer";
    }
    EXPECT_EQ(held, 0u) << way.name << ": the run ended with its child";
    EXPECT_FALSE(stillThere(pid)) << way.name;
  }
}

// Our program says its end whenever a run goes well, so every such run
// returns before its teardown; what a run answers or fails with is the
// same with its end held as without, and a run that fails leaves no end.
// A run whose end a holder takes starts the spares for the runs to come
// only with that end, after its answer: a child's start is many times a
// short query's work, and on a busy machine the answer waited behind it.
// A run without a holder still has them when it returns.
TEST(DuckRunEnd, AHeldRunStartsTheNextSparesWithItsEndNotBeforeItsAnswer) {
  const std::string dir = scratch("end-spares");
  const std::string prog =
      script(dir, "spares-" + std::to_string(::getpid()),
             "# quorl-duckdb: starts idle until its script arrives\n"
             "# quorl-duckdb: says a run's end before it exits\nread -r first\nmark=${first#.end-mark }\n"
             "cat >/dev/null\necho \"answer $$\"\nexec 1>/dev/null\necho \"$mark\" >&2\n");
  lake::ReapDuckSpares();
  for (const RunWay& way : runWays()) {
    ASSERT_TRUE(way.run(prog, b::Duration::zero(), b::Context::Background())) << way.name;
    const std::set<int64_t> ahead = children();
    ASSERT_EQ(ahead.size(), 1u) << way.name << ": a run without a holder has started its spare when it returns";
    lake::EndRunsLater later;
    auto out = way.run(prog, b::Duration::zero(), b::Context::Background());
    ASSERT_TRUE(out) << way.name << ": " << out.error().Message();
    const int64_t pid = pidIn(*out);
    EXPECT_TRUE(ahead.count(pid)) << way.name << ": the run took the spare";
    std::set<int64_t> started = children();
    started.erase(pid);
    EXPECT_TRUE(started.empty()) << way.name << ": a spare was started before the answer was out";
    later.Finish();
    const std::set<int64_t> after = children();
    EXPECT_EQ(after.size(), 1u) << way.name << ": the end started the next spare";
    EXPECT_FALSE(after.count(pid)) << way.name;
    lake::ReapDuckSpares();
  }
}

TEST(DuckRunEnd, OurProgramsAnswersAndFailuresAreTheSameWithTheEndHeld) {
  const std::string dir = scratch("end-same");
  const std::string prog = program();
  auto streamed = [&](const std::string& query, bool json) -> b::Result<std::string> {
    std::string got;
    auto st = lake::runDuckStream(
        prog, {}, query, json, b::Duration::zero(),
        [&](std::string_view chunk) {
          got.append(chunk);
          return b::Ok();
        },
        {});
    if (!st) return b::Fail(b::Errorf("%v (after %d bytes)", st.error(), int64_t(got.size())));
    return got;
  };
  auto checked = [&](const std::string& query) -> b::Result<std::string> {
    lake::ScratchDir made;
    lake::Sandboxed run{{dir}, {}, [query](const std::string&) {
                          return ".mode json-rows\n" + lake::AllowedQueryLine(false, {}, "", query, "") + "\n";
                        }};
    auto list = lake::AllowListFor(prog);
    if (!list) return b::Fail(list.error());
    run.allowList = *list;
    run.onProbe = [](std::string_view line) -> b::Result<std::string> {
      auto v = lake::ReadVerdict(line);
      if (!v) return b::Fail(v.error());
      return std::string();
    };
    return lake::runSandboxedTimed(prog, run, made, true, b::Duration::zero());
  };
  struct Case {
    const char* name;
    std::function<b::Result<std::string>()> run;
    bool ok;
    size_t held = 1;  // a refusal is a whole answer too; a failure is not
  };
  const std::vector<Case> cases = {
      {"one row, collected", [&] { return lake::runDuckTimed(prog, {}, "SELECT 42 AS x", true, b::Duration::zero()); },
       true},
      {"6 MB streamed", [&] { return streamed("SELECT range AS i, 'v' || range AS s FROM range(200000)", true); },
       true},
      {"a failing query, streamed", [&] { return streamed("SELECT nope", true); }, false, 0},
      {"a file database, checkpointed before the answer",
       [&] {
         fs::remove(dir + "/f.db");
         auto w = lake::runDuckTimed(prog, {"ATTACH '" + dir + "/f.db' AS f;", "CREATE TABLE f.t AS SELECT 7 AS x;"},
                                     "SELECT 1 AS done", true, b::Duration::zero());
         if (!w) return w;
         return b::Result<std::string>(*w + (fs::exists(dir + "/f.db.wal") ? "a wal was left" : "no wal"));
       },
       true},
      {"a checked query that runs", [&] { return checked("SELECT 1 AS a, 2 AS a"); }, true},
      {"a checked query refused", [&] { return checked("SELECT * FROM enable_logging()"); }, false},
  };
  for (const Case& c : cases) {
    const b::Result<std::string> alone = c.run();
    const auto aside = runAside(c.run);
    lake::EndRunsLater later;
    const b::Result<std::string> held = c.run();
    ASSERT_EQ(bool(alone), c.ok) << c.name << ": " << (alone ? *alone : alone.error().Message());
    ASSERT_EQ(bool(held), c.ok) << c.name;
    ASSERT_TRUE(aside) << c.name;
    ASSERT_EQ(bool(*aside), c.ok) << c.name;
    if (c.ok) EXPECT_EQ(*held, *alone) << c.name;
    else EXPECT_EQ(held.error().Message(), alone.error().Message()) << c.name;
    if (c.ok) EXPECT_EQ(**aside, *alone) << c.name << ", aside";
    else EXPECT_EQ(aside->error().Message(), alone.error().Message()) << c.name << ", aside";
    EXPECT_EQ(later.Held(), c.held) << c.name;
  }
  lake::ReapDuckSpares();
  EXPECT_EQ(lake::EndsAside(), 0u);
}

// ------------------------------------------------------- resident readers

namespace {

// The one value of a run's answer of one row and one column `col`.
nlohmann::json oneValue(const b::Result<std::string>& out, const std::string& col) {
  EXPECT_TRUE(out) << out.error().Message();
  if (!out) return nullptr;
  auto v = quorl::json::Parse(lake::lastJSONResult(*out));
  EXPECT_TRUE(v && v->is_array() && v->size() == 1 && (*v)[0].contains(col)) << *out;
  if (!v || !v->is_array() || v->size() != 1 || !(*v)[0].contains(col)) return nullptr;
  return (*v)[0][col];
}

// A Parquet file of one row, x = `x`, at `path`.
void writeOne(const std::string& path, int x) {
  auto out = lake::runDuckTimed(program(), {}, b::Sprintf("COPY (SELECT %d AS x) TO '%s' (FORMAT parquet)", x, path),
                                false, b::Duration::zero());
  ASSERT_TRUE(out) << out.error().Message();
}

lake::ResidentDuck::Setup viewOver(const std::string& path) {
  return {"view v", "CREATE OR REPLACE VIEW v AS SELECT * FROM read_parquet('" + path + "');"};
}

}  // namespace

// One child serves run after run, and a named view is made again whenever
// its files change, also back to files it was made over before.
TEST(DuckResident, OneChildServesEveryRunAndAViewFollowsItsFiles) {
  const std::string dir = scratch("resident-view");
  writeOne(dir + "/a.parquet", 1);
  writeOne(dir + "/b.parquet", 2);
  lake::ReapDuckSpares();
  ASSERT_TRUE(children().empty());
  lake::ResidentDuck rd({dir});
  std::set<int64_t> seen;
  const struct {
    const char* file;
    int want;
  } rows[] = {{"a", 1}, {"a", 1}, {"b", 2}, {"a", 1}, {"b", 2}};
  for (const auto& row : rows) {
    auto out = rd.Run(program(), {viewOver(dir + "/" + row.file + ".parquet")}, "SELECT x FROM v");
    EXPECT_EQ(oneValue(out, "x"), row.want) << row.file;
    for (int64_t pid : children()) seen.insert(pid);
  }
  EXPECT_EQ(seen.size(), 1u) << "every run went to the same child";
  rd.Close();
  EXPECT_TRUE(children().empty()) << "the close ended and reaped it";
  auto after = rd.Run(program(), {}, "SELECT 1 AS n");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "duckdb: the resident reader is closed");
}

// A failing statement answers in a fresh child's words, and the run after
// it is answered by another child.
TEST(DuckResident, AFailedRunAnswersAsAFreshRunAndTheNextRunIsAnswered) {
  lake::ReapDuckSpares();
  lake::ResidentDuck rd({scratch("resident-fail")});
  ASSERT_EQ(oneValue(rd.Run(program(), {}, "SELECT 7 AS n"), "n"), 7);
  const std::set<int64_t> first = children();
  for (const char* bad : {"SELECT * FROM no_such_table", "SELECT 1/0::INTEGER + 'x'::INTEGER AS n"}) {
    auto resident = rd.Run(program(), {}, bad);
    lake::ReapDuckSpares();
    auto fresh = lake::runDuckTimed(program(), {}, bad, true, b::Duration::zero());
    ASSERT_FALSE(resident) << bad;
    ASSERT_FALSE(fresh) << bad;
    EXPECT_EQ(resident.error().Message(), fresh.error().Message()) << bad;
    lake::ReapDuckSpares();
  }
  EXPECT_EQ(oneValue(rd.Run(program(), {}, "SELECT 8 AS n"), "n"), 8);
  for (int64_t pid : children()) EXPECT_FALSE(first.count(pid)) << "the failed child was not kept";
}

// Its children read only under their folders (and write nowhere else),
// whatever the query asks.
TEST(DuckResident, ReadsOnlyUnderItsFolders) {
  const std::string inside = scratch("resident-in"), outside = scratch("resident-out");
  writeOne(inside + "/in.parquet", 1);
  writeOne(outside + "/out.parquet", 2);
  lake::ResidentDuck rd({inside});
  EXPECT_EQ(oneValue(rd.Run(program(), {}, "SELECT x FROM read_parquet('" + inside + "/in.parquet')"), "x"), 1);
  for (const std::string& q : {"SELECT x FROM read_parquet('" + outside + "/out.parquet')",
                               std::string("SELECT * FROM read_csv('/etc/passwd')")}) {
    auto out = rd.Run(program(), {}, q);
    EXPECT_FALSE(out) << q;
  }
  auto setup = rd.Run(program(), {{"escape", "SET enable_external_access=true;"}}, "SELECT 1 AS n");
  EXPECT_FALSE(setup) << "the lock holds for setup statements too";
  EXPECT_EQ(oneValue(rd.Run(program(), {}, "SELECT x FROM read_parquet('" + inside + "/in.parquet')"), "x"), 1);
}

// A child killed while it waits for its next run has served none of it:
// the run goes to a new child, and the dead one is reaped.
TEST(DuckResident, AChildKilledWhileIdleIsReplaced) {
  lake::ReapDuckSpares();
  lake::ResidentDuck rd({scratch("resident-idle")});
  ASSERT_EQ(oneValue(rd.Run(program(), {}, "SELECT 1 AS n"), "n"), 1);
  const std::set<int64_t> kept = children();
  ASSERT_EQ(kept.size(), 1u);
  const pid_t dead = pid_t(*kept.begin());
  const int pidfd = int(::syscall(SYS_pidfd_open, dead, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(::kill(dead, SIGKILL), 0);
  pollfd p{pidfd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);
  ::close(pidfd);
  EXPECT_EQ(oneValue(rd.Run(program(), {}, "SELECT 2 AS n"), "n"), 2);
  EXPECT_FALSE(b::testing::ChildrenOfThisProcess().zombies.count(dead)) << "the dead child was reaped";
  EXPECT_FALSE(children().count(dead));
}

// The memory guard watches a kept child as it does a fresh one.
TEST(DuckResident, TheMemoryGuardKillsAKeptChildPastItsLimit) {
  lake::ResidentDuck rd({scratch("resident-guard")});
  {
    ScopedEnv env("QUORL_DUCKDB_RSS_MAX", "64m");
    auto out = rd.Run(program(),
                      {{"t", "CREATE TABLE t AS SELECT range AS i, repeat('x', 24) || range AS s FROM range(6000000);"}},
                      "SELECT count(*) FROM range(1000000000000) WHERE range % 7 = 3");
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().Message(),
                StartsWith("duckdb: killed after passing 64.0 MB of private memory on this node (peak "));
  }
  EXPECT_EQ(oneValue(rd.Run(program(), {}, "SELECT 3 AS n"), "n"), 3);
}

// Runs from several threads at once each answer their own query; no more
// than the kept number of children stay.
TEST(DuckResident, RunsAtOnceEachGetTheirOwnAnswer) {
  lake::ReapDuckSpares();
  lake::ResidentDuck rd({scratch("resident-crowd")}, 2);
  std::atomic<int> wrong{0};
  std::vector<std::thread> crowd;
  for (int t = 0; t < 6; ++t)
    crowd.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const int64_t n = t * 1000 + i;
        auto out = rd.Run(program(), {}, b::Sprintf("SELECT %d + sum(range) - sum(range) AS n FROM range(200000)", n));
        if (!out || oneValue(out, "n") != n) ++wrong;
      }
    });
  for (auto& c : crowd) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(children().size(), 2u);
  rd.Close();
  EXPECT_TRUE(children().empty());
}

// ------------------------------------------------------------------ guard

namespace {

// A memory reader that serves a fixed reading and counts its calls.
struct FakeReader {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int64_t reading = 0;
  int64_t operator()(int) {
    std::lock_guard lk(mu);
    ++calls;
    cv.notify_all();
    return reading;
  }
  void waitCalls(int n) {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return calls >= n; }));
  }
};

}  // namespace

TEST(DuckGuard, KillsOneByteAboveTheLimitNotAtIt) {
  for (int64_t above : {0, 1}) {
    auto reader = std::make_shared<FakeReader>();
    reader->reading = 1000 + above;
    std::atomic<int> kills{0};
    auto g = lake::guardRSSWith(
        4242, 1000, [&] { ++kills; }, [reader](int pid) { return (*reader)(pid); }, std::chrono::milliseconds(1));
    reader->waitCalls(above ? 1 : 5);
    g->Close();
    EXPECT_EQ(g->Killed(), above == 1) << above;
    EXPECT_EQ(kills.load(), int(above)) << above;
    EXPECT_EQ(g->peak.load(), 1000 + above);
  }
  auto off = lake::guardRSS(4242, 0, [] { FAIL() << "no guard, no kill"; });
  off->Close();
  EXPECT_FALSE(off->Killed());
}

TEST(DuckGuard, MessageNamesLimitAndPeak) {
  auto reader = std::make_shared<FakeReader>();
  reader->reading = 300 << 20;
  auto g = lake::guardRSSWith(1, 64 << 20, [] {}, [reader](int pid) { return (*reader)(pid); },
                              std::chrono::milliseconds(1));
  reader->waitCalls(1);
  g->Close();
  EXPECT_THAT(g->err().Message(),
              StartsWith("duckdb: killed after passing 64.0 MB of private memory on this node (peak 300.0 MB). "
                         "The query needs more memory per node than it has: group on a narrower key"));
}

TEST(DuckGuard, MachineFigures) {
  EXPECT_GT(lake::memTotalBytes(), 0);
  EXPECT_GT(lake::privateRSS(int(::getpid())), 0);
  EXPECT_EQ(lake::privateRSS(-5), 0);
  ScopedEnv slots("QUORL_PARTIAL_SLOTS", "4");
  EXPECT_EQ(lake::rssLimitBytes(), lake::memTotalBytes() * 85 / 100 / 4);
  EXPECT_EQ(lake::defaultMemoryCapStmt(),
            b::Sprintf("SET memory_limit='%dMB';", lake::memTotalBytes() * 60 / 100 / 4 / (1 << 20)));
}

// ----------------------------------------------------------------- tables

TEST(DuckHelpers, ParseBytes) {
  struct Case {
    const char* in;
    int64_t want;  // -1: rejected
  };
  const Case cases[] = {
      {"1.5g", 1610612736}, {"64m", 64 << 20},  {" 2 KiB ", 2048}, {"1GB", 1 << 30}, {"3t", int64_t(3) << 40},
      {"512", 512},         {"0", 0},           {"1mib", 1 << 20}, {"1B", -1},      {"-1", -1},
      {"", -1},             {"ten", -1},        {"1.5 gb", 1610612736},
  };
  for (const auto& c : cases) {
    auto got = lake::parseBytes(c.in);
    if (c.want < 0) EXPECT_FALSE(got) << c.in;
    else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  for (const char* off : {"1B", "-1", "0"}) {
    ScopedEnv env("QUORL_DUCKDB_RSS_MAX", off);
    EXPECT_EQ(lake::rssLimitBytes(), 0) << off;
    EXPECT_EQ(lake::defaultMemoryCapStmt(), "") << off;
  }
}

TEST(DuckHelpers, ByteWordings) {
  struct Case {
    int64_t n;
    const char* human;
    const char* humanBytes;
  };
  const Case cases[] = {
      {0, "0 B", "0 B"},
      {1023, "1023 B", "1023 B"},
      {1024, "1.0 KB", "1.0 KB"},
      {1536, "1.5 KB", "1.5 KB"},
      {1 << 20, "1.0 MB", "1.0 MB"},
      {int64_t(5) << 30, "5.00 GB", "5.0 GB"},
      {int64_t(3) << 40, "3.00 TB", "3072.0 GB"},
      {-7, "-7 B", "-7 B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lake::human(c.n), c.human) << c.n;
    EXPECT_EQ(lake::humanBytes(c.n), c.humanBytes) << c.n;
  }
}

TEST(DuckHelpers, LastJSONResult) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"warning then two arrays", "Warning: slow\n[{\"a\":1}]\n[{\"b\":2}]\n", "[{\"b\":2}]\n"},
      {"exactly an empty array", "[]", "[]"},
      {"colour around the array", "\x1b[1;31m[{\"a\":1}]\x1b[0m", "[{\"a\":1}]"},
      {"array after a prefix on one line", "note: [1]", "[1]"},
      {"no array", "plain text", "plain text"},
      {"empty", "", ""},
      {"rows over lines", "[{\"a\":1},\n{\"a\":2}]\n", "[{\"a\":1},\n{\"a\":2}]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(lake::lastJSONResult(c.in), c.want) << c.name;
}

TEST(DuckHelpers, CliStmts) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
    const char* err;
  };
  const Case cases[] = {
      {"output, headers, select",
       {".output /tmp/o'x.csv", ".headers on", "SELECT 1 ;"},
       {"COPY (SELECT 1) TO '/tmp/o''x.csv' (FORMAT csv, HEADER true);"},
       nullptr},
      {"output cleared again",
       {".mode json", ".output /tmp/a", "SELECT 1;", ".output", "  SELECT 2;  ", "", ".output /dev/null", "SELECT 3"},
       {"COPY (SELECT 1) TO '/tmp/a' (FORMAT json, HEADER false);", "  SELECT 2;  ", "SELECT 3"},
       nullptr},
      {"timer", {".timer on"}, {}, "duckexec: no in-process equivalent for the CLI command \".timer\""},
      {"bad headers", {".headers yes"}, {}, "duckexec: .headers takes on or off, got \"yes\""},
  };
  for (const auto& c : cases) {
    auto got = lake::cliStmts(c.in);
    if (c.err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(DuckHelpers, CapsAndTimeOut) {
  struct Case {
    const char* threads;
    const char* want;
  };
  for (auto c : {Case{"0", ""}, Case{"-2", ""}, Case{"many", ""}, Case{" 8 ", "SET threads=8;"}, Case{nullptr, ""}}) {
    ScopedEnv env("QUORL_DUCKDB_THREADS", c.threads);
    EXPECT_EQ(lake::ThreadCapStmt(), c.want) << (c.threads ? c.threads : "unset");
  }
  ScopedEnv rss("QUORL_DUCKDB_RSS_MAX", "0");
  for (auto c : {Case{"8GB", "SET memory_limit='8GB';"}, Case{"75%", "SET memory_limit='75%';"},
                 Case{"512 MiB", "SET memory_limit='512 MiB';"}, Case{"1B", ""}, Case{"10 bytes", ""}}) {
    ScopedEnv env("QUORL_DUCKDB_MEMORY", c.threads);
    EXPECT_EQ(lake::MemoryCapStmt(), c.want) << c.threads;
  }
  struct TO {
    const char* v;
    int secs;
  };
  for (auto c : {TO{"0", 0}, TO{" 45 ", 45}, TO{"-5", 300}, TO{"soon", 300}, TO{nullptr, 300}}) {
    ScopedEnv env("QUORL_QUERY_TIMEOUT", c.v);
    EXPECT_EQ(lake::QueryTimeout(), std::chrono::seconds(c.secs)) << (c.v ? c.v : "unset");
  }
  EXPECT_EQ(lake::timeoutErr(std::chrono::seconds(300)).Message(),
            "duckdb: timed out after 5m0s (set QUORL_QUERY_TIMEOUT, in seconds, or 0 for no limit)");
  EXPECT_THAT(lake::timeoutErr(std::chrono::seconds(90)).Message(), HasSubstr("after 1m30s "));
}

TEST(DuckHelpers, TmpParquetNamesInAPrivateFolder) {
  auto a = lake::TmpParquet("part");
  auto b2 = lake::TmpParquet("part");
  ASSERT_TRUE(a && b2);
  const fs::path pa(*a), pb(*b2);
  EXPECT_EQ(pa.parent_path(), pb.parent_path());
  const std::string prefix = b::Sprintf("orvantis-part-%d-", int64_t(::getpid()));
  ASSERT_THAT(pa.filename().string(), StartsWith(prefix));
  const auto seq = [&](const fs::path& p) {
    std::string f = p.filename().string();
    return std::stoll(f.substr(prefix.size(), f.size() - prefix.size() - std::string(".parquet").size()));
  };
  EXPECT_EQ(seq(pb), seq(pa) + 1);
  struct stat st {};
  ASSERT_EQ(::stat(pa.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(pa.parent_path().parent_path().string(), lake::systemTempDir());
}
