#pragma once
// `ShortcutScope` claims Escape and Return/Enter for the view it sits in, whatever control has the
// keyboard focus. Put one in the page, a sheet, an inline confirmation or the tour, say its level
// and handle the keys it has actions for:
//
//   ShortcutScope { level: ShortcutScope.Sheet; onEscapePressed: cancel(); onReturnPressed: save()
//   }
//
// Of the shown and enabled scopes in a window the innermost answers (pop-up > tour > sheet >
// inline > page, then the later in the item tree). A scope above the page keeps both keys while it
// shows even without a handler, so they never reach the page behind it; a page scope passes on what
// it has no handler for. Keys that no scope keeps reach the focused control as usual, and shortcuts
// with modifiers (Ctrl+, and Ctrl+Q) never come here.
//
// Return presses a focused button, tile, menu entry or link as Space does (a switch's Return is
// the page's), unless it sits behind the innermost shown panel: a panel is its scope's `region`
// (the scope's parent unless set), so a focused "Cancel" in a confirmation is pressed while a
// button on the page behind it is not.
// Pop-ups and menus put a `Popup` scope in their background with `region` their own item. Escape
// and Return are not to be bound with `Shortcut` in a window that uses scopes: a `Shortcut` is
// served before any scope.
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace tamberlyn::design {

class ShortcutScope : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(Level level READ level WRITE setLevel NOTIFY levelChanged)
  // Off: answers nothing although shown.
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  // The panel the scope speaks for; its parent when unset.
  Q_PROPERTY(QQuickItem* region READ region WRITE setRegion NOTIFY regionChanged)

public:
  enum Level { Page, Inline, Sheet, Tour, Popup };
  Q_ENUM(Level)

  explicit ShortcutScope(QQuickItem* parent = nullptr);
  ~ShortcutScope() override;

  Level level() const { return level_; }
  void setLevel(Level level);
  bool active() const { return active_; }
  void setActive(bool active);
  QQuickItem* region() const;
  void setRegion(QQuickItem* region);

  // Shown, enabled and active.
  bool live() const;
  bool handlesEscape() const;
  bool handlesReturn() const;

Q_SIGNALS:
  void levelChanged();
  void activeChanged();
  void regionChanged();
  void escapePressed();
  // Return or the keypad's Enter.
  void returnPressed();

protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
  Level level_ = Page;
  bool active_ = true;
  QPointer<QQuickItem> region_;
};

} // namespace tamberlyn::design
