#include "design/qt/shortcut_scope.h"

#include "design/qt/item_order.h"
#include "design/shortcut_routing.h"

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

// Sits on a window's events before its focused item sees them and hands Escape and Return to
// the scope that answers them.
class ShortcutRouter final : public QObject {
public:
  explicit ShortcutRouter(QQuickWindow* window) : QObject(window), window_(window) {
    setObjectName(QLatin1String(routerName));
    window->installEventFilter(this);
  }

  static void watch(QQuickWindow* window) {
    if (window && !window->findChild<ShortcutRouter*>(QLatin1String(routerName),
                                                       Qt::FindDirectChildrenOnly))
      new ShortcutRouter(window);
  }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window_ || event->type() != QEvent::KeyPress)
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

    std::vector<QPointer<ShortcutScope>> candidates;
    std::vector<ShortcutOwner> owners;
    for (ShortcutScope* scope : scopes()) {
      if (scope->window() != window_)
        continue;
      candidates.emplace_back(scope);
      owners.push_back({static_cast<ShortcutLevel>(scope->level()), scope->live(),
                        scope->handlesEscape(), scope->handlesReturn(), itemTreePath(scope)});
    }
    const ShortcutRoute route = routeShortcut(owners, which);
    if (!route.consumed)
      return false;
    event->accept();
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
  QQuickWindow* window_;
};

} // namespace

ShortcutScope::ShortcutScope(QQuickItem* parent) : QQuickItem(parent) {
  scopes().push_back(this);
}

ShortcutScope::~ShortcutScope() { std::erase(scopes(), this); }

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

bool ShortcutScope::live() const { return active_ && isVisible() && isEnabled(); }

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
