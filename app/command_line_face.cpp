/*
 * Turns one daemon request into what the command-line program prints and exits with, and runs the
 * app's status poll without a window. exitCodeFor decides the status from the reply alone, and
 * outcomeOf builds on it: it chooses the stdout and stderr text and formats times through
 * untilText, durationText and decisionText in the status's time zone. ask drives an io_context
 * until a single reply arrives. HeadlessPoll keeps one connection, sends appStarted until an
 * answer comes back and status after that, and reports a line only when the paired flag or the
 * decision differs from the last one reported.
 */
#include "app/command_line_face.hpp"

#include <qrencode.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>

#include <date/tz.h>
#include <asio/post.hpp>

#include "app/localized_strings.hpp"
#include "common/service_words.hpp"

namespace zavel::app {

namespace {

// locate_zone throws for a name it does not know, so an unknown identifier falls back to
// DesktopStatus::kDefaultTimeZone, and that one to UTC.
const date::time_zone* zoneNamed(std::string_view identifier) {
  try {
    return date::locate_zone(identifier);
  } catch (const std::exception&) {
  }
  try {
    return date::locate_zone(DesktopStatus::kDefaultTimeZone);
  } catch (const std::exception&) {
    return date::locate_zone("UTC");
  }
}

// Floors to whole seconds, so 59.9 s past a minute stays in that minute. to_local applies the
// zone's offset in force at that instant.
date::local_time<std::chrono::seconds> localTime(Date moment, const date::time_zone* zone) {
  const date::sys_seconds instant{
      std::chrono::seconds(static_cast<std::int64_t>(std::floor(moment.epochSeconds())))};
  return zone->to_local(instant);
}

// error holds the word that text() gives for a StatusError, so the comparison is by that word; a
// status without an error never matches.
bool errorIs(const DesktopStatus& status, StatusError error) {
  return status.error && *status.error == text(error);
}

}  // namespace

// The empty view after the switch is reached only for a value outside the enum.
std::string_view actionOf(Command command) {
  switch (command) {
    case Command::status: return ServiceAction::kStatus;
    case Command::begin: return ServiceAction::kBegin;
    case Command::requestTime: return ServiceAction::kTimeRequest;
  }
  return {};
}

int exitCodeFor(Command command, const std::optional<DesktopStatus>& reply) {
  // A missing reply decides the status before anything else, for every command.
  if (!reply) return ExitCode::kUnavailable;
  // Another account's device tells this one nothing, whatever was asked.
  if (errorIs(*reply, StatusError::differentUser)) return ExitCode::kRefused;
  switch (command) {
    case Command::status: return ExitCode::kSuccess;
    case Command::begin:
      // begin succeeds when the device is paired or a link came back. A default reply with no link
      // and no error is refused, as is an enrollmentFailed or enrollmentExpired error.
      if (reply->paired) return ExitCode::kSuccess;
      if (errorIs(*reply, StatusError::enrollmentFailed) ||
          errorIs(*reply, StatusError::enrollmentExpired) || !reply->enrollmentLink) {
        return ExitCode::kRefused;
      }
      return ExitCode::kSuccess;
    case Command::requestTime:
      // Only "requestSent" says the parent was asked; an unpaired device asks nobody.
      return errorIs(*reply, StatusError::requestSent) ? ExitCode::kSuccess : ExitCode::kRefused;
  }
  return ExitCode::kRefused;
}

// Days are counted between local calendar dates, not in 24-hour spans. With now at 15:00 and a
// moment 16 h later at 07:00 on the next local day, day − today is 1, which gives the tomorrow
// form.
std::string untilText(Date moment, Date now, std::string_view timeZone) {
  const date::time_zone* zone = zoneNamed(timeZone);
  const auto local = localTime(moment, zone);
  const auto day = date::floor<date::days>(local);
  const auto today = date::floor<date::days>(localTime(now, zone));
  // The minutes since local midnight, with seconds dropped, split into hours and minutes for the
  // HH:MM text.
  const date::hh_mm_ss clock(std::chrono::duration_cast<std::chrono::minutes>(local - day));
  char time[8];
  std::snprintf(time, sizeof time, "%02d:%02d", static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()));
  const auto days = (day - today).count();
  // Both past moments and moments later today read as a plain time, so a moment 2 h before 15:00
  // reads as until 13:00.
  if (days <= 0) return localized("until.at") + time;
  if (days == 1) return localized("until.tomorrow") + time;
  if (days < 7) {
    // c_encoding counts Sunday as 0, so adding 1 gives the keys weekday.1 to weekday.7.
    const unsigned weekday = date::weekday(day).c_encoding() + 1;  // 1 = Sunday
    return localized("until.at") + localized("weekday." + std::to_string(weekday)) + ", " + time;
  }
  // Seven days or more ahead, the text shows the day and month as dd/mm followed by the time.
  const date::year_month_day ymd(day);
  char text[16];
  std::snprintf(text, sizeof text, "%02u/%02u, ", static_cast<unsigned>(ymd.day()),
                static_cast<unsigned>(ymd.month()));
  return localized("until.at") + text + time;
}

std::string durationText(double seconds) {
  // Non-finite or non-positive input counts as 0, and the rest is cut to whole minutes: 3599 s
  // gives 59 min, and 3900 s gives 65 min, printed as 1 h 05 min.
  const long minutes =
      std::isfinite(seconds) && seconds > 0 ? static_cast<long>(seconds / 60.0) : 0;
  if (minutes < 60) return std::to_string(minutes) + " min";
  char text[32];
  std::snprintf(text, sizeof text, "%ld h %02ld min", minutes / 60, minutes % 60);
  return text;
}

std::string decisionText(const DesktopStatus& status, Date now) {
  const Decision& decision = status.decision;
  // The localisation key is built from the reason's name, so each Decision::Reason needs a
  // matching decision.* entry.
  std::string line = localized("decision." + std::string(toString(decision.reason)));
  if (decision.label && !decision.label->empty()) line += " (" + *decision.label + ")";
  // until is in epoch milliseconds, and a non-finite value leaves the until text out.
  if (decision.until && std::isfinite(*decision.until)) {
    line += " " + untilText(Date::fromEpochMilliseconds(*decision.until), now, status.timeZone);
  }
  return line;
}

std::string humanSummary(const DesktopStatus& status, Date now) {
  std::string text = localized(status.paired ? "status.paired" : "status.unpaired") + "\n";
  if (!status.childName.empty()) text += localized("status.child") + status.childName + "\n";
  text += decisionText(status, now) + "\n";
  text += localized("status.usedToday") + durationText(status.usedSeconds) + "\n";
  // The daemon's error word is shown through its error.* key; the test shows that an unknown word
  // comes out as the key itself.
  if (status.error) text += localized("status.error") + localized("error." + *status.error) + "\n";
  return text;
}

std::string qrCode(std::string_view text) {
  const std::string data(text);
  // Version 0 lets the encoder choose the smallest symbol that fits, with error correction level
  // M, 8-bit mode and case-sensitive input.
  QRcode* code = QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) return {};
  constexpr int kQuiet = 4;  // the quiet zone the standard asks for around the symbol
  const int width = code->width;
  const int size = width + 2 * kQuiet;
  // dark returns false outside the symbol, so both the quiet zone and the row past the bottom edge
  // read as light.
  const auto dark = [&](int row, int column) {
    row -= kQuiet;
    column -= kQuiet;
    if (row < 0 || column < 0 || row >= width || column >= width) return false;
    return (code->data[row * width + column] & 1) != 0;
  };
  std::string out;
  // Each text line covers two module rows; when size is odd, the last line's lower half falls past
  // the end and reads as light.
  for (int row = 0; row < size; row += 2) {
    for (int column = 0; column < size; ++column) {
      const bool top = !dark(row, column);
      const bool bottom = !dark(row + 1, column);  // past the end: more quiet zone
      // Light modules are drawn: a full block when both rows are light, an upper or lower half
      // block when only that row is light, and a space when both are dark.
      out += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
    }
    out += '\n';
  }
  QRcode_free(code);
  return out;
}

Outcome outcomeOf(Command command, bool human, const std::optional<DesktopStatus>& reply,
                  Date now) {
  Outcome outcome;
  // The exit code is computed first, and the text chosen for begin and requestTime follows from
  // it.
  outcome.exitCode = exitCodeFor(command, reply);
  if (!reply) {
    outcome.error = localized("error.serviceUnavailable") + "\n";
    return outcome;
  }
  // A reply without an error word prints the noLink message, which covers begin being refused
  // because no link came back.
  const auto errorLine = [&] {
    return reply->error ? localized("error." + *reply->error) + "\n"
                        : localized("error.noLink") + "\n";
  };
  switch (command) {
    case Command::status:
      if (human) {
        outcome.output = humanSummary(*reply, now);
      } else if (const auto json = encode(*reply)) {
        outcome.output = *json + "\n";
      }
      break;
    case Command::begin:
      if (outcome.exitCode != ExitCode::kSuccess) {
        outcome.error = errorLine();
      } else if (reply->paired) {
        outcome.output = localized("status.alreadyPaired") + "\n";
      } else {
        // Success on an unpaired device means exitCodeFor found a link, so enrollmentLink is
        // present here.
        outcome.output = localized("enroll.link") + *reply->enrollmentLink + "\n";
        if (reply->enrollmentExpiresAt) {
          outcome.output += localized("enroll.expires") +
                            untilText(Date::fromEpochMilliseconds(*reply->enrollmentExpiresAt), now,
                                      reply->timeZone) +
                            "\n";
        }
        outcome.output += localized("enroll.scan") + "\n" + qrCode(*reply->enrollmentLink);
      }
      break;
    case Command::requestTime:
      // stdout gets the word for requestSent or requestFailed, and stderr gets the daemon's error
      // line only when the reply carries one.
      outcome.output =
          std::string(text(outcome.exitCode == ExitCode::kSuccess ? StatusError::requestSent
                                                                  : StatusError::requestFailed)) +
          "\n";
      if (outcome.exitCode != ExitCode::kSuccess && reply->error) outcome.error = errorLine();
      break;
  }
  return outcome;
}

std::optional<DesktopStatus> ask(asio::io_context& io, client::ServiceConnection& connection,
                                 std::string_view action) {
  // The outer optional records that the request finished; the inner one is empty when it failed.
  // The callback posts the assignment onto io, so it runs inside run_one on this thread.
  std::optional<std::optional<DesktopStatus>> answer;
  connection.request(action, [&io, &answer](std::optional<DesktopStatus> status) {
    asio::post(io, [&answer, status = std::move(status)] { answer = status; });
  });
  while (!answer) {
    // restart is needed because run_one does nothing on an io_context that stopped when it ran out
    // of work.
    io.restart();
    io.run_one();
  }
  return *answer;
}

// The constructor is private, so every HeadlessPoll is owned by a shared_ptr, which weak_from_this
// in refresh needs.
std::shared_ptr<HeadlessPoll> HeadlessPoll::create(asio::any_io_executor executor,
                                                   ConnectionFactory connect,
                                                   const platform::Clock& clock, Report report) {
  return std::shared_ptr<HeadlessPoll>(
      new HeadlessPoll(std::move(executor), std::move(connect), clock, std::move(report)));
}

// connection_ is built by calling connect_, which works because connect_ is declared, and
// therefore initialised, before it.
HeadlessPoll::HeadlessPoll(asio::any_io_executor executor, ConnectionFactory connect,
                           const platform::Clock& clock, Report report)
    : executor_(std::move(executor)),
      connect_(std::move(connect)),
      clock_(clock),
      report_(std::move(report)),
      connection_(connect_()) {}

void HeadlessPoll::refresh() {
  if (polling_) return;
  polling_ = true;
  // The reply keeps only a weak pointer and is handled on executor_, so a reply that arrives after
  // the poll is gone is dropped.
  std::weak_ptr<HeadlessPoll> weak = weak_from_this();
  connection_->request(announced_ ? ServiceAction::kStatus : ServiceAction::kAppStarted,
                       [weak, executor = executor_](std::optional<DesktopStatus> status) {
                         asio::post(executor, [weak, status = std::move(status)] {
                           if (auto poll = weak.lock()) poll->handle(status);
                         });
                       });
}

void HeadlessPoll::handle(const std::optional<DesktopStatus>& status) {
  polling_ = false;
  if (!status) {
    // A failed poll replaces the connection and leaves announced_ as it was, so until one poll
    // succeeds the next poll sends appStarted again.
    connection_ = connect_();
    return;
  }
  announced_ = true;
  // Only the paired flag and the decision are compared; a change in usedSeconds alone reports
  // nothing.
  std::pair<bool, Decision> now{status->paired, status->decision};
  if (shown_ == now) return;
  shown_ = std::move(now);
  report_(localized(status->paired ? "status.paired" : "status.unpaired") + " · " +
          decisionText(*status, clock_.now()));
}

}  // namespace zavel::app
