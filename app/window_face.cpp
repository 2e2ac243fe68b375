#include "app/window_face.hpp"

#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QQuickStyle>
#include <QQuickWindow>

#include "app/app_shell.hpp"
#include "app/family_model.hpp"
#include "app/home_presenter.hpp"
#include "app/qt_service_exchange.hpp"
#include "app/symbols.hpp"
#include "common/service_words.hpp"
#include "platform/linux/pidfd_peer_identity.hpp"
#include "platform/sim/file_extension_manager.hpp"
#include "platform/sim/file_filter_manager.hpp"
#include "platform/sim/file_service_manager.hpp"
#include "platform/system_paths.hpp"

namespace zavel::app {

namespace {

Date wallClock() {
  return Date::fromEpochMilliseconds(static_cast<double>(QDateTime::currentMSecsSinceEpoch()));
}

// The running app's bundle: its executable is "<bundle>/Contents/MacOS/Zavel Family".
std::filesystem::path runningBundle() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return executable.parent_path().parent_path().parent_path();
}

void postToQt(std::function<void()> work) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

}  // namespace

int runWindow(int argc, char** argv, const WindowOptions& options) {
  AppShell::blockSessionEndSignal();
  // The window is in Brazilian Portuguese and light whatever the desktop says.
  QLocale::setDefault(QLocale(QLocale::Portuguese, QLocale::Brazil));
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Zavel Family"));
  // Without a display there is no GPU to ask for; the software renderer also makes
  // snapshots the same on every machine.
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }

  const auto environment = platform::SystemEnvironment::fromProcessEnvironment();
  const auto peers = std::make_shared<platform::linux::PidfdPeerIdentity>(environment.paths);
  QtServiceExchange exchanges(environment.paths, peers);
  const std::filesystem::path bundle = runningBundle();
  platform::sim::FileServiceManager services(environment.paths, bundle);
  platform::sim::FileExtensionManager extensions(environment.paths, postToQt);
  platform::sim::FileFilterManager filters(environment.paths, postToQt);
  // A live snapshot is a second look at the running app, not the app starting again: it
  // polls with "status" only, so the daemon does not take it for an app that was restarted.
  const bool lookOnly = options.liveSnapshot.has_value();
  FamilyModel::Dependencies dependencies{
      .connect = [&exchanges, lookOnly]() -> FamilyModel::Exchange {
        auto exchange = exchanges.connect();
        if (!lookOnly) return exchange;
        return [exchange](std::string action, auto done) {
          if (action == ServiceAction::kAppStarted) action = ServiceAction::kStatus;
          exchange(std::move(action), std::move(done));
        };
      },
      .services = &services,
      .extensions = &extensions,
      .filters = &filters,
      .bundle = bundle,
      .applicationsFolder = environment.paths.applications(),
      .poll = true,
      .now = wallClock,
  };
  FamilyModel model(std::move(dependencies), options.preview);
  HomePresenter presenter(model, wallClock, Calendar::system());
  AppShell shell(application, model, presenter,
                 AppShell::Options{.snapshot = options.snapshot,
                                   .liveSnapshot = options.liveSnapshot,
                                   .symbolTheme = std::filesystem::path(kSymbolTheme)});
  return QApplication::exec();
}

}  // namespace zavel::app
