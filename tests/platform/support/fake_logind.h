#pragma once
// A private message bus (dbus-daemon on a socket in a temporary folder, session-type, no service
// activation, stopped by its process id) and, on it, a small stand-in for logind's manager,
// session and user objects, for the desktop's screen saver and, when asked, for its tray's
// StatusNotifier watcher, served from a thread of its own. It records what callers asked and lets
// a test change the session, announce sleep or click a tray item.
#include "tests/platform/support/x_server.h"
#include "tests/support/temp_folder.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>

namespace tamberlyn::test {

class PrivateBus {
public:
  // Nothing, with `problem` set, when dbus-daemon is missing or does not come up.
  static std::unique_ptr<PrivateBus> start(std::string& problem);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // An address in the same folder where no bus listens.
  std::string missingAddress() const;

private:
  PrivateBus() = default;
  testing::TempFolder folder_;
  pid_t pid_ = -1;
  std::string address_;
};

class FakeLogind {
public:
  static constexpr char sessionPath[] = "/org/freedesktop/login1/session/_31";
  static constexpr char userPath[] = "/org/freedesktop/login1/user/_0";

  struct Options {
    // Whether the screen saver service is on the bus too.
    bool screenSaver = true;
    // Whether GetSessionByPID finds a session (else only the user's display session does).
    bool sessionForProcess = true;
    bool activeAtStart = true;
  };

  struct Inhibitor {
    std::string what, who, why, mode;
    int readEnd = -1; // reads end of file once every copy of the handed-out descriptor is closed
  };
  struct ScreenSaverCall {
    std::string member; // "Inhibit" or "UnInhibit"
    std::string sender;
    std::string application, reason; // Inhibit
    std::uint32_t cookie = 0;        // the cookie handed out or given back
  };

  // A D-Bus error the manager answers Reboot with.
  struct Refusal {
    std::string name, message;
  };

  static std::unique_ptr<FakeLogind> start(const std::string& address, Options options,
                                           std::string& problem);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  std::vector<Inhibitor> inhibitors() const;
  // Whether every copy of inhibitor `index`'s descriptor has been closed.
  bool released(std::size_t index) const;
  std::vector<ScreenSaverCall> screenSaverCalls() const;
  std::vector<std::uint32_t> askedPIDs() const;
  // How often the session's "Active" property was read.
  int activeReads() const;
  // The "interactive" argument of every Reboot call, in order.
  std::vector<bool> rebootCalls() const;
  // From now on Reboot is refused with `refusal`, or (nothing) accepted.
  void refuseReboot(std::optional<Refusal> refusal);
  // What CanReboot answers from now on ("yes" at first).
  void answerCanReboot(std::string answer);

  // Changes the session's "Active" property and announces it, with the new value or (when
  // `withValue` is false) only naming the property as changed.
  void setActive(bool active, bool withValue = true);
  // Emits PropertiesChanged with the current value without changing it.
  void repeatActive();
  // Makes a session of `sessionClass` ("greeter", "user", ...; empty: none) the active one on
  // seat0 and announces that the seat's "ActiveSession" changed.
  void showOnSeat(std::string sessionClass);
  // The "Type" ("x11", "wayland", ...) and "Display" of the session shown on seat0 from now on
  // ("x11" and "" at first).
  void setSeatDisplay(std::string type, std::string display);
  // How often seat0's "ActiveSession" was read.
  int seatReads() const;
  void prepareForSleep(bool sleeping);

  // --- the session's start and the desktop's tray ---
  // The session's "Timestamp" (its start) from now on; none at first, when reading it fails.
  void setSessionStart(std::chrono::system_clock::time_point start);
  // Takes the StatusNotifier watcher's name, as a desktop's tray does when it comes up; it takes
  // items and says a host (the panel that shows them) is there.
  void startTrayWatcher();
  // The item services registered with the watcher, in order.
  std::vector<std::string> trayItems() const;
  void forgetTrayItems();
  // Clicks item `service` as the tray does (its "Activate"); whether the item answered.
  bool activateTrayItem(const std::string& service);

private:
  int handleTrayWatcher(sd_bus_message* message, const char* member, const char* sender);
  int trayWatcherProperty(sd_bus_message* message, const char* property);
  explicit FakeLogind(Options options) : options_(options) {}
  void run();
  void post(std::function<void()> work);
  void emitActive(bool withValue);
  static int onMessage(sd_bus_message* message, void* userdata, sd_bus_error* error);
  int handle(sd_bus_message* message, sd_bus_error* error);

  Options options_;
  sd_bus* bus_ = nullptr;
  int wakeFd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  bool active_ = true; // fake thread only
  std::vector<Inhibitor> inhibitors_;
  std::vector<ScreenSaverCall> screenSaverCalls_;
  std::vector<std::uint32_t> askedPIDs_;
  int activeReads_ = 0;
  std::string seatClass_;            // fake thread only
  // Every session shown on the seat, by id, with its class: like logind's, a session stays
  // readable once another has the seat.
  std::map<std::string, std::string> shownSessions_; // fake thread only
  std::string seatType_ = "x11";     // fake thread only
  std::string seatDisplay_;          // fake thread only
  int seatReads_ = 0;
  std::vector<bool> rebootCalls_;
  std::optional<Refusal> rebootRefusal_;
  std::string canReboot_ = "yes";
  std::uint32_t nextCookie_ = 7000;
  std::optional<std::uint64_t> sessionStartMicros_; // fake thread only
  bool trayWatcher_ = false;                        // fake thread only
  std::vector<std::string> trayItems_;
};

// A fixture with a private bus of its own for every test. Without dbus-daemon its tests skip,
// except under CI, where they fail.
class PrivateBusTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string problem;
    bus_ = PrivateBus::start(problem);
    if (!bus_) {
      if (runningInCI())
        FAIL() << problem;
      GTEST_SKIP() << problem;
    }
  }
  // Derived fixtures and tests return when this holds.
  bool busMissing() const { return IsSkipped() || HasFatalFailure(); }

  // Puts the stand-in services on the bus; nothing (with the test failed) when they cannot start.
  FakeLogind* startLogind(FakeLogind::Options options = {}) {
    std::string problem;
    logind_ = FakeLogind::start(bus_->address(), options, problem);
    if (!logind_)
      ADD_FAILURE() << problem;
    return logind_.get();
  }

  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeLogind> logind_;
};

} // namespace tamberlyn::test
