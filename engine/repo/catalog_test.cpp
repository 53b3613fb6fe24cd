// Catalogue reads: references, lists, heads, the listing index and
// qualified names, over catalogues written through the op log.
#include <gtest/gtest.h>

#include "engine/json/json.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"

namespace quorl::repo {
namespace {

namespace b = quorl::base;
using namespace testing;

std::shared_ptr<Repo> newStore() { return Repo::Init(TempDir(), "lib", "node").value(); }

// A 64-digit hash: `head` followed by zeros.
std::string hashOf(const std::string& head) { return head + std::string(64 - head.size(), '0'); }

// Length 1 and mime "m" are fixed, and the list test checks for them. A failed ASSERT leaves only
// this helper, not the test that called it.
void addFile(Repo& r, const std::string& hash, const std::string& name) {
  ASSERT_TRUE(r.AppendOp("file_add", json::Value{{"hash", hash}, {"name", name}, {"length", 1}, {"mime", "m"}}));
}
// The direction matters: `from` is the newer file and `to` the one it replaces, just as
// addRecorded writes it.
void link(Repo& r, const std::string& newer, const std::string& older) {
  ASSERT_TRUE(r.AppendOp("rel_add", json::Value{{"from", newer}, {"to", older}, {"rel", "prev-version"}}));
}

// Keeps the order of the list, so one comparison checks both which files are listed and how they
// are sorted.
std::vector<std::string> hashes(const std::vector<FileRec>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.Hash);
  return out;
}

TEST(Catalog, ResolveRefByHashPrefixAndName) {
  auto r = newStore();
  // a1 and a2 share their first six digits and differ at the eighth, which makes "abcdef"
  // ambiguous and "abcdef01" unique.
  const std::string a1 = hashOf("abcdef01"), a2 = hashOf("abcdef02"), gone = hashOf("c0ffee");
  addFile(*r, a1, "alpha");
  addFile(*r, a2, "beta");
  addFile(*r, gone, "gamma");
  ASSERT_TRUE(r->TombstoneFiles({gone}));
  // No hash here starts with its own file's name, so a match on one of these names can only come
  // from the name lookup.
  const std::string named5 = hashOf("5"), namedUpper = hashOf("6"), namedHex = hashOf("7"), namedPlain = hashOf("8");
  addFile(*r, named5, "abc12");
  addFile(*r, namedUpper, "ABCDEF12");
  addFile(*r, namedHex, "fedcba");
  addFile(*r, namedPlain, hashOf("9"));  // a name that looks like a hash

  // An empty `err` marks a case that must succeed with `want`; otherwise the message must match
  // exactly, quoting and escapes included.
  struct Case {
    std::string ref, want, err;
  };
  const Case cases[] = {
      {a1, a1, ""},
      {gone, gone, ""},                                   // tombstones resolve by full hash
      {hashOf("9"), "", "no file with hash " + hashOf("9")},  // no name lookup after a full hash
      {"abcdef01", a1, ""},
      {"abcdef", "", "ambiguous hash prefix abcdef"},
      {"c0ffee", gone, ""},
      {"abc12", named5, ""},     // five characters: a name
      {"ABCDEF12", namedUpper, ""},  // upper case: a name
      {"fedcba", namedHex, ""},  // a prefix of nothing falls back to the name
      {"gamma", "", "no file matching \"gamma\""},  // only a tombstone by that name
      {"say \"hi\"\n", "", R"(no file matching "say \"hi\"\n")"},
      {"", "", R"(no file matching "")"},
  };
  for (const auto& c : cases) {
    // Adds the reference to a failure's output, since all cases share the same assertions.
    SCOPED_TRACE(c.ref);
    auto got = r->ResolveRef(c.ref);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(Catalog, NamesResolveToTheNewestHead) {
  auto r = newStore();
  const std::string old = hashOf("01"), mid = hashOf("02"), side = hashOf("03");
  addFile(*r, old, "doc");
  addFile(*r, mid, "doc");
  // From here `old` is superseded and `mid` is the only head named "doc".
  link(*r, mid, old);
  EXPECT_EQ(r->ResolveRef("doc").value(), mid);
  // An older, unlinked version written before: the newest head still wins.
  addFile(*r, side, "doc");
  // Nothing links to `side`, so "doc" now has two heads, `mid` and `side`, and the one added last
  // is chosen.
  EXPECT_EQ(r->ResolveRef("doc").value(), side);
  // Only `old` stays live, yet the relation from `mid` still marks it as superseded. The answer
  // has to come from ResolveRef's last query, which ignores relations.
  ASSERT_TRUE(r->TombstoneFiles({side, mid}));
  EXPECT_EQ(r->ResolveRef("doc").value(), old);  // no head is live: the newest live version
}

TEST(Catalog, ListsOrderByNameThenNewestAndHideSuperseded) {
  auto r = newStore();
  // The files are added out of name order below, so a sorted result must come from the query and
  // not from insertion order.
  const std::string b1 = hashOf("b1"), b2 = hashOf("b2"), a1 = hashOf("a1"), c1 = hashOf("c1"), dead = hashOf("dd");
  addFile(*r, b1, "b");
  addFile(*r, a1, "a");
  addFile(*r, b2, "b");
  link(*r, b2, b1);
  addFile(*r, c1, "c.collection");
  addFile(*r, dead, "a");
  ASSERT_TRUE(r->TombstoneFiles({dead}));

  // b1 is missing because b2 supersedes it, and `dead` because it is tombstoned.
  EXPECT_EQ(hashes(r->ListFiles(false).value()), (std::vector<std::string>{a1, b2, c1}));
  EXPECT_EQ(hashes(r->ListFiles(true).value()), (std::vector<std::string>{a1, b2, b1, c1}));
  // `dead` is named "a" but comes last, because the deleted flag is sorted before the name.
  EXPECT_EQ(hashes(r->ListFilesAny().value()), (std::vector<std::string>{a1, b2, b1, c1, dead}));
  EXPECT_EQ(hashes(r->ListFilesNamed("b").value()), (std::vector<std::string>{b2, b1}));
  EXPECT_TRUE(r->ListFilesNamed("none").value().empty());

  auto heads = r->ListFiles(false).value();
  EXPECT_EQ(heads[0].Name, "a");
  EXPECT_EQ(heads[0].Mime, "m");
  EXPECT_EQ(heads[0].Length, 1);
  EXPECT_GT(heads[0].Ts, 0);
  const auto any = r->ListFilesAny().value();
  // This holds even for the tombstoned file, because ListFilesAny does not select the flag.
  for (const auto& f : any) EXPECT_FALSE(f.Deleted);

  // A removed link makes the old version a head again.
  ASSERT_TRUE(r->AppendOp("rel_rm", json::Value{{"from", b2}, {"to", b1}, {"rel", "prev-version"}}));
  // With the relation gone both versions of "b" are heads, so the short list equals the full one
  // above.
  EXPECT_EQ(hashes(r->ListFiles(false).value()), (std::vector<std::string>{a1, b2, b1, c1}));
}

TEST(Catalog, CollectionNamesListEachLiveCollectionOnce) {
  auto r = newStore();
  addFile(*r, hashOf("01"), "orders.collection");
  addFile(*r, hashOf("02"), "orders.collection");
  addFile(*r, hashOf("03"), "sales.users.collection");
  addFile(*r, hashOf("04"), "SHOUT.COLLECTION");
  addFile(*r, hashOf("05"), "gone.collection");
  addFile(*r, hashOf("06"), "orders.table");
  ASSERT_TRUE(r->TombstoneFiles({hashOf("05")}));
  // The two "orders" files give one entry, and the database prefix of "sales.users" stays.
  // "SHOUT.COLLECTION" matches the case-blind LIKE but not the exact suffix test, so it is kept
  // whole; capitals sort before small letters.
  EXPECT_EQ(r->CollectionNames().value(), (std::vector<std::string>{"SHOUT.COLLECTION", "orders", "sales.users"}));
}

TEST(Catalog, TagsMetaAndHeadsReadLiveRowsOnly) {
  auto r = newStore();
  const std::string h = hashOf("aa"), newer = hashOf("bb");
  addFile(*r, h, "f");
  // Added out of order so that the sorted result below shows the query's ORDER BY at work; "m" is
  // removed again by the next op.
  for (const char* t : {"z", "a", "m"}) ASSERT_TRUE(r->AppendOp("tag_add", json::Value{{"hash", h}, {"tag", t}}));
  ASSERT_TRUE(r->AppendOp("tag_rm", json::Value{{"hash", h}, {"tag", "m"}}));
  ASSERT_TRUE(r->AppendOp("meta_set", json::Value{{"hash", h}, {"key", "k"}, {"value", "v"}}));
  // A number is stored as well as strings; it reads back as the text "5".
  ASSERT_TRUE(r->AppendOp("meta_set", json::Value{{"hash", h}, {"key", "n"}, {"value", 5}}));
  ASSERT_TRUE(r->AppendOp("meta_set", json::Value{{"hash", h}, {"key", "x"}, {"value", "y"}}));
  ASSERT_TRUE(r->AppendOp("meta_del", json::Value{{"hash", h}, {"key", "x"}}));
  EXPECT_EQ(r->GetTags(h), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(r->GetMeta(h), (std::map<std::string, std::string>{{"k", "v"}, {"n", "5"}}));
  // `newer` has not been added yet, so these two reads cover a hash without any rows.
  EXPECT_TRUE(r->GetTags(newer).empty());
  EXPECT_TRUE(r->GetMeta(newer).empty());

  EXPECT_TRUE(r->IsHead(h));
  addFile(*r, newer, "f");
  link(*r, newer, h);
  // One link changes the answer for its target only; the file it starts from remains a head.
  EXPECT_FALSE(r->IsHead(h));
  EXPECT_TRUE(r->IsHead(newer));
  EXPECT_TRUE(r->IsHead("not even a hash"));
}

TEST(Catalog, ListingAnswersEveryFileFromOnePass) {
  auto r = newStore();
  // `bare` is never added to the catalogue and stands for a hash the index has no entry for.
  const std::string h = hashOf("aa"), newer = hashOf("bb"), bare = hashOf("cc");
  addFile(*r, h, "f");
  addFile(*r, newer, "f");
  link(*r, newer, h);
  ASSERT_TRUE(r->AppendOp("tag_add", json::Value{{"hash", h}, {"tag", "t"}}));
  ASSERT_TRUE(r->AppendOp("meta_set", json::Value{{"hash", h}, {"key", "k"}, {"value", "v"}}));
  // Only n1 gets a known_peers row. n2 holds the file without one, which tests that such a holder
  // is still listed.
  ASSERT_TRUE(r->DB->Exec("INSERT INTO known_peers (node_id, host, port, name, last_seen) VALUES ('n1', 'h1', 7, 'one', 99)"));
  // The third row names this node itself and has the newest ts, so it would come first if Listing
  // did not filter it out.
  ASSERT_TRUE(r->DB->Exec("INSERT INTO peer_blobs (node_id, hash, ts) VALUES ('n1', ?, 10), ('n2', ?, 20), (?, ?, 30)",
                          {h, h, r->Config.NodeID, h}));
  // Indexes 0 and 4 are two rows, so the expected count is 2 and not a figure derived from the
  // highest index.
  ASSERT_TRUE(r->DB->Exec("INSERT INTO partial_pieces (hash, idx) VALUES (?, 0), (?, 4)", {newer, newer}));

  auto ix = r->Listing().value();
  EXPECT_EQ(ix.Tags(h), std::vector<std::string>{"t"});
  EXPECT_EQ(ix.Meta(h), (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_TRUE(ix.Meta(bare).empty());
  EXPECT_FALSE(ix.IsHead(h));
  EXPECT_TRUE(ix.IsHead(newer));
  EXPECT_TRUE(ix.IsHead(bare));
  EXPECT_EQ(ix.PartialPieces(newer), 2);
  EXPECT_EQ(ix.PartialPieces(bare), 0);

  // Newest holding first; this node is never its own holder; an unknown
  // node has no name, address or last-seen time.
  auto holders = ix.Holders(h);
  ASSERT_EQ(holders.size(), 2u);
  EXPECT_EQ(holders[0].NodeID, "n2");
  EXPECT_EQ(holders[0].Ts, 20);
  EXPECT_EQ(holders[0].Host, "");
  EXPECT_EQ(holders[0].Port, 0);
  EXPECT_EQ(holders[1].NodeID, "n1");
  EXPECT_EQ(holders[1].Name, "one");
  EXPECT_EQ(holders[1].Host, "h1");
  EXPECT_EQ(holders[1].Port, 7);
  EXPECT_EQ(holders[1].Ts, 10);
  EXPECT_EQ(holders[1].LastSeen, 99);
  EXPECT_TRUE(ix.Holders(bare).empty());

  // A default-made index answers like an empty catalogue: no tags, no meta, and each hash a head.
  ListingIndex none;  // what a caller whose Listing failed holds
  EXPECT_TRUE(none.Tags(h).empty());
  EXPECT_TRUE(none.Meta(h).empty());
  EXPECT_TRUE(none.IsHead(h));
}

TEST(Catalog, QualifiedNames) {
  // `rest` and `suffix` are what SplitSuffix gives, `db` and `name` what SplitName gives, and
  // `normal` the result of NormalizeName.
  struct Case {
    std::string in, rest, suffix, db, name, normal;
  };
  // The last case is nothing but a suffix: the rest is empty, so is the name, the database falls
  // back to "main", and normalizing gives ".table" again.
  const Case cases[] = {
      {"orders", "orders", "", "main", "orders", "orders"},
      {"sales.orders.table", "sales.orders", ".table", "sales", "orders", "sales.orders.table"},
      {"main.orders.table", "main.orders", ".table", "main", "orders", "orders.table"},
      {"a.b.c", "a.b.c", "", "a", "b.c", "a.b.c"},
      {"x.y.collection", "x.y", ".collection", "x", "y", "x.y.collection"},
      {"main.notes", "main.notes", "", "main", "notes", "notes"},
      {".table", "", ".table", "main", "", ".table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SplitSuffix(c.in), std::make_pair(c.rest, c.suffix));
    EXPECT_EQ(SplitName(c.in), std::make_pair(c.db, c.name));
    EXPECT_EQ(DatabaseOf(c.in), c.db);
    EXPECT_EQ(NormalizeName(c.in), c.normal);
  }
  // An empty database name is treated like "main", so neither adds a prefix.
  EXPECT_EQ(JoinName("", "t"), "t");
  EXPECT_EQ(JoinName("main", "t"), "t");
  EXPECT_EQ(JoinName("db", "t"), "db.t");
}

}  // namespace
}  // namespace quorl::repo
