// Plan advice: which notes a plan earns, with their exact texts.
#include <gtest/gtest.h>

#include "engine/scatter/scatter.h"

namespace scatter = quorl::scatter;

namespace {

using Strings = std::vector<std::string>;

std::vector<scatter::TableInfo> tables() {
  scatter::TableInfo t;
  t.View = "t";
  t.Name = "t.table";
  t.Bytes = 100;
  t.Schema = {{"city", "VARCHAR(12)"}, {"Name", "varchar ( 13 )"}, {"note", "VARCHAR"}, {"body", "TEXT"},
              {"n", "INTEGER"},        {"code", "CHAR(4)"}};
  scatter::TableInfo r;
  r.View = "r";
  r.Name = "r.table";
  r.Bytes = 10;
  r.Schema = {{"label", "STRING"}};
  scatter::TableInfo bare;
  bare.View = "bare";
  bare.Name = "bare.table";
  bare.Bytes = 5;
  return {t, r, bare};
}

scatter::Plan plan(const char* query) {
  auto p = scatter::PlanQuery(query, tables());
  EXPECT_TRUE(p) << query << ": " << p.error().Message();
  return p ? *p : scatter::Plan{};
}

std::string wideNote(const std::string& key, const std::string& type) {
  return "grouping on " + key + " (" + type +
         "): over 12 characters, so each key is a heap pointer rather than an inline string";
}
std::string wideFix(const std::string& key) {
  return "GROUP BY hash(" + key +
         "), or a substring of 12 characters or fewer that is still unique, costs what an integer key costs — a "
         "partial-stage saving that grows with rows per node";
}
std::string openNote(const std::string& key, const std::string& type) {
  return "grouping on " + key + " (" + type + ", no declared width): if values exceed 12 characters each key is a heap pointer";
}
std::string openFix(const std::string& key) {
  return "GROUP BY hash(" + key + ") prices it as an integer whatever the width";
}
std::string distinctNote(const std::string& cols, int n) {
  return "COUNT(DISTINCT " + cols + ") ships every distinct value to the single merge node; each of the " +
         std::to_string(n) + " executors sends its own set";
}
const std::string kDistinctFix =
    "adding nodes makes this shape worse, not better. Count distinct within a partition you already group by so the "
    "work stays in the partial, or accept the merge cost";
const std::string kRowsNote =
    "this returns rows rather than aggregates, and carries no LIMIT, so every matching row crosses the network to one "
    "node";
const std::string kRowsFix = "add a LIMIT, or aggregate — the merge is a single node however large the cluster is";
const std::string kBareNote =
    "bare carries no schema in its manifest, so key types cannot be judged here. That happens when a table is "
    "composed on a node holding none of its members — schema is read from local members only";
const std::string kBareFix = "compose the table where at least one member is held, or re-commit it from such a node";

}  // namespace

TEST(ScatterAdvice, Notes) {
  struct Case {
    const char* name;
    const char* query;
    int executors;
    std::vector<scatter::Advice> want;
  };
  const Case cases[] = {
      {"width 12 is inline", "SELECT city, count(*) FROM t GROUP BY city", 3, {}},
      {"width 13 is a heap pointer", "SELECT name, count(*) FROM t GROUP BY name", 3,
       {{wideNote("name", "varchar ( 13 )"), wideFix("name")}}},
      {"no declared width", "SELECT note, body, count(*) FROM t GROUP BY note, body", 3,
       {{openNote("note", "VARCHAR"), openFix("note")}, {openNote("body", "TEXT"), openFix("body")}}},
      {"integer and unknown keys", "SELECT n, nope, count(*) FROM t GROUP BY n, nope", 3, {}},
      {"expression keys are never judged", "SELECT lower(note), count(*) FROM t GROUP BY lower(note)", 3, {}},
      {"qualified key resolves", "SELECT t.note, count(*) FROM t GROUP BY t.note", 3,
       {{openNote("t.note", "VARCHAR"), openFix("t.note")}}},
      {"quoted key resolves", "SELECT \"note\", count(*) FROM t GROUP BY \"note\"", 3,
       {{openNote("\"note\"", "VARCHAR"), openFix("\"note\"")}}},
      {"quoted table and column are cut with the quote on", "SELECT \"t\".\"note\", count(*) FROM t GROUP BY "
       "\"t\".\"note\"", 3, {}},
      {"broadcast table's column", "SELECT r.label, count(*) FROM t JOIN r ON t.n = r.id GROUP BY r.label", 4,
       {{openNote("r.label", "STRING"), openFix("r.label")}, {"r is broadcast: a copy goes to each of the 4 executors", ""}}},
      {"distinct count, no executors", "SELECT count(DISTINCT note) FROM t", 0,
       {{distinctNote("note", 1), kDistinctFix}}},
      {"distinct count, five executors", "SELECT count(DISTINCT note), count(DISTINCT n) FROM t", 5,
       {{distinctNote("note, n", 5), kDistinctFix}}},
      {"distinct columns get no wide-key note", "SELECT city, count(DISTINCT body) FROM t GROUP BY city", 2,
       {{distinctNote("body", 2), kDistinctFix}}},
      {"rows to one node", "SELECT note FROM t WHERE n > 1", 3, {{kRowsNote, kRowsFix}}},
      {"passthrough rows to one node", "SELECT * FROM t", 3, {{kRowsNote, kRowsFix}}},
      {"a limited projection", "SELECT note FROM t LIMIT 10", 3, {}},
      {"an offset is not pushed, so not limited", "SELECT note FROM t LIMIT 10 OFFSET 2", 3, {{kRowsNote, kRowsFix}}},
      {"an aggregate without LIMIT", "SELECT sum(n) FROM t", 3, {}},
      {"broadcast with one executor", "SELECT sum(t.n) FROM t JOIN r ON t.n = r.id", 1, {}},
      {"missing schema with keys", "SELECT bare.x, count(*) FROM t JOIN bare ON t.n = bare.id GROUP BY bare.x", 1,
       {{kBareNote, kBareFix}}},
      {"missing schema without keys", "SELECT sum(t.n) FROM t JOIN bare ON t.n = bare.id", 1, {}},
  };
  for (const auto& c : cases) {
    const scatter::Plan p = plan(c.query);
    const auto got = scatter::AdviseOnPlan(&p, tables(), c.executors);
    ASSERT_EQ(got.size(), c.want.size()) << c.name << "\n" << scatter::formatAdvice(got);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Note, c.want[i].Note) << c.name;
      EXPECT_EQ(got[i].Fix, c.want[i].Fix) << c.name;
    }
  }
  EXPECT_TRUE(scatter::AdviseOnPlan(nullptr, tables(), 3).empty());
}

TEST(ScatterAdvice, WideKeys) {
  const scatter::Plan p = plan("SELECT city, name, note, n, lower(body), count(DISTINCT body) FROM t GROUP BY city, "
                               "name, note, n, lower(body)");
  EXPECT_EQ(scatter::WideStringGroupKeys(&p, tables()), (Strings{"name", "note", "body"}));
  EXPECT_TRUE(scatter::WideStringGroupKeys(nullptr, tables()).empty());

  EXPECT_EQ(scatter::declaredLen("VARCHAR(12)"), std::make_pair(int64_t(12), true));
  EXPECT_EQ(scatter::declaredLen(" text ( 40 ) "), std::make_pair(int64_t(40), true));
  EXPECT_EQ(scatter::declaredLen("VARCHAR"), std::make_pair(int64_t(0), false));
  EXPECT_EQ(scatter::declaredLen("DECIMAL(10)"), std::make_pair(int64_t(0), false));
  EXPECT_EQ(scatter::declaredLen("VARCHAR(99999999999999999999)"), std::make_pair(int64_t(0), false));
  EXPECT_EQ(scatter::colType(tables(), {"t"}, " \"NAME\" "), "varchar ( 13 )");
  EXPECT_EQ(scatter::colType(tables(), {"r"}, "note"), "");
}

TEST(ScatterAdvice, Block) {
  EXPECT_EQ(scatter::formatAdvice({}), "");
  EXPECT_EQ(scatter::formatAdvice({{"first", "do this"}, {"second", ""}}),
            "advice:\n  - first\n    -> do this\n  - second\n");
}
