/*
 * Maps the updater's state to the row a view draws, and connects that row to a live updater. One
 * pure function builds the row both for the current state and for each change, so the two can't
 * differ. The actions only pass requests on; their results come back through the observed state.
 */
#include "host/updater/update_status_row.h"

namespace tamberlyn {

std::string updateVersionText(std::string_view version, std::string_view build) {
  return "Version " + std::string(version) + " (" + std::string(build) + ")";
}

UpdateStatusRow updateStatusRow(const UpdaterState& state, std::string_view version,
                                std::string_view build, bool updaterEnabled) {
  using Kind = UpdaterState::Kind;
  UpdateStatusRow row;
  switch (state.kind) {
  // Both states look the same: the installed version, with the link only if checks are possible.
  case Kind::idle:
  case Kind::upToDate:
    row.text = updateVersionText(version, build);
    row.showsCheckLink = updaterEnabled;
    break;
  case Kind::checking:
    row.text = checkingForUpdatesText;
    break;
  case Kind::downloading:
    row.text = "Downloading " + state.text + "…";
    row.tone = UpdateStatusRow::Tone::secondary;
    break;
  case Kind::ready:
    row.content = UpdateStatusRow::Content::restartButton;
    row.text = std::string(restartToUpdatePrefix) + state.text;
    break;
  case Kind::installing:
    row.text = updatingText;
    row.tone = UpdateStatusRow::Tone::secondary;
    break;
  case Kind::failed:
    // No link: the next scheduled check tries again.
    row.text = updateVersionText(version, build);
    // The caption keeps showing the installed version; the failure's text appears only as help.
    row.help = state.text;
    break;
  }
  return row;
}

UpdaterModel::UpdaterModel(std::shared_ptr<SelfUpdater> updater, std::shared_ptr<Executor> main)
    : updater_(std::move(updater)), main_(std::move(main)) {}

UpdateStatusRow UpdaterModel::row() const {
  return updateStatusRow(updater_->state.get(), updater_->currentVersion(),
                         updater_->currentBuildText(), updater_->isEnabled());
}

Subscription UpdaterModel::observe(std::function<void(const UpdateStatusRow&)> changed) {
  // The updater's own state holds this callback, so a strong pointer here could keep the updater
  // alive through itself.
  return updater_->state.observe([weak = std::weak_ptr<SelfUpdater>(updater_),
                                  changed = std::move(changed)](const UpdaterState& state) {
    if (auto updater = weak.lock())
      changed(updateStatusRow(state, updater->currentVersion(), updater->currentBuildText(),
                              updater->isEnabled()));
  });
}

void UpdaterModel::checkForUpdates() {
  // A check still queued when the updater is gone does nothing.
  main_->post([weak = std::weak_ptr<SelfUpdater>(updater_)] {
    if (auto updater = weak.lock())
      updater->check();
  });
}

void UpdaterModel::restartToUpdate() {
  // Runs at once instead of being posted, so call it on the main queue.
  updater_->install();
}

} // namespace tamberlyn
