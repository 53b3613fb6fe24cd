// The ingest sink over real stores, the project's duckdb program and the
// document store: at most once per offset, in tables and collections, with
// stale bases injected at the commit.
#include "engine/ingest/ingest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "engine/base/env_test_util.h"
#include "engine/docstore/docstore.h"
#include "engine/ingest/internal.h"
#include "engine/lake/catalog.h"
#include "engine/lake/lake_test_util.h"
#include "engine/lake/stores.h"

namespace quorl::ingest {
namespace {

namespace b = quorl::base;
using lake::testing::Store;
using nlohmann::json;
using ::testing::HasSubstr;

// Registering from a static initialiser puts the environment in place before main starts the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it; the pointer exists
// so that the call has something to initialise.
const auto* const duckEnv = ::testing::AddGlobalTestEnvironment(new lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

// An empty doc leaves Doc as JSON null, which stands for a record without a document, unlike "{}",
// which is a document with no members. A ts of 0 means no time stamp, and the sink then uses the
// batch's time. Text that is not JSON makes json::parse throw and ends the test.
IngestRecord Rec(int32_t partition, int64_t offset, const std::string& doc = "", int64_t ts = 0) {
  IngestRecord r;
  r.Partition = partition;
  r.Offset = offset;
  r.Timestamp = ts;
  if (!doc.empty()) r.Doc = json::parse(doc);
  return r;
}

// An empty mode acts as table mode, which the tests below rely on when they leave it out. Schema
// and IDField keep their defaults; a test that needs them sets them on the returned request.
IngestRequest Req(std::string target, std::vector<IngestRecord> recs, std::string mode = "", std::string group = "g",
                  std::string topic = "t") {
  IngestRequest q;
  q.Group = std::move(group);
  q.Topic = std::move(topic);
  q.Target = std::move(target);
  q.Mode = std::move(mode);
  q.Records = std::move(recs);
  return q;
}

// Records of one partition at offsets [from, to), each doc {"id": "k<offset>", "n": offset}.
std::vector<IngestRecord> Span(int32_t partition, int64_t from, int64_t to) {
  std::vector<IngestRecord> out;
  // The range is half open: Span(0, 5, 15) gives ten records, 5 to 14. The id comes from the
  // offset alone, so two partitions with the same offsets share ids. In a table that does no harm,
  // but in a collection their documents would replace one another, so the collection tests use
  // Span on a single partition.
  for (int64_t o = from; o < to; ++o)
    out.push_back(Rec(partition, o, json{{"id", "k" + std::to_string(o)}, {"n", o}}.dump()));
  return out;
}

// A failure is recorded without stopping the test, and the empty result returned has Applied
// false. Callers that cannot go on without the batch therefore wrap the call in
// ASSERT_TRUE(...Applied).
IngestResult MustIngest(repo::Repo& r, const IngestRequest& q) {
  auto res = Ingest(r, q);
  EXPECT_TRUE(res) << res.error().Message();
  return res ? *res : IngestResult{};
}

// The order of the list is kept and the vectors are compared element by element, so expected
// offsets must be written in the order the sink reports them, for example partition 0 before
// partition 1.
std::vector<PartitionOffset> Offs(std::vector<std::tuple<std::string, int32_t, int64_t>> list) {
  std::vector<PartitionOffset> out;
  for (auto& [t, p, n] : list) out.push_back({t, p, n});
  return out;
}

// The rows of `select` over every member of a table ($T stands for them).
std::vector<json> TableRows(repo::Repo& r, const std::string& table, const std::string& select) {
  // A table that cannot be read gives no rows instead of a failure, so callers check the number of
  // rows before they index into them.
  auto man = lake::currentTable(r, lake::TableName(table));
  if (!man) return {};
  std::vector<std::string> paths;
  for (const auto& m : man->Members) paths.push_back(r.BlobPath(m));
  std::string q = select;
  // Just the first $T is replaced. A select without one makes find return npos, and replace then
  // throws std::out_of_range.
  q.replace(q.find("$T"), 2, "read_parquet([" + lake::pathList(paths) + "])");
  auto rows = lake::duckJSON(lake::DuckdbBinary(), {}, q);
  EXPECT_TRUE(rows) << rows.error().Message();
  return rows ? *rows : std::vector<json>{};
}

// Every version row written to a collection's members ($T), duplicates kept.
std::vector<json> CollectionRows(repo::Repo& r, const std::string& coll, const std::string& select) {
  // The members are read directly as Parquet instead of through the document store's find, which
  // gives one document per id. A document written twice thus counts twice here, and that is how
  // the tests notice a record that landed more than once.
  auto cm = docstore::collectionMembers(r, docstore::CollectionName(coll), false);
  EXPECT_TRUE(cm) << cm.error().Message();
  // Two different outcomes end here: a failed read, already recorded above, and a collection that
  // does not exist. The order matters, since *cm may be looked at only when cm holds a value.
  if (!cm || !*cm) return {};
  std::vector<std::string> paths;
  for (const auto& m : (*cm)->Members) paths.push_back(r.BlobPath(m));
  if (paths.empty()) return {};
  std::string q = select;
  // Members written by different batches may have different columns. With union_by_name DuckDB
  // matches columns by name and fills the absent ones with null, instead of pairing them by
  // position.
  q.replace(q.find("$T"), 2, "read_parquet([" + lake::pathList(paths) + "], union_by_name=true)");
  auto rows = lake::duckJSON(lake::DuckdbBinary(), {}, q);
  EXPECT_TRUE(rows) << rows.error().Message();
  return rows ? *rows : std::vector<json>{};
}

// The documents come back in ascending order of _id, so a test may index them: of "g:t:0" and
// "g:t:1" the first is element 0. Unlike CollectionRows, this shows one current document per id.
std::vector<json> Docs(repo::Repo& r, const std::string& coll) {
  auto found = docstore::DocFindOpts(r, coll, json::object(), docstore::FindOpts{{{"_id", false}}, 0, 0});
  EXPECT_TRUE(found) << found.error().Message();
  std::vector<json> out;
  if (found)
    for (const auto& d : *found) out.push_back(json::parse(d));
  return out;
}

// The catalogue's files a table's batches left ("ingest-*.parquet"), by
// hash, each marked whether it is a member of the table: a member without
// a record would be taken for an orphan by housekeeping, and a record of no
// member is a batch that did not land.
std::map<std::string, bool> BatchFiles(repo::Repo& r, const std::string& table) {
  // Both kinds of mismatch end up as false, so callers need a single check per entry. Catalogue
  // files start as false here, and the pass over the members below turns those it finds to true.
  std::map<std::string, bool> out;
  auto files = r.ListFilesAny();
  EXPECT_TRUE(files) << files.error().Message();
  if (files)
    for (const auto& f : *files)
      if (!f.Deleted && f.Name.starts_with("ingest-") && f.Name.ends_with(".parquet")) out[f.Hash] = false;
  // The right side of the assignment is evaluated before the left (C++17), so count sees the map
  // before operator[] adds the key. A member with a record becomes true, a member without one is
  // added as false, and a record of no member keeps its false.
  if (auto man = lake::currentTable(r, lake::TableName(table)))
    for (const auto& m : man->Members) out[m] = out.count(m) > 0;
  return out;
}

// A ref that does not resolve gives an empty text, so two heads of a missing table would compare
// equal. Tests that check for an unmoved head land a batch first, so that there is a real head to
// compare.
std::string Head(repo::Repo& r, const std::string& name) {
  auto h = r.ResolveRef(name);
  return h ? *h : std::string();
}

// Replaces the sink's commit for one scope.
struct CommitScope {
  // The hook is a global that the sink calls for its commits, so the replacement applies to every
  // ingest run while the scope lives, nested ones included. Whatever the function captures by
  // reference must outlive the scope.
  explicit CommitScope(CommitFn fn) { commitTablesFn = std::move(fn); }
  // What is put back is the plain CommitTables call, not the function found on entry. Scopes
  // therefore must not be nested: the end of an inner one would also switch off the outer one's
  // replacement.
  ~CommitScope() {
    commitTablesFn = [](repo::Repo& r, const std::vector<repo::TableEntry>& e) { return r.CommitTables(e); };
  }
};

// ------------------------------------------------------------------ checks

TEST(Ingest, RefusesABadRequestBeforeReadingAnything) {
  // Each case spoils one thing in a request that is otherwise complete, and the whole message is
  // compared. The case of a table batch into people.collection leaves the mode empty, so it also
  // shows that an empty mode is checked as table mode.
  auto s = Store::New("checks");
  struct Case {
    std::string name;
    IngestRequest req;
    std::string err;
  } cases[] = {
      {"no group", Req("t", Span(0, 0, 1), "", ""), "group is required"},
      {"no topic", Req("t", Span(0, 0, 1), "", "g", ""), "topic is required"},
      {"no target", Req("", Span(0, 0, 1)), "target is required"},
      {"bad mode", Req("t", Span(0, 0, 1), "stream"), "mode must be \"table\" or \"collection\", got \"stream\""},
      {"topic with a colon", Req("t", Span(0, 0, 1), "", "g", "a:b"),
       "topic \"a:b\" contains \":\", which offset keys cannot carry"},
      {"table mode into a collection", Req("people.collection", Span(0, 0, 1)),
       "table mode cannot append to the collection people.collection"},
      {"into the offsets", Req("_kafka_offsets", Span(0, 0, 1), "collection"),
       "target \"_kafka_offsets\" is reserved: only ingest writes it"},
      {"into the decisions", Req("_quorl_decisions", Span(0, 0, 1), "collection"),
       "target \"_quorl_decisions\" is reserved: only decisions writes it"},
  };
  for (const auto& c : cases) {
    auto got = Ingest(*s.R, c.req);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.err) << c.name;
  }
  // The cases share one store, so a single listing after the loop covers them all: no refused
  // request may leave a file in the catalogue.
  auto listed = s.R->ListFiles(false);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// --------------------------------------------------------------- table mode

TEST(IngestTable, FirstBatchMakesTheTableWithTheMetaColumns) {
  auto s = Store::New("first");
  repo::Repo& r = *s.R;
  // Taken before the batch is sent, this is the lower bound for the time stamp the sink gives to
  // records that have none; the time read after the query is the upper bound.
  const int64_t before = b::NowMillis();
  // Partition 0 carries offset 1 twice and both records land, since records are held against the
  // stored next offset and not against each other: four records, four rows. The next offset is the
  // highest one plus one, so 0, 1, 1 gives 2, and the single offset 5 of partition 1 gives 6
  // despite the gap before it.
  IngestRequest q = Req("events", {Rec(0, 0, R"({"x":1,"s":"a"})", 1700000000000), Rec(1, 5, R"({"x":2,"s":"b"})"),
                                   Rec(0, 1), Rec(0, 1, R"({"x":3,"_kafka_topic":"mine"})")});
  IngestResult res = MustIngest(r, q);
  EXPECT_EQ(res.Rows, 4);
  EXPECT_EQ(res.Records, 4);
  EXPECT_EQ(res.Skipped, 0);
  EXPECT_TRUE(res.Applied);
  EXPECT_EQ(res.Offsets, Offs({{"t", 0, 2}, {"t", 1, 6}}));

  // Collected in a map, the types are compared by column name, so the order of the columns in the
  // schema does not matter here.
  std::map<std::string, std::string> types;
  for (const auto& c : lake::TableSchema(r, "events")) types[c.Name] = c.Type;
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"_kafka_offset", "BIGINT"},
                                                       {"_kafka_partition", "BIGINT"},
                                                       {"_kafka_topic", "VARCHAR"},
                                                       {"_kafka_ts", "BIGINT"},
                                                       {"s", "VARCHAR"},
                                                       {"x", "BIGINT"}}));
  // The two records at offset 1 tie on partition and offset. NULLS FIRST settles it: the one
  // without a document, whose x is null, is rows[1], the one with x 3 is rows[2], and partition 1
  // follows as rows[3].
  auto rows = TableRows(r, "events",
                        "SELECT _kafka_topic AS t, _kafka_partition AS p, _kafka_offset AS o, _kafka_ts AS ts, x, s "
                        "FROM $T ORDER BY p, o, x NULLS FIRST");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (json{{"t", "t"}, {"p", 0}, {"o", 0}, {"ts", 1700000000000}, {"x", 1}, {"s", "a"}}));
  // A record without a document is a row of meta columns; a document's own
  // meta value is kept.
  EXPECT_EQ(rows[1]["x"], nullptr);
  EXPECT_EQ(rows[2]["t"], "mine");
  EXPECT_EQ(rows[3]["o"], 5);
  // Records without a time stamp take the batch's time.
  EXPECT_GE(rows[3]["ts"].get<int64_t>(), before);
  EXPECT_LE(rows[3]["ts"].get<int64_t>(), b::NowMillis());

  // The keys have the form group:topic:partition, and the value is the next offset to accept, not
  // the last one landed, hence 6 after offset 5.
  auto offs = LoadOffsets(r, "g");
  ASSERT_TRUE(offs) << offs.error().Message();
  EXPECT_EQ(offs->size(), 2u);
  EXPECT_EQ(offs->at("g:t:1"), (PartitionOffset{"t", 1, 6}));
  // The stored form of "next" is a decimal text.
  auto stored = Docs(r, "_kafka_offsets");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], (json{{"_id", "g:t:0"}, {"group", "g"}, {"topic", "t"}, {"partition", 0}, {"next", "2"}}));
}

TEST(IngestTable, OffsetsDecideWhatLands) {
  auto s = Store::New("offsets");
  repo::Repo& r = *s.R;
  std::vector<IngestRecord> first = Span(0, 0, 10);
  for (auto& rec : Span(1, 0, 3)) first.push_back(rec);
  ASSERT_TRUE(MustIngest(r, Req("t", first)).Applied);
  // The head is kept so that the resend can be shown to commit nothing: even a commit without new
  // rows would be a write the sink should have avoided, and comparing row counts alone would miss
  // it.
  const std::string head = Head(r, "t.table");

  // The same batch again: everything is skipped, nothing is committed.
  IngestResult again = MustIngest(r, Req("t", first));
  EXPECT_EQ(again.Records, 0);
  EXPECT_EQ(again.Skipped, 13);
  EXPECT_EQ(again.Rows, 0);
  EXPECT_FALSE(again.Applied);
  // Offsets are reported even when nothing was applied, so a caller that resends a landed batch
  // still learns where each partition stands.
  EXPECT_EQ(again.Offsets, Offs({{"t", 0, 10}, {"t", 1, 3}}));
  EXPECT_EQ(Head(r, "t.table"), head);

  // An overlapping batch lands only its new records; a negative offset on
  // a new partition is below its next offset of 0; partition 1, absent from
  // the batch, keeps its offset and is still listed.
  std::vector<IngestRecord> overlap = Span(0, 5, 15);
  // The batch now holds eleven records. Partition 0 stands at 10, so 5 to 9 are skipped and 10 to
  // 14 land; with the -1 that makes six skipped and five landed. Partition 2 landed nothing and so
  // does not appear among the offsets.
  overlap.push_back(Rec(2, -1, R"({"id":"neg"})"));
  IngestResult res = MustIngest(r, Req("t", overlap));
  EXPECT_EQ(res.Records, 5);
  EXPECT_EQ(res.Skipped, 6);
  EXPECT_EQ(res.Rows, 5);
  EXPECT_TRUE(res.Applied);
  EXPECT_EQ(res.Offsets, Offs({{"t", 0, 15}, {"t", 1, 3}}));

  // The first batch left 13 rows and the overlap added 5, giving 18. Equal plain and distinct
  // counts show that no pair of partition and offset is stored twice.
  auto counts =
      TableRows(r, "t", "SELECT count(*) AS n, count(DISTINCT (_kafka_partition, _kafka_offset)) AS d FROM $T");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0], (json{{"n", 18}, {"d", 18}}));
  // Each applied batch adds one member. The resent batch between the two added none, so there are
  // two members, not three.
  EXPECT_EQ(lake::currentTable(r, "t.table")->Members.size(), 2u);
}

TEST(IngestTable, LaterBatchesTakeTheTableColumns) {
  auto s = Store::New("cast");
  repo::Repo& r = *s.R;
  ASSERT_TRUE(MustIngest(r, Req("t", {Rec(0, 0, R"({"x":1,"s":"a"})")})).Applied);
  // Kept from before the second batch, so that the new member is compared with the columns the
  // table had when the batch arrived.
  const auto schema = lake::TableSchema(r, "t");
  // A text that reads as the column's type is cast; one that does not
  // becomes null; a field the table lacks is dropped; a column no record of
  // the batch carries is null.
  IngestResult res = MustIngest(r, Req("t", {Rec(0, 1, R"({"x":"7","extra":true})"), Rec(0, 2, R"({"x":"seven"})")}));
  EXPECT_TRUE(res.Applied);
  EXPECT_EQ(res.Rows, 2);
  auto man = lake::currentTable(r, "t.table");
  ASSERT_TRUE(man);
  ASSERT_EQ(man->Members.size(), 2u);
  // Members are appended in order, so index 1 is the second batch's file. Its own schema is read
  // because the table's entry would look right even if the file had been written with other types,
  // and later reads over both files would then disagree.
  auto memberSchema = lake::SchemaForMembers(r, {man->Members[1]});
  ASSERT_TRUE(memberSchema);
  EXPECT_TRUE(lake::schemaCompatible(schema, *memberSchema));
  auto rows = TableRows(r, "t", "SELECT x, s FROM $T ORDER BY _kafka_offset");
  ASSERT_EQ(rows.size(), 3u);
  // The text "7" became the number 7, "extra" is gone, and s is null because neither record
  // carried it. The row after it shows that a value that cannot be cast costs that value, not its
  // row or its batch.
  EXPECT_EQ(rows[1], (json{{"x", 7}, {"s", nullptr}}));
  EXPECT_EQ(rows[2], (json{{"x", nullptr}, {"s", nullptr}}));
}

TEST(IngestTable, DeclaredColumnsAndTheirRefusals) {
  auto s = Store::New("declared");
  repo::Repo& r = *s.R;
  // The value of v is a text that the declared DOUBLE turns into 2.5. No record carries tags, yet
  // the column is made, since the declaration decides the columns and not the records. The meta
  // columns are added though they are not declared.
  IngestRequest q = Req("m", {Rec(0, 0, R"({"v":"2.5","name":"a"})")});
  q.Schema = {{"v", "DOUBLE"}, {"name", "VARCHAR"}, {"tags", "VARCHAR[]"}};
  ASSERT_TRUE(MustIngest(r, q).Applied);
  std::map<std::string, std::string> types;
  for (const auto& c : lake::TableSchema(r, "m")) types[c.Name] = c.Type;
  EXPECT_EQ(types["v"], "DOUBLE");
  EXPECT_EQ(types["tags"], "VARCHAR[]");
  EXPECT_EQ(types["_kafka_offset"], "BIGINT");
  EXPECT_EQ(TableRows(r, "m", "SELECT v FROM $T")[0]["v"], 2.5);

  // A table made otherwise, without the meta columns, refuses ingest
  // batches; a type that is not a plain name never reaches DuckDB.
  const std::string plain = lake::testing::AddParquet(r, "p.parquet", "SELECT 1::BIGINT AS a");
  // This table is committed directly, past the sink, because a table made by ingest has the meta
  // columns. The batch sent to it has five columns, a and the four meta ones, against the table's
  // one, which gives the numbers in the expected message.
  repo::TableEntry e = lake::testing::Entry("plain.table", {plain});
  e.Schema = {{"a", "BIGINT"}};
  ASSERT_TRUE(r.CommitTables({e}));
  IngestRequest bad = Req("m", {Rec(0, 1, R"({"v":1})")});
  // A type is written into the query as it stands, without quotes. This text closes the cast's
  // bracket early and goes on with SQL of its own, so the check on the type has to come before the
  // query is built.
  bad.Schema = {{"v", "DOUBLE) AS v FROM read_text('/etc/passwd') --"}};
  struct Case {
    std::string name;
    IngestRequest req;
    std::string err;
  } cases[] = {
      {"table without meta columns", Req("plain", {Rec(0, 1, R"({"a":1})")}),
       "batch has 5 column(s), table has 1 — schema drift; the record does not match the table it is landing in"},
      {"type that is not plain", bad,
       "column \"v\": type \"DOUBLE) AS v FROM read_text('/etc/passwd') --\" is not a plain type name"},
  };
  for (const auto& c : cases) {
    auto got = Ingest(r, c.req);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.err) << c.name;
  }
  // Neither moved an offset.
  EXPECT_EQ(offsetsFor("t", *LoadOffsets(r, "g")), (std::map<int32_t, int64_t>{{0, 1}}));
}

TEST(IngestTable, TemporaryFilesDoNotOutliveTheCall) {
  auto s = Store::New("tmp");
  auto dir = lake::PrivateTempDir();
  ASSERT_TRUE(dir);
  // Counts just the files with the sink's own prefix, since the private directory is shared by the
  // whole process and may hold files of other helpers.
  auto count = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(*dir))
      if (e.path().filename().string().starts_with("ingest-")) ++n;
    return n;
  };
  ASSERT_TRUE(MustIngest(*s.R, Req("t", Span(0, 0, 3))).Applied);
  IngestRequest bad = Req("t", Span(0, 3, 4));
  // The type is shaped like a name but unknown to DuckDB. The call must clean up on this path too,
  // so one good and one failing batch run before the files are counted.
  bad.Schema = {{"n", "NO_SUCH_TYPE"}};
  EXPECT_FALSE(Ingest(*s.R, bad));
  EXPECT_EQ(count(), 0);
}

// Starts of the DuckDB program while it lives: QUORL_DUCKDB points at a
// script that notes each start and runs the real program.
struct StartCounter {
  std::string dir = lake::testing::TempDir("starts");
  // Members are initialised in the order they are declared, so log can be built from dir, and env
  // is ready before the constructor's body points QUORL_DUCKDB at the script. Reordering them
  // would break this.
  std::string log = dir + "/starts.log";
  base::testing::ScopedEnv env{"QUORL_DUCKDB", nullptr};
  StartCounter() {
    const std::string script = dir + "/duckdb";
    // The stream is a temporary, so the script is written and closed at the end of this statement,
    // before it is made executable and run. The script's exec replaces the shell with the real
    // program, so its output and exit status reach the caller unchanged, and "$@" keeps arguments
    // with spaces whole.
    std::ofstream(script) << "#!/bin/sh\necho start >> '" << log << "'\nexec '" << QUORL_DUCKDB_PROGRAM
                          << "' \"$@\"\n";
    // A file made by a stream is not executable, and without this the script could not be started.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ::setenv("QUORL_DUCKDB", script.c_str(), 1);
  }
  // Before the first start there is no log; the stream then fails to open, the loop does not run
  // and the count is 0.
  int64_t Starts() const {
    std::ifstream in(log);
    int64_t n = 0;
    for (std::string line; std::getline(in, line);) n += line == "start";
    return n;
  }
};

TEST(IngestTable, OneProgramStartPerBatch) {
  auto s = Store::New("starts");
  repo::Repo& r = *s.R;
  {
    StartCounter counter;
    // A new table, then batches cast to its columns, on two partitions:
    // the offsets are read once and then known from the commits.
    for (int64_t at = 0; at < 40; at += 10) {
      // Each round sends ten records of partition 0 and five of partition 1. The partition 1
      // offsets leave gaps (0 to 4, then 10 to 14), which is fine, as the sink asks for offsets at
      // or above the next one, not for consecutive ones.
      std::vector<IngestRecord> recs = Span(0, at, at + 10);
      for (auto& rec : Span(1, at, at + 5)) recs.push_back(rec);
      IngestResult res = MustIngest(r, Req("t", recs));
      EXPECT_EQ(res.Rows, 15);
      // One start per round, so 1 after the batch at 0 and 4 after the batch at 30. A separate
      // start to convert, count, read the schema or load the offsets would push the count above
      // this.
      EXPECT_EQ(counter.Starts(), at / 10 + 1) << "after the batch at " << at;
    }
    // A batch already landed starts nothing.
    EXPECT_EQ(MustIngest(r, Req("t", Span(0, 0, 10))).Skipped, 10);
    EXPECT_EQ(counter.Starts(), 4);
  }
  auto rows = TableRows(r, "t", "SELECT count(*) AS n, count(DISTINCT (_kafka_partition, _kafka_offset)) AS d FROM $T");
  ASSERT_EQ(rows.size(), 1u);
  // Four rounds of fifteen rows make 60. The resent batch added nothing, and the distinct count
  // shows that saving program starts did not let a record in twice.
  EXPECT_EQ(rows[0], (json{{"n", 60}, {"d", 60}}));
}

// The entry of the one-run path next to the one of the steps taken one by
// one (conversion, count, schema, statistics) over the same records, on a
// new table, on a table with columns, and with declared columns.
TEST(IngestTable, OneRunGivesTheStepwiseEntry) {
  auto s = Store::New("onerun");
  repo::Repo& r = *s.R;
  auto dir = lake::PrivateTempDir();
  ASSERT_TRUE(dir);
  const std::string lines = *dir + "/onerun.ndjson";
  // The lines already carry the meta members, in the form the sink hands to DuckDB. The fields
  // differ in kind on purpose of the comparison: a negative number, a null among decimals and a
  // text that reads as a time stamp, where inferred types and statistics could part ways.
  std::ofstream(lines) << R"({"id":"a","n":1,"w":2.5,"when":"2024-01-02 03:04:05","_kafka_topic":"t","_kafka_partition":0,"_kafka_offset":0,"_kafka_ts":1})"
                       << "\n"
                       << R"({"id":"b","n":-7,"w":null,"when":"2023-12-31 00:00:00","_kafka_topic":"t","_kafka_partition":1,"_kafka_offset":9,"_kafka_ts":2})"
                       << "\n";
  IngestRequest declared = Req("d", {});
  declared.Schema = {{"n", "INTEGER"}, {"w", "DOUBLE"}, {"when", "TIMESTAMP"}};
  struct Case {
    std::string name;
    IngestRequest req;
  } cases[] = {{"a new table", Req("t", {})}, {"a table with columns", Req("t", {})}, {"declared columns", declared}};
  // The first two cases send the same request and differ in the state of the store: the first
  // finds no table t, the second finds the one committed at the end of the first. Their order
  // therefore matters. The third has a target of its own.
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string once = *dir + "/ingest-once-" + std::to_string(k) + ".parquet";
    // k goes up here, after both names have used it, so it is 1 for the rest of the first case;
    // the check before the commit below depends on that.
    const std::string steps = *dir + "/ingest-steps-" + std::to_string(k++) + ".parquet";
    // Neither path commits, so both entries are built on the same state of the table, and their
    // bases and guards can be compared directly.
    auto one = convertAndAppend(r, lines, once, c.req);
    ASSERT_TRUE(one) << one.error().Message();
    ASSERT_TRUE(writeParquetTo(r, lines, steps, lake::TableName(c.req.Target), c.req.Schema));
    auto two = lake::PrepareAppend(r, c.req.Target, steps);
    ASSERT_TRUE(two) << two.error().Message();
    std::filesystem::remove(steps);

    // Everything but the new member's own hash, which stands as "new".
    auto shape = [](const lake::AppendEntry& a) {
      const repo::TableEntry& e = a.Entry;
      // An append puts the new member last, so the back of the list is the file just made and
      // those before it are the table's earlier members.
      const std::string added = e.Members->back();
      json stats = json::object(), strs = json::object();
      // Missing statistics are treated as an empty map, so an entry without any compares equal to
      // one with an empty set. The check for non-empty numbers after the comparison keeps two
      // entries that both lack them from passing.
      for (const auto& [m, cols] : e.Stats.value_or(decltype(e.Stats)::value_type{}))
        stats[m == added ? "new" : m] = cols;
      for (const auto& [m, cols] : e.StrStats.value_or(decltype(e.StrStats)::value_type{}))
        strs[m == added ? "new" : m] = cols;
      json schema = json::array();
      for (const auto& col : e.Schema) schema.push_back({col.Name, col.Type});
      // The list leaves out the last member, whose hash is the part expected to differ; the
      // remaining members must agree in order as well.
      std::vector<std::string> members(e.Members->begin(), e.Members->end() - 1);
      return json{{"name", e.Name}, {"rows", a.Rows},     {"members", members}, {"schema", schema},
                  {"num", stats},   {"str", strs},        {"guard", e.Guard},   {"base", e.Base}};
    };
    EXPECT_EQ(shape(*one), shape(*two));
    EXPECT_EQ(one->Rows, 2);
    // Without this the comparison would also hold if both paths had produced no statistics at all
    // for the new file.
    EXPECT_FALSE(shape(*one)["num"]["new"].empty());
    if (k == 1) { ASSERT_TRUE(r.CommitTables({one->Entry})); }  // the next case appends to it
    std::filesystem::remove(once);  // the commit places it
  }
}

// A batch whose commit failed is sent again: it lands whole, once; one
// whose commit landed though the caller saw a failure is skipped whole; and
// offsets another writer moved meanwhile are seen, though the sink knew
// the ones it had committed itself.
TEST(IngestTable, ABatchResentAfterAFailureLandsOnce) {
  // In each case offsets 0 to 9 land first and the batch is 10 to 19. A refused commit leaves all
  // ten to land. One that landed unseen leaves none. When another writer has moved the next offset
  // to 15, five are skipped and 15 to 19 land, so the table ends with 10 + 5 = 15 rows.
  enum Fault { CommitRefused, CommitLandedUnseen, OffsetsMovedElsewhere };
  struct Case {
    std::string name;
    std::string mode;
    Fault fault;
    int64_t records, skipped, rows;  // of the resent batch; rows: all below the next offset
  } cases[] = {
      {"table, commit refused", "table", CommitRefused, 10, 0, 20},
      {"table, commit landed unseen", "table", CommitLandedUnseen, 0, 10, 20},
      {"table, offsets moved by another writer", "table", OffsetsMovedElsewhere, 5, 5, 15},
      {"collection, commit refused", "collection", CommitRefused, 10, 0, 20},
      {"collection, commit landed unseen", "collection", CommitLandedUnseen, 0, 10, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Store::New("resend");
    repo::Repo& r = *s.R;
    ASSERT_TRUE(MustIngest(r, Req("d", Span(0, 0, 10), c.mode)).Applied);
    const IngestRequest batch = Req("d", Span(0, 10, 20), c.mode);
    if (c.fault == OffsetsMovedElsewhere) {
      // Another writer of the group: offsets 10 to 14 landed elsewhere.
      auto put = docstore::DocPut(r, kOffsetsCollection,
                                  {json{{"_id", "g:t:0"}, {"group", "g"}, {"topic", "t"}, {"partition", 0}, {"next", "15"}}});
      ASSERT_TRUE(put) << put.error().Message();
    } else {
      CommitScope scope(
          [&](repo::Repo& rr, const std::vector<repo::TableEntry>& e) -> b::Result<std::vector<repo::TableResult>> {
            // For the unseen case the real commit runs first and the failure is reported
            // afterwards, as when an answer is lost. The other case never reaches the store.
            if (c.fault == CommitLandedUnseen) { EXPECT_TRUE(rr.CommitTables(e)); }
            return b::Failf("disk gone");
          });
      auto failed = Ingest(r, batch);
      // This error is not a stale base, so the sink hands it to the caller as it is instead of
      // rebuilding and trying again.
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().Message(), "disk gone");
    }
    // The scope has ended with the block above, so this resend goes through the real commit.
    IngestResult again = MustIngest(r, batch);
    EXPECT_EQ(again.Records, c.records);
    EXPECT_EQ(again.Skipped, c.skipped);
    EXPECT_EQ(again.Applied, c.records > 0);
    EXPECT_EQ(again.Offsets, Offs({{"t", 0, 20}}));
    EXPECT_EQ(offsetsFor("t", *LoadOffsets(r, "g")), (std::map<int32_t, int64_t>{{0, 20}}));
    // Tables are counted by offset and collections by _id, which Span derives from the offset. In
    // both, a record landed twice makes n larger than d.
    std::vector<json> rows =
        c.mode == "table"
            ? TableRows(r, "d", "SELECT count(*) AS n, count(DISTINCT _kafka_offset) AS d FROM $T")
            : CollectionRows(r, "d", "SELECT count(*) AS n, count(DISTINCT _id) AS d FROM $T");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["n"], c.rows);
    EXPECT_EQ(rows[0]["d"], c.rows);
    // The check applies to tables, where a batch becomes a file named ingest-*.parquet that must
    // be both in the catalogue and in the table.
    if (c.mode == "table") {
      for (const auto& [hash, member] : BatchFiles(r, "d"))
        EXPECT_TRUE(member) << hash << ": a member without a record, or a record of no member";
    }
  }
}

// ---------------------------------------------------------- collection mode

TEST(IngestCollection, OneDocumentPerIdLastContentWins) {
  auto s = Store::New("coll");
  repo::Repo& r = *s.R;
  // Seven records become five documents: a appears twice and keeps v 2, offset 3 has no document,
  // and b, c and the two numeric ids give one each. Where a document has both _id and id, _id
  // wins, so the fifth record is stored as c and keeps id as an ordinary field.
  IngestRequest q = Req(
      "people",
      {Rec(0, 0, R"({"id":"a","v":1})"), Rec(0, 1, R"({"id":"b","v":1})"), Rec(0, 2, R"({"id":"a","v":2})"), Rec(0, 3),
       Rec(1, 0, R"({"_id":"c","id":"ignored"})"), Rec(1, 1, R"({"id":1234567})"), Rec(1, 2, R"({"id":42})")},
      "collection");
  IngestResult res = MustIngest(r, q);
  EXPECT_EQ(res.Rows, 5);
  EXPECT_EQ(res.Records, 7);
  EXPECT_TRUE(res.Applied);
  // The record without a document counts as well: it writes no row, but partition 0 moves on to 4.
  // Otherwise it would be sent again without end.
  EXPECT_EQ(res.Offsets, Offs({{"t", 0, 4}, {"t", 1, 3}}));
  auto docs = Docs(r, "people");
  std::map<std::string, json> byID;
  for (auto& d : docs) byID[d["_id"].get<std::string>()] = d;
  ASSERT_EQ(byID.size(), 5u);
  EXPECT_EQ(byID["a"]["v"], 2);
  EXPECT_EQ(byID["c"]["id"], "ignored");
  // A numeric id is stored as text, and from seven digits on in exponent form, so 1234567 must be
  // looked up as 1.234567e+06 while 42 stays 42. IdText below lists the forms.
  EXPECT_TRUE(byID.contains("1.234567e+06"));
  EXPECT_TRUE(byID.contains("42"));
  // One write: each id once in the member.
  auto rows = CollectionRows(r, "people", "SELECT count(*) AS n FROM $T");
  // This counts versions and not documents, so 5 shows that the two records of a were folded into
  // one before writing, not merely hidden when reading.
  EXPECT_EQ(rows[0]["n"], 5);

  // The same batch again changes nothing.
  IngestResult again = MustIngest(r, q);
  EXPECT_FALSE(again.Applied);
  EXPECT_EQ(again.Skipped, 7);
  EXPECT_EQ(CollectionRows(r, "people", "SELECT count(*) AS n FROM $T")[0]["n"], 5);
}

TEST(IngestCollection, IdFieldNoDocumentsAndMissingIds) {
  auto s = Store::New("ids");
  repo::Repo& r = *s.R;
  IngestRequest custom = Req("c", {Rec(0, 0, R"({"key":"x","v":1})")}, "collection");
  custom.IDField = "key";
  ASSERT_EQ(MustIngest(r, custom).Rows, 1);
  EXPECT_EQ(Docs(r, "c")[0]["_id"], "x");

  // No documents at all: only the offsets land.
  IngestResult none = MustIngest(r, Req("c", {Rec(0, 1), Rec(0, 2)}, "collection"));
  // Applied means that something was committed, not that rows were written: here the rows are 0,
  // but the offset moves from 1 to 3.
  EXPECT_TRUE(none.Applied);
  EXPECT_EQ(none.Rows, 0);
  EXPECT_EQ(none.Records, 2);
  EXPECT_EQ(none.Offsets, Offs({{"t", 0, 3}}));
  EXPECT_EQ(Docs(r, "c").size(), 1u);

  // The cases reuse offset 3, which works because each is refused before it lands. The expected
  // text names the record as topic/partition/offset, so t/0/3 points at the very record that has
  // no usable id.
  struct Case {
    std::string name, doc, err;
  } cases[] = {
      {"no id", R"({"v":1})", "record at t/0/3 has no \"id\" field and no _id to use as document id"},
      {"null id", R"({"id":null})", "record at t/0/3 has no \"id\" field and no _id to use as document id"},
      {"empty id", R"({"id":""})", "record at t/0/3 has no \"id\" field and no _id to use as document id"},
      {"object id", R"({"id":{"a":1}})", "record at t/0/3 has no \"id\" field and no _id to use as document id"},
  };
  for (const auto& c : cases) {
    auto got = Ingest(r, Req("c", {Rec(0, 3, c.doc)}, "collection"));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.err) << c.name;
  }
  // Still 3, so a corrected record at that offset is accepted later. A document that cannot be
  // stored stops the batch; it is not skipped in silence.
  EXPECT_EQ(offsetsFor("t", *LoadOffsets(r, "g")), (std::map<int32_t, int64_t>{{0, 3}}));
}

// -------------------------------------------------------------- stale bases

// Each case injects stale bases at the commit; afterwards every offset of
// the topic is in the target exactly once and the offsets never went back.
TEST(IngestStale, EachRecordLandsExactlyOnce) {
  // The batch is offsets 2 to 11. With an injected failure the rebuild lands all ten. If the other
  // writer took 2 to 6, the rebuild skips five and lands 7 to 11, next 12. If it took 2 to 21,
  // nothing is left and the next offset is the other writer's 22.
  enum Fault { Injected, CompetitorLandedHalf, CompetitorLandedAll };
  struct Case {
    std::string name;
    std::string mode;
    Fault fault;
    int64_t records, skipped, next;
  } cases[] = {
      {"table, stale base alone", "table", Injected, 10, 0, 12},
      {"table, another writer landed half the batch", "table", CompetitorLandedHalf, 5, 5, 12},
      {"table, another writer landed past the batch", "table", CompetitorLandedAll, 0, 10, 22},
      {"collection, stale base alone", "collection", Injected, 10, 0, 12},
      {"collection, another writer landed half the batch", "collection", CompetitorLandedHalf, 5, 5, 12},
      {"collection, another writer landed past the batch", "collection", CompetitorLandedAll, 0, 10, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Store::New("stale");
    repo::Repo& r = *s.R;
    // A first batch (offsets 0 and 1), so the target and the offsets both
    // have heads; then offsets 2 to 11, while the other writer lands 2 to 6
    // or 2 to 21.
    ASSERT_TRUE(MustIngest(r, Req("d", Span(0, 0, 2), c.mode)).Applied);

    int calls = 0;
    bool nested = false;
    CommitScope scope(
        [&](repo::Repo& rr, const std::vector<repo::TableEntry>& e) -> b::Result<std::vector<repo::TableResult>> {
          // The other writer's commit comes through this same hook. Without the flag it would
          // count as a call of the outer batch and be mistaken for its retry.
          if (nested) return rr.CommitTables(e);
          // From the second call on the hook steps aside, so the rebuilt batch commits for real
          // and the disturbance happens once per case.
          if (++calls > 1) return rr.CommitTables(e);
          if (c.fault == Injected) return b::Fail(repo::ErrStaleBase);
          // Another writer of the same group lands records meanwhile.
          nested = true;
          // This runs inside the outer Ingest, on the same thread, which is why it calls
          // ingestLocked and not Ingest. The end is exclusive: 7 gives offsets 2 to 6, half the
          // batch, and 22 gives 2 to 21, past its end.
          auto other = ingestLocked(rr, Req("d", Span(0, 2, c.fault == CompetitorLandedHalf ? 7 : 22), c.mode));
          nested = false;
          EXPECT_TRUE(other && other->Applied);
          return rr.CommitTables(e);  // now stale
        });
    auto res = Ingest(r, Req("d", Span(0, 2, 12), c.mode));
    ASSERT_TRUE(res) << res.error().Message();
    // Nothing left to land is not committed again.
    EXPECT_EQ(calls, c.records > 0 ? 2 : 1);
    EXPECT_EQ(res->Records, c.records);
    EXPECT_EQ(res->Skipped, c.skipped);
    EXPECT_EQ(res->Applied, c.records > 0);
    EXPECT_EQ(res->Offsets, Offs({{"t", 0, c.next}}));
    EXPECT_EQ(offsetsFor("t", *LoadOffsets(r, "g")), (std::map<int32_t, int64_t>{{0, c.next}}));

    // Every offset below the next one exactly once.
    const int64_t want = c.next;
    std::vector<json> rows =
        c.mode == "table"
            ? TableRows(r, "d",
                        "SELECT count(*) AS n, count(DISTINCT _kafka_offset) AS d, min(_kafka_offset) AS lo, "
                        "max(_kafka_offset) AS hi FROM $T")
            : CollectionRows(r, "d", "SELECT count(*) AS n, count(DISTINCT _id) AS d, 0 AS lo, 0 AS hi FROM $T");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["n"], want);
    EXPECT_EQ(rows[0]["d"], want);
    if (c.mode == "table") {
      EXPECT_EQ(rows[0]["lo"], 0);
      // Together with the counts this rules out gaps: twelve distinct offsets between 0 and 11 can
      // only be 0 to 11. The collection query returns constants for lo and hi, so there the counts
      // alone are checked.
      EXPECT_EQ(rows[0]["hi"], want - 1);
      for (const auto& [hash, member] : BatchFiles(r, "d")) EXPECT_TRUE(member) << hash << ": a member without a record, or a record of no member";
    }
  }
}

TEST(IngestStale, GivesUpAfterFiveRebuilds) {
  auto s = Store::New("giveup");
  repo::Repo& r = *s.R;
  ASSERT_TRUE(MustIngest(r, Req("d", Span(0, 0, 1))).Applied);
  const std::string head = Head(r, "d.table");
  int calls = 0;
  // Each attempt reports a stale base, so no rebuild can succeed and the loop in the sink has to
  // end by its own limit.
  CommitScope scope(
      [&](repo::Repo&, const std::vector<repo::TableEntry>&) -> b::Result<std::vector<repo::TableResult>> {
        ++calls;
        return b::Fail(repo::ErrStaleBase);
      });
  auto res = Ingest(r, Req("d", Span(0, 1, 3)));
  ASSERT_FALSE(res);
  EXPECT_TRUE(b::Is(res.error(), repo::ErrStaleBase));
  // The first attempt is not a retry, hence one more call than kStaleRetries. The caller then
  // receives the stale base error itself and can tell it from other failures.
  EXPECT_EQ(calls, 1 + kStaleRetries);
  EXPECT_EQ(Head(r, "d.table"), head);
  // Offsets 1 and 2 were in the batch, but the next offset stays 1, so the caller may send the
  // same batch again later.
  EXPECT_EQ(offsetsFor("t", *LoadOffsets(r, "g")), (std::map<int32_t, int64_t>{{0, 1}}));
}

// Callers on several threads resending one batch (each partition its own
// thread's too): every offset lands once, whoever comes first.
TEST(IngestConcurrent, OneBatchFromSeveralThreads) {
  auto s = Store::New("threads");
  repo::Repo& r = *s.R;
  // The vector has its full size before the threads start and each thread writes its own element,
  // so no lock is needed. A slot that was never written still holds a failure and is caught below.
  std::vector<b::Result<IngestResult>> got(4, b::Failf("not run"));
  std::vector<std::thread> ts;
  // The index is captured by value because the loop changes it while the threads run; the rest is
  // shared by reference and outlives them, as they are joined below.
  for (size_t i = 0; i < got.size(); ++i)
    ts.emplace_back([&, i] {
      std::vector<IngestRecord> recs = Span(0, 0, 10);
      // Each batch holds the ten shared records of partition 0 and three of a partition of its
      // own, 1 to 4. Whichever thread comes first lands the shared ones; the others still have
      // three new records, so all four calls are applied.
      for (auto& rec : Span(int32_t(i) + 1, 0, 3)) recs.push_back(rec);
      got[i] = Ingest(r, Req("d", recs));
    });
  for (auto& t : ts) t.join();
  int64_t accepted = 0, applied = 0;
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().Message();
    accepted += g->Records;
    applied += g->Applied;
  }
  EXPECT_EQ(applied, 4);
  // The ten shared records are accepted once and each thread's three once: 10 + 12 = 22. Had two
  // threads both taken the shared part, the sum would be 32.
  EXPECT_EQ(accepted, 10 + 4 * 3);
  auto rows = TableRows(r, "d",
                        "SELECT count(*) AS n, count(DISTINCT (_kafka_partition, _kafka_offset)) AS d FROM $T");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (json{{"n", 22}, {"d", 22}}));
  EXPECT_EQ(offsetsFor("t", *LoadOffsets(r, "g")),
            (std::map<int32_t, int64_t>{{0, 10}, {1, 3}, {2, 3}, {3, 3}, {4, 3}}));
}

// ------------------------------------------------------------------ offsets

TEST(IngestOffsets, GroupsWithAColonKeepTheirOffsets) {
  auto s = Store::New("colon");
  repo::Repo& r = *s.R;
  // The stored key is a:b:t:0. Topics may not contain a colon, so the topic and the partition can
  // be taken from the right and what remains is the group.
  ASSERT_TRUE(MustIngest(r, Req("t", Span(0, 0, 3), "", "a:b")).Applied);
  IngestResult again = MustIngest(r, Req("t", Span(0, 0, 3), "", "a:b"));
  EXPECT_FALSE(again.Applied);
  EXPECT_EQ(again.Skipped, 3);
  EXPECT_EQ(again.Offsets, Offs({{"t", 0, 3}}));

  // Group "a" shares the key prefix "a:" but none of the offsets.
  auto ofA = LoadOffsets(r, "a");
  ASSERT_TRUE(ofA);
  EXPECT_TRUE(ofA->empty());
  // The table already holds offset 0 of this topic, landed by group a:b, and the record still
  // lands. Offsets belong to a group, so two groups feeding one table each land their own copy.
  IngestResult other = MustIngest(r, Req("t", Span(0, 0, 1), "", "a"));
  EXPECT_EQ(other.Records, 1);
  auto ofAB = LoadOffsets(r, "a:b");
  ASSERT_TRUE(ofAB);
  EXPECT_EQ(*ofAB, (std::map<std::string, PartitionOffset>{{"a:b:t:0", {"t", 0, 3}}}));
}

TEST(IngestOffsets, StoredDocumentsAsTheyMayBeFound) {
  auto s = Store::New("load");
  repo::Repo& r = *s.R;
  auto none = LoadOffsets(r, "g");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // Most of these lack the group, topic and partition fields and are read from their key alone. A
  // group field that contradicts the key rules the document out, as in the last one. Documents
  // that cannot be read are passed over, and the load does not fail because of them.
  std::vector<json> docs = {
      json{{"_id", "g:t:0"}, {"next", "42"}},                   // text
      json{{"_id", "g:t:1"}, {"next", 7}},                      // number
      json{{"_id", "g:t:2"}, {"next", 9.9}},                    // truncated
      json{{"_id", "g:u:-3"}, {"next", "5"}},                   // negative partition
      json{{"_id", "g:t:x"}, {"next", "1"}},                    // partition not a number
      json{{"_id", "g:t:3"}, {"next", "4x"}},                   // next not a number
      json{{"_id", "g:t:4"}},                                   // no next
      json{{"_id", "g:t:99999999999"}, {"next", "1"}},          // partition past 32 bits
      json{{"_id", "h:t:0"}, {"next", "1"}},                    // other group
      json{{"_id", "g:t"}, {"next", "1"}},                      // no partition
      json{{"_id", "g:x:0"}, {"group", "g:x"}, {"next", "1"}},  // says it is another group's
  };
  ASSERT_TRUE(docstore::DocPut(r, std::string(kOffsetsCollection), docs));
  auto got = LoadOffsets(r, "g");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got,
            (std::map<std::string, PartitionOffset>{
                {"g:t:0", {"t", 0, 42}}, {"g:t:1", {"t", 1, 7}}, {"g:t:2", {"t", 2, 9}}, {"g:u:-3", {"u", -3, 5}}}));
  // Taking the offsets of one topic leaves out the entry of topic u. The value 9.9 was cut to 9,
  // so at worst a record is offered again, not missed.
  EXPECT_EQ(offsetsFor("t", *got), (std::map<int32_t, int64_t>{{0, 42}, {1, 7}, {2, 9}}));
  // A batch against them: a number-valued "next" counts as well.
  IngestResult res = MustIngest(r, Req("tt", {Rec(1, 6), Rec(1, 7), Rec(0, 41)}));
  // Partition 1 stands at 7, so offset 6 is skipped and 7 lands, moving it to 8. Partition 0
  // stands at 42, so 41 is skipped. Partition 2 is not in the batch but is listed, being of the
  // same topic.
  EXPECT_EQ(res.Records, 1);
  EXPECT_EQ(res.Skipped, 2);
  EXPECT_EQ(res.Offsets, Offs({{"t", 0, 42}, {"t", 1, 8}, {"t", 2, 9}}));
}

// ---------------------------------------------------------- request, result

TEST(IngestRequestJSON, Decodes) {
  auto ok = DecodeRequest(R"({"group":"g","topic":"t","target":"x","mode":"collection","idField":"k",
    "schema":[{"name":"a","type":"BIGINT"}],
    "records":[{"partition":2,"offset":9007199254740993,"timestamp":5,"doc":{"k":"v"}},{"partition":-1,"offset":-4}]})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Group, "g");
  EXPECT_EQ(ok->Mode, "collection");
  EXPECT_EQ(ok->IDField, "k");
  ASSERT_EQ(ok->Schema.size(), 1u);
  EXPECT_EQ(ok->Schema[0].Type, "BIGINT");
  ASSERT_EQ(ok->Records.size(), 2u);
  // This number is 2^53 + 1, the first positive integer a double cannot hold. Read through a
  // double it would become ...992, and a record would be filed one offset too low.
  EXPECT_EQ(ok->Records[0].Offset, 9007199254740993);
  EXPECT_EQ(ok->Records[0].Doc, json({{"k", "v"}}));
  EXPECT_EQ(ok->Records[1].Partition, -1);
  // A missing doc stays null, which is what later marks a record without a document.
  EXPECT_TRUE(ok->Records[1].Doc.is_null());

  // The partition case is one past the largest 32-bit value and is refused, not wrapped to a
  // negative partition. The deeply nested document must come back as an ordinary error; a parser
  // that recursed once per level could run out of stack on it.
  struct Case {
    std::string name, body, err;
  } cases[] = {
      {"not JSON", "{", "decoding ingest request: not valid JSON"},
      {"not an object", "[]", "decoding ingest request: not a JSON object"},
      {"group a number", R"({"group":1})", "decoding ingest request: \"group\" must be a text"},
      {"partition past 32 bits", R"({"records":[{"partition":2147483648}]})",
       "decoding ingest request: \"partition\" is 2147483648, not an integer in [-2147483648, 2147483647]"},
      {"offset with a fraction", R"({"records":[{"offset":1.5}]})",
       "decoding ingest request: \"offset\" is 1.5, not an integer in [-9223372036854775808, 9223372036854775807]"},
      {"doc a list", R"({"records":[{"doc":[1]}]})", "decoding ingest request: \"doc\" must be a JSON object"},
      {"records an object", R"({"records":{}})", "decoding ingest request: \"records\" must be a list"},
      {"nested 200,000 deep", R"({"records":[{"doc":{"a":)" + std::string(200000, '[') + std::string(200000, ']') + "}}]}",
       "decoding ingest request: not valid JSON"},
  };
  for (const auto& c : cases) {
    auto got = DecodeRequest(c.body);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.err) << c.name;
  }
}

TEST(IngestRequestJSON, BodyOverTheLimitIsRefusedUnread) {
  EXPECT_EQ(kMaxRequestBody, size_t(256) * 1024 * 1024);
  // The limit is checked before a byte is parsed: an over-long body of
  // valid JSON is refused, one byte less is read.
  const std::string body = R"({"group":"g","records":[]})";
  // The limit is a parameter of this inner function, so the rule can be tried with a few bytes
  // instead of a body of 256 MiB. The limit itself is still allowed: a body of exactly that size
  // is read.
  auto over = decodeRequestWithin(body, body.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            b::Sprintf("request body is %d bytes, over the limit of %d bytes", body.size(), body.size() - 1));
  EXPECT_TRUE(decodeRequestWithin(body, body.size()));
}

TEST(IngestRequestJSON, ResultShape) {
  // The values follow the order of the fields: rows, records, skipped, applied, offsets. The
  // results are compared as text, so the order and the spelling of the keys, capitals included,
  // are fixed here for whoever reads them.
  IngestResult res{3, 4, 1, true, Offs({{"t", 0, 9}})};
  EXPECT_EQ(ResultJSON(res),
            R"({"rows":3,"records":4,"skipped":1,"applied":true,"offsets":[{"Topic":"t","Partition":0,"Next":9}]})");
  // Without offsets the list is written as [] and not as null, so a reader can loop over it
  // without a special case.
  EXPECT_EQ(ResultJSON(IngestResult{}), R"({"rows":0,"records":0,"skipped":0,"applied":false,"offsets":[]})");
  EXPECT_EQ(OffsetsJSON(Offs({{"a", 1, 2}, {"a", 3, 4}})),
            R"([{"Topic":"a","Partition":1,"Next":2},{"Topic":"a","Partition":3,"Next":4}])");
}

// ------------------------------------------------------------------ helpers

TEST(IngestHelpers, NumField) {
  struct Case {
    std::string name, in;
    std::optional<int64_t> want;
  } cases[] = {
      {"integer", "42", 42},
      {"negative", "-7", -7},
      {"fraction truncates toward zero", "-2.9", -2},
      {"decimal text", "\"123\"", 123},
      {"text with a sign", "\"+5\"", 5},
      {"text with a space", "\" 5\"", std::nullopt},
      {"text not a number", "\"12a\"", std::nullopt},
      {"empty text", "\"\"", std::nullopt},
      {"past 64 bits", "\"9223372036854775808\"", std::nullopt},
      {"null", "null", std::nullopt},
      {"bool", "true", std::nullopt},
      {"huge number", "1e300", std::nullopt},
  };
  // Values out of range give no number instead of being clamped: 9223372036854775808 is one past
  // the largest 64-bit integer. For 1e300 the range has to be checked before the conversion, since
  // converting a double that does not fit is undefined in C++.
  for (const auto& c : cases) EXPECT_EQ(numField(json::parse(c.in)), c.want) << c.name;
}

TEST(IngestHelpers, IdText) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"\"abc\"", "abc"},
      {"42", "42"},
      {"-42", "-42"},
      {"123456", "123456"},
      {"1234567", "1.234567e+06"},
      {"1000000", "1e+06"},
      {"0.5", "0.5"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1.5e300", "1.5e+300"},
      {"9007199254740992", "9.007199254740992e+15"},
      // Not held exactly by a double: all digits, so it keeps its own id.
      {"9007199254740993", "9007199254740993"},
      {"18446744073709551615", "18446744073709551615"},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  // The text is the key of the stored document, so a change of form would give the same source id
  // a second document. Exponents start at 1000000 and below 0.0001. Integers a double cannot hold
  // keep their digits; rounded, 9007199254740993 would fall on the id of its neighbour ending in
  // 992.
  for (const auto& c : cases) EXPECT_EQ(idText(json::parse(c.in)), c.want) << c.in;
}

TEST(IngestHelpers, TimeStampsStrictlyIncreaseAcrossThreads) {
  std::vector<std::vector<int64_t>> got(4);
  std::vector<std::thread> ts;
  // Each thread fills its own vector, and the outer one is not resized while they run, so the
  // references stay valid and no lock is needed around push_back.
  for (auto& g : got)
    ts.emplace_back([&g] {
      for (int i = 0; i < 2000; ++i) g.push_back(nextIngestTs());
    });
  for (auto& t : ts) t.join();
  std::set<int64_t> all;
  for (const auto& g : got) {
    // Checks the order within one thread. That no value was given to two threads is shown by the
    // set below: 4 threads of 2000 calls must leave 8000 distinct values, though many calls fall
    // within the same millisecond.
    for (size_t i = 1; i < g.size(); ++i) EXPECT_LT(g[i - 1], g[i]);
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(all.size(), 8000u);
}

// The lines are the text of each document with the meta members set where
// it lacks them, as the document itself would dump.
TEST(IngestHelpers, RecordLinesAreTheDocumentsWithTheMetaMembers) {
  const std::string bad = "caf\xC3";  // cut short: replaced, as dump() does
  // JSON objects here keep their keys in byte order, so the meta members have to be merged among
  // the document's own: _kafka_p comes before _kafka_partition and _kafka_tz after _kafka_ts.
  // Appending them at the end would give a line that differs from the dump.
  struct Case {
    std::string name;
    json doc;
    int64_t ts;
  } cases[] = {
      {"members on both sides of the meta ones", json{{"A", 1}, {"_a", 2}, {"_kafka_p", 3}, {"_kafka_tz", 4}, {"z", {1, 2}}}, 5},
      {"meta members of its own", json{{"_kafka_topic", "mine"}, {"_kafka_offset", -1}, {"n", nullptr}}, 5},
      {"every meta member of its own", json{{"_kafka_topic", 1}, {"_kafka_partition", 2}, {"_kafka_offset", 3}, {"_kafka_ts", 4}}, 5},
      {"nested, unicode and a number", json{{"o", {{"k", "v\u00e9\""}}}, {"f", 0.1}, {"u", uint64_t(-1)}}, 0},
      {"invalid UTF-8", json{{"s", bad}, {bad, 1}}, 0},
      {"texts that need escapes",
       json{{"q\"", "a\"b"}, {"bs", "c:\\d"}, {"ctl", "\x01\t\n"}, {"del", "\x7f"}, {"sl", "a/b"}, {"nul", std::string("x\0y", 3)}},
       0},
      {"plain values at their limits",
       json{{"min", INT64_MIN}, {"max", INT64_MAX}, {"u", uint64_t(1) << 63}, {"t", true}, {"f", false}, {"z", 0}, {"e", ""}},
       3},
      {"floats", json{{"a", 1.0}, {"b", -0.0}, {"c", 1e300}, {"d", 0.1 + 0.2}}, 3},
      {"an empty object", json::object(), 7},
      {"not an object", json::array({1, 2}), 7},
      {"no document", json(), 0},
  };
  std::vector<IngestRecord> recs;
  std::string want;
  const int64_t batchMs = 1700000000123;
  for (const auto& c : cases) {
    // Partition and offset follow the case's position, 0 and 10, 1 and 11 and so on, so lines that
    // changed places in the long run below would be noticed.
    IngestRecord rec = Rec(int32_t(recs.size()), 10 + int64_t(recs.size()), "", c.ts);
    rec.Doc = c.doc;
    // A list or a missing document counts as an empty object, so its line holds the four meta
    // members and nothing else.
    json doc = c.doc.is_object() ? c.doc : json::object();
    // The expected line is built the slow way, by setting members on a copy. A member the document
    // already has is left alone, and a ts of 0 is replaced by the batch's time. The topic ends in
    // a byte that is not valid UTF-8, so the replacement applies to it as well.
    for (auto [k, v] : {std::pair<std::string, json>{"_kafka_topic", "t\xFF"},
                        {"_kafka_partition", rec.Partition},
                        {"_kafka_offset", rec.Offset},
                        {"_kafka_ts", c.ts != 0 ? c.ts : batchMs}})
      if (!doc.contains(k)) doc[k] = v;
    // With the default handler dump throws on invalid UTF-8. Replacing the bad bytes lets a batch
    // with one damaged text still be written.
    const std::string line = doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // The pointer refers to the local record, so the call has to come before the record is moved
    // into recs below.
    std::vector<const IngestRecord*> one{&rec};
    EXPECT_EQ(recordLines(one, "t\xFF", batchMs), line) << c.name;
    want += line;
    recs.push_back(std::move(rec));
  }
  // Enough records that the lines are written in several shares: they
  // join in the records' order.
  std::vector<const IngestRecord*> all;
  std::string wantAll;
  while (all.size() < 5000) {
    // Pointers into recs are taken now that it is complete; a later push_back could move its
    // elements and leave them dangling. Eleven records per round give 5005 in the end, the first
    // multiple of 11 that is not below 5000.
    for (const auto& rec : recs) all.push_back(&rec);
    wantAll += want;
  }
  EXPECT_EQ(recordLines(all, "t\xFF", batchMs), wantAll);
}

TEST(IngestHelpers, SelectList) {
  // Without declared columns the list is a star, so the columns and types that DuckDB infers are
  // kept.
  EXPECT_EQ(selectList({}), "*");
  // Declared columns come first, sorted by name, then the meta columns not declared; _kafka_ts is
  // declared and so not repeated. Those others are taken from the row as JSON, where a missing
  // member is null, while naming a missing column would fail the query. A quote within a name is
  // doubled, and TRY_CAST yields null where a value does not fit.
  EXPECT_EQ(selectList({{"b", "BIGINT"}, {"a\"q", "VARCHAR"}, {"_kafka_ts", "BIGINT"}}),
            "TRY_CAST(\"_kafka_ts\" AS BIGINT) AS \"_kafka_ts\", "
            "TRY_CAST(\"a\"\"q\" AS VARCHAR) AS \"a\"\"q\", "
            "TRY_CAST(\"b\" AS BIGINT) AS \"b\", "
            "TRY_CAST(json_extract_string(to_json(j), '$._kafka_offset') AS BIGINT) AS \"_kafka_offset\", "
            "TRY_CAST(json_extract_string(to_json(j), '$._kafka_partition') AS BIGINT) AS \"_kafka_partition\", "
            "TRY_CAST(json_extract_string(to_json(j), '$._kafka_topic') AS VARCHAR) AS \"_kafka_topic\"");
  // Brackets must close in the right order and kind, so INT[) is refused although it has one of
  // each. Commas, spaces and nesting stay allowed, since DECIMAL(18, 3) and STRUCT types need
  // them, while quotes, semicolons and line breaks are refused.
  struct Case {
    std::string type;
    bool plain;
  } cases[] = {{"BIGINT", true},
               {"DECIMAL(18, 3)", true},
               {"VARCHAR[]", true},
               {"STRUCT(a INT, b INT[])", true},
               {"MAP(VARCHAR, INT)", true},
               {"INT)", false},
               {"(INT", false},
               {"INT[)", false},
               {"VARCHAR; DROP", false},
               {"'x'", false},
               {"a\nb", false}};
  for (const auto& c : cases) EXPECT_EQ(plainType(c.type), c.plain) << c.type;
}

}  // namespace
}  // namespace quorl::ingest
