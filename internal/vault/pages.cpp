// Storage for whole tables, in large pages where the system offers them and
// kept for the next table once given back, and the blocks of their
// decrypted texts.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "internal/vault/internal.h"
#include "internal/vault/vault.h"

namespace brindlock::vault {

namespace {

constexpr size_t kLarge = size_t(2) << 20;  // one large page on x86-64
// What the blocks kept for the next table may hold in all: a hundred
// thousand logins' rows, listing and texts with room to spare.
constexpr size_t kKeptMost = size_t(256) << 20;

size_t mapped(size_t bytes) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// Large blocks given back stay mapped for the next table: the table a lock
// drops is, in size, the one the next unlock lays out again, and a fresh
// mapping costs that unlock a fault and a zeroed page (or a compaction of
// the system's memory for a large one) for every page, beside argon2id's
// own memory, while a block kept is already resident. A block is kept
// wiped: the texts wipe what they held before giving it back, and rows and
// listings hold only views of them.
struct Kept {
  std::mutex mu;
  std::map<void*, size_t> out;         // every large block handed out: its mapped size
  std::multimap<size_t, void*> spare;  // kept: mapped size, block
  size_t spareBytes = 0;
};

Kept& kept() {
  // Never destroyed: tables may be given back while the process exits.
  static Kept* k = new Kept;
  return *k;
}

void unmap(void* p, size_t size) noexcept {
  // A large page at a time: each unmapping holds the process's map while
  // it runs, and the window's own allocations wait for it.
  auto* at = static_cast<uint8_t*>(p);
  for (size_t left = size; left > 0;) {
    const size_t n = std::min(left, kLarge);
    (void)::munmap(at, n);
    at += n;
    left -= n;
  }
}

}  // namespace

void* AllocTable(size_t bytes) {
  if (bytes < kLarge) return ::operator new(bytes);
  const size_t want = mapped(bytes);
  Kept& k = kept();
  {
    std::lock_guard lk(k.mu);
    // The smallest kept block that holds it, if not more than twice as
    // large: a small table does not take a large one's block.
    if (auto it = k.spare.lower_bound(want); it != k.spare.end() && it->first / 2 <= want) {
      void* p = it->second;
      k.out.emplace(p, it->first);
      k.spareBytes -= it->first;
      k.spare.erase(it);
      return p;
    }
  }
  void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only advice: without large pages the block is served page by page.
  (void)::madvise(p, want, MADV_HUGEPAGE);
  std::lock_guard lk(k.mu);
  k.out.emplace(p, want);
  return p;
}

void FreeTable(void* p, size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kLarge) {
    ::operator delete(p);
    return;
  }
  Kept& k = kept();
  size_t size = mapped(bytes);
  {
    std::lock_guard lk(k.mu);
    // A block from the kept ones may be larger than was asked for.
    if (auto it = k.out.find(p); it != k.out.end()) {
      size = it->second;
      k.out.erase(it);
    }
    if (k.spareBytes + size <= kKeptMost) {
      k.spare.emplace(size, p);
      k.spareBytes += size;
      return;
    }
  }
  unmap(p, size);
}

size_t KeptTableBytes() {
  Kept& k = kept();
  std::lock_guard lk(k.mu);
  return k.spareBytes;
}

void internal::prefault(std::span<uint8_t> b) {
  if (b.empty()) return;
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  // The whole pages within it in one call where the system has it;
  // otherwise (and for the pages at its ends) a write of a byte a page.
  uint8_t* first = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(b.data()) + page - 1) / page * page);
  uint8_t* end = b.data() + b.size();
#ifdef MADV_POPULATE_WRITE
  if (first < end && size_t(end - first) >= page &&
      ::madvise(first, size_t(end - first) / page * page, MADV_POPULATE_WRITE) == 0) {
    b[0] = 0;
    *(end - 1) = 0;
    return;
  }
#endif
  for (uint8_t* p = b.data(); p < end; p += page) *p = 0;
  *(end - 1) = 0;
}

namespace {
// A block for a few rows' texts; larger ones are asked for whole.
constexpr size_t kTextBlock = size_t(16) << 10;
constexpr size_t kFirstBlock = 512;
}  // namespace

Texts::~Texts() {
  for (Block& b : blocks_) {
    Wipe(std::span<uint8_t>(b.p, b.used));
    FreeTable(b.p, b.size);
  }
}

std::span<uint8_t> Texts::Room(size_t n) {
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < n) {
    // A block not yet full stays where it is, behind the new one's place.
    // Small at first (a refresh takes one login's few hundred bytes in),
    // doubling up to a share of a table's rows.
    const size_t last = blocks_.empty() ? 0 : blocks_.back().size;
    const size_t size = std::max(n, std::clamp(2 * last, kFirstBlock, kTextBlock));
    Block b{static_cast<uint8_t*>(AllocTable(size)), size, 0};
    if (!blocks_.empty() && n >= kTextBlock) {
      // Asked for whole: the small block last in line keeps its room.
      blocks_.insert(blocks_.end() - 1, b);
      Block& got = blocks_[blocks_.size() - 2];
      got.used = n;
      return {got.p, n};
    }
    blocks_.push_back(b);
  }
  Block& b = blocks_.back();
  uint8_t* at = b.p + b.used;
  b.used += n;
  return {at, n};
}

std::string_view Texts::Put(std::string_view t) {
  if (t.empty()) return {};
  std::span<uint8_t> room = Room(t.size());
  std::memcpy(room.data(), t.data(), t.size());
  return {reinterpret_cast<const char*>(room.data()), t.size()};
}

void Texts::Take(Texts& o) {
  blocks_.insert(blocks_.begin(), o.blocks_.begin(), o.blocks_.end());
  o.blocks_.clear();
}

size_t Texts::Size() const {
  size_t n = 0;
  for (const Block& b : blocks_) n += b.size;
  return n;
}

}  // namespace brindlock::vault
