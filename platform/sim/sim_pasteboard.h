#pragma once
// An in-process clipboard: `copy` plays another program replacing the content.
#include "platform/pasteboard.h"

namespace tamberlyn {

class SimPasteboard final : public Pasteboard {
public:
  explicit SimPasteboard(std::int64_t initialCount = 0) : count_(initialCount) {}

  // Another program replaces the content.
  void copy(PasteboardContents contents) {
    contents_ = std::move(contents);
    ++count_;
  }

  std::int64_t changeCount() override { return count_; }
  PasteboardContents read() override {
    ++reads;
    return contents_;
  }
  std::optional<std::int64_t> write(const PasteboardContents& contents) override {
    ++writes;
    if (refuseWrites)
      return std::nullopt;
    contents_ = contents;
    return ++count_;
  }

  const PasteboardContents& contents() const { return contents_; }
  void setInUse(bool inUse) override { this->inUse = inUse; }
  int reads = 0;
  int writes = 0;
  // Plays a desktop whose clipboard is closed to the host: writes place nothing.
  bool refuseWrites = false;
  bool inUse = false;

private:
  PasteboardContents contents_;
  std::int64_t count_;
};

} // namespace tamberlyn
