// Built without the sanitizers, which answer the aligned allocation calls themselves.
#include "host/core/large_blocks.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <new>

namespace tamberlyn {
namespace {

bool startsOn(const void* block, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(block) % alignment == 0;
}

TEST(LargeBlocksTest, OnlyBlocksOfAHugePageAndMoreStartOnOne) {
  struct Case {
    std::size_t alignment;
    std::size_t size;
    std::size_t wanted;
  };
  for (const Case c : {Case{64, hugePageSize - 1, 64}, Case{64, hugePageSize, hugePageSize},
                       Case{32, 3 * hugePageSize + 5, hugePageSize},
                       Case{4 * hugePageSize, hugePageSize, 4 * hugePageSize}, Case{16, 0, 16}}) {
    SCOPED_TRACE(testing::Message() << c.alignment << " " << c.size);
    EXPECT_EQ(largeBlockAlignment(c.alignment, c.size), c.wanted);
  }
}

// The libraries a program links find this file's calls, not the allocator's: that is how the
// codecs' buffers reach it.
TEST(LargeBlocksTest, TheProgramsCallsAreTheOnesLibrariesFind) {
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "posix_memalign"), reinterpret_cast<void*>(&::posix_memalign));
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "memalign"), reinterpret_cast<void*>(&::memalign));
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "aligned_alloc"), reinterpret_cast<void*>(&::aligned_alloc));
}

TEST(LargeBlocksTest, LargeBlocksStartOnAHugePageAndAreTheAllocatorsToFree) {
  alignLargeBlocksToHugePages();
  void* viaPosix = nullptr;
  ASSERT_EQ(::posix_memalign(&viaPosix, 64, 3 * hugePageSize / 2), 0);
  void* viaMemalign = ::memalign(32, hugePageSize);
  void* viaAlignedAlloc = ::aligned_alloc(4096, 4 * hugePageSize);
  void* small = nullptr;
  ASSERT_EQ(::posix_memalign(&small, 128, 4096), 0);
  for (void* block : {viaPosix, viaMemalign, viaAlignedAlloc}) {
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(startsOn(block, hugePageSize)) << block;
    // The whole block is there to write, and the allocator knows it.
    EXPECT_GE(::malloc_usable_size(block), hugePageSize);
  }
  EXPECT_TRUE(startsOn(small, 128));
  static_cast<char*>(viaPosix)[3 * hugePageSize / 2 - 1] = 1;
  for (void* block : {viaPosix, viaMemalign, viaAlignedAlloc, small})
    std::free(block);

  // A call made inside a shared library reaches them too, as a codec's does: the C++ library's
  // aligned `new` asks for its block there.
  constexpr std::align_val_t cacheLine{64};
  void* viaLibrary = ::operator new(2 * hugePageSize, cacheLine);
  EXPECT_TRUE(startsOn(viaLibrary, hugePageSize)) << viaLibrary;
  ::operator delete(viaLibrary, cacheLine);
}

TEST(LargeBlocksTest, BadAlignmentsAndImpossibleSizesFailAsTheCallsDefineIt) {
  void* block = &block;
  for (const std::size_t alignment : {std::size_t{0}, std::size_t{3}, std::size_t{4},
                                      std::size_t{24}}) {
    SCOPED_TRACE(alignment);
    EXPECT_EQ(::posix_memalign(&block, alignment, 64), EINVAL);
    EXPECT_EQ(block, &block);
  }
  EXPECT_EQ(::posix_memalign(&block, 64, SIZE_MAX / 2), ENOMEM);
  EXPECT_EQ(block, &block);

  errno = 0;
  EXPECT_EQ(::aligned_alloc(3, 64), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(::memalign(64, SIZE_MAX / 2), nullptr);
}

} // namespace
} // namespace tamberlyn
