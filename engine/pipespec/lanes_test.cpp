// Lanes: ids, the placement rule as fixed values any node must reproduce,
// lane variables, and the expansion of workloads over a store's collections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/pipespec/internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"
#include "engine/sync/requests.h"

namespace {

namespace p = quorl::pipespec;
namespace b = quorl::base;
using quorl::repo::testing::TempDir;

// Round trip of lane ids, then the names that must not read as lanes.
TEST(PipespecLanes, IDsAndTheirRefusals) {
  const p::Lane l{.Workload = "etl", .Collection = "events", .Shard = 2, .Shards = 4, .Key = "vin"};
  EXPECT_EQ(l.ID(), "etl#events#2/4");
  auto back = p::LaneOf("etl#events#2/4");
  ASSERT_TRUE(back);
  // The expected lane has no Key although `l` has one, because the id does not carry it.
  EXPECT_EQ(*back, (p::Lane{.Workload = "etl", .Collection = "events", .Shard = 2, .Shards = 4}));
  auto nested = p::LaneOf("a#b#c#1/2");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->Workload, "a#b");
  EXPECT_EQ(nested->Collection, "c");
  EXPECT_EQ(p::WorkloadOf("a#b#c#1/2"), "a#b");
  // Among these are a single "#" ("x#1/2"), an empty workload ("#a#0/1"), an empty collection
  // ("w##0/1"), a shard equal to the count ("w#c#4/4") and a negative one. WorkloadOf must hand
  // each back unchanged.
  for (const char* bad : {"x#1/2", "#a#0/1", "w##0/1", "w#c#4/4", "w#c#0/0", "w#c#-1/2", "w#c#1", "w#c#a/2", "plain", "#c#0/1"}) {
    EXPECT_FALSE(p::LaneOf(bad)) << bad;
    EXPECT_EQ(p::WorkloadOf(bad), bad);
  }
}

// Fixed values: every node must put a document in the same lane, so these
// numbers may never change.
TEST(PipespecLanes, PlacementIsTheSameEverywhere) {
  // The FNV-1a offset basis, which an empty text leaves untouched.
  EXPECT_EQ(quorl::sync::ShardHash(""), 2166136261u);
  EXPECT_EQ(quorl::sync::ShardHash("a"), 3826002220u);
  EXPECT_EQ(quorl::sync::ShardHash("abc"), 440920331u);
  EXPECT_EQ(quorl::sync::ShardHash("events.a#vin-0042"), 566612656u);
  const p::Lane one{.Workload = "w", .Collection = "c", .Shard = 0, .Shards = 1};
  // With one shard nothing is hashed, so the empty id is kept as well.
  for (const char* id : {"", "a", "doc-1"}) EXPECT_TRUE(one.Keep(id)) << id;

  struct Row {
    const char* id;
    int64_t lane;  // of 4
  };
  // FNV-1a: "a" 3826002220 (mod 4: 0), "b" 3876335077 (1), "c" 3859557458
  // (2), "abc" 440920331 (3), "12" 501951850 (2), "true" 1303515621 (1); the
  // empty text (2166136261) is placed in lane 0 whatever its hash.
  for (const Row& r : std::vector<Row>{{"", 0}, {"a", 0}, {"b", 1}, {"c", 2}, {"abc", 3}}) {
    // Asking all four lanes proves that exactly one keeps the id. The empty id tests the special
    // case: its hash modulo 4 is 1, yet lane 0 must take it.
    for (int64_t shard = 0; shard < 4; ++shard) {
      const p::Lane l{.Workload = "w", .Collection = "c", .Shard = shard, .Shards = 4};
      EXPECT_EQ(l.Keep(r.id), shard == r.lane) << r.id << " in lane " << shard;
    }
  }

  struct Doc {
    const char* name;
    std::string key;
    std::string doc;
    int64_t lane;  // of 4
  };
  // The same number is placed differently by role: 12 as "_id" goes to lane 0, while 12 as the
  // partition key is hashed as the text "12", 501951850, which modulo 4 is 2. The first two rows
  // share a document and differ only in the key.
  for (const Doc& d : std::vector<Doc>{
           {"by _id", "", R"({"_id":"c","vin":"abc"})", 2},
           {"by key", "vin", R"({"_id":"c","vin":"abc"})", 3},
           {"key missing: lane 0", "vin", R"({"_id":"c"})", 0},
           {"numeric _id: lane 0", "", R"({"_id":12})", 0},
           {"numeric key as its text", "n", R"({"n":12})", 2},
           {"true key as its text", "n", R"({"n":true})", 1},
       }) {
    for (int64_t shard = 0; shard < 4; ++shard) {
      const p::Lane l{.Workload = "w", .Collection = "c", .Shard = shard, .Shards = 4, .Key = d.key};
      EXPECT_EQ(l.KeepDoc(d.doc), shard == d.lane) << d.name << " in lane " << shard;
    }
  }
}

// Substitution with shard 2 of 4, including variables that run into other text.
TEST(PipespecLanes, LaneVariables) {
  const p::Lane l{.Workload = "w", .Collection = "dtc.events", .Shard = 2, .Shards = 4};
  struct Row {
    const char* in;
    const char* out;
  };
  // "$shardss$lanes$$" is read from the left: "$shards" gives 4, "s" is copied, "$lane" gives 2/4,
  // and "s$$" is copied. Names that are no lane variable, such as "$workload", stay as written.
  for (const Row& r : std::vector<Row>{{"curated_$shard", "curated_2"},
                                       {"$shards", "4"},
                                       {"$lane", "2/4"},
                                       {"$collection_copy", "dtc.events_copy"},
                                       {"$shardss$lanes$$", "4s2/4s$$"},
                                       {"no variables", "no variables"},
                                       {"$workload $key", "$workload $key"}}) {
    EXPECT_EQ(p::SubstLane(r.in, l), r.out) << r.in;
  }
}

// A realtime workload over `source` attrs, target t of the given attrs.
p::Spec workload(const std::string& name, std::map<std::string, std::string> src,
                 std::map<std::string, std::string> tgt = {{"kind", "table"}, {"collection", "curated"}}) {
  p::Spec s{.Version = 1, .Name = name, .Realtime = true};
  // The source is node 0 and the target node 1; the expansion test relies on these positions.
  s.Nodes.push_back(p::Node{.ID = "s", .Type = "source", .Attrs = std::move(src)});
  s.Nodes.push_back(p::Node{.ID = "t", .Type = "target", .Attrs = std::move(tgt)});
  s.Links.push_back({"s", "t", ""});
  return s;
}

TEST(PipespecLanes, BoundsAndCounts) {
  auto s = workload("w", {{"collection", "c"}, {"shards", R"({"min":2,"max":8,"auto":true})"}});
  const p::Bounds bo = p::ShardBounds(s);
  EXPECT_EQ(bo.Min, 2);
  EXPECT_EQ(bo.Max, 8);
  EXPECT_TRUE(bo.Auto);
  // One count inside the bounds and one above them; the latter must fall back to the minimum of 2,
  // as a collection without an entry does.
  s.LaneShards = {{"five", 5}, {"nine", 9}};
  EXPECT_EQ(p::laneCount(s, "five"), 5);
  EXPECT_EQ(p::laneCount(s, "nine"), 2);
  EXPECT_EQ(p::laneCount(s, "none"), 2);
  auto fixed = workload("w", {{"collection", "c"}, {"shards", "3"}});
  EXPECT_EQ(p::ShardBounds(fixed).Min, 3);
  EXPECT_FALSE(p::ShardBounds(fixed).Auto);
  // A shard count of 0 still has to end as one lane.
  auto broken = workload("w", {{"collection", "c"}, {"shards", "0"}});
  EXPECT_EQ(p::ShardBounds(broken).Max, 1);
  for (const char* c : {"pipelines", "pipelines.cursors", "pipelines.cursors.x", "subscribers.a", "_quorl_decisions"})
    EXPECT_TRUE(p::groupExcluded(c)) << c;
  // The near misses: "pipelines_x" lacks the dot after the reserved word, and bare "subscribers"
  // is allowed although bare "pipelines" is not.
  for (const char* c : {"pipelines_x", "events", "subscribers"}) EXPECT_FALSE(p::groupExcluded(c)) << c;
}

// A store with these collection names (each a ".collection" file).
std::shared_ptr<quorl::repo::Repo> storeWith(const std::vector<std::string>& names) {
  const std::string dir = TempDir("lanes");
  auto r = quorl::repo::Repo::Init(dir, "lib", "n1");
  EXPECT_TRUE(r) << r.error().Message();
  for (const auto& n : names) {
    // The same file is rewritten for each name; the entry differs by the Name passed to
    // AddFileFull. The name goes into the JSON unescaped, so test names must hold no quote or
    // backslash.
    const std::string path = dir + "/manifest";
    EXPECT_TRUE(b::WriteFileAtomic(path, "{\"name\":\"" + n + "\"}"));
    EXPECT_TRUE((*r)->AddFileFull(path, {.Name = n + ".collection"}));
  }
  return *r;
}

// Expands several workloads in one call, so that each outcome (lanes, an empty group,
// pass-through, refusal) is also shown not to disturb the others.
TEST(PipespecLanes, ExpansionOverAStoresCollections) {
  // The "events." pair feeds the grouped workload, the two "dtc" names differ only in a character
  // that stripe names do not keep, and "pipelines.cursors" is a name groups leave out.
  auto r = storeWith({"events.a", "events.b", "other", "pipelines.cursors", "dtc.events", "dtc_events"});
  std::map<std::string, p::Spec> specs;
  std::map<std::string, int64_t> ts;

  specs["grouped"] = workload("grouped", {{"group", "events.*"}, {"shards", "2"}, {"partition", "vin"}});
  // Keyed by the full lane id, so only this one of the four lanes is affected. PinStrict is false
  // against the workload's true to show that an explicit false overrides.
  specs["grouped"].Lanes["grouped#events.b#1/2"] = p::LanePlan{.Pin = "node-b", .PinStrict = false, .State = "paused"};
  specs["grouped"].Pin = "node-a";
  specs["grouped"].PinStrict = true;
  ts["grouped"] = 42;
  specs["nothing"] = workload("nothing", {{"group", "missing.*"}});
  auto autoScaled = workload("auto", {{"collection", "dtc.events"}, {"shards", R"({"min":2,"max":8,"auto":true})"}},
                             {{"kind", "table"}, {"collection", "curated"}});
  // Lies within 2 to 8, so four lanes are expected rather than the minimum of two.
  autoScaled.LaneShards["dtc.events"] = 4;
  specs["auto"] = autoScaled;
  specs["invalid"] = workload("invalid", {{"collection", "c"}, {"shards", "2"}});
  // The two shards would ask for lanes; the changed version makes Validate refuse the spec, which
  // must then pass through whole.
  specs["invalid"].Version = 2;
  specs["plain"] = workload("plain", {{"collection", "c"}});
  specs["collide"] = workload("collide", {{"group", "dtc*"}});
  // The "$" in the target name means no stripe tables, so "dtc.events" and "dtc_events" do not
  // collide here as they do in "collide": their tables are "copy_dtc.events" and
  // "copy_dtc_events".
  specs["unsafe"] = workload("unsafe", {{"group", "*"}}, {{"kind", "table"}, {"collection", "copy_$collection"}});

  const p::Expanded e = p::ExpandLanes(r.get(), specs, ts);

  // The collections come in sorted order, with the shards counted up within each.
  EXPECT_EQ(e.Lanes.at("grouped"), (std::vector<std::string>{"grouped#events.a#0/2", "grouped#events.a#1/2",
                                                             "grouped#events.b#0/2", "grouped#events.b#1/2"}));
  // The lanes take the place of the workload's own spec.
  EXPECT_FALSE(e.Specs.contains("grouped"));
  const p::Spec& lane = e.Specs.at("grouped#events.b#1/2");
  EXPECT_EQ(lane.Name, "grouped#events.b#1/2");
  EXPECT_EQ(lane.Lane, (p::Lane{.Workload = "grouped", .Collection = "events.b", .Shard = 1, .Shards = 2, .Key = "vin"}));
  // The group has become the one collection of this lane; the other source attributes stay.
  EXPECT_EQ(lane.Nodes[0].Attrs, (std::map<std::string, std::string>{
                                     {"collection", "events.b"}, {"shards", "2"}, {"partition", "vin"}}));
  // The dot of "events.b" turns into "_" in the stripe name, and the shard number comes last.
  EXPECT_EQ(lane.Nodes[1].Attrs, (std::map<std::string, std::string>{
                                     {"kind", "table"}, {"collection", "curated__lane__events_b__1"}, {"laneTarget", "curated"}}));
  EXPECT_TRUE(lane.Lanes.empty());
  EXPECT_EQ(lane.Pin, "node-b");
  EXPECT_FALSE(lane.PinStrict);
  EXPECT_EQ(lane.State, "paused");
  EXPECT_EQ(e.Ts.at("grouped#events.b#1/2"), 42);
  const p::Spec& other = e.Specs.at("grouped#events.a#0/2");
  // A lane without a plan keeps the workload's pin and strictness.
  EXPECT_EQ(other.Pin, "node-a");
  EXPECT_TRUE(other.PinStrict);
  EXPECT_EQ(other.State, "");
  // The workload is left as it was.
  EXPECT_EQ(specs["grouped"].Nodes[0].Attrs.at("group"), "events.*");

  // Matching no collection is not an error: the workload has an entry without lanes and no spec to
  // run.
  EXPECT_TRUE(e.Lanes.at("nothing").empty());
  EXPECT_FALSE(e.Specs.contains("nothing"));

  // An assertion, since the lookup of lane 3 below would throw if there were fewer lanes.
  ASSERT_EQ(e.Lanes.at("auto").size(), 4u);
  EXPECT_EQ(e.Specs.at("auto#dtc.events#3/4").Nodes[1].Attrs.at("collection"), "curated__lane__dtc_events__3");

  EXPECT_EQ(e.Specs.at("invalid"), specs["invalid"]);
  EXPECT_FALSE(e.Lanes.contains("invalid"));
  // No timestamp was given for this workload, so it gets 0.
  EXPECT_EQ(e.Ts.at("invalid"), 0);
  EXPECT_EQ(e.Specs.at("plain"), specs["plain"]);

  // "dtc.events" and "dtc_events" would share the stripe of each shard.
  EXPECT_EQ(e.Errors.at("collide"),
            "workload collide: collections \"dtc.events\" and \"dtc_events\" would write into one stripe table of "
            "curated (curated__lane__dtc_events__…)");
  // A refused workload keeps its spec under its own name, and its lane list is present but empty.
  EXPECT_EQ(e.Specs.at("collide"), specs["collide"]);
  EXPECT_TRUE(e.Lanes.at("collide").empty());
  // "$collection" of a group over every collection is fine for plain names...
  EXPECT_FALSE(e.Errors.contains("unsafe"));
  // The group sets no shards, so each collection gets the single lane "0/1".
  EXPECT_EQ(e.Specs.at("unsafe#other#0/1").Nodes[1].Attrs.at("collection"), "copy_other");
  EXPECT_EQ(e.Errors.size(), 1u);

  // ...and refused once a collection's name could reach a shell or a path.
  auto hostile = storeWith({"ok", "x;rm -rf ~"});
  std::map<std::string, p::Spec> one;
  one["cmd"] = workload("cmd", {{"group", "*"}});
  // Puts the command between source and target, which is why the links are rewritten below to run
  // through it.
  one["cmd"].Nodes.insert(one["cmd"].Nodes.begin() + 1,
                          p::Node{.ID = "c", .Type = "command", .Attrs = {{"command", "load $collection"}}});
  one["cmd"].Links = {{"s", "c", ""}, {"c", "t", ""}};
  const p::Expanded h = p::ExpandLanes(hostile.get(), one, {});
  EXPECT_TRUE(h.Errors.at("cmd").starts_with("workload cmd: collection \"x;rm -rf ~\" cannot stand in for $collection"))
      << h.Errors.at("cmd");
  // Only the workload's own spec is left: "ok" gets no lane either, because one refused collection
  // stops the whole expansion.
  EXPECT_EQ(h.Specs.size(), 1u);
  // ResolveGroup does not judge the characters of a name; the refusal comes from ExpandLanes, and
  // only for workloads that use "$collection".
  EXPECT_EQ(p::ResolveGroup(hostile.get(), "*"), (std::vector<std::string>{"ok", "x;rm -rf ~"}));
  EXPECT_TRUE(p::ResolveGroup(nullptr, "*").empty());

  // A "#" in a collection would make its lane ids read as another workload's.
  auto hashed = storeWith({"a#b"});
  // The id would be "w#a#b#0/1", which LaneOf reads as collection "b" of workload "w#a". This
  // check applies although the workload uses no "$collection".
  const p::Expanded hh = p::ExpandLanes(hashed.get(), {{"w", workload("w", {{"group", "*"}})}}, {});
  EXPECT_EQ(hh.Errors.at("w"), "workload w: collection \"a#b\" holds \"#\", which a lane id cannot carry");
}

}  // namespace
