/*
 * Holds one process-wide choice about large pages and tunes the C library's allocator through
 * mallopt. Buffers look at the choice when they ask for advice, so it affects only those that ask
 * after it is set. Reserving heap ignores that choice and advises large pages regardless.
 */
#include "base/memory_policy.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace wendry {

namespace {

constexpr uintptr_t kLargePage = 2 << 20;

std::atomic<bool> large_pages{false};

void adviseWholePages(uintptr_t begin, uintptr_t end) {
  // The start rounds up and the end down, so memory outside the range is untouched: 0x300000 to
  // 0x900000 advises 0x400000 to 0x800000.
  uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  uintptr_t last = end & ~(kLargePage - 1);
  if (last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // advice only
  }
}

}  // namespace

void PreferLargePages() {
  large_pages.store(true, std::memory_order_relaxed);
}

void AdviseLargePages(void* p, size_t size) {
  if (large_pages.load(std::memory_order_relaxed)) {
    auto begin = reinterpret_cast<uintptr_t>(p);
    adviseWholePages(begin, begin + size);
  }
}

void ReleasePagesAfter(void* p, size_t size, size_t keep) {
  auto begin = reinterpret_cast<uintptr_t>(p);
  // Rounding up protects the kept bytes: 5 MiB at 0x400000 with 1 MiB kept releases 0x600000 to
  // 0x900000.
  uintptr_t first = (begin + keep + kLargePage - 1) & ~(kLargePage - 1);
  uintptr_t last = (begin + size) & ~(uintptr_t{4095});
  if (size > keep && last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
}

void ShareHeaps(int heaps) {
  mallopt(M_ARENA_MAX, heaps);
}

void MapLargeBlocks(size_t bytes) {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

void ReserveHeap(size_t bytes, size_t extra) {
  constexpr size_t kMaxReserve = size_t{1} << 30;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  size_t want = std::min(bytes, kMaxReserve) + extra;
  size_t top = mallinfo2().keepcost;
  if (top >= want) {
    return;
  }
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kMaxReserve));
  // This padding is added when the heap next grows, so the small probe below makes it grow by all
  // of `want` at once.
  mallopt(M_TOP_PAD, static_cast<int>(want));
  auto before = reinterpret_cast<uintptr_t>(sbrk(0));
  void* volatile probe = std::malloc(top + 4096);  // larger than the free top: the heap grows
  auto after = reinterpret_cast<uintptr_t>(sbrk(0));
  uintptr_t start = (before + kLargePage - 1) & ~(kLargePage - 1);
  if (after > start) {
    ::madvise(reinterpret_cast<void*>(start), after - start, MADV_HUGEPAGE);
  }
  std::free(probe);
  mallopt(M_TOP_PAD, 128 << 10);
}

}  // namespace wendry
