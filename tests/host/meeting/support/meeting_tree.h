/*
 * Grows a fake accessibility tree from the top down: each builder call stores a node, hooks its id
 * into the parent's list and returns that id, which the test passes as the parent of the next
 * call. Windows go into the application's window list, while elements of other roles go into their
 * parent's child list. The nodes live in the FakeAccessibility the test supplies, so this class
 * holds only a reference and a counter.
 */
#pragma once
// Builds application windows in a FakeAccessibility tree: applications by process id, windows,
// groups, web areas and buttons with titles, descriptions and enabled states.
#include "platform/sim/fake_accessibility.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tamberlyn::test {

// Keeps a reference to the fake, so the fake has to outlive it.
class MeetingTree {
public:
  explicit MeetingTree(FakeAccessibility& ax) : ax_(ax) {}

  // An application of process `pid`; its identity is returned.
  std::string app(std::int64_t pid) {
    // The id comes from the pid alone, so a second call with the same pid names the same
    // application.
    const auto id = "app-" + std::to_string(pid);
    auto& node = make(id, AccessibilityRole::application);
    node.processID = AccessibilityRead<std::int64_t>::of(pid);
    return id;
  }
  std::string window(const std::string& app, std::optional<std::string> address = std::nullopt) {
    const auto id = fresh("window");
    auto& node = make(id, AccessibilityRole::window);
    if (address)
      node.documentURL = AccessibilityRead<std::string>::of(*address);
    ax_.nodes[app].windows.push_back(id);
    return id;
  }
  std::string element(const std::string& parent, std::string_view role,
                      std::optional<std::string> address = std::nullopt) {
    const auto id = fresh("element");
    auto& node = make(id, role);
    if (address)
      node.documentURL = AccessibilityRead<std::string>::of(*address);
    ax_.nodes[parent].children.push_back(id);
    return id;
  }
  std::string group(const std::string& parent) { return element(parent, AccessibilityRole::group); }
  // A button titled `title`; `enabled` absent leaves the state unreadable.
  std::string button(const std::string& parent, const std::string& title,
                     std::optional<bool> enabled = true,
                     std::optional<std::string> description = std::nullopt) {
    const auto id = element(parent, AccessibilityRole::button);
    auto& node = ax_.nodes[id];
    node.name = AccessibilityRead<std::string>::of(title);
    if (description)
      node.description = AccessibilityRead<std::string>::of(*description);
    if (enabled)
      node.enabled = AccessibilityRead<bool>::of(*enabled);
    return id;
  }

private:
  FakeAccessibility::Node& make(const std::string& id, std::string_view role) {
    auto& node = ax_.nodes[id];
    node.role = AccessibilityRead<std::string>::of(std::string(role));
    return node;
  }
  // Windows and elements share one counter, so a window and then a button in a new tree become
  // "window-1" and "element-2".
  std::string fresh(const char* kind) { return kind + std::string("-") + std::to_string(++count_); }

  FakeAccessibility& ax_;
  int count_ = 0;
};

} // namespace tamberlyn::test
