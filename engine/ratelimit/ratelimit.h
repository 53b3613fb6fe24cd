// Bandwidth caps and seed slots shared by every peer connection of the
// process: token buckets counting bytes, a stream wrapper that paces reads
// or writes through them, the rate-text grammar ("10MB", "100Mbit"), and a
// counting semaphore for the number of peers seeded to at once.
//
// Hand-written: a token bucket and a timed semaphore are a few lines; no
// Debian package offers them for our stream interface.
//
// Process-wide settings, each read once on first use: QUORL_SEED_LIMIT (the
// bytes the sync server writes), QUORL_FETCH_LIMIT (the bytes the piece
// fetcher reads) and QUORL_SEED_SLOTS (peers seeded to at once). Unset or
// invalid values mean no limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "engine/base/base.h"
#include "engine/stream/stream.h"

namespace quorl::ratelimit {

// The largest read or write a paced connection hands to its stream at once.
inline constexpr size_t kChunk = 65536;

// A token bucket counting bytes. Its burst is a quarter second of the rate
// but at least kChunk; a new bucket starts full. Tokens may go negative: a
// debt that later takers wait for, each in the order of its Take.
class Bucket {
 public:
  // Use New.
  explicit Bucket(int64_t bytesPerSecond);

  // The rate in whole bytes per second.
  int64_t Rate() const { return static_cast<int64_t>(rate_); }
  // The most tokens the bucket holds.
  double Burst() const { return burst_; }
  // Charges n bytes (at most the burst) and returns how long the caller must
  // wait before they may pass; zero when they may pass now.
  base::Duration Take(int64_t n);
  // Returns once n bytes may pass (sleeps for Take(n)).
  void Wait(int64_t n);

 private:
  std::mutex mu_;
  const double rate_;
  const double burst_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};
using BucketPtr = std::shared_ptr<Bucket>;

// A bucket of the given rate, or nullptr (no limit) when the rate is <= 0.
BucketPtr New(int64_t bytesPerSecond);
// The rate of a bucket; 0 for none.
inline int64_t RateOf(const BucketPtr& b) { return b ? b->Rate() : 0; }
inline void Wait(const BucketPtr& b, int64_t n) {
  if (b) b->Wait(n);
}

// `c` paced by `rd` on its read side and `wr` on its write side (either may
// be null); `c` itself when both are null. Reads and writes are cut to
// kChunk bytes; a read waits after the bytes arrived, a write before each
// chunk. Close, addresses and deadlines pass straight through; Close also
// wakes a read or write that is waiting for its bucket (ErrClosed).
stream::ConnPtr Conn(stream::ConnPtr c, BucketPtr rd, BucketPtr wr);

// Bytes per second of a rate text; 0 means unlimited. Case-insensitive:
// "10MB", "10 MB/s", "512k", "1.5g" (powers of 1024, bytes), "100Mbit",
// "5kbit" (powers of 1000, bits), "10b"; "" and "0" are unlimited. Errors:
// "%q is not a rate (try 10MB, 100Mbit, or 0 for unlimited)", "%q is negative".
base::Result<int64_t> ParseRate(std::string_view text);

// The process-wide buckets of QUORL_FETCH_LIMIT and QUORL_SEED_LIMIT, both
// read on the first call of either; nullptr when unlimited.
BucketPtr FetchBucket();
BucketPtr SeedBucket();

// A counting semaphore: at most Cap() holders at once, no order among waiters.
class Slots {
 public:
  // Use NewSlots.
  explicit Slots(int64_t n) : cap_(n) {}

  // True when a place was taken within `wait`.
  bool Acquire(base::Duration wait);
  // Gives one place back; does nothing when none is taken.
  void Release();
  int64_t Cap() const { return cap_; }
  int64_t InUse() const;

 private:
  const int64_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t used_ = 0;
};
using SlotsPtr = std::shared_ptr<Slots>;

// Slots with n places, or nullptr (no limit) when n <= 0.
SlotsPtr NewSlots(int64_t n);
// The process-wide seed slots of QUORL_SEED_SLOTS, read on the first call;
// nullptr when unlimited (unset, not an integer, 0 or negative).
SlotsPtr SeedSlots();
// Null slots never limit.
inline bool Acquire(const SlotsPtr& s, base::Duration wait) { return !s || s->Acquire(wait); }
inline void Release(const SlotsPtr& s) {
  if (s) s->Release();
}

}  // namespace quorl::ratelimit
