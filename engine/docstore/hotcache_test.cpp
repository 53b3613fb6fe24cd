#include <gtest/gtest.h>

#include "engine/docstore/docstore_test_util.h"

namespace quorl::docstore {
namespace {

using namespace testing;
using nlohmann::json;

// A put as the document writer makes it, then the fill it queues: the
// signature is the one of the version that carried the document.
std::string PutAndFill(repo::Repo& r, const std::string& coll, const std::string& id, const std::string& body) {
  DeltaRow row = Row(id, body);
  auto res = appendDelta(r, coll, {row});
  EXPECT_TRUE(res) << res.error().Message();
  hotFill(r, coll, collectionSigAt(r, coll, res ? res->Hash : ""), {{id, row.Doc}});
  HotFlush(r);
  return row.Doc;
}

TEST(HotCache, AnsweredUntilTheMemberSetChanges) {
  auto s = Store::New("hot");
  auto& r = *s.R;
  const std::string a = PutAndFill(r, "c", "a", R"({"v":1})");
  EXPECT_EQ(hotGet(r, "c", "a"), a);
  EXPECT_EQ(hotGet(r, "c.collection", "a"), a);
  EXPECT_EQ(hotGet(r, "c", "zzz"), "");

  const std::string bdoc = PutAndFill(r, "c", "b", R"({"v":2})");
  EXPECT_EQ(hotGet(r, "c", "a"), "");  // stale under the new member set
  EXPECT_EQ(hotGet(r, "c", "b"), bdoc);

  hotEvict(r, "c", {"b"});
  HotFlush(r);
  EXPECT_EQ(hotGet(r, "c", "b"), "");
}

// Brings every op and member of `from` to `to`, as a sync does.
void SyncInto(repo::Repo& to, repo::Repo& from, const std::string& coll) {
  auto ops = from.OpsSince({});
  ASSERT_TRUE(ops) << ops.error().Message();
  (void)to.IngestOps(*ops);
  auto cm = collectionMembers(from, coll, false);
  ASSERT_TRUE(cm && *cm);
  std::vector<std::string> blobs = (*cm)->Members;
  blobs.push_back((*cm)->LatestHash);
  for (const auto& h : blobs)
    if (!to.HasBlob(h)) {
      ASSERT_TRUE(to.ImportBlob(h, from.BlobPath(h)));
    }
}

// A cached get answers from memory while this process commits nothing; a
// version that arrives from a peer is a commit here, so the next get reads
// the catalogue again and no longer answers the old version.
TEST(HotCache, AVersionFromAPeerEndsWhatGetsAnswer) {
  auto a = Store::New("writer");
  auto b = Store::New("reader");
  ASSERT_TRUE(DocPut(*a.R, "c", {json{{"_id", "x"}, {"v", 1}}}));
  SyncInto(*b.R, *a.R, "c");
  auto first = DocGet(*b.R, "c", "x");
  ASSERT_TRUE(first) << first.error().Message();
  HotFlush(*b.R);
  ASSERT_EQ(hotGet(*b.R, "c", "x"), *first) << "the read filled the cache";
  EXPECT_EQ(json::parse(*first)["v"], 1);

  NextMillis();
  ASSERT_TRUE(DocPut(*a.R, "c", {json{{"_id", "x"}, {"v", 2}}}));
  SyncInto(*b.R, *a.R, "c");
  EXPECT_EQ(hotGet(*b.R, "c", "x"), "");
  auto second = DocGet(*b.R, "c", "x");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(json::parse(*second)["v"], 2);
}

TEST(HotCache, AnOlderDocumentIsNeverStoredUnderANewerSignature) {
  auto s = Store::New("race");
  auto& r = *s.R;
  // Two puts of one id; the first one's fill comes late.
  DeltaRow v1 = Row("x", R"({"v":1})"), v2 = Row("x", R"({"v":2})");
  auto r1 = appendDelta(r, "c", {v1});
  ASSERT_TRUE(r1);
  auto r2 = appendDelta(r, "c", {v2});
  ASSERT_TRUE(r2);
  EXPECT_EQ(collectionSigAt(r, "c", r1->Hash), "");
  hotFill(r, "c", collectionSigAt(r, "c", r1->Hash), {{"x", v1.Doc}});
  HotFlush(r);
  EXPECT_EQ(hotGet(r, "c", "x"), "");

  // A read takes the signature before its query; a write lands meanwhile.
  const std::string before = collectionSig(r, "c");
  ASSERT_FALSE(before.empty());
  DeltaRow v3 = Row("x", R"({"v":3})");
  ASSERT_TRUE(appendDelta(r, "c", {v3}));
  hotFill(r, "c", before, {{"x", v2.Doc}});  // what the read found
  HotFlush(r);
  EXPECT_EQ(hotGet(r, "c", "x"), "");
}

TEST(HotCache, Eligibility) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> extra;
    bool eligible;
  } cases[] = {
      {"plain", {}, true},
      {"null values count as none", {{"merge", "null"}, {"encrypted", "null"}}, true},
      {"encrypted false", {{"encrypted", "false"}}, false},
      {"field merge", {{"merge", R"("field")"}}, false},
      {"counters, even empty", {{"counters", "[]"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Store::New("elig");
    CommitVersion(*s.R, "c", {FakeMember()}, c.extra);
    EXPECT_EQ(hotEligible(*s.R, "c"), c.eligible);
  }
}

TEST(HotCache, EntryHoldsAtMostTwentyThousandDocuments) {
  auto s = Store::New("limit");
  auto& r = *s.R;
  PutAndFill(r, "c", "seed", "{}");
  const std::string sig = collectionSig(r, "c");
  std::vector<HotPair> many;
  for (int i = 0; i < 20000 - 1; ++i) many.push_back({"id" + std::to_string(i), "{}"});
  hotFill(r, "c", sig, many);  // with "seed": 20,000
  hotFill(r, "c", sig, {{"one-too-many", "{}"}, {"id7", R"({"new":1})"}});
  HotFlush(r);
  EXPECT_EQ(hotGet(r, "c", "one-too-many"), "");
  EXPECT_EQ(hotGet(r, "c", "id7"), R"({"new":1})");
  EXPECT_EQ(hotGet(r, "c", "id19998"), "{}");
}

TEST(HotCache, IdleWorkerEndsAndTakesItsDocumentsWithIt) {
  auto s = Store::New("idle");
  auto& r = *s.R;
  const int64_t saved = hotIdleMs.exchange(20);
  const std::string a = PutAndFill(r, "c", "a", "{}");
  ASSERT_TRUE(Eventually([&] { return !hotWorkerRunning(r); }));
  HotFlush(r);  // no worker: returns at once
  EXPECT_EQ(hotGet(r, "c", "a"), "");
  hotIdleMs = saved;
  // The next fill starts a fresh worker (the one the lookup started may
  // still be ending).
  hotFill(r, "c", collectionSig(r, "c"), {{"a", a}});
  HotFlush(r);
  EXPECT_EQ(hotGet(r, "c", "a"), a);
}

TEST(HotCache, ClosingTheStoreAppliesQueuedJobs) {
  auto s = Store::New("close");
  auto& r = *s.R;
  PutAndFill(r, "c", "a", "{}");
  const std::string sig = collectionSig(r, "c");
  for (int i = 0; i < 300; ++i) hotFill(r, "c", sig, {{"k" + std::to_string(i), "{}"}});
  ASSERT_TRUE(r.Close());
  EXPECT_FALSE(hotWorkerRunning(r));
}

}  // namespace
}  // namespace quorl::docstore
