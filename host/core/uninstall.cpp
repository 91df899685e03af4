// The uninstall: ends every session, removes the components, the login-window access, the open-at-
// login entry, the keychain items, the data and the settings, and moves the app to the trash, in
// that order, publishing each step on the main queue. Blocking work (the administrator script,
// the keychain, the files) runs on the background queue; a step fails only with a note, except
// the data step, whose failure ends the run with the app kept.
#include "host/activity/host_activity_journal.h"
#include "host/core/bundle_info.h"
#include "host/core/host_controller.h"
#include "kit/journal/diagnostic_key_store.h"
#include "kit/runtime/log.h"
#include "kit/stores/host_trust_stores.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tamberlyn {

namespace fs = std::filesystem;

namespace {

const Log& log() {
  static const Log instance("uninstall");
  return instance;
}

// How long the camera's deactivation may stay unanswered.
constexpr Duration cameraAnswerLimit = std::chrono::seconds(60);
// How long stopping the journal may take before the run goes on without it.
constexpr Duration journalStopLimit = std::chrono::seconds(10);

bool existsAsItself(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Removes `path` itself (a link, never its target); a missing one is fine.
bool unlinkItself(const fs::path& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::string cameraResultText(const CameraExtensionActivator::Result& result, bool& failed) {
  if (const auto* text = std::get_if<std::string>(&result)) {
    failed = false;
    return *text;
  }
  failed = true;
  return std::get<SystemExtensionError>(result).description;
}

} // namespace

std::string systemPartsScript(const std::vector<std::string>& parts) {
  std::string script = "failed=0\n";
  for (const auto& part : parts)
    script += "(\n" + part + "\n) || failed=1\n";
  return script + "exit \"$failed\"\n";
}

// One run of the uninstall. It holds the controller strongly until it has finished.
class UninstallSequence final : public std::enable_shared_from_this<UninstallSequence> {
public:
  explicit UninstallSequence(std::shared_ptr<HostController> host) : host_(std::move(host)) {}

  void start() { sessions(); }

private:
  HostController& host() { return *host_; }

  void publish(UninstallStep step) {
    log().notice("step {}", static_cast<int>(step));
    host().uninstallState.set(UninstallState{UninstallState::Running{step, done_, notes_}});
  }

  void finish(bool appRemoved) {
    log().notice("finished (app removed: {}, {} notes)", appRemoved, notes_.size());
    host().uninstallState.set(UninstallState{HostUninstallResult{appRemoved, notes_}});
    host_.reset();
  }

  // Runs `work` off the main queue, then `then` with its answer on the main queue.
  template <typename Work, typename Then> void offMain(Work work, Then then) {
    auto task = [self = shared_from_this(), work = std::move(work),
                 then = std::move(then)]() mutable {
      auto answer = work();
      auto main = self->host().main_;
      main->post([self, answer = std::move(answer), then = std::move(then)]() mutable {
        then(*self, std::move(answer));
      });
    };
    if (host().background_)
      host().background_->post(std::move(task));
    else
      std::thread(std::move(task)).detach();
  }

  // A continuation that runs once, however many times it is called.
  template <typename F> static auto once(F f) {
    auto called = std::make_shared<bool>(false);
    return [called, f = std::move(f)](auto&&... arguments) mutable {
      if (*called)
        return;
      *called = true;
      f(std::forward<decltype(arguments)>(arguments)...);
    };
  }

  void sessions() {
    publish(UninstallStep::sessions);
    for (auto& [id, session] : host().sessions_)
      session->end(SessionError::Code::busy, std::string(UninstallText::sessionMessage));
    host().paired_->endPairing();
    host().paired_->stopListening();
    done_.insert(UninstallStep::sessions);
    auto& parts = host().uninstallParts_;
    if (parts.resetActivity)
      parts.resetActivity();
    if (!parts.stopJournal) {
      camera();
      return;
    }
    auto next = once([self = shared_from_this()] { self->camera(); });
    journalTimer_ =
        host().main_->after(journalStopLimit, [main = host().main_, next] { main->post(next); });
    parts.stopJournal([main = host().main_, next]() mutable { main->post(next); });
  }

  void camera() {
    journalTimer_ = {};
    publish(UninstallStep::camera);
    auto activator = host().cameraInstalled.get() ? host().cameraActivator() : nullptr;
    if (!activator) {
      done_.insert(UninstallStep::camera);
      systemParts();
      return;
    }
    offMain(
        [feed = host().services_.virtualCamera] {
          if (feed)
            feed->stop();
          return true;
        },
        [activator](UninstallSequence& self, bool) {
          // Held by the activator's completion and the timer until the answer clears both.
          auto resume = once([alive = self.shared_from_this()](
                                 std::optional<CameraExtensionActivator::Result> result) {
            alive->cameraAnswered(std::move(result));
          });
          // The request may report twice (approval, then its end): only the first answer counts.
          activator->completion = [main = self.host().main_,
                                   resume](CameraExtensionActivator::Result result) mutable {
            main->post([resume, result = std::move(result)]() mutable {
              resume(std::optional<CameraExtensionActivator::Result>(std::move(result)));
            });
          };
          self.cameraTimer_ = self.host().main_->after(
              cameraAnswerLimit, [main = self.host().main_, resume]() mutable {
                main->post([resume]() mutable {
                  resume(std::optional<CameraExtensionActivator::Result>{});
                });
              });
          activator->deactivate();
        });
  }

  void cameraAnswered(std::optional<CameraExtensionActivator::Result> result) {
    cameraTimer_ = {};
    // A later report of the same request is dropped.
    if (host().cameraActivator_)
      host().cameraActivator_->completion = nullptr;
    if (!result) {
      notes_ = {std::string(UninstallText::cameraPrefix) +
                std::string(UninstallText::cameraNoAnswer)};
    } else {
      bool failed = false;
      const std::string text = cameraResultText(*result, failed);
      if (failed)
        notes_ = {std::string(UninstallText::cameraPrefix) + text};
      else if (text.find("Restart") != std::string::npos)
        notes_ = {std::string(UninstallText::cameraRestart)};
    }
    done_.insert(UninstallStep::camera);
    systemParts();
  }

  void systemParts() {
    publish(UninstallStep::systemParts);
    auto& services = host().services_;
    std::vector<std::string> parts;
    bool microphone = false;
    if (host().microphoneInstalled.get() && services.virtualDevices)
      if (auto script = services.virtualDevices->microphoneRemovalScript()) {
        parts.push_back(std::move(*script));
        microphone = true;
      }
    if (host().loginAccessBuild.get() && services.loginAccessInstaller)
      if (auto script = services.loginAccessInstaller->uninstallScript())
        parts.push_back(std::move(*script));
    if (parts.empty()) {
      done_.insert(UninstallStep::systemParts);
      startup();
      return;
    }
    if (services.virtualMicrophone)
      services.virtualMicrophone->stop();
    offMain(
        [runner = services.administrator,
         script = systemPartsScript(parts)]() -> std::optional<std::string> {
          if (!runner)
            return std::string(installerPrepareFailedMessage);
          try {
            runner->runAsAdministrator(script);
          } catch (const std::exception& failure) {
            return std::string(failure.what());
          }
          return std::nullopt;
        },
        [microphone](UninstallSequence& self, std::optional<std::string> error) {
          if (error)
            self.notes_.push_back(std::string(UninstallText::systemPartsPrefix) + *error);
          else if (microphone)
            self.host().services_.virtualDevices->microphoneRemovedByScript();
          self.done_.insert(UninstallStep::systemParts);
          self.startup();
        });
  }

  void startup() {
    publish(UninstallStep::startup);
    // The autostart file and the launcher entries are in the user's files, which may sit on a
    // slow mount.
    offMain(
        [item = host().loginItem_,
         entries = host().uninstallParts_.launcherEntries]() -> std::optional<std::string> {
          std::optional<std::string> error;
          if (item)
            error = item->setEnabled(false);
          for (const auto& entry : entries)
            if (!unlinkItself(entry))
              log().error("launcher entry stays: {}", logPublic(std::strerror(errno)));
          return error;
        },
        [](UninstallSequence& self, std::optional<std::string> error) {
          if (error)
            self.notes_.push_back(std::string(UninstallText::startupPrefix) + *error);
          self.done_.insert(UninstallStep::startup);
          self.permissions();
        });
  }

  void permissions() {
    // X11 keeps no grant per program, so there is nothing to take back.
    publish(UninstallStep::permissions);
    done_.insert(UninstallStep::permissions);
    data();
  }

  enum class DataOutcome { cleared, localDataFailed, settingsFailed };

  void data() {
    publish(UninstallStep::data);
    offMain([parts = host().uninstallParts_] { return clearData(parts); },
            [](UninstallSequence& self, DataOutcome outcome) {
              if (outcome != DataOutcome::cleared) {
                self.notes_.push_back(std::string(outcome == DataOutcome::localDataFailed
                                                      ? UninstallText::localData
                                                      : UninstallText::settings));
                self.finish(false);
                return;
              }
              self.done_.insert(UninstallStep::data);
              self.app();
            });
  }

  static DataOutcome clearData(const UninstallParts& parts) {
    try {
      if (parts.keychain.remove) {
        makeSecureTrustStore(parts.keychain)->deleteChecked(false);
        makeLegacyTrustStore(parts.keychain)->deleteChecked(false);
        KeychainItemStore journalKey(
            std::string(hostActivityService), std::string(DiagnosticKeyStore::account), true,
            std::string(diagnosticKeyAccessGroup), std::nullopt, parts.keychain);
        journalKey.deleteChecked(false);
      }
    } catch (const std::exception& failure) {
      log().error("keychain items stay: {}", logPublic(failure.what()));
      return DataOutcome::localDataFailed;
    }
    if (parts.dataFolder && existsAsItself(*parts.dataFolder)) {
      // The file holds device secrets in clear: it is deleted, never kept in the trash.
      const fs::path secrets = *parts.dataFolder / std::string(trustStoreFileName);
      if (!unlinkItself(secrets)) {
        log().error("the paired-devices file stays: {}", logPublic(std::strerror(errno)));
        return DataOutcome::localDataFailed;
      }
      if (!parts.trash)
        return DataOutcome::localDataFailed;
      try {
        parts.trash->moveToTrash(*parts.dataFolder);
      } catch (const std::exception& failure) {
        log().error("the data folder stays: {}", logPublic(failure.what()));
        return DataOutcome::localDataFailed;
      }
    }
    if (parts.settingsFile) {
      if (!unlinkItself(*parts.settingsFile) || existsAsItself(*parts.settingsFile)) {
        log().error("the settings stay: {}", logPublic(std::strerror(errno)));
        return DataOutcome::settingsFailed;
      }
    }
    return DataOutcome::cleared;
  }

  void app() {
    publish(UninstallStep::app);
    offMain(
        [parts = host().uninstallParts_] {
          if (!parts.bundle || !parts.trash)
            return false;
          // Only a folder that says it is this app goes: never a folder someone pointed us at.
          const auto info = readBundleInfo(*parts.bundle);
          if (!info || info->identifier != hostBundleIdentifier) {
            log().error("the install folder does not hold this app's description; it stays");
            return false;
          }
          try {
            parts.trash->moveToTrash(*parts.bundle);
            return true;
          } catch (const std::exception& failure) {
            log().error("the app stays: {}", logPublic(failure.what()));
            return false;
          }
        },
        [](UninstallSequence& self, bool removed) {
          if (!removed)
            self.notes_.push_back(std::string(UninstallText::dragToTrash));
          self.done_.insert(UninstallStep::app);
          self.finish(removed);
        });
  }

  std::shared_ptr<HostController> host_;
  std::set<UninstallStep> done_;
  std::vector<std::string> notes_;
  TimerHandle journalTimer_;
  TimerHandle cameraTimer_;
};

void HostController::uninstall() {
  if (loginWindowAgent_ || uninstallState.get())
    return;
  auto sequence = std::make_shared<UninstallSequence>(shared_from_this());
  sequence->start();
}

} // namespace tamberlyn
