/*
 * Backs the QML singletons for colours, sizes, spring timings, fonts, symbols and the greeting.
 * Each `create()` hands the engine a process-wide object, built on first use and kept under C++
 * ownership. Theme and motion store no appearance state: they ask `AppearanceController` at each
 * read and pass its change signals on, so QML reads again. The greeting drives itself instead,
 * with a one-shot timer that each reading of the clock sets anew.
 */
#include "design/qt/tamb_theme.h"

#include "design/geometry.h"
#include "design/greeting.h"
#include "design/qt/appearance_controller.h"
#include "design/symbols.h"

#include <QFontDatabase>
#include <QJSEngine>
#include <QQmlEngine>
#include <QResource>
#include <algorithm>
#include <cmath>

namespace tamberlyn::design {

namespace {
// Without this the QML engine would own what `create()` returns and delete it when the engine
// goes, leaving the static pointers here dangling for the next engine or C++ caller.
template <typename T> T* shared(T* object) {
  QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
  return object;
}
} // namespace

// Both colour sets are built up front as children of the theme, so a scheme flip only changes
// which pointer `current()` returns. The sizes are copied into fields because a MEMBER property
// needs a data member to read.
TambTheme::TambTheme()
    : darkColors_(new TambColors(ColorScheme::dark, this)),
      lightColors_(new TambColors(ColorScheme::light, this)), radiusCard_(TambRadius::card),
      radiusPanel_(TambRadius::panel), radiusControl_(TambRadius::control),
      radiusWell_(TambRadius::well), pillHeightCompact_(TambLayout::pillHeightCompact),
      pillHeightWide_(TambLayout::pillHeightWide), pillHeight_(TambLayout::pillHeight),
      iconButtonSymbol_(TambLayout::iconButtonSymbol), hairline_(TambLayout::hairline) {
  // One signal is enough: `dark` and `current` both name `currentChanged` as their notifier.
  connect(&AppearanceController::instance(), &AppearanceController::darkChanged, this,
          &TambTheme::currentChanged);
}

// Built at the first call and never deleted, so it does not depend on the order of destruction at
// exit. The object belongs to the thread of that first call, which should be Qt's main thread.
TambTheme& TambTheme::instance() {
  static TambTheme* theme = new TambTheme();
  return *theme;
}

TambTheme* TambTheme::create(QQmlEngine*, QJSEngine*) {
  return shared(&instance());
}

bool TambTheme::dark() const {
  return AppearanceController::instance().dark();
}

// Keeps the table's order. The names are passed with their length because a string view need not
// end in a null character.
QVariantList TambTheme::tints() const {
  QVariantList list;
  for (const auto& row : tintTable) {
    QVariantMap tint;
    tint[QStringLiteral("name")] = QString::fromUtf8(row.name.data(), qsizetype(row.name.size()));
    tint[QStringLiteral("top")] = toQColor({row.top, 1.0});
    tint[QStringLiteral("bottom")] = toQColor({row.bottom, 1.0});
    list << tint;
  }
  return list;
}

// The match is exact, including case. The fallback reads row 0, so the table must keep at least
// one row, and reordering it changes what unknown names get.
QVariantList TambTheme::tintColors(const QString& name) const {
  for (const auto& row : tintTable)
    if (name == QString::fromUtf8(row.name.data(), qsizetype(row.name.size())))
      return {toQColor({row.top, 1.0}), toQColor({row.bottom, 1.0})};
  return {toQColor({tintTable[0].top, 1.0}), toQColor({tintTable[0].bottom, 1.0})};
}

// QML reads these values by key, so a renamed key gives undefined there instead of a build error.
QVariantMap TambTheme::iconTile(qreal size) const {
  const auto g = iconTileGeometry(size);
  return {{QStringLiteral("cornerRadius"), g.cornerRadius},
          {QStringLiteral("glyphSize"), g.glyphSize},
          {QStringLiteral("shadowRadius"), g.shadowRadius},
          {QStringLiteral("shadowOffsetY"), g.shadowOffsetY}};
}

// QML bindings that read the `reduceMotion` property run again on this signal. A call to
// `duration()` alone is not tracked, since the property is read inside C++.
TambMotion::TambMotion() {
  connect(&AppearanceController::instance(), &AppearanceController::reduceMotionChanged, this,
          &TambMotion::reduceMotionChanged);
}

TambMotion* TambMotion::create(QQmlEngine*, QJSEngine*) {
  static TambMotion* motion = new TambMotion();
  return shared(motion);
}

bool TambMotion::reduceMotion() const {
  return AppearanceController::instance().reduceMotion();
}

int TambMotion::duration(qreal response) const {
  if (reduceMotion() || response <= 0)
    return 0;
  // A spring settles visibly in about 1.3 times its response.
  return static_cast<int>(std::lround(response * 1300.0));
}

// OutBack runs past its end value and returns, as a lightly damped spring does. Pair it with
// `overshoot()` for the same damping, or the curve uses Qt's own, larger amount.
int TambMotion::easing(qreal damping) const {
  return damping >= 1.0 ? QEasingCurve::OutCubic : QEasingCurve::OutBack;
}

// For 0.85 the result is 0.15 * 4 = 0.6, against Qt's default of about 1.7.
qreal TambMotion::overshoot(qreal damping) const {
  // Lighter damping overshoots more; 0.85 gives a barely visible bounce.
  return damping >= 1.0 ? 0.0 : std::max<qreal>(0.0, (1.0 - damping) * 4.0);
}

TambType::TambType()
    : family_(QStringLiteral("DejaVu Sans")), symbolFamily_(QStringLiteral("Material Icons")) {
  loadFonts();
}

TambType* TambType::create(QQmlEngine*, QJSEngine*) {
  static TambType* type = new TambType();
  return shared(type);
}

// The static's initialiser does the work, so later calls return at once and two first calls cannot
// both load.
void TambType::loadFonts() {
  static const bool loaded = [] {
    for (const char* file :
         {":/tamberlyn/design/fonts/DejaVuSans.ttf", ":/tamberlyn/design/fonts/DejaVuSans-Bold.ttf",
          ":/tamberlyn/design/fonts/MaterialIcons-Regular.ttf"}) {
      // The fonts lie uncompressed in the program and are handed over in place: the font
      // database and the faces drawn from it read the program's own bytes. Given by name, each
      // read a copy of the whole file, twice over: 5 MB of the app's memory for three fonts.
      const QResource resource(QString::fromLatin1(file));
      // `fromRawData` makes no copy, so the bytes must outlive the fonts; they belong to the
      // program, not to the local `resource`. A compressed file cannot be used in place and is
      // unpacked into its own buffer.
      const QByteArray data =
          resource.compressionAlgorithm() == QResource::NoCompression
              ? QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()),
                                        static_cast<qsizetype>(resource.size()))
              : resource.uncompressedData();
      QFontDatabase::addApplicationFontFromData(data);
    }
    return true;
  }();
  (void)loaded;
}

QString TambSymbols::glyph(const QString& name) const {
  const auto codepoint = symbolCodepoint(name.toStdString());
  if (!codepoint)
    return {};
  // The array has no terminator, hence the length of 1. A code point above 0xFFFF becomes two
  // QChars.
  const char32_t text[] = {*codepoint};
  return QString::fromUcs4(text, 1);
}

GreetingClock& GreetingClock::instance() {
  static GreetingClock* greeting = new GreetingClock();
  return *greeting;
}

GreetingClock* GreetingClock::create(QQmlEngine*, QJSEngine*) {
  return shared(&instance());
}

// Single shot, because the wait differs each time. The timer must exist before `readClock()`,
// which starts it.
GreetingClock::GreetingClock() : timer_(new QTimer(this)) {
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, &GreetingClock::readClock);
  readClock();
}

// An invalid time goes back to the live clock: `readClock()` then starts the timer again.
void GreetingClock::setFixedTime(const QDateTime& time) {
  if (time == fixedTime_)
    return;
  fixedTime_ = time;
  Q_EMIT fixedTimeChanged();
  readClock();
}

// At 14:58:30 the wait is 90,000 + 50 = 90,050 ms; at 14:20 it would be 2,400,050 and is cut to
// 300,000.
int GreetingClock::msUntilNextReading(const QDateTime& time) {
  const auto local = time.toLocalTime();
  const QDateTime hourStart(local.date(), QTime(local.time().hour(), 0));
  const qint64 untilHour = local.msecsTo(hourStart.addSecs(3600));
  // A little past the hour, so the reading lands in the new one.
  return static_cast<int>(std::clamp<qint64>(untilHour + 50, 50, longestWaitMs));
}

// `shown_` holds the last text announced, so the frequent readings signal only a real change.
// `now()` does not use it and works the text out afresh.
void GreetingClock::readClock() {
  const auto text = now();
  if (text != shown_) {
    shown_ = text;
    Q_EMIT nowChanged();
  }
  if (fixedTime_.isValid()) {
    timer_->stop();
    return;
  }
  timer_->start(msUntilNextReading(QDateTime::currentDateTime()));
}

QString GreetingClock::now() const {
  return message(fixedTime_.isValid() ? fixedTime_ : QDateTime::currentDateTime());
}

QString GreetingClock::message(const QDateTime& time) const {
  // The hour as the user's clock shows it.
  const auto text = design::TambGreeting::messageForHour(time.toLocalTime().time().hour());
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

} // namespace tamberlyn::design
