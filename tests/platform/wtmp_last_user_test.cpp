// The last user's name from login records arranged in a wtmp file of the system's own format.
#include "platform/linux/wtmp_last_user.h"
#include "tests/support/temp_folder.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <utmp.h>
#include <vector>

namespace tamberlyn {
namespace {

struct Login {
  short type;
  std::string user;
};

Login user(std::string name) {
  return {USER_PROCESS, std::move(name)};
}

// Writes each list of logins to a numbered file of its own and looks it up with a fixed set of
// people, so the results do not depend on the accounts of the machine.
class WtmpLastUserTest : public ::testing::Test {
protected:
  std::filesystem::path write(const std::vector<Login>& logins, std::size_t extraBytes = 0) {
    const auto file = folder.path() / ("wtmp" + std::to_string(files++));
    std::ofstream out(file, std::ios::binary);
    for (const auto& login : logins) {
      // Zeroed, so a short name ends in NULs and every record has the same time: only the position
      // in the file tells which login is newer.
      utmp record{};
      record.ut_type = login.type;
      // A name of the field's full length is stored without a terminating NUL.
      std::memcpy(record.ut_user, login.user.data(),
                  std::min(login.user.size(), sizeof record.ut_user));
      std::memcpy(record.ut_line, "tty7", 4);
      out.write(reinterpret_cast<const char*>(&record), sizeof record);
    }
    // Bytes after the last whole record, as an interrupted write would leave them.
    out << std::string(extraBytes, 'x');
    return file;
  }

  std::optional<std::string> lastUser(const std::filesystem::path& file) const {
    return lastUserFromWtmp(
        {file, [this](std::string_view name) { return people.count(std::string(name)) != 0; }});
  }

  testing::TempFolder folder;
  int files = 0;
  // Names absent here, such as lightdm and root, count as system accounts.
  const std::set<std::string> people = {"ada", "grace", std::string(32, 'k')};
};

TEST_F(WtmpLastUserTest, TheNewestLoginOfAPersonCounts) {
  // With glibc's 384-byte record on x86-64, the 700 records after ada take 268,800 bytes.
  std::vector<Login> manyAfterAda = {user("ada")};
  // More records after it than one read from the end takes.
  for (int i = 0; i < 700; ++i)
    manyAfterAda.push_back(user("lightdm"));
  struct Case {
    const char* name;
    std::vector<Login> logins;
    std::size_t extraBytes;
    std::optional<std::string> expected;
  };
  // In the cut-short case half a record follows grace, so stepping back from the file's end by
  // whole records would land between records.
  const Case cases[] = {
      {"the later of two people", {user("ada"), user("grace")}, 0, "grace"},
      {"the greeter's account, logouts and boot records after it",
       {user("ada"),
        user("lightdm"),
        {DEAD_PROCESS, "ada"},
        {LOGIN_PROCESS, "grace"},
        {BOOT_TIME, "reboot"},
        user("")},
       0,
       "ada"},
      {"a record cut short at the end", {user("grace")}, sizeof(utmp) / 2, "grace"},
      {"a name that fills its field", {user(std::string(32, 'k'))}, 0, std::string(32, 'k')},
      {"far back in the file", manyAfterAda, 0, "ada"},
      {"only system accounts", {user("lightdm"), user("root")}, 0, std::nullopt},
      {"no records", {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lastUser(write(c.logins, c.extraBytes)), c.expected);
  }
  // A path that cannot be read as records gives no name, just as an empty file does.
  EXPECT_EQ(lastUser(folder.path() / "missing"), std::nullopt);
  EXPECT_EQ(lastUser(folder.path()), std::nullopt); // a folder, not a file
}

// Asks isPersonAccount itself, which the tests above replace with their own set; the empty and the
// unknown name must be refused too.
TEST_F(WtmpLastUserTest, SystemAccountsAreNoPeople) {
  for (const char* name : {"root", "nobody", "daemon", "", "no-such-account-here"})
    EXPECT_FALSE(isPersonAccount(name)) << name;
}

} // namespace
} // namespace tamberlyn
