#include "engine/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace quorl::ratelimit {
namespace {

namespace b = quorl::base;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds(b::Duration d) { return std::chrono::duration<double>(d).count(); }

TEST(RateParse, Table) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;
  };
  const Case cases[] = {
      {"10MB", 10485760, nullptr},
      {"10 MB/s", 10485760, nullptr},
      {"100Mbit", 12500000, nullptr},
      {"100mbps", 104857600, nullptr},  // the b before "ps" counts as bytes
      {"512k", 524288, nullptr},
      {"1.5g", 1610612736, nullptr},
      {"2 GB", 2147483648, nullptr},
      {"5kbit", 625, nullptr},
      {"800bit", 100, nullptr},
      {"10b", 10, nullptr},
      {"1000", 1000, nullptr},
      {" 64KB/s ", 65536, nullptr},
      {"0.5k", 512, nullptr},
      {"0", 0, nullptr},
      {"", 0, nullptr},
      {"  ", 0, nullptr},
      {"-1", 0, "\"-1\" is negative"},
      {"fast", 0, "\"fast\" is not a rate (try 10MB, 100Mbit, or 0 for unlimited)"},
      {"10 XB", 0, "\"10 XB\" is not a rate (try 10MB, 100Mbit, or 0 for unlimited)"},
      {"inf", 0, "\"inf\" is not a rate (try 10MB, 100Mbit, or 0 for unlimited)"},
      {"1e30g", 0, "\"1e30g\" is not a rate (try 10MB, 100Mbit, or 0 for unlimited)"},
  };
  for (const auto& c : cases) {
    auto r = ParseRate(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(RateBucket, BurstAndDebt) {
  EXPECT_EQ(New(0), nullptr);
  EXPECT_EQ(New(-5), nullptr);
  EXPECT_EQ(RateOf(nullptr), 0);

  auto slow = New(1000);
  EXPECT_EQ(slow->Rate(), 1000);
  EXPECT_EQ(slow->Burst(), 65536);  // a quarter second would be far less
  EXPECT_EQ(slow->Take(65536), b::Duration::zero());  // a new bucket starts full
  // Time passing between the calls only refills, so each wait is at most
  // the exact figure and a little less on a slow machine.
  double w1 = seconds(slow->Take(1000));
  EXPECT_LE(w1, 1.0);
  EXPECT_GT(w1, 0.8);
  // The debt carries: the next taker waits behind the first one.
  double w2 = seconds(slow->Take(500));
  EXPECT_LE(w2, 1.5);
  EXPECT_GT(w2, 1.3);

  auto fast = New(1 << 20);
  EXPECT_EQ(fast->Burst(), 262144);
  EXPECT_EQ(fast->Take(262144), b::Duration::zero());
  // More than the burst is charged only the burst.
  double w3 = seconds(fast->Take(10 << 20));
  EXPECT_LE(w3, 0.25);
  EXPECT_GT(w3, 0.2);

  EXPECT_EQ(New(1000)->Take(0), b::Duration::zero());
}

TEST(RateSlots, AcquireReleaseAndTimeout) {
  EXPECT_EQ(NewSlots(0), nullptr);
  EXPECT_TRUE(Acquire(nullptr, 0s));  // no slots, no limit
  Release(nullptr);

  auto s = NewSlots(2);
  EXPECT_EQ(s->Cap(), 2);
  s->Release();  // nothing taken: never blocks, never goes below zero
  EXPECT_EQ(s->InUse(), 0);
  EXPECT_TRUE(s->Acquire(0s));
  EXPECT_TRUE(s->Acquire(0s));
  EXPECT_EQ(s->InUse(), 2);
  auto t0 = Clock::now();
  EXPECT_FALSE(s->Acquire(50ms));  // a third waits and times out
  EXPECT_GE(Clock::now() - t0, 50ms);

  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    s->Release();
  });
  EXPECT_TRUE(s->Acquire(10s));  // woken by the release, long before the time-out
  releaser.join();
  EXPECT_EQ(s->InUse(), 2);
}

TEST(RateEnv, ProcessWideValuesAreReadOnce) {
  // The only test in this program that touches the process-wide values.
  setenv("QUORL_SEED_LIMIT", "junk", 1);
  setenv("QUORL_FETCH_LIMIT", " 2k ", 1);
  setenv("QUORL_SEED_SLOTS", " 2 ", 1);
  auto seed = SeedBucket();
  auto fetch = FetchBucket();
  EXPECT_EQ(seed, nullptr);  // invalid: unlimited, and the fetch limit still applies
  ASSERT_NE(fetch, nullptr);
  EXPECT_EQ(fetch->Rate(), 2048);
  ASSERT_NE(SeedSlots(), nullptr);
  EXPECT_EQ(SeedSlots()->Cap(), 2);

  setenv("QUORL_FETCH_LIMIT", "1MB", 1);
  setenv("QUORL_SEED_SLOTS", "5", 1);
  EXPECT_EQ(FetchBucket(), fetch);
  EXPECT_EQ(SeedSlots()->Cap(), 2);
}

TEST(RateEnv, SeedSlotsSetting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process per case
  struct Case {
    const char* value;
    int cap;  // 0: unlimited
  };
  const Case cases[] = {{"3", 3}, {"0", 0}, {"-3", 0}, {"many", 0}, {"", 0}, {"2.5", 0}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          setenv("QUORL_SEED_SLOTS", c.value, 1);
          auto s = SeedSlots();
          std::_Exit(s ? static_cast<int>(s->Cap()) : 0);
        },
        testing::ExitedWithCode(c.cap), "")
        << c.value;
  }
}

struct Pair {
  stream::ConnPtr a, b;
};
Pair pair() {
  auto p = stream::LoopbackPair();
  EXPECT_TRUE(p);
  return {p->first, p->second};
}

TEST(RatePaced, WritesAtAboutTheRate) {
  auto p = pair();
  auto out = Conn(p.a, nullptr, New(1000));
  EXPECT_NE(out, p.a);
  EXPECT_EQ(out->RemoteAddr(), p.a->RemoteAddr());
  EXPECT_EQ(Conn(p.a, nullptr, nullptr), p.a);  // nothing to pace: the stream itself

  // The first 64 KiB pass at once (the burst); 2000 bytes more take ~2 s.
  constexpr size_t kTotal = 65536 + 2000;
  b::Bytes data(kTotal, 0x5a);
  auto t0 = Clock::now();
  std::thread writer([&] { EXPECT_TRUE(out->Write(data)); });
  b::Bytes got(kTotal);
  ASSERT_TRUE(stream::ReadFull(*p.b, got));
  double elapsed = seconds(Clock::now() - t0);
  writer.join();
  EXPECT_EQ(got, data);
  EXPECT_GT(elapsed, 1.6);
  EXPECT_LT(elapsed, 4.0);
}

TEST(RatePaced, ReadsAtAboutTheRate) {
  auto p = pair();
  auto in = Conn(p.b, New(1000), nullptr);
  constexpr size_t kTotal = 65536 + 1000;
  b::Bytes data(kTotal, 0x33);
  ASSERT_TRUE(stream::WriteAll(*p.a, data));
  auto t0 = Clock::now();
  b::Bytes got(kTotal);
  ASSERT_TRUE(stream::ReadFull(*in, got));
  double elapsed = seconds(Clock::now() - t0);
  EXPECT_EQ(got, data);
  EXPECT_GT(elapsed, 0.7);
  EXPECT_LT(elapsed, 3.0);
}

TEST(RatePaced, CloseWakesAWaitingWriter) {
  auto p = pair();
  auto out = Conn(p.a, nullptr, New(1000));
  b::Bytes data(65536 + 60000);  // the second chunk would wait a minute
  b::Result<size_t> r;
  auto t0 = Clock::now();
  std::thread writer([&] { r = out->Write(data); });
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(out->Close());
  writer.join();
  EXPECT_LT(Clock::now() - t0, 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(b::Is(r.error(), stream::ErrClosed)) << r.error().Message();
}

}  // namespace
}  // namespace quorl::ratelimit
