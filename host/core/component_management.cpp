// The host controller's component operations: installing, updating, repairing and removing the
// virtual microphone and camera, the launch check of the camera, and the relaunches that make a
// changed camera visible to the app. Every operation reports through `deviceMessage`.
#include "host/components/component_records.h"
#include "host/core/host_controller.h"
#include "kit/runtime/log.h"

#include <algorithm>
#include <cctype>
#include <thread>

namespace tamberlyn {

namespace {

const Log& componentLog() {
  static const Log instance("components");
  return instance;
}

// Ignores case, so "Request Cancelled" matches. runComponentWork reduces an exception to its text,
// which leaves the wording as the one sign that the user backed out. The unsigned char parameter
// matters: tolower is undefined for negative values, which bytes above 127 can be.
bool containsCancel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("cancel") != std::string::npos;
}

std::string resultText(const CameraExtensionActivator::Result& result) {
  if (const auto* text = std::get_if<std::string>(&result))
    return *text;
  return std::get<SystemExtensionError>(result).description;
}

} // namespace

// Created on first use and then kept, so an installation and the launch check share one activator,
// and whichever sets `completion` last gets the result. Null without a system extension service;
// callers check for that.
std::shared_ptr<CameraExtensionActivator> HostController::cameraActivator() {
  if (!cameraActivator_ && services_.systemExtensions)
    cameraActivator_ = CameraExtensionActivator::create(
        {services_.systemExtensions, services_.openExtensionSettings, services_.hasTeamIdentifier});
  return cameraActivator_;
}

void HostController::relaunch(double seconds) {
  componentLog().notice("relaunching in {} s", static_cast<std::int64_t>(seconds));
  if (services_.relaunch)
    services_.relaunch(seconds);
}

// Runs `work` away from the main queue and `done` back on it, with no error meaning success.
// `componentBusy_` is set here but not tested, so callers must check it first. `work` gets no
// controller and has to capture what it uses, as the callers do with `devices`.
void HostController::runComponentWork(
    std::function<void()> work,
    std::function<void(HostController&, std::optional<std::string>)> done) {
  componentBusy_ = true;
  std::weak_ptr<HostController> weak = weak_from_this();
  // `main` is captured apart from the weak pointer so that the task can post its result without
  // keeping the controller alive or touching it from another thread.
  auto task = [weak, main = main_, work = std::move(work), done = std::move(done)]() mutable {
    std::optional<std::string> error;
    try {
      work();
    } catch (const std::exception& failure) {
      // Left uncaught, the exception would end the process when the task runs on a detached
      // thread.
      error = failure.what();
    }
    main->post([weak, error = std::move(error), done = std::move(done)] {
      auto self = weak.lock();
      if (!self)
        return;
      // Cleared before `done`, so that `done` can itself start another component operation.
      self->componentBusy_ = false;
      done(*self, error);
    });
  };
  // The administrator prompt may stay open for minutes: never on the main queue. The background
  // queue is serial, so this never runs beside a login-window script either.
  if (background_)
    background_->post(std::move(task));
  else
    std::thread(std::move(task)).detach();
}

void HostController::installVirtualMicrophone() {
  auto devices = services_.virtualDevices;
  if (loginWindowAgent_ || componentBusy_ || !devices)
    return;
  tell(DeviceMessageSubject::microphone, std::string(installingMicrophoneText));
  runComponentWork(
      [devices] { devices->installMicrophone(); },
      [](HostController& self, std::optional<std::string> error) {
        if (error) {
          // A dismissed administrator prompt arrives as an ordinary exception; it gets a text of
          // its own but is still reported as a failure.
          self.tell(DeviceMessageSubject::microphone,
                    containsCancel(*error) ? std::string(microphoneInstallCancelledText) : *error,
                    true);
          return;
        }
        std::weak_ptr<HostController> weak = self.weak_from_this();
        // The sound server takes a moment to show the new device.
        self.componentTimers_.push_back(self.main_->after(microphoneSettleDelay, [weak] {
          auto alive = weak.lock();
          if (!alive)
            return;
          alive->refreshInBackground([](HostController& read) {
            // The fresh reading decides, not the installer's success: an installation can finish
            // without error and the device still not be loaded.
            const bool installed = read.microphoneInstalled.get();
            read.tell(DeviceMessageSubject::microphone,
                      std::string(installed ? microphoneReadyText : microphoneNotLoadedText));
            // A session may already be active with its microphone on; the new device is then put
            // to use at once.
            const auto active = read.activeSession.get();
            if (installed && active && active->media.microphone && read.services_.virtualMicrophone)
              read.services_.virtualMicrophone->start();
          });
        }));
      });
}

void HostController::removeVirtualMicrophone() {
  auto devices = services_.virtualDevices;
  if (loginWindowAgent_ || componentBusy_ || !devices)
    return;
  // Nothing may write into a device that is going away.
  if (services_.virtualMicrophone)
    services_.virtualMicrophone->stop();
  runComponentWork([devices] { devices->removeMicrophone(); },
                   [](HostController& self, std::optional<std::string> error) {
                     // The state is read again after a failure too, since the attempt may have
                     // changed something before it stopped.
                     self.tell(DeviceMessageSubject::microphone,
                               error ? *error : std::string(microphoneRemovedText),
                               error.has_value());
                     self.refreshAfterChange();
                   });
}

void HostController::installVirtualCamera() {
  auto devices = services_.virtualDevices;
  if (loginWindowAgent_ || !devices)
    return;
  if (!devices->canInstallSystemExtensions()) {
    tell(DeviceMessageSubject::camera, std::string(cameraNeedsSignedHostText), true);
    return;
  }
  auto activator = cameraActivator();
  if (!activator)
    return;
  tell(DeviceMessageSubject::camera, std::string(installingCameraText));
  std::weak_ptr<HostController> weak = weak_from_this();
  // Set before activate(), so a result that comes at once is not lost. The controller owns the
  // activator, so a strong pointer in here would keep both alive forever; posting to `main` brings
  // the result to the controller's own queue.
  activator->completion = [weak, main = main_](CameraExtensionActivator::Result result) {
    main->post([weak, result = std::move(result)] {
      auto self = weak.lock();
      if (!self)
        return;
      // A refused or failed activation reads as a failure; a cancelled replacement says nothing.
      self->tell(DeviceMessageSubject::camera, resultText(result),
                 std::holds_alternative<SystemExtensionError>(result));
      if (self->cameraActivator_ && self->cameraActivator_->changedCamera())
        self->noteCameraChanged(false);
      self->refreshAfterChange();
    });
  };
  activator->activate(true);
}

// `enabled` is asked for just when the camera is not present, so a present camera is reported with
// `enabled` false. Read that pair as "not asked", not as "switched off".
void HostController::readCameraInBackground(
    std::function<void(HostController&, bool present, bool enabled)> then) {
  auto devices = services_.virtualDevices;
  if (!devices)
    return;
  auto read = [weak = weak_from_this(), main = main_, devices, then = std::move(then)] {
    const bool present = devices->cameraDeviceID().has_value();
    const bool enabled = !present && devices->cameraExtensionEnabled();
    main->post([weak, then, present, enabled] {
      if (auto self = weak.lock())
        then(*self, present, enabled);
    });
  };
  // The camera service may be slow to answer, or never does: never on the main queue.
  if (background_)
    background_->post(std::move(read));
  else
    read();
}

void HostController::restoreVirtualDevicesAtLaunch() {
  if (loginWindowAgent_)
    return;
  if (settings_) {
    if (auto note = settings_->string(cameraChangedNoteKey)) {
      // Removed as soon as it is read, so the note left by the previous process appears at one
      // launch and not at those after it.
      settings_->remove(cameraChangedNoteKey);
      tell(DeviceMessageSubject::camera, std::move(note));
    }
  }
  // One reading serves two opposite cases: an absent but enabled camera may need a relaunch to
  // become visible, while a present one is activated again. The retry therefore has to come before
  // the early return.
  readCameraInBackground([](HostController& self, bool present, bool enabled) {
    self.scheduleCameraReopenRetry(present, enabled);
    auto devices = self.services_.virtualDevices;
    if (!present || !devices || !devices->canInstallSystemExtensions())
      return;
    self.activateCameraAtLaunch();
  });
}

void HostController::activateCameraAtLaunch() {
  auto activator = cameraActivator();
  if (!activator)
    return;
  std::weak_ptr<HostController> weak = weak_from_this();
  activator->completion = [weak, main = main_](CameraExtensionActivator::Result result) {
    main->post([weak, result = std::move(result)] {
      auto self = weak.lock();
      if (!self)
        return;
      // At launch only a restart is worth saying; failures stay silent.
      if (const auto* text = std::get_if<std::string>(&result);
          text && text->find("Restart") != std::string::npos)
        self->tell(DeviceMessageSubject::camera, *text);
      if (self->cameraActivator_ && self->cameraActivator_->changedCamera())
        self->noteCameraChanged(true);
      self->refreshAfterChange();
    });
  };
  activator->activate(false);
}

// The note is stored before anything else because the relaunch replaces this process. During a
// session the relaunch is put off through `reopenWhenIdle_`, and the stored note still awaits the
// next launch.
void HostController::noteCameraChanged(bool updated) {
  const std::string note(updated ? cameraUpdatedNote : cameraInstalledNote);
  if (settings_)
    settings_->setString(cameraChangedNoteKey, note);
  if (!activeSession.get()) {
    // The next process shows the note.
    relaunch(relaunchAfterCameraChange);
    return;
  }
  reopenWhenIdle_ = true;
  tell(DeviceMessageSubject::camera, note + std::string(reopensAfterSessionSuffix));
}

// Both conditions are tested after the delay, so a session that begins meanwhile is not cut off.
// The flag then stays set, and a later call can still relaunch.
void HostController::reopenWhenSessionEnds() {
  std::weak_ptr<HostController> weak = weak_from_this();
  componentTimers_.push_back(main_->after(reopenAfterSessionDelay, [weak] {
    auto self = weak.lock();
    if (self && self->reopenWhenIdle_ && !self->activeSession.get())
      self->relaunch(relaunchAfterSession);
  }));
}

// Allows one relaunch for a camera that is enabled but not visible. The first process waits, reads
// again, stores the key and relaunches; if the next one still sees no camera, it finds the key and
// stops there. Once the camera is seen the key is removed, so a later disappearance gets its own
// attempt.
void HostController::scheduleCameraReopenRetry(bool present, bool enabled) {
  if (loginWindowAgent_ || !services_.virtualDevices)
    return;
  if (present) {
    if (settings_)
      settings_->remove(cameraReopenRetriedKey);
    return;
  }
  if (!enabled)
    return;
  // Holds a plain `this`, so it may be called just while the controller is known to be alive:
  // below, after `self` has been locked, and inside the callback that receives the controller.
  auto retried = [this] {
    return settings_ && settings_->boolean(cameraReopenRetriedKey).value_or(false);
  };
  if (retried())
    return;
  std::weak_ptr<HostController> weak = weak_from_this();
  componentTimers_.push_back(main_->after(cameraRetryDelay, [weak, retried] {
    auto self = weak.lock();
    if (!self || self->activeSession.get() || retried())
      return;
    // The reading takes time, so the session and the key are checked once more when it returns.
    self->readCameraInBackground([retried](HostController& again, bool seen, bool) {
      if (seen || again.activeSession.get() || retried())
        return;
      // Stored before the relaunch; otherwise the next process would not know of this attempt and
      // could relaunch again and again.
      if (again.settings_)
        again.settings_->setBoolean(cameraReopenRetriedKey, true);
      again.relaunch(relaunchForInvisibleCamera);
    });
  }));
}

} // namespace tamberlyn
