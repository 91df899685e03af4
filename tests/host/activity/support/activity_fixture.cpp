/*
 * Builds the model on two held queues and a fixed clock, and plays its common openings. Both
 * helpers make the model ask before they answer, since the journal throws when no call waits.
 */
#include "tests/host/activity/support/activity_fixture.h"

#include <gtest/gtest.h>

namespace tamberlyn::testing {

ActivityFixture::ActivityFixture() {
  ActivityReportModel::Queues queues;
  queues.main = main;
  queues.worker = worker;
  queues.clock = [] { return activityNow; };
  model = DiagnosticActivityModel::create(
      journal,
      [this](ByteView bytes) {
        if (sinkAccepts)
          copied.emplace_back(bytes.begin(), bytes.end());
        return sinkAccepts;
      },
      std::move(queues));
}

void ActivityFixture::settle() {
  // Work on one queue may post to the other, so rounds go on until neither releases anything. The
  // limit turns endless reposting into a test failure.
  for (int round = 0; round < 1000; ++round)
    if (main->release() + worker->release() == 0)
      return;
  ADD_FAILURE() << "the queues never became idle";
}

DiagnosticSnapshot ActivityFixture::show(DiagnosticEntries rows) {
  auto snapshot = journal->accept(std::move(rows));
  model->load();
  journal->answerSnapshot(snapshot);
  settle();
  return snapshot;
}

std::shared_ptr<ActivityReportPreview> ActivityFixture::openPreview() {
  // This asks for the snapshot answered below.
  reports().prepare(std::nullopt, std::nullopt, metadata);
  auto snapshot = journal->accept(activityEntries(3));
  journal->answerSnapshot(snapshot);
  settle();
  return reports().presentedPreview.get();
}

} // namespace tamberlyn::testing
