// The batched application of txn ops must derive the catalogue that the
// one-by-one application derives: every test here runs both on the same
// store and compares full dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/json/json.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"

namespace quorl::repo {
namespace {

namespace b = quorl::base;
using namespace testing;

// Passes every call through and remembers the statements, optionally failing
// the n-th Exec (1-based) with a fixed error.
class Recorder : public Dbq {
 public:
  // The inner Dbq is held by reference, so it must outlive the recorder. With failAt at 0 nothing
  // fails, since the count it is compared with starts at 1.
  explicit Recorder(Dbq& inner, int failAt = 0) : inner_(inner), failAt_(failAt) {}
  using Dbq::Each;
  using Dbq::Exec;
  // The using-declarations above are needed because overriding one overload would hide the other
  // Exec and Each forms of the base class.
  b::Result<ExecResult> Exec(std::string_view sql, std::span<const Arg> args) override {
    // Recorded before the failure test, which makes the count 1-based and leaves the failing
    // statement as the last entry of execs, although it never reaches the inner Dbq.
    execs.emplace_back(sql);
    if (static_cast<int>(execs.size()) == failAt_) return b::Fail(injected);
    return inner_.Exec(sql, args);
  }
  b::Status Each(std::string_view sql, std::span<const Arg> args, const RowFn& fn) override {
    ++reads;
    return inner_.Each(sql, args, fn);
  }
  std::vector<std::string> execs;
  int reads = 0;
  // One fixed value per recorder, so that a test can ask with b::Is whether the error it got back
  // is this one and not some other failure.
  const b::Error injected = b::Error::New("injected failure");

 private:
  Dbq& inner_;
  int failAt_;
};

// For type "txn" the body is an object whose "ops" array holds the sub-operations; for other types
// the body is that of the op itself.
struct TestOp {
  std::string type;
  json::Value body;
  int64_t ts;
  std::string node;
};

// Applies `list` inside one transaction that is rolled back afterwards, so
// every run starts from the same catalogue. Returns the dump and the
// touched hashes.
std::string applyAll(Repo& r, const std::vector<std::string>& seed, const std::vector<TestOp>& list, bool batched) {
  // The function returns a string, so it cannot use the ASSERT macros, which need a void function.
  // A failed Begin is reported by EXPECT and then left by the early return.
  auto tx = r.DB->Begin();
  EXPECT_TRUE(tx);
  if (!tx) return {};
  // Seeds are written inside the same transaction, so the rollback at the end removes them
  // together with everything the ops wrote.
  for (const auto& sql : seed) EXPECT_TRUE((*tx)->Exec(sql)) << sql;
  // The seed rows and the last run's rollback are writes the store did not
  // apply itself: its set of tombstones is read again.
  StateOf(r).forgetTombstones();
  // One set gathers the hashes of the whole list, so the text compared at the end holds their
  // union and not a set per op.
  Touched touch;
  for (const auto& op : list) {
    b::Status st;
    if (op.type == "txn") {
      auto it = op.body.find("ops");
      if (it == op.body.end() || !it->is_array()) continue;  // no effect, as in the store
      const auto& subs = *it;
      st = batched ? StateOf(r).applyTxnBatched(**tx, subs, op.ts, op.node, touch)
                   : StateOf(r).applyTxnOneByOne(**tx, subs, op.ts, op.node, touch);
    } else {
      // Standalone ops take this same call in both runs; the batched flag only changes how a txn
      // is applied.
      st = StateOf(r).applyParsed(**tx, op.type, op.body, op.ts, op.node, touch);
    }
    EXPECT_TRUE(st) << st.error().Message();
  }
  // Done in both runs before the dump, so that whatever it writes is part of the compared text. It
  // has to see the transaction before the rollback.
  EXPECT_TRUE(StateOf(r).describeTombstones(**tx));
  std::string out = Dump(**tx);
  out += "touched:";
  for (const auto& h : touch) out += " " + h;
  EXPECT_TRUE((*tx)->Rollback());
  return out;
}

// The body may be any JSON value. Tests pass a plain string here to build a sub-operation that is
// an object but has no usable body.
json::Value sub(std::string type, json::Value body) { return {{"type", std::move(type)}, {"body", std::move(body)}}; }
// An empty list still gives an "ops" array, so it is applied as a txn without sub-operations and
// not skipped by applyAll as one lacking ops.
TestOp txn(std::vector<json::Value> subs, int64_t ts, std::string node) {
  return {"txn", json::Value{{"ops", json::Value(std::move(subs))}}, ts, std::move(node)};
}

std::shared_ptr<Repo> newStore() { return Repo::Init(TempDir(), "lib", "node").value(); }

// ---------------------------------------------------------------- random

// Small key spaces and a narrow time range, so that sub-operations collide
// within an op and across ops, with ties broken by origin.
struct Gen {
  // The seed fixes the whole sequence of draws, so a seed named in a failure gives the same ops
  // again with the same standard library.
  std::mt19937 rng;
  // The store's own node ID, mixed in among the op authors so that the case where no peer_blobs
  // row is written also comes up.
  std::string self;
  explicit Gen(uint32_t seed, std::string selfID) : rng(seed), self(std::move(selfID)) {}

  // Gives 0 to n - 1, so n must be at least 1. Used as a condition, pick(3) is true two times in
  // three and pick(2) every other time.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  // The vector must not be empty. The result refers into it, and callers pass a temporary, so the
  // value has to be copied within the same statement.
  template <class T>
  const T& oneOf(const std::vector<T>& v) { return v[pick(static_cast<int>(v.size()))]; }

  // Only h0 to h3 exist, the same hashes that the seed rows use, so ops keep meeting stored rows
  // and each other.
  std::string hash() { return "h" + std::to_string(pick(4)); }

  // Each field but the hash may be missing, and some values have an odd type or range: a fraction,
  // a negative length, a number given as text, a layer that is not base64 or not a string. Both
  // paths must read, or pass over, such a record in the same way.
  json::Value fileBody() {
    json::Value bd{{"hash", hash()}};
    if (pick(3)) bd["name"] = oneOf<std::string>({"", "a.txt", "b.table"});
    if (pick(3)) bd["length"] = oneOf<json::Value>({0, 5, 7.9, -2, "9"});
    if (pick(2)) bd["piece_length"] = oneOf<json::Value>({0, 1048576, 16384.5});
    if (pick(2)) bd["mime"] = oneOf<std::string>({"", "text/plain"});
    if (pick(2)) bd["layer_b64"] = oneOf<json::Value>({"", "QUJD", "REVGRw==", "!!", 12});
    return bd;
  }

  // Draws are weighted by the number of case labels: 3 of 14 are file_adds, for instance. A
  // file_rm needs case 10 and then a 0 from pick(4), so it is 1 in 56. It must stay rare, because
  // a single one sends the whole txn one by one and the comparison then tests no batching. Even of
  // txns with 13 sub-operations about 79% have none.
  json::Value subOp() {
    switch (pick(14)) {
      case 0:
      case 1:
      case 2: return sub("file_add", fileBody());
      case 3:
      case 4: {
        json::Value bd{{"hash", hash()}, {"key", oneOf<std::string>({"k1", "k2", "members"})}};
        // A draw of 0 leaves "value" out altogether, which is a different input from the explicit
        // null of 1. The draw is made before the type is chosen, so a meta_del may carry a value
        // too.
        int v = pick(5);
        if (v == 1) bd["value"] = nullptr;
        if (v == 2) bd["value"] = oneOf<std::string>({"x", "y"});
        if (v == 3) bd["value"] = json::Value{{"b", 2}, {"a", 1.5}};
        if (v == 4) bd["value"] = 42;
        return sub(pick(3) ? "meta_set" : "meta_del", bd);
      }
      case 5:
      case 6:
      case 7: return sub(pick(3) ? "tag_add" : "tag_rm", {{"hash", hash()}, {"tag", oneOf<std::string>({"t1", "t2"})}});
      case 8:
      case 9:
        return sub(pick(3) ? "rel_add" : "rel_rm", {{"from", hash()}, {"to", hash()}, {"rel", "prev-version"}});
      // Three times in four this is a tag_add without its "tag" field, which checks that both
      // paths treat the missing text alike.
      case 10: return pick(4) ? sub("tag_add", {{"hash", hash()}}) : sub("file_rm", {{"hash", hash()}});
      case 11: return json::Value::array({1, 2});  // not an object
      case 12: return {{"type", "tag_add"}, {"body", "not an object"}};
      // These types are passed over inside a txn, although their body would make a valid tag_add.
      default: return sub(oneOf<std::string>({"txn", "store-share", "bogus"}), {{"hash", hash()}, {"tag", "t1"}});
    }
  }

  TestOp op() {
    // Stamps run from 100 to 104 and the seed rows carry 101 to 104 or none, so older, equal and
    // newer stamps all occur against stored rows.
    const int64_t ts = 100 + pick(5);
    const std::string node = oneOf<std::string>({"node-a", "node-b", "node-c", self, ""});
    if (pick(5) == 0) {
      // A standalone op: bare removals and rows that txns then compete with.
      json::Value s = subOp();
      while (!s.is_object() || !s.contains("type") || !s["type"].is_string() || !s["body"].is_object()) s = subOp();
      // The type can be "txn" here, from the default case of subOp. Its body has no "ops", so
      // applyAll skips it in both runs.
      return {s["type"].get<std::string>(), s["body"], ts, node};
    }
    std::vector<json::Value> subs;
    // Gives 0 to 13 sub-operations; the empty txn is a wanted case.
    for (int n = pick(14); n > 0; --n) subs.push_back(subOp());
    return txn(std::move(subs), ts, node);
  }
};

// Rows written before any op: some without an origin, one without a stamp.
const std::vector<std::string> kSeedRows = {
    "INSERT INTO files (hash, name, length, mime, deleted, ts, origin) VALUES ('h0', 'old', 1, 'm', 0, 102, NULL)",
    "INSERT INTO files (hash, deleted, ts, origin) VALUES ('h1', 1, 104, 'node-b')",
    "INSERT INTO meta (hash, key, value, deleted, ts, origin) VALUES ('h2', 'k1', 'seed', 0, 101, NULL)",
    "INSERT INTO tags (hash, tag, deleted, ts, origin) VALUES ('h3', 't1', 1, NULL, NULL)",
    "INSERT INTO relations (from_hash, to_hash, type, deleted, ts, origin) "
    "VALUES ('h1', 'h2', 'prev-version', 0, 103, NULL)",
};

TEST(TxnBatch, RandomOpsDeriveTheSameCatalogueBatchedAndOneByOne) {
  auto r = newStore();
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    Gen g(seed, r->Config.NodeID);
    // The list is drawn once per seed and handed to both runs. Drawing it again for the second run
    // would advance the generator and compare different ops.
    std::vector<TestOp> list;
    for (int i = 0; i < 30; ++i) list.push_back(g.op());
    const std::string one = applyAll(*r, kSeedRows, list, false);
    const std::string batched = applyAll(*r, kSeedRows, list, true);
    // The strings cover the catalogue dump and the touched hashes. ASSERT stops at the first
    // differing seed, whose number is enough to rebuild its list.
    ASSERT_EQ(batched, one) << "seed " << seed;
  }
}

// ------------------------------------------------------- named cases

struct Case {
  const char* name;
  std::vector<std::string> seed;
  std::vector<json::Value> subs;
  int64_t ts;
  std::string node;  // "<self>" for this store's own id
  const char* query;
  // The expected text in the form query1 gives. It is stated outright because comparing the two
  // paths alone would not notice both being wrong in the same way.
  const char* want;
};

// Joins the columns of the row with a bar and spells NULL out, so that a NULL and an empty text
// look different: "old|NULL" against "old|". A failed read gives its message in angle brackets,
// which then shows up in the failed comparison.
std::string query1(Dbq& q, const std::string& sql) {
  auto row = q.QueryRow(sql);
  if (!row) return "<" + row.error().Message() + ">";
  std::string out;
  for (size_t i = 0; i < row->size(); ++i) out += (i ? "|" : "") + (row->IsNull(i) ? std::string("NULL") : row->Text(i));
  return out;
}

TEST(TxnBatch, CasesWhereTheBatchedFormMustFollowTheOneByOneResult) {
  // The first two cases are the two sides of the COALESCE in the guard. At equal ts 100 a stored
  // NULL origin reads as '', so 'node-b' > '' holds and the row is replaced, while '' > '' does
  // not and the row stays. In the third, the name comes from the first file_add and the layer from
  // the second, since the first has none and the third comes too late.
  const std::vector<Case> cases = {
      {"a stored row of equal ts without origin loses to a named origin",
       {"INSERT INTO tags (hash, tag, deleted, ts, origin) VALUES ('h', 't', 1, 100, NULL)"},
       {sub("tag_add", {{"hash", "h"}, {"tag", "t"}})},
       100, "node-b", "SELECT deleted, origin FROM tags WHERE hash = 'h'", "0|node-b"},
      {"an empty origin does not beat a stored row of equal ts without origin",
       {"INSERT INTO meta (hash, key, value, deleted, ts, origin) VALUES ('h', 'k', 'old', 0, 100, NULL)"},
       {sub("meta_set", {{"hash", "h"}, {"key", "k"}, {"value", "new"}})},
       100, "", "SELECT value, origin FROM meta WHERE hash = 'h'", "old|NULL"},
      {"the piece layer of a later file_add of the hash is kept",
       {},
       {sub("file_add", {{"hash", "h"}, {"name", "a"}}),
        sub("file_add", {{"hash", "h"}, {"name", "b"}, {"layer_b64", "QUJD"}}),
        sub("file_add", {{"hash", "h"}, {"layer_b64", "REVG"}})},
       100, "node-b", "SELECT f.name, hex(p.layer) FROM files f JOIN piece_layers p USING (hash)", "a|414243"},
      {"the first file_add of an op describes the removal it loses to, bare as it is",
       {"INSERT INTO files (hash, deleted, ts, origin) VALUES ('h', 1, 200, 'node-z')",
        "INSERT INTO ops (node_id, seq, ts, type, body) VALUES ('node-b', 1, 100, 'txn', "
        "'{\"ops\":[{\"body\":{\"hash\":\"h\",\"piece_length\":16384},\"type\":\"file_add\"},"
        "{\"body\":{\"hash\":\"h\",\"length\":3,\"mime\":\"text/plain\",\"name\":\"n.txt\"},"
        "\"type\":\"file_add\"}]}')"},
       {sub("file_add", {{"hash", "h"}, {"piece_length", 16384}}),
        sub("file_add", {{"hash", "h"}, {"name", "n.txt"}, {"length", 3}, {"mime", "text/plain"}})},
       100, "node-b", "SELECT name, length, piece_length, mime, deleted, ts, origin FROM files",
       "|0|16384||1|200|node-z"},
      {"a winning file_add is not changed by later adds of the hash",
       {"INSERT INTO files (hash, deleted, ts, origin) VALUES ('h', 1, 50, 'node-z')"},
       {sub("file_add", {{"hash", "h"}}), sub("file_add", {{"hash", "h"}, {"name", "n.txt"}})},
       100, "node-b", "SELECT name, deleted, ts, origin FROM files", "|0|100|node-b"},
      {"tag_add then tag_rm of one tag in one op leaves it live",
       {},
       {sub("tag_add", {{"hash", "h"}, {"tag", "t"}}), sub("tag_rm", {{"hash", "h"}, {"tag", "t"}})},
       100, "node-b", "SELECT deleted FROM tags", "0"},
      {"meta_del without a value stores NULL and the flag",
       {},
       {sub("meta_del", {{"hash", "h"}, {"key", "k"}})},
       100, "node-b", "SELECT value, deleted FROM meta", "NULL|1"},
      {"an op of this node records no holder",
       {},
       {sub("file_add", {{"hash", "h"}, {"name", "a"}})},
       100, "<self>", "SELECT COUNT(*) FROM peer_blobs", "0"},
      {"another node's op records it as holder even when its add loses",
       {"INSERT INTO files (hash, name, deleted, ts, origin) VALUES ('h', 'kept', 0, 900, 'node-z')"},
       {sub("file_add", {{"hash", "h"}, {"name", "a"}})},
       100, "node-b", "SELECT (SELECT name FROM files), node_id, ts FROM peer_blobs", "kept|node-b|100"},
      {"a newer stored row is left unchanged",
       {"INSERT INTO relations (from_hash, to_hash, type, deleted, ts, origin) VALUES ('a', 'b', 'r', 1, 500, 'x')"},
       {sub("rel_add", {{"from", "a"}, {"to", "b"}, {"rel", "r"}})},
       100, "node-b", "SELECT deleted, ts FROM relations", "1|500"},
      {"an equal ts from a greater origin wins",
       {"INSERT INTO relations (from_hash, to_hash, type, deleted, ts, origin) VALUES ('a', 'b', 'r', 1, 100, 'node-a')"},
       {sub("rel_add", {{"from", "a"}, {"to", "b"}, {"rel", "r"}})},
       100, "node-b", "SELECT deleted, origin FROM relations", "0|node-b"},
  };
  auto r = newStore();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is built before the store exists, so its own ID can only be filled in here.
    const std::string node = c.node == "<self>" ? r->Config.NodeID : c.node;
    const std::vector<TestOp> list = {txn(c.subs, c.ts, node)};
    EXPECT_EQ(applyAll(*r, c.seed, list, true), applyAll(*r, c.seed, list, false));

    auto tx = r->DB->Begin().value();
    // The runs above rolled their seeds back, so they are written again for the check against the
    // fixed result.
    for (const auto& s : c.seed) ASSERT_TRUE(tx->Exec(s));
    // Has to stand between the seeds and the apply: several cases seed a deleted files row, and
    // whether a hash may be a tombstone decides which way its file_add takes.
    StateOf(*r).forgetTombstones();
    Touched touch;
    ASSERT_TRUE(StateOf(*r).applyTxnBatched(*tx, list[0].body.at("ops"), c.ts, node, touch));
    ASSERT_TRUE(StateOf(*r).describeTombstones(*tx));
    EXPECT_EQ(query1(*tx, c.query), c.want);
    // Leaves the shared store empty for the next case; rows left behind would change its result.
    ASSERT_TRUE(tx->Rollback());
  }
}

// ---------------------------------------------------------- statements

TEST(TxnBatch, FourHundredFiftyTagAddsTakeThreeStatements) {
  auto r = newStore();
  std::vector<json::Value> subs;
  // The 450 tags all differ, so no row is dropped as a repeated key, while the hashes repeat over
  // h0 to h6 and give the 7 touched ones expected below.
  for (int i = 0; i < 450; ++i)
    subs.push_back(sub("tag_add", {{"hash", "h" + std::to_string(i % 7)}, {"tag", "t" + std::to_string(i)}}));
  auto tx = r->DB->Begin().value();
  Recorder rec(*tx);
  Touched touch;
  ASSERT_TRUE(StateOf(*r).applyTxnBatched(rec, json::Value(subs), 100, "node-b", touch));
  ASSERT_EQ(rec.execs.size(), 3u);
  EXPECT_EQ(rec.reads, 0) << "the merge test belongs in the upserts";
  std::vector<size_t> rows;
  for (const auto& sql : rec.execs) {
    EXPECT_TRUE(sql.starts_with("INSERT INTO tags (hash, tag, deleted, ts, origin) VALUES ")) << sql;
    size_t n = 0;
    // Each row contributes one group of five placeholders, and neither the head nor the conflict
    // clause contains such a group, so the matches count the rows of the statement.
    for (size_t at = sql.find("(?, ?, ?, ?, ?)"); at != std::string::npos; at = sql.find("(?, ?, ?, ?, ?)", at + 1))
      ++n;
    rows.push_back(n);
  }
  // The chunk size is 200: 450 rows start chunks at 0, 200 and 400, and the last takes the
  // remaining 50.
  EXPECT_EQ(rows, (std::vector<size_t>{200, 200, 50}));
  EXPECT_EQ(tx->QueryRow("SELECT COUNT(*) FROM tags WHERE deleted = 0 AND ts = 100 AND origin = 'node-b'")->Int(0),
            450);
  EXPECT_EQ(touch.size(), 7u);
}

TEST(TxnBatch, OneRemovalSendsTheWholeOpOneByOne) {
  auto r = newStore();
  std::vector<json::Value> subs;
  for (int i = 0; i < 300; ++i) subs.push_back(sub("file_add", {{"hash", "f" + std::to_string(i)}, {"name", "n"}}));
  // Placed last on purpose to show that the whole op is searched for a removal before anything is
  // written.
  subs.push_back(sub("file_rm", {{"hash", "f7"}}));
  auto tx = r->DB->Begin().value();
  Recorder rec(*tx);
  Touched touch;
  ASSERT_TRUE(StateOf(*r).applyTxnBatched(rec, json::Value(subs), 100, "node-b", touch));
  const auto fileWrites = std::count_if(rec.execs.begin(), rec.execs.end(),
                                        [](const std::string& sql) { return sql.starts_with("INSERT INTO files"); });
  // That is 300 adds and one removal, each starting with the same words. Batched, the 300 adds
  // would have taken only two statements.
  EXPECT_EQ(fileWrites, 301) << "one upsert per sub-operation";
  // The removal comes after the add in the same op: equal stamps, so it loses.
  EXPECT_EQ(tx->QueryRow("SELECT deleted FROM files WHERE hash = 'f7'")->Int(0), 0);
}

TEST(TxnBatch, AFailedStatementEndsTheApplicationWithItsError) {
  auto r = newStore();
  // Listed in the reverse of the order they are written in: statements follow the tables, not the
  // sub-operations. The file_add has no layer, so no piece_layers statement is sent and the tags
  // upsert is the third.
  const json::Value subs = json::Value::array({
      sub("rel_add", {{"from", "a"}, {"to", "b"}, {"rel", "r"}}),
      sub("tag_add", {{"hash", "a"}, {"tag", "t"}}),
      sub("file_add", {{"hash", "a"}, {"name", "n"}}),
  });
  auto tx = r->DB->Begin().value();
  // Statements: files, peer_blobs, tags (fails), relations (never sent).
  Recorder rec(*tx, 3);
  Touched touch;
  // The files and peer_blobs rows written before the failure stay in the transaction;
  // applyTxnBatched does not undo them, so rolling back is up to whoever owns it.
  auto st = StateOf(*r).applyTxnBatched(rec, subs, 100, "node-b", touch);
  ASSERT_FALSE(st);
  EXPECT_TRUE(b::Is(st.error(), rec.injected));
  ASSERT_EQ(rec.execs.size(), 3u);
  EXPECT_TRUE(rec.execs[2].starts_with("INSERT INTO tags")) << rec.execs[2];
  EXPECT_EQ(tx->QueryRow("SELECT COUNT(*) FROM relations")->Int(0), 0);
}

TEST(TxnBatch, AnOpWithoutUsableSubOperationsWritesNothing) {
  auto r = newStore();
  // Each kind of unusable entry is met by a different check: 1 and "x" are not objects, "bogus"
  // has a proper body but an unknown type, and the tag_add has a string for a body.
  const json::Value subs = json::Value::array({1, "x", sub("bogus", {{"hash", "a"}}), sub("tag_add", "no body")});
  auto tx = r->DB->Begin().value();
  Recorder rec(*tx);
  Touched touch;
  ASSERT_TRUE(StateOf(*r).applyTxnBatched(rec, subs, 100, "node-b", touch));
  // With no rows collected, the chunk loop never runs, so not even an empty INSERT is sent.
  EXPECT_TRUE(rec.execs.empty());
  // Touched hashes are taken from the collected rows, so the hash named by the unknown type does
  // not count.
  EXPECT_TRUE(touch.empty());
}

}  // namespace
}  // namespace quorl::repo
