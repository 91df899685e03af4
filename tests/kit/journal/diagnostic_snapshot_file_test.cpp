// The journal's files, exercised as an ordinary user: the journal refuses root, and the tests run
// as root, so every case prepares its fixture as root and runs the journal in a child that has
// dropped to an unprivileged uid.
#include "kit/journal/diagnostic_snapshot_file.h"
#include "tests/kit/journal/support/journal_fixtures.h"
#include "tests/support/ci.h"
#include "tests/support/temp_folder.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using namespace tamberlyn::testing;
using Error = DiagnosticFileError;

// Catches file errors only. An archive error has its own exception type and passes through, which
// is why tests that expect one catch it themselves.
std::optional<Error> fileErrorOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const DiagnosticFileException& error) {
    return error.error();
  }
  return std::nullopt;
}

// Uses lstat, so a link is reported as a link and not as its target. When the path is missing the
// test fails and a zeroed status is returned.
struct stat statusOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// Most tests prepare files here as root and then open the journal in a child. Changes the child
// makes on disk remain visible to the parent, but changes to variables do not, so results are
// checked inside the child or read back from the folder.
class JournalFilesTest : public UnprivilegedHomeTest {
protected:
  fs::path parent() const { return home() / "Support"; }
  fs::path dir() const { return parent() / "Diagnostics"; }
  fs::path file(std::string_view name) const { return dir() / name; }

  // The journal folder as the journal would make it, owned by the unprivileged user.
  void makeFolder(fs::perms mode = fs::perms::owner_all) {
    fs::create_directories(dir());
    // Modes are set explicitly because create_directories follows the umask. Ownership is handed
    // over last, and files a case adds afterwards belong to root until it is handed over again.
    fs::permissions(parent(), fs::perms::owner_all);
    fs::permissions(dir(), mode);
    giveToUnprivileged(home());
  }

  // Writes `entries` as the journal's archive from an unprivileged child.
  void writeArchive(const DiagnosticEntries& entries, double now = testNow) {
    // The handle is a temporary, so the folder's lock is released as soon as the write ends and
    // the next child can open the folder.
    inChild([&] { DiagnosticSnapshotFile(dir()).write(entries, journalKey(), now); });
  }

  // What a fresh handle reads; fails the test when it cannot read.
  void expectReads(const DiagnosticEntries& expected, double now = testNow) {
    // Uses a new handle in a new process, so the entries can come only from the disk. A read at a
    // later now may also rewrite the archive without its expired entries.
    inChild([&] {
      DiagnosticSnapshotFile handle(dir());
      EXPECT_EQ(handle.read(journalKey(), now), expected);
    });
  }
};

TEST_F(JournalFilesTest, OpenTable) {
  const auto writeAt = [this](std::string_view name, std::size_t size) {
    // Fills the file with a plain byte, which is no archive at all. Opening looks at kind, owner
    // and size but not at content, so the full-size case is still accepted.
    TempFolder::writeFile(file(name), Bytes(size, 'x'));
  };
  struct Case {
    const char* name;
    std::function<void()> arrange; // as root, before the child runs
    std::optional<Error> expected;
  };
  const Case cases[] = {
      {"0755 folder",
       [&] {
         // Everything else about this folder is right, so the access for group and others is the
         // sole cause of the refusal.
         makeFolder(fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec);
       },
       Error::unsafePath},
      {"group-writable folder", [&] { makeFolder(fs::perms::owner_all | fs::perms::group_write); },
       Error::unsafePath},
      {"folder of another user",
       [&] {
         makeFolder();
         // Must follow makeFolder, which gives the whole tree to the unprivileged user and would
         // undo the change.
         ASSERT_EQ(::chown(dir().c_str(), 65533, 65533), 0);
       },
       Error::unsafePath},
      {"link as last component",
       [&] {
         fs::create_directories(parent() / "elsewhere");
         fs::permissions(parent(), fs::perms::owner_all);
         // The link's target is a private folder that would be accepted under its own name, so the
         // refusal is due to the link.
         fs::permissions(parent() / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink("elsewhere", dir());
         giveToUnprivileged(home());
       },
       Error::unsafePath},
      {"an extra file",
       [&] {
         makeFolder();
         // Even an empty file is refused: the folder may hold only the journal's own names.
         writeAt("notes.txt", 0);
         giveToUnprivileged(home());
       },
       Error::unsafePath},
      {"an extra folder",
       [&] {
         makeFolder();
         fs::create_directory(file("journal.old"));
         giveToUnprivileged(home());
       },
       Error::unsafePath},
      {"journal.bin as link",
       [&] {
         makeFolder();
         writeAt("elsewhere", 10);
         fs::create_symlink(parent() / "elsewhere", file("journal.bin"));
         giveToUnprivileged(home());
       },
       Error::unsafePath},
      {"journal.bin as folder",
       [&] {
         makeFolder();
         fs::create_directory(file("journal.bin"));
         giveToUnprivileged(home());
       },
       Error::unsafePath},
      {"journal.bin of another user",
       [&] {
         makeFolder();
         writeAt("journal.bin", 10);
         // Changed after makeFolder for the same reason as the folder above; the folder itself
         // keeps the right owner.
         ASSERT_EQ(::chown(file("journal.bin").c_str(), 65533, 65533), 0);
       },
       Error::unsafePath},
      {"journal.lock as link",
       [&] {
         makeFolder();
         // The target is a real, empty file in the parent folder, so the link leads somewhere and
         // still must not be followed.
         writeAt("../lock", 0);
         fs::create_symlink("../lock", file("journal.lock"));
         giveToUnprivileged(home());
       },
       Error::unsafePath},
      {"4096-byte lock",
       [&] {
         makeFolder();
         // The largest lock file accepted. One byte more, in the next case, is too large.
         writeAt("journal.lock", 4096);
         giveToUnprivileged(home());
       },
       std::nullopt},
      {"4097-byte lock",
       [&] {
         makeFolder();
         writeAt("journal.lock", 4097);
         giveToUnprivileged(home());
       },
       Error::tooLarge},
      {"2,097,153-byte archive",
       [&] {
         makeFolder();
         // One byte over 2 MiB. The next case has both files at exactly 2 MiB and passes, so the
         // limit applies to each file and not to their sum.
         writeAt("journal.bin", 2'097'153);
         giveToUnprivileged(home());
       },
       Error::tooLarge},
      {"full-size archive and next",
       [&] {
         makeFolder();
         writeAt("journal.bin", 2'097'152);
         writeAt("journal.next", 2'097'152);
         giveToUnprivileged(home());
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases leave odd owners, modes and links behind, so each begins without the parent
    // folder.
    fs::remove_all(parent());
    c.arrange();
    const auto before = TempFolder::entries(parent());
    inChild(
        [&] { EXPECT_EQ(fileErrorOf([&] { DiagnosticSnapshotFile handle(dir()); }), c.expected); });
    // A successful open is not compared, because it may add the lock file and remove a leftover
    // journal.next.
    if (c.expected) {
      // Refused, never repaired: nothing was added or removed.
      EXPECT_EQ(TempFolder::entries(parent()), before);
    }
  }
}

TEST_F(JournalFilesTest, MakesMissingFolderAndParentPrivateWithAnEmptyLock) {
  inChild([&] {
    DiagnosticSnapshotFile handle(dir());
    // With no archive on disk, a read gives an empty list and does not create journal.bin, as the
    // folder listing below confirms.
    EXPECT_EQ(handle.read(journalKey(), testNow), DiagnosticEntries{});
  });
  // The mask 07777 includes the set-id and sticky bits, so the mode has to be exactly 0700 with
  // nothing added.
  EXPECT_EQ(statusOf(parent()).st_mode & 07777, 0700u);
  EXPECT_EQ(statusOf(dir()).st_mode & 07777, 0700u);
  EXPECT_EQ(statusOf(dir()).st_uid, unprivilegedUid);
  EXPECT_EQ(TempFolder::entries(dir()), (std::set<std::string>{"journal.lock"}));
  const auto lock = statusOf(file("journal.lock"));
  EXPECT_EQ(lock.st_size, 0);
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  EXPECT_EQ(lock.st_uid, unprivilegedUid);
  EXPECT_TRUE(S_ISREG(lock.st_mode));
}

TEST_F(JournalFilesTest, RootIsRefusedBeforeAnythingIsCreated) {
  TAMBERLYN_REQUIRE_ROOT("checking the refusal of root");
  // Runs in the test process itself, not in a child, since here root is the case under test.
  EXPECT_EQ(fileErrorOf([&] { DiagnosticSnapshotFile handle(dir()); }), Error::unsafePath);
  EXPECT_FALSE(fs::exists(parent()));
}

TEST_F(JournalFilesTest, RefusesPathsThatAreNotAFolderName) {
  inChild([&] {
    // A relative path, a last component of .. or . and an empty path: none names one definite
    // folder that could be checked and created.
    for (const fs::path& path : {fs::path("relative/Diagnostics"), fs::path(dir() / ".."),
                                 fs::path(dir() / "."), fs::path()}) {
      EXPECT_EQ(fileErrorOf([&] { DiagnosticSnapshotFile handle(path); }), Error::unsafePath)
          << path;
    }
    // One trailing slash is the same folder.
    EXPECT_EQ(fileErrorOf([&] { DiagnosticSnapshotFile handle(dir().string() + "/"); }),
              std::nullopt);
  });
}

TEST_F(JournalFilesTest, WritesPrivateArchiveAndReadsItBack) {
  const auto entries = journalEntries(600, testNow);
  writeArchive(entries);
  const auto archive = statusOf(file("journal.bin"));
  EXPECT_EQ(archive.st_mode & 07777, 0600u);
  // More than 49,152 bytes means at least four pieces of 16,384, so the loop that writes piece by
  // piece is really exercised.
  EXPECT_GT(archive.st_size, 3 * 16384) << "several pieces";
  // journal.next is gone because a completed write renames it to journal.bin.
  EXPECT_EQ(TempFolder::entries(dir()), (std::set<std::string>{"journal.lock", "journal.bin"}));
  expectReads(entries);
  // A key of another generation never reads it.
  inChild([&] {
    DiagnosticSnapshotFile handle(dir());
    try {
      (void)handle.read(otherGenerationKey(journalKey()), testNow);
      // Reached only when read() did not throw, which would otherwise go unnoticed.
      ADD_FAILURE() << "read under another generation";
    } catch (const DiagnosticArchiveException& error) {
      EXPECT_EQ(error.error(), DiagnosticArchiveError::corruptData);
    }
  });
}

TEST_F(JournalFilesTest, LeftoverNextIsRemovedAndNeverReadAsTheArchive) {
  // Three entries here against five in the planted file, so reading the wrong one would show in
  // the result.
  const auto first = journalEntries(3, testNow);
  writeArchive(first);
  const auto plant = [this] {
    // A complete archive of other entries under the same key: still never read.
    TempFolder::writeFile(file("journal.next"), DiagnosticArchive::seal(journalEntries(5, testNow),
                                                                        journalKey(), testNow));
    giveToUnprivileged(home());
  };
  struct Case {
    const char* name;
    std::function<void(DiagnosticSnapshotFile&)> operation;
  };
  const Case cases[] = {
      {"open", [](DiagnosticSnapshotFile&) {}},
      {"read", [&](DiagnosticSnapshotFile& h) { EXPECT_EQ(h.read(journalKey(), testNow), first); }},
      {"write", [&](DiagnosticSnapshotFile& h) { h.write(first, journalKey(), testNow); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inChild([&] {
      DiagnosticSnapshotFile handle(dir());
      if (std::string_view(c.name) != "open") {
        // Planted after the handle is open, because opening removes a leftover and there would be
        // nothing for the operation to deal with.
        plant(); // as the child: it owns the folder
        EXPECT_TRUE(handle.entryStatus("journal.next"));
      }
      c.operation(handle);
      EXPECT_FALSE(handle.entryStatus("journal.next"));
    });
    if (std::string_view(c.name) == "open") {
      plant();
    }
  }
  expectReads(first);
}

TEST_F(JournalFilesTest, ExtraFileFailsEveryOperation) {
  writeArchive(journalEntries(3, testNow));
  inChild([&] {
    DiagnosticSnapshotFile handle(dir());
    // Appears after a successful open, so each operation has to look at the folder again and
    // cannot rely on the first check.
    TempFolder::writeFile(file("journal.bak"), Bytes{});
    EXPECT_EQ(fileErrorOf([&] { handle.checkDirectory(); }), Error::unsafePath);
    EXPECT_EQ(fileErrorOf([&] { (void)handle.read(journalKey(), testNow); }), Error::unsafePath);
    EXPECT_EQ(fileErrorOf([&] { handle.write({}, journalKey(), testNow); }), Error::unsafePath);
    fs::remove(file("journal.bak"));
    // The refusal is not remembered: the same handle works once the extra file is gone, and the
    // archive was not harmed.
    EXPECT_EQ(handle.read(journalKey(), testNow).size(), 3u);
  });
}

TEST_F(JournalFilesTest, LockReplacedUnderALiveHandleIsRefused) {
  inChild([&] {
    DiagnosticSnapshotFile handle(dir());
    TempFolder::writeFile(dir() / "journal.lock.new", Bytes{});
    // The handle's lock is on the old file, which no longer has a name. Another process could lock
    // the new file and believe it has the folder to itself, so a handle must notice that its lock
    // file was replaced.
    fs::rename(dir() / "journal.lock.new", file("journal.lock"));
    EXPECT_EQ(fileErrorOf([&] { handle.checkDirectory(); }), Error::unsafePath);
    EXPECT_EQ(fileErrorOf([&] { (void)handle.read(journalKey(), testNow); }), Error::unsafePath);
    EXPECT_EQ(fileErrorOf([&] { handle.write({}, journalKey(), testNow); }), Error::unsafePath);
  });
}

TEST_F(JournalFilesTest, SecondHandleInTheSameProcessIsBusyUntilTheFirstIsReleased) {
  inChild([&] {
    // Held by pointer so the test can release it between the two attempts.
    auto first = std::make_unique<DiagnosticSnapshotFile>(dir());
    // Not implied by the two-process test below, since some kinds of file lock do not conflict
    // within one process.
    EXPECT_EQ(fileErrorOf([&] { DiagnosticSnapshotFile second(dir()); }), Error::busy);
    first.reset();
    EXPECT_EQ(fileErrorOf([&] { DiagnosticSnapshotFile second(dir()); }), std::nullopt);
  });
}

// A pipe the child reports on and the parent waits on, with a deadline.
class Pipe {
public:
  // Must be made before the child is started, so that both processes share the two ends.
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // One byte is one report. Reports add up in the pipe, so none is lost when the other side is not
  // waiting yet.
  void signal() const {
    const char byte = 1;
    (void)!::write(fds_[1], &byte, 1);
  }
  // Waits for one report; false after the deadline or when no writer is left.
  bool wait(int deadlineMs = 30000) const {
    pollfd poll{fds_[0], POLLIN, 0};
    if (::poll(&poll, 1, deadlineMs) != 1) {
      return false;
    }
    char byte = 0;
    // poll also returns when the other end is closed; the read then gives 0 bytes and the wait
    // counts as failed.
    return ::read(fds_[0], &byte, 1) == 1;
  }

private:
  int fds_[2]{-1, -1};
};

TEST_F(JournalFilesTest, AnotherProcessIsBusyUntilTheHolderIsReleasedOrKilled) {
  // The name hides the system call inside the loop, hence ::kill below.
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "holder killed" : "holder released");
    Pipe held;
    Pipe release;
    const pid_t holder = startUnprivileged(home(), [&] {
      DiagnosticSnapshotFile handle(dir());
      held.signal();
      release.wait(); // the parent says when, or kills this process
    });
    // Without this wait, the other process could try the folder before the holder has locked it.
    ASSERT_TRUE(held.wait());
    inChild(
        [&] { EXPECT_EQ(fileErrorOf([&] { DiagnosticSnapshotFile other(dir()); }), Error::busy); });
    if (kill) {
      ::kill(holder, SIGKILL);
      // Waiting for the process to end also makes sure its lock is gone before the next attempt. A
      // killed process cannot release anything itself, so this shows that the system does it.
      EXPECT_TRUE(killedBy(waitFor(holder), SIGKILL));
    } else {
      release.signal();
      EXPECT_TRUE(succeeded(waitFor(holder)));
    }
    inChild([&] {
      EXPECT_EQ(fileErrorOf([&] { DiagnosticSnapshotFile other(dir()); }), std::nullopt);
    });
  }
}

TEST_F(JournalFilesTest, KilledWriteLeavesThePreviousArchive) {
  const auto previous = journalEntries(4, testNow);
  const auto next = journalEntries(800, testNow);
  // Sealed once here to learn the size, which the child's write of the same entries should reach.
  const std::size_t nextSize = DiagnosticArchive::seal(next, journalKey(), testNow).size();
  ASSERT_GT(nextSize, 3 * 16384u);
  // The offset at which the last piece starts. Subtracting 1 matters when the size is an exact
  // multiple: 49,152 bytes give 32,768, not an offset at the end where no piece begins. 50,000
  // bytes give 49,152.
  const auto lastPiece = static_cast<std::int64_t>((nextSize - 1) / 16384 * 16384);
  struct Case {
    const char* name;
    std::optional<std::int64_t> chunk; // nothing: after the temporary file was written
  };
  const Case cases[] = {
      {"before the first piece", 0},
      {"before the second piece", 16384},
      {"before the last piece", lastPiece},
      {"after the temporary write", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(parent());
    writeArchive(previous);
    const Bytes previousBytes = TempFolder::readFile(file("journal.bin"));
    const int status = runUnprivileged(home(), [&] {
      DiagnosticSnapshotFile handle(dir());
      if (c.chunk) {
        // Copies the offset into the hook. SIGKILL ends the process at that point with no
        // destructor or handler run, as a sudden stop would.
        handle.beforeWriteChunk = [at = *c.chunk](std::int64_t offset) {
          if (offset == at)
            ::raise(SIGKILL);
        };
      } else {
        // Here journal.next is complete but has not yet replaced journal.bin, the last moment at
        // which the old archive must still be the one that counts.
        handle.afterTemporaryWrite = [] { ::raise(SIGKILL); };
      }
      handle.write(next, journalKey(), testNow);
    });
    // Also proves the hook was reached: had the offset never come up, the child would have
    // finished the write and exited normally.
    ASSERT_TRUE(killedBy(status, SIGKILL)) << status;
    EXPECT_TRUE(fs::exists(file("journal.next")));
    // Compares bytes and not entries, so even a rewrite with equal content would be noticed.
    EXPECT_EQ(TempFolder::readFile(file("journal.bin")), previousBytes);
    inChild([&] {
      DiagnosticSnapshotFile handle(dir());
      // Opening is enough to clear away the unfinished file; no read or write is needed first.
      EXPECT_FALSE(handle.entryStatus("journal.next"));
      EXPECT_EQ(handle.read(journalKey(), testNow), previous);
    });
  }
}

TEST_F(JournalFilesTest, RandomKillsAlwaysLeaveOneCompleteArchive) {
  const auto sequence = journalEntries(1500, testNow);
  // What the writer stores is the start of one known sequence, so the length read back determines
  // exactly which entries must be there.
  const auto prefix = [&sequence](std::size_t count) {
    return DiagnosticEntries(sequence.begin(), sequence.begin() + static_cast<long>(count));
  };
  const unsigned seed = std::random_device{}();
  // Shown when an expectation fails, so that the run's choices can be repeated. The exact moment
  // of the kill still depends on timing.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::size_t survived = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A new pipe for each round, so reports left over from the previous writer are not counted.
    // The folder is kept, and each writer starts from what the last kill left.
    Pipe wrote;
    const pid_t writer = startUnprivileged(home(), [&] {
      DiagnosticSnapshotFile handle(dir());
      for (std::size_t count = 1;; count = count % sequence.size() + 97) {
        handle.write(prefix(count), journalKey(), testNow);
        wrote.signal();
      }
    });
    // Let it complete a few writes, then kill it wherever it is.
    const int writes = std::uniform_int_distribution<int>(1, 4)(random);
    for (int i = 0; i < writes; ++i) {
      // At least one write has completed before the kill, so from the first round on there is an
      // archive to find.
      ASSERT_TRUE(wrote.wait()) << "the writer stopped";
    }
    ::kill(writer, SIGKILL);
    const int status = waitFor(writer);
    ASSERT_TRUE(killedBy(status, SIGKILL)) << status;
    inChild([&] {
      DiagnosticSnapshotFile handle(dir());
      const auto entries = handle.read(journalKey(), testNow);
      EXPECT_FALSE(entries.empty());
      // A mix of two writes or a cut-off archive would fail to open or differ from the prefix of
      // its length.
      EXPECT_EQ(entries, prefix(entries.size()));
    });
    ++survived;
  }
  EXPECT_EQ(survived, 30u);
}

TEST_F(JournalFilesTest, FailedWritesLeaveThePreviousArchive) {
  const auto previous = journalEntries(4, testNow);
  const auto next = journalEntries(800, testNow);
  struct Case {
    const char* name;
    std::function<void(DiagnosticSnapshotFile&)> arrange;
  };
  const Case cases[] = {
      {"file size limit (a full disk)",
       [](DiagnosticSnapshotFile&) {
         // Writing past the limit raises this signal, which by default ends the process. Ignored,
         // it lets the write fail with an error that the journal has to handle.
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit limit{};
         ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
         // Falls inside the second piece, which covers bytes 16,384 to 32,767, so the write fails
         // after part of the file is on disk. The limit ends with the child.
         limit.rlim_cur = 20000;
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
       }},
      {"failing piece hook",
       [](DiagnosticSnapshotFile& handle) {
         // Lets the first piece through and throws before the second. The exception is a plain
         // runtime_error, yet write() must report it as its own unavailable error.
         handle.beforeWriteChunk = [](std::int64_t offset) {
           if (offset == 16384)
             throw std::runtime_error("stop");
         };
       }},
      {"failing temporary-write hook",
       [](DiagnosticSnapshotFile& handle) {
         handle.afterTemporaryWrite = [] { throw std::runtime_error("stop"); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(parent());
    writeArchive(previous);
    const Bytes previousBytes = TempFolder::readFile(file("journal.bin"));
    inChild([&] {
      DiagnosticSnapshotFile handle(dir());
      c.arrange(handle);
      EXPECT_EQ(fileErrorOf([&] { handle.write(next, journalKey(), testNow); }),
                Error::unavailable);
      // A failed write leaves its partial file in place. The next open removes it, so the read
      // below still succeeds.
      EXPECT_TRUE(handle.entryStatus("journal.next"));
    });
    EXPECT_EQ(TempFolder::readFile(file("journal.bin")), previousBytes);
    expectReads(previous);
  }
}

TEST_F(JournalFilesTest, RetentionKeepsExactlyOneDay) {
  const double day = diagnostic_files::retentionSeconds;
  const DiagnosticEntries entries = {
      {testNow - 10, DiagnosticEvent::pairing(DiagnosticEvent::PairingState::opened)},
      {testNow, DiagnosticEvent::pairing(DiagnosticEvent::PairingState::saved)}};
  writeArchive(entries);
  const auto written = statusOf(file("journal.bin"));

  // The first entry exactly a day old stays, and nothing is rewritten.
  expectReads(entries, testNow - 10 + day);
  const auto untouched = statusOf(file("journal.bin"));
  // A rewrite goes through journal.next and a rename, which gives journal.bin another inode. The
  // same inode and time therefore mean the read left the file alone.
  EXPECT_EQ(untouched.st_ino, written.st_ino);
  EXPECT_EQ(untouched.st_mtim.tv_sec, written.st_mtim.tv_sec);
  EXPECT_EQ(untouched.st_mtim.tv_nsec, written.st_mtim.tv_nsec);

  // A millisecond older, it goes and the file is rewritten without it.
  expectReads({entries[1]}, testNow - 10 + day + 0.001);
  // Reading is not purely a read: finding an expired entry, it writes the archive again without
  // it.
  EXPECT_NE(statusOf(file("journal.bin")).st_ino, written.st_ino);
  // The clock is set back to a time when both entries were within a day. The first is still
  // missing, so it was removed from the disk and not just left out of the earlier result.
  expectReads({entries[1]}, testNow);

  // All expired: an archive of an empty list.
  expectReads({}, testNow + 2 * day);
  inChild([&] {
    DiagnosticSnapshotFile handle(dir());
    // The file stays, holding an empty list, so an expired journal differs from one that was never
    // written.
    EXPECT_TRUE(handle.entryStatus("journal.bin"));
    const Bytes bytes = TempFolder::readFile(file("journal.bin"));
    EXPECT_TRUE(DiagnosticArchive::open(bytes, journalKey(), testNow).empty());
  });
}

TEST_F(JournalFilesTest, WriteLeavesOutExpiredEntries) {
  const DiagnosticEntries entries = {
      {testNow - diagnostic_files::retentionSeconds - 0.001,
       DiagnosticEvent::pairing(DiagnosticEvent::PairingState::opened)},
      {testNow - diagnostic_files::retentionSeconds,
       DiagnosticEvent::pairing(DiagnosticEvent::PairingState::saved)}};
  writeArchive(entries);
  // Opens the bytes directly, because read() drops expired entries as well and would hide it if
  // write() had kept one. An entry 86,400.001 s old goes and one exactly 86,400 s old stays.
  const Bytes bytes = TempFolder::readFile(file("journal.bin"));
  EXPECT_EQ(DiagnosticArchive::open(bytes, journalKey(), testNow), DiagnosticEntries{entries[1]});
}

TEST_F(JournalFilesTest, ArchiveErrorsLeaveUnchanged) {
  writeArchive(journalEntries(2, testNow));
  inChild([&] {
    DiagnosticSnapshotFile handle(dir());
    try {
      // One entry over the limit of 8192. The archive refuses it while sealing, so the error is an
      // archive error and not a file error.
      handle.write(journalEntries(8193, testNow), journalKey(), testNow);
      ADD_FAILURE() << "wrote 8193 entries";
    } catch (const DiagnosticArchiveException& error) {
      EXPECT_EQ(error.error(), DiagnosticArchiveError::tooLarge);
    }
    // Sealing comes before any file is touched, so unlike a write that fails midway this leaves no
    // journal.next behind.
    EXPECT_FALSE(handle.entryStatus("journal.next"));
    EXPECT_EQ(handle.read(journalKey(), testNow).size(), 2u);
  });
}

} // namespace
} // namespace tamberlyn
