// The test programs link the widgets, but their application is a QGuiApplication: QtTest's key
// clicks must not take it for a QApplication.
#undef QT_WIDGETS_LIB
#include "tests/host/app/support/press.h"

#include "tests/host/app/support/qt_application.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCoreApplication>
#include <QMetaMethod>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <memory>

namespace tamberlyn::testing {

namespace {

// Falls back to the class name, so a failure message still says something about an item without an
// object name.
std::string nameOf(const QQuickItem* item) {
  const QString name = item->objectName();
  return (name.isEmpty() ? QString::fromLatin1(item->metaObject()->className()) : name)
      .toStdString();
}

// The signal that says the control was pressed: its own, or that of the mouse area or tap
// handler inside it that takes the press.
std::unique_ptr<QSignalSpy> pressedSignal(QObject* target) {
  static const char* const names[] = {"clicked", "toggled", "tapped"};
  auto find = [](QObject* object) -> std::unique_ptr<QSignalSpy> {
    const QMetaObject* meta = object->metaObject();
    // Names are the outer loop, so "clicked" wins over "toggled" and "tapped" whatever order the
    // class declares them in. A control that emits both clicked and toggled is therefore counted
    // once per press.
    for (const char* name : names)
      for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        // A slot or invokable can share the name, so the method type is checked too. The leading
        // "2" is what Qt's SIGNAL() macro puts before a signature, and QSignalSpy's string
        // constructor expects it.
        if (method.methodType() == QMetaMethod::Signal && method.name() == name)
          return std::make_unique<QSignalSpy>(
              object, (QByteArray("2") + method.methodSignature()).constData());
      }
    return nullptr;
  };
  if (auto spy = find(target))
    return spy;
  // Reached only when the target has no such signal itself; the first descendant that has one is
  // watched.
  for (QObject* inside : target->findChildren<QObject*>())
    if (auto spy = find(inside))
      return spy;
  return nullptr;
}

// An item counts as within itself, which press() relies on when the target is its own topmost
// item.
bool within(const QQuickItem* item, const QQuickItem* ancestor) {
  for (auto* up = item; up; up = up->parentItem())
    if (up == ancestor)
      return true;
  return false;
}

// The item a pointer at `point` (scene coordinates) reaches first: the last-drawn visible,
// enabled item under it that takes mouse buttons, searched from the top of the stacking order.
QQuickItem* pointerTarget(QQuickItem* item, QPointF point) {
  if (!item->isVisible() || item->opacity() <= 0)
    return nullptr;
  const QPointF local = item->mapFromScene(point);
  // Only a clipping item cuts off its children. Without clip they may reach past its bounds, so
  // its own bounds are not tested until after the children.
  if (item->clip() && !item->contains(local))
    return nullptr;
  QList<QQuickItem*> children = item->childItems();
  // Equal z keeps the childItems order, in which later siblings draw on top. With A, B and C at z
  // 0, 1 and 0, the sort gives A, C, B, and the reverse walk tries B, then C, then A.
  std::stable_sort(children.begin(), children.end(),
                   [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });
  for (auto it = children.rbegin(); it != children.rend(); ++it)
    if (auto* found = pointerTarget(*it, point))
      return found;
  if (item->acceptedMouseButtons() != Qt::NoButton && item->contains(local))
    return item;
  return nullptr;
}

} // namespace

bool shows(const QQuickItem* item) {
  if (!item)
    return false;
  // opacity() is the item's own value, so a page faded out around the item is noticed only by
  // walking up the parents.
  for (auto* up = item; up; up = up->parentItem())
    if (!up->isVisible() || up->opacity() <= 0)
      return false;
  return true;
}

::testing::AssertionResult showsSoon(const QQuickItem* item) {
  if (!item)
    return ::testing::AssertionFailure() << "no such item to wait for";
  // The wait holds the bare pointer, so the item must outlive it.
  return waitUntil(nameOf(item) + " to show", [item] { return shows(item); });
}

void settleEvents() {
  for (int i = 0; i < 5; ++i)
    QCoreApplication::processEvents();
}

::testing::AssertionResult press(QQuickItem* target, PressBy by) {
  if (!target)
    return ::testing::AssertionFailure() << "no such item to press";
  const std::string name = nameOf(target);
  QQuickWindow* window = target->window();
  if (!window)
    return ::testing::AssertionFailure() << name << " is in no window";
  // Positioners and layouts place their items when the window polishes: drawing brings that on.
  (void)window->grabWindow();
  // The same walk as shows(), repeated here to name the ancestor at fault. It does not wait:
  // callers use showsSoon() first for anything that fades in.
  for (auto* up = target; up; up = up->parentItem())
    if (!up->isVisible() || up->opacity() <= 0)
      return ::testing::AssertionFailure()
             << name << " does not show (" << nameOf(up) << " is hidden or transparent)";
  if (!target->isEnabled())
    return ::testing::AssertionFailure() << name << " is disabled";
  if (target->width() <= 0 || target->height() <= 0)
    return ::testing::AssertionFailure() << name << " has no size";
  const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
  // Only the centre has to be inside. In a window 980 wide, a control 100 wide at x 900 passes
  // with its centre at 950, while one at x 940 fails at 990.
  if (!QRectF(QPointF(0, 0), window->size()).contains(centre))
    return ::testing::AssertionFailure() << name << " lies outside the window";
  // Either nesting is accepted: a mouse area inside the target, or an enclosing item that takes
  // the buttons. Only an unrelated item counts as a cover.
  if (QQuickItem* top = pointerTarget(window->contentItem(), centre);
      top && !within(top, target) && !within(target, top))
    return ::testing::AssertionFailure() << name << " is covered by " << nameOf(top);

  // The spy counts from its creation, so it has to exist before the press is sent.
  auto spy = pressedSignal(target);
  if (!spy)
    return ::testing::AssertionFailure() << name << " has no clicked, toggled or tapped signal";
  switch (by) {
  case PressBy::mouse:
    QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    break;
  case PressBy::keyboard:
    target->forceActiveFocus(Qt::TabFocusReason);
    // The window hands Space to whichever item has focus, so going on without it could press
    // another control.
    if (!target->hasActiveFocus())
      return ::testing::AssertionFailure() << name << " cannot take the keyboard focus";
    QTest::keyClick(window, Qt::Key_Space);
    break;
  case PressBy::screenReader: {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(target);
    QAccessibleActionInterface* actions = accessible ? accessible->actionInterface() : nullptr;
    if (!actions)
      return ::testing::AssertionFailure() << name << " offers a screen reader no action";
    const QStringList offered = actions->actionNames();
    // Press is preferred; toggle serves controls that offer only that, and the check below covers
    // the case where neither is offered.
    const QString action = offered.contains(QAccessibleActionInterface::pressAction())
                               ? QAccessibleActionInterface::pressAction()
                               : QAccessibleActionInterface::toggleAction();
    if (!offered.contains(action))
      return ::testing::AssertionFailure() << name << " offers no press or toggle action";
    actions->doAction(action);
    break;
  }
  }
  settleEvents();
  // Exactly one signal is required, so a control that fires twice for one press fails as well.
  if (spy->count() != 1)
    return ::testing::AssertionFailure()
           << "the press did not reach " << name << " (" << spy->count() << " signals)";
  return ::testing::AssertionSuccess();
}

} // namespace tamberlyn::testing
