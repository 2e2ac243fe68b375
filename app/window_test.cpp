// The window: the quit rule, the tray menu, the presenter against a model fed by a fake
// daemon exchange, and the real program's preview snapshot.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QProcess>
#include <QQuickWindow>
#include <QTimer>
#include <deque>
#include <map>

#include "app/app_shell.hpp"
#include "app/family_model.hpp"
#include "app/home_presenter.hpp"
#include "app/localized_strings.hpp"
#include "app/qr_image_provider.hpp"
#include "app/symbol_image_provider.hpp"
#include "app/symbols.hpp"
#include "common/test_time.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::app {
namespace {

using Reason = Decision::Reason;
using zavel::testing::localTime;

// The daemon's time zone. Both the sample instant and the expected "until" time are built in it.
constexpr const char* kZone = "America/Sao_Paulo";
// A fixed local morning. The presenter tests' clock starts from it, and the expected date line is
// written for it.
const Date kTuesdayMorning = localTime(kZone, 2024, 3, 12, 9, 30);

// Expectations use the localized string table instead of literal wording, so they follow the
// table.
QString phrase(std::string_view key) { return QString::fromStdString(localized(key)); }

// The daemon as the model sees it: each request is recorded and answered at once with the
// status the test has set, or with nothing while `answering` is false.
struct FakeDaemon {
  // Every action requested, in order. Tests clear it just before the steps they check.
  std::vector<std::string> actions;
  DesktopStatus status;
  // When false, each reply is absent, as when the daemon cannot be reached.
  bool answering = true;

  FamilyModel::Dependencies dependencies() {
    FamilyModel::Dependencies d;
    // Each exchange answers synchronously, so a refresh or button press has reached the model by
    // the time the call returns.
    d.connect = [this] {
      return [this](std::string action, std::function<void(std::optional<DesktopStatus>)> done) {
        actions.push_back(action);
        done(answering ? std::optional<DesktopStatus>(status) : std::nullopt);
      };
    };
    // No polling, so only the tests' explicit refreshes reach the fake.
    d.poll = false;
    return d;
  }
};

// A paired, allowed device with its filter and DNS ready. The presenter and shell cases start from
// it and change single fields.
DesktopStatus pairedStatus() {
  DesktopStatus status;
  status.paired = true;
  status.childName = "Ana";
  status.decision = Decision(Reason::allowed);
  status.filterReady = true;
  status.dnsReady = true;
  status.timeZone = kZone;
  return status;
}

// The limit is in minutes, or absent for no limit.
Policy policyWithLimit(std::optional<std::int64_t> minutes) {
  Policy policy;
  policy.version = 3;
  policy.dailyLimitMinutes = minutes;
  return policy;
}

TEST(QuitRuleTest, OnlyAPairedDeviceRefuses) {
  struct Case {
    bool shuttingDown, preview, paired;
    QuitAnswer answer;
  };
  // Rows are shuttingDown, preview, paired, then the answer. Only the row that is paired, not
  // previewing and not shutting down refuses.
  const Case cases[] = {
      {false, false, true, QuitAnswer::refuse}, {true, false, true, QuitAnswer::quit},
      {false, true, true, QuitAnswer::quit},    {false, false, false, QuitAnswer::quit},
      {true, true, false, QuitAnswer::quit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "shuttingDown " << c.shuttingDown << " preview "
                                      << c.preview << " paired " << c.paired);
    EXPECT_EQ(quitAnswer(c.shuttingDown, c.preview, c.paired), c.answer);
  }
}

class PresenterTest : public ::testing::Test {
 protected:
  // The reply is set first, then the model is built and refreshed, so the presenter starts from
  // that status. Its clock reads now_, which tests move.
  void start(DesktopStatus status) {
    daemon_.status = std::move(status);
    model_ = std::make_unique<FamilyModel>(daemon_.dependencies(), false);
    model_->refresh();
    presenter_ = std::make_unique<HomePresenter>(
        *model_, [this] { return now_; }, Calendar::utc());
  }
  QVariant value(const char* key) const { return presenter_->view().value(key); }

  FakeDaemon daemon_;
  Date now_ = kTuesdayMorning;
  std::unique_ptr<FamilyModel> model_;
  std::unique_ptr<HomePresenter> presenter_;
};

TEST_F(PresenterTest, APollThatChangesNothingPublishesNothing) {
  DesktopStatus status = pairedStatus();
  status.policy = policyWithLimit(120);
  status.lastSync = kTuesdayMorning;
  start(status);
  // Polls that bring an identical status must leave this count unchanged.
  const int before = presenter_->publications();

  model_->refresh();
  model_->refresh();
  EXPECT_EQ(presenter_->publications(), before);

  // 600 s used of a 120-minute limit leaves 110 minutes, shown as "1 h 50 min", in exactly one new
  // publication.
  daemon_.status.usedSeconds = 600;
  model_->refresh();
  EXPECT_EQ(presenter_->publications(), before + 1);
  EXPECT_EQ(value("remaining").toString(), "1 h 50 min");
}

TEST_F(PresenterTest, TimeMovesTheSyncLineOnlyWhenItsWordsChange) {
  DesktopStatus status = pairedStatus();
  status.lastSync = kTuesdayMorning;
  start(status);
  EXPECT_EQ(value("sync").toString(), phrase("sync.last") + " agora");
  const int before = presenter_->publications();

  // Half a second later the line still reads "agora", so nothing is published.
  now_ = kTuesdayMorning.adding(0.5);
  presenter_->update();
  EXPECT_EQ(presenter_->publications(), before);

  // Two minutes on, both the sync wording and the offline flag change, yet they arrive in a single
  // publication.
  now_ = kTuesdayMorning.adding(120);
  presenter_->update();
  EXPECT_EQ(value("sync").toString(), phrase("sync.last") + " há 2 minutos");
  EXPECT_TRUE(value("offline").toBool());
  EXPECT_EQ(presenter_->publications(), before + 1);
}

TEST_F(PresenterTest, DashboardValues) {
  struct Case {
    const char* what;
    std::function<void(DesktopStatus&)> change;
    bool serviceAvailable;
    std::map<const char*, QVariant> expected;
  };
  // Each case edits pairedStatus, chooses whether the fake answers, and lists only the keys it
  // checks.
  const Case cases[] = {
      {"allowed, mint, no repair",
       [](DesktopStatus&) {},
       true,
       {{"heroAllowed", true},
        {"heroTitle", phrase("reason.allowed")},
        {"heroDetail", phrase("detail.allowed")},
        {"showRepair", false},
        {"hello", "Oi, Ana!"},
        {"date", "Terça-feira, 12 de março"},
        {"hasPolicy", false}}},
      {"the daemon is gone: protection missing over allowed",
       [](DesktopStatus&) {},
       false,
       {{"heroAllowed", false},
        {"heroTitle", phrase("reason.protectionMissing")},
        {"showRepair", true}}},
      {"tor: a temporary pause with the daemon's label and its end",
       [](DesktopStatus& s) {
         s.decision = Decision(Reason::tor, "Tor aberto");
         // The end at 21:00 in the daemon's zone is expected on screen as "21:00".
         s.decision.until = localTime(kZone, 2024, 3, 12, 21, 0).epochMilliseconds();
       },
       true,
       {{"heroTitle", phrase("reason.temporaryPause")},
        {"heroDetail", "Tor aberto"},
        {"until", "21:00"},
        {"heroLargeSymbol", "moon.stars.fill"}}},
      {"limit used up: nothing left, the bar full",
       [](DesktopStatus& s) {
         s.policy = policyWithLimit(120);
         // 9000 s is 150 minutes, past the 120-minute limit. The expectations hold remaining at "0
         // min" and the bar at 1.0.
         s.usedSeconds = 9000;
       },
       true,
       {{"hasLimit", true}, {"remaining", "0 min"}, {"progress", 1.0}, {"hasSocial", false}}},
      {"no limit: the used time instead",
       [](DesktopStatus& s) {
         s.policy = policyWithLimit(std::nullopt);
         // 2220 s is exactly 37 minutes, the figure the used line is expected to show.
         s.usedSeconds = 2220;
       },
       true,
       {{"hasLimit", false}, {"used", phrase("time.used").arg("37 min")}}},
      {"an error from the daemon is shown by its key",
       [](DesktopStatus& s) { s.error = "requestFailed"; },
       true,
       {{"error", phrase("error.requestFailed")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopStatus status = pairedStatus();
    c.change(status);
    daemon_.answering = c.serviceAvailable;
    start(status);
    // The fake answers once so the model holds a status, then falls silent. The old status should
    // stay, with protection shown as missing.
    if (!c.serviceAvailable) {
      // A status from before the daemon went away stays on screen.
      daemon_.answering = true;
      model_->refresh();
      daemon_.answering = false;
      model_->refresh();
      presenter_->update();
    }
    for (const auto& [key, expected] : c.expected) {
      SCOPED_TRACE(key);
      EXPECT_EQ(value(key), expected);
    }
  }
}

TEST_F(PresenterTest, EnrollmentCountdownTicksAndOffersANewCodeOnceExpired) {
  DesktopStatus status;
  status.filterReady = true;
  status.enrollmentLink = "https://family.example/enroll?enrollment=abc";
  // The link expires 90 s after the clock's start: 1:30 at first, 0:59 after 31 s, and 0:00 at
  // expiry.
  status.enrollmentExpiresAt = kTuesdayMorning.adding(90).epochMilliseconds();
  start(status);
  EXPECT_TRUE(value("hasLink").toBool());
  EXPECT_EQ(presenter_->countdown(), "1:30");
  EXPECT_FALSE(value("expired").toBool());
  // The link is percent-encoded into the provider URL, so ':' and '/' appear as %3A and %2F.
  EXPECT_TRUE(value("qrSource").toString().startsWith("image://qr/https%3A%2F%2F"));

  now_ = kTuesdayMorning.adding(31);
  presenter_->update();
  EXPECT_EQ(presenter_->countdown(), "0:59");

  now_ = kTuesdayMorning.adding(90);
  presenter_->update();
  EXPECT_EQ(presenter_->countdown(), "0:00");
  EXPECT_TRUE(value("expired").toBool());
  EXPECT_TRUE(value("newCodeEnabled").toBool());
}

TEST_F(PresenterTest, ButtonsReachTheDaemonThroughTheModel) {
  start(pairedStatus());
  // Drops the refresh that start recorded, so only the buttons' requests are compared.
  daemon_.actions.clear();
  presenter_->askForTime();
  presenter_->pair();
  // askForTime sends "timeRequest" and pair sends "begin", in the order called.
  EXPECT_EQ(daemon_.actions, (std::vector<std::string>{"timeRequest", "begin"}));
}

TEST(QrImageTest, ModulesAreEightPixelSquaresWithoutSmoothing) {
  const QImage image = qrImage("https://family.example/enroll?enrollment=abc");
  ASSERT_FALSE(image.isNull());
  // A width that is a multiple of 8 follows from qrImage's eightfold scale.
  ASSERT_EQ(image.width() % 8, 0);
  ASSERT_EQ(image.width(), image.height());
  // Every pixel is black or white, and each 8 × 8 block is one colour.
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      ASSERT_TRUE(pixel == qRgb(0, 0, 0) || pixel == qRgb(255, 255, 255)) << x << "," << y;
      // Matching the top-left pixel of its 8 × 8 block proves every block uniform, which rules out
      // smoothing.
      ASSERT_EQ(pixel, image.pixel(x - x % 8, y - y % 8)) << x << "," << y;
    }
  }
  // The top-left finder pattern: a dark module in the corner.
  EXPECT_EQ(image.pixel(0, 0), qRgb(0, 0, 0));
  // Empty input must give a null image.
  EXPECT_TRUE(qrImage(QByteArray()).isNull());
}

TEST(SymbolTest, EveryNamedSymbolIsInstalledAndDrawsSomething) {
  // Every table entry must resolve and exist on disk. It must also cover more than 10 pixels of a
  // 32 × 32 render.
  for (const std::string_view name : symbolNames()) {
    SCOPED_TRACE(std::string(name));
    const auto art = symbolArt(name, std::filesystem::path(kSymbolTheme));
    ASSERT_TRUE(art);
    EXPECT_TRUE(std::filesystem::exists(art->file));
    const QImage image = renderSymbol(name, Qt::red, {32, 32}, kSymbolTheme);
    int drawn = 0;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) drawn += qAlpha(image.pixel(x, y)) > 0;
    }
    EXPECT_GT(drawn, 10);
  }
  // An unknown name has no art, and its render stays fully transparent.
  EXPECT_FALSE(symbolArt("no.such.symbol", kSymbolTheme));
  const QImage unknown = renderSymbol("no.such.symbol", Qt::red, {8, 8}, kSymbolTheme);
  EXPECT_EQ(unknown.pixel(4, 4), qRgba(0, 0, 0, 0));
}

class ShellTest : public ::testing::Test {
 protected:
  // The shell is destroyed before the presenter, and the presenter before the model is replaced,
  // because each refers to the one below it.
  void start(DesktopStatus status, bool preview = false) {
    shell_.reset();
    presenter_.reset();
    daemon_.status = std::move(status);
    model_ = std::make_unique<FamilyModel>(daemon_.dependencies(), preview);
    model_->refresh();
    presenter_ = std::make_unique<HomePresenter>(
        *model_, [] { return kTuesdayMorning; }, Calendar::utc());
    shell_ = std::make_unique<AppShell>(
        *qApp, *model_, *presenter_,
        AppShell::Options{.snapshot = {}, .liveSnapshot = {}, .symbolTheme = kSymbolTheme});
  }
  // Runs the event loop, calls `body` from inside it and lets the loop turn for 50 ms more;
  // whether something else ended the loop (with 0) meanwhile. The timers die with the call,
  // so none fires into a later loop.
  static bool quitsWhile(const std::function<void()>& body) {
    QTimer settle;
    settle.setSingleShot(true);
    settle.setInterval(50);
    // If the loop still runs 50 ms after the body, it exits with -1, so exec returns 0 only when
    // something else quit.
    QObject::connect(&settle, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
    // A zero-delay timer makes the body run inside exec, once the loop has started.
    QTimer::singleShot(0, &settle, [&] {
      body();
      settle.start();
    });
    return QCoreApplication::exec() == 0;
  }
  QStringList menuTexts() const {
    QStringList out;
    // Separators are rendered as "—", so a menu's layout compares as a plain list.
    for (const QAction* action : shell_->trayMenu().actions()) {
      out << (action->isSeparator() ? QStringLiteral("—") : action->text());
    }
    return out;
  }

  FakeDaemon daemon_;
  std::unique_ptr<FamilyModel> model_;
  std::unique_ptr<HomePresenter> presenter_;
  std::unique_ptr<AppShell> shell_;
};

TEST_F(ShellTest, PairedRefusesEveryWayToQuitAndReportsTheAttempt) {
  start(pairedStatus());
  shell_->window()->close();
  const std::function<void()> ways[] = {
      [] { QCoreApplication::quit(); },
      [this] { shell_->requestQuit(); },
  };
  for (const auto& way : ways) {
    daemon_.actions.clear();
    // The window is hidden before each attempt, so its visibility afterwards shows the shell
    // brought it back.
    shell_->window()->hide();
    EXPECT_FALSE(quitsWhile(way));
    // Each refused attempt is reported to the daemon exactly once.
    EXPECT_EQ(daemon_.actions, std::vector<std::string>{"quitAttempt"});
    EXPECT_TRUE(shell_->window()->isVisible());
  }
  // A paired menu has two entries and no quit item.
  EXPECT_EQ(menuTexts(), (QStringList{phrase("menu.paired"), phrase("menu.open")}));
}

TEST_F(ShellTest, ClosingTheWindowDoesNotQuit) {
  start(DesktopStatus());
  EXPECT_FALSE(quitsWhile([this] { shell_->window()->close(); }));
  EXPECT_FALSE(shell_->window()->isVisible());
  // Index 1 of this four-entry menu is the open item.
  shell_->trayMenu().actions().at(1)->trigger();  // "menu.open"
  EXPECT_TRUE(shell_->window()->isVisible());
}

TEST_F(ShellTest, UnpairedOrPreviewQuitsAtOnceFromTheMenu) {
  struct Case {
    const char* what;
    DesktopStatus status;
    bool preview;
  };
  const Case cases[] = {{"unpaired", DesktopStatus(), false}, {"preview", DesktopStatus(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.status, c.preview);
    const QStringList texts = menuTexts();
    // Unpaired and preview menus both hold four entries: a title, open, a separator, then quit.
    ASSERT_EQ(texts.size(), 4);
    EXPECT_EQ(texts[0], phrase(c.preview ? "menu.paired" : "setup.title"));
    EXPECT_EQ(texts[2], "—");
    EXPECT_EQ(texts[3], phrase("menu.quit"));
    daemon_.actions.clear();
    // Quitting from the menu ends the loop with 0 and sends nothing to the daemon.
    EXPECT_TRUE(quitsWhile([this] { shell_->trayMenu().actions().at(3)->trigger(); }));
    EXPECT_EQ(daemon_.actions, std::vector<std::string>{});
  }
}

TEST_F(ShellTest, TheMenuFollowsPairingBothWays) {
  start(DesktopStatus());
  ASSERT_EQ(menuTexts().size(), 4);

  daemon_.status = pairedStatus();
  // The shell learns of pairing only through the refreshed model. The menu shrinks to two entries
  // and quitting is refused.
  model_->refresh();
  EXPECT_EQ(menuTexts(), (QStringList{phrase("menu.paired"), phrase("menu.open")}));
  EXPECT_FALSE(quitsWhile([] { QCoreApplication::quit(); }));

  daemon_.status = DesktopStatus();  // the parent removed the device
  model_->refresh();
  EXPECT_EQ(menuTexts().size(), 4);
  // After unpairing, the four-entry menu returns and quitting works again.
  EXPECT_TRUE(quitsWhile([] { QCoreApplication::quit(); }));
}

TEST_F(ShellTest, TheSessionEndingQuitsAPairedDeviceWithoutAWord) {
  start(pairedStatus());
  daemon_.actions.clear();
  // SIGTERM is blocked in every thread (main below), so it waits for the shell's signalfd.
  EXPECT_TRUE(quitsWhile([] { ::kill(::getpid(), SIGTERM); }));
  // The shell records the shutdown and quits without reporting a quit attempt.
  EXPECT_TRUE(shell_->shuttingDown());
  EXPECT_EQ(daemon_.actions, std::vector<std::string>{});
}

// The share of a region's pixels that differ clearly from its most common colour.
double inkShare(const QImage& image, const QRect& region) {
  // Counts every colour in the region. The most frequent one is taken as the background.
  std::map<QRgb, int> counts;
  for (int y = region.top(); y <= region.bottom(); ++y) {
    for (int x = region.left(); x <= region.right(); ++x) ++counts[image.pixel(x, y)];
  }
  const QRgb common =
      std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      })->first;
  int differing = 0;
  for (const auto& [pixel, count] : counts) {
    // The channel distances are summed, and anything over 60 counts as ink. A pixel 30 darker in
    // each channel scores 90 and counts.
    const int distance = std::abs(qRed(pixel) - qRed(common)) +
                         std::abs(qGreen(pixel) - qGreen(common)) +
                         std::abs(qBlue(pixel) - qBlue(common));
    if (distance > 60) differing += count;
  }
  // A fraction of the whole region. For the 190 × 520 sidebar, 1 % is 988 pixels.
  return static_cast<double>(differing) / (region.width() * region.height());
}

// Runs the built program offscreen with --preview and --snapshot. It waits up to 60 s for the
// program to exit by itself, then inspects the PNG it wrote.
TEST(SnapshotTest, PreviewSnapshotOfTheRealProgramShowsEveryPart) {
  zavel::testing::TempRoot folder;
  const QString png = QString::fromStdString((folder.path() / "home.png").string());
  QProcess app;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  app.setProcessEnvironment(environment);
  app.start(ZAVEL_APP_EXECUTABLE, {"--preview", "--snapshot", png});
  ASSERT_TRUE(app.waitForFinished(60000)) << "the app did not exit after its snapshot";
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();

  const QImage image(png);
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(980, 760));
  struct Region {
    const char* what;
    QRect rect;
  };
  // Each region must exceed 1 % ink, so no part of the view may render empty.
  const Region regions[] = {
      {"sidebar", {0, 0, 190, 520}},   {"header", {226, 80, 718, 80}},
      {"hero", {226, 175, 718, 120}},  {"time card", {226, 320, 350, 240}},
      {"rules", {226, 600, 718, 150}},
  };
  for (const Region& region : regions) {
    SCOPED_TRACE(region.what);
    EXPECT_GT(inkShare(image, region.rect), 0.01);
  }
  // The window's paper where nothing is drawn.
  EXPECT_EQ(image.pixelColor(960, 100).name(), QColor::fromRgbF(0.973, 0.961, 1.0).name());
}

}  // namespace
}  // namespace zavel::app

int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  // Qt's scene graph keeps its image caches at exit (cmake/lsan-suppressions.txt). Matching
  // those frames needs full stacks, and Debian's Qt has no frame pointers for the fast
  // unwinder: run again with both, once; the app the snapshot test starts inherits them.
  if (!qEnvironmentVariableIsSet("ZAVEL_WINDOW_TEST_SANITIZED")) {
    ::setenv("ZAVEL_WINDOW_TEST_SANITIZED", "1", 1);
    ::setenv("ASAN_OPTIONS", "fast_unwind_on_malloc=0", 1);
    ::setenv("LSAN_OPTIONS", "suppressions=" ZAVEL_LSAN_SUPPRESSIONS, 1);
    ::execv("/proc/self/exe", argv);
  }
#endif
  ::testing::InitGoogleTest(&argc, argv);
  // Defaults to offscreen so the tests run without a display, but a platform set by the caller is
  // kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Done before QApplication and any thread exist, since new threads inherit the signal mask.
  zavel::app::AppShell::blockSessionEndSignal();
  // The software renderer needs no GPU in the test process.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  // The one application object shared by all tests. RUN_ALL_TESTS runs within its lifetime.
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
