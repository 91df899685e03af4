/*
 * Plays the host behind the dashboard by writing to the observables the views read.
 * `applyScenario` stages a starting state, partly through the same methods that tests and views
 * call later, such as `openInvitation` and `setMonitorMicrophone`. It adds to the state already
 * there without resetting it, so each scenario expects a fresh object. Times come from the clock
 * passed in, which has to outlive the host.
 */
#include "testing/fake_dashboard_host.h"

#include "kit/security/pairing_invitation.h"

#include <array>

namespace tamberlyn {

namespace {
PairingInvitation invitationWithToken(std::uint8_t seed) {
  std::array<std::uint8_t, 16> token{};
  // The cast keeps the low eight bits: seed 0 gives 5, 22, 39 and so on, and its last byte, 260,
  // becomes 4. Different seeds give different tokens until the seed itself wraps after 256.
  for (std::size_t i = 0; i < token.size(); ++i)
    token[i] = static_cast<std::uint8_t>(seed * 31 + i * 17 + 5);
  return {"0A4F6C2E-5B1D-4E8A-9C3F-7D2B1E6A9F40", "Studio Linux",
          SecretBytes(ByteView(token.data(), token.size()))};
}
} // namespace

const PairingInvitation& FakeDashboardHost::sampleInvitation() {
  // Seed 0 is also what the first `openInvitation` of a new host uses, so both carry the same
  // token.
  static const PairingInvitation invitation = invitationWithToken(0);
  return invitation;
}

TrustedDevice fakeTrustedDevice(std::string id, std::string name, std::string model,
                                WallTime pairedAt) {
  TrustedDevice device;
  device.id = std::move(id);
  device.name = std::move(name);
  device.model = std::move(model);
  device.secret = SecretBytes(32);
  device.pairedAt = pairedAt;
  return device;
}

void FakeDashboardHost::setMonitorMicrophone(bool monitor) {
  // Only switching on can fail. Switching off also clears the problem text left by an earlier
  // failure.
  const bool fails = monitor && monitorFails;
  monitorProblem_.set(fails
                          ? std::optional(std::string(HostController::monitorMicrophoneFailedText))
                          : std::nullopt);
  monitor_.set(monitor && !fails);
}

void FakeDashboardHost::applyScenario(std::string_view scenario) {
  const auto day = clock_.wallNow() - std::chrono::hours(24 * 40);
  auto twoDevices = [&] {
    devices_.set({fakeTrustedDevice("A1", "Ana's iPad", "iPad13,4", day),
                  fakeTrustedDevice("B2", "Work iPhone", "iPhone15,2", day)});
  };
  // Returns early, as this scenario has an invitation but no paired devices.
  if (scenario == "first-run") {
    openInvitation();
    return;
  }
  // The prefix tests also take in longer names such as "trust-problem-working". "expired" gets
  // just the devices, with no invitation open.
  if (scenario == "paired" || scenario == "pairing-another" || scenario == "expired" ||
      scenario.starts_with("trust-problem") || scenario == "devices-saving" ||
      scenario.starts_with("activity"))
    twoDevices();
  if (scenario == "pairing-another")
    openInvitation();
  if (scenario.starts_with("trust-problem"))
    trustProblem_.set("Tamberlyn Host couldn't read its list of paired devices.");
  if (scenario == "trust-problem-working" || scenario == "devices-saving")
    storeBusy_.set(true);
  if (scenario == "connected" || scenario == "camera-live" || scenario == "camera-none" ||
      scenario == "session" || scenario == "session-mic-failed" ||
      scenario == "session-screen-fallback") {
    twoDevices();
    session_.set(ActiveSessionSummary{"Ana's iPad", MediaState{true, true, true},
                                      clock_.wallNow() - std::chrono::minutes(12)});
    // Packet times are on the monotonic clock, unlike the session's start above, which is wall
    // time.
    lastPacket = clock_.monotonic();
  }
  if (scenario == "session-screen-fallback") {
    displayMode_.set(SessionDisplayMode::separate);
    virtualDisplay = false;
    displayNote_.set(std::string(HostController::separateScreenFallbackText));
  }
  if (scenario == "session-mic-failed") {
    // The user switched "Hear the mic here" on and the sound server gave no playback.
    monitorFails = true;
    setMonitorMicrophone(true);
  }
  if (scenario == "session") {
    quality_.set(StreamQuality{12'000'000, 60, true, 0.75, ConnectionLevel::reduced});
    lastClipboardEvent().set("Sent to the device: text, 42 characters");
    fileNote_.set(HostController::FileNote{"Report.pdf is in Downloads",
                                           std::filesystem::path("/tmp/Report.pdf"), false});
    virtualDisplay = true;
    displayMode_.set(SessionDisplayMode::separate);
  }
}

// A failed load keeps the problem as it was and does not create one.
bool FakeDashboardHost::loadTrustedDevices() {
  ++loads;
  if (loadSucceeds)
    trustProblem_.set(std::nullopt);
  return loadSucceeds;
}

bool FakeDashboardHost::saveTrustedDevices() {
  ++saves;
  if (saveSucceeds) {
    // Cleared only on success, so after a failed save the change still counts as pending.
    pendingSave = false;
    trustProblem_.set(std::nullopt);
  }
  return saveSucceeds;
}

void FakeDashboardHost::openInvitation() {
  // While the trust list has a problem no invitation opens, and `invitationsOpened` does not count
  // the attempt.
  if (trustProblem_.get())
    return;
  ++invitationsOpened;
  lastPaired_.set(std::nullopt);
  // Set before the invitation, so whoever reacts to the new invitation already finds its expiry.
  expiresAt_.set(clock_.wallNow() + std::chrono::seconds(600));
  invitation_.set(invitationWithToken(static_cast<std::uint8_t>(tokenSerial_++)));
}

void FakeDashboardHost::endPairing() {
  expiresAt_.set(std::nullopt);
  invitation_.set(std::nullopt);
}

void FakeDashboardHost::pair(TrustedDevice device) {
  auto devices = devices_.get();
  // Copied before the device is moved into the list, since the name is needed afterwards.
  const auto name = device.name;
  devices.push_back(std::move(device));
  endPairing();
  lastPaired_.set(name);
  // Published last: an observer of the list finds the invitation gone and the new device's name in
  // place.
  devices_.set(std::move(devices));
}

void FakeDashboardHost::disconnect() {
  ++disconnects;
  session_.set(std::nullopt);
}

void FakeDashboardHost::sendFiles(std::vector<std::filesystem::path> files) {
  // Each call stays a batch of its own, even an empty one.
  sentFiles.push_back(std::move(files));
}

} // namespace tamberlyn
