#pragma once
// The accessibility tree of the running applications: which application is in front, its windows,
// the focused element, and each element's role, texts, states and frame. Every read answers a
// value, "absent" (the element has no such attribute), "busy" (the application did not answer in
// time) or "failed". Implementations are confined to one queue.
#include "kit/runtime/clock.h"
#include "platform/display_bounds.h"
#include "platform/pointer_locator.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlyn {

// One element of the tree. Two elements are the same when their identities are equal (the
// backend's stable name for the object); `handle` is the backend's own reference.
struct AccessibilityElement {
  std::string identity;
  std::shared_ptr<void> handle;
  friend bool operator==(const AccessibilityElement& a, const AccessibilityElement& b) {
    return a.identity == b.identity;
  }
};

enum class AccessibilityStatus { value, absent, busy, failed };

template <typename T> struct AccessibilityRead {
  AccessibilityStatus status = AccessibilityStatus::failed;
  std::optional<T> value;

  static AccessibilityRead of(T v) { return {AccessibilityStatus::value, std::move(v)}; }
  static AccessibilityRead absent() { return {AccessibilityStatus::absent, std::nullopt}; }
  static AccessibilityRead busy() { return {AccessibilityStatus::busy, std::nullopt}; }
  static AccessibilityRead failed() { return {AccessibilityStatus::failed, std::nullopt}; }
  bool isBusy() const { return status == AccessibilityStatus::busy; }
};

// Role names as the core compares them.
namespace AccessibilityRole {
inline constexpr std::string_view textField = "AXTextField";
inline constexpr std::string_view textArea = "AXTextArea";
inline constexpr std::string_view comboBox = "AXComboBox";
inline constexpr std::string_view window = "AXWindow";
inline constexpr std::string_view application = "AXApplication";
inline constexpr std::string_view button = "AXButton";
inline constexpr std::string_view menuButton = "AXMenuButton";
inline constexpr std::string_view staticText = "AXStaticText";
inline constexpr std::string_view menuBar = "AXMenuBar";
inline constexpr std::string_view webArea = "AXWebArea";
inline constexpr std::string_view group = "AXGroup";
inline constexpr std::string_view unknown = "AXUnknown";
} // namespace AccessibilityRole

struct ElementSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const ElementSize&, const ElementSize&) = default;
};

class Accessibility {
public:
  virtual ~Accessibility() = default;

  // Whether this process may read the tree at all.
  virtual bool isTrusted() = 0;
  // The application in front; nothing when none is.
  virtual std::optional<AccessibilityElement> frontmostApplication() = 0;
  // Every application the tree lists.
  virtual AccessibilityRead<std::vector<AccessibilityElement>> applications() = 0;
  // How long reads on `element` wait for its application.
  virtual void setTimeout(const AccessibilityElement& element, Duration timeout) = 0;

  virtual AccessibilityRead<AccessibilityElement>
  focusedElement(const AccessibilityElement& application) = 0;
  virtual AccessibilityRead<std::vector<AccessibilityElement>>
  windows(const AccessibilityElement& application) = 0;
  virtual AccessibilityRead<std::vector<AccessibilityElement>>
  children(const AccessibilityElement& element) = 0;

  // Bounded reads for trees that may be hostile: at most `maxCount` values, the first ones.
  // Backends that can stop early override these.
  virtual AccessibilityRead<std::vector<AccessibilityElement>>
  windowsUpTo(const AccessibilityElement& application, std::size_t maxCount) {
    return firstOf(windows(application), maxCount);
  }
  virtual AccessibilityRead<std::vector<AccessibilityElement>>
  childrenUpTo(const AccessibilityElement& element, std::size_t maxCount) {
    return firstOf(children(element), maxCount);
  }
  // The application element of a process: the first listed application it owns.
  virtual AccessibilityRead<AccessibilityElement> applicationOf(std::int64_t processID) {
    auto all = applications();
    if (!all.value)
      return {all.status, std::nullopt};
    for (auto& application : *all.value) {
      const auto owner = this->processID(application);
      if (owner.value && *owner.value == processID)
        return AccessibilityRead<AccessibilityElement>::of(std::move(application));
    }
    return AccessibilityRead<AccessibilityElement>::absent();
  }

  virtual AccessibilityRead<std::string> role(const AccessibilityElement& element) = 0;
  virtual AccessibilityRead<std::string> name(const AccessibilityElement& element) = 0;
  virtual AccessibilityRead<std::string> description(const AccessibilityElement& element) = 0;
  virtual AccessibilityRead<std::string> documentURL(const AccessibilityElement& element) = 0;
  // The process that owns the element's application.
  virtual AccessibilityRead<std::int64_t> processID(const AccessibilityElement& element) = 0;

  virtual AccessibilityRead<bool> enabled(const AccessibilityElement& element) = 0;
  virtual AccessibilityRead<bool> editable(const AccessibilityElement& element) = 0;
  // Whether the element's value may be set (a combo box that takes typed text).
  virtual AccessibilityRead<bool> valueSettable(const AccessibilityElement& element) = 0;

  // The frame in global screen pixels, origin top left.
  virtual AccessibilityRead<ScreenPoint> position(const AccessibilityElement& element) = 0;
  virtual AccessibilityRead<ElementSize> size(const AccessibilityElement& element) = 0;

private:
  static AccessibilityRead<std::vector<AccessibilityElement>>
  firstOf(AccessibilityRead<std::vector<AccessibilityElement>> read, std::size_t maxCount) {
    if (read.value && read.value->size() > maxCount)
      read.value->resize(maxCount);
    return read;
  }
};

} // namespace tamberlyn
