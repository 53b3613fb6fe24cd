// Storage for whole tables, in large pages where the system offers them.
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "internal/vault/vault.h"

namespace brindlock::vault {

namespace {

constexpr size_t kLarge = size_t(2) << 20;  // one large page on x86-64

size_t mapped(size_t bytes) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* AllocTable(size_t bytes) {
  if (bytes < kLarge) return ::operator new(bytes);
  void* p = ::mmap(nullptr, mapped(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only advice: without large pages the block is served page by page.
  (void)::madvise(p, mapped(bytes), MADV_HUGEPAGE);
  return p;
}

void FreeTable(void* p, size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kLarge) {
    ::operator delete(p);
    return;
  }
  (void)::munmap(p, mapped(bytes));
}

}  // namespace brindlock::vault
