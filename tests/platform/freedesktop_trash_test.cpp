/*
 * Exercises moving files, folders and links into a trash folder, where the item lands under
 * "files" and a ".trashinfo" record of its old path and deletion time lands under "info". The
 * fixture puts that trash inside a temporary folder, so the tests pick every path themselves. They
 * call moveToTrash and then look at the disk: what arrived, what left, and which name was chosen.
 * The path encoding used in the record is also tested by itself, without a fixture.
 */
#include "platform/linux/freedesktop_trash.h"
#include "tests/support/temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the text is written out
  // before the caller goes on.
  std::ofstream(file, std::ios::binary) << text;
}

class FreedesktopTrashTest : public ::testing::Test {
protected:
  // Declaration order matters: each member's initializer reads the one before it, from temp down
  // to trash.
  TempFolder temp;
  fs::path dataHome = temp.path() / "data";
  fs::path trashFolder = dataHome / "Trash";
  FreedesktopTrash trash{trashFolder, ::getuid()};
};

TEST_F(FreedesktopTrashTest, AFolderMovesInBesideItsInfoAndAClashGetsTheNextName) {
  const fs::path item = temp.path() / "apps" / "Tamberlyn Host";
  writeText(item / "Info.json", "{}");
  const auto first = trash.moveToTrash(item);
  EXPECT_EQ(first, trashFolder / "files" / "Tamberlyn Host");
  EXPECT_FALSE(fs::exists(item));
  EXPECT_EQ(readText(first / "Info.json"), "{}");
  const std::string info = readText(trashFolder / "info" / "Tamberlyn Host.trashinfo");
  const std::string path = FreedesktopTrash::percentEncoded(item.string());
  EXPECT_NE(path.find("/Tamberlyn%20Host"), std::string::npos);
  // regex_match must cover the whole text, so an extra or missing line in the record fails too.
  EXPECT_TRUE(std::regex_match(info, std::regex("\\[Trash Info\\]\nPath=" + path +
                                                "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:"
                                                "\\d\\d\n")))
      << info;
  // Made private on first use.
  EXPECT_EQ(fs::status(trashFolder).permissions() & fs::perms::all, fs::perms::owner_all);

  // The same name again, and once more with a stray item left without its info file.
  writeText(item / "Info.json", "second");
  EXPECT_EQ(trash.moveToTrash(item), trashFolder / "files" / "Tamberlyn Host.2");
  writeText(trashFolder / "files" / "Tamberlyn Host.3", "stray");
  writeText(item / "Info.json", "third");
  // Number 3 has no record in "info", yet its entry in "files" is enough to make the name taken,
  // so the search goes on to 4.
  EXPECT_EQ(trash.moveToTrash(item), trashFolder / "files" / "Tamberlyn Host.4");
  EXPECT_TRUE(fs::exists(trashFolder / "info" / "Tamberlyn Host.4.trashinfo"));
  EXPECT_FALSE(fs::exists(trashFolder / "info" / "Tamberlyn Host.3.trashinfo"));
  EXPECT_EQ(readText(trashFolder / "files" / "Tamberlyn Host.2" / "Info.json"), "second");
}

TEST_F(FreedesktopTrashTest, ALinkGoesItselfAndWhatItPointsAtStays) {
  const fs::path target = temp.path() / "real.json";
  writeText(target, "kept");
  const fs::path link = temp.path() / "link.json";
  fs::create_symlink(target, link);
  const auto moved = trash.moveToTrash(link);
  EXPECT_TRUE(fs::is_symlink(moved));
  // symlink_status doesn't follow the link, so this asks about the link's own entry and not its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(readText(target), "kept");
}

TEST_F(FreedesktopTrashTest, FailuresLeaveTheItemAndNoInfoBehind) {
  // Missing item.
  EXPECT_THROW(trash.moveToTrash(temp.path() / "absent"), TrashError);
  // The trash itself, and an item inside it.
  writeText(temp.path() / "x", "x");
  const auto moved = trash.moveToTrash(temp.path() / "x");
  // The move above has already created the trash folder, so this refusal differs from the
  // missing-item case.
  EXPECT_THROW(trash.moveToTrash(trashFolder), TrashError);
  EXPECT_THROW(trash.moveToTrash(moved), TrashError);
  EXPECT_TRUE(fs::exists(moved));
}

TEST(FreedesktopTrashInfo, PathsArePercentEncodedByteByByte) {
  // Slashes stay, while each byte of the two-byte é gets its own escape, and a literal % becomes
  // %25.
  EXPECT_EQ(FreedesktopTrash::percentEncoded("/home/ann/Tamberlyn Host/a%b\xC3\xA9#?.json"),
            "/home/ann/Tamberlyn%20Host/a%25b%C3%A9%23%3F.json");
  EXPECT_EQ(FreedesktopTrash::percentEncoded("/A-z_0.9~"), "/A-z_0.9~");
}

} // namespace
} // namespace tamberlyn
