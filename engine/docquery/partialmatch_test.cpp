// Partial filters evaluated on one document: matched, not matched, or
// unsupported (the caller then applies its unique check).
#include <gtest/gtest.h>

#include "engine/docquery/docquery.h"
#include "engine/json/json.h"

namespace dq = quorl::docquery;
using quorl::json::Value;

namespace {

Value J(std::string_view text) {
  auto v = quorl::json::Parse(text);
  EXPECT_TRUE(v) << text;
  if (!v) return Value();
  return std::move(*v);
}

enum Want { Match, NoMatch, Unsupported };

}  // namespace

TEST(MatchPartial, Table) {
  struct Case {
    const char* name;
    const char* doc;
    const char* filter;
    Want want;
  };
  const Case cases[] = {
      {"empty filter", R"({"a": 1})", "{}", Match},
      {"$exists false on a missing field", "{}", R"({"f": {"$exists": false}})", Match},
      {"$exists true on a missing field", "{}", R"({"f": {"$exists": true}})", NoMatch},
      {"null counts as missing", R"({"f": null})", R"({"f": {"$exists": true}})", NoMatch},
      {"$exists 1 asks for absence", R"({"f": 1})", R"({"f": {"$exists": 1}})", NoMatch},
      {"$exists 1 on a missing field", "{}", R"({"f": {"$exists": 1}})", Match},
      {"null equals null", R"({"f": null})", R"({"f": null})", Match},
      {"null equals missing", "{}", R"({"f": null})", Match},
      {"$ne null with a value", R"({"f": 0})", R"({"f": {"$ne": null}})", Match},
      {"$ne null on missing", "{}", R"({"f": {"$ne": null}})", NoMatch},
      {"a number is not the array holding it", R"({"f": [5]})", R"({"f": 5})", NoMatch},
      {"whole array equality", R"({"f": [5, {"b": 1, "a": 2}]})", R"({"f": [5, {"a": 2, "b": 1}]})", Match},
      {"array elements are not addressed", R"({"f": [5]})", R"({"f.0": 5})", NoMatch},
      {"dotted path into objects", R"({"a": {"b": {"c": "x"}}})", R"({"a.b.c": "x"})", Match},
      {"1 equals 1.0", R"({"f": 1.0})", R"({"f": 1})", Match},
      {"$gt with a string value fails", R"({"f": "6"})", R"({"f": {"$gt": 5}})", NoMatch},
      {"$gt on missing fails", "{}", R"({"f": {"$gt": 5}})", NoMatch},
      {"$gt strings byte-wise", R"({"f": "b"})", R"({"f": {"$gt": "a"}})", Match},
      {"range both sides", R"({"f": 5})", R"({"f": {"$gte": 5, "$lt": 6}})", Match},
      {"range fails one side", R"({"f": 6})", R"({"f": {"$gte": 5, "$lt": 6}})", NoMatch},
      {"$lte equal", R"({"f": 5})", R"({"f": {"$lte": 5}})", Match},
      {"$in", R"({"f": "b"})", R"({"f": {"$in": ["a", "b"]}})", Match},
      {"$in null matches missing", "{}", R"({"f": {"$in": [null]}})", Match},
      {"$nin", R"({"f": "b"})", R"({"f": {"$nin": ["a", "b"]}})", NoMatch},
      {"$in not a list", R"({"f": 5})", R"({"f": {"$in": 5}})", Unsupported},
      {"$nin not a list", R"({"f": 5})", R"({"f": {"$nin": {}}})", Unsupported},
      {"$regex", R"({"f": "x"})", R"({"f": {"$regex": "x"}})", Unsupported},
      {"$not", R"({"f": 1})", R"({"$not": []})", Unsupported},
      {"$text", R"({"f": 1})", R"({"$text": "x"})", Unsupported},
      {"$and not a list", R"({"f": 1})", R"({"$and": "x"})", Unsupported},
      {"$or element not an object", R"({"f": 1})", R"({"$or": [{"f": 1}, 2]})", Unsupported},
      {"plain name in an operator object", R"({"f": 5})", R"({"f": {"$gt": 1, "g": 2}})", Unsupported},
      {"empty object is a value", R"({"f": {}})", R"({"f": {}})", Match},
      {"empty object against a value", R"({"f": 1})", R"({"f": {}})", NoMatch},
      {"object value in any member order", R"({"f": {"b": 2, "a": 1}})", R"({"f": {"a": 1, "b": 2}})", Match},
      {"$type int accepts 1.5", R"({"f": 1.5})", R"({"f": {"$type": "int"}})", Match},
      {"$type 19 accepts nothing", R"({"f": 1})", R"({"f": {"$type": 19}})", NoMatch},
      {"$type list: string", R"({"f": "s"})", R"({"f": {"$type": ["string", 10]}})", Match},
      {"$type list: null", R"({"f": null})", R"({"f": {"$type": ["string", 10]}})", Match},
      {"$type list: missing", "{}", R"({"f": {"$type": ["string", 10]}})", Match},
      {"$type list: number", R"({"f": 2})", R"({"f": {"$type": ["string", 10]}})", NoMatch},
      {"$type codes", R"({"f": true, "g": [1], "h": {}})", R"({"f": {"$type": 8}, "g": {"$type": 4}, "h": {"$type": 3}})",
       Match},
      {"$type unknown name", R"({"f": 1})", R"({"f": {"$type": "decimal128"}})", NoMatch},
      {"$or empty never matches", R"({"f": 1})", R"({"$or": []})", NoMatch},
      {"$and empty always matches", R"({"f": 1})", R"({"$and": []})", Match},
      {"$or one of", R"({"f": 2})", R"({"$or": [{"f": 1}, {"f": 2}]})", Match},
      {"$or none of", R"({"f": 3})", R"({"$or": [{"f": 1}, {"f": 2}]})", NoMatch},
      {"$and all of", R"({"f": 1, "g": 2})", R"({"$and": [{"f": 1}, {"g": {"$gt": 1}}]})", Match},
      // Every element is evaluated: an unsupported one wins over a failing one.
      {"$and unsupported beats not matched", R"({"f": 2})", R"({"$and": [{"f": 1}, {"g": {"$regex": "x"}}]})",
       Unsupported},
      {"$or unsupported beats matched", R"({"f": 1})", R"({"$or": [{"f": 1}, {"$where": "x"}]})", Unsupported},
      {"failing condition beside $and", R"({"f": 1, "g": 1})", R"({"$and": [{"f": 1}], "g": 2})", NoMatch},
  };
  for (const auto& c : cases) {
    dq::PartialMatch got = dq::matchPartial(J(c.doc), J(c.filter));
    switch (c.want) {
      case Match: EXPECT_EQ(got, (dq::PartialMatch{true, true})) << c.name; break;
      case NoMatch: EXPECT_EQ(got, (dq::PartialMatch{false, true})) << c.name; break;
      case Unsupported: EXPECT_FALSE(got.supported) << c.name; break;
    }
  }
}

TEST(MatchPartial, DeepFiltersAreUnsupported) {
  std::string deep;
  for (int i = 0; i < 499; ++i) deep += R"({"$and":[)";
  deep += "{}";
  for (int i = 0; i < 499; ++i) deep += "]}";
  EXPECT_FALSE(dq::matchPartial(J("{}"), J(deep)).supported);
}

TEST(FieldValue, Paths) {
  const Value doc = J(R"({"a": {"b": 1, "n": null, "l": [{"c": 2}]}, "x.y": 3})");
  ASSERT_NE(dq::fieldValue(doc, "a.b"), nullptr);
  EXPECT_EQ(*dq::fieldValue(doc, "a.b"), 1);
  EXPECT_EQ(dq::fieldValue(doc, "a.n"), nullptr);
  EXPECT_EQ(dq::fieldValue(doc, "a.l.0.c"), nullptr);
  EXPECT_EQ(dq::fieldValue(doc, "a.b.c"), nullptr);
  EXPECT_EQ(dq::fieldValue(doc, "x.y"), nullptr);  // a dot always splits the path
  ASSERT_NE(dq::fieldValue(doc, "a.l"), nullptr);
  EXPECT_TRUE(dq::fieldValue(doc, "a.l")->is_array());
}
