#include <malloc.h>

#include <algorithm>

#include "engine/stream/stream.h"

namespace quorl::stream {

bool Budget::Take(size_t n, Time until) {
  if (n > total_) return false;
  std::unique_lock lk(mu_);
  auto room = [&] { return used_ + n <= total_; };
  if (until == Time{}) {
    cv_.wait(lk, room);
  } else if (!cv_.wait_until(lk, until, room)) {
    return false;
  }
  used_ += n;
  peak_ = std::max(peak_, used_);
  return true;
}

void Budget::Give(size_t n) {
  bool trim = false;
  {
    std::lock_guard lk(mu_);
    used_ -= std::min(n, used_);
    // Only after a crowd: trimming after every large frame of one honest
    // transfer would walk the heap once a frame.
    if (used_ == 0) {
      trim = peak_ >= total_ / 4;
      peak_ = 0;
    }
    given_ += n;
    if (trimEvery_ > 0 && given_ >= trimEvery_) trim = true;
    if (trim) given_ = 0;
  }
  cv_.notify_all();
  // The allocator keeps large freed blocks in its arenas; after a crowd of
  // large frames that is hundreds of MiB no one uses any more.
  if (trim) (void)::malloc_trim(0);
}

size_t Budget::Used() const {
  std::lock_guard lk(mu_);
  return used_;
}

}  // namespace quorl::stream
