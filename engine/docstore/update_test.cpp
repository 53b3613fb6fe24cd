#include <gtest/gtest.h>

#include "engine/docstore/docs_test_util.h"

namespace quorl::docstore {
namespace {

using namespace testing;

std::vector<std::string> All(repo::Repo& r, const std::string& coll) {
  auto docs = DocFind(r, coll, nullptr, 0);
  EXPECT_TRUE(docs) << docs.error().Message();
  return docs ? Canon(*docs) : std::vector<std::string>{};
}

TEST(DocUpdate, Table) {
  struct Case {
    std::string name;
    std::vector<const char*> seed;
    std::string filter, update;
    bool multi, upsert;
    UpdateResult want;             // UpsertedID "<ID>": 24 new hex digits
    std::vector<std::string> docs;  // afterwards, canonical, by id; empty: check `changed` only
    int changed = -1;               // documents matching {"x":1} afterwards, when not -1
    std::string err{};              // the call's error, then nothing is written
  };
  const std::vector<Case> cases = {
      {"single update changes one of three", {R"({"_id":"a","k":1})", R"({"_id":"b","k":1})", R"({"_id":"c","k":1})"},
       R"({"k":1})", R"({"$set":{"x":1}})", false, false, {1, 1, ""}, {}, 1, ""},
      {"multi changes every match", {R"({"_id":"a","k":1})", R"({"_id":"b","k":1})", R"({"_id":"c","k":2})"},
       R"({"k":1})", R"({"$set":{"x":1}})", true, false, {2, 2, ""}, {}, 2},
      {"an unchanged document is matched, not modified", {R"({"_id":"a","k":1})"}, R"({"_id":"a"})",
       R"({"$set":{"k":1.0}})", false, false, {1, 0, ""}, {R"({"_id":"a","k":1})"}},
      {"multi writes only the changed", {R"({"_id":"a","k":1})", R"({"_id":"b","k":2})"}, "{}",
       R"({"$set":{"k":2}})", true, false, {2, 1, ""}, {R"({"_id":"a","k":2})", R"({"_id":"b","k":2})"}},
      {"replacement keeps the stored id", {R"({"_id":"a","k":1})"}, R"({"k":1})", R"({"_id":"other","y":2})", false,
       false, {1, 1, ""}, {R"({"_id":"a","y":2})"}},
      {"the empty update is refused", {R"({"_id":"a","k":1})"}, "{}", "{}", true, false, {}, {}, -1,
       "update is empty: give operators such as $set, or a whole replacement document"},
      {"operators in byte order", {R"({"_id":"a","a":1,"n":1})"}, "{}",
       R"({"$inc":{"n":2},"$rename":{"a":"b"},"$set":{"b":9,"c":[1]},"$push":{"c":2}})", false, false, {1, 1, ""},
       {R"({"_id":"a","b":9,"c":[1],"n":3})"}},
      {"no match without upsert", {R"({"_id":"a"})"}, R"({"_id":"zz"})", R"({"$set":{"x":1}})", true, false,
       {0, 0, ""}, {R"({"_id":"a"})"}},
      {"failure on one of three writes nothing",
       {R"({"_id":"a","tags":[]})", R"({"_id":"b","tags":"text"})", R"({"_id":"c","tags":[]})"}, "{}",
       R"({"$push":{"tags":1}})", true, false, {}, {}, -1, "cannot $push to non-array field tags"},
      {"a rename to a non-string path is refused", {R"({"_id":"a","x":1})"}, "{}", R"({"$rename":{"x":5}})", true,
       false, {}, {}, -1, "$rename of x needs a string for the new path"},
      {"upsert: the replacement's id first", {}, R"({"_id":"k"})", R"({"_id":"r","v":1})", false, true, {0, 0, "r"},
       {R"({"_id":"r","v":1})"}},
      {"upsert: $setOnInsert of the id next", {}, R"({"_id":"k"})", R"({"$setOnInsert":{"_id":"s"},"$set":{"v":1}})",
       false, true, {0, 0, "s"}, {R"({"_id":"s","v":1})"}},
      {"upsert: the filter's id next", {}, R"({"_id":"k","w":{"$gt":1}})", R"({"$inc":{"v":1}})", false, true,
       {0, 0, "k"}, {R"({"_id":"k","v":1})"}},
      {"upsert: a numeric id is stored as text", {}, R"({"_id":5})", R"({"$set":{"v":1}})", false, true,
       {0, 0, "5"}, {R"({"_id":"5","v":1})"}},
      {"upsert: else a new id", {}, R"({"x":1,"y":{"$eq":2}})", R"({"$set":{"v":1}})", false, true,
       {0, 0, "<ID>"}, {}, 1, ""},
  };
  auto s = Store::New("update");
  for (const auto& c : cases) {
    const std::string coll = "u" + std::to_string(&c - &cases[0]);
    if (!c.seed.empty()) {
      std::vector<json> seed;
      for (const char* d : c.seed) seed.push_back(json::parse(d));
      ASSERT_TRUE(DocPut(*s.R, coll, seed)) << c.name;
      NextMillis();
    }
    const std::string head = Head(*s.R, coll);
    auto res = DocUpdate(*s.R, coll, json::parse(c.filter), json::parse(c.update), c.multi, c.upsert);
    if (!c.err.empty()) {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(res.error().Message(), c.err) << c.name;
      EXPECT_EQ(Head(*s.R, coll), head) << c.name;
      continue;
    }
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->Matched, c.want.Matched) << c.name;
    EXPECT_EQ(res->Modified, c.want.Modified) << c.name;
    if (c.want.UpsertedID == "<ID>")
      EXPECT_TRUE(IsHex24(res->UpsertedID)) << c.name << ": " << res->UpsertedID;
    else
      EXPECT_EQ(res->UpsertedID, c.want.UpsertedID) << c.name;
    if (res->Modified == 0 && res->UpsertedID.empty()) {
      EXPECT_EQ(Head(*s.R, coll), head) << c.name << ": wrote";
    }
    if (!c.docs.empty()) {
      EXPECT_EQ(All(*s.R, coll), c.docs) << c.name;
    }
    if (c.changed >= 0) {
      EXPECT_EQ(DocCount(*s.R, coll, json::parse(R"({"x":1})")).value(), c.changed) << c.name;
    }
  }
}

TEST(DocUpdate, Counters) {
  auto s = Store::New("ucnt");
  for (const std::string coll : {"cnt", "both"}) {
    std::map<std::string, std::string> shape = {{"counters", R"(["n"])"}};
    if (coll == "both") shape["merge"] = R"("field")";
    Shape(*s.R, coll, shape);
    ASSERT_TRUE(DocPut(*s.R, coll, Docs({R"({"_id":"a","n":3,"t":"x"})"}))) << coll;
    NextMillis();
    const std::string head = Head(*s.R, coll);
    auto set = DocUpdate(*s.R, coll, nullptr, json::parse(R"({"$set":{"n":1}})"), false, false);
    ASSERT_FALSE(set) << coll;
    EXPECT_EQ(set.error().Message(), R"(counter field "n" is additive-only — use $inc (declared with doc counter))");
    auto text = DocUpdate(*s.R, coll, nullptr, json::parse(R"({"$inc":{"n":"2"}})"), false, false);
    ASSERT_FALSE(text) << coll;
    EXPECT_EQ(text.error().Message(), R"($inc on counter "n" needs a finite number)");
    EXPECT_EQ(Head(*s.R, coll), head) << coll;

    // Only an increment: the document is otherwise unchanged, yet modified.
    auto inc = DocUpdate(*s.R, coll, json::parse(R"({"_id":"a"})"), json::parse(R"({"$inc":{"n":2}})"), false, false);
    ASSERT_TRUE(inc) << coll << ": " << inc.error().Message();
    EXPECT_EQ(inc->Modified, 1) << coll;
    NextMillis();
    // Increment and another change together.
    auto both = DocUpdate(*s.R, coll, nullptr, json::parse(R"({"$inc":{"n":-1},"$set":{"t":"y"}})"), true, false);
    ASSERT_TRUE(both) << coll << ": " << both.error().Message();
    auto got = DocFind(*s.R, coll, nullptr, 0);
    ASSERT_TRUE(got && got->size() == 1) << coll;
    EXPECT_EQ(json::parse((*got)[0]), json::parse(R"({"_id":"a","n":4,"t":"y"})")) << coll;
    // Counter members never stand in a stored document.
    for (const auto& row : StoredRows(*s.R, coll)) EXPECT_FALSE(json::parse(row["doc"].get<std::string>()).contains("n"));

    // An upsert starts the counter at its increment.
    auto up = DocUpdate(*s.R, coll, json::parse(R"({"_id":"b"})"), json::parse(R"({"$inc":{"n":5}})"), false, true);
    ASSERT_TRUE(up) << coll << ": " << up.error().Message();
    EXPECT_EQ(up->UpsertedID, "b");
    auto b = DocFind(*s.R, coll, json::parse(R"({"_id":"b"})"), 0);
    ASSERT_TRUE(b && b->size() == 1) << coll;
    EXPECT_EQ(json::parse((*b)[0])["n"], 5) << coll;
  }
}

TEST(DocUpdate, FieldTimesOfAMergeCollection) {
  auto s = Store::New("ufm");
  Shape(*s.R, "fm", {{"merge", R"("field")"}});
  auto put = DocPutTS(*s.R, "fm", Docs({R"({"_id":"a","x":1,"y":1,"z":1})"}));
  ASSERT_TRUE(put) << put.error().Message();
  NextMillis();
  auto up = DocUpdate(*s.R, "fm", nullptr, json::parse(R"({"$set":{"x":2,"w":1},"$unset":{"z":1}})"), false, false);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->Modified, 1);
  auto rows = currentRowsWithMeta(*s.R, "fm", nullptr, 0);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& m = (*rows)[0];
  EXPECT_EQ(m.doc, json::parse(R"({"_id":"a","w":1,"x":2,"y":1})"));
  EXPECT_GT(m.ts, put->Ts);
  EXPECT_EQ(m.fv, (json{{"_id", put->Ts}, {"w", m.ts}, {"x", m.ts}, {"y", put->Ts}}));

  // The same values again: nothing written.
  const std::string head = Head(*s.R, "fm");
  auto same = DocUpdate(*s.R, "fm", nullptr, json::parse(R"({"$set":{"x":2}})"), false, false);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->Matched, 1);
  EXPECT_EQ(same->Modified, 0);
  EXPECT_EQ(Head(*s.R, "fm"), head);
}

}  // namespace
}  // namespace quorl::docstore
