#pragma once
// The system's general clipboard: its content as the host reads and writes it, and a change
// count that moves whenever any program (this one included) replaces that content.
#include "kit/runtime/bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

// A type that marks content as never to leave this computer (the copy of an Activity report
// carries it). Offered as a clipboard format of exactly this name.
inline constexpr std::string_view localOnlyPasteboardType = "com.vellacourt.tamberlyn.local-only";

struct PasteboardContents {
  std::optional<std::string> text; // plain UTF-8 text
  std::optional<Bytes> png;        // a PNG picture
  bool localOnly = false;          // carries localOnlyPasteboardType
  friend bool operator==(const PasteboardContents&, const PasteboardContents&) = default;
};

class Pasteboard {
public:
  virtual ~Pasteboard() = default;
  // Grows each time the content is replaced; cheap, may be called often.
  virtual std::int64_t changeCount() = 0;
  // The current content; empty when there is none or it cannot be had in time.
  virtual PasteboardContents read() = 0;
  // Replaces the content and answers the change count right after this write, which the caller
  // keeps to recognise its own content later (a write never shows up as a later change);
  // nothing when the content could not be placed (the desktop's clipboard is closed to us).
  virtual std::optional<std::int64_t> write(const PasteboardContents& contents) = 0;
  // Whether a device shares the clipboard now. A desktop that shows the user while a program
  // reaches its clipboard opens that access only while it is in use; others ignore it.
  virtual void setInUse(bool) {}
};

} // namespace tamberlyn
