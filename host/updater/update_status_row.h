#pragma once
// The one-line status of the updater that the About page shows, decided here and only laid out by
// the view: the app's version and build, what the updater is doing, the button that installs a
// verified update and the link that starts a check by hand.
#include "host/updater/self_updater.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

inline constexpr std::string_view checkForUpdatesTitle = "Check for updates";
inline constexpr std::string_view checkingForUpdatesText = "Checking for updates…";
inline constexpr std::string_view updatingText = "Updating…";
inline constexpr std::string_view restartToUpdatePrefix = "Restart to update to ";

struct UpdateStatusRow {
  enum class Content { text, restartButton };
  // The caption's colour: the palette's tertiary or secondary ink.
  enum class Tone { tertiary, secondary };
  Content content = Content::text;
  // The caption, or the button's title.
  std::string text;
  Tone tone = Tone::tertiary;
  // Shown when the pointer rests on the caption: a failed check's reason.
  std::optional<std::string> help;
  // Whether the "Check for updates" link follows the caption.
  bool showsCheckLink = false;
  friend bool operator==(const UpdateStatusRow&, const UpdateStatusRow&) = default;
};

// "Version " + version + " (" + build + ")".
std::string updateVersionText(std::string_view version, std::string_view build);

UpdateStatusRow updateStatusRow(const UpdaterState& state, std::string_view version,
                                std::string_view build, bool updaterEnabled);

// The row over a live updater: what to show now, each change, and the two actions.
class UpdaterModel {
public:
  UpdaterModel(std::shared_ptr<SelfUpdater> updater, std::shared_ptr<Executor> main);

  UpdateStatusRow row() const;
  // Calls `changed` with the new row whenever the updater's state changes.
  [[nodiscard]] Subscription observe(std::function<void(const UpdateStatusRow&)> changed);
  // "Check for updates": runs a check on the main queue without waiting for it.
  void checkForUpdates();
  // "Restart to update to …".
  void restartToUpdate();

private:
  std::shared_ptr<SelfUpdater> updater_;
  std::shared_ptr<Executor> main_;
};

} // namespace tamberlyn
