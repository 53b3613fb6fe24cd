#include <malloc.h>

#include <algorithm>

#include "engine/stream/stream.h"

namespace quorl::stream {

namespace {

// Under AddressSanitizer the heap is the sanitizer's own, and glibc's trim
// walks arenas that were never set up (it crashed there); there is nothing
// of glibc's to give back.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGlibcHeap = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kGlibcHeap = false;
#else
constexpr bool kGlibcHeap = true;
#endif
#else
constexpr bool kGlibcHeap = true;
#endif

}  // namespace

void TrimHeap() {
  if constexpr (kGlibcHeap) (void)::malloc_trim(0);
}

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
  if (trim) TrimHeap();
}

size_t Budget::Used() const {
  std::lock_guard lk(mu_);
  return used_;
}

}  // namespace quorl::stream
