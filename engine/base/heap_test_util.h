// What the process's allocations hold, as the sanitizer's allocator counts
// them: the bytes live now, and the most that were live at once since the
// last Reset, over every thread. Freed blocks count as freed at once, even
// while the sanitizer's quarantine keeps them mapped, so a bound on what a
// decoder builds can be asserted as a bound on memory, not on our own count.
// Without AddressSanitizer there is no such count: Available() is false.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface; g++ ships no header for it.
extern "C" {
size_t __sanitizer_get_current_allocated_bytes();
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace quorl::base::testing {

class HeapPeak {
 public:
  static bool Available() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
  }
  // Starts a new peak at the bytes live now.
  static void Reset() {
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    (void)installed;
    live().store(int64_t(__sanitizer_get_current_allocated_bytes()));
    peak().store(live().load());
#endif
  }
  static int64_t Live() { return live().load(); }
  static int64_t Peak() { return peak().load(); }

 private:
  static std::atomic<int64_t>& live() {
    static std::atomic<int64_t> v{0};
    return v;
  }
  static std::atomic<int64_t>& peak() {
    static std::atomic<int64_t> v{0};
    return v;
  }
#if defined(__SANITIZE_ADDRESS__)
  static void onMalloc(const volatile void*, size_t n) {
    const int64_t now = live().fetch_add(int64_t(n)) + int64_t(n);
    for (int64_t seen = peak().load(); now > seen && !peak().compare_exchange_weak(seen, now);) {
    }
  }
  static void onFree(const volatile void* p) {
    if (p) live().fetch_sub(int64_t(__sanitizer_get_allocated_size(p)));
  }
#endif
};

}  // namespace quorl::base::testing
