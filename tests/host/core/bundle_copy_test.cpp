// The bounded bundle copy against a source that changes under it: a file that grows or shrinks
// while it is copied fails the copy, nothing past its first size is read or counted, and no torn
// copy is left behind.
#include "host/core/bundle_copy.h"
#include "kit/protocol/unique_fd.h"
#include "tests/support/temp_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Larger than one piece of the copy, so the file can change between two pieces.
constexpr std::size_t sourceSize = 200'000;

struct BundleCopy : ::testing::Test {
  void SetUp() override {
    fs::create_directory(temp.path() / "from");
    fs::create_directory(temp.path() / "to");
    TempFolder::writeFile(source(), Bytes(sourceSize, 0x5A));
  }
  fs::path source() const { return temp.path() / "from" / "tamberlyn-host"; }
  fs::path copied() const { return temp.path() / "to" / "tamberlyn-host"; }

  // Copies the source, running `change` once after its first piece was written; whether the
  // copy succeeded and the most bytes it reported copied.
  std::pair<bool, std::uintmax_t> copy(const std::function<void()>& change) {
    UniqueFd from(::open((temp.path() / "from").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd to(::open((temp.path() / "to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::uintmax_t most = 0;
    budget.progress = [&](const char* name, std::uintmax_t copied) {
      EXPECT_STREQ(name, "tamberlyn-host");
      if (most == 0 && change)
        change();
      most = std::max(most, copied);
    };
    const bool done =
        copyFile(from.get(), to.get(), "tamberlyn-host", {::getuid(), ::getgid()}, budget);
    return {done, most};
  }

  TempFolder temp;
  CopyBudget budget;
};

TEST_F(BundleCopy, AFileThatChangesWhileCopiedFailsWithoutATornCopy) {
  const auto resize = [&](off_t size) {
    return [this, size] { ASSERT_EQ(::truncate(source().c_str(), size), 0); };
  };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"grows", resize(sourceSize + 1'000'000)},
      {"grows by a byte", resize(sourceSize + 1)},
      {"shrinks", resize(1'000)},
      {"shrinks by a byte", resize(sourceSize - 1)},
      {"emptied", resize(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder::writeFile(source(), Bytes(sourceSize, 0x5A));
    budget = {};
    const auto [done, most] = copy(c.change);
    EXPECT_FALSE(done);
    // Bounded by the size the file had when the copy began, in what it counted and wrote.
    EXPECT_EQ(budget.bytes, sourceSize);
    EXPECT_LE(most, sourceSize);
    EXPECT_FALSE(fs::exists(copied()));
  }
}

TEST_F(BundleCopy, AFileLeftAloneIsCopiedWhole) {
  const auto [done, most] = copy(nullptr);
  ASSERT_TRUE(done);
  EXPECT_EQ(most, sourceSize);
  EXPECT_EQ(budget.bytes, sourceSize);
  EXPECT_EQ(TempFolder::readFile(copied()), Bytes(sourceSize, 0x5A));
}

} // namespace
} // namespace tamberlyn
