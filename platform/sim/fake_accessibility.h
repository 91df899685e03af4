/*
 * Answers accessibility queries from a map that a test fills in directly. Elements handed to the
 * caller carry just an identity, and each later read uses it to find the node again, so a change
 * to a node shows in the next read even through an element obtained earlier. Focus and the
 * frontmost application are likewise stored as identities. There is no locking, so changes and
 * reads must not overlap across threads.
 */
#pragma once
// An accessibility tree held in memory, for tests: nodes by identity with the attributes a test
// sets, any read answerable as busy or failed, and a count of reads.
#include "platform/accessibility.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

class FakeAccessibility final : public Accessibility {
public:
  // Attributes start out absent, so a test sets just those its case needs. `children` and
  // `windows` hold identities, which need not have a node yet.
  struct Node {
    AccessibilityRead<std::string> role = AccessibilityRead<std::string>::absent();
    AccessibilityRead<std::string> name = AccessibilityRead<std::string>::absent();
    AccessibilityRead<std::string> description = AccessibilityRead<std::string>::absent();
    AccessibilityRead<std::string> documentURL = AccessibilityRead<std::string>::absent();
    AccessibilityRead<std::int64_t> processID = AccessibilityRead<std::int64_t>::absent();
    AccessibilityRead<bool> enabled = AccessibilityRead<bool>::absent();
    AccessibilityRead<bool> editable = AccessibilityRead<bool>::absent();
    AccessibilityRead<bool> valueSettable = AccessibilityRead<bool>::absent();
    AccessibilityRead<ScreenPoint> position = AccessibilityRead<ScreenPoint>::absent();
    AccessibilityRead<ElementSize> size = AccessibilityRead<ElementSize>::absent();
    std::vector<std::string> children;
    std::vector<std::string> windows;
    // For an application: its focused element, or how reading it fails.
    AccessibilityRead<std::string> focused = AccessibilityRead<std::string>::absent();
  };

  bool trusted = true;
  // An identity in `nodes`. While unset there is no frontmost application and `applications` gives
  // an empty list.
  std::optional<std::string> frontmost;
  // A std::map keeps references to its nodes valid as others are added, so the result of
  // `textField` can still be adjusted after more fields are made.
  std::map<std::string, Node> nodes;
  // The last timeout given for each identity, kept for a test to inspect; reads here do not
  // consult it.
  std::map<std::string, Duration> timeouts;
  // Runs before each role read, with the element's identity (a test's clock may move there).
  std::function<void(const std::string&)> onRoleRead;

  // A text field at (x, y) of the given size, enabled and editable.
  Node& textField(const std::string& id, double x, double y, double width, double height) {
    // Reusing an identity overwrites the five attributes below and leaves the rest, such as its
    // name or children, as they were.
    Node& node = nodes[id];
    node.role = AccessibilityRead<std::string>::of(std::string(AccessibilityRole::textField));
    node.enabled = AccessibilityRead<bool>::of(true);
    node.editable = AccessibilityRead<bool>::of(true);
    node.position = AccessibilityRead<ScreenPoint>::of({x, y});
    node.size = AccessibilityRead<ElementSize>::of({width, height});
    return node;
  }
  // Makes `id` the focused element of the frontmost application "app".
  void focus(const std::string& id) {
    frontmost = "app";
    // Creates the "app" node if needed but sets neither its role nor its process number, so
    // `applicationOf` finds it only once a test fills in both.
    nodes["app"].focused = AccessibilityRead<std::string>::of(id);
  }

  bool isTrusted() override { return trusted; }
  std::optional<AccessibilityElement> frontmostApplication() override {
    if (!frontmost)
      return std::nullopt;
    return element(*frontmost);
  }
  // Lists the frontmost application alone; other application nodes are reachable through
  // `applicationOf`.
  AccessibilityRead<std::vector<AccessibilityElement>> applications() override {
    std::vector<AccessibilityElement> out;
    if (frontmost)
      out.push_back(element(*frontmost));
    return AccessibilityRead<std::vector<AccessibilityElement>>::of(std::move(out));
  }
  void setTimeout(const AccessibilityElement& e, Duration timeout) override {
    timeouts[e.identity] = timeout;
  }
  AccessibilityRead<AccessibilityElement> focusedElement(const AccessibilityElement& app) override {
    const auto& read = node(app).focused;
    // Without a value there is no identity to turn into an element, so the status is carried over
    // and the caller sees the same busy, failed or absent answer the test stored.
    if (!read.value)
      return {read.status, std::nullopt};
    return AccessibilityRead<AccessibilityElement>::of(element(*read.value));
  }
  AccessibilityRead<std::vector<AccessibilityElement>>
  windows(const AccessibilityElement& app) override {
    return list(node(app).windows);
  }
  AccessibilityRead<std::vector<AccessibilityElement>>
  children(const AccessibilityElement& e) override {
    return list(node(e).children);
  }
  AccessibilityRead<AccessibilityElement> applicationOf(std::int64_t processID) override {
    for (const auto& [id, n] : nodes) {
      // Both values must be present and equal. Nodes are visited in identity order, so if two
      // applications share a process number, the lower identity wins: "app1" before "app2". The
      // role is taken from the node directly, so `onRoleRead` does not run for this search.
      if (n.role.value == AccessibilityRole::application && n.processID.value == processID)
        return AccessibilityRead<AccessibilityElement>::of(element(id));
    }
    return AccessibilityRead<AccessibilityElement>::absent();
  }
  AccessibilityRead<std::string> role(const AccessibilityElement& e) override {
    // The hook runs before the node is looked up, so whatever it changes in that node is already
    // part of this answer.
    if (onRoleRead)
      onRoleRead(e.identity);
    return node(e).role;
  }
  AccessibilityRead<std::string> name(const AccessibilityElement& e) override {
    return node(e).name;
  }
  AccessibilityRead<std::string> description(const AccessibilityElement& e) override {
    return node(e).description;
  }
  AccessibilityRead<std::string> documentURL(const AccessibilityElement& e) override {
    return node(e).documentURL;
  }
  AccessibilityRead<std::int64_t> processID(const AccessibilityElement& e) override {
    return node(e).processID;
  }
  AccessibilityRead<bool> enabled(const AccessibilityElement& e) override {
    return node(e).enabled;
  }
  AccessibilityRead<bool> editable(const AccessibilityElement& e) override {
    return node(e).editable;
  }
  AccessibilityRead<bool> valueSettable(const AccessibilityElement& e) override {
    return node(e).valueSettable;
  }
  AccessibilityRead<ScreenPoint> position(const AccessibilityElement& e) override {
    return node(e).position;
  }
  AccessibilityRead<ElementSize> size(const AccessibilityElement& e) override {
    return node(e).size;
  }

private:
  static AccessibilityElement element(const std::string& id) { return {id, nullptr}; }
  // Indexing inserts a blank node for an unknown identity, so reading one answers absent instead
  // of failing, but it also grows `nodes`.
  Node& node(const AccessibilityElement& e) { return nodes[e.identity]; }
  // Keeps the order of the identities. An empty list is still a read with a value, not an absent
  // one.
  AccessibilityRead<std::vector<AccessibilityElement>> list(const std::vector<std::string>& ids) {
    std::vector<AccessibilityElement> out;
    for (const auto& id : ids)
      out.push_back(element(id));
    return AccessibilityRead<std::vector<AccessibilityElement>>::of(std::move(out));
  }
};

} // namespace tamberlyn
