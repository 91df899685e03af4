#pragma once
// Shares the clipboard with the active device: every 0.5 s, when the computer's clipboard
// changed, sends its text and/or PNG picture (within TamberlynProtocol::maxClipboardBytes) to
// the active session, and writes a device's item into the clipboard so that it is never sent
// back. Content marked local-only, or an Activity report's text, never leaves the computer.
//
// Main thread only. The host controller owns it: it sets the callbacks, calls `start` when a
// session becomes active, `stop` when the session ends, and `applyClipboard` for an item a
// device sent. The timer holds this object weakly. Without a pasteboard (a headless host) it does
// nothing.
#include "kit/protocol/control_message.h"
#include "kit/runtime/executor.h"
#include "platform/pasteboard.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

class ClipboardForwarding final : public std::enable_shared_from_this<ClipboardForwarding> {
public:
  static constexpr Duration period = std::chrono::milliseconds(500);
  static constexpr std::string_view sentLabel = "Sent to the device";
  static constexpr std::string_view receivedLabel = "Received from the device";
  static constexpr std::string_view notPlacedLabel = "Could not be placed in the clipboard";

  // Takes the clipboard's current change count as already seen.
  static std::shared_ptr<ClipboardForwarding> create(std::shared_ptr<Executor> main,
                                                     std::shared_ptr<Pasteboard> pasteboard);

  // The user's "shareClipboard" setting, read at every tick.
  std::function<bool()> sharingEnabled;
  // True while there is an active session to send to.
  std::function<bool()> hasActiveSession;
  // Sends a `clipboard` message to the active session.
  std::function<void(ControlMessage)> send;
  // The one-line note of each transfer (the controller's `lastClipboardEvent`); it never quotes
  // the content.
  std::function<void(std::string)> onNote;

  // (Re)starts watching and offers the current content at once (to the device that just became
  // active). The clipboard is in use while watching with sharing on.
  void start();
  // Drops the timer; the clipboard is no longer in use.
  void stop();
  bool isRunning() const { return timer_.isArmed(); }
  // One watch step: the timer's body.
  void tick();

  // What a watch step would send; nothing for local-only, report or empty content, or text
  // alone beyond the size limit (a picture that does not fit beside the text is left out).
  std::optional<ClipboardItem> readClipboard();
  // Writes a device's item into the clipboard, remembering the change count so the watcher
  // never sends it back. Does nothing while sharing is off. An item the desktop refused is
  // noted as not placed, never as received.
  void applyClipboard(const ClipboardItem& item);
  // `label` + ": text, N characters" (user-perceived characters) or `label` + ": an image".
  static std::string clipboardNote(const ClipboardItem& item, std::string_view label);

  std::int64_t pasteboardChangeCount() const { return pasteboardChangeCount_; }
  std::int64_t ownPasteboardChangeCount() const { return ownPasteboardChangeCount_; }

private:
  ClipboardForwarding(std::shared_ptr<Executor> main, std::shared_ptr<Pasteboard> pasteboard);
  bool sharing() const { return sharingEnabled && sharingEnabled(); }
  void note(const ClipboardItem& item, std::string_view label);

  std::shared_ptr<Executor> main_;
  std::shared_ptr<Pasteboard> pasteboard_;
  TimerHandle timer_;
  std::int64_t pasteboardChangeCount_;
  std::int64_t ownPasteboardChangeCount_ = -1;
};

} // namespace tamberlyn
