#pragma once
// The desktop's clipboard on GNOME's Wayland session as the host's general pasteboard, through a
// remote-desktop session of the compositor's with its clipboard on: the session offers the host's
// content (text, PNG, the local-only marker) and writes it when a program pastes, reads what
// another program copied, and counts every change of the desktop's selection. Our own writes move
// the change count once, at `write`; the ownership change they cause is not counted again.
//
// The shell shows "screen is being shared" for as long as such a session lives, and ends every
// one at the lock screen or at the user's stop: the session is opened only while a device shares
// the clipboard (`setInUse`), and one the compositor closed is opened again, with growing pauses,
// for as long as it is in use. While none is open nothing is read and `write` places nothing,
// except the host's own write with no device connected (a copied Activity report): that opens a
// session, held until another program's copy replaces the content.
// A thread of its own opens and closes sessions and answers programs that paste, so neither the
// session's bus nor the caller ever waits on a slow reader.
#include "kit/runtime/observable.h"
#include "platform/linux/desktop_lock_watch.h"
#include "platform/pasteboard.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class MutterPasteboard final : public Pasteboard {
public:
  static constexpr std::string_view textType = "text/plain;charset=utf-8";
  static constexpr std::string_view plainTextType = "text/plain";
  static constexpr std::string_view pngType = "image/png";

  struct Options {
    // Values longer than this are neither read nor offered.
    std::size_t sizeLimit = 0;
    // One whole transfer either way, however the other program paces it.
    std::chrono::milliseconds transferDeadline{2000};
    // The pauses between attempts to open a session again: the first, and the longest.
    std::chrono::milliseconds firstRetry{250};
    std::chrono::milliseconds longestRetry{2000};
    // Absent: the user's session bus.
    std::optional<std::string> busAddress;
    // Present: while the screen is locked no session is asked for (the shell refuses them), and
    // one opens again at unlock.
    std::shared_ptr<DesktopLockWatch> lock;
  };

  explicit MutterPasteboard(Options options);
  ~MutterPasteboard() override;
  MutterPasteboard(const MutterPasteboard&) = delete;
  MutterPasteboard& operator=(const MutterPasteboard&) = delete;

  std::int64_t changeCount() override;
  PasteboardContents read() override;
  std::optional<std::int64_t> write(const PasteboardContents& contents) override;
  void setInUse(bool inUse) override;

  // Whether a session with the desktop's clipboard is open now.
  bool isOpen() const;

private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Subscription lockChanges_;
};

} // namespace tamberlyn
