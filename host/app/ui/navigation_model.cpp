/*
 * Turns the typed navigation state into the strings, numbers and lists that QML can bind to, and
 * QML's calls back into typed ones. Getters read the current values of `navigation_` and keep no
 * copy. Setters and operations go to the same object, and the views learn the outcome from the
 * observers set up in the constructor. Sections cross in both directions as their raw ids, so an
 * id taken from `sections()` can be handed to `show` or `openSettings`.
 */
#include "host/app/ui/navigation_model.h"

#include "host/app/ui/host_model.h"

#include <QColor>
#include <QVariantMap>

namespace tamberlyn {

namespace {

// The view is passed with its size because a `string_view` need not end in a null.
QString raw(SettingsSection section) {
  const auto value = settingsSectionInfo(section).rawValue;
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

QString qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

// `navigation_` is a reference and `host_` a plain pointer, so both objects have to outlive this
// model.
NavigationModel::NavigationModel(HostNavigation& navigation, HostModel* host, QObject* parent)
    : QObject(parent), navigation_(navigation), host_(host) {
  // The observers capture `this` bare, so their subscriptions are kept in the model and end with
  // it. Each signal is emitted directly inside the call that set the value, not queued.
  subscriptions_.push_back(
      navigation_.page.observe([this](const HostNavigation::Page&) { Q_EMIT pageChanged(); }));
  subscriptions_.push_back(
      navigation_.section.observe([this](const SettingsSection&) { Q_EMIT sectionChanged(); }));
  subscriptions_.push_back(
      navigation_.pairing.observe([this](const bool&) { Q_EMIT pairingChanged(); }));
  subscriptions_.push_back(
      navigation_.tour.observe([this](const TourProgress&) { Q_EMIT tourChanged(); }));
  subscriptions_.push_back(navigation_.history.observe(
      [this](const std::vector<SettingsSection>&) { Q_EMIT historyChanged(); }));
}

QString NavigationModel::page() const {
  return navigation_.page.get() == HostNavigation::Page::settings ? QStringLiteral("settings")
                                                                  : QStringLiteral("dashboard");
}

void NavigationModel::setPage(const QString& page) {
  // A name other than these two leaves the page as it is.
  if (page == QLatin1String("settings"))
    navigation_.page.set(HostNavigation::Page::settings);
  else if (page == QLatin1String("dashboard"))
    navigation_.page.set(HostNavigation::Page::dashboard);
}

QString NavigationModel::section() const { return raw(navigation_.section.get()); }
bool NavigationModel::pairing() const { return navigation_.pairing.get(); }
void NavigationModel::setPairing(bool pairing) { navigation_.pairing.set(pairing); }

// An empty `current` becomes -1, since a QML int has no way to be absent.
int NavigationModel::tourStep() const { return navigation_.tour.get().current.value_or(-1); }

void NavigationModel::setTourStep(int step) {
  // The inverse of `tourStep`: -1 or any other negative becomes no step, while 0 and above pass
  // unchanged. The upper end is not checked here.
  navigation_.setTourStep(step < 0 ? std::nullopt : std::optional(step));
}

int NavigationModel::tourStepCount() const { return navigation_.tour.get().stepCount; }

QStringList NavigationModel::history() const {
  QStringList list;
  for (auto section : navigation_.history.get())
    list.append(raw(section));
  return list;
}

QVariantList NavigationModel::sections() const {
  QVariantList list;
  for (const auto& info : allSettingsSections()) {
    QVariantMap entry;
    entry.insert(QStringLiteral("id"), qstring(info.rawValue));
    entry.insert(QStringLiteral("title"), qstring(info.title));
    entry.insert(QStringLiteral("subtitle"), qstring(info.subtitle));
    entry.insert(QStringLiteral("symbol"), qstring(info.symbol));
    // `QColor(QRgb)` ignores the alpha byte, so a tint of 0x00336699 still comes out opaque.
    entry.insert(QStringLiteral("tint"), QColor(QRgb(info.tint)));
    list.append(entry);
  }
  return list;
}

QVariantList NavigationModel::sidebarGroups() const {
  QVariantList list;
  for (const auto& group : settingsSidebarGroups()) {
    QVariantMap entry;
    // A group without a title gives a null string, which QML sees as an empty one.
    entry.insert(QStringLiteral("title"), group.title ? qstring(*group.title) : QString());
    QStringList sections;
    // Only ids are listed; a view finds the title and symbol by matching them with `id` in
    // `sections()`.
    for (auto section : group.sections)
      sections.append(raw(section));
    entry.insert(QStringLiteral("sections"), sections);
    list.append(entry);
  }
  return list;
}

QVariantList NavigationModel::tourSteps() const {
  QVariantList list;
  for (const auto& step : hostTourSteps()) {
    QVariantMap entry;
    entry.insert(QStringLiteral("id"), qstring(step.id));
    entry.insert(QStringLiteral("title"), qstring(step.title));
    entry.insert(QStringLiteral("detail"), qstring(step.detail));
    entry.insert(QStringLiteral("symbol"), qstring(step.symbol));
    list.append(entry);
  }
  return list;
}

void NavigationModel::openSettings(const QString& section) {
  // An empty id and one that names no section both arrive as no choice.
  const auto chosen = section.isEmpty()
                          ? std::nullopt
                          : settingsSectionFromRaw(section.toStdString());
  navigation_.openSettings(chosen);
}

void NavigationModel::showTourStep(int index) { navigation_.showTourStep(index); }
void NavigationModel::syncTour() { navigation_.syncTour(); }

void NavigationModel::show(const QString& section) {
  // Unlike `openSettings`, an id that names no section does nothing here.
  if (const auto chosen = settingsSectionFromRaw(section.toStdString()))
    navigation_.show(*chosen);
}

void NavigationModel::back() { navigation_.back(); }

void NavigationModel::beginPairing() {
  // Pairing needs the host's facade, so without a host the call is dropped.
  if (host_)
    navigation_.beginPairing(host_->facade());
}

} // namespace tamberlyn
