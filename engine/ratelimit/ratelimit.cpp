#include "engine/ratelimit/ratelimit.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <thread>

namespace quorl::ratelimit {

namespace b = quorl::base;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------------ bucket

Bucket::Bucket(int64_t bytesPerSecond)
    : rate_(static_cast<double>(bytesPerSecond)),
      burst_(std::max(rate_ / 4, static_cast<double>(kChunk))),
      tokens_(burst_),
      last_(Clock::now()) {}

b::Duration Bucket::Take(int64_t n) {
  if (n <= 0) return b::Duration::zero();
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  std::chrono::duration<double> elapsed = now - last_;
  if (elapsed.count() > 0) tokens_ = std::min(tokens_ + elapsed.count() * rate_, burst_);
  last_ = now;
  double need = std::min(static_cast<double>(n), burst_);
  double before = tokens_;
  tokens_ -= need;
  if (need <= before) return b::Duration::zero();
  return std::chrono::duration_cast<b::Duration>(std::chrono::duration<double>((need - before) / rate_));
}

void Bucket::Wait(int64_t n) {
  if (n <= 0) return;
  auto d = Take(n);
  if (d > b::Duration::zero()) std::this_thread::sleep_for(d);
}

BucketPtr New(int64_t bytesPerSecond) {
  if (bytesPerSecond <= 0) return nullptr;
  return std::make_shared<Bucket>(bytesPerSecond);
}

// --------------------------------------------------------- paced connection

namespace {

class LimitedConn final : public stream::Conn {
 public:
  LimitedConn(stream::ConnPtr c, BucketPtr rd, BucketPtr wr)
      : c_(std::move(c)), rd_(std::move(rd)), wr_(std::move(wr)) {}

  b::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!rd_) return c_->Read(buf);
    auto n = c_->Read(buf.first(std::min(buf.size(), kChunk)));
    // The wait follows the bytes: they are handed over even when Close
    // cuts the wait short.
    if (n && *n > 0) pause(*rd_, static_cast<int64_t>(*n));
    return n;
  }

  b::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (!wr_) return c_->Write(buf);
    size_t done = 0;
    while (done < buf.size()) {
      auto piece = buf.subspan(done, std::min(buf.size() - done, kChunk));
      if (!pause(*wr_, static_cast<int64_t>(piece.size()))) return b::Fail(stream::ErrClosed);
      auto n = c_->Write(piece);
      if (!n) return n;
      done += *n;
    }
    return done;
  }

  b::Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return c_->Close();
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  b::Status SetDeadline(stream::Time t) override { return c_->SetDeadline(t); }
  b::Status SetReadDeadline(stream::Time t) override { return c_->SetReadDeadline(t); }
  b::Status SetWriteDeadline(stream::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  // Waits for the bucket unless the connection is closed meanwhile: a
  // closed connection must not hold its task for a minute at a low rate.
  // False when closed.
  bool pause(Bucket& bucket, int64_t n) {
    auto d = bucket.Take(n);
    std::unique_lock lock(mu_);
    if (d > b::Duration::zero()) cv_.wait_for(lock, d, [&] { return closed_; });
    return !closed_;
  }

  stream::ConnPtr c_;
  BucketPtr rd_, wr_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace

stream::ConnPtr Conn(stream::ConnPtr c, BucketPtr rd, BucketPtr wr) {
  if (!rd && !wr) return c;
  return std::make_shared<LimitedConn>(std::move(c), std::move(rd), std::move(wr));
}

// --------------------------------------------------------------- rate text

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool cutSuffix(std::string_view& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

}  // namespace

b::Result<int64_t> ParseRate(std::string_view text) {
  std::string lower(trim(text));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view t = lower;
  if (t.empty() || t == "0") return 0;

  cutSuffix(t, "/s");
  cutSuffix(t, "ps");
  bool bits = cutSuffix(t, "bit");
  if (!bits && t.ends_with('b') && !t.ends_with("kb") && !t.ends_with("mb") && !t.ends_with("gb"))
    t.remove_suffix(1);
  cutSuffix(t, "b");

  double unit = 1;
  if (!t.empty()) {
    switch (t.back()) {
      case 'k': unit = bits ? 1e3 : 1024.0; break;
      case 'm': unit = bits ? 1e6 : 1048576.0; break;
      case 'g': unit = bits ? 1e9 : 1073741824.0; break;
    }
    if (unit != 1) t.remove_suffix(1);
  }

  auto notARate = [&] {
    return b::Failf("%q is not a rate (try 10MB, 100Mbit, or 0 for unlimited)", text);
  };
  t = trim(t);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double num = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), num);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || std::isnan(num)) return notARate();
  if (num < 0) return b::Failf("%q is negative", text);
  double bytes = num * unit / (bits ? 8 : 1);
  // Beyond what a 64-bit count holds (or infinite) is no usable rate.
  if (!(bytes < 9223372036854775808.0)) return notARate();
  return static_cast<int64_t>(bytes);
}

// ------------------------------------------------------ process-wide values

namespace {

struct Buckets {
  BucketPtr fetch, seed;
};

const Buckets& buckets() {
  static const Buckets b = [] {
    auto rate = [](const char* name) {
      auto r = ParseRate(b::EnvString(name));
      return r ? *r : 0;
    };
    return Buckets{New(rate("QUORL_FETCH_LIMIT")), New(rate("QUORL_SEED_LIMIT"))};
  }();
  return b;
}

}  // namespace

BucketPtr FetchBucket() { return buckets().fetch; }
BucketPtr SeedBucket() { return buckets().seed; }

// ------------------------------------------------------------------- slots

bool Slots::Acquire(b::Duration wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, std::max(wait, b::Duration::zero()), [&] { return used_ < cap_; })) return false;
  ++used_;
  return true;
}

void Slots::Release() {
  {
    std::lock_guard lock(mu_);
    if (used_ == 0) return;
    --used_;
  }
  cv_.notify_one();
}

int64_t Slots::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

SlotsPtr NewSlots(int64_t n) {
  if (n <= 0) return nullptr;
  return std::make_shared<Slots>(n);
}

SlotsPtr SeedSlots() {
  static const SlotsPtr s = NewSlots(b::EnvInt("QUORL_SEED_SLOTS", 0));
  return s;
}

}  // namespace quorl::ratelimit
