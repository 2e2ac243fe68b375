#include "app/family_model.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/localized_strings.hpp"
#include "app/qt_service_exchange.hpp"
#include "client/testing/fake_daemon.hpp"
#include "common/policy.hpp"
#include "common/test_time.hpp"
#include "installation/testing/test_bundle.hpp"
#include "platform/sim/file_extension_manager.hpp"
#include "platform/sim/file_filter_manager.hpp"
#include "platform/sim/file_service_manager.hpp"
#include "platform/sim/manager_state.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::app {
namespace {

using namespace std::chrono_literals;
using platform::ServiceManager;
using platform::sim::FileExtensionManager;
using platform::sim::FileFilterManager;
using platform::sim::FileServiceManager;

constexpr std::string_view kDaemonPlist = "com.zavelapp.family.mac.service.plist";
constexpr std::string_view kAgentPlist = "com.zavelapp.family.mac.agent.plist";
constexpr std::string_view kFilter = "com.zavelapp.family.mac.filter";

// Runs the Qt event loop until `done` holds; gives up after a generous bound so that a
// broken model fails the test instead of hanging it.
bool spinUntil(const std::function<bool()>& done) {
  // The bound only guards against hangs; a passing test returns as soon as done() holds.
  const QDeadlineTimer deadline(20s);
  while (!done() && !deadline.hasExpired()) {
    // Blocks for events instead of spinning, checking done() again after each pass.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  // Checked once more so a condition met on the last pass still counts.
  return done();
}

// Callbacks of the stand-in managers come later, on the Qt thread, as the app posts them.
void postToQt(std::function<void()> work) {
  // Queued on the application object, so the work runs on a later pass of the event loop, never
  // inside the call that posted it; this is why Install can check submissions right after
  // install() but must spin for the messages.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

// A paired child with both readiness flags set and an allowed decision; tests vary only the name
// to tell answers apart.
DesktopStatus statusNamed(std::string child) {
  DesktopStatus status;
  status.paired = true;
  status.childName = std::move(child);
  status.decision = Decision(Decision::Reason::allowed);
  status.filterReady = true;
  status.dnsReady = true;
  return status;
}

// The model over the real local transport to a daemon stand-in, with the stand-in managers
// keeping their state under a temporary root. Every emission of the model is recorded.
class FamilyModelTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (QCoreApplication::instance() == nullptr) {
      // Static because QCoreApplication keeps references to argc and argv for its whole life; the
      // instance is made once per process and never deleted.
      static int argc = 1;
      static char name[] = "app_model_test";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);
    }
  }

  FamilyModel::Dependencies dependencies() {
    FamilyModel::Dependencies deps;
    // The real connection, counted, and telling the test when the model has taken an answer.
    deps.connect = [this]() -> FamilyModel::Exchange {
      ++connects_;
      // Each call of connect gets its own inner exchange, so a reconnect really opens a new
      // connection. answers_ is counted after done returns, so waiters see it only once the model
      // has handled the reply, even if that model is gone.
      return [this, inner = exchanges_.connect()](std::string action, auto done) {
        inner(std::move(action), [this, done](std::optional<DesktopStatus> reply) {
          done(std::move(reply));
          ++answers_;
        });
      };
    };
    deps.services = &services_;
    deps.extensions = &extensions_;
    deps.filters = &filters_;
    deps.bundle = bundle_;
    deps.applicationsFolder = root_.paths().applications();
    deps.poll = false;
    deps.now = [this] { return now_; };
    return deps;
  }

  // Replaces and destroys any earlier model, and hooks the signals only after construction, so
  // emissions from inside the constructor are not recorded.
  FamilyModel& make(FamilyModel::Dependencies deps, bool preview = false) {
    model_ = std::make_unique<FamilyModel>(std::move(deps), preview);
    FamilyModel* model = model_.get();
    QObject::connect(model, &FamilyModel::statusChanged, [this] { ++statusChanges_; });
    QObject::connect(model, &FamilyModel::workingChanged, [this] { ++workingChanges_; });
    QObject::connect(model, &FamilyModel::serviceAvailableChanged,
                     [this] { ++availabilityChanges_; });
    QObject::connect(model, &FamilyModel::setupMessageChanged,
                     [this, model] { messages_.push_back(model->setupMessage().toStdString()); });
    QObject::connect(model, &FamilyModel::allowanceAlert,
                     [this](const QString& text) { alerts_.push_back(text.toStdString()); });
    return *model;
  }
  FamilyModel& make() { return make(dependencies()); }

  // One poll, answered or not, and its answer taken on the Qt thread.
  void poll(FamilyModel& model) {
    // Waits for one more answer rather than for a state, so a failed poll counts as finished too.
    const int before = answers_;
    model.refresh();
    ASSERT_TRUE(spinUntil([&] { return answers_ > before; }));
  }

  testing::TempRoot root_;
  testing::FakeDaemon daemon_{root_.paths()};
  QtServiceExchange exchanges_{root_.paths(), daemon_.peers(),
                               client::ServiceConnection::Options{5s, platform::ipc::PeerRule{}}};
  std::filesystem::path bundle_;
  FileServiceManager services_{root_.paths(), {}};
  // Both managers post their callbacks through postToQt, so delegate and save callbacks arrive on
  // the Qt thread.
  FileExtensionManager extensions_{root_.paths(), postToQt};
  FileFilterManager filters_{root_.paths(), postToQt};
  // Fed to the model through deps.now; tests move it by hand.
  Date now_ = testing::localTime("America/Sao_Paulo", 2026, 12, 9, 15, 0);
  int connects_ = 0;
  int answers_ = 0;
  int statusChanges_ = 0;
  int workingChanges_ = 0;
  int availabilityChanges_ = 0;
  std::vector<std::string> messages_;
  std::vector<std::string> alerts_;
  std::unique_ptr<FamilyModel> model_;
};

TEST_F(FamilyModelTest, AppStartedUntilTheFirstAnswerThenStatusForever) {
  daemon_.setReply(statusNamed("Ana"));
  daemon_.serve();
  FamilyModel& model = make();
  // The constructor opens the connection but, with poll false, sends nothing yet.
  EXPECT_EQ(connects_, 1);
  EXPECT_EQ(model.status(), FamilyModel::emptyStatus());

  poll(model);
  EXPECT_TRUE(model.serviceAvailable());
  EXPECT_EQ(model.status().childName, "Ana");
  EXPECT_EQ(statusChanges_, 1);

  // The same answer again changes nothing the views show.
  poll(model);
  poll(model);
  EXPECT_EQ(statusChanges_, 1);
  EXPECT_EQ(availabilityChanges_, 1);

  // The daemon goes away: unavailable, the last status kept, a fresh connection per failure.
  daemon_.close();
  // Each failed poll makes the model call connect again: connects_ goes from 1 to 2, then 3.
  poll(model);
  EXPECT_FALSE(model.serviceAvailable());
  EXPECT_EQ(model.status().childName, "Ana");
  EXPECT_EQ(connects_, 2);
  poll(model);
  EXPECT_EQ(connects_, 3);

  // It comes back with news: "status", never "appStarted" again.
  daemon_.setReply(statusNamed("Bia"));
  daemon_.serve();
  poll(model);
  EXPECT_TRUE(model.serviceAvailable());
  EXPECT_EQ(model.status().childName, "Bia");
  EXPECT_EQ(connects_, 3);

  std::vector<std::string> actions = daemon_.actions();
  // The four answered polls guarantee at least four actions; polls sent while the daemon was
  // closed may not have been recorded.
  ASSERT_GE(actions.size(), 4u);
  EXPECT_EQ(actions.front(), "appStarted");
  for (std::size_t i = 1; i < actions.size(); ++i) EXPECT_EQ(actions[i], "status") << i;
}

TEST_F(FamilyModelTest, CreationPollsAtOnceWhenPolling) {
  daemon_.setReply(statusNamed("Ana"));
  daemon_.serve();
  FamilyModel::Dependencies deps = dependencies();
  // With poll on, the constructor starts the timer and calls refresh at once, so the first action
  // is appStarted without waiting for a tick.
  deps.poll = true;
  FamilyModel& model = make(std::move(deps));
  ASSERT_TRUE(spinUntil([&] { return model.serviceAvailable(); }));
  EXPECT_EQ(daemon_.actions().front(), "appStarted");
}

TEST_F(FamilyModelTest, AnAbsentDaemonKeepsTheEmptyStatusAndReconnectsAfterEachPoll) {
  FamilyModel& model = make();
  // No daemon serves here, so every poll fails and each adds a connect: 2, 3, then 4.
  for (int failed = 1; failed <= 3; ++failed) {
    poll(model);
    EXPECT_EQ(connects_, 1 + failed);
  }
  EXPECT_FALSE(model.serviceAvailable());
  EXPECT_EQ(model.status(), FamilyModel::emptyStatus());
  // serviceAvailable was already false and the status stays empty, so no signal fires.
  EXPECT_EQ(statusChanges_, 0);
  EXPECT_EQ(availabilityChanges_, 0);
}

// The guards are about what is outstanding, so this test holds the answers back itself.
TEST_F(FamilyModelTest, OneRequestAtATime) {
  struct Request {
    std::string action;
    std::function<void(std::optional<DesktopStatus>)> done;
  };
  std::vector<Request> sent;
  FamilyModel::Dependencies deps = dependencies();
  // Only records each request and its done callback; the test calls done itself, synchronously, to
  // decide when a request is answered.
  deps.connect = [&sent]() -> FamilyModel::Exchange {
    return [&sent](std::string action, std::function<void(std::optional<DesktopStatus>)> done) {
      sent.push_back({std::move(action), std::move(done)});
    };
  };
  FamilyModel& model = make(std::move(deps));
  const auto actions = [&] {
    std::vector<std::string> out;
    for (const Request& r : sent) out.push_back(r.action);
    return out;
  };

  model.refresh();
  model.refresh();  // the first poll is still out: polls never overlap
  EXPECT_EQ(actions(), (std::vector<std::string>{"appStarted"}));
  // Answering the poll clears polling and sets announced, so the next poll sends status.
  sent.back().done(statusNamed("Ana"));

  model.perform("begin");
  EXPECT_TRUE(model.working());
  model.perform("timeRequest");  // a second tap: dropped
  model.refresh();               // a timer poll: skipped
  EXPECT_EQ(actions(), (std::vector<std::string>{"appStarted", "begin"}));
  sent.back().done(statusNamed("Ana, com link"));
  EXPECT_FALSE(model.working());
  EXPECT_EQ(model.status().childName, "Ana, com link");
  // True when begin went out, false when its answer came in.
  EXPECT_EQ(workingChanges_, 2);

  // Once it is in, the next poll goes out again, and so may the next request.
  model.refresh();
  EXPECT_EQ(actions(), (std::vector<std::string>{"appStarted", "begin", "status"}));
  model.perform("timeRequest");
  EXPECT_EQ(actions().back(), "timeRequest");
}

TEST_F(FamilyModelTest, AnAnswerForAModelThatHasGoneTouchesNothing) {
  daemon_.setReply(statusNamed("Ana"));
  daemon_.serve();
  FamilyModel& model = make();
  // Both requests leave before the model is destroyed; perform has already emitted workingChanged
  // once, hence the count of 1 below.
  model.refresh();
  model.perform("begin");
  model_.reset();
  // Both answers still come back to the Qt thread; the model they were for is not there.
  ASSERT_TRUE(spinUntil([&] { return answers_ == 2; }));
  EXPECT_EQ(statusChanges_, 0);
  EXPECT_EQ(workingChanges_, 1);
}

TEST_F(FamilyModelTest, AnUnansweredRequestSaysSoAndLeavesTheConnection) {
  FamilyModel& model = make();
  // No daemon serves, so the request fails; unlike a failed poll this neither reconnects nor
  // touches serviceAvailable.
  model.perform("timeRequest");
  ASSERT_TRUE(spinUntil([&] { return !model.working(); }));
  EXPECT_EQ(model.setupMessage().toStdString(), localized("error.serviceUnavailable"));
  EXPECT_EQ(connects_, 1);
  EXPECT_EQ(availabilityChanges_, 0);
  EXPECT_EQ(model.status(), FamilyModel::emptyStatus());
}

TEST_F(FamilyModelTest, PreviewShowsSampleDataAndNeverAsks) {
  std::vector<std::string> sent;
  FamilyModel::Dependencies deps = dependencies();
  deps.connect = [this, &sent]() -> FamilyModel::Exchange {
    ++connects_;
    // The done callback is dropped; nothing may be sent at all in preview.
    return [&sent](std::string action, auto) { sent.push_back(action); };
  };
  deps.poll = true;
  FamilyModel& model = make(std::move(deps), /*preview=*/true);

  EXPECT_TRUE(model.preview());
  EXPECT_TRUE(model.serviceAvailable());
  // now_ drives both the model's clock and this expectation, so the two statuses match exactly.
  EXPECT_EQ(model.status(), FamilyModel::previewStatus(now_));
  EXPECT_EQ(connects_, 1);  // made, never used
  model.refresh();
  model.perform("begin");
  model.install();
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(model.working());
  EXPECT_FALSE(model.hasSetupMessage());
  // No state file and no submission: install() returned before touching the service or extension
  // managers.
  EXPECT_FALSE(std::filesystem::exists(services_.stateFile()));
  EXPECT_EQ(extensions_.submissions(kFilter), 0);
}

TEST_F(FamilyModelTest, PreviewStatusCarriesTheSamplePolicy) {
  const Date now = testing::utcTime(2026, 12, 9, 12);
  const DesktopStatus status = FamilyModel::previewStatus(now);
  EXPECT_TRUE(status.paired);
  EXPECT_EQ(status.childName, "Zoz");
  EXPECT_EQ(status.decision, Decision(Decision::Reason::allowed));
  EXPECT_EQ(status.usedSeconds, 2220);
  EXPECT_EQ(status.timeZone, "America/Sao_Paulo");
  EXPECT_EQ(status.lastSync, now);
  EXPECT_TRUE(status.filterReady && status.dnsReady);
  EXPECT_FALSE(status.error || status.enrollmentLink || status.enrollmentExpiresAt);
  // The sample the model parses must match the policy kept in the shared test data file.
  const Policy sample =
      policyFromJson(json::parse(testing::readFile("../common/testdata/preview_policy.json")));
  ASSERT_TRUE(status.policy.has_value());
  EXPECT_EQ(*status.policy, sample);
}

TEST_F(FamilyModelTest, WarnsOnceBeforeTheAllowanceRunsOut) {
  DesktopStatus status = statusNamed("Ana");
  Policy policy;
  policy.dailyLimitMinutes = 120;
  status.policy = policy;
  // 6600 s is 110 minutes of a 120-minute allowance, leaving 10 minutes, which the alert text
  // states.
  status.usedSeconds = 6600;
  daemon_.setReply(status);
  daemon_.serve();
  FamilyModel& model = make();
  poll(model);
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_NE(alerts_[0].find("10 minutos"), std::string::npos) << alerts_[0];

  // Three seconds later, with 6603 s used: the status updates, but the same warning is not sent
  // twice.
  now_ = now_.adding(3);
  status.usedSeconds += 3;
  daemon_.setReply(status);
  poll(model);
  EXPECT_EQ(model.status().usedSeconds, 6603);
  EXPECT_EQ(alerts_.size(), 1u);
}

// The installation flow over the stand-in managers, one pass per case.
TEST_F(FamilyModelTest, Install) {
  if (::geteuid() != 0) GTEST_SKIP() << "a protected installation is owned by root";
  struct Case {
    const char* what;
    std::function<void(FamilyModelTest&)> arrange;
    std::vector<std::string> messages;  // keys, in order
    int submissions;
    int loginItemsOpened = 0;
    bool configured = false;  // the filter's configuration saved and enabled, then a poll
    bool outsideApplications = false;
  };
  using Status = ServiceManager::Status;
  using Registration = FileServiceManager::Registration;
  using Activation = FileExtensionManager::Activation;
  const auto activation = [](Activation how) {
    return [how](FamilyModelTest& t) { t.extensions_.setActivation(kFilter, how); };
  };
  // Fields are positional: what, arrange, message keys, submissions, login-items openings,
  // configured, outside Applications; omitted ones default to 0 or false.
  const std::vector<Case> cases = {
      {"a copy outside the Applications folder",
       nullptr,
       {"setup.moveToApplications"},
       0,
       0,
       false,
       true},
      {"the daemon's registration fails",
       [](FamilyModelTest& t) { t.services_.setRegistration(kDaemonPlist, Registration::fails); },
       {"setup.installFailed"},
       0},
      {"the agent's registration fails",
       [](FamilyModelTest& t) { t.services_.setRegistration(kAgentPlist, Registration::fails); },
       {"setup.installFailed"},
       0},
      {"daemon enabled, the agent needs approval: the flow goes on",
       [](FamilyModelTest& t) {
         // The enabled daemon is not registered; the agent's registration leaves it waiting for
         // approval, which opens login items once while the activation still goes out.
         t.services_.setStatus(kDaemonPlist, Status::enabled);
         t.services_.setRegistration(kAgentPlist, Registration::requiresApproval);
       },
       {"setup.backgroundApproval", "setup.ready"},
       1,
       1,
       true},
      {"a daemon already waiting for approval is not registered again",
       [](FamilyModelTest& t) {
         // A daemon already waiting for approval is not registered, so the failing registration is
         // never tried and backgroundApproval appears instead of installFailed.
         t.services_.setStatus(kDaemonPlist, Status::requiresApproval);
         t.services_.setRegistration(kDaemonPlist, Registration::fails);
       },
       {"setup.backgroundApproval", "setup.ready"},
       1,
       1,
       true},
      {"the filter needs approval, then completes",
       activation({.needsApproval = true, .end = Activation::End::completed}),
       {"setup.filterApproval", "setup.ready"},
       1,
       0,
       true},
      {"the activation fails",
       activation({.end = Activation::End::fails}),
       {"setup.installFailed"},
       1},
      {"the activation completes after a restart",
       activation({.end = Activation::End::completedAfterReboot}),
       {"setup.restart"},
       1},
      {"an older extension is replaced",
       activation({.asksToReplace = true}),
       {"setup.ready"},
       1,
       0,
       true},
      {"the activation completes", nullptr, {"setup.ready"}, 1, 0, true},
      {"a filter configuration saved before is replaced",
       [](FamilyModelTest& t) {
         // Another manager over the same root saves a different configuration first; the model's
         // save must replace it.
         FileFilterManager earlier(t.root_.paths(), postToQt);
         earlier.setProviderConfiguration({false, true, "org.example.other"});
         earlier.setLocalizedDescription("Outro");
         earlier.saveToPreferences([](auto) {});
       },
       {"setup.ready"},
       1,
       0,
       true},
      {"loading the filter configuration fails",
       [](FamilyModelTest& t) { t.filters_.setLoadFailure("load refused"); },
       {"setup.installFailed"},
       1},
      {"saving the filter configuration fails",
       [](FamilyModelTest& t) { t.filters_.setSaveFailure("save refused"); },
       {"setup.installFailed"},
       1},
  };
  daemon_.setReply(statusNamed("Ana"));
  daemon_.serve();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempRoot sandbox;
    bundle_ = testing::makeBundle(c.outsideApplications ? sandbox.path() / "Users/kid"
                                                        : root_.paths().applications());
    // Wiping the managers' shared state makes each case start with nothing registered, submitted
    // or saved.
    std::filesystem::remove_all(platform::sim::managerStateDirectory(root_.paths()));
    if (c.arrange) c.arrange(*this);
    // Cleared before the new model exists, so messages_ holds only this case's messages.
    messages_.clear();
    FamilyModel& model = make();

    model.install();
    // Registration and the activation request happen in the call; the rest comes later.
    EXPECT_EQ(extensions_.submissions(kFilter), c.submissions);
    EXPECT_EQ(services_.loginItemsOpened(), c.loginItemsOpened);
    // Configured cases also wait for serviceAvailable, which turns true only after setup.ready
    // triggers refresh and the daemon answers.
    ASSERT_TRUE(spinUntil([&] {
      return messages_.size() >= c.messages.size() && (!c.configured || model.serviceAvailable());
    }));
    std::vector<std::string> expected;
    for (const auto& key : c.messages) expected.push_back(localized(key));
    EXPECT_EQ(messages_, expected);

    if (c.outsideApplications) {
      EXPECT_FALSE(std::filesystem::exists(services_.stateFile()));
      continue;
    }
    const auto saved = filters_.saved();
    if (c.configured) {
      ASSERT_TRUE(saved.has_value());
      EXPECT_EQ(saved->provider, (platform::FilterProviderConfiguration{
                                     .filterSockets = true,
                                     .filterPackets = false,
                                     .filterDataProviderBundleIdentifier = std::string(kFilter)}));
      EXPECT_EQ(saved->localizedDescription, "Zavel Family");
      EXPECT_TRUE(saved->enabled);
    } else {
      // In failing cases nothing enabled may be saved.
      EXPECT_FALSE(saved && saved->enabled);
    }
  }
}

}  // namespace
}  // namespace zavel::app
