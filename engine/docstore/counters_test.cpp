/*
 * Checks the counter SQL by running it in DuckDB over hand-written rows. Effective turns the rows
 * into a view, joins the subqueries and patch from counterSql to the newest row of each _id, and
 * returns the merged documents for the tests to compare with totals worked out by hand. No store
 * takes part, so time stamps, tombstones and fold rows stand exactly as a case lists them.
 */
#include <gtest/gtest.h>

#include "engine/docstore/docstore_test_util.h"

namespace quorl::docstore {
namespace {

using namespace testing;
using nlohmann::json;

struct VRow {
  std::string id;
  int64_t ts;
  bool deleted;
  std::string doc;
  std::string cd;  // empty: NULL
};

// The effective documents (counters merged in) of rows held in a view named
// `view`, ordered by _id: the read shape of a counter collection.
std::vector<json> Effective(const std::string& view, const std::vector<std::string>& counters,
                            const std::vector<VRow>& rows) {
  // At least one row is needed: with none, the VALUES list would be empty and the CREATE VIEW
  // would not parse.
  std::string values;
  for (const auto& r : rows) {
    if (!values.empty()) values += ", ";
    values += "(" + quoteSQLText(r.id) + ", " + std::to_string(r.ts) + ", " + (r.deleted ? "true" : "false") + ", " +
              quoteSQLText(r.doc) + ", " + (r.cd.empty() ? std::string("NULL") : quoteSQLText(r.cd)) + ")";
  }
  const std::string create = "CREATE VIEW " + quoteSQLIdent(view) + " AS SELECT * FROM (VALUES " + values +
                             ") AS t(_id, _ts, _deleted, doc, _cd);";
  const CounterSQL c = counterSql(view, counters);
  // Rows are ranked before the tombstone test, so a deleted newest row hides its document instead
  // of letting an older version through. The LEFT JOIN keeps documents that have no row in __cnt,
  // and the alias c is the one the patch expression refers to. Rows tied on _ts may rank either
  // way, so tied newest rows need the same doc.
  const std::string q = "WITH " + c.Ctes + ",\n" +
                        "      __latest AS (SELECT doc, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id "
                        "ORDER BY _ts DESC) AS __rn FROM " + quoteSQLIdent(view) + "),\n" +
                        "      __eff AS (SELECT json_merge_patch(l.doc::JSON, " + c.Patch +
                        ")::VARCHAR AS doc, l._id FROM __latest l LEFT JOIN __cnt c ON l._id = c._id WHERE l.__rn = "
                        "1 AND NOT l._deleted)\n" +
                        "SELECT doc FROM __eff ORDER BY _id";
  auto out = lake::duckJSON(lake::DuckdbBinary(), {create}, q);
  // ASSERT_TRUE cannot be used in a function that returns a value; on failure the list stays empty
  // and the caller's size check stops the test.
  EXPECT_TRUE(out) << out.error().Message();
  std::vector<json> docs;
  if (out)
    for (const auto& row : *out) docs.push_back(json::parse(row["doc"].get<std::string>()));
  return docs;
}

TEST(CounterSql, TotalsFollowDeletesAndFoldRows) {
  struct Case {
    const char* name;
    std::vector<VRow> rows;
    double want;  // "hits" of document "a"
  };
  // In the last case the fold row at 60 supplies 20, the increments at 55 and 60 are already
  // inside it, and only the 3 at 61 is added, giving 23. In the delete case only the increment at
  // 21 is later than the tombstone at 20, giving 1.
  const std::vector<Case> cases = {
      {"no increments reads 0", {{"a", 10, false, R"({"_id":"a"})", "{}"}}, 0},
      {"2 then 3 reads 5",
       {{"a", 10, false, R"({"_id":"a"})", R"({"hits":2,"~n":"aaaaaaaaaaaa"})"},
        {"a", 11, false, R"({"_id":"a"})", R"({"hits":3,"~n":"bbbbbbbbbbbb"})"}},
       5},
      {"equal increments with distinct ~n both count",
       {{"a", 10, false, R"({"_id":"a"})", R"({"hits":1,"~n":"aaaaaaaaaaaa"})"},
        {"a", 10, false, R"({"_id":"a"})", R"({"hits":1,"~n":"bbbbbbbbbbbb"})"}},
       2},
      {"increment in the millisecond of the delete is ignored",
       {{"a", 10, false, R"({"_id":"a"})", R"({"hits":4})"},
        {"a", 20, true, R"({"_id":"a"})", ""},
        {"a", 20, false, R"({"_id":"a"})", R"({"hits":7})"},
        {"a", 21, false, R"({"_id":"a"})", R"({"hits":1})"}},
       1},
      {"text counter adds nothing",
       {{"a", 10, false, R"({"_id":"a"})", R"({"hits":"many"})"},
        {"a", 11, false, R"({"_id":"a"})", R"({"hits":2})"}},
       2},
      {"newer fold row wins, increments up to its time are already in it",
       {{"a", 10, false, R"({"_id":"a"})", R"({"hits":1})"},
        {"a", 50, false, R"({"_id":"a"})", R"({"hits":10,"~ts":50})"},
        {"a", 60, false, R"({"_id":"a"})", R"({"hits":20,"~ts":60})"},
        {"a", 55, false, R"({"_id":"a"})", R"({"hits":100})"},
        {"a", 60, false, R"({"_id":"a"})", R"({"hits":100})"},
        {"a", 61, false, R"({"_id":"a"})", R"({"hits":3})"}},
       23},
  };
  for (const auto& c : cases) {
    auto docs = Effective("coll", {"hits"}, c.rows);
    ASSERT_EQ(docs.size(), 1u) << c.name;
    EXPECT_EQ(docs[0]["hits"].get<double>(), c.want) << c.name;
  }
}

TEST(CounterSql, QuotesInNamesStayInsideTheirLiterals) {
  // A counter name holding both quotes, and a view name holding a double
  // quote: the text must neither break the statement nor reach SQL.
  const std::string odd = "it's \"x\" \\ y";
  json cd = {{odd, 4}, {"n", 1}};
  // Both rows carry the same deltas, so the totals are 4 + 4 = 8 and 1 + 1 = 2.
  auto docs = Effective("we\"ird", {odd, "n"},
                        {{"a", 10, false, R"({"_id":"a","keep":true})", cd.dump()},
                         {"a", 11, false, R"({"_id":"a","keep":true})", cd.dump()}});
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0][odd].get<double>(), 8);
  EXPECT_EQ(docs[0]["n"].get<double>(), 2);
  EXPECT_EQ(docs[0]["keep"], true);
}

}  // namespace
}  // namespace quorl::docstore
