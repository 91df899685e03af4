#pragma once
// The desktop's clipboard on GNOME's Wayland session as the host's general pasteboard, through a
// remote-desktop session of the compositor's with its clipboard on: the session offers the host's
// content (text, PNG, the local-only marker) and writes it when a program pastes, reads what
// another program copied, and counts every change of the desktop's selection. Our own writes move
// the change count once, at `write`; the ownership change they cause is not counted again.
#include "platform/pasteboard.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamberlyn {

class MutterRemoteSession;

class MutterPasteboard final : public Pasteboard {
public:
  static constexpr std::string_view textType = "text/plain;charset=utf-8";
  static constexpr std::string_view plainTextType = "text/plain";
  static constexpr std::string_view pngType = "image/png";

  // Nothing when the compositor refuses a session or its clipboard. Values longer than
  // `readLimit` are not read.
  static std::unique_ptr<MutterPasteboard>
  open(std::size_t readLimit, const std::optional<std::string>& busAddress = std::nullopt);
  ~MutterPasteboard() override;

  std::int64_t changeCount() override;
  PasteboardContents read() override;
  std::int64_t write(const PasteboardContents& contents) override;

private:
  struct Shared;
  MutterPasteboard(std::unique_ptr<MutterRemoteSession> session, std::shared_ptr<Shared> shared,
                   std::size_t readLimit);

  std::shared_ptr<Shared> shared_;
  std::size_t readLimit_;
  std::unique_ptr<MutterRemoteSession> session_;
};

} // namespace tamberlyn
