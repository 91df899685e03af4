/*
 * Turns a snapshot of host facts into the page's complete view and keeps nothing between calls.
 * The facts are first reduced to two answers: whether login-window access is installed, and which
 * text, if any, counts as a problem. The trailing element and the message line then follow from
 * those. A problem's wording passes through loginAccessSetupError, which swaps recognisable raw
 * errors for fixed sentences.
 */
#include "host/app/shell/restart_login_rules.h"

#include "host/meeting/meeting_labels.h"

namespace tamberlyn {

namespace {

constexpr std::string_view restartDetailFileVault =
    "Your devices can restart this computer. With an encrypted disk, it then waits for its "
    "password.";
constexpr std::string_view restartDetailPlain =
    "Your devices can restart this computer, and reconnect when it's back.";
constexpr std::string_view loginDetailIncompatible =
    "A separate system component provides access before you sign in. Its compatibility is "
    "checked separately from ordinary remote sessions.";
constexpr std::string_view loginDetailFileVault =
    "Your devices can reach this computer at the login window and after switching users, and "
    "restart it with an encrypted disk: the disk unlocks itself once for that restart. Asks for an "
    "administrator password to set up.";
constexpr std::string_view loginDetailPlain =
    "Your devices can reach this computer at the login window and after switching users. Asks for "
    "an "
    "administrator password to set up.";
// A set-up that succeeded says so with this beginning; it is never a problem.
constexpr std::string_view setUpPrefix = "Set up";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

} // namespace

std::string loginAccessSetupError(std::string_view text) {
  const std::string lower = lowercased(text);
  // The order decides when a text matches more than one test: "Cancelled at the password prompt"
  // holds both words and reads as cancelled, because that test comes before the password one.
  if (contains(lower, "helper") || contains(lower, "didn't answer") ||
      contains(lower, "not responding"))
    return std::string(loginAccessUnreachableText);
  if (contains(lower, "cancel"))
    return std::string(loginAccessCancelledText);
  if (contains(lower, "password"))
    return std::string(loginAccessPasswordText);
  return std::string(text);
}

RestartLoginView restartLoginView(const RestartLoginFacts& facts) {
  using Trailing = RestartLoginView::Trailing;
  using Message = RestartLoginView::Message;
  RestartLoginView view;
  view.restartDetail = facts.fileVaultOn ? restartDetailFileVault : restartDetailPlain;
  view.loginAccessDetail = !facts.keychainMode ? loginDetailIncompatible
                           : facts.fileVaultOn ? loginDetailFileVault
                                               : loginDetailPlain;

  const auto& message = facts.loginAccessMessage;
  // Case and the space both count, so "Setup was cancelled." does not pass for a success.
  const bool messageIsSetUp = message && message->starts_with(setUpPrefix);
  // The compatibility note outranks the last message: while there is a note, a "Set up" success is
  // not shown.
  std::optional<std::string> problem = facts.compatibilityNote;
  if (!problem && message && !messageIsSetUp)
    problem = message;

  const bool installed = facts.loginAccessBuild.has_value();
  if (!facts.keychainMode)
    view.trailing = Trailing::needsCompatibleHost;
  else if (!installed)
    view.trailing = Trailing::setUp;
  else
    view.trailing = problem ? Trailing::needsAttention : Trailing::installed;

  // Without a problem the message is either absent or a success, so this fallback is what lets the
  // success line appear.
  const std::optional<std::string> shown = problem ? problem : message;
  if (shown && shown->starts_with(setUpPrefix)) {
    view.message = Message::good;
    view.messageText = *shown;
  } else if (shown) {
    view.message = Message::problem;
    view.messageText = loginAccessSetupError(*shown);
    // Kept raw, because the label may have replaced it with a fixed sentence.
    view.messageHelp = *shown;
  }

  view.showsButtons = facts.keychainMode && installed;
  // A differing copy alone shows nothing: access must also be installed and manageable.
  view.showsUpdate = view.showsButtons && facts.loginAccessCopyDiffers;
  return view;
}

} // namespace tamberlyn
