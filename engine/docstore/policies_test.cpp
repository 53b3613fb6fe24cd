/*
 * Checks how collection policies are stored, cached and read back, and how the primary-writer and
 * unique rules refuse writes. Tests open a new store, seed it, and then call the getters or try a
 * write, comparing the refusal text. Seeding goes three ways: setPolicy checks the collection's
 * primary and normalises the id, PutPolicyDoc writes the policy document as given, and ShapeKeys
 * changes only the manifest keys that the getters fall back to. The policy cache is shared by all
 * stores in the process, so the tests also depend on a differing policy head making a store read
 * its own table.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "engine/docstore/docstore_test_util.h"
#include "engine/json/json.h"

namespace quorl::docstore {
namespace {

using namespace testing;
using nlohmann::json;

// Writes a policy document the way another writer would: straight into the
// policy collection, with the "_id" it chooses.
void PutPolicyDoc(repo::Repo& r, const std::string& id, const std::string& coll, const std::string& key,
                  const std::string& value, bool cleared = false) {
  // The value is JSON text and is parsed here, so a text value needs its own quotes: "ts" with
  // quotes is stored as a text, while a bare ts would make the parse throw.
  json d = {{"_id", id}, {"coll", coll}, {"key", key}, {"value", json::parse(value)}, {"cleared", cleared}};
  auto res = DocPut(r, kPolicyCollection, {d});
  // A failed assertion returns from this helper only; the calling test is marked as failed but
  // carries on.
  ASSERT_TRUE(res) << res.error().Message();
}

// Commits a version of the collection carrying manifest keys (key -> JSON).
std::string ShapeKeys(repo::Repo& r, const std::string& coll, std::map<std::string, std::string> extra) {
  // The present members are carried over so that the new version still holds the documents. A
  // collection that does not exist yet gets a version with no members, which is enough for a
  // getter that reads only manifest keys.
  auto cm = collectionMembers(r, coll, false);
  std::vector<std::string> members = cm && *cm ? (*cm)->Members : std::vector<std::string>{};
  return CommitVersion(r, coll, members, std::move(extra));
}

// Turns success into the empty text, so a table can use one string for both outcomes, with "" for
// a write that may proceed.
std::string Msg(const b::Status& st) { return st ? std::string() : st.error().Message(); }

// Both getters run on every row, so each key is also read as the type it does not have: a text
// gives an empty list and a list gives an empty text.
TEST(PolicyGetters, DocumentFirstThenManifestKey) {
  struct Case {
    std::string name;
    std::function<void(repo::Repo&)> setup;
    std::string coll, key;
    std::vector<std::string> wantList;
    std::string wantText;
  };
  // The two sources treat a mixed list differently. From the manifest, ["a",1,"b"] gives a and b,
  // the number being dropped; from a policy document, ["a",2] gives nothing at all.
  const std::vector<Case> cases = {
      {"manifest key when no document",
       [](repo::Repo& r) { ShapeKeys(r, "m1", {{"unique", R"(["a",1,"b"])"}, {"cluster", R"("ts")"}}); }, "m1",
       "unique", {"a", "b"}, ""},
      {"manifest text key", [](repo::Repo& r) { ShapeKeys(r, "m2", {{"cluster", R"("ts")"}}); }, "m2", "cluster", {},
       "ts"},
      {"document replaces the manifest key",
       [](repo::Repo& r) {
         ShapeKeys(r, "m3", {{"unique", R"(["a"])"}});
         // The manifest still lists a after this call. policyValue finds the document, so
         // policyStrings never reaches the manifest.
         ASSERT_TRUE(setPolicy(r, "m3", "unique", R"(["x","y"])"));
       },
       "m3", "unique", {"x", "y"}, ""},
      {"a cleared document gives nothing even while the manifest lists fields",
       [](repo::Repo& r) {
         ShapeKeys(r, "m4", {{"unique", R"(["a"])"}});
         // No value stores a document marked cleared. The lookup then reports found without a
         // value, and the getters return empty before their fallback; simply having no document
         // would bring the manifest's a back.
         ASSERT_TRUE(setPolicy(r, "m4", "unique", std::nullopt));
       },
       "m4", "unique", {}, ""},
      {"a document that is not a list of texts gives nothing, no fallback",
       [](repo::Repo& r) {
         ShapeKeys(r, "m5", {{"unique", R"(["a"])"}});
         // policyStrings has already collected a when it meets 2, and then returns a new empty
         // list instead of the part read so far.
         ASSERT_TRUE(setPolicy(r, "m5", "unique", R"(["a",2])"));
       },
       "m5", "unique", {}, ""},
      {"a document that is not a text gives the empty text",
       [](repo::Repo& r) {
         ShapeKeys(r, "m6", {{"cluster", R"("ts")"}});
         // The number is valid JSON, so setPolicy stores it. The getter finds a value that is not
         // a text and gives "" without falling back to "ts".
         ASSERT_TRUE(setPolicy(r, "m6", "cluster", "42"));
       },
       "m6", "cluster", {}, ""},
      {"set under the short name, read under the file name",
       [](repo::Repo& r) { ASSERT_TRUE(setPolicy(r, "users", "cluster", R"("age")")); }, "users.collection", "cluster",
       {}, "age"},
      {"set under the file name, read under the database-qualified name",
       [](repo::Repo& r) { ASSERT_TRUE(setPolicy(r, "people.collection", "merge", R"("field")")); }, "main.people",
       "merge", {}, "field"},
      {"another writer's id in the short form is found under the file name",
       [](repo::Repo& r) { PutPolicyDoc(r, "legacy|cluster", "legacy", "cluster", R"("n")"); }, "legacy.collection",
       "cluster", {}, "n"},
      {"a document for the policy collection itself has no effect",
       [](repo::Repo& r) {
         PutPolicyDoc(r, "collections.policy|cluster", "collections.policy", "cluster", R"("x")");
         // ShapeKeys keeps the member holding the document written just above, so this row shows
         // that the document is ignored and not that it was lost.
         ShapeKeys(r, std::string(kPolicyCollection), {{"cluster", R"("fromManifest")"}});
       },
       std::string(kPolicyCollection), "cluster", {}, "fromManifest"},
      {"a document for the grants has no effect",
       [](repo::Repo& r) { PutPolicyDoc(r, "subscribers.grants|cluster", "subscribers.grants", "cluster", R"("x")"); },
       "subscribers.grants", "cluster", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Store::New("getters");
    c.setup(*s.R);
    EXPECT_EQ(policyStrings(*s.R, c.coll, c.key), c.wantList);
    EXPECT_EQ(policyString(*s.R, c.coll, c.key), c.wantText);
  }
}

// Calls PolicyString, with a capital, and not the getter the table above uses. The policy is set
// under the short name and asked for under the file name, so both must lead to the same key.
TEST(PolicyGetters, TheMemberWritersHookAnswersThroughPolicies) {
  auto s = Store::New("hook");
  ASSERT_TRUE(setPolicy(*s.R, "h", "cluster", R"("rank")"));
  EXPECT_EQ(PolicyString(*s.R, CollectionName("h"), "cluster"), "rank");
}

// Stores 10001 policies, one past ten thousand, in a single put, and then looks up the first and
// the last of them.
TEST(PolicyStore, ReadsEveryPolicyPastTenThousand) {
  auto s = Store::New("many");
  std::vector<json> docs;
  for (int i = 0; i <= 10000; ++i) {
    const std::string coll = "c" + std::to_string(i) + ".collection";
    docs.push_back({{"_id", coll + "|cluster"}, {"coll", coll}, {"key", "cluster"}, {"value", "f" + std::to_string(i)},
                    {"cleared", false}});
  }
  ASSERT_TRUE(DocPut(*s.R, kPolicyCollection, std::move(docs)));
  auto table = loadPolicies(*s.R);
  ASSERT_TRUE(table);
  // Each id names a different collection, so no two documents fall on the same table key and the
  // size equals the number stored.
  EXPECT_EQ(table->size(), 10001u);
  EXPECT_EQ(policyString(*s.R, "c10000", "cluster"), "f10000");
  EXPECT_EQ(policyString(*s.R, "c0", "cluster"), "f0");
}

// Follows the shared cache through an unchanged head, a new head, and a second store that replaces
// the table.
TEST(PolicyStore, CacheFollowsThePolicyHead) {
  auto s = Store::New("cache");
  EXPECT_FALSE(loadPolicies(*s.R)) << "no policy collection yet";
  ASSERT_TRUE(setPolicy(*s.R, "a", "cluster", R"("one")"));
  auto first = loadPolicies(*s.R);
  ASSERT_TRUE(first);
  // Equal addresses show that the cached table itself came back; a second read would have built a
  // new one.
  EXPECT_EQ(first.get(), loadPolicies(*s.R).get()) << "unchanged head: the same table, no read";
  ASSERT_TRUE(setPolicy(*s.R, "a", "cluster", R"("two")"));
  // The pointer in first keeps the old table alive, so the new table cannot be given the same
  // address and the comparison is reliable.
  EXPECT_NE(first.get(), loadPolicies(*s.R).get());
  EXPECT_EQ(policyString(*s.R, "a", "cluster"), "two");

  // A second store in the same process reads its own policies.
  auto other = Store::New("cache2");
  ASSERT_TRUE(setPolicy(*other.R, "a", "cluster", R"("elsewhere")"));
  EXPECT_EQ(policyString(*other.R, "a", "cluster"), "elsewhere");
  // The lookup on the other store left its table in the cache. This store's head does not match
  // it, so the policies are read again and "two" comes back, not "elsewhere".
  EXPECT_EQ(policyString(*s.R, "a", "cluster"), "two");
}

// The key lists b before a on purpose. A plain json object sorts its members, so the order
// survives only because setPolicy writes the value as raw text and policyObject parses it with an
// ordered parser.
TEST(PolicyStore, IndexKeyOrderSurvivesStorage) {
  auto s = Store::New("order");
  ASSERT_TRUE(setPolicy(*s.R, "o", "indexes", R"([{"name":"z","key":{"b":1,"a":-1}}])"));
  auto v = policyObject(*s.R, "o", "indexes");
  ASSERT_TRUE(v);
  // Comparing the dumped text makes the member order part of the check.
  EXPECT_EQ((*v)[0]["key"].dump(), R"({"b":1,"a":-1})");
}

// Checks each refusal twice, from assertWritable directly and from a put, and then counts the
// documents to see whether the put wrote.
TEST(PrimaryRule, Table) {
  struct Case {
    std::string name;
    std::string primary;  // the "primary" value, JSON; empty for none
    bool peer = false;    // a known peer has the primary's id
    std::string want;     // the refusal; empty when the write may proceed
  };
  // Longer than 12 characters, so that the unnamed row shows the cut: the label becomes
  // "abcdef012345".
  const std::string other = "abcdef0123456789abcdef";
  const std::string tail =
      ". Write via that node's CLI or HTTP API, or demote there with `quorl doc primary <collection> --off`.";
  // A primary without a node, or with a node that is not a text, gives no spec at all, so the
  // write proceeds as if the collection had no primary. Naming this node also lets it proceed.
  const std::vector<Case> cases = {
      {"no primary", "", false, ""},
      {"this node", R"({"node":"<SELF>","name":"me"})", false, ""},
      {"primary without node", R"({"name":"ghost"})", false, ""},
      {"primary of another type", R"({"node":5})", false, ""},
      {"another node, named", R"({"node":")" + other + R"(","name":"vault-a"})", false,
       R"(collection "c" has a primary: writes go to node "vault-a")" + tail},
      {"another node, unnamed: first 12 characters of its id", R"({"node":")" + other + R"("})", false,
       R"(collection "c" has a primary: writes go to node "abcdef012345")" + tail},
      {"another node, known peer", R"({"node":")" + other + R"(","name":"vault-a"})", true,
       R"(collection "c" has a primary: writes go to node "vault-a" (10.1.2.3:7001))" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Store::New("primary");
    if (c.peer) {
      repo::PeerInfo p;
      p.NodeID = other;
      p.Host = "10.1.2.3";
      p.Port = 7001;
      ASSERT_TRUE(s.R->RememberPeer(p));
    }
    if (!c.primary.empty()) {
      std::string v = c.primary;
      // The node's id is known only once its store exists, so the row carries a six-character mark
      // that is replaced here.
      if (auto at = v.find("<SELF>"); at != std::string::npos) v.replace(at, 6, s.ID());
      PutPolicyDoc(*s.R, "c|primary", "c", "primary", v);
    }
    EXPECT_EQ(Msg(assertWritable(*s.R, "c")), c.want);
    // The put is refused with the same text and writes nothing.
    auto put = DocPut(*s.R, "c", {json{{"_id", "1"}}});
    EXPECT_EQ(put ? std::string() : put.error().Message(), c.want);
    // The null filter counts every document. A failed count becomes -1, which matches neither the
    // 1 of an accepted put nor the 0 of a refused one.
    EXPECT_EQ(DocCount(*s.R, "c", nullptr).value_or(-1), c.want.empty() ? 1 : 0);
  }
}

// Shows that changing a collection's policies counts as writing it, by whichever call: setting,
// clearing, patching the manifest or creating an index.
TEST(PrimaryRule, PolicyWritesPassTheCollectionsOwnPrimary) {
  auto s = Store::New("polwrite");
  // This put has to come before the primary is set, because afterwards this node may no longer
  // write the collection.
  ASSERT_TRUE(DocPut(*s.R, "c", {json{{"_id", "1"}, {"email", "a"}}}));
  // Written straight into the policy collection, which is not governed by the primary of c. The
  // node id differs from this store's, so every later write to c is refused.
  PutPolicyDoc(*s.R, "c.collection|primary", "c.collection", "primary", R"({"node":"0000elsewhere","name":"b"})");
  const std::string want = R"(collection "c" has a primary: writes go to node "b")";
  // Compares only the start of the message, up to the node's label; the advice that follows is
  // checked whole in the table test.
  auto refused = [&](const std::string& msg) { return msg.starts_with(want); };

  EXPECT_PRED1(refused, Msg(setPolicy(*s.R, "c", "primary", std::nullopt))) << "demoting happens on the primary";
  EXPECT_PRED1(refused, Msg(setPolicy(*s.R, "c", "unique", R"(["email"])")));
  auto meta = declareCollectionMeta(*s.R, "c", {{"cluster", R"("email")"}});
  EXPECT_PRED1(refused, meta ? std::string() : meta.error().Message());
  IndexSpec u;
  u.Key = R"({"email":1})";
  u.Unique = true;
  auto created = DocCreateIndexes(*s.R, "c", {u});
  EXPECT_PRED1(refused, created ? std::string() : created.error().Message());
  // Neither the refused setPolicy nor the refused index creation may leave a unique rule behind,
  // in a policy document or in the manifest.
  EXPECT_TRUE(policyStrings(*s.R, "c", "unique").empty());

  // A collection without a primary takes policies from any node.
  EXPECT_TRUE(setPolicy(*s.R, "free", "unique", R"(["email"])"));
}

// Each row creates a unique index on "email", calls enforceUnique directly and then puts the same
// batch, so the rule and the put must give the same text.
TEST(UniqueRule, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> stored;  // documents put first
    std::vector<std::string> batch;
    std::string want;  // the refusal; empty when the batch passes
    std::string partial = "";  // partialFilterExpression of the unique index on "email"
  };
  // Values are compared by their written JSON text: 5 and 5.0 both write as 5 and collide, while
  // "5" keeps its quotes and does not. A repeated value passes only when both documents have an id
  // and the ids are equal, so two documents without ids collide. With a partial filter, a document
  // known to be outside it is skipped before its value is remembered; a filter that cannot be
  // evaluated skips nothing.
  const std::vector<Case> cases = {
      {"distinct values pass", {}, {R"({"_id":"1","email":"a"})", R"({"_id":"2","email":"b"})"}, ""},
      {"two ids share a value", {}, {R"({"_id":"1","email":"a"})", R"({"_id":"2","email":"a"})"},
       R"(unique constraint on "email": value "a" appears twice in this batch)"},
      {"the same id twice is one document written twice", {},
       {R"({"_id":"1","email":"a"})", R"({"_id":"1","email":"a"})"}, ""},
      {"documents without ids differ from each other", {}, {R"({"email":"a"})", R"({"email":"a"})"},
       R"(unique constraint on "email": value "a" appears twice in this batch)"},
      {"5 and \"5\" are different values", {}, {R"({"_id":"1","email":5})", R"({"_id":"2","email":"5"})"}, ""},
      {"numbers compare by value", {}, {R"({"_id":"1","email":5})", R"({"_id":"2","email":5.0})"},
       R"(unique constraint on "email": value 5 appears twice in this batch)"},
      {"missing, null, object and list values are exempt", {},
       {R"({"_id":"1"})", R"({"_id":"2"})", R"({"_id":"3","email":null})", R"({"_id":"4","email":null})",
        R"({"_id":"5","email":{"a":1}})", R"({"_id":"6","email":{"a":1}})", R"({"_id":"7","email":[1]})",
        R"({"_id":"8","email":[1]})"},
       ""},
      {"a stored document of another id", {R"({"_id":"s","email":"a"})"}, {R"({"_id":"1","email":"a"})"},
       R"(unique constraint on "email": value "a" already exists (_id s))"},
      {"a stored document against a batch document without id", {R"({"_id":"s","email":"a"})"},
       {R"({"email":"a"})"}, R"(unique constraint on "email": value "a" already exists (_id s))"},
      {"a new version of the stored document itself", {R"({"_id":"s","email":"a"})"},
       {R"({"_id":"s","email":"a","n":2})"}, ""},
      {"a stored document with another value", {R"({"_id":"s","email":"b"})"},
       {R"({"_id":"1","email":"a"})"}, ""},
      {"partial: a document outside the filter is exempt in the batch", {},
       {R"({"_id":"1","email":"a","status":"gone"})", R"({"_id":"2","email":"a","status":"active"})"}, "",
       R"({"status":"active"})"},
      {"partial: two inside the filter collide", {},
       {R"({"_id":"1","email":"a","status":"active"})", R"({"_id":"2","email":"a","status":"active"})"},
       R"(unique constraint on "email": value "a" appears twice in this batch)", R"({"status":"active"})"},
      {"partial: a stored document outside the filter does not conflict",
       {R"({"_id":"s","email":"a","status":"gone"})"}, {R"({"_id":"1","email":"a","status":"active"})"}, "",
       R"({"status":"active"})"},
      {"partial: a stored document inside the filter conflicts", {R"({"_id":"s","email":"a","status":"active"})"},
       {R"({"_id":"1","email":"a","status":"active"})"},
       R"(unique constraint on "email": value "a" already exists (_id s))", R"({"status":"active"})"},
      {"partial the evaluator does not know counts as a match", {},
       {R"({"_id":"1","email":"a","status":"gone"})", R"({"_id":"2","email":"a","status":"gone"})"},
       R"(unique constraint on "email": value "a" appears twice in this batch)", R"({"status":{"$regex":"^act"}})"},
  };
  auto s = Store::New("unique");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one store, so each takes its own collection, "u0" for the first, to keep
    // stored values from colliding across rows.
    const std::string coll = "u" + std::to_string(&c - &cases[0]);
    std::vector<json> stored;
    for (const auto& t : c.stored) stored.push_back(json::parse(t));
    // Stored documents go in before the index exists, so this put is not yet held to the rule.
    if (!stored.empty()) {
      ASSERT_TRUE(DocPut(*s.R, coll, stored));
    }
    IndexSpec u;
    u.Key = R"({"email":1})";
    u.Unique = true;
    // Left unset when the row has no filter, in which case enforceUnique checks every document
    // that has a plain value in the field.
    if (!c.partial.empty()) u.Partial = c.partial;
    auto made = DocCreateIndexes(*s.R, coll, {u});
    ASSERT_TRUE(made) << made.error().Message();
    // Ties the index to the rule: the field must be listed under "unique" after the creation, or
    // the puts below would pass for the wrong reason.
    ASSERT_EQ(policyStrings(*s.R, coll, "unique"), std::vector<std::string>{"email"});

    std::vector<json> batch;
    for (const auto& t : c.batch) batch.push_back(json::parse(t));
    // This call only reads, so the count and the put that follow still start from the stored
    // documents alone.
    EXPECT_EQ(Msg(enforceUnique(*s.R, coll, batch, {"email"})), c.want);
    // A put runs the same rule and writes nothing when refused.
    const int64_t before = DocCount(*s.R, coll, nullptr).value_or(-1);
    auto put = DocPut(*s.R, coll, batch);
    EXPECT_EQ(put ? std::string() : put.error().Message(), c.want);
    // Rows that pass are not counted, since their growth differs: a new version of a stored
    // document adds nothing, while two new ids add two.
    if (!c.want.empty()) {
      EXPECT_EQ(DocCount(*s.R, coll, nullptr).value_or(-1), before);
    }
  }
}

// Both fields are repeated in the batch. The rule finishes one field before it starts the next, so
// the field given first is the one reported.
TEST(UniqueRule, FieldsInTheOrderGivenAndNestedPaths) {
  auto s = Store::New("paths");
  std::vector<json> batch = {json::parse(R"({"_id":"1","a":{"b":"x"},"c":1})"),
                             json::parse(R"({"_id":"2","a":{"b":"x"},"c":1})")};
  EXPECT_EQ(Msg(enforceUnique(*s.R, "p", batch, {"c", "a.b"})),
            R"(unique constraint on "c": value 1 appears twice in this batch)");
  EXPECT_EQ(Msg(enforceUnique(*s.R, "p", batch, {"a.b"})),
            R"(unique constraint on "a.b": value "x" appears twice in this batch)");
  // A path through a list reaches nothing.
  std::vector<json> listed = {json::parse(R"({"_id":"1","a":[{"b":"x"}]})"),
                              json::parse(R"({"_id":"2","a":[{"b":"x"}]})")};
  // Both documents hold x inside a list, yet the path finds no value in either, so they are
  // skipped and nothing is refused.
  EXPECT_EQ(Msg(enforceUnique(*s.R, "p", listed, {"a.b"})), "");
}

// A node that cannot read all the stored documents cannot tell whether a value is taken, so its
// put must fail and not guess.
TEST(UniqueRule, UnheldMembersRefuseEveryPut) {
  auto a = Store::New("holder"), bn = Store::New("lacker");
  ASSERT_TRUE(DocPut(*a.R, "c", {json{{"_id", "1"}, {"email", "a"}}}));
  // The second node learns the collection's manifest but not its member.
  auto cm = collectionMembers(*a.R, "c", false);
  ASSERT_TRUE(cm && *cm);
  // Commits the first node's member list on the second node together with a unique key, which is
  // what makes the put below search the stored documents.
  CommitVersion(*bn.R, "c", (*cm)->Members, {{"unique", R"(["email"])"}});
  // The value b does not clash with the stored a, so the refusal can only come from the member
  // that is not held.
  auto res = DocPut(*bn.R, "c", {json{{"_id", "2"}, {"email", "b"}}});
  ASSERT_FALSE(res);
  // The same words are what readPolicyTable searches for before it fetches members, so the unique
  // rule has to pass the error on unchanged.
  EXPECT_NE(res.error().Message().find("needs every member local"), std::string::npos) << res.error().Message();
}

// A patch adds or replaces the keys it names, removes those given as null and leaves the rest,
// without touching the member list.
TEST(DeclareMeta, PatchesTheHeadAndKeepsEveryMember) {
  auto s = Store::New("declare");
  ASSERT_TRUE(DocPut(*s.R, "d", {json{{"_id", "1"}}}));
  ASSERT_TRUE(DocPut(*s.R, "d", {json{{"_id", "2"}}}));
  // Gives the head one key the patch leaves alone, cluster, and one it removes, ttl.
  ShapeKeys(*s.R, "d", {{"cluster", R"("x")"}, {"ttl", R"({"field":"t","seconds":5})"}});
  auto before = collectionMembers(*s.R, "d", false);
  ASSERT_TRUE(before && *before);

  // The text "null" parses to a JSON null and erases ttl from the merged manifest; it is not
  // stored as a value.
  auto res = declareCollectionMeta(*s.R, "d", {{"unique", R"(["a"])"}, {"ttl", "null"}});
  ASSERT_TRUE(res) << res.error().Message();
  auto raw = latestManifestRaw(*s.R, "d");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->at("unique"), R"(["a"])");
  EXPECT_EQ(raw->at("cluster"), R"("x")");
  EXPECT_FALSE(raw->contains("ttl"));
  // Reads the version the result names and compares the lists in full, so a dropped, added or
  // reordered member fails.
  EXPECT_EQ(ManifestMembers(*s.R, res->Hash), (*before)->Members);
  EXPECT_EQ(DocCount(*s.R, "d", nullptr).value_or(-1), 2);

  auto unknown = declareCollectionMeta(*s.R, "nothere", {{"unique", "[]"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), R"(unknown collection "nothere")");
}

// Lets another version land between the read of the head and the commit. The guarded commit is
// refused as stale, and the loop must read the members again before its next attempt.
TEST(DeclareMeta, AVersionLandingMeanwhileIsKept) {
  auto s = Store::New("race");
  ASSERT_TRUE(DocPut(*s.R, "d", {json{{"_id", "1"}}}));
  // Only the manifest's member list is examined below, so no document is ever read from this
  // member.
  const std::string sneaked = FakeMember();
  std::atomic<int> calls{0};
  // The hook is global to the process, so the earlier one is kept to be put back.
  auto saved = CommitTablesHook;
  // The first commit of the declaration finds that another writer has
  // just committed a version with one more member.
  CommitTablesHook = [&](repo::Repo& r, const std::vector<repo::TableEntry>& es) {
    // Only the first commit is interfered with. Doing it every time would make each attempt stale
    // until the loop ran out of them.
    if (calls++ == 0) {
      auto cm = collectionMembers(r, "d", false);
      std::vector<std::string> ms = (*cm)->Members;
      ms.push_back(sneaked);
      CommitVersion(r, "d", ms);
    }
    // The entries still carry the base read before the other version landed, so the first pass
    // through here is the one that gets refused.
    return r.CommitTables(es);
  };
  auto res = declareCollectionMeta(*s.R, "d", {{"cluster", R"("x")"}});
  // Put back before the assertion, which would return from the test on failure and leave a hook
  // holding references to locals that no longer exist.
  CommitTablesHook = saved;
  ASSERT_TRUE(res) << res.error().Message();
  // At least two commits: the refused one and the retry that succeeded.
  EXPECT_GE(calls.load(), 2);
  auto ms = ManifestMembers(*s.R, res->Hash);
  // The retry must have taken its members from the newer version; reusing the first list would
  // have dropped this one.
  EXPECT_NE(std::find(ms.begin(), ms.end(), sneaked), ms.end());
  EXPECT_EQ(latestManifestRaw(*s.R, "d")->at("cluster"), R"("x")");
}

}  // namespace
}  // namespace quorl::docstore
