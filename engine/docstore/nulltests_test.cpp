// Null tests and refused operators through every call that takes a filter:
// a null test takes only the documents whose value at the path is missing
// or null, and a filter naming an operator the compiler does not build
// fails before anything is read or written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/docstore/docs_test_util.h"

namespace quorl::docstore {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// One row of the table that the find, update and delete tests all run. The wanted ids are compared
// as a whole vector, so they must stand in the order in which IDs returns them, not merely form
// the same set.
struct NullCase {
  std::string name;
  std::vector<const char*> docs;
  std::string filter;
  std::vector<std::string> want;  // the ids the filter takes
};

// The table is built once and handed out by reference. The tests work out a row's number by
// subtracting the address of the first row, which holds only while each call returns the same
// vector; returning a copy would break it. As an example of a pair of rows, "t.0" against null
// takes b, which has no t, and passes over a, whose list has "x" at index 0, while the $ne row
// takes a and leaves out b and c.
const std::vector<NullCase>& NullCases() {
  static const std::vector<NullCase> cases = {
      {"a path into an array names a value", {R"({"_id":"a","t":["x"]})", R"({"_id":"b"})"}, R"({"t.0":null})",
       {"b"}},
      {"the same through $in", {R"({"_id":"a","t":["x"]})", R"({"_id":"b"})"}, R"({"t.0":{"$in":[null]}})",
       {"b"}},
      {"missing and null under an object, not under an array",
       {R"({"_id":"a","o":{"k":null}})", R"({"_id":"b","o":{}})", R"({"_id":"c","o":[{"k":1}]})",
        R"({"_id":"d","o":{"k":2}})", R"({"_id":"e","o":5})"},
       R"({"o.k":null})", {"a", "b", "e"}},
      {"$elemMatch takes object elements only",
       {R"({"_id":"a","arr":[0]})", R"({"_id":"b","arr":[{}]})", R"({"_id":"c","arr":[{"v":null}]})",
        R"({"_id":"d","arr":[{"v":1}]})", R"({"_id":"e","arr":["s",null]})"},
       R"({"arr":{"$elemMatch":{"v":null}}})", {"b", "c"}},
      {"$elemMatch with $eq null and $in null",
       {R"({"_id":"a","arr":[0]})", R"({"_id":"b","arr":[{"v":null}]})", R"({"_id":"c","arr":[{"v":1}]})"},
       R"({"arr":{"$elemMatch":{"v":{"$in":[null,1]}}}})", {"b", "c"}},
      {"$ne null is the complement", {R"({"_id":"a","t":["x"]})", R"({"_id":"b"})", R"({"_id":"c","t":null})"},
       R"({"t.0":{"$ne":null}})", {"a"}},
      {"an empty array or a null element has nothing at an index",
       {R"({"_id":"a","t":[]})", R"({"_id":"b","t":[null]})", R"({"_id":"c","t":["x"]})"}, R"({"t.0":{"$ne":null}})",
       {"c"}},
      {"a name through an array of objects",
       {R"({"_id":"a","arr":[{"v":null}]})", R"({"_id":"b","arr":[{}]})", R"({"_id":"c","arr":[{"v":1}]})",
        R"({"_id":"d","arr":[{"w":1},{"v":0}]})"},
       R"({"arr.v":{"$ne":null}})", {"c", "d"}},
      {"$exists false through an array of objects",
       {R"({"_id":"a","arr":[{"v":1}]})", R"({"_id":"b","arr":[{}]})", R"({"_id":"c"})"},
       R"({"arr.v":{"$exists":false}})", {"b", "c"}},
      {"$nin null as $ne null", {R"({"_id":"a","arr":[{"v":null}]})", R"({"_id":"b","arr":[{"v":"x"}]})"},
       R"({"arr.v":{"$nin":[null]}})", {"b"}},
  };
  return cases;
}

// Runs each filter through the id listing and through DocCount, so the two calls must agree on
// what a null test takes.
TEST(NullTests, Find) {
  auto s = Store::New("nullfind");
  for (const auto& c : NullCases()) {
    // The row number gives each row a collection of its own, the third row using "f2". The rows
    // reuse the ids a, b and c in one store, so a shared collection would mix their documents.
    const std::string coll = "f" + std::to_string(&c - &NullCases()[0]);
    std::vector<json> docs;
    for (const char* d : c.docs) docs.push_back(json::parse(d));
    // A failed put ends the whole test, since the checks below would mean nothing without the
    // documents. The EXPECT checks after it let the remaining rows run.
    ASSERT_TRUE(DocPut(*s.R, coll, docs)) << c.name;
    EXPECT_EQ(IDs(*s.R, coll, json::parse(c.filter)), c.want) << c.name;
    auto n = DocCount(*s.R, coll, json::parse(c.filter));
    ASSERT_TRUE(n) << c.name << ": " << n.error().Message();
    EXPECT_EQ(*n, int64_t(c.want.size())) << c.name;
  }
}

// Updates through each filter and then finds the touched documents by the new field, so the check
// does not depend on the null filter a second time.
TEST(NullTests, UpdateChangesOnlyTheMatches) {
  auto s = Store::New("nullupdate");
  for (const auto& c : NullCases()) {
    const std::string coll = "u" + std::to_string(&c - &NullCases()[0]);
    std::vector<json> docs;
    for (const char* d : c.docs) docs.push_back(json::parse(d));
    ASSERT_TRUE(DocPut(*s.R, coll, docs)) << c.name;
    // A row with several matches has them all changed by this one call: the third row expects
    // three modified documents, a, b and e.
    auto res = DocUpdate(*s.R, coll, json::parse(c.filter), json::parse(R"({"$set":{"touched":true}})"), true, false);
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->Modified, int64_t(c.want.size())) << c.name;
    // The count alone could be right with the wrong documents changed. None of the rows stores a
    // "touched" field, so whatever this finds was written by the update above.
    EXPECT_EQ(IDs(*s.R, coll, json::parse(R"({"touched":true})")), c.want) << c.name;
  }
}

// Deletes through each filter and checks the documents left over, which shows a delete that took
// too much as well as one that took too little.
TEST(NullTests, DeleteTakesOnlyTheMatches) {
  auto s = Store::New("nulldelete");
  for (const auto& c : NullCases()) {
    const std::string coll = "d" + std::to_string(&c - &NullCases()[0]);
    std::vector<json> docs;
    std::vector<std::string> left;
    for (const char* d : c.docs) {
      docs.push_back(json::parse(d));
      const std::string id = docs.back()["_id"];
      // Collects the ids the filter must leave alone, in the order the row lists its documents.
      // For the third row, where a, b and e are wanted, c and d remain.
      if (std::find(c.want.begin(), c.want.end(), id) == c.want.end()) left.push_back(id);
    }
    ASSERT_TRUE(DocPut(*s.R, coll, docs)) << c.name;
    auto n = DocDelete(*s.R, coll, json::parse(c.filter));
    ASSERT_TRUE(n) << c.name << ": " << n.error().Message();
    EXPECT_EQ(*n, int64_t(c.want.size())) << c.name;
    // The empty filter lists everything still in the collection, so an extra or a lost document
    // shows up here by its id.
    EXPECT_EQ(IDs(*s.R, coll, json::object()), left) << c.name;
  }
}

// Puts every refused filter through find, count, delete and update against one shared collection.
// Nothing is restored between rows, so the two checks after the loop cover the writes of all rows
// together.
TEST(RefusedOperators, EveryCallFailsAndWritesNothing) {
  // The err text is compared whole, so a change of wording in the filter compiler has to be made
  // here too.
  struct Case {
    std::string name, filter, err;
  };
  // Errors about an operator or value directly on a field start with the field's name, as in field
  // "k": unsupported operator "$foo". Those raised at the top level or inside $elemMatch come
  // without that prefix.
  const std::vector<Case> cases = {
      {"$nor at the top level", R"({"$nor":[{"k":1}]})", R"(unsupported operator "$nor")"},
      {"$where at the top level", R"({"$where":"1"})", R"(unsupported operator "$where")"},
      {"inside $and", R"({"$and":[{"$expr":{}}]})", R"(unsupported operator "$expr")"},
      {"unknown field operator", R"({"k":{"$foo":1}})", R"(field "k": unsupported operator "$foo")"},
      {"field-level $not", R"({"k":{"$not":{"$gt":1}}})", R"(field "k": unsupported operator "$not")"},
      {"a document where operators go", R"({"k":{"$gt":0,"j":1}})",
       R"(field "k": "j" is not an operator (a whole embedded document cannot be matched; name its fields as "k.j"))"},
      // Each of these used to select every document, or those lacking the
      // field: a delete with it emptied the collection.
      {"$nin not a list", R"({"x":{"$nin":"x"}})", R"(field "x": $nin needs an array of values)"},
      {"$all not a list", R"({"x":{"$all":5}})", R"(field "x": $all needs an array of values)"},
      {"empty operator object", R"({"x":{}})", R"(field "x": {} holds no operator; give a value or an operator such as $eq)"},
      {"$options alone", R"({"x":{"$options":"i"}})", R"(field "x": $options needs $regex beside it)"},
      {"empty $and", R"({"$and":[]})", "$and needs at least one filter object"},
      {"empty $or", R"({"$or":[]})", "$or needs at least one filter object"},
      {"$exists a word", R"({"x":{"$exists":"yes"}})", R"(field "x": $exists needs true, false, 1 or 0)"},
      {"empty field name", R"({"":1})", R"(field "": every part of a field path needs a name)"},
      {"bad pattern", R"({"x":{"$regex":"("}})", R"(field "x": $regex "(" is not a valid pattern: missing ): ()"},
      {"$mod of a text", R"({"x":{"$mod":["x",1]}})",
       R"(field "x": $mod needs [divisor, remainder]: two numbers, the divisor not 0)"},
      {"a double quote in a field name", R"({"x\"y":1})", R"(field "x\"y": a field name cannot hold a double quote)"},
      {"operator on the element of $elemMatch", R"({"arr":{"$elemMatch":{"$gt":1}}})",
       R"(unsupported operator "$gt")"},
      {"$or inside $elemMatch", R"({"arr":{"$elemMatch":{"$or":[{"v":1}]}}})", R"(unsupported operator "$or")"},
      {"field operator $elemMatch does not build", R"({"arr":{"$elemMatch":{"v":{"$nin":[1]}}}})",
       R"(operator "$nin" not supported inside $elemMatch)"},
  };
  auto s = Store::New("refused");
  // Document b has neither k nor arr, and neither document has x. A filter on x wrongly read as
  // "missing" would therefore take both, and the last check relies on x being absent at the start.
  ASSERT_TRUE(DocPut(*s.R, "c", {json::parse(R"({"_id":"a","k":1,"arr":[{"v":1}]})"), json::parse(R"({"_id":"b"})")}));
  for (const auto& c : cases) {
    // Each filter is well-formed JSON, so the failures below come from the calls and not from this
    // parse.
    const json filter = json::parse(c.filter);
    auto found = DocFind(*s.R, "c", filter, 0);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().Message(), c.err) << c.name;
    auto n = DocCount(*s.R, "c", filter);
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().Message(), c.err) << c.name;
    auto del = DocDelete(*s.R, "c", filter);
    ASSERT_FALSE(del) << c.name;
    EXPECT_EQ(del.error().Message(), c.err) << c.name;
    // Sets x, which no stored document has, so that a write slipping through a refusal leaves a
    // trace for the check after the loop.
    auto up = DocUpdate(*s.R, "c", filter, json::parse(R"({"$set":{"x":1}})"), true, true);
    ASSERT_FALSE(up) << c.name;
    EXPECT_EQ(up.error().Message(), c.err) << c.name;
  }
  // The exact list rules out both a deleted document and one added by a refused update.
  EXPECT_EQ(IDs(*s.R, "c", json::object()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(IDs(*s.R, "c", json::parse(R"({"x":{"$exists":true}})")), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorl::docstore
