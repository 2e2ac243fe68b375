#pragma once
// The session agent: every pulse it tells the daemon whether the user is really at the
// machine, and it keeps the desktop app running.
//
// One SessionAgent lives for the whole process, on one single-threaded executor: tick()
// runs there, and every completion (the daemon's reply, the app launcher's) comes back
// there before it touches a field. A reply holds the agent weakly, so one arriving after
// the agent is gone does nothing; an open of the app holds it strongly.

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "client/service_connection.hpp"
#include "common/desktop_status.hpp"
#include "platform/app_launcher.hpp"
#include "platform/app_presence.hpp"
#include "platform/clock.hpp"
#include "platform/session_probe.hpp"

namespace zavel::agent {

class SessionAgent : public std::enable_shared_from_this<SessionAgent> {
 public:
  // The pulse period: the daemon counts an agent older than a few pulses as gone.
  static constexpr std::chrono::seconds kPulseInterval{5};
  // Least time between two attempts to open the app; strictly more must have passed.
  static constexpr double kReopenSpacing = 15.0;
  // Most displays examined.
  static constexpr std::size_t kDisplayCapacity = 16;

  using ConnectionFactory = std::function<std::unique_ptr<client::ServiceConnection>()>;

  struct Dependencies {
    const platform::Clock& clock;  // uptime() spaces the opens of the app
    const platform::SessionProbe& session;
    const platform::AppPresence& presence;
    platform::AppLauncher& launcher;
    // A new connection to the daemon; called at start and after every failed pulse.
    ConnectionFactory connect;
    // The path the agent's executable was started by (links are resolved when the app's
    // bundle is looked for, so a link to the executable finds the real bundle).
    std::string executable;
  };

  // `executor` must be single-threaded: all of the agent's state lives on it.
  static std::shared_ptr<SessionAgent> create(asio::any_io_executor executor,
                                              Dependencies dependencies);

  // One pulse. Sends nothing while the previous pulse is outstanding. Call on the executor.
  void tick();

 private:
  SessionAgent(asio::any_io_executor executor, Dependencies dependencies);

  bool screenInUse() const;
  void handleReply(const std::optional<DesktopStatus>& status);
  void openApp();

  asio::any_io_executor executor_;
  Dependencies deps_;

  std::unique_ptr<client::ServiceConnection> connection;
  bool hasOpened = false;  // the app has been seen running, or an open of it succeeded
  bool inFlight = false;   // a pulse is outstanding
  double lastOpen = -std::numeric_limits<double>::infinity();  // uptime of the last attempt
  bool announced = false;                                      // the daemon has answered a pulse
};

}  // namespace zavel::agent
