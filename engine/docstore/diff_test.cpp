// A random run of puts, updates and deletes applied both to a collection
// and to a plain in-memory model must leave the same documents after every
// step.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "engine/docstore/docs_test_util.h"

namespace quorl::docstore {
namespace {

using namespace testing;

using Model = std::map<std::string, json>;

// All random choices are made when the step is built, so the text describes exactly what the
// function will do.
struct Step {
  std::string what;  // for the failure message
  std::function<void(repo::Repo&, Model&)> run;
};

// Model of the filters the run uses.
bool Matches(const json& doc, const json& filter) {
  // Every field of the filter must match, so an empty filter matches any document. Only the first
  // operator of an operand is read, which is enough because AnyFilter never gives more than one. A
  // missing or non-numeric field fails a range.
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    auto v = doc.find(it.key());
    if (it->is_object()) {
      const std::string op = it->begin().key();
      const double k = it->begin()->get<double>();
      if (v == doc.end() || !v->is_number()) return false;
      const double x = v->get<double>();
      if ((op == "$gte" && !(x >= k)) || (op == "$lt" && !(x < k))) return false;
    } else if (v == doc.end() || *v != *it) {
      return false;
    }
  }
  return true;
}

// Model of the update operators the run uses, in their byte order.
json Apply(json doc, const json& update) {
  // The order shows when operators share a field: with a at 3, $inc by 2 gives 5 and $set to 7
  // then leaves 7. An absent field counts as 0 for $inc. The document is taken by value, so the
  // caller can still compare it with the result.
  if (auto inc = update.find("$inc"); inc != update.end())
    for (auto it = inc->begin(); it != inc->end(); ++it)
      doc[it.key()] = doc.value(it.key(), 0.0) + it->get<double>();
  if (auto push = update.find("$push"); push != update.end())
    for (auto it = push->begin(); it != push->end(); ++it) {
      json arr = doc.contains(it.key()) ? doc[it.key()] : json::array();
      arr.push_back(*it);
      doc[it.key()] = arr;
    }
  if (auto set = update.find("$set"); set != update.end())
    for (auto it = set->begin(); it != set->end(); ++it) doc[it.key()] = *it;
  // Running last, $unset also removes a field that $set has just written.
  if (auto unset = update.find("$unset"); unset != update.end())
    for (auto it = unset->begin(); it != unset->end(); ++it) doc.erase(it.key());
  return doc;
}

// Uses the same docText call as Canon, so model and stored documents are compared in one form.
std::string Text(const json& v) { return docText(v).value(); }

// Builds steps from one seeded generator. Adding, removing or reordering a draw changes every
// later step, and the same seed may give another run with a different standard library, since the
// distribution's algorithm is not fixed.
class RandomRun {
 public:
  explicit RandomRun(uint32_t seed) : rng_(seed) {}

  Step Next() {
    // Out of 100 draws, 40 are puts, 35 updates and 25 deletes on average.
    const int kind = Pick(100);
    if (kind < 40) return Put();
    if (kind < 75) return Update();
    return Delete();
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Only twelve ids, d0 to d11, so steps often hit documents that earlier ones wrote or deleted.
  std::string AnyID() { return "d" + std::to_string(Pick(12)); }
  std::string AnyB() { return std::string(1, "xyz"[Pick(3)]); }

  json AnyFilter() {
    switch (Pick(3)) {
      case 0: return json{{"_id", AnyID()}};
      case 1: return json{{"a", {{Pick(2) ? "$gte" : "$lt", Pick(10)}}}};
      default: return json{{"b", AnyB()}};
    }
  }

  Step Put() {
    std::vector<json> docs;
    const int n = 1 + Pick(3);
    std::set<std::string> used;  // two versions of one id in one write would tie on time
    for (int i = 0; i < n; ++i) {
      json d = {{"a", Pick(10)}};
      // One time in four the id is dropped, and a repeat within the batch is dropped too: if d3 is
      // drawn twice, the second document goes without _id and DocPut assigns one.
      if (std::string id = AnyID(); Pick(4) && used.insert(id).second) d["_id"] = id;
      if (Pick(2)) d["b"] = AnyB();
      if (Pick(3) == 0) d["tags"] = json::array({Pick(5)});
      docs.push_back(std::move(d));
    }
    // The batch is captured by value because the step runs after Put has returned.
    return {"put " + json(docs).dump(), [docs](repo::Repo& r, Model& m) {
              auto ids = DocPut(r, "c", docs);
              ASSERT_TRUE(ids) << ids.error().Message();
              ASSERT_EQ(ids->size(), docs.size());
              for (size_t i = 0; i < docs.size(); ++i) {
                json d = docs[i];
                // The model takes the ids DocPut answered, so documents with assigned ids can be
                // followed too. A put replaces the whole document, leaving no field of the earlier
                // version.
                d["_id"] = (*ids)[i];
                m[(*ids)[i]] = d;
              }
            }};
  }

  Step Update() {
    json filter = AnyFilter();
    json update = json::object();
    if (Pick(2)) update["$set"]["a"] = Pick(10);
    if (Pick(3) == 0) update["$set"]["b"] = AnyB();
    // Ranges from -2 to 2; adding 0 to a number gives a match that is not a modification.
    if (Pick(3) == 0) update["$inc"]["a"] = Pick(5) - 2;
    if (Pick(4) == 0) update["$unset"]["b"] = "";
    if (Pick(4) == 0) update["$push"]["tags"] = Pick(5);
    // Without this, an update for which every draw failed would hold no operator at all.
    if (update.empty()) update["$set"]["c"] = Pick(3);
    const bool byID = filter.contains("_id");
    // A single update over several matches changes whichever comes first:
    // the run asks for one only where at most one can match.
    const bool multi = !byID || Pick(2);
    // Upserts are asked for only with an _id filter, because the model takes the new document's id
    // from it.
    const bool upsert = byID && Pick(2);
    return {"update " + filter.dump() + " " + update.dump() + (multi ? " multi" : "") + (upsert ? " upsert" : ""),
            [=](repo::Repo& r, Model& m) {
              UpdateResult want;
              // Changes are collected first and applied after DocUpdate has answered, so a fatal
              // failure leaves the model as it was.
              std::vector<std::pair<std::string, json>> next;
              for (const auto& [id, doc] : m)
                if (Matches(doc, filter)) {
                  ++want.Matched;
                  json after = Apply(doc, update);
                  // Setting a to 5 where it is already 5 counts as matched but not modified.
                  if (Text(after) != Text(doc)) {
                    ++want.Modified;
                    next.emplace_back(id, after);
                  }
                }
              // The new document starts as just the filter's _id: $inc of a by 2 on a missing d7
              // gives d7 with a at 2. Matched and Modified both stay 0.
              if (want.Matched == 0 && upsert) {
                json d = Apply(json{{"_id", filter["_id"]}}, update);
                want.UpsertedID = filter["_id"];
                next.emplace_back(want.UpsertedID, d);
              }
              auto res = DocUpdate(r, "c", filter, update, multi, upsert);
              ASSERT_TRUE(res) << res.error().Message();
              EXPECT_EQ(res->Matched, want.Matched);
              EXPECT_EQ(res->Modified, want.Modified);
              EXPECT_EQ(res->UpsertedID, want.UpsertedID);
              for (auto& [id, d] : next) m[id] = d;
            }};
  }

  Step Delete() {
    json filter = AnyFilter();
    return {"delete " + filter.dump(), [filter](repo::Repo& r, Model& m) {
              int64_t want = 0;
              for (auto it = m.begin(); it != m.end();)
                if (Matches(it->second, filter)) {
                  // erase returns the following element, so the iterator advances here only when
                  // nothing was erased.
                  it = m.erase(it);
                  ++want;
                } else {
                  ++it;
                }
              auto n = DocDelete(r, "c", filter);
              ASSERT_TRUE(n) << n.error().Message();
              EXPECT_EQ(*n, want);
            }};
  }

  std::mt19937 rng_;
};

TEST(Differential, RandomRunMatchesTheModel) {
  constexpr uint32_t kSeed = 20261217;
  constexpr int kSteps = 200;
  auto s = Store::New("diff");
  RandomRun run(kSeed);
  Model model;
  // A generator of its own keeps the lookups below from shifting the sequence of steps.
  std::mt19937 pick(kSeed + 1);
  for (int i = 0; i < kSteps; ++i) {
    Step step = run.Next();
    SCOPED_TRACE("step " + std::to_string(i) + ": " + step.what);
    // Versions of one document are told apart by their time: one step per
    // millisecond at most.
    NextMillis();
    step.run(*s.R, model);
    // A failed ASSERT inside a step returns only from its lambda, so the test has to stop here
    // itself.
    if (::testing::Test::HasFatalFailure()) return;

    std::vector<std::string> want;
    // The map iterates in id order, the order Canon sorts by, so the two lists line up.
    for (const auto& [id, doc] : model) want.push_back(Text(doc));
    auto got = DocFind(*s.R, "c", nullptr, 0);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(Canon(*got), want);

    // The lookup checks DocGet apart from the full find, on ids that may be absent. The contains
    // test comes first because model[id] would insert a missing id.
    const std::string id = "d" + std::to_string(pick() % 12);
    auto one = DocGet(*s.R, "c", id);
    ASSERT_TRUE(one) << one.error().Message();
    EXPECT_EQ(one->empty() ? "" : Text(json::parse(*one)), model.contains(id) ? Text(model[id]) : "") << id;
  }
}

}  // namespace
}  // namespace quorl::docstore
