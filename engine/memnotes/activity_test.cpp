// The activity file: entries kept, cut, ordered and serialised.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "engine/json/json.h"
#include "engine/memnotes/memnotes.h"
#include "engine/repo/repo_test_util.h"

namespace mn = quorl::memnotes;
namespace b = quorl::base;

namespace {

std::shared_ptr<quorl::repo::Repo> NewStore(const std::string& name) {
  auto r = quorl::repo::Repo::Init(quorl::repo::testing::TempDir(name), "lib", name);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : nullptr;
}

std::string ReadAll(const std::string& path) {
  auto d = b::ReadFile(path);
  return d ? *d : std::string();
}

}  // namespace

TEST(MemoryActivity, KeepsTheNewestSixtyNewestFirst) {
  auto r = NewStore("act60");
  ASSERT_TRUE(r);
  EXPECT_TRUE(mn::MemoryActivity(*r).empty());
  const int64_t before = b::NowMillis();
  for (int i = 1; i <= 61; ++i) {
    mn::MemoryOp op;
    op.Op = "recall";
    op.Results = i;
    op.Ms = 7;  // always replaced by the time of recording
    mn::RecordMemoryOp(*r, op);
  }
  auto got = mn::MemoryActivity(*r);
  ASSERT_EQ(got.size(), 60u);
  EXPECT_EQ(got.front().Results, 61);
  EXPECT_EQ(got.back().Results, 2);
  for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_GE(got[i].Ms, got[i + 1].Ms);
  EXPECT_GE(got.back().Ms, before);
  EXPECT_EQ(got.front().Node, r->Config.NodeName);
  // On disk: oldest first, compact, no temporary file left beside it.
  auto file = quorl::json::Parse(ReadAll(mn::activityPath(*r)));
  ASSERT_TRUE(file && file->is_array());
  EXPECT_EQ((*file)[0]["results"], 2);
  for (const auto& e : std::filesystem::directory_iterator(r->Root))
    EXPECT_EQ(e.path().filename().string().find(".memory-activity.json.tmp"), std::string::npos) << e.path();
  EXPECT_EQ(std::filesystem::status(mn::activityPath(*r)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

TEST(MemoryActivity, EntryShapeAndTextCut) {
  auto r = NewStore("actshape");
  ASSERT_TRUE(r);
  mn::MemoryOp full;
  full.Op = "remember";
  full.Agent = "ag";
  full.Collection = "notes";
  full.Text = std::string(500, 'q');
  full.Tokens = 3;
  full.TookMs = 4;
  full.Results = 1;
  full.Via = "http";
  full.AnsweredBy = "node";
  full.Node = "elsewhere";
  mn::RecordMemoryOp(*r, full);
  mn::MemoryOp bare;
  bare.Op = "links";
  mn::RecordMemoryOp(*r, bare);

  std::string text = ReadAll(mn::activityPath(*r));
  const std::string cut = std::string(120, 'q') + "\u2026";
  // Member order as the file keeps it; zero and empty members left out.
  auto first = text.find(R"({"ms":)");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(R"(,"op":"remember","agent":"ag","collection":"notes","text":")" + cut +
                      R"(","tokens":3,"tookMs":4,"results":1,"via":"http","answeredBy":"node","node":"elsewhere"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(,"op":"links","node":")" + r->Config.NodeName + R"("}])"), std::string::npos) << text;

  auto got = mn::MemoryActivity(*r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Text, cut);
  EXPECT_EQ(got[1].Node, "elsewhere");
  EXPECT_EQ(got[0].Op, "links");
  nlohmann::json j = got[0];
  EXPECT_EQ(j.size(), 3u) << j.dump();  // ms, op, node
  EXPECT_TRUE(j.contains("ms") && j.contains("op") && j.contains("node"));
}

TEST(MemoryActivity, UnreadableFileStartsANewList) {
  struct Case {
    const char* name;
    const char* content;
  };
  const Case cases[] = {
      {"not JSON", "{{{"},
      {"not a list", R"({"ms":1})"},
      {"a member of the wrong kind", R"([{"ms":1,"op":"recall"},{"ms":"x","op":"recall"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewStore("actbad");
    ASSERT_TRUE(r);
    std::ofstream(mn::activityPath(*r)) << c.content;
    EXPECT_TRUE(mn::MemoryActivity(*r).empty());
    mn::MemoryOp op;
    op.Op = "recall";
    mn::RecordMemoryOp(*r, op);
    auto got = mn::MemoryActivity(*r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Op, "recall");
  }
}

TEST(MemoryActivity, ConcurrentWritersLoseNoEntry) {
  auto r = NewStore("actconc");
  ASSERT_TRUE(r);
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        mn::MemoryOp op;
        op.Op = "recall";
        op.Agent = "t" + std::to_string(t);
        op.Results = i + 1;
        mn::RecordMemoryOp(*r, op);
      }
    });
  for (auto& t : ts) t.join();
  auto got = mn::MemoryActivity(*r);
  ASSERT_EQ(got.size(), 48u);
  std::set<std::pair<std::string, int64_t>> seen;
  for (const auto& e : got) seen.insert({e.Agent, e.Results});
  EXPECT_EQ(seen.size(), 48u);
}
