// Member blobs brought to a node: the real fleet fetch between two nodes on
// 127.0.0.1, the fetch loops' counts, errors and stops behind a stand-in
// fetch, the disk reserve, the follow list file, the follow tick, and warming.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/json/json.h"
#include "engine/lake/catalog.h"
#include "engine/lake/lake.h"
#include "engine/lake/lake_test_util.h"
#include "engine/lake/tables.h"

namespace quorl::lake {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace quorl::lake::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const auto* const duckEnv = ::testing::AddGlobalTestEnvironment(new DuckEnv(QUORL_DUCKDB_PROGRAM));

std::string H(const std::string& seed) { return b::Sha256Hex(seed); }

// Replaces the fetch and free-space hooks for one test.
struct Hooks {
  ReplicateFetchFn fetch = replicateFetchFn;
  DiskFreeFn free = diskFreeFn;
  WarmBlobFn warm = warmBlobFn;
  ~Hooks() {
    replicateFetchFn = fetch;
    diskFreeFn = free;
    warmBlobFn = warm;
  }
};

std::string readAll(const std::string& path) {
  auto t = b::ReadFile(path);
  return t ? *t : "<" + t.error().Message() + ">";
}

int64_t countOf(repo::Repo& r, const std::string& table) {
  auto out = SqlRun(r, "SELECT count(*) AS n FROM " + table, true);
  EXPECT_TRUE(out) << out.error().Message();
  if (!out) return -1;
  auto v = json::Parse(*out);
  return v ? (*v)[0]["n"].get<int64_t>() : -1;
}

// ------------------------------------------------------------- fleet fetch

TEST(Members, ASecondNodeFetchesEveryMemberFromTheFirstAndCountsTheSame) {
  SeedingNode a("a");
  SeedingNode bn("b");
  const std::string m1 = AddParquet(a.R(), "m1.parquet", "SELECT range AS x FROM range(10)");
  const std::string m2 = AddParquet(a.R(), "m2.parquet", "SELECT range AS x FROM range(20)");
  const std::string m3 = AddParquet(a.R(), "m3.parquet", "SELECT range AS x FROM range(30)");
  Commit(a.R(), {Entry("nums.table", {m1, m2, m3})});
  Know(bn.R(), a.ID(), a.Port());
  Learn(bn.R(), a.R());

  // Before the fetch the table is not bound on b: the query fails there.
  EXPECT_FALSE(SqlRun(bn.R(), "SELECT count(*) FROM nums", true));

  const FetchResult got = FetchMissingMembers(bn.R(), "nums");
  EXPECT_EQ(got.Fetched, 3);
  EXPECT_EQ(got.Missing, 3);
  EXPECT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(countOf(a.R(), "nums"), 60);
  EXPECT_EQ(countOf(bn.R(), "nums"), countOf(a.R(), "nums"));

  // Nothing is missing any more.
  const FetchResult again = FetchMissingMembers(bn.R(), "nums.table");
  EXPECT_EQ(again.Fetched, 0);
  EXPECT_EQ(again.Missing, 0);
}

TEST(Members, MembersOfMatchesTheNameWithOrWithoutItsSuffix) {
  Store s = Store::New("mo");
  Commit(*s.R, {Entry("sales.orders.table", {H("1"), H("2")}), Entry("docs.collection", {H("3")})});
  EXPECT_THAT(MembersOf(*s.R, "sales.orders"), ElementsAre(H("1"), H("2")));
  EXPECT_THAT(MembersOf(*s.R, "sales.orders.table"), ElementsAre(H("1"), H("2")));
  EXPECT_THAT(MembersOf(*s.R, "docs.collection"), ElementsAre(H("3")));
  EXPECT_THAT(MembersOf(*s.R, "main.docs.collection"), ElementsAre(H("3")));
  EXPECT_THAT(MembersOf(*s.R, "nothing"), IsEmpty());
}

// ------------------------------------------------------ the replicate loop

TEST(Members, ReplicateCountsStopsAndRefuses) {
  struct Case {
    const char* what;
    std::vector<bool> held;         // per member
    std::vector<bool> fetchWorks;   // per missing member, in order
    int64_t free;                   // answer of the free-space hook
    bool canceled;
    int64_t fetched, missing;
    std::string err;                // substring; empty for none
    std::vector<std::string> progress;  // "index:ok|err"
  };
  const std::vector<Case> cases = {
      {"all held", {true, true}, {}, -1, false, 0, 0, "", {}},
      {"first fails, second works", {false, false}, {false, true}, -1, false, 1, 2, "member ", {"1:err", "2:ok"}},
      {"reserve refuses even with nothing missing", {true}, {}, 1000, false, 0, 0, "won't fit here: 0 B of missing members, 1000 B free (512.0 MB reserve kept)", {}},
      {"room beside the reserve", {false}, {true}, diskReserveBytes + 1, false, 1, 1, "", {"1:ok"}},
      {"context already done", {false, false}, {true, true}, -1, true, 0, 2, "context canceled", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Hooks hooks;
    Store s = Store::New("rep");
    std::vector<std::string> members;
    for (size_t i = 0; i < c.held.size(); ++i)
      members.push_back(c.held[i] ? AddBlob(*s.R, b::Sprintf("m%d", int64_t(i)), "data" + std::to_string(i))
                                  : H(std::string(c.what) + std::to_string(i)));
    Commit(*s.R, {Entry("t.table", members)});
    std::vector<std::string> asked;
    replicateFetchFn = [&](repo::Repo&, std::string_view h) -> b::Status {
      const bool ok = c.fetchWorks.at(asked.size());
      asked.emplace_back(h);
      if (!ok) return b::Failf("holder gone");
      return {};
    };
    diskFreeFn = [&](const std::string& root) {
      EXPECT_EQ(root, s.R->Root);
      return c.free;
    };
    auto [ctx, cancel] = b::Context::WithCancel(b::Context::Background());
    if (c.canceled) cancel();
    std::vector<std::string> progress;
    const FetchResult res = ReplicateTableWithin(ctx, *s.R, "t", [&](ReplicateProgress p) {
      EXPECT_EQ(p.Missing, c.missing);
      progress.push_back(b::Sprintf("%d:%s", p.Index, p.Err ? "err" : "ok"));
    });
    EXPECT_EQ(res.Fetched, c.fetched);
    EXPECT_EQ(res.Missing, c.missing);
    if (c.err.empty())
      EXPECT_FALSE(res.Err) << res.Err.Message();
    else
      EXPECT_THAT(res.Err ? res.Err.Message() : "", HasSubstr(c.err));
    EXPECT_EQ(progress, c.progress);
    if (c.canceled) { EXPECT_THAT(asked, IsEmpty()); }
  }
}

TEST(Members, TheFirstFailureNamesItsMemberAndLaterOnesAreDropped) {
  Hooks hooks;
  Store s = Store::New("first");
  Commit(*s.R, {Entry("t.table", {H("x"), H("y"), H("z")})});
  int n = 0;
  replicateFetchFn = [&](repo::Repo&, std::string_view) -> b::Status { return b::Failf("try %d failed", ++n); };
  const FetchResult res = FetchMissingMembers(*s.R, "t");
  EXPECT_EQ(res.Fetched, 0);
  EXPECT_EQ(res.Missing, 3);
  EXPECT_EQ(n, 3);  // a failure never ends the walk
  EXPECT_EQ(res.Err.Message(), "member " + H("x").substr(0, 10) + ": try 1 failed");

  const FetchResult none = ReplicateTableWithin(b::Context::Background(), *s.R, "absent", nullptr);
  EXPECT_EQ(none.Err.Message(), "no table named \"absent\"");
}

TEST(Members, DiskFreeReadsTheVolume) {
  Store s = Store::New("df");
  EXPECT_GT(diskFree(s.R->Root), 0);
  EXPECT_EQ(diskFree(s.R->Root + "/no/such/place"), -1);
}

// --------------------------------------------------------------- follow list

TEST(Follow, EditsKeepOrderMoveReFollowedNamesAndRemoveExactText) {
  struct Step {
    std::string name;
    bool on;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string file;  // exact file text
  };
  const std::vector<Case> cases = {
      {"a, b, a", {{"a", true}, {"b", true}, {"a", true}}, "{\n \"tables\": [\n  \"b\",\n  \"a\"\n ]\n}"},
      {"twice", {{"a", true}, {"a", true}}, "{\n \"tables\": [\n  \"a\"\n ]\n}"},
      {"removal with no file", {{"a", false}}, "{\n \"tables\": null\n}"},
      {"removal of the last name", {{"a", true}, {"a", false}}, "{\n \"tables\": []\n}"},
      {"removal takes only the exact text", {{"sales.table", true}, {"sales", false}},
       "{\n \"tables\": [\n  \"sales.table\"\n ]\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Store s = Store::New("fl");
    for (const auto& st : c.steps) ASSERT_TRUE(SetFollow(*s.R, st.name, st.on));
    const std::string path = s.R->Root + "/follow.json";
    EXPECT_EQ(readAll(path), c.file);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

TEST(Follow, AnUnreadableListCountsAsEmptyAndIsReplacedWhole) {
  Store s = Store::New("bad");
  const std::string path = s.R->Root + "/follow.json";
  std::ofstream(path) << "{\"tables\": [\"old\"";  // cut short
  EXPECT_THAT(Followed(*s.R), IsEmpty());
  // A second name for the file: rewriting in place would change what it shows.
  ASSERT_EQ(::link(path.c_str(), (path + ".before").c_str()), 0);
  ASSERT_TRUE(SetFollow(*s.R, "new", true));
  EXPECT_THAT(Followed(*s.R), ElementsAre("new"));
  EXPECT_EQ(readAll(path + ".before"), "{\"tables\": [\"old\"");
  // Nothing of the write is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(s.R->Root))
    if (e.path().filename().string().starts_with("follow")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("follow.json", "follow.json.before"));
}

TEST(Follow, IsFollowedMatchesAcrossSuffixesAndTheMainDatabase) {
  Store s = Store::New("is");
  ASSERT_TRUE(SetFollow(*s.R, "sales.table", true));
  ASSERT_TRUE(SetFollow(*s.R, "crm.people", true));
  for (const char* yes : {"sales", "sales.table", "sales.collection", "main.sales", "main.sales.table", "crm.people",
                          "crm.people.table"})
    EXPECT_TRUE(IsFollowed(*s.R, yes)) << yes;
  for (const char* no : {"people", "sale", "other.sales", "crm"}) EXPECT_FALSE(IsFollowed(*s.R, no)) << no;
}

// --------------------------------------------------------- tick and warming

// A node that holds a table's members (`src`) and one that only knows the
// table; the stand-in fetch copies a blob across.
struct Pair {
  Store src = Store::New("src");
  Store dst = Store::New("dst");
  std::vector<std::string> members;
  Hooks hooks;
  Pair() {
    members = {AddParquet(*src.R, "p1.parquet", "SELECT range AS x FROM range(5)"),
               AddParquet(*src.R, "p2.parquet", "SELECT range AS x FROM range(7)")};
    const auto manifests = Commit(*src.R, {Entry("nums.table", members), Entry("other.table", {members[0]})});
    Learn(*dst.R, *src.R);
    // The manifests travel with the catalogue here; members do not.
    for (const auto& m : manifests) EXPECT_TRUE(dst.R->ImportBlob(m, src.R->BlobPath(m)));
    replicateFetchFn = [this](repo::Repo& r, std::string_view h) { return r.ImportBlob(h, src.R->BlobPath(h)); };
  }
};

TEST(Follow, ATickFetchesFollowedTablesWarmsThemAndLogs) {
  Pair p;
  ASSERT_TRUE(SetFollow(*p.dst.R, "nums", true));
  std::vector<std::string> warmed;
  warmBlobFn = [&](const std::string& path) {
    warmed.push_back(path);
    return warmBlob(path);
  };
  std::vector<std::string> lines;
  const b::Log log([&](std::string_view l) { lines.emplace_back(l); });

  EXPECT_EQ(FollowTickWithin(b::Context::Background(), *p.dst.R, log), 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "follow nums: 2 new member(s) fetched");
  EXPECT_THAT(lines[1], HasSubstr("follow nums: warmed 2 member(s), "));
  EXPECT_THAT(warmed, ElementsAre(p.dst.R->BlobPath(p.members[0]), p.dst.R->BlobPath(p.members[1])));

  // The next tick finds nothing new and says nothing.
  lines.clear();
  EXPECT_EQ(FollowTickWithin(b::Context::Background(), *p.dst.R, log), 0);
  EXPECT_THAT(lines, IsEmpty());
}

TEST(Follow, AFailedTableIsLoggedAndTheNextStillRuns) {
  Pair p;
  ASSERT_TRUE(SetFollow(*p.dst.R, "ghost", true));
  ASSERT_TRUE(SetFollow(*p.dst.R, "other", true));
  std::vector<std::string> lines;
  const b::Log log([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(FollowTickWithin(b::Context::Background(), *p.dst.R, log), 1);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "follow ghost: 0 of 0 fetched, stopped: no table named \"ghost\"");
  EXPECT_EQ(lines[1], "follow other: 1 new member(s) fetched");

  auto [ctx, cancel] = b::Context::WithCancel(b::Context::Background());
  cancel();
  EXPECT_EQ(FollowTickWithin(ctx, *p.dst.R, log), 0);
}

TEST(Follow, TheGatewayFetchesAFollowedTableBeforeItsQuery) {
  Pair p;
  // Not followed: skipped, and the query over it fails in DuckDB.
  EXPECT_FALSE(SqlRun(*p.dst.R, "SELECT count(*) AS n FROM nums", true));
  EXPECT_FALSE(p.dst.R->HasBlobLocal(p.members[1]));
  ASSERT_TRUE(SetFollow(*p.dst.R, "nums.table", true));
  EXPECT_EQ(countOf(*p.dst.R, "nums"), 12);
}

TEST(Follow, WarmTableReadsOnlyHeldMembers) {
  Pair p;
  auto none = WarmTable(*p.dst.R, "nums");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->Members, 0);
  EXPECT_EQ(none->Bytes, 0);

  ASSERT_TRUE(p.dst.R->ImportBlob(p.members[1], p.src.R->BlobPath(p.members[1])));
  auto one = WarmTable(*p.dst.R, "nums.table");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->Members, 1);
  EXPECT_EQ(one->Bytes, int64_t(fs::file_size(p.dst.R->BlobPath(p.members[1]))));
  EXPECT_EQ(WarmTable(*p.dst.R, "ghost").error().Message(), "no table named \"ghost\"");
}

}  // namespace
}  // namespace quorl::lake
