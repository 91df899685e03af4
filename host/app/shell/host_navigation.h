#pragma once
// Where the main window stands: the page, the settings section, the sections left for "Back",
// whether the dashboard shows the pairing panel on request, and the guided tour with where the
// window was when it began. Every view of the main window and the panel reads this one model;
// changes go through the operations below. Main thread only.
#include "host/app/shell/settings_section.h"
#include "kit/runtime/observable.h"

#include <optional>
#include <string_view>
#include <vector>

namespace tamberlyn {

class HostFacade;

struct HostTourStep {
  std::string_view id;
  std::string_view title;
  std::string_view detail;
  std::string_view symbol;
};

// The host's tour, in order.
const std::vector<HostTourStep>& hostTourSteps();
// The settings section a step needs; a step not listed shows on the dashboard.
std::optional<SettingsSection> hostTourSection(std::string_view stepId);

struct TourProgress {
  std::optional<int> current;
  int stepCount = 0;
  bool operator==(const TourProgress&) const = default;
};

class HostNavigation {
public:
  enum class Page { dashboard, settings };

  HostNavigation();
  // The process's one instance, made on first use.
  static HostNavigation& shared();

  Observable<Page> page{Page::dashboard};
  Observable<SettingsSection> section{SettingsSection::general};
  Observable<bool> pairing{false};
  Observable<TourProgress> tour;
  Observable<std::vector<SettingsSection>> history;

  // Ends any tour, then shows the settings; with a section, selects it (no history entry).
  void openSettings(std::optional<SettingsSection> section = std::nullopt);
  // Starts or moves the tour to `index`, clamped to the steps.
  void showTourStep(int index);
  // Brings the page and section in line with the tour; without a step, restores the origin.
  void syncTour();
  // Selects a section from the sidebar, leaving the current one in the history.
  void show(SettingsSection next);
  // "Pair a Device": starts an invitation and shows the dashboard's pairing panel.
  void beginPairing(HostFacade& host);
  // Sets the tour's current step alone (the overlay's Next, Back, Skip, Done and Close).
  void setTourStep(std::optional<int> step);
  // "Back": the last section left, selected without a new history entry.
  void back();

private:
  struct TourOrigin {
    Page page;
    SettingsSection section;
    std::vector<SettingsSection> history;
  };
  std::optional<TourOrigin> tourOrigin_;
};

} // namespace tamberlyn
