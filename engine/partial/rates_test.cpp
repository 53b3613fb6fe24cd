// Rate memory, bids, slot counts and peer health: the two rate files as
// bytes on disk, their decay and limits, the fit, the bid and the cooldown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "engine/json/json.h"
#include "engine/lake/settings.h"
#include "engine/lake/sqlhelp.h"
#include "engine/partial/internal.h"
#include "engine/partial/partial.h"
#include "engine/repo/repo_test_util.h"

namespace quorl::partial {
namespace {

namespace b = quorl::base;
using namespace std::chrono_literals;
using repo::testing::TempDir;

// Sets an environment variable for one scope.
struct Env {
  std::string name;
  // Empty when the variable was unset, so the destructor can remove it again instead of leaving an
  // empty value behind.
  std::optional<std::string> old;
  // A null `v` removes the variable for the scope, which is how the tests reach the defaults.
  Env(const char* n, const char* v) : name(n) {
    if (const char* o = std::getenv(n)) old = o;
    if (v) ::setenv(n, v, 1);
    else ::unsetenv(n);
  }
  ~Env() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

int64_t now() { return int64_t(std::time(nullptr)); }

std::string readText(const std::string& path) { return b::ReadFile(path).value_or(""); }

// A failed ASSERT_TRUE leaves just this helper; the calling test is marked failed but runs on.
void writeText(const std::string& path, const std::string& text) { ASSERT_TRUE(b::WriteFileAtomic(path, text)); }

// Builds a participant that has seen one partial of `m` members in `s` seconds, with the sums a
// single point gives: 1, m, s, m² and m·s.
participant observed(const std::string& name, int64_t m, double s) {
  participant p;
  p.name = name;
  p.obsMembers = m;
  p.obsSeconds = s;
  p.obsN = 1;
  p.obsSm = double(m);
  p.obsSs = s;
  p.obsSmm = double(m * m);
  p.obsSms = double(m) * s;
  // The long sums are filled from the threshold up. At the default of 0.5 s, a 5 s partial counts
  // and the 0.25 s ones of the race test do not.
  if (s >= longPartialSecs()) {
    p.obsLm = double(m);
    p.obsLs = s;
  }
  return p;
}

TEST(Shape, SpacingCountsCaseAndConstantsDoNot) {
  const std::string a = shapeKey("SELECT sum(x)  FROM t\n\tWHERE y > 1");
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(a, shapeKey("  SELECT sum(x) FROM t WHERE\r\ny > 1\n"));
  // The literal is split after \x83 because a hex escape takes as many hex digits as follow, and
  // the F of FROM is one.
  EXPECT_EQ(a, shapeKey("SELECT\xC2\xA0sum(x)\xE2\x80\x83" "FROM t\xE3\x80\x80WHERE y > 1"));  // NBSP, em space, ideographic
  EXPECT_NE(a, shapeKey("select sum(x) from t where y > 1"));
  EXPECT_NE(a, shapeKey("SELECT sum(x) FROM t WHERE y > 2"));
  // Pins the key to the first eight bytes of the hash of the folded text, since the keys are
  // stored on disk.
  EXPECT_EQ(shapeKey("a b"), b::HexEncode(std::span<const uint8_t>(b::Sha256("a b").data(), 8)));
}

TEST(Rates, ThreeSavesDecayByHalvingInTheFileFormat) {
  const std::string root = TempDir("rates");
  const std::string sql = "SELECT count(*) AS a0 FROM t";
  const std::string shape = shapeKey(sql);
  struct Row {
    int64_t m;
    double s;
    int64_t runs;
  } want[] = {{10, 5, 1}, {15, 7.5, 2}, {17, 8.75, 3}};
  for (const Row& w : want) {
    participant p = observed("local", 10, 5);
    saveRates(root, sql, {&p});
    const auto f = loadRates(root);
    const nodeRate& r = f.at(shape).at("local");
    EXPECT_EQ(r.Members, w.m);
    EXPECT_DOUBLE_EQ(r.Seconds, w.s);
    EXPECT_EQ(r.Runs, w.runs);
  }
  // The last file, byte for byte: records in field order, zero sums left out.
  const int64_t t = loadRates(root).at(shape).at("local").At;
  // The weight n runs 1, 1.5, 1.75, and the other sums follow it: sm is 1.75 × 10 = 17.5 although
  // m was rounded down to 17.
  EXPECT_EQ(readText(root + "/rates.json"),
            b::Sprintf("{\"shapes\":{\"%s\":{\"local\":{\"m\":17,\"s\":8.75,\"t\":%d,\"n\":1.75,\"sm\":17.5,"
                       "\"ss\":8.75,\"smm\":175,\"sms\":87.5,\"lm\":17.5,\"ls\":8.75,\"runs\":3}}}}",
                       shape, t));
}

TEST(Rates, SeedingReadsRecordsWithAndWithoutSumsAndHonoursTheTTL) {
  const std::string root = TempDir("seed");
  const std::string sql = "SELECT 1 FROM t";
  // One hour past the default TTL of 24 hours.
  const int64_t old = now() - 25 * 3600;
  // Four records, one per path: "a" has no sums, "b" has them, "c" is too old and "d" has no
  // members.
  writeText(root + "/rates.json",
            b::Sprintf("{\"shapes\":{\"%s\":{\"a\":{\"m\":8,\"s\":4,\"t\":%d},"
                       "\"b\":{\"m\":6,\"s\":3,\"t\":%d,\"n\":2,\"sm\":6,\"ss\":3,\"smm\":20,\"sms\":10,\"runs\":4},"
                       "\"c\":{\"m\":6,\"s\":3,\"t\":%d},\"d\":{\"m\":0,\"s\":3,\"t\":%d}}}}",
                       shapeKey(sql), now(), now(), old, now()));
  participant a, bb, c, d;
  std::map<std::string, participant*> byName{{"a", &a}, {"b", &bb}, {"c", &c}, {"d", &d}};
  EXPECT_EQ(seedRates(root, sql, byName), 2);  // c is 25 h old, d empty
  EXPECT_EQ(a.histRuns, 1);
  EXPECT_EQ(a.histN, 1);
  // Record "a" is rebuilt as one observation of 8 members in 4 s, hence 8, 8 × 8 and 8 × 4 below.
  EXPECT_EQ(a.histSm, 8);
  EXPECT_EQ(a.histSmm, 64);
  EXPECT_EQ(a.histSms, 32);
  EXPECT_EQ(bb.histRuns, 4);
  EXPECT_EQ(bb.histN, 2);
  EXPECT_EQ(bb.histSmm, 20);
  // A skipped participant is left as it was, not reset or partly filled.
  EXPECT_EQ(c.histRuns, 0);
  {
    // The same 25-hour-old record is accepted once expiry is switched off.
    Env ttl("QUORL_RATE_TTL_HOURS", "0");
    participant c2;
    EXPECT_EQ(seedRates(root, sql, {{"c", &c2}}), 1);
    EXPECT_EQ(c2.histMembers, 6);
  }
  EXPECT_EQ(seedRates(root, "SELECT 2 FROM t", byName), 0);
  // A root without a rates file seeds nothing and is no error.
  EXPECT_EQ(seedRates(TempDir("none"), sql, byName), 0);
}

TEST(Rates, The33rdShapeEvictsTheLeastRecentlyUpdated) {
  const std::string root = TempDir("evict");
  std::string shapes, self;
  for (int i = 0; i < 32; ++i) {
    const std::string k = b::Sprintf("%016x", i);
    // The shift by 7 puts the oldest time in the middle of the key order, so evicting by position
    // instead of by time would fail the test.
    shapes += b::Sprintf("%s\"%s\":{\"x\":{\"m\":1,\"s\":1,\"t\":%d}}", i ? "," : "", k, 1000 + (i + 7) % 32);
    self += b::Sprintf("%s\"%s\":{\"m\":1,\"s\":1,\"t\":%d}", i ? "," : "", k, 1000 + (i + 7) % 32);
  }
  writeText(root + "/rates.json", "{\"shapes\":{" + shapes + "}}");
  writeText(root + "/selfrate.json", "{" + self + "}");
  participant p = observed("x", 2, 1);
  saveRates(root, "SELECT 33", {&p});
  // This key lies outside the 32 seeded ones, which end at 1f in hex, so it adds a 33rd sample and
  // does not merge into an old one.
  recordSelf(root, "0000000000000033", 2, 0, 1);
  // Shape 25 (25 + 7 = 32 ≡ 0) carries the oldest time, 1000.
  const auto rates = loadRates(root);
  const auto samples = loadSelf(root);
  EXPECT_EQ(rates.size(), 32u);
  EXPECT_EQ(samples.size(), 32u);
  EXPECT_FALSE(rates.count(b::Sprintf("%016x", 25)));
  EXPECT_FALSE(samples.count(b::Sprintf("%016x", 25)));
  EXPECT_TRUE(rates.count(shapeKey("SELECT 33")));
  EXPECT_TRUE(samples.count("0000000000000033"));
  // Shape 26 holds the next oldest time, 1001; its survival shows that one shape was evicted and
  // no more.
  EXPECT_TRUE(rates.count(b::Sprintf("%016x", 26)));
}

TEST(Rates, FitAndBasis) {
  struct Case {
    const char* name;
    nodeRate r;
    std::string basis;
    double a, b;
  };
  // Observations (2, 0.9) and (4, 1.4): 0.25 s per member after 0.4 s.
  nodeRate line{6, 2.3, 0, 2, 6, 2.3, 20, 7.4, 0, 0, 1};
  // Here the determinant is 32 × 2 - 8 × 8 = 0, so there is no fit and the result depends on the
  // long sums alone.
  nodeRate same{8, 2, 0, 2, 8, 2, 32, 8, 0, 0, 1};  // both 4 members
  nodeRate sameLong = same;
  sameLong.Lm = 8;
  sameLong.Ls = 2;
  // Sms is 2.8 + 3.6 = 6.4, which turns the slope into (12.8 - 13.8) / 4 = -0.25.
  nodeRate falling{6, 2.3, 0, 2, 6, 2.3, 20, 6.4, 0, 0, 1};  // (2, 1.4), (4, 0.9)
  nodeRate steep = line;  // long observations cheaper than the slope
  // 4 s over 40 members is 0.1 s each, below the slope of 0.25, so the ratio replaces the fit.
  steep.Lm = 40;
  steep.Ls = 4;
  nodeRate flat = line;  // long observations dearer than the slope
  // 4 s over 4 members is 1 s each, above the slope, so the fit stands.
  flat.Lm = 4;
  flat.Ls = 4;
  const Case cases[] = {
      {"fit", line, "fit", 0.4, 0.25},
      {"same member count, no long ratio", same, "", 0, 0},
      {"same member count, long ratio", sameLong, "ratio", 0, 0.25},
      {"negative slope", falling, "", 0, 0},
      {"slope above the long ratio", steep, "ratio", 0, 0.1},
      {"slope below the long ratio", flat, "fit", 0.4, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = c.r.perMemberBasis();
    EXPECT_EQ(got.basis, c.basis);
    EXPECT_EQ(got.ok, !c.basis.empty());
    EXPECT_NEAR(got.a, c.a, 1e-9);
    EXPECT_NEAR(got.b, c.b, 1e-9);
  }
  // With no observations the fit must refuse before it divides by N.
  EXPECT_FALSE(nodeRate{}.fit().ok);
}

TEST(Self, SamplesDecayAndKeepHalfTheLastLargeOutput) {
  const std::string root = TempDir("self");
  recordSelf(root, "s1", 4, 1000, 2);
  recordSelf(root, "s1", 6, 100, 1);  // 100 < 1000 / 2: keeps 500 groups of 4 members
  recordSelf(root, "s1", 0, 5, 1);    // nothing without members
  recordSelf(root, "s1", 3, 5, 0);    // nothing without time
  const auto s = loadSelf(root).at("s1");
  // 6 + 4 / 2 members and 1 + 2 / 2 seconds; the two refused calls after them left no trace.
  EXPECT_EQ(s.Members, 8);
  EXPECT_DOUBLE_EQ(s.Seconds, 2);
  EXPECT_EQ(s.Groups, 500);
  EXPECT_EQ(s.GroupsMembers, 4);
  EXPECT_EQ(readText(root + "/selfrate.json"),
            b::Sprintf("{\"s1\":{\"m\":8,\"s\":2,\"t\":%d,\"g\":500,\"gm\":4}}", s.At));
  recordSelf(root, "s2", 1, 0, 0.5);  // zero groups are left out
  EXPECT_EQ(loadSelf(root).at("s2").Groups, 0);
  EXPECT_THAT(readText(root + "/selfrate.json"), ::testing::HasSubstr("\"s2\":{\"m\":1,\"s\":0.5,\"t\":"));
  EXPECT_THAT(readText(root + "/selfrate.json"), ::testing::EndsWith("}}"));
}

TEST(Self, ObservedGroupsFitScalesAndExpires) {
  const std::string root = TempDir("fit");
  writeText(root + "/selfrate.json",
            b::Sprintf("{\"new\":{\"m\":4,\"s\":1,\"t\":%d,\"g\":1000,\"gm\":4},"
                       "\"old\":{\"m\":4,\"s\":1,\"t\":%d,\"g\":1000,\"gm\":4}}",
                       now(), now() - 25 * 3600));
  // 1000 groups × 8 threads × 2048 / 8 = 2,048,000 bytes against 60 % of the memory.
  EXPECT_TRUE(observedGroupsFit(root, "new", 4, 8, 3500000));
  // 60 % of 3,400,000 is 2,040,000, just under the need; 60 % of 3,500,000 is 2,100,000, just
  // above it.
  EXPECT_FALSE(observedGroupsFit(root, "new", 4, 8, 3400000));
  // The need doubles to 4,096,000 bytes while the limit stays at 2,100,000.
  EXPECT_FALSE(observedGroupsFit(root, "new", 8, 8, 3500000));  // twice the members, twice the groups
  EXPECT_TRUE(observedGroupsFit(root, "new", 2, 8, 3500000));   // fewer members never scale down
  // 1 GiB would hold the groups easily, so the refusals here and on the next check come from the
  // sample's age and from its absence.
  EXPECT_FALSE(observedGroupsFit(root, "old", 4, 8, 1 << 30));
  EXPECT_FALSE(observedGroupsFit(root, "none", 4, 8, 1 << 30));
  Env ttl("QUORL_RATE_TTL_HOURS", "0");
  EXPECT_TRUE(observedGroupsFit(root, "old", 4, 8, 1 << 30));
}

TEST(Bids, EstimateOffer) {
  const std::string root = TempDir("bid");
  // Nothing is stored yet, so the bid is one member of unknown time, however many are asked for.
  EXPECT_EQ(EstimateOffer(root, "s", 3, 30000).Members, 1);
  EXPECT_EQ(EstimateOffer(root, "s", 3, 30000).Seconds, -1);
  EXPECT_EQ(EstimateOffer(root, "s", 0, 30000).Members, 0);
  writeText(root + "/selfrate.json", b::Sprintf("{\"s\":{\"m\":10,\"s\":20,\"t\":%d}}", now()));
  // The count belongs to the process and not to the root, so the test raises it directly and must
  // bring it back down at the end for later tests.
  enterPartial();
  enterPartial();
  // 2 s per member × 3 (two in flight and this one) = 6 s; 30 s buys 5.
  Offer o = EstimateOffer(root, "s", 9, 30000);
  EXPECT_EQ(o.Members, 5);
  EXPECT_DOUBLE_EQ(o.Seconds, 30);
  o = EstimateOffer(root, "s", 3, 30000);
  // The budget would buy 5, but a bid does not exceed the 3 asked for: 3 × 6 s = 18 s.
  EXPECT_EQ(o.Members, 3);
  EXPECT_DOUBLE_EQ(o.Seconds, 18);
  o = EstimateOffer(root, "s", 3, 5000);  // not even one
  EXPECT_EQ(o.Members, 0);
  // 5 s / 6 s truncates to 0 members, and the bid names the 6 s that one would take.
  EXPECT_DOUBLE_EQ(o.Seconds, 6);
  o = EstimateOffer(root, "s", 9, 0);  // half of the remembered 20 s
  // 10 s / 6 s is 1.67, cut down to 1.
  EXPECT_EQ(o.Members, 1);
  leavePartial();
  leavePartial();
  EXPECT_EQ(partialsInFlight(), 0);
}

TEST(Rates, ConcurrentSavesLeaveOneWholeFileWithEveryWriter) {
  const std::string root = TempDir("race");
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  // Polls the file while the writers run. A missing file is fine before the first save, but text
  // that does not parse would mean a half-written file was visible.
  std::thread reader([&] {
    while (!done.load()) {
      auto text = b::ReadFile(root + "/rates.json");
      if (text && !json::Parse(*text)) ++bad;
    }
  });
  std::vector<std::thread> writers;
  // The eight threads share one shape and one root, so each save rewrites a file that also holds
  // the other threads' records.
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        participant p = observed(b::Sprintf("node%d", i), 1 + k, 0.25);
        saveRates(root, "SELECT 1", {&p});
        recordSelf(root, b::Sprintf("s%d", i), 1, 0, 0.25);
      }
    });
  for (auto& w : writers) w.join();
  // Set after the writers are joined, so the reader watches through the last save.
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  const auto f = loadRates(root);
  ASSERT_EQ(f.at(shapeKey("SELECT 1")).size(), 8u);
  // A save that overwrote another's update would leave a run count below 10 or a missing node.
  for (const auto& [name, r] : f.at(shapeKey("SELECT 1"))) EXPECT_EQ(r.Runs, 10) << name;
  EXPECT_EQ(loadSelf(root).size(), 8u);
  EXPECT_TRUE(json::Parse(readText(root + "/selfrate.json")));
}

TEST(Knobs, ReadEachCallWithDefaults) {
  struct Case {
    const char* var;
    const char* value;
    double want;
    std::function<double()> get;
  };
  // Both durations are turned into plain doubles so that one table can hold the four knobs.
  auto hours = [] { return double(std::chrono::duration_cast<std::chrono::hours>(rateTTL()).count()); };
  auto ms = [] { return double(std::chrono::duration_cast<std::chrono::milliseconds>(bidTimeout()).count()); };
  // Besides the defaults, the table covers values that parse but are out of range, such as "-1"
  // hours, and text that is not a whole number of the right kind, such as "1.5" hours. Zero is
  // valid for the TTL alone.
  const Case cases[] = {
      {"QUORL_RATE_TTL_HOURS", nullptr, 24, hours},      {"QUORL_RATE_TTL_HOURS", " 5 ", 5, hours},
      {"QUORL_RATE_TTL_HOURS", "0", 0, hours},           {"QUORL_RATE_TTL_HOURS", "-1", 24, hours},
      {"QUORL_RATE_TTL_HOURS", "1.5", 24, hours},        {"QUORL_RATE_MIN_SECS", nullptr, 0.5, longPartialSecs},
      {"QUORL_RATE_MIN_SECS", "2.5", 2.5, longPartialSecs}, {"QUORL_RATE_MIN_SECS", "0", 0.5, longPartialSecs},
      {"QUORL_BID_TIMEOUT_MS", nullptr, 1500, ms},       {"QUORL_BID_TIMEOUT_MS", "200", 200, ms},
      {"QUORL_BID_TIMEOUT_MS", "0", 1500, ms},           {"QUORL_SELF_BUDGET_SHARE", nullptr, 0.5, selfBudgetShare},
      {"QUORL_SELF_BUDGET_SHARE", "0.8", 0.8, selfBudgetShare}, {"QUORL_SELF_BUDGET_SHARE", "x", 0.5, selfBudgetShare},
  };
  for (const Case& c : cases) {
    // Restores the variable after each row, so a row with no value really tests the default.
    Env e(c.var, c.value);
    EXPECT_DOUBLE_EQ(c.get(), c.want) << c.var << "=" << (c.value ? c.value : "(unset)");
  }
}

TEST(Slots, BadCountsMeanOneSlot) {
  // Unlike the rate knobs, where " 5 " is read as 5, a leading space makes the slot count invalid
  // and gives 1.
  const std::pair<const char*, int64_t> cases[] = {{nullptr, 1}, {"0", 1}, {"-2", 1}, {"two", 1}, {" 2", 1}, {"3", 3}};
  for (const auto& [v, want] : cases) {
    Env e("QUORL_PARTIAL_SLOTS", v);
    EXPECT_EQ(partialSlots(), want) << (v ? v : "(unset)");
  }
}

TEST(Health, CooldownAndLiveFirst) {
  // One fixed instant is passed to the timed calls, so the records lie 59 s and 61 s back, on
  // either side of the cooldown, however slow the test runs.
  const auto t = std::chrono::steady_clock::now();
  notePeerTransportFailureAt("p59", t - 59s);
  notePeerTransportFailureAt("p61", t - 61s);
  EXPECT_TRUE(peerRecentlyFailedAt("p59", t));
  EXPECT_FALSE(peerRecentlyFailedAt("p61", t));
  EXPECT_FALSE(lake::peerFailAt().Has("p61"));  // the stale record is gone
  EXPECT_FALSE(peerRecentlyFailed(""));

  auto peer = [](const char* id) {
    participant p;
    p.name = id;
    p.peer = repo::PeerInfo{};
    p.peer->NodeID = id;
    return p;
  };
  // Far from the boundary, so the real clock cannot move a record across it.
  notePeerTransportFailureAt("recent", t - 20s);
  notePeerTransportFailureAt("stale", t - 120s);
  participant a = peer("recent"), bb = peer("stale"), c = peer("ok"), local;
  local.self = true;
  local.name = "local";
  // The peer still cooling down moves to the end and the others keep their order; a stale failure
  // no longer counts against "stale".
  EXPECT_THAT(liveFirst({&a, &bb, &local, &c}), ::testing::ElementsAre(&bb, &local, &c, &a));
  // Every holder failed recently: the given order.
  notePeerTransportFailure("ok");
  EXPECT_THAT(liveFirst({&c, &a}), ::testing::ElementsAre(&c, &a));
  // A sign of life ends the cooldown at once, so "ok" moves ahead of "recent" in the last check.
  notePeerAlive("ok");
  EXPECT_FALSE(peerRecentlyFailed("ok"));
  EXPECT_THAT(liveFirst({&a, &c}), ::testing::ElementsAre(&c, &a));
}

TEST(Fetch, SourceAddresses) {
  // Three outcomes: a source with no port gets 47801, a valid port is used as given, and a port
  // that is empty, not a number, 0 or above 65535 gives 47800. Brackets are stripped from an IPv6
  // host, and a bare "::1" is taken whole instead of being split at its last colon.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"10.0.0.5", "10.0.0.5", 47801},     {"10.0.0.5:9000", "10.0.0.5", 9000}, {"10.0.0.5:x", "10.0.0.5", 47800},
      {"10.0.0.5:0", "10.0.0.5", 47800},   {"10.0.0.5:", "10.0.0.5", 47800},    {"[::1]:7", "::1", 7},
      {"::1", "::1", 47801},               {"h:70000", "h", 47800},
  };
  for (const auto& [src, host, port] : cases) {
    auto [h, p] = internal::splitSource(src);
    EXPECT_EQ(h, host) << src;
    EXPECT_EQ(p, port) << src;
  }
}

}  // namespace
}  // namespace quorl::partial
