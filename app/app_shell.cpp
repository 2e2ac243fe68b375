/*
 * Builds the app's home window from QML and a tray icon whose menu follows the paired state, and
 * sends every way of quitting through requestQuit, which applies quitAnswer. The constructor wires
 * things in order: the quit filter and the SIGTERM watch, then the QML engine with its image
 * providers and context objects, then the tray menu, then the optional fixed-size snapshot that
 * grabs the window and exits. SIGTERM is read from a signalfd whose notifier calls sessionEnding,
 * which sets shuttingDown_ so that the quit it asks for is granted. quitting_ records that the
 * shell itself has started an exit, after which the event filter stops intercepting Quit events.
 */
#include "app/app_shell.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/family_model.hpp"
#include "app/home_presenter.hpp"
#include "app/localized_strings.hpp"
#include "app/qr_image_provider.hpp"
#include "app/symbol_image_provider.hpp"

namespace zavel::app {

namespace {

// The localized text for key as a QString; fromStdString reads the std::string as UTF-8.
QString phrase(std::string_view key) { return QString::fromStdString(localized(key)); }

// blockSessionEndSignal and watchSessionEnd both take this set. A signalfd only receives signals
// that are blocked, so the two must agree for SIGTERM to reach the descriptor instead of its
// default action.
sigset_t sessionEndSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// Any one of the three conditions grants the quit, so only a paired device outside preview and
// outside shutdown refuses. For example, (false, false, true) refuses, while (true, false, true)
// and (false, false, false) quit.
QuitAnswer quitAnswer(bool shuttingDown, bool preview, bool paired) {
  if (shuttingDown || preview || !paired) return QuitAnswer::quit;
  return QuitAnswer::refuse;
}

void AppShell::blockSessionEndSignal() {
  const sigset_t set = sessionEndSignals();
  // pthread_sigmask changes only the calling thread's mask, and threads created afterwards inherit
  // it, which is why this runs before Qt starts any thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

AppShell::AppShell(QApplication& application, FamilyModel& model, HomePresenter& presenter,
                   Options options)
    : application_(application),
      model_(model),
      presenter_(presenter),
      options_(std::move(options)) {
  // Closing the window must not end the event loop, because the tray item stays and quitting goes
  // only through requestQuit.
  application_.setQuitOnLastWindowClosed(false);
  // Filtering the application object lets eventFilter see QEvent::Quit before the application acts
  // on it.
  application_.installEventFilter(this);
  watchSessionEnd();

  // The engine takes ownership of the image providers given to it.
  engine_.addImageProvider("qr", new QrImageProvider);
  engine_.addImageProvider("symbol", new SymbolImageProvider(options_.symbolTheme));
  // Both context properties are set before load, so Main.qml can bind to presenter and shell while
  // it is being built.
  engine_.rootContext()->setContextProperty("presenter", &presenter_);
  engine_.rootContext()->setContextProperty("shell", this);
  engine_.load(QUrl(QStringLiteral("qrc:/ZavelFamily/Main.qml")));
  // Only the first root object is used, and only if it is a QQuickWindow; anything else leaves
  // window_ null and the constructor throws.
  if (!engine_.rootObjects().isEmpty()) {
    window_ = qobject_cast<QQuickWindow*>(engine_.rootObjects().constFirst());
  }
  if (!window_) throw std::runtime_error("the home window could not be built");

  buildMenu();
  // buildMenu returns early unless the paired state flipped, so status updates rebuild the menu
  // only on a change of pairing.
  connect(&model_, &FamilyModel::statusChanged, this, &AppShell::buildMenu);
  // tray_ already exists here, because buildMenu above created it on its first call.
  connect(&model_, &FamilyModel::allowanceAlert, this, [this](const QString& text) {
    tray_->showMessage(QStringLiteral("Zavel Family"), text, tray_->icon());
  });

  // The snapshot path counts only in preview mode, while liveSnapshot applies in either mode.
  const bool snapshot = model_.preview() && options_.snapshot;
  // Minimum, maximum and current size are all pinned, so the grabbed PNG is always kSnapshotWidth
  // by kSnapshotHeight.
  if (snapshot || options_.liveSnapshot) {
    window_->setMinimumSize({kSnapshotWidth, kSnapshotHeight});
    window_->setMaximumSize({kSnapshotWidth, kSnapshotHeight});
    window_->resize(kSnapshotWidth, kSnapshotHeight);
  }
  showWindow();
  if (snapshot) {
    writeSnapshotLater(*options_.snapshot);
  } else if (options_.liveSnapshot) {
    // first is a throwaway context object: deleting it on the first statusChanged disconnects the
    // lambda, so later status changes do not start the live snapshot again.
    auto* first = new QObject(this);
    connect(&model_, &FamilyModel::statusChanged, first, [this, first] {
      first->deleteLater();
      writeSnapshotLater(*options_.liveSnapshot);
    });
  }
}

AppShell::~AppShell() {
  application_.removeEventFilter(this);
  // The notifier first: a descriptor closed under it could be reused by the next one.
  sessionEnd_.reset();
  if (sessionEndFd_ >= 0) ::close(sessionEndFd_);
}

bool AppShell::requestQuit() {
  // quitting_ is set before exit so that eventFilter lets any following Quit event pass instead of
  // asking again.
  if (quitAnswer(shuttingDown_, model_.preview(), model_.status().paired) == QuitAnswer::quit) {
    quitting_ = true;
    QCoreApplication::exit(0);
    return true;
  }
  // A refused quit is reported to the daemon through the quitAttempt action, and the window is
  // brought to the front.
  model_.perform("quitAttempt");
  showWindow();
  return false;
}

void AppShell::sessionEnding() {
  // This must be set before requestQuit so that quitAnswer grants this request and every later
  // one.
  shuttingDown_ = true;
  requestQuit();
}

void AppShell::showWindow() {
  window_->show();
  window_->raise();
  window_->requestActivate();
}

bool AppShell::eventFilter(QObject* watched, QEvent* event) {
  // QApplication::quit() and the platform's own quit requests arrive as this event; letting
  // it through would end the event loop behind the quit rule's back.
  if (watched == &application_ && event->type() == QEvent::Quit && !quitting_) {
    // Returning true swallows the Quit event when requestQuit refused. When the quit was granted
    // the event passes, and the loop, already told to exit, ends.
    return !requestQuit();
  }
  return QObject::eventFilter(watched, event);
}

void AppShell::buildMenu() {
  const bool paired = model_.status().paired;
  // menuPaired_ starts empty, so the first call always builds. Later calls rebuild only when the
  // state flips: false to false returns here, and false to true rebuilds without the quit item.
  if (menuPaired_ == paired) return;
  menuPaired_ = paired;
  if (!menu_) {
    menu_ = std::make_unique<QMenu>();
    tray_ = std::make_unique<QSystemTrayIcon>();
    constexpr int kTraySide = 64;
    tray_->setIcon(QIcon(QPixmap::fromImage(renderSymbol(
        "leaf.fill", QColor(28, 32, 51), {kTraySide, kTraySide}, options_.symbolTheme))));
    tray_->setToolTip(QStringLiteral("Zavel Family"));
    tray_->setContextMenu(menu_.get());
  }
  // clear deletes the actions the menu owns, including the previous statusLine_, which is replaced
  // just below.
  menu_->clear();
  statusLine_ = menu_->addAction(phrase(paired ? "menu.paired" : "setup.title"));
  statusLine_->setEnabled(false);
  connect(menu_->addAction(phrase("menu.open")), &QAction::triggered, this, &AppShell::showWindow);
  // While the device is paired the menu offers no way out.
  if (!paired || model_.preview()) {
    menu_->addSeparator();
    connect(menu_->addAction(phrase("menu.quit")), &QAction::triggered, this,
            &AppShell::requestQuit);
  }
  tray_->show();
}

void AppShell::writeSnapshotLater(const std::filesystem::path& path) {
  // The window is grabbed kSnapshotDelay (2000 ms) after the call. The exit status is 1 when the
  // grab is empty or the PNG cannot be saved.
  QTimer::singleShot(kSnapshotDelay, this, [this, path] {
    const QImage image = window_->grabWindow();
    const bool ok = !image.isNull() && image.save(QString::fromStdString(path.string()), "PNG");
    emit snapshotWritten(ok);
    // This is set so that eventFilter does not intercept the exit this lambda starts.
    quitting_ = true;
    QCoreApplication::exit(ok ? 0 : 1);
  });
}

void AppShell::watchSessionEnd() {
  const sigset_t set = sessionEndSignals();
  // SFD_NONBLOCK lets the read loop below stop once the descriptor is empty. SFD_CLOEXEC keeps the
  // descriptor out of child processes. On failure the shell runs without a session-end watch.
  sessionEndFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sessionEndFd_ < 0) return;
  sessionEnd_ = std::make_unique<QSocketNotifier>(sessionEndFd_, QSocketNotifier::Read);
  connect(sessionEnd_.get(), &QSocketNotifier::activated, this, [this] {
    signalfd_siginfo info{};
    // Reads until the descriptor is empty so that signals already read do not fire the notifier
    // again; several pending SIGTERMs lead to one sessionEnding call.
    while (::read(sessionEndFd_, &info, sizeof info) == sizeof info) {
    }
    sessionEnding();
  });
}

}  // namespace zavel::app
