// bench_app_window: what the app's window costs, measured in this process as the app builds
// it (the same model, presenter, shell and QML), with a stand-in daemon that answers at once.
//
//   start to first frame   from the process's start (exec) to the first frame the window
//                          renders, offscreen with the software renderer
//   resident memory        VmRSS and its peak after the window has settled
//   quiet polls            CPU time and frames rendered over 1000 polls that bring the same
//                          status: nothing should be re-published and nothing re-rendered
//   changing polls         the same with the used time moving every poll, for scale
//
// Run: QT_QPA_PLATFORM=offscreen build/dev/bench/bench_app_window   (offscreen is the default)

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "app/app_shell.hpp"
#include "app/family_model.hpp"
#include "app/home_presenter.hpp"
#include "app/symbols.hpp"

namespace {

using namespace zavel;
using namespace zavel::app;

// Seconds since boot at which this process started (/proc/self/stat field 22).
double processStartSinceBoot() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double sinceBoot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string statusLine(const char* name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) return line;
  }
  return {};
}

DesktopStatus pairedStatus() {
  DesktopStatus status = FamilyModel::previewStatus(Date::fromEpochSeconds(1.7e9));
  status.childName = "Ana";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const double started = processStartSinceBoot();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  AppShell::blockSessionEndSignal();
  QApplication application(argc, argv);
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }

  DesktopStatus answer = pairedStatus();
  FamilyModel::Dependencies dependencies;
  dependencies.connect = [&answer] {
    return [&answer](std::string, std::function<void(std::optional<DesktopStatus>)> done) {
      done(answer);
    };
  };
  dependencies.poll = false;
  FamilyModel model(std::move(dependencies), false);
  model.refresh();
  HomePresenter presenter(
      model, [] { return Date::fromEpochSeconds(1.7e9 + 30); }, Calendar::utc());
  AppShell shell(
      application, model, presenter,
      AppShell::Options{.snapshot = {}, .liveSnapshot = {}, .symbolTheme = kSymbolTheme});

  int frames = 0;
  QObject::connect(shell.window(), &QQuickWindow::frameSwapped, [&] {
    if (frames++ == 0) {
      std::printf("start to first frame: %.0f ms\n", (sinceBoot() - started) * 1000.0);
    }
  });

  auto measurePolls = [&](const char* what, bool change) {
    constexpr int kPolls = 1000;
    const int framesBefore = frames;
    const int publishedBefore = presenter.publications();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < kPolls; ++i) {
      if (change) answer.usedSeconds += 60;
      model.refresh();
      QCoreApplication::processEvents();
    }
    const double cpu = cpuSeconds() - cpuBefore;
    // Let any render the polls asked for happen before counting frames.
    QTimer::singleShot(300, [&, what, cpu, framesBefore, publishedBefore] {
      std::printf("%s: %d polls, %.1f µs CPU each, %d re-publications, %d frames rendered\n", what,
                  kPolls, cpu / kPolls * 1e6, presenter.publications() - publishedBefore,
                  frames - framesBefore);
    });
  };

  QTimer::singleShot(1500, [&] {
    std::printf("resident memory: %s; %s\n", statusLine("VmRSS").c_str(),
                statusLine("VmHWM").c_str());
    measurePolls("quiet polls", false);
  });
  QTimer::singleShot(2500, [&] { measurePolls("changing polls", true); });
  QTimer::singleShot(5000, [] { QCoreApplication::exit(0); });
  return QApplication::exec();
}
