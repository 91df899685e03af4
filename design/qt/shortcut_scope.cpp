#include "design/qt/shortcut_scope.h"

#include "design/qt/item_order.h"
#include "design/shortcut_routing.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickWindow>
#include <algorithm>
#include <vector>

namespace tamberlyn::design {

namespace {

std::vector<ShortcutScope*>& scopes() {
  static std::vector<ShortcutScope*> list;
  return list;
}

constexpr const char* routerName = "tamberlyn.shortcutRouter";

bool isInside(const QQuickItem* item, const QQuickItem* region) {
  for (; item && region; item = item->parentItem())
    if (item == region)
      return true;
  return false;
}

// A control that Return presses as Space does: the Controls' buttons, tiles and menu entries, and
// the plain items that speak as a button or a link (their Space handlers press them). Switches and
// check boxes are left out: Return on one is the page's default action, as in a dialog.
bool pressesOnSpace(const QQuickItem* item) {
  if (!item || !item->isVisible() || !item->isEnabled())
    return false;
  for (const char* toggle :
       {"QQuickSwitch", "QQuickCheckBox", "QQuickSwitchDelegate", "QQuickCheckDelegate"})
    if (item->inherits(toggle))
      return false;
  if (item->inherits("QQuickAbstractButton"))
    return true;
  for (const QObject* child : item->children()) {
    if (!child->inherits("QQuickAccessibleAttached"))
      continue;
    const int role = child->property("role").toInt();
    return role == QAccessible::Button || role == QAccessible::Link;
  }
  return false;
}

// Sits on a window's events before its focused item sees them and hands Escape and Return to
// the scope that answers them.
class ShortcutRouter final : public QObject {
public:
  explicit ShortcutRouter(QQuickWindow* window) : QObject(window), window_(window) {
    setObjectName(QLatin1String(routerName));
    window->installEventFilter(this);
  }

  static void watch(QQuickWindow* window) {
    if (window &&
        !window->findChild<ShortcutRouter*>(QLatin1String(routerName), Qt::FindDirectChildrenOnly))
      new ShortcutRouter(window);
  }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window_)
      return false;
    if (event->type() == QEvent::KeyRelease)
      return releaseReturn(static_cast<QKeyEvent*>(event));
    if (event->type() != QEvent::KeyPress)
      return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
      return false;
    ShortcutKey which;
    if (key->key() == Qt::Key_Escape)
      which = ShortcutKey::escape;
    else if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
      which = ShortcutKey::accept;
    else
      return false;

    QQuickItem* focused = window_->activeFocusItem();
    std::vector<QPointer<ShortcutScope>> candidates;
    std::vector<ShortcutOwner> owners;
    for (ShortcutScope* scope : scopes()) {
      if (scope->window() != window_)
        continue;
      candidates.emplace_back(scope);
      owners.push_back({static_cast<ShortcutLevel>(scope->level()), scope->live(),
                        scope->handlesEscape(), scope->handlesReturn(), itemTreePath(scope),
                        isInside(focused, scope->region())});
    }
    const ShortcutRoute route = routeShortcut(owners, which, pressesOnSpace(focused));
    if (!route.consumed)
      return false;
    event->accept();
    if (route.pressesFocused) {
      // Held down, Return presses once, as Space does.
      if (!key->isAutoRepeat() && !pressing_) {
        pressing_ = true;
        QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QCoreApplication::sendEvent(window_, &space);
      }
      return true;
    }
    // A held key answers once: its repeats are kept without acting again, so holding Escape
    // closes a sheet and not also the page behind it.
    if (!route.owner || key->isAutoRepeat())
      return true;
    if (ShortcutScope* scope = candidates[*route.owner].data()) {
      if (which == ShortcutKey::escape)
        Q_EMIT scope->escapePressed();
      else
        Q_EMIT scope->returnPressed();
    }
    return true;
  }

private:
  // The release of a Return that pressed the focused control lets it go, which clicks it.
  bool releaseReturn(QKeyEvent* key) {
    if (!pressing_ || (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter))
      return false;
    if (key->isAutoRepeat())
      return true;
    pressing_ = false;
    QKeyEvent space(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(window_, &space);
    return true;
  }

  QQuickWindow* window_;
  bool pressing_ = false;
};

} // namespace

ShortcutScope::ShortcutScope(QQuickItem* parent) : QQuickItem(parent) {
  scopes().push_back(this);
}

ShortcutScope::~ShortcutScope() {
  std::erase(scopes(), this);
}

void ShortcutScope::setLevel(Level level) {
  if (level == level_)
    return;
  level_ = level;
  Q_EMIT levelChanged();
}

void ShortcutScope::setActive(bool active) {
  if (active == active_)
    return;
  active_ = active;
  Q_EMIT activeChanged();
}

QQuickItem* ShortcutScope::region() const {
  return region_ ? region_.data() : parentItem();
}

void ShortcutScope::setRegion(QQuickItem* region) {
  if (region == region_)
    return;
  region_ = region;
  Q_EMIT regionChanged();
}

bool ShortcutScope::live() const {
  return active_ && isVisible() && isEnabled();
}

bool ShortcutScope::handlesEscape() const {
  return isSignalConnected(QMetaMethod::fromSignal(&ShortcutScope::escapePressed));
}

bool ShortcutScope::handlesReturn() const {
  return isSignalConnected(QMetaMethod::fromSignal(&ShortcutScope::returnPressed));
}

void ShortcutScope::itemChange(ItemChange change, const ItemChangeData& value) {
  if (change == ItemSceneChange)
    ShortcutRouter::watch(value.window);
  QQuickItem::itemChange(change, value);
}

} // namespace tamberlyn::design
