// Validation as one table: each spec with the exact errors and warnings it
// gives, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/pipespec/internal.h"

namespace {

namespace p = quorl::pipespec;
using Texts = std::vector<std::string>;

// A sound source → target spec; `top` adds spec-level members (ending in a
// comma), `src` members of the source's attrs (starting with a comma).
std::string chain(const std::string& top, const std::string& src = "") {
  // The top members land behind version and name, so a case can state the name again and the later
  // one counts: a blank second name gives "the pipeline has no name" although p was set first. The
  // src members land behind the source's collection, still inside attrs. Both are pasted in as raw
  // text, so a missing comma breaks the JSON and the test stops at Decode.
  return R"({"version":1,"name":"p",)" + top + R"("nodes":[{"id":"s","type":"source","attrs":{"collection":"events")" +
         src + R"(}},{"id":"t","type":"target","attrs":{"collection":"out"}}],"links":[{"from":"s","to":"t"}]})";
}

// Source s, one middle node m of the given type and attrs, target t.
std::string middle(const std::string& type, const std::string& attrs) {
  // The attrs text goes between the braces as it is, with no comma at either end, unlike the src
  // of chain. The spec has no realtime member, so it is a batch spec. Neither link carries a port,
  // which is why a route in the middle also draws the error that its outgoing link names no route.
  return R"({"version":1,"name":"p","nodes":[{"id":"s","type":"source","attrs":{"collection":"events"}},)"
         R"({"id":"m","type":")" +
         type + R"(","attrs":{)" + attrs +
         R"(}},{"id":"t","type":"target","attrs":{"collection":"out"}}],"links":[{"from":"s","to":"m"},{"from":"m","to":"t"}]})";
}

// The text carries the node id m, so it fits specs built by middle(). The model case that expects
// it sets no version at all, which shows that a missing version counts as 'latest'; a version such
// as v2 is an error instead and does not draw this warning.
const std::string kLatest =
    "model m: version is 'latest' — name a hash so that adopting a retrained model is an edit someone makes";

struct Case {
  const char* name;
  // JSON text rather than a built p::Spec, so the row also passes through Decode. A spec with
  // wrong contents must still decode; text that is not a readable spec fails the test before
  // Validate runs.
  std::string spec;
  // Compared whole and in the order Validate reports them, which need not be the order of the
  // members in the spec: the decide row writes head before onabstain, yet the on-abstain error
  // comes first. An empty list means the spec must pass. A lone entry ending in a colon and a
  // space is matched as a prefix only.
  Texts errors;
  Texts warnings;
};

// Runs each row through Decode and Validate and compares both message lists and the OK flag. A
// mismatch found by EXPECT lets the following rows run, while a failed ASSERT leaves the test, so
// the rows behind it are not checked in that run.
TEST(PipespecValidate, Table) {
  // Limits are tested at their edges: a window of 1ms or 1m passes, 0s and 61s fail; 128 threads
  // pass, 129 fail. Some attributes hold JSON inside a JSON string, so the raw literals keep their
  // backslashes: {\"min\":2} written there reaches the attribute as {"min":2}. Rows also pin which
  // checks are skipped after an earlier error: a cycle gives no reachability warnings, and a link
  // into the source gives no cycle error although s and a point at each other.
  const std::vector<Case> cases = {
      {"empty spec", "{}",
       {"version must be 1, got 0", "the pipeline has no name", "the pipeline has no nodes"},
       {"no source node — the pipeline has no input", "no target node — the pipeline discards everything"}},
      {"a sound chain", chain(""), {}, {}},
      {"blank name and a state in capitals", chain(R"("name":"  ","state":"Paused",)"),
       {"the pipeline has no name", "state \"Paused\" is not running or paused"}, {}},
      {"unknown type: not registered, so links to it are missing",
       R"({"version":1,"name":"p","nodes":[{"id":"s","type":"source","attrs":{"collection":"a"}},{"id":"x","type":"bogus"},)"
       R"({"id":"t","type":"target","attrs":{"collection":"b"}}],"links":[{"from":"s","to":"x"},{"from":"x","to":"t"},{"from":"s","to":"t"}]})",
       {"node x: unknown type \"bogus\"", "link s -> x references a missing node", "link x -> t references a missing node"},
       {}},
      {"no id; duplicate id keeps the first and skips the second's attributes",
       R"({"version":1,"name":"p","nodes":[{"id":"s","type":"source","attrs":{"collection":"a"}},{"id":"","type":"mask"},)"
       R"({"id":"s","type":"filter"},{"id":"t","type":"target","attrs":{"collection":"b"}}],"links":[{"from":"s","to":"t"}]})",
       {"a mask node has no id", "duplicate node id s"}, {}},
      {"chain with a filter that names nothing",
       R"({"version":1,"name":"p","nodes":[{"id":"s","type":"source","attrs":{"collection":"a"}},{"id":"f","type":"filter"},)"
       R"({"id":"t","type":"target","attrs":{"collection":"b"}}],"links":[{"from":"s","to":"f"},{"from":"f","to":"t"}]})",
       {}, {"filter f: neither field nor free predicate set"}},
      {"a cycle names its nodes and those downstream, with no reachability after it",
       R"({"version":1,"name":"p","nodes":[{"id":"s","type":"source","attrs":{"collection":"a"}},)"
       R"({"id":"a","type":"filter","attrs":{"field":"x"}},{"id":"b","type":"filter","attrs":{"field":"x"}},)"
       R"({"id":"t","type":"target","attrs":{"collection":"b"}}],)"
       R"("links":[{"from":"s","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"a"},{"from":"b","to":"t"}]})",
       {"cycle through node(s) a, b, t — a pipeline is a DAG"}, {}},
      {"a link into the source: port error and no cycle check",
       R"({"version":1,"name":"p","nodes":[{"id":"s","type":"source","attrs":{"collection":"a"}},)"
       R"({"id":"a","type":"filter","attrs":{"field":"x"}},{"id":"t","type":"target","attrs":{"collection":"b"}}],)"
       R"("links":[{"from":"s","to":"a"},{"from":"a","to":"s"},{"from":"a","to":"t"}]})",
       {"link into source s — a source has no input port"}, {}},
      {"self link and a link out of a target",
       R"({"version":1,"name":"p","nodes":[{"id":"s","type":"source","attrs":{"collection":"a"}},)"
       R"({"id":"t","type":"target","attrs":{"collection":"b"}}],"links":[{"from":"s","to":"s"},{"from":"t","to":"s"},{"from":"s","to":"t"}]})",
       {"node s links to itself", "link out of target t — a target has no output port"}, {}},
      {"route ports hot, cold and none",
       R"({"version":1,"name":"p","nodes":[{"id":"s","type":"source","attrs":{"collection":"a"}},)"
       R"({"id":"r","type":"route","attrs":{"routes":"hot: t > 5\nrest: default"}},)"
       R"({"id":"t","type":"target","attrs":{"collection":"b"}},{"id":"u","type":"target","attrs":{"collection":"c"}},)"
       R"({"id":"v","type":"target","attrs":{"collection":"d"}}],)"
       R"("links":[{"from":"s","to":"r"},{"from":"r","to":"t","port":"hot"},{"from":"r","to":"u","port":"cold"},{"from":"r","to":"v"}]})",
       {"link out of route r names route \"cold\", which it does not declare (it has: hot, rest)",
        "link out of route r names no route — wires from a route carry one of: hot, rest"},
       {}},
      {"a port on a wire that does not leave a route",
       R"({"version":1,"name":"p","nodes":[{"id":"s","type":"source","attrs":{"collection":"a"}},)"
       R"({"id":"t","type":"target","attrs":{"collection":"b"}}],"links":[{"from":"s","to":"t","port":"hot"}]})",
       {}, {"link out of source s carries a port name, which only route nodes use"}},
      {"a step off the road: unreachable and reaching no target",
       R"({"version":1,"name":"p","nodes":[{"id":"s","type":"source","attrs":{"collection":"a"}},)"
       R"({"id":"z","type":"dedupe"},{"id":"t","type":"target","attrs":{"collection":"b"}}],"links":[{"from":"s","to":"t"}]})",
       {}, {"dedupe z is not reachable from any source", "dedupe z never reaches a target"}},
      {"threads 128 and windows 1ms pass", chain(R"("budget":{"threads":128,"window":"1ms","rssMax":"1.5 GiB","priority":"low"},)"), {}, {}},
      {"window 1m passes", chain(R"("budget":{"window":"1m","rssMax":"512mb"},)"), {}, {}},
      {"threads 129, window 0s", chain(R"("budget":{"threads":129,"window":"0s"},)"),
       {"budget.threads 129 is outside 0..128 (0 = engine default)",
        "budget.window \"0s\" is not a duration between 1ms and 1m"},
       {}},
      {"threads -1, window 61s, rssMax and priority",
       chain(R"("budget":{"threads":-1,"rssMax":" 2 GBs","priority":"High","window":"61s"},)"),
       {"budget.threads -1 is outside 0..128 (0 = engine default)",
        "budget.rssMax \" 2 GBs\" is not a byte size (use e.g. 512MB, 2GB, or a plain byte count)",
        "budget.priority \"High\" is not low, normal or high",
        "budget.window \"61s\" is not a duration between 1ms and 1m"},
       {}},
      {"window 1m30s is too long", chain(R"("budget":{"window":"1m30s"},)"),
       {"budget.window \"1m30s\" is not a duration between 1ms and 1m"}, {}},
      {"shards 4 on a batch spec", chain("", R"(,"shards":"4")"),
       {"source shards: lanes stream; set the pipeline to realtime"}, {}},
      {"shards 4 realtime", chain(R"("realtime":true,)", R"(,"shards":"4")"), {}, {}},
      {"shards 0", chain(R"("realtime":true,)", R"(,"shards":"0")"), {"source shards 0: must be 1..256"}, {}},
      {"shards 257", chain(R"("realtime":true,)", R"(,"shards":"257")"), {"source shards 257: must be 1..256"}, {}},
      {"shards not a count", chain(R"("realtime":true,)", R"(,"shards":"four")"),
       {"source shards \"four\": not a count"}, {}},
      {"auto with max 300", chain(R"("realtime":true,)", R"(,"shards":"{\"min\":2,\"max\":300,\"auto\":true}")"),
       {"source shards: auto needs max between min (2) and 256, got 300"}, {}},
      {"auto with min 0", chain(R"("realtime":true,)", R"(,"shards":"{\"min\":0,\"max\":4,\"auto\":true}")"),
       {"source shards 0: must be 1..256"}, {}},
      {"auto 2..8 passes", chain(R"("realtime":true,)", R"(,"shards":"{\"min\":2,\"max\":8,\"auto\":true,\"x\":1}")"),
       {}, {}},
      {"shards object that does not read", chain(R"("realtime":true,)", R"(,"shards":"{\"min\":\"2\"}")"),
       {"source shards \"{\\\"min\\\":\\\"2\\\"}\": min: want a whole number"}, {}},
      {"two sources sharded",
       R"({"version":1,"name":"p","realtime":true,"nodes":[{"id":"s","type":"source","attrs":{"collection":"a","shards":"2"}},)"
       R"({"id":"s2","type":"source","attrs":{"collection":"b"}},{"id":"t","type":"target","attrs":{"collection":"b"}}],)"
       R"("links":[{"from":"s","to":"t"},{"from":"s2","to":"t"}]})",
       {"source shards: a sharded workload has one source (this one has 2)"}, {}},
      {"partition by an empty field", chain("", R"(,"partition":"{\"by\":\" \"}")"),
       {"source partition: names no field"}, {}},
      {"partition with a blank", chain("", R"(,"partition":"{\"by\":\"a b\"}")"),
       {"source partition \"a b\": a top-level field name"}, {}},
      {"partition with a bracket", chain("", R"(,"partition":"a[0]")"),
       {"source partition \"a[0]\": a top-level field name"}, {}},
      {"partition by a dotted path passes", chain("", R"(,"partition":"a.b")"), {}, {}},
      {"partition object that does not read", chain("", R"(,"partition":"{by}")"), {"source partition \"{by}\": json: "}, {}},
      {"a group with a collection, batch, bad pattern",
       chain("", R"(,"group":"events.*, [a")"),
       {"source group \"events.*, [a\": a source names a group or a collection, not both"}, {}},
      {"a group in batch mode",
       R"({"version":1,"name":"p","nodes":[{"id":"s","type":"source","attrs":{"group":"events.*"}},)"
       R"({"id":"t","type":"target","attrs":{"collection":"b"}}],"links":[{"from":"s","to":"t"}]})",
       {"source group \"events.*\": lanes stream; set the pipeline to realtime"}, {"source s: no collection named"}},
      {"a malformed pattern in a group",
       R"({"version":1,"name":"p","realtime":true,"nodes":[{"id":"s","type":"source","attrs":{"group":"events.*, [a"}},)"
       R"({"id":"t","type":"target","attrs":{"collection":"b"}}],"links":[{"from":"s","to":"t"}]})",
       {"source group \"[a\": syntax error in pattern"}, {"source s: no collection named"}},
      {"a grouped table source",
       R"({"version":1,"name":"p","realtime":true,"nodes":[{"id":"s","type":"source","attrs":{"group":"e*","type":"table"}},)"
       R"({"id":"t","type":"target","attrs":{"collection":"b"}}],"links":[{"from":"s","to":"t"}]})",
       {"source group \"e*\": a group is over collections; a table source cannot be grouped"},
       {"source s: no collection named"}},
      {"realtime from another library", chain(R"("realtime":true,)", R"(,"library":"/srv/other")"),
       {"a realtime pipeline cannot stream from another library (source \"s\"): the push comes from this node only"},
       {}},
      {"command timeout 0s passes", middle("command", R"("command":"wc -l","timeout":"0s")"), {}, {}},
      {"command without a line, bad timeout", middle("command", R"("timeout":"soon")"),
       {"command m: timeout \"soon\" is not a duration"}, {"command m: no command line"}},
      {"model timeout 0s", middle("model", R"("model":"scorer","timeout":"0s")"),
       {"model m: timeout \"0s\" is not a duration"}, {kLatest}},
      {"model with every problem",
       middle("model", R"("model":".model","version":"v2","onerror":"skip","batch":"ten","timeout":"-1s","inputs":"a = b\n=x\n\ny")"),
       {"model m: version \"v2\" is neither 'latest' nor a 64-character file hash",
        "model m: onerror \"skip\" is not fail, dead-letter or keep", "model m: batch \"ten\" is not a whole number of 1 or more",
        "model m: timeout \"-1s\" is not a duration", "model m: input mapping \"=x\" is not 'column = field'",
        "model m: input mapping \"y\" is not 'column = field'"},
       {"model m: no model bundle named"}},
      {"decide without decision, bad head",
       middle("decide", R"("head":")" + std::string(64, 'A') + R"(","onabstain":"ignore")"),
       {"decide m: on-abstain \"ignore\" is not keep, escalate, drop or dead-letter",
        "decide m: head \"" + std::string(64, 'A') + "\" is not a 64-character head file hash (empty: the decision's champion)",
        "decide m: no decision named"},
       {}},
      {"route without rules and a line without colon", middle("route", R"("routes":"  \nhot t > 5\n: x")"),
       {"route m: \"hot t > 5\" is not 'name: condition'",
        "link out of route m names no route — wires from a route carry one of: "},
       {"route m: no routes declared (one per line: name: field op value, or name: default)"}},
      {"warnings of the plain steps, in node order",
       R"({"version":1,"name":"p","nodes":[{"id":"s","type":"source","attrs":{"type":"store","store":"relative/dir"}},)"
       R"({"id":"a","type":"set","attrs":{"pairs":"a = 1\nb"}},{"id":"b","type":"mask"},{"id":"c","type":"rollup","attrs":{"aggs":"n = count(*)\nbad"}},)"
       R"({"id":"d","type":"coerce","attrs":{"field":"x","onfail":"dead-letter"}},{"id":"e","type":"enrich","attrs":{"onmiss":"skip"}},)"
       R"({"id":"f","type":"sample","attrs":{"every":"0","fraction":"1.5"}},{"id":"g","type":"sample"},{"id":"h","type":"select"},)"
       R"({"id":"i","type":"rename","attrs":{"pairs":"a -> b\nc"}},{"id":"j","type":"explode"},{"id":"k","type":"extract","attrs":{"pairs":"x"}},)"
       R"({"id":"l","type":"compute","attrs":{"field":"x"}},{"id":"m","type":"dedupe"},)"
       R"({"id":"t","type":"target","attrs":{"kind":"collection","store":"s3://b/p"}},)"
       R"({"id":"u","type":"target","attrs":{"collection":"x","kind":"table","store":"rel"}},)"
       R"({"id":"v","type":"target","attrs":{"collection":"y","kind":"store"}}],)"
       R"("links":[{"from":"s","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"c"},{"from":"c","to":"d"},{"from":"d","to":"e"},)"
       R"({"from":"e","to":"f"},{"from":"f","to":"g"},{"from":"g","to":"h"},{"from":"h","to":"i"},{"from":"i","to":"j"},)"
       R"({"from":"j","to":"k"},{"from":"k","to":"l"},{"from":"l","to":"m"},{"from":"m","to":"t"},{"from":"m","to":"u"},{"from":"m","to":"v"}]})",
       {"source s: store \"relative/dir\" is not a dataset root without .. segments (s3://bucket/prefix, az://container/prefix, "
        "gs://bucket/prefix, or an absolute path)",
        "rollup c: \"bad\" is not 'name = aggregate expression'", "enrich e: on-miss \"skip\" is not keep, drop or dead-letter",
        "sample f: every \"0\" is not a whole number of 1 or more", "sample f: fraction \"1.5\" is not between 0 and 1",
        "target u: store \"rel\" is not a dataset root without .. segments (s3://bucket/prefix, az://container/prefix, "
        "gs://bucket/prefix, or an absolute path)"},
       {"source s: a store source needs its dataset root in the store attribute (s3://bucket/prefix, az://container/prefix, "
        "gs://bucket/prefix, or an absolute path)",
        "source s: no collection named", "set a: \"b\" is not 'field = value'", "mask b: no field named",
        "coerce d: field and type are both needed",
        "coerce d: on-failure is dead-letter but no dead-letter collection is named",
        "enrich e: the lookup collection and the key field are both needed",
        "sample g: neither 'every' nor 'fraction' set — keeps everything", "select h: no fields listed",
        "rename i: \"c\" is not 'from -> to'", "explode j: no array field named", "extract k: \"x\" is not 'path -> field'",
        "compute l: field and expression are both needed", "target t: no collection named",
        "target t: a store mirror needs a table target (a collection is not a list of files)",
        "target u: store \"rel\" must be a URI (s3://bucket/prefix, az://container/prefix or gs://bucket/prefix) or an absolute path",
        "target v: a store target needs its dataset root in the store attribute (s3://bucket/prefix, az://container/prefix, "
        "gs://bucket/prefix, or an absolute path)"}},
      {"a command line with a line feed", middle("command", R"("command":"true\nrm -rf ~")"),
       {"command m: the command line holds a control character (line feed, NUL, …)"}, {}},
      {"a store root climbing out, a relative library",
       R"({"version":1,"name":"p","nodes":[{"id":"s","type":"source","attrs":{"collection":"a","library":"../lib"}},)"
       R"({"id":"t","type":"target","attrs":{"collection":"b","kind":"table","store":"/data/../etc"}}],"links":[{"from":"s","to":"t"}]})",
       {"source s: library \"../lib\" is not an absolute path without .. segments",
        "target t: store \"/data/../etc\" is not a dataset root without .. segments (s3://bucket/prefix, az://container/prefix, "
        "gs://bucket/prefix, or an absolute path)"},
       {}},
  };
  for (const auto& c : cases) {
    // Decode lets through values that are merely wrong: {} arrives with version 0 and no name, and
    // those are left for Validate to report.
    auto s = p::Decode(c.spec);
    ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
    const p::Result r = p::Validate(*s);
    // Both conditions matter. The row with partition {by} expects one error that starts with a
    // text ending in "json: ", and the reader's own wording behind it is not pinned. The route row
    // without rules also ends its last error in a colon and a space, because there are no routes
    // to list, but it expects two errors and so is compared exactly.
    if (c.errors.size() == 1 && c.errors[0].ends_with(": ")) {  // a reader's message follows
      // The count is fixed first, since the next line reads element 0 and would run off an empty
      // list; it also keeps a second, unexpected error from passing unseen.
      ASSERT_EQ(r.Errors.size(), 1u) << c.name;
      EXPECT_TRUE(r.Errors[0].starts_with(c.errors[0])) << c.name << ": " << r.Errors[0];
    } else {
      EXPECT_EQ(r.Errors, c.errors) << c.name;
    }
    // Outside the branch, so a prefix row has its warnings checked as well.
    EXPECT_EQ(r.Warnings, c.warnings) << c.name;
    // OK depends on errors alone: the row with a filter that names nothing has one warning and no
    // errors, and OK must be true there.
    EXPECT_EQ(r.OK, r.Errors.empty()) << c.name;
  }
}

// The messages of Validate show neither the count that SourceShards returns along with an error
// nor the trimmed name that SourcePartition returns, so both are called directly here.
TEST(PipespecValidate, SourceChecksGiveTheirCounts) {
  struct Row {
    const char* name;
    // Goes to chain() as its src, so it starts with a comma or is empty.
    std::string srcAttrs;
    bool realtime;
    int64_t count;
    bool failed;
  };
  // What Count holds after a refusal depends on the cause. A lone 300 is outside 1..256 and falls
  // back to 1; auto with min 2 and max 300 keeps the min, 2; a valid 4 on a batch spec stays 4.
  // Without an error, an absent attribute counts 1, and an object counts its min whether auto or
  // not, so 3 for 3..8.
  const std::vector<Row> rows = {
      {"no shards", "", false, 1, false},
      {"auto object counts its min", R"(,"shards":"{\"min\":3,\"max\":8,\"auto\":true}")", true, 3, false},
      {"fixed object counts min", R"(,"shards":"{\"min\":5}")", true, 5, false},
      {"auto error keeps min", R"(,"shards":"{\"min\":2,\"max\":300,\"auto\":true}")", true, 2, true},
      {"batch refusal keeps the count", R"(,"shards":"4")", false, 4, true},
      {"range refusal gives 1", R"(,"shards":"300")", true, 1, true},
      {"signed count", R"(,"shards":"+2")", true, 2, false},
  };
  for (const auto& row : rows) {
    auto s = p::Decode(chain(row.realtime ? R"("realtime":true,)" : "", row.srcAttrs));
    ASSERT_TRUE(s) << row.name;
    auto sh = p::SourceShards(*s);
    // Stops before the next line follows the pointer. Source is expected in failing rows as well,
    // so a caller can name the node along with the error.
    ASSERT_NE(sh.Source, nullptr) << row.name;
    EXPECT_EQ(sh.Source->ID, "s") << row.name;
    EXPECT_EQ(sh.Count, row.count) << row.name;
    EXPECT_EQ(static_cast<bool>(sh.Err), row.failed) << row.name;
  }
  // A spec without nodes has no source to point at, and its count is 1 rather than 0. Code that
  // takes the count needs no special case for this, but code that follows Source must check it for
  // null first.
  p::Spec none;
  EXPECT_EQ(p::SourceShards(none).Source, nullptr);
  EXPECT_EQ(p::SourceShards(none).Count, 1);
  // Two leniencies in one spec: the key is found although it is written BY, and the blanks around
  // the name are trimmed, so the text {"BY":" vin "} gives vin. A blank inside the name is an
  // error, as the "a b" row of the table shows.
  auto part = p::Decode(chain("", R"(,"partition":"{\"BY\":\" vin \"}")"));
  ASSERT_TRUE(part);
  // A failed result compares as "?" and shows up as an ordinary mismatch instead of being
  // dereferenced.
  EXPECT_EQ(p::SourcePartition(*part).value_or("?"), "vin");
}

// The duration grammar of budgets and steps, and the glob of groups.
TEST(PipespecValidate, DurationsAndGlobs) {
  using namespace std::chrono_literals;
  struct D {
    const char* text;
    // Empty for text that ParseDuration must refuse, which keeps a refusal apart from a parsed
    // zero.
    std::optional<quorl::base::Duration> want;
  };
  for (const auto& d : std::vector<D>{{"1m30s", 90s},
                                      {"850ms", 850ms},
                                      {"250\u00b5s", 250us},
                                      {"250us", 250us},
                                      {"-1.5h", -5400s},
                                      {"+2s", 2s},
                                      {"0", 0s},
                                      {"1ns", 1ns},
                                      {"", std::nullopt},
                                      {"10", std::nullopt},
                                      {"1 s", std::nullopt},
                                      {"1d", std::nullopt},
                                      {"ms", std::nullopt}}) {
    // Refused and accepted texts go through the same comparison. A number needs a unit, so 10 is
    // refused, while 0 alone passes; d is no unit, and a blank before the unit is not skipped.
    // Signs and fractions work: -1.5h is -1.5 times 3600 seconds, so -5400s. Parts add up, so
    // 1m30s is 60 + 30 = 90s.
    EXPECT_EQ(quorl::base::ParseDuration(d.text), d.want) << d.text;
    // The first test guards the access to the value. Zero is left out, so how FormatDuration
    // writes it is not covered here.
    if (d.want && d.want->count() != 0) {
      // The round trip compares values, not spelling: 250us is written back with the micro sign
      // and still parses to the same 250 microseconds. It includes 1ns, which rounding to a
      // coarser unit would turn into zero.
      EXPECT_EQ(quorl::base::ParseDuration(quorl::base::FormatDuration(*d.want)), d.want) << d.text;
    }
  }
  EXPECT_EQ(quorl::base::FormatDuration(90s), "1m30s");
  EXPECT_EQ(quorl::base::FormatDuration(850ms), "850ms");
  // Microseconds come out with the sign U+00B5, not with the plain u that the parser also takes.
  EXPECT_EQ(quorl::base::FormatDuration(250us), "250\u00b5s");

  // Split at its commas, the text gives " a.* ", an empty piece, " b?[0-9] " and another empty
  // piece; trimming and dropping the empty ones leaves two patterns. The parentheses around the
  // expected vector keep the macro from taking the comma in its braces as an argument separator.
  EXPECT_EQ(p::splitPatterns(" a.* ,, b?[0-9] ,"), (std::vector<std::string>{"a.*", "b?[0-9]"}));
  // Blank pieces alone leave no patterns at all, not one empty pattern.
  EXPECT_TRUE(p::splitPatterns(" , ").empty());
}

}  // namespace
