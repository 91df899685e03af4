// The Activity report model: its races and outcomes as one table over a scripted journal, the
// saved file (private, written whole, never through a link) and the copy marked local-only.
#include "kit/stores/file_document.h"
#include "platform/sim/sim_pasteboard.h"
#include "tests/host/activity/support/activity_fixture.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tamberlyn {
namespace {

using namespace tamberlyn::testing;
using Notice = ActivityReportModel::Notice;
namespace fs = std::filesystem;

// One scenario, played from start to end on a fixture of its own.
struct Case {
  const char* name;
  std::function<void(ActivityFixture&)> play;
};

// The scripted journal answers only when told to, and the main and worker queues hold their work
// until released, so each case fixes the order in which a race plays out instead of depending on
// timing.
TEST(ActivityReportModel, EdgeCaseTable) {
  const Case cases[] = {
      {"a preparation renders on the worker and publishes one preview in the sheet",
       [](ActivityFixture& f) {
         f.reports().prepare(std::nullopt, std::nullopt, f.metadata);
         EXPECT_TRUE(f.reports().preparing.get());
         // The answer is given while the main queue still holds its work, so nothing is published
         // yet.
         f.journal->answerSnapshot(f.journal->accept(activityEntries(3)));
         f.main->release();
         EXPECT_FALSE(f.reports().preview.get()); // still rendering
         // Releasing the main queue alone took the snapshot as far as the worker: one render waits
         // there, and without it there is no preview.
         EXPECT_EQ(f.worker->waiting(), 1u);
         f.settle();
         const auto preview = f.reports().preview.get();
         ASSERT_TRUE(preview);
         // Two fields hold the same preview here: one is the preview that is valid, the other the
         // one the sheet shows. They part when a preview dies during a save.
         EXPECT_EQ(f.reports().presentedPreview.get(), preview);
         EXPECT_FALSE(f.reports().preparing.get());
         EXPECT_EQ(preview->report().eventCount, 3u);
         EXPECT_TRUE(DiagnosticReport::isReport(preview->report().text));
       }},
      {"prepare while saving changes nothing, not even the notice",
       [](ActivityFixture& f) {
         const auto preview = f.openPreview();
         ASSERT_TRUE(f.reports().copy(preview->id()));
         auto document = f.reports().beginSave(preview->id());
         ASSERT_TRUE(document);
         // Starting a save clears the notice, so it is set again by hand to show that prepare
         // leaves it alone.
         f.reports().notice.set(Notice::copied);
         f.reports().prepare(std::nullopt, std::nullopt, f.metadata);
         // The refused preparation didn't even ask the journal for a snapshot.
         EXPECT_EQ(f.journal->waitingSnapshots(), 0u);
         EXPECT_EQ(f.reports().preview.get(), preview);
         EXPECT_EQ(f.reports().notice.get(), Notice::copied);
         EXPECT_FALSE(f.reports().preparing.get());
       }},
      {"of two quick preparations only the second publishes",
       [](ActivityFixture& f) {
         f.reports().prepare(std::nullopt, std::nullopt, f.metadata);
         // The second call overtakes the first, which is still waiting for its snapshot.
         f.reports().prepare(std::nullopt, std::nullopt, f.metadata);
         // The answers differ in size, 1 entry and 2, so the event count below tells which
         // preparation was published.
         f.journal->answerSnapshot(f.journal->accept(activityEntries(1)));
         f.journal->answerSnapshot(f.journal->accept(activityEntries(2)));
         f.settle();
         const auto preview = f.reports().preview.get();
         ASSERT_TRUE(preview);
         EXPECT_EQ(preview->report().eventCount, 2u);
         EXPECT_EQ(f.reports().notice.get(), std::nullopt);
       }},
      {"a one-event report of an unlisted entry is unavailable; of a listed one counts 1",
       [](ActivityFixture& f) {
         const auto snapshot = f.journal->accept(activityEntries(3));
         // Takes its event from the same helper as the listed ones but has a time of its own, so a
         // familiar event is not enough to count as listed.
         DiagnosticEntry stranger{activityNow - 1.5, activityEntries(1)[0].event};
         // A snapshot handed to prepare is used as it is: no answer from the journal is needed
         // here, unlike with nullopt.
         f.reports().prepare(snapshot, stranger, f.metadata);
         f.settle();
         EXPECT_FALSE(f.reports().preview.get());
         EXPECT_FALSE(f.reports().preparing.get());
         EXPECT_EQ(f.reports().notice.get(), Notice::unavailable);
         f.reports().prepare(snapshot, snapshot.rows[1], f.metadata);
         f.settle();
         ASSERT_TRUE(f.reports().preview.get());
         // Three rows are in the snapshot, but the report is narrowed to the one entry asked for.
         EXPECT_EQ(f.reports().preview.get()->report().eventCount, 1u);
         // The successful preparation also cleared the notice left by the failed one.
         EXPECT_EQ(f.reports().notice.get(), std::nullopt);
       }},
      {"a failed snapshot or a report the renderer refuses is unavailable, never partial",
       [](ActivityFixture& f) {
         f.reports().prepare(std::nullopt, std::nullopt, f.metadata);
         f.journal->answerSnapshot(DiagnosticJournalFailure::busy);
         f.settle();
         EXPECT_EQ(f.reports().notice.get(), Notice::unavailable);
         // An entry far in the future of the report's clock.
         const auto snapshot = f.journal->accept({{activityNow + 3600, activityEntries(1)[0].event}});
         // The entry is 3600 seconds ahead. The report is refused as a whole; the entry is not
         // quietly left out.
         f.reports().prepare(snapshot, std::nullopt, f.metadata);
         f.settle();
         EXPECT_FALSE(f.reports().presentedPreview.get());
         EXPECT_EQ(f.reports().notice.get(), Notice::unavailable);
       }},
      {"a clear while the sheet shows closes it at the next revalidation",
       [](ActivityFixture& f) {
         f.show(activityEntries(2));
         ASSERT_TRUE(f.openPreview());
         // A new epoch makes everything taken from the earlier one invalid, but the model notices
         // only when it next checks.
         f.journal->newEpoch();
         f.model->revalidate();
         // With no save running both fields are emptied at once; the next case shows the
         // difference a save makes.
         EXPECT_FALSE(f.reports().preview.get());
         EXPECT_FALSE(f.reports().presentedPreview.get());
       }},
      {"the preview dying while saving keeps the sheet, fails the write, ends without notice",
       [](ActivityFixture& f) {
         const auto preview = f.openPreview();
         auto document = f.reports().beginSave(preview->id());
         ASSERT_TRUE(document);
         EXPECT_TRUE(document->canWrite());
         EXPECT_TRUE(f.reports().saving.get());
         // A second save is refused while the first is open, even for the same preview.
         EXPECT_FALSE(f.reports().beginSave(preview->id())); // one save at a time
         f.journal->newEpoch(); // the journal failed and moved on
         f.reports().revalidatePreview();
         EXPECT_FALSE(f.reports().preview.get());
         // The sheet must stay until the save ends, while the valid preview is already gone.
         EXPECT_EQ(f.reports().presentedPreview.get(), preview);
         EXPECT_FALSE(document->canWrite());
         TempFolder folder;
         // The document checks its preview again when it writes, not only when the save began,
         // because the journal can move on while the user chooses a place.
         try {
           document->write(folder.path() / "Tamberlyn Activity.txt");
           ADD_FAILURE() << "a dead preview was written";
         } catch (const ActivityExportError& error) {
           EXPECT_EQ(error.failure(), ActivityExportFailure::invalidated);
         }
         // The check comes before the folder is touched: neither the report nor a temporary file
         // is there.
         EXPECT_TRUE(folder.entries().empty());
         // A failed save normally leaves saveFailed. Here the preview died first, so the save ends
         // silently and the sheet closes.
         f.reports().finishSave(document->operation->id(), false);
         EXPECT_FALSE(f.reports().saving.get());
         EXPECT_FALSE(f.reports().presentedPreview.get());
         EXPECT_EQ(f.reports().notice.get(), std::nullopt);
       }},
      {"a finished save tells saved or saveFailed; a cancelled one tells nothing",
       [](ActivityFixture& f) {
         const auto preview = f.openPreview();
         auto first = f.reports().beginSave(preview->id());
         ASSERT_TRUE(first);
         // An id that belongs to no running save is ignored, so a late answer from an earlier
         // dialog can't end the current one.
         f.reports().finishSave(Uuid::random(), true); // not this save
         EXPECT_TRUE(f.reports().saving.get());
         f.reports().finishSave(first->operation->id(), true);
         EXPECT_EQ(f.reports().notice.get(), Notice::saved);
         // A document serves one save only; the next save needs a new one from beginSave.
         EXPECT_FALSE(first->canWrite()); // the operation ended
         auto second = f.reports().beginSave(preview->id());
         ASSERT_TRUE(second);
         // The earlier "saved" is cleared as soon as a new save begins, so an old outcome is not
         // taken for the new one.
         EXPECT_EQ(f.reports().notice.get(), std::nullopt);
         f.reports().finishSave(second->operation->id(), false);
         EXPECT_EQ(f.reports().notice.get(), Notice::saveFailed);
         auto third = f.reports().beginSave(preview->id());
         f.reports().cancelSave(third->operation->id());
         // Beginning the third save cleared saveFailed, and cancelling it adds nothing.
         EXPECT_EQ(f.reports().notice.get(), std::nullopt);
         // Success, failure and cancelling all leave a valid preview open for another try.
         EXPECT_EQ(f.reports().presentedPreview.get(), preview);
       }},
      {"a copy with an old preview id returns false and leaves the notice",
       [](ActivityFixture& f) {
         const auto old = f.openPreview();
         // Opening a second preview replaces the first, whose id is now out of date.
         const auto current = f.openPreview();
         ASSERT_NE(old, current);
         EXPECT_TRUE(f.reports().copy(current->id()));
         // Turned away before the sink is called: the sink still holds one copy and the notice is
         // not copyFailed.
         EXPECT_FALSE(f.reports().copy(old->id()));
         EXPECT_EQ(f.reports().notice.get(), Notice::copied);
         EXPECT_EQ(f.copied.size(), 1u);
         EXPECT_EQ(f.copied[0], current->report().data);
         // Now the id is right but the sink refuses, which does change the notice. The sheet stays
         // open so that the user can try again.
         f.sinkAccepts = false;
         EXPECT_FALSE(f.reports().copy(current->id()));
         EXPECT_EQ(f.reports().notice.get(), Notice::copyFailed);
         EXPECT_EQ(f.reports().presentedPreview.get(), current);
       }},
      {"a copy of a preview the journal dropped invalidates and closes",
       [](ActivityFixture& f) {
         const auto preview = f.openPreview();
         f.journal->newEpoch();
         // Copy checks the preview against the journal by itself; no revalidation was asked for in
         // between.
         EXPECT_FALSE(f.reports().copy(preview->id()));
         EXPECT_TRUE(f.copied.empty());
         EXPECT_FALSE(f.reports().presentedPreview.get());
       }},
      {"a save that cannot start: the preview was invalidated before the dialog opened",
       [](ActivityFixture& f) {
         const auto preview = f.openPreview();
         auto document = f.reports().beginSave(preview->id());
         f.reports().invalidate();
         EXPECT_FALSE(document->canWrite());
         EXPECT_EQ(f.reports().presentedPreview.get(), preview); // until the save ends
         // With the preview already invalid, ending the save is what closes the sheet, and
         // cancelling does that as well as finishing.
         f.reports().cancelSave(document->operation->id());
         EXPECT_FALSE(f.reports().presentedPreview.get());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so no notice, queued work or epoch carries over.
    ActivityFixture fixture;
    c.play(fixture);
  }
}

TEST(ActivityReportModel, NoticeTexts) {
  EXPECT_EQ(ActivityReportModel::noticeText(Notice::copied), "Copied on this device");
  EXPECT_EQ(ActivityReportModel::noticeText(Notice::saved), "Report saved");
  EXPECT_EQ(ActivityReportModel::noticeText(Notice::copyFailed), "Couldn't copy. Try again.");
  EXPECT_EQ(ActivityReportModel::noticeText(Notice::saveFailed),
            "Couldn't save. Choose a location and try again.");
  EXPECT_EQ(ActivityReportModel::noticeText(Notice::unavailable),
            "Couldn't prepare the report. Refresh Activity and try again.");
  EXPECT_EQ(ActivityReportDocument::preferredFileName, "Tamberlyn Activity.txt");
}

// Gives the mode of the name itself: lstat doesn't follow a link, so a link left in place shows up
// as one and fails the regular file check.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

// Saves to a free name, over an existing file and over a link, and expects the same result each
// time: a regular file with mode 0600 that holds the whole report.
TEST(ActivityReportSave, PrivateWholeAndNeverThroughALink) {
  TempFolder folder;
  const struct {
    const char* name;
    // What lies at the chosen name before the save.
    std::function<void(const fs::path& chosen, const fs::path& other)> arrange;
  } cases[] = {
      {"a new file", [](const fs::path&, const fs::path&) {}},
      {"a readable file it replaces",
       [](const fs::path& chosen, const fs::path&) {
         TempFolder::writeFile(chosen, asBytes("old"));
         // Readable by others on purpose: the saved file must end up as 0600 and not take over the
         // mode of the one it replaces.
         fs::permissions(chosen, fs::perms(0644));
       }},
      {"a link to another file",
       [](const fs::path& chosen, const fs::path& other) {
         TempFolder::writeFile(other, asBytes("someone else's"));
         fs::permissions(other, fs::perms(0644));
         // Writing through this link would change the other file, so the save has to replace the
         // link itself.
         fs::create_symlink(other, chosen);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActivityFixture f;
    const auto preview = f.openPreview();
    ASSERT_TRUE(preview);
    auto document = f.reports().beginSave(preview->id());
    ASSERT_TRUE(document);
    // Each case gets a folder of its own, named after it, so the listing at the end sees only what
    // this save left.
    const auto place = folder.path() / c.name;
    fs::create_directory(place);
    const auto chosen = place / ActivityReportDocument::preferredFileName;
    const auto other = place / "target.txt";
    c.arrange(chosen, other);
    document->write(chosen);
    f.reports().finishSave(document->operation->id(), true);
    EXPECT_EQ(f.reports().notice.get(), Notice::saved);
    EXPECT_TRUE(S_ISREG(modeOf(chosen)));
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky, so none of those may be set either.
    EXPECT_EQ(modeOf(chosen) & 07777, 0600u);
    EXPECT_EQ(TempFolder::readFile(chosen), preview->report().data);
    // Only the link case creates this file; both its bytes and its 0644 mode must be as they were.
    if (fs::exists(other)) {
      EXPECT_EQ(TempFolder::readFile(other), Bytes(asBytes("someone else's").begin(),
                                                    asBytes("someone else's").end()));
      EXPECT_EQ(modeOf(other) & 07777, 0644u);
    }
    // Nothing but the document (and the link's old target) is left.
    for (const auto& name : TempFolder::entries(place))
      EXPECT_TRUE(name == "Tamberlyn Activity.txt" || name == "target.txt") << name;
  }
  try {
    ActivityReportDocument::open(folder.path() / "any.txt");
  } catch (const ActivityExportError& error) {
    EXPECT_EQ(error.failure(), ActivityExportFailure::unavailable);
  }
}

// Uses the real sink on a simulated pasteboard, where the fixture's own sink only collects the
// bytes.
TEST(ActivityReportSave, CopyIsMarkedLocalOnly) {
  auto pasteboard = std::make_shared<SimPasteboard>();
  ActivityFixture f;
  const auto preview = f.openPreview();
  const auto sink = activityCopySink(pasteboard);
  ASSERT_TRUE(sink(preview->report().data));
  // The text is optional and is dereferenced below, so the test has to stop here if it is missing.
  ASSERT_TRUE(pasteboard->contents().text);
  EXPECT_TRUE(pasteboard->contents().localOnly);
  EXPECT_TRUE(DiagnosticReport::isReport(*pasteboard->contents().text));
  // Without a pasteboard there is still a sink to call, and it answers false, which the model
  // turns into copyFailed.
  EXPECT_FALSE(activityCopySink(nullptr)(preview->report().data));
}

} // namespace
} // namespace tamberlyn
