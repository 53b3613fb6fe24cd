#include <gtest/gtest.h>

#include "engine/docstore/fold_test_util.h"
#include "engine/lake/catalog.h"
#include "engine/lake/tables.h"
#include "engine/peersync/peersync.h"

namespace quorl::docstore {
namespace {

using namespace testing;
using lake::testing::Know;
using lake::testing::SeedingNode;

// Two stores on one base, both writing: A (a plain store) and B (a node
// that seeds its blobs over the secure wire on 127.0.0.1). A has pulled
// B's ops, so it sees two heads, and holds neither B's manifest nor its
// member.
struct Fork {
  SeedingNode b{"healb"};
  Store aStore = Store::New("heala");
  repo::Repo& A() { return *aStore.R; }
  repo::Repo& B() { return b.R(); }

  Fork() {
    Append(A(), "c", {Row("x", R"({"v":0})", 10)});
    CopyAll(A(), B());
    Append(A(), "c", {Row("a", R"({"v":1})", 20)});
    Append(B(), "c", {Row("b", R"({"v":2})", 30)});
    Know(A(), b.ID(), b.Port(), "b");
    Pull();
  }
  // A pulls B's ops over the wire.
  void Pull() {
    auto [res, err] = peersync::Converge(aStore.R, "127.0.0.1", b.Port());
    EXPECT_FALSE(err) << err.Message();
  }
  // `to` learns every op and holds every blob of `from`.
  static void CopyAll(repo::Repo& from, repo::Repo& to) {
    Learn(to, from);
    auto files = from.ListFilesAny();
    ASSERT_TRUE(files);
    for (const auto& f : *files)
      if (from.HasBlobLocal(f.Hash) && !to.HasBlobLocal(f.Hash)) {
        ASSERT_TRUE(to.ImportBlob(f.Hash, from.BlobPath(f.Hash)));
      }
  }
  std::vector<std::string> Heads() {
    auto h = liveHeadHashes(A(), CollectionName("c"));
    EXPECT_TRUE(h);
    return h ? *h : std::vector<std::string>{};
  }
  // B stops listening: connections to it are refused.
  void Offline() {
    b.node.srv.Close();
    b.node.serving.Join();
  }
  void Online() {
    ASSERT_TRUE(b.node.srv.Listen());
    b.node.serving = b::Task([this] { (void)b.node.srv.Serve(); });
  }
  void FetchMembers() { (void)lake::FetchMissingMembers(A(), CollectionName("c")); }
};

TEST(ForkHeal, TwoWritersHealToOneHeadWithEveryDocument) {
  Fork f;
  ASSERT_EQ(f.Heads().size(), 2u);
  auto healed = mergeCollectionHeads(f.A(), "c");
  ASSERT_TRUE(healed) << healed.error().Message();
  EXPECT_EQ(*healed, 1);
  EXPECT_EQ(f.Heads().size(), 1u);
  f.FetchMembers();
  EXPECT_EQ(Ids(Docs(f.A(), "c")), (std::vector<std::string>{"a", "b", "x"}));
  // Healed already: nothing more to do.
  auto again = mergeCollectionHeads(f.A(), "c");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

TEST(ForkHeal, AnOfflineAuthorsHeadStaysUntilItCanBeRead) {
  Fork f;
  const auto before = f.Heads();
  ASSERT_EQ(before.size(), 2u);
  f.Offline();
  auto postponed = mergeCollectionHeads(f.A(), "c");
  ASSERT_FALSE(postponed);
  EXPECT_TRUE(b::Is(postponed.error(), ErrHealPostponed)) << postponed.error().Message();
  EXPECT_EQ(f.Heads(), before);  // nothing tombstoned
  // The maintenance pass does nothing either.
  auto pass = CompactCollectionPrune(f.A(), "c");
  ASSERT_FALSE(pass);
  EXPECT_TRUE(b::Is(pass.error(), ErrHealPostponed));
  EXPECT_EQ(f.Heads(), before);

  f.Online();
  auto done = CompactCollectionPrune(f.A(), "c");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(f.Heads().size(), 1u);
  EXPECT_EQ(Ids(Docs(f.A(), "c")), (std::vector<std::string>{"a", "b", "x"}));
}

TEST(Maintenance, OneHeadFoldedAndOnlyWhatItSupersedesTombstoned) {
  Fork f;
  auto pass = CompactCollectionPrune(f.A(), "c");
  ASSERT_TRUE(pass) << pass.error().Message();
  EXPECT_EQ(pass->Folded, 3);  // the three members, after the heal
  EXPECT_EQ(pass->Pruned, 3);
  auto live = f.A().ListFilesNamed(CollectionName("c"));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 1u);  // only the head's version
  const auto ms = MembersOf(f.A(), "c");
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(Ids(Docs(f.A(), "c")), (std::vector<std::string>{"a", "b", "x"}));
}

// B writes again while A's pass runs: its version arrives between A's fold
// and A's tombstones. Reachable, it is healed in; unreachable, the pass
// stops and tombstones nothing.
TEST(Maintenance, AHeadArrivingDuringThePassIsNeverDropped) {
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "reachable" : "offline");
    Fork f;
    ASSERT_TRUE(mergeCollectionHeads(f.A(), "c"));
    Append(f.B(), "c", {Row("late", R"({"v":3})", 40)});
    bool arrived = false;
    CommitSeam seam([&](repo::Repo& r, const std::vector<repo::TableEntry>& es) {
      auto res = r.CommitTables(es);
      if (!arrived && es.size() == 1 && es[0].Compacted) {
        arrived = true;
        f.Pull();
        if (!reachable) f.Offline();
      }
      return res;
    });
    auto pass = CompactCollectionPrune(f.A(), "c");
    ASSERT_TRUE(arrived);
    if (reachable) {
      ASSERT_TRUE(pass) << pass.error().Message();
      EXPECT_EQ(f.Heads().size(), 1u);
      f.FetchMembers();
    } else {
      ASSERT_FALSE(pass);
      EXPECT_TRUE(b::Is(pass.error(), ErrHealPostponed)) << pass.error().Message();
      EXPECT_EQ(f.Heads().size(), 2u);
      f.Online();
      auto later = CompactCollectionPrune(f.A(), "c");
      ASSERT_TRUE(later) << later.error().Message();
      EXPECT_EQ(f.Heads().size(), 1u);
    }
    EXPECT_EQ(Ids(Docs(f.A(), "c")), (std::vector<std::string>{"a", "b", "late", "x"}));
  }
}

TEST(Maintenance, TrailPruningAndHeldMembers) {
  auto s = Store::New("trail");
  auto& r = *s.R;
  for (int i = 0; i < 5; ++i) Append(r, "c", {Row("d" + std::to_string(i), "{}", 10 + i)});
  auto n = pruneTableHistory(r, CollectionName("c"), 2);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(r.ListFilesNamed(CollectionName("c"))->size(), 3u);
  auto missing = pruneTableHistory(r, CollectionName("none"), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no head manifest for \"none.collection\"");

  const HeldCount none = MembersHeld(r, "nothing");
  EXPECT_EQ(none.Total, 0);
  auto held = MembersHeld(r, CollectionName("c"));
  EXPECT_EQ(held.Total, 5);
  EXPECT_EQ(held.Held, 5);
}

}  // namespace
}  // namespace quorl::docstore

namespace quorl::docstore {
namespace {

using namespace testing;

// B wrote on the shared base before A compacted (by the clock) without A
// seeing it: B's version is older than A's compaction but no ancestor of
// it, so pruning keeps it and the member only it lists.
TEST(Pruning, AConcurrentBranchOlderThanACompactionStays) {
  auto a = Store::New("pra"), bs = Store::New("prb");
  const std::string v0 = CommitVersion(*a.R, "c", {"m0"});
  Learn(*bs.R, *a.R);
  ASSERT_TRUE(bs.R->ImportBlob(v0, a.R->BlobPath(v0)));
  const std::string vb = CommitVersion(*bs.R, "c", {"m0", "mb"});
  const std::string vc = CommitVersion(*a.R, "c", {"m1"}, {}, true);
  const std::string head = CommitVersion(*a.R, "c", {"m1", "m2"});
  Learn(*a.R, *bs.R);
  ASSERT_TRUE(a.R->ImportBlob(vb, bs.R->BlobPath(vb)));
  auto n = PruneCollectionAncestors(*a.R, "c");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);  // v0 (before the compaction) and vc (covered by the head)
  std::set<std::string> live;
  const auto files = a.R->ListFilesNamed(CollectionName("c")).value();
  for (const auto& f : files) live.insert(f.Hash);
  EXPECT_EQ(live, (std::set<std::string>{vb, head}));
  (void)vc;
}

}  // namespace
}  // namespace quorl::docstore

namespace quorl::docstore {
namespace {

using namespace testing;
using lake::testing::Know;
using lake::testing::SeedingNode;
using nlohmann::json;

// Two nodes that each put 1,000 documents into one collection and then sync
// both ways: each sees its own version and the other's as two heads, and
// after fetching the collection's members a count, a find and a delete see
// all 2,000 documents on either node.
TEST(TwoNodes, BothNodesSeeEveryDocumentAfterASync) {
  SeedingNode a{"twoa"}, b{"twob"};
  auto put = [](repo::Repo& r, const std::string& prefix) {
    std::vector<json> docs;
    for (int i = 0; i < 1000; ++i) docs.push_back(json{{"_id", prefix + std::to_string(i)}, {"n", i}});
    auto res = DocPut(r, "c", std::move(docs));
    ASSERT_TRUE(res) << res.error().Message();
  };
  put(a.R(), "a");
  put(b.R(), "b");
  Know(a.R(), b.ID(), b.Port(), "b");
  Know(b.R(), a.ID(), a.Port(), "a");
  for (const auto& [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto [res, err] = peersync::Converge(to->node.st.R, "127.0.0.1", from->Port());
    ASSERT_FALSE(err) << err.Message();
  }
  for (SeedingNode* n : {&a, &b}) {
    SCOPED_TRACE(n->R().Config.NodeName);
    repo::Repo& r = n->R();
    // Before the fetch the other node's documents are not here: a count
    // says so instead of answering with this node's 1,000.
    auto before = DocCount(r, "c", json::object());
    ASSERT_FALSE(before) << *before;
    EXPECT_TRUE(before.error().Message().starts_with("collection needs every member local — fetch 1 missing"))
        << before.error().Message();
    EXPECT_EQ(lake::MembersOf(r, CollectionName("c")).size(), 2u) << "the members of both heads";
    auto fetched = lake::FetchMissingMembers(r, CollectionName("c"));
    EXPECT_FALSE(fetched.Err) << fetched.Err.Message();
    auto count = DocCount(r, "c", json::object());
    ASSERT_TRUE(count) << count.error().Message();
    EXPECT_EQ(*count, 2000);
    auto found = DocFind(r, "c", json{{"n", 7}}, 0);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->size(), 2u);
    // SQL over the collection reads the members of both heads, as the
    // document reads do.
    auto sql = lake::SqlRun(r, "SELECT count(DISTINCT _id) AS n FROM c", true);
    ASSERT_TRUE(sql) << sql.error().Message();
    EXPECT_EQ(json::parse(*sql), json::parse(R"([{"n":2000}])")) << *sql;
  }
}


// When the other node's version of the collection cannot be fetched at all
// (that node refuses to serve it, or has stopped), a read over what this
// node holds would answer without that node's documents and without a word.
// It says instead which version it could not read, in the words of a
// missing member, and answers whole once the version is here.
TEST(TwoNodes, AHeadManifestNoPeerHandsOverIsNamed) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "the other node is stopped" : "the other node refuses to serve");
    SeedingNode a{"unreada"}, b{"unreadb"};
    for (auto [r, prefix] : {std::pair{&a.R(), "a"}, std::pair{&b.R(), "b"}}) {
      std::vector<json> docs;
      for (int i = 0; i < 10; ++i) docs.push_back(json{{"_id", prefix + std::to_string(i)}, {"n", i}});
      ASSERT_TRUE(DocPut(*r, "c", std::move(docs)));
    }
    Know(a.R(), b.ID(), b.Port(), "b");
    auto [res, err] = peersync::Converge(a.node.st.R, "127.0.0.1", b.Port());
    ASSERT_FALSE(err) << err.Message();
    if (stopped) {
      b.node.srv.Close();
      b.node.serving.Join();
    } else {
      b.seeding = false;
    }
    auto head = b.R().ResolveRef(CollectionName("c"));
    ASSERT_TRUE(head);
    ASSERT_FALSE(a.R().HasBlob(*head));
    const std::string want = "collection needs every member local — fetch 1 missing (manifest " + head->substr(0, 10);

    auto count = DocCount(a.R(), "c", json::object());
    ASSERT_FALSE(count) << "counted " << *count << " of this node's alone";
    EXPECT_TRUE(count.error().Message().starts_with(want)) << count.error().Message();
    auto found = DocFind(a.R(), "c", json{{"n", 7}}, 0);
    ASSERT_FALSE(found) << found->size();
    EXPECT_TRUE(found.error().Message().starts_with(want)) << found.error().Message();
    // A delete that cannot see the other node's documents deletes nothing.
    auto deleted = DocDelete(a.R(), "c", json{{"n", 7}});
    ASSERT_FALSE(deleted) << *deleted;
    // Nor does SQL answer over this node's head alone: the collection is
    // left out as one with an unheld member is, and said to be listed, not
    // to be missing.
    auto sql = lake::SqlRun(a.R(), "SELECT count(*) AS n FROM c", true);
    ASSERT_FALSE(sql) << *sql;
    EXPECT_TRUE(sql.error().Message().starts_with("\"c\" is listed here but")) << sql.error().Message();
    if (stopped) continue;

    b.seeding = true;
    lake::clearManifestMiss(*head);
    auto fetched = lake::FetchMissingMembers(a.R(), CollectionName("c"));
    EXPECT_FALSE(fetched.Err) << fetched.Err.Message();
    auto whole = DocCount(a.R(), "c", json::object());
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_EQ(*whole, 20);
    auto rows = lake::SqlRun(a.R(), "SELECT count(*) AS n FROM c", true);
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(json::parse(*rows), json::parse(R"([{"n":20}])")) << *rows;
  }
}

}  // namespace
}  // namespace quorl::docstore
