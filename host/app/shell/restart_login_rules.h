#pragma once
// What the Restart & Login page of the settings shows, decided from the host's published state:
// the two rows' details, the login-window row's trailing element, its message line and its
// buttons. Pure.
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

inline constexpr std::string_view loginAccessUnreachableText =
    "The system component couldn't be reached. No change was confirmed.";
inline constexpr std::string_view loginAccessCancelledText = "Setup was cancelled.";
inline constexpr std::string_view loginAccessPasswordText =
    "The administrator password wasn't accepted.";

// The text the page shows for a failed set-up, update or removal: the helper being unreachable
// first, then a cancelled prompt, then a refused password (case ignored); else `text` itself.
std::string loginAccessSetupError(std::string_view text);

struct RestartLoginFacts {
  bool fileVaultOn = false;
  // Login-window access can be managed by this build (the keychain trust mode).
  bool keychainMode = false;
  std::optional<std::string> loginAccessBuild;
  std::optional<std::string> loginAccessMessage;
  std::optional<std::string> compatibilityNote;
  bool loginAccessCopyDiffers = false;
};

struct RestartLoginView {
  std::string restartDetail;
  std::string loginAccessDetail;
  // The login-window row's end: a status (needs a compatible Host, needs attention, installed)
  // or the "Set up…" button.
  enum class Trailing { needsCompatibleHost, setUp, needsAttention, installed };
  Trailing trailing = Trailing::needsCompatibleHost;
  // The message line under it: nothing, a good note, or a problem label with the full text as
  // its help.
  enum class Message { none, good, problem };
  Message message = Message::none;
  std::string messageText;
  std::string messageHelp;
  // The "Update…" / "Turn off…" row, and whether "Update…" is in it.
  bool showsButtons = false;
  bool showsUpdate = false;
  friend bool operator==(const RestartLoginView&, const RestartLoginView&) = default;
};

RestartLoginView restartLoginView(const RestartLoginFacts& facts);

} // namespace tamberlyn
