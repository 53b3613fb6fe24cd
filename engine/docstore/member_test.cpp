/*
 * Checks how a batch of document rows becomes one Parquet member and a new version of the
 * collection's manifest. Each test makes its own Store; where a collection needs indexes,
 * encryption or extra keys, a table entry declaring them is committed first, because the write
 * takes its columns and its refusals from that entry. Rows then go in through appendDelta, and the
 * result is read back both as SQL over the member and as manifest fields. Three checks call
 * writeDeltaMember or buildDeltaEntry directly, to see one stage's result or error before a
 * commit.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/base/env_test_util.h"
#include "engine/docstore/docstore_test_util.h"

namespace quorl::docstore {
namespace {

using namespace testing;
using nlohmann::json;
using quorl::base::testing::ScopedEnv;

// No DuckDB program at all: none named and none on the search path.
struct NoDuck {
  // Both variables have to be overridden: with QUORL_DUCKDB alone out of the way, a duckdb program
  // on PATH could still be found.
  ScopedEnv duck{"QUORL_DUCKDB", nullptr};
  ScopedEnv path{"PATH", "/nonexistent-bin"};
};

// Commits a version that declares a collection's shape and returns its hash, which tests keep to
// prove that a later refused write left the ref alone. The values in extra are JSON text, so a
// string needs its own quotes, as in "field" with the quotes included. A failed commit is recorded
// and gives "", since a fatal ASSERT cannot be used in a function that returns a value.
std::string CommitShape(repo::Repo& r, const std::string& coll, std::vector<std::string> indexes,
                        std::map<std::string, std::string> extra = {}) {
  NextMillis();
  repo::TableEntry e;
  e.Name = CollectionName(coll);
  // The collection starts with a shape and no data, so the first append supplies the member that
  // NewestMember returns.
  e.Members = std::vector<std::string>{};
  e.Indexes = std::move(indexes);
  e.Extra = std::move(extra);
  auto res = r.CommitTables({e});
  EXPECT_TRUE(res) << res.error().Message();
  return res ? (*res)[0].Hash : "";
}

// DESCRIBE gives one row per column in the order of the file, so comparing this list checks column
// order as well as names.
std::vector<std::string> ColumnNames(repo::Repo& r, const std::string& member) {
  std::vector<std::string> out;
  for (const auto& row : ReadMember(r, member, "SELECT column_name FROM (DESCRIBE SELECT * FROM read_parquet($M))"))
    out.push_back(row["column_name"].get<std::string>());
  return out;
}

// The one member a collection's newest version added.
std::string NewestMember(repo::Repo& r, const std::string& coll) {
  // Relies on an append putting its member at the end of the list. A failed lookup, a missing
  // collection or an empty list records a failure or gives "", so the caller goes on without
  // dereferencing nothing.
  auto cm = collectionMembers(r, coll, false);
  EXPECT_TRUE(cm && *cm);
  return cm && *cm && !(*cm)->Members.empty() ? (*cm)->Members.back() : "";
}

TEST(Members, PlainMemberWithoutDuckDBReadsBackAsFourColumns) {
  auto s = Store::New("plain");
  auto& r = *s.R;
  {
    // Names a program that does not exist, so the write succeeds only if a plain collection needs
    // no DuckDB. The override is confined to this block because the reads below run SQL over the
    // member.
    ScopedEnv duck("QUORL_DUCKDB", "/nonexistent");
    // The third row is built by hand to be a deletion: its flag is true and its doc holds just the
    // _id.
    std::vector<DeltaRow> rows = {Row("a", R"({"n":1})", 5), Row("b", R"({"n":2})", 5),
                                  DeltaRow{"c", 5, true, R"({"_id":"c"})", "", ""}};
    auto res = appendDelta(r, "people", rows);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_FALSE(res->Hash.empty());
  }
  const std::string m = NewestMember(r, "people");
  EXPECT_EQ(ColumnNames(r, m), (std::vector<std::string>{"_id", "_ts", "_deleted", "doc"}));
  auto rows = ReadMember(r, m, "SELECT _id, _ts, _deleted, doc FROM read_parquet($M)");
  ASSERT_EQ(rows.size(), 3u);
  // The row was given {"n":1}; the stored document also carries its _id, placed first.
  EXPECT_EQ(rows[0]["doc"], R"({"_id":"a","n":1})");
  EXPECT_EQ(rows[2]["_deleted"], true);

  // The manifest carries the member's statistics and the writer's schema.
  auto man = currentTable(r, CollectionName("people"));
  ASSERT_TRUE(man);
  ASSERT_EQ(man->Schema.size(), 4u);
  EXPECT_EQ(man->Schema[1].Type, "BIGINT");
  // Statistics are a minimum and maximum pair per column. All three rows have time 5, giving {5,
  // 5}, and the ids a, b, c give {"a", "c"}, with the deleted row counted too.
  EXPECT_EQ(man->Stats.at(m).at("_ts"), (std::vector<double>{5, 5}));
  EXPECT_EQ(man->StrStats.at(m).at("_id"), (std::vector<std::string>{"a", "c"}));
  // The member's file record travelled in the commit's transaction.
  EXPECT_EQ(r.FileRecord(m).value().Name, "people.collection.delta.parquet");
}

TEST(Members, IndexedCollectionWithoutDuckDBIsRefusedAndNothingCommitted) {
  auto s = Store::New("noduck");
  auto& r = *s.R;
  const std::string head = CommitShape(r, "c", {"n"});
  NoDuck none;
  // Confirms that the guard really hides DuckDB; otherwise the refusal below would not be tested.
  ASSERT_EQ(lake::DuckdbBinary(), "");
  auto res = appendDelta(r, "c", {Row("a", R"({"n":1})")});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "this collection (indexes, encryption, merge, counters or a geo/cluster order) needs DuckDB to write "
            "(install the duckdb CLI or set QUORL_DUCKDB)");
  // The ref still points at the shape commit, so the refused append left no new version.
  EXPECT_EQ(r.ResolveRef(CollectionName("c")).value(), head);
}

TEST(Members, ColumnRulesThroughDuckDB) {
  // One collection shape, the rows appended to it, and either the columns and row order expected
  // or part of the error.
  struct Case {
    std::string name;
    std::vector<std::string> indexes;
    std::map<std::string, std::string> extra;
    std::vector<DeltaRow> rows;
    std::vector<std::string> wantCols;  // empty: the write fails
    std::string wantErr;                // part of the error
    std::string orderQuery = "";        // the member's rows as this query gives them ...
    std::vector<std::string> wantIDs = {};  // ... by _id
  };
  const std::vector<std::string> base = {"_id", "_ts", "_deleted", "doc"};
  // Expected columns are the four fixed ones followed by the extra ones in the order given, which
  // is the order the member must have.
  auto cols = [&](std::vector<std::string> more) {
    std::vector<std::string> c = base;
    c.insert(c.end(), more.begin(), more.end());
    return c;
  };
  DeltaRow withFv = Row("f", R"({"x":1})");
  withFv.Fv = R"({"x":7})";
  DeltaRow withCd = Row("k", R"({"hits":1})");
  withCd.Cd = R"({"hits":1,"~n":1})";
  // The ordering cases select without ORDER BY, so they see the order in which rows were written.
  // In the geo case, coordinates are longitude first: latitude -30 comes before 60 and the row
  // without a location comes last, whereas clustering by name would have put north first. In the
  // rank case, 9 must precede 10, which a text comparison would reverse.
  std::vector<Case> cases = {
      {"numeric and text index columns, dotted path as underscores",
       {"n", "a.b"},
       {{"ixText", R"(["t"])"}},
       {Row("1", R"({"n":"3","a":{"b":2},"t":"x"})"), Row("2", R"({"n":"nope"})")},
       cols({"ix_n", "ix_a_b", "ixt_t"}),
       "",
       "SELECT _id FROM read_parquet($M) WHERE ix_n = 3 AND ix_a_b = 2 AND ixt_t = 'x'",
       {"1"}},
      {"array and search columns",
       {},
       {{"ixArr", R"(["tags"])"}, {"ixsText", R"(["t","u"])"}},
       {Row("1", R"({"tags":["a","b"],"t":"Hello","u":"World"})"), Row("2", R"({"tags":"solo"})")},
       cols({"ixa_tags", "ixs_text"}),
       "",
       "SELECT _id FROM read_parquet($M) WHERE len(ixa_tags) = 2 AND ixs_text = 'hello world'",
       {"1"}},
      {"field merge: rows without field times get {}",
       {},
       {{"merge", R"("field")"}},
       {Row("1"), withFv},
       cols({"_fv"}),
       "",
       "SELECT _id FROM read_parquet($M) WHERE _fv = '{}'",
       {"1"}},
      {"counters: rows without deltas get {}",
       {},
       {{"counters", R"(["hits"])"}},
       {Row("1"), withCd},
       cols({"_cd"}),
       "",
       "SELECT _id FROM read_parquet($M) WHERE _cd = '{}'",
       {"1"}},
      {"field times on a collection without merge are refused",
       {}, {}, {Row("1"), withFv}, {}, "carries field times (_fv)"},
      {"counter deltas on a collection without counters are refused",
       {}, {}, {withCd}, {}, "carries counter deltas (_cd)"},
      {"two index fields meeting in one column are refused",
       {"a.b", "a_b"}, {}, {Row("1")}, {}, "index fields \"a.b\" and \"a_b\" both need the column ix_a_b"},
      {"geo index orders by latitude, before a cluster policy",
       {},
       {{"geoIndex", R"("loc")"}, {"cluster", R"("name")"}},
       {Row("north", R"({"name":"a","loc":{"type":"Point","coordinates":[0,60]}})"),
        Row("south", R"({"name":"b","loc":{"type":"Point","coordinates":[0,-30]}})"),
        Row("none", R"({"name":"c"})")},
       cols({"geolat", "geolng"}),
       "",
       "SELECT _id FROM read_parquet($M)",
       {"south", "north", "none"}},
      {"cluster on an indexed field orders numerically",
       {"rank"},
       {{"cluster", R"("rank")"}},
       {Row("ten", R"({"rank":10})"), Row("nine", R"({"rank":9})")},
       cols({"ix_rank"}),
       "",
       "SELECT _id FROM read_parquet($M)",
       {"nine", "ten"}},
      {"cluster on a quoted text field orders by text",
       {},
       {{"cluster", R"("it's")"}},
       {Row("b", R"({"it's":"b"})"), Row("a", R"({"it's":"a"})")},
       base,
       "",
       "SELECT _id FROM read_parquet($M)",
       {"a", "b"}},
  };
  // Each case gets a fresh store, so all of them can use the collection name "c". A failed ASSERT
  // ends the whole test, skipping the remaining cases, and the trace says which case was running.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Store::New("rules");
    auto& r = *s.R;
    const std::string head = CommitShape(r, "c", c.indexes, c.extra);
    auto res = appendDelta(r, "c", c.rows);
    // A refusal must come with the expected message and must also leave the ref at the shape
    // commit.
    if (c.wantCols.empty()) {
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().Message().find(c.wantErr), std::string::npos) << res.error().Message();
      EXPECT_EQ(r.ResolveRef(CollectionName("c")).value(), head);
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    const std::string m = NewestMember(r, "c");
    EXPECT_EQ(ColumnNames(r, m), c.wantCols);
    if (!c.orderQuery.empty()) {
      std::vector<std::string> ids;
      for (const auto& row : ReadMember(r, m, c.orderQuery)) ids.push_back(row["_id"].get<std::string>());
      EXPECT_EQ(ids, c.wantIDs);
    }
  }
}

// The collection was never declared, so it has no counters, yet the row carries counter deltas.
// The error is matched by identity, not by text, so callers can tell this refusal apart even if
// its wording changes.
TEST(Members, UndeclaredColumnIsASentinel) {
  auto s = Store::New("sentinel");
  DeltaRow row = Row("1");
  row.Cd = R"({"n":1})";
  std::vector<DeltaRow> rows = {row};
  auto w = writeDeltaMember(*s.R, "c", rows);
  ASSERT_FALSE(w);
  EXPECT_TRUE(b::Is(w.error(), ErrUndeclaredColumn));
}

TEST(Members, EmptyNameAndEmptyBatch) {
  auto s = Store::New("empty");
  std::vector<DeltaRow> none;
  // A name of nothing but whitespace counts as empty, and it is refused even when there are no
  // rows to write.
  auto bad = writeDeltaMember(*s.R, " \t", none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "collection name is empty");

  // An empty batch still yields a readable member with zero rows. It has no minimum or maximum to
  // report, so both statistics maps stay empty.
  auto w = writeDeltaMember(*s.R, "c", none);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_TRUE(w->Num.empty());
  EXPECT_TRUE(w->Str.empty());
  EXPECT_EQ(ReadMember(*s.R, w->Added, "SELECT count(*) AS n FROM read_parquet($M)")[0]["n"], 0);
}

TEST(Members, EntrySchemaMismatchNamesTheColumn) {
  auto s = Store::New("mismatch");
  // The two writes are described by hand with placeholder hashes. The first sets _ts to BIGINT as
  // the table's type, and the second brings VARCHAR, so the error must name that column and both
  // types.
  MemberWrite a{"h1", "", {{"_id", "VARCHAR"}, {"_ts", "BIGINT"}}, {}, {}};
  MemberWrite bw{"h2", "", {{"_id", "VARCHAR"}, {"_ts", "VARCHAR"}}, {}, {}};
  auto e = buildDeltaEntry(*s.R, "c", {a, bw}, nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "schema mismatch: batch column \"_ts\" is VARCHAR but the table has BIGINT");
}

TEST(Members, EntryCarriesManifestKeysAndStatisticsOfListedMembers) {
  auto s = Store::New("carry");
  auto& r = *s.R;
  ASSERT_TRUE(appendDelta(r, "c", {Row("a")}));
  const std::string first = NewestMember(r, "c");
  // A key this code does not know travels unchanged.
  auto raw = latestManifestRaw(r, "c");
  // Commits a version by hand that lists the first member again, with its schema copied from the
  // current version and two extra manifest keys. The append that follows must build on this
  // version, not on the one before it.
  repo::TableEntry e;
  e.Name = CollectionName("c");
  e.Members = std::vector<std::string>{first};
  e.Schema = currentTable(r, CollectionName("c"))->Schema;
  e.Stats = std::map<std::string, std::map<std::string, std::vector<double>>>{{first, {{"_ts", {1000, 1000}}}}};
  e.Extra = {{"base", R"("abc")"}, {"future", R"({"k":[1,2]})"}};
  NextMillis();
  ASSERT_TRUE(r.CommitTables({e}));
  ASSERT_TRUE(appendDelta(r, "c", {Row("b")}));
  auto now = latestManifestRaw(r, "c");
  ASSERT_TRUE(now);
  // Extra values are compared as raw JSON text, so a change in spacing or key order would fail
  // here too.
  EXPECT_EQ(now->at("base"), R"("abc")");
  EXPECT_EQ(now->at("future"), R"({"k":[1,2]})");
  auto man = currentTable(r, CollectionName("c"));
  // The list now holds the carried member and the new one, and each must have statistics: the
  // first from the hand-made entry, the second from its own write.
  ASSERT_EQ(man->Members.size(), 2u);
  EXPECT_TRUE(man->Stats.contains(first));
  EXPECT_TRUE(man->Stats.contains(man->Members[1]));
  (void)raw;
}

TEST(Members, EveryThirtySecondCommitPrunesTheTrail) {
  auto s = Store::New("trail");
  auto& r = *s.R;
  const std::string coll = "trail-" + b::RandomHex(4);  // the counter is per process and name
  // Each append leaves one more manifest record under the collection's name, so 31 appends give 31
  // records. The 32nd triggers the pruning and leaves a single record.
  for (int i = 1; i <= 31; ++i) ASSERT_TRUE(appendDelta(r, coll, {Row(std::to_string(i))}));
  EXPECT_EQ(r.ListFilesNamed(CollectionName(coll)).value().size(), 31u);
  ASSERT_TRUE(appendDelta(r, coll, {Row("32")}));
  EXPECT_EQ(r.ListFilesNamed(CollectionName(coll)).value().size(), 1u);
  // Pruning drops old manifest versions, not data: the remaining version still lists all 32
  // members.
  EXPECT_EQ(collectionMembers(r, coll, true).value()->Members.size(), 32u);
}

}  // namespace
}  // namespace quorl::docstore

namespace quorl::docstore {
namespace {

using namespace testing;

TEST(Members, EncryptedCollectionWritesAnEncryptedMemberAndNoStatistics) {
  auto s = Store::New("enc");
  auto& r = *s.R;
  // The returned key is kept because the end of the test uses it to open the member directly,
  // without the store's help.
  auto master = r.MintEncryptionKey();
  ASSERT_TRUE(master) << master.error().Message();
  NextMillis();
  repo::TableEntry e;
  e.Name = CollectionName("secret");
  e.Members = std::vector<std::string>{};
  e.Encrypted = "true";
  ASSERT_TRUE(r.CommitTables({e}));

  auto res = appendDelta(r, "secret", {Row("a", R"({"pin":"1234"})")});
  ASSERT_TRUE(res) << res.error().Message();
  auto raw = latestManifestRaw(r, "secret");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->at("encrypted"), "true");
  // A plain member's string statistics hold real ids in readable form, so for an encrypted
  // collection these keys must be absent altogether, not just empty.
  EXPECT_FALSE(raw->contains("stats"));
  EXPECT_FALSE(raw->contains("strStats"));
  EXPECT_FALSE(raw->contains("schema"));

  const std::string m = collectionMembers(r, "secret", true).value()->Members.at(0);
  // The path is spliced into the SQL as a quoted literal, so it must not contain a single quote.
  const std::string path = "'" + r.BlobPath(m) + "'";
  // Unreadable without the key, readable with it.
  EXPECT_FALSE(lake::runDuckTimed(lake::DuckdbBinary(), {}, "SELECT count(*) FROM read_parquet(" + path + ")", false,
                                  b::Duration(0)));
  auto rows = lake::duckJSON(lake::DuckdbBinary(), {"PRAGMA add_parquet_key('k', '" + *master + "');"},
                             "SELECT doc FROM read_parquet(" + path + ", encryption_config={footer_key: 'k'})");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["doc"], R"({"_id":"a","pin":"1234"})");
}

}  // namespace
}  // namespace quorl::docstore
