/*
 * Reads the user interface of other applications over the AT-SPI accessibility bus and answers in
 * the platform-neutral `AccessibilityElement` and `AccessibilityRead` types. `create` connects to
 * the bus and registers a focus listener, whose callback keeps the focused element in `State`. The
 * focus and trust queries first run `pump` to take in waiting events, then prefer that remembered
 * element and fall back to walking the tree. Each element handle owns one GObject reference:
 * `wrap` takes a reference over, `native` only borrows it. Failed reads go through `failure`,
 * which separates a slow application ("busy") from other errors.
 */
#include "platform/linux/atspi_accessibility.h"

#include <atspi/atspi.h>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace tamberlyn {
namespace {

// Registering and deregistering must name the same event, so both use this constant.
constexpr const char* focusEvent = "object:state-changed:focused";
// How many elements a search for the focused element looks at before giving up.
constexpr int searchLimit = 2000;

// Borrows the pointer without adding a reference, so the result must not outlive `element` and
// must not be unreferenced by the caller.
AtspiAccessible* native(const AccessibilityElement& element) {
  return static_cast<AtspiAccessible*>(element.handle.get());
}

// Joins the application's bus name and the object's path, since a path is distinct only within one
// application. Bus name ":1.42" and path "/a/7" give ":1.42:/a/7". A missing part is left empty.
// `focusedElement` compares these strings to tell whether two handles mean the same application.
std::string identityOf(AtspiAccessible* accessible) {
  auto* object = reinterpret_cast<AtspiObject*>(accessible);
  std::string identity;
  if (object->app && object->app->bus_name)
    identity = object->app->bus_name;
  identity += ":";
  if (object->path)
    identity += object->path;
  return identity;
}

// Takes over one reference.
AccessibilityElement wrap(AtspiAccessible* accessible) {
  // The deleter releases the reference when the last copy of the handle goes. A caller that still
  // needs its own reference has to add one before calling.
  return {identityOf(accessible), std::shared_ptr<void>(accessible, [](void* p) {
            g_object_unref(static_cast<GObject*>(p));
          })};
}

// A read that failed: "busy" when the application did not answer in time.
template <typename T> AccessibilityRead<T> failure(GError* error) {
  // Timeouts are recognised by the message text, and `strstr` is case-sensitive, hence both
  // spellings of "did not receive a reply". The test has to come before the error is freed,
  // because the message belongs to it. A null error counts as a plain failure.
  const bool timedOut =
      error && error->message &&
      (std::strstr(error->message, "NoReply") ||
       std::strstr(error->message, "did not receive a reply") ||
       std::strstr(error->message, "Did not receive a reply") ||
       std::strstr(error->message, "Timeout") || std::strstr(error->message, "timed out"));
  if (error)
    g_error_free(error);
  return timedOut ? AccessibilityRead<T>::busy() : AccessibilityRead<T>::failed();
}

// Takes ownership of both arguments. An error wins over any value; a null string without an error
// is "absent", while an empty string is a value that was read.
AccessibilityRead<std::string> text(gchar* value, GError* error) {
  if (error)
    return failure<std::string>(error);
  if (!value)
    return AccessibilityRead<std::string>::absent();
  std::string out(value);
  g_free(value);
  return AccessibilityRead<std::string>::of(std::move(out));
}

// An element whose state set cannot be had reads as not having the state, so callers cannot tell a
// failed read from a cleared state.
bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
  if (!states)
    return false;
  const bool has = atspi_state_set_contains(states, state);
  g_object_unref(states);
  return has;
}

bool isWindowRole(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

// The first descendant (itself included) that holds `state`, looking at most at `budget`
// elements; a new reference.
AtspiAccessible* findWithState(AtspiAccessible* root, AtspiStateType state, int& budget) {
  // The budget is shared by reference across the whole recursion, so it limits the total number of
  // elements, not the depth or each level. With a budget of 2, the root leaves 1 and its first
  // child leaves 0; the loops then stop.
  if (--budget < 0)
    return nullptr;
  // The extra reference lets the result survive the caller's release of the child it was found
  // through.
  if (hasState(root, state))
    return static_cast<AtspiAccessible*>(g_object_ref(root));
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(root, &error);
  // Only this subtree is given up; the calling level sees "not found" and goes on with the next
  // sibling.
  if (error) {
    g_error_free(error);
    return nullptr;
  }
  for (gint i = 0; i < count && budget > 0; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(root, i, &error);
    if (error) {
      // The error must be cleared before the next turn, since GLib calls expect an empty error
      // slot. One unreadable child does not end the search.
      g_error_free(error);
      error = nullptr;
      continue;
    }
    if (!child)
      continue;
    AtspiAccessible* found = findWithState(child, state, budget);
    g_object_unref(child);
    if (found)
      return found;
  }
  return nullptr;
}

} // namespace

// What the listener callback and the queries share. It lives on the heap at a fixed address,
// because the listener keeps a raw pointer to it.
struct AtspiAccessibility::State {
  bool onWayland = false;
  GMainContext* context = nullptr;
  AtspiEventListener* listener = nullptr;
  AtspiAccessible* focused = nullptr; // one reference while held

  ~State() {
    // The listener goes first: its callback writes to `focused` through the raw pointer, so it
    // must be deregistered before the members are released.
    if (listener) {
      atspi_event_listener_deregister(listener, focusEvent, nullptr);
      g_object_unref(listener);
    }
    if (focused)
      g_object_unref(focused);
    if (context)
      g_main_context_unref(context);
  }

  static void onFocus(AtspiEvent* event, void* data) {
    auto* self = static_cast<State*>(data);
    // For a state change, `detail1` is 1 when the state was gained and 0 when it was lost.
    if (event->source && event->detail1 == 1) {
      if (self->focused)
        g_object_unref(self->focused);
      // The event is freed below, so keeping its source needs a reference of its own.
      self->focused = static_cast<AtspiAccessible*>(g_object_ref(event->source));
    } else if (event->source && self->focused == event->source) {
      g_object_unref(self->focused);
      self->focused = nullptr;
    }
    // The callback owns the event it is given and must free it on every path.
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }
};

std::shared_ptr<AtspiAccessibility> AtspiAccessibility::create(bool onWayland) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without a session bus address there is no desktop session to ask, so this gives up before
  // libatspi is started.
  if (!bus || !*bus)
    return nullptr;
  // 0 the first time, 1 when already started; anything else is a failure.
  if (atspi_init() > 1 || !atspi_get_a11y_bus())
    return nullptr;
  auto state = std::make_unique<State>();
  state->onWayland = onWayland;
  state->context = g_main_context_new();
  // A private context keeps event delivery under this class's control: `pump` iterates this same
  // context to have waiting focus events dispatched.
  atspi_set_main_context(state->context);
  // The raw pointer stays valid when `state` is moved into the object below, since moving a
  // `unique_ptr` does not move what it points to.
  state->listener = atspi_event_listener_new(State::onFocus, state.get(), nullptr);
  GError* error = nullptr;
  if (!atspi_event_listener_register(state->listener, focusEvent, &error)) {
    if (error)
      g_error_free(error);
    return nullptr;
  }
  return std::shared_ptr<AtspiAccessibility>(new AtspiAccessibility(std::move(state)));
}

AtspiAccessibility::AtspiAccessibility(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the `unique_ptr` needs the complete `State`.
AtspiAccessibility::~AtspiAccessibility() = default;

void AtspiAccessibility::pump() {
  // FALSE means do not block: the loop dispatches what is ready and ends as soon as nothing is
  // waiting.
  while (g_main_context_iteration(state_->context, FALSE)) {
  }
}

bool AtspiAccessibility::isTrusted() {
  pump();
  // Trusted here means the accessibility bus answers.
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop)
    return false;
  GError* error = nullptr;
  // The count is thrown away; the call is a probe whose error matters. A desktop with no
  // applications still counts as trusted.
  atspi_accessible_get_child_count(desktop, &error);
  g_object_unref(desktop);
  if (error) {
    g_error_free(error);
    return false;
  }
  return true;
}

std::optional<AccessibilityElement> AtspiAccessibility::frontmostApplication() {
  pump();
  GError* error = nullptr;
  if (state_->focused) {
    // Once a focused element is remembered, it alone decides: if its application cannot be read,
    // the answer is nothing, without trying the window scan.
    AtspiAccessible* application = atspi_accessible_get_application(state_->focused, &error);
    if (application)
      return wrap(application);
    if (error)
      g_error_free(error);
    return std::nullopt;
  }
  // No focus event yet: the application with the active window.
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop)
    return std::nullopt;
  std::optional<AccessibilityElement> found;
  const gint count = atspi_accessible_get_child_count(desktop, &error);
  // An error at desktop level ends the scan, while errors inside one application are ignored so
  // that the next can still be looked at.
  for (gint i = 0; !error && i < count && !found; ++i) {
    AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, &error);
    if (!application)
      continue;
    const gint windows = atspi_accessible_get_child_count(application, nullptr);
    for (gint w = 0; w < windows && !found; ++w) {
      AtspiAccessible* window = atspi_accessible_get_child_at_index(application, w, nullptr);
      if (!window)
        continue;
      // `wrap` consumes one reference and the loop releases its own below, so a second one is
      // taken here.
      if (hasState(window, ATSPI_STATE_ACTIVE))
        found = wrap(static_cast<AtspiAccessible*>(g_object_ref(application)));
      g_object_unref(window);
    }
    g_object_unref(application);
  }
  if (error)
    g_error_free(error);
  g_object_unref(desktop);
  return found;
}

AccessibilityRead<std::vector<AccessibilityElement>> AtspiAccessibility::applications() {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop)
    return AccessibilityRead<std::vector<AccessibilityElement>>::failed();
  // The desktop is wrapped as an ordinary element so that `children` can list it; the applications
  // are its children.
  AccessibilityElement root{"desktop", std::shared_ptr<void>(desktop, [](void* p) {
                              g_object_unref(static_cast<GObject*>(p));
                            })};
  return children(root);
}

void AtspiAccessibility::setTimeout(const AccessibilityElement&, Duration timeout) {
  // libatspi has one timeout for every call.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // The element is ignored, so the last timeout set applies to reads of every application.
  // Fractions of a millisecond are dropped: 250.9 ms becomes 250.
  atspi_set_timeout(static_cast<gint>(ms), -1);
}

AccessibilityRead<AccessibilityElement>
AtspiAccessibility::focusedElement(const AccessibilityElement& application) {
  pump();
  if (state_->focused) {
    GError* error = nullptr;
    AtspiAccessible* owner = atspi_accessible_get_application(state_->focused, &error);
    if (!owner)
      return failure<AccessibilityElement>(error);
    // Compared by identity string, as the two handles may be different objects. When the
    // remembered focus lies in another application, the tree search below answers instead.
    const bool ours = identityOf(owner) == application.identity;
    g_object_unref(owner);
    if (ours)
      return AccessibilityRead<AccessibilityElement>::of(
          wrap(static_cast<AtspiAccessible*>(g_object_ref(state_->focused))));
  }
  int budget = searchLimit;
  AtspiAccessible* found = findWithState(native(application), ATSPI_STATE_FOCUSED, budget);
  if (!found)
    return AccessibilityRead<AccessibilityElement>::absent();
  return AccessibilityRead<AccessibilityElement>::of(wrap(found));
}

AccessibilityRead<std::vector<AccessibilityElement>>
AtspiAccessibility::windows(const AccessibilityElement& application) {
  auto all = children(application);
  if (!all.value)
    return all;
  std::vector<AccessibilityElement> windows;
  for (auto& child : *all.value) {
    // A child whose role cannot be read raises no error here, so one bad child does not fail the
    // whole list.
    const auto role = atspi_accessible_get_role(native(child), nullptr);
    if (isWindowRole(role))
      windows.push_back(std::move(child));
  }
  return AccessibilityRead<std::vector<AccessibilityElement>>::of(std::move(windows));
}

AccessibilityRead<std::vector<AccessibilityElement>>
AtspiAccessibility::children(const AccessibilityElement& element) {
  return childrenUpTo(element, std::numeric_limits<std::size_t>::max());
}

AccessibilityRead<std::vector<AccessibilityElement>>
AtspiAccessibility::childrenUpTo(const AccessibilityElement& element, std::size_t maxCount) {
  GError* error = nullptr;
  // A failed read of any child fails the whole call, so callers never take a partial list for a
  // complete one. Null children without an error are skipped and do not count towards `maxCount`.
  const gint count = atspi_accessible_get_child_count(native(element), &error);
  if (error)
    return failure<std::vector<AccessibilityElement>>(error);
  std::vector<AccessibilityElement> out;
  for (gint i = 0; i < count && out.size() < maxCount; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(native(element), i, &error);
    if (error)
      return failure<std::vector<AccessibilityElement>>(error);
    if (child)
      out.push_back(wrap(child));
  }
  return AccessibilityRead<std::vector<AccessibilityElement>>::of(std::move(out));
}

AccessibilityRead<std::vector<AccessibilityElement>>
AtspiAccessibility::windowsUpTo(const AccessibilityElement& application, std::size_t maxCount) {
  // An application's children are its top-level windows; taking no more than asked bounds the
  // work an application with endless children can cause.
  auto some = childrenUpTo(application, maxCount);
  if (!some.value)
    return some;
  // The limit applies before this filter, so fewer than `maxCount` windows can come back even when
  // more exist: with a limit of 2 and children panel, frame, frame, one frame is returned.
  std::erase_if(*some.value, [](const AccessibilityElement& child) {
    return !isWindowRole(atspi_accessible_get_role(native(child), nullptr));
  });
  return some;
}

AccessibilityRead<std::string> AtspiAccessibility::role(const AccessibilityElement& element) {
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(native(element), &error);
  if (error)
    return failure<std::string>(error);
  // Roles not listed below stay "unknown", which is still a successful read; only a bus error
  // makes the read fail.
  std::string_view name = AccessibilityRole::unknown;
  switch (role) {
  case ATSPI_ROLE_ENTRY:
  case ATSPI_ROLE_PASSWORD_TEXT:
  case ATSPI_ROLE_SPIN_BUTTON:
    name = AccessibilityRole::textField;
    break;
  case ATSPI_ROLE_TEXT:
  case ATSPI_ROLE_PARAGRAPH:
    // Text is a field only where it is editable, which the core reads apart.
    name = AccessibilityRole::textArea;
    break;
  case ATSPI_ROLE_COMBO_BOX:
    name = AccessibilityRole::comboBox;
    break;
  case ATSPI_ROLE_FRAME:
  case ATSPI_ROLE_WINDOW:
  case ATSPI_ROLE_DIALOG:
    name = AccessibilityRole::window;
    break;
  case ATSPI_ROLE_APPLICATION:
    name = AccessibilityRole::application;
    break;
  case ATSPI_ROLE_PUSH_BUTTON:
  case ATSPI_ROLE_TOGGLE_BUTTON:
    name = AccessibilityRole::button;
    break;
  case ATSPI_ROLE_PUSH_BUTTON_MENU:
    name = AccessibilityRole::menuButton;
    break;
  case ATSPI_ROLE_LABEL:
  case ATSPI_ROLE_STATIC:
    name = AccessibilityRole::staticText;
    break;
  case ATSPI_ROLE_MENU_BAR:
    name = AccessibilityRole::menuBar;
    break;
  case ATSPI_ROLE_DOCUMENT_WEB:
    name = AccessibilityRole::webArea;
    break;
  case ATSPI_ROLE_PANEL:
  case ATSPI_ROLE_FILLER:
    name = AccessibilityRole::group;
    break;
  default:
    break;
  }
  return AccessibilityRead<std::string>::of(std::string(name));
}

AccessibilityRead<std::string> AtspiAccessibility::name(const AccessibilityElement& element) {
  GError* error = nullptr;
  gchar* value = atspi_accessible_get_name(native(element), &error);
  return text(value, error);
}

AccessibilityRead<std::string>
AtspiAccessibility::description(const AccessibilityElement& element) {
  GError* error = nullptr;
  gchar* value = atspi_accessible_get_description(native(element), &error);
  return text(value, error);
}

AccessibilityRead<std::string>
AtspiAccessibility::documentURL(const AccessibilityElement& element) {
  AtspiDocument* document = atspi_accessible_get_document_iface(native(element));
  if (!document)
    return AccessibilityRead<std::string>::absent();
  GError* error = nullptr;
  // A writable array, because the libatspi call takes a non-const `gchar*`.
  gchar key[] = "DocURL";
  gchar* value = atspi_document_get_document_attribute_value(document, key, &error);
  g_object_unref(document);
  return text(value, error);
}

AccessibilityRead<std::int64_t> AtspiAccessibility::processID(const AccessibilityElement& element) {
  GError* error = nullptr;
  const guint pid = atspi_accessible_get_process_id(native(element), &error);
  if (error)
    return failure<std::int64_t>(error);
  return AccessibilityRead<std::int64_t>::of(static_cast<std::int64_t>(pid));
}

AccessibilityRead<bool> AtspiAccessibility::enabled(const AccessibilityElement& element) {
  AtspiAccessible* accessible = native(element);
  // Either state is enough. Since `hasState` turns failures into false, this read never reports
  // "busy" or "failed".
  return AccessibilityRead<bool>::of(hasState(accessible, ATSPI_STATE_ENABLED) ||
                                     hasState(accessible, ATSPI_STATE_SENSITIVE));
}

AccessibilityRead<bool> AtspiAccessibility::editable(const AccessibilityElement& element) {
  // The state is always readable, so this read is never "absent"; a combo box counts as editable
  // when its entry is.
  if (hasState(native(element), ATSPI_STATE_EDITABLE))
    return AccessibilityRead<bool>::of(true);
  if (atspi_accessible_get_role(native(element), nullptr) != ATSPI_ROLE_COMBO_BOX)
    return AccessibilityRead<bool>::of(false);
  return valueSettable(element);
}

AccessibilityRead<bool> AtspiAccessibility::valueSettable(const AccessibilityElement& element) {
  if (hasState(native(element), ATSPI_STATE_EDITABLE))
    return AccessibilityRead<bool>::of(true);
  auto all = children(element);
  if (all.isBusy())
    return AccessibilityRead<bool>::busy();
  // Only direct children are checked. A busy child list is passed on so the caller can retry, but
  // a failed one is treated as empty and yields false.
  for (const auto& child : all.value.value_or(std::vector<AccessibilityElement>{})) {
    if (atspi_accessible_get_role(native(child), nullptr) == ATSPI_ROLE_TEXT ||
        atspi_accessible_get_role(native(child), nullptr) == ATSPI_ROLE_ENTRY) {
      if (hasState(native(child), ATSPI_STATE_EDITABLE))
        return AccessibilityRead<bool>::of(true);
    }
  }
  return AccessibilityRead<bool>::of(false);
}

namespace {

AccessibilityRead<AtspiRect> extents(AtspiAccessible* accessible,
                                     AtspiCoordType coordinates = ATSPI_COORD_TYPE_SCREEN) {
  AtspiComponent* component = atspi_accessible_get_component_iface(accessible);
  if (!component)
    return AccessibilityRead<AtspiRect>::absent();
  GError* error = nullptr;
  AtspiRect* rect = atspi_component_get_extents(component, coordinates, &error);
  g_object_unref(component);
  // No rectangle means failure, with `failure` taking over the error. Otherwise the rectangle is
  // copied out before its heap memory is freed.
  if (!rect)
    return failure<AtspiRect>(error);
  if (error)
    g_error_free(error);
  const AtspiRect copy = *rect;
  g_free(rect);
  return AccessibilityRead<AtspiRect>::of(copy);
}

// The window that holds `accessible` (itself included): its nearest ancestor with a window's
// role, a new reference; nothing when there is none within a sane depth.
AtspiAccessible* windowOf(AtspiAccessible* accessible) {
  AtspiAccessible* current = static_cast<AtspiAccessible*>(g_object_ref(accessible));
  // Looks at no more than 64 elements, the starting one included, which also ends the walk if the
  // parent links form a loop. One reference is held at a time: the parent is fetched before the
  // current element is released.
  for (int depth = 0; current && depth < 64; ++depth) {
    if (isWindowRole(atspi_accessible_get_role(current, nullptr)))
      return current;
    AtspiAccessible* parent = atspi_accessible_get_parent(current, nullptr);
    g_object_unref(current);
    current = parent;
  }
  if (current)
    g_object_unref(current);
  return nullptr;
}

} // namespace

std::optional<ScreenPoint> placeOnScreen(ScreenPoint inWindow,
                                         std::optional<ScreenPoint> windowOnScreen) {
  // A window reported at exactly (0, 0) is treated as having no known place. A window at (100, 50)
  // with an element at (20, 30) inside it gives (120, 80); one at (0, 30) is still accepted.
  if (!windowOnScreen || (windowOnScreen->x == 0 && windowOnScreen->y == 0))
    return std::nullopt;
  return ScreenPoint{windowOnScreen->x + inWindow.x, windowOnScreen->y + inWindow.y};
}

AccessibilityRead<ScreenPoint> AtspiAccessibility::position(const AccessibilityElement& element) {
  // On Wayland the place is put together from two reads: the element within its window, then the
  // window on the screen. If the window is not found or has no usable place, the result is
  // "absent" rather than a wrong point.
  if (state_->onWayland) {
    const auto inWindow = extents(native(element), ATSPI_COORD_TYPE_WINDOW);
    if (!inWindow.value)
      return {inWindow.status, std::nullopt};
    std::optional<ScreenPoint> windowPlace;
    if (AtspiAccessible* window = windowOf(native(element))) {
      if (const auto frame = extents(window).value)
        windowPlace = ScreenPoint{static_cast<double>(frame->x), static_cast<double>(frame->y)};
      g_object_unref(window);
    }
    const auto place = placeOnScreen(
        {static_cast<double>(inWindow.value->x), static_cast<double>(inWindow.value->y)},
        windowPlace);
    if (!place)
      return AccessibilityRead<ScreenPoint>::absent();
    return AccessibilityRead<ScreenPoint>::of(*place);
  }
  const auto rect = extents(native(element));
  if (!rect.value)
    return {rect.status, std::nullopt};
  return AccessibilityRead<ScreenPoint>::of(
      {static_cast<double>(rect.value->x), static_cast<double>(rect.value->y)});
}

AccessibilityRead<ElementSize> AtspiAccessibility::size(const AccessibilityElement& element) {
  // Only width and height are used, so the Wayland detour that `position` makes for the origin is
  // not needed.
  const auto rect = extents(native(element));
  if (!rect.value)
    return {rect.status, std::nullopt};
  return AccessibilityRead<ElementSize>::of(
      {static_cast<double>(rect.value->width), static_cast<double>(rect.value->height)});
}

} // namespace tamberlyn
