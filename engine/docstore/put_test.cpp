#include <gtest/gtest.h>

#include "engine/docstore/docs_test_util.h"

namespace quorl::docstore {
namespace {

using namespace testing;

TEST(PutCanonicalText, Table) {
  struct Case {
    std::string name, doc, want;  // want: the stored text, "<ID>" for a made id
  };
  const std::vector<Case> cases = {
      {"members in byte order at every level", R"({"_id":"k","b":1,"a":{"d":2,"c":3},"B":0})",
       R"({"B":0,"_id":"k","a":{"c":3,"d":2},"b":1})"},
      {"html characters escaped", R"({"_id":"k","t":"<a>&</a>"})",
       R"({"_id":"k","t":"\u003ca\u003e\u0026\u003c/a\u003e"})"},
      {"numbers: shortest doubles, plain below 1e21, exponents outside",
       R"({"_id":"k","a":1.0,"b":0.1,"c":1e21,"d":1e-7,"e":123456789012345678901,"f":-0.000001,"g":12345678901234567891})",
       R"({"_id":"k","a":1,"b":0.1,"c":1e+21,"d":1e-7,"e":123456789012345680000,"f":-0.000001,"g":12345678901234567000})"},
      {"numeric id stored as text", R"({"_id":5,"a":1})", R"({"_id":"5","a":1})"},
      {"fractional id as its shortest decimal", R"({"_id":2.5})", R"({"_id":"2.5"})"},
      {"boolean id", R"({"_id":true})", R"({"_id":"true"})"},
      {"null id is made", R"({"_id":null,"a":1})", R"({"_id":"<ID>","a":1})"},
      {"missing id is made", R"({"a":1})", R"({"_id":"<ID>","a":1})"},
  };
  auto s = Store::New("canon");
  for (const auto& c : cases) {
    const std::string coll = "canon" + std::to_string(&c - &cases[0]);
    auto ids = DocPut(*s.R, coll, {json::parse(c.doc)});
    ASSERT_TRUE(ids) << c.name << ": " << ids.error().Message();
    ASSERT_EQ(ids->size(), 1u) << c.name;
    std::string want = c.want;
    if (auto at = want.find("<ID>"); at != std::string::npos) {
      EXPECT_TRUE(IsHex24((*ids)[0])) << c.name << ": " << (*ids)[0];
      want.replace(at, 4, (*ids)[0]);
    }
    auto rows = StoredRows(*s.R, coll);
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0]["doc"], want) << c.name;
    EXPECT_EQ(rows[0]["_id"], (*ids)[0]) << c.name;
  }
}

TEST(Put, BatchSharesOneTimeAndKeepsOrder) {
  auto s = Store::New("batch");
  const int64_t before = b::NowMillis();
  auto res = DocPutTS(*s.R, "c", Docs({R"({"_id":"z"})", R"({"x":1})", R"({"_id":"a"})"}));
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->IDs.size(), 3u);
  EXPECT_EQ(res->IDs[0], "z");
  EXPECT_TRUE(IsHex24(res->IDs[1]));
  EXPECT_EQ(res->IDs[2], "a");
  EXPECT_GE(res->Ts, before);
  auto rows = StoredRows(*s.R, "c");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_EQ(row["_ts"], res->Ts);

  // No documents: not refused, nothing to answer.
  auto none = DocPutTS(*s.R, "c", {});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->IDs.empty());
}

TEST(Put, RefusesWhatIsNotAnObject) {
  auto s = Store::New("notobj");
  auto res = DocPut(*s.R, "c", Docs({R"({"_id":"a"})", "[1,2]"}));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "a document must be a JSON object, not array");
  EXPECT_EQ(Head(*s.R, "c"), "");
}

// No filter can name a field or an id that holds a NUL (the statement
// text would be cut there): such a document could never be found again.
TEST(Put, RefusesNulInNamesAndIds) {
  auto s = Store::New("nul");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"_id":"a\u0000b"})", "document 0: _id cannot hold a NUL character"},
      {R"({"a\u0000":1})", "document 0: a field name cannot hold a NUL character"},
      {R"({"o":[{"k\u0000":1}]})", "document 0: a field name cannot hold a NUL character"},
  };
  for (const auto& [doc, err] : cases) {
    auto res = DocPut(*s.R, "c", Docs({doc}));
    ASSERT_FALSE(res) << doc;
    EXPECT_EQ(res.error().Message(), err) << doc;
    // The raw path hands such a text on to the map path, which refuses it.
    auto raw = DocPutRawTS(*s.R, "c", {doc});
    ASSERT_FALSE(raw) << doc;
    EXPECT_TRUE(b::Is(raw.error(), ErrRawFallback)) << doc << ": " << raw.error().Message();
  }
  EXPECT_EQ(Head(*s.R, "c"), "");
}

TEST(Put, CountersAndFieldTimes) {
  auto s = Store::New("policy");
  Shape(*s.R, "cnt", {{"counters", R"(["n","m"])"}});
  auto res = DocPutTS(*s.R, "cnt", Docs({R"({"_id":"x","n":2,"t":"a"})", R"({"_id":"y","t":"b"})"}));
  ASSERT_TRUE(res) << res.error().Message();
  auto rows = StoredRows(*s.R, "cnt", "_id, doc, _cd");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["doc"], R"({"_id":"x","t":"a"})");
  json cd = json::parse(rows[0]["_cd"].get<std::string>());
  EXPECT_EQ(cd["n"], 2);
  EXPECT_FALSE(cd.contains("m"));
  ASSERT_TRUE(cd["~n"].is_string());
  EXPECT_EQ(cd["~n"].get<std::string>().size(), 12u);
  EXPECT_EQ(rows[1]["_cd"], "{}");
  // The read adds the increments back.
  auto got = DocGet(*s.R, "cnt", "x");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(json::parse(*got)["n"], 2);

  const std::string head = Head(*s.R, "cnt");
  auto bad = DocPut(*s.R, "cnt", Docs({R"({"_id":"ok","n":1})", R"({"_id":"z","n":"2"})"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(counter field "n" needs a finite numeric value)");
  EXPECT_EQ(Head(*s.R, "cnt"), head);

  Shape(*s.R, "fm", {{"merge", R"("field")"}});
  auto fm = DocPutTS(*s.R, "fm", Docs({R"({"_id":"x","a":1,"b":{"c":2}})"}));
  ASSERT_TRUE(fm) << fm.error().Message();
  auto frows = StoredRows(*s.R, "fm", "_id, _fv");
  ASSERT_EQ(frows.size(), 1u);
  EXPECT_EQ(json::parse(frows[0]["_fv"].get<std::string>()),
            (json{{"_id", fm->Ts}, {"a", fm->Ts}, {"b", fm->Ts}}));
}

TEST(RawPut, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    std::vector<std::string> want;  // stored texts in order, "<ID>" for a made id; empty: ErrRawFallback
  };
  const std::vector<Case> cases = {
      {"member order and values kept, white space removed",
       {"  { \"b\" : [1, 2] ,\n \"_id\":\"k\", \"a\" : \"x y\" }  "},
       {R"({"b":[1,2],"_id":"k","a":"x y"})"}},
      {"empty object gets only the made id", {" {  } "}, {R"({"_id":"<ID>"})"}},
      {"made id goes first", {R"({"z":1,"a":2})"}, {R"({"_id":"<ID>","z":1,"a":2})"}},
      {"escaped key spelling is the id", {R"({"\u005fid":"k","a":1})"}, {R"({"\u005fid":"k","a":1})"}},
      {"nested _id is not the id", {R"({"a":{"_id":"in"}})"}, {R"({"_id":"<ID>","a":{"_id":"in"}})"}},
      {"repeated id falls back for the batch", {R"({"_id":"ok"})", R"({"_id":"a","_id":"b"})"}, {}},
      {"numeric id falls back", {R"({"_id":5})"}, {}},
      {"null id falls back", {R"({"_id":null})"}, {}},
      {"invalid JSON falls back", {R"({"a":)"}, {}},
      {"not an object falls back", {"[1]"}, {}},
      {"trailing text falls back", {R"({"a":1} {"b":2})"}, {}},
  };
  auto s = Store::New("raw");
  for (const auto& c : cases) {
    const std::string coll = "raw" + std::to_string(&c - &cases[0]);
    auto res = DocPutRawTS(*s.R, coll, c.texts);
    if (c.want.empty()) {
      ASSERT_FALSE(res) << c.name;
      EXPECT_TRUE(b::Is(res.error(), ErrRawFallback)) << c.name << ": " << res.error().Message();
      EXPECT_EQ(Head(*s.R, coll), "") << c.name;
      continue;
    }
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    ASSERT_EQ(res->IDs.size(), c.want.size()) << c.name;
    auto found = DocFind(*s.R, coll, nullptr, 0);
    ASSERT_TRUE(found) << c.name << ": " << found.error().Message();
    ASSERT_EQ(found->size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      std::string want = c.want[i];
      if (auto at = want.find("<ID>"); at != std::string::npos) {
        EXPECT_TRUE(IsHex24(res->IDs[i])) << c.name;
        want.replace(at, 4, res->IDs[i]);
      } else {
        EXPECT_EQ(res->IDs[i], "k") << c.name;
      }
      EXPECT_EQ((*found)[i], want) << c.name;
    }
  }
}

TEST(RawPut, PoliciesNeedTheMapPath) {
  auto s = Store::New("rawpol");
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> shapes = {
      {"unique", {{"unique", R"(["email"])"}}},
      {"merge", {{"merge", R"("field")"}}},
      {"counters", {{"counters", R"(["n"])"}}},
  };
  for (const auto& [coll, extra] : shapes) {
    Shape(*s.R, coll, extra);
    const std::string head = Head(*s.R, coll);
    auto res = DocPutRawTS(*s.R, coll, {R"({"_id":"a"})"});
    ASSERT_FALSE(res) << coll;
    EXPECT_TRUE(b::Is(res.error(), ErrRawFallback)) << coll;
    EXPECT_EQ(Head(*s.R, coll), head) << coll;
  }
}

TEST(PrepareDocs, BuildsWithoutCommitting) {
  auto s = Store::New("prep");
  const int64_t before = b::NowMillis();
  auto now = PrepareDocs(*s.R, "c", Docs({R"({"_id":"a","v":1})", R"({"v":2})"}), 0);
  ASSERT_TRUE(now) << now.error().Message();
  ASSERT_EQ(now->IDs.size(), 2u);
  EXPECT_EQ(now->IDs[0], "a");
  EXPECT_EQ(Head(*s.R, "c"), "");  // nothing committed
  ASSERT_TRUE(now->Entry.Members && now->Entry.Members->size() == 1);
  auto member = ReadMember(*s.R, now->Entry.Members->at(0), "SELECT _ts FROM read_parquet($M)");
  ASSERT_EQ(member.size(), 2u);
  EXPECT_GE(member[0]["_ts"].get<int64_t>(), before);

  auto given = PrepareDocs(*s.R, "c", Docs({R"({"_id":"b"})"}), 1234);
  ASSERT_TRUE(given) << given.error().Message();
  member = ReadMember(*s.R, given->Entry.Members->at(0), "SELECT _ts FROM read_parquet($M)");
  ASSERT_EQ(member.size(), 1u);
  EXPECT_EQ(member[0]["_ts"], 1234);

  // The caller's commit makes the documents readable.
  auto committed = s.R->CommitTables({now->Entry});
  ASSERT_TRUE(committed) << committed.error().Message();
  auto n = DocCount(*s.R, "c", nullptr);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
}

}  // namespace
}  // namespace quorl::docstore
