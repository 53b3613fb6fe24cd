// What the document store refuses before it reads or writes anything: an
// update that cannot be applied as written (even when it would match
// nothing), and documents or update values nested deeper than a filter may
// reach, refused before any recursive walk. And over documents that hold
// arrays, nulls and scalars where a path expects objects, a delete with a
// null or existence test takes exactly what its negation leaves.
#include <gtest/gtest.h>

#include "engine/docquery/refusals_test_util.h"
#include "engine/docstore/docs_test_util.h"

namespace quorl::docstore {
namespace {

using namespace testing;

TEST(Refusals, MalformedUpdatesWriteNothing) {
  struct Case {
    const char* update;
    const char* err;
  };
  const Case cases[] = {
      {R"({"$addToSet":{"t":{"$each":{}}}})", "$each requires an array"},
      {R"({"$set":{"":1}})", R"($set: path "" needs a name in every part)"},
      {R"({"$set":{"x..y":1}})", R"($set: path "x..y" needs a name in every part)"},
      {R"({"$set":{"$a":1}})", R"($set: path "$a" has a part beginning with "$", which no field may)"},
      {R"({"$rename":{"_id":"z"}})", "$rename of _id: a document's _id is never renamed or removed"},
      {R"({"$unset":{"_id":1}})", "$unset of _id: a document's _id is never renamed or removed"},
      {R"({"$pop":{"t":2}})", "$pop of t needs 1 (the last element) or -1 (the first)"},
      {R"({"$push":{"t":{"$each":[1],"$slice":"x"}}})", "$push of t: $slice needs a whole number"},
      {R"({"$pull":{"t":{"$foo":1}}})", R"($pull of t: unsupported operator "$foo")"},
      {"{}", "update is empty: give operators such as $set, or a whole replacement document"},
      // What a filter refuses: {"$gt": {}} has no order and emptied the
      // array; a "$" name stored would read back as an operator.
      {R"({"$pull":{"t":{"$gt":{}}}})", "$pull of t: $gt needs a number or a text"},
      {R"({"$push":{"t":{"$each":[1],"$position":"x"}}})", "$push of t: $position needs a whole number"},
      {R"({"$push":{"t":{"$each":[1],"$sort":"up"}}})", "$push of t: $sort needs 1, -1 or {field: 1 or -1}"},
      {R"({"$set":{"y":{"$inc":1}}})", R"($set of y: field name "$inc" begins with "$", which no stored field may)"},
      {R"({"$set":{"y\u0000":1}})", "$set: a field name cannot hold a NUL character"},
  };
  auto s = Store::New("badupdates");
  ASSERT_TRUE(DocPut(*s.R, "c",
                     Docs({R"({"_id":"a","t":[1,2]})", R"({"_id":"b","t":[3]})", R"({"_id":"c","k":1})",
                           R"({"_id":"d"})"})));
  const std::vector<std::string> before = Canon(*DocFind(*s.R, "c", json::object(), 0));
  const std::string head = Head(*s.R, "c");
  for (const auto& c : cases) {
    for (const char* filter : {"{}", R"({"_id":"none"})"}) {
      for (bool upsert : {false, true}) {
        auto res = DocUpdate(*s.R, "c", json::parse(filter), json::parse(c.update), true, upsert);
        ASSERT_FALSE(res) << c.update << " with " << filter;
        EXPECT_EQ(res.error().Message(), c.err) << c.update << " with " << filter;
      }
    }
  }
  EXPECT_EQ(Head(*s.R, "c"), head);
  EXPECT_EQ(Canon(*DocFind(*s.R, "c", json::object(), 0)), before);
}

// A filter is read before any member is looked at: every filter the
// compiler's tables refuse is refused in the same words by a find, a count,
// a delete and an upserting update, whether the collection is missing, has
// no member yet or holds documents; none of them writes anything.
TEST(Refusals, AFilterIsReadBeforeAnyMember) {
  namespace dqt = docquery::testing;
  auto s = Store::New("readfirst");
  repo::Repo& r = *s.R;
  Shape(r, "empty", {});
  ASSERT_TRUE(DocPut(r, "full", Docs({R"({"_id":"a","x":"s","n":1})", R"({"_id":"b","x":[1,null],"a":[{"v":1}]})"})));
  const std::vector<std::string> fullDocs = Canon(*DocFind(r, "full", json::object(), 0));
  const std::string emptyHead = Head(r, "empty"), fullHead = Head(r, "full");
  ASSERT_FALSE(emptyHead.empty());

  std::vector<dqt::RefusedFilter> rows = dqt::MalformedFilters();
  for (auto& w : dqt::WrongFilters()) rows.push_back(std::move(w));
  // These collections have no text index; the one $text row written for a
  // context with one fails on its operand before the index is asked for.
  const json set = json::parse(R"({"$set":{"z":1}})");
  for (const auto& c : rows) {
    const json filter = json::parse(c.filter);
    const std::string& want = c.want;
    for (const char* coll : {"missing", "empty", "full"}) {
      const std::string where = std::string(c.filter) + " on the " + coll + " collection";
      auto found = DocFind(r, coll, filter, 0);
      ASSERT_FALSE(found) << where << " found " << found->size();
      EXPECT_EQ(found.error().Message(), want) << where;
      auto counted = DocCount(r, coll, filter);
      ASSERT_FALSE(counted) << where << " counted " << *counted;
      EXPECT_EQ(counted.error().Message(), want) << where;
      auto deleted = DocDelete(r, coll, filter);
      ASSERT_FALSE(deleted) << where << " deleted " << *deleted;
      EXPECT_EQ(deleted.error().Message(), want) << where;
      auto updated = DocUpdate(r, coll, filter, set, true, true);
      ASSERT_FALSE(updated) << where << " upserted " << updated->UpsertedID;
      EXPECT_EQ(updated.error().Message(), want) << where;
    }
  }
  EXPECT_EQ(Head(r, "missing"), "");
  EXPECT_EQ(Head(r, "empty"), emptyHead);
  EXPECT_EQ(Head(r, "full"), fullHead);
  EXPECT_EQ(Canon(*DocFind(r, "full", json::object(), 0)), fullDocs);
}

// A value nested `depth` levels: [[[...{"x":1}...]]], built by the parser
// (which keeps its own stack) and never copied.
json Nested(int depth) {
  std::string text(static_cast<size_t>(depth), '[');
  text += "1";
  text.append(static_cast<size_t>(depth), ']');
  return json::parse(text);
}

TEST(Refusals, DepthBeforeAnyRecursiveWalk) {
  auto s = Store::New("depth");
  const std::string deep = "document nests deeper than 100 levels";
  ASSERT_TRUE(DocPut(*s.R, "c", Docs({R"({"_id":"a","k":1})"})));
  const std::string head = Head(*s.R, "c");
  for (int depth : {101, 5000, 200000}) {
    SCOPED_TRACE(depth);
    std::vector<json> docs(1, json::object());
    docs[0]["_id"] = "n";
    docs[0]["v"] = Nested(depth);
    auto put = DocPut(*s.R, "c", std::move(docs));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().Message(), deep);

    std::vector<json> prep(1, json::object());
    prep[0]["v"] = Nested(depth);
    auto prepared = PrepareDocs(*s.R, "c", std::move(prep), 0);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().Message(), deep);

    const std::string raw = R"({"_id":"r","v":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    auto rawPut = DocPutRawTS(*s.R, "c", {raw});
    ASSERT_FALSE(rawPut);
    EXPECT_EQ(rawPut.error().Message(), deep);

    json update = json::object();
    update["$set"]["v"] = Nested(depth);
    auto up = DocUpdate(*s.R, "c", json::object(), update, true, true);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().Message(), "update nests deeper than 100 levels");
  }
  // A value within the bound and a $set that would push a document past
  // it: the first is written, the second refused.
  std::vector<json> ok(1, json::object());
  ok[0]["_id"] = "ok";
  ok[0]["v"] = Nested(99);
  ASSERT_TRUE(DocPut(*s.R, "c", std::move(ok)));
  json update = json::object();
  update["$set"]["a.b.c"] = Nested(98);
  auto up = DocUpdate(*s.R, "c", json{{"_id", "a"}}, update, false, false);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), deep);
  EXPECT_EQ(IDs(*s.R, "c", json::object()), (std::vector<std::string>{"a", "ok"}));
}

// Documents that hold arrays, nulls and scalars where a path expects
// objects; each pair of filters selects complementary sets, and a delete
// with one leaves exactly what the other selects.
TEST(Refusals, NullAndExistenceDeletesAreComplementary) {
  const std::vector<const char*> awkward = {
      R"({"_id":"a"})",
      R"({"_id":"b","t":[]})",
      R"({"_id":"c","t":[null]})",
      R"({"_id":"d","t":["x"]})",
      R"({"_id":"e","t":null})",
      R"({"_id":"f","t":5,"arr":7})",
      R"({"_id":"g","arr":[{"v":null}]})",
      R"({"_id":"h","arr":[{},{"w":1}]})",
      R"({"_id":"i","arr":[{"v":1}]})",
      R"({"_id":"j","arr":[{"v":null},{"v":2}]})",
      R"({"_id":"k","arr":[1,"s",null]})",
      R"({"_id":"l","arr":{"v":3}})",
  };
  std::vector<std::string> all;
  for (const char* d : awkward) all.push_back(json::parse(d)["_id"]);
  struct Pair {
    std::string yes, no;
  };
  std::vector<Pair> pairs;
  // The compiler's own test runs every pair over more paths in one program
  // run; here the paths the store got wrong, through real deletes.
  for (const char* path : {"t.0", "arr.v"}) {
    const std::string f = std::string("\"") + path + "\"";
    pairs.push_back({"{" + f + ":null}", "{" + f + ":{\"$ne\":null}}"});
    pairs.push_back({"{" + f + ":{\"$in\":[null]}}", "{" + f + ":{\"$nin\":[null]}}"});
    pairs.push_back({"{" + f + ":{\"$exists\":false}}", "{" + f + ":{\"$exists\":true}}"});
  }
  auto s = Store::New("complement");
  int n = 0;
  for (const auto& p : pairs) {
    const std::string coll = "p" + std::to_string(n++);
    std::vector<json> docs;
    for (const char* d : awkward) docs.push_back(json::parse(d));
    ASSERT_TRUE(DocPut(*s.R, coll, docs));
    const auto yes = IDs(*s.R, coll, json::parse(p.yes));
    const auto no = IDs(*s.R, coll, json::parse(p.no));
    std::vector<std::string> both = yes;
    both.insert(both.end(), no.begin(), no.end());
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, all) << p.yes << " takes " << ::testing::PrintToString(yes) << ", " << p.no << " takes "
                         << ::testing::PrintToString(no);
    auto del = DocDelete(*s.R, coll, json::parse(p.no));
    ASSERT_TRUE(del) << del.error().Message();
    EXPECT_EQ(*del, int64_t(no.size())) << p.no;
    EXPECT_EQ(IDs(*s.R, coll, json::object()), yes) << "a delete with " << p.no;
  }
}

// $or of equalities on one field answers what $in of the same values does.
TEST(Refusals, OrOfEqualitiesAnswersAsIn) {
  auto s = Store::New("orin");
  ASSERT_TRUE(DocPut(*s.R, "c",
                     Docs({R"({"_id":"a","k":1})", R"({"_id":"b","k":[2,9]})", R"({"_id":"c","k":"x"})",
                           R"({"_id":"d"})", R"({"_id":"e","k":3})"})));
  json alts = json::array(), values = json::array();
  for (const json& v : {json(1), json(2), json("x"), json(nullptr), json(7)}) {
    alts.push_back(json{{"k", v}});
    values.push_back(v);
  }
  const auto viaOr = IDs(*s.R, "c", json{{"$or", alts}});
  EXPECT_EQ(viaOr, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(viaOr, IDs(*s.R, "c", json{{"k", {{"$in", values}}}}));
}

// A statement the DuckDB program refuses is answered in the store's words:
// the kind of failure, never the statement (member paths, the compiled
// filter) the program quotes; that text stays reachable as the cause.
TEST(Refusals, QueryFailuresKeepTheStatementOut) {
  auto s = Store::New("words");
  ASSERT_TRUE(DocPut(*s.R, "c", Docs({R"({"_id":"a"})"})));
  auto cm = collectionMembers(*s.R, "c", true);
  ASSERT_TRUE(cm && *cm);
  auto out = runWithViewsKeyedStmts(*s.R, "c", (*cm)->Members, "", {},
                                    "SELECT json_extract(doc, '$.a[') AS secret_column FROM \"c\"", true);
  ASSERT_FALSE(out);
  const std::string msg = out.error().Message();
  EXPECT_EQ(msg.find("secret_column"), std::string::npos) << msg;
  EXPECT_EQ(msg.find(s.R->Root), std::string::npos) << msg;
  EXPECT_TRUE(msg.starts_with(R"(collection "c": the document query failed ()")) << msg;
  EXPECT_NE(out.error().Unwrap().Message().find("JSON path"), std::string::npos) << out.error().Unwrap().Message();
}

}  // namespace
}  // namespace quorl::docstore
