// Specs in a temporary library's "pipelines" collection, read by the
// project's duckdb program (QUORL_DUCKDB).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/docstore/docstore.h"
#include "engine/lake/lake_test_util.h"
#include "engine/pipespec/internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"

namespace {

namespace p = quorl::pipespec;
namespace b = quorl::base;
using quorl::repo::testing::TempDir;

// Registered during static initialisation, before the tests run. GoogleTest owns the environment
// and deletes it, so nothing here may free the pointer.
const auto* const duckEnv =
    ::testing::AddGlobalTestEnvironment(new quorl::lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

// Called once by each test, so none of them depends on documents another one stored.
std::shared_ptr<quorl::repo::Repo> newStore() {
  auto r = quorl::repo::Repo::Init(TempDir("pipelines"), "lib", "n1");
  EXPECT_TRUE(r) << r.error().Message();
  return *r;
}

// Builds s -> f -> t, a spec that validates without errors. An empty filterField leaves the filter
// with neither field nor logic, which yields exactly one warning.
p::Spec chain(const std::string& name, const std::string& filterField) {
  p::Spec s{.Version = 1, .Name = name};
  s.Nodes = {p::Node{.ID = "s", .Type = "source", .Attrs = {{"collection", "orders"}}},
             p::Node{.ID = "f", .Type = "filter", .Attrs = {{"field", filterField}}},
             p::Node{.ID = "t", .Type = "target", .Attrs = {{"collection", "out"}}}};
  s.Links = {{"s", "f", ""}, {"f", "t", ""}};
  return s;
}

TEST(PipespecStore, SaveLoadAndList) {
  auto r = newStore();
  // A library that never stored a pipeline.
  auto none = p::LoadTS(*r, "etl");
  ASSERT_TRUE(none) << none.error().Message();
  // Never stored is a success without a spec, not an error, and the timestamp stays 0.
  EXPECT_FALSE(none->Spec);
  EXPECT_EQ(none->Ts, 0);
  auto empty = p::LoadAll(*r);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->Specs.empty());
  EXPECT_TRUE(empty->Ts.empty());

  p::Spec first = chain("etl", "amount");
  // Taken before Save stamps its own time; the later check is "at least", since both may fall in
  // the same millisecond.
  const int64_t before = b::NowMillis();
  auto saved = p::Save(*r, first);
  ASSERT_FALSE(saved.Err) << saved.Err.Message();
  EXPECT_TRUE(saved.OK);
  EXPECT_TRUE(saved.Errors.empty());
  EXPECT_TRUE(saved.Warnings.empty());

  auto got = p::LoadTS(*r, "etl");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->Spec);
  EXPECT_EQ(*got->Spec, first);
  EXPECT_GE(got->Ts, before);

  // A duplicate node id: refused, nothing stored, the previous version kept.
  p::Spec dup = chain("etl", "other");
  // The second f is turned away before its attributes are examined, so the mask's missing field
  // adds no warning and the duplicate id is the single error.
  dup.Nodes.push_back(p::Node{.ID = "f", .Type = "mask"});
  auto refused = p::Save(*r, dup);
  EXPECT_TRUE(b::Is(refused.Err, p::ErrNotSaved));
  EXPECT_EQ(refused.Err.Message(), "spec has structural errors — not saved");
  EXPECT_FALSE(refused.OK);
  EXPECT_EQ(refused.Errors, std::vector<std::string>{"duplicate node id f"});
  auto still = p::LoadTS(*r, "etl");
  ASSERT_TRUE(still && still->Spec);
  // Nodes[1] is the filter from chain; "amount" shows that the refused spec with "other" did not
  // replace the stored one.
  EXPECT_EQ(still->Spec->Nodes[1].Attrs.at("field"), "amount");

  // Warnings only: stored, with the warnings.
  p::Spec warned = chain("  padded  ", "");
  auto w = p::Save(*r, warned);
  ASSERT_FALSE(w.Err) << w.Err.Message();
  EXPECT_EQ(w.Warnings, std::vector<std::string>{"filter f: neither field nor free predicate set"});
  // Validation trims the name just to see whether it is empty, so the padded name is stored
  // verbatim and "padded" finds nothing.
  auto padded = p::LoadTS(*r, "  padded  ");
  ASSERT_TRUE(padded && padded->Spec);
  EXPECT_EQ(padded->Spec->Name, "  padded  ");
  auto trimmed = p::LoadTS(*r, "padded");
  ASSERT_TRUE(trimmed);
  EXPECT_FALSE(trimmed->Spec);

  auto all = p::LoadAll(*r);
  ASSERT_TRUE(all) << all.error().Message();
  // Two specs, etl and the padded one: the refused duplicate left no document behind.
  EXPECT_EQ(all->Specs.size(), 2u);
  EXPECT_EQ(all->Specs.at("etl"), first);
  EXPECT_EQ(all->Specs.at("  padded  ").Name, "  padded  ");
  EXPECT_EQ(all->Ts.at("etl"), got->Ts);
}

// Documents written into "pipelines" by others: an unreadable spec, a
// document of another kind, and enough specs for more than one page.
TEST(PipespecStore, ListsEverySpecAndSkipsWhatDoesNotRead) {
  auto r = newStore();
  // Written straight through DocPutTS, past the validation in Save, which is how documents that do
  // not decode can get in.
  std::vector<nlohmann::json> docs;
  for (int i = 0; i < 600; ++i)
    docs.push_back({{"_id", "p" + std::to_string(i)},
                    {"kind", "pipeline-spec"},
                    {"spec", {{"version", 1}, {"name", "p" + std::to_string(i)}}},
                    {"ts", i}});
  // Two ways to be unreadable: this spec is a text and fails in readDoc itself, while the next one
  // is an object whose nodes value fails in Decode.
  docs.push_back({{"_id", "bad"}, {"kind", "pipeline-spec"}, {"spec", "not an object"}, {"ts", 1}});
  docs.push_back({{"_id", "wrongtype"}, {"kind", "pipeline-spec"}, {"spec", {{"nodes", 3}}}, {"ts", 1}});
  // The kind filter leaves this one out of the query, so it is neither listed nor reported on
  // stderr.
  docs.push_back({{"_id", "note"}, {"kind", "something-else"}, {"spec", {{"version", 1}}}});
  auto put = quorl::docstore::DocPutTS(*r, "pipelines", docs);
  ASSERT_TRUE(put) << put.error().Message();

  ::testing::internal::CaptureStderr();
  auto all = p::LoadAll(*r);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all) << all.error().Message();
  // 602 documents match the kind, read as pages of 500 and 102; the two unreadable ones are
  // skipped and 600 remain.
  EXPECT_EQ(all->Specs.size(), 600u);
  EXPECT_EQ(all->Ts.at("p599"), 599);
  EXPECT_EQ(all->Specs.at("p17").Name, "p17");
  EXPECT_FALSE(all->Specs.contains("note"));
  EXPECT_NE(err.find("pipelines: spec \"bad\" unreadable, skipped: spec: want an object\n"), std::string::npos) << err;
  EXPECT_NE(err.find("pipelines: spec \"wrongtype\" unreadable, skipped: nodes: want a list, not a number\n"),
            std::string::npos)
      << err;

  // Asked for by name, the document that the listing merely skipped is an error.
  auto bad = p::LoadTS(*r, "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "stored spec unreadable: spec: want an object");
  // The filter asks for the kind as well as the _id, so a document of another kind counts as not
  // stored.
  auto note = p::LoadTS(*r, "note");
  ASSERT_TRUE(note);
  EXPECT_FALSE(note->Spec);
}

TEST(PipespecStore, MissingMembersAreFetchedAtMostThreeRounds) {
  auto r = newStore();
  // Has to contain the wording that membersMissing looks for, or no fetch would take place.
  const b::Error missing = b::Errorf("collection needs every member local — fetch 1 missing (abcdef0123…)");
  int reads = 0, fetches = 0;
  auto keepMissing = [&](quorl::repo::Repo&, std::string_view coll) {
    EXPECT_EQ(coll, "pipelines");
    ++fetches;
    return p::FetchTally{.Fetched = 1, .Missing = 2};
  };
  // The comma expression counts the read and then returns the failure.
  auto st = p::withMembersLocal(*r, "pipelines", [&]() -> b::Status { return ++reads, b::Fail(missing); },
                                keepMissing);
  ASSERT_FALSE(st);
  // One read up front and one after each of the three fetches makes four.
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(fetches, 3);
  // 3 fetched is 1 from each round added up; 2 still missing is the last round's figure alone.
  EXPECT_EQ(st.error().Message(),
            "collection needs every member local — fetch 1 missing (abcdef0123…) (after three fetch rounds of "
            "pipelines: 3 fetched, 2 still missing)");

  // The second read goes through.
  reads = fetches = 0;
  // Fails on the first call and succeeds on the second, so a single fetch is enough.
  st = p::withMembersLocal(*r, "pipelines", [&]() -> b::Status { return ++reads == 1 ? b::Fail(missing) : b::Ok(); },
                           keepMissing);
  EXPECT_TRUE(st);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(fetches, 1);

  // A failing fetch ends it; an error of another kind is not retried.
  reads = 0;
  st = p::withMembersLocal(
      *r, "pipelines", [&]() -> b::Status { return ++reads, b::Fail(missing); },
      [](quorl::repo::Repo&, std::string_view) { return p::FetchTally{.Err = b::Errorf("no peer holds it")}; });
  ASSERT_FALSE(st);
  // The fetch error returns before the read is tried again.
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(st.error().Message().ends_with("(and fetching pipelines's members failed: no peer holds it)"));
  reads = 0;
  st = p::withMembersLocal(*r, "pipelines", [&]() -> b::Status { return ++reads, b::Failf("disk on fire"); },
                           keepMissing);
  EXPECT_EQ(reads, 1);
  // The message comes back unchanged, without the note about fetch rounds.
  EXPECT_EQ(st.error().Message(), "disk on fire");
  // Covers the second wording, which the cases above do not use.
  EXPECT_TRUE(p::membersMissing(b::Errorf("view \"x\": member abc… not local — quorl fetch it first")));
}

}  // namespace
