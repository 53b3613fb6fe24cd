// The update operators on decoded documents: the operator table, the order
// operators run in, paths through objects and arrays, the failures, and the
// upsert document.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <regex>
#include <set>

#include "engine/docquery/docquery.h"
#include "engine/json/json.h"

namespace dq = quorl::docquery;
using quorl::json::Value;

namespace {

// Runs updates written as JSON text through ApplyUpdate and BuildUpsertDoc and compares the result
// with a wanted text, or the failure with an exact message; CheckUpdate and deepEqualJSON get
// tables of their own rows. Texts enter through J and results leave through W, and Canon chains
// the two so that a wanted text takes the same route as a result. Text that does not parse is
// reported by J as a test failure, and the test goes on with a default Value, so one typo in a row
// can bring a second failure further on. The tests share no mutable state and can run in any
// order.
Value J(std::string_view text) {
  auto v = quorl::json::Parse(text);
  EXPECT_TRUE(v) << text;
  if (!v) return Value();
  return std::move(*v);
}

// Uses EXPECT and not ASSERT because ASSERT returns without a value, which does not compile in a
// function that returns one. When writing fails the test is marked failed and the caller gets an
// empty text, so its comparison still runs.
std::string W(const Value& v) {
  auto t = quorl::json::Write(v);
  EXPECT_TRUE(t);
  return t ? *t : std::string();
}

// The canonical text of a JSON text, so expectations may be written with
// integers and in any member order.
std::string Canon(std::string_view text) { return W(J(text)); }

// Walks the value depth first and stops at the first integer found at any depth. For example
// {"a":[1.0,"x"]} passes when the 1.0 is held as a double, and the same shape holding an integer
// fails.
bool allDoubles(const Value& v) {
  if (v.is_number_integer()) return false;
  if (v.is_structured())
    for (const auto& e : v)
      if (!allDoubles(e)) return false;
  // Doubles, texts, booleans and null end here, and so does an object or array whose elements all
  // passed. An empty one passes too, because its loop has nothing to reject.
  return true;
}

// One row of the operator table. A row wants either a result, given in want, or a failure, given
// as a null want together with err. RunCases picks its branch by want alone.
struct Case {
  const char* name;
  const char* doc;
  const char* update;
  const char* want;  // the result's JSON text; nullptr when an error is wanted
  // The complete message, compared for equality and not as a fragment. It has to be given whenever
  // want is null, because RunCases compares it without looking; rows that succeed leave it out and
  // get the default.
  const char* err = nullptr;
};

// Runs each row as one update of a freshly parsed document, so no row sees the effect of an
// earlier one. The ASSERT checks return from this function, so a row that fails one of them also
// ends the rows after it, while a failed EXPECT lets the table continue.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Adds the row's name to failures reported until the end of this loop pass; without it they
    // would point only at the shared lines below.
    SCOPED_TRACE(c.name);
    Value doc = J(c.doc);
    // Has to be taken before ApplyUpdate runs, as it is the only record of what the document held.
    std::string before = W(doc);
    auto got = dq::ApplyUpdate(doc, J(c.update));
    // Checked before the branch on want, so that rows with a refused update also prove that the
    // document stayed as it was, including an update whose first operator could have worked and
    // whose second fails.
    EXPECT_EQ(W(doc), before) << "the input document changed";
    if (c.want == nullptr) {
      // The message writes out the unexpected result. The stream after ASSERT_FALSE is evaluated
      // only when the check fails, so got is dereferenced only when it holds a value.
      ASSERT_FALSE(got) << W(*got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(W(*got), Canon(c.want));
    // The line above compares written text only, so the kind of number stored in the result is
    // checked here, down through nested objects and arrays.
    EXPECT_TRUE(allDoubles(*got)) << W(*got);
  }
}

}  // namespace

// The rows for $push fix the order of its modifiers: insert, then slice. With $each [3,4],
// $position 1 and $slice -2, the array [1,2] becomes [1,3,4,2] and then its last two, [4,2].
// Numbers compare with numbers by value, but a number and a text compare as texts: $max of 9 with
// "10" keeps 9, since "10" sorts before "9". For the same reason $pull with $gte 3 removes "abc"
// and leaves "10".
TEST(ApplyUpdate, Operators) {
  // One name beginning with "$" puts the whole update in operator mode, so a plain name beside it
  // is refused as an operator. Operators run in a fixed order with $set after $inc and $rename: a
  // goes from 1 to 6 by $inc and then to 10 by $set. Within one operator, "a" sorts before "a.b",
  // so $set writes a as 5 first, and a.b then replaces that scalar with {"b":1}. A missing member
  // counts as null for a $pull by field, which is why {"a":null} also removes 1 and {"b":1}.
  RunCases({
      // replacement
      {"the empty update is refused", R"({"_id":"a","x":1})", "{}", nullptr,
       "update is empty: give operators such as $set, or a whole replacement document"},
      {"replacement keeps the stored id", R"({"_id":"a","x":1})", R"({"_id":"b","y":2})", R"({"_id":"a","y":2})"},
      {"replacement of a document without id", R"({"x":1})", R"({"y":2})", R"({"_id":null,"y":2})"},
      // $set and paths
      {"$set creates nested objects", R"({"_id":1})", R"({"$set":{"a.b.c":1}})", R"({"_id":1,"a":{"b":{"c":1}}})"},
      {"$set replaces a scalar on the path", R"({"_id":1,"a":5})", R"({"$set":{"a.b":1}})", R"({"_id":1,"a":{"b":1}})"},
      {"$set replaces null on the path", R"({"_id":1,"a":null})", R"({"$set":{"a.b":1}})", R"({"_id":1,"a":{"b":1}})"},
      {"$set past an array's end writes nothing", R"({"_id":1,"tags":[1,2,3]})", R"({"$set":{"tags.5":9}})",
       R"({"_id":1,"tags":[1,2,3]})"},
      {"$set of an element", R"({"_id":1,"tags":[1,2,3]})", R"({"$set":{"tags.1":9}})", R"({"_id":1,"tags":[1,9,3]})"},
      {"index with sign and leading zeros", R"({"_id":1,"t":[1,2,3]})", R"({"$set":{"t.+002":9,"t.-0":8}})",
       R"({"_id":1,"t":[8,2,9]})"},
      {"negative index addresses nothing", R"({"_id":1,"t":[1,2]})", R"({"$set":{"t.-1":9}})", R"({"_id":1,"t":[1,2]})"},
      {"digit part creates an empty array", R"({"_id":1})", R"({"$set":{"list.0.x":1}})", R"({"_id":1,"list":[]})"},
      {"$set through an element into an object", R"({"_id":1,"l":[{"a":1},5]})",
       R"({"$set":{"l.0.b":2,"l.1.c":3}})", R"({"_id":1,"l":[{"a":1,"b":2},{"c":3}]})"},
      {"$set copies the operand", R"({"_id":1})", R"({"$set":{"o":{"k":[1,{"z":true}]}}})",
       R"({"_id":1,"o":{"k":[1,{"z":true}]}})"},
      {"$set of _id to another value is refused", R"({"_id":"a"})", R"({"$set":{"_id":"b","x":1}})", nullptr,
       "$set of _id: a document's _id never changes"},
      {"operator mode without an id gives a null id", R"({"x":1})", R"({"$set":{"y":2}})",
       R"({"_id":null,"x":1,"y":2})"},
      // $unset
      {"$unset of an element nulls it", R"({"_id":1,"arr":[1,2,3]})", R"({"$unset":{"arr.1":""}})",
       R"({"_id":1,"arr":[1,null,3]})"},
      {"$unset of a missing path", R"({"_id":1,"a":{"b":1}})", R"({"$unset":{"x.y":1,"a.c":1,"a.b.c":1}})",
       R"({"_id":1,"a":{"b":1}})"},
      {"$unset of a member", R"({"_id":1,"a":{"b":1,"c":2}})", R"({"$unset":{"a.b":true}})", R"({"_id":1,"a":{"c":2}})"},
      // $inc and $mul
      {"$inc of a missing field", R"({"_id":1})", R"({"$inc":{"n":5}})", R"({"_id":1,"n":5})"},
      {"$inc adds", R"({"_id":1,"n":1.5})", R"({"$inc":{"n":2}})", R"({"_id":1,"n":3.5})"},
      {"$inc of null counts 0", R"({"_id":1,"n":null})", R"({"$inc":{"n":-2}})", R"({"_id":1,"n":-2})"},
      {"$inc with a string operand is refused", R"({"_id":1})", R"({"$inc":{"n":"7"}})", nullptr, "$inc of n needs a number"},
      {"$mul of a missing field writes 0", R"({"_id":1})", R"({"$mul":{"n":3}})", R"({"_id":1,"n":0})"},
      {"$mul multiplies", R"({"_id":1,"n":4})", R"({"$mul":{"n":2.5}})", R"({"_id":1,"n":10})"},
      {"$inc of a string field", R"({"_id":1,"n":"abc"})", R"({"$inc":{"n":1}})", nullptr,
       R"(cannot apply $inc to non-numeric value "abc")"},
      {"$mul of an object field", R"({"_id":1,"n":{"a":"<"}})", R"({"$mul":{"n":1}})", nullptr,
       R"(cannot apply $mul to non-numeric value {"a":"\u003c"})"},
      {"$mul overflowing", R"({"_id":1,"n":1e308})", R"({"$mul":{"n":10}})", nullptr,
       "$mul of n gives +Inf, which is not a finite number"},
      // $min and $max
      {"$min on a missing field", R"({"_id":1})", R"({"$min":{"n":3}})", R"({"_id":1,"n":3})"},
      {"$min on null", R"({"_id":1,"n":null})", R"({"$min":{"n":"x"}})", R"({"_id":1,"n":"x"})"},
      {"$min lowers", R"({"_id":1,"n":5})", R"({"$min":{"n":3}})", R"({"_id":1,"n":3})"},
      {"$min keeps a lower value", R"({"_id":1,"n":2})", R"({"$min":{"n":3}})", R"({"_id":1,"n":2})"},
      {"$max raises", R"({"_id":1,"n":5})", R"({"$max":{"n":9}})", R"({"_id":1,"n":9})"},
      {"$max compares a string by text", R"({"_id":1,"n":9})", R"({"$max":{"n":"10"}})", R"({"_id":1,"n":9})"},
      {"$max by text wins", R"({"_id":1,"n":10})", R"({"$max":{"n":"9"}})", R"({"_id":1,"n":"9"})"},
      // $rename
      {"$rename moves", R"({"_id":1,"a":{"b":1}})", R"({"$rename":{"a.b":"c.d"}})", R"({"_id":1,"a":{},"c":{"d":1}})"},
      {"$rename of a missing field", R"({"_id":1,"x":1})", R"({"$rename":{"a":"b"}})", R"({"_id":1,"x":1})"},
      {"$rename of a null field", R"({"_id":1,"a":null})", R"({"$rename":{"a":"b"}})", R"({"_id":1,"a":null})"},
      {"$rename of _id is refused", R"({"_id":"k"})", R"({"$rename":{"_id":"x"}})", nullptr,
       "$rename of _id: a document's _id is never renamed or removed"},
      {"$rename to a non-string is refused", R"({"_id":1,"a":1})", R"({"$rename":{"a":5}})", nullptr,
       "$rename of a needs a string for the new path"},
      {"$rename to null is refused even without a value", R"({"_id":1})", R"({"$rename":{"a":null}})", nullptr,
       "$rename of a needs a string for the new path"},
      // $push
      {"$push onto a missing field", R"({"_id":1})", R"({"$push":{"l":1}})", R"({"_id":1,"l":[1]})"},
      {"$push appends one element", R"({"_id":1,"l":[1]})", R"({"$push":{"l":[2,3]}})", R"({"_id":1,"l":[1,[2,3]]})"},
      {"$push $each $position $slice", R"({"_id":1,"l":[1,2]})",
       R"({"$push":{"l":{"$each":[3,4],"$position":1,"$slice":-2}}})", R"({"_id":1,"l":[4,2]})"},
      {"$push $position past the end appends", R"({"_id":1,"l":[1,2]})",
       R"({"$push":{"l":{"$each":[3],"$position":99}}})", R"({"_id":1,"l":[1,2,3]})"},
      {"$push $position 0 prepends", R"({"_id":1,"l":[1,2]})", R"({"$push":{"l":{"$each":[3,4],"$position":0}}})",
       R"({"_id":1,"l":[3,4,1,2]})"},
      {"$push fractional $position is refused, not read as the end", R"({"_id":1,"l":[1,2]})",
       R"({"$push":{"l":{"$each":[3],"$position":0.5}}})", nullptr, "$push of l: $position needs a whole number"},
      {"$push negative $position counts from the end", R"({"_id":1,"l":[1,2,3]})",
       R"({"$push":{"l":{"$each":[9],"$position":-1}}})", R"({"_id":1,"l":[1,2,9,3]})"},
      {"$push negative $position before the start prepends", R"({"_id":1,"l":[1,2]})",
       R"({"$push":{"l":{"$each":[9],"$position":-7}}})", R"({"_id":1,"l":[9,1,2]})"},
      {"$push $slice 0 empties", R"({"_id":1,"l":[1,2]})", R"({"$push":{"l":{"$each":[3],"$slice":0}}})",
       R"({"_id":1,"l":[]})"},
      {"$push $slice keeps the first", R"({"_id":1,"l":[1,2]})", R"({"$push":{"l":{"$each":[3],"$slice":2}}})",
       R"({"_id":1,"l":[1,2]})"},
      {"$push $slice beyond the length", R"({"_id":1,"l":[1]})", R"({"$push":{"l":{"$each":[2],"$slice":-5}}})",
       R"({"_id":1,"l":[1,2]})"},
      {"$push $slice not a number", R"({"_id":1,"l":[1]})", R"({"$push":{"l":{"$each":[2],"$slice":"x"}}})", nullptr,
       "$push of l: $slice needs a whole number"},
      {"$push $sort -1 descends", R"({"_id":1,"l":[3,1]})", R"({"$push":{"l":{"$each":[2,5],"$sort":-1}}})",
       R"({"_id":1,"l":[5,3,2,1]})"},
      {"$push $sort 0 is no direction", R"({"_id":1,"l":[3,1]})", R"({"$push":{"l":{"$each":[2],"$sort":0}}})",
       nullptr, "$push of l: $sort needs 1, -1 or {field: 1 or -1}"},
      {"$push $sort mixes numbers and texts", R"({"_id":1,"l":["b",2,"a",null,true]})",
       R"({"$push":{"l":{"$each":[],"$sort":1}}})", R"({"_id":1,"l":[2,"a","b",null,true]})"},
      {"$push $sort null is refused, not ignored", R"({"_id":1,"l":[3,1]})",
       R"({"$push":{"l":{"$each":[2],"$sort":null}}})", nullptr, "$push of l: $sort needs 1, -1 or {field: 1 or -1}"},
      {"$push $sort by a member, missing as null", R"({"_id":1,"l":[{"k":2},{"j":1},{"k":1},7]})",
       R"({"$push":{"l":{"$each":[{"k":"m"}],"$sort":{"k":1}}}})",
       R"({"_id":1,"l":[{"k":1},{"k":2},{"k":"m"},{"j":1},7]})"},
      {"$push $sort by a member descending is stable", R"({"_id":1,"l":[{"k":1,"i":1},{"k":2},{"k":1,"i":2}]})",
       R"({"$push":{"l":{"$each":[],"$sort":{"k":-1}}}})", R"({"_id":1,"l":[{"k":2},{"k":1,"i":1},{"k":1,"i":2}]})"},
      {"$push $sort {} is refused, not ignored", R"({"_id":1,"l":[3,1]})", R"({"$push":{"l":{"$each":[],"$sort":{}}}})",
       nullptr, "$push of l: $sort needs 1, -1 or {field: 1 or -1}"},
      {"$push $sort by two members is refused: one is read", R"({"_id":1,"l":[{"a":2,"b":1},{"a":1,"b":2}]})",
       R"({"$push":{"l":{"$each":[],"$sort":{"b":1,"a":1}}}})", nullptr, "$push of l: $sort needs 1, -1 or {field: 1 or -1}"},
      {"$push modifiers without $each are refused", R"({"_id":1,"l":[]})",
       R"({"$push":{"l":{"$position":0,"$slice":1}}})", nullptr, "$push of l: modifiers need $each beside them"},
      {"$push onto a text", R"({"_id":1,"l":"x"})", R"({"$push":{"l":1}})", nullptr, "cannot $push to non-array field l"},
      {"$push $each not an array", R"({"_id":1})", R"({"$push":{"l":{"$each":5}}})", nullptr, "$each requires an array"},
      // $addToSet
      {"$addToSet $each adds each once", R"({"_id":1,"s":[2]})", R"({"$addToSet":{"s":{"$each":[1,1,2]}}})",
       R"({"_id":1,"s":[2,1]})"},
      {"$addToSet compares canonically", R"({"_id":1,"s":[{"a":1,"b":2}]})",
       R"({"$addToSet":{"s":{"b":2.0,"a":1}}})", R"({"_id":1,"s":[{"a":1,"b":2}]})"},
      {"$addToSet $each not an array is refused", R"({"_id":1,"s":[]})", R"({"$addToSet":{"s":{"$each":5}}})",
       nullptr, "$each requires an array"},
      {"$addToSet onto a missing field", R"({"_id":1})", R"({"$addToSet":{"s":3}})", R"({"_id":1,"s":[3]})"},
      {"$addToSet writes even when nothing is added", R"({"_id":1,"s":null})",
       R"({"$addToSet":{"s":{"$each":[]}}})", R"({"_id":1,"s":[]})"},
      {"$addToSet onto a number", R"({"_id":1,"s":3})", R"({"$addToSet":{"s":3}})", nullptr,
       "cannot $addToSet on non-array field s"},
      // $pop
      {"$pop -1 removes the first", R"({"_id":1,"l":[1,2,3]})", R"({"$pop":{"l":-1}})", R"({"_id":1,"l":[2,3]})"},
      {"$pop 1 removes the last", R"({"_id":1,"l":[1,2,3]})", R"({"$pop":{"l":1}})", R"({"_id":1,"l":[1,2]})"},
      {"$pop 0 is refused", R"({"_id":1,"l":[1,2,3]})", R"({"$pop":{"l":0}})", nullptr,
       "$pop of l needs 1 (the last element) or -1 (the first)"},
      {"$pop a text is refused", R"({"_id":1,"l":[1,2]})", R"({"$pop":{"l":"-1"}})", nullptr,
       "$pop of l needs 1 (the last element) or -1 (the first)"},
      {"$pop of an empty array", R"({"_id":1,"l":[]})", R"({"$pop":{"l":1}})", R"({"_id":1,"l":[]})"},
      {"$pop of a missing field", R"({"_id":1})", R"({"$pop":{"l":1}})", R"({"_id":1})"},
      {"$pop of a scalar", R"({"_id":1,"l":4})", R"({"$pop":{"l":1}})", R"({"_id":1,"l":4})"},
      // $pull
      {"$pull {} empties", R"({"_id":1,"l":[1,"a",null,{}]})", R"({"$pull":{"l":{}}})", R"({"_id":1,"l":[]})"},
      {"$pull $gte by number and text", R"({"_id":1,"l":[1,3,5,"abc","10",true,null,2]})",
       R"({"$pull":{"l":{"$gte":3}}})", R"({"_id":1,"l":[1,"10",2]})"},
      {"$pull an unknown operator is refused", R"({"_id":1,"l":["a","b"]})", R"({"$pull":{"l":{"$regex":"a"}}})",
       nullptr, R"($pull of l: unsupported operator "$regex")"},
      {"$pull a value", R"({"_id":1,"l":[1,2,1.0,[1]]})", R"({"$pull":{"l":1}})", R"({"_id":1,"l":[2,[1]]})"},
      {"$pull an array value", R"({"_id":1,"l":[1,[1,2],[2,1]]})", R"({"$pull":{"l":[1,2]}})",
       R"({"_id":1,"l":[1,[2,1]]})"},
      {"$pull $in and $nin", R"({"_id":1,"l":[1,2,3],"m":[1,2,3]})",
       R"({"$pull":{"l":{"$in":[1,3]},"m":{"$nin":[1,3]}}})", R"({"_id":1,"l":[2],"m":[1,3]})"},
      {"$pull $in not a list is refused", R"({"_id":1,"l":[1]})", R"({"$pull":{"l":{"$in":1}}})", nullptr,
       "$pull of l: $in needs an array"},
      {"$pull $nin not a list is refused", R"({"_id":1,"l":[1]})", R"({"$pull":{"l":{"$nin":1}}})", nullptr,
       "$pull of l: $nin needs an array"},
      {"$pull $eq $ne", R"({"_id":1,"l":[1,2],"m":[1,2]})", R"({"$pull":{"l":{"$eq":1},"m":{"$ne":1}}})",
       R"({"_id":1,"l":[2],"m":[1]})"},
      {"$pull a range", R"({"_id":1,"l":[1,2,3,4]})", R"({"$pull":{"l":{"$gt":1,"$lt":4}}})",
       R"({"_id":1,"l":[1,4]})"},
      {"$pull by fields of objects", R"({"_id":1,"l":[{"a":1,"b":2},{"a":2},{"a":1},3]})",
       R"({"$pull":{"l":{"a":1,"b":{"$gte":2}}}})", R"({"_id":1,"l":[{"a":2},3]})"},
      // No value orders as the text "null", which sorts after "m".
      {"$pull a range on a missing member", R"({"_id":1,"l":[{"a":1},{"b":1}]})",
       R"({"$pull":{"l":{"a":{"$gte":"m"}}}})", R"({"_id":1,"l":[{"a":1}]})"},
      {"$pull a field condition on scalars", R"({"_id":1,"l":[1,{"a":null},{"b":1}]})",
       R"({"$pull":{"l":{"a":null}}})", R"({"_id":1,"l":[]})"},
      {"$pull mixed names are refused", R"({"_id":1,"l":[{"a":1}]})", R"({"$pull":{"l":{"$gt":0,"a":1}}})", nullptr,
       "$pull of l: a condition mixes operators and field names"},
      {"$pull writes when nothing is removed", R"({"_id":1,"l":[1]})", R"({"$pull":{"l":5}})", R"({"_id":1,"l":[1]})"},
      {"$pull of a non-array", R"({"_id":1,"l":"ab"})", R"({"$pull":{"l":"ab"}})", R"({"_id":1,"l":"ab"})"},
      // order and conflicts
      {"$set wins over $inc", R"({"_id":1,"a":1})", R"({"$set":{"a":10},"$inc":{"a":5}})", R"({"_id":1,"a":10})"},
      {"$set wins over $rename", R"({"_id":1,"a":1,"b":2})", R"({"$set":{"b":7},"$rename":{"a":"b"}})",
       R"({"_id":1,"b":7})"},
      {"paths of one operator run in byte order", R"({"_id":1})", R"({"$set":{"a.b":1,"a":5}})",
       R"({"_id":1,"a":{"b":1}})"},
      {"$setOnInsert does nothing on an update", R"({"_id":1})", R"({"$setOnInsert":{"a":1}})", R"({"_id":1})"},
      // failures
      {"operator argument not an object", R"({"_id":1})", R"({"$set":5})", nullptr, "$set requires an object argument"},
      {"unknown operator", R"({"_id":1})", R"({"$foo":{}})", nullptr, "unsupported update operator $foo"},
      {"plain name in operator mode", R"({"_id":1})", R"({"$set":{"a":1},"b":{}})", nullptr,
       "unsupported update operator b"},
      {"plain value in operator mode", R"({"_id":1})", R"({"$set":{"a":1},"b":1})", nullptr,
       "b requires an object argument"},
      {"a later failure leaves nothing applied", R"({"_id":1,"s":[],"t":"x"})",
       R"({"$addToSet":{"s":1},"$inc":{"t":1}})", nullptr, R"(cannot apply $inc to non-numeric value "x")"},
      {"update not an object", R"({"_id":1})", "[1]", nullptr, "update must be an object, not [1]"},
  });
}

// Sorting, inserting and popping rearrange an array, and a nested $set writes inside an object, so
// a result that shared either with its input would show up in the document or the update. Both are
// kept as named values here to be looked at after the call.
TEST(ApplyUpdate, NeverChangesTheInputArrays) {
  Value doc = J(R"({"_id":1,"l":[3,1,2],"o":{"n":1}})");
  // The expected array depends on $pop running before $push, whatever the order in this text:
  // [3,1,2] loses its last element and becomes [3,1], then 0 is added and the sort gives [0,1,3].
  // The other order would leave [0,1,2].
  Value update = J(R"({"$push":{"l":{"$each":[0],"$sort":1}},"$set":{"o.n":2},"$pop":{"l":1}})");
  // A copy made before the call, for the comparison at the end of the test.
  Value updateBefore = update;
  auto got = dq::ApplyUpdate(doc, update);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(W(*got), Canon(R"({"_id":1,"l":[0,1,3],"o":{"n":2}})"));
  EXPECT_EQ(W(doc), Canon(R"({"_id":1,"l":[3,1,2],"o":{"n":1}})"));
  EXPECT_EQ(update, updateBefore);
}

// Uses nesting far above the limit of 100: 200 arrays inside the operand object inside the update
// object, 202 levels in all.
TEST(ApplyUpdate, DeepUpdatesAreRefused) {
  std::string deep = R"({"$set":{"a":)";
  // The two loops must run equally often, or the text is not balanced JSON and J reports it before
  // the depth check is reached.
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  deep += "}}";
  auto got = dq::ApplyUpdate(J(R"({"_id":1})"), J(deep));
  ASSERT_FALSE(got);
  // The exact message shows that the depth was the reason. J has to accept this nesting for that,
  // since a parse failure would hand ApplyUpdate a default Value and some other outcome.
  EXPECT_EQ(got.error().Message(), "update nests deeper than 100 levels");
}

// numOrder mixes numeric and text order, which is not transitive; sorting
// such values must neither run off the array nor lose an element.
TEST(ApplyUpdate, SortOfInconsistentlyOrderedValuesKeepsEveryElement) {
  // The mix can form a cycle: 9 is below 10 as a number, 10 is below "5" as text, and "5" is below
  // 9 as text. Handing such an order to std::sort is undefined behaviour, so a change of the
  // sorting method has to keep this test in mind.
  Value l = Value::array();
  for (int i = 0; i < 300; ++i) {
    // Every third element is a text of digits and the rest are integers, giving 100 texts and 200
    // numbers. The numbers lie between 0 and 96, so some of them must repeat.
    if (i % 3 == 0) l.push_back(std::to_string(i * 7 % 101));
    else l.push_back(i * 13 % 97);
  }
  Value doc = Value::object();
  doc["_id"] = "s";
  doc["l"] = l;
  // Both directions are run on the same document, which ApplyUpdate leaves unchanged, so the
  // second pass starts from the same unsorted array.
  for (int dir : {1, -1}) {
    // The braces build {"$push":{"l":{"$each":[],"$sort":dir}}}. The empty $each adds nothing but
    // has to be there, as modifiers without it are refused; what remains is a plain sort of the
    // stored array.
    auto got = dq::ApplyUpdate(doc, Value{{"$push", {{"l", {{"$each", Value::array()}, {"$sort", dir}}}}}});
    ASSERT_TRUE(got) << got.error().Message();
    const Value& out = (*got)["l"];
    ASSERT_EQ(out.size(), l.size());
    // Multisets and not sets, because the array holds duplicates and a lost copy of a repeated
    // number has to be noticed. The written form keeps the text "4" apart from the number 4 by its
    // quotes.
    std::multiset<std::string> a, b;
    for (const auto& e : l) a.insert(W(e));
    for (const auto& e : out) b.insert(W(e));
    // Compares the contents without their order, since no single order is right for these values.
    // It also catches what the size check cannot, one element lost while another was doubled.
    EXPECT_EQ(a, b);
  }
}

// An update that cannot be applied as written is refused before it touches
// any document; each of these used to store something nobody asked for.
TEST(ApplyUpdate, MalformedRefused) {
  // Unlike Case, a row has no document and no wanted result: all rows run against the one document
  // below, and all of them must fail with err.
  struct Row {
    const char* update;
    const char* err;
  };
  // Most rows carry one mistake each, so the message names it without depending on which check
  // runs first. Paths are split at the dots, so "x..y" has an empty middle part, and for $rename
  // the new path is checked as well as the old one. The rows without a "$" name at the top are
  // replacements, and their messages speak of a replacement and not of an operator.
  const Row rows[] = {
      {"{}", "update is empty: give operators such as $set, or a whole replacement document"},
      {R"({"$addToSet":{"t":{"$each":{}}}})", "$each requires an array"},
      {R"({"$addToSet":{"t":{"$each":[1],"$slice":1}}})", R"($addToSet of t: unknown modifier "$slice")"},
      {R"({"$push":{"t":{"$each":[1],"$foo":1}}})", R"($push of t: unknown modifier "$foo")"},
      {R"({"$push":{"t":{"$slice":1}}})", "$push of t: modifiers need $each beside them"},
      {R"({"$push":{"t":{"$each":[1],"$slice":"x"}}})", "$push of t: $slice needs a whole number"},
      {R"({"$set":{"":1}})", R"($set: path "" needs a name in every part)"},
      {R"({"$set":{"x..y":1}})", R"($set: path "x..y" needs a name in every part)"},
      {R"({"$set":{"$a":1}})", R"($set: path "$a" has a part beginning with "$", which no field may)"},
      {R"({"$inc":{"a.$b":1}})", R"($inc: path "a.$b" has a part beginning with "$", which no field may)"},
      {R"({"$rename":{"_id":"z"}})", "$rename of _id: a document's _id is never renamed or removed"},
      {R"({"$rename":{"a":"_id"}})", "$rename of a: a document's _id is never renamed or removed"},
      {R"({"$rename":{"a":"b..c"}})", R"($rename: path "b..c" needs a name in every part)"},
      {R"({"$rename":{"a":"a"}})", "$rename of a needs a new path"},
      {R"({"$unset":{"_id":""}})", "$unset of _id: a document's _id is never renamed or removed"},
      {R"({"$set":{"_id":"other"}})", "$set of _id: a document's _id never changes"},
      {R"({"$inc":{"_id":1}})", "$inc of _id: a document's _id never changes"},
      {R"({"$pop":{"t":2}})", "$pop of t needs 1 (the last element) or -1 (the first)"},
      {R"({"$pull":{"t":{"$foo":1}}})", R"($pull of t: unsupported operator "$foo")"},
      {R"({"$pull":{"t":{"$gt":1,"v":2}}})", "$pull of t: a condition mixes operators and field names"},
      {R"({"$pull":{"t":{"v":{"$regex":"x"}}}})", R"($pull of t: unsupported operator "$regex")"},
      {R"({"$pull":{"t":{"$in":5}}})", "$pull of t: $in needs an array"},
      {R"({"$mul":{"n":null}})", "$mul of n needs a number"},
      {R"({"$currentDate":{"d":"now"}})", R"($currentDate of d needs true or {"$type": "date" or "timestamp"})"},
      // What a filter refuses, an update refuses too: {"$gt": {}} has no
      // order and emptied the array.
      {R"({"$pull":{"t":{"$gt":{}}}})", "$pull of t: $gt needs a number or a text"},
      {R"({"$pull":{"t":{"$lte":null}}})", "$pull of t: $lte needs a number or a text"},
      {R"({"$pull":{"t":{"v":{"$lt":[1]}}}})", "$pull of t: $lt needs a number or a text"},
      // A modifier of the wrong kind was dropped in silence.
      {R"({"$push":{"t":{"$each":[1],"$position":"0"}}})", "$push of t: $position needs a whole number"},
      {R"({"$push":{"t":{"$each":[1],"$position":1.5}}})", "$push of t: $position needs a whole number"},
      {R"({"$push":{"t":{"$each":[1],"$sort":"asc"}}})", "$push of t: $sort needs 1, -1 or {field: 1 or -1}"},
      {R"({"$push":{"t":{"$each":[1],"$sort":2}}})", "$push of t: $sort needs 1, -1 or {field: 1 or -1}"},
      {R"({"$push":{"t":{"$each":[1],"$sort":{"a":1,"b":-1}}}})", "$push of t: $sort needs 1, -1 or {field: 1 or -1}"},
      {R"({"$push":{"t":{"$each":[1],"$sort":{"a":"up"}}}})", "$push of t: $sort needs 1, -1 or {field: 1 or -1}"},
      // A "$" name stored as data would be read back as an operator.
      {R"({"$set":{"y":{"$inc":1}}})", R"($set of y: field name "$inc" begins with "$", which no stored field may)"},
      {R"({"$set":{"y":[{"a":{"$b":1}}]}})", R"($set of y: field name "$b" begins with "$", which no stored field may)"},
      {R"({"$setOnInsert":{"y":{"$x":1}}})",
       R"($setOnInsert of y: field name "$x" begins with "$", which no stored field may)"},
      {R"({"$max":{"y":{"$x":1}}})", R"($max of y: field name "$x" begins with "$", which no stored field may)"},
      {R"({"$push":{"t":{"$each":[{"$x":1}]}}})", R"($push of t: field name "$x" begins with "$", which no stored field may)"},
      {R"({"$addToSet":{"t":{"a":{"$x":1}}}})",
       R"($addToSet of t: field name "$x" begins with "$", which no stored field may)"},
      {R"({"a":{"$x":1}})",
       R"(replacement of the document: field name "$x" begins with "$", which no stored field may)"},
      // No filter can name a field holding a NUL.
      {R"({"$set":{"a\u0000b":1}})", "$set: a field name cannot hold a NUL character"},
      {R"({"$set":{"a":{"b\u0000":1}}})", "$set: a field name cannot hold a NUL character"},
      {R"({"$rename":{"a":"c\u0000"}})", "$rename: a field name cannot hold a NUL character"},
      {R"({"a":{"\u0000":1}})", "replacement: a field name cannot hold a NUL character"},
  };
  // Gives the rows fields of a fitting kind, an array in t and numbers in a and n, so that a
  // refusal comes from the update itself and not from what the document stores.
  const Value doc = J(R"({"_id":"k","t":[1,2],"a":1,"n":2})");
  for (const auto& r : rows) {
    // Only a $set of _id depends on the document: it may hold that value.
    if (std::string_view(r.update) != R"({"$set":{"_id":"other"}})") {
      // CheckUpdate gets no document, so it must find the mistake from the update alone. Its
      // message has to equal the one ApplyUpdate gives below, which means that a changed wording
      // has to change in both.
      const quorl::base::Status checked = dq::CheckUpdate(J(r.update));
      ASSERT_FALSE(checked) << r.update;
      EXPECT_EQ(checked.error().Message(), r.err) << r.update;
    }
    // Runs for each row, including the $set of _id that the check above skips: "other" differs
    // from the stored "k", so here it is refused.
    auto got = dq::ApplyUpdate(doc, J(r.update));
    ASSERT_FALSE(got) << r.update << " gave " << W(*got);
    EXPECT_EQ(got.error().Message(), r.err) << r.update;
  }
  // _id set to the value it holds changes nothing, and is no error.
  auto same = dq::ApplyUpdate(doc, J(R"({"$set":{"_id":"k","a":2}})"));
  ASSERT_TRUE(same) << same.error().Message();
  // The other path of the same $set still has to be written: a goes from 1 to 2, so an unchanged
  // _id must not make the operator stop early.
  EXPECT_EQ((*same)["a"], 2.0);
}

// The written time cannot be known in advance, so the test reads the clock before and after the
// call and requires each value to lie between the two readings.
TEST(ApplyUpdate, CurrentDate) {
  // Whole milliseconds since the clock's epoch, as a double so that it compares directly with the
  // number in the document. Present values are far below 2^53, so the conversion loses nothing.
  auto ms = [] {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
  };
  // This reading and the one after the call have to enclose ApplyUpdate; moving either across it
  // would let a correct time fall outside the range.
  double before = ms();
  auto got = dq::ApplyUpdate(J(R"({"_id":1})"),
                             J(R"({"$currentDate":{"ts":{"$type":"timestamp"},"a":true,"c":{"$type":"date"}}})"));
  double after = ms();
  ASSERT_TRUE(got) << got.error().Message();
  const Value& ts = (*got)["ts"];
  // Stops the test when ts is missing or of another kind, as the two range checks read it as a
  // double.
  ASSERT_TRUE(ts.is_number_float()) << W(*got);
  EXPECT_GE(ts.get<double>(), before);
  EXPECT_LE(ts.get<double>(), after);
  // Requires exactly three digits of milliseconds and a closing Z. The range check below reads
  // only as far as the seconds, so the rest of the form is checked by this pattern alone.
  const std::regex utc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  // The operand true and {"$type":"date"} both give a text, while "timestamp" gives the number
  // checked above.
  for (const char* f : {"a", "c"}) {
    ASSERT_TRUE((*got)[f].is_string()) << f;
    std::string text = (*got)[f].get<std::string>();
    EXPECT_TRUE(std::regex_match(text, utc)) << f << ": " << text;
    // The text names a moment between the two clock reads (to the second).
    std::tm tm{};
    // Parsing stops after the seconds and leaves the milliseconds and the Z unread, which strptime
    // allows; it returns null only when the text does not fit the format. The tm starts zeroed
    // because strptime need not set every field.
    ASSERT_NE(strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
    // timegm reads the fields as UTC, matching the Z. With mktime the result would shift by the
    // local time zone and the check would fail on machines set to another one.
    double secs = static_cast<double>(timegm(&tm));
    // The text was cut to whole seconds, so the lower bound has to be cut too. With before at 1500
    // ms and the text naming second 1, comparing 1 with 1.5 would fail, while comparing it with 1
    // holds.
    EXPECT_GE(secs, std::floor(before / 1000));
    EXPECT_LE(secs, std::floor(after / 1000));
  }
}

// Equality here follows the written form and not plain number comparison: 0 and -0.0 are equal as
// doubles but count as different. An absent member also differs from a null one, although a $pull
// condition on null matches both.
TEST(DeepEqualJSON, Table) {
  // Hides the Case of the enclosing namespace inside this test, so the two can have different
  // fields.
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool equal;
  };
  // The big integer is 2^64 - 1, which has no exact double; the nearest is 2^64, written
  // 1.8446744073709552e19, and so the two texts count as equal.
  const Case cases[] = {
      {"1 and 1.0", "1", "1.0", true},
      {"member order", R"({"a":1,"b":[1,{"c":2,"d":3}]})", R"({"b":[1.0,{"d":3,"c":2}],"a":1})", true},
      {"array order matters", "[1,2]", "[2,1]", false},
      {"number and its text", "1", R"("1")", false},
      {"null and false", "null", "false", false},
      {"absent member and null member", R"({"a":null})", "{}", false},
      {"0 and -0 write differently", "0", "-0.0", false},
      {"big integer as a double", "18446744073709551615", "1.8446744073709552e19", true},
      {"strings byte for byte", R"("é")", R"("\u00e9")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dq::deepEqualJSON(J(c.a), J(c.b)), c.equal);
    // Repeats the comparison with the sides exchanged. A comparison that walked only the members
    // of its first argument would take {} as equal to {"a":null} and find the difference only the
    // other way round.
    EXPECT_EQ(dq::deepEqualJSON(J(c.b), J(c.a)), c.equal);
  }
}

// Follows the order in which the new document is built: equalities from the filter, then
// $setOnInsert, then the other operators. So $setOnInsert puts n at 1 and $inc raises it to 2, and
// an $inc on a field that the filter seeded with "x" fails. An _id in the replacement or in
// $setOnInsert goes before the one in the filter, and the generator is used when none of them
// gives one.
TEST(BuildUpsertDoc, Table) {
  struct Case {
    const char* name;
    const char* filter;
    const char* update;
    const char* want;  // "_id" "GEN" stands for the generator's output
    // Whether an id had to be generated. It is read only for rows that succeed, so its value in
    // the error rows has no effect.
    bool genCalled;
    const char* err = nullptr;
  };
  // A plain value or $eq in the filter counts as an equality, arrays and null included, so e and f
  // are kept. A range, $in, $or or an embedded object such as {"d":1} gives no member. A
  // replacement takes only the _id from the filter, so x is dropped there.
  const Case cases[] = {
      {"equalities seed the document", R"({"x":1,"y":{"$gt":2},"z":{"$eq":3}})", R"({"$set":{"w":4}})",
       R"({"_id":"GEN","x":1,"z":3,"w":4})", true},
      {"filter id", R"({"_id":"k"})", R"({"$set":{"w":4}})", R"({"_id":"k","w":4})", false},
      {"filter id by $eq", R"({"_id":{"$eq":"k"}})", R"({"$inc":{"n":1}})", R"({"_id":"k","n":1})", false},
      {"replacement takes nothing from the filter", R"({"_id":"k","x":1})", R"({"y":2})", R"({"_id":"k","y":2})",
       false},
      {"replacement id wins", R"({"_id":"k"})", R"({"_id":"r","y":2})", R"({"_id":"r","y":2})", false},
      {"replacement without any id", R"({"x":1})", R"({"y":2})", R"({"_id":"GEN","y":2})", true},
      {"$setOnInsert id wins over the filter", R"({"_id":"k"})", R"({"$setOnInsert":{"_id":"s"}})",
       R"({"_id":"s"})", false},
      {"$setOnInsert runs before $inc", "{}", R"({"$setOnInsert":{"n":1},"$inc":{"n":1}})",
       R"({"_id":"GEN","n":2})", true},
      {"$setOnInsert writes paths", "{}", R"({"$setOnInsert":{"a.b":1}})", R"({"_id":"GEN","a":{"b":1}})", true},
      {"dotted filter key stays one member", R"({"a.b":1})", R"({"$set":{"c":1}})",
       R"({"_id":"GEN","a.b":1,"c":1})", true},
      {"logical operators, $in and embedded objects give nothing",
       R"({"$or":[{"a":1}],"b":{"$in":[1]},"c":{"d":1},"e":[1,2],"f":null})", R"({"$set":{"g":1}})",
       R"({"_id":"GEN","e":[1,2],"f":null,"g":1})", true},
      {"null filter", "null", R"({"$set":{"g":1}})", R"({"_id":"GEN","g":1})", true},
      {"operator errors come back", R"({"a":"x"})", R"({"$inc":{"a":1}})", nullptr, false,
       R"(cannot apply $inc to non-numeric value "x")"},
      {"$setOnInsert not an object", "{}", R"({"$setOnInsert":1})", nullptr, false,
       "$setOnInsert requires an object argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that the count starts at 0 for each row; the generator captures
    // it by reference and the check at the end sees its increments.
    int calls = 0;
    auto got = dq::BuildUpsertDoc(J(c.filter), J(c.update), [&] {
      ++calls;
      return std::string("GEN");
    });
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      // Skips the check of the call count, so the rows leave open whether an id is generated
      // before an update fails.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(W(*got), Canon(c.want));
    // The text comparison cannot show an id that was generated and then thrown away, or a
    // generator called twice, so the number of calls is checked by itself: exactly one when an id
    // is needed and none otherwise.
    EXPECT_EQ(calls, c.genCalled ? 1 : 0);
  }
}
