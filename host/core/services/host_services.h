#pragma once
// Every neighbouring service the host core calls, in one bundle the host controller receives.
// Production fills it with the real subsystems as they arrive; tests fill it with the recording
// fakes of tests/host/core/support. An absent member means the service is not there (the
// login-window agent has no journal, no camera or microphone feeds).
#include "host/core/services/components.h"
#include "host/core/services/journal.h"
#include "host/core/services/login_window.h"
#include "host/core/services/screen_media.h"
#include "platform/administrator_runner.h"

#include <functional>
#include <memory>

namespace tamberlyn {

struct HostServices {
  // Screen, input and media.
  std::shared_ptr<DisplayManager> displayManager;
  ScreenStreamerFactory makeScreenStreamer;
  InputInjectorFactory makeInputInjector;
  std::shared_ptr<MeetingDetector> meetingDetector;
  std::shared_ptr<TextInputMonitor> textInputMonitor;
  std::shared_ptr<MacSpeakers> speakers;
  std::shared_ptr<MacMicrophone> microphone;
  std::shared_ptr<MicrophoneMonitor> microphoneMonitor;
  std::shared_ptr<VirtualMicrophoneFeed> virtualMicrophone;
  std::shared_ptr<VirtualCameraFeed> virtualCamera;
  std::shared_ptr<SampleBufferLayerRenderer> cameraRenderer;

  // Privileged helper and login window.
  AccessFileReader readAccessFile;
  std::shared_ptr<LoginAccessService> loginAccess;
  std::shared_ptr<PowerAssertions> power;
  std::shared_ptr<FileVaultState> fileVault;
  std::shared_ptr<PrivilegedHelper> helper;
  std::shared_ptr<LoginAccessInstaller> loginAccessInstaller;
  std::shared_ptr<SystemRestart> systemRestart;
  ScreenSharingClientFactory makeScreenSharingClient;

  // Activity journal; absent in the login-window agent, where nothing is recorded.
  std::shared_ptr<DiagnosticRecorder> journal;

  // Installation, components and updates.
  std::shared_ptr<Updater> updater;
  std::shared_ptr<VirtualDeviceInstaller> virtualDevices;
  // The system's camera extension requests, and what its activator needs to word the answers.
  std::shared_ptr<SystemExtensionRequests> systemExtensions;
  std::function<void()> openExtensionSettings;
  std::function<bool()> hasTeamIdentifier;
  // The one runner of administrator scripts: login-window access, components, the uninstall.
  std::shared_ptr<AdministratorRunner> administrator;
  // Starts a fresh copy of the app after `seconds` (at least 1) and quits this one.
  std::function<void(double seconds)> relaunch;
};

} // namespace tamberlyn
