#pragma once
// The design system's singletons for QML: `TambTheme` (the colours of the scheme in effect and
// the fixed sizes), `TambMotion`, `TambType`, `TambSymbols` and `TambGreeting`.
#include "design/qt/tamb_colors.h"

#include <QDateTime>
#include <QEasingCurve>
#include <QObject>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tamberlyn::design {

// Every component binds `TambTheme.current.<token>`: when the scheme flips, `current` changes
// once and every binding follows at once.
class TambTheme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool dark READ dark NOTIFY currentChanged)
  Q_PROPERTY(tamberlyn::design::TambColors* current READ current NOTIFY currentChanged)
  Q_PROPERTY(tamberlyn::design::TambColors* darkColors READ darkColors CONSTANT)
  Q_PROPERTY(tamberlyn::design::TambColors* lightColors READ lightColors CONSTANT)
  // The seven tints in order, each {name, top, bottom}.
  Q_PROPERTY(QVariantList tints READ tints CONSTANT)
  Q_PROPERTY(qreal radiusCard MEMBER radiusCard_ CONSTANT)
  Q_PROPERTY(qreal radiusPanel MEMBER radiusPanel_ CONSTANT)
  Q_PROPERTY(qreal radiusControl MEMBER radiusControl_ CONSTANT)
  Q_PROPERTY(qreal radiusWell MEMBER radiusWell_ CONSTANT)
  Q_PROPERTY(qreal pillHeightCompact MEMBER pillHeightCompact_ CONSTANT)
  Q_PROPERTY(qreal pillHeightWide MEMBER pillHeightWide_ CONSTANT)
  Q_PROPERTY(qreal pillHeight MEMBER pillHeight_ CONSTANT)
  Q_PROPERTY(qreal iconButtonSymbol MEMBER iconButtonSymbol_ CONSTANT)
  Q_PROPERTY(qreal hairline MEMBER hairline_ CONSTANT)

public:
  static TambTheme& instance();
  static TambTheme* create(QQmlEngine*, QJSEngine*);

  bool dark() const;
  TambColors* current() const { return dark() ? darkColors_ : lightColors_; }
  TambColors* darkColors() const { return darkColors_; }
  TambColors* lightColors() const { return lightColors_; }
  QVariantList tints() const;
  // [top, bottom] of a tint by name; moon's for an unknown name.
  Q_INVOKABLE QVariantList tintColors(const QString& name) const;
  // An icon tile's lengths for its side: cornerRadius, glyphSize, shadowRadius, shadowOffsetY.
  Q_INVOKABLE QVariantMap iconTile(qreal size) const;

Q_SIGNALS:
  void currentChanged();

private:
  TambTheme();
  TambColors* darkColors_;
  TambColors* lightColors_;
  qreal radiusCard_, radiusPanel_, radiusControl_, radiusWell_;
  qreal pillHeightCompact_, pillHeightWide_, pillHeight_, iconButtonSymbol_, hairline_;
};

// Springs as an easing curve and a duration; every duration is 0 under Reduce Motion.
class TambMotion : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY reduceMotionChanged)

public:
  static TambMotion* create(QQmlEngine*, QJSEngine*);
  bool reduceMotion() const;
  // How long a spring of `response` seconds takes to settle, in milliseconds.
  Q_INVOKABLE int duration(qreal response) const;
  // The curve that looks like a spring with this damping fraction (1: no overshoot).
  Q_INVOKABLE int easing(qreal damping) const;
  Q_INVOKABLE qreal overshoot(qreal damping) const;

Q_SIGNALS:
  void reduceMotionChanged();

private:
  TambMotion();
};

// Text styles: one bundled family for text (its digits all one width), one for symbols.
class TambType : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString family MEMBER family_ CONSTANT)
  Q_PROPERTY(QString symbolFamily MEMBER symbolFamily_ CONSTANT)
  Q_PROPERTY(qreal title MEMBER title_ CONSTANT)
  Q_PROPERTY(qreal title2 MEMBER title2_ CONSTANT)
  Q_PROPERTY(qreal title3 MEMBER title3_ CONSTANT)
  Q_PROPERTY(qreal headline MEMBER headline_ CONSTANT)
  Q_PROPERTY(qreal body MEMBER body_ CONSTANT)
  Q_PROPERTY(qreal callout MEMBER callout_ CONSTANT)
  Q_PROPERTY(qreal subheadline MEMBER subheadline_ CONSTANT)
  Q_PROPERTY(qreal footnote MEMBER footnote_ CONSTANT)
  Q_PROPERTY(qreal caption MEMBER caption_ CONSTANT)

public:
  static TambType* create(QQmlEngine*, QJSEngine*);
  // Adds the bundled fonts to Qt's font database; once per process, on Qt's main thread.
  static void loadFonts();

private:
  TambType();
  QString family_, symbolFamily_;
  // No style below 11 px: 10 px captions are hard to read at the usual Linux screen densities.
  qreal title_ = 22, title2_ = 17, title3_ = 15, headline_ = 13, body_ = 13, callout_ = 12,
        subheadline_ = 11, footnote_ = 11, caption_ = 11;
};

class TambSymbols : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
public:
  using QObject::QObject;
  // The icon font's text for a symbol name; empty for an unknown name.
  Q_INVOKABLE QString glyph(const QString& name) const;
};

// The greeting for the time of day. `fixedTime`, when valid, stands for the clock (tests and
// snapshots). Without one, `now` follows the clock: it is read again at each full hour, and at
// least every few minutes, so a suspend or a change of time zone shows soon after.
class GreetingClock : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(TambGreeting)
  QML_SINGLETON
  Q_PROPERTY(QDateTime fixedTime READ fixedTime WRITE setFixedTime NOTIFY fixedTimeChanged)
  Q_PROPERTY(QString now READ now NOTIFY nowChanged)
public:
  static GreetingClock& instance();
  static GreetingClock* create(QQmlEngine*, QJSEngine*);
  QDateTime fixedTime() const { return fixedTime_; }
  void setFixedTime(const QDateTime& time);
  QString now() const;
  Q_INVOKABLE QString message(const QDateTime& time) const;
  // How long after `time` the greeting is read again: just past the next full hour, at most
  // `longestWaitMs`.
  static int msUntilNextReading(const QDateTime& time);
  static constexpr int longestWaitMs = 5 * 60 * 1000;

Q_SIGNALS:
  void fixedTimeChanged();
  void nowChanged();

private:
  GreetingClock();
  void readClock();
  QDateTime fixedTime_;
  QString shown_;
  QTimer* timer_;
};

} // namespace tamberlyn::design
