// Notes over real collections: remembered through the document store (read
// back by the project's duckdb program), embedded by the stand-in embedding
// server on 127.0.0.1, recalled, and linked.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>

#include "engine/base/env_test_util.h"
#include "engine/docstore/docstore.h"
#include "engine/embed/standin/standin.h"
#include "engine/json/json.h"
#include "engine/lake/lake_test_util.h"
#include "engine/memnotes/memnotes.h"

namespace mn = quorl::memnotes;
namespace ds = quorl::docstore;
namespace b = quorl::base;
using quorl::base::testing::ScopedEnv;
using quorl::json::Value;
using Strings = std::vector<std::string>;

namespace {

// The initialiser of this namespace-scope pointer registers the environment during static
// initialisation, before main can run any test. GoogleTest takes ownership of the object, so
// nothing here deletes it.
const auto* const duckEnv =
    ::testing::AddGlobalTestEnvironment(new quorl::lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

constexpr size_t kDims = 384;

// A store and the stand-in as this node's external embedding server.
class Notes : public ::testing::Test {
 protected:
  // The server starts before the variable is set, because port 0 lets the system choose the port
  // and only Start's return value tells which one the address must name.
  void SetUp() override {
    store_ = quorl::sync::testing::Store::New("notes");
    embedder_ = std::make_unique<quorl::embed::standin::StandIn>(quorl::embed::standin::Behaviour{});
    const int port = embedder_->Start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    env_ = std::make_unique<ScopedEnv>("QUORL_EMBEDDER", ("http://127.0.0.1:" + std::to_string(port)).c_str());
  }
  // The tests that stop the embedder themselves make the call here a second Stop, so Stop has to
  // put up with being repeated.
  void TearDown() override {
    env_.reset();
    embedder_->Stop();
  }

  quorl::repo::Repo& R() { return *store_.R; }

  // A text that does not parse is recorded as a failure without ending the test; the caller then
  // goes on with a null value.
  Value Parse(const std::string& text) {
    auto v = quorl::json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
  }

  // Reads documents back through the store rather than from anything Remember returned. A failed
  // find is recorded as a test failure, so the empty list it gives cannot pass unnoticed where a
  // test expects no documents.
  std::vector<Value> Find(const std::string& coll, const Value& filter) {
    auto got = ds::DocFind(R(), coll, filter, 0);
    EXPECT_TRUE(got) << got.error().Message();
    std::vector<Value> out;
    if (got)
      for (const auto& t : *got) out.push_back(Parse(t));
    return out;
  }

  // ASSERT_TRUE returns from this helper only, so after a failed put the calling test still runs
  // on, already marked as failed.
  void Put(const std::string& coll, std::vector<Value> docs) {
    auto put = ds::DocPut(R(), coll, std::move(docs));
    ASSERT_TRUE(put) << put.error().Message();
  }

  // The cosine distance the stand-in's vectors give two texts.
  static double Dist(const std::string& a, const std::string& b) {
    auto x = quorl::embed::standin::VectorFor(a, kDims), y = quorl::embed::standin::VectorFor(b, kDims);
    double dot = 0;
    for (size_t i = 0; i < kDims; ++i) dot += x[i] * y[i];
    return 1 - dot;
  }

  quorl::sync::testing::Store store_;
  std::unique_ptr<quorl::embed::standin::StandIn> embedder_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace

TEST_F(Notes, RememberStoresTextVectorAndTime) {
  const std::string text = "the spare key is under the blue pot";
  auto id = mn::Remember(R(), "mem", "", text, nullptr);
  ASSERT_TRUE(id) << id.error().Message();
  // The expected id is worked out from the text alone: "m" and 16 hex digits, 17 characters, with
  // no part taken from the clock or a counter.
  EXPECT_EQ(*id, "m" + b::Sha256Hex(text).substr(0, 16));

  auto docs = Find("mem", {{"_id", *id}});
  ASSERT_EQ(docs.size(), 1u);
  const Value& d = docs[0];
  EXPECT_EQ(d["text"], text);
  // The time of the put is not known here, so only its form is checked: whole seconds and a
  // closing Z.
  EXPECT_TRUE(std::regex_match(d["ts"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << d["ts"];
  auto want = quorl::embed::standin::VectorFor(text, kDims);
  ASSERT_EQ(d["emb"].size(), want.size());
  // EXPECT_DOUBLE_EQ allows four units in the last place, so a vector narrowed to single precision
  // on its way through the store would in general fail here.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(d["emb"][i].get<double>(), want[i]) << i;
  // The embedder saw the whole text once.
  auto bodies = embedder_->Bodies("/api/embed");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(Parse(bodies[0])["input"], text);
}

TEST_F(Notes, RememberingTheSameTextAgainWritesANewerVersion) {
  const std::string text = "renew the passport in March";
  auto first = mn::Remember(R(), "mem", "", text, {{"round", 1}});
  ASSERT_TRUE(first) << first.error().Message();
  auto second = mn::Remember(R(), "mem", "", text, {{"round", 2}});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*first, *second);
  // Both puts carry the same "_id", and the find shows one document with the later round: the
  // newer version hides the older one instead of standing beside it.
  auto docs = Find("mem", nullptr);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["round"], 2);
}

TEST_F(Notes, RememberMetadata) {
  // Remember sets "ts" first and then copies the metadata over it, so the given time wins, while
  // "_id", "text" and "emb" are skipped in that copy. Had "emb" been copied, the stored vector
  // would have 2 elements instead of 384.
  auto id = mn::Remember(R(), "mem", "given", "a text",
                         {{"ts", "2020-01-01T00:00:00Z"}, {"_id", "other"}, {"source", "s"}, {"text", "not this"},
                          {"emb", {1, 2}}, {"tags", {"a"}}});
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "given");
  auto docs = Find("mem", nullptr);
  ASSERT_EQ(docs.size(), 1u);
  const Value& d = docs[0];
  EXPECT_EQ(d["_id"], "given");
  EXPECT_EQ(d["ts"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(d["source"], "s");
  EXPECT_EQ(d["text"], "a text");
  EXPECT_EQ(d["emb"].size(), kDims);
  EXPECT_EQ(d["tags"], Value({"a"}));
}

TEST_F(Notes, RememberRefusals) {
  struct Case {
    const char* name;
    std::string text;
    Value meta;
    bool embedderDown;
    std::string wantPrefix;
  };
  // The embedder is not started again once a case stops it, so that case stands last. The two
  // before it are refused by the argument checks, ahead of any embedding.
  const Case cases[] = {
      {"empty text", "", nullptr, false, "nothing to remember"},
      {"metadata not an object", "x", Value::array(), false, "metadata must be an object"},
      {"no embedder answers", "x", nullptr, true, "embedder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.embedderDown) embedder_->Stop();
    auto id = mn::Remember(R(), "mem", "", c.text, c.meta);
    ASSERT_FALSE(id);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the message is left open.
    EXPECT_EQ(id.error().Message().rfind(c.wantPrefix, 0), 0u) << id.error().Message();
  }
  // No refused call reached the put, so the collection was never written; the find must still
  // succeed and give nothing.
  EXPECT_TRUE(Find("mem", nullptr).empty());
}

TEST_F(Notes, RecallFilter) {
  for (const char* field : {"", "vec"}) {
    SCOPED_TRACE(field);
    auto f = mn::RecallFilter(field, "blue pot");
    ASSERT_TRUE(f) << f.error().Message();
    const std::string key = *field ? field : "emb";
    ASSERT_TRUE(f->contains(key)) << f->dump();
    EXPECT_EQ(f->size(), 1u);
    // Indexing a missing key of a mutable value adds a null, whose size is 0, so a filter without
    // "$similar" fails the size check below rather than crashing.
    const Value& v = (*f)[key]["$similar"];
    EXPECT_EQ(v.size(), kDims);
  }
}

TEST_F(Notes, HybridRecall) {
  const std::string query = "v1.2.3 deadbeef12 ABC-123 #42";
  // Exact notes name one identifier each; the last two name none (the
  // first would match a pattern whose dots were left unescaped).
  const std::map<std::string, std::string> notes = {
      {"n1", "release v1.2.3 shipped"},
      {"n2", "commit deadbeef12 fixed it"},
      {"n3", "ticket ABC-123 about the login page today"},
      {"n4", "#42"},
      {"n5", "release v1x2x3 shipped"},
      {"n6", "nothing in common"},
  };
  for (const auto& [id, text] : notes) {
    auto got = mn::Remember(R(), "mem", id, text, nullptr);
    ASSERT_TRUE(got) << got.error().Message();
  }
  Strings exact = {"n1", "n2", "n3", "n4"};
  std::sort(exact.begin(), exact.end(),
            [&](const std::string& a, const std::string& b) { return Dist(query, notes.at(a)) < Dist(query, notes.at(b)); });

  struct Case {
    const char* name;
    std::string query;
    int k;
    Strings wantExact;   // in this order
    size_t wantTotal;
  };
  // Four notes hold an identifier and two do not. With k 10 the result is 4 + 2 = 6. With k 0,
  // taken as 5, the vector find returns five notes, at least one of them not exact, so 4 + 1 = 5
  // remain after the cut. With k 3 the exact notes alone fill the list.
  const Case cases[] = {
      {"identifiers first, the rest after", query, 10, exact, 6},
      {"k 0 means 5", query, 0, exact, 5},
      {"k 3 cuts the vector hits away", query, 3, Strings(exact.begin(), exact.begin() + 3), 3},
      {"no identifiers: no exact hits", "release shipped", 10, {}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hits = mn::HybridRecall(R(), "mem", "", c.query, c.k);
    ASSERT_TRUE(hits) << hits.error().Message();
    ASSERT_EQ(hits->size(), c.wantTotal);
    Strings gotExact, all;
    for (size_t i = 0; i < hits->size(); ++i) {
      const auto& h = (*hits)[i];
      std::string id = Parse(h.Doc)["_id"];
      all.push_back(id);
      // The store computes its own distance, so it is compared with Dist within a tolerance rather
      // than for equality.
      EXPECT_NEAR(h.Dist, Dist(c.query, notes.at(id)), 1e-6) << id;
      if (h.Exact) gotExact.push_back(id);
      // Exact hits come first; each group is ranked by distance.
      if (i > 0) {
        const auto& prev = (*hits)[i - 1];
        // This fails only where an exact hit follows one that is not; the step from exact to the
        // rest is the one place where the distance may drop.
        EXPECT_TRUE(prev.Exact || !h.Exact) << id;
        if (prev.Exact == h.Exact) {
          EXPECT_LE(prev.Dist, h.Dist + 1e-9) << id;
        }
      }
    }
    EXPECT_EQ(gotExact, c.wantExact);
    Strings unique = all;
    std::sort(unique.begin(), unique.end());
    // std::unique only sees equal neighbours, hence the sorted copy; it returns the end when it
    // found none to remove.
    EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end()) << "a note listed twice";
  }
}

TEST_F(Notes, HybridRecallReportsAnEmbedderFailure) {
  embedder_->Stop();
  // The query names an identifier, yet no identifier hits can stand in for the answer: the query's
  // vector is needed by both finds and is made before either.
  auto hits = mn::HybridRecall(R(), "mem", "", "v1.2.3", 5);
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().Message().rfind("embedder: ", 0), 0u) << hits.error().Message();
}

TEST_F(Notes, LinksAndBacklinks) {
  // 6 + 244 = 250 bytes come before the link, so it lies beyond the 200 bytes a hook keeps. The
  // backlink from alpha is found only if the whole text is searched.
  const std::string long250 = "alpha " + std::string(244, 'a') + " [[gamma]]";
  // These documents cover the edge cases: a name linked twice, a note linking to itself, a text
  // that is a number, a linking document without a "source", and a name that merely begins with
  // gamma.
  Put("mem", {
                 {{"_id", "gamma#00"}, {"source", "gamma"}, {"text", "gamma names [[alpha]] and [[beta]]"}},
                 {{"_id", "gamma#01"}, {"source", "gamma"}, {"text", "again [[alpha]], and itself [[gamma]]"}},
                 {{"_id", "gamma#02"}, {"source", "gamma"}, {"text", 7}},
                 {{"_id", "alpha#00"}, {"source", "alpha"}, {"text", long250}},
                 {{"_id", "delta#00"}, {"source", "delta"}, {"text", "short hook [[gamma]]"}},
                 {{"_id", "delta#01"}, {"source", "delta"}, {"text", "twice [[gamma]]"}},
                 {{"_id", "loose"}, {"text", "no source [[gamma]]"}},
                 {{"_id", "near"}, {"source", "near"}, {"text", "[[gammaX]] is another note"}},
             });
  std::vector<mn::MemoryLink> links, back;
  auto st = mn::MemoryLinks(R(), "mem", "gamma", &links, &back);
  ASSERT_TRUE(st) << st.error().Message();
  const std::string alphaHook = long250.substr(0, 200) + "\u2026";
  // beta is linked but has no documents, so it is listed with an empty hook instead of being
  // dropped.
  EXPECT_EQ(links, (std::vector<mn::MemoryLink>{{"alpha", alphaHook}, {"beta", ""}}));
  EXPECT_EQ(back, (std::vector<mn::MemoryLink>{{"alpha", alphaHook}, {"delta", "short hook [[gamma]]"}}));
  EXPECT_EQ(Value(links[1]).dump(), R"({"name":"beta"})");
  EXPECT_EQ(Value(back[1]), (Value{{"name", "delta"}, {"hook", "short hook [[gamma]]"}}));

  EXPECT_EQ(mn::memoryHook(R(), "mem", "delta"), "short hook [[gamma]]");
  EXPECT_EQ(mn::memoryHook(R(), "mem", "nobody"), "");
  // A hook has no way to report an error, so an unknown collection looks the same as an unknown
  // note.
  EXPECT_EQ(mn::memoryHook(R(), "nosuchcollection", "delta"), "");
}

TEST_F(Notes, LinksOfANameWithMetacharacters) {
  // As a pattern, the dot in "a.b" would also match "aXb". Note y would then appear among the
  // backlinks if the name were searched for without escaping.
  Put("mem", {
                 {{"_id", "a.b#00"}, {"source", "a.b"}, {"text", "to [[c-d]]"}},
                 {{"_id", "x#00"}, {"source", "x"}, {"text", "links [[a.b]]"}},
                 {{"_id", "y#00"}, {"source", "y"}, {"text", "links [[aXb]] only"}},
             });
  std::vector<mn::MemoryLink> links, back;
  auto st = mn::MemoryLinks(R(), "mem", "a.b", &links, &back);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(links, (std::vector<mn::MemoryLink>{{"c-d", ""}}));
  EXPECT_EQ(back, (std::vector<mn::MemoryLink>{{"x", "links [[a.b]]"}}));
}
