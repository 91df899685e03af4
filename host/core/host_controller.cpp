#include "host/core/host_controller.h"

#include "host/components/component_records.h"
#include "host/core/roles.h"
#include "host/core/user_actions.h"
#include "host/input/deferred_input_injector.h"
#include "kit/crypto/crypto_error.h"
#include "kit/protocol/file_receiving.h"
#include "kit/protocol/protocol_records.h"
#include "kit/runtime/log.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <mutex>
#include <utility>

namespace tamberlyn {

namespace {

// The error a display choice ends with when its session may no longer capture.
constexpr std::string_view displayChoiceCancelled = "cancelled";

std::string percent(double fraction) {
  const double clamped = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  return std::to_string(static_cast<int>(clamped * 100.0));
}

template <typename T> void withSession(const std::shared_ptr<HostSession>& session, T&& work) {
  if (session)
    work(*session);
}

} // namespace

std::shared_ptr<HostController> HostController::create(Setup setup) {
  std::shared_ptr<HostController> controller(new HostController(std::move(setup)));
  controller->start();
  return controller;
}

std::shared_ptr<HostController> HostController::shared(const std::function<Setup()>& makeSetup) {
  static std::once_flag once;
  static std::shared_ptr<HostController> instance;
  if (makeSetup)
    std::call_once(once, [&] { instance = create(makeSetup()); });
  return instance;
}

HostController::HostController(Setup setup)
    : loginWindowAgent_(setup.loginWindowAgent), main_(std::move(setup.mainQueue)),
      network_(std::move(setup.networkQueue)), makeInputQueue_(std::move(setup.makeInputQueue)),
      identity_(std::move(setup.identity)), services_(std::move(setup.services)),
      settings_(std::move(setup.settings)), desktop_(std::move(setup.desktop)),
      downloadsFolder_(std::move(setup.downloadsFolder)),
      makeSoundListener_(std::move(setup.makeSoundListener)),
      permissions_(std::move(setup.permissions)), loginItem_(std::move(setup.loginItem)),
      openPrivacySettings_(std::move(setup.openPrivacySettings)),
      openLoginItemsSettings_(std::move(setup.openLoginItemsSettings)),
      background_(std::move(setup.backgroundQueue)), actions_(std::move(setup.actionQueue)),
      permissionRecorder_(loginWindowAgent_ ? nullptr : services_.journal.get()) {
  uninstallParts_ = std::move(setup.uninstall);
  readSettings();
  const std::uint16_t port = setup.port.value_or(
      loginWindowAgent_ ? TamberlynProtocol::loginWindowPort : TamberlynProtocol::defaultPort);
  advertiser_ = setup.advertiser;
  listener_ = HostListener::create(network_, identity_, port, std::move(setup.listenerBackend),
                                   std::move(setup.advertiser));
  trustMode_ = setup.stores.mode;
  if (loginWindowAgent_) // the agent reads its list from the access file, never from a store
    setup.stores = {};
  // The windows' requests ask the store where their other requests to services run.
  paired_ = PairedDevices::create(main_, identity_, std::move(setup.stores), pairedHooks(),
                                  actions_ ? actions_ : background_);
}

HostController::~HostController() = default;

PairedDevices::Hooks HostController::pairedHooks() {
  PairedDevices::Hooks hooks;
  // The controller owns the paired devices, so the hooks never outlive it.
  hooks.listenerKeys = [this](std::vector<PreSharedKey> keys) { listener_->update(keys); };
  hooks.stopListening = [this] {
    network_->post([listener = std::weak_ptr<HostListener>(listener_)] {
      if (auto alive = listener.lock())
        alive->stop();
    });
  };
  hooks.pauseSessions = [this] {
    for (auto& [id, session] : sessions_)
      session->end(SessionError::Code::busy, std::string(PairedDevices::pausedMessage));
  };
  hooks.recheckSessions = [this](const HostSessionAccess::Secrets& secrets,
                                 const std::optional<Uuid>& except) {
    for (auto& [id, session] : sessions_) {
      if (except && session->id() == *except)
        continue;
      if (!session->access()->trustedDevicesChanged(secrets))
        session->end(SessionError::Code::notPaired, std::string(PairedDevices::removedMessage));
    }
  };
  hooks.cutSessions = [this] {
    for (auto& [id, session] : sessions_) {
      session->access()->revoke();
      session->cancelConnection();
    }
  };
  hooks.syncLoginWindowAccess = [this] { syncLoginWindowAccess(false); };
  hooks.record = [this](PairingJournalEvent event) {
    using P = DiagnosticEvent::PairingState;
    switch (event) {
    case PairingJournalEvent::opened:
      record(DiagnosticEvent::pairing(P::opened));
      break;
    case PairingJournalEvent::expired:
      record(DiagnosticEvent::pairing(P::expired));
      break;
    case PairingJournalEvent::revoked:
      record(DiagnosticEvent::pairing(P::revoked));
      break;
    case PairingJournalEvent::refused:
      record(DiagnosticEvent::pairing(P::refused));
      break;
    case PairingJournalEvent::saved:
      record(DiagnosticEvent::pairing(P::saved));
      break;
    case PairingJournalEvent::saveFailed:
      record(DiagnosticEvent::failure(DiagnosticEvent::Component::trustStore,
                                      DiagnosticEvent::Stage::saving,
                                      DiagnosticEvent::Failure::unexpected));
      break;
    }
  };
  return hooks;
}

void HostController::readSettings() {
  if (!settings_)
    return;
  // Anything but exactly "separate" reads as the main display; non-Boolean values as defaults.
  displayMode.set(settings_->string(displayModeKey) == std::optional<std::string>("separate")
                      ? SessionDisplayMode::separate
                      : SessionDisplayMode::main);
  shareClipboard.set(settings_->boolean(shareClipboardKey).value_or(true));
  monitor.set(settings_->string(monitorKey).value_or(""));
  keepMacAwake.set(settings_->boolean(keepMacAwakeKey).value_or(true));
  allowRestart.set(settings_->boolean(allowRestartKey).value_or(false));
  if (!loginWindowAgent_)
    askedOnEarlierLaunch_ = settings_->boolean(askedForPermissionsKey).value_or(false);
}

void HostController::setDisplayMode(SessionDisplayMode mode) {
  displayMode.set(mode);
  if (settings_)
    settings_->setString(displayModeKey,
                         mode == SessionDisplayMode::separate ? "separate" : "main");
}

void HostController::setShareClipboard(bool share) {
  shareClipboard.set(share);
  if (settings_)
    settings_->setBoolean(shareClipboardKey, share);
}

void HostController::setMonitor(std::string monitorID) {
  if (settings_)
    settings_->setString(monitorKey, monitorID);
  monitor.set(std::move(monitorID));
}

void HostController::setKeepMacAwake(bool keep) {
  keepMacAwake.set(keep);
  if (settings_)
    settings_->setBoolean(keepMacAwakeKey, keep);
  updateKeepAwakeAssertion();
}

void HostController::setAllowRestart(bool allow) {
  allowRestart.set(allow);
  if (settings_)
    settings_->setBoolean(allowRestartKey, allow);
  if (!allow) {
    // Cancelling may complete a call at once, which edits the map: work on a copy.
    auto pending = pendingHelperRestarts_;
    for (auto& [id, cancellation] : pending)
      cancellation->cancel();
    restartTimers_.clear();
  } else {
    restartProblem.set(std::nullopt);
    checkRestartAutomation();
  }
  for (auto& [id, session] : sessions_)
    session->setRestartAllowed(allow && !loginWindowAgent_);
}

void HostController::meetingChanged(bool meeting) {
  if (!meetingOnMac.set(meeting))
    return;
  for (auto& [id, session] : sessions_)
    session->setMeetingOnMac(meeting);
}

void HostController::consoleSessionResigned() {
  paired_->consoleSessionResigned();
}

void HostController::consoleSessionBecameActive() {
  paired_->consoleSessionBecameActive();
}

void HostController::didWake() {
  if (services_.journal && !loginWindowAgent_)
    services_.journal->flush([] {});
}

void HostController::cameraDevicesChanged() {
  if (loginWindowAgent_)
    return;
  if (activeSession.get() && services_.virtualCamera)
    services_.virtualCamera->stop();
  refreshAfterChange();
}

void HostController::refreshPermissions() {
  publishPermissions(
      permissions_ && permissions_->allowed(PrivacyPermissions::Service::screenCapture),
      permissions_ && permissions_->allowed(PrivacyPermissions::Service::accessibility));
}

void HostController::tell(DeviceMessageSubject subject, std::optional<std::string> text,
                          bool failed) {
  if (text && text->empty())
    text.reset();
  deviceMessageSource.set(DeviceMessageSource{subject, failed});
  deviceMessage.set(std::move(text));
}

void HostController::publishPermissions(bool screen, bool control) {
  screenRecordingAllowed.set(screen);
  accessibilityAllowed.set(control);
  permissionRecorder_.recordPermissionChanges(screen, control);
}

namespace {
// The components' and login item's state, into the controller's reading; each call may wait on
// the sound server or the camera service.
template <typename Reading>
void readComponents(Reading& reading, VirtualDeviceInstaller* devices, LoginItem* loginItem) {
  if (devices) {
    reading.components = true;
    reading.microphone = devices->microphoneDeviceID().has_value();
    // The revisions are read only when the device is there.
    reading.microphoneOutdated = reading.microphone && devices->microphoneNeedsUpdate();
    reading.camera = devices->cameraDeviceID().has_value();
    reading.cameraPending = devices->cameraExtensionPending();
    if (!reading.camera)
      reading.cameraProblem = devices->cameraUnavailableReason();
  }
  if (loginItem)
    reading.openAtLogin = loginItem->status() == LoginItem::Status::enabled;
}
} // namespace

void HostController::refreshComponentStatus() {
  if (loginWindowAgent_)
    return;
  StatusReading reading;
  readComponents(reading, services_.virtualDevices.get(), loginItem_.get());
  if (services_.displayManager)
    reading.monitors = services_.displayManager->monitors();
  publishComponents(reading);
}

void HostController::refreshForWindow() {
  const auto& displays = services_.displayManager;
  if (displays && !loginWindowAgent_ && background_ && !displays->monitorsReadAnywhere())
    monitors.set(displays->monitors());
  refreshInBackground();
}

void HostController::setWindowsShown(int count) {
  windowsShown_ = std::max(count, 0);
  if (windowsShown_ > 0 && !housekeeping_.isArmed())
    startHousekeeping();
}

void HostController::startHousekeeping() {
  housekeeping_ = main_->every(housekeepingInterval, housekeepingInterval,
                               std::chrono::milliseconds(100), [weak = weak_from_this()] {
                                 if (auto self = weak.lock())
                                   self->periodicRefresh();
                               });
}

void HostController::publishComponents(const StatusReading& reading) {
  if (reading.components) {
    microphoneInstalled.set(reading.microphone);
    microphoneOutdated.set(reading.microphoneOutdated);
    cameraInstalled.set(reading.camera);
    cameraPending.set(Components::publishedCameraPending(reading.cameraPending, reading.camera,
                                                         loginWindowAgent_));
    cameraProblem.set(reading.cameraProblem);
    // A session's camera device that appeared (or came back) gets its feed.
    if (reading.camera && activeSession.get() && services_.virtualCamera)
      services_.virtualCamera->start();
  }
  if (reading.openAtLogin)
    openAtLogin.set(*reading.openAtLogin);
  if (reading.monitors)
    monitors.set(*reading.monitors);
}

void HostController::refreshInBackground(std::function<void(HostController&)> then) {
  if (!background_) {
    refreshPermissions();
    refreshComponentStatus();
    if (then)
      then(*this);
    return;
  }
  if (then)
    nextRefreshWaiters_.push_back(std::move(then));
  if (backgroundRefreshOut_) {
    // The reading out may have begun before what the caller changed.
    refreshAgain_ = refreshAgain_ || !nextRefreshWaiters_.empty();
    return;
  }
  startBackgroundReading();
}

void HostController::startBackgroundReading() {
  backgroundRefreshOut_ = true;
  refreshWaiters_ = std::exchange(nextRefreshWaiters_, {});
  std::weak_ptr<HostController> weak = weak_from_this();
  const bool components = !loginWindowAgent_;
  auto displays =
      components && services_.displayManager && services_.displayManager->monitorsReadAnywhere()
          ? services_.displayManager
          : nullptr;
  background_->post([weak, main = main_, permissions = permissions_,
                     devices = components ? services_.virtualDevices : nullptr,
                     loginItem = components ? loginItem_ : nullptr, displays = std::move(displays),
                     openAtLoginChanges = openAtLoginChanges_] {
    StatusReading reading;
    reading.screen =
        permissions && permissions->allowed(PrivacyPermissions::Service::screenCapture);
    reading.control =
        permissions && permissions->allowed(PrivacyPermissions::Service::accessibility);
    readComponents(reading, devices.get(), loginItem.get());
    if (displays)
      reading.monitors = displays->monitors();
    main->post([weak, reading, openAtLoginChanges]() mutable {
      auto self = weak.lock();
      if (!self)
        return;
      self->backgroundRefreshOut_ = false;
      // A press on the switch after this reading began, or still under way, decides alone.
      if (self->openAtLoginChanges_ != openAtLoginChanges || self->openAtLoginBusy.get())
        reading.openAtLogin.reset();
      self->publishPermissions(reading.screen, reading.control);
      if (!self->loginWindowAgent_)
        self->publishComponents(reading);
      for (auto& waiter : std::exchange(self->refreshWaiters_, {}))
        waiter(*self);
      if (std::exchange(self->refreshAgain_, false) && !self->backgroundRefreshOut_)
        self->startBackgroundReading();
    });
  });
}

void HostController::applySpeakerRouting() {
  if (!services_.speakers)
    return;
  const auto active = activeSession.get();
  services_.speakers->setWantsMute(active && active->media.returnAudio && !microphonePlaying_);
}

void HostController::runAction(std::function<ActionDone()> work) {
  const auto& queue = actions_ ? actions_ : background_;
  if (!queue) {
    if (auto done = work())
      done(*this);
    return;
  }
  // A serial queue there and the main queue back keep the presses' order.
  queue->post([weak = weak_from_this(), main = main_, work = std::move(work)] {
    auto done = work();
    main->post([weak, done = std::move(done)] {
      auto self = weak.lock();
      if (self && done)
        done(*self);
    });
  });
}

void HostController::setMonitorMicrophone(bool monitor) {
  monitorMicrophoneProblem.set(std::nullopt);
  monitorMicrophone.set(monitor);
  const auto request = ++monitorMicrophoneRequest_;
  auto player = loginWindowAgent_ ? nullptr : services_.microphoneMonitor;
  if (!player) {
    finishMonitorMicrophone(request, monitor, monitor);
    return;
  }
  // Starting playback asks the sound server, which may be slow to answer or never do.
  monitorMicrophoneBusy.set(true);
  runAction([player = std::move(player), monitor, request]() -> ActionDone {
    const bool playing = player->setEnabled(monitor);
    return [request, monitor, playing](HostController& self) {
      self.finishMonitorMicrophone(request, monitor, playing);
    };
  });
}

void HostController::finishMonitorMicrophone(std::uint64_t request, bool wanted, bool playing) {
  microphonePlaying_ = playing;
  applySpeakerRouting();
  if (request != monitorMicrophoneRequest_)
    return; // a later press is on its way and decides what the switch shows
  monitorMicrophoneBusy.set(false);
  // A switch that stayed on over silence would mute the speakers for nothing: it goes back.
  if (wanted && !playing)
    monitorMicrophoneProblem.set(std::string(monitorMicrophoneFailedText));
  monitorMicrophone.set(playing);
}

void HostController::setSessionAwake(bool awake) {
  if (!services_.power)
    return;
  // Taking and releasing ask logind on the system bus: off the main queue, in the order asked,
  // as the keep-awake switch does. The held id lives on the action queue.
  runAction([power = services_.power, held = sessionAwakeHeld_, awake]() -> ActionDone {
    if (awake && *held == 0) {
      *held = power->take(PowerAssertions::Kind::preventUserIdleDisplaySleep, sessionAwakeReason)
                  .value_or(0);
      power->declareUserActivity();
    } else if (!awake && *held != 0) {
      power->release(std::exchange(*held, 0));
    }
    return [id = *held](HostController& self) { self.awakeAssertion_ = id; };
  });
}

void HostController::updateKeepAwakeAssertion() {
  if (!services_.power || loginWindowAgent_)
    return;
  // Taking and releasing ask logind on the system bus: off the main queue, in the order of the
  // presses. The held id lives on the action queue; the main queue hears what is held.
  runAction(
      [power = services_.power, held = macAwakeHeld_, keep = keepMacAwake.get()]() -> ActionDone {
        if (keep && *held == 0)
          *held = power->take(PowerAssertions::Kind::preventUserIdleSystemSleep, keepAwakeReason)
                      .value_or(0);
        else if (!keep && *held != 0)
          power->release(std::exchange(*held, 0));
        return [id = *held](HostController& self) { self.macAwakeAssertion_ = id; };
      });
}

void HostController::copyText(std::string text) {
  auto pasteboard = desktop_.pasteboard;
  if (!pasteboard)
    return;
  // GNOME's clipboard may first open a session with the compositor, which may be slow to answer.
  runAction([pasteboard = std::move(pasteboard), text = std::move(text)]() -> ActionDone {
    (void)pasteboard->write(PasteboardContents{text, std::nullopt, false});
    return {};
  });
}

void HostController::disconnect() {
  if (auto session = activeSessionObject())
    session->end(SessionError::Code::busy, std::string(quitMessage));
}

void HostController::sendFiles(std::vector<std::filesystem::path> urls) {
  if (!activeSessionObject() || urls.empty())
    return;
  // Only regular files: a FIFO or a device would block the sending queue, a folder is not sent.
  // The files may sit on a slow mount: they are looked at off the main queue, and go to the
  // session that is active when that is done.
  runAction([urls = std::move(urls)]() -> ActionDone {
    return [sendable = UserActions::sendableFiles(urls)](HostController& self) mutable {
      auto session = self.activeSessionObject();
      if (!session)
        return;
      if (sendable.empty()) {
        self.fileNote.set(
            FileNote{std::string(UserActions::nothingSendableNote), std::nullopt, true});
        return;
      }
      session->sendFiles(std::move(sendable));
    };
  });
}

void HostController::requestAccessibility() {
  requestPermission(PrivacyPermissions::Service::accessibility,
                    std::string(UserActions::accessibilityAnchor));
}

void HostController::requestPermission(PrivacyPermissions::Service service, std::string anchor) {
  // Noted before asking, so that a crash in the desktop's prompt still counts.
  // askedOnEarlierLaunch_ stays as read at start: the card keeps its first-run form for the run.
  if (settings_)
    settings_->setBoolean(askedForPermissionsKey, true);
  // Asking may go over the desktop's bus, which may be slow to answer or never do.
  runAction([permissions = permissions_, service, anchor = std::move(anchor)]() -> ActionDone {
    const bool granted = permissions && permissions->request(service);
    return [granted, anchor](HostController& self) {
      if (!granted && self.openPrivacySettings_)
        self.openPrivacySettings_(anchor);
      self.refreshAfterChange();
    };
  });
}

void HostController::fixAccess() {
  accessFix.set(AccessFix{AccessFix::State::working, {}});
  auto services =
      UserActions::accessFixServices(screenRecordingAllowed.get(), accessibilityAllowed.get());
  // The resets and the requests after them may block: never on the main queue.
  runAction([permissions = permissions_, services]() -> ActionDone {
    if (!permissions)
      return [](HostController& self) {
        self.accessFix.set(AccessFix{AccessFix::State::askedAgain, {}});
        self.refreshAfterChange();
      };
    const auto failures = UserActions::resetPermissions(*permissions, services);
    const auto outcome = UserActions::finishAccessFix(*permissions, services, failures);
    return [outcome](HostController& self) {
      if (outcome.failed) {
        self.accessFix.set(
            AccessFix{AccessFix::State::failed, std::string(UserActions::accessFixFailedMessage)});
        if (outcome.settingsAnchor && self.openPrivacySettings_)
          self.openPrivacySettings_(*outcome.settingsAnchor);
        return;
      }
      self.accessFix.set(AccessFix{AccessFix::State::askedAgain, {}});
      self.refreshAfterChange();
    };
  });
}

void HostController::setOpenAtLogin(bool enabled) {
  if (!loginItem_)
    return;
  const auto request = ++openAtLoginChanges_;
  openAtLogin.set(enabled);
  // The login item is a file in the user's configuration, which may sit on a slow mount.
  openAtLoginBusy.set(true);
  runAction([item = loginItem_, enabled, request]() -> ActionDone {
    auto outcome = UserActions::setOpenAtLogin(*item, enabled);
    return [outcome = std::move(outcome), enabled, request](HostController& self) {
      if (request != self.openAtLoginChanges_)
        return; // a later press is on its way and decides
      self.openAtLoginBusy.set(false);
      if (outcome.deviceMessage)
        self.tell(DeviceMessageSubject::openAtLogin, outcome.deviceMessage,
                  outcome.openAtLogin != enabled);
      if (outcome.openLoginItemsSettings && self.openLoginItemsSettings_)
        self.openLoginItemsSettings_();
      self.openAtLogin.set(outcome.openAtLogin);
    };
  });
}

void HostController::syncLoginWindowAccess(bool refreshComponent) {
  auto helper = services_.helper;
  if (loginWindowAgent_ || !helper || !loginAccessBuild.get() || paired_->trustProblem.get())
    return;
  std::weak_ptr<HostController> weak = weak_from_this();
  // Asked on the main queue just before each request goes out.
  const auto authorized = [weak] {
    auto self = weak.lock();
    return self && !self->paired_->trustProblem.get() && self->loginAccessBuild.get().has_value();
  };
  // The file is built at sending time, from the devices paired then.
  auto source = [weak]() -> std::variant<Bytes, std::string> {
    auto self = weak.lock();
    if (!self)
      return std::string(helperUnavailableMessage);
    auto bytes = LoginAccess::encodeAccessFile(
        {self->identity_.id, self->identity_.name, self->paired_->trustedDevices.get()});
    if (!bytes)
      return std::string(helperUnavailableMessage);
    return std::move(*bytes);
  };
  helper->replaceAccessFile(std::move(source), authorized, [weak](HelperCallResult result) {
    auto self = weak.lock();
    if (!self)
      return;
    if (auto message = result.message())
      self->loginAccessMessage.set(std::move(message));
  });
  if (refreshComponent && helper->installedCopyDiffers()) {
    helper->updateInstalledCopy(authorized, [weak](HelperCallResult result) {
      auto self = weak.lock();
      if (!self)
        return;
      // What is installed now, whatever the outcome.
      if (self->services_.loginAccess)
        self->loginAccessBuild.set(self->services_.loginAccess->installedVersion());
      if (auto message = result.message())
        self->loginAccessMessage.set(std::move(message));
    });
  }
}

// Why a device's restart cannot work where the session manager cannot be asked.
constexpr std::string_view restartUnanswerableProblem =
    "Devices can't restart this computer: its session manager (systemd-logind) can't be reached "
    "on the system bus.";

void HostController::checkRestartAutomation() {
  auto restart = services_.systemRestart;
  if (!restart || !background_)
    return;
  std::weak_ptr<HostController> weak = weak_from_this();
  background_->post([weak, main = main_, restart] {
    const auto permission = restart->restartPermission();
    // Only an outright yes restarts unattended. No answer at all (no system bus, no logind)
    // means no restart will work either: the switch says so rather than nothing.
    std::optional<std::string> problem;
    if (!permission)
      problem = std::string(restartUnanswerableProblem);
    else if (*permission != "yes")
      problem = std::string(restartAutomationProblem);
    main->post([weak, problem = std::move(problem)] {
      if (auto self = weak.lock())
        self->restartProblem.set(problem);
    });
  });
}

std::optional<std::string> HostController::loginAccessCompatibilityNote() const {
  if (trustMode_ == HostTrustMode::keychain)
    return std::nullopt;
  const auto build = loginAccessBuild.get();
  // A copy built here is unsigned: signing it is what would make setup possible.
  if (!build && trustMode_ == HostTrustMode::localDevelopment)
    return std::string(loginAccessUnavailableNote) + " A copy you built yourself works once you "
                                                     "sign it, as \"Self-built copies\" in the "
                                                     "README shows.";
  if (!build)
    return std::string(loginAccessUnavailableNote);
  return std::string(loginAccessInstalledBuildNote) + *build +
         std::string(loginAccessUnmanageableNote);
}

void HostController::installLoginWindowAccess() {
  assert(main_->isCurrent());
  if (loginWindowAgent_ || loginAccessBusy.get())
    return;
  if (trustMode_ != HostTrustMode::keychain) {
    loginAccessMessage.set(loginAccessCompatibilityNote());
    return;
  }
  auto installer = services_.loginAccessInstaller;
  if (!installer || !background_) {
    loginAccessMessage.set(std::string(loginAccessCannotSetUpMessage));
    return;
  }
  loginAccessBusy.set(true);
  loginAccessMessage.set(std::nullopt);
  LoginAccess::AccessFile access{identity_.id, identity_.name, paired_->trustedDevices.get()};
  std::weak_ptr<HostController> weak = weak_from_this();
  background_->post([weak, main = main_, installer, access = std::move(access)] {
    auto error = installer->install(access);
    main->post([weak, error = std::move(error)] {
      auto self = weak.lock();
      if (!self)
        return;
      self->loginAccessBusy.set(false);
      self->refreshLoginAccessBuild();
      if (error) {
        self->loginAccessMessage.set(error);
        return;
      }
      self->loginAccessMessage.set(std::string(loginAccessSetUpMessage));
      for (auto& [id, session] : self->sessions_)
        session->setRestartAllowed(self->allowRestart.get());
    });
  });
}

void HostController::removeLoginWindowAccess() {
  assert(main_->isCurrent());
  if (loginWindowAgent_ || loginAccessBusy.get())
    return;
  auto installer = services_.loginAccessInstaller;
  if (trustMode_ != HostTrustMode::keychain || !installer || !background_) {
    loginAccessMessage.set(
        loginAccessCompatibilityNote().value_or(std::string(loginAccessCannotSetUpMessage)));
    return;
  }
  loginAccessBusy.set(true);
  std::weak_ptr<HostController> weak = weak_from_this();
  background_->post([weak, main = main_, installer] {
    auto error = installer->remove();
    main->post([weak, error = std::move(error)] {
      auto self = weak.lock();
      if (!self)
        return;
      self->loginAccessBusy.set(false);
      self->refreshLoginAccessBuild();
      self->loginAccessMessage.set(error);
    });
  });
}

void HostController::refreshLoginAccessBuild() {
  if (services_.loginAccess)
    loginAccessBuild.set(services_.loginAccess->installedVersion());
}

bool HostController::mayRestartFor(const Uuid& sessionID) const {
  if (!allowRestart.get() || activeSessionID_ != sessionID)
    return false;
  const auto session = activeSessionObject();
  return session && session->access()->isOpen() && session->access()->deviceID();
}

void HostController::handleRestartRequest(std::optional<SecretBytes> password,
                                          const Uuid& sessionID) {
  if (!mayRestartFor(sessionID) || loginWindowAgent_)
    return;
  std::weak_ptr<HostController> weak = weak_from_this();
  if (!loginAccessBuild.get()) {
    // Without the helper there is no disk unlock: the password is not used, only wiped.
    password.reset();
    if (!services_.systemRestart)
      return;
    services_.systemRestart->restartThroughLoginWindow(
        [weak, main = main_, sessionID](std::optional<std::string> error) {
          if (!error)
            return;
          main->post([weak, sessionID, error = std::move(error)] {
            if (auto self = weak.lock())
              self->reportRestartFailure(
                  std::string(restartRefusedPrefix) +
                      (error->empty() ? std::string(restartRefusedFallback) : *error) + ".",
                  sessionID);
          });
        });
    return;
  }
  if (!services_.helper)
    return;
  const std::string key = sessionID.text();
  // One helper restart per session at a time.
  if (pendingHelperRestarts_.count(key) != 0)
    return;
  auto cancellation = std::make_shared<HelperCallCancellation>();
  pendingHelperRestarts_.emplace(key, cancellation);
  // The session's end (or the loss of its access) cancels the call.
  auto access = activeSessionObject()->access();
  auto remover = access->observeRevocation(
      [weakCancellation = std::weak_ptr<HelperCallCancellation>(cancellation)] {
        if (auto alive = weakCancellation.lock())
          alive->cancel();
      });
  if (!remover)
    cancellation->cancel();
  services_.helper->restart(
      std::move(password), cancellation,
      [weak, sessionID] {
        auto self = weak.lock();
        return self && self->mayRestartFor(sessionID);
      },
      [weak, sessionID, key, remover,
       call = std::weak_ptr<HelperCallCancellation>(cancellation)](HelperCallResult result) {
        if (remover)
          (*remover)();
        auto self = weak.lock();
        if (!self)
          return;
        if (auto found = self->pendingHelperRestarts_.find(key);
            found != self->pendingHelperRestarts_.end() && found->second == call.lock())
          self->pendingHelperRestarts_.erase(found);
        if (auto message = result.message())
          self->reportRestartFailure(std::move(*message), sessionID);
      });
}

void HostController::reportRestartFailure(std::string message, const Uuid& sessionID) {
  if (!mayRestartFor(sessionID))
    return;
  restartProblem.set(message);
  activeSessionObject()->sendRestartFailed(std::move(message));
}

void HostController::record(DiagnosticEvent event) {
  if (services_.journal && !loginWindowAgent_)
    services_.journal->record(event);
}

std::shared_ptr<HostSession> HostController::activeSessionObject() const {
  if (!activeSessionID_)
    return nullptr;
  const auto found = sessions_.find(activeSessionID_->text());
  return found == sessions_.end() ? nullptr : found->second;
}

void HostController::startForwarding() {
  // The controller owns the forwarders; their callbacks hold it weakly so that neither keeps
  // the other alive.
  std::weak_ptr<HostController> weak = weak_from_this();
  auto hasActiveSession = [weak] {
    auto self = weak.lock();
    return self && self->activeSessionObject() != nullptr;
  };
  if (desktop_.cursor && desktop_.pointer && desktop_.displays) {
    pointer_ =
        PointerForwarding::create(main_, desktop_.cursor, desktop_.pointer, desktop_.displays);
    pointer_->hasActiveSession = hasActiveSession;
    pointer_->send = [weak](ControlMessage message) {
      auto self = weak.lock();
      auto session = self ? self->activeSessionObject() : nullptr;
      if (!session)
        return;
      if (const auto* shape = message.get<ControlMessage::PointerShape>())
        session->sendPointerShape(shape->value);
      else if (const auto* position = message.get<ControlMessage::PointerPosition>())
        session->sendPointerPosition(position->x, position->y);
    };
  }
  if (desktop_.pasteboard) {
    clipboard_ = ClipboardForwarding::create(main_, desktop_.pasteboard);
    clipboard_->sharingEnabled = [weak] {
      auto self = weak.lock();
      return self && self->shareClipboard.get();
    };
    clipboard_->hasActiveSession = hasActiveSession;
    clipboard_->send = [weak](ControlMessage message) {
      auto self = weak.lock();
      auto session = self ? self->activeSessionObject() : nullptr;
      if (!session)
        return;
      if (const auto* clipboard = message.get<ControlMessage::Clipboard>())
        session->sendClipboard(clipboard->value);
    };
    clipboard_->onNote = [weak](std::string note) {
      if (auto self = weak.lock())
        self->lastClipboardEvent.set(std::move(note));
    };
  }
}

void HostController::start() {
  std::weak_ptr<HostController> weak = weak_from_this();
  startForwarding();
  prepareNextConnection();
  openings_->paused = paired_->trustProblem.get().has_value();
  openingsPausedWatch_ = paired_->trustProblem.observe(
      [openings = openings_](const std::optional<std::string>& problem) {
        openings->paused = problem.has_value();
      });
  listener_->onConnection = [weak, main = main_,
                             openings = openings_](std::shared_ptr<StreamConnection> connection) {
    // The key share and challenge leave from the connection's own queue as soon as its handshake
    // is done: the device prepares its hello meanwhile, while the hop to the main queue and the
    // session's set-up there would otherwise stand between the handshake and the device's next
    // step (two thread wake-ups, the longest wait of the opening on a busy machine).
    auto open = [weak, main, openings, connection]() mutable {
      auto link = FramedConnection::create(std::move(connection));
      std::optional<HostSession::Opening> opening;
      // A connection the main queue would refuse (six sessions, access paused) hears nothing;
      // the main queue decides about it as before.
      const bool reserved = openings->take();
      if (reserved) {
        try {
          opening = HostSession::makeOpening(std::exchange(openings->spareSecrets, std::nullopt));
          HostSession::sendOpening(*link, *opening);
        } catch (const CryptoError&) {
          // The session makes its own, and fails there as it would have.
          opening.reset();
        }
      }
      main->post([weak, link = std::move(link), opening = std::move(opening), reserved,
                  openings]() mutable {
        if (auto self = weak.lock()) {
          self->accept(std::move(link), std::move(opening), reserved);
          return;
        }
        if (reserved)
          openings->give();
        link->queue().post([connection = link->connection()] { connection->cancel(); });
      });
    };
    auto& queue = connection->executor();
    if (queue.isCurrent())
      open();
    else
      queue.post(std::move(open));
  };
  if (!loginWindowAgent_) {
    listener_->onStatus = [weak, main = main_](std::string text) {
      main->post([weak, text = std::move(text)]() mutable {
        if (auto self = weak.lock())
          self->listenerStatus.set(std::move(text));
      });
    };
  }
  // The FileVault state comes from a tool that may take a while: read it off the main queue,
  // and off the network queue too when there is a queue for blocking work.
  if (services_.fileVault) {
    const auto& queue = background_ ? background_ : network_;
    queue->post([weak, fileVault = services_.fileVault, main = main_] {
      const bool on = fileVault->isOn();
      main->post([weak, on] {
        if (auto self = weak.lock())
          self->fileVaultOn_ = on;
      });
    });
  }
  if (services_.meetingDetector) {
    services_.meetingDetector->setOnChange([weak, main = main_](bool meeting) {
      main->post([weak, meeting] {
        if (auto self = weak.lock())
          self->meetingChanged(meeting);
      });
    });
  }
  if (loginWindowAgent_) {
    auto file = services_.readAccessFile ? services_.readAccessFile() : std::nullopt;
    paired_->replaceFromAccessFile(file ? file->devices : TrustedDeviceList{});
    if (services_.loginAccess) {
      services_.loginAccess->startWatchdog(main_, "main thread");
      services_.loginAccess->startWatchdog(network_, "network queue");
    }
  } else {
    // The monitors, the permissions, the components and the login item are read off the main
    // queue: the sound server, the camera service, the desktop's bus and the user's files may
    // be slow to answer at login. Monitors that only the main queue may read are read here once
    // (the windows' own display server answers them); each window's showing reads them again.
    const auto& displays = services_.displayManager;
    if (displays && (!background_ || !displays->monitorsReadAnywhere()))
      monitors.set(displays->monitors());
    if (loginItem_ && !background_)
      openAtLogin.set(loginItem_->status() == LoginItem::Status::enabled);
    refreshAfterChange();
    paired_->loadTrustedDevices();
    if (services_.journal)
      services_.journal->flush([] {});
    updateKeepAwakeAssertion();
    if (services_.updater)
      services_.updater->start();
    // Undo a muting or an input switch an earlier run left behind.
    if (services_.speakers)
      services_.speakers->restoreAfterLaunch();
    if (services_.microphone)
      services_.microphone->restoreAfterLaunch();
    paired_->refreshListener();
    if (advertiser_)
      discoverable.set(advertiser_->reachable());
    restoreVirtualDevicesAtLaunch();
    loginAccessBuildWatch_ = loginAccessBuild.observe([weak](const std::optional<std::string>&) {
      if (auto self = weak.lock())
        self->recheckLoginAccessCopy();
    });
    // A change asks through the watch; an unchanged value is asked about here.
    if (!services_.loginAccess || !loginAccessBuild.set(services_.loginAccess->installedVersion()))
      recheckLoginAccessCopy();
    syncLoginWindowAccess(true);
  }
  // The agent reads its access file as the helper changes it, with no window to show; the app
  // reads only while a window shows what is read, or while its paired devices need reading.
  if (!loginWindowAgent_)
    trustProblemWatch_ =
        paired_->trustProblem.observe([weak](const std::optional<std::string>& problem) {
          if (auto self = weak.lock(); self && problem && !self->housekeeping_.isArmed())
            self->startHousekeeping();
        });
  if (loginWindowAgent_ || windowsShown_ > 0 || paired_->trustProblem.get())
    startHousekeeping();
}

void HostController::periodicRefresh() {
  if (loginWindowAgent_) {
    auto file = services_.readAccessFile ? services_.readAccessFile() : std::nullopt;
    TrustedDeviceList devices = file ? file->devices : TrustedDeviceList{};
    const auto current = paired_->trustedDevices.get();
    auto sameKeys = [](const TrustedDeviceList& a, const TrustedDeviceList& b) {
      if (a.size() != b.size())
        return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || !(a[i].secret == b[i].secret))
          return false;
      return true;
    };
    if (!sameKeys(devices, current)) {
      loginAccessLog().notice("login window: paired devices changed ({})",
                              static_cast<std::int64_t>(devices.size()));
      paired_->replaceFromAccessFile(std::move(devices));
    }
    return;
  }
  const bool retryTrust = paired_->trustProblem.get().has_value();
  if (windowsShown_ > 0) {
    refreshInBackground();
    if (advertiser_)
      discoverable.set(advertiser_->reachable());
  }
  // The keyring may be locked or slow to answer: read off the main queue, one retry at a time.
  if (retryTrust && !paired_->storeWorking())
    paired_->reloadTrustedDevices([weak = weak_from_this()](bool loaded) {
      if (auto self = weak.lock(); self && loaded)
        self->paired_->refreshListener();
    });
  // Nothing shown and nothing to retry: nothing runs until a window shows again.
  if (windowsShown_ == 0 && !paired_->trustProblem.get())
    housekeeping_.cancel();
}

void HostController::accept(std::shared_ptr<FramedConnection> link,
                            std::optional<HostSession::Opening> opening, bool reserved) {
  // The slot is held from here until the session is dropped (at most six sessions, counting
  // ended ones that are still being removed).
  if (paired_->trustProblem.get() || (!reserved && !openings_->take())) {
    if (reserved)
      openings_->give();
    link->queue().post([connection = link->connection()] { connection->cancel(); });
    return;
  }
  if (loginWindowAgent_)
    loginAccessLog().notice("login window: device connecting");

  HostSession::Context context;
  context.identity = identity_;
  context.trustedSecrets = paired_->secrets();
  context.pairing = paired_->pairingTicket();
  context.restartAllowed = allowRestart.get() && !loginWindowAgent_;
  context.fileVault = fileVaultOn_;
  context.loginAccess = loginWindowAgent_ || loginAccessBuild.get().has_value();
  context.atLoginWindow = loginWindowAgent_;
  context.meetingOnMac = meetingOnMac.get();
  // The display each streaming run captures, chosen on the main queue. Only a session whose
  // grant is open and bound to a paired device may have one prepared.
  auto grantSlot = std::make_shared<std::weak_ptr<HostSessionAccess>>();
  context.chooseDisplay = [weak = weak_from_this(), grantSlot](
                              std::optional<ScreenSize> screen, std::int64_t frameRate, bool fill,
                              std::function<void(DisplayManager::PrepareResult)> completion) {
    auto grant = grantSlot->lock();
    if (!grant || !grant->isOpen() || !grant->deviceID()) {
      completion(std::string(displayChoiceCancelled));
      return;
    }
    auto self = weak.lock();
    if (!self || self->loginWindowAgent_ || !self->services_.displayManager) {
      completion(std::optional<DisplayManager::PreparedDisplay>());
      return;
    }
    const auto monitorID = self->monitor.get();
    const auto mode = self->displayMode.get();
    // A separate screen that could not be made falls back to this computer's own: the session
    // card says so.
    auto told = [owner = weak, mode,
                 completion = std::move(completion)](DisplayManager::PrepareResult result) {
      const auto* prepared = std::get_if<std::optional<DisplayManager::PreparedDisplay>>(&result);
      if (auto host = owner.lock(); host && prepared && *prepared) {
        const bool fellBack = mode == SessionDisplayMode::separate &&
                              !host->services_.displayManager->hasVirtualDisplay();
        host->displayNote.set(fellBack ? std::optional(std::string(separateScreenFallbackText))
                                       : std::nullopt);
      }
      completion(std::move(result));
    };
    self->services_.displayManager->prepareDisplay(
        mode, monitorID.empty() ? std::nullopt : std::optional<std::string>(monitorID), screen,
        frameRate, fill, std::move(told));
  };

  HostSessionServices sessionServices;
  sessionServices.loginAccess = services_.loginAccess;
  sessionServices.permissions = permissions_;
  sessionServices.makeSoundListener = makeSoundListener_;
  sessionServices.makeScreenSharingClient = services_.makeScreenSharingClient;
  // The agent's watchdog logs the step a stuck queue was at.
  if (loginWindowAgent_)
    sessionServices.setLoginWindowStage = [](std::string_view stage) {
      LoginWindowStage::shared().set(std::string(stage));
    };
  sessionServices.virtualDevices = services_.virtualDevices;
  if (!loginWindowAgent_) {
    sessionServices.cameraRenderer = services_.cameraRenderer;
    if (auto camera = services_.virtualCamera)
      sessionServices.cameraSink = [camera](const VideoPacket& packet) {
        return camera->feed(packet);
      };
    // The monitor hears the device's microphone even where no virtual microphone takes it.
    auto microphone = services_.virtualMicrophone;
    auto monitor = services_.microphoneMonitor;
    if (microphone || monitor)
      sessionServices.microphoneSink = [microphone, monitor](const AudioPacket& packet) {
        if (monitor)
          monitor->feed(packet);
        if (microphone)
          microphone->write(packet);
      };
  }

  sessionServices.makeStreamer = services_.makeScreenStreamer;
  sessionServices.mainQueue = main_;

  auto inputQueue = std::exchange(spareInputQueue_, nullptr);
  if (!inputQueue)
    inputQueue = makeInputQueue_ ? makeInputQueue_() : network_;
  // The injector is made on the input queue, meanwhile the opening goes on.
  if (services_.makeInputInjector) {
    auto injector = std::make_shared<DeferredInputInjector>(services_.makeInputInjector);
    inputQueue->post([injector] { injector->make(); });
    sessionServices.injector = std::move(injector);
  }
  auto session =
      HostSession::create(network_, std::move(link), std::move(inputQueue), std::move(context),
                          std::move(sessionServices), std::move(opening));
  // The display choice checks this session's own grant, which exists only now.
  *grantSlot = session->access();
  if (downloadsFolder_)
    session->makeFileReceiver = [folder = *downloadsFolder_] {
      return std::make_unique<FileReceiver>(folder);
    };
  const Uuid id = session->id();
  std::weak_ptr<HostController> weak = weak_from_this();
  session->onEvent = [weak, main = main_, id](HostSession::Event event) {
    main->post([weak, id, event = std::move(event)]() mutable {
      if (auto self = weak.lock()) {
        self->handle(std::move(event), id);
      } else if (auto* pairing = std::get_if<HostSession::Event::PairingRequested>(&event.value)) {
        pairing->commit(false);
      }
    });
  };
  sessions_.emplace(id.text(), session);
  session->start();
}

void HostController::prepareNextConnection() {
  // Made once a connection's opening is over (when its session ends), never while one is under
  // way: a thread's start and a key generation would take a processor from the handshake that
  // the device is waiting for.
  main_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && !self->spareInputQueue_ && self->makeInputQueue_)
      self->spareInputQueue_ = self->makeInputQueue_();
  });
  network_->post([openings = openings_] {
    if (openings->spareSecrets)
      return;
    try {
      openings->spareSecrets.emplace();
    } catch (const CryptoError&) {
      // The next connection makes its own, and fails there as it would have.
    }
  });
}

HostController::FileNote HostController::noteFor(const HostSession::FileEvent& event) {
  static constexpr std::string_view dash = " \u2014 ";
  return std::visit(
      [](const auto& e) -> FileNote {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, HostSession::FileEvent::Receiving>) {
          return {"Receiving " + e.name + std::string(dash) + percent(e.fraction) + "%",
                  std::nullopt, false};
        } else if constexpr (std::is_same_v<E, HostSession::FileEvent::Received>) {
          return {e.name + " is in Downloads", e.url, false};
        } else if constexpr (std::is_same_v<E, HostSession::FileEvent::Sending>) {
          std::string text = "Sending " + e.name + std::string(dash) + percent(e.fraction) + "%";
          if (e.remaining >= 1)
            text += ", " + std::to_string(e.remaining) + " more after it";
          return {text, std::nullopt, false};
        } else if constexpr (std::is_same_v<E, HostSession::FileEvent::Sent>) {
          return {"Sent " + e.name + " to the device", std::nullopt, false};
        } else {
          return {e.name + " didn't arrive: " + e.reason, std::nullopt, true};
        }
      },
      event.value);
}

void HostController::activate(const Uuid& sessionID, const HostSession::Event::Activated& e) {
  auto found = sessions_.find(sessionID.text());
  if (found == sessions_.end() || !found->second->isAuthorized())
    return;
  if (activeSessionID_ && *activeSessionID_ != sessionID) {
    if (auto previous = sessions_.find(activeSessionID_->text()); previous != sessions_.end())
      previous->second->end(SessionError::Code::busy, std::string(displacedMessage));
    // The sampler framed the displaced session's display; the new one reports its own.
    if (pointer_)
      pointer_->stop();
  }
  activeSessionID_ = sessionID;
  activeSession.set(ActiveSessionSummary{e.device.name, e.media, main_->clock().wallNow()});
  if (loginWindowAgent_)
    return;
  if (services_.meetingDetector)
    services_.meetingDetector->setEnabled(true);
  record(DiagnosticEvent::connection(DiagnosticEvent::ConnectionState::ready));
  refreshAfterChange();
  if (services_.virtualMicrophone) {
    if (e.media.microphone)
      services_.virtualMicrophone->start();
    else
      services_.virtualMicrophone->stop();
  }
  if (services_.microphone)
    services_.microphone->setWantsRemote(e.media.microphone);
  if (services_.virtualCamera)
    services_.virtualCamera->start();
  applySpeakerRouting();
  // Offers the current clipboard to the new device at once; every tick reads the setting.
  if (clipboard_)
    clipboard_->start();
  setSessionAwake(true);
  if (services_.updater)
    services_.updater->setInUse(true);
}

void HostController::handle(HostSession::Event event, const Uuid& sessionID) {
  // Waits behind an activation whose save is out, so that the session's events keep their order.
  if (auto held = heldEvents_.find(sessionID.text()); held != heldEvents_.end()) {
    held->second.push_back(std::move(event));
    return;
  }
  auto found = sessions_.find(sessionID.text());
  std::shared_ptr<HostSession> session = found == sessions_.end() ? nullptr : found->second;
  const bool isActive = activeSessionID_ && *activeSessionID_ == sessionID;

  if (auto* pairing = std::get_if<HostSession::Event::PairingRequested>(&event.value)) {
    if (paired_->trustProblem.get() || !session ||
        !session->usesPairingTicket(paired_->pairingTicket())) {
      record(DiagnosticEvent::pairing(DiagnosticEvent::PairingState::refused));
      pairing->commit(false);
      return;
    }
    paired_->commitPairing(std::move(pairing->device), sessionID, std::move(pairing->commit));
    return;
  }
  if (std::holds_alternative<HostSession::Event::Ended>(event.value)) {
    sessionEnded(sessionID);
    return;
  }
  if (!session || !session->isAuthorized())
    return;

  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, HostSession::Event::Forgotten>) {
          // The agent's list is a copy of the access file, which only the helper writes: it has
          // no store to remove the device from, and a failed save would pause every device's
          // access. The device hears only the goodbye and stays paired.
          if (loginWindowAgent_) {
            e.complete(false);
            return;
          }
          const auto devices = paired_->trustedDevices.get();
          auto match = std::find_if(devices.begin(), devices.end(),
                                    [&](const TrustedDevice& d) { return d.id == e.deviceID; });
          if (match == devices.end()) {
            e.complete(false);
            return;
          }
          // Saved on the action queue, as the window's "Forget" is: the device hears the outcome
          // once the keyring answered.
          paired_->forgetInBackground(
              *match, [complete = e.complete](bool saved) { complete(saved); }, sessionID);
        } else if constexpr (std::is_same_v<E, HostSession::Event::Activated>) {
          if (!isActive && services_.textInputMonitor)
            services_.textInputMonitor->stop();
          // The agent's list is a copy of the access file, which only the helper writes: a
          // changed name is not saved there (saving into no store would pause all access).
          if (loginWindowAgent_) {
            activate(sessionID, e);
            return;
          }
          // A new name or model is saved on the store queue; the activation waits for it (a save
          // that fails pauses every device's access), and so do the session's later events.
          // With nothing to save, the answer and the activation come at once.
          heldEvents_[sessionID.text()];
          paired_->renameInBackground(
              e.deviceID, e.device.name, e.device.model,
              [weak = weak_from_this(), sessionID, activated = e](bool saved) {
                auto self = weak.lock();
                if (!self)
                  return;
                auto held = self->heldEvents_.find(sessionID.text());
                std::vector<HostSession::Event> later;
                if (held != self->heldEvents_.end()) {
                  later = std::move(held->second);
                  self->heldEvents_.erase(held);
                }
                if (saved)
                  self->activate(sessionID, activated);
                for (auto& waited : later)
                  self->handle(std::move(waited), sessionID);
              });
        } else if constexpr (std::is_same_v<E, HostSession::Event::MediaChanged>) {
          if (!isActive)
            return;
          const auto summary = activeSession.get();
          // The login-window agent has no feeds: only the session's media state changes there.
          if (!loginWindowAgent_ && services_.virtualMicrophone &&
              (!summary || summary->media.microphone != e.media.microphone)) {
            if (e.media.microphone)
              services_.virtualMicrophone->start();
            else
              services_.virtualMicrophone->stop();
          }
          if (summary) {
            auto updated = *summary;
            updated.media = e.media;
            activeSession.set(updated);
          }
          if (!loginWindowAgent_ && services_.microphone)
            services_.microphone->setWantsRemote(e.media.microphone);
          applySpeakerRouting();
        } else if constexpr (std::is_same_v<E, HostSession::Event::Quality>) {
          if (isActive)
            quality.set(e.quality);
        } else if constexpr (std::is_same_v<E, HostSession::Event::File>) {
          if (isActive)
            fileNote.set(noteFor(e.event));
        } else if constexpr (std::is_same_v<E, HostSession::Event::Clipboard>) {
          if (isActive && clipboard_ && shareClipboard.get())
            clipboard_->applyClipboard(e.item);
        } else if constexpr (std::is_same_v<E, HostSession::Event::Streaming>) {
          // The device draws the pointer itself only when it says so; otherwise it is in the
          // picture already.
          // A run on the main display may report it as display 0, which no display has.
          DisplayID display = e.displayID;
          if (display == 0 && desktop_.displays)
            display = desktop_.displays->mainDisplay().value_or(0);
          if (isActive && e.drawsPointer && pointer_)
            pointer_->start(display);
          if (isActive && !loginWindowAgent_ && services_.textInputMonitor) {
            // The monitor reports on its own queue; the focus reaches this session only while
            // it is still the active one.
            services_.textInputMonitor->start(display,
                                              [weak = weak_from_this(), main = main_, sessionID](
                                                  const std::optional<TextInputFocus>& focus) {
                                                main->post([weak, sessionID, focus] {
                                                  auto self = weak.lock();
                                                  if (!self || self->activeSessionID_ != sessionID)
                                                    return;
                                                  if (auto active = self->activeSessionObject())
                                                    active->updateTextInputFocus(focus);
                                                });
                                              });
          }
        } else if constexpr (std::is_same_v<E, HostSession::Event::RestartRequested>) {
          if (!allowRestart.get() || !isActive || loginWindowAgent_)
            return;
          session->sendRestarting();
          restartTimers_[sessionID.text()] =
              main_->after(restartDelay, [weak = weak_from_this(), sessionID,
                                          password = std::move(e.password)]() mutable {
                // The spent handle stays in the map until the session ends or asks again.
                if (auto self = weak.lock())
                  self->handleRestartRequest(std::move(password), sessionID);
              });
        }
      },
      event.value);
}

void HostController::sessionEnded(const Uuid& sessionID) {
  const bool wasActive = activeSessionID_ && *activeSessionID_ == sessionID;
  if (wasActive)
    record(DiagnosticEvent::connection(DiagnosticEvent::ConnectionState::ended));
  if (sessions_.erase(sessionID.text()) > 0)
    openings_->give();
  // A host that is quitting takes no more connections.
  if (!quitDone_)
    prepareNextConnection();
  if (wasActive) {
    activeSessionID_.reset();
    activeSession.set(std::nullopt);
    displayNote.set(std::nullopt);
    // Both samplers belong to the active session, in either role (the login window never
    // starts the clipboard watcher, so stopping it there changes nothing).
    if (pointer_)
      pointer_->stop();
    if (clipboard_)
      clipboard_->stop();
    if (!loginWindowAgent_) {
      restartTimers_.erase(sessionID.text());
      quality.set(std::nullopt);
      fileNote.set(std::nullopt);
      if (services_.meetingDetector)
        services_.meetingDetector->setEnabled(false);
      if (services_.virtualMicrophone)
        services_.virtualMicrophone->stop();
      if (services_.microphone)
        services_.microphone->setWantsRemote(false);
      if (services_.virtualCamera)
        services_.virtualCamera->stop();
      setSessionAwake(false);
      if (services_.updater)
        services_.updater->setInUse(false);
      if (services_.textInputMonitor)
        services_.textInputMonitor->stop();
      applySpeakerRouting();
      // A camera changed during the session: reopen once it has really ended.
      if (reopenWhenIdle_)
        reopenWhenSessionEnds();
    }
  }
  if (sessions_.empty() && !loginWindowAgent_ && services_.displayManager) {
    services_.displayManager->releaseMirroring();
    services_.displayManager->releaseVirtualDisplay();
  }
  finishQuitWhenReady();
}

void HostController::finishQuitWhenReady() {
  if (!quitDone_ || !sessions_.empty() || !quitSpeakersSettled_ || !quitMicrophoneSettled_ ||
      !quitTimer_.isArmed())
    return;
  quitTimer_.cancel();
  // Finished early: every session has closed after its goodbye, the speakers and the default
  // input are restored.
  main_->post([weak = weak_from_this()] {
    if (auto self = weak.lock())
      if (self->quitDone_)
        std::exchange(self->quitDone_, nullptr)();
  });
}

void HostController::applicationWillTerminate(std::function<void()> done) {
  paired_->stopListening();
  for (auto& [id, session] : sessions_)
    session->end(SessionError::Code::busy, std::string(quitMessage));
  quitSpeakersSettled_ = !services_.speakers;
  if (services_.speakers) {
    services_.speakers->prepareForQuit();
    services_.speakers->restore();
    // The speakers may carry the unmute out on a queue of their own: the quit waits for it.
    services_.speakers->whenSettled([weak = weak_from_this(), main = main_] {
      main->post([weak] {
        if (auto self = weak.lock()) {
          self->quitSpeakersSettled_ = true;
          self->finishQuitWhenReady();
        }
      });
    });
  }
  quitMicrophoneSettled_ = !services_.microphone;
  if (services_.microphone) {
    services_.microphone->setWantsRemote(false);
    services_.microphone->reconcile();
    // The input chosen before the session may be put back on a queue of its own: waited for too.
    services_.microphone->whenSettled([weak = weak_from_this(), main = main_] {
      main->post([weak] {
        if (auto self = weak.lock()) {
          self->quitMicrophoneSettled_ = true;
          self->finishQuitWhenReady();
        }
      });
    });
  }
  quitDone_ = std::move(done);
  // Wait a little for the goodbyes to leave and the speakers' unmute, never long.
  quitTimer_ = main_->after(quitGrace, [weak = weak_from_this()] {
    if (auto self = weak.lock())
      if (self->quitDone_)
        std::exchange(self->quitDone_, nullptr)();
  });
  finishQuitWhenReady();
}

// --- First run and the permissions card ---
void HostController::requestScreenRecording() {
  requestPermission(PrivacyPermissions::Service::screenCapture,
                    std::string(UserActions::screenCaptureAnchor));
}

} // namespace tamberlyn
