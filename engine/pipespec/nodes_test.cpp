// Two engine nodes on 127.0.0.1 in one library: a spec saved on one is
// listed on the other after a sync (its collection's members fetched on
// the read), and both expand it into the same lanes.
#include <gtest/gtest.h>

#include "engine/docstore/docstore.h"
#include "engine/lake/lake_test_util.h"
#include "engine/node/node.h"
#include "engine/pipespec/internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"

namespace {

namespace p = quorl::pipespec;
namespace b = quorl::base;
namespace node = quorl::node;
using quorl::repo::testing::TempDir;

const auto* const duckEnv =
    ::testing::AddGlobalTestEnvironment(new quorl::lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

node::Config quiet(const std::string& dir) {
  node::Config c;
  c.Dir = dir;
  c.Library = "lib";
  c.Name = "n";
  c.Listen = node::Auto;
  c.API = node::Off;
  c.SyncEvery = b::Duration(-1);
  c.FollowEvery = b::Duration(-1);
  return c;
}

TEST(PipespecNodes, ASpecSavedOnOneNodeIsListedAndLanedAlikeOnAnother) {
  auto a = node::Node::Start(quiet(TempDir("a")));
  ASSERT_TRUE(a) << a.error().Message();
  auto bn = node::Node::Start(quiet(TempDir("b")));
  ASSERT_TRUE(bn) << bn.error().Message();
  quorl::repo::Repo& ar = *(*a)->Repo();
  quorl::repo::Repo& br = *(*bn)->Repo();

  p::Spec s{.Version = 1, .Name = "etl", .Realtime = true};
  s.Nodes = {p::Node{.ID = "s", .Type = "source", .Attrs = {{"collection", "events"}, {"shards", "3"}, {"partition", "vin"}}},
             p::Node{.ID = "t", .Type = "target", .Attrs = {{"kind", "table"}, {"collection", "curated"}}}};
  s.Links = {{"s", "t", ""}};
  auto saved = p::Save(ar, s);
  ASSERT_FALSE(saved.Err) << saved.Err.Message();

  quorl::repo::PeerInfo peer;
  peer.NodeID = ar.Config.NodeID;
  peer.Name = "a";
  peer.Host = "127.0.0.1";
  peer.Port = (*a)->Port();
  peer.WireTls = 1;
  ASSERT_TRUE(br.RememberPeer(peer));
  (*bn)->Sync();
  ASSERT_EQ(br.Vector().value(), ar.Vector().value());

  // The sync brought the collection's ops, not its member: a plain read
  // refuses, and the listing fetches the member from a.
  auto direct = quorl::docstore::DocFind(br, "pipelines", nlohmann::json::object(), 0);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(p::membersMissing(direct.error())) << direct.error().Message();

  auto onA = p::LoadAll(ar);
  ASSERT_TRUE(onA) << onA.error().Message();
  auto onB = p::LoadAll(br);
  ASSERT_TRUE(onB) << onB.error().Message();
  ASSERT_EQ(onB->Specs.size(), 1u);
  EXPECT_EQ(onB->Specs.at("etl"), s);
  EXPECT_EQ(onB->Ts, onA->Ts);

  const p::Expanded ea = p::ExpandLanes(&ar, onA->Specs, onA->Ts);
  const p::Expanded eb = p::ExpandLanes(&br, onB->Specs, onB->Ts);
  EXPECT_EQ(eb.Lanes.at("etl"), (std::vector<std::string>{"etl#events#0/3", "etl#events#1/3", "etl#events#2/3"}));
  EXPECT_EQ(eb.Lanes, ea.Lanes);
  EXPECT_EQ(eb.Specs, ea.Specs);
  EXPECT_EQ(eb.Specs.at("etl#events#1/3").Nodes[1].Attrs.at("collection"), "curated__lane__events__1");

  EXPECT_TRUE((*bn)->Stop());
  EXPECT_TRUE((*a)->Stop());
}

}  // namespace
