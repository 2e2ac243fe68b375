/*
 * Checks the command-line face against fixed inputs and against a fake daemon. Case tables cover
 * the pure functions: exit codes per command and reply, until texts across days and time zones
 * from a fixed now, durations, summaries and whole outcomes. The QR test reads the half-block
 * drawing back into modules and compares them with libqrencode's own output. The FakeDaemonTest
 * fixture runs the client's io_context on the test thread and counts connections, so ask and
 * HeadlessPoll can be driven step by step against a daemon that is started, given replies and
 * closed.
 */
#include "app/command_line_face.hpp"

#include <gtest/gtest.h>
#include <qrencode.h>

#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>

#include "client/testing/fake_daemon.hpp"
#include "common/family_ids.hpp"
#include "common/service_request.hpp"
#include "platform/linux/pidfd_peer_identity.hpp"
#include "platform/sim/manual_clock.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::app {
namespace {

using namespace std::chrono_literals;
namespace ipc = platform::ipc;

// 2024-03-12 (a Tuesday) 15:00 in São Paulo (UTC-3, no DST since 2019).
constexpr double kNowEpoch = 1710266400.0;
const Date kNow = Date::fromEpochSeconds(kNowEpoch);
// Hours after kNow as epoch milliseconds, the unit of Decision's until and enrollmentExpiresAt;
// 0.25 gives 15 minutes later.
double epochMsAfter(double hours) { return (kNowEpoch + hours * 3600) * 1000; }

// Only the error word is set; everything else keeps its default, so the status is unpaired and has
// no link.
DesktopStatus withError(StatusError error) {
  DesktopStatus status;
  status.error = std::string(text(error));
  return status;
}

TEST(ExitCodeTest, ScriptsCanTellWhatHappened) {
  DesktopStatus link;
  link.enrollmentLink = "https://family.example/e/1";
  DesktopStatus paired;
  paired.paired = true;
  struct Case {
    const char* name;
    Command command;
    std::optional<DesktopStatus> reply;
    int code;
  };
  // The codes are ExitCode's kSuccess 0, kRefused 1 and kUnavailable 69. A stale syncUnavailable
  // error on requestTime is refused, because only requestSent counts as success there.
  const Case cases[] = {
      {"no answer", Command::status, std::nullopt, 69},
      {"no answer to begin", Command::begin, std::nullopt, 69},
      {"no answer to time", Command::requestTime, std::nullopt, 69},
      {"status", Command::status, DesktopStatus{}, 0},
      {"status with a daemon error", Command::status, withError(StatusError::dnsUnavailable), 0},
      {"status of another user's device", Command::status, withError(StatusError::differentUser),
       1},
      {"begin gave a link", Command::begin, link, 0},
      {"begin on a paired device", Command::begin, paired, 0},
      {"begin failed", Command::begin, withError(StatusError::enrollmentFailed), 1},
      {"begin expired", Command::begin, withError(StatusError::enrollmentExpired), 1},
      {"begin by another user", Command::begin, withError(StatusError::differentUser), 1},
      {"begin without a link", Command::begin, DesktopStatus{}, 1},
      {"time sent", Command::requestTime, withError(StatusError::requestSent), 0},
      {"time failed", Command::requestTime, withError(StatusError::requestFailed), 1},
      {"time on an unpaired device", Command::requestTime, DesktopStatus{}, 1},
      {"time with a stale error", Command::requestTime, withError(StatusError::syncUnavailable), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exitCodeFor(c.command, c.reply), c.code);
  }
}

TEST(SummaryTest, UntilTimesReadFromToday) {
  struct Case {
    double hours;
    const char* zone;
    const char* text;
  };
  const Case cases[] = {
      {6, "America/Sao_Paulo", "até 21:00"},
      {16, "America/Sao_Paulo", "até amanhã, 07:00"},
      {40, "America/Sao_Paulo", "até quinta-feira, 07:00"},
      {24 * 9, "America/Sao_Paulo", "até 21/03, 15:00"},
      {-2, "America/Sao_Paulo", "até 13:00"},
      {6, "Europe/Lisbon", "até amanhã, 00:00"},  // 18:00 there now: past its midnight
      {6, "Not/AZone", "até 21:00"},              // an unknown zone reads as the default one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A 2 h offset lands earlier the same day and reads as a plain time, while 9 × 24 h is far
    // enough ahead for the dd/mm form.
    EXPECT_EQ(untilText(Date::fromEpochMilliseconds(epochMsAfter(c.hours)), kNow, c.zone), c.text);
  }
}

TEST(SummaryTest, SaysPairingDecisionTimeAndError) {
  DesktopStatus unpaired;
  // A default status is unpaired, with the default decision, no time used and no error.
  EXPECT_EQ(humanSummary(unpaired, kNow),
            "Pareado: não\nInternet bloqueada: proteção incompleta\nTempo usado hoje: 0 min\n");

  DesktopStatus status;
  status.paired = true;
  status.childName = "Bia";
  status.decision = Decision(Decision::Reason::schedule, "Hora de dormir", epochMsAfter(16));
  // 3900 s is 65 minutes, which durationText prints as 1 h 05 min.
  status.usedSeconds = 3900;
  status.error = "syncUnavailable";
  EXPECT_EQ(humanSummary(status, kNow),
            "Pareado: sim\nCriança: Bia\n"
            "Internet bloqueada pelo horário (Hora de dormir) até amanhã, 07:00\n"
            "Tempo usado hoje: 1 h 05 min\n"
            "Aviso: Sem conexão com o servidor da família.\n");

  status.decision = Decision(Decision::Reason::allowed);
  status.usedSeconds = 2220;
  status.error = "someNewWord";  // a word this version does not know is shown as it is
  EXPECT_EQ(humanSummary(status, kNow),
            "Pareado: sim\nCriança: Bia\nInternet liberada\nTempo usado hoje: 37 min\n"
            "Aviso: error.someNewWord\n");
}

TEST(SummaryTest, DurationsInMinutesAndHours) {
  EXPECT_EQ(durationText(0), "0 min");
  EXPECT_EQ(durationText(59), "0 min");
  EXPECT_EQ(durationText(3599), "59 min");
  EXPECT_EQ(durationText(3600), "1 h 00 min");
  EXPECT_EQ(durationText(7 * 3600 + 9 * 60), "7 h 09 min");
  // Negative and NaN input both print 0 min.
  EXPECT_EQ(durationText(-5), "0 min");
  EXPECT_EQ(durationText(std::nan("")), "0 min");
}

// Reads the drawing back into modules (true = dark) to compare with the encoder's own.
std::vector<std::vector<bool>> modulesOf(const std::string& drawing) {
  // Each text line yields two module rows, and each glyph is mapped back from light to dark, so
  // the result is directly comparable with the encoder's data.
  std::vector<std::vector<bool>> rows;
  std::size_t at = 0;
  while (at < drawing.size()) {
    std::vector<bool> top, bottom;
    while (drawing[at] != '\n') {
      for (const auto& [glyph, upperLight, lowerLight] : {std::tuple{"█", true, true},
                                                          {"▀", true, false},
                                                          {"▄", false, true},
                                                          {" ", false, false}}) {
        const std::string_view g(glyph);
        if (drawing.compare(at, g.size(), g) == 0) {
          top.push_back(!upperLight);
          bottom.push_back(!lowerLight);
          at += g.size();
          break;
        }
      }
    }
    // Steps over the newline that ends the text line.
    ++at;
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

TEST(QrCodeTest, DrawsTheEncodersModulesInsideAQuietZone) {
  for (const std::string& link :
       {std::string("https://family.example/enroll/ABCDEF"), std::string(300, 'x')}) {
    SCOPED_TRACE(link.size());
    QRcode* code = QRcode_encodeString(link.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    ASSERT_NE(code, nullptr);
    const int width = code->width;
    const auto modules = modulesOf(qrCode(link));
    const int size = width + 8;
    // The row count is rounded up to even because each line holds two rows; the extra row must
    // read as light.
    ASSERT_EQ(static_cast<int>(modules.size()), size + size % 2);
    for (int row = 0; row < static_cast<int>(modules.size()); ++row) {
      ASSERT_EQ(static_cast<int>(modules[row].size()), size);
      for (int column = 0; column < size; ++column) {
        // The offset of 4 on both axes is the quiet zone that qrCode adds.
        const int r = row - 4, c = column - 4;
        const bool inside = r >= 0 && c >= 0 && r < width && c < width;
        const bool dark = inside && (code->data[r * width + c] & 1) != 0;
        ASSERT_EQ(modules[row][column], dark) << row << "," << column;
      }
    }
    QRcode_free(code);
  }
}

TEST(OutcomeTest, BeginPrintsTheLinkItsExpiryAndTheCode) {
  DesktopStatus status;
  status.enrollmentLink = "https://family.example/e/1";
  // 0.25 h after 15:00 is the expiry time of 15:15 expected below.
  status.enrollmentExpiresAt = epochMsAfter(0.25);
  const Outcome outcome = outcomeOf(Command::begin, false, status, kNow);
  EXPECT_EQ(outcome.exitCode, 0);
  // rfind with position 0 checks that the output starts with these two lines.
  EXPECT_EQ(outcome.output.rfind("Link de pareamento: https://family.example/e/1\n"
                                 "Válido até 15:15\n",
                                 0),
            0u);
  EXPECT_NE(outcome.output.find(qrCode(*status.enrollmentLink)), std::string::npos);

  const Outcome failed =
      outcomeOf(Command::begin, false, withError(StatusError::enrollmentFailed), kNow);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.output, "");
  EXPECT_EQ(failed.error, "Não foi possível iniciar o pareamento.\n");
}

TEST(OutcomeTest, StatusAndTimeRequestForScripts) {
  DesktopStatus status;
  status.childName = "Bia";
  const Outcome json = outcomeOf(Command::status, false, status, kNow);
  // Decoding the printed JSON back into an equal status shows that encode kept every field.
  EXPECT_EQ(decodeDesktopStatus(json.output), status);
  EXPECT_EQ(
      outcomeOf(Command::requestTime, false, withError(StatusError::requestSent), kNow).output,
      "requestSent\n");
  const Outcome failed =
      outcomeOf(Command::requestTime, false, withError(StatusError::requestFailed), kNow);
  EXPECT_EQ(failed.output, "requestFailed\n");
  EXPECT_EQ(failed.exitCode, 1);
  // Without a reply, stdout is empty and only stderr carries the message, with status 69.
  const Outcome none = outcomeOf(Command::requestTime, false, std::nullopt, kNow);
  EXPECT_EQ(none.exitCode, 69);
  EXPECT_EQ(none.output, "");
  EXPECT_EQ(none.error, "O serviço de proteção não respondeu.\n");
}

class FakeDaemonTest : public ::testing::Test {
 protected:
  void serve() { daemon_.serve(); }
  void setReply(DesktopStatus status) { daemon_.setReply(std::move(status)); }
  std::vector<std::string> actions() { return daemon_.actions(); }
  // Each call builds a fresh connection on the test's io_context and is counted, so tests can see
  // when a new connection is made.
  std::unique_ptr<client::ServiceConnection> connect() {
    ++connections_;
    return std::make_unique<client::ServiceConnection>(io_.get_executor(), root_.paths(),
                                                       daemon_.peers(),
                                                       client::ServiceConnection::Options{5s, {}});
  }

  testing::TempRoot root_;
  testing::FakeDaemon daemon_{root_.paths()};

  asio::io_context io_;  // the client's, run by the test
  int connections_ = 0;
};

TEST_F(FakeDaemonTest, OneRequestEachCommand) {
  auto connection = connect();
  // Before serve there is no daemon, so ask returns without a reply.
  EXPECT_EQ(ask(io_, *connection, actionOf(Command::status)), std::nullopt) << "no daemon";
  serve();
  setReply(withError(StatusError::requestSent));
  // A new connection is used after the failed one.
  connection = connect();
  const auto reply = ask(io_, *connection, actionOf(Command::requestTime));
  EXPECT_EQ(exitCodeFor(Command::requestTime, reply), 0);
  ask(io_, *connection, actionOf(Command::begin));
  ask(io_, *connection, actionOf(Command::status));
  // The daemon records actions in order; the request made before serve reached nothing and is not
  // among them.
  EXPECT_EQ(actions(), (std::vector<std::string>{"timeRequest", "begin", "status"}));
}

TEST_F(FakeDaemonTest, HeadlessPollAnnouncesThenPollsAndReportsChanges) {
  platform::sim::ManualClock clock(1000, kNow);
  std::vector<std::string> lines;
  const auto poll = HeadlessPoll::create(
      io_.get_executor(), [this] { return connect(); }, clock,
      [&](const std::string& line) { lines.push_back(line); });
  // Runs the client's loop until the poll's reply has been handled.
  const auto settle = [&] {
    io_.restart();
    io_.run_for(5s);  // ends early: no work is left once the reply is handled
  };

  // With no daemon this poll fails, so handle calls connect again, which makes two connections and
  // reports no line.
  poll->refresh();
  settle();
  EXPECT_EQ(connections_, 2) << "a new connection after a failed poll";
  EXPECT_TRUE(lines.empty());

  serve();
  poll->refresh();
  poll->refresh();  // outstanding: nothing sent
  settle();
  // The first answered poll was appStarted, so this one sends status.
  poll->refresh();
  settle();
  EXPECT_EQ(actions(), (std::vector<std::string>{"appStarted", "status"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"Pareado: não · Internet bloqueada: proteção "
                                             "incompleta"}));

  DesktopStatus paired;
  paired.paired = true;
  paired.decision = Decision(Decision::Reason::allowed);
  paired.usedSeconds = 60;
  setReply(paired);
  poll->refresh();
  settle();
  paired.usedSeconds = 120;  // time used alone is no change worth a line
  setReply(paired);
  poll->refresh();
  settle();
  // One line for the unpaired default and one for paired and allowed; the usedSeconds change added
  // none.
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "Pareado: sim · Internet liberada");

  // Closing the daemon makes the next poll fail and replace its connection. After serve the poll
  // sends status, because announced_ stayed true.
  daemon_.close();
  poll->refresh();
  settle();
  serve();
  poll->refresh();
  settle();
  EXPECT_EQ(actions().back(), "status") << "the daemon is not announced to again";
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace zavel::app
