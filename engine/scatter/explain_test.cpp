// The explain text's pieces that need no DuckDB: the plan and load lines,
// which columns a statement reads, the sizing report's layout, and the
// estimator command as a shell runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/base/env_test_util.h"
#include "engine/scatter/scatter.h"

namespace quorl::scatter {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;

// Checks the text as a whole, so spacing and line breaks count as part of the layout. The cases
// sit on both sides of two limits: eight executors against nine for sharing one line, and a
// busiest load of exactly twice the smallest against more than twice for the skew note.
TEST(ScatterExplain, HeadLines) {
  Plan agg;
  agg.Mode = "aggregate";
  agg.ScatterView = "sales";
  // Builds nine executors: local with `first` members, n1 to n7 with 5 each, and one named last
  // with `last`. The total is therefore first + 35 + last, so nine(9, 4) gives 48.
  const auto nine = [](int64_t first, int64_t last) {
    std::vector<ExplainLoad> out = {{"local", first}};
    for (int i = 1; i < 8; ++i) out.push_back({"n" + std::to_string(i), 5});
    out.push_back({"last", last});
    return out;
  };
  // The worked layout.
  EXPECT_EQ(formatExplainHead(&agg, {"sales"}, "P", "M", std::nullopt, {{"local", 3}, {"laptop", 5}}),
            "plan (aggregate): scatter=sales\npartial: P\nmerge:   M\n"
            "  local: 3 scatter member(s)\n  laptop: 5 scatter member(s)\n");
  // The same three lines precede the expected text of each case, so a case spells out only its
  // executor lines.
  const std::string head = "plan (aggregate): scatter=sales\npartial: P\nmerge:   M\n";
  struct Case {
    const char* name;
    std::vector<ExplainLoad> busy;
    std::string want;  // after the three header lines
  } cases[] = {
      {"eight executors keep a line each",
       [&] {
         // Dropping the final entry leaves eight executors, the largest count here that is still
         // listed line by line. The load of 1 on local beside 5 elsewhere shows that the skew note
         // is absent from this form.
         auto v = nine(1, 1);
         v.pop_back();
         return v;
       }(),
       "  local: 1 scatter member(s)\n  n1: 5 scatter member(s)\n  n2: 5 scatter member(s)\n"
       "  n3: 5 scatter member(s)\n  n4: 5 scatter member(s)\n  n5: 5 scatter member(s)\n"
       "  n6: 5 scatter member(s)\n  n7: 5 scatter member(s)\n"},
      {"nine share one line", nine(5, 5), "  9 executors: 45 scatter member(s) total, 5 each\n"},
      {"skewed: first and last in order", nine(9, 4),
       "  9 executors: 48 scatter member(s) total, 4-9 each\n"
       "  (skewed: local has 9, last has 4 — the query waits on the busiest)\n"},
      {"twice is not skewed", nine(4, 8), "  9 executors: 47 scatter member(s) total, 4-8 each\n"},
      {"no members", {}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatExplainHead(&agg, {"sales"}, "P", "M", std::nullopt, c.busy), head + c.want) << c.name;

  // Broadcast tables: the note on the plan line and the suffix on every
  // executor line; an empty merge concatenates.
  Plan join = agg;
  // Two views are named but the calls below pass a count of 3, so the "+ 3 broadcast" suffix is
  // seen to come from that argument and not from the length of this list.
  join.BroadcastViews = {"regions", "zones"};
  EXPECT_EQ(formatExplainHead(&join, {"sales"}, "P", "", 3, {{"local", 2}, {"laptop", 1}}),
            "plan (aggregate): scatter=sales broadcast=regions,zones\npartial: P\nmerge:   (concatenate)\n"
            "  local: 2 scatter member(s) + 3 broadcast\n  laptop: 1 scatter member(s) + 3 broadcast\n");
  EXPECT_THAT(formatExplainHead(&join, {"sales"}, "P", "M", 3, nine(5, 5)),
              ::testing::HasSubstr("  9 executors: 45 scatter member(s) total, 5 each + 3 broadcast\n"));
  // No plan: legacy and no broadcast note.
  EXPECT_EQ(formatExplainHead(nullptr, {"sales", "notes"}, "Q", "M", std::nullopt, {}),
            "plan (legacy): scatter=sales,notes\npartial: Q\nmerge:   M\n");
}

TEST(ScatterSizing, ColumnsReadAreNamedOutsideQuotes) {
  // Answers use the spelling and order of this map, not those of the statement: "region" comes
  // back as "Region", and first, because upper case sorts before lower case in a std::string key.
  // The key "q" is there to catch a match on a mere prefix of qty.
  const std::map<std::string, int64_t> known = {{"note", 1}, {"price", 1}, {"Region", 1}, {"qty", 1}, {"q", 1}};
  struct Case {
    const char* sql;
    std::vector<std::string> want;
  } cases[] = {
      {"SELECT region, sum(qty) FROM t WHERE note = 'price'", {"Region", "note", "qty"}},
      {"SELECT \"price\" FROM t", {}},
      {"SELECT REGION FROM t WHERE note = 'it''s price'", {"Region", "note"}},
      {"SELECT note, 'x FROM price", {"note"}},  // unclosed: the rest is dropped
      {"SELECT qty2, t.qty FROM t", {"qty"}},     // neither a longer name nor the qualifier
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(columnsReferenced(c.sql, known), c.want) << c.sql;
}

TEST(ScatterSizing, ReportLayout) {
  SizingFacts f;
  f.Rows = 1234567;
  f.Members = 3;
  f.StoredBytes = 3 << 20;
  f.ReadFraction = 0.2;
  // 3145728 * 0.2 is cut to 629145 bytes, which prints as 614.4 KB.
  f.ReadBytes = int64_t(f.StoredBytes * 0.2);
  f.Columns = {"c0", "c1"};
  f.GroupKey = "c0";
  // The report shows the type as written, while the command takes only the kind, varchar, and gets
  // the length from GroupKeyChars.
  f.GroupKeyType = "VARCHAR(40)";
  f.GroupKeyChars = 40;
  f.Notes = {"first", "second"};
  f.SetScatterView("wide");
  // `est` lives to the end of the test, so the later reports and commands are built under the same
  // setting.
  ScopedEnv est("QUORL_SIZING_ESTIMATOR", "/opt/size.py");
  EXPECT_EQ(formatSizing(f),
            "sizing inputs (measured from parquet footers, not estimated):\n"
            "  rows            1,234,567 across 3 member(s)\n"
            "  stored          3.0 MB\n"
            "  reads           614.4 KB of it (20.0%), columns: c0, c1\n"
            "  group key       c0 (VARCHAR(40))\n"
            "  note            first\n"
            "  note            second\n"
            "\n"
            "  size a cluster for it:\n"
            "    /opt/size.py --recommend \\\n"
            "        --rows 1234567 --read-fraction 0.200 \\\n"
            "        --group-key varchar --key-chars 40 \\\n"
            "        --groups $(orvantis sql --scatter 'SELECT count(DISTINCT c0) FROM wide')\n");

  // Nothing measured: only the note, and a command without a group key.
  SizingFacts remote;
  // With the counts left at zero and no key set, the rows, stored, reads and group key lines
  // disappear, as do --rows, --read-fraction and --groups.
  remote.Notes = {"held elsewhere"};
  EXPECT_EQ(formatSizing(remote),
            "sizing inputs (measured from parquet footers, not estimated):\n"
            "  note            held elsewhere\n"
            "\n"
            "  size a cluster for it:\n"
            "    /opt/size.py --recommend \\\n"
            "        --group-key none\n");

  // Kinds: a key of another type is an integer; one not in the schema is a
  // string of unknown type.
  SizingFacts k;
  k.GroupKey = "id";
  k.GroupKeyType = "BIGINT";
  EXPECT_THAT(k.EstimatorCommand(), ::testing::HasSubstr("--group-key integer \\\n"));
  // An empty type differs from a non-string one: the same key now turns from integer to varchar.
  k.GroupKeyType.clear();
  EXPECT_THAT(k.EstimatorCommand(), ::testing::HasSubstr("--group-key varchar \\\n"));
  EXPECT_THAT(formatSizing(k), ::testing::HasSubstr("  group key       id (type unknown)\n"));
}

TEST(ScatterSizing, JsonLeavesOutWhatIsEmpty) {
  SizingFacts f;
  f.Mode = "aggregate";
  f.Members = 2;
  // Both sides are parsed before comparing, so key order and white space in the output don't
  // matter. Zero counts and an empty group_key still appear; column_bytes, group_key_type,
  // group_key_chars and notes are the ones left out.
  auto bare = nlohmann::json::parse(f.JSON());
  EXPECT_EQ(bare, nlohmann::json::parse(R"({"rows":0,"stored_bytes":0,"read_bytes":0,"read_fraction":0.0,
      "columns_read":[],"group_key":"","mode":"aggregate","executors":0,"members":2,"members_sampled":0})"));
  f.ColumnBytes = {{"a", 5}};
  f.GroupKeyType = "VARCHAR(4)";
  f.GroupKeyChars = 4;
  f.Notes = {"n"};
  auto full = nlohmann::json::parse(f.JSON());
  EXPECT_EQ(full["column_bytes"], nlohmann::json::parse(R"({"a":5})"));
  EXPECT_EQ(full["group_key_type"], "VARCHAR(4)");
  EXPECT_EQ(full["group_key_chars"], 4);
  EXPECT_EQ(full["notes"], nlohmann::json::parse(R"(["n"])"));
}

// The printed command, run by a shell with stand-ins for the estimator and
// the engine's program, passes the group-count query through unchanged and
// runs nothing else, whatever the key holds.
TEST(ScatterSizing, PrintedCommandRunsOnlyTheEstimator) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("sizing-sh-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of its statement, so the script is fully written before
  // it is made executable and run.
  const auto script = [&](const char* name, const char* body) {
    const fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  // Prints its arguments one per line, which makes the shell's word splitting visible in the
  // output.
  const std::string estimator = script("estimator", "for a; do printf '%s\\n' \"$a\"; done\n");
  // The engine's program answers a count; the query it was given is kept.
  const std::string asked = (dir / "asked").string();
  // For `orvantis sql --scatter '<query>'` the query is $3. It is saved without a trailing newline
  // so it can be compared exactly, and the echoed 42 becomes the value of --groups.
  script("orvantis", ("printf '%s' \"$3\" > '" + asked + "'; echo 42\n").c_str());
  // Exists only if the shell executes text from a key, since the touch commands in the keys below
  // name this path.
  const std::string canary = (dir / "ran").string();
  ScopedEnv est("QUORL_SIZING_ESTIMATOR", estimator.c_str());
  const std::string keys[] = {"it's",           "\"quoted\"",          "$(touch " + canary + ")",
                              "`touch " + canary + "`", "a'; touch " + canary + "; '", "plain"};
  for (const auto& key : keys) {
    SizingFacts f;
    f.GroupKey = key;
    f.SetScatterView("sales");
    // The assignment is a statement of its own, so it is in force when the shell looks up orvantis
    // inside $(...) and finds the script in `dir` first.
    const std::string cmd = "PATH=" + dir.string() + ":$PATH; " + f.EstimatorCommand();
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // The output has been read to its end by now, so the shell isn't stopped by a closed pipe;
    // zero means that it exited normally with status 0.
    EXPECT_EQ(::pclose(pipe), 0) << key;
    EXPECT_EQ(out, "--recommend\n--group-key\nvarchar\n--groups\n42\n") << key;
    // The script overwrites `asked` on each run, so this is the query for the current key.
    // Equality shows that quotes, backticks and $( ) arrived unaltered within a single argument.
    std::ifstream in(asked);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "SELECT count(DISTINCT " + key + ") FROM sales")
        << key;
    EXPECT_FALSE(fs::exists(canary)) << key;
  }
  fs::remove_all(dir);
}

TEST(ScatterSizing, NumberFormats) {
  struct Case {
    int64_t n;
    const char* commas;
    const char* bytes;
  } cases[] = {
      {0, "0", "0 B"},
      {999, "999", "999 B"},
      {1000, "1,000", "1000 B"},
      {1023, "1,023", "1023 B"},
      {1024, "1,024", "1.0 KB"},
      {1048575, "1,048,575", "1024.0 KB"},
      {1048576, "1,048,576", "1.0 MB"},
      {int64_t(1) << 30, "1,073,741,824", "1.0 GB"},
      {-1, "-1", "-1 B"},
      {-1234567, "-1,234,567", "-1234567 B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lake::commas(c.n), c.commas) << c.n;
    EXPECT_EQ(lake::humanBytes(c.n), c.bytes) << c.n;
  }
}

}  // namespace
}  // namespace quorl::scatter
