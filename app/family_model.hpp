#pragma once
// The desktop app's one view model: polls the daemon for its status every 3 s, sends the
// person's one-shot requests, and runs the installation flow. The window and the tray read
// only what this publishes. Lives on the Qt thread; replies from the daemon hop back to it.

#include <QObject>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/desktop_status.hpp"
#include "platform/extension_manager.hpp"
#include "platform/filter_manager.hpp"
#include "platform/service_manager.hpp"

namespace zavel::app {

class FamilyModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool working READ working NOTIFY workingChanged)
  Q_PROPERTY(QString setupMessage READ setupMessage NOTIFY setupMessageChanged)
  Q_PROPERTY(bool hasSetupMessage READ hasSetupMessage NOTIFY setupMessageChanged)
  Q_PROPERTY(bool serviceAvailable READ serviceAvailable NOTIFY serviceAvailableChanged)
  Q_PROPERTY(bool preview READ preview CONSTANT)

 public:
  static constexpr std::chrono::milliseconds kPollInterval{3000};
  static constexpr std::string_view kPreviewSwitch = "--preview";

  // Sends one request to the daemon; `done` gets the reply or absent, on the Qt thread.
  using Exchange =
      std::function<void(std::string action, std::function<void(std::optional<DesktopStatus>)>)>;

  struct Dependencies {
    // Makes a fresh connection to the daemon (a new one after every failed poll).
    std::function<Exchange()> connect;
    platform::ServiceManager* services = nullptr;
    platform::ExtensionManager* extensions = nullptr;
    platform::FilterManager* filters = nullptr;
    // The running app's bundle and the folder a protected installation lies in.
    std::filesystem::path bundle;
    std::filesystem::path applicationsFolder;
    // Starts the 3 s poll timer; tests pass false and call refresh() themselves.
    bool poll = true;
    // The wall clock the allowance warnings are timed by; absent: the system's.
    std::function<Date()> now;
  };

  FamilyModel(Dependencies dependencies, bool preview, QObject* parent = nullptr);
  ~FamilyModel() override;

  const DesktopStatus& status() const;
  bool working() const;
  QString setupMessage() const;  // empty while absent
  bool hasSetupMessage() const;
  bool serviceAvailable() const;
  bool preview() const;

  Q_INVOKABLE void refresh();
  Q_INVOKABLE void perform(const QString& action);
  Q_INVOKABLE void install();

  // The sample status preview mode shows, built at `now`.
  static DesktopStatus previewStatus(Date now);
  // What the app shows before the daemon first answers.
  static DesktopStatus emptyStatus();

 signals:
  void statusChanged();
  void workingChanged();
  void setupMessageChanged();
  void serviceAvailableChanged();
  // A warning for the child that the internet stops soon (pt-BR text, ready to show); at
  // most once per threshold and moment (allowance_alerts.hpp).
  void allowanceAlert(const QString& text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zavel::app
