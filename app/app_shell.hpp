#pragma once
// The desktop app's shell: the "home" window with the home view, the tray item standing for
// the menu-bar item, the one rule that decides whether the app may quit, and the snapshot
// modes that write the home view to a PNG and exit.
//
// Closing the window never quits; the tray item stays. Every way to quit (the tray's item,
// Ctrl+Q in the window, a QApplication::quit() from anywhere) reaches requestQuit(). The
// session ending is SIGTERM: systemd sends it to every process of the session when the user
// logs out or the machine powers off, so it plays the part of the power-off notice. Lives on
// the Qt thread.

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QString>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

class QAction;
class QApplication;
class QMenu;
class QSocketNotifier;
class QSystemTrayIcon;

namespace zavel::app {

class FamilyModel;
class HomePresenter;

enum class QuitAnswer { quit, refuse };

// The quit rule: the session ending, preview mode and an unpaired device quit at once; a
// paired device refuses.
QuitAnswer quitAnswer(bool shuttingDown, bool preview, bool paired);

class AppShell : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kSnapshotDelay{2000};
  static constexpr int kSnapshotWidth = 980;
  static constexpr int kSnapshotHeight = 760;

  struct Options {
    // With preview mode: the home view is written here after kSnapshotDelay, then the app
    // exits. Ignored without preview mode.
    std::optional<std::filesystem::path> snapshot;
    // Development: the live window written here kSnapshotDelay after the first answer from
    // the daemon, then the app exits.
    std::optional<std::filesystem::path> liveSnapshot;
    std::filesystem::path symbolTheme;
  };

  // Call in main before QApplication exists, so that every thread Qt starts inherits the
  // mask and SIGTERM reaches the shell alone, through a signalfd.
  static void blockSessionEndSignal();

  AppShell(QApplication& application, FamilyModel& model, HomePresenter& presenter,
           Options options);
  ~AppShell() override;

  // The one door out. Quits (the event loop ends with 0) when quitAnswer says so; otherwise
  // reports "quitAttempt" to the daemon, brings the window to the front and returns false.
  Q_INVOKABLE bool requestQuit();
  // The session is ending: from now on every quit request is granted, and one is made.
  void sessionEnding();
  // "menu.open": shows the window and brings it over the others.
  Q_INVOKABLE void showWindow();

  QQuickWindow* window() const { return window_; }
  QMenu& trayMenu() const { return *menu_; }
  bool shuttingDown() const { return shuttingDown_; }

 signals:
  // The window has been written to a snapshot file (or failed to be); the app exits next.
  void snapshotWritten(bool ok);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildMenu();
  void writeSnapshotLater(const std::filesystem::path& path);
  void watchSessionEnd();

  QApplication& application_;
  FamilyModel& model_;
  HomePresenter& presenter_;
  Options options_;
  bool shuttingDown_ = false;
  bool quitting_ = false;
  QQmlApplicationEngine engine_;
  QPointer<QQuickWindow> window_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  QAction* statusLine_ = nullptr;
  std::optional<bool> menuPaired_;
  int sessionEndFd_ = -1;
  std::unique_ptr<QSocketNotifier> sessionEnd_;
};

}  // namespace zavel::app
