/*
 * Exercises the read side of the document store: finds, counts, gets, samples and listings, with
 * the SQL they sort by and the parsing of the rows DuckDB prints. Small helpers turn JSON bodies
 * into row batches, write them as members and commit them, so one set of documents can be stored
 * in three layouts and asked the same questions. Deletes and refusals are checked through the
 * collection's head, which must not move when nothing is written. Tests that touch the hot cache,
 * child processes or environment variables depend on the order of their steps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>

#include "engine/base/proc_test_util.h"
#include "engine/docstore/docs_test_util.h"
#include "engine/json/json.h"

namespace quorl::docstore {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// The id goes into the parsed body before docText writes it out, so the row's key and the _id
// inside its document cannot disagree. A body that docText refuses ends in value() rather than in
// a row with empty text.
DeltaRow V(const std::string& id, int64_t ts, const std::string& body) {
  json d = json::parse(body);
  d["_id"] = id;
  return DeltaRow{id, ts, false, docText(d).value(), "", ""};
}
// A tombstone's document holds its _id and nothing else. The id is joined into the JSON as it
// stands, so it must not contain quotes or backslashes.
DeltaRow Tomb(const std::string& id, int64_t ts) { return DeltaRow{id, ts, true, R"({"_id":")" + id + R"("})", "", ""}; }

// Three writes: versions, an update and a delete; the survivors are
// a{n:0}, b{n:5}, c{n:3}, e{n:10}.
std::vector<std::vector<DeltaRow>> Writes() {
  // The highest timestamp decides per id. For a, n:1 at 1000 loses to n:0 at 3000; b moves from
  // n:2 to n:5 at 2000; d has its tombstone at 2000 and no later write, so it is gone; c and e
  // were written once.
  return {
      {V("a", 1000, R"({"n":1,"a b":1,"t":"x"})"), V("b", 1000, R"({"n":2,"a b":9,"t":"y"})"),
       V("c", 1000, R"({"n":3,"a b":3,"t":"x"})"), V("d", 1000, R"({"n":4,"a b":4,"t":"z"})")},
      {V("b", 2000, R"({"n":5,"a b":2,"t":"x"})"), Tomb("d", 2000)},
      {V("e", 3000, R"({"n":10,"a b":7,"t":"y"})"), V("a", 3000, R"({"n":0,"a b":6,"t":"y"})")},
  };
}

// The blank in "a b" is deliberate: a field name that is no plain SQL identifier has to work as an
// index too. Shape and Commit both take this list, so the three layouts carry the same indexes.
const std::vector<std::string> kIndexes = {"n", "a b"};

// Commits one table entry and returns its hash, or an empty string once the failure has been
// recorded. EXPECT is used because a function that returns a value cannot hold gtest's ASSERT
// macros.
std::string Commit(repo::Repo& r, const std::string& coll, std::vector<std::string> members,
                   std::map<std::string, std::string> extra, bool compacted) {
  NextMillis();
  repo::TableEntry e;
  e.Name = CollectionName(coll);
  e.Members = std::move(members);
  e.Indexes = kIndexes;
  e.Extra = std::move(extra);
  e.Compacted = compacted;
  auto res = r.CommitTables({e});
  EXPECT_TRUE(res) << res.error().Message();
  return res ? (*res)[0].Hash : "";
}

// Returns the name under which the rows were added. The layouts pass it on to Commit, which makes
// it part of the collection's member list.
std::string Member(repo::Repo& r, const std::string& coll, std::vector<DeltaRow> rows) {
  auto w = writeDeltaMember(r, coll, rows);
  EXPECT_TRUE(w) << w.error().Message();
  return w ? w->Added : "";
}

// The same documents laid out three ways.
void Plain(repo::Repo& r, const std::string& coll) {
  Shape(r, coll, {}, kIndexes);
  for (auto& w : Writes()) ASSERT_TRUE(appendDelta(r, coll, w));
}
// Holds the survivors only: one row per id, with the timestamp of the write that won, and no
// tombstone for d. The closing assertion makes sure the store recognises this as the single
// compacted layout; otherwise the queries could pass without having used it.
void SingleCompacted(repo::Repo& r, const std::string& coll) {
  Shape(r, coll, {}, kIndexes);
  std::string m = Member(r, coll, {V("a", 3000, R"({"n":0,"a b":6,"t":"y"})"), V("b", 2000, R"({"n":5,"a b":2,"t":"x"})"),
                                   V("c", 1000, R"({"n":3,"a b":3,"t":"x"})"), V("e", 3000, R"({"n":10,"a b":7,"t":"y"})")});
  Commit(r, coll, {m}, {}, true);
  ASSERT_TRUE(collectionSingleCompacted(r, coll));
}
// Each batch becomes a member of its own, listed oldest first, and the entry names the first one
// as the base. As above, the last assertion confirms that the intended layout was reached.
void DeltaAware(repo::Repo& r, const std::string& coll) {
  Shape(r, coll, {}, kIndexes);
  auto w = Writes();
  std::string base = Member(r, coll, w[0]), d1 = Member(r, coll, w[1]), d2 = Member(r, coll, w[2]);
  // Extra values are JSON text, so the base's name is wrapped in quotes to make it a JSON string.
  Commit(r, coll, {base, d1, d2}, {{"base", "\"" + base + "\""}}, false);
  ASSERT_TRUE(deltaAware(r, coll, {base, d1, d2}));
}

// Keeps the order of the documents, which the sort and distance checks rely on.
std::vector<std::string> IDs(const std::vector<std::string>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(json::parse(d)["_id"]);
  return out;
}

// The failure kind a refused read names, beside the pattern it stands for,
// over the messages DuckDB writes and random texts of the pieces that
// matter (capitals, single and double spaces, colons).
TEST(Reads, FailureKindIsTheFirstCapitalisedPhraseBeforeErrorColon) {
  struct Case {
    const char* text;
    const char* kind;
  } cases[] = {
      {"Binder Error: Referenced column \"x\" not found", "Binder Error"},
      {"run: exit 1: Invalid Input Error: bad", "Invalid Input Error"},
      {"prefixConversion Error: glued to lower case", "Conversion Error"},
      {"Error: no word before it", ""},
      {"lower Error: not capitalised", ""},
      {"Two  Error: two spaces", ""},
      {"TypeError: no space", ""},
      {"Parser Error without colon, then Catalog Error: later", "Catalog Error"},
      {"", ""},
  };
  // The match need not start at a word boundary: "prefixConversion Error:" gives "Conversion
  // Error", from the first capital that leads to the colon. A phrase without its colon is passed
  // over, as the Parser Error case shows.
  for (const auto& c : cases) EXPECT_EQ(DuckFailureKind(c.text), c.kind) << c.text;

  // This pattern is the reference for the random round. Its group leaves the colon out, and
  // exactly one space may stand between words, which is why the pieces include a double space.
  const std::regex pattern(R"(([A-Z][A-Za-z]*(?: [A-Z][A-Za-z]*)* Error):)");
  const char* pieces[] = {"A", "b", "Bc", " ", "  ", ":", " Error", "Error", " Error:", "x1", "Q"};
  const uint32_t seed = 130;
  // A fixed seed, with plain remainders instead of a library distribution, gives the same texts on
  // every run, so a failing text can be produced again.
  std::mt19937 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Joins zero to eight pieces, so the empty text is among those tried.
    for (int n = int(rng() % 9); n > 0; --n) text += pieces[rng() % std::size(pieces)];
    std::smatch m;
    const std::string want = std::regex_search(text, m, pattern) ? m[1].str() : "";
    ASSERT_EQ(DuckFailureKind(text), want) << "text \"" << text << "\" (seed " << seed << ")";
  }
}

TEST(Reads, SameDocumentsOverEveryLayout) {
  struct Query {
    std::string name, filter;
    FindOpts opts;
    std::vector<std::string> want;  // ids in result order (sorted when no sort is asked)
  };
  // A null filter and {} both select everything, and a limit of 0 means no limit. Sorting n
  // descending gives e(10), b(5), c(3), a(0); skipping one and taking two leaves b, c. For t
  // descending then n ascending, the y documents a(0), e(10) come before the x documents c(3),
  // b(5).
  const std::vector<Query> queries = {
      {"everything", "null", {}, {"a", "b", "c", "e"}},
      {"indexed number", R"({"n":{"$gte":3}})", {}, {"b", "c", "e"}},
      {"indexed field with a blank", R"({"a b":{"$lt":5}})", {}, {"b", "c"}},
      {"text equality", R"({"t":"x"})", {}, {"b", "c"}},
      {"ids, one deleted", R"({"_id":{"$in":["a","d"]}})", {}, {"a"}},
      {"sort descending, skip, limit", "{}", {{{"n", true}}, 1, 2}, {"b", "c"}},
      {"sort by the blank field", "{}", {{{"a b", false}}, 0, 0}, {"b", "c", "a", "e"}},
      {"skip without limit", "{}", {{{"n", false}}, 3, 0}, {"e"}},
      {"sort by text then number", "{}", {{{"t", true}, {"n", false}}, 0, 0}, {"a", "e", "c", "b"}},
  };
  struct Layout {
    std::string name;
    void (*build)(repo::Repo&, const std::string&);
  };
  const std::vector<Layout> layouts = {{"plain", Plain}, {"single compacted", SingleCompacted}, {"delta-aware", DeltaAware}};
  auto s = Store::New("layouts");
  for (const auto& l : layouts) {
    // The element's distance from the start of the vector is its index, giving l0, l1 and l2. This
    // works only while the loop variable is a reference into the vector, not a copy.
    const std::string coll = "l" + std::to_string(&l - &layouts[0]);
    l.build(*s.R, coll);
    for (const auto& q : queries) {
      const json filter = json::parse(q.filter);
      auto docs = DocFindOpts(*s.R, coll, filter, q.opts);
      ASSERT_TRUE(docs) << l.name << " / " << q.name << ": " << docs.error().Message();
      auto ids = IDs(*docs);
      if (q.opts.Sort.empty()) std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, q.want) << l.name << " / " << q.name;
      auto n = DocCount(*s.R, coll, filter);
      ASSERT_TRUE(n) << l.name << " / " << q.name << ": " << n.error().Message();
      // DocCount takes no find options, so it counts all matches. The descending case wants two
      // ids while its filter matches four documents, so the two are compared only when no page is
      // cut.
      if (q.opts.Skip == 0 && q.opts.Limit == 0) {
        EXPECT_EQ(*n, int64_t(q.want.size())) << l.name << " / " << q.name;
      }
    }
    auto got = DocGet(*s.R, coll, "b");
    ASSERT_TRUE(got) << l.name;
    // Compared as exact text: the keys come out in byte order, with "_id" ahead of "a b", whatever
    // order the body was written in.
    EXPECT_EQ(*got, R"({"_id":"b","a b":2,"n":5,"t":"x"})") << l.name;
    auto gone = DocGet(*s.R, coll, "d");
    ASSERT_TRUE(gone) << l.name;
    // A deleted document is a successful read with an empty text, not an error, so callers must
    // test the text as well as the result.
    EXPECT_EQ(*gone, "") << l.name;
  }
}

// Reads share children kept for the store, and nothing of them outlives
// it: its close ends and reaps them.
TEST(Reads, TheStoresKeptReadersEndWithTheStore) {
  lake::ReapDuckSpares();
  auto s = Store::New("kept");
  Plain(*s.R, "c");
  for (int i = 0; i < 3; ++i) {
    // Qualified because the IDs defined above hides the helper of the same name, which reads from
    // the repo.
    EXPECT_EQ(quorl::docstore::testing::IDs(*s.R, "c", json::object()), (std::vector<std::string>{"a", "b", "c", "e"}));
    auto n = DocCount(*s.R, "c", json{{"t", "x"}});
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 2);
  }
  // Spares are cleared again before counting, so that the single live child is the one kept for
  // the store and not one left from starting it.
  lake::ReapDuckSpares();
  EXPECT_EQ(base::testing::ChildrenOfThisProcess().live.size(), 1u) << "one kept child served every read";
  ASSERT_TRUE(s.R->Close());
  EXPECT_TRUE(base::testing::ChildrenOfThisProcess().live.empty());
  EXPECT_TRUE(base::testing::ChildrenOfThisProcess().zombies.empty());
}

TEST(Reads, MissingCollectionNeedsNoDuckDB) {
  auto s = Store::New("nodecisions");
  // With the program's path pointing nowhere, a read that tried to start DuckDB would fail, so the
  // successes below show that a missing collection is answered without it.
  ScopedEnv duck("QUORL_DUCKDB", "/nonexistent");
  auto docs = DocFind(*s.R, "_quorl_decisions", nullptr, 0);
  ASSERT_TRUE(docs) << docs.error().Message();
  EXPECT_TRUE(docs->empty());
  auto n = DocCount(*s.R, "_quorl_decisions", nullptr);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 0);
  auto got = DocGet(*s.R, "_quorl_decisions", "x");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "");
  SampleDocs sample;
  EXPECT_TRUE(DocSampleLocal(*s.R, "_quorl_decisions", 5, sample));
  EXPECT_EQ(sample.Total, 0);

  // An existing collection does need the program, and says so.
  ScopedEnv unset("QUORL_DUCKDB", nullptr);
  // PATH is replaced as well, since an installed duckdb could otherwise be found there. The put
  // that follows still has to succeed: writing a document does not need the program.
  ScopedEnv path("PATH", "/nonexistent-bin");
  ASSERT_TRUE(DocPut(*s.R, "c", Docs({R"({"_id":"a"})"})));
  auto f = DocFind(*s.R, "c", nullptr, 0);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "document collections need DuckDB (install the duckdb CLI or set QUORL_DUCKDB)");
}

TEST(Reads, UnheldMembersRefuseFindCountDeleteAndUpdate) {
  auto s = Store::New("unheld");
  ASSERT_TRUE(DocPut(*s.R, "c", Docs({R"({"_id":"a","n":1})"})));
  auto cm = collectionMembers(*s.R, "c", false);
  // Two checks, because the call can succeed and still hold no collection.
  ASSERT_TRUE(cm && *cm);
  const std::string missing = FakeMember();
  auto members = (*cm)->Members;
  // The new version lists a member whose data this store does not hold; the real one stays beside
  // it, so exactly one is missing.
  members.push_back(missing);
  CommitVersion(*s.R, "c", members);
  const std::string want = "collection needs every member local — fetch 1 missing (" + missing.substr(0, 10) + "…)";
  // Taken after the commit above, so the later comparison shows that neither the delete nor the
  // update added a version.
  const std::string head = Head(*s.R, "c");

  auto f = DocFind(*s.R, "c", nullptr, 0);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), want);
  auto n = DocCount(*s.R, "c", nullptr);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), want);
  // A delete that reported success here would leave the documents of the
  // missing member alive, to reappear when it arrives.
  auto d = DocDelete(*s.R, "c", nullptr);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), want);
  auto u = DocUpdate(*s.R, "c", nullptr, json::parse(R"({"$set":{"x":1}})"), true, false);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), want);
  EXPECT_EQ(Head(*s.R, "c"), head);

  SampleDocs sample;
  // Sampling works with what is held instead of refusing: one of the two members is local, and its
  // document is returned.
  ASSERT_TRUE(DocSampleLocal(*s.R, "c", 0, sample));
  EXPECT_EQ(sample.Local, 1);
  EXPECT_EQ(sample.Total, 2);
  EXPECT_EQ(sample.Docs, (std::vector<std::string>{R"({"_id":"a","n":1})"}));

  // The read script names the member it cannot bind.
  auto run = runWithViewsKeyedStmts(*s.R, "c_collection", {missing}, "", {}, "SELECT 1", true);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "view \"c_collection\": member " + missing.substr(0, 10) + "… not local — quorl fetch it first");
}

TEST(Reads, DeleteWritesOneTombstoneBatch) {
  auto s = Store::New("delete");
  ASSERT_TRUE(DocPut(*s.R, "c", Docs({R"({"_id":"a","k":1})", R"({"_id":"b","k":1})", R"({"_id":"c","k":1})",
                                      R"({"_id":"d","k":2})"})));
  ASSERT_EQ(DocGet(*s.R, "c", "a").value(), R"({"_id":"a","k":1})");  // cached by the put
  NextMillis();
  auto n = DocDelete(*s.R, "c", json::parse(R"({"k":1})"));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  // The set collapses equal timestamps, so a size of one means that the tombstones of a, b and c
  // share a single stamp.
  std::set<int64_t> stamps;
  for (const auto& row : StoredRows(*s.R, "c"))
    if (row["_deleted"].get<bool>()) {
      stamps.insert(row["_ts"].get<int64_t>());
      EXPECT_EQ(row["doc"], R"({"_id":")" + row["_id"].get<std::string>() + R"("})");
    }
  EXPECT_EQ(stamps.size(), 1u);
  EXPECT_THAT(IDs(DocFind(*s.R, "c", nullptr, 0).value()), ElementsAre("d"));
  // The put had cached this document, so an empty answer also shows that the delete keeps the old
  // cached text from being served.
  EXPECT_EQ(DocGet(*s.R, "c", "a").value(), "");

  const std::string head = Head(*s.R, "c");
  auto none = DocDelete(*s.R, "c", json::parse(R"({"k":1})"));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(Head(*s.R, "c"), head);  // nothing to delete: nothing written

  auto bad = DocDelete(*s.R, "c", json::parse(R"({"k":{"$bogus":1}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(Head(*s.R, "c"), head);
}

TEST(Reads, GetThroughTheHotCache) {
  auto s = Store::New("get");
  ASSERT_TRUE(DocPut(*s.R, "c", Docs({R"({"_id":"a","v":1})"})));
  // The flush comes before the program is taken away, since the next read has nothing to fall back
  // on if the cache entry is not in place.
  HotFlush(*s.R);
  // The put filled the cache: the read needs no program.
  {
    ScopedEnv duck("QUORL_DUCKDB", "/nonexistent");
    EXPECT_EQ(DocGet(*s.R, "c", "a").value(), R"({"_id":"a","v":1})");
  }
  // A write by another road changes the signature: the cache steps aside.
  ASSERT_TRUE(appendDelta(*s.R, "c", {Row("a", R"({"v":2})", b::NowMillis() + 5)}));
  // The appended row is stamped five milliseconds ahead of the clock, so it is newer than the
  // put's version. This read also refills the cache, which the direct look after the flush
  // confirms.
  EXPECT_EQ(DocGet(*s.R, "c", "a").value(), R"({"_id":"a","v":2})");
  HotFlush(*s.R);
  EXPECT_EQ(hotGet(*s.R, "c", "a"), R"({"_id":"a","v":2})");
  // No such document: nothing cached.
  EXPECT_EQ(DocGet(*s.R, "c", "zz").value(), "");
  HotFlush(*s.R);
  EXPECT_EQ(hotGet(*s.R, "c", "zz"), "");
}

TEST(Reads, ScoredFindOrdersByDistance) {
  auto s = Store::New("scored");
  // The distance depends on direction, not length: [2,0,0] is at 0 from [1,0,0], [0.9,0.1,0] at
  // about 0.006 and [0,1,0] at 1. The vector [1,2] has another dimension, so it has no distance
  // and goes last.
  const auto docs = Docs({R"({"_id":"same","v":[2,0,0],"k":1})", R"({"_id":"orth","v":[0,1,0],"k":2})",
                          R"({"_id":"close","v":[0.9,0.1,0],"k":3})", R"({"_id":"short","v":[1,2],"k":4})"});
  const json filter = json::parse(R"({"v":{"$similar":[1,0,0]}})");
  // A counter whose name holds the text of the statement it joins.
  Shape(*s.R, "cnt", {{"counters", R"(["x SELECT doc FROM y"])"}});
  for (const std::string coll : {"plain", "cnt"}) {
    ASSERT_TRUE(DocPut(*s.R, coll, docs)) << coll;
    auto got = DocFindScored(*s.R, coll, filter, 0);
    ASSERT_TRUE(got) << coll << ": " << got.error().Message();
    EXPECT_THAT(IDs(got->Docs), ElementsAre("same", "close", "orth", "short")) << coll;
    ASSERT_EQ(got->Dists.size(), 4u) << coll;
    EXPECT_NEAR(got->Dists[0], 0, 1e-9);
    EXPECT_NEAR(got->Dists[2], 1, 1e-9);
    EXPECT_EQ(got->Dists[3], 0);  // no distance: last, read as 0
    // The caller's sort gives way to the distance; an unscored find has none.
    FindOpts o;
    // By k descending the first two would be short and close; getting same and close shows that
    // the distance decided. The limit is applied after that ordering.
    o.Sort = {{"k", true}};
    o.Limit = 2;
    auto plain = docFindCore(*s.R, coll, filter, o, false);
    ASSERT_TRUE(plain) << coll;
    EXPECT_THAT(IDs(plain->Docs), ElementsAre("same", "close")) << coll;
    EXPECT_TRUE(plain->Dists.empty());
  }
}

TEST(Reads, ListCollections) {
  auto s = Store::New("list");
  ASSERT_TRUE(DocPut(*s.R, "users", Docs({R"({"_id":"a"})"})));
  Shape(*s.R, "ix", {}, {"n"});
  ASSERT_TRUE(DocPut(*s.R, "ix", Docs({R"({"_id":"a","n":1})"})));
  repo::TableEntry t;
  // A table whose name is not that of a collection. The listing has to leave it out, which is why
  // two entries are expected from three tables.
  t.Name = "orders.table";
  t.Members = std::vector<std::string>{FakeMember()};
  ASSERT_TRUE(s.R->CommitTables({t}));
  auto list = ListCollections(*s.R);
  ASSERT_TRUE(list) << list.error().Message();
  std::map<std::string, CollInfo> byName;
  for (const auto& c : *list) byName[c.Name] = c;
  // The size is checked before the lookups below, because operator[] on a map would add an empty
  // entry for a name that is absent.
  ASSERT_EQ(byName.size(), 2u);
  EXPECT_EQ(byName["users"].Members, 1);
  EXPECT_EQ(byName["users"].Hash, Head(*s.R, "users"));
  EXPECT_EQ(byName["ix"].Indexes, std::vector<std::string>{"n"});
}

// Index columns hold what the filter compiler reads from `doc` for the
// same field, whatever characters the field name has.
TEST(IndexColumns, AgreeWithTheFilter) {
  // The document holds decoys for names that look like path syntax. Read as a path, a[0] would
  // reach the 9 inside "a" instead of the 2, and n* would reach the 6 under "n" instead of the 5.
  // In contrast, x.y is a real path and reaches the 4.
  const std::string doc = R"({"a b":1,"a[0]":2,"a":[9],"q\"x":3,"x":{"y":4},"n*":5,"n":{"m":6}})";
  const std::vector<std::string> fields = {"a b", "a[0]", "x.y", "n*"};
  for (const auto& f : fields) {
    // The innermost select supplies the document, the middle one adds the index columns, and the
    // outer one sets them beside the filter's own extraction. The document sits in a single-quoted
    // SQL literal, so it must not contain a single quote.
    const std::string q = "SELECT CAST(ix_" + docquery::columnSuffix(f) + " AS VARCHAR) AS ix, ixt_" +
                          docquery::columnSuffix(f) + " AS ixt, " + docquery::extractFrom("doc", f) +
                          " AS filt FROM (SELECT doc" + ixColsSQL({f}) + ixtColsSQL({f}) + " FROM (SELECT '" + doc +
                          "' AS doc))";
    auto rows = lake::duckJSON(lake::DuckdbBinary(), {}, q);
    ASSERT_TRUE(rows) << f << ": " << rows.error().Message();
    ASSERT_EQ(rows->size(), 1u) << f;
    const json& row = (*rows)[0];
    // Without this check, a field that both sides failed to find would give two nulls and pass the
    // comparison below.
    ASSERT_TRUE(row["filt"].is_string()) << f;
    EXPECT_EQ(row["ixt"], row["filt"]) << f;
    EXPECT_EQ(json::parse(row["ix"].get<std::string>()), json::parse(row["filt"].get<std::string>())) << f;
  }
}

TEST(SortSQL, Table) {
  // The context decides which form of ordering a key gets: n.v has a numeric column, t has a text
  // column, and a field in neither list is read from the document.
  docquery::FilterCtx ctx;
  ctx.IxNum = {"n.v"};
  ctx.IxText = {"t"};
  struct Case {
    std::string name;
    std::vector<SortKey> keys;
    std::string want;
  };
  // A true flag means descending. Nulls count as lowest both ways, hence last when descending and
  // first when ascending. TRY_CAST gives null for a text that is no number, so ascending order
  // puts those before the numbers, and the second key orders them among themselves.
  const std::vector<Case> cases = {
      // The column orders the numbers; the document orders what the column
      // cannot hold, so the order is the one the document path gives.
      {"numeric index column",
       {{"n.v", true}},
       " ORDER BY ix_n_v DESC NULLS LAST, json_extract_string(doc, '$.\"n\".\"v\"') DESC NULLS LAST"},
      {"text index column", {{"t", false}}, " ORDER BY TRY_CAST(ixt_t AS DOUBLE) ASC NULLS FIRST, ixt_t ASC NULLS FIRST"},
      {"other field: number then text",
       {{"a", false}},
       " ORDER BY TRY_CAST(json_extract_string(doc, '$.\"a\"') AS DOUBLE) ASC NULLS FIRST, "
       "json_extract_string(doc, '$.\"a\"') ASC NULLS FIRST"},
  };
  for (const auto& c : cases) EXPECT_EQ(sortSQL(c.keys, ctx), c.want) << c.name;
}

// Documents whose texts carry what the program's answer escapes (quotes,
// backslashes, escapes of their own, control characters written as
// escapes) or leaves as it is (text past ASCII) come back from a find
// byte for byte as they were put.
TEST(Reads, AFindGivesBackEachTextAsItWasPut) {
  auto s = Store::New("texts");
  const std::vector<std::string> texts = {
      R"({"_id":"q","s":"a \"quoted\" word, a back\\slash and a \/"})",
      "{\"_id\":\"u\",\"s\":\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
      R"({"_id":"e","s":"\u00e9\n\t\u0001\ud83d\ude00"})",
      R"({"_id":"n","a":[1,2.50,{"b":null}],"t":true})",
  };
  ASSERT_TRUE(DocPutRawTS(*s.R, "texts", texts));
  auto docs = DocFind(*s.R, "texts", json(nullptr), 0);
  ASSERT_TRUE(docs) << docs.error().Message();
  // The find asks for no sort, so both sides are sorted before they are compared.
  std::vector<std::string> got = *docs, want = texts;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// The program's answer read row by row gives what the general parse of the
// same text gives: the same texts, or a refusal where it refuses.
TEST(ParseRows, TheProgramsRowsReadAsTheGeneralParseReadsThem) {
  struct Case {
    const char* name;
    std::string out;
    std::optional<std::vector<std::string>> want;  // none: refused
  };
  const std::vector<Case> cases = {
      {"none", "[]\n", std::vector<std::string>{}},
      {"one", "[{\"doc\":\"{\\\"a\\\":1}\"}]\n", std::vector<std::string>{R"({"a":1})"}},
      {"rows on lines of their own", "[{\"doc\":\"{}\"},\n{\"doc\":\"[]\"},\n{\"doc\":\"\"}]\n",
       std::vector<std::string>{"{}", "[]", ""}},
      {"every short escape", R"([{"doc":"\"\\\/\b\f\n\r\t"}])", std::vector<std::string>{"\"\\/\b\f\n\r\t"}},
      {"a \\u escape and a pair", R"([{"doc":"\u0001\u00e9\ud83d\ude00"}])",
       std::vector<std::string>{"\x01\xc3\xa9\xf0\x9f\x98\x80"}},
      {"text of two, three and four bytes", "[{\"doc\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80x\"}]",
       std::vector<std::string>{"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80x"}},
      {"spaces around the rows", " \r\n[ {\"doc\":\"a\"} ,\t{\"doc\":\"b\"} ] \n", std::vector<std::string>{"a", "b"}},
      {"another key beside doc", R"([{"doc":"a","n":1},{"doc":"b"}])", std::vector<std::string>{"a", "b"}},
      {"a row without a text", R"([{"doc":null},{"doc":"b"}])", std::vector<std::string>{"b"}},
      {"a lone surrogate escape", R"([{"doc":"\ud83d"}])", std::nullopt},
      {"an unknown escape", R"([{"doc":"\q"}])", std::nullopt},
      {"a control byte", "[{\"doc\":\"a\x01\"}]", std::nullopt},
      {"a stray continuation byte", "[{\"doc\":\"\x80\"}]", std::nullopt},
      {"an overlong form", "[{\"doc\":\"\xc0\xaf\"}]", std::nullopt},
      {"an encoded surrogate", "[{\"doc\":\"\xed\xa0\x80\"}]", std::nullopt},
      {"past U+10FFFF", "[{\"doc\":\"\xf4\x90\x80\x80\"}]", std::nullopt},
      {"a sequence cut at the end of the text", "[{\"doc\":\"\xe2\x82\"}]", std::nullopt},
      {"a text cut short", R"([{"doc":"abc)", std::nullopt},
      {"a row cut short", R"([{"doc":"abc")", std::nullopt},
      {"no end of the rows", R"([{"doc":"abc"},)", std::nullopt},
      {"something after the rows", R"([{"doc":"abc"}] x)", std::nullopt},
      {"two commas", R"([{"doc":"a"},,{"doc":"b"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseDocRows(c.out);
    // The general parser is asked about the same text first. If it disagrees with the table, the
    // case itself is wrong, and the message says so.
    const bool general = !quorl::json::ParseOrDiscarded(c.out).is_discarded();
    EXPECT_EQ(general, c.want.has_value()) << c.name << ": the case's own verdict";
    if (!c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Message().starts_with("bad duckdb output: ")) << c.name << ": " << got.error().Message();
      // A refused case has no expected rows, so it must leave here, before the optional is
      // dereferenced.
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, *c.want) << c.name;
  }
}

TEST(ParseRows, Table) {
  EXPECT_TRUE(parseDocRows("  \n").value().empty());
  // A doc that is not a string, or is absent, drops its row without failing the others, so one
  // text comes out of three rows.
  EXPECT_EQ(parseDocRows(R"([{"doc":"{}"},{"doc":5},{"x":1}])").value(), std::vector<std::string>{"{}"});
  auto bad = parseDocRows("nope");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("bad duckdb output: ")) << bad.error().Message();
  // The scored parser passes over text before the array. A null distance is read as 0, so the
  // number alone does not tell it from an exact match.
  auto scored = parseScoredRows("noise\n[{\"doc\":\"{}\",\"__dist\":null},{\"doc\":\"[]\",\"__dist\":0.5}]");
  ASSERT_TRUE(scored) << scored.error().Message();
  EXPECT_EQ(scored->Dists, (std::vector<double>{0, 0.5}));
  // Empty output means no rows, while the cut-off array below is an error with a prefix of its
  // own.
  EXPECT_TRUE(parseScoredRows("").value().Docs.empty());
  auto sbad = parseScoredRows("[{");
  ASSERT_FALSE(sbad);
  EXPECT_TRUE(sbad.error().Message().starts_with("parsing scored rows: ")) << sbad.error().Message();
}

}  // namespace
}  // namespace quorl::docstore
