/*
 * Checks the JSON store that keeps a list in one file, by running it on real files in a temporary
 * folder. Documents are planted or damaged behind the store's back with the helpers and then
 * loaded through it. The optional result is read together with the failure flag, since an absent
 * list alone does not tell a first start from a broken document. Saves are judged by what is left
 * on disk: bytes, mode bits and folder entries. An error injected at a chosen save step shows that
 * the old document survives.
 */
#include "kit/stores/file_json_store.h"
#include "kit/stores/host_trust_stores.h"
#include "kit/stores/trusted_device.h"
#include "tests/support/temp_folder.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;

using testing::TempFolder;

// Binary mode keeps the bytes as they are, so texts can be compared exactly. A file that cannot be
// opened reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Masks off the file type: a regular file with st_mode 0100600 gives 0600, while setuid, setgid
// and sticky bits stay visible.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Directory iteration has no fixed order, so the names are sorted before they are compared with a
// list.
std::vector<std::string> folderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TrustedDevice device(std::string id, std::uint8_t fill) {
  TrustedDevice d;
  d.id = std::move(id);
  d.name = "Ada's iPad";
  d.model = "iPad13,1";
  d.secret = SecretBytes(Bytes(32, fill));
  d.pairedAt = fromSecondsSinceReferenceDate(787654321.25);
  return d;
}

TEST(FileJSONStore, LoadsNothingForMissingEmptyListForEmptyArrayAndFailsOnBrokenJson) {
  TempFolder temp;
  FileJSONStore<TrustedDeviceList> store(temp.path() / "trusted-devices.json");
  EXPECT_FALSE(store.exists());
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_FALSE(store.lastLoadFailed());

  writeFile(store.url(), "[]");
  auto empty = store.load();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(store.lastLoadFailed());

  // Broken JSON, a wrong shape and a record missing a required key all fail and touch nothing.
  for (std::string_view text :
       {"{", "{}", R"([{"id":"a","name":"n","model":"m","secret":"AA=="}])",
        R"([{"id":1,"name":"n","model":"m","secret":"AA==","pairedAt":1}])"}) {
    // The third text lacks pairedAt; the last one has it, but its id is a number where text is
    // expected.
    writeFile(store.url(), text);
    EXPECT_EQ(store.load(), std::nullopt) << text;
    EXPECT_TRUE(store.lastLoadFailed()) << text;
    EXPECT_EQ(readFile(store.url()), text);
  }
  // The next load clears the flag before it reads.
  fs::remove(store.url());
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_FALSE(store.lastLoadFailed());
}

TEST(FileJSONStore, AnUnreadableDocumentIsAFailureNotAFirstStart) {
  TempFolder temp;
  // A folder where the document should be: it exists but cannot be read as a file.
  fs::create_directory(temp.path() / "doc.json");
  FileJSONStore<TrustedDeviceList> store(temp.path() / "doc.json");
  EXPECT_TRUE(store.exists());
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_TRUE(store.lastLoadFailed());
}

TEST(FileJSONStore, AHugeDocumentIsAFailureAndIsNeverReadWhole) {
  TempFolder temp;
  const fs::path path = temp.path() / "doc.json";
  // Sparse files: their size costs no disk. Up to the limit the bytes are read; past it the
  // document is refused before anything is read and left as it was.
  for (const auto& [size, reads] :
       std::vector<std::pair<std::uintmax_t, bool>>{{FileDocument::maximumSize, true},
                                                    {FileDocument::maximumSize + 1, false},
                                                    {std::uintmax_t{1} << 40, false}}) {
    SCOPED_TRACE(size);
    writeFile(path, "[]");
    fs::resize_file(path, size);
    // The document is also read directly, because the store fails for all three sizes: at the
    // limit the read succeeds and decoding stops on the zero bytes that resize_file put after
    // "[]", while one byte more already fails the read.
    const auto result = FileDocument(path).read();
    EXPECT_EQ(result.outcome,
              reads ? FileDocument::ReadOutcome::read : FileDocument::ReadOutcome::failed);
    EXPECT_EQ(result.bytes.size(), reads ? size : 0u);
    FileJSONStore<TrustedDeviceList> store(path);
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_TRUE(store.lastLoadFailed());
    EXPECT_EQ(fs::file_size(path), size);
  }
}

TEST(FileJSONStore, SaveCreatesPrivateFoldersAndDocumentAndRoundTrips) {
  TempFolder temp;
  // Only XDG_DATA_HOME has a value here, so the path does not depend on the environment of the
  // machine running the test.
  const auto paths = Paths(temp.path(), [&](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME")
      return (temp.path() / "data").string();
    return std::nullopt;
  });
  auto store = makeTrustStore(paths);
  EXPECT_EQ(store->url(), temp.path() / "data" / "Tamberlyn Host" / "trusted-devices.json");

  TrustedDeviceList devices{device("A", 1), device("B", 2)};
  // One record has an installID and the other has none, so the round trip covers both forms.
  devices[1].installID = "install-1";
  store->save(devices);
  EXPECT_EQ(modeOf(temp.path() / "data"), 0700u);
  EXPECT_EQ(modeOf(temp.path() / "data" / "Tamberlyn Host"), 0700u);
  EXPECT_EQ(modeOf(store->url()), 0600u);
  EXPECT_EQ(store->load(), devices);

  devices.pop_back();
  store->save(devices);
  EXPECT_EQ(store->load(), devices);
  EXPECT_EQ(modeOf(store->url()), 0600u);
  EXPECT_EQ(folderEntries(store->url().parent_path()),
            std::vector<std::string>{"trusted-devices.json"});
}

TEST(FileJSONStore, FailedSaveKeepsThePreviousDocumentAndLeavesNoTemporaryFile) {
  using Step = FileStoreError::Step;
  TempFolder temp;
  FileJSONStore<TrustedDeviceList> store(temp.path() / "trusted-devices.json");
  const TrustedDeviceList before{device("A", 1)};
  store.save(before);
  const auto bytesBefore = readFile(store.url());

  for (Step step : {Step::createTemporary, Step::write, Step::flush, Step::replace}) {
    // The hook returns an errno value for the step to fail with, or 0 to let it go on. With step
    // set to flush, the other steps get 0 and flush gets EIO.
    store.setFaultHook([step](Step at) { return at == step ? EIO : 0; });
    try {
      store.save({device("B", 2)});
      ADD_FAILURE() << "save succeeded despite a failing step";
    } catch (const FileStoreError& error) {
      EXPECT_EQ(error.step(), step);
      EXPECT_EQ(error.code().value(), EIO);
    }
    EXPECT_EQ(readFile(store.url()), bytesBefore);
    EXPECT_EQ(folderEntries(temp.path()), std::vector<std::string>{"trusted-devices.json"});
    EXPECT_EQ(store.load(), before);
  }
}

TEST(FileJSONStore, SaveFailsWhenAFolderOnTheWayIsAFile) {
  TempFolder temp;
  writeFile(temp.path() / "blocker", "not a folder");
  FileJSONStore<TrustedDeviceList> store(temp.path() / "blocker" / "sub" / "doc.json");
  try {
    store.save({device("A", 1)});
    FAIL() << "save succeeded";
  } catch (const FileStoreError& error) {
    EXPECT_EQ(error.step(), FileStoreError::Step::createFolder);
    // A regular file used as a path component makes the system answer ENOTDIR, and the store
    // passes that code on.
    EXPECT_EQ(error.code().value(), ENOTDIR);
  }
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_FALSE(store.lastLoadFailed()); // nothing there: a first start
  EXPECT_EQ(readFile(temp.path() / "blocker"), "not a folder");
}

TEST(FileJSONStore, SuccessfulSaveClearsTheFailureFlag) {
  TempFolder temp;
  FileJSONStore<TrustedDeviceList> store(temp.path() / "doc.json");
  writeFile(store.url(), "{");
  EXPECT_EQ(store.load(), std::nullopt);
  ASSERT_TRUE(store.lastLoadFailed());
  // A save does not depend on the last load: it replaces the document that could not be decoded. A
  // caller that wants to keep such a document has to look at the flag before saving.
  store.save({});
  EXPECT_FALSE(store.lastLoadFailed());
  EXPECT_EQ(readFile(store.url()), "[]");
}

} // namespace
} // namespace tamberlyn
