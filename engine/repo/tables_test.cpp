/*
 * Exercises table manifests and table commits, first as pure text and then against a real store.
 * The manifest tests only call TableManifest and compare whole strings, so one changed byte fails
 * them. The commit tests open a fresh store, call CommitTables and then read back the op log, the
 * blobs and the catalogue. Exact op numbers are compared, so an additional append inside a test
 * shifts the expected values. The timing test starts this same program again, because the setting
 * it needs is cached before any test runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/json/json.h"
#include "engine/merkle/merkle.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"

namespace quorl::repo {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace testing;

using NumStats = std::map<std::string, std::map<std::string, std::vector<double>>>;
using TextStats = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// Each call gives an empty store in its own temporary directory, so op numbers start afresh:
// LocalOpsHigh is 0 until the first append and 1 after it.
std::shared_ptr<Repo> newStore() { return Repo::Init(TempDir(), "lib", "node").value(); }

// Members is set even when the list is empty, so the manifest says [] and not null. A test that
// wants null has to reset Members itself.
TableEntry entry(std::string name, std::vector<std::string> members) {
  TableEntry e;
  e.Name = std::move(name);
  e.Members = std::move(members);
  return e;
}

// The sub-operations of the op at `seq` of this node, as "type" lines.
std::vector<std::string> subTypes(Repo& r, int64_t seq) {
  // Asks for the ops after seq - 1, so the first one returned is the op at seq; for seq 1 that
  // means everything after 0.
  auto list = r.LocalOpsSince(seq - 1).value();
  EXPECT_FALSE(list.empty());
  // EXPECT_FALSE records the failure but carries on, so this return keeps list[0] from being read
  // on an empty list.
  if (list.empty()) return {};
  EXPECT_EQ(list[0].Type, "txn");
  std::vector<std::string> out;
  const json::Value body = json::Parse(list[0].Body).value();
  for (const auto& s : body.at("ops")) {
    std::string line = s.at("type").get<std::string>();
    const auto& bd = s.at("body");
    // Key and tag are added so that the order of carried-over data can be checked: a meta_set
    // reads "meta_set members=2" and a tag_add "tag_add sales". Hashes are left out, so a file_add
    // or a rel_add is its bare type.
    if (bd.contains("key")) line += " " + bd.at("key").get<std::string>() + "=" + bd.at("value").get<std::string>();
    if (bd.contains("tag")) line += " " + bd.at("tag").get<std::string>();
    out.push_back(line);
  }
  return out;
}

// ------------------------------------------------------------ manifest

TEST(Tables, ManifestMatchesTheGoldenFileByteForByte) {
  TableEntry e = entry("sales.orders.table", {"aaa", "bbb"});
  // Guard and Base steer the commit only; TableManifest does not read them, so they must leave no
  // trace in the golden bytes.
  e.Guard = true;
  e.Base = "ignored by the manifest";
  // The members are given as bbb, aaa but sit in a map, so aaa is written first. The values 0.1
  // and 1e21 pin down how numbers are printed.
  e.Stats = NumStats{{"bbb", {{"qty", {1, 250.5}}}}, {"aaa", {{"qty", {-3, 7}}, {"price", {0.1, 1e21}}}}};
  e.StrStats = TextStats{{"aaa", {{"city", {"<Bern>", "Zug & Co"}}}}};
  e.Schema = {{"qty", "BIGINT"}, {"price", "DOUBLE"}, {"city", "VARCHAR"}};
  e.Compacted = true;
  e.Indexes = {"city"};
  e.TextIndex = {"notes"};
  // The marker false is still written as a key of the manifest, but the table does not count as
  // encrypted, so both kinds of statistics stay in.
  e.Encrypted = "false";
  // The keys name and members lose to the entry's own values. The others are laid out again from
  // their text and not from a parsed value, so in zeta the member z stays before a, 2.50 keeps its
  // last zero, and the spaced-out empty object and list shrink to {} and [].
  e.Extra = {
      {"unionOf", "[ \"a.table\",\n\t\"b.table\" ]"},
      {"name", "\"not this name\""},
      {"members", "[\"not\", \"these\"]"},
      {"zeta", R"({"z": 1, "a": [1, 2.50, { }, [ ]], "e": "<x> \"q\""})"},
  };
  const auto path = fs::path(QUORL_REPO_TESTDATA) / "table_manifest.golden";
  auto golden = b::ReadFile(path.string());
  ASSERT_TRUE(golden) << golden.error().Message();
  auto got = TableManifest(e);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, *golden);
  // Readers parse it back to what was given.
  auto v = json::Parse(*got).value();
  EXPECT_EQ(v["quorlTable"], 1);
  EXPECT_EQ(v["zeta"]["a"][1], 2.5);
}

// Each case changes a bare entry and compares the manifest left after the two constant keys are
// cut out. This covers which keys appear, when Extra is used and when statistics are dropped.
TEST(Tables, ManifestKeysFollowTheEntry) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(TableEntry&)> set;
    const char* want;  // the manifest minus its fixed "name" and "quorlTable" lines
  } cases[] = {
      {"absent members are null", [](TableEntry& e) { e.Members.reset(); }, "{\n \"members\": null\n}"},
      {"empty members are an empty list", [](TableEntry&) {}, "{\n \"members\": []\n}"},
      {"present but empty statistics are an empty object",
       [](TableEntry& e) { e.Stats.emplace(); },
       "{\n \"members\": [],\n \"stats\": {}\n}"},
      {"an encrypted entry loses every statistic, also those in Extra",
       [](TableEntry& e) {
         e.Encrypted = "true";
         e.Stats = NumStats{{"m", {{"c", {1, 2}}}}};
         e.StrStats = TextStats{{"m", {{"c", {"a"}}}}};
         // The encrypted entry has written no stats key, so Extra would normally fill the gap; the
         // encrypted check stops that for both statistics keys, while aliasFor passes through.
         e.Extra = {{"stats", "{}"}, {"strStats", "{}"}, {"aliasFor", "\"base.table\""}};
       },
       "{\n \"aliasFor\": \"base.table\",\n \"encrypted\": true,\n \"members\": []\n}"},
      {"an object marker is encrypted and kept as given",
       [](TableEntry& e) {
         // An object is not the literal false, so it counts as encrypted. Its members keep the
         // caller's order, key before alg, where sorting would swap them.
         e.Encrypted = R"({"key": "k1", "alg": "aes"})";
         e.Stats.emplace();
       },
       "{\n \"encrypted\": {\n  \"key\": \"k1\",\n  \"alg\": \"aes\"\n },\n \"members\": []\n}"},
      {"Extra supplies statistics the entry leaves out",
       [](TableEntry& e) { e.Extra = {{"stats", R"({"m":{"c":[1,2]}})"}}; },
       "{\n \"members\": [],\n \"stats\": {\n  \"m\": {\n   \"c\": [\n    1,\n    2\n   ]\n  }\n }\n}"},
      {"a statistic that is not a finite number drops the statistics",
       [inf](TableEntry& e) {
         // One infinite value makes the whole stats key fail to serialise, the finite 1 included.
         // StrStats is written separately and stays.
         e.Stats = NumStats{{"m", {{"c", {1, inf}}}}};
         e.StrStats = TextStats{{"m", {{"c", {"x"}}}}};
       },
       "{\n \"members\": [],\n \"strStats\": {\n  \"m\": {\n   \"c\": [\n    \"x\"\n   ]\n  }\n }\n}"},
      {"an invalid Extra value for a key the entry writes is never read",
       [](TableEntry& e) { e.Extra = {{"members", "not json"}, {"ixText", "[\"t\"]"}}; },
       "{\n \"ixText\": [\n  \"t\"\n ],\n \"members\": []\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableEntry e = entry("t.table", {});
    c.set(e);
    auto got = TableManifest(e);
    ASSERT_TRUE(got) << got.error().Message();
    auto v = json::Parse(*got).value();
    EXPECT_EQ(v["name"], "t.table");
    EXPECT_EQ(v["quorlTable"], 1);
    std::string rest = *got;
    // The name line has to go first, as its pattern needs the comma that stands before quorlTable.
    // The other two patterns cover quorlTable with keys after it, such as stats, and as the last
    // key. There the comma before it must go too: "members": [] followed by quorlTable then ends
    // as a plain "members": [].
    for (const char* line : {"\n \"name\": \"t.table\",", "\n \"quorlTable\": 1,", ",\n \"quorlTable\": 1"}) {
      auto at = rest.find(line);
      if (at != std::string::npos) rest.erase(at, std::strlen(line));
    }
    EXPECT_EQ(rest, c.want);
  }

  // The entry writes no aliasFor itself, so this text is really parsed and its error returned,
  // unlike the bad members value in the last case above.
  TableEntry bad = entry("t.table", {});
  bad.Extra = {{"aliasFor", "{not json"}};
  auto err = TableManifest(bad);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Message().starts_with("manifest of t.table: key \"aliasFor\": json: ")) << err.error().Message();
}

// ------------------------------------------------------------- commits

TEST(Tables, CommitsStoreTheManifestAndRecordItInOneOp) {
  auto r = newStore();
  // The member is recorded under this hash by the first PreSubs item and looked up again further
  // down. Its bytes are not handed over, since the entry has no PreBlobs.
  const std::string m1 = b::Sha256Hex("m1");
  TableEntry e = entry("orders.table", {m1, "m2"});
  e.Schema = {{"id", "BIGINT"}, {"city", "VARCHAR"}};
  e.PreSubs = {b::Sprintf(R"({"type":"file_add","body":{"hash":"%s","name":"m1.parquet","length":9}})", m1),
               R"({"type":"custom","body":{}})"};
  auto res = r->CommitTables({e});
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->size(), 1u);
  const TableResult& v1 = (*res)[0];
  const std::string manifest = TableManifest(e).value();
  EXPECT_EQ(v1.Name, "orders.table");
  EXPECT_TRUE(ValidBlobHash(v1.Hash)) << v1.Hash;
  EXPECT_EQ(v1.Prev, "");
  EXPECT_FALSE(v1.Unchanged);
  EXPECT_EQ(v1.ManifestBytes, int64_t(manifest.size()));
  EXPECT_EQ(b::AsText(r->ReadBlob(v1.Hash).value()), manifest);

  EXPECT_EQ(r->LocalOpsHigh(), 1);
  // The caller's sub-operations come first and in the order given, then the manifest's own
  // file_add and its metadata. With no earlier version there is no rel_add and nothing carried
  // over.
  EXPECT_EQ(subTypes(*r, 1), (std::vector<std::string>{"file_add", "custom", "file_add", "meta_set members=2",
                                                       "meta_set schema=id BIGINT, city VARCHAR"}));
  auto rec = r->FileRecord(v1.Hash).value();
  EXPECT_EQ(rec.Name, "orders.table");
  EXPECT_EQ(rec.Mime, "application/json");
  EXPECT_EQ(rec.Length, int64_t(manifest.size()));
  EXPECT_EQ(rec.PieceLength, 1 << 20);
  EXPECT_EQ(r->FileRecord(m1).value().Name, "m1.parquet");
  EXPECT_EQ(r->ResolveRef("orders.table").value(), v1.Hash);

  // The same content again: unchanged, nothing appended, no file left behind.
  auto again = r->CommitTables({e}).value();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].Unchanged);
  EXPECT_EQ(again[0].Hash, v1.Hash);
  // An unchanged result leaves Prev empty and the size 0, although the name has a head; that head
  // is what Hash holds.
  EXPECT_EQ(again[0].Prev, "");
  EXPECT_EQ(again[0].ManifestBytes, 0);
  EXPECT_EQ(r->LocalOpsHigh(), 1);
  // The manifest is written to its temporary file before the comparison with the head, so even an
  // unchanged commit has a file to remove.
  for (const auto& f : fs::directory_iterator(r->Root))
    EXPECT_FALSE(f.path().filename().string().starts_with(".commit-")) << f.path();
}

TEST(Tables, ANewVersionCarriesTagsAndMetadataAndLinksToThePrevious) {
  auto r = newStore();
  TableEntry e = entry("orders.table", {"m1"});
  e.Schema = {{"id", "BIGINT"}};
  const std::string v1 = r->CommitTables({e}).value()[0].Hash;
  // The tag gone is added and removed again, so a commit that copied tags from the log instead of
  // the current state would bring it back.
  for (auto [type, body] : std::vector<std::pair<const char*, json::Value>>{
           {"tag_add", {{"hash", v1}, {"tag", "sales"}}},
           {"tag_add", {{"hash", v1}, {"tag", "gone"}}},
           {"tag_rm", {{"hash", v1}, {"tag", "gone"}}},
           {"meta_set", {{"hash", v1}, {"key", "owner"}, {"value", "ann"}}},
           {"meta_set", {{"hash", v1}, {"key", "a.note"}, {"value", "x"}}},
       })
    ASSERT_TRUE(r->AppendOp(type, body));
  // Taken after the appends above, so it is the number the next commit's op will get.
  const int64_t seq = r->LocalOpsHigh() + 1;

  e.Members = std::vector<std::string>{"m1", "m2", "m3"};
  e.Schema = {{"id", "BIGINT"}, {"qty", "INTEGER"}};
  auto res = r->CommitTables({e}).value();
  const TableResult& v2 = res[0];
  EXPECT_EQ(v2.Prev, v1);
  // Carried metadata comes in key order, a.note before owner. The old members and schema values
  // are skipped because this commit writes new ones at the end.
  EXPECT_EQ(subTypes(*r, seq),
            (std::vector<std::string>{"file_add", "rel_add", "tag_add sales", "meta_set a.note=x",
                                      "meta_set owner=ann", "meta_set members=3",
                                      "meta_set schema=id BIGINT, qty INTEGER"}));
  EXPECT_EQ(r->GetTags(v2.Hash), (std::vector<std::string>{"sales"}));
  EXPECT_EQ(r->GetMeta(v2.Hash), (std::map<std::string, std::string>{
                                     {"a.note", "x"}, {"members", "3"}, {"owner", "ann"}, {"schema", "id BIGINT, qty INTEGER"}}));
  EXPECT_FALSE(r->IsHead(v1));
  EXPECT_EQ(r->ResolveRef("orders.table").value(), v2.Hash);

  // Without a schema the previous version's schema text is carried.
  e.Schema.clear();
  const int64_t seq3 = r->LocalOpsHigh() + 1;
  const std::string v3 = r->CommitTables({e}).value()[0].Hash;
  EXPECT_EQ(r->GetMeta(v3)["schema"], "id BIGINT, qty INTEGER");
  // With no schema in the entry, schema is one of the carried keys and so comes before members; in
  // the previous commit it was written last.
  EXPECT_EQ(subTypes(*r, seq3),
            (std::vector<std::string>{"file_add", "rel_add", "tag_add sales", "meta_set a.note=x", "meta_set owner=ann",
                                      "meta_set schema=id BIGINT, qty INTEGER", "meta_set members=3"}));

  // The content of an older version is not "unchanged": it becomes the head.
  e.Members = std::vector<std::string>{"m1"};
  e.Schema = {{"id", "BIGINT"}};
  auto back = r->CommitTables({e}).value();
  // The manifest depends on the entry alone, so the first content gives the first hash again.
  // Unchanged compares with the current head only, which is v3, so this is a real commit with v3
  // as its Prev.
  EXPECT_EQ(back[0].Hash, v1);
  EXPECT_FALSE(back[0].Unchanged);
  EXPECT_EQ(back[0].Prev, v3);
  EXPECT_EQ(r->ResolveRef("orders.table").value(), v1);
}

TEST(Tables, SeveralTablesCommitTogetherOrNotAtAll) {
  auto r = newStore();
  const std::string a1 = r->CommitTables({entry("a.table", {"x"})}).value()[0].Hash;
  const int64_t before = r->LocalOpsHigh();

  // Unchanged, changed and new in one call: one op.
  auto res = r->CommitTables({entry("a.table", {"x"}), entry("b.table", {"y"}), entry("c.collection", {})});
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->size(), 3u);
  EXPECT_TRUE((*res)[0].Unchanged);
  EXPECT_EQ((*res)[0].Hash, a1);
  EXPECT_EQ((*res)[2].Name, "c.collection");
  EXPECT_EQ(r->LocalOpsHigh(), before + 1);
  // The unchanged a.table adds no sub-operation; the two pairs belong to b.table and c.collection.
  EXPECT_EQ(subTypes(*r, before + 1),
            (std::vector<std::string>{"file_add", "meta_set members=1", "file_add", "meta_set members=0"}));

  // All unchanged: results, no op.
  auto same = r->CommitTables({entry("b.table", {"y"}), entry("a.table", {"x"})});
  ASSERT_TRUE(same);
  EXPECT_TRUE((*same)[0].Unchanged && (*same)[1].Unchanged);
  EXPECT_EQ(r->LocalOpsHigh(), before + 1);

  // A failure on the second entry: no op, no results, and the first
  // manifest is not placed either (placing waits until every entry passed).
  TableEntry ok = entry("d.table", {"z"}), bad = entry("e.table", {"w"});
  // Valid JSON, but a list, so it gets past the parser and fails the object check. By then d.table
  // has been through the loop and is waiting to be placed.
  bad.PreSubs = {"[\"not an object\"]"};
  auto failed = r->CommitTables({ok, bad});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "table e.table: sub-operation 0 is not a JSON object");
  EXPECT_EQ(r->LocalOpsHigh(), before + 1);
  auto okManifest = TableManifest(ok).value();
  // The failed commit returns no hashes, so the one d.table would have had is worked out here with
  // the same hashing steps as CommitTables.
  const std::string tmp = r->Root + "/probe.json";
  ASSERT_TRUE(b::WriteFileAtomic(tmp, okManifest));
  auto blocks = merkle::HashBlocksFile(tmp).value();
  const std::string okHash =
      b::HexEncode(merkle::FileTree(blocks.Blocks, blocks.Length, merkle::ChoosePieceLength(blocks.Length))->PiecesRoot);
  EXPECT_FALSE(r->HasBlobLocal(okHash));
  EXPECT_FALSE(r->FileRecord(okHash));

  // An empty call has no results to return and is an error, whereas the call with only unchanged
  // tables succeeded.
  auto none = r->CommitTables({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "nothing to commit \u2014 no table changed");
}

// A member file handed to the commit is placed with its manifest and
// recorded by the same op; a refused commit places neither, and a file
// that cannot be copied fails the commit before any op.
TEST(Tables, MemberFilesArePlacedByTheCommitThatRecordsThem) {
  auto r = newStore();
  struct Member {
    std::string path, hash{}, sub{};
  };
  auto member = [&](const std::string& name, const std::string& text) {
    // One level above Root, so the member starts outside the store and only the commit can bring
    // it in.
    Member m{r->Root + "/../" + name};
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before DescribeFile reads it.
    std::ofstream(m.path) << text;
    json::Value body;
    m.hash = r->DescribeFile(m.path, name, body).value().Hash;
    m.sub = json::Value{{"type", "file_add"}, {"body", body}}.dump();
    return m;
  };
  auto with = [](TableEntry e, const Member& m) {
    // The two lists do separate jobs: PreSubs records the member in the op, PreBlobs names the
    // file to copy into the store. The entry is taken by value, so the caller's stays as it was.
    e.PreSubs.push_back(m.sub);
    e.PreBlobs.push_back({m.hash, m.path});
    return e;
  };
  const int64_t before = r->LocalOpsHigh();

  const Member refused = member("refused.parquet", "not placed");
  TableEntry bad = entry("b.table", {"y"});
  bad.PreSubs = {"[\"not an object\"]"};
  // The member belongs to the good first entry and the second one is refused, which shows that
  // placing waits for the whole list.
  ASSERT_FALSE(r->CommitTables({with(entry("a.table", {refused.hash}), refused), bad}));
  EXPECT_FALSE(r->HasBlobLocal(refused.hash));

  const Member gone = member("gone.parquet", "removed before the commit");
  // The file was described while it existed, so the hash and sub-operation are valid and each
  // entry passes its checks. The failure comes from the import, which runs before the op is
  // appended.
  fs::remove(gone.path);
  ASSERT_FALSE(r->CommitTables({with(entry("a.table", {gone.hash}), gone)}));
  EXPECT_EQ(r->LocalOpsHigh(), before);

  const Member kept = member("kept.parquet", "placed and recorded");
  auto res = r->CommitTables({with(entry("a.table", {kept.hash}), kept), entry("b.table", {})});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(r->LocalOpsHigh(), before + 1);
  EXPECT_TRUE(r->HasBlobLocal(kept.hash));
  EXPECT_TRUE(r->FileRecord(kept.hash));
  EXPECT_EQ(subTypes(*r, before + 1), (std::vector<std::string>{"file_add", "file_add", "meta_set members=1",
                                                                "file_add", "meta_set members=0"}));
}

TEST(Tables, AGuardedEntryOnAMovedHeadIsAStaleBase) {
  auto r = newStore();
  TableEntry e = entry("g.table", {"a"});
  e.Guard = true;
  // The guard compares the empty Base with the empty head of a new name, so a guarded entry can
  // create a table.
  const std::string v1 = r->CommitTables({e}).value()[0].Hash;  // empty base, no version yet

  e.Members = std::vector<std::string>{"b"};
  auto stale = r->CommitTables({entry("other.table", {"o"}), e});  // empty base, but a version exists
  ASSERT_FALSE(stale);
  EXPECT_TRUE(b::Is(stale.error(), ErrStaleBase));
  // The two spaces after "from" are right: the empty base prints as nothing between them. The head
  // is cut to ten characters.
  EXPECT_EQ(stale.error().Message(),
            "stale base: g.table moved from  to " + v1.substr(0, 10) + " while this commit was being built");
  EXPECT_EQ(r->LocalOpsHigh(), 1) << "the other entry of the call is not committed either";

  e.Base = v1;
  const std::string v2 = r->CommitTables({e}).value()[0].Hash;

  // A caller still holding v1 as its base; its wrapping keeps the identity.
  e.Members = std::vector<std::string>{"c"};
  e.Base = v1;
  auto moved = r->CommitTables({e});
  ASSERT_FALSE(moved);
  // Wrapping with %w keeps the cause, so b::Is still finds ErrStaleBase; copying only the message
  // with %s gives an equal text without that identity.
  b::Error wrapped = b::Errorf("group commit: %w", moved.error());
  EXPECT_TRUE(b::Is(wrapped, ErrStaleBase));
  EXPECT_FALSE(b::Is(b::Errorf("%s", moved.error().Message()), ErrStaleBase));
  EXPECT_EQ(moved.error().Message(), "stale base: g.table moved from " + v1.substr(0, 10) + " to " +
                                         v2.substr(0, 10) + " while this commit was being built");

  // Without the guard the base is not looked at.
  e.Guard = false;
  EXPECT_TRUE(r->CommitTables({e}));
}

TEST(Tables, AManifestLongerThanOnePieceCarriesItsPieceLayer) {
  auto r = newStore();
  std::vector<std::string> members;
  // Each member takes 70 bytes in the manifest: a line break, two spaces, two quotes, 64 hex
  // digits and a comma. 17000 of them make about 1.19 million bytes, more than one piece of
  // 1048576 but less than two.
  for (int i = 0; i < 17000; ++i) members.push_back(b::Sha256Hex(std::to_string(i)));
  auto res = r->CommitTables({entry("big.table", members)});
  ASSERT_TRUE(res) << res.error().Message();
  const TableResult& v = (*res)[0];
  EXPECT_GT(v.ManifestBytes, 1 << 20);
  auto layer = r->PieceLayer(v.Hash);
  ASSERT_TRUE(layer) << layer.error().Message();
  // Two pieces, each with a 32-byte hash.
  EXPECT_EQ(layer->size(), 2u * 32);
  EXPECT_EQ(r->GetMeta(v.Hash)["members"], "17000");
}

TEST(Tables, AManifestThatCannotBeWrittenFailsTheCommit) {
  auto r = newStore();
  // Something else already sits where the first entry's manifest goes.
  const std::string tmp = r->Root + b::Sprintf("/.commit-%d-0.json", int64_t(::getpid()));
  // A directory cannot be opened for writing, so writeTemp fails at open. The name must match the
  // one CommitTables builds from the process id and the entry's index, here 0.
  ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
  auto res = r->CommitTables({entry("x.table", {})});
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find(tmp), std::string::npos) << res.error().Message();
  EXPECT_EQ(r->LocalOpsHigh(), 0);
}

TEST(Tables, AnUnreadableCatalogueFailsTheCommitRatherThanStartingANewHistory) {
  auto r = newStore();
  ASSERT_TRUE(r->CommitTables({entry("h.table", {"a"})}));
  // Finding the head now fails with a database error, not with "no such name". Only the latter may
  // be taken as a first version.
  ASSERT_TRUE(r->DB->Exec("ALTER TABLE relations RENAME TO relations_away"));
  auto res = r->CommitTables({entry("h.table", {"b"})});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("finding the head of h.table: ")) << res.error().Message();
  EXPECT_EQ(r->LocalOpsHigh(), 1);
}

// QUORL_COMMIT_PHASES is read once at program start, so the timing line is
// checked in a child run of this program with the setting made beforehand.
TEST(Tables, PhaseTimingChild) {
  // In an ordinary run the setting is absent and the test skips itself; the child started below
  // has it set.
  if (!std::getenv("QUORL_COMMIT_PHASES")) GTEST_SKIP() << "runs as the child of PhaseTimingLine";
  auto r = newStore();
  ASSERT_TRUE(r->CommitTables({entry("p.table", {"a"})}));
  ASSERT_TRUE(r->CommitTables({entry("p.table", {"a"})}));  // unchanged: no line
}

TEST(Tables, PhaseTimingLine) {
  // The link leads to the running program itself, so the child is the same binary wherever it was
  // built.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string out = (fs::current_path() / "phases.txt").string();
  // The test framework's own output goes to /dev/null, so the file receives only stderr, where the
  // timing line is written. The quotes keep paths with spaces in one piece.
  const std::string cmd = "QUORL_COMMIT_PHASES=1 '" + self + "' --gtest_filter=Tables.PhaseTimingChild >/dev/null 2>'" +
                          out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string text = b::ReadFile(out).value();
  double lock = -1, prep = 0, import = -1, append = -1;
  int used = 0;
  // %n stores how many characters were read and is not counted in the result, hence 4 for five
  // pointers. Comparing it with the file's size shows that nothing follows the first line, so the
  // unchanged commit printed none.
  ASSERT_EQ(std::sscanf(text.c_str(), "commit-phases lock=%lf prep=%lf import=%lf append=%lf ms\n%n", &lock, &prep,
                        &import, &append, &used),
            4)
      << text;
  EXPECT_EQ(used, static_cast<int>(text.size())) << "one line only: " << text;
  EXPECT_GE(lock, 0);
  EXPECT_GE(import, 0);
  EXPECT_GE(append, 0);
  // The four numbers are rounded separately to two decimals, each by up to 0.005, so the printed
  // sum may be off by 0.02.
  EXPECT_NEAR(prep, lock - import - append, 0.02);
  for (const char* field : {"lock=", "prep=", "import=", "append="}) {
    auto at = text.find(field) + std::strlen(field);
    auto dot = text.find('.', at);
    // From the dot to the next space is the dot plus two digits, as in ".25 ". The last field
    // works too because " ms" follows it.
    EXPECT_EQ(text.find(' ', at) - dot, 3u) << "two decimals after " << field;
  }
}

}  // namespace
}  // namespace quorl::repo
