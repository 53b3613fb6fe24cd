#include <gtest/gtest.h>

#include <set>

#include "engine/docstore/docstore_test_util.h"

namespace quorl::docstore {
namespace {

using namespace testing;

// The manifest fetch a resolution makes, faked: copies the blob from the
// node that wrote it unless the hash is refused; counts every attempt.
struct FakeFetch {
  repo::Repo* from = nullptr;
  std::set<std::string> refuse;
  std::vector<std::string> asked;
};
FakeFetch fake;

void InstallFakeFetch(repo::Repo* from) {
  fake = FakeFetch{from, {}, {}};
  lake::fetchManifestFn = [](repo::Repo& r, std::string_view hash) {
    fake.asked.emplace_back(hash);
    if (!fake.from || fake.refuse.contains(std::string(hash))) return false;
    return bool(r.ImportBlob(hash, fake.from->BlobPath(hash)));
  };
}

struct Outcome {
  std::optional<CollMembers> got;
  std::optional<CollMembers> want;
  std::vector<std::string> asked;      // fetches the resolution(s) made
  std::vector<std::string> wantAsked;
};

CollMembers Want(std::vector<std::string> members, std::string latest) {
  return CollMembers{std::move(members), std::move(latest)};
}

Outcome Resolve(repo::Repo& r, const std::string& coll, bool localOnly = false) {
  auto cm = collectionMembers(r, coll, localOnly);
  EXPECT_TRUE(cm) << cm.error().Message();
  return Outcome{cm ? *cm : std::nullopt, {}, fake.asked, {}};
}

TEST(Resolution, Table) {
  struct Case {
    std::string name;
    std::function<Outcome()> run;
  };
  const std::string big(lake::kListingCap + 10, 'x');
  std::vector<Case> cases = {
      {"no version resolves to none",
       [] {
         auto s = Store::New("none");
         InstallFakeFetch(nullptr);
         return Resolve(*s.R, "ghost");
       }},
      {"fork: union of both heads, each member once, newest head latest",
       [] {
         auto a = Store::New("fa"), bn = Store::New("fb");
         InstallFakeFetch(nullptr);
         std::string m0 = FakeMember(), ma = FakeMember(), mb = FakeMember();
         std::string v1 = CommitVersion(*a.R, "c", {m0});
         Learn(*bn.R, *a.R);
         EXPECT_TRUE(bn.R->ImportBlob(v1, a.R->BlobPath(v1)));
         std::string va = CommitVersion(*a.R, "c", {m0, ma});
         std::string vb = CommitVersion(*bn.R, "c", {m0, mb});  // later: the newer head
         Learn(*a.R, *bn.R);
         InstallFakeFetch(bn.R.get());
         Outcome o = Resolve(*a.R, "c");
         o.want = Want({m0, mb, ma}, vb);
         o.wantAsked = {vb};
         (void)va;
         return o;
       }},
      {"compacted version and two deltas: older versions do not count",
       [] {
         auto s = Store::New("cmp");
         InstallFakeFetch(nullptr);
         std::string old = FakeMember(), base = FakeMember(), d1 = FakeMember(), d2 = FakeMember();
         CommitVersion(*s.R, "c", {old});
         CommitVersion(*s.R, "c", {base}, {}, true);
         CommitVersion(*s.R, "c", {base, d1});
         std::string last = CommitVersion(*s.R, "c", {base, d1, d2});
         Outcome o = Resolve(*s.R, "c");
         o.want = Want({base, d1, d2}, last);
         return o;
       }},
      {"a version without members counts and can be the latest",
       [] {
         auto s = Store::New("empty");
         InstallFakeFetch(nullptr);
         std::string m = FakeMember();
         CommitVersion(*s.R, "c", {m});
         std::string last = CommitVersion(*s.R, "c", {});
         Outcome o = Resolve(*s.R, "c");
         o.want = Want({m}, last);
         return o;
       }},
      {"localOnly leaves out members whose blob is not held",
       [] {
         auto s = Store::New("local");
         InstallFakeFetch(nullptr);
         std::string held = lake::testing::AddBlob(*s.R, "m.parquet", "member bytes");
         std::string last = CommitVersion(*s.R, "c", {FakeMember(), held});
         Outcome o = Resolve(*s.R, "c", true);
         o.want = Want({held}, last);
         return o;
       }},
      {"an unheld manifest over 1 MiB is never fetched",
       [big] {
         auto a = Store::New("biga"), bn = Store::New("bigb");
         std::string v = CommitVersion(*bn.R, "c", {FakeMember()}, {{"pad", "\"" + big + "\""}});
         Learn(*a.R, *bn.R);
         InstallFakeFetch(bn.R.get());
         Outcome o = Resolve(*a.R, "c");
         (void)v;
         return o;  // none, nothing asked
       }},
      {"a failed fetch is not tried again within 300 s",
       [] {
         auto a = Store::New("missa"), bn = Store::New("missb");
         std::string v = CommitVersion(*bn.R, "c", {FakeMember()});
         Learn(*a.R, *bn.R);
         InstallFakeFetch(bn.R.get());
         fake.refuse.insert(v);
         (void)collectionMembers(*a.R, "c", false);
         fake.refuse.clear();  // the peer could answer now; the memo keeps it from being asked
         Outcome o = Resolve(*a.R, "c");
         o.wantAsked = {v};
         return o;
       }},
      {"second pass fetches a non-head when no head can be read",
       [] {
         auto a = Store::New("pass2a"), bn = Store::New("pass2b");
         std::string m1 = FakeMember();
         std::string v1 = CommitVersion(*bn.R, "c", {m1});
         std::string v2 = CommitVersion(*bn.R, "c", {m1, FakeMember()});
         Learn(*a.R, *bn.R);
         InstallFakeFetch(bn.R.get());
         fake.refuse.insert(v2);
         Outcome o = Resolve(*a.R, "c");
         o.want = Want({m1}, v1);
         o.wantAsked = {v2, v1};
         return o;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = c.run();
    ASSERT_EQ(o.got.has_value(), o.want.has_value());
    if (o.want) {
      EXPECT_EQ(o.got->Members, o.want->Members);
      EXPECT_EQ(o.got->LatestHash, o.want->LatestHash);
    }
    EXPECT_EQ(o.asked, o.wantAsked);
  }
  lake::fetchManifestFn = lake::fetchManifestFromPeers;
}

TEST(Resolution, ManifestOfExactlyTheCapIsFetched) {
  auto a = Store::New("capa"), bn = Store::New("capb");
  // Pad the manifest to exactly the cap: measure it once, then adjust.
  auto sized = [&](size_t pad) {
    repo::TableEntry e;
    e.Name = CollectionName("c");
    e.Members = std::vector<std::string>{"m"};
    e.Extra = {{"pad", "\"" + std::string(pad, 'x') + "\""}};
    return repo::TableManifest(e).value().size();
  };
  const size_t pad = lake::kListingCap - sized(0);
  ASSERT_EQ(sized(pad), size_t(lake::kListingCap));
  std::string v = CommitVersion(*bn.R, "c", {"m"}, {{"pad", "\"" + std::string(pad, 'x') + "\""}});
  Learn(*a.R, *bn.R);
  InstallFakeFetch(bn.R.get());
  auto cm = collectionMembers(*a.R, "c", false);
  ASSERT_TRUE(cm && *cm);
  EXPECT_EQ((*cm)->Members, std::vector<std::string>{"m"});
  EXPECT_EQ(fake.asked, std::vector<std::string>{v});
  lake::fetchManifestFn = lake::fetchManifestFromPeers;
}

TEST(Collections, NamesAndManifestReaders) {
  EXPECT_EQ(CollectionName("users"), "users.collection");
  EXPECT_EQ(CollectionName("users.collection"), "users.collection");
  EXPECT_EQ(CollectionName("main.users"), "users.collection");

  auto s = Store::New("readers");
  EXPECT_FALSE(latestManifestRaw(*s.R, "c"));
  EXPECT_TRUE(collectionIndexes(*s.R, "c").empty());
  CommitVersion(*s.R, "c", {"m"}, {{"ixArr", R"(["tags", 3, "x.y"])"}, {"cluster", R"("n")"}});
  EXPECT_EQ(collectionIxArr(*s.R, "c"), (std::vector<std::string>{"tags", "x.y"}));
  EXPECT_EQ(clusterOrderExpr(*s.R, "c", "o'k"), "json_extract_string(doc, '$.o''k') NULLS LAST");
  EXPECT_FALSE(collectionSingleCompacted(*s.R, "c"));
  CommitVersion(*s.R, "c", {"base"}, {}, true);
  EXPECT_TRUE(collectionSingleCompacted(*s.R, "c"));
}

TEST(Collections, CompactRowGroup) {
  struct Case {
    int64_t rows;
    std::string want;
  } cases[] = {{0, ", ROW_GROUP_SIZE 2048"},       {1000000, ", ROW_GROUP_SIZE 2048"},
               {2098175, ", ROW_GROUP_SIZE 2048"}, {2098176, ", ROW_GROUP_SIZE 4096"},
               {3000000, ", ROW_GROUP_SIZE 4096"}, {10000000, ", ROW_GROUP_SIZE 10240"}};
  for (const auto& c : cases) EXPECT_EQ(compactRowGroupSQL(c.rows), c.want) << c.rows;
}

TEST(Pruning, SupersededVersionsAndOrphanedMembers) {
  auto s = Store::New("prune");
  auto& r = *s.R;
  std::string a = lake::testing::AddBlob(r, "a", "a"), bb = lake::testing::AddBlob(r, "b", "b"),
              x = lake::testing::AddBlob(r, "x", "x"), c = lake::testing::AddBlob(r, "c", "c");
  std::string vx = CommitVersion(r, "c", {a, x});   // older than the compaction: dies with x
  std::string vc = CommitVersion(r, "c", {a}, {}, true);
  std::string vab = CommitVersion(r, "c", {a, bb});  // covered by the head
  std::string head = CommitVersion(r, "c", {a, bb, c});
  auto n = PruneCollectionAncestors(r, "c");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);  // vx, the covered compaction version and vab
  auto live = r.ListFilesNamed(CollectionName("c")).value();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].Hash, head);
  EXPECT_TRUE(r.FileRecord(x).value().Deleted);
  EXPECT_FALSE(r.FileRecord(a).value().Deleted);
  (void)vc;
  (void)vab;
  (void)vx;
}

TEST(Pruning, KeepsAnUncoveredVersionAfterTheLastCompaction) {
  auto s = Store::New("keep");
  auto& r = *s.R;
  std::string vx = CommitVersion(r, "c", {"a", "x"});
  std::string head = CommitVersion(r, "c", {"a", "b", "c"});
  auto n = PruneCollectionAncestors(r, "c");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(r.ListFilesNamed(CollectionName("c")).value().size(), 2u);
  (void)vx;
  (void)head;
}

TEST(Collections, ReservedOwners) {
  const std::pair<const char*, const char*> cases[] = {
      {"_quorl_decisions", "decisions"}, {"_quorl_decisions.collection", "decisions"},
      {"main._kafka_offsets", "ingest"}, {"collections.policy", "policies"},
      {"_quorl_filters", "console"},     {"pipelines.cursors", "pipelines"},
      {"pipelines.cursors.x", "pipelines"}, {"pipelines.cursorsx", ""},
      {"_quorl_libraries", "console"},   {"pipelines", "pipespec"},
      {"pipelines.collection", "pipespec"}, {"users", ""},
  };
  for (const auto& [name, owner] : cases) EXPECT_EQ(ReservedOwner(name), owner) << name;
}

}  // namespace
}  // namespace quorl::docstore
