/*
 * Checks that folding a collection's members into fewer ones leaves its effective documents as
 * they were, for full, capped and tiered folds and for those that a commit starts in the
 * background. The usual path is to declare a policy with CommitVersion, build members through
 * Append with hand-picked timestamps, run a fold, then compare the documents, the member list or
 * the raw rows with values worked out from those timestamps. Sizes, commits and the automatic fold
 * are steered through process-wide hooks that are swapped for a scope and then put back. Tests
 * that swap them must therefore not run at the same time in one process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/base/env_test_util.h"
#include "engine/docstore/fold_test_util.h"

namespace quorl::docstore {
namespace {

using namespace testing;
using nlohmann::json;
using quorl::base::testing::ScopedEnv;

// A delete row still carries a doc, cut down to its _id.
std::string Tomb(const std::string& id) { return json{{"_id", id}}.dump(); }

TEST(Counters, TotalsSurviveAFullFoldAndLaterIncrementsCountOnlyAfterIt) {
  auto s = Store::New("cnt");
  auto& r = *s.R;
  CommitVersion(r, "c", {}, {{"counters", R"(["hits"])"}});
  Append(r, "c", {Inc("a", {{"hits", 2}}, 1000, R"({"name":"x"})")});
  Append(r, "c", {Inc("a", {{"hits", 3}}, 2000, R"({"name":"x"})")});
  // 2 + 3 = 5. The json comparison is by numeric value, so an integer 5 would match 5.0 as well.
  EXPECT_EQ(Docs(r, "c")["a"], (json{{"_id", "a"}, {"name", "x"}, {"hits", 5.0}}));

  auto folded = DocCompact(r, "c");
  ASSERT_TRUE(folded) << folded.error().Message();
  EXPECT_EQ(folded->Members, 2);
  EXPECT_EQ(MembersOf(r, "c").size(), 1u);
  EXPECT_EQ(Docs(r, "c")["a"]["hits"], 5.0);

  // An increment dated before the fold (from a node that had not seen it)
  // is already in the fold's total; one dated after it adds up.
  Append(r, "c", {Inc("a", {{"hits", 100}}, 3000, R"({"name":"x"})")});
  // 3000 is later than both folded rows (1000 and 2000) and still does not count, so the cut-off
  // is not the newest folded timestamp.
  EXPECT_EQ(Docs(r, "c")["a"]["hits"], 5.0);
  // A minute ahead of the clock puts this increment after the fold that has just run, whatever
  // time the fold took: 5 + 4 = 9.
  const int64_t later = b::NowMillis() + 60000;
  Append(r, "c", {Inc("a", {{"hits", 4}}, later, R"({"name":"x"})")});
  EXPECT_EQ(Docs(r, "c")["a"]["hits"], 9.0);

  // A second fold carries the total with the newer "~ts".
  ASSERT_TRUE(DocCompact(r, "c"));
  // The increment is dated ahead of this fold's own clock. Were it added to the total again, the
  // result would be 13; were it lost, 5.
  EXPECT_EQ(Docs(r, "c")["a"]["hits"], 9.0);

  // Deleted, then put again: only increments after the delete count, and
  // one in the delete's millisecond does not.
  const int64_t del = later + 1000;
  // The tombstone and the increment of 7 share one timestamp, which sets up the tie described
  // above.
  Append(r, "c", {DeltaRow{"a", del, true, Tomb("a"), "", ""}, Inc("a", {{"hits", 7}}, del)});
  EXPECT_EQ(Docs(r, "c").count("a"), 0u);
  Append(r, "c", {Inc("a", {{"hits", 1}}, del + 1)});
  // The 9 from before the delete and the 7 of its own millisecond are both gone. Counting the tie
  // would give 8 here.
  EXPECT_EQ(Docs(r, "c")["a"]["hits"], 1.0);
  ASSERT_TRUE(DocCompact(r, "c"));
  EXPECT_EQ(Docs(r, "c")["a"]["hits"], 1.0);
}

TEST(FieldMerge, FullFoldKeepsTheNewestValueOfEachMember) {
  auto s = Store::New("merge");
  auto& r = *s.R;
  CommitVersion(r, "m", {}, {{"merge", R"("field")"}});
  // Builds a live row whose fv gives, for each member listed, the time it was last written; ts
  // dates the row as a whole. The merge is decided by the former, so a newer row can carry an
  // older member.
  auto row = [](const std::string& id, json doc, json fv, int64_t ts) {
    doc["_id"] = id;
    return DeltaRow{id, ts, false, doc.dump(), fv.dump(), ""};
  };
  // "d": two nodes changed different members of one version; "gone": a
  // member the newest version dropped; "back": deleted, then one member
  // written after the delete.
  Append(r, "m", {row("d", {{"a", 1}, {"b", 1}}, {{"_id", 50}, {"a", 50}, {"b", 50}}, 50),
                  row("gone", {{"x", 1}, {"y", 1}}, {{"_id", 50}, {"x", 50}, {"y", 50}}, 50),
                  row("back", {{"old", 1}}, {{"_id", 50}, {"old", 50}}, 50)});
  // One node sets a at 100 and leaves b with its stamp of 50.
  Append(r, "m", {row("d", {{"a", 2}, {"b", 1}}, {{"_id", 50}, {"a", 100}, {"b", 50}}, 100)});
  // The other node sets b at 120 and still holds the old a, stamped 50. Taking this newest row
  // whole would undo a = 2; by member, a comes from the row at 100 and b from this one.
  Append(r, "m", {row("d", {{"a", 1}, {"b", 3}}, {{"_id", 50}, {"a", 50}, {"b", 120}}, 120),
                  row("gone", {{"x", 2}}, {{"_id", 60}, {"x", 60}}, 60),
                  DeltaRow{"back", 70, true, Tomb("back"), "", ""},
                  row("back", {{"new", 1}}, {{"new", 80}}, 80)});
  ASSERT_TRUE(DocCompact(r, "m"));
  ASSERT_EQ(MembersOf(r, "m").size(), 1u);
  // The file is read directly because _ts and _fv are checked too, and Docs returns neither. The
  // sort by _id fixes the row indexes used below.
  auto rows = ReadMember(r, MembersOf(r, "m")[0], "SELECT _id, _ts, doc, _fv FROM read_parquet($M) ORDER BY _id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["_id"], "back");
  EXPECT_EQ(json::parse(rows[0]["doc"].get<std::string>()), (json{{"_id", "back"}, {"new", 1}}));  // "old" predates the delete
  EXPECT_EQ(rows[1]["_id"], "d");
  EXPECT_EQ(json::parse(rows[1]["doc"].get<std::string>()), (json{{"_id", "d"}, {"a", 2}, {"b", 3}}));
  // The merged row takes the newest row's time, 120, while a keeps its own stamp of 100, so a
  // later merge can still compare a correctly.
  EXPECT_EQ(rows[1]["_ts"], 120);
  EXPECT_EQ(json::parse(rows[1]["_fv"].get<std::string>())["a"], 100);
  // y comes back although the row at 60 lacks it: absence from a newer version is not a delete,
  // and only a tombstone removes older members.
  EXPECT_EQ(json::parse(rows[2]["doc"].get<std::string>()), (json{{"_id", "gone"}, {"x", 2}, {"y", 1}}));
}

TEST(FieldMerge, CountersAreFoldedBesideTheMergedMembers) {
  auto s = Store::New("mergecnt");
  auto& r = *s.R;
  CommitVersion(r, "mc", {}, {{"merge", R"("field")"}, {"counters", R"(["n"])"}});
  DeltaRow a = Inc("a", {{"n", 2}}, 100, R"({"t":"x"})");
  // Inc leaves Fv unset, so the stamps are written by hand. The counter n has none, as its
  // increments travel in Cd and are summed, not picked by time.
  a.Fv = R"({"_id":100,"t":100})";
  DeltaRow a2 = Inc("a", {{"n", 5}}, 200, R"({"t":"y"})");
  a2.Fv = R"({"_id":100,"t":200})";
  Append(r, "mc", {a});
  Append(r, "mc", {a2});
  ASSERT_TRUE(DocCompact(r, "mc"));
  // t takes the value stamped 200, while n is 2 + 5 = 7 rather than the newer 5.
  EXPECT_EQ(Docs(r, "mc")["a"], (json{{"_id", "a"}, {"t", "y"}, {"n", 7.0}}));
}

// The rewrite's first commit races a local put (made from inside the
// commit call, so it lands between the copy and the commit) or another
// fold of the same members.
TEST(Rewrite, ConcurrentPutIsCarriedAndConcurrentFoldWins) {
  struct Case {
    const char* name;
    bool refold;  // else a put
  };
  for (const Case c : {Case{"put", false}, Case{"fold", true}}) {
    SCOPED_TRACE(c.name);
    auto s = Store::New(std::string("rw") + c.name);
    auto& r = *s.R;
    Append(r, "c", {Row("a", R"({"v":1})", 10)});
    Append(r, "c", {Row("b", R"({"v":1})", 20)});
    int compactCommits = 0;
    std::string racedMember;
    CommitSeam seam([&](repo::Repo& rr, const std::vector<repo::TableEntry>& es) {
      // Only a commit of a single compacted entry counts, so ordinary puts pass through. The
      // counter goes up before the race is staged, so the nested fold's own commit arrives here as
      // number 2 and does not start another.
      if (es.size() == 1 && es[0].Compacted && ++compactCommits == 1) {
        if (c.refold) {
          auto other = DocCompact(rr, "c");
          EXPECT_TRUE(other) << other.error().Message();
        } else {
          Append(rr, "c", {Row("late", R"({"v":2})", 30)});
          racedMember = MembersOf(rr, "c").back();
        }
      }
      // The entries were prepared before the racing write, so the first fold commit is handed on
      // already out of date.
      return rr.CommitTables(es);
    });
    auto res = DocCompact(r, "c");
    if (c.refold) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), "fold of \"c\" lost to a concurrent rewrite — retry later");
      EXPECT_EQ(MembersOf(r, "c").size(), 1u);  // the other fold's version stands
      EXPECT_EQ(Ids(Docs(r, "c")), (std::vector<std::string>{"a", "b"}));
    } else {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(compactCommits, 2);  // stale once, then carried under the pause
      // The result's own manifest is read, to show that the returned hash already includes the
      // carried put: the folded member first, the raced one after it.
      auto ms = ManifestMembers(r, res->Hash);
      ASSERT_EQ(ms.size(), 2u);
      EXPECT_EQ(ms[1], racedMember);
      EXPECT_EQ(Ids(Docs(r, "c")), (std::vector<std::string>{"a", "b", "late"}));
      auto raw = latestManifestRaw(r, "c");
      // The version still counts as compacted although it lists a second, unfolded member.
      EXPECT_EQ(rawValue(raw, "compacted"), true);
    }
  }
}

TEST(FullFold, MaterializesTheIndexColumnsAndRecordsThem) {
  auto s = Store::New("mat");
  auto& r = *s.R;
  CommitVersion(r, "i", {}, {{"indexes", R"(["n"])"}, {"textIndex", R"(["title"])"}});
  Append(r, "i", {Row("a", R"({"n":3,"title":"Hello"})", 10)});
  Append(r, "i", {Row("a", R"({"n":4,"title":"Hello World"})", 20), Row("b", R"({"n":1})", 20)});
  Append(r, "i", {DeltaRow{"b", 30, true, Tomb("b"), "", ""}});
  auto before = DocIndexes(r, "i");
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_FALSE(before->Materialized);
  auto res = DocCompact(r, "i");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Members, 3);
  auto after = DocIndexes(r, "i");
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(after->Materialized);
  EXPECT_FALSE(after->Pending);
  auto raw = latestManifestRaw(r, "i");
  const json mat = rawValue(raw, "materialized");
  ASSERT_TRUE(mat.is_object()) << mat;
  // Braces around one string make a one-element array in this json library, so this expects ["n"],
  // not "n".
  EXPECT_EQ(mat["num"], (json{"n"}));
  EXPECT_EQ(mat["search"], (json{"title"}));
  const auto ms = MembersOf(r, "i");
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(rawValue(raw, "base"), ms[0]);
  // Naming ix_n and ixs_text in the query also proves that the columns exist in the file.
  auto rows = ReadMember(r, ms[0], "SELECT _id, ix_n, ixs_text FROM read_parquet($M)");
  ASSERT_EQ(rows.size(), 1u);  // b's tombstone completed
  // The version of a at 20 wins over the one at 10, so the column holds 4 and not 3.
  EXPECT_EQ(rows[0]["ix_n"], 4.0);
  EXPECT_EQ(collectionRowCount(r, "i"), 1);
}

// Through the document calls: a put with the counter at 2, then $inc 3.
TEST(Counters, PutThenIncReadsTheSumBeforeAndAfterAFold) {
  auto s = Store::New("cntdocs");
  auto& r = *s.R;
  CommitVersion(r, "c", {}, {{"counters", R"(["hits"])"}});
  ASSERT_TRUE(DocPut(r, "c", {json{{"_id", "p"}, {"hits", 2}, {"name", "x"}}}));
  auto up = DocUpdate(r, "c", json{{"_id", "p"}}, json{{"$inc", {{"hits", 3}}}}, false, false);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->Modified, 1);
  // A failed or empty read gives a null json, whose "hits" is null too, so the comparison fails in
  // the test instead of throwing on a parse.
  auto read = [&] {
    auto got = DocGet(r, "c", "p");
    EXPECT_TRUE(got) << got.error().Message();
    return got && !got->empty() ? json::parse(*got) : json();
  };
  EXPECT_EQ(read()["hits"], 5.0);
  ASSERT_TRUE(DocCompact(r, "c"));
  EXPECT_EQ(read()["hits"], 5.0);
  ASSERT_TRUE(DocUpdate(r, "c", json{{"_id", "p"}}, json{{"$inc", {{"hits", 1}}}}, false, false));
  EXPECT_EQ(read()["hits"], 6.0);
  // The folded total is 5 and would not pass "$gt" 5; the match requires the filter to see 5 + 1 =
  // 6.
  auto found = DocFind(r, "c", json{{"hits", {{"$gt", 5}}}}, 0);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->size(), 1u);
}

TEST(TierFold, KeepsTombstonesSearchColumnAndRefusesPartialHolders) {
  auto s = Store::New("tier");
  auto& r = *s.R;
  SizeSeam sizes;
  CommitVersion(r, "t", {}, {{"ixsText", R"(["title"])"}});
  Append(r, "t", {Row("a", R"({"title":"Old"})", 10)});
  const std::string big = MembersOf(r, "t")[0];
  // 40 MiB lies inside the first range below and outside the second, so the same member is first
  // alone in its range and then left out.
  sizes.Set(big, 40 * MiB);
  Append(r, "t", {DeltaRow{"a", 20, true, Tomb("a"), "", ""}});
  Append(r, "t", {Row("b", R"({"title":"B"})", 30)});

  // A range holding one member folds nothing.
  auto one = docCompactTier(r, "t", 32 * MiB, 256 * MiB, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 0);
  // 0 to 32 MiB takes in the tombstone's member and b's, which keep their small real sizes.
  auto n = docCompactTier(r, "t", 0, 32 * MiB, 2);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  const auto ms = MembersOf(r, "t");
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0], big);
  // The folded member keeps a's tombstone over the kept older version, and
  // the search column every member of the collection carries.
  EXPECT_EQ(Ids(Docs(r, "t")), std::vector<std::string>{"b"});
  auto rows = ReadMember(r, ms[1], "SELECT _id, _deleted, ixs_text FROM read_parquet($M) ORDER BY _id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["_deleted"], true);
  // The search column holds the title in lower case: "B" becomes "b".
  EXPECT_EQ(rows[1]["ixs_text"], "b");

  sizes.Set(ms[1], -1);  // not on local disk
  // This range spans both members, so the fold meets the one that is not held and must fail as a
  // whole instead of folding around it.
  auto refused = docCompactTier(r, "t", 0, 512 * MiB, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            b::Sprintf("member %.10s is not held here; a partial holder must not fold", ms[1]));
}

TEST(CappedFold, NeverTouchesAMemberOfTheCapOrMore) {
  auto s = Store::New("capped");
  auto& r = *s.R;
  SizeSeam sizes;
  // One member per document; the middle one is made huge, so the two to be folded are not
  // neighbours.
  for (int i = 0; i < 3; ++i) Append(r, "c", {Row("d" + std::to_string(i), "{}", 10 + i)});
  const std::string huge = MembersOf(r, "c")[1];
  sizes.Set(huge, 300 * MiB);
  auto res = DocCompactCapped(r, "c");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Members, 2);
  auto ms = MembersOf(r, "c");
  ASSERT_EQ(ms.size(), 2u);
  // The huge member moves to the front and the folded one follows it. Documents are resolved by
  // _ts, so this change of position does not alter them.
  EXPECT_EQ(ms[0], huge);
  // With only the huge member and one other left, nothing is due.
  auto none = DocCompactCapped(r, "c");
  ASSERT_TRUE(none);
  // Nothing due is a success with an empty Hash, not an error.
  EXPECT_EQ(none->Hash, "");
  // The full fold takes it.
  auto full = DocCompact(r, "c");
  ASSERT_TRUE(full);
  EXPECT_EQ(MembersOf(r, "c").size(), 1u);
  EXPECT_EQ(Ids(Docs(r, "c")), (std::vector<std::string>{"d0", "d1", "d2"}));
}

// The commit of the 64th member starts the fold; the 63rd does not (the
// seam makes every member 1 MiB, so 24 MiB of young members are there).
TEST(AutoFold, SixtyFourthCommitFoldsTheYoungMembers) {
  auto s = Store::New("auto64");
  auto& r = *s.R;
  SizeSeam sizes;
  // Applies to members written later too, so it can be set before the loop.
  sizes.All(1 * MiB);
  for (int i = 0; i < 63; ++i) Append(r, "c", {Row("d" + std::to_string(i), "{}", 10 + i)});
  // The fold runs in the background, so even the check that nothing happened has to wait first.
  waitAutoFolds(r);
  EXPECT_EQ(MembersOf(r, "c").size(), 63u);
  Append(r, "c", {Row("d63", "{}", 100)});
  waitAutoFolds(r);
  EXPECT_EQ(MembersOf(r, "c").size(), 1u);
  EXPECT_EQ(Docs(r, "c").size(), 64u);
}

TEST(AutoFold, WhenYoungAndSegmentFoldsAreDue) {
  // Lowers the member count that makes a fold worth considering to 4, for this test only.
  ScopedEnv knob("QUORL_COLL_FOLD_MEMBERS", "4");
  struct Case {
    const char* name;
    int young;
    int64_t youngSize;
    int segments;
    int64_t manifestBytes;
    size_t wantMembers;
  };
  // Four young members reach the knob, but 4 x 160 KiB is only 640 KiB, so a fold also needs the
  // 300 KiB manifest. 32 young are 8 x 4 and need neither. 32 segments fold into one beside the 2
  // young, leaving 3; with 31 nothing folds and 31 + 2 = 33 remain.
  const Case cases[] = {
      {"4 young of 160 KiB: not due", 4, 160 * 1024, 0, 1000, 4},
      {"4 young and a large manifest", 4, 160 * 1024, 0, 300 * 1024, 1},
      {"8x the knob young whatever their size", 32, 1024, 0, 1000, 1},
      {"32 segments beside 2 young", 2, 1024, 32, 300 * 1024, 3},
      {"31 segments: none", 2, 1024, 31, 300 * 1024, 33},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Store::New("autocase" + std::to_string(k++));
    auto& r = *s.R;
    SizeSeam sizes;
    {
      // Built without the automatic fold.
      AutoFoldFn saved = MaybeAutoFold;
      // Without this, the appends would start folds while the members are still being built, and
      // before their sizes are set.
      MaybeAutoFold = nullptr;
      for (int i = 0; i < c.segments + c.young; ++i) Append(r, "c", {Row("d" + std::to_string(i), "{}", 10 + i)});
      MaybeAutoFold = saved;
    }
    const auto ms = MembersOf(r, "c");
    // Members are listed in append order, so the first ones become the 40 MiB segments and the
    // rest the young ones.
    for (int i = 0; i < c.segments + c.young; ++i) sizes.Set(ms[i], i < c.segments ? 40 * MiB : c.youngSize);
    // Count and manifest size are passed in by hand, which lets a case claim a large manifest
    // without building one.
    maybeAutoFold(r, "c", int64_t(ms.size()), c.manifestBytes);
    // Needed before the scope ends as well: the size hook points into the local seam, which a
    // running fold would still call.
    waitAutoFolds(r);
    EXPECT_EQ(MembersOf(r, "c").size(), c.wantMembers);
    EXPECT_EQ(Docs(r, "c").size(), size_t(c.segments + c.young));
  }
}

TEST(AutoFold, BelowTheKnobStartsNoTaskAndAMissingMemberEndsIt) {
  auto s = Store::New("autonone");
  auto& r = *s.R;
  SizeSeam sizes;
  sizes.All(30 * MiB);
  {
    AutoFoldFn saved = MaybeAutoFold;
    MaybeAutoFold = nullptr;
    for (int i = 0; i < 64; ++i) Append(r, "c", {Row("d" + std::to_string(i), "{}", 10 + i)});
    MaybeAutoFold = saved;
  }
  // 64 members exist but 63 are reported, so it is the reported count that is held against the
  // default knob of 64. No wait is needed, since no task may have started.
  maybeAutoFold(r, "c", 63, 1000);
  EXPECT_FALSE(autoFoldRunning(r, "c"));
  // -1 stands for a member that is not on local disk. The task started below then has to end with
  // all 64 members in place.
  sizes.Set(MembersOf(r, "c")[5], -1);
  maybeAutoFold(r, "c", 64, 1000);
  waitAutoFolds(r);
  EXPECT_EQ(MembersOf(r, "c").size(), 64u);
}

}  // namespace
}  // namespace quorl::docstore
