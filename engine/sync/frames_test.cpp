// The message vocabulary's building blocks, the failure table, the trace
// and the transport memory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/json/json.h"
#include "engine/sync/internal.h"
#include "engine/sync/sync.h"

namespace quorl::sync {
namespace {

namespace b = quorl::base;

ops::Op opOfSize(size_t jsonSize) {
  ops::Op op{"n", 1, 1, "meta_set", "", "", ""};
  const size_t base = ops::ToJSON(op).size();
  op.Body = std::string(jsonSize - base, 'x');
  EXPECT_EQ(ops::ToJSON(op).size(), jsonSize);
  return op;
}

TEST(SyncFrames, BatchOpsCutsAtTheLimit) {
  // Each op's JSON is 100 bytes, so each costs 101 against a count that
  // starts at 2: a limit of 2 + 3 * 101 holds exactly three.
  const ops::Op op = opOfSize(100);
  struct Case {
    size_t n, limit, wantN;
    bool wantMore;
  } cases[] = {
      {0, 1000, 0, false},            // nothing: empty batch
      {3, 2 + 3 * 101, 3, false},     // exactly fits
      {4, 2 + 3 * 101, 3, true},      // one left over
      {4, 2 + 3 * 101 - 1, 2, true},  // one byte short of three
      {1, 50, 1, false},              // a single op above the limit goes alone
      {3, 50, 1, true},               // ... and tells of the rest
  };
  for (const auto& c : cases) {
    std::vector<ops::Op> list(c.n, op);
    Batch got = BatchOps(list, c.limit);
    EXPECT_EQ(got.N, c.wantN) << c.n << " ops, limit " << c.limit;
    EXPECT_EQ(got.More, c.wantMore) << c.n << " ops, limit " << c.limit;
    std::vector<ops::Op> head(list.begin(), list.begin() + static_cast<long>(got.N));
    EXPECT_EQ(got.JSON, ops::ListToJSON(head));
  }
}

// A replica with only the required operations: BatchSince cuts its batch
// from OpsSince read whole.
struct ListPeer : Peer {
  std::vector<ops::Op> list;
  Ingested Ingest(const std::vector<ops::Op>&) override { return {}; }
  std::vector<ops::Op> OpsSince(const VersionVector&) override { return list; }
  VersionVector Vector() override { return {}; }
};

TEST(SyncFrames, BatchSinceCutsTheSameBatchAsBatchOps) {
  const ops::Op op = opOfSize(100);
  for (size_t n : {0, 1, 3, 4})
    for (size_t limit : {size_t(50), size_t(2 + 3 * 101 - 1), size_t(2 + 3 * 101), size_t(1000)}) {
      ListPeer p;
      p.list.assign(n, op);
      const Batch want = BatchOps(p.list, limit), got = BatchSince(p, {}, limit);
      EXPECT_EQ(got.N, want.N) << n << " ops, limit " << limit;
      EXPECT_EQ(got.More, want.More) << n << " ops, limit " << limit;
      EXPECT_EQ(got.JSON, want.JSON) << n << " ops, limit " << limit;
      EXPECT_EQ(got.Missing, int64_t(n)) << n << " ops, limit " << limit;
      EXPECT_EQ(want.Missing, int64_t(n));
    }
}

TEST(SyncFrames, BatchOpsAtTheRealLimit) {
  // 10,000 ops of 1 KiB: the first batch is what fits in 8 MiB.
  std::vector<ops::Op> list(10000, opOfSize(1024));
  Batch got = BatchOps(list);
  EXPECT_EQ(got.N, (kOpBatchLimit - 2) / 1025);
  EXPECT_TRUE(got.More);
  EXPECT_LE(got.JSON.size(), kOpBatchLimit);
  // One op of 9 MiB goes alone.
  std::vector<ops::Op> big{opOfSize(9u << 20), opOfSize(100)};
  got = BatchOps(big);
  EXPECT_EQ(got.N, 1u);
  EXPECT_TRUE(got.More);
}

TEST(SyncFrames, OpsFrameCompressesOnlyLargeFramesForPeersThatAccept) {
  const std::string at(1024, 'a'), above(1025, 'a');
  struct Case {
    const std::string* json;
    bool peerZ, wantZ;
  } cases[] = {{&at, true, false}, {&above, true, true}, {&above, false, false}};
  for (const auto& c : cases) {
    bencode::Dict f = OpsFrame(*c.json, c.peerZ);
    EXPECT_EQ(TextOf(f, "t"), "ops");
    EXPECT_EQ(f.contains("z"), c.wantZ);
    EXPECT_EQ(f.contains("ops"), !c.wantZ);
    auto body = OpsBody(f);
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(*body, *c.json);
  }
  // Neither key: an empty text, which no JSON reader takes.
  auto none = OpsBody({{"t", "ops"}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(ops::ListFromJSON(*none));
  // "null" and "[]" both read as no ops.
  EXPECT_TRUE(ops::ListFromJSON("null")->empty());
  EXPECT_TRUE(ops::ListFromJSON("[]")->empty());
}

TEST(SyncFrames, GunzipIsBounded) {
  const std::string zeros(2u << 20, '\0');
  const b::Bytes gz = GzipBytes(b::AsBytes(zeros));
  ASSERT_FALSE(gz.empty());
  EXPECT_LT(gz.size(), 64u * 1024);  // a small frame that inflates a lot

  auto whole = GunzipBytes(gz, zeros.size());
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->size(), zeros.size());

  auto capped = GunzipBytes(gz, zeros.size() - 1);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().Message().find("exceeds"), std::string::npos);

  // A peer's ops frame with such a body fails instead of inflating on.
  bencode::Dict frame{{"t", "ops"}, {"z", bencode::Value(gz)}};
  EXPECT_TRUE(OpsBody(frame));  // 2 MiB is within the bound
  // A bomb: a few kilobytes that would inflate past what one uncompressed
  // frame can carry are refused at that bound.
  const std::string over(kGunzipLimit + 1, ' ');
  bencode::Dict bomb{{"t", "ops"}, {"z", bencode::Value(GzipBytes(b::AsBytes(over)))}};
  EXPECT_LT(TextOf(bomb, "z").size(), 256u * 1024);
  auto refused = OpsBody(bomb);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("exceeds"), std::string::npos);

  b::Bytes cut(gz.begin(), gz.begin() + static_cast<long>(gz.size() / 2));
  EXPECT_FALSE(GunzipBytes(cut, 1u << 30));
  b::Bytes bad = gz;
  bad[gz.size() / 2] ^= 0xff;
  EXPECT_FALSE(GunzipBytes(bad, 1u << 30));
  EXPECT_FALSE(OpsBody({{"t", "ops"}, {"z", "not gzip at all"}}));

  // Two members in a row read as one text.
  b::Bytes two = GzipBytes(b::AsBytes(std::string_view("[1,")));
  b::Bytes second = GzipBytes(b::AsBytes(std::string_view("2]")));
  two.insert(two.end(), second.begin(), second.end());
  auto joined = GunzipBytes(two, 100);
  ASSERT_TRUE(joined);
  EXPECT_EQ(b::AsText(*joined), "[1,2]");
}

TEST(SyncFrames, VersionAtLeast) {
  struct Case {
    const char* v;
    bool want;
  } cases[] = {
      {"v2.171.0", true}, {"2.171", true},  {" 2.171 ", true}, {"2.170.9", false}, {"1.999", false},
      {"3.0", true},      {"dev", true},    {"", true},        {"7", true},        {"a.b", true},
      {"2.x", true},      {"v2.172", true}, {"0.5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionAtLeast(c.v, 2, 171), c.want) << c.v;

  EXPECT_FALSE(HelloCanShape({{"t", "hello"}}));
  EXPECT_TRUE(HelloCanShape({{"t", "hello"}, {"ver", ""}}));
  EXPECT_TRUE(HelloCanShape({{"t", "hello"}, {"ver", 5}}));  // another type: an empty text
  EXPECT_FALSE(HelloCanShape({{"t", "hello"}, {"ver", "2.100"}}));
}

// A told address list is read up to its bound, and only entries of a sane
// form: whatever a peer sends, it cannot make this node record an address
// it could not dial or grow without bound.
TEST(SyncFrames, ToldAddressesAreBoundedAndChecked) {
  std::vector<ToldAddr> many;
  for (int i = 0; i < 40; ++i) many.push_back({"n" + std::to_string(i), "10.0.0.1", 1000 + i});
  const auto sent = internal::AddrsMessage(many);
  ASSERT_EQ(sent.at("a").AsList()->size(), kMaxToldAddrs) << "a writer sends no more than the bound";

  bencode::List list;
  const auto entry = [](bencode::Value node, bencode::Value host, bencode::Value port) {
    return bencode::Value(bencode::Dict{{"node", std::move(node)}, {"host", std::move(host)}, {"port", std::move(port)}});
  };
  list.push_back(entry("good", "10.0.0.2", 27930));
  list.push_back(entry("", "10.0.0.2", 27930));                   // no node
  list.push_back(entry("n", "", 27930));                          // no host
  list.push_back(entry("n", "10.0.0.2", 0));                      // no port
  list.push_back(entry("n", "10.0.0.2", 65536));                  // not a port
  list.push_back(entry("n", std::string(256, 'h'), 27930));       // a host no resolver takes
  list.push_back(entry(5, "10.0.0.2", 27930));                    // a node that is no text
  list.push_back(bencode::Value("not a dict"));
  for (int i = 0; i < 40; ++i) list.push_back(entry("m" + std::to_string(i), "10.0.0.3", 2000 + i));
  const auto got = internal::ParseAddrs({{"t", "addrs"}, {"a", list}});
  ASSERT_EQ(got.size(), kMaxToldAddrs);
  EXPECT_EQ(got[0], (ToldAddr{"good", "10.0.0.2", 27930}));
  EXPECT_EQ(got[1], (ToldAddr{"m0", "10.0.0.3", 2000}));
  EXPECT_TRUE(internal::ParseAddrs({{"t", "addrs"}, {"a", "text"}}).empty());
  EXPECT_TRUE(internal::ParseAddrs({{"t", "addrs"}}).empty());
}

TEST(SyncFrames, BlobDigestIgnoresOrder) {
  EXPECT_EQ(BlobDigest({"b", "a", "c"}), BlobDigest({"c", "b", "a"}));
  EXPECT_NE(BlobDigest({"a", "b"}), BlobDigest({"ab"}));  // the zero byte separates
  EXPECT_EQ(BlobDigest({}), b::Sha256Hex(std::string_view()));
  EXPECT_EQ(BlobDigest({"x"}), b::Sha256Hex(std::string_view("x\0", 2)));
}

TEST(SyncFrames, TopicDependsOnTheLibraryOnly) {
  EXPECT_EQ(TopicInfohash("lib"), TopicInfohash("lib"));
  EXPECT_NE(TopicInfohash("lib"), TopicInfohash("lib2"));
}

TEST(SyncFrames, VectorJSONRoundTripsAndRefusesNonIntegers) {
  VersionVector v{{"a\"b", 3}, {"z", 9007199254740993}};
  auto back = internal::ParseVector(internal::VectorJSON(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  EXPECT_TRUE(internal::ParseVector("null")->empty());
  for (const char* bad : {"", "[1]", R"({"a":1.5})", R"({"a":"1"})", R"({"a":18446744073709551615})", "{"})
    EXPECT_FALSE(internal::ParseVector(bad)) << bad;
}

struct EnvCase {
  const char* value;  // nullptr: unset
  int64_t want;
};

void setOrUnset(const char* name, const char* value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

TEST(SyncFrames, ServerSettings) {
  for (const auto& c : std::vector<EnvCase>{{nullptr, 60}, {"0", 60}, {"abc", 60}, {" 5 ", 5}, {"-3", 60}}) {
    setOrUnset("QUORL_SYNC_TIMEOUT", c.value);
    EXPECT_EQ(IdleTimeout(), std::chrono::seconds(c.want)) << (c.value ? c.value : "unset");
  }
  for (const auto& c : std::vector<EnvCase>{{nullptr, 3}, {"0", 3}, {"-1", 3}, {"x", 3}, {"5", 5}}) {
    setOrUnset("QUORL_SYNC_SLOTS", c.value);
    EXPECT_EQ(internal::SyncSlots(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("QUORL_SYNC_TIMEOUT");
  ::unsetenv("QUORL_SYNC_SLOTS");
}

TEST(SyncFailures, CountsPerOperationAndPeerHighestFirst) {
  const std::string peer = "10.9.8.7:1";
  for (int i = 1; i <= 3; ++i) DialFailed("sync", peer, b::Errorf("refused %d", i));
  DialFailed("fetch", peer, b::Errorf("timeout"));
  DialFailed("sync", peer, b::Error());  // no error: ignored
  auto all = DialFailures();
  const DialStat* sync = nullptr;
  const DialStat* fetch = nullptr;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i) {
      EXPECT_GE(all[i - 1].N, all[i].N);
    }
    if (all[i].Peer == peer && all[i].Op == "sync") sync = &all[i];
    if (all[i].Peer == peer && all[i].Op == "fetch") fetch = &all[i];
  }
  ASSERT_TRUE(sync && fetch);
  EXPECT_EQ(sync->N, 3);
  EXPECT_EQ(sync->Err, "refused 3");
  EXPECT_EQ(fetch->N, 1);
}

TEST(SyncTrace, WritesTimedLinesOnlyWhenOn) {
  const bool was = TraceOn();
  SetTrace(false);
  ::testing::internal::CaptureStderr();
  Trace("quiet");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  SetTrace(true);
  ::testing::internal::CaptureStderr();
  Trace("dialing 1.2.3.4:5");
  const std::string out = ::testing::internal::GetCapturedStderr();
  SetTrace(was);
  // "sync-trace " then seconds with three decimals, at least 8 wide, then "s ".
  ASSERT_GE(out.size(), 11u + 8 + 2);
  EXPECT_EQ(out.substr(0, 11), "sync-trace ");
  const std::string secs = out.substr(11, out.find('s', 11) - 11);
  EXPECT_GE(secs.size(), 8u);
  EXPECT_EQ(secs[secs.size() - 4], '.');
  EXPECT_EQ(out.substr(11 + secs.size()), "s dialing 1.2.3.4:5\n");
}

}  // namespace
}  // namespace quorl::sync
