// ui-snap: a QML file of the design system to a PNG, drawn without a screen.
//
//   ui-snap FILE.qml [--scheme ice|midnight] [--size WxH] [--time HH:MM] [--out DIR]
//   ui-snap FILE.qml --show [--scheme …]      shows it in a window instead
//   ui-snap FILE.qml --host SCENARIO [--page dashboard|settings] [--section ID]
//                                             draws one of the app's views over a scripted host
//   ui-snap HostMainView.qml --host onboarding-… --step STEP [--act]
//                                             one page of the onboarding, its action pressed
//   ui-snap --screen FILE.png                 saves the X screen (Xvfb too)
//   ui-snap FILE.qml --splash-time S          the splash as it stands S seconds in
//   ui-snap FILE.qml --host SCENARIO --splash-time S | --tour-step N
//                                             the app's view with its splash, or a tour step
//   ui-snap --app-icon SIZE [--scheme …]      the application icon as the window shows it
//   --strict                                  fails (exit 1) on any QML warning or error, and
//                                             on a page, section, step or model it cannot find
#include "design/qt/appearance_controller.h"
#include "design/qt/brand.h"
#include "design/qt/brand_items.h"
#include "host/app/shell/host_navigation.h"
#include "host/app/shell/onboarding.h"
#include "host/app/shell/settings_section.h"
#include "host/app/ui/first_run_models.h"
#include "host/app/ui/host_model.h"
#include "host/app/ui/navigation_model.h"
#include "platform/sim/memory_settings_store.h"
#include "testing/fake_host.h"
#include "tools/ui-snap/qml_warnings.h"
#include "tools/ui-snap/snapshot.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

Q_IMPORT_QML_PLUGIN(Tamberlyn_HostPlugin)

// Qt and fontconfig keep caches for the life of the process; nothing of ours is suppressed.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6\nleak:libfontconfig\n";
}

namespace {

int usage() {
  std::fputs("usage: ui-snap FILE.qml [--scheme ice|midnight] [--size WxH] [--time HH:MM]\n"
             "               [--out DIR] [--show]\n"
             "       ui-snap FILE.qml --splash-time SECONDS [--scheme ice|midnight]\n"
             "       ui-snap FILE.qml --host SCENARIO [--page dashboard|settings] [--section ID]\n"
             "               [--splash-time SECONDS | --tour-step N]\n"
             "       ui-snap --app-icon SIZE [--scheme ice|midnight] [--out DIR]\n"
             "       ui-snap --screen FILE.png\n"
             "       --strict: any QML warning, or a page, section, step or model not found,\n"
             "                 is an error\n",
             stderr);
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  using namespace tamberlyn::uisnap;
  SnapshotOptions options;
  QString out = QStringLiteral("build/ui-snap");
  QString screenFile;
  bool show = false;
  double splashTime = -1;
  int appIconSize = 0;
  QString timeText = QStringLiteral("09:41");
  QString scenario;
  QString page;
  QString section;
  int tourStep = -1;
  // --- First run: the onboarding's page and whether its action was pressed ---
  QString onboardingStep;
  bool onboardingAct = false;
  bool strict = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--scheme") {
      const char* v = value();
      if (!v)
        return usage();
      options.scheme = QString::fromUtf8(v);
    } else if (arg == "--size") {
      const char* v = value();
      int w = 0, h = 0;
      if (!v || std::sscanf(v, "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0 || w > 8192 || h > 8192)
        return usage();
      options.size = QSize(w, h);
    } else if (arg == "--time") {
      const char* v = value();
      if (!v)
        return usage();
      timeText = QString::fromUtf8(v);
    } else if (arg == "--out") {
      const char* v = value();
      if (!v)
        return usage();
      out = QString::fromUtf8(v);
    } else if (arg == "--splash-time") {
      const char* v = value();
      char* end = nullptr;
      splashTime = v ? std::strtod(v, &end) : -1;
      if (!v || end == v || *end != '\0' || splashTime < 0 || splashTime > 60)
        return usage();
    } else if (arg == "--app-icon") {
      const char* v = value();
      appIconSize = v ? std::atoi(v) : 0;
      if (appIconSize <= 0 || appIconSize > 2048)
        return usage();
    } else if (arg == "--host" || arg == "--page" || arg == "--section") {
      const char* v = value();
      if (!v)
        return usage();
      (arg == "--host" ? scenario : arg == "--page" ? page : section) = QString::fromUtf8(v);
    } else if (arg == "--tour-step") {
      const char* v = value();
      char* end = nullptr;
      tourStep = v ? static_cast<int>(std::strtol(v, &end, 10)) : -1;
      if (!v || end == v || *end != '\0' || tourStep < 0 || tourStep > 99)
        return usage();
    } else if (arg == "--step") {
      const char* v = value();
      if (!v)
        return usage();
      onboardingStep = QString::fromUtf8(v);
    } else if (arg == "--act") {
      onboardingAct = true;
    } else if (arg == "--strict") {
      strict = true;
    } else if (arg == "--show") {
      show = true;
    } else if (arg == "--screen") {
      const char* v = value();
      if (!v)
        return usage();
      screenFile = QString::fromUtf8(v);
    } else if (!arg.empty() && arg[0] != '-' && options.file.isEmpty()) {
      options.file = QString::fromUtf8(argv[i]);
    } else {
      return usage();
    }
  }
  if (screenFile.isEmpty() && options.file.isEmpty() && appIconSize == 0)
    return usage();

  // Pictures come offscreen; showing and reading a screen need the real display. Both draw with
  // the software renderer unless QT_QUICK_BACKEND says otherwise: the same pixels as the tests,
  // and a picture on X servers without a GPU (Xvfb), where OpenGL windows stay black.
  if (!show && screenFile.isEmpty())
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
    // Set as the environment too: a window on xcb picks its surface type from it.
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
  QGuiApplication app(argc, argv);
  // Strict: a picture drawn over a QML error shows a page that is not what the file says.
  std::unique_ptr<QmlWarningWatch> qmlWarnings;
  if (strict)
    qmlWarnings = std::make_unique<QmlWarningWatch>();
  auto strictFailure = [&](const QString& why) {
    std::fprintf(stderr, "ui-snap: %s\n", qPrintable(why));
    return 1;
  };
  if (strict && !page.isEmpty() && page != QLatin1String("dashboard") &&
      page != QLatin1String("settings"))
    return strictFailure(QStringLiteral("no page \"%1\" (dashboard or settings)").arg(page));
  if (strict && !section.isEmpty()) {
    if (page != QLatin1String("settings"))
      return strictFailure(QStringLiteral("--section needs --page settings"));
    if (!tamberlyn::settingsSectionFromRaw(section.toStdString()))
      return strictFailure(QStringLiteral("no settings section \"%1\"").arg(section));
  }
  if (strict && (!page.isEmpty() || tourStep >= 0 || !onboardingStep.isEmpty()) &&
      scenario.isEmpty())
    return strictFailure(QStringLiteral("--page, --tour-step and --step need --host"));

  if (!screenFile.isEmpty()) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
      std::fputs("ui-snap: no screen\n", stderr);
      return 1;
    }
    const QPixmap picture = screen->grabWindow(0);
    if (picture.isNull() || !picture.save(screenFile, "PNG")) {
      std::fprintf(stderr, "ui-snap: cannot save the screen to %s\n", qPrintable(screenFile));
      return 1;
    }
    std::printf("%s\n", qPrintable(screenFile));
    return 0;
  }

  if (appIconSize > 0) {
    if (options.scheme != QStringLiteral("ice") && options.scheme != QStringLiteral("midnight"))
      return usage();
    const QImage icon =
        tamberlyn::design::renderAppIcon(appIconSize, options.scheme == QStringLiteral("midnight"));
    QDir().mkpath(out);
    const QString path = QDir(out).filePath(
        QStringLiteral("app-icon-%1-%2.png").arg(options.scheme).arg(appIconSize));
    if (!icon.save(path, "PNG")) {
      std::fprintf(stderr, "ui-snap: cannot write %s\n", qPrintable(path));
      return 1;
    }
    std::printf("%s\n", qPrintable(path));
    return 0;
  }

  // The splash's timeline stands still at that moment; its values are the full-motion ones.
  if (splashTime >= 0)
    tamberlyn::design::TambSplashTimeline::setFixedTime(splashTime);

  const QTime clock = QTime::fromString(timeText, QStringLiteral("HH:mm"));
  if (!clock.isValid())
    return usage();
  options.time = QDateTime(QDate(2026, 6, 15), clock);

  if (show) {
    if (!applySnapshotState(options.scheme, options.time))
      return usage();
    QQuickView view;
    prepareEngine(*view.engine());
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(options.size);
    view.setTitle(QFileInfo(options.file).fileName());
    view.setSource(QUrl::fromLocalFile(options.file));
    if (view.status() != QQuickView::Ready)
      return 1;
    view.show();
    return QGuiApplication::exec();
  }

  // The app's views over a scripted host: no splash, the onboarding only on a first run.
  std::unique_ptr<tamberlyn::FakeHost> host;
  std::unique_ptr<tamberlyn::HostModel> hostModel;
  std::unique_ptr<tamberlyn::NavigationModel> navigationModel;
  if (!scenario.isEmpty()) {
    if (!tamberlyn::FakeHost::knowsScenario(scenario.toStdString())) {
      std::fputs("ui-snap: scenarios are", stderr);
      for (auto known : tamberlyn::FakeHost::scenarios())
        std::fprintf(stderr, " %.*s", static_cast<int>(known.size()), known.data());
      std::fputs("\n", stderr);
      return 2;
    }
    host = std::make_unique<tamberlyn::FakeHost>(scenario.toStdString());
    auto settings = std::make_shared<tamberlyn::MemorySettingsStore>();
    // The splash only when a moment of it is asked for.
    settings->setBoolean(tamberlyn::HostModel::noSplashKey, splashTime < 0);
    settings->setBoolean(tamberlyn::HostModel::onboardingKey,
                         scenario != "first-run" && !scenario.startsWith("onboarding-"));
    hostModel = std::make_unique<tamberlyn::HostModel>(*host, settings, [] {});
    auto& navigation = tamberlyn::HostNavigation::shared();
    navigationModel = std::make_unique<tamberlyn::NavigationModel>(navigation, hostModel.get());
    if (page == QLatin1String("settings"))
      navigationModel->openSettings(section);
    // The dashboard's scenarios: past the onboarding when the dashboard is asked for, and the
    // pairing panel on request for pairing another device.
    if (page == QLatin1String("dashboard"))
      settings->setBoolean(tamberlyn::HostModel::onboardingKey, true);
    if (scenario == QLatin1String("pairing-another") || scenario == QLatin1String("expired"))
      navigation.pairing.set(true);
    if (tourStep >= 0)
      navigationModel->showTourStep(tourStep);
    options.initialProperties = {
        {QStringLiteral("host"), QVariant::fromValue(hostModel.get())},
        {QStringLiteral("nav"), QVariant::fromValue(navigationModel.get())}};
  }

  // --- First run: walk the onboarding to the page asked for, pressing its action ---
  QString modelMissing;
  if (!onboardingStep.isEmpty()) {
    if (!tamberlyn::Onboarding::stepNamed(onboardingStep.toStdString())) {
      std::fprintf(stderr, "ui-snap: no onboarding step \"%s\"\n", qPrintable(onboardingStep));
      return usage();
    }
    options.prepare = [onboardingStep, onboardingAct, &modelMissing](QQuickView& view) {
      auto* flow =
          view.rootObject() ? view.rootObject()->findChild<tamberlyn::OnboardingModel*>() : nullptr;
      if (!flow) {
        modelMissing = QStringLiteral("the onboarding's model is not in the view");
        return;
      }
      flow->go(onboardingStep);
      if (onboardingAct)
        flow->act(onboardingStep);
      if (onboardingAct && onboardingStep == QLatin1String("startup"))
        flow->setStartup(true);
    };
  }
  const Snapshot shot = render(options);
  if (!shot.error.isEmpty()) {
    std::fprintf(stderr, "ui-snap: %s\n", qPrintable(shot.error));
    return 1;
  }
  if (strict && !modelMissing.isEmpty())
    return strictFailure(modelMissing);
  if (qmlWarnings && !qmlWarnings->warnings().isEmpty())
    return strictFailure(QStringLiteral("%1 QML warning(s); no picture written")
                             .arg(qmlWarnings->warnings().size()));
  QDir().mkpath(out);
  QString name = QFileInfo(options.file).completeBaseName();
  if (!scenario.isEmpty())
    name += QLatin1Char('-') + scenario;
  if (!section.isEmpty())
    name += QLatin1Char('-') + section;
  if (!onboardingStep.isEmpty())
    name +=
        QLatin1Char('-') + onboardingStep + (onboardingAct ? QStringLiteral("-act") : QString());
  name += QLatin1Char('-') + options.scheme;
  if (splashTime >= 0)
    name += QStringLiteral("-t") + QString::number(splashTime);
  if (tourStep >= 0)
    name += QStringLiteral("-tour") + QString::number(tourStep);
  const QString path = QDir(out).filePath(name + QStringLiteral(".png"));
  if (!shot.image.save(path, "PNG")) {
    std::fprintf(stderr, "ui-snap: cannot write %s\n", qPrintable(path));
    return 1;
  }
  std::printf("%s\n", qPrintable(path));
  return 0;
}
