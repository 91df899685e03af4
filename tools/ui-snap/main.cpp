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
//   ARGS --then ARGS [--then ARGS …]          several pictures in one process, each as its own
//                                             command line would draw it; a failed picture is
//                                             named by its file, the others are still drawn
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

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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
             "                 is an error\n"
             "       ARGS --then ARGS …: several pictures (not with --show or --screen)\n",
             stderr);
  return 2;
}

// One picture's command line.
struct Job {
  tamberlyn::uisnap::SnapshotOptions options;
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
};

// Reads argv[from, to) into `job`; false (after the usage text) on anything it does not know.
bool parse(char** argv, int from, int to, Job& job) {
  auto& options = job.options;
  for (int i = from; i < to; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < to ? argv[++i] : nullptr; };
    if (arg == "--scheme") {
      const char* v = value();
      if (!v)
        return false;
      options.scheme = QString::fromUtf8(v);
    } else if (arg == "--size") {
      const char* v = value();
      int w = 0, h = 0;
      if (!v || std::sscanf(v, "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0 || w > 8192 || h > 8192)
        return false;
      options.size = QSize(w, h);
    } else if (arg == "--time") {
      const char* v = value();
      if (!v)
        return false;
      job.timeText = QString::fromUtf8(v);
    } else if (arg == "--out") {
      const char* v = value();
      if (!v)
        return false;
      job.out = QString::fromUtf8(v);
    } else if (arg == "--splash-time") {
      const char* v = value();
      char* end = nullptr;
      job.splashTime = v ? std::strtod(v, &end) : -1;
      if (!v || end == v || *end != '\0' || job.splashTime < 0 || job.splashTime > 60)
        return false;
    } else if (arg == "--app-icon") {
      const char* v = value();
      job.appIconSize = v ? std::atoi(v) : 0;
      if (job.appIconSize <= 0 || job.appIconSize > 2048)
        return false;
    } else if (arg == "--host" || arg == "--page" || arg == "--section") {
      const char* v = value();
      if (!v)
        return false;
      (arg == "--host"   ? job.scenario
       : arg == "--page" ? job.page
                         : job.section) = QString::fromUtf8(v);
    } else if (arg == "--tour-step") {
      const char* v = value();
      char* end = nullptr;
      job.tourStep = v ? static_cast<int>(std::strtol(v, &end, 10)) : -1;
      if (!v || end == v || *end != '\0' || job.tourStep < 0 || job.tourStep > 99)
        return false;
    } else if (arg == "--step") {
      const char* v = value();
      if (!v)
        return false;
      job.onboardingStep = QString::fromUtf8(v);
    } else if (arg == "--act") {
      job.onboardingAct = true;
    } else if (arg == "--strict") {
      job.strict = true;
    } else if (arg == "--show") {
      job.show = true;
    } else if (arg == "--screen") {
      const char* v = value();
      if (!v)
        return false;
      job.screenFile = QString::fromUtf8(v);
    } else if (!arg.empty() && arg[0] != '-' && options.file.isEmpty()) {
      options.file = QString::fromUtf8(argv[i]);
    } else {
      return false;
    }
  }
  return !(job.screenFile.isEmpty() && options.file.isEmpty() && job.appIconSize == 0);
}

// The picture's file name, from what it shows.
QString pictureName(const Job& job) {
  QString name = QFileInfo(job.options.file).completeBaseName();
  if (!job.scenario.isEmpty())
    name += QLatin1Char('-') + job.scenario;
  if (!job.section.isEmpty())
    name += QLatin1Char('-') + job.section;
  if (!job.onboardingStep.isEmpty())
    name += QLatin1Char('-') + job.onboardingStep +
            (job.onboardingAct ? QStringLiteral("-act") : QString());
  name += QLatin1Char('-') + job.options.scheme;
  if (job.splashTime >= 0)
    name += QStringLiteral("-t") + QString::number(job.splashTime);
  if (job.tourStep >= 0)
    name += QStringLiteral("-tour") + QString::number(job.tourStep);
  return name + QStringLiteral(".png");
}

// Draws one picture into its folder and prints its path. `engine`, when given, is shared with
// the process's other pictures; everything a picture sets up (host, navigation, splash, clock,
// scheme) is its own. Messages start with `prefix`.
int draw(Job& job, QQmlEngine* engine, const char* prefix) {
  using namespace tamberlyn::uisnap;
  auto& options = job.options;
  options.engine = engine;
  // Strict: a picture drawn over a QML error shows a page that is not what the file says.
  std::unique_ptr<QmlWarningWatch> qmlWarnings;
  if (job.strict)
    qmlWarnings = std::make_unique<QmlWarningWatch>();
  auto strictFailure = [&](const QString& why) {
    std::fprintf(stderr, "%s%s\n", prefix, qPrintable(why));
    return 1;
  };
  const QString& page = job.page;
  if (job.strict && !page.isEmpty() && page != QLatin1String("dashboard") &&
      page != QLatin1String("settings"))
    return strictFailure(QStringLiteral("no page \"%1\" (dashboard or settings)").arg(page));
  if (job.strict && !job.section.isEmpty()) {
    if (page != QLatin1String("settings"))
      return strictFailure(QStringLiteral("--section needs --page settings"));
    if (!tamberlyn::settingsSectionFromRaw(job.section.toStdString()))
      return strictFailure(QStringLiteral("no settings section \"%1\"").arg(job.section));
  }
  if (job.strict && (!page.isEmpty() || job.tourStep >= 0 || !job.onboardingStep.isEmpty()) &&
      job.scenario.isEmpty())
    return strictFailure(QStringLiteral("--page, --tour-step and --step need --host"));

  if (job.appIconSize > 0) {
    if (options.scheme != QStringLiteral("ice") && options.scheme != QStringLiteral("midnight"))
      return usage();
    const QImage icon = tamberlyn::design::renderAppIcon(
        job.appIconSize, options.scheme == QStringLiteral("midnight"));
    QDir().mkpath(job.out);
    const QString path = QDir(job.out).filePath(
        QStringLiteral("app-icon-%1-%2.png").arg(options.scheme).arg(job.appIconSize));
    if (!icon.save(path, "PNG")) {
      std::fprintf(stderr, "%scannot write %s\n", prefix, qPrintable(path));
      return 1;
    }
    std::printf("%s\n", qPrintable(path));
    return 0;
  }

  // The splash's timeline stands still at that moment; its values are the full-motion ones.
  // Without a moment it runs as it would (a picture before this one may have set one).
  tamberlyn::design::TambSplashTimeline::setFixedTime(job.splashTime >= 0 ? job.splashTime : -1);

  const QTime clock = QTime::fromString(job.timeText, QStringLiteral("HH:mm"));
  if (!clock.isValid())
    return usage();
  options.time = QDateTime(QDate(2026, 6, 15), clock);

  if (job.show) {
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

  // The app's views over a scripted host: no splash, the onboarding only on a first run. The
  // splash plays once per process; each picture is drawn as the first.
  tamberlyn::HostModel::resetSplashForTesting();
  std::unique_ptr<tamberlyn::FakeHost> host;
  std::unique_ptr<tamberlyn::HostModel> hostModel;
  tamberlyn::HostNavigation navigation;
  std::unique_ptr<tamberlyn::NavigationModel> navigationModel;
  const QString& scenario = job.scenario;
  if (!scenario.isEmpty()) {
    if (!tamberlyn::FakeHost::knowsScenario(scenario.toStdString())) {
      std::fprintf(stderr, "%sscenarios are", prefix);
      for (auto known : tamberlyn::FakeHost::scenarios())
        std::fprintf(stderr, " %.*s", static_cast<int>(known.size()), known.data());
      std::fputs("\n", stderr);
      return 2;
    }
    host = std::make_unique<tamberlyn::FakeHost>(scenario.toStdString());
    auto settings = std::make_shared<tamberlyn::MemorySettingsStore>();
    // The splash only when a moment of it is asked for.
    settings->setBoolean(tamberlyn::HostModel::noSplashKey, job.splashTime < 0);
    settings->setBoolean(tamberlyn::HostModel::onboardingKey,
                         scenario != "first-run" && !scenario.startsWith("onboarding-"));
    hostModel = std::make_unique<tamberlyn::HostModel>(*host, settings, [] {});
    navigationModel = std::make_unique<tamberlyn::NavigationModel>(navigation, hostModel.get());
    if (page == QLatin1String("settings"))
      navigationModel->openSettings(job.section);
    // The dashboard's scenarios: past the onboarding when the dashboard is asked for, and the
    // pairing panel on request for pairing another device.
    if (page == QLatin1String("dashboard"))
      settings->setBoolean(tamberlyn::HostModel::onboardingKey, true);
    if (scenario == QLatin1String("pairing-another") || scenario == QLatin1String("expired"))
      navigation.pairing.set(true);
    if (job.tourStep >= 0)
      navigationModel->showTourStep(job.tourStep);
    options.initialProperties = {
        {QStringLiteral("host"), QVariant::fromValue(hostModel.get())},
        {QStringLiteral("nav"), QVariant::fromValue(navigationModel.get())}};
  }

  // --- First run: walk the onboarding to the page asked for, pressing its action ---
  QString modelMissing;
  if (!job.onboardingStep.isEmpty()) {
    if (!tamberlyn::Onboarding::stepNamed(job.onboardingStep.toStdString())) {
      std::fprintf(stderr, "%sno onboarding step \"%s\"\n", prefix, qPrintable(job.onboardingStep));
      return usage();
    }
    options.prepare = [step = job.onboardingStep, act = job.onboardingAct,
                       &modelMissing](QQuickView& view) {
      auto* flow =
          view.rootObject() ? view.rootObject()->findChild<tamberlyn::OnboardingModel*>() : nullptr;
      if (!flow) {
        modelMissing = QStringLiteral("the onboarding's model is not in the view");
        return;
      }
      flow->go(step);
      if (act)
        flow->act(step);
      if (act && step == QLatin1String("startup"))
        flow->setStartup(true);
    };
  }
  Snapshot shot = render(options);
  if (!shot.error.isEmpty()) {
    std::fprintf(stderr, "%s%s\n", prefix, qPrintable(shot.error));
    return 1;
  }
  if (job.strict && !modelMissing.isEmpty())
    return strictFailure(modelMissing);
  if (qmlWarnings && !qmlWarnings->warnings().isEmpty())
    return strictFailure(QStringLiteral("%1 QML warning(s); no picture written")
                             .arg(qmlWarnings->warnings().size()));
  // The view and what it let go of go while the picture's host still lives.
  shot.view.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QDir().mkpath(job.out);
  const QString path = QDir(job.out).filePath(pictureName(job));
  if (!shot.image.save(path, "PNG")) {
    std::fprintf(stderr, "%scannot write %s\n", prefix, qPrintable(path));
    return 1;
  }
  std::printf("%s\n", qPrintable(path));
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  using namespace tamberlyn::uisnap;
  // Each picture's arguments, between the "--then"s.
  std::vector<Job> jobs;
  for (int from = 1;;) {
    int to = from;
    while (to < argc && std::strcmp(argv[to], "--then") != 0)
      ++to;
    Job& job = jobs.emplace_back();
    if (!parse(argv, from, to, job))
      return usage();
    if (to == argc)
      break;
    from = to + 1;
  }
  const bool batch = jobs.size() > 1;
  if (batch)
    for (const auto& job : jobs)
      if (job.show || !job.screenFile.isEmpty())
        return usage();
  const Job& first = jobs.front();

  // Pictures come offscreen; showing and reading a screen need the real display. Both draw with
  // the software renderer unless QT_QUICK_BACKEND says otherwise: the same pixels as the tests,
  // and a picture on X servers without a GPU (Xvfb), where OpenGL windows stay black.
  if (!first.show && first.screenFile.isEmpty())
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
    // Set as the environment too: a window on xcb picks its surface type from it.
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
  QGuiApplication app(argc, argv);

  if (!first.screenFile.isEmpty()) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
      std::fputs("ui-snap: no screen\n", stderr);
      return 1;
    }
    const QPixmap picture = screen->grabWindow(0);
    if (picture.isNull() || !picture.save(first.screenFile, "PNG")) {
      std::fprintf(stderr, "ui-snap: cannot save the screen to %s\n", qPrintable(first.screenFile));
      return 1;
    }
    std::printf("%s\n", qPrintable(first.screenFile));
    return 0;
  }

  if (!batch)
    return draw(jobs.front(), nullptr, "ui-snap: ");
  // Several pictures: one engine compiles each file once. Every picture is drawn, and each that
  // fails is named by its file.
  QQmlEngine engine;
  prepareEngine(engine);
  int status = 0;
  for (auto& job : jobs) {
    const std::string prefix = "ui-snap: " + pictureName(job).toStdString() + ": ";
    const int drawn = draw(job, &engine, prefix.c_str());
    if (drawn != 0)
      std::fprintf(stderr, "ui-snap: %s not drawn\n", qPrintable(pictureName(job)));
    status = std::max(status, drawn);
  }
  return status;
}
