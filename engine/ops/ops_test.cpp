#include "engine/ops/ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/base/heap_test_util.h"
#include "engine/keys/keys.h"

namespace quorl::ops {
namespace {

namespace b = quorl::base;

Op signedOp(const b::Bytes& seed, std::string body) {
  auto kp = keys::KeypairFromSeed(seed).value();
  Op op;
  op.NodeID = keys::Fingerprint(kp.pub);
  op.Seq = 7;
  op.TS = 1700000000123;
  op.Type = "meta_set";
  op.Body = std::move(body);
  op.Pubkey = b::HexEncode(kp.pub);
  op.Sig = b::HexEncode(keys::SignOp(seed, keys::OpPayload(op.NodeID, op.Seq, op.TS, op.Type, op.Body)).value());
  return op;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(Ops, ValidTable) {
  b::Bytes seed = b::RandomBytes(32), other = b::RandomBytes(32);
  const Op good = signedOp(seed, R"({"hash":"ab","key":"k","value":"v"})");
  ASSERT_TRUE(Valid(good));

  struct Case {
    const char* name;
    std::function<void(Op&)> change;
    bool valid;
  } cases[] = {
      {"upper-case pubkey and sig", [](Op& o) { o.Pubkey = upper(o.Pubkey); o.Sig = upper(o.Sig); }, true},
      {"upper-case node id", [](Op& o) { o.NodeID = upper(o.NodeID); }, false},
      {"body spacing", [](Op& o) { o.Body = R"({"hash":"ab", "key":"k","value":"v"})"; }, false},
      {"body key order", [](Op& o) { o.Body = R"({"key":"k","hash":"ab","value":"v"})"; }, false},
      {"seq", [](Op& o) { o.Seq++; }, false},
      {"ts", [](Op& o) { o.TS--; }, false},
      {"type", [](Op& o) { o.Type = "meta_del"; }, false},
      {"pubkey of another node", [&](Op& o) { o.Pubkey = b::HexEncode(keys::KeypairFromSeed(other)->pub); }, false},
      {"signed by another key", [&](Op& o) { o.Sig = signedOp(other, o.Body).Sig; }, false},
      {"short pubkey", [](Op& o) { o.Pubkey.resize(62); }, false},
      {"pubkey not hex", [](Op& o) { o.Pubkey[0] = 'z'; }, false},
      {"sig not hex", [](Op& o) { o.Sig[0] = 'z'; }, false},
      {"short sig", [](Op& o) { o.Sig.resize(126); }, false},
      {"empty sig", [](Op& o) { o.Sig.clear(); }, false},
  };
  for (const auto& c : cases) {
    Op op = good;
    c.change(op);
    EXPECT_EQ(Valid(op), c.valid) << c.name;
  }
}

// Authors are worked out once and remembered, a bounded number of them:
// past the bound, from many threads at once, every op still gets the answer
// its own fields give.
TEST(Ops, ValidStaysRightAcrossManyAuthorsAndThreads) {
  struct Case {
    Op op;
    bool valid;
  };
  std::vector<Case> cases;
  const b::Bytes forger = b::RandomBytes(32);
  for (int i = 0; i < 1100; ++i) {
    const b::Bytes seed = b::RandomBytes(32);
    Op good = signedOp(seed, R"({"hash":"h)" + std::to_string(i) + R"("})");
    Op forged = good;
    forged.Sig = signedOp(forger, good.Body).Sig;
    Op stolenKey = signedOp(forger, good.Body);
    stolenKey.Pubkey = good.Pubkey;  // another author's key under the forger's signature
    Op wrongNode = good;  // signed by the key, but not its node id
    wrongNode.NodeID[5] = wrongNode.NodeID[5] == 'a' ? 'b' : 'a';
    wrongNode.Sig = b::HexEncode(
        keys::SignOp(seed, keys::OpPayload(wrongNode.NodeID, wrongNode.Seq, wrongNode.TS, wrongNode.Type,
                                           wrongNode.Body))
            .value());
    cases.push_back({good, true});
    cases.push_back({forged, false});
    cases.push_back({stolenKey, false});
    cases.push_back({wrongNode, false});
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < 4; ++t)
    pool.emplace_back([&, t] {
      // Each thread walks the list from its own place, so authors are
      // learned, forgotten and learned again while others use them.
      for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[(k + t * 1031) % cases.size()];
        if (Valid(c.op) != c.valid) ++wrong;
      }
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (const auto& c : {cases.front(), cases[1], cases[2], cases[3]}) EXPECT_EQ(Valid(c.op), c.valid);
}

TEST(Ops, JSONFormRoundTripsAndKeepsBodyText) {
  Op op = signedOp(b::RandomBytes(32), "{\"value\":\"a<b & \\u00e9\"}");
  std::string text = ToJSON(op);
  EXPECT_EQ(text.rfind("{\"node_id\":", 0), 0u);
  EXPECT_LT(text.find("\"seq\":7,\"ts\":1700000000123,\"type\""), text.find("\"body\""));
  auto back = FromJSON(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, op);
  EXPECT_TRUE(Valid(*back));

  auto list = ListFromJSON(ListToJSON({op, op}));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(ListFromJSON("[]")->size(), 0u);

  auto noSig = FromJSON(R"({"node_id":"n","seq":1,"ts":2,"type":"t","body":"{}"})");
  ASSERT_TRUE(noSig);
  EXPECT_EQ(noSig->Sig, "");
  for (const char* bad : {R"({"node_id":"n","seq":1.5,"ts":2,"type":"t","body":"{}"})",
                          R"({"node_id":"n","seq":1,"ts":2,"type":"t","body":{}})", R"([1])", "{"}) {
    EXPECT_FALSE(FromJSON(bad)) << bad;
  }
}

// A list is read element by element: every answer is the one that reading
// each element as an op in order gives, while containers a peer hides in an
// op (or in elements after the first bad one) are never kept.
TEST(Ops, ListReadingAnswersAsEachElementDoes) {
  const std::string ok = R"({"node_id":"n","seq":1,"ts":2,"type":"t","body":"{}"})";
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // empty: reads; else the error's text
    size_t n = 0;
  } cases[] = {
      {"null", "null", "", 0},
      {"two ops", "[" + ok + "," + ok + "]", "", 2},
      {"unknown fields of any shape are ignored",
       R"([{"node_id":"n","seq":1,"ts":2,"type":"t","body":"{}","x":[[{"y":[1,2]}]],"z":{"a":[]}}])", "", 1},
      {"a scalar element", "[" + ok + ",1," + ok + "]", "op: not a JSON object"},
      {"a list element", "[[" + ok + "]]", "op: not a JSON object"},
      {"a list as seq", R"([{"node_id":"n","seq":[1,2],"ts":2,"type":"t","body":"{}"}])",
       R"(op: "seq" is not a 64-bit integer)"},
      {"an object as body", R"([{"node_id":"n","seq":1,"ts":2,"type":"t","body":{"a":1}}])",
       R"(op: "body" is not a string)"},
      {"an earlier field fails first", R"([{"seq":[1],"ts":2,"type":"t","body":"{}"}])", R"(op: missing "node_id")"},
      {"the last of a repeated field counts", R"([{"node_id":"n","seq":1,"seq":{},"ts":2,"type":"t","body":"{}"}])",
       R"(op: "seq" is not a 64-bit integer)"},
      {"not a list", R"({"a":[1]})", "ops: not a JSON list"},
      {"bad syntax after a bad element", "[1," + ok + ",", "json: "},
      {"an unknown field nested 200,000 deep", R"([{"node_id":"n","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}]",
       "json: nested deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    auto got = ListFromJSON(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->size(), c.n) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message().substr(0, c.err.size()), c.err) << c.name << ": " << got.error().Message();
  }
}

// What reading a list holds at its most, as the allocator counts it, stays
// within what its allowance granted, however many small ops it names: the
// list's array is paid for whole each time it doubles.
TEST(Ops, WhatReadingAListHoldsAtItsMostIsWithinItsAllowance) {
  using base::testing::HeapPeak;
  if (!HeapPeak::Available()) GTEST_SKIP() << "needs the sanitizer's count of live bytes";
  std::string text = "[";
  for (int i = 0; i < 200000; ++i)
    text += std::string(i ? "," : "") + R"({"node_id":"","seq":0,"ts":0,"type":"","body":"xxxxxxxxxxxxxxxxxxxx"})";
  text += "]";
  for (const size_t allowance : {size_t(1) << 20, size_t(6) << 20}) {
    base::Allowance allow(allowance);
    HeapPeak::Reset();
    const int64_t before = HeapPeak::Live();
    {
      auto got = ListFromJSON(text, allow);
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find("ops: list over its budget"), std::string::npos) << got.error().Message();
    }
    EXPECT_LE(HeapPeak::Peak() - before, int64_t(allowance)) << (allowance >> 20) << " MiB";
  }
}

}  // namespace
}  // namespace quorl::ops
