// The table catalogue against real stores: manifests as table commits write
// them, the listing cap, aliases and unions, manifests fetched from a second
// node on 127.0.0.1 and the miss window, the keys of encrypted tables, and
// the views DuckDB (the project's program) reads over real Parquet members.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/json/json.h"
#include "engine/lake/catalog.h"
#include "engine/lake/duck.h"
#include "engine/lake/lake.h"
#include "engine/lake/lake_test_util.h"
#include "engine/lake/settings.h"
#include "engine/peersync/peersync.h"

namespace quorl::lake {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorl::lake::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The initialiser runs before main, so the environment is registered before the first test starts.
// GoogleTest takes ownership of the object, so nothing here may delete it.
const auto* const duckEnv = ::testing::AddGlobalTestEnvironment(new DuckEnv(QUORL_DUCKDB_PROGRAM));

// Gives a member name the shape of a real content hash with no blob behind it. The same seed gives
// the same text, so H("a") in an entry and H("a") in an expectation agree.
std::string H(const std::string& seed) { return b::Sha256Hex(seed); }

// The pointer points into `ts`, so the listing must stay alive and unchanged while it is used;
// callers keep it in a variable. A listing can hold two rows of one name, and then the first is
// returned.
const Table* find(const std::vector<Table>& ts, const std::string& name) {
  for (const auto& t : ts)
    if (t.Name == name) return &t;
  return nullptr;
}

std::vector<std::string> names(const std::vector<Table>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.Name);
  return out;
}

// A failed listing is recorded as a test failure and comes back as an empty vector, so callers
// need no error branch. A test that expects an empty listing still fails if the listing had an
// error.
std::vector<Table> list(repo::Repo& r, bool fetch = true) {
  auto ts = localTables(r, fetch);
  EXPECT_TRUE(ts) << ts.error().Message();
  return ts ? *ts : std::vector<Table>{};
}

// Replaces the listing's fetch for one test, counting its calls.
struct CountFetches {
  // This initialiser runs before the constructor's body, so it keeps the function that was
  // installed before the replacement. Setting it inside the body after the assignment would make
  // the lambda call itself.
  FetchManifestFn saved = fetchManifestFn;
  std::atomic<int> calls{0};
  CountFetches() {
    // The lambda holds `this`, so the object must stay where it is for as long as the hook is
    // installed. The call still goes through to the saved function, so fetches succeed or fail as
    // they otherwise would.
    fetchManifestFn = [this](repo::Repo& r, std::string_view h) {
      ++calls;
      return saved(r, h);
    };
  }
  // The hook is a global, so without this a later test would call into a destroyed object.
  ~CountFetches() { fetchManifestFn = saved; }
};

// ---------------------------------------------------------------- parsing

TEST(CatalogManifest, ParseAcceptsOnlyVersionOneWithSomethingToRead) {
  struct Case {
    std::string what;
    std::string text;
    bool valid;
  };
  // Alias-only and union-only manifests pass with null or empty members and without a name: one
  // source of rows is enough, and the name is not required. The deep case closes as many brackets
  // as it opens, so it is well-formed JSON and is refused for its depth alone.
  const Case cases[] = {
      {"members", R"({"quorlTable": 1, "name": "t.table", "members": ["a"]})", true},
      {"alias only", R"({"quorlTable": 1, "members": null, "aliasFor": "t.table"})", true},
      {"union only", R"({"quorlTable": 1, "members": [], "unionOf": "sales_*"})", true},
      {"version 2", R"({"quorlTable": 2, "members": ["a"]})", false},
      {"no version", R"({"members": ["a"]})", false},
      {"empty members, neither alias nor union", R"({"quorlTable": 1, "members": []})", false},
      {"members not a list", R"({"quorlTable": 1, "members": "a"})", false},
      {"a member not a text", R"({"quorlTable": 1, "members": ["a", 2]})", false},
      {"version as text", R"({"quorlTable": "1", "members": ["a"]})", false},
      {"stats of the wrong shape", R"({"quorlTable": 1, "members": ["a"], "stats": {"a": [1, 2]}})", false},
      {"not an object", R"([1])", false},
      {"not JSON", "PAR1\x15\x04", false},
      {"a key nested 200,000 deep", R"({"quorlTable": 1, "members": ["a"], "merge": )" + std::string(200000, '[') + std::string(200000, ']') + "}", false},
      {"unknown keys are carried, not judged", R"({"quorlTable": 1, "members": ["a"], "merge": {"x": 1}})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseManifest(c.text).has_value(), c.valid) << c.what;
    // The raw form writes each key's value again: one too deep to write
    // is never read.
    if (c.what.starts_with("a key nested")) { EXPECT_FALSE(RawManifest(c.text)) << c.what; }
  }
}

// Fills the fields of an entry, commits it, and parses the blob stored under the returned hash, so
// the writer and the parser are checked against each other rather than against a text typed in
// here.
TEST(CatalogManifest, ACommittedManifestReadsBackWhole) {
  Store s = Store::New("parse");
  repo::TableEntry e = Entry("sales.orders.table", {H("m1"), H("m2")});
  e.Stats = {{{H("m1"), {{"amount", {1.5, 9}}}}}};
  e.StrStats = {{{H("m2"), {{"region", {"east", "west"}}}}}};
  e.Schema = {{"amount", "DOUBLE"}, {"region", "VARCHAR"}};
  e.Indexes = {"region"};
  // Values in Extra are raw JSON text, not plain strings. An object is given as its source text,
  // and a string must carry its own quotes, as the aliases further down do with
  // "\"sales_2023.table\"".
  e.Extra = {{"merge", R"({"by":"id"})"}};
  const auto hashes = Commit(*s.R, {e});
  ASSERT_EQ(hashes.size(), 1u);
  auto bytes = s.R->ReadBlob(hashes[0]);
  ASSERT_TRUE(bytes);
  auto m = ParseManifest(b::AsText(*bytes));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "sales.orders.table");
  EXPECT_THAT(m->Members, ElementsAre(H("m1"), H("m2")));
  EXPECT_EQ(m->Stats.at(H("m1")).at("amount"), (std::vector<double>{1.5, 9}));
  EXPECT_EQ(m->StrStats.at(H("m2")).at("region"), (std::vector<std::string>{"east", "west"}));
  ASSERT_EQ(m->Schema.size(), 2u);
  EXPECT_EQ(m->Schema[1].Name, "region");
  EXPECT_EQ(m->Schema[1].Type, "VARCHAR");
  EXPECT_THAT(m->Indexes, ElementsAre("region"));
  EXPECT_FALSE(m->IsEncrypted());

  // What the record does not own is carried over raw.
  auto raw = RawManifest(b::AsText(*bytes));
  ASSERT_TRUE(raw);
  // Only the key the record has no field for comes back; the name, members, stats, schema and
  // indexes written above are left out, or a rewrite would hold them twice.
  EXPECT_EQ(extrasFrom(*raw), (std::map<std::string, std::string>{{"merge", R"({"by":"id"})"}}));
  auto withAlias = RawManifest(R"({"aliasFor": "t.table", "merge": 1, "members": ["a"]})");
  // aliasFor counts as an extra although the parser understands it, and it keeps its JSON quotes,
  // so it can go straight back into an entry's Extra. The members are dropped.
  EXPECT_EQ(extrasFrom(*withAlias), (std::map<std::string, std::string>{{"aliasFor", "\"t.table\""}, {"merge", "1"}}));
}

// -------------------------------------------------------------- the cap

// A manifest of exactly `bytes` bytes for `name`, padded with an extra key.
repo::TableEntry sized(const std::string& name, int64_t bytes) {
  // Measures the manifest with an empty pad first, then fills the pad. The two quotes are already
  // in the measured size, so each x adds exactly one byte: with a base of 200, a target of
  // 1,048,576 takes 1,048,376 of them. `bytes` must not be below the base, since the difference is
  // turned into an unsigned size.
  repo::TableEntry e = Entry(name, {H(name)});
  e.Extra["pad"] = "\"\"";
  const int64_t base = int64_t(repo::TableManifest(e).value().size());
  e.Extra["pad"] = "\"" + std::string(size_t(bytes - base), 'x') + "\"";
  // Checks the arithmetic against the real writer, because the cap test depends on a difference of
  // a single byte.
  EXPECT_EQ(int64_t(repo::TableManifest(e).value().size()), bytes);
  return e;
}

// The cap is inclusive: 1,048,576 bytes are listed and 1,048,577 are not.
TEST(CatalogListing, AManifestOfExactlyTheCapIsListedOneByteMoreIsNotAndWarnsOnce) {
  Store s = Store::New("cap");
  Commit(*s.R, {sized("exact.table", kListingCap), sized("over.table", kListingCap + 1)});

  ::testing::internal::CaptureStderr();
  // Both listings run inside one capture. Since the captured text must equal a single warning
  // line, the second listing has to leave the table out again without repeating the warning.
  const auto first = list(*s.R);
  const auto second = list(*s.R);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(names(first), ElementsAre("exact.table"));
  EXPECT_THAT(names(second), ElementsAre("exact.table"));
  const std::string warning =
      "tables: over.table manifest is 1048577 bytes, over the 1 MiB listing cap — not listed until folded (doc "
      "compact)\n";
  EXPECT_EQ(err, warning);
  // A table left out of the listing is still reported here with its size, so a caller can find
  // what needs folding.
  const auto over = OversizedTables(*s.R);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].Name, "over.table");
  EXPECT_EQ(over[0].Bytes, kListingCap + 1);
}

// What a file contains decides whether it is listed. notes.json holds a valid manifest and appears
// under its file name, not under the "adopted" written inside it, while v2.table has the right
// ending but a version that is refused.
TEST(CatalogListing, OnlyValidManifestsAreListedWhateverTheFileName) {
  Store s = Store::New("valid");
  Commit(*s.R, {Entry("good.table", {H("a")}), Entry("docs.collection", {H("b")}), Entry("empty.table", {})});
  AddBlob(*s.R, "notes.json", R"({"quorlTable": 1, "name": "adopted", "members": ["x"]})");
  AddBlob(*s.R, "v2.table", R"({"quorlTable": 2, "members": ["x"]})");
  AddBlob(*s.R, "member.parquet", "PAR1 not a manifest");
  const auto ts = list(*s.R);
  // The expected order is by name, not by commit: good.table was committed before docs.collection.
  // Other tests index into listings and depend on this.
  EXPECT_THAT(names(ts), ElementsAre("docs.collection", "good.table", "notes.json"));
  EXPECT_TRUE(TableExists(*s.R, "good"));
  EXPECT_TRUE(TableExists(*s.R, "main.good"));
  EXPECT_TRUE(TableExists(*s.R, "docs.collection"));
  // This one was committed, but a manifest with no members, alias or union is not valid, so the
  // table does not exist as far as the catalogue is concerned.
  EXPECT_FALSE(TableExists(*s.R, "empty"));
  EXPECT_FALSE(TableExists(*s.R, "absent"));
}

// ------------------------------------------------------ aliases, unions

TEST(CatalogListing, AliasesTakeTheirTargetAndUnionsGatherTheirStripes) {
  Store s = Store::New("union");
  repo::TableEntry s23 = Entry("sales_2023.table", {H("a"), H("b")});
  s23.Schema = {{"amount", "DOUBLE"}};
  s23.Stats = {{{H("a"), {{"amount", {1, 2}}}}}};
  repo::TableEntry s24 = Entry("sales_2024.table", {H("c")});
  s24.Stats = {{{H("c"), {{"amount", {3, 4}}}}}};
  // The entry has no members of its own, which is valid only because of the aliasFor added next.
  repo::TableEntry alias = Entry("last_year.table", {});
  alias.Extra = {{"aliasFor", "\"sales_2023.table\""}};
  repo::TableEntry ghost = Entry("ghost.table", {});
  ghost.Extra = {{"aliasFor", "\"missing.table\""}};
  // An alias whose name matches the pattern is still no stripe.
  repo::TableEntry sneaky = Entry("sales_alias.table", {});
  sneaky.Extra = {{"aliasFor", "\"sales_2024.table\""}};
  repo::TableEntry all = Entry("sales_all.table", {});
  all.Extra = {{"unionOf", "\"sales_*\""}};
  repo::TableEntry nested = Entry("everything.table", {});
  nested.Extra = {{"unionOf", "\"*\""}};
  Commit(*s.R, {s23, s24, alias, ghost, sneaky, all, nested});

  const auto ts = list(*s.R);
  const Table* ly = find(ts, "last_year.table");
  ASSERT_NE(ly, nullptr);
  // The row keeps its own name and takes the target's members and schema. Alias records where they
  // came from, and AliasFor inside the manifest is emptied, so what is left reads like an ordinary
  // table.
  EXPECT_EQ(ly->Alias, "sales_2023.table");
  EXPECT_EQ(ly->Manifest.Name, "last_year.table");
  EXPECT_THAT(ly->Manifest.Members, ElementsAre(H("a"), H("b")));
  ASSERT_EQ(ly->Manifest.Schema.size(), 1u);
  EXPECT_TRUE(ly->Manifest.AliasFor.empty());

  // An alias whose target is missing is still listed, with no members, so the dangling name stays
  // visible instead of vanishing.
  const Table* g = find(ts, "ghost.table");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Alias, "missing.table");
  EXPECT_TRUE(g->Manifest.Members.empty());

  const Table* u = find(ts, "sales_all.table");
  ASSERT_NE(u, nullptr);
  // The pattern also matches sales_all.table itself and sales_alias.table, and neither becomes a
  // stripe. Members follow the stripes in name order: a and b from 2023, then c from 2024. The
  // schema comes from 2023, the only stripe that has one, and the stats hold one entry each for a
  // and c.
  EXPECT_EQ(u->Union, "sales_*");
  EXPECT_THAT(u->Stripes, ElementsAre("sales_2023.table", "sales_2024.table"));
  EXPECT_THAT(u->Manifest.Members, ElementsAre(H("a"), H("b"), H("c")));
  EXPECT_EQ(u->Manifest.Schema.size(), 1u);
  EXPECT_EQ(u->Manifest.Stats.size(), 2u);

  // Aliases and unions are never stripes of another union.
  const Table* e = find(ts, "everything.table");
  ASSERT_NE(e, nullptr);
  // "*" matches all seven committed names, everything.table included, yet only the two plain
  // tables are gathered. Otherwise the members of 2023 would be counted again through last_year
  // and sales_all.
  EXPECT_THAT(e->Stripes, ElementsAre("sales_2023.table", "sales_2024.table"));

  // The same union resolved against a fresh listing.
  const Manifest again = resolveUnionWith(*s.R, *ParseManifest(R"({"quorlTable":1,"unionOf":"sales_202?.table"})"),
                                          LocalTables);
  EXPECT_THAT(again.Members, ElementsAre(H("a"), H("b"), H("c")));
}

// Two stores commit different manifests under one name, and neither replaces the other, so both
// stay current once the first store learns of the second.
TEST(CatalogListing, AStripeWithTwoCurrentHeadsGivesTheMembersOfBothOnce) {
  Store one = Store::New("one"), two = Store::New("two");
  const auto h1 = Commit(*one.R, {Entry("sales_x.table", {H("shared"), H("one")})});
  const auto h2 = Commit(*two.R, {Entry("sales_x.table", {H("shared"), H("two")})});
  repo::TableEntry u = Entry("all.table", {});
  u.Extra = {{"unionOf", "\"sales_*\""}};
  Commit(*one.R, {u});
  Learn(*one.R, *two.R);
  // Learning brings the name and hash but not the manifest's bytes. Importing the blob lets the
  // listing read both heads without a peer to fetch from.
  ASSERT_TRUE(one.R->ImportBlob(h2[0], two.R->BlobPath(h2[0])));

  const auto ts = list(*one.R);
  // The listing keeps one row per head, so code that looks a table up by name must expect
  // duplicates. The union below folds them: one stripe name, and the four member entries become
  // three because "shared" is in both.
  EXPECT_EQ(std::count_if(ts.begin(), ts.end(), [](const Table& t) { return t.Name == "sales_x.table"; }), 2);
  const Table* all = find(ts, "all.table");
  ASSERT_NE(all, nullptr);
  EXPECT_THAT(all->Stripes, ElementsAre("sales_x.table"));
  EXPECT_THAT(all->Manifest.Members, UnorderedElementsAre(H("shared"), H("one"), H("two")));
}

TEST(CatalogNames, TableLaneAndPatternNames) {
  // TableName drops a leading "main.", leaves a .collection name as it is and otherwise adds
  // .table, keeping any other schema in front.
  EXPECT_EQ(TableName("orders"), "orders.table");
  EXPECT_EQ(TableName("main.orders"), "orders.table");
  EXPECT_EQ(TableName("docs.collection"), "docs.collection");
  EXPECT_EQ(TableName("sales.orders"), "sales.orders.table");
  EXPECT_EQ(lastIdent(R"(main."Weird Name")"), "Weird Name");
  EXPECT_EQ(lastIdent("orders"), "orders");
  // The hyphen in the lane becomes an underscore, so "a-b" cannot be recovered from the name.
  // StripeOf gives back only the part before the lane marker, with or without the .table ending,
  // and an empty text when there is no marker or nothing stands before it.
  EXPECT_EQ(StripeTableName("t", "a-b", 3), "t__lane__a_b__3");
  EXPECT_EQ(StripeOf("t__lane__a_b__3"), "t");
  EXPECT_EQ(StripeOf("t__lane__a_b__3.table"), "t");
  EXPECT_EQ(StripeOf("__lane__a__1"), "");
  EXPECT_EQ(StripeOf("plain.table"), "");

  struct Case {
    const char *pattern, *name;
    bool match;
  };
  // A star matches an empty run but stops at a slash, a question mark takes exactly one character
  // (so four of them do not match "23"), and a backslash makes the next character literal. An
  // unfinished pattern, such as an open bracket or a trailing backslash, matches nothing, not even
  // its own text.
  const Case cases[] = {
      {"sales_*", "sales_2023.table", true},     {"sales_*", "sales/2023.table", false},
      {"sales_*.table", "sales_.table", true},   {"sales_????.table", "sales_2023.table", true},
      {"sales_????.table", "sales_23.table", false}, {"sales_[0-9]*", "sales_2023.table", true},
      {"sales_[^0-9]*", "sales_2023.table", false}, {"sales_\\*", "sales_*", true},
      {"sales_\\*", "sales_x", false},           {"sales_[", "sales_[", false},
      {"[]a]", "a", false},                      {"x\\", "x\\", false},
      {"*", "", true},                           {"sales_2023.table", "sales_2023.table", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NameMatches(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

// ------------------------------------------------- manifests from peers

// A table committed on A, whose catalogue B has learned but whose manifest
// only A holds.
struct TwoNodes {
  SeedingNode a{"a"};
  Store bStore = Store::New("b");
  std::string manifest;
  // Leaves B knowing the table's name and hash and where A listens, but without the manifest. The
  // checks use EXPECT because GoogleTest's ASSERT macros return from the function and cannot be
  // used in a constructor.
  TwoNodes(const std::string& table) {
    const std::string m1 = AddBlob(a.R(), "m1.parquet", "PAR1 one");
    // The table name is part of the manifest, so tests that pass different names get different
    // hashes. That keeps them apart in the miss cache, which the whole process shares. `at(0)`
    // throws if the commit returned nothing.
    manifest = Commit(a.R(), {Entry(table, {m1})}).at(0);
    Know(*bStore.R, a.ID(), a.Port(), "a");
    auto [res, err] = peersync::Converge(bStore.R, "127.0.0.1", a.Port());
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE(bStore.R->HasBlob(manifest));
  }
  repo::Repo& B() { return *bStore.R; }
};

TEST(CatalogFetch, BListsATableWhoseManifestOnlyAHoldsOverTheSecureWire) {
  TwoNodes n("fetched.table");
  // A seeds only to nodes that proved who they are: the plain wire is refused.
  auto plain = xfer::WireFetchEndpoint(n.B(), n.manifest, xfer::Endpoint{"127.0.0.1", n.a.Port(), std::nullopt}, 5s);
  ASSERT_FALSE(plain);
  ASSERT_FALSE(n.B().HasBlob(n.manifest));

  // This has to come before the fetching listing. Once the manifest has been fetched, B holds it
  // and the table would show without a fetch too.
  EXPECT_TRUE(list(n.B(), false).empty());
  const auto ts = list(n.B());
  ASSERT_THAT(names(ts), ElementsAre("fetched.table"));
  EXPECT_EQ(ts[0].Hash, n.manifest);
  EXPECT_TRUE(n.B().HasBlobLocal(n.manifest));
  // A success leaves no miss behind.
  EXPECT_FALSE(manifestMiss().Has(n.manifest));
}

TEST(CatalogFetch, AFailedFetchIsNotTriedAgainWithinTheWindow) {
  TwoNodes n("later.table");
  // Installed after the nodes are set up and before the first listing, so it counts only the
  // fetches that listings make.
  CountFetches count;
  // With A refusing to serve, the first listing tries once, fails and records the miss.
  n.a.seeding = false;
  EXPECT_TRUE(list(n.B()).empty());
  EXPECT_EQ(count.calls, 1);

  // A would serve it now, but the miss is recent: the listing does not ask.
  n.a.seeding = true;
  EXPECT_TRUE(list(n.B()).empty());
  EXPECT_EQ(count.calls, 1);
  EXPECT_TRUE(missedManifest(n.manifest));

  // Once the window has passed, the next listing asks again and lists it.
  manifestMiss().Set(n.manifest, std::chrono::steady_clock::now() - kManifestMissWindow - 1s);
  EXPECT_THAT(names(list(n.B())), ElementsAre("later.table"));
  // Two calls in total: the first failure and this success. The listing in between added none, and
  // the success cleared the miss.
  EXPECT_EQ(count.calls, 2);
  EXPECT_FALSE(manifestMiss().Has(n.manifest));
}

TEST(CatalogFetch, HydrationFetchesEveryNamedManifestAndSaysWhatStaysMissing) {
  TwoNodes n("hydrated.table");
  sync::testing::Lines log;
  // The return value counts the manifests fetched in this call, not those held, so the repeat
  // below returns 0.
  EXPECT_EQ(hydrateManifests(n.B(), log.Log()), 1);
  EXPECT_TRUE(log.Has("catalog: fetched manifest hydrated.table from a")) << log.All();
  EXPECT_TRUE(n.B().HasBlobLocal(n.manifest));
  EXPECT_EQ(hydrateManifests(n.B(), log.Log()), 0);  // nothing wanted any more

  // A node that knows the name but no peer to ask.
  Store c = Store::New("c");
  // Learns straight from A's repository and is never told an address, so the name is known but
  // there is nobody to ask.
  Learn(*c.R, n.a.R());
  sync::testing::Lines lonely;
  EXPECT_EQ(hydrateManifests(*c.R, lonely.Log()), 0);
  EXPECT_EQ(lonely.All(), "catalog: 1 manifest(s) named but not held, and no known peer to ask\n");

  // A peer that does not serve it: the manifest stays missing, and says so.
  // (The miss cache is per process: the lonely node's attempt counts too.)
  clearManifestMiss(n.manifest);
  Store d = Store::New("d");
  Learn(*d.R, n.a.R());
  // Unlike the lonely node, this one has a peer, so an attempt is made and fails. That is why the
  // two logs differ.
  Know(*d.R, n.a.ID(), n.a.Port(), "a");
  n.a.seeding = false;
  sync::testing::Lines failing;
  EXPECT_EQ(hydrateManifests(*d.R, failing.Log()), 0);
  EXPECT_EQ(failing.All(),
            "catalog: 1 of 1 missing manifest(s) could not be fetched — those tables stay invisible to the planner\n");
}

// ------------------------------------------------------ encrypted tables

TEST(CatalogKeys, TheMarkerNamesWhichKeyOpensATable) {
  const std::string current = "current-master-key", old1 = "first-old-key", old2 = "second-old-key";
  const std::string dataKey = "0123456789abcdef";
  // Builds a wrapped marker: mk identifies the master key, and k is the table's data key wrapped
  // under that master and bound to the table's name.
  auto marker = [](const std::string& master, const std::string& key, const std::string& table) {
    return b::Sprintf(R"({"mk":"%s","k":"%s"})", keys::KeyID(master), WrapKey(master, key, table));
  };
  struct Case {
    const char* what;
    std::string keyNow;
    std::vector<std::string> history;
    std::string marker;
    std::string want;  // the key, or the error text
    bool ok;
  };
  // The key id picks the master, so old2 is found although a current key is held; a plain "true"
  // takes the current key, or the first earlier one if there is none. With no key held, 42 gets
  // the no-key error, and with a key it gets the shape error. A key wrapped for other.table does
  // not open under t.table, and 27 bytes fail on length instead of reaching that error.
  const Case cases[] = {
      {"absent", "", {}, "", "", true},
      {"false, even without keys", "", {}, "false", "", true},
      {"null", "", {}, "null", "", true},
      {"true: the current key", current, {old1, old2}, "true", current, true},
      {"true without a current key: the first earlier one", "", {old1, old2}, "true", old1, true},
      {"wrapped by the second earlier key", current, {old1, old2}, marker(old2, dataKey, "t.table"), dataKey, true},
      {"wrapped by a key not held", current, {old1}, marker("elsewhere", dataKey, "t.table"),
       b::Sprintf("\"t.table\" is wrapped by master key %s; this node holds %s, %s — copy the current key from the "
                  "rotating node",
                  keys::KeyID("elsewhere"), keys::KeyID(current), keys::KeyID(old1)),
       false},
      {"no key held: the shape is not looked at", "", {}, "42",
       "\"t.table\" is encrypted and this node holds no library key — copy the \"encryptionKey\" field from a "
       "key-holding peer's .quorl/config.json",
       false},
      {"a number", current, {}, "42", "\"t.table\" has an unrecognized encrypted marker shape", false},
      {"a key wrapped for another table", current, {}, marker(current, dataKey, "other.table"),
       keys::ErrOpen.Message(), false},
      {"a wrapped key too short", current, {}, b::Sprintf(R"({"mk":"%s","k":"%s"})", keys::KeyID(current),
                                                          b::Base64Encode(b::Bytes(27, 7))),
       "wrapped blob too short", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new store, so keys set for one case cannot open the marker of the next.
    Store s = Store::New("keys");
    ASSERT_TRUE(s.R->SetEncryptionKey(c.keyNow, c.history));
    auto got = ResolveDataKeyMarker(*s.R, c.marker, "t.table");
    ASSERT_EQ(bool(got), c.ok) << (got ? *got : got.error().Message());
    // `want` is the key when the case succeeds and the full error text when it fails; the check
    // above has already settled which.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
    // The raw manifest's marker resolves the same way.
    std::map<std::string, std::string> raw = {{"name", "\"t.table\""}};
    // An absent marker is tested by leaving the key out of the map, not by storing an empty value,
    // which would not be JSON.
    if (!c.marker.empty()) raw["encrypted"] = c.marker;
    auto viaRaw = ResolveDataKey(*s.R, raw, "t.table");
    EXPECT_EQ(viaRaw ? *viaRaw : viaRaw.error().Message(), c.want);
  }
}

TEST(CatalogKeys, ACollectionsKeyComesFromItsHead) {
  Store s = Store::New("coll");
  auto master = s.R->MintEncryptionKey();
  ASSERT_TRUE(master);
  repo::TableEntry e = Entry("docs.collection", {H("d")});
  e.Encrypted = "true";
  repo::TableEntry plain = Entry("open.collection", {H("o")});
  Commit(*s.R, {e, plain});
  // A marker of "true" means the library's master key itself, so that is the key returned. The
  // short name and the one with "main." in front reach the same collection, and an unencrypted
  // collection gives an empty key, not an error.
  EXPECT_EQ(collKey(*s.R, "docs").value(), *master);
  EXPECT_EQ(collKey(*s.R, "main.docs.collection").value(), *master);
  EXPECT_EQ(collKey(*s.R, "open").value(), "");
}

// ---------------------------------------------------------- view binding

TEST(CatalogViews, NamesOfViews) {
  struct Case {
    const char* name;
    const char *view, *schema, *ref;
    bool bindable;
  };
  // `view` is the flat name, with dots turned into underscores, and `ref` is the quoted name in
  // its schema; "main" counts as no schema. Each character that cannot stand in a name becomes an
  // underscore, so the quote, semicolon and space before DROP give three. A table whose last part
  // is only underscores, like "--", cannot be bound.
  const Case cases[] = {
      {"orders.table", "orders", "", "\"orders\"", true},
      {"sales.orders.table", "sales_orders", "sales", "\"sales\".\"orders\"", true},
      {"docs.collection", "docs_collection", "", "\"docs\"", true},
      {"my-db.the orders.table", "my_db_the_orders", "my_db", "\"my_db\".\"the_orders\"", true},
      {"main.orders.table", "main_orders", "", "\"orders\"", true},
      {"x.--.table", "x___", "x", "\"x\".\"__\"", false},
      {"\"; DROP.table", "___DROP", "", "\"___DROP\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ViewNameOf(c.name), c.view);
    EXPECT_EQ(SchemaOf(c.name), c.schema);
    EXPECT_EQ(ViewRefOf(c.name), c.ref);
    EXPECT_EQ(HasBindableName(c.name), c.bindable);
  }
  EXPECT_EQ(QualifiedAliasStmt("orders.table"), "");
  // Each schema is created once, in sorted order, although z occurs twice, and b.table adds none.
  EXPECT_THAT(SchemaStmtsFor({"z.a.table", "b.table", "a.b.table", "z.c.table"}),
              ElementsAre("CREATE SCHEMA IF NOT EXISTS \"a\";", "CREATE SCHEMA IF NOT EXISTS \"z\";"));
}

std::vector<ViewSpec> specsOf(const std::vector<Table>& ts) {
  std::vector<ViewSpec> out;
  // The listing has already put the members of targets and stripes into aliases and unions, so a
  // spec needs no trace of either. The last field, a label to show for skipped tables, stays
  // empty.
  for (const auto& t : ts) out.push_back({t.Name, t.Manifest.Members, t.Manifest.Encrypted, ""});
  return out;
}

// Adds quotes but does not double one inside the path, so it suits only paths without a quote.
std::string q(const std::string& path) { return "'" + path + "'"; }

TEST(CatalogViews, GoldenStatementsForATableAnAliasAndAUnion) {
  Store s = Store::New("golden");
  repo::Repo& r = *s.R;
  const std::string m1 = AddBlob(r, "m1.parquet", "PAR1 1"), m2 = AddBlob(r, "m2.parquet", "PAR1 2"),
                    m3 = AddBlob(r, "m3.parquet", "PAR1 3");
  repo::TableEntry alias = Entry("o2.table", {});
  alias.Extra = {{"aliasFor", "\"sales.orders.table\""}};
  repo::TableEntry all = Entry("all_sales.table", {});
  // The dot in the pattern is an ordinary character, so it takes sales.orders.table and
  // sales.returns.table but not all_sales.table.
  all.Extra = {{"unionOf", "\"sales.*\""}};
  Commit(r, {Entry("sales.orders.table", {m1, m2}), Entry("sales.returns.table", {m3}), alias, all});

  const auto bound = ViewStmtsPartial(r, specsOf(list(r)));
  const std::string p1 = q(r.BlobPath(m1)), p2 = q(r.BlobPath(m2)), p3 = q(r.BlobPath(m3));
  // Order matters: schemas come before the views placed in them, and each quorl_compat view
  // follows the view it selects from. The search path lets the flat name sales_orders be found in
  // quorl_compat when main has no such name.
  EXPECT_THAT(
      bound.Stmts,
      ElementsAre(
          "CREATE SCHEMA IF NOT EXISTS \"sales\";", "CREATE SCHEMA IF NOT EXISTS \"quorl_compat\";",
          "CREATE SCHEMA IF NOT EXISTS \"pg_compat\";", "SET search_path='main,quorl_compat,pg_compat';",
          "CREATE OR REPLACE VIEW \"all_sales\" AS SELECT * FROM read_parquet([" + p1 + "," + p2 + "," + p3 + "]);",
          "CREATE OR REPLACE VIEW \"o2\" AS SELECT * FROM read_parquet([" + p1 + "," + p2 + "]);",
          "CREATE OR REPLACE VIEW \"sales\".\"orders\" AS SELECT * FROM read_parquet([" + p1 + "," + p2 + "]);",
          "CREATE OR REPLACE VIEW \"quorl_compat\".\"sales_orders\" AS SELECT * FROM \"sales\".\"orders\";",
          "CREATE OR REPLACE VIEW \"sales\".\"returns\" AS SELECT * FROM read_parquet([" + p3 + "]);",
          "CREATE OR REPLACE VIEW \"quorl_compat\".\"sales_returns\" AS SELECT * FROM \"sales\".\"returns\";"));
  EXPECT_TRUE(bound.Skipped.empty());
}

TEST(CatalogViews, UnheldEmptyAndUnbindableTablesAndSharedKeys) {
  // A store under a folder whose name holds a quote: every path has it doubled.
  const std::string dir = TempDir("views") + "/it's";
  fs::create_directories(dir);
  auto opened = repo::Repo::Init(dir, "lib", "q");
  ASSERT_TRUE(opened) << opened.error().Message();
  repo::Repo& r = **opened;
  ASSERT_TRUE(r.SetEncryptionKey("master-key-one", std::vector<std::string>{"master-key-two"}));
  const std::string m = AddBlob(r, "m.parquet", "PAR1 m");
  const std::string path = r.BlobPath(m);
  ASSERT_NE(path.find("it's"), std::string::npos);
  std::string doubled = path;
  doubled.replace(doubled.find("it's"), 4, "it''s");
  const std::string wrapped =
      b::Sprintf(R"({"mk":"%s","k":"%s"})", keys::KeyID("master-key-two"), WrapKey("master-key-two", "k'2", "c.table"));

  const std::vector<ViewSpec> specs = {
      {"a.table", {m}, "true", ""},
      {"b.table", {m}, "true", ""},
      {"c.table", {m}, wrapped, ""},
      {"unheld.table", {m, H("nobody has this")}, "", "shown instead"},
      {"gone.table", {H("nor this")}, "", ""},
      {"empty.table", {}, "", ""},
      {"--.table", {m}, "", ""},
      {"locked.table", {m}, "42", ""},
  };
  const auto bound = ViewStmtsPartial(r, specs);
  // Stops before the closing parenthesis so that the encryption option can be added where a key is
  // used.
  const std::string from = "read_parquet(['" + doubled + "']";
  EXPECT_THAT(bound.Stmts,
              ElementsAre("PRAGMA add_parquet_key('quorl_k0', 'master-key-one');",
                          "CREATE OR REPLACE VIEW \"a\" AS SELECT * FROM " + from +
                              ", encryption_config={footer_key: 'quorl_k0'});",
                          "CREATE OR REPLACE VIEW \"b\" AS SELECT * FROM " + from +
                              ", encryption_config={footer_key: 'quorl_k0'});",
                          "PRAGMA add_parquet_key('quorl_k1', 'k''2');",
                          "CREATE OR REPLACE VIEW \"c\" AS SELECT * FROM " + from +
                              ", encryption_config={footer_key: 'quorl_k1'});",
                          "CREATE OR REPLACE VIEW \"locked\" AS SELECT * FROM " + from + ");"));
  // Skips keep the order of the specs, and the label replaces the table's name where one was
  // given.
  EXPECT_THAT(bound.Skipped, ElementsAre("--.table", "shown instead", "gone.table"));
  (void)r.Close();
}

// For the program's runs, a table of "main" without a key comes as a
// ".table" line; a table whose name DuckDB could find elsewhere first (a
// flat alias, another table's name in another case), a schema's table and
// an encrypted one keep their views.
TEST(CatalogViews, TheProgramsRunsNamePlainTablesAndKeepViewsWhereTheCatalogueDecides) {
  Store s = Store::New("scan");
  repo::Repo& r = *s.R;
  const std::string m1 = AddBlob(r, "m1.parquet", "PAR1 1"), m2 = AddBlob(r, "m2.parquet", "PAR1 2");
  const std::string p1 = r.BlobPath(m1), p2 = r.BlobPath(m2);
  // sales_orders.table meets the flat alias of sales.orders.table, and Mixed meets mixed because
  // DuckDB ignores case in names. Of the tables that can be bound, that leaves only nums free of a
  // clash, a schema and a marker, so it alone becomes a .table line.
  const std::vector<ViewSpec> specs = {
      {"nums.table", {m1, m2}, "", ""},         {"sales.orders.table", {m1}, "", ""},
      {"sales_orders.table", {m2}, "", ""},     {"Mixed.table", {m1}, "", ""},
      {"mixed.table", {m2}, "", ""},            {"locked.table", {m1}, "42", ""},
      {"gone.table", {H("nobody has this")}, "", ""}, {"empty.table", {}, "", ""},
  };
  const auto bound = TableStmtsPartial(r, specs);
  const auto view = [](const std::string& ref, const std::string& from) {
    return "CREATE OR REPLACE VIEW " + ref + " AS SELECT * FROM read_parquet([" + q(from) + "]);";
  };
  EXPECT_THAT(bound.Stmts,
              ElementsAre("CREATE SCHEMA IF NOT EXISTS \"sales\";", "CREATE SCHEMA IF NOT EXISTS \"quorl_compat\";",
                          "CREATE SCHEMA IF NOT EXISTS \"pg_compat\";",
                          "SET search_path='main,quorl_compat,pg_compat';", TableLine("nums", {p1, p2}),
                          view("\"sales\".\"orders\"", p1),
                          "CREATE OR REPLACE VIEW \"quorl_compat\".\"sales_orders\" AS SELECT * FROM \"sales\".\"orders\";",
                          view("\"sales_orders\"", p2), view("\"Mixed\"", p1), view("\"mixed\"", p2),
                          "CREATE OR REPLACE VIEW \"locked\" AS SELECT * FROM read_parquet([" + q(p1) + "]);"));
  EXPECT_THAT(bound.Skipped, ElementsAre("gone.table"));
  // Both forms must agree on what is left out, or a table would be reported missing in one and not
  // in the other.
  EXPECT_EQ(ViewStmtsPartial(r, specs).Skipped, bound.Skipped);
}

// ------------------------------------------------------ DuckDB, for real

int64_t sumOf(const std::vector<std::string>& stmts, const std::string& query) {
  // The query must return one row with an integer column named s. Any failure gives -1, which no
  // expected sum here equals, so a broken run cannot pass as a result.
  auto rows = duckJSON(DuckdbBinary(), stmts, query);
  EXPECT_TRUE(rows) << rows.error().Message();
  if (!rows || rows->size() != 1) return -1;
  return (*rows)[0].at("s").get<int64_t>();
}

TEST(CatalogDuck, TheViewsReadRealParquetMembers) {
  Store s = Store::New("duck");
  repo::Repo& r = *s.R;
  const std::string a = AddParquet(r, "a.parquet", "SELECT range AS x FROM range(10)");        // 45
  const std::string b2 = AddParquet(r, "b.parquet", "SELECT range + 10 AS x FROM range(5)");  // 60
  const std::string c = AddParquet(r, "c.parquet", "SELECT 1000 AS x");
  repo::TableEntry alias = Entry("nums_alias.table", {});
  alias.Extra = {{"aliasFor", "\"nums.table\""}};
  repo::TableEntry all = Entry("every.table", {});
  // Matches the alias and the union itself as well. Only the two plain tables are read, giving 45
  // + 60 + 1000 = 1105; taking nums_alias too would add another 105.
  all.Extra = {{"unionOf", "\"*.table\""}};
  Commit(r, {Entry("nums.table", {a, b2}), Entry("sales.big.table", {c}), alias, all});

  const auto bound = ViewStmtsPartial(r, specsOf(list(r)));
  ASSERT_TRUE(bound.Skipped.empty());
  EXPECT_EQ(sumOf(bound.Stmts, "SELECT sum(x) AS s FROM nums"), 105);
  EXPECT_EQ(sumOf(bound.Stmts, "SELECT sum(x) AS s FROM nums_alias"), 105);
  EXPECT_EQ(sumOf(bound.Stmts, "SELECT sum(x) AS s FROM sales.big"), 1000);
  EXPECT_EQ(sumOf(bound.Stmts, "SELECT sum(x) AS s FROM sales_big"), 1000);  // through quorl_compat
  EXPECT_EQ(sumOf(bound.Stmts, "SELECT sum(x) AS s FROM every"), 1105);
}

// The program's runs answer as the views do, over a library whose names
// meet in DuckDB's catalogue.
TEST(CatalogDuck, TheProgramsRunsAnswerAsTheViews) {
  Store s = Store::New("scanduck");
  repo::Repo& r = *s.R;
  const std::string a = AddParquet(r, "a.parquet", "SELECT range AS x FROM range(10)");        // 45
  const std::string b2 = AddParquet(r, "b.parquet", "SELECT range + 10 AS x FROM range(5)");  // 60
  const std::string c = AddParquet(r, "c.parquet", "SELECT 1000 AS x");
  // sales_big.table has the same flat name as sales.big.table, and Case and case are one name to
  // DuckDB. Both ways of binding have to settle each clash on the same table, or the sums below
  // differ.
  Commit(r, {Entry("nums.table", {a, b2}), Entry("sales.big.table", {c}), Entry("sales_big.table", {a}),
             Entry("Case.table", {a}), Entry("case.table", {c})});
  const auto specs = specsOf(list(r));
  const auto views = ViewStmtsPartial(r, specs), scans = TableStmtsPartial(r, specs);
  // Without at least one .table line the loop would compare views with views and prove nothing.
  ASSERT_TRUE(std::any_of(scans.Stmts.begin(), scans.Stmts.end(), [](const std::string& st) {
    return st.starts_with(".table nums ");
  }));
  for (const char* query : {"SELECT sum(x) AS s FROM nums", "SELECT sum(x) AS s FROM sales.big",
                            "SELECT sum(x) AS s FROM sales_big", "SELECT sum(x) AS s FROM \"CASE\"",
                            "SELECT sum(x) AS s FROM nums JOIN sales_big USING (x)"}) {
    auto want = duckJSON(DuckdbBinary(), views.Stmts, query);
    ASSERT_TRUE(want) << query << ": " << want.error().Message();
    auto got = duckJSON(DuckdbBinary(), scans.Stmts, query);
    ASSERT_TRUE(got) << query << ": " << got.error().Message();
    // The expected rows come from the views, not from fixed numbers, so this shows agreement only;
    // the test above checks the sums themselves.
    EXPECT_EQ(*got, *want) << query;
  }
}

TEST(CatalogDuck, AnEncryptedMemberReadsWithItsKeyAndFailsWithoutIt) {
  Store s = Store::New("enc");
  repo::Repo& r = *s.R;
  auto master = r.MintEncryptionKey();
  ASSERT_TRUE(master);
  const std::string dataKey = "fedcba9876543210";
  // The first file is encrypted with the master key itself and the second with a separate data
  // key, matching the two kinds of marker set below.
  const std::string byMaster = AddParquet(r, "s1.parquet", "SELECT range AS x FROM range(4)", *master);  // 6
  const std::string byData = AddParquet(r, "s2.parquet", "SELECT 100 AS x", dataKey);
  repo::TableEntry one = Entry("secret.table", {byMaster});
  one.Encrypted = "true";
  repo::TableEntry two = Entry("wrapped.table", {byData});
  two.Encrypted = b::Sprintf(R"({"mk":"%s","k":"%s"})", keys::KeyID(*master), WrapKey(*master, dataKey, "wrapped.table"));
  Commit(r, {one, two});

  const auto ts = list(r);
  ASSERT_EQ(ts.size(), 2u);
  // The listing is in name order, so the first row is secret.table.
  EXPECT_TRUE(ts[0].Manifest.IsEncrypted());
  const auto bound = ViewStmtsPartial(r, specsOf(ts));
  EXPECT_EQ(sumOf(bound.Stmts, "SELECT sum(x) AS s FROM secret"), 6);
  EXPECT_EQ(sumOf(bound.Stmts, "SELECT sum(x) AS s FROM wrapped"), 100);

  // The same tables on a node that holds no library key.
  ASSERT_TRUE(r.SetEncryptionKey("", std::nullopt));
  // Reuses the specs listed while the key was still held, so only the keys differ between the two
  // bindings. The tables are still bound, but no key is handed to DuckDB.
  const auto keyless = ViewStmtsPartial(r, specsOf(ts));
  for (const auto& st : keyless.Stmts) EXPECT_THAT(st, ::testing::Not(HasSubstr("add_parquet_key")));
  auto rows = duckJSON(DuckdbBinary(), keyless.Stmts, "SELECT sum(x) AS s FROM secret");
  ASSERT_FALSE(rows);
  // The error comes from DuckDB running the statements, so only a fragment is checked, not its
  // exact wording.
  EXPECT_THAT(rows.error().Message(), HasSubstr("encrypt"));
}

}  // namespace
}  // namespace quorl::lake
