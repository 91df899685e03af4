#pragma once
// The Activity models over a scripted journal, with their main and worker queues held by the test.
#include "host/activity/diagnostic_activity_model.h"
#include "tests/host/activity/support/scripted_journal.h"

#include <memory>
#include <vector>

namespace tamberlyn::testing {

struct ActivityFixture {
  ActivityFixture();
  // Runs what waits on the main and worker queues until both are empty.
  void settle();
  // Loads `rows` as the shown snapshot and returns it.
  DiagnosticSnapshot show(DiagnosticEntries rows);
  // A preview of the whole shown snapshot, open in the report sheet.
  std::shared_ptr<ActivityReportPreview> openPreview();

  DiagnosticReport::Metadata metadata{DiagnosticReport::Metadata::Application::host,
                                      DiagnosticReport::Metadata::Platform::linuxOS,
                                      std::string("1.2.0"), std::string("42"), {6, 1, 0}};
  std::shared_ptr<HeldQueue> main = std::make_shared<HeldQueue>();
  std::shared_ptr<HeldQueue> worker = std::make_shared<HeldQueue>();
  std::shared_ptr<ScriptedJournal> journal = std::make_shared<ScriptedJournal>();
  std::vector<Bytes> copied;
  bool sinkAccepts = true;
  std::shared_ptr<DiagnosticActivityModel> model;
  ActivityReportModel& reports() { return model->reports(); }
};

} // namespace tamberlyn::testing
