#include "app/window_face.hpp"

#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QQuickStyle>
#include <QQuickWindow>

#include "app/app_shell.hpp"
#include "app/family_model.hpp"
#include "app/home_presenter.hpp"
#include "app/symbols.hpp"

namespace zavel::app {

namespace {

Date wallClock() {
  return Date::fromEpochMilliseconds(static_cast<double>(QDateTime::currentMSecsSinceEpoch()));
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

  FamilyModel::Dependencies dependencies;
  FamilyModel model(std::move(dependencies), options.preview);
  HomePresenter presenter(model, wallClock, Calendar::system());
  AppShell shell(application, model, presenter,
                 AppShell::Options{.snapshot = options.snapshot,
                                   .liveSnapshot = options.liveSnapshot,
                                   .symbolTheme = std::filesystem::path(kSymbolTheme)});
  return QApplication::exec();
}

}  // namespace zavel::app
