#pragma once
// The desktop app's command-line face, until its window exists: one request to the daemon
// with its answer printed for people or scripts, and the app's status poll run headless.
//
// Texts are Brazilian Portuguese, looked up by the localisation keys the window will use.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include "app/localized_strings.hpp"
#include "client/service_connection.hpp"
#include "common/desktop_status.hpp"
#include "platform/clock.hpp"

namespace zavel::app {

// Exit statuses a script can act on.
namespace ExitCode {
inline constexpr int kSuccess = 0;
inline constexpr int kRefused = 1;       // the daemon answered with an error for the action
inline constexpr int kUsage = 64;        // EX_USAGE
inline constexpr int kUnavailable = 69;  // EX_UNAVAILABLE: no daemon, or no answer in time
}  // namespace ExitCode

enum class Command { status, begin, requestTime };

std::string_view actionOf(Command command);

// The exit status for the daemon's answer to `command` (absent: no answer).
int exitCodeFor(Command command, const std::optional<DesktopStatus>& reply);

// "até 21:00", "até amanhã, 07:00", "até domingo, 07:00": `moment` in the status's zone,
// seen from `now`.
std::string untilText(Date moment, Date now, std::string_view timeZone);
// Time used as "37 min" or "1 h 05 min".
std::string durationText(double seconds);
// One line: the decision, its label and until when.
std::string decisionText(const DesktopStatus& status, Date now);
// A few lines for people: paired or not, the child, the decision, the time used, the error.
std::string humanSummary(const DesktopStatus& status, Date now);

// `text` as a QR code drawn with Unicode half blocks, two module rows a line, with a quiet
// zone of four modules. Light modules are drawn, dark ones left blank, for terminals with a
// dark background. Empty when the text cannot be encoded.
std::string qrCode(std::string_view text);

// What the program prints for `command`'s answer and the status it exits with.
struct Outcome {
  int exitCode = ExitCode::kSuccess;
  std::string output;  // standard output
  std::string error;   // standard error
};
Outcome outcomeOf(Command command, bool human, const std::optional<DesktopStatus>& reply, Date now);

// Sends `action` on `connection`, whose executor is `io`'s, and runs `io` until the answer.
std::optional<DesktopStatus> ask(asio::io_context& io, client::ServiceConnection& connection,
                                 std::string_view action);

// The app's status poll without a window: "appStarted" until the daemon answers one, then
// "status"; one poll at a time; a new connection after every failed poll. Reports one line
// whenever the paired state or the decision changes. Single-threaded on its executor.
class HeadlessPoll : public std::enable_shared_from_this<HeadlessPoll> {
 public:
  static constexpr std::chrono::seconds kInterval{3};

  using ConnectionFactory = std::function<std::unique_ptr<client::ServiceConnection>()>;
  using Report = std::function<void(const std::string& line)>;

  static std::shared_ptr<HeadlessPoll> create(asio::any_io_executor executor,
                                              ConnectionFactory connect,
                                              const platform::Clock& clock, Report report);

  // One poll; nothing while the previous one is outstanding. Call on the executor.
  void refresh();

 private:
  HeadlessPoll(asio::any_io_executor executor, ConnectionFactory connect,
               const platform::Clock& clock, Report report);
  void handle(const std::optional<DesktopStatus>& status);

  asio::any_io_executor executor_;
  ConnectionFactory connect_;
  const platform::Clock& clock_;
  Report report_;
  std::unique_ptr<client::ServiceConnection> connection_;
  bool polling_ = false;
  bool announced_ = false;
  std::optional<std::pair<bool, Decision>> shown_;  // paired state and decision last reported
};

}  // namespace zavel::app
