#pragma once
// The login-window agent's own diagnostics on Linux: a watchdog per watched queue that ends the
// agent with status 75 when the queue stays stuck (the system's service manager then starts it
// again), a log of the first input events, and the stage text the watchdog reports. The watchdogs
// run on a queue of their own, never one they watch, and wait only on its timers.
//
// There is no process sampling tool here, so the one-time "sample" is a small report written
// into the stuck-log folder: the stage, the queue, the time and the state of every thread of the
// process as /proc shows it, taken a few times over the sampling window.
#include "host/core/services/login_window.h"
#include "kit/runtime/clock.h"
#include "kit/runtime/executor.h"
#include "platform/privacy_permissions.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

class LoginWindowAccess final : public LoginAccessService {
public:
  // The system's texts.
  static constexpr std::string_view stuckMessage = "{} stuck for 2 s; last: {}";
  static constexpr std::string_view stillStuckMessage =
      "{} still stuck; restarting the login-window agent";
  static constexpr std::string_view freeAgainMessage = "{} free again after {} s";
  static constexpr std::string_view samplingMessage = "sampling this process to {}";
  static constexpr std::string_view sampleFailedMessage = "couldn't sample: {}";
  static constexpr std::string_view firstInputMessage =
      "login window: first input; post events allowed {}, accessibility {}";
  static constexpr std::string_view inputMessage = "login window: input {}";
  // The stage before anything was reported.
  static constexpr std::string_view initialStage = "starting";
  // The agent's only self-inflicted failure status.
  static constexpr int stuckExitStatus = 75;
  static constexpr std::size_t loggedInputLimit = 40;
  // "/Library/Logs/Tamberlyn".
  static constexpr std::string_view stuckLogFolderName = "Tamberlyn";
  static std::filesystem::path defaultStuckLogFolder();

  struct Options {
    // The role flag; outside the login-window role watching and the input log do nothing.
    bool loginWindowAgent = false;
    Duration probeInterval = std::chrono::seconds(2);
    // How often a queue found stuck is asked again once the sample is taken.
    Duration recheckInterval = std::chrono::seconds(1);
    // How long the one-time sample watches the process, as a sampling tool would.
    Duration sampleDuration = std::chrono::seconds(3);
    std::filesystem::path stuckLogFolder = defaultStuckLogFolder();
    // Where every watchdog runs and whose clock dates the sample; any queue but one they watch.
    // Absent: a thread of the service's own.
    std::shared_ptr<Executor> watchdogQueue;
    // The two probes of the first input line; absent: neither is allowed.
    std::shared_ptr<PrivacyPermissions> permissions;
    // Where the login screen keeps the last user's name; absent: there is none to read.
    std::function<std::optional<std::string>()> readLastUserName;
    // The installed copy's version text; absent: nothing is installed.
    std::function<std::optional<std::string>()> readInstalledVersion;
  };

  explicit LoginWindowAccess(Options options);
  // Stops every watchdog; on the service's own thread it waits for the thread, so a watchdog
  // never outlives its service.
  ~LoginWindowAccess() override;
  LoginWindowAccess(const LoginWindowAccess&) = delete;
  LoginWindowAccess& operator=(const LoginWindowAccess&) = delete;

  // Ends every watch (waiting for the service's own thread, if it has one); later
  // `startWatchdog` calls do nothing. The agent calls it once its main loop has ended, so an idle
  // loop is never taken for a stuck one.
  void stopWatchdogs();

  // Absent: no installation of login-window access exists on this system yet.
  std::optional<std::string> installedVersion() const override;
  void startWatchdog(std::weak_ptr<Executor> queue, std::string name) override;
  void logLoginWindowInput(const InputEvent& event) override;
  std::optional<std::string> lastUserName() const override;

  // Replaces the process-wide stage text the watchdogs report.
  static void setWatchdogStage(std::string stage);
  // The stage text as the watchdogs log it ("starting" before any was set).
  static std::string watchdogStage();

  // The short description logged for an event; never a position, key code or text.
  static std::string describe(const InputEvent& event);
  // "login-window-stuck-2026-01-31T08-05-09Z.txt" for that moment.
  static std::string stuckLogFileName(WallTime time);

  // Watch loops still running, and probe cycles that found their queue answering.
  std::size_t runningWatchdogs() const;
  std::uint64_t answeredProbes() const;

private:
  struct Shared;
  struct Watch;
  std::shared_ptr<Shared> shared_;
  // The watchdogs' queue, held here so that stopping can end the service's own thread.
  std::shared_ptr<Executor> queue_;
  std::atomic<std::size_t> loggedInputs_{0};
};

} // namespace tamberlyn
