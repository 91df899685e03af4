#pragma once
// Large blocks on huge-page boundaries. The video codecs ask for their picture buffers, megabytes
// each, through the C library's aligned allocation calls. The allocator maps each such block on
// its own and (with its huge-pages tunable on) asks for huge pages over the mapping, but the
// system backs only the 2 MB-aligned stretches of a mapping with them, and a mapping that merely
// follows the one before it seldom has one: each of an encoder's first pictures then pays a page
// fault per 4 KB, tens of milliseconds of the user's wait for the first picture.
//
// A program that links this file answers `posix_memalign`, `memalign` and `aligned_alloc` itself
// (the codecs' libraries resolve them to the program), passing each on to the allocator's own
// aligned allocation; once `alignLargeBlocksToHugePages` is called, blocks of a huge page and more
// start on one. The memory stays the allocator's, freed by its own `free`. Builds with a sanitizer,
// which answers these calls itself, keep its answer.
#include <cstddef>

// Whether a sanitizer answers the allocation calls (its allocator reads no tunables either). GCC
// names a sanitized build by macros, Clang by features.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAMBERLYN_SANITIZER_ALLOCATES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                      \
    __has_feature(memory_sanitizer)
#define TAMBERLYN_SANITIZER_ALLOCATES 1
#endif
#endif

namespace tamberlyn {

inline constexpr std::size_t hugePageSize = std::size_t{2} << 20;

// The alignment an aligned allocation of `size` bytes gets once large blocks are aligned.
std::size_t largeBlockAlignment(std::size_t alignment, std::size_t size);

// From now on, in this process. Call it before the codecs allocate.
void alignLargeBlocksToHugePages();

} // namespace tamberlyn
