// The JSON form of a spec: byte-identical round trips, the omission rules,
// lenient reading, and input that must be refused without harm.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/pipespec/pipespec.h"

namespace {

namespace p = quorl::pipespec;

// Canonical texts (keys in declared order, map keys in byte order, <, > and
// & escaped): each must decode and encode back byte for byte.
TEST(PipespecModel, CanonicalTextsRoundTripByteForByte) {
  // The position of entries matters: the checks after the loop pick the text with every field as
  // texts[3], so a new entry belongs at the end.
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"bare spec: only version, name, nodes, links and every node's attrs",
       R"({"version":1,"name":"bare","nodes":[{"id":"s","type":"source","x":0,"y":0,"attrs":{}}],"links":[]})"},
      {"chain with a filter",
       R"({"version":1,"name":"chain","nodes":[{"id":"s","type":"source","x":10,"y":20.5,"attrs":{"collection":"orders"}},)"
       R"({"id":"f","type":"filter","x":-3.25,"y":1e-7,"attrs":{}},{"id":"t","type":"target","x":1e+21,"y":0,"attrs":{"collection":"out"}}],)"
       R"("links":[{"from":"s","to":"f"},{"from":"f","to":"t"}]})"},
      {"route ports kept, a wire without port writes none",
       R"({"version":1,"name":"routes","nodes":[{"id":"s","type":"source","x":0,"y":0,"attrs":{"collection":"m"}},)"
       R"({"id":"r","type":"route","x":0,"y":0,"attrs":{"routes":"hot: t \u003e 5\nrest: default"}},)"
       R"({"id":"t","type":"target","x":0,"y":0,"attrs":{"collection":"hot"}},{"id":"u","type":"target","x":0,"y":0,"attrs":{"collection":"rest"}}],)"
       R"("links":[{"from":"s","to":"r"},{"from":"r","to":"t","port":"hot"},{"from":"r","to":"u","port":"rest"}]})"},
      {"every field of a pipeline, a plan with pinStrict false and one without",
       R"({"version":1,"name":"etl \u0026 co","nodes":[{"id":"s","type":"source","x":1,"y":2,"attrs":{"group":"events.*","partition":"{\"by\":\"vin\"}","shards":"{\"min\":2,\"max\":8,\"auto\":true}"}}],)"
       R"("links":[],"budget":{"threads":4,"rssMax":"2GB","priority":"high","window":"250ms","rate":1500.5},"realtime":true,)"
       R"("state":"paused","stateBy":"node-a","stateAt":1700000000000,"runAt":1700000000001,"pin":"node-b","pinStrict":true,)"
       R"("lanes":{"etl#events.a#0/2":{"pin":"n1","pinStrict":false,"state":"running","stateBy":"n2","stateAt":5},"etl#events.a#1/2":{}},)"
       R"("lane":{"workload":"etl","collection":"events.a","shard":1,"shards":2,"key":"vin"},"laneShards":{"events.a":5,"events.b":2},)"
       R"("laneScaledAt":{"events.a":1700000000002},"laneNotes":{"events.a":"at its maximum and still behind"}})"},
      {"a lane without a key, a budget with threads only",
       R"({"version":1,"name":"w#events#0/1","nodes":[],"links":[],"budget":{"threads":128},"lane":{"workload":"w","collection":"events","shard":0,"shards":1}})"},
  };
  // Text is compared with text, so a changed key order, a lost escape or another spelling of a
  // number fails even when the decoded specs would be equal. The coordinates 20.5, 1e-7 and 1e+21
  // pin the number format in particular.
  for (const auto& [name, text] : texts) {
    auto s = p::Decode(text);
    ASSERT_TRUE(s) << name << ": " << s.error().Message();
    auto out = p::Encode(*s);
    ASSERT_TRUE(out) << name;
    EXPECT_EQ(*out, text) << name;
  }
  // A byte-equal round trip cannot show that a value landed in the right field, since two fields
  // swapped alike in reading and writing would cancel out. These checks look at the decoded spec
  // itself.
  auto full = p::Decode(texts[3].second);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Name, "etl & co");
  ASSERT_EQ(full->Lanes.size(), 2u);
  // The two plans differ only in kind of absence: the first says false outright, the second says
  // nothing and must stay nullopt.
  EXPECT_EQ(full->Lanes.at("etl#events.a#0/2").PinStrict, std::optional<bool>(false));
  EXPECT_EQ(full->Lanes.at("etl#events.a#1/2").PinStrict, std::nullopt);
  ASSERT_TRUE(full->Lane);
  EXPECT_EQ(full->Lane->Key, "vin");
  EXPECT_EQ(full->LaneShards.at("events.b"), 2);
}

// A spec holding each of the 19 node types with every attribute of its
// vocabulary survives encode, decode and encode unchanged.
TEST(PipespecModel, EveryNodeTypeAndAttributeSurvivesTheRoundTrip) {
  // The types are listed here by hand and not taken from the table, so NodeType losing or renaming
  // one of them makes the assertion in the loop fail.
  const std::vector<std::pair<std::string, std::vector<std::string>>> vocab = {
      {"source", {"library", "type", "collection", "store", "cursorField", "idField", "group", "partition", "shards"}},
      {"filter", {"field", "op", "value", "logic"}},
      {"rename", {"pairs"}},
      {"select", {"mode", "fields"}},
      {"coerce", {"field", "type", "onfail", "dlq"}},
      {"compute", {"field", "expr"}},
      {"mask", {"field", "strategy"}},
      {"enrich", {"collection", "key", "lookup", "fields", "prefix", "onmiss", "dlq"}},
      {"route", {"routes"}},
      {"command", {"command", "timeout", "dlq"}},
      {"model", {"model", "version", "inputs", "prefix", "onerror", "dlq", "batch", "timeout", "requires", "gpu"}},
      {"decide", {"decision", "field", "prefix", "head", "onabstain", "dlq"}},
      {"sample", {"every", "fraction"}},
      {"dedupe", {"field"}},
      {"set", {"pairs"}},
      {"explode", {"field", "as", "index"}},
      {"extract", {"pairs"}},
      {"rollup", {"group", "aggs"}},
      {"target", {"kind", "collection", "store", "laneTarget"}},
  };
  p::Spec s;
  s.Version = 1;
  s.Name = "all";
  int i = 0;
  for (const auto& [type, attrs] : vocab) {
    ASSERT_TRUE(p::NodeType(type)) << type;
    // Multiples of 0.1 are mostly not exact in binary: at i = 3, Y is -0.30000000000000004. Such
    // values compare equal after the round trip only if the writer emits enough digits.
    p::Node n{.ID = type + std::to_string(i), .Type = type, .X = i * 1.5, .Y = -i * 0.1};
    // Each value names its type and attribute, so a mixed-up entry shows, and carries angle
    // brackets, quotes, a non-ASCII letter, a newline and a tab to exercise the escaping.
    for (const auto& a : attrs) n.Attrs[a] = type + "." + a + " <\"é\">\n\tline two";
    // Must run before the push below: back() is still the previous node here, and n.ID has not
    // been moved away yet. Wires into the filter get an empty port, so both the written and the
    // omitted form of "port" occur.
    if (i > 0) s.Links.push_back({s.Nodes.back().ID, n.ID, type == "filter" ? "" : "p"});
    s.Nodes.push_back(std::move(n));
    ++i;
  }
  auto text = p::Encode(s);
  ASSERT_TRUE(text);
  auto back = p::Decode(*text);
  ASSERT_TRUE(back) << back.error().Message();
  // The defaulted comparison covers every field of the spec, coordinates included, without
  // tolerance.
  EXPECT_EQ(*back, s);
  auto again = p::Encode(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
  // The lookup is exact: neither another letter case nor a likely synonym counts as a known type.
  EXPECT_FALSE(p::NodeType("Source"));
  EXPECT_FALSE(p::NodeType("sink"));
  EXPECT_EQ(p::NodeType("source")->In, false);
  EXPECT_EQ(p::NodeType("target")->Out, false);
}

TEST(PipespecModel, OmissionRules) {
  p::Spec s{.Version = 1, .Name = "n"};
  s.Budget = p::Budget{};  // present but empty writes nothing
  s.Lanes["x"] = p::LanePlan{};
  // An explicit false is the one setting of this plan and must be written, while the plan above it
  // shrinks to {} but keeps its id.
  s.Lanes["y"] = p::LanePlan{.PinStrict = false};
  auto text = p::Encode(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"version":1,"name":"n","nodes":[],"links":[],"lanes":{"x":{},"y":{"pinStrict":false}}})");

  // The budget made above is still present, so only its rate changes. NaN is not equal to 0, so
  // the rate is not left out as unset and the writer has to refuse it.
  s.Budget->Rate = std::nan("");
  EXPECT_FALSE(p::Encode(s));
}

TEST(PipespecModel, ReadsLenientlyKeysInAnyCaseNullAsEmptyUnknownKeysIgnored) {
  // The first "nodes" is null and must be skipped without hiding the later "NODES", which carries
  // the only node. Nulls also stand for a list element, a budget, a lane plan, a note and an
  // attribute, because each of these takes a different path through the readers.
  auto s = p::Decode(
      R"({"VERSION":1,"Name":"a","name":"b","nodes":null,"links":[null],"budget":null,"Realtime":true,)"
      R"("lanes":{"l":null},"whatever":{"deep":[1,2,{"x":null}]},"laneNotes":{"c":null},)"
      R"("NODES":[{"ID":"s","Type":"source","attrs":{"k":null},"extra":1}]})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Version, 1);
  EXPECT_EQ(s->Name, "b");  // the later spelling wins
  ASSERT_EQ(s->Nodes.size(), 1u);
  EXPECT_EQ(s->Nodes[0].ID, "s");
  // A null map value keeps its key with an empty text, whereas a null field is passed over.
  EXPECT_EQ(s->Nodes[0].Attrs.at("k"), "");
  ASSERT_EQ(s->Links.size(), 1u);
  // The null element is not dropped: the list has one link, with all its fields empty.
  EXPECT_EQ(s->Links[0], p::Link{});
  // Null leaves the optional unset; an empty object would have made it present.
  EXPECT_FALSE(s->Budget);
  EXPECT_TRUE(s->Realtime);
  EXPECT_EQ(s->Lanes.at("l"), p::LanePlan{});
  EXPECT_EQ(s->LaneNotes.at("c"), "");

  auto nul = p::Decode("null");
  ASSERT_TRUE(nul);
  EXPECT_EQ(*nul, p::Spec{});
}

TEST(PipespecModel, PausedOnlyForTheExactState) {
  EXPECT_FALSE(p::Paused(nullptr));
  // Neither letter case nor a leading blank is forgiven, in contrast to the way JSON keys are
  // matched.
  for (auto [state, paused] : std::vector<std::pair<std::string, bool>>{
           {"paused", true}, {"Paused", false}, {"running", false}, {"", false}, {" paused", false}}) {
    p::Spec s{.State = state};
    EXPECT_EQ(p::Paused(&s), paused) << state;
  }
}

TEST(PipespecModel, BadInputIsAnErrorNeverACrash) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // start of the error text
  };
  // The prefixes pin the path and the wanted kind, list index included: the bad x sits in the
  // second node, hence nodes[1].x. The 100000 brackets of "deep nesting" are balanced, so only
  // their depth can be at fault. "deep attrs" is broken JSON as well, and getting the depth
  // message for it shows that the depth check runs ahead of the parser.
  const std::vector<Case> cases = {
      {"not JSON", "{\"version\":1,", "json: "},
      {"not an object", "[1,2]", "spec: want an object, not a list"},
      {"version as text", R"({"version":"1"})", "version: want a whole number, not a text"},
      {"version with a fraction", R"({"version":1.0})", "version: want a whole number, not a fraction"},
      {"version beyond 64 bits", R"({"version":18446744073709551615})", "version: 18446744073709551615 does not fit"},
      {"nodes as object", R"({"nodes":{}})", "nodes: want a list, not an object"},
      {"node x as text", R"({"nodes":[{},{"x":"1"}]})", "nodes[1].x: want a number, not a text"},
      {"attr value a number", R"({"nodes":[{"attrs":{"a":1}}]})", "nodes[0].attrs.a: want a text, not a number"},
      {"nested attrs", R"({"nodes":[{"attrs":{"a":{"b":{"c":"d"}}}}]})", "nodes[0].attrs.a: want a text, not an object"},
      {"pinStrict as text", R"({"lanes":{"l":{"pinStrict":"no"}}})", "lanes.l.pinStrict: want a flag, not a text"},
      {"lane shard as text", R"({"lane":{"shard":"1"}})", "lane.shard: want a whole number, not a text"},
      {"laneShards value text", R"({"laneShards":{"c":"2"}})", "laneShards.c: want a whole number, not a text"},
      {"deep nesting", R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "json: nested deeper than 512 levels"},
      {"deep attrs", R"({"nodes":[{"attrs":{"a":)" + std::string(5000, '{') + "}", "json: nested deeper"},
      {"invalid UTF-8", "{\"name\":\"\xff\"}", "json: "},
  };
  for (const auto& c : cases) {
    auto s = p::Decode(c.text);
    ASSERT_FALSE(s) << c.name;
    // Only the start is compared, which leaves the parser free in how it words the rest after
    // "json: ".
    EXPECT_TRUE(s.error().Message().starts_with(c.want)) << c.name << ": " << s.error().Message();
  }
}

TEST(PipespecModel, TenThousandNodesReadWriteAndValidate) {
  p::Spec s{.Version = 1, .Name = "big"};
  for (int i = 0; i < 10000; ++i) {
    // Forms one chain: node 0 is the source, node 9999 the target and the 9998 between them are
    // filters. Each node gets both attributes whatever its type, and Validate is expected to raise
    // no warning about that.
    p::Node n{.ID = "n" + std::to_string(i), .Type = i == 0 ? "source" : i == 9999 ? "target" : "filter"};
    n.Attrs["collection"] = "c";
    n.Attrs["field"] = "f";
    if (i > 0) s.Links.push_back({s.Nodes.back().ID, n.ID, ""});
    s.Nodes.push_back(std::move(n));
  }
  auto text = p::Encode(s);
  ASSERT_TRUE(text);
  auto back = p::Decode(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Nodes.size(), 10000u);
  // Validates the decoded copy, so the whole path from text to checked spec is covered at this
  // size.
  auto r = p::Validate(*back);
  EXPECT_TRUE(r.OK);
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_TRUE(r.Warnings.empty());
}

}  // namespace
