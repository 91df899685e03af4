/*
 * Drives FileReceiver and IncomingFile against a real temporary folder. An offer starts a
 * transfer, chunks extend a hidden partial file in Downloads, and the end message moves it to a
 * free visible name; a refused or failed transfer is reported through onFailed and leaves no
 * partial file. The fixture wires one receiver to a Recorder, and the tests compare the recorded
 * callbacks with what is on disk. Free space, disk faults and the moment before the move are
 * supplied by hooks, so rare failures can be produced on demand.
 */
#include "kit/protocol/control_message.h"
#include "kit/protocol/file_receiving.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

using testing::patternBytes;
using testing::TempFolder;

constexpr std::int64_t MiB = 1024 * 1024;

// The id goes in exactly as the offer spells it, so two spellings of one UUID give two different
// partial names.
std::string partialName(const FileOffer& offer) {
  return "." + offer.id + ".tamberlyn-partial";
}

// lstat does not follow links, so a symbolic link is reported as itself and not as its target. The
// mask drops the file type and keeps the permission bits.
mode_t modeOf(const std::filesystem::path& file) {
  struct stat info {};
  EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
  return info.st_mode & 07777;
}

// Records every callback of a receiver.
struct Recorder {
  std::vector<std::pair<std::string, std::int64_t>> progress;
  std::vector<std::pair<std::string, std::filesystem::path>> received;
  std::vector<std::pair<std::string, std::string>> failed;

  // The callbacks hold a pointer to this recorder, so it must not move or go away while the
  // receiver can still call them.
  void attach(FileReceiver& receiver) {
    receiver.onProgress = [this](const FileOffer& offer, std::int64_t bytes) {
      progress.emplace_back(offer.id, bytes);
    };
    receiver.onReceived = [this](const FileOffer& offer, const std::filesystem::path& path) {
      received.emplace_back(offer.id, path);
    };
    receiver.onFailed = [this](const FileOffer& offer, const std::string& message) {
      failed.emplace_back(offer.id, message);
    };
  }
};

// Members are built in the order they are declared: folder comes before receiver because the
// receiver takes its path. The free-space callback reads freeSpace at each call, so a test can
// change the answer between two starts.
class FileReceiving : public ::testing::Test {
public:
  FileReceiving()
      : receiver(folder.path() / "Downloads", [this](const auto&) { return freeSpace; }) {
    recorder.attach(receiver);
  }

  FileOffer offer(std::string name, std::int64_t size) {
    return FileOffer{Uuid::random().text(), std::move(name), size};
  }

  // Data takes its wire form through encode(), so the header is exercised along with it. The id
  // must parse as a UUID, because the result is dereferenced.
  void sendData(const FileOffer& file, std::int64_t offset, ByteView data) {
    receiver.handleData(FileChunk::encode(*Uuid::parse(file.id), offset, data));
  }

  // Start, all chunks, end; returns where the file landed.
  std::filesystem::path receiveWhole(const FileOffer& file, ByteView contents) {
    receiver.handleStart(file);
    // An empty file sends no chunk at all, only start and end; min() shortens the last chunk to
    // what is left.
    for (std::size_t at = 0; at < contents.size(); at += FileChunk::size) {
      sendData(file, static_cast<std::int64_t>(at),
               contents.subspan(at, std::min(FileChunk::size, contents.size() - at)));
    }
    // Comparing the count before and after shows that this end message, and not an earlier one,
    // delivered a file. On failure the path comes back empty.
    const auto before = recorder.received.size();
    receiver.handleEnd(file.id);
    if (recorder.received.size() != before + 1) {
      ADD_FAILURE() << "not received: "
                    << (recorder.failed.empty() ? "" : recorder.failed.back().second);
      return {};
    }
    return recorder.received.back().second;
  }

  std::filesystem::path downloads() const { return folder.path() / "Downloads"; }

  TempFolder folder;
  std::optional<std::int64_t> freeSpace; // unknown unless a test sets it
  FileReceiver receiver;
  Recorder recorder;
};

// The sizes sit on the edges of chunking: nothing, one byte, exactly one chunk, one byte more, and
// many chunks with a remainder.
TEST_F(FileReceiving, WholeFilesOfEverySizeArriveIntact) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, FileChunk::size,
                                 FileChunk::size + 1, std::size_t{3 * MiB + 17}}) {
    SCOPED_TRACE(size);
    const Bytes contents = patternBytes(size, static_cast<std::uint32_t>(size));
    const FileOffer file =
        offer("data-" + std::to_string(size) + ".bin", static_cast<std::int64_t>(size));
    const auto path = receiveWhole(file, contents);
    EXPECT_EQ(path.parent_path(), downloads());
    EXPECT_EQ(TempFolder::readFile(path), contents);
    // The partial file is 0600 while it is written; the finished one is opened up to 0644.
    EXPECT_EQ(modeOf(path), 0644u);
    EXPECT_FALSE(std::filesystem::exists(downloads() / partialName(file)));
    // Progress begins with a report of 0 at the start, so even an empty file has one.
    EXPECT_EQ(recorder.progress.front(), std::make_pair(file.id, std::int64_t{0}));
    EXPECT_EQ(recorder.progress.back().second, static_cast<std::int64_t>(size));
    recorder.progress.clear();
  }
  EXPECT_FALSE(receiver.isReceiving());
  EXPECT_TRUE(recorder.failed.empty());
}

TEST_F(FileReceiving, PartialFileIsHiddenPrivateAndFinishedFileIsMarked) {
  const FileOffer file = offer("photo.jpg", 10);
  receiver.handleStart(file);
  EXPECT_TRUE(receiver.isReceiving());
  EXPECT_EQ(folder.entries(downloads()), std::set<std::string>{partialName(file)});
  EXPECT_EQ(modeOf(downloads() / partialName(file)), 0600u);
  sendData(file, 0, patternBytes(10));
  receiver.handleEnd(file.id);
  ASSERT_EQ(recorder.received.size(), 1u);
  const auto path = recorder.received[0].second;
  EXPECT_EQ(path, downloads() / "photo.jpg");
  char agent[64] = {};
  // The value has no terminating NUL, so its length comes from the return value, which is -1 on
  // failure.
  const ssize_t length = ::getxattr(path.c_str(), "user.xdg.publisher", agent, sizeof agent);
  if (length >= 0) {
    EXPECT_EQ(std::string(agent, static_cast<std::size_t>(length)), "Tamberlyn");
  } else {
    EXPECT_EQ(errno, ENOTSUP); // a file system without extended attributes still gets the file
  }
}

TEST_F(FileReceiving, HostileNamesLandInsideTheFolder) {
  const std::vector<std::string> names{
      "../../etc/passwd",
      "/etc/passwd",
      "..",
      "...",
      "a:b",
      "\\..\\..\\x",
      "./.hidden",
      std::string("bad\0name", 8),
      std::string(4000, 'n'),
      "\xF0\x9F\x98\x80" + std::string(300, 'e'),
  };
  // The set is filled with the names really used and then compared with the folder, so a stray
  // file or leftover partial would show. ".." and "..." both become File, and the second one is
  // numbered.
  std::set<std::string> expected;
  for (const auto& name : names) {
    const auto path = receiveWhole(offer(name, 1), Bytes{42});
    ASSERT_FALSE(path.empty()) << name;
    EXPECT_EQ(path.parent_path(), downloads()) << name;
    EXPECT_LE(path.filename().string().size(), 255u);
    expected.insert(path.filename().string());
  }
  EXPECT_EQ(folder.entries(downloads()), expected);
  // Nothing may appear beside Downloads, where a name with ".." in it could have led.
  EXPECT_EQ(folder.entries(), std::set<std::string>{"Downloads"});
  EXPECT_TRUE(expected.count("passwd 2")); // the second passwd
}

TEST_F(FileReceiving, TakenNamesAreNumbered) {
  for (const auto& [name, expected] :
       std::vector<std::pair<std::string, std::string>>{{"report.pdf", "report.pdf"},
                                                        {"report.pdf", "report 2.pdf"},
                                                        {"report.pdf", "report 3.pdf"},
                                                        {"notes", "notes"},
                                                        {"notes", "notes 2"}}) {
    EXPECT_EQ(receiveWhole(offer(name, 2), Bytes{1, 2}).filename(), expected);
  }
  EXPECT_EQ(IncomingFile::freeName("notes", downloads()), downloads() / "notes 3");
}

TEST_F(FileReceiving, FinishNeverReplacesAFileThatAppearsAtTheLastMoment) {
  IncomingFile file(offer("race.txt", 3), downloads());
  file.write(0, Bytes{1, 2, 3});
  int attempts = 0;
  // The hook gets each candidate name just before the move. race.txt and race 2.txt are taken
  // during its first two calls, so finish() has to notice the clash at the move itself and try the
  // next number; an earlier check alone would miss them.
  file.beforeMove = [&](const std::string& name) {
    // Another program takes each free name just before the move, twice.
    if (++attempts <= 2) {
      TempFolder::writeFile(downloads() / name, toBytes("theirs"));
    }
  };
  const auto path = file.finish();
  EXPECT_EQ(path.filename(), "race 3.txt");
  EXPECT_EQ(TempFolder::readFile(downloads() / "race.txt"), toBytes("theirs"));
  EXPECT_EQ(TempFolder::readFile(downloads() / "race 2.txt"), toBytes("theirs"));
  EXPECT_EQ(TempFolder::readFile(path), (Bytes{1, 2, 3}));
}

TEST_F(FileReceiving, FailedMoveLeavesNoPartialFile) {
  const FileOffer announced = offer("x.txt", 1);
  auto file = std::make_unique<IncomingFile>(announced, downloads());
  file->write(0, Bytes{1});
  file->beforeMove = [](const std::string&) {
    throw std::system_error(EIO, std::generic_category());
  };
  // finish() lets the error out to its caller, and cancel() may still be called after it.
  EXPECT_THROW(file->finish(), std::system_error);
  file->cancel();
  EXPECT_TRUE(folder.entries(downloads()).empty());
}

TEST_F(FileReceiving, PlantedLinkAtThePartialNameIsNeverFollowed) {
  const std::filesystem::path outside = folder.path() / "outside.txt";
  TempFolder::writeFile(outside, toBytes("keep"));
  std::filesystem::create_directories(downloads());
  const FileOffer file = offer("a.txt", 4);
  std::filesystem::create_symlink(outside, downloads() / partialName(file));
  // Opening the partial name as it stands would write through the link to outside.txt; the result
  // must be a regular file of its own.
  const auto path = receiveWhole(file, toBytes("evil"));
  EXPECT_EQ(TempFolder::readFile(outside), toBytes("keep"));
  EXPECT_EQ(TempFolder::readFile(path), toBytes("evil"));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
}

TEST_F(FileReceiving, FreeSpaceCheck) {
  struct Case {
    std::optional<std::int64_t> free;
    std::int64_t size;
    bool accepted;
  };
  // 512 MiB stay in reserve, so 600 MiB free leave exactly 88 MiB, and one byte more is refused.
  // An unknown, zero or negative answer is taken as no information and lets the file in, while 1
  // byte free is a real answer and refuses even an empty file.
  const std::vector<Case> cases{
      {600 * MiB, 100 * MiB, false},
      {600 * MiB, 88 * MiB, true},
      {600 * MiB, 88 * MiB + 1, false},
      {std::nullopt, INT64_MAX, true},
      {0, 100 * MiB, true},
      {-1, 100 * MiB, true},
      {512 * MiB, 0, true},
      {512 * MiB, 1, false},
      {1, 0, false},
  };
  for (const auto& c : cases) {
    freeSpace = c.free;
    recorder.failed.clear();
    const FileOffer file = offer("big.bin", c.size);
    receiver.handleStart(file);
    EXPECT_EQ(recorder.failed.empty(), c.accepted) << c.size;
    if (!c.accepted) {
      EXPECT_EQ(recorder.failed.at(0).second, "There isn't enough free space for it.");
      EXPECT_FALSE(std::filesystem::exists(downloads() / partialName(file)));
    }
    // An accepted file would otherwise keep its space promised and count against the next row.
    receiver.cancelAll();
  }
  EXPECT_TRUE(folder.entries(downloads()).empty());
}

TEST_F(FileReceiving, FreeSpaceCountsWhatTransfersUnderWayStillWrite) {
  // 600 MiB free keeps 512 MiB in reserve: 88 MiB to share between the files under way.
  freeSpace = 600 * MiB;
  const FileOffer first = offer("first.bin", 60 * MiB);
  receiver.handleStart(first);
  // 60 MiB are promised, which leaves 28 MiB, so one byte more fails. The 28 MiB offered next fit
  // exactly, and after that a single byte is too much.
  const FileOffer tooBig = offer("second.bin", 28 * MiB + 1);
  receiver.handleStart(tooBig);
  const FileOffer second = offer("second.bin", 28 * MiB);
  receiver.handleStart(second);
  const FileOffer third = offer("third.bin", 1);
  receiver.handleStart(third);
  ASSERT_EQ(recorder.failed.size(), 2u);
  EXPECT_EQ(recorder.failed[0],
            std::make_pair(tooBig.id, std::string("There isn't enough free space for it.")));
  EXPECT_EQ(recorder.failed[1].first, third.id);

  // What has landed is no longer promised: the volume's own answer counts it.
  sendData(second, 0, Bytes(FileChunk::size, 1));
  // Free space drops by one chunk, and so does the amount still promised to second.bin. What is
  // left stays at 0, so third.bin is refused again.
  freeSpace = *freeSpace - static_cast<std::int64_t>(FileChunk::size);
  receiver.handleStart(third);
  EXPECT_EQ(recorder.failed.size(), 3u);

  // A transfer that ends frees what it had promised.
  receiver.handleCancel(first.id, std::nullopt);
  recorder.failed.clear();
  receiver.handleStart(third);
  EXPECT_TRUE(recorder.failed.empty());
  EXPECT_EQ(folder.entries(downloads()),
            (std::set<std::string>{partialName(second), partialName(third)}));
}

TEST_F(FileReceiving, DiskFailuresEndOnlyTheirTransferAndLeaveNothingBehind) {
  using Step = IncomingFile::DiskStep;
  struct Case {
    const char* what;
    Step step;
    int error;
  };
  // Each row makes one disk step fail with one errno while a second transfer is under way, to show
  // that the failure stays with the transfer that met it.
  const std::vector<Case> cases{
      {"full disk at creation", Step::create, ENOSPC},
      {"full disk while writing", Step::write, ENOSPC},
      {"quota while writing", Step::write, EDQUOT},
      {"I/O error while flushing", Step::flush, EIO},
      {"read-only folder at the move", Step::move, EROFS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder = Recorder();
    recorder.attach(receiver);
    // A transfer started before the fault goes on untouched.
    receiver.setFaultHook({});
    const FileOffer other = offer("other.txt", 4);
    receiver.handleStart(other);
    sendData(other, 0, Bytes{1, 2});

    // Only transfers started from now on meet the fault.
    receiver.setFaultHook([c](Step step) { return step == c.step ? c.error : 0; });
    const FileOffer file = offer("f.bin", 10);
    receiver.handleStart(file);
    // With the create fault the start has already failed, so this data and the end message belong
    // to no transfer and must not add a second failure.
    sendData(file, 0, Bytes(10, 1));
    receiver.handleEnd(file.id);
    ASSERT_EQ(recorder.failed.size(), 1u);
    EXPECT_EQ(recorder.failed[0],
              std::make_pair(file.id, std::generic_category().message(c.error)));
    EXPECT_TRUE(recorder.received.empty());
    EXPECT_EQ(folder.entries(downloads()), std::set<std::string>{partialName(other)});

    sendData(other, 2, Bytes{3, 4});
    receiver.handleEnd(other.id);
    ASSERT_EQ(recorder.received.size(), 1u);
    EXPECT_EQ(TempFolder::readFile(recorder.received[0].second), (Bytes{1, 2, 3, 4}));
    // The next row offers other.txt again and compares the whole folder, so the finished file has
    // to go.
    std::filesystem::remove(recorder.received[0].second);
  }
}

TEST_F(FileReceiving, AFailedWriteDoesNotCountAsReceived) {
  int failures = 1;
  IncomingFile file(offer("x.bin", 4), downloads(), nullptr, 0,
                    [&failures](IncomingFile::DiskStep step) {
                      // Only a write step uses up the counter, so the first write fails and the
                      // retry succeeds.
                      return step == IncomingFile::DiskStep::write && failures-- > 0 ? ENOSPC : 0;
                    });
  EXPECT_THROW(file.write(0, Bytes{1, 2}), std::system_error);
  // The count must stay at 0, or the retry at offset 0 would be out of order.
  EXPECT_EQ(file.received(), 0);
  file.write(0, Bytes{1, 2, 3, 4});
  EXPECT_EQ(TempFolder::readFile(file.finish()), (Bytes{1, 2, 3, 4}));
}

TEST_F(FileReceiving, TransferFailuresDeleteThePartialFile) {
  struct Case {
    const char* what;
    std::int64_t size;
    std::function<void(FileReceiving&, const FileOffer&)> act;
    std::string message;
  };
  const std::vector<Case> cases{
      {"repeated offset", 100'000,
       [](FileReceiving& t, const FileOffer& f) {
         // The two chunks make up all 100,000 bytes. Having every byte does not finish the file,
         // so a third chunk at offset 0 is still checked, and it is out of order.
         t.sendData(f, 0, Bytes(FileChunk::size, 1));
         t.sendData(f, FileChunk::size, Bytes(100'000 - FileChunk::size, 2));
         EXPECT_TRUE(t.recorder.failed.empty());
         t.sendData(f, 0, Bytes(10, 3));
       },
       "Part of the file arrived out of order."},
      {"gap", 100, [](FileReceiving& t, const FileOffer& f) { t.sendData(f, 1, Bytes(1, 1)); },
       "Part of the file arrived out of order."},
      {"past the size", 10,
       [](FileReceiving& t, const FileOffer& f) { t.sendData(f, 0, Bytes(11, 1)); },
       "More arrived than the file's size."},
      {"end too early", 10,
       [](FileReceiving& t, const FileOffer& f) {
         t.sendData(f, 0, Bytes(9, 1));
         t.receiver.handleEnd(f.id);
       },
       "The file didn't arrive completely."},
      {"cancel without reason", 10,
       [](FileReceiving& t, const FileOffer& f) { t.receiver.handleCancel(f.id, std::nullopt); },
       "The other side stopped sending."},
      {"cancel with reason", 10,
       [](FileReceiving& t, const FileOffer& f) { t.receiver.handleCancel(f.id, "Disk ejected"); },
       "Disk ejected"},
      {"cancel by lower-case id", 10,
       [](FileReceiving& t, const FileOffer& f) {
         // Ids are compared as UUIDs, not as text, and the failure is reported under the spelling
         // of the offer.
         std::string lower = f.id;
         for (auto& c : lower) {
           c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         }
         t.receiver.handleCancel(lower, std::nullopt);
       },
       "The other side stopped sending."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder.failed.clear();
    const FileOffer file = offer("f.bin", c.size);
    receiver.handleStart(file);
    c.act(*this, file);
    ASSERT_EQ(recorder.failed.size(), 1u);
    EXPECT_EQ(recorder.failed[0], std::make_pair(file.id, c.message));
    EXPECT_FALSE(receiver.isReceiving());
    EXPECT_TRUE(folder.entries(downloads()).empty());
  }
  EXPECT_TRUE(recorder.received.empty());
}

// The return value says only whether the message was a file message. A malformed id, an unknown
// transfer and one already cancelled still give true.
TEST_F(FileReceiving, HandleTakesOnlyTheThreeFileMessages) {
  EXPECT_FALSE(receiver.handle(ControlMessage::Ping{17}));
  EXPECT_FALSE(receiver.handle(ControlMessage::Bye{}));
  EXPECT_FALSE(receiver.handle(ControlMessage::CameraDelivered{5}));
  const FileOffer file = offer("x.txt", 1);
  EXPECT_TRUE(receiver.handle(ControlMessage::FileStart{FileOffer{"file", "x", 1}}));
  EXPECT_FALSE(receiver.isReceiving());
  EXPECT_TRUE(receiver.handle(ControlMessage::FileStart{file}));
  EXPECT_TRUE(receiver.isReceiving());
  EXPECT_TRUE(receiver.handle(ControlMessage::FileEnd{Uuid::random().text()}));
  EXPECT_TRUE(receiver.handle(ControlMessage::FileCancel{file.id, std::nullopt}));
  EXPECT_FALSE(receiver.isReceiving());
  EXPECT_TRUE(receiver.handle(ControlMessage::FileEnd{file.id}));
  EXPECT_EQ(recorder.failed.size(), 1u);
}

TEST_F(FileReceiving, NegativeSizeIsRefused) {
  receiver.handleStart(offer("x", -1));
  ASSERT_EQ(recorder.failed.size(), 1u);
  EXPECT_EQ(recorder.failed[0].second, "More arrived than the file's size.");
  EXPECT_FALSE(receiver.isReceiving());
}

TEST_F(FileReceiving, InvalidIdsAndUnknownTransfersAreIgnored) {
  // The id becomes part of a file name, so it must be an exact UUID: path parts, braces or a
  // trailing NUL that keeps the length at 36 are refused without any callback.
  for (const std::string& id : std::vector<std::string>{
           "file", "", std::string("0123E567-89AB-4CDE-8F01-23456789ABC\0", 36),
           "../../0123E567-89AB-4CDE-8F01-2345678", "{0123E567-89AB-4CDE-8F01-23456789AB}"}) {
    receiver.handleStart(FileOffer{id, "x", 1});
    receiver.handleEnd(id);
    receiver.handleCancel(id, std::nullopt);
  }
  receiver.handleEnd(Uuid::random().text());
  receiver.handleData(FileChunk::encode(Uuid::random(), 0, Bytes{1}));
  receiver.handleData(Bytes(23, 0));
  EXPECT_TRUE(recorder.progress.empty());
  EXPECT_TRUE(recorder.failed.empty());
  EXPECT_FALSE(receiver.isReceiving());
  // Downloads is created only when a transfer needs it.
  EXPECT_FALSE(std::filesystem::exists(downloads()));
}

TEST_F(FileReceiving, AtMostEightAtOnce) {
  std::vector<FileOffer> running;
  for (int i = 0; i < 8; ++i) {
    running.push_back(offer("f" + std::to_string(i), 1));
    receiver.handleStart(running.back());
  }
  const FileOffer ninth = offer("ninth", 1);
  receiver.handleStart(ninth);
  ASSERT_EQ(recorder.failed.size(), 1u);
  EXPECT_EQ(
      recorder.failed[0],
      std::make_pair(ninth.id,
                     std::string("Too many files are arriving at once. Send fewer at a time.")));
  EXPECT_FALSE(std::filesystem::exists(downloads() / partialName(ninth)));
  // Finishing one of the eight makes room, and the ninth can then start under the same id.
  sendData(running[0], 0, Bytes{1});
  receiver.handleEnd(running[0].id);
  receiver.handleStart(ninth);
  EXPECT_EQ(recorder.failed.size(), 1u);
  EXPECT_EQ(recorder.progress.back(), std::make_pair(ninth.id, std::int64_t{0}));
  EXPECT_EQ(folder.entries(downloads()).size(), 9u); // eight partial files and the finished one
}

TEST_F(FileReceiving, RepeatedIdLeavesNoStrayPartialFile) {
  const FileOffer first = offer("one.txt", 5);
  std::string lower = first.id;
  for (auto& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  receiver.handleStart(first);
  sendData(first, 0, Bytes{1, 2});
  // Starting the same UUID again ends the first transfer as incomplete and deletes its partial.
  // Where file names are case-sensitive the two partial names differ, so the old file would
  // otherwise stay behind.
  const FileOffer second{lower, "two.txt", 3};
  receiver.handleStart(second);
  ASSERT_EQ(recorder.failed.size(), 1u);
  EXPECT_EQ(recorder.failed[0],
            std::make_pair(first.id, std::string("The file didn't arrive completely.")));
  EXPECT_EQ(folder.entries(downloads()), std::set<std::string>{partialName(second)});
  sendData(second, 0, Bytes{7, 8, 9});
  receiver.handleEnd(first.id); // the same UUID in the other spelling
  EXPECT_EQ(folder.entries(downloads()), std::set<std::string>{"two.txt"});
}

TEST_F(FileReceiving, CancelAllAndDestructionDeletePartialsSilently) {
  receiver.handleStart(offer("a", 10));
  receiver.handleStart(offer("b", 10));
  const auto failedBefore = recorder.failed.size();
  receiver.cancelAll();
  EXPECT_EQ(recorder.failed.size(), failedBefore);
  EXPECT_TRUE(folder.entries(downloads()).empty());
  {
    // This receiver has no callbacks, and its destructor alone has to remove the partial file.
    FileReceiver other(downloads());
    other.handleStart(offer("c", 10));
    EXPECT_EQ(folder.entries(downloads()).size(), 1u);
  }
  EXPECT_TRUE(folder.entries(downloads()).empty());
}

TEST_F(FileReceiving, CallbacksMayCancelEverything) {
  const FileOffer file = offer("a", 4);
  // Cancelling from inside the callback ends the transfer whose chunk is being handled, so the
  // receiver may not rely on it afterwards. The report of 0 at the start is passed over so that
  // the cancel happens during data.
  receiver.onProgress = [this](const FileOffer&, std::int64_t bytes) {
    if (bytes > 0) {
      receiver.cancelAll();
    }
  };
  receiver.handleStart(file);
  sendData(file, 0, Bytes{1, 2});
  EXPECT_FALSE(receiver.isReceiving());
  EXPECT_TRUE(folder.entries(downloads()).empty());
}

} // namespace
} // namespace tamberlyn
