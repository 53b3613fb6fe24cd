// Catalogue queries: meta values read as JSON and compared, QueryMeta over a
// real catalogue, relations and version chains, blob holders, files by tag,
// renames and unfinished downloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "engine/json/json.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"

namespace quorl::repo {
namespace {

namespace b = quorl::base;
using namespace testing;

// Each call opens a catalogue in a temporary directory, so a test starts with only the rows it
// adds itself.
std::shared_ptr<Repo> newStore() { return Repo::Init(TempDir(), "lib", "node").value(); }

// Pads a short prefix with zeros to 64 characters: "a1" gets 62 of them. The prefix must not be
// longer than 64, or the subtraction wraps around. Prefixes that differ only in trailing zeros,
// such as "a" and "a0", give the same hash.
std::string hashOf(const std::string& head) { return head + std::string(64 - head.size(), '0'); }

// Goes through AppendOp and not through SQL, so the rows come from applying an operation. The
// length is always 7, which later checks count on. A failed ASSERT in a helper like this leaves
// only the helper; the test itself goes on.
void addFile(Repo& r, const std::string& hash, const std::string& name) {
  ASSERT_TRUE(r.AppendOp("file_add", json::Value{{"hash", hash}, {"name", name}, {"length", 7}, {"mime", "text/plain"}}));
}
// The value is stored as raw text and read as JSON only when queried: 5 becomes a number, and a
// text that should look like a number needs its own quotes.
void setMeta(Repo& r, const std::string& hash, const std::string& key, const std::string& value) {
  ASSERT_TRUE(r.AppendOp("meta_set", json::Value{{"hash", hash}, {"key", key}, {"value", value}}));
}
// For "prev-version", `from` is the newer file and `to` the older one.
void relate(Repo& r, const std::string& from, const std::string& to, const std::string& type) {
  ASSERT_TRUE(r.AppendOp("rel_add", json::Value{{"from", from}, {"to", to}, {"rel", type}}));
}

// QueryMeta promises no order, so names are sorted before they are compared.
std::vector<std::string> sortedNames(const std::vector<FileRec>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.Name);
  std::sort(out.begin(), out.end());
  return out;
}

// ------------------------------------------------------------ meta values

TEST(QueryMetaValues, ReadAsJSONAndTextForms) {
  struct Case {
    std::string raw;
    MetaValue::Kind kind;
    std::string text;  // jsToString
  };
  using K = MetaValue::Kind;
  // Each row gives the raw text, the kind it decodes to and its text form. 12345678901234567890
  // keeps 17 significant digits, enough to read back to the same float, and zeros fill the rest.
  // In the object row the keys come out sorted and "<" is escaped by the JSON writer.
  const Case cases[] = {
      {"5", K::Number, "5"},
      {" 2.5\n", K::Number, "2.5"},
      {"1e21", K::Number, "1000000000000000000000"},
      {"-0.000001", K::Number, "-0.000001"},
      {"12345678901234567890", K::Number, "12345678901234567000"},  // a 64-bit float
      {"0", K::Number, "0"},
      {"-0.5e-3", K::Number, "-0.0005"},
      {"123.456", K::Number, "123.456"},
      {"1.5e300", K::Number, "15" + std::string(299, '0')},
      {"true", K::Bool, "true"},
      {"null", K::Absent, "null"},
      {"\"a\\\"b\"", K::Text, "a\"b"},
      {R"({"b":2,"a":[1,"x",null],"c":{"z":1,"y":"<"}})", K::Object,
       R"({"a":[1,"x",null],"b":2,"c":{"y":"\u003c","z":1}})"},
      {"[3, 2.50]", K::List, "[3,2.5]"},
      {"  pending ", K::Text, "  pending "},  // not JSON: the text, untrimmed
      {"5abc", K::Text, "5abc"},              // looks like JSON, does not decode
      {"{broken", K::Text, "{broken"},
      {"True", K::Text, "True"},
      {"1e400", K::Text, "1e400"},  // no 64-bit float holds it
      {"", K::Text, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    MetaValue v = tryParseJSON(c.raw);
    EXPECT_EQ(v.kind, c.kind);
    // For the rows that stay text this also proves that the input comes back unchanged, outer
    // spaces included.
    EXPECT_EQ(jsToString(v), c.text);
  }
}

TEST(QueryMetaValues, CompareOperatorTable) {
  struct Case {
    // The marker is handled by the loop below and never reaches the parser.
    std::string value;  // stored raw; "<absent>" for a missing value
    std::string op;
    std::string want;  // raw
    bool match;
    std::string err;
  };
  const std::string unknownTilde = R"(unknown operator "~" (use = != > >= < <= has contains))";
  // Both sides are raw and are decoded before they are compared. In the row with 3 and 3.0 both
  // become the number 3. In the object row the want decodes to the bare text a, without quotes,
  // which is then found in {"a":1}.
  const Case cases[] = {
      {"5", ">", "3", true, ""},
      {"abc", ">", "3", false, ""},  // no number to compare: false, not an error
      {"b", ">", "a", true, ""},
      {"a", ">=", "b", false, ""},
      {"10", "<", "9", false, ""},      // numbers, not texts
      {"\"10\"", "<", "9", false, ""},  // a text that reads as a number
      {" 7 ", "<=", "7", true, ""},
      {"\" 7 \"", "<=", "7", true, ""},
      {"true", "<", "3", false, ""},
      {"3", "=", "\"3\"", true, ""},  // equal text forms
      {"3", "=", "3.0", true, ""},
      {"3", "!=", "4", true, ""},
      {"<absent>", "!=", "4", false, ""},
      {"<absent>", "has", "", false, ""},
      {"null", "has", "", false, ""},
      {"0", "has", "", true, ""},
      {"<absent>", "~", "3", false, ""},
      {"5", "~", "3", false, unknownTilde},
      {"b", "~", "a", false, unknownTilde},
      {"abc", "~", "3", false, ""},  // no number to compare comes before the operator test
      {R"(["Red","blue"])", "contains", "blue", true, ""},
      {R"(["Red","blue"])", "contains", "red", false, ""},  // list elements match exactly
      {R"(["Red","blue"])", "contains", "bl", false, ""},
      {R"([1,2])", "contains", "2", true, ""},
      {"Hello World", "contains", "o w", true, ""},  // text: case-insensitive substring
      {R"({"a":1})", "contains", "\"a\"", true, ""},
      {R"({"b":1,"a":2})", "=", R"({"a":2,"b":1})", true, ""},
      {R"({"a":2})", "=", "2", false, ""},
      {R"([1,2])", "!=", "[1,2]", false, ""},
      {"x", "=", "x", true, ""},
      {"x", "==", "x", false, R"(unknown operator "==" (use = != > >= < <= has contains))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " " + c.op + " " + c.want);
    // A default-made MetaValue is the absent one, as the rows with "has" confirm.
    MetaValue v = c.value == "<absent>" ? MetaValue{} : tryParseJSON(c.value);
    auto got = metaCompare(v, c.op, tryParseJSON(c.want));
    // A row with an error text expects the comparison to fail with exactly that message; its
    // `match` field is not looked at.
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.match);
  }
}

TEST(QueryMetaValues, FlattenForFullText) {
  struct Case {
    std::string key, raw, want;
  };
  // -9007199254740993 is one past -2^53 and no float holds it, so it rounds to the even neighbour
  // ending in 992. 4e18 is below 2^63 and prints in full. The last row has three spaces after "t":
  // one separator and the two that belong to the text.
  const Case cases[] = {
      {"status", "pending", "status pending"},
      {"k", R"({"b":2,"a":{"c":null}})", "k.a.c k.b 2"},
      {"k", R"(["x",["y"],3])", "k x k y k 3"},
      {"n", "1234567", "n 1234567"},
      {"n", "-9007199254740993", "n -9007199254740992"},
      {"n", "1234567.5", "n 1.2345675e+06"},
      {"n", "0.00002", "n 2e-05"},
      {"n", "0.5", "n 0.5"},
      {"n", "4e18", "n 4000000000000000000"},
      {"n", "1e19", "n 1e+19"},  // past the 64-bit integers
      {"b", "false", "b false"},
      {"z", "null", "z"},
      {"e", "{}", ""},
      {"e", "[]", ""},
      {"t", "  two words ", "t   two words "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(flattenMetaForFts(c.key, c.raw), c.want);
  }
}

// ------------------------------------------------------------ QueryMeta

TEST(QueryMeta, OperatorsOverTheCatalogue) {
  auto r = newStore();
  // The files differ in one respect each: a has a small number, b a larger one, c a text, d a
  // deleted entry, old is a superseded version and gone is tombstoned.
  const std::string a = hashOf("a1"), bh = hashOf("b1"), c = hashOf("c1"), d = hashOf("d1"), old = hashOf("e1"),
                    gone = hashOf("f1");
  addFile(*r, a, "a");
  addFile(*r, bh, "b");
  addFile(*r, c, "c");
  addFile(*r, d, "d");
  addFile(*r, old, "old");
  addFile(*r, gone, "gone");
  setMeta(*r, a, "size", "5");
  setMeta(*r, bh, "size", "12");
  setMeta(*r, c, "size", "abc");
  setMeta(*r, old, "size", "20");
  setMeta(*r, gone, "size", "30");
  // From here on "old" appears only in the row that asks for all versions.
  relate(*r, a, old, "prev-version");  // "old" is no longer a head
  ASSERT_TRUE(r->TombstoneFiles({gone}));
  // The same key gets different shapes: an owner that is an object with a name here and for c, and
  // a plain text for b.
  setMeta(*r, a, "doc", R"({"owner":{"name":"Ann"},"tags":["x","y"]})");
  setMeta(*r, bh, "doc", R"({"owner":"Bob"})");
  setMeta(*r, c, "doc", R"({"owner":{"name":"Cy"}})");
  // Set and then deleted. If the deleted entry still counted, 99 would put d into the result of
  // size > 6.
  setMeta(*r, d, "size", "99");
  ASSERT_TRUE(r->AppendOp("meta_del", json::Value{{"hash", d}, {"key", "size"}}));

  struct Case {
    std::string key, op, raw;
    bool all;
    std::vector<std::string> names;
    // The default lets the rows that expect success leave the error out.
    std::string err{};
  };
  // Take size > 6: a has 5 and fails, b has 12 and matches, c has "abc", which is no number, and
  // old has 20 but is not a head. For the key "missing" there are no candidates, so even the
  // operator "~" goes unnoticed, while on "size" it is an error.
  const Case cases[] = {
      {"size", ">", "6", false, {"b"}},
      {"size", ">", "6", true, {"b", "old"}},  // tombstoned and deleted entries never count
      {"size", "<=", "12", false, {"a", "b"}},
      {"size", "has", "", false, {"a", "b", "c"}},
      {"size", "=", "abc", false, {"c"}},
      {"size", "!=", "5", false, {"b", "c"}},
      {"size", ">", "a", false, {"c"}},  // text order: "5" and "12" sort before "a"
      {"doc.owner.name", "=", "Ann", false, {"a"}},
      {"doc.owner.name", "has", "", false, {"a", "c"}},  // Bob's owner is a text: no member
      {"doc.owner", "contains", "bo", false, {"b"}},
      {"doc.tags", "contains", "y", false, {"a"}},
      {"missing", "has", "", false, {}},
      {"missing", "~", "1", false, {}},
      {"size", "~", "1", false, {}, R"(unknown operator "~" (use = != > >= < <= has contains))"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.key + " " + cs.op + " " + cs.raw);
    auto got = r->QueryMeta(cs.key, cs.op, cs.raw, cs.all);
    if (!cs.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), cs.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // The names come back sorted, so the expected lists above have to be in alphabetical order.
    EXPECT_EQ(sortedNames(*got), cs.names);
  }

  // Only the two live entries of a are returned, each already decoded.
  auto typed = r->GetMetaTyped(a);
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed["size"].kind, MetaValue::Kind::Number);
  EXPECT_EQ(typed["size"].number, 5);
  // The text comes back as it was stored because its keys were already in order and it held no
  // extra spaces.
  EXPECT_EQ(jsToString(typed["doc"]), R"({"owner":{"name":"Ann"},"tags":["x","y"]})");
}

// ------------------------------------------------------------ relations and versions

TEST(QueryRelations, RelationsAndRelatedWalk) {
  // No file rows are added in this test: relations are stored and walked by hash alone.
  auto r = newStore();
  const std::string a = hashOf("a"), bh = hashOf("b"), c = hashOf("c"), d = hashOf("d"), v0 = hashOf("e");
  relate(*r, a, bh, "cites");
  relate(*r, c, a, "reply");
  relate(*r, bh, c, "cites");
  relate(*r, c, d, "cites");
  relate(*r, a, v0, "prev-version");  // version links are not relations here
  // Added and then removed again, so it must show neither in RelationsOf nor in the walk.
  relate(*r, a, d, "gone");
  ASSERT_TRUE(r->AppendOp("rel_rm", json::Value{{"from", a}, {"to", d}, {"rel", "gone"}}));

  // a has one link each way: it cites b, and c replies to it. The version link to v0 and the
  // removed link to d would otherwise make three outgoing ones.
  auto [out, in] = r->RelationsOf(a);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].FromHash, a);
  EXPECT_EQ(out[0].ToHash, bh);
  EXPECT_EQ(out[0].Type, "cites");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].FromHash, c);
  EXPECT_EQ(in[0].ToHash, a);
  EXPECT_EQ(in[0].Type, "reply");

  // Writes an edge as "a>b cites out 1": the first character of both hashes, the type, the
  // direction followed and the depth. The lines are sorted because the queries set no order.
  auto edgeText = [](const std::vector<RelEdge>& edges) {
    std::vector<std::string> out;
    for (const auto& e : edges)
      out.push_back(e.From.substr(0, 1) + ">" + e.To.substr(0, 1) + " " + e.Type + " " + e.Dir + " " +
                    std::to_string(e.Depth));
    std::sort(out.begin(), out.end());
    return out;
  };
  // Depth 0 means 1: the start file's own edges.
  EXPECT_EQ(edgeText(r->Related(a, 0)), (std::vector<std::string>{"a>b cites out 1", "c>a reply in 1"}));
  // At depth 2, b and c are expanded; the b-c edge is met from both sides.
  EXPECT_EQ(edgeText(r->Related(a, 2)),
            (std::vector<std::string>{"a>b cites in 2", "a>b cites out 1", "b>c cites in 2", "b>c cites out 2",
                                      "c>a reply in 1", "c>a reply out 2", "c>d cites out 2"}));
}

TEST(QueryVersions, ChainFromTheMiddleAndTwoHeads) {
  auto r = newStore();
  const std::string v1 = hashOf("01"), v2 = hashOf("02"), v3 = hashOf("03"), fork = hashOf("04"),
                    lost = hashOf("05");
  // The first element spells out its pair type, and the bare braces after it take the same type.
  for (const auto& [h, n] : {std::pair{v1, "v1"}, {v2, "v2"}, {v3, "v3"}, {fork, "fork"}}) addFile(*r, h, n);
  // Together with the next link this makes the chain v3 to v2 to v1, newest first.
  relate(*r, v2, v1, "prev-version");
  relate(*r, v3, v2, "prev-version");
  ASSERT_TRUE(r->TombstoneFiles({v1}));  // tombstoned versions are still listed

  // Marks a head with "*" and a tombstoned version with "-", so "v1-" is the removed oldest one.
  auto names = [](const std::vector<VersionRec>& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v.Name + (v.Head ? "*" : "") + (v.Deleted ? "-" : ""));
    return out;
  };
  // Starting in the middle or at the oldest version gives the same list, since both climb to v3
  // before listing anything.
  EXPECT_EQ(names(r->Versions(v2)), (std::vector<std::string>{"v3*", "v2", "v1-"}));
  EXPECT_EQ(names(r->Versions(v1)), (std::vector<std::string>{"v3*", "v2", "v1-"}));

  relate(*r, fork, v2, "prev-version");  // a second newer version of v2
  relate(*r, v1, lost, "prev-version");  // an older version without a file row is left out
  auto both = names(r->Versions(v1));
  ASSERT_EQ(both.size(), 4u);
  // The two heads come first, but their order follows the rows of a query that sets none, so they
  // are sorted before the check. v2 is reached from both heads and still listed once.
  std::vector<std::string> heads(both.begin(), both.begin() + 2);
  std::sort(heads.begin(), heads.end());
  EXPECT_EQ(heads, (std::vector<std::string>{"fork*", "v3*"}));
  EXPECT_EQ(both[2], "v2");
  EXPECT_EQ(both[3], "v1-");

  // A chain that loops back on itself ends.
  const std::string x = hashOf("0a"), y = hashOf("0b");
  // Each of the two is linked as newer than the other, so neither qualifies as a head.
  addFile(*r, x, "x");
  addFile(*r, y, "y");
  relate(*r, x, y, "prev-version");
  relate(*r, y, x, "prev-version");
  EXPECT_TRUE(r->Versions(x).empty());  // no file without a newer version: no head to start from
}

// What the other components ask of a name's versions instead of reading
// the catalogue themselves: the live versions oldest first, the version
// links leaving any of them (a tombstoned one too), and every live link.
TEST(QueryVersions, ANamesVersionsAndTheirLinks) {
  auto r = newStore();
  const std::string v1 = hashOf("11"), v2 = hashOf("12"), v3 = hashOf("13"), other = hashOf("14");
  // The three versions share one name and are told apart only by their hashes.
  for (const auto& h : {v1, v2, v3}) addFile(*r, h, "t.table");
  addFile(*r, other, "other");
  relate(*r, v2, v1, "prev-version");
  relate(*r, v3, v2, "prev-version");
  // A link of another type, which belongs in LiveRelations but not in PrevVersionLinks.
  relate(*r, other, v3, "cites");
  ASSERT_TRUE(r->TombstoneFiles({v2}));

  // v2 is tombstoned and drops out. The order is checked without sorting, because oldest first is
  // what VersionHashes promises.
  EXPECT_EQ(r->VersionHashes("t.table").value(), (std::vector<std::string>{v1, v3}));
  EXPECT_TRUE(r->VersionHashes("nothing").value().empty());

  // Two characters of each hash are enough here to tell the files apart: "12>11 prev-version".
  auto pairs = [](const std::vector<Relation>& rels) {
    std::vector<std::string> out;
    for (const auto& l : rels) out.push_back(l.FromHash.substr(0, 2) + ">" + l.ToHash.substr(0, 2) + " " + l.Type);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(pairs(r->PrevVersionLinks("t.table").value()),
            (std::vector<std::string>{"12>11 prev-version", "13>12 prev-version"}));
  EXPECT_TRUE(r->PrevVersionLinks("other").value().empty());  // a link of another type is no version
  EXPECT_EQ(pairs(r->LiveRelations().value()),
            (std::vector<std::string>{"12>11 prev-version", "13>12 prev-version", "14>13 cites"}));

  // HashesWithMeta goes by the key alone, so the empty list counts as a value. The "note" entry on
  // v3 must not bring in anything further.
  setMeta(*r, v1, "members", "[]");
  setMeta(*r, v3, "members", "[]");
  setMeta(*r, v3, "note", "x");
  auto withMembers = r->HashesWithMeta("members").value();
  // The query sets no order, unlike the one behind VersionHashes.
  std::sort(withMembers.begin(), withMembers.end());
  EXPECT_EQ(withMembers, (std::vector<std::string>{v1, v3}));
}

// ------------------------------------------------------------ holders

TEST(QueryHolders, NewestFirstWithoutThisNode) {
  auto r = newStore();
  const std::string h = hashOf("ab"), other = hashOf("cd");
  // One of the three holders is a remembered peer, which shows that its name, host and port are
  // filled in while an unknown node gets empty ones.
  PeerInfo known;
  known.NodeID = "node-known";
  known.Host = "10.0.0.7";
  known.Port = 4100;
  known.Name = "laptop";
  ASSERT_TRUE(r->RememberPeer(known));
  // Written straight into the table so that each holding gets a chosen ts.
  auto put = [&](const std::string& node, const std::string& hash, int64_t ts) {
    ASSERT_TRUE(r->DB->Exec("INSERT INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)", {node, hash, ts}));
  };
  // The insertion order differs from the ts order. This node's own row has the newest ts for h and
  // would come first if it were not filtered out; the row with 900 belongs to another hash.
  put("node-old", h, 100);
  put(r->Config.NodeID, h, 500);  // this node: never a holder
  put("node-known", h, 300);
  put("node-new", h, 400);
  put("node-old", other, 900);

  auto holders = r->BlobHolders(h);
  ASSERT_EQ(holders.size(), 3u);
  EXPECT_EQ(holders[0].NodeID, "node-new");
  EXPECT_EQ(holders[0].Name, "");  // not a known peer
  EXPECT_EQ(holders[0].Port, 0);
  EXPECT_EQ(holders[0].Ts, 400);
  EXPECT_EQ(holders[1].NodeID, "node-known");
  EXPECT_EQ(holders[1].Name, "laptop");
  EXPECT_EQ(holders[1].Host, "10.0.0.7");
  EXPECT_EQ(holders[1].Port, 4100);
  // The test sets no such time itself, so it can only check that one was recorded.
  EXPECT_GT(holders[1].LastSeen, 0);
  EXPECT_EQ(holders[2].NodeID, "node-old");
  EXPECT_TRUE(r->BlobHolders(hashOf("ee")).empty());
}

// Every recorded holding, this node's too, and each node's newest.
TEST(QueryHolders, EveryHoldingAndEachNodesNewest) {
  auto r = newStore();
  const std::string h = hashOf("ab"), other = hashOf("cd");
  // n1 has two holdings with different ts, so its newest has to be the larger, 700, and not simply
  // the first row.
  for (const auto& [node, hash, ts] : {std::tuple{std::string("n1"), h, 100}, {"n1", other, 700}, {"n2", h, 300},
                                       {r->Config.NodeID, other, 50}})
    ASSERT_TRUE(r->DB->Exec("INSERT INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)", {node, hash, ts}));
  std::vector<std::string> seen;
  ASSERT_TRUE(r->EachPeerBlob(
      [&](const std::string& node, const std::string& hash) { seen.push_back(node + " " + hash.substr(0, 2)); }));
  std::vector<std::string> want{"n1 ab", "n1 cd", "n2 ab", r->Config.NodeID + " cd"};
  // EachPeerBlob sets no order, so both lists are sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  EXPECT_EQ(r->NewestPeerBlob("n1"), 700);
  EXPECT_EQ(r->NewestPeerBlob("n2"), 300);
  // A node without rows gives 0, not an error.
  EXPECT_EQ(r->NewestPeerBlob("nobody"), 0);
}

TEST(QueryHolders, HolderNodesOfManyHashes) {
  auto r = newStore();
  std::vector<std::string> hashes;
  // One transaction around all the inserts avoids a separate commit for each of them.
  auto tx = r->DB->Begin();
  ASSERT_TRUE(tx);
  for (int i = 0; i < 1000; ++i) {
    // Four digits keep all thousand prefixes distinct and of equal length: 7 becomes "0007"
    // followed by 60 zeros.
    hashes.push_back(hashOf(b::Sprintf("%04d", i)));
    // Every third hash is held by two peers, the rest by this node only.
    const std::string node = i % 3 == 0 ? "peer-a" : r->Config.NodeID;
    ASSERT_TRUE((*tx)->Exec("INSERT INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, 1)", {node, hashes.back()}));
    if (i % 3 == 0) {
      ASSERT_TRUE((*tx)->Exec("INSERT INTO peer_blobs (node_id, hash, ts) VALUES ('peer-b', ?, 2)", {hashes.back()}));
    }
  }
  ASSERT_TRUE((*tx)->Commit());

  auto held = r->HolderNodesOf(hashes);
  // The multiples of three from 0 to 999 number 334; the other 666 hashes are held by this node
  // alone and get no entry.
  EXPECT_EQ(held.size(), 334u);  // spread over the three statements of 400, 400 and 200
  // Picked around the chunk edges: 0 and 399 are the first and last of the first chunk, 402 lies
  // just inside the second, and 999 is the last of the third.
  for (int i : {0, 399, 402, 999}) {
    SCOPED_TRACE(i);
    auto nodes = held[hashes[i]];
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, (std::vector<std::string>{"peer-a", "peer-b"}));
  }
  // Uses contains because operator[] on the map would create the entry it is looking for.
  EXPECT_FALSE(held.contains(hashes[1]));
  // With no hashes the chunk loop does not run at all, so no statement with an empty IN list is
  // built.
  EXPECT_TRUE(r->HolderNodesOf({}).empty());
}

// ------------------------------------------------------------ tags, renames, downloads

TEST(QueryFiles, FilesByTagRenameAndPartialPieces) {
  auto r = newStore();
  const std::string a = hashOf("a"), bh = hashOf("b"), c = hashOf("c");
  // Added out of alphabetical order, so the order by name checked below cannot come from the order
  // of insertion.
  addFile(*r, a, "zeta.txt");
  addFile(*r, bh, "alpha.txt");
  addFile(*r, c, "mid.txt");
  for (const auto& h : {a, bh, c}) ASSERT_TRUE(r->AppendOp("tag_add", json::Value{{"hash", h}, {"tag", "work"}}));
  // c keeps its file row but loses the tag, which leaves two tagged files.
  ASSERT_TRUE(r->AppendOp("tag_rm", json::Value{{"hash", c}, {"tag", "work"}}));
  auto tagged = r->FilesByTag("work");
  ASSERT_TRUE(tagged);
  ASSERT_EQ(tagged->size(), 2u);
  EXPECT_EQ((*tagged)[0].Name, "alpha.txt");  // by name
  EXPECT_EQ((*tagged)[1].Name, "zeta.txt");
  EXPECT_EQ((*tagged)[1].Length, 7);

  // The highest operation number is noted here to show how many operations each rename appends.
  const int64_t before = r->OpsHigh();
  ASSERT_TRUE(r->RenameFile(a, "zeta.txt"));
  EXPECT_EQ(r->OpsHigh(), before);  // same name: nothing appended
  ASSERT_TRUE(r->RenameFile(a, "report.json"));
  EXPECT_EQ(r->OpsHigh(), before + 1);
  auto rec = r->FileRecord(a);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Name, "report.json");
  EXPECT_EQ(rec->Mime, "application/json");
  // The length is unchanged although the rename wrote a whole new file_add, because the operation
  // copies it from the record.
  EXPECT_EQ(rec->Length, 7);
  auto ops = r->LocalOpsSince(0);
  ASSERT_TRUE(ops);
  // The last operation is the rename itself; the refused renames come only afterwards.
  EXPECT_EQ(ops->back().Type, "file_add");

  auto unknown = r->RenameFile(hashOf("f"), "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown file " + hashOf("f"));
  // A removed file is not brought back by a rename.
  ASSERT_TRUE(r->TombstoneFiles({c}));
  auto removed = r->RenameFile(c, "back.txt");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), "unknown file " + c);
  // Checked on the record as well, since the refusal alone would not show that the tombstone is
  // still in place.
  EXPECT_TRUE(r->FileRecord(c)->Deleted);

  EXPECT_EQ(r->PartialPieceCount(a), 0);
  // Inserted directly, with a gap, to show that rows are counted and not the highest index.
  for (int i : {0, 3, 4})
    ASSERT_TRUE(r->DB->Exec("INSERT INTO partial_pieces (hash, idx) VALUES (?, ?)", {a, i}));
  EXPECT_EQ(r->PartialPieceCount(a), 3);
  // A download notes the pieces it wrote; one noted twice counts once.
  const int64_t more[] = {4, 7};
  // Piece 4 is already there and is ignored, 7 is new, so three rows become four.
  ASSERT_TRUE(r->NotePartialPieces(a, more, Durability::Deferred));
  auto pieces = r->PartialPieces(a).value();
  std::sort(pieces.begin(), pieces.end());
  EXPECT_EQ(pieces, (std::vector<int64_t>{0, 3, 4, 7}));
  // A file with no noted pieces gives an empty list and not an error.
  EXPECT_TRUE(r->PartialPieces(bh).value().empty());
}

// Every file row from a row number on, tombstones too, in row order; the
// reader's own error ends the walk and comes back.
TEST(QueryFiles, EachFileRowFromARowOn) {
  auto r = newStore();
  const std::string a = hashOf("a1"), b2 = hashOf("b2"), c = hashOf("c3");
  addFile(*r, a, "a");
  addFile(*r, b2, "b");
  addFile(*r, c, "c");
  // The tombstoned file sits in the middle, so the walk has to pass it on and carry on after it.
  ASSERT_TRUE(r->TombstoneFiles({b2}));
  std::vector<std::string> seen;
  std::vector<int64_t> rows;
  ASSERT_TRUE(r->EachFileRow(0, [&](int64_t row, const FileRec& f) -> b::Status {
    // Writes a row as name, a "-" when it is deleted, and the length: the tombstoned one reads
    // "b-:7" and still has its length.
    seen.push_back(f.Name + (f.Deleted ? "-" : "") + ":" + std::to_string(f.Length));
    rows.push_back(row);
    return {};
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a:7", "b-:7", "c:7"}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
  std::vector<std::string> after;
  // The starting row is exclusive: given the number of the first row, the walk begins with the
  // second. A caller can therefore resume from the last row it has seen.
  ASSERT_TRUE(r->EachFileRow(rows[0], [&](int64_t, const FileRec& f) -> b::Status {
    after.push_back(f.Name);
    return {};
  }));
  EXPECT_EQ(after, (std::vector<std::string>{"b", "c"}));
  int calls = 0;
  // The callback fails on its first call. A count of one shows that no further row is handed out
  // after an error.
  auto stopped = r->EachFileRow(0, [&](int64_t, const FileRec&) -> b::Status {
    ++calls;
    return b::Failf("enough");
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "enough");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quorl::repo
