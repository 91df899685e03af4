/*
 * Exercises the file send queue on its own and then joined to a receiver. The first harness stands
 * in for the transport with callbacks that append a line per event to a log, so a test compares
 * the order of announcements, chunks, progress and completion with a literal list. Its counter of
 * queued bytes only grows as data is sent, and a test sets it back by hand to reopen a closed
 * window. The Transfer fixture instead hands the queue's messages and chunks straight to a
 * receiver and looks at the files and callbacks that come out.
 */
#include "kit/protocol/control_message.h"
#include "kit/protocol/file_receiving.h"
#include "kit/protocol/file_sending.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

using testing::patternBytes;
using testing::TempFolder;

// Drives a send queue and writes down everything it does, in order.
class SendHarness {
public:
  // The callbacks hold this, so a harness must stay at the address where it was built.
  SendHarness() {
    queue.sendControl = [this](const ControlMessage& message) {
      if (const auto* start = message.get<ControlMessage::FileStart>()) {
        log.push_back("start " + start->value.name + " " + std::to_string(start->value.size));
        // Runs inside the announcement, after the size was fixed and before the first read. Tests
        // use this gap to resize the file or to pick up the generated id.
        if (onStart) {
          onStart(start->value);
        }
      } else if (message.get<ControlMessage::FileEnd>()) {
        log.push_back("end");
      } else if (const auto* cancel = message.get<ControlMessage::FileCancel>()) {
        log.push_back("cancel " + cancel->reason.value_or("-"));
      }
    };
    queue.sendData = [this](Bytes chunk) {
      const auto decoded = FileChunk::decode(chunk);
      log.push_back("data " + std::to_string(decoded->offset) + " " +
                    std::to_string(decoded->data.size()));
      // Counts the whole encoded chunk, offset included, so the counter grows by more than the
      // data size written to the log.
      queued += static_cast<std::int64_t>(chunk.size());
      data.insert(data.end(), decoded->data.begin(), decoded->data.end());
      // Asked last, so a chunk the transport refuses is still logged, counted and stored.
      return acceptData();
    };
    queue.queuedBytes = [this] { return queued; };
    queue.onProgress = [this](const std::optional<FileSendQueue::Progress>& progress) {
      // The two numbers are the bytes sent of the current file and the files waiting behind it. An
      // empty value means that the queue has gone idle.
      log.push_back(progress ? "progress " + std::to_string(progress->sent) + " " +
                                   std::to_string(progress->remainingFiles)
                             : "progress none");
    };
    queue.onFinished = [this](const FileOffer& offer, const std::optional<std::string>& error) {
      finished.push_back(offer);
      log.push_back("finished " + offer.name + " " + error.value_or("ok"));
    };
  }

  std::filesystem::path file(const std::string& name, std::size_t size) {
    const auto path = folder.path() / name;
    // The size is also the second argument of the pattern, so a test can rebuild the expected
    // bytes from the size alone.
    TempFolder::writeFile(path, patternBytes(size, static_cast<std::uint32_t>(size)));
    return path;
  }

  // Declared before the queue and therefore destroyed after it, so the folder outlasts a queue
  // that is dropped in the middle of a file.
  TempFolder folder;
  FileSendQueue queue;
  std::vector<std::string> log;
  // Holds files that completed or failed one by one. Files dropped by cancelAll or by refused data
  // don't appear here.
  std::vector<FileOffer> finished;
  Bytes data;
  std::int64_t queued = 0; // what the transport holds; tests drain it by hand
  std::function<bool()> acceptData = [] { return true; };
  std::function<void(const FileOffer&)> onStart;
};

using Log = std::vector<std::string>;

TEST(FileSendQueue, WholeFileInOnePumpWhenNothingIsQueued) {
  SendHarness h;
  // A constant zero replaces the growing counter, so the window never closes and one pump can
  // carry the whole file.
  h.queue.queuedBytes = [] { return std::int64_t{0}; };
  h.queue.enqueue(h.file("a.bin", 200'000));
  EXPECT_TRUE(h.queue.isBusy());
  h.queue.pump();
  // Three full chunks make 196608 bytes and leave 3392 for the last one. Progress comes once for
  // the pump, after its last chunk and before the end message, not once per chunk.
  EXPECT_EQ(h.log, (Log{"start a.bin 200000", "data 0 65536", "data 65536 65536",
                        "data 131072 65536", "data 196608 3392", "progress 200000 0", "end",
                        "finished a.bin ok", "progress none"}));
  EXPECT_EQ(h.data, patternBytes(200'000, 200'000));
  EXPECT_FALSE(h.queue.isBusy());
  // 36 characters is the length of a UUID written with its hyphens.
  EXPECT_EQ(h.finished.at(0).id.size(), 36u);
}

TEST(FileSendQueue, FullTransportOnlyAnnounces) {
  SendHarness h;
  // Enough to close the default window. The announcement isn't held back by it, only the data is.
  h.queued = 300'000;
  h.queue.enqueue(h.file("a.bin", 1000), "Shown Name.bin");
  h.queue.pump();
  EXPECT_EQ(h.log, (Log{"start Shown Name.bin 1000", "progress 0 0"}));
  h.queued = 0;
  h.queue.pump();
  EXPECT_EQ(h.log.back(), "progress none");
  EXPECT_EQ(h.data.size(), 1000u);
}

TEST(FileSendQueue, WindowIsCheckedBeforeEachRead) {
  SendHarness h;
  // The counter is 0 before the first read and a little over 65536 before the second, both below
  // the window. Before the third it is past 131072, so the pump stops there.
  h.queue.window = 100'000;
  h.queue.enqueue(h.file("a.bin", 300'000));
  h.queue.enqueue(h.file("b.bin", 10));
  h.queue.pump();
  // Two chunks: the second starts below the window and may pass it by up to one chunk.
  EXPECT_EQ(h.log,
            (Log{"start a.bin 300000", "data 0 65536", "data 65536 65536", "progress 131072 1"}));
  // Draining lets the next pump go on from offset 131072 without a second announcement.
  h.queued = 0;
  h.log.clear();
  h.queue.pump();
  EXPECT_EQ(h.log, (Log{"data 131072 65536", "data 196608 65536", "progress 262144 1"}));
  int pumps = 0;
  // The cap makes a queue that never empties fail the expectations below instead of looping
  // forever.
  while (h.queue.isBusy() && ++pumps < 10) {
    h.queued = 0;
    h.queue.pump();
  }
  EXPECT_EQ(h.log.back(), "progress none");
  EXPECT_EQ(h.finished.size(), 2u);
}

TEST(FileSendQueue, EmptyFileIsStartAndEndOnly) {
  SendHarness h;
  h.queue.enqueue(h.file("empty", 0));
  h.queue.pump();
  // No data line appears, so an empty file never reaches sendData, yet progress is still reported.
  EXPECT_EQ(h.log,
            (Log{"start empty 0", "progress 0 0", "end", "finished empty ok", "progress none"}));
}

TEST(FileSendQueue, FileThatShrinksAfterTheAnnouncementIsCancelled) {
  SendHarness h;
  const auto path = h.file("s.bin", 1000);
  h.onStart = [&](const FileOffer&) { std::filesystem::resize_file(path, 100); };
  h.queue.enqueue(path);
  h.queue.pump();
  // The 100 bytes that are left go out, then the file ends 900 bytes short of its announced size.
  // The other side and the local callback get the same text, and no progress line is logged for
  // the failed file.
  EXPECT_EQ(h.log,
            (Log{"start s.bin 1000", "data 0 100", "cancel The file didn't arrive completely.",
                 "finished s.bin The file didn't arrive completely."}));
  EXPECT_FALSE(h.queue.isBusy());
}

TEST(FileSendQueue, FileThatGrowsAfterTheAnnouncementSendsOnlyTheAnnouncedBytes) {
  SendHarness h;
  const auto path = h.file("g.bin", 70'000);
  h.onStart = [&](const FileOffer&) { std::filesystem::resize_file(path, 500'000); };
  h.queue.enqueue(path);
  h.queue.pump();
  // The announced size limits the reading: 65536 + 4464 = 70000, although the file holds 500'000
  // bytes by then.
  EXPECT_EQ(h.log, (Log{"start g.bin 70000", "data 0 65536", "data 65536 4464", "progress 70000 0",
                        "end", "finished g.bin ok", "progress none"}));
}

TEST(FileSendQueue, RefusedDataAbandonsEverything) {
  SendHarness h;
  int sends = 0;
  // Accepts the first chunk and refuses the second, which is the only chunk of "two".
  h.acceptData = [&] { return ++sends < 2; };
  h.queue.enqueue(h.file("one", 10));
  h.queue.enqueue(h.file("two", 10));
  h.queue.enqueue(h.file("three", 10));
  h.queue.pump();
  h.queue.pump();
  // A refusal counts as the loss of the transport, not of one file: "two" is cancelled without a
  // reason, "three" is never announced, and neither is reported as finished.
  EXPECT_EQ(h.log, (Log{"start one 10", "data 0 10", "progress 10 2", "end", "finished one ok",
                        "start two 10", "data 0 10", "cancel -", "progress none"}));
  EXPECT_FALSE(h.queue.isBusy());
  h.queue.pump();
  // The log already had nine lines, so pumping an abandoned queue adds nothing.
  EXPECT_EQ(h.log.size(), 9u);
}

TEST(FileSendQueue, CancelByTheOtherSide) {
  SendHarness h;
  std::string id;
  h.onStart = [&](const FileOffer& offer) { id = offer.id; };
  h.queued = 1'000'000; // nothing moves until drained
  h.queue.enqueue(h.file("one", 10));
  h.queue.enqueue(h.file("two", 10));
  h.queue.enqueue(h.file("three", 10));
  h.queue.pump();
  h.log.clear();
  std::string lower = id;
  for (auto& c : lower) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Waiting files, other ids and the current id in another spelling change nothing.
  h.queue.cancel("00000000-0000-4000-8000-000000000000");
  h.queue.cancel(lower);
  EXPECT_TRUE(h.log.empty());
  h.queue.cancel(id);
  // A cancel that came from the other side isn't answered with a cancel message. Only the local
  // callback hears of it.
  EXPECT_EQ(h.log, (Log{"finished one The file didn't arrive completely."}));
  EXPECT_TRUE(h.queue.isBusy()); // "two" and "three" still wait
  h.queued = 0;
  h.queue.pump();
  h.queue.pump();
  EXPECT_EQ(h.log.back(), "progress none");
  EXPECT_EQ(h.finished.size(), 3u);
  // Only "two" and "three" delivered their 10 bytes, while finished also counts the cancelled
  // "one".
  EXPECT_EQ(h.data.size(), 20u);
}

TEST(FileSendQueue, CancelAllTellsTheOtherSideWithTheReason) {
  SendHarness h;
  h.queued = 1'000'000;
  h.queue.enqueue(h.file("one", 10));
  h.queue.enqueue(h.file("two", 10));
  h.queue.pump();
  h.queue.cancelAll("Session ended");
  // Unlike cancel with an id, cancelAll sends a message for the announced file and reports no file
  // as finished. "two" was never announced, so there is nothing to take back.
  EXPECT_EQ(h.log, (Log{"start one 10", "progress 0 1", "cancel Session ended", "progress none"}));
  EXPECT_TRUE(h.finished.empty());
  EXPECT_FALSE(h.queue.isBusy());
}

TEST(FileSendQueue, UnreadablePathsAreReportedButNeverAnnounced) {
  SendHarness h;
  const auto fifo = h.folder.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(h.folder.path() / "dir");
  h.queue.enqueue(h.folder.path() / "missing.txt");
  h.queue.enqueue(fifo); // opening a pipe must not block
  h.queue.enqueue(h.folder.path() / "dir", "Folder");
  h.queue.enqueue(h.file("ok", 1));
  for (int i = 0; i < 4; ++i) {
    h.queue.pump();
  }
  ASSERT_EQ(h.finished.size(), 4u);
  // This is the system's text for a missing file. The refusals below use the queue's own text, and
  // the shown name "Folder" replaces the path's name there too.
  EXPECT_EQ(h.log[0], "finished missing.txt No such file or directory");
  EXPECT_EQ(h.log[1], "finished pipe Only regular files can be sent.");
  EXPECT_EQ(h.log[2], "finished Folder Only regular files can be sent.");
  EXPECT_EQ(h.log[3], "start ok 1");
  for (int i = 0; i < 3; ++i) {
    // A refused path still yields an offer with an id of its own, but with size 0.
    EXPECT_EQ(h.finished[static_cast<std::size_t>(i)].size, 0);
    EXPECT_EQ(h.finished[static_cast<std::size_t>(i)].id.size(), 36u);
  }
}

TEST(FileSendQueue, CallbacksMayReenterTheQueue) {
  SendHarness h;
  h.queue.enqueue(h.file("one", 10));
  h.queue.enqueue(h.file("two", 10));
  // Replaces the harness callback, so finished stays empty and the log line carries no outcome.
  h.queue.onFinished = [&](const FileOffer& offer, const std::optional<std::string>&) {
    h.log.push_back("finished " + offer.name);
    // Called from within pump, when "one" has already ended, which is why no cancel message is
    // logged.
    h.queue.cancelAll("stop");
  };
  h.queue.pump();
  // "two" was dropped inside the callback; the idle queue is reported by both paths.
  EXPECT_EQ(h.log, (Log{"start one 10", "data 0 10", "progress 10 1", "end", "finished one",
                        "progress none", "progress none"}));
  EXPECT_FALSE(h.queue.isBusy());
}

// Sender and receiver joined as a session joins them, control messages through their JSON form.
class Transfer : public ::testing::Test {
protected:
  Transfer() : receiver(folder.path() / "in", [](const auto&) { return std::nullopt; }) {
    queue.sendControl = [this](const ControlMessage& message) {
      // The receiver must recognise each control message the queue produces, after a full encode
      // and decode.
      EXPECT_TRUE(receiver.handle(ControlCoding::decode(ControlCoding::encode(message))));
    };
    queue.sendData = [this](Bytes chunk) {
      receiver.handleData(chunk);
      return true;
    };
    queue.queuedBytes = [] { return std::int64_t{0}; };
    receiver.onReceived = [this](const FileOffer&, const std::filesystem::path& path) {
      received.push_back(path);
    };
    receiver.onFailed = [this](const FileOffer&, const std::string& message) {
      failed.push_back(message);
    };
  }

  // Must stay ahead of the receiver: members are built in declaration order, and the receiver's
  // constructor needs the folder's path.
  TempFolder folder;
  FileSendQueue queue;
  FileReceiver receiver;
  std::vector<std::filesystem::path> received;
  std::vector<std::string> failed;
};

TEST_F(Transfer, FilesOfEverySizeMoveIntact) {
  // Covers no chunk, a tiny one, exactly one full chunk, and 80 full chunks followed by 3 bytes.
  const std::vector<std::size_t> sizes{0, 1, FileChunk::size, 5 * 1024 * 1024 + 3};
  for (const auto size : sizes) {
    const auto path = folder.path() / ("f" + std::to_string(size) + ".dat");
    TempFolder::writeFile(path, patternBytes(size, static_cast<std::uint32_t>(size) + 7));
    queue.enqueue(path);
  }
  while (queue.isBusy()) {
    queue.pump();
  }
  ASSERT_EQ(received.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(received[i].filename(), "f" + std::to_string(sizes[i]) + ".dat");
    EXPECT_EQ(TempFolder::readFile(received[i]),
              patternBytes(sizes[i], static_cast<std::uint32_t>(sizes[i]) + 7));
  }
  EXPECT_TRUE(failed.empty());
  EXPECT_FALSE(receiver.isReceiving());
}

TEST_F(Transfer, SenderCancelRemovesTheReceiversPartialFile) {
  const auto path = folder.path() / "big.dat";
  TempFolder::writeFile(path, patternBytes(1'000'000));
  // The window stays closed, so the receiver gets the announcement and no data. That alone makes
  // it count as receiving.
  queue.queuedBytes = [] { return std::int64_t{300'000}; };
  queue.enqueue(path);
  queue.pump();
  EXPECT_TRUE(receiver.isReceiving());
  queue.cancelAll("Stopped by the user");
  // The reason given to cancelAll travels in the cancel message and comes out unchanged as the
  // receiver's failure text.
  EXPECT_EQ(failed, std::vector<std::string>{"Stopped by the user"});
  EXPECT_TRUE(TempFolder::entries(folder.path() / "in").empty());
}

TEST_F(Transfer, ReceiverSideCancelStopsTheSender) {
  const auto path = folder.path() / "big.dat";
  TempFolder::writeFile(path, patternBytes(1'000'000));
  std::string id;
  std::optional<std::string> outcome;
  queue.onFinished = [&](const FileOffer& offer, const std::optional<std::string>& error) {
    id = offer.id;
    outcome = error;
  };
  receiver.onProgress = [&](const FileOffer& offer, std::int64_t bytes) {
    // Two full chunks. This runs inside pump, through sendData and handleData, so the cancel below
    // re-enters the queue between two chunks of its own loop.
    if (bytes >= 131'072) {
      // The receiving side gives up and says so; its own session passes that on to the sender.
      receiver.handleCancel(offer.id, std::nullopt);
      queue.cancel(offer.id);
    }
  };
  queue.enqueue(path);
  // With the window open this one pump would send the whole file, so a cancel that was ignored
  // would leave the outcome empty.
  queue.pump();
  EXPECT_EQ(outcome, "The file didn't arrive completely.");
  EXPECT_FALSE(queue.isBusy());
  EXPECT_TRUE(TempFolder::entries(folder.path() / "in").empty());
}

} // namespace
} // namespace tamberlyn
