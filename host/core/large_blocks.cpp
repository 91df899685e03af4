/*
 * Answers the C library's aligned allocation calls and raises the alignment of large blocks to a
 * huge page once a process-wide flag is set. Each call lets alignmentFor read the flag and passes
 * the request on to __libc_memalign, which does the allocating.
 */
#include "host/core/large_blocks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <malloc.h>

namespace tamberlyn {
namespace {

std::atomic<bool> aligningLargeBlocks{false};

} // namespace

std::size_t largeBlockAlignment(std::size_t alignment, std::size_t size) {
  // With 64-byte alignment asked for, 3 MB gets 2 MB alignment and 1 MB keeps 64; an alignment
  // above 2 MB stays as asked.
  return size >= hugePageSize ? std::max(alignment, hugePageSize) : alignment;
}

void alignLargeBlocksToHugePages() { aligningLargeBlocks.store(true, std::memory_order_relaxed); }

} // namespace tamberlyn

#ifndef TAMBERLYN_SANITIZER_ALLOCATES
namespace {

std::size_t alignmentFor(std::size_t alignment, std::size_t size) {
  return tamberlyn::aligningLargeBlocks.load(std::memory_order_relaxed)
             ? tamberlyn::largeBlockAlignment(alignment, size)
             : alignment;
}

bool isPowerOfTwo(std::size_t value) { return value != 0 && (value & (value - 1)) == 0; }

} // namespace

extern "C" {
// The allocator's own aligned allocation, which these calls reach when no program answers them.
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept; // NOLINT

int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
  // Zero passes the remainder test, so isPowerOfTwo has to turn it down; errors are returned and
  // the caller's pointer stays untouched.
  if (alignment % sizeof(void*) != 0 || !isPowerOfTwo(alignment))
    return EINVAL;
  void* allocated = __libc_memalign(alignmentFor(alignment, size), size);
  if (allocated == nullptr)
    return ENOMEM;
  *block = allocated;
  return 0;
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return __libc_memalign(alignmentFor(alignment, size), size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (!isPowerOfTwo(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return __libc_memalign(alignmentFor(alignment, size), size);
}
}
#endif
