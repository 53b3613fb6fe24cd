// Compiled pipelines run by the project's duckdb program over member files
// that the document store wrote, and give what a document database gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/docagg/docagg.h"
#include "engine/docquery/docquery.h"
#include "engine/docstore/docstore_test_util.h"
#include "engine/json/json.h"

namespace quorl::docagg {
namespace {

using docstore::DeltaRow;
using docstore::testing::CommitVersion;
using docstore::testing::Store;
using Value = nlohmann::json;

// A text that does not parse records a non-fatal failure naming the text and yields null. The
// caller then goes on with null rather than reading a value out of an error result.
Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Turns a JSON list into the vector of stages that Run and CompilePipeline take. "[]" gives an
// empty vector, and so does a text that J could not parse, because iterating over null visits
// nothing; J has recorded the failure by then.
std::vector<Value> P(std::string_view text) {
  std::vector<Value> out;
  for (const auto& s : J(text)) out.push_back(s);
  return out;
}

// The text must hold a string _id, because the row key is taken from it; a deletion therefore
// still needs a small body such as {"_id":"e"}. The document is written back out by json::Write,
// so the stored text follows the writer's key order and spacing, not the literal's.
DeltaRow row(std::string_view text, int64_t ts, bool deleted = false) {
  Value d = J(text);
  return DeltaRow{d["_id"].get<std::string>(), ts, deleted, json::Write(d).value(), "", ""};
}

// The documents of the fixture: a later write changes c and deletes e.
const char* const kDocs[] = {
    R"({"_id":"a","name":"apple","kind":"fruit","price":3,"tags":["red","sweet"],"loc":{"type":"Point","coordinates":[13.40,52.52]},"t":"2024-06-02T10:11:12.345Z"})",
    R"({"_id":"b","name":"banana","kind":"fruit","price":1,"tags":[],"loc":{"type":"Point","coordinates":[13.45,52.50]}})",
    R"({"_id":"c","name":"carrot","kind":"veg","price":2,"tags":["orange"]})",
    R"({"_id":"d","name":"dill","kind":"herb","loc":{"type":"Point","coordinates":[2.35,48.85]}})",
    R"({"_id":"e","name":"eggplant","kind":"veg","price":10,"tags":null})",
};

// One collection in a store of its own, and the member files to read.
struct Fixture {
  Store s = Store::New("agg");
  Source src;
  // Paths of the member files, filled once by the constructor. Run puts all of them under one
  // view, so rows from both writes of the plain fixture are seen together.
  std::vector<std::string> paths;

  // plain: two writes read through the newest-row step; wide: one member
  // with the index columns of price (numeric), kind (text) and loc (geo),
  // read straight.
  explicit Fixture(bool wide) {
    auto& r = *s.R;
    std::vector<DeltaRow> first;
    // The whole first write shares timestamp 1000. Anything written at 2000 is therefore the newer
    // version of its _id.
    for (const char* d : kDocs) first.push_back(row(d, 1000));
    std::vector<std::vector<DeltaRow>> writes;
    if (wide) {
      // This fixture is read without the newest-row step, so its one member must already hold the
      // final state: c (index 2) carries price 4 and e, the last row, is taken out. Both fixtures
      // then offer the same four live documents, and expected results can be compared between
      // them.
      first[2] = row(R"({"_id":"c","name":"carrot","kind":"veg","price":4,"tags":["orange"]})", 1000);
      first.pop_back();
      writes = {first};
      // The index settings are committed ahead of the append, so they are in place when the member
      // is written. The fields named here must agree with the ones listed in src.Ctx below, since
      // the compiled SQL names index columns from that list.
      CommitVersion(r, "c", {}, {{"indexes", R"(["price"])"}, {"ixText", R"(["kind"])"}, {"geoIndex", R"("loc")"}});
    } else {
      // The second write gives c a new price (2 becomes 4) and marks e deleted. A reader that took
      // older versions would show price 2 or bring eggplant back.
      writes = {first,
                {row(R"({"_id":"c","name":"carrot","kind":"veg","price":4,"tags":["orange"]})", 2000),
                 row(R"({"_id":"e"})", 2000, true)}};
    }
    for (auto& w : writes) {
      auto res = docstore::appendDelta(r, "c", w);
      // The fatal ASSERT macros of gtest return from the enclosing function and cannot be used in
      // a constructor, so the checks here are EXPECT.
      EXPECT_TRUE(res) << res.error().Message();
    }
    auto cm = docstore::collectionMembers(r, "c", false);
    EXPECT_TRUE(cm && *cm);
    for (const auto& m : (*cm)->Members) paths.push_back(r.BlobPath(m));
    // This name appears in three places that must agree: here, in the FROM of LatestCTE, and in
    // the CREATE VIEW statement of Run.
    src.View = "c_collection";
    if (wide) {
      // SingleCompacted makes CompilePipeline select straight from the view with only the NOT
      // _deleted test. Wide makes it carry the index columns of the fields in Ctx along with doc
      // and rn.
      src.SingleCompacted = true;
      src.Wide = true;
      src.Ctx = docquery::FilterCtx{.GeoField = "loc", .IxNum = {"price"}, .IxText = {"kind"}, .IDColumn = true};
    } else {
      // CompilePipeline strips the leading "WITH " and reads __latest, __rn and _deleted by name,
      // so those must stay as spelled. For c the rows at 2000 and 1000 get __rn 1 and 2. For e the
      // deletion gets __rn 1; it is filtered only after ranking, since dropping it earlier would
      // make the row at 1000 the newest again.
      src.LatestCTE =
          "WITH __latest AS (\n    SELECT doc, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER BY _ts "
          "DESC) AS __rn FROM \"c_collection\"\n  )";
      src.Ctx = docquery::FilterCtx{.IDColumn = true};
    }
  }

  // The pipeline's result documents, in stream order.
  base::Result<std::vector<Value>> Run(const std::vector<Value>& pipeline) const {
    // A pipeline the compiler refuses returns here, before the duckdb program is started. The
    // refusal test relies on this for its repeated $geoNear.
    auto sql = CompilePipeline(pipeline, src);
    if (!sql) return base::Fail(sql.error());
    std::string list;
    for (const auto& p : paths) list += (list.empty() ? "'" : ",'") + p + "'";
    // The view is created by a setup statement ahead of the query, and the compiled SQL knows the
    // data only by the view's name, never by a path.
    auto rows = lake::duckJSON(lake::DuckdbBinary(),
                               {"CREATE OR REPLACE VIEW \"c_collection\" AS SELECT * FROM read_parquet([" + list + "]);"},
                               *sql);
    if (!rows) return base::Fail(rows.error());
    std::vector<Value> out;
    // The compiled statement casts doc to VARCHAR, so a document arrives as JSON text and is
    // parsed again. A row whose doc is SQL NULL is no string and is left out. That is where a
    // $replaceRoot to a missing field loses its document: the stage itself filters no rows, so
    // carrot, which has no loc, disappears here.
    for (const auto& r : *rows)
      if (r["doc"].is_string()) out.push_back(J(r["doc"].get<std::string>()));
    return out;
  }
};

// One pipeline and its expected stream, both as JSON text. The order of the documents counts
// unless anyOrder is set.
struct RunCase {
  std::string name;
  std::string pipeline;
  std::string want;  // the result documents as one JSON list
  // For pipelines that neither sort nor start with $geoNear: the source then numbers its rows
  // without an ORDER BY, so their order is not fixed.
  bool anyOrder = false;
};

// A pipeline that fails to run ends the table at that case, because ASSERT returns from this
// function. A wrong result is only recorded, and the remaining cases still run.
void runTable(const Fixture& f, const std::vector<RunCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = f.Run(P(c.pipeline));
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<Value> want;
    for (const auto& d : J(c.want)) want.push_back(d);
    if (c.anyOrder) {
      // Sorting both sides by the JSON library's own ordering compares them as multisets, so a
      // duplicated or lost document still shows.
      std::sort(got->begin(), got->end());
      std::sort(want.begin(), want.end());
    }
    // Value equality: 4 and 4.0 are the same number.
    EXPECT_EQ(Value(*got), Value(want)) << Value(*got).dump();
  }
}

// The cases share one fixture, which is possible because pipelines only read. Live documents are a
// (price 3), b (1), c (4) and d (no price), so grouping by null counts 4.
TEST(AggPipelines, StagesOverAPlainCollection) {
  Fixture f(false);
  // Some expected values, traced: $skip 3 over names descending (dill, carrot, banana, apple)
  // leaves a. In the fruit group the prices 3 and 1 give total 4 and avg 2, and {"$sum": 2} gives
  // 2 documents times 2. Herb has no price, so its total is 0 but its avg is null. Banana lies
  // about 4 km from the $geoNear point, under the 5000 m mark, and dill hundreds of kilometres
  // away.
  const std::vector<RunCase> cases = {
      {"empty pipeline: newest live versions", "[]",
       R"([{"_id":"a","kind":"fruit","loc":{"coordinates":[13.4,52.52],"type":"Point"},"name":"apple","price":3,"t":"2024-06-02T10:11:12.345Z","tags":["red","sweet"]},
           {"_id":"b","kind":"fruit","loc":{"coordinates":[13.45,52.5],"type":"Point"},"name":"banana","price":1,"tags":[]},
           {"_id":"c","kind":"veg","name":"carrot","price":4,"tags":["orange"]},
           {"_id":"d","kind":"herb","loc":{"coordinates":[2.35,48.85],"type":"Point"},"name":"dill"}])",
       true},
      {"sort ascending puts missing first", R"([{"$sort": {"price": 1}}, {"$project": {"name": 1, "_id": 0}}])",
       R"([{"name":"dill"},{"name":"banana"},{"name":"apple"},{"name":"carrot"}])"},
      {"sort descending puts missing last", R"([{"$sort": {"price": -1}}, {"$project": {"name": 1, "_id": 0}}])",
       R"([{"name":"carrot"},{"name":"apple"},{"name":"banana"},{"name":"dill"}])"},
      {"a text direction sorts ascending", R"([{"$sort": {"name": "desc"}}, {"$replaceWith": {"_id": "$_id"}}])",
       R"([{"_id":"a"},{"_id":"b"},{"_id":"c"},{"_id":"d"}])"},
      {"match folded into the source, then sort", R"([{"$match": {"kind": "fruit"}}, {"$sort": {"price": -1}}, {"$replaceWith": {"_id": "$_id"}}])",
       R"([{"_id":"a"},{"_id":"b"}])"},
      {"group with every accumulator",
       R"([{"$sort": {"name": 1}},
           {"$group": {"_id": "$kind", "n": {"$sum": 1}, "twice": {"$sum": 2}, "total": {"$sum": "$price"},
                       "avg": {"$avg": "$price"}, "min": {"$min": "$price"}, "max": {"$max": "$name"},
                       "first": {"$first": "$name"}, "last": {"$last": "$name"}, "names": {"$push": "$name"},
                       "kinds": {"$addToSet": "$kind"}, "cnt": {"$count": {}}}},
           {"$sort": {"_id": 1}}])",
       R"([{"_id":"fruit","avg":2.0,"cnt":2,"first":"apple","kinds":["fruit"],"last":"banana","max":"banana","min":1.0,"n":2,"names":["apple","banana"],"total":4.0,"twice":4},
           {"_id":"herb","avg":null,"cnt":1,"first":"dill","kinds":["herb"],"last":"dill","max":"dill","min":null,"n":1,"names":["dill"],"total":0,"twice":2},
           {"_id":"veg","avg":4.0,"cnt":1,"first":"carrot","kinds":["veg"],"last":"carrot","max":"carrot","min":4.0,"n":1,"names":["carrot"],"total":4.0,"twice":2}])"},
      {"group by null: one group", R"([{"$group": {"_id": null, "n": {"$sum": 1}}}])", R"([{"_id":null,"n":4}])"},
      {"group over an empty stream: nothing", R"([{"$match": {"kind": "none"}}, {"$group": {"_id": "$kind", "n": {"$sum": 1}}}])", "[]"},
      {"count", R"([{"$match": {"kind": "fruit"}}, {"$count": "fruits"}])", R"([{"fruits":2}])"},
      {"count over an empty stream: nothing", R"([{"$match": {"kind": "none"}}, {"$count": "n"}])", "[]"},
      {"facet over an empty stream: one document of empty lists",
       R"([{"$match": {"kind": "none"}}, {"$facet": {"all": [], "n": [{"$count": "n"}]}}])", R"([{"all":[],"n":[]}])"},
      {"facet lists stored documents as documents", R"([{"$match": {"_id": "c"}}, {"$facet": {"x": [], "y": "not a list"}}])",
       R"([{"x":[{"_id":"c","kind":"veg","name":"carrot","price":4,"tags":["orange"]}],
           "y":[{"_id":"c","kind":"veg","name":"carrot","price":4,"tags":["orange"]}]}])"},
      {"facet sub-pipelines from the same input, nested facet",
       R"([{"$sort": {"name": 1}}, {"$project": {"_id": 0, "name": 1}},
           {"$facet": {"top": [{"$limit": 1}], "inner": [{"$skip": 3}, {"$facet": {"last": []}}]}}])",
       R"([{"inner":[{"last":[{"name":"dill"}]}],"top":[{"name":"apple"}]}])"},
      {"unwind drops missing, null and empty",
       R"([{"$unwind": "$tags"}, {"$project": {"_id": 0, "name": 1, "tags": 1}}, {"$sort": {"name": 1, "tags": 1}}])",
       R"([{"name":"apple","tags":"red"},{"name":"apple","tags":"sweet"},{"name":"carrot","tags":"orange"}])"},
      {"unwind preserving keeps them unchanged",
       R"([{"$unwind": {"path": "$tags", "preserveNullAndEmptyArrays": true}}, {"$project": {"_id": 0, "name": 1, "tags": 1}},
           {"$sort": {"name": 1, "tags": 1}}])",
       R"([{"name":"apple","tags":"red"},{"name":"apple","tags":"sweet"},{"name":"banana","tags":[]},
           {"name":"carrot","tags":"orange"},{"name":"dill","tags":null}])"},
      {"limit 0, text and null give nothing; 2.9 keeps two",
       R"([{"$sort": {"name": 1}}, {"$facet": {"zero": [{"$limit": 0}], "text": [{"$limit": "3"}], "null": [{"$limit": null}],
           "frac": [{"$limit": 2.9}, {"$replaceWith": {"_id": "$_id"}}]}}])",
       R"([{"frac":[{"_id":"a"},{"_id":"b"}],"null":[],"text":[],"zero":[]}])"},
      {"skip", R"([{"$sort": {"name": -1}}, {"$skip": 3}, {"$replaceWith": {"_id": "$_id"}}])", R"([{"_id":"a"}])"},
      {"set: null removes, dotted name merges", R"([{"$match": {"_id": "a"}}, {"$set": {"name": null, "loc.type": "X"}},
           {"$project": {"_id": 0, "name": 1, "loc": 1}}])",
       R"([{"loc":{"coordinates":[13.4,52.52],"type":"X"},"name":null}])"},
      {"unset removes only the top-level key of that name", R"([{"$match": {"_id": "a"}}, {"$set": {"a.b": 1}},
           {"$unset": ["loc.type", "t", "tags", "price", "kind"]}, {"$project": {"_id": 0, "loc": 0}}])",
       R"([{"a":{"b":1},"name":"apple"}])"},
      {"replaceRoot to a missing field drops the document", R"([{"$sort": {"name": 1}}, {"$replaceRoot": {"newRoot": "$loc"}}])",
       R"([{"coordinates":[13.4,52.52],"type":"Point"},{"coordinates":[13.45,52.5],"type":"Point"},{"coordinates":[2.35,48.85],"type":"Point"}])"},
      {"replaceWith a computed object", R"([{"$match": {"_id": "b"}}, {"$replaceWith": {"who": "$name", "p.x": "$price"}}])",
       R"([{"p":{"x":1},"who":"banana"}])"},
      {"match after a stage reads doc", R"([{"$project": {"name": 1, "price": 1}}, {"$match": {"price": {"$gte": 3}}}, {"$sort": {"price": 1}}])",
       R"([{"_id":"a","name":"apple","price":3},{"_id":"c","name":"carrot","price":4}])"},
      {"geoNear first over the stored point, nearest first", R"([{"$geoNear": {"near": [13.40, 52.52], "key": "loc", "distanceField": "m"}},
           {"$project": {"_id": 1, "near": {"$lt": ["$m", 5000]}}}])",
       R"([{"_id":"a","near":true},{"_id":"b","near":true},{"_id":"d","near":false}])"},
      {"geoNear with a query and a bound", R"([{"$geoNear": {"near": {"type": "Point", "coordinates": [13.40, 52.52]}, "key": "loc",
           "maxDistance": 10000, "query": {"kind": "fruit", "_id": {"$ne": "a"}}}}, {"$replaceWith": {"_id": "$_id"}}])",
       R"([{"_id":"b"}])"},
  };
  runTable(f, cases);
}

// Covers the index columns: which stages pass them on, which drop them, and that results match the
// stored documents either way.
TEST(AggPipelines, IndexColumnsTravelOverASingleMember) {
  Fixture f(true);
  // In the first case the leading $match is folded into the source and leaves a, b and c; sorting
  // gives c (4), a (3), b (1), the limit keeps c and a, and the second $match keeps c. In the
  // second case $project drops the columns, so $sort must read price out of doc: d has none and
  // comes first, then 1, 3, 4. In the $geoNear case the multiplier 0.001 turns metres into
  // kilometres, hence the bound of 5.
  const std::vector<RunCase> cases = {
      {"sort and match on travelling columns", R"([{"$match": {"price": {"$gte": 1}}}, {"$sort": {"price": -1}}, {"$limit": 2},
           {"$match": {"kind": "veg"}}, {"$project": {"_id": 1, "p": "$price", "k": "$kind"}}])",
       R"([{"_id":"c","k":"veg","p":4.0}])"},
      {"columns dropped after a project", R"([{"$project": {"price": 1}}, {"$sort": {"price": 1}}, {"$replaceWith": {"_id": "$_id"}}])",
       R"([{"_id":"d"},{"_id":"b"},{"_id":"a"},{"_id":"c"}])"},
      {"geoNear defaults to the geo field and reads its columns", R"([{"$geoNear": {"near": [13.40, 52.52], "distanceMultiplier": 0.001}},
           {"$project": {"_id": 1, "km": {"$lt": ["$distance", 5]}}}])",
       R"([{"_id":"a","km":true},{"_id":"b","km":true},{"_id":"d","km":false}])"},
      {"facet restarts each sub-pipeline with the columns", R"([{"$facet": {"a": [{"$sort": {"price": 1}}, {"$limit": 1}, {"$replaceWith": {"_id": "$_id"}}],
           "b": [{"$match": {"kind": "herb"}}, {"$replaceWith": {"_id": "$_id"}}]}}])",
       R"([{"a":[{"_id":"d"}],"b":[{"_id":"d"}]}])"},
  };
  runTable(f, cases);
}

// All expressions are computed by one $project over document a, so the whole table costs a single
// run of the program. A single expression that fails to compile or run therefore fails the entire
// test, not just its own case.
TEST(AggPipelines, ExpressionsGiveWhatADocumentDatabaseGives) {
  Fixture f(false);
  struct Case {
    std::string name;
    std::string expr;
    std::string want;
  };
  // Field references read document a: price 3, tags ["red","sweet"]. The arithmetic case is 3 * 4
  // - 6 / 3 = 10, $substr from 1 for 3 characters of "apple" is "ppl", and the union of red, sweet
  // with red, blue has 3 members.
  const std::vector<Case> cases = {
      {"abs of a number", R"({"$abs": -3})", "3"},
      {"abs of a list", R"({"$abs": [-3]})", "3"},
      {"arithmetic", R"({"$subtract": [{"$multiply": ["$price", 4]}, {"$divide": [6, 3]}]})", "10.0"},
      {"mod", R"({"$mod": [7, 4]})", "3.0"},
      {"round", R"({"$round": 2.6})", "3.0"},
      {"toInt of a numeric text", R"({"$toInt": "42"})", "42"},
      {"eq with a missing field is null", R"({"$eq": ["$nope", null]})", "null"},
      {"cond reads null as false", R"({"$cond": [{"$eq": ["$nope", null]}, "yes", "no"]})", R"("no")"},
      {"not of null is true", R"({"$not": [{"$eq": ["$nope", null]}]})", "true"},
      {"numeric texts compare as numbers", R"({"$gt": ["10", 9]})", "true"},
      {"texts compare as texts", R"({"$gt": ["b", "a"]})", "true"},
      {"gt on a field", R"({"$gt": ["$price", 2]})", "true"},
      {"empty and is true", R"({"$and": []})", "true"},
      {"empty or is true", R"({"$or": []})", "true"},
      {"falsy values", R"({"$or": ["false", "0", "null", 0, false, null]})", "false"},
      {"truthy empty text", R"({"$and": [""]})", "true"},
      {"truthy empty list", R"({"$and": [[]]})", "true"},
      {"truthy empty object", R"({"$and": [{}]})", "true"},
      {"in", R"({"$in": ["red", "$tags"]})", "true"},
      {"regexMatch case-insensitive", R"({"$regexMatch": {"input": "$name", "regex": "^APP", "options": "i"}})", "true"},
      {"concat and upper", R"({"$toUpper": {"$concat": ["$name", "-", "$kind"]}})", R"("APPLE-FRUIT")"},
      {"substr from 0", R"({"$substr": ["$name", 1, 3]})", R"("ppl")"},
      {"strLenCP", R"({"$strLenCP": "$name"})", "5"},
      {"day of week of a Sunday", R"({"$dayOfWeek": "2024-06-02"})", "1"},
      {"year", R"({"$year": "$t"})", "2024"},
      {"dateToString default", R"({"$dateToString": {"date": "$t"}})", R"("2024-06-02T10:11:12.345Z")"},
      {"dateToString format", R"({"$dateToString": {"date": "$t", "format": "%d/%m/%Y"}})", R"("02/06/2024")"},
      {"ifNull", R"({"$ifNull": ["$nope", "dflt"]})", R"("dflt")"},
      {"type of a list", R"({"$type": "$tags"})", R"("array")"},
      {"type of a text", R"({"$type": "$name"})", R"("string")"},
      {"size", R"({"$size": "$tags"})", "2"},
      {"isArray", R"({"$isArray": ["$tags"]})", "true"},
      {"isArray of a text", R"({"$isArray": ["$name"]})", "false"},
      {"arrayElemAt from the back", R"({"$arrayElemAt": ["$tags", -1]})", R"("sweet")"},
      {"arrayElemAt first", R"({"$arrayElemAt": ["$tags", 0]})", R"("red")"},
      {"slice last two", R"({"$slice": [[1, 2, 3, 4], -2]})", "[3,4]"},
      {"slice second and third", R"({"$slice": [[1, 2, 3, 4], 1, 2]})", "[2,3]"},
      {"slice first n", R"({"$slice": [[1, 2, 3], 2]})", "[1,2]"},
      {"setUnion (in no set order)", R"({"$size": {"$setUnion": ["$tags", ["red", "blue"]]}})", "3"},
      {"map with a named variable", R"({"$map": {"input": [1, 2], "as": "v", "in": {"$multiply": ["$$v", 10]}}})", "[10.0,20.0]"},
      {"filter on a path of $$this", R"({"$filter": {"input": [{"k": 1}, {"k": 5}], "cond": {"$gt": ["$$this.k", 2]}}})",
       R"([{"k":5}])"},
      {"nested lambdas: x is the innermost element",
       R"({"$map": {"input": [[1, 2]], "as": "o", "in": {"$map": {"input": "$$o", "as": "i", "in": {"$add": ["$$o", 100]}}}}})",
       "[[101.0,102.0]]"},
      {"literal", R"({"$literal": {"$add": [1, 2]}})", R"({"$add":[1,2]})"},
      {"toString of a number", R"({"$toString": "$price"})", R"("3")"},
      {"computed object", R"({"a.b": "$name", "a.c": 1})", R"({"a":{"b":"apple","c":1}})"},
  };
  Value proj = Value::object();
  proj["_id"] = 0;
  // Each case gets a key made from its index, v1000, v1001 and so on, which the loop below
  // rebuilds to find its result. The keys hold no dot, so none is taken for a nested path.
  for (size_t i = 0; i < cases.size(); ++i) proj["v" + std::to_string(1000 + i)] = J(cases[i].expr);
  // A braced pair that starts with a string becomes a JSON object here, so these are {"$match":
  // {"_id": "a"}} and {"$project": proj}.
  auto got = f.Run({Value{{"$match", Value{{"_id", "a"}}}}, Value{{"$project", proj}}});
  ASSERT_TRUE(got) << got.error().Message();
  // Fatal, because the next line indexes the first document.
  ASSERT_EQ(got->size(), 1u);
  const Value& doc = (*got)[0];
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // A key missing from the result reads as null, so a case that wants null passes whether the
    // projection wrote a null or left the key out.
    const Value v = doc.value("v" + std::to_string(1000 + i), Value());
    EXPECT_EQ(v, J(cases[i].want)) << v.dump();
  }
}

// The first $geoNear is taken into the source by CompilePipeline. The second goes through stage(),
// which has no branch for it, hence the message about an unrecognized stage.
TEST(AggPipelines, RefusalsReachNoProgram) {
  Fixture f(false);
  auto got = f.Run(P(R"([{"$geoNear": {"near": [0, 0]}}, {"$geoNear": {"near": [0, 0]}}])"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Unrecognized pipeline stage name: '$geoNear'");
  // A literal that would open a dot-command line stays a literal: the runner
  // refuses the statement rather than run the command.
  auto dot = f.Run(P(R"([{"$set": {"x": "a\n.shell touch /tmp/nope"}}])"));
  // Inside the raw string \n is a JSON escape, so parsing turns it into a real newline and the
  // text after it starts a line with a dot. The compiler's own value check refuses only NUL
  // characters, non-finite numbers and deep nesting, so it lets this text through.
  ASSERT_FALSE(dot);
}

}  // namespace
}  // namespace quorl::docagg
