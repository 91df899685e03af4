#pragma once
// The X server's current cursor through XFixes, encoded as PNG. The picture is re-encoded only
// when the server's cursor serial moves.
#include "platform/cursor_source.h"
#include "platform/linux/x11_connection.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tamberlyn {

// XFixes hands cursor pixels as premultiplied ARGB32, one per `unsigned long` (so 8 bytes each
// on 64-bit systems, upper half unused). Converts them to straight-alpha RGBA and encodes a PNG;
// nothing when the size and pixel count disagree or encoding fails.
std::optional<Bytes> encodeCursorPng(std::uint32_t width, std::uint32_t height,
                                     std::span<const unsigned long> pixels);

class XFixesCursorSource final : public CursorSource {
public:
  // Nothing when the server lacks the XFixes extension.
  static std::unique_ptr<XFixesCursorSource> create(std::shared_ptr<X11Connection> connection);

  std::optional<CursorImage> currentCursor() override;

private:
  explicit XFixesCursorSource(std::shared_ptr<X11Connection> connection)
      : connection_(std::move(connection)) {}
  std::shared_ptr<X11Connection> connection_;
  std::optional<CursorImage> cached_;
};

} // namespace tamberlyn
