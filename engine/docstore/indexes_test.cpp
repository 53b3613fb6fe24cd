/*
 * Tests index definitions for document collections, from the text of a key to the stored specs and
 * the listing of their state. The first half works on plain values: key text is split into parts,
 * and specs are named, serialized, hashed and reduced to the columns they want. The later tests,
 * beginning with the legacy specs, each open a store of their own and drive manifests, policies
 * and documents through create, drop, list and type sampling. Within such a test the steps build
 * on each other, since the manifest and policies left by one call are what the next call reads, so
 * reordering them changes the expected values.
 */
#include <gtest/gtest.h>

#include <thread>

#include "engine/docstore/docstore_test_util.h"
#include "engine/json/json.h"

namespace quorl::docstore {
namespace {

using namespace testing;
using nlohmann::json;

// An empty name leaves naming to the code under test, so {"a":1} is later found under "a_1". The
// remaining members keep their defaults, which lets a test set just the one it is about.
IndexSpec Spec(const std::string& key, const std::string& name = "") {
  IndexSpec s;
  s.Key = key;
  s.Name = name;
  return s;
}
IndexSpec Unique(const std::string& key, const std::string& name = "") {
  IndexSpec s = Spec(key, name);
  s.Unique = true;
  return s;
}

// Keeps the order of the specs, so a comparison with the result also checks their position.
std::vector<std::string> Names(const std::vector<IndexSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.Name);
  return out;
}

// Success gives an empty string. Comparing with an expected message therefore also fails when a
// call that had to be refused went through.
std::string Err(const auto& res) { return res ? std::string() : res.error().Message(); }

// The assertion returns from this helper alone: a failed put marks the test as failed, but the
// calling test runs on. ASSERT_TRUE also requires the function to return void.
void Put(repo::Repo& r, const std::string& coll, std::initializer_list<const char*> docs) {
  std::vector<json> v;
  for (const char* d : docs) v.push_back(json::parse(d));
  auto res = DocPut(r, coll, std::move(v));
  ASSERT_TRUE(res) << res.error().Message();
}

// Numbers are reduced to their sign, with 0 counting as "1" and -0.5 as "-1", and texts are kept
// as they are. A value of another kind yields an empty kind instead of dropping the field, so a
// later refusal can still name it. Member order and repeated fields survive, which a parse into
// nlohmann's sorted json object would lose. Text that breaks off gives the parts read up to that
// point, and text that is no object gives none.
TEST(KeyParts, Table) {
  struct Case {
    std::string key;
    std::vector<KeyPart> want;
  };
  const std::vector<Case> cases = {
      {R"({"a": 0})", {{"a", "1"}}},
      {R"({"a": -0.5})", {{"a", "-1"}}},
      {R"({"a": true})", {{"a", ""}}},
      {R"({"a": null, "b": {"x": 1}, "c": [1]})", {{"a", ""}, {"b", ""}, {"c", ""}}},
      {R"({"b": 1, "a": "text", "loc": "2dsphere"})", {{"b", "1"}, {"a", "text"}, {"loc", "2dsphere"}}},
      {R"({"a": 1, "a": -1})", {{"a", "1"}, {"a", "-1"}}},
      {R"({"a": 1, "b": )", {{"a", "1"}}},
      {R"([{"a": 1}])", {}},
      {R"("a")", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keyParts(c.key), c.want) << c.key;
}

TEST(KeyNames, KeyOfAndDefaultName) {
  EXPECT_EQ(keyOf({{"status", "1"}, {"loc", "2dsphere"}}), R"({"status":1,"loc":"2dsphere"})");
  EXPECT_EQ(keyOf({{"a<b", "-1"}}), R"({"a\u003cb":-1})");
  EXPECT_EQ(defaultIndexName(R"({"a":1,"b":-1})"), "a_1_b_-1");
  EXPECT_EQ(defaultIndexName(R"({"title":"text"})"), "title_text");
  EXPECT_EQ(defaultIndexName(R"({"loc":"2dsphere"})"), "loc_2dsphere");
}

// The name decides what is replaced, not the key. The first spec is given the name "a_1" on
// insertion, so the later one called "a_1" takes its place at index 0 although its key runs the
// other way, and "bee" stays second.
TEST(UpsertSpec, NamesReplacesInPlaceOrAppends) {
  std::vector<IndexSpec> specs = upsertSpec({}, Spec(R"({"a":1})"));
  specs = upsertSpec(specs, Spec(R"({"b":1})", "bee"));
  IndexSpec again = Spec(R"({"a":-1})", "a_1");
  again.Type = "number";
  specs = upsertSpec(specs, again);
  EXPECT_EQ(Names(specs), (std::vector<std::string>{"a_1", "bee"}));
  EXPECT_EQ(specs[0], again);
}

// The two embedded objects are treated differently: the key loses its white space but keeps its
// member order, because order matters in an index, while the filter is sorted at each level.
TEST(SpecJSON, StoredFormAndParsing) {
  IndexSpec s = Spec("{ \"b\" : 1,\n \"a\": -1 }", "n<1>");
  s.Unique = true;
  s.Partial = R"({"z": 1, "a": {"y": 2, "x": 1}})";
  // Zero is a real value here and is written as "expireAfterSeconds":0. A spec that never sets
  // Expire has no such member in its stored form.
  s.Expire = 0;
  s.Sparse = true;
  s.Weights = R"({"t": 2})";
  s.Type = "string";
  EXPECT_EQ(indexSpecJSON(s),
            R"({"name":"n\u003c1\u003e","key":{"b":1,"a":-1},"unique":true,)"
            R"("partialFilterExpression":{"a":{"x":1,"y":2},"z":1},"expireAfterSeconds":0,"sparse":true,)"
            R"("weights":{"t":2},"type":"string"})");
  EXPECT_EQ(indexSpecJSON(Spec(R"({"a":1})", "a_1")), R"({"name":"a_1","key":{"a":1}})");
  IndexSpec empty = Spec(R"({"a":1})", "a_1");
  empty.Partial = "{}";
  EXPECT_EQ(indexSpecJSON(empty), R"({"name":"a_1","key":{"a":1}})") << "an empty filter is left out";

  // The definition has no name, and parsing accepts that. The empty filter is kept as "{}" on the
  // way in, although the stored form above leaves it out.
  auto parsed = ParseIndexSpecs(R"([{"key":{"b":1,"a":1},"unique":true,"partialFilterExpression":{}}])");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].Key, R"({"b":1,"a":1})") << "key member order kept";
  EXPECT_EQ((*parsed)[0].Partial, std::optional<std::string>("{}")) << "an empty filter given counts as given";

  // These texts are single objects rather than lists, and they get as far as the checks on their
  // members. Each message quotes the offending member.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"key":{"a":1},"unique":"yes"})", R"(index definition: "unique" must be true or false)"},
           {R"({"key":{"a":1},"partialFilterExpression":[1]})", R"(index definition: "partialFilterExpression" must be an object)"},
           {R"({"key":{"a":1},"expireAfterSeconds":"1"})", R"(index definition: "expireAfterSeconds" must be a number)"},
           {R"({"name":3,"key":{"a":1}})", R"(index definition: "name" must be a string)"},
       })
    EXPECT_EQ(Err(ParseIndexSpecs(text)), want) << text;
}

// The expected columns are listed in the order number, text, array, search fields, geo field. A
// field goes to one of the first three by the type of its spec, with text as the choice for an
// untyped one.
TEST(WantedOf, Table) {
  auto typed = [](const std::string& key, const std::string& type) {
    IndexSpec s = Spec(key);
    s.Type = type;
    return s;
  };
  // An expiring spec asks for no column, so "at" appears in none of the expected lists.
  IndexSpec ttl = Spec(R"({"at":1})");
  ttl.Expire = 60;
  // The key names just the placeholder _fts, and the searched fields come from the weights. They
  // also displace "x", which another text spec in the same case asks for.
  IndexSpec weighted = Spec(R"({"_fts":"text"})");
  weighted.Weights = R"({"title":1,"body":2})";
  struct Case {
    std::string name;
    std::vector<IndexSpec> specs;
    MemberCols want;
  };
  // For a repeated field the first spec wins: "a" is wanted as text by the untyped spec, and the
  // later number spec on "a" adds nothing. Search and scalar columns are tracked apart, so "t" may
  // appear in both.
  const std::vector<Case> cases = {
      {"untyped and string fields are text; numbers and arrays by type",
       {Spec(R"({"a":1})"), typed(R"({"b":-1})", "string"), typed(R"({"c":1})", "number"), typed(R"({"d":1})", "array")},
       {{"c"}, {"a", "b"}, {"d"}, {}, ""}},
      {"_id, _fts fields, expiring specs and repeats want nothing",
       {Spec(R"({"_id":1,"a":1})"), Spec(R"({"_ftsx":1})"), ttl, typed(R"({"a":1})", "number")},
       {{}, {"a"}, {}, {}, ""}},
      {"text fields join the search list; _fts and _ftsx do not",
       {Spec(R"({"title":"text","_fts":"text","_ftsx":"text"})")}, {{}, {}, {}, {"title"}, ""}},
      {"weights replace the search list, sorted", {Spec(R"({"x":"text"})"), weighted},
       {{}, {}, {}, {"body", "title"}, ""}},
      {"the first 2dsphere field wins; a field may be searched and scalar",
       {Spec(R"({"loc":"2dsphere"})"), Spec(R"({"other":"2dsphere"})"), Spec(R"({"t":"text"})"), Spec(R"({"t":1})")},
       {{}, {"t"}, {}, {"t"}, "loc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wantedOf(c.specs), c.want) << c.name;
}

// An empty list hashes to the empty string and the lists here to 64 characters. Two lists that
// differ in spec order, white space in keys or member order in filters must agree, or equal
// definitions would look changed.
TEST(SpecsHash, IndependentOfOrderAndWhiteSpace) {
  EXPECT_EQ(specsHash({}), "");
  IndexSpec a = Spec(R"({"a":1,"b":-1})", "ab");
  a.Partial = R"({"s":"x","k":{"n":1,"m":2}})";
  IndexSpec c = Spec(R"({"c":"text"})", "c");
  const std::string h = specsHash({a, c});
  EXPECT_EQ(h.size(), 64u);
  // The same index as the first one, with white space in the key and the filter members swapped at
  // both levels. The list order is swapped as well in the comparison.
  IndexSpec a2 = Spec("{ \"a\" : 1 ,\n\t\"b\": -1 }", "ab");
  a2.Partial = R"({"k":{"m":2,"n":1},"s":"x"})";
  EXPECT_EQ(specsHash({c, a2}), h);
  // The key's member order is part of the index.
  EXPECT_NE(specsHash({Spec(R"({"b":-1,"a":1})", "ab"), c}), specsHash({Spec(R"({"a":1,"b":-1})", "ab"), c}));
  // The type takes part in the hash, so giving a type to an untyped spec changes the result.
  IndexSpec typed = c;
  typed.Type = "string";
  EXPECT_NE(specsHash({a, typed}), h);
}

// The record must survive a round trip through its manifest text. Its empty array list is left out
// of that text and comes back as empty. A null, a member of the wrong type and a missing manifest
// key all read as no record.
TEST(Materialized, RecordAndCoverage) {
  MaterializedRec m{"abc", {{"price"}, {"status"}, {}, {"t"}, "loc"}};
  const std::string text = materializedJSON(m);
  EXPECT_EQ(text, R"({"from":"abc","num":["price"],"text":["status"],"search":["t"],"geo":"loc"})");
  auto back = materializedOf(RawManifest{{"materialized", text}});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->From, "abc");
  EXPECT_EQ(back->Cols, m.Cols);
  EXPECT_FALSE(materializedOf(RawManifest{{"materialized", "null"}}));
  EXPECT_FALSE(materializedOf(RawManifest{{"materialized", R"({"num":"a"})"}}));
  EXPECT_FALSE(materializedOf(RawManifest{}));

  struct Case {
    std::string name;
    MemberCols have, want;
    bool carries;
  };
  // Scalar columns are checked for coverage: extra ones are harmless, and a number column also
  // serves a wanted text one. The search list has to match in full, apart from order, so a record
  // with "a" and "b" does not serve a wish for "a" alone. An extra geo field is harmless if none
  // is wanted.
  const std::vector<Case> cases = {
      {"a numeric column serves a wanted text one", {{"a"}, {}, {}, {}, ""}, {{}, {"a"}, {}, {}, ""}, true},
      {"but not a wanted array one", {{"a"}, {}, {}, {}, ""}, {{}, {}, {"a"}, {}, ""}, false},
      {"search lists compare as multisets", {{}, {}, {}, {"b", "a"}, ""}, {{}, {}, {}, {"a", "b"}, ""}, true},
      {"a search list must match exactly", {{}, {}, {}, {"a", "b"}, ""}, {{}, {}, {}, {"a"}, ""}, false},
      {"an empty record list fails a wanted search", {}, {{}, {}, {}, {"a"}, ""}, false},
      {"another geo field fails", {{}, {}, {}, {}, "x"}, {{}, {}, {}, {}, "loc"}, false},
      {"extra columns do not matter", {{"a", "b"}, {"c"}, {}, {}, "g"}, {{"a"}, {}, {}, {}, ""}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(carries(MaterializedRec{"", c.have}, c.want), c.carries) << c.name;
  // Having no record counts as not carrying, even when nothing is wanted.
  EXPECT_FALSE(carries(std::nullopt, {}));
}

// Each old manifest key is turned into specs with a type: "a" is a string because ixText names it,
// "n" is a number because no other key does, and "tags" is an array from ixArr although "indexes"
// lacks it. The 7 in that list is no field name and is skipped. The suffixes _unique and _ttl keep
// those names apart from a plain index on the same field.
TEST(LegacySpecs, FromManifestKeysAndPolicies) {
  auto s = Store::New("legacy");
  CommitVersion(*s.R, "l", {},
                {{"indexes", R"(["a","n"])"},
                 {"ixText", R"(["a"])"},
                 {"ixArr", R"(["tags",7])"},
                 {"textIndex", R"(["title","body"])"},
                 {"geoIndex", R"("loc")"},
                 {"unique", R"(["email"])"},
                 {"ttl", R"({"field":"at","seconds":30})"}});
  auto specs = legacyIndexSpecs(*s.R, "l");
  std::vector<std::string> got;
  for (const auto& sp : specs) got.push_back(indexSpecJSON(sp));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"name":"a_1","key":{"a":1},"type":"string"})",
                     R"({"name":"n_1","key":{"n":1},"type":"number"})",
                     R"({"name":"tags_1","key":{"tags":1},"type":"array"})",
                     R"({"name":"text","key":{"_fts":"text"},"weights":{"body":1,"title":1}})",
                     R"({"name":"loc_2dsphere","key":{"loc":"2dsphere"}})",
                     R"({"name":"email_1_unique","key":{"email":1},"unique":true,"type":"string"})",
                     R"({"name":"at_1_ttl","key":{"at":1},"expireAfterSeconds":30})",
                 }));
  EXPECT_EQ(collectionIndexSpecs(*s.R, "l"), specs) << "no indexes policy: the legacy specs";

  // Once the policy exists it replaces them; cleared, there are none.
  ASSERT_TRUE(setPolicy(*s.R, "l", "indexes", R"([{"name":"x_1","key":{"x":1}}])"));
  EXPECT_EQ(Names(collectionIndexSpecs(*s.R, "l")), std::vector<std::string>{"x_1"});
  // Clearing differs from never having set the policy: the manifest still holds the legacy keys,
  // but they are no longer turned into specs.
  ASSERT_TRUE(setPolicy(*s.R, "l", "indexes", std::nullopt));
  EXPECT_TRUE(collectionIndexSpecs(*s.R, "l").empty());
}

// A refused call must leave nothing behind. The case with two expiring indexes shows that this
// holds for the call as a whole, since its first spec is fine on its own and is still not
// recorded.
TEST(CreateIndexes, RefusalsTable) {
  auto typed = [](IndexSpec s, std::string t) {
    s.Type = std::move(t);
    return s;
  };
  auto expiring = [](IndexSpec s, double sec) {
    s.Expire = sec;
    return s;
  };
  auto partial = [](IndexSpec s, std::string p) {
    s.Partial = std::move(p);
    return s;
  };
  struct Case {
    std::string name;
    std::vector<IndexSpec> specs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no key", {Spec("{}")}, R"(index needs a key, e.g. {"status": 1})"},
      {"a list is no key", {Spec(R"([{"a":1}])")}, R"(index needs a key, e.g. {"status": 1})"},
      {"a text is no key", {Spec(R"("a")")}, R"(index needs a key, e.g. {"status": 1})"},
      {"_id alone", {Spec(R"({"_id":1})")}, "_id is always indexed"},
      {"a boolean kind", {Spec(R"({"a":true})")}, R"(index kind "" on "a" is not supported (1, -1, 2dsphere, text))"},
      {"an unknown kind", {Spec(R"({"a":1,"b":"hashed"})")},
       R"(index kind "hashed" on "b" is not supported (1, -1, 2dsphere, text))"},
      {"a bad type", {typed(Spec(R"({"a":1})"), "date")}, R"(type must be number, string or array, not "date")"},
      {"unique text", {Unique(R"({"t":"text"})")}, "a text index is neither unique nor expiring"},
      {"expiring text", {expiring(Spec(R"({"t":"text"})"), 5)}, "a text index is neither unique nor expiring"},
      {"unique geo", {Unique(R"({"loc":"2dsphere"})")}, "a unique index is on scalar fields"},
      {"expiring compound", {expiring(Spec(R"({"a":1,"b":1})"), 5)}, "an expiring index is on one date field"},
      {"expiring geo", {expiring(Spec(R"({"loc":"2dsphere"})"), 5)}, "an expiring index is on one date field"},
      {"a second expiring index", {expiring(Spec(R"({"a":1})"), 5), expiring(Spec(R"({"b":1})"), 5)},
       "one expiring index per collection (a_1 already expires)"},
      {"a filter that is not an object", {partial(Unique(R"({"a":1})"), "[1]")},
       "partialFilterExpression must be an object"},
      {"a filter that does not compile", {partial(Unique(R"({"a":1})"), R"({"a":{"$nope":1}})")},
       R"(partialFilterExpression: field "a": unsupported operator "$nope")"},
  };
  auto s = Store::New("refuse");
  for (const auto& c : cases) {
    // The case's position gives each one a fresh collection, r0, r1 and so on, so no case sees
    // what another left. The pointer difference works only while c is a reference into the vector,
    // not a copy.
    const std::string coll = "r" + std::to_string(&c - &cases[0]);
    EXPECT_EQ(Err(DocCreateIndexes(*s.R, coll, c.specs)), c.want) << c.name;
    EXPECT_FALSE(policyValue(*s.R, coll, "indexes").found) << c.name << ": no specs recorded";
    EXPECT_TRUE(policyStrings(*s.R, coll, "unique").empty()) << c.name;
  }
  // {"_id": 1, "a": 1} is accepted, and only "a" wants a column.
  auto ok = DocCreateIndexes(*s.R, "ida", {Spec(R"({"_id":1,"a":1})")});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(wantedOf(*ok).Text, std::vector<std::string>{"a"});
}

TEST(CreateIndexes, UniqueOverStoredDuplicates) {
  auto s = Store::New("dups");
  // Emails "a", "a" and "b" give one value that occurs twice. The third document has no "n", so
  // the refusal on "n" comes from the first two.
  Put(*s.R, "d", {R"({"_id":"1","email":"a","n":5})", R"({"_id":"2","email":"a","n":"5"})",
                  R"({"_id":"3","email":"b"})"});
  auto refused = DocCreateIndexes(*s.R, "d", {Unique(R"({"email":1})")});
  EXPECT_EQ(Err(refused), R"(cannot add unique index on "email": value "a" already appears 2 times)");
  // At index creation 5 and "5" compare as the same text.
  EXPECT_EQ(Err(DocCreateIndexes(*s.R, "d", {Unique(R"({"n":1})")})),
            R"(cannot add unique index on "n": value "5" already appears 2 times)");
  EXPECT_TRUE(collectionIndexSpecs(*s.R, "d").empty()) << "nothing written";
  EXPECT_TRUE(policyStrings(*s.R, "d", "unique").empty());

  // An older version of a document does not count, nor does a deleted one.
  Put(*s.R, "d", {R"({"_id":"2","email":"c","n":6})"});
  ASSERT_TRUE(DocDelete(*s.R, "d", json{{"_id", "3"}}));
  Put(*s.R, "d", {R"({"_id":"4","email":"b"})"});
  auto made = DocCreateIndexes(*s.R, "d", {Unique(R"({"email":1})")});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(policyStrings(*s.R, "d", "unique"), std::vector<std::string>{"email"});
  auto raw = latestManifestRaw(*s.R, "d");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->at("unique"), R"(["email"])") << "an existing collection also gets the manifest key";
  EXPECT_EQ(DocCount(*s.R, "d", nullptr).value_or(-1), 3) << "every document kept";

  // With a partial filter, the data is not searched.
  Put(*s.R, "p", {R"({"_id":"1","k":"a"})", R"({"_id":"2","k":"a"})"});
  // The filter "{}" states no condition, but being given is enough to skip the search for
  // duplicates. The two documents with "a" remain, and "k" still enters the unique policy.
  IndexSpec withFilter = Unique(R"({"k":1})");
  withFilter.Partial = "{}";
  auto accepted = DocCreateIndexes(*s.R, "p", {withFilter});
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(policyStrings(*s.R, "p", "unique"), std::vector<std::string>{"k"});
}

// All steps share the collection "k", so the specs pile up as the test goes on. A new text index
// pushes out the existing one even under another name and on another field.
TEST(CreateIndexes, TextCompoundAndExpiring) {
  auto s = Store::New("kinds");
  ASSERT_TRUE(DocCreateIndexes(*s.R, "k", {Spec(R"({"title":"text"})", "one")}));
  ASSERT_TRUE(DocCreateIndexes(*s.R, "k", {Spec(R"({"body":"text"})", "two")}));
  EXPECT_EQ(Names(collectionIndexSpecs(*s.R, "k")), std::vector<std::string>{"two"}) << "one text index";
  ASSERT_TRUE(DocCreateIndexes(*s.R, "k", {Spec(R"({"summary":"text"})", "two")}));
  auto specs = collectionIndexSpecs(*s.R, "k");
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].Key, R"({"summary":"text"})") << "the same name replaces";

  auto compound = DocCreateIndexes(*s.R, "k", {Unique(R"({"b":1,"a":1})")});
  ASSERT_TRUE(compound) << compound.error().Message();
  EXPECT_TRUE(policyStrings(*s.R, "k", "unique").empty()) << "a compound unique index is recorded only";

  IndexSpec ttl = Spec(R"({"at":-1})");
  ttl.Expire = 0;
  ASSERT_TRUE(DocCreateIndexes(*s.R, "k", {ttl}));
  EXPECT_EQ(policyObject(*s.R, "k", "ttl")->dump(), R"({"field":"at","seconds":0})");
  // The copy has the same key and so the same default name, "at_-1". That makes it a replacement,
  // whereas the index on "until" below would be a second expiring one and is refused.
  IndexSpec again = ttl;
  again.Expire = 10;
  ASSERT_TRUE(DocCreateIndexes(*s.R, "k", {again})) << "the same expiring index, redeclared";
  EXPECT_EQ(policyObject(*s.R, "k", "ttl")->dump(), R"({"field":"at","seconds":10})");
  IndexSpec second = Spec(R"({"until":1})");
  second.Expire = 5;
  EXPECT_EQ(Err(DocCreateIndexes(*s.R, "k", {second})), "one expiring index per collection (at_-1 already expires)");

  auto dropped = DocDropIndex(*s.R, "k", "at_-1");
  ASSERT_TRUE(dropped) << dropped.error().Message();
  EXPECT_FALSE(policyObject(*s.R, "k", "ttl")) << "dropping the expiring index clears ttl";
  EXPECT_EQ(Names(*dropped), (std::vector<std::string>{"two", "b_1_a_1"}));
  EXPECT_EQ(Names(collectionIndexSpecs(*s.R, "k")), Names(*dropped));
}

// Declaring an index reads the stored list and adds to it. If two callers could start from the
// same list, one of the six names would be missing at the end.
TEST(CreateIndexes, ConcurrentDeclarationsKeepEverySpec) {
  auto s = Store::New("concurrent");
  Put(*s.R, "c", {R"({"_id":"1"})"});
  constexpr int kCallers = 6;
  // Sized before the threads start and never resized; each thread writes only its own slot, so no
  // lock is needed. The slots are read after all threads have joined.
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      auto res = DocCreateIndexes(*s.R, "c", {Spec(R"({"f)" + std::to_string(i) + R"(":1})")});
      if (!res) errors[i] = res.error().Message();
    });
  for (auto& t : callers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto names = Names(collectionIndexSpecs(*s.R, "c"));
  // The callers finish in no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f0_1", "f1_1", "f2_1", "f3_1", "f4_1", "f5_1"}));
}

// "first" and "second" cover the same field in opposite directions and share a single entry in the
// unique policy. That entry may go only with the last single-field unique index on it, whatever
// the order of the drops.
TEST(DropIndex, UniqueFieldStaysWhileAnotherIndexNamesIt) {
  auto s = Store::New("drop");
  Put(*s.R, "u", {R"({"_id":"1","email":"a"})"});
  ASSERT_TRUE(DocCreateIndexes(*s.R, "u", {Unique(R"({"email":1})", "first"), Unique(R"({"email":-1})", "second"),
                                           Unique(R"({"email":1,"org":1})", "pair")}));
  EXPECT_EQ(policyStrings(*s.R, "u", "unique"), std::vector<std::string>{"email"});

  ASSERT_TRUE(DocDropIndex(*s.R, "u", "first"));
  EXPECT_EQ(policyStrings(*s.R, "u", "unique"), std::vector<std::string>{"email"}) << "second still names it";
  ASSERT_TRUE(DocDropIndex(*s.R, "u", "pair"));
  EXPECT_EQ(policyStrings(*s.R, "u", "unique"), std::vector<std::string>{"email"}) << "a compound drop keeps it too";
  // Checks that the constraint is still enforced and not just listed: document 1 already holds
  // "a". The same put succeeds further down, once "second" is gone.
  auto put = DocPut(*s.R, "u", {json{{"_id", "2"}, {"email", "a"}}});
  EXPECT_EQ(Err(put), R"(unique constraint on "email": value "a" already exists (_id 1))");

  ASSERT_TRUE(DocDropIndex(*s.R, "u", "second"));
  EXPECT_TRUE(policyStrings(*s.R, "u", "unique").empty());
  // The manifest key stays in place with an empty list instead of being removed.
  EXPECT_EQ(latestManifestRaw(*s.R, "u")->at("unique"), "[]");
  EXPECT_TRUE(DocPut(*s.R, "u", {json{{"_id", "2"}, {"email", "a"}}}));

  EXPECT_EQ(Err(DocDropIndex(*s.R, "u", "second")), R"(no index named "second" on u)");
}

// Specs can be declared and a plain one dropped while the collection has no manifest. Dropping the
// unique index is answered with an unknown collection instead.
TEST(DropIndex, BeforeTheFirstDocument) {
  auto s = Store::New("early");
  ASSERT_TRUE(DocCreateIndexes(*s.R, "e", {Spec(R"({"a":1})"), Unique(R"({"b":1})")}));
  EXPECT_EQ(policyStrings(*s.R, "e", "unique"), std::vector<std::string>{"b"}) << "no manifest: the policy alone";
  auto plain = DocDropIndex(*s.R, "e", "a_1");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(Err(DocDropIndex(*s.R, "e", "b_1")), R"(unknown collection "e")");
}

TEST(Listing, Table) {
  auto s = Store::New("list");
  // Declared before the first document.
  ASSERT_TRUE(DocCreateIndexes(*s.R, "early", {Spec(R"({"a":1})")}));
  // The declared index alone makes the collection known to the listing, with no members and a
  // rewrite pending. A collection with neither specs nor documents is an error.
  auto early = DocIndexes(*s.R, "early");
  ASSERT_TRUE(early) << early.error().Message();
  EXPECT_EQ(indexListingJSON(*early),
            R"({"indexes":[{"name":"a_1","key":{"a":1}}],"materialized":false,"pendingRewrite":true,"members":0,"bytes":0})");

  EXPECT_EQ(Err(DocIndexes(*s.R, "nothing")), R"(unknown collection "nothing")");

  // One member, legacy keys, no record and no policy: materialized.
  Put(*s.R, "one", {R"({"_id":"1","a":1})"});
  auto cm = collectionMembers(*s.R, "one", false);
  ASSERT_TRUE(cm && *cm);
  // Commits the same member again, now with a legacy key in the manifest, so the listing changes
  // through its metadata while the data stays the same.
  CommitVersion(*s.R, "one", (*cm)->Members, {{"ixText", R"(["a"])"}});
  auto one = DocIndexes(*s.R, "one");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_TRUE(one->Materialized);
  EXPECT_FALSE(one->Pending);
  EXPECT_EQ(one->Members, 1);
  EXPECT_GT(one->Bytes, 0);
  auto files = s.R->ListFiles(false);
  ASSERT_TRUE(files);
  // The reported size must equal the stored length of the only member, which is looked up by its
  // hash.
  for (const auto& f : *files)
    if (f.Hash == (*cm)->Members[0]) {
      EXPECT_EQ(one->Bytes, f.Length);
    }

  // Declaring an index writes the policy: no longer materialized until a
  // rewrite records the columns; compound unique noted.
  ASSERT_TRUE(DocCreateIndexes(*s.R, "one", {Spec(R"({"a":1})"), Unique(R"({"a":1,"b":1})", "ab")}));
  auto pending = DocIndexes(*s.R, "one");
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->Materialized);
  EXPECT_TRUE(pending->Pending);
  EXPECT_EQ(pending->NotEnforced, std::vector<std::string>{"ab: compound unique is recorded, not enforced"});
  EXPECT_NE(indexListingJSON(*pending).find(R"("notEnforced":["ab: compound unique is recorded, not enforced"])"),
            std::string::npos);

  // A record that carries the wanted columns on a single member.
  const std::string rec = materializedJSON({specsHash(pending->Specs), wantedOf(pending->Specs)});
  CommitVersion(*s.R, "one", (*cm)->Members, {{"materialized", rec}});
  auto done = DocIndexes(*s.R, "one");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->Materialized);
  EXPECT_FALSE(done->Pending);
}

// The stored values decide the type: 1 and 2.5 give number, a number beside a text gives string,
// and one array is enough for array. A field that is absent or null falls back to string. The spec
// on "mixed" and "num" has a single type for both, string.
TEST(ResolveKeyTypes, SamplesUntypedFields) {
  auto s = Store::New("sample");
  Put(*s.R, "t", {R"({"_id":"1","num":1,"mixed":1,"arr":[1],"txt":"x","nul":null})",
                  R"({"_id":"2","num":2.5,"mixed":"two","arr":3,"txt":"y"})"});
  // The declared type contradicts the stored texts on purpose: a type that is given must be kept
  // and not sampled again.
  IndexSpec fixed = Spec(R"({"txt":1})");
  fixed.Type = "number";
  IndexSpec ttl = Spec(R"({"at":1})");
  ttl.Expire = 9;
  ASSERT_TRUE(DocCreateIndexes(*s.R, "t", {Spec(R"({"num":1})"), Spec(R"({"mixed":-1,"num":1})"),
                                           Spec(R"({"arr":1})"), Spec(R"({"never":1})"), Spec(R"({"nul":1})"), fixed,
                                           ttl, Spec(R"({"txt":"text"})")}));
  auto cm = collectionMembers(*s.R, "t", true);
  ASSERT_TRUE(cm && *cm);
  auto specs = resolveKeyTypes(*s.R, "t", (*cm)->Members);
  ASSERT_TRUE(specs) << specs.error().Message();
  std::map<std::string, std::string> types;
  for (const auto& sp : *specs) types[sp.Name] = sp.Type;
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"num_1", "number"},
                                                       {"mixed_-1_num_1", "string"},
                                                       {"arr_1", "array"},
                                                       {"never_1", "string"},
                                                       {"nul_1", "string"},
                                                       {"txt_1", "number"},
                                                       {"at_1", ""},
                                                       {"txt_text", ""}}));
  EXPECT_EQ(collectionIndexSpecs(*s.R, "t"), *specs) << "the types are stored";

  // Nothing left to sample: the index definitions come back unchanged, nothing
  // run.
  auto again = resolveKeyTypes(*s.R, "t", {FakeMember()});
  ASSERT_TRUE(again) << again.error().Message();
  // The expiring and the text index still have an empty type at this point, so an empty type alone
  // does not mean that there is something to sample.
  EXPECT_EQ(*again, *specs);
}

}  // namespace
}  // namespace quorl::docstore
