#pragma once
// The pairing link's QR code drawn as a painted item: the design system's code image stretched to
// the item without smoothing (every module stays a sharp square). Painted rather than an image
// provider's picture, whose texture the scene graph kept past the window at quit.
#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace tamberlyn {

class QrCodeItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  // Whether `text` made a code; nothing is drawn otherwise.
  Q_PROPERTY(bool ready READ ready NOTIFY textChanged)

public:
  explicit QrCodeItem(QQuickItem* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  bool ready() const { return !image_.isNull(); }
  void paint(QPainter* painter) override;

Q_SIGNALS:
  void textChanged();

private:
  QString text_;
  QImage image_;
};

} // namespace tamberlyn
