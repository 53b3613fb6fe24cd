// Dataset stores against real Parquet files read by the project's duckdb
// program: footer statistics and schemas, analysis into a manifest and its
// stamp, reading back, staleness, pruned store queries and mirror coverage
// against a real library store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/json/json.h"
#include "engine/lake/catalog.h"
#include "engine/lake/lake_test_util.h"
#include "engine/lake/stores.h"

namespace quorl::lake {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace quorl::lake::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A namespace-scope initialiser runs before main, so the environment is registered before gtest
// starts the tests. gtest takes ownership of the object and deletes it, so nothing here may free
// it; the variable exists only to give the call a place to stand.
const auto* const duckEnv = ::testing::AddGlobalTestEnvironment(new DuckEnv(QUORL_DUCKDB_PROGRAM));

// Sets an environment variable for one scope.
struct EnvScope {
  // The environment belongs to the whole process, so a change made here is seen by every thread
  // and by each child started while the scope lives.
  std::string name;
  // None means the variable was not set at all, which the destructor must tell apart from one set
  // to an empty text.
  std::optional<std::string> old;
  EnvScope(const char* n, const char* v) : name(n) {
    // Copied before the change below: the pointer getenv returns may be overwritten or left
    // dangling by setenv.
    if (const char* o = ::getenv(n)) old = o;
    // A null value removes the variable for the scope rather than setting it to an empty text.
    if (v)
      ::setenv(n, v, 1);
    else
      ::unsetenv(n);
  }
  // Puts back the value found at construction. Scopes over one variable nest, since C++ destroys
  // locals in reverse order: with two on QUORL_STORE_INIT the inner one restores what the outer
  // one had set, then the outer one restores the value from before the test.
  ~EnvScope() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// Writes several Parquet files in one DuckDB run: path -> SELECT.
void WriteMany(const std::vector<std::pair<std::string, std::string>>& files) {
  // The statements are gathered first and handed over together, so even 400 files cost one start
  // of DuckDB.
  std::vector<std::string> stmts;
  for (const auto& [path, select] : files) {
    // COPY does not create missing folders, so the parent must exist before the statement runs.
    fs::create_directories(fs::path(path).parent_path());
    // The path goes through quoteLiteral because tests write names such as "it's.parquet", whose
    // quote would otherwise end the SQL text early.
    stmts.push_back("COPY (" + select + ") TO " + quoteLiteral(path) + " (FORMAT parquet);");
  }
  Duck(stmts);
}

// A program that records each run in `log` and hands over to the real one.
std::string CountingProgram(const std::string& dir, const std::string& log) {
  // The folder must exist already, and the log's path may hold no single quote, since the script
  // puts it between single quotes as it is.
  const std::string path = dir + "/duck-counting";
  // The stream is a temporary, closed at the end of this statement: a script still open for
  // writing could not be executed. The script adds one line per start, then exec replaces the
  // shell with the real program, which inherits standard input and gets the arguments unchanged
  // through "$@", so the caller sees no difference.
  std::ofstream(path) << "#!/bin/sh\necho run >> '" << log << "'\nexec '" << QUORL_DUCKDB_PROGRAM << "' \"$@\"\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// A log that was never created counts as 0 lines, because the first getline fails at once. A last
// line without a line break is counted too.
int64_t LinesOf(const std::string& path) {
  std::ifstream in(path);
  int64_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

std::string ReadAll(const std::string& path) {
  // A failed read is recorded as a test failure but does not stop the test; the caller goes on
  // with an empty text.
  auto t = b::ReadFile(path);
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : "";
}

// Runs a shell command; its standard output.
std::string Shell(const std::string& cmd) {
  // The output is returned with its final line break, and the command's exit status is not looked
  // at, so a failing command shows only through what it printed.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// ====================================================== member statistics

TEST(MemberStats, RangesByColumnKind) {
  const std::string dir = TempDir("stats");
  const std::string path = dir + "/it's.parquet";  // a quote in the path
  // 200 letters plus the row number make 201 bytes, past the 128 that StrStatMax lets a text bound
  // have.
  const std::string longText(200, 'z');
  // Three rows, i = 0 to 2, with one column for each way a range is handled: n runs 0 to 2, ts
  // covers three seconds, word runs a to c, numtext is text holding 100 to 102, long is over the
  // length limit and flag is a boolean.
  WriteMany({{path,
               "SELECT i::INTEGER AS n, TIMESTAMP '2024-01-01 00:00:00' + to_seconds(i) AS ts, "
               "chr(97 + i::INTEGER) AS word, '" + longText + "' || i AS long, (100 + i)::VARCHAR AS numtext, "
               "i % 2 = 0 AS flag FROM range(3) t(i)"}});
  const MemberStats s = StatsForPathsIn(DuckdbBinary(), "", {path});
  // ASSERT rather than EXPECT: the lines below dereference both maps, which would be undefined if
  // either were none.
  ASSERT_TRUE(s.Num && s.Str);
  ASSERT_TRUE(s.Num->count(path));
  const NumStats& num = s.Num->at(path);
  EXPECT_THAT(num.at("n"), ElementsAre(0, 2));
  // 2024-01-01 00:00:00 is 1704067200 seconds after the epoch; the third row lies two seconds
  // later.
  EXPECT_THAT(num.at("ts"), ElementsAre(1704067200, 1704067202)) << "timestamps as epoch seconds";
  EXPECT_THAT(num.at("numtext"), ElementsAre(100, 102)) << "text that reads as numbers is numeric";
  EXPECT_FALSE(num.count("word"));
  EXPECT_FALSE(num.count("flag")) << "booleans carry no statistics";
  const StrStats& str = s.Str->at(path);
  EXPECT_THAT(str.at("word"), ElementsAre("a", "c"));
  EXPECT_FALSE(str.count("long")) << "bounds over 128 bytes are not kept";
  EXPECT_FALSE(str.count("n"));
}

// The facts read in the run that writes a file are those of the separate
// footer queries, over row groups whose bounds differ (a text that reads as
// a number in one row group only, nulls in one, a bound that only a later
// row group moves) and columns kept in their order.
TEST(MemberStats, WriteAndDescribeGivesTheFooterQueriesFacts) {
  const std::string dir = TempDir("facts");
  const std::string path = dir + "/it's.parquet";
  // One program for both readings, so that a difference in the facts can only come from how they
  // are read.
  const std::string program = DuckdbBinary();
  // The query asks for groups of ten rows. In rows 0 to 9 half is null and mixed holds "100" to
  // "109"; in rows 10 to 29 half runs 5.0 to 14.5 and mixed runs "w20" down to "w1". A reader that
  // judged mixed by its first ten rows alone would take it for numeric.
  auto facts = writeAndDescribe(
      program,
      {"COPY (SELECT (i * 7 % 23)::INTEGER AS z, CASE WHEN i < 10 THEN NULL ELSE (i * 0.5)::DOUBLE END AS half, "
       "CASE WHEN i < 10 THEN (100 + i)::VARCHAR ELSE 'w' || (30 - i) END AS mixed, "
       "TIMESTAMP '2024-01-01 00:00:00' + to_seconds(i) AS ts, chr(122 - i::INTEGER) AS a_word, i % 2 = 0 AS flag "
       "FROM range(30) t(i)) TO " + quoteLiteral(path) + " (FORMAT parquet, ROW_GROUP_SIZE 10);"},
      path);
  ASSERT_TRUE(facts) << facts.error().Message();
  EXPECT_EQ(facts->Rows, 30);
  // Name and type are joined into one text per column, so a single ElementsAre checks names, types
  // and column order together.
  std::vector<std::string> names;
  for (const auto& c : facts->Schema) names.push_back(c.Name + " " + c.Type);
  EXPECT_THAT(names, ElementsAre("z INTEGER", "half DOUBLE", "mixed VARCHAR", "ts TIMESTAMP",
                                 "a_word VARCHAR", "flag BOOLEAN"));
  const MemberStats s = StatsForPathsIn(program, "", {path});
  ASSERT_TRUE(s.Num && s.Str);
  // Whole maps are compared, so a column that only one of the two readings reports fails the test
  // as surely as a differing bound.
  EXPECT_EQ(facts->Num, s.Num->at(path));
  EXPECT_EQ(facts->Str, s.Str->at(path));
  // 7 and 23 share no factor, so i * 7 % 23 takes each value from 0 to 22 within the first 23 of
  // the 30 rows.
  EXPECT_THAT(facts->Num.at("z"), ElementsAre(0, 22));
  // chr(122 - i) falls from "z" (122) in row 0 to "]" (93) in row 29, so the least value is in the
  // last rows and the greatest in the first.
  EXPECT_THAT(facts->Str.at("a_word"), ElementsAre("]", "z")) << "the least over all row groups";
}

// The batches are cut in the order the paths are given. With the missing file in front, the first
// 400 paths are the missing one and f000 to f398, and the second batch is f399 alone. One
// unreadable file costs its whole batch its statistics, yet the call still goes on to the next
// batch.
TEST(MemberStats, FourHundredFilesPerFooterQueryAndBadBatchesSkipped) {
  const std::string dir = TempDir("chunks");
  std::vector<std::pair<std::string, std::string>> files;
  // A missing file first: the first batch of 400 cannot be read at all.
  std::vector<std::string> paths{dir + "/missing.parquet"};
  for (int i = 0; i < 400; ++i) {
    // Three digits keep the names in order; the file's number is also its only value, so a range
    // tells which file it came from.
    paths.push_back(b::Sprintf("%s/f%03d.parquet", dir, i));
    files.push_back({paths.back(), b::Sprintf("SELECT %d AS x", i)});
  }
  WriteMany(files);
  const std::string log = dir + "/runs.log";
  // The counting program is passed only here, so the run that wrote the 400 files is not in the
  // log.
  const MemberStats s = StatsForPathsIn(CountingProgram(dir, log), "", paths);
  EXPECT_EQ(LinesOf(log), 2) << "401 paths take two footer queries";
  ASSERT_TRUE(s.Num);
  ASSERT_EQ(s.Num->size(), 1u) << "only the second batch (one file) was readable";
  // The last path is f399, which holds the single value 399, so both its bounds are 399.
  EXPECT_THAT(s.Num->at(paths.back()).at("x"), ElementsAre(399, 399));
}

TEST(MemberStats, NoProgramOrNoPathsGiveNone) {
  // Without a program both maps are none, not empty: a caller can tell "could not look" from
  // "looked and found nothing".
  const MemberStats a = StatsForPathsIn("", "", {"/x.parquet"});
  EXPECT_FALSE(a.Num || a.Str);
  const MemberStats c = StatsForPathsIn(DuckdbBinary(), "", {});
  EXPECT_FALSE(c.Num || c.Str);
  Store s = Store::New("noduck");
  // The blob is added while the program can still be found; the two scopes below then take it
  // away.
  const std::string h = AddParquet(*s.R, "a.parquet", "SELECT 1 AS x");
  // Both ways to the program are closed: the variable that names it is unset, and the search path
  // leads to a folder that does not exist. Clearing only one could leave a duckdb installed on the
  // machine to be found.
  EnvScope none("QUORL_DUCKDB", nullptr);
  EnvScope path("PATH", "/nonexistent");
  const MemberStats m = AllStatsForMembers(*s.R, {h});
  EXPECT_FALSE(m.Num || m.Str);
  // A missing program is not an error for the schema call: it passes with no columns, so its
  // callers must treat an empty schema as unknown.
  auto schema = SchemaForMembers(*s.R, {h});
  ASSERT_TRUE(schema);
  EXPECT_TRUE(schema->empty());
}

TEST(MemberStats, ByHashOnlyForHeldMembers) {
  Store s = Store::New("byhash");
  const std::string h = AddParquet(*s.R, "a.parquet", "SELECT i AS x, 'k' || i AS k FROM range(5) t(i)");
  // The hash of a text that was never added, so it is well formed but names no content held here.
  const std::string unheld = b::Sha256Hex("not here");
  // The unheld hash comes first: a lookup that stopped at the first member it could not find would
  // miss the one after it.
  const MemberStats m = AllStatsForMembers(*s.R, {unheld, h});
  ASSERT_TRUE(m.Num && m.Str);
  EXPECT_EQ(m.Num->size(), 1u);
  EXPECT_THAT(m.Num->at(h).at("x"), ElementsAre(0, 4));
  EXPECT_THAT(m.Str->at(h).at("k"), ElementsAre("k0", "k4"));
}

TEST(MemberStats, SchemaOfMembers) {
  Store s = Store::New("schema");
  // The first member that can be described sets the reference; the other files each differ from
  // this one in a single respect.
  const std::string base = AddParquet(*s.R, "base.parquet", "SELECT 1::BIGINT AS id, 'a' AS name");
  const std::string reordered = AddParquet(*s.R, "re.parquet", "SELECT 'b' AS name, 2::BIGINT AS id");
  const std::string extra = AddParquet(*s.R, "extra.parquet", "SELECT 1::BIGINT AS id, 'a' AS name, 1 AS more");
  const std::string narrow = AddParquet(*s.R, "narrow.parquet", "SELECT 1::INTEGER AS id, 'a' AS name");
  const std::string fewer = AddParquet(*s.R, "fewer.parquet", "SELECT 1::BIGINT AS id");
  const std::string unheld = b::Sha256Hex("gone");
  // Error texts name a member by the first ten characters of its hash, so the expected texts are
  // cut the same way.
  const std::string b10 = base.substr(0, 10);
  // The order within members matters: the messages take the earlier file as the reference and name
  // the later one as the member at fault.
  struct Case {
    const char* name;
    std::vector<std::string> members;
    std::string err;  // empty: passes
  } cases[] = {
      {"order may differ", {unheld, base, reordered}, ""},
      {"extra column", {base, extra}, "member " + extra.substr(0, 10) + " has column \"more\" missing from " + b10},
      {"type differs",
       {base, narrow},
       "member " + narrow.substr(0, 10) + " column \"id\" is INTEGER but " + b10 + " has BIGINT — CAST to align"},
      {"column missing", {base, fewer}, "member " + fewer.substr(0, 10) + " is missing column \"name\""},
  };
  for (const auto& c : cases) {
    auto got = SchemaForMembers(*s.R, c.members);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      ASSERT_EQ(got->size(), 2u) << c.name;
      // The result keeps the reference's order, id before name, although the reordered member
      // lists name first.
      EXPECT_EQ((*got)[0].Name, "id") << c.name;
      EXPECT_EQ((*got)[1].Type, "VARCHAR") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}

// ============================================================ store roots

TEST(StoreRoots, Classification) {
  struct Case {
    const char* root;
    bool uri, valid;
    const char* canonical;
  } cases[] = {
      {"s3://bkt/ds/", true, true, "s3://bkt/ds"},
      {"a://b", true, true, "a://b"},
      {"://x", false, false, ":/x"},
      {"file:///data/x", false, false, "file:/data/x"},
      {"/data//a/./b/../c/", false, true, "/data/a/c"},
      {"  /data/a  ", false, true, nullptr},
      {"relative/dir", false, false, "relative/dir"},
      {"", false, false, "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsURI(c.root), c.uri) << c.root;
    EXPECT_EQ(ValidStoreRoot(c.root), c.valid) << c.root;
    if (c.canonical) {
      EXPECT_EQ(StoreDatasetRoot(c.root), c.canonical) << c.root;
    }
  }
  EXPECT_TRUE(InsideRoot("/data/a/b/", "/data/a"));
  EXPECT_TRUE(InsideRoot("/data/a/", "/data/a"));
  // The shared prefix must end at a "/": "/data/ab" begins with "/data/a" but is a sibling of it,
  // not a folder inside it.
  EXPECT_FALSE(InsideRoot("/data/ab", "/data/a"));
  EXPECT_EQ(StoreManifestPath("s3://bkt/ds/", "sales"), "s3://bkt/ds/_quorl/sales.manifest.json");
  EXPECT_EQ(StoreManifestPath("/data/ds", "sales"), "/data/ds/_quorl/sales.manifest.json");
  EXPECT_EQ(StoreStampPath("gs://b/x", "s"), "gs://b/x/_quorl/s.manifest.json.stamp");
}

TEST(StoreRoots, AccessPreamble) {
  // Unset first, so that a value from the developer's own environment cannot replace the default
  // secret in the rows below.
  EnvScope init("QUORL_STORE_INIT", nullptr);
  EXPECT_TRUE(StoreLoadStmts("/data/local").empty());
  EXPECT_TRUE(StoreLoadStmts("file:///data").empty());
  // An https address belongs to no named kind and so falls to the default, httpfs with an s3
  // secret. A gs address uses the same extension but a gcs secret, so the extension and the secret
  // type cannot be derived from one another.
  struct Case {
    const char* root;
    const char* ext;
    const char* type;
  } cases[] = {
      {"s3://bkt/ds", "httpfs", "s3"},        {"https://host/x", "httpfs", "s3"},
      {"gs://bkt/ds", "httpfs", "gcs"},       {"az://c/ds", "azure", "azure"},
      {"azure://c/ds", "azure", "azure"},     {"abfss://c@a.dfs.core.windows.net/ds", "azure", "azure"},
      {"abfs://c/ds", "azure", "azure"},
  };
  // The two .output lines enclose the set-up: whatever its statements print goes to /dev/null, and
  // the last line turns output back on, so that only the query's own result reaches the reader.
  for (const auto& c : cases)
    EXPECT_THAT(StoreLoadStmts(c.root),
                ElementsAre(".output /dev/null", b::Sprintf("INSTALL %s; LOAD %s;", c.ext, c.ext),
                            b::Sprintf("CREATE SECRET IF NOT EXISTS quorl_store (TYPE %s, PROVIDER credential_chain);",
                                       c.type),
                            ".output"))
        << c.root;
  // A second scope on the same variable, undone before the first one. The text has blanks in front
  // and a line break behind, which must be gone from the statement; it replaces only the secret,
  // while the extension is still loaded.
  EnvScope set("QUORL_STORE_INIT", "  CREATE SECRET s (TYPE s3, ENDPOINT 'localhost:9000');\n");
  EXPECT_THAT(StoreLoadStmts("s3://b/x"), ElementsAre(".output /dev/null", "INSTALL httpfs; LOAD httpfs;",
                                                      "CREATE SECRET s (TYPE s3, ENDPOINT 'localhost:9000');",
                                                      ".output"));
}

TEST(StoreRoots, DatasetNamesThatCannotBeFilesOrViewsAreRefused) {
  // The names cover each reason for refusal: quotes and other punctuation, path separators, "..",
  // the empty name, a leading blank and a line break. "x..y" is refused although it climbs
  // nowhere, since ".." is not accepted at any place in a name.
  for (const char* bad : {"a'); DROP TABLE t; --", "../x", "a/b", "a\\b", "x..y", "..", "", "q\"uote", "semi;colon",
                          " lead", "new\nline"}) {
    EXPECT_FALSE(ValidDatasetName(bad)) << bad;
    auto a = AnalyzeStore(DuckdbBinary(), TempDir("named"), bad);
    ASSERT_FALSE(a) << bad;
    // Analysis and writing are tried separately, because a manifest can also be built by hand, as
    // here, without passing through AnalyzeStore.
    StoreManifest m;
    m.Name = bad;
    m.Root = TempDir("named");
    ASSERT_FALSE(WriteStoreManifest(m)) << bad;
    // The refusal must come before anything is created: not even the manifest folder may be left
    // behind.
    EXPECT_FALSE(fs::exists(m.Root + "/_quorl")) << bad;
  }
  // A blank inside a name and non-ASCII letters are accepted, so the rule is not simply ASCII
  // identifiers.
  for (const char* good : {"sales", "sales.2024", "my data", "ventes-été", "x_1"})
    EXPECT_TRUE(ValidDatasetName(good)) << good;
}

// ======================================================= store manifests

TEST(StoreManifests, GoldenEncoding) {
  // The text is compared byte for byte because the stamp is a hash of exactly these bytes: another
  // key order, number form or escape would give the same data a different stamp.
  StoreManifest m;
  m.Name = "sales";
  m.Root = "/data/sales";
  m.Created = 1700000000;
  // The second member has no rows, time or partition, so only its path and size are written. The
  // members stay in the order given, b before a, while map keys are sorted.
  m.Members = {{"/data/sales/b.parquet", 10, 3, 1700000001, "p1"}, {"/data/sales/a.parquet", 20, 0, 0, ""}};
  // The columns are given as y, x and must come out as x, y. 1e21 must be written as 1e+21 and 0.5
  // in its shortest form.
  m.Stats = {{"/data/sales/b.parquet", {{"y", {0.5, 1e21}}, {"x", {1, 2}}}}};
  // The "<" must come out as an escape in the JSON text and be read back as the plain character.
  m.StrStats = {{"/data/sales/b.parquet", {{"k", {"a<b", "z"}}}}};
  m.Schema = {{"x", "BIGINT"}, {"k", "VARCHAR"}};
  m.Rows = 3;
  m.Derivation = "cluster";
  // The source's rows are written although its root and name are empty: each optional key is left
  // out on its own account, not as a group.
  m.SourceRows = 7;
  auto text = EncodeStoreManifest(m);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, R"({
  "quorlStore": 1,
  "name": "sales",
  "root": "/data/sales",
  "created": 1700000000,
  "members": [
    {
      "path": "/data/sales/b.parquet",
      "bytes": 10,
      "rows": 3,
      "mtime": 1700000001,
      "part": "p1"
    },
    {
      "path": "/data/sales/a.parquet",
      "bytes": 20
    }
  ],
  "stats": {
    "/data/sales/b.parquet": {
      "x": [
        1,
        2
      ],
      "y": [
        0.5,
        1e+21
      ]
    }
  },
  "strStats": {
    "/data/sales/b.parquet": {
      "k": [
        "a\u003cb",
        "z"
      ]
    }
  },
  "schema": [
    {
      "name": "x",
      "type": "BIGINT"
    },
    {
      "name": "k",
      "type": "VARCHAR"
    }
  ],
  "rows": 3,
  "derivation": "cluster",
  "sourceRows": 7
})");
  auto back = DecodeStoreManifest(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Members, m.Members);
  EXPECT_EQ(back->Stats, m.Stats);
  EXPECT_EQ(back->StrStats, m.StrStats);
  // Encoding what was decoded gives the same bytes, so a manifest that is read and written back
  // unchanged keeps its stamp.
  EXPECT_EQ(EncodeStoreManifest(*back).value(), *text);
  // The first text is sound JSON with the wrong type for members, the second is not JSON at all;
  // both must fail rather than give an empty manifest.
  EXPECT_FALSE(DecodeStoreManifest(R"({"members": "no"})"));
  EXPECT_FALSE(DecodeStoreManifest("not json"));
}

// A local store: two partitions of a dataset in nested directories, a
// capitalised suffix, a non-Parquet file and an old manifest directory.
struct LocalStore {
  // The root must be declared before the two paths, since members are initialised in the order of
  // their declaration and both paths are built from it.
  std::string root = TempDir("store") + "/sales";
  std::string a = root + "/2023/a.parquet";
  std::string b = root + "/2024/B.PARQUET";
  LocalStore() {
    fs::create_directories(root + "/2023");
    fs::create_directories(root + "/2024");
    fs::create_directories(root + "/_quorl/old");
    // a holds 4 rows with x from 0 to 3 and carries the partition value in its file metadata; b
    // holds 3 rows with x from 10 to 12 and carries none. The third file is readable Parquet, so
    // it can be left out only because of the folder it lies in.
    Duck({"COPY (SELECT i AS x, 'r' || i AS region FROM range(0, 4) t(i)) TO " + quoteLiteral(a) +
              " (FORMAT parquet, KV_METADATA {quorl_partition: 'p2023'});",
          "COPY (SELECT i AS x, 'r' || i AS region FROM range(10, 13) t(i)) TO " + quoteLiteral(b) +
              " (FORMAT parquet);",
          "COPY (SELECT 1 AS x) TO " + quoteLiteral(root + "/_quorl/old/skip.parquet") + " (FORMAT parquet);"});
    std::ofstream(root + "/notes.txt") << "not parquet";
  }
};

TEST(StoreManifests, AnalyseWriteStampReadBack) {
  LocalStore st;
  auto m = AnalyzeStore(DuckdbBinary(), st.root, "sales");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->QuorlStore, 1);
  EXPECT_EQ(m->Root, st.root);
  // Two members, not three or four: the text file and the Parquet file below _quorl are not part
  // of the dataset. The count is asserted because the lines below index the list.
  ASSERT_EQ(m->Members.size(), 2u);
  EXPECT_EQ(m->Members[0].Path, st.a);
  EXPECT_EQ(m->Members[1].Path, st.b);
  EXPECT_EQ(m->Members[0].Rows, 4);
  EXPECT_EQ(m->Members[1].Rows, 3);
  // The sum over the members, 4 + 3.
  EXPECT_EQ(m->Rows, 7);
  EXPECT_EQ(m->Members[0].Part, "p2023");
  EXPECT_EQ(m->Members[1].Part, "");
  // For a local file this is the size on disk, which Stale later compares with a fresh stat.
  EXPECT_EQ(m->Members[0].Bytes, int64_t(fs::file_size(st.a)));
  EXPECT_GT(m->Members[0].MTime, 0);
  EXPECT_THAT(m->Stats.at(st.b).at("x"), ElementsAre(10, 12));
  EXPECT_THAT(m->StrStats.at(st.a).at("region"), ElementsAre("r0", "r3"));
  ASSERT_EQ(m->Schema.size(), 2u);
  EXPECT_EQ(m->Schema[0].Name, "x");
  EXPECT_EQ(m->Schema[0].Type, "BIGINT");

  auto path = WriteStoreManifest(*m);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, st.root + "/_quorl/sales.manifest.json");
  const std::string text = ReadAll(*path);
  EXPECT_NE(text.back(), '\n');
  const std::string stamp = ReadAll(*path + ".stamp");
  // The hash is worked out by a separate tool over the file on disk, so the check does not lean on
  // the engine's own SHA-256. Both sides end in a line break: cut prints one, and the stamp file
  // holds one.
  EXPECT_EQ(stamp, Shell("sha256sum < '" + *path + "' | cut -c1-64") ) << "the stamp is the manifest's SHA-256";
  // 64 hex digits and the line break.
  EXPECT_EQ(stamp.size(), 65u);
  struct stat sb {};
  ASSERT_EQ(::stat(path->c_str(), &sb), 0);
  // The manifest is readable by other users, whatever mode the file had while it was being
  // written.
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(*path + ".tmp"));

  auto back = ReadStoreManifest(*path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(EncodeStoreManifest(*back).value(), text);
  // Sizes and times were recorded from these same files a moment ago, so nothing can count as
  // changed.
  EXPECT_TRUE(back->Stale().empty());
}

TEST(StoreManifests, NothingToAnalyse) {
  const std::string empty = TempDir("empty") + "/ds";
  fs::create_directories(empty + "/_quorl");
  // The only Parquet file lies in the manifest folder, so the root exists and holds Parquet
  // content, yet none that belongs to a dataset.
  WriteParquet(empty + "/_quorl/x.parquet", "SELECT 1 AS x");
  // A root that does not exist and one without members give the same message; a caller cannot tell
  // them apart by the error.
  for (const std::string& root : {TempDir("gone") + "/none", empty}) {
    auto m = AnalyzeStore(DuckdbBinary(), root, "ds");
    ASSERT_FALSE(m) << root;
    EXPECT_EQ(m.error().Message(), "no parquet files under " + root);
  }
  EnvScope none("QUORL_DUCKDB", nullptr);
  EnvScope path("PATH", "/nonexistent");
  // The root is still the one without members, so this also shows that the missing program is
  // reported ahead of the empty listing.
  auto m = AnalyzeStore(DuckdbBinary(), empty, "ds");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "analyze needs DuckDB (install the duckdb CLI or set QUORL_DUCKDB)");
}

// A boolean column has no recorded range, so both maps stay empty and their keys must be absent,
// not written as empty objects.
TEST(StoreManifests, NoStatisticsNoStatsKeys) {
  const std::string root = TempDir("flags") + "/f";
  WriteMany({{root + "/a.parquet", "SELECT true AS flag"}});
  auto m = AnalyzeStore(DuckdbBinary(), root, "f");
  ASSERT_TRUE(m) << m.error().Message();
  const std::string text = EncodeStoreManifest(*m).value();
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"stats\"")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"strStats\"")));
}

TEST(StoreManifests, ListingSortedUnreadableSkipped) {
  const std::string root = TempDir("list");
  // With no manifest file at all, the message names the command that makes one.
  EXPECT_EQ(LoadStoreManifests(root).error().Message(),
            b::Sprintf("no manifests under %s/_quorl — run `orvantis analyze %s` first", root, root));
  // Written in reverse order, so that the sorted result cannot come from the order of writing.
  for (const char* n : {"zeta", "alpha"}) {
    StoreManifest m;
    m.Name = n;
    m.Root = root;
    ASSERT_TRUE(WriteStoreManifest(m));
  }
  std::ofstream(root + "/_quorl/broken.manifest.json") << "{";
  // A folder whose name matches the manifest pattern: it is listed like the broken file but cannot
  // be read as one, and must be skipped in the same way.
  fs::create_directories(root + "/_quorl/dir.manifest.json");
  auto ms = LoadStoreManifests(root);
  ASSERT_TRUE(ms) << ms.error().Message();
  ASSERT_EQ(ms->size(), 2u);
  EXPECT_EQ((*ms)[0].Name, "alpha");
  EXPECT_EQ((*ms)[1].Name, "zeta");
  const std::string only = TempDir("bad");
  fs::create_directories(only + "/_quorl");
  std::ofstream(only + "/_quorl/x.manifest.json") << "[]";
  // Here a manifest file exists but does not decode, since "[]" is JSON of the wrong kind. The
  // message then leaves out the advice to run the analysis.
  EXPECT_EQ(LoadStoreManifests(only).error().Message(), "no manifests under " + only + "/_quorl");
}

// A manifest kept from an earlier read is never given back once the file
// has changed: rewritten in place at the same size, or replaced by a new
// write. The first read is of a file whose last change is over a second
// old, as the reads that are kept are.
TEST(StoreManifests, AReadAfterTheFileChangesGivesTheNewManifest) {
  const std::string root = TempDir("kept");
  StoreManifest m;
  m.Name = "sales";
  m.Root = root;
  m.Rows = 1000;
  auto path = WriteStoreManifest(m);
  ASSERT_TRUE(path) << path.error().Message();
  struct ::stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Waits until the file's change time lies one second and 20 milliseconds back. The change time
  // is used rather than the modification time, since a program cannot set it to a value of its
  // choice.
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    std::chrono::seconds(st.st_ctim.tv_sec + 1) + std::chrono::nanoseconds(st.st_ctim.tv_nsec))) +
                                std::chrono::milliseconds(20));
  // Returns -1 when the load fails or gives other than one manifest, a value that no expected
  // count equals.
  const auto rows = [&] {
    auto ms = LoadStoreManifests(root);
    EXPECT_TRUE(ms) << ms.error().Message();
    return ms && ms->size() == 1 ? (*ms)[0].Rows : -1;
  };
  EXPECT_EQ(rows(), 1000);
  // Asked twice on purpose: the second call is the one that may be answered from what the first
  // one kept.
  EXPECT_EQ(rows(), 1000);
  // The same bytes but one digit, written over the file where it is.
  std::string text = b::ReadFile(*path).value();
  // The position stays right for both later edits, because each swaps four digits for four others
  // and moves nothing.
  const size_t at = text.find("1000");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 4, "2000");
  // Opening for input and output does not truncate, so the file keeps its inode and its size, and
  // neither can show that it changed. The temporary stream is closed at the end of the statement,
  // so the bytes are on file before the next read.
  std::ofstream(*path, std::ios::in | std::ios::out | std::ios::binary).write(text.data(), std::streamsize(text.size()));
  EXPECT_EQ(rows(), 2000);
  m.Rows = 3000;
  // This write puts a new file in place by a rename, so the inode changes as well, unlike the edit
  // before it.
  ASSERT_TRUE(WriteStoreManifest(m));
  EXPECT_EQ(rows(), 3000);
  text.replace(at, 4, "4000");
  std::ofstream(*path, std::ios::in | std::ios::out | std::ios::binary).write(text.data(), std::streamsize(text.size()));
  EXPECT_EQ(rows(), 4000);
}

TEST(StoreManifests, Staleness) {
  LocalStore st;
  auto m = AnalyzeStore(DuckdbBinary(), st.root, "sales");
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE(m->Stale().empty());

  // Touched: same size, another modification time.
  struct utimbuf t {};
  // Set 100 seconds back: any difference counts as a change, not only a newer time.
  t.actime = t.modtime = m->Members[0].MTime - 100;
  ASSERT_EQ(::utime(st.a.c_str(), &t), 0);
  EXPECT_THAT(m->Stale(), ElementsAre(st.a));

  // Without a recorded time only the size counts.
  StoreManifest noTime = *m;
  noTime.Members[0].MTime = 0;
  EXPECT_TRUE(noTime.Stale().empty());
  // One byte more in the record than on disk is enough, even with no time to compare.
  noTime.Members[0].Bytes += 1;
  EXPECT_THAT(noTime.Stale(), ElementsAre(st.a));

  // The first member is still listed after this, as its time still differs; the second joins it
  // because it can no longer be stat'ed. The result follows the order of the members.
  fs::remove(st.b);
  EXPECT_THAT(m->Stale(), ElementsAre(st.a, st.b));

  // An object store cannot be judged without the program.
  StoreManifest remote;
  remote.Root = "s3://bkt/ds";
  remote.Members = {{"s3://bkt/ds/a.parquet", 10, 1, 0, ""}};
  EnvScope none("QUORL_DUCKDB", nullptr);
  EnvScope path("PATH", "/nonexistent");
  // Empty here means "not known", not "unchanged": a caller must not take it as proof that the
  // members are current.
  EXPECT_TRUE(remote.StaleIn("").empty());
}

// Object stores cannot be reached here: their statements are checked as the
// program receives them, from a stand-in that records each script and
// answers with no rows.
TEST(StoreManifests, ObjectStoreStatements) {
  // The script is read from standard input and appended to the log with a line of dashes after it.
  // The scripts arrive without a final line break, so the one printed before the dashes ends the
  // last statement and gives the mark a line of its own. The answer "[]" is a result without rows.
  const std::string dir = TempDir("fake");
  const std::string log = dir + "/scripts.log";
  const std::string fake = dir + "/duck-fake";
  std::ofstream(fake) << "#!/bin/sh\n{ cat; printf '\\n-----\\n'; } >> '" << log << "'\necho '[]'\n";
  ::chmod(fake.c_str(), 0755);
  // Set in the environment because writing, loading and reading a manifest take no program as an
  // argument and look it up themselves.
  EnvScope program("QUORL_DUCKDB", fake.c_str());
  EnvScope init("QUORL_STORE_INIT", nullptr);
  EnvScope guardOff("QUORL_DUCKDB_RSS_MAX", "0");  // no memory cap line before the script
  const std::string pre =
      ".output /dev/null\nINSTALL httpfs; LOAD httpfs;\n"
      "CREATE SECRET IF NOT EXISTS quorl_store (TYPE s3, PROVIDER credential_chain);\n.output\n";
  // Splits the log at the marks, then deletes it, so that each call returns only the scripts of
  // the steps since the call before. A step that ran nothing would make the next call fail on the
  // missing file.
  auto scripts = [&] {
    std::vector<std::string> out;
    std::string all = ReadAll(log), cur;
    std::istringstream in(all);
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

  StoreManifest m;
  m.Name = "sales";
  // The slash at the end must not show up doubled in the paths built from this root.
  m.Root = "s3://bkt/ds/";
  m.Members = {{"s3://bkt/ds/it's.parquet", 10, 1, 0, ""}};
  auto path = WriteStoreManifest(m);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, "s3://bkt/ds/_quorl/sales.manifest.json");
  const std::string text = EncodeStoreManifest(m).value();
  // Two runs, the manifest before its stamp. The empty QUOTE and ESCAPE keep the CSV writer from
  // quoting the JSON text and doubling its quotation marks; with those the stored bytes would no
  // longer match the stamp.
  EXPECT_THAT(scripts(), ElementsAre(pre + "COPY (SELECT " + quoteLiteral(text) +
                                         " AS j) TO 's3://bkt/ds/_quorl/sales.manifest.json' (FORMAT csv, "
                                         "HEADER false, QUOTE '', ESCAPE '');\n",
                                     pre + "COPY (SELECT '" + manifestStamp(text) +
                                         "' AS s) TO 's3://bkt/ds/_quorl/sales.manifest.json.stamp' (FORMAT csv, "
                                         "HEADER false, QUOTE '', ESCAPE '');\n"));
  EXPECT_THAT(quoteLiteral(text), HasSubstr("it''s.parquet"));

  auto a = AnalyzeStore(fake, "gs://bkt/ds", "ds");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "no parquet files under gs://bkt/ds");
  // One script only: an empty listing ends the analysis before any file's metadata is asked for.
  EXPECT_THAT(scripts(), ElementsAre(".output /dev/null\nINSTALL httpfs; LOAD httpfs;\n"
                                     "CREATE SECRET IF NOT EXISTS quorl_store (TYPE gcs, PROVIDER credential_chain);\n"
                                     ".output\nSELECT file FROM glob('gs://bkt/ds/**/*.parquet') ORDER BY 1;\n"));

  auto l = LoadStoreManifests("s3://bkt/ds/");
  ASSERT_FALSE(l);
  // The folder is shown without the doubled slash, while the suggested command repeats the root
  // just as it was given.
  EXPECT_EQ(l.error().Message(), "no manifests under s3://bkt/ds/_quorl — run `orvantis analyze s3://bkt/ds/` first");
  EXPECT_THAT(scripts(),
              ElementsAre(pre + "SELECT file FROM glob('s3://bkt/ds/_quorl/*.manifest.json') ORDER BY 1;\n"));

  auto r = ReadStoreManifest("s3://bkt/ds/_quorl/sales.manifest.json");
  // The answer had no row and so no content, which is an error rather than an empty manifest.
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("reading s3://bkt/ds/_quorl/sales.manifest.json: "));
  EXPECT_THAT(scripts(),
              ElementsAre(pre + "SELECT content AS c FROM read_text('s3://bkt/ds/_quorl/sales.manifest.json');\n"));
}

// ============================================================ store queries

TEST(StoreQueries, WhereOf) {
  // In the first row "WHERE" starts at byte 16, so the condition starts at 21 and runs to "LIMIT"
  // at 28; those 7 bytes are trimmed to "x = 5". A WHERE inside parentheses or inside a text
  // literal is not a top-level clause and gives an empty condition, which later means that no
  // member is pruned.
  struct Case {
    const char* query;
    const char* where;
  } cases[] = {
      {"SELECT * FROM t WHERE x = 5 LIMIT 10;;", "x = 5"},
      {"select a from t where a > 1 and b < 2 group by a order by a", "a > 1 and b < 2"},
      {"SELECT * FROM t", ""},
      {"SELECT * FROM (SELECT * FROM t WHERE x = 1) s", ""},
      {"SELECT 'where x = 1' FROM t", ""},
      {"SELECT * FROM t\nWHERE\tregion = 'eu'", "region = 'eu'"},
  };
  for (const auto& c : cases) EXPECT_EQ(WhereOf(c.query), c.where) << c.query;
}

// The last case traces how a type text is judged: in "INT) AS z, (SELECT 1" the parentheses are
// equal in number, but the first one closes, the depth falls to -1 and the text is refused.
// Counting alone would let it through. The column then stays, untyped.
TEST(StoreQueries, ViewStatements) {
  EXPECT_EQ(StoreViewStmt("sales", {"/d/a.parquet", "/d/it's.parquet"}, {}),
            "CREATE OR REPLACE VIEW \"sales\" AS SELECT * FROM read_parquet(['/d/a.parquet','/d/it''s.parquet'], "
            "union_by_name=true);");
  // With no member to read, the columns come from the recorded schema, so a query can still name
  // them. "DECIMAL(18,3)" passes as a type because its parentheses open before they close.
  EXPECT_EQ(StoreViewStmt("we\"ird", {}, {{"x", "BIGINT"}, {"a\"b", "DECIMAL(18,3)"}}),
            "CREATE OR REPLACE VIEW \"we\"\"ird\" AS SELECT NULL::BIGINT AS \"x\", NULL::DECIMAL(18,3) AS \"a\"\"b\" "
            "WHERE false;");
  EXPECT_EQ(StoreViewStmt("e", {}, {}), "CREATE OR REPLACE VIEW \"e\" AS SELECT NULL WHERE false;");
  // A type text from a hostile manifest does not reach the statement.
  EXPECT_EQ(StoreViewStmt("h", {}, {{"x", "INT); DROP TABLE t; --"}, {"y", "INT) AS z, (SELECT 1"}}),
            "CREATE OR REPLACE VIEW \"h\" AS SELECT NULL AS \"x\", NULL AS \"y\" WHERE false;");
}

TEST(StoreQueries, UserSQLIsOneQueryByDuckDBsParser) {
  // The accepted rows hide a semicolon in a literal, a comment, a nested comment, a dollar-quoted
  // text and behind an escaped quote, where a plain search for ";" would be wrong. The refused
  // rows hold a second statement, a text meant to break out of surrounding parentheses, a program
  // command on a line of its own, an unclosed comment or literal, a write and a file read.
  struct Case {
    const char* query;
    bool ok;
  } cases[] = {
      {"SELECT 42 AS x;;", true},
      {"SELECT ';' AS semi, 'a;b' AS t -- trailing; comment", true},
      {"SELECT 1 /* ; /* nested ; */ ; */ + 1 AS n", true},
      {"SELECT $$;$$ AS d", true},
      {"SELECT E'\\';' AS e", true},
      {"SELECT 1; SELECT 2", false},
      {"SELECT 1); COPY (SELECT 1) TO '/tmp/x'; SELECT (1", false},
      {"SELECT 1\n.shell id", false},
      {"SELECT 1 /* open", false},
      {"SELECT 'open", false},
      {"COPY (SELECT 1) TO '/tmp/x.csv'", false},
      {"SELECT content FROM read_text('/etc/hostname')", false},
  };
  for (const auto& c : cases) {
    std::string out;
    // No statements, roots or tables are given, so a query that passes must stand on constants
    // alone.
    auto st = RunStoreQuery({}, c.query, true, [&](std::string_view t) { return out.append(t), b::Ok(); }, {}, {}, 500);
    EXPECT_EQ(bool(st), c.ok) << c.query << ": " << (st ? out : st.error().Message());
  }
}

// Three clustered files: x in 1-3, 4-6 and 7-9.
struct ClusteredStore {
  std::string root = TempDir("clustered") + "/ds";
  ClusteredStore() {
    // range leaves out its end, so range(1, 4) is 1 to 3. The three ranges do not overlap, which
    // lets an equality on x rule out two of the files.
    WriteMany({{root + "/p1.parquet", "SELECT i AS x FROM range(1, 4) t(i)"},
               {root + "/p2.parquet", "SELECT i AS x FROM range(4, 7) t(i)"},
               {root + "/p3.parquet", "SELECT i AS x FROM range(7, 10) t(i)"}});
    auto m = AnalyzeStore(DuckdbBinary(), root, "ds");
    EXPECT_TRUE(m) << m.error().Message();
    // A plain check with EXPECT inside, because ASSERT returns from its function with a value,
    // which a constructor cannot do.
    if (m) {
      EXPECT_TRUE(WriteStoreManifest(*m));
    }
  }
  // Runs a query as the store panel does; files read and the JSON rows.
  std::pair<int64_t, std::string> Query(const std::string& sql) {
    auto q = PlanStoreQuery(root, sql);
    EXPECT_TRUE(q) << q.error().Message();
    // No case expects -1 files, so a failed plan also fails the comparison in the caller.
    if (!q) return {-1, ""};
    EXPECT_EQ(q->FilesTotal, 3);
    std::string out;
    // The root is handed over as the one folder the sandboxed run may read; without it the views
    // could not open their members. The writer may be called several times, so the pieces are
    // joined.
    auto st = RunStoreQuery(q->Stmts, q->Query, true,
                            [&](std::string_view c) {
                              out.append(c);
                              return b::Ok();
                            },
                            {}, {root}, 500);
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    auto rows = json::Parse(lastJSONResult(out));
    EXPECT_TRUE(rows) << out;
    // Parsed and written out again, so that the expected rows do not depend on how DuckDB spaces
    // its JSON.
    return {q->FilesRead, rows ? rows->dump() : ""};
  }
};

TEST(StoreQueries, PruningByRanges) {
  ClusteredStore s;
  // With x > 6 AND x < 8, p1 and p2 end at 3 and 6 and drop out, leaving p3. An OR gives no usable
  // condition, and a WHERE inside a subquery is not seen, so both read all three files. With x =
  // 100 no file is left, and the view is built from the schema with no rows, so the column x is
  // still known and the answer is an empty list.
  struct Case {
    const char* sql;
    int64_t filesRead;
    const char* rows;
  } cases[] = {
      {"SELECT x FROM ds WHERE x = 5", 1, R"([{"x":5}])"},
      {"SELECT x FROM ds WHERE x > 6 AND x < 8 ORDER BY x;", 1, R"([{"x":7}])"},
      {"SELECT x FROM ds WHERE x IN (2, 8) ORDER BY x", 2, R"([{"x":2},{"x":8}])"},
      {"SELECT x FROM ds WHERE x = 5 OR x = 1 ORDER BY x", 3, R"([{"x":1},{"x":5}])"},
      {"SELECT count(*) AS n FROM ds", 3, R"([{"n":9}])"},
      {"SELECT count(*) AS n FROM (SELECT * FROM ds WHERE x = 5) s", 3, R"([{"n":1}])"},
      {"SELECT x FROM ds WHERE x = 100", 0, "[]"},
  };
  for (const auto& c : cases) {
    auto [read, rows] = s.Query(c.sql);
    EXPECT_EQ(read, c.filesRead) << c.sql;
    EXPECT_EQ(rows, c.rows) << c.sql;
  }
}

// A dataset whose members the test writes: each query as the store panel
// runs it, beside DuckDB's own union by name over the same files.
struct MixedStore {
  std::string root = TempDir("mixed") + "/ds";
  std::vector<std::string> paths;
  explicit MixedStore(const std::vector<std::string>& selects) {
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t i = 0; i < selects.size(); ++i) {
      paths.push_back(b::Sprintf("%s/m%d.parquet", root, int64_t(i)));
      files.emplace_back(paths.back(), selects[i]);
    }
    WriteMany(files);
    // Called after the files exist, as the analysis reads their footers.
    analyse();
  }
  // Kept apart from the constructor so that a test can call it again after changing a member;
  // otherwise the manifest would still describe the old file.
  void analyse() {
    auto m = AnalyzeStore(DuckdbBinary(), root, "ds");
    ASSERT_TRUE(m) << m.error().Message();
    ASSERT_TRUE(WriteStoreManifest(*m));
  }
  // The view the query made, and its rows beside the union's.
  struct Answer {
    // The last name ends in an underscore because union is a C++ keyword.
    std::string view, rows, union_;
  };
  Answer Query() {
    Answer a;
    // Ordering by every column makes the rows comparable, whichever order the files are read in.
    auto q = PlanStoreQuery(root, "SELECT * FROM ds ORDER BY ALL");
    EXPECT_TRUE(q) << q.error().Message();
    if (!q) return a;
    // A local root has no preamble and the store has one dataset, so there is exactly one view to
    // find.
    for (const auto& s : q->Stmts)
      if (s.starts_with("CREATE OR REPLACE VIEW")) a.view = s;
    std::string out;
    auto st = RunStoreQuery(q->Stmts, q->Query, true, [&](std::string_view c) { return out.append(c), b::Ok(); }, {},
                            {root}, 500);
    EXPECT_TRUE(st) << st.error().Message();
    auto rows = json::Parse(lastJSONResult(out));
    // If the output is not JSON, the raw text is kept, so the failing comparison shows what came
    // back.
    a.rows = rows ? rows->dump() : out;
    // The reference reads the files by path, without manifest, pruning or view, and so cannot
    // share a mistake with the plan.
    auto u = duckJSON(DuckdbBinary(), {},
                      "SELECT * FROM read_parquet([" + pathList(paths) + "], union_by_name=true) ORDER BY ALL");
    EXPECT_TRUE(u) << u.error().Message();
    if (u) a.union_ = json::Value(*u).dump();
    return a;
  }
};

// Waits until every file's last change is a second old: only then is what
// was read of it kept.
void UntilSettled(const std::vector<std::string>& paths) {
  // sleep_until returns at once for a time already past, so many files written together cost about
  // one second in all. A failed ASSERT leaves only this helper, not the test that called it.
  for (const auto& p : paths) {
    struct ::stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                      std::chrono::seconds(st.st_ctim.tv_sec + 1) + std::chrono::nanoseconds(st.st_ctim.tv_nsec))) +
                                  std::chrono::milliseconds(20));
  }
}

TEST(StoreQueries, MembersReadWithoutTheUnionOnlyWhenTheyShareOneSchema) {
  // plain says whether the view may do without the union. The third member of the first row casts
  // its NULL so that the column stays VARCHAR. 5000000000 is beyond what an INTEGER holds, so the
  // first file's type would not fit the second file's value. Names are compared with their case,
  // although SQL treats a and A as one column.
  struct Case {
    const char* what;
    std::vector<std::string> selects;
    bool plain;
  } cases[] = {
      {"one schema", {"SELECT 1 AS a, 'x' AS b", "SELECT 2 AS a, 'y' AS b", "SELECT 3 AS a, NULL::VARCHAR AS b"}, true},
      {"one member", {"SELECT 1 AS a"}, true},
      {"columns in another order", {"SELECT 1 AS a, 'x' AS b", "SELECT 'y' AS b, 2 AS a"}, false},
      {"a column missing", {"SELECT 1 AS a, 'x' AS b", "SELECT 2 AS a"}, false},
      {"a column more", {"SELECT 1 AS a", "SELECT 2 AS a, 'y' AS b"}, false},
      {"a wider type", {"SELECT 1::INTEGER AS a", "SELECT 5000000000::BIGINT AS a"}, false},
      {"a nested field renamed", {"SELECT {'p': 1, 'q': 2} AS s", "SELECT {'p': 1, 'r': 2} AS s"}, false},
      {"a name in another case", {"SELECT 1 AS a", "SELECT 2 AS A"}, false},
  };
  for (const auto& c : cases) {
    MixedStore s(c.selects);
    const auto a = s.Query();
    // Both directions are checked: leaving the union out when schemas differ is wrong, and using
    // it when they agree is only slower, but fails here too.
    EXPECT_EQ(a.view.find("union_by_name") == std::string::npos, c.plain) << c.what << ": " << a.view;
    EXPECT_EQ(a.rows, a.union_) << c.what;
  }
}

TEST(StoreQueries, AMemberChangedAfterItsSchemaWasReadIsReadAgain) {
  MixedStore s({"SELECT 1 AS a, 'x' AS b", "SELECT 2 AS a, 'y' AS b"});
  // Without this wait nothing would be kept, and the changes below would not test whether a kept
  // schema is dropped.
  UntilSettled(s.paths);
  EXPECT_EQ(s.Query().rows, R"([{"a":1,"b":"x"},{"a":2,"b":"y"}])");
  // The second query can be answered from the schemas kept by the first, and must reach the same
  // view.
  const auto kept = s.Query();
  EXPECT_EQ(kept.view.find("union_by_name"), std::string::npos) << kept.view;
  struct Change {
    const char* what;
    std::function<void()> make;
    const char* rows;
  } changes[] = {
      // A new file renamed over the member: a new inode.
      {"replaced",
       [&] {
         // The temporary name does not end in .parquet, so it could not be taken for a member of
         // the dataset.
         WriteMany({{s.root + "/new.tmp", "SELECT 3 AS a"}});
         fs::rename(s.root + "/new.tmp", s.paths[1]);
       },
       R"([{"a":1,"b":"x"},{"a":3,"b":null}])"},
      // Written over where it is, with a column more.
      {"rewritten in place",
       [&] {
         WriteMany({{s.root + "/new.tmp", "SELECT 4 AS a, 'z' AS b, 9 AS c"}});
         // Truncating and refilling keeps the inode, unlike the rename before. Both streams are
         // temporaries, closed at the end of the statement, so the copy is complete before the
         // source is removed.
         std::ofstream(s.paths[1], std::ios::binary | std::ios::trunc) << std::ifstream(s.root + "/new.tmp", std::ios::binary).rdbuf();
         fs::remove(s.root + "/new.tmp");
       },
       R"([{"a":1,"b":"x","c":null},{"a":4,"b":"z","c":9}])"},
  };
  for (const auto& c : changes) {
    c.make();
    // The manifest is made afresh, so sizes and ranges are current; only a schema kept from before
    // the change could still be wrong.
    s.analyse();
    const auto a = s.Query();
    // The changed member now differs from the first one, so the union must be back; a plain view
    // here would mean that the old schema was used.
    EXPECT_NE(a.view.find("union_by_name"), std::string::npos) << c.what << ": " << a.view;
    EXPECT_EQ(a.rows, c.rows) << c.what;
    EXPECT_EQ(a.rows, a.union_) << c.what;
  }
}

TEST(StoreQueries, MembersOutsideTheRootOrNotPlainFilesAreNotReadForTheirSchema) {
  MixedStore s({"SELECT 1 AS a", "SELECT 2 AS a"});
  // This file has the same single column as the members, so a refusal can only come from where it
  // lies.
  const std::string elsewhere = TempDir("elsewhere") + "/o.parquet";
  WriteMany({{elsewhere, "SELECT 3 AS a"}});
  const std::string pipe = s.root + "/p.parquet";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string program = DuckdbBinary();
  // The members themselves share one schema; this shows that the refusals below come from the
  // second path in each list.
  EXPECT_TRUE(MembersShareSchema(program, s.root, s.paths));
  EXPECT_FALSE(MembersShareSchema(program, s.root, {s.paths[0], elsewhere}));
  // Starts with the root's own path and then climbs out through "..", so comparing prefixes would
  // take it for a member.
  const std::string climbing = s.root + "/" + fs::path(elsewhere).lexically_relative(s.root).string();
  // Makes sure the path really leads to the file; otherwise the refusal could be due to a missing
  // file.
  ASSERT_TRUE(fs::exists(climbing)) << climbing;
  EXPECT_FALSE(MembersShareSchema(program, s.root, {s.paths[0], climbing}));
  // A pipe would hold the run that reads it.
  EXPECT_FALSE(MembersShareSchema(program, s.root, {s.paths[0], pipe}));
  EXPECT_FALSE(MembersShareSchema(program, s.root, {s.paths[0], s.root + "/missing.parquet"}));
  EXPECT_FALSE(MembersShareSchema(program, "s3://bkt/ds", {"s3://bkt/ds/a.parquet", "s3://bkt/ds/b.parquet"}));
}

TEST(StoreQueries, ManifestPathsCannotCarryProgramCommands) {
  const std::string root = TempDir("hostile");
  StoreManifest m;
  m.Name = "ds";
  m.Root = root;
  // A line break in the path would put ".shell" at the start of a line, where the DuckDB program
  // reads a command of its own, even inside an SQL text. Quoting the path does not help against
  // that.
  m.Members = {{root + "/a\n.shell touch " + root + "/pwned\n.parquet", 1, 1, 0, ""}};
  // Writing accepts such a path, as only the dataset's name is checked there; the refusal has to
  // come when the query is planned.
  ASSERT_TRUE(WriteStoreManifest(m));
  auto q = PlanStoreQuery(root, "SELECT * FROM ds");
  ASSERT_FALSE(q);
  EXPECT_THAT(q.error().Message(), HasSubstr("dataset \"ds\" cannot be queried"));
}

TEST(StoreQueries, ScanWithoutStatisticsKeepsEveryMember) {
  StoreManifest m;
  m.Name = "ds";
  m.Members = {{"/a.parquet", 10, 2, 0, ""}, {"/b.parquet", 30, 5, 0, ""}};
  // No recorded range means unknown, not empty, so a member without statistics must be read.
  const StoreScan s = PlanStoreScan(m, "x = 5");
  EXPECT_THAT(s.Paths, ElementsAre("/a.parquet", "/b.parquet"));
  EXPECT_EQ(s.Total, 2);
  EXPECT_EQ(s.TotalRows, 7);
  EXPECT_EQ(s.TotalBytes, 40);
  // 5 lies below 6 to 9, so this member is dropped, while the other, still without a range, stays.
  m.Stats["/b.parquet"]["x"] = {6, 9};
  const StoreScan p = PlanStoreScan(m, "x = 5");
  EXPECT_THAT(p.Paths, ElementsAre("/a.parquet"));
  EXPECT_EQ(p.Rows, 2);
  EXPECT_EQ(p.Bytes, 10);
  // The totals go on counting the dropped member, 2 + 5, so that a reader can set what is read
  // against the whole.
  EXPECT_EQ(p.TotalRows, 7);
}

TEST(StoreQueries, NeedsDuckDB) {
  EnvScope none("QUORL_DUCKDB", nullptr);
  EnvScope path("PATH", "/nonexistent");
  auto st = RunStoreQuery({}, "SELECT 1", true, [](std::string_view) { return b::Ok(); }, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "a store query needs DuckDB (install the duckdb CLI or set QUORL_DUCKDB)");
}

// ========================================================== mirror coverage

TEST(MirrorCoverage, HeldAndUnheldMembers) {
  Store s = Store::New("coverage");
  StoreManifest m;
  m.Name = "ds";
  // The dataset's side of the comparison; it is taken from the manifest, and no dataset file is
  // opened.
  m.Rows = 6;
  EXPECT_FALSE(MirrorCoverage(s.R.get(), &m)) << "no such table";
  EXPECT_FALSE(MirrorCoverage(nullptr, &m));
  EXPECT_FALSE(MirrorCoverage(s.R.get(), nullptr));

  // Every member unheld.
  Commit(*s.R, {Entry("ds.table", {b::Sha256Hex("m1"), b::Sha256Hex("m2"), b::Sha256Hex("m1")})});
  auto c = MirrorCoverage(s.R.get(), &m);
  ASSERT_TRUE(c);
  // Three entries were committed but one hash occurs twice, so two distinct members are left.
  EXPECT_EQ(c->TableMembers, 2);
  EXPECT_EQ(c->Unheld, c->TableMembers);
  EXPECT_EQ(c->TableRows, 0);
  // With no rows counted on the table's side the share is set to 0 instead of dividing by zero.
  EXPECT_EQ(c->Percent, 0);
  EXPECT_EQ(CoverageJSON(*c),
            R"({"table":"ds","tableRows":0,"tableMembers":2,"unheld":2,"datasetRows":6,"percent":0})");

  // A new version with held members is counted afresh.
  const std::string h1 = AddParquet(*s.R, "a.parquet", "SELECT * FROM range(4)");
  // Other values than in the first file: equal content would have an equal hash and count as one
  // member.
  const std::string h2 = AddParquet(*s.R, "b.parquet", "SELECT * FROM range(10, 14)");
  Commit(*s.R, {Entry("ds.table", {h1, h2, b::Sha256Hex("m3")})});
  c = MirrorCoverage(s.R.get(), &m);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->TableMembers, 3);
  EXPECT_EQ(c->Unheld, 1);
  // 4 + 4 from the two held members; the third adds to Unheld and its rows stay unknown.
  EXPECT_EQ(c->TableRows, 8);
  // 6 of 8 rows; the share is taken against the held rows only, so it can fall as more members
  // arrive.
  EXPECT_EQ(c->Percent, 75);
}

TEST(MirrorCoverage, RowsCountedOncePerTableVersion) {
  Store s = Store::New("cache");
  const std::string dir = TempDir("cache-runs");
  const std::string log = dir + "/runs.log";
  const std::string h1 = AddParquet(*s.R, "a.parquet", "SELECT * FROM range(2)");
  const std::string h2 = AddParquet(*s.R, "b.parquet", "SELECT * FROM range(10, 13)");
  Commit(*s.R, {Entry("cached.table", {h1})});
  StoreManifest m;
  m.Name = "cached";
  m.Rows = 1;
  // Set after the files were added, so those runs are not in the log. The text behind c_str lives
  // until the end of this statement, which is long enough, as setenv copies it.
  EnvScope program("QUORL_DUCKDB", CountingProgram(dir, log).c_str());
  EXPECT_EQ(MirrorCoverage(s.R.get(), &m)->TableRows, 2);
  EXPECT_EQ(MirrorCoverage(s.R.get(), &m)->TableRows, 2);
  EXPECT_EQ(LinesOf(log), 1) << "the second look used the cache";
  Commit(*s.R, {Entry("cached.table", {h1, h2})});
  // 2 + 3 rows: the new head is another key in the cache, so the count kept for the old version
  // cannot be returned.
  EXPECT_EQ(MirrorCoverage(s.R.get(), &m)->TableRows, 5);
  EXPECT_EQ(LinesOf(log), 2) << "a new head is counted afresh";
}

TEST(MirrorCoverage, UnionCountsItsStripes) {
  Store s = Store::New("stripes");
  const std::string h1 = AddParquet(*s.R, "a.parquet", "SELECT * FROM range(3)");
  const std::string h2 = AddParquet(*s.R, "b.parquet", "SELECT * FROM range(5)");
  // The union has no members of its own, only a pattern that matches the two part tables. The
  // value is JSON text, hence the quotation marks inside it.
  repo::TableEntry u;
  u.Name = "all.table";
  u.Extra["unionOf"] = "\"part_*.table\"";
  Commit(*s.R, {Entry("part_1.table", {h1}), Entry("part_2.table", {h2, h1}), u});
  StoreManifest m;
  m.Name = "all";
  m.Rows = 16;
  auto c = MirrorCoverage(s.R.get(), &m);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Stripes, 2);
  // The first file belongs to both parts but is counted once, so the rows are 3 + 5 = 8 and not
  // 11.
  EXPECT_EQ(c->TableMembers, 2);
  EXPECT_EQ(c->TableRows, 8);
  // 16 dataset rows against 8 table rows; the share is not capped at 100.
  EXPECT_EQ(c->Percent, 200) << "a dataset may hold more than the table";
  EXPECT_THAT(CoverageJSON(*c), HasSubstr(R"("percent":200,"stripes":2})"));
}

}  // namespace
}  // namespace quorl::lake
