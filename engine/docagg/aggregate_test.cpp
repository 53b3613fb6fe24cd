// DocAggregate over collections written, updated and deleted through the
// document store: the newest live versions, the shapes a collection can
// take (plain, single compacted with index columns), refusals and trace.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/base/env_test_util.h"
#include "engine/docagg/docagg.h"
#include "engine/docstore/docstore_test_util.h"
#include "engine/json/json.h"

namespace quorl::docagg {
namespace {

using docstore::testing::CommitVersion;
using docstore::testing::Store;
using Value = nlohmann::json;

// Uses EXPECT because ASSERT cannot leave a function that returns a value; bad text is reported
// and the test carries on with null.
Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

std::vector<Value> P(std::string_view text) {
  std::vector<Value> out;
  for (const auto& s : J(text)) out.push_back(s);
  return out;
}

std::vector<Value> Docs(std::string_view text) { return P(text); }

// Parses every result so that comparisons go by JSON value: spacing and member order do not
// matter, while the order of the documents does.
Value Decoded(const std::vector<std::string>& docs) {
  Value out = Value::array();
  for (const auto& d : docs) out.push_back(J(d));
  return out;
}

// ASSERT returns from this helper alone, so after a failed write the calling test still runs on.
void Put(repo::Repo& r, const std::string& coll, std::string_view docs) {
  auto res = docstore::DocPut(r, coll, Docs(docs));
  ASSERT_TRUE(res) << res.error().Message();
}

// The gaps are deliberate inputs to the tests below: carrot has no loc and dill has no price.
const char* const kFruit = R"([
  {"_id": "a", "name": "apple", "kind": "fruit", "price": 3, "loc": {"type": "Point", "coordinates": [13.40, 52.52]}},
  {"_id": "b", "name": "banana", "kind": "fruit", "price": 1, "loc": {"type": "Point", "coordinates": [13.45, 52.50]}},
  {"_id": "c", "name": "carrot", "kind": "veg", "price": 2},
  {"_id": "d", "name": "dill", "kind": "herb", "loc": {"type": "Point", "coordinates": [2.35, 48.85]}}])";

// After the rewrite of c and the deletion of b, the live documents are apple 3, carrot 4 and dill
// without a price. The fruit total is therefore 3 rather than 4, veg counts carrot once at its new
// price, and herb sums to 0 over a missing field.
TEST(DocAggregate, ReadsTheNewestLiveVersions) {
  auto s = Store::New("agg");
  auto& r = *s.R;
  Put(r, "shop", kFruit);
  Put(r, "shop", R"([{"_id": "c", "name": "carrot", "kind": "veg", "price": 4}])");
  auto del = docstore::DocDelete(r, "shop", J(R"({"_id": "b"})"));
  ASSERT_TRUE(del) << del.error().Message();
  ASSERT_EQ(*del, 1);

  auto got = DocAggregate(r, "shop", P(R"([{"$group": {"_id": "$kind", "n": {"$sum": 1}, "total": {"$sum": "$price"}}},
                                            {"$sort": {"_id": 1}}])"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Decoded(*got), J(R"([{"_id": "fruit", "n": 1, "total": 3}, {"_id": "herb", "n": 1, "total": 0},
                                 {"_id": "veg", "n": 1, "total": 4}])"));

  // The long name "shop.collection" reaches the same documents as "shop". The SQL checks pin the
  // plan too: the newest-row step is present, and s1 is already the $project because the leading
  // $match gets no stage of its own.
  auto first = docAggregate(r, "shop.collection", P(R"([{"$match": {"kind": "veg"}}, {"$project": {"_id": 0, "price": 1}}])"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Decoded(first->Docs), J(R"([{"price": 4}])"));
  EXPECT_NE(first->SQL.find("__latest"), std::string::npos) << first->SQL;
  EXPECT_NE(first->SQL.find("s1 AS (SELECT json_object("), std::string::npos) << "the $match is folded into s0";

  // An empty pipeline returns the live documents themselves: a, c and d.
  auto all = DocAggregate(r, "shop", {});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 3u);
}

TEST(DocAggregate, IndexColumnsTravelOverASingleCompactedMember) {
  auto s = Store::New("agg");
  auto& r = *s.R;
  // The index policies are committed before the documents are put, and repeated in the second
  // commit below.
  CommitVersion(r, "w", {}, {{"indexes", R"(["price"])"}, {"ixText", R"(["kind"])"}});
  Put(r, "w", kFruit);
  auto cm = docstore::collectionMembers(r, "w", false);
  ASSERT_TRUE(cm && *cm);
  // The straight read needs exactly one member, so this guards the premise of the SQL checks at
  // the end.
  ASSERT_EQ((*cm)->Members.size(), 1u);
  CommitVersion(r, "w", (*cm)->Members, {{"indexes", R"(["price"])"}, {"ixText", R"(["kind"])"}}, true);

  // Prices are 3, 1, 2 and none; descending with NULLS LAST puts dill at the end, so the limit of
  // 2 keeps a and c. Both the sort and the projected p must read ix_price, which shows that the
  // columns survive $sort and $limit.
  auto got = docAggregate(r, "w", P(R"([{"$sort": {"price": -1}}, {"$limit": 2}, {"$project": {"_id": 1, "p": "$price"}}])"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Decoded(got->Docs), J(R"([{"_id": "a", "p": 3}, {"_id": "c", "p": 2}])"));
  EXPECT_NE(got->SQL.find("ORDER BY ix_price DESC NULLS LAST"), std::string::npos) << got->SQL;
  EXPECT_NE(got->SQL.find("'p', to_json(ix_price)"), std::string::npos) << got->SQL;
  EXPECT_EQ(got->SQL.find("__latest"), std::string::npos) << "a single compacted member is read straight";
}

// The stage names no key, so loc has to come from the collection's geoIndex policy. Results come
// nearest first: a at 0 m, e about 680 m away (0.01 degrees of longitude at this latitude), b
// several kilometres off and d in another country. Carrot has no location and does not appear.
TEST(DocAggregate, GeoNearWithoutKeyMeasuresTheGeoIndexOfAPlainCollection) {
  auto s = Store::New("agg");
  auto& r = *s.R;
  CommitVersion(r, "g", {}, {{"geoIndex", R"("loc")"}});
  Put(r, "g", kFruit);
  Put(r, "g", R"([{"_id": "e", "name": "elder", "loc": {"type": "Point", "coordinates": [13.41, 52.52]}}])");
  auto got = DocAggregate(r, "g", P(R"([{"$geoNear": {"near": [13.40, 52.52], "distanceField": "m"}},
                                        {"$replaceWith": {"_id": "$_id", "close": {"$lt": ["$m", 1000]}}}])"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Decoded(*got), J(R"([{"_id": "a", "close": true}, {"_id": "e", "close": true}, {"_id": "b", "close": false},
                                 {"_id": "d", "close": false}])"));
}

TEST(DocAggregate, Refusals) {
  auto s = Store::New("agg");
  auto& r = *s.R;
  Put(r, "plain", kFruit);
  CommitVersion(r, "counted", {}, {{"counters", R"(["hits"])"}});
  CommitVersion(r, "merged", {}, {{"merge", R"("field")"}});
  // The only member of "away" is one that the local store does not hold, which makes the locality
  // check fail before any compilation.
  const std::string missing = docstore::testing::FakeMember();
  CommitVersion(r, "away", {missing});
  struct Case {
    std::string name, coll, pipeline, want;
  };
  // Messages are compared whole, so rewording an error in the compiler or the store means changing
  // it here. The "[]" rows show that these refusals depend on the collection and not on the
  // pipeline.
  const std::vector<Case> cases = {
      {"unknown collection", "nope", "[]", "unknown collection \"nope\""},
      {"counter collection, even for an empty pipeline", "counted", "[]",
       "aggregate over a counter or merge collection is not supported yet"},
      {"field-merge collection", "merged", "[]", "aggregate over a counter or merge collection is not supported yet"},
      {"member not held", "away", "[]", "collection needs every member local — fetch 1 missing (" + missing.substr(0, 10) + "…)"},
      {"unknown stage", "plain", R"([{"$out": "x"}])", "Unrecognized pipeline stage name: '$out'"},
      {"$geoNear in second place", "plain", R"([{"$match": {}}, {"$geoNear": {"near": [0, 0]}}])",
       "Unrecognized pipeline stage name: '$geoNear'"},
      {"unknown operator", "plain", R"([{"$project": {"x": {"$sqrt": 4}}}])", "$project x: expression operator $sqrt is not supported"},
      {"unknown accumulator", "plain", R"([{"$group": {"_id": null, "x": {"$stdDevPop": "$price"}}}])",
       "$group x: accumulator $stdDevPop is not supported"},
  };
  // A case that unexpectedly succeeds ends the whole test at ASSERT_FALSE, since there would be no
  // error to read; a differing message only marks its own case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DocAggregate(r, c.coll, P(c.pipeline));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // DuckDB's own failures come back as errors too, in the store's words:
  // the kind of failure, not the statement.
  auto bad = DocAggregate(r, "plain", P(R"([{"$unwind": "$name"}])"));
  // This pipeline compiles, because the compiler cannot know that name holds text; the failure
  // arises when DuckDB converts the value to a list.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(collection "plain_collection": the document query failed (Conversion Error))");
}

TEST(DocAggregate, TraceWritesTheStatementToStandardError) {
  auto s = Store::New("agg");
  auto& r = *s.R;
  Put(r, "t", kFruit);
  // Covers both sides of the switch: an empty value must behave as if tracing were off.
  for (const char* value : {"", "1"}) {
    SCOPED_TRACE(value);
    std::string err;
    // The lambda limits the life of the variable's override and of the capture to the one call, so
    // that assertion output below is not swallowed.
    base::Result<Aggregated> got = [&] {
      quorl::base::testing::ScopedEnv trace("QUORL_AGG_TRACE", value);
      ::testing::internal::CaptureStderr();
      auto out = docAggregate(r, "t", P(R"([{"$count": "n"}])"));
      err = ::testing::internal::GetCapturedStderr();
      return out;
    }();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Decoded(got->Docs), J(R"([{"n": 4}])"));
    // The trace must hold the very statement that is returned, under the collection name as the
    // caller gave it.
    if (*value) {
      EXPECT_NE(err.find("aggregate t:\n" + got->SQL + "\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("aggregate t:"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace quorl::docagg
