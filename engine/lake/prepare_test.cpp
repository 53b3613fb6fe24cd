// Appending a Parquet file to a table: the entry built on the current
// manifest, the schema check, and the refusals that keep a table whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "engine/json/json.h"
#include "engine/lake/catalog.h"
#include "engine/lake/lake_test_util.h"
#include "engine/lake/stores.h"
#include "engine/lake/tables.h"

namespace quorl::lake {
namespace {

using namespace quorl::lake::testing;
using ::testing::HasSubstr;

// Exercises appending against stores and Parquet files made for each test. ParquetFile writes a
// batch, PrepareAppend turns it into an entry, and CommitOne makes that entry the table's head,
// which the next PrepareAppend must build on. The refusal tests commit a good table first and then
// offer a batch that must not get in. One test swaps the global hook fetchManifestFn, which the
// whole process shares, so it has to put the old one back.
const auto* const duckEnv = ::testing::AddGlobalTestEnvironment(new DuckEnv(QUORL_DUCKDB_PROGRAM));

// The base name given here is visible later: PrepareAppend catalogues the file under it.
std::string ParquetFile(const std::string& name, const std::string& select) {
  const std::string path = TempDir("pq") + "/" + name;
  WriteParquet(path, select);
  return path;
}

// Commits the entry; the manifest hash.
std::string CommitOne(repo::Repo& r, const repo::TableEntry& e) {
  auto res = r.CommitTables({e});
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value; a failed commit yields an empty hash instead.
  EXPECT_TRUE(res) << res.error().Message();
  return res ? (*res)[0].Hash : std::string();
}

// schemaCompatible compares the column counts first, then looks up each batch column by name and
// compares its type text exactly. So "renamed" keeps two columns to get past the count check, and
// "other order" passes because position plays no part.
TEST(SchemaCompatible, Cases) {
  const std::vector<repo::SchemaCol> table = {{"a", "BIGINT"}, {"b", "VARCHAR"}};
  struct Case {
    std::string name;
    std::vector<repo::SchemaCol> batch;
    std::string err;  // empty: compatible
  } cases[] = {
      {"same", {{"a", "BIGINT"}, {"b", "VARCHAR"}}, ""},
      {"other order", {{"b", "VARCHAR"}, {"a", "BIGINT"}}, ""},
      {"one more",
       {{"a", "BIGINT"}, {"b", "VARCHAR"}, {"c", "DOUBLE"}},
       "batch has 3 column(s), table has 2 — schema drift; the record does not match the table it is landing in"},
      {"renamed", {{"a", "BIGINT"}, {"c", "VARCHAR"}}, "batch has column \"c\" which the table does not"},
      {"retyped", {{"a", "DOUBLE"}, {"b", "VARCHAR"}}, "batch column \"a\" is DOUBLE but the table has BIGINT"},
      {"type case counts",
       {{"a", "bigint"}, {"b", "VARCHAR"}},
       "batch column \"a\" is bigint but the table has BIGINT"},
  };
  for (const auto& c : cases) {
    auto st = schemaCompatible(table, c.batch);
    // A refused batch that should pass prints its error. A batch wrongly accepted compares "" with
    // the expected text, so the error is never read from a success.
    if (c.err.empty())
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    else
      EXPECT_EQ(st ? "" : st.error().Message(), c.err) << c.name;
  }
}

TEST(PrepareAppend, NewTableThenAppendOnItsHead) {
  auto s = Store::New("append");
  repo::Repo& r = *s.R;

  // The target "main.orders" and the later plain "orders" must both resolve to "orders.table".
  auto first = PrepareAppend(r, "main.orders", ParquetFile("b1.parquet", "SELECT range AS id, 'x' AS s FROM range(3)"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Rows, 3);
  const repo::TableEntry& e1 = first->Entry;
  EXPECT_EQ(e1.Name, "orders.table");
  EXPECT_TRUE(e1.Guard);
  // The name resolves to no head yet, so baseFor leaves the base empty.
  EXPECT_EQ(e1.Base, "");
  ASSERT_TRUE(e1.Members);
  ASSERT_EQ(e1.Members->size(), 1u);
  const std::string m1 = (*e1.Members)[0];
  // The member is a catalogue file under the Parquet file's base name.
  auto rec = r.FileRecord(m1);
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->Name, "b1.parquet");
  ASSERT_EQ(e1.Schema.size(), 2u);
  EXPECT_EQ(e1.Schema[0].Name, "id");
  EXPECT_EQ(e1.Schema[0].Type, "BIGINT");
  ASSERT_TRUE(e1.Stats);
  // range(3) gives 0, 1 and 2, so the smallest and largest id are 0 and 2.
  EXPECT_EQ(e1.Stats->at(m1).at("id"), (std::vector<double>{0, 2}));
  // Nothing is committed by the preparation.
  EXPECT_FALSE(currentTable(r, "orders.table"));
  const std::string head1 = CommitOne(r, e1);

  auto second =
      PrepareAppend(r, "orders", ParquetFile("b2.parquet", "SELECT range + 10 AS id, 'y' AS s FROM range(2)"));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Rows, 2);
  const repo::TableEntry& e2 = second->Entry;
  // The new entry names the manifest just committed as its base, which is what lets a guarded
  // commit notice a stale one.
  EXPECT_EQ(e2.Base, head1);
  ASSERT_EQ(e2.Members->size(), 2u);
  // Members keep their order: those of the manifest first, the new one at the end.
  EXPECT_EQ((*e2.Members)[0], m1);
  const std::string m2 = (*e2.Members)[1];
  // The first member's statistics come back out of the committed manifest; only the second's are
  // read from its file, where range(2) + 10 gives 10 and 11.
  EXPECT_EQ(e2.Stats->at(m1).at("id"), (std::vector<double>{0, 2}));
  EXPECT_EQ(e2.Stats->at(m2).at("id"), (std::vector<double>{10, 11}));
  CommitOne(r, e2);

  auto man = currentTable(r, "orders.table");
  ASSERT_TRUE(man);
  EXPECT_EQ(man->Members, (std::vector<std::string>{m1, m2}));
  EXPECT_EQ(TableSchema(r, "orders").size(), 2u);
  EXPECT_EQ(TableSchema(r, "main.orders")[1].Name, "s");
  // An unknown table gives an empty schema, not an error.
  EXPECT_TRUE(TableSchema(r, "nothing").empty());
}

TEST(PrepareAppend, RefusesWhatWouldBreakTheTable) {
  auto s = Store::New("refuse");
  repo::Repo& r = *s.R;
  // The cast matters: DuckDB types a bare 1 as INTEGER, and the retyped case below expects the
  // table to have BIGINT.
  auto first = PrepareAppend(r, "t", ParquetFile("a.parquet", "SELECT 1::BIGINT AS a, 'x' AS b"));
  ASSERT_TRUE(first) << first.error().Message();
  CommitOne(r, first->Entry);

  // This file already fails the row count query, before PrepareAppend touches the catalogue.
  const std::string notParquet = TempDir("np") + "/junk.parquet";
  std::ofstream(notParquet) << "not parquet at all";

  struct Case {
    std::string name, path, err;
  } cases[] = {
      {"drift: one more column", ParquetFile("c.parquet", "SELECT 1::BIGINT AS a, 'x' AS b, 2.5 AS c"),
       "batch has 3 column(s), table has 2 — schema drift; the record does not match the table it is landing in"},
      {"drift: retyped column", ParquetFile("d.parquet", "SELECT 'one' AS a, 'x' AS b"),
       "batch column \"a\" is VARCHAR but the table has BIGINT"},
      {"not parquet", notParquet, "batch is not readable as parquet: duckdb: "},
  };
  // Taken once before the loop, so every refusal is held against the same head. The drift batches
  // are added as files before the schema check turns them down, so it is the unmoved head that
  // shows the table is untouched.
  const std::string head = *r.ResolveRef("t.table");
  for (const auto& c : cases) {
    auto got = PrepareAppend(r, "t", c.path);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.err)) << c.name;
    EXPECT_EQ(*r.ResolveRef("t.table"), head) << c.name;
  }
}

TEST(PrepareAppend, RefusesAnEncryptedTable) {
  auto s = Store::New("enc");
  repo::Repo& r = *s.R;
  // The member is written as ordinary Parquet; the flag set on the entry is what makes the table
  // count as encrypted. The batch below has the same single column, so the schema cannot be the
  // reason for the refusal.
  repo::TableEntry e = Entry("secret.table", {AddParquet(r, "m.parquet", "SELECT 1 AS a")});
  e.Encrypted = "true";
  CommitOne(r, e);
  auto got = PrepareAppend(r, "secret", ParquetFile("plain.parquet", "SELECT 2 AS a"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "secret.table is encrypted; an unencrypted batch cannot be appended to it");
}

// A node that knows a table's head from the catalogue but holds no manifest
// must not append over it: the new version would drop every member.
TEST(PrepareAppend, UnheldManifestIsFetchedOrRefused) {
  auto a = Store::New("holder");
  auto b = Store::New("learner");
  auto made = PrepareAppend(*a.R, "t", ParquetFile("a.parquet", "SELECT 1 AS x"));
  ASSERT_TRUE(made) << made.error().Message();
  const std::string head = CommitOne(*a.R, made->Entry);
  Learn(*b.R, *a.R);
  // Without this the test would prove nothing: with the blob at hand, baseFor reads the manifest
  // directly and never calls the hook.
  ASSERT_FALSE(b.R->HasBlob(head));

  const FetchManifestFn saved = fetchManifestFn;
  std::vector<std::string> asked;
  // Returning false means nobody offered the manifest, so baseFor does not try to read it again
  // and refuses.
  fetchManifestFn = [&](repo::Repo&, std::string_view h) {
    asked.emplace_back(h);
    return false;
  };
  auto refused = PrepareAppend(*b.R, "t", ParquetFile("b.parquet", "SELECT 2 AS x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "t.table's current manifest " + head.substr(0, 10) +
                                           " is not held here and no peer offered it; refusing to append over it");
  // The hook is asked once, and for the head's full hash; only the message shortens it to ten
  // characters.
  EXPECT_EQ(asked, std::vector<std::string>{head});

  // A peer that offers it: the blob arrives and the append builds on it.
  fetchManifestFn = [&](repo::Repo& r, std::string_view h) {
    // Plays the peer by copying the manifest out of the first store and importing it under the
    // same hash. Returning true makes baseFor read the manifest again.
    auto bytes = a.R->ReadBlob(h);
    const std::string path = TempDir("fetched") + "/m";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return bool(r.ImportBlob(h, path));
  };
  auto built = PrepareAppend(*b.R, "t", ParquetFile("c.parquet", "SELECT 3 AS x"));
  // Put back before the assertions below, since a failing ASSERT returns at once and the hook
  // refers to locals of this test.
  fetchManifestFn = saved;
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->Entry.Base, head);
  // The hook brings over the manifest alone, and that is enough: the old member's name, schema and
  // statistics come from it, and only the new member's file is read.
  ASSERT_EQ(built->Entry.Members->size(), 2u);
  EXPECT_EQ((*built->Entry.Members)[0], (*made->Entry.Members)[0]);
}

TEST(DuckRun, RunsAStatementAndReportsItsFailure) {
  const std::string out = TempDir("run") + "/o.parquet";
  // DuckRun returns a status and no rows, so the statement writes a file and the next query reads
  // it back as proof.
  ASSERT_TRUE(DuckRun("COPY (SELECT 42 AS n) TO " + quoteLiteral(out) + " (FORMAT parquet)"));
  auto rows = duckJSON(DuckdbBinary(), {}, "SELECT n FROM read_parquet(" + quoteLiteral(out) + ")");
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ((*rows)[0]["n"], 42);
  auto bad = DuckRun("SELECT * FROM no_such_table");
  ASSERT_FALSE(bad);
  // DuckDB's own failure reaches the caller with its prefix intact.
  EXPECT_THAT(bad.error().Message(), HasSubstr("duckdb: "));
}

}  // namespace
}  // namespace quorl::lake
