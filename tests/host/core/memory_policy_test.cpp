/*
 * Checks how the huge page setting is added to the GLIBC_TUNABLES text and how the user's own
 * value is put back after the restart. The restart exists because glibc reads its tunables when a
 * program starts.
 */
#include "host/core/memory_policy.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

TEST(MemoryPolicyTest, HugePagesJoinTheUsersTunablesAndNeverOverrideTheirOwnChoice) {
  struct Case {
    std::string_view current;
    // No value means the user already named the setting, whatever they gave it, so there is
    // nothing to change.
    std::optional<std::string> wanted;
  };
  const Case cases[] = {
      {"", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=0", std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2", std::nullopt},
      {"glibc.malloc.hugetlb", std::nullopt},
      // Only the whole name counts.
      {"glibc.malloc.hugetlbx=0", "glibc.malloc.hugetlbx=0:glibc.malloc.hugetlb=1"},
      {"x.glibc.malloc.hugetlb=0", "x.glibc.malloc.hugetlb=0:glibc.malloc.hugetlb=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current));
    EXPECT_EQ(tunablesWithHugePages(c.current), c.wanted);
  }
}

// The second start finds the tunables as the first set them and gives the programs it runs the
// user's own back.
TEST(MemoryPolicyTest, TheRestartedProgramGivesTheUsersTunablesBack) {
  struct Case {
    // A lone "-" records that the variable was not set at all, which must stay distinct from one
    // set to empty text.
    const char* before;
    const char* restored;
  };
  for (const Case c :
       {Case{"-", nullptr}, Case{"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2"},
        Case{"", ""}}) {
    SCOPED_TRACE(c.before);
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1);
    ::setenv("TAMBERLYN_TUNABLES_BEFORE", c.before, 1);
    // The saved variable marks this as the second start, so the call restores the environment and
    // returns here.
    restartWithHugePageBlocks();
    const char* now = std::getenv("GLIBC_TUNABLES");
    if (c.restored)
      EXPECT_STREQ(now, c.restored);
    else
      EXPECT_EQ(now, nullptr);
    EXPECT_EQ(std::getenv("TAMBERLYN_TUNABLES_BEFORE"), nullptr);
  }
  ::unsetenv("GLIBC_TUNABLES");
}

} // namespace
} // namespace tamberlyn
