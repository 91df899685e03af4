#pragma once
// `ShortcutScope` claims Escape and Return/Enter for the view it sits in, whatever control has the
// keyboard focus. Put one in the page, a sheet, an inline confirmation or the tour, say its level
// and handle the keys it has actions for:
//
//   ShortcutScope { level: ShortcutScope.Sheet; onEscapePressed: cancel(); onReturnPressed: save() }
//
// Of the shown and enabled scopes in a window the innermost answers (tour > sheet > inline
// > page, then the later in the item tree). A scope above the page keeps both keys while it shows
// even without a handler, so they never reach the page behind it; a page scope passes on what it
// has no handler for. Keys that no scope keeps reach the focused control as usual, and shortcuts
// with modifiers (Ctrl+, and Ctrl+Q) never come here. Escape and Return are not to be bound with
// `Shortcut` in a window that uses scopes: a `Shortcut` is served before any scope.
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

public:
  enum Level { Page, Inline, Sheet, Tour };
  Q_ENUM(Level)

  explicit ShortcutScope(QQuickItem* parent = nullptr);
  ~ShortcutScope() override;

  Level level() const { return level_; }
  void setLevel(Level level);
  bool active() const { return active_; }
  void setActive(bool active);

  // Shown, enabled and active.
  bool live() const;
  bool handlesEscape() const;
  bool handlesReturn() const;

Q_SIGNALS:
  void levelChanged();
  void activeChanged();
  void escapePressed();
  // Return or the keypad's Enter.
  void returnPressed();

protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
  Level level_ = Page;
  bool active_ = true;
};

} // namespace tamberlyn::design
