/*
 * Drives a SessionAgent on a loop the test steps by hand, with fakes for the session, the app's
 * presence and the launcher, a manual clock, and a FakeDaemon reached over the real transport on
 * its own executor. Each pulse() ticks the agent and then runs the loop until the presence fake
 * has been asked once more, which marks the reply as handled. The tests then read what the daemon
 * received, how many connections were made and which bundles the launcher was asked to open.
 */
#include "agent/session_agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "client/testing/fake_daemon.hpp"
#include "common/family_ids.hpp"
#include "common/service_request.hpp"
#include "installation/installation.hpp"
#include "installation/testing/test_bundle.hpp"
#include "platform/linux/pidfd_peer_identity.hpp"
#include "platform/sim/manual_clock.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ipc = platform::ipc;
using Probe = platform::SessionProbe;

// The session as a test sets it.
class FakeSessionProbe final : public Probe {
 public:
  // By default the session is on the console and unlocked, because the lock key is absent, and it
  // has one awake display, so the screen is in use.
  std::optional<Dictionary> dictionary = Dictionary{{std::string(kOnConsoleKey), true}};
  // One entry per display, true when that display is asleep; nullopt makes the display query fail.
  std::optional<std::vector<bool>> displaysAsleep = std::vector<bool>{false};

  std::optional<Dictionary> sessionDictionary() const override { return dictionary; }
  // Ids are the indices 0, 1, ... cut off at capacity, so with 17 entries and the agent's 16 the
  // seventeenth is never asked about.
  std::optional<std::vector<std::uint32_t>> activeDisplays(std::size_t capacity) const override {
    if (!displaysAsleep) return std::nullopt;
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < displaysAsleep->size() && i < capacity; ++i) {
      ids.push_back(static_cast<std::uint32_t>(i));
    }
    return ids;
  }
  // The agent asks only about ids that activeDisplays returned, and those are in range for at().
  bool displayIsAsleep(std::uint32_t id) const override { return displaysAsleep->at(id); }
};

// Counts its queries: each reply the agent handles asks exactly once.
class FakePresence final : public platform::AppPresence {
 public:
  // One running instance by default, so the agent sees the app running and opens nothing.
  std::size_t running = 1;
  // mutable because runningInstances() is const; pulse() waits for this count to rise.
  mutable int queries = 0;
  std::size_t runningInstances() const override {
    ++queries;
    return running;
  }
};

class FakeLauncher final : public platform::AppLauncher {
 public:
  explicit FakeLauncher(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  // Read when open() is called and carried in the posted completion, so a later change does not
  // alter an open already made.
  bool succeeds = false;
  std::vector<fs::path> opened;

  void open(const fs::path& bundle, Completion completion) override {
    // The bundle is recorded at once; the result reaches the agent only when its loop runs the
    // posted completion.
    opened.push_back(bundle);
    asio::post(executor_, [completion = std::move(completion), ok = succeeds] { completion(ok); });
  }

 private:
  asio::any_io_executor executor_;
};

// A daemon in this process over the real transport, answering every request with a status
// and recording the actions it was sent.
DesktopStatus pairedStatus(bool paired) {
  DesktopStatus status;
  status.paired = paired;
  return status;
}

// The agent on a loop the test runs, its daemon and connections on another thread.
class SessionAgentTest : public ::testing::Test {
 protected:
  SessionAgentTest() {
    // The agent executable sits inside a test bundle, so bundleOfExecutable finds that bundle from
    // it.
    bundle_ = testing::makeBundle(root_.path() / "Applications");
    executable_ = (bundle_ / Installation::kAgentExecutable).string();
  }
  // The agent is released in the destructor body, before any member it refers to (loop, clock,
  // probe, presence, launcher) is destroyed.
  ~SessionAgentTest() override { agent_.reset(); }

  void createAgent() {
    // Each call makes a fresh agent with announced, hasOpened and lastOpen at their starting
    // values, releasing the previous one.
    agent_ = SessionAgent::create(agentIo_.get_executor(),
                                  {clock_, probe_, presence_, launcher_,
                                   [this] {
                                     // One connection is counted at construction and one more
                                     // after each failed pulse.
                                     ++connections_;
                                     return std::make_unique<client::ServiceConnection>(
                                         daemon_.executor(), root_.paths(), daemon_.peers(),
                                         client::ServiceConnection::Options{5s, {}});
                                   },
                                   executable_});
  }

  // Runs the agent's loop until `done` or a bound far beyond any local exchange.
  template <typename Done>
  bool runUntil(Done done) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      // run_one_for leaves the context stopped once it runs out of work, so it is restarted before
      // each step.
      agentIo_.restart();
      agentIo_.run_one_for(20ms);
    }
    agentIo_.restart();
    // Runs handlers already queued, such as a launcher completion posted while the reply was
    // handled, before the test looks.
    agentIo_.poll();
    return true;
  }

  // One timer firing and the handling of its reply.
  void pulse() {
    // handleReply queries presence exactly once, whether the pulse failed or succeeded, so a rise
    // in the count means this pulse's reply was handled.
    const int before = presence_.queries;
    agent_->tick();
    ASSERT_TRUE(runUntil([&] { return presence_.queries > before; })) << "reply never handled";
  }

  std::string lastAction() const {
    const auto actions = daemon_.actions();
    return actions.empty() ? "" : actions.back();
  }
  // Waits until the daemon has received `count` requests in all.
  void expectReceived(std::size_t count) {
    // Waits for at least count requests and then requires exactly count, so an extra request also
    // fails.
    EXPECT_TRUE(runUntil([&] { return daemon_.actions().size() >= count; }));
    EXPECT_EQ(daemon_.actions().size(), count);
  }
  int interruptions() const {
    const auto actions = daemon_.actions();
    return static_cast<int>(std::count(actions.begin(), actions.end(), "appInterrupted"));
  }

  // Declared before daemon_, which is built from its paths.
  testing::TempRoot root_;
  fs::path bundle_;
  std::string executable_;
  testing::FakeDaemon daemon_{root_.paths()};

  // Declared before the launcher, which takes its executor, and before agent_.
  asio::io_context agentIo_;
  platform::sim::ManualClock clock_;
  FakeSessionProbe probe_;
  FakePresence presence_;
  FakeLauncher launcher_{agentIo_.get_executor()};
  int connections_ = 0;
  std::shared_ptr<SessionAgent> agent_;
};

TEST_F(SessionAgentTest, AnnouncesItselfUntilTheDaemonAnswersAndNeverAgain) {
  createAgent();
  pulse();
  pulse();
  EXPECT_TRUE(daemon_.actions().empty());
  // No daemon yet: the initial connection plus one after each of the two failed pulses makes 3.
  EXPECT_EQ(connections_, 3) << "a fresh connection after every failed pulse";

  daemon_.serve();
  pulse();
  pulse();
  EXPECT_EQ(daemon_.actions(), (std::vector<std::string>{"agentStarted", "agentActive"}));

  // A daemon that restarts is not announced to again.
  daemon_.close();
  // This pulse fails and makes the fourth connection, but announced stays true, so after the
  // restart the pulse reports activity instead of announcing.
  pulse();
  daemon_.serve();
  pulse();
  EXPECT_EQ(lastAction(), "agentActive");
  EXPECT_EQ(connections_, 4);
}

TEST_F(SessionAgentTest, AnUndecodableReplyIsNoAnswer) {
  daemon_.serve();
  daemon_.answerUndecodable(true);
  createAgent();
  // The daemon received the announcement, but a reply that does not decode counts as failed: a
  // second connection, and announced stays false.
  pulse();
  EXPECT_EQ(connections_, 2);
  daemon_.answerUndecodable(false);
  pulse();
  pulse();
  EXPECT_EQ(daemon_.actions(),
            (std::vector<std::string>{"agentStarted", "agentStarted", "agentActive"}));
}

TEST_F(SessionAgentTest, ScreenInUseDecidesActiveOrIdle) {
  const std::string console(Probe::kOnConsoleKey);
  const std::string locked(Probe::kScreenLockedKey);
  using D = Probe::Dictionary;
  struct Case {
    const char* name;
    std::optional<D> dictionary;
    std::optional<std::vector<bool>> asleep;
    const char* action;
  };
  // Sixteen asleep displays, then one awake one that lies past the agent's capacity of 16.
  std::vector<bool> seventeen(17, true);
  seventeen.back() = false;
  const Case cases[] = {
      {"unlocked console, one awake display", D{{console, true}}, {{false}}, "agentActive"},
      {"unlocked explicitly", D{{console, true}, {locked, false}}, {{false}}, "agentActive"},
      {"locked", D{{console, true}, {locked, true}}, {{false}}, "agentIdle"},
      {"not on the console", D{{console, false}}, {{false}}, "agentIdle"},
      {"all displays asleep", D{{console, true}}, {{true, true, true}}, "agentIdle"},
      {"one awake among several", D{{console, true}}, {{true, false, true}}, "agentActive"},
      {"lock key a text",
       D{{console, true}, {locked, std::string("yes")}},
       {{false}},
       "agentActive"},
      {"lock key a number",
       D{{console, true}, {locked, std::int64_t{1}}},
       {{false}},
       "agentActive"},
      {"console key missing", D{{locked, false}}, {{false}}, "agentIdle"},
      {"console key a number", D{{console, std::int64_t{1}}}, {{false}}, "agentIdle"},
      {"console key a text", D{{console, std::string("true")}}, {{false}}, "agentIdle"},
      {"no session", std::nullopt, {{false}}, "agentIdle"},
      {"empty session", D{}, {{false}}, "agentIdle"},
      {"display query fails", D{{console, true}}, std::nullopt, "agentIdle"},
      {"no displays", D{{console, true}}, std::vector<bool>{}, "agentIdle"},
      {"the awake one past the sixteenth", D{{console, true}}, seventeen, "agentIdle"},
  };
  daemon_.serve();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe_.dictionary = c.dictionary;
    probe_.displaysAsleep = c.asleep;
    // A fresh agent for each case, so only its second pulse shows the screen decision.
    createAgent();
    pulse();
    EXPECT_EQ(lastAction(), "agentStarted") << "the first pulse whatever the screen";
    pulse();
    EXPECT_EQ(lastAction(), c.action);
  }
}

TEST_F(SessionAgentTest, FiringsWhileAPulseIsOutstandingSendNothing) {
  daemon_.serve();
  createAgent();
  const int before = presence_.queries;
  // These two ticks find inFlight set and return without sending.
  agent_->tick();
  agent_->tick();
  agent_->tick();
  ASSERT_TRUE(runUntil([&] { return presence_.queries > before; }));
  EXPECT_EQ(presence_.queries, before + 1);
  pulse();
  EXPECT_EQ(daemon_.actions(), (std::vector<std::string>{"agentStarted", "agentActive"}));
}

// An app never seen is opened at the first reply whatever the daemon says, and then no more
// often than every 15 s, strictly.
TEST_F(SessionAgentTest, AnAppNeverSeenIsOpenedAtOnceThenEveryFifteenSeconds) {
  enum class Daemon { down, unpaired, paired };
  for (const Daemon state : {Daemon::down, Daemon::unpaired, Daemon::paired}) {
    SCOPED_TRACE(static_cast<int>(state));
    // The down state leaves the daemon closed, so the status is absent and paired reads false.
    daemon_.close();
    if (state != Daemon::down) daemon_.serve();
    daemon_.setReply(pairedStatus(state == Daemon::paired));
    launcher_.opened.clear();
    launcher_.succeeds = false;
    presence_.running = 0;
    createAgent();
    pulse();
    ASSERT_EQ(launcher_.opened.size(), 1u);
    EXPECT_EQ(launcher_.opened[0], fs::canonical(bundle_));
    // 15 s since the last attempt is not strictly more than kReopenSpacing; the failed first open
    // also left hasOpened false.
    clock_.advance(15.0);
    pulse();
    EXPECT_EQ(launcher_.opened.size(), 1u) << "exactly 15 s: not yet";
    clock_.advance(0.001);
    launcher_.succeeds = true;
    pulse();
    EXPECT_EQ(launcher_.opened.size(), 2u);
    // hasOpened was still false when the second open was made, so no appInterrupted was sent.
    EXPECT_EQ(interruptions(), 0) << "an app never seen was not interrupted";
    // That open succeeded: from now on the app has run, and is reopened only when paired.
    clock_.advance(60);
    pulse();
    EXPECT_EQ(launcher_.opened.size(), state == Daemon::paired ? 3u : 2u);
  }
}

TEST_F(SessionAgentTest, AnAppThatQuitIsReportedAndReopenedOnAPairedDevice) {
  daemon_.serve();
  daemon_.setReply(pairedStatus(true));
  createAgent();
  pulse();  // the app runs
  EXPECT_TRUE(launcher_.opened.empty());

  presence_.running = 0;
  // The reply to agentActive finds the app gone on a paired device, so appInterrupted becomes the
  // third request and the app is opened.
  pulse();
  expectReceived(3);
  EXPECT_EQ(daemon_.actions()[2], "appInterrupted");
  EXPECT_EQ(launcher_.opened.size(), 1u);

  clock_.advance(15.0);
  pulse();
  expectReceived(4);
  EXPECT_EQ(interruptions(), 1);
  EXPECT_EQ(launcher_.opened.size(), 1u);

  // At 15.5 s the spacing is passed: the pulse and the interruption take the count from 4 to 6.
  clock_.advance(0.5);
  pulse();
  expectReceived(6);
  EXPECT_EQ(interruptions(), 2);
  EXPECT_EQ(launcher_.opened.size(), 2u);
}

TEST_F(SessionAgentTest, AnAppThatQuitIsLeftAloneWhenNotPairedOrDaemonDown) {
  for (const bool daemonUp : {true, false}) {
    SCOPED_TRACE(daemonUp ? "not paired" : "daemon down");
    daemon_.close();
    daemon_.serve();
    daemon_.setReply(pairedStatus(false));
    presence_.running = 1;
    createAgent();
    // The app is seen running once, so hasOpened holds when it disappears.
    pulse();
    if (!daemonUp) daemon_.close();
    presence_.running = 0;
    // Far past the spacing, so only the pairing rule keeps the app closed.
    clock_.advance(100);
    pulse();
    pulse();
    EXPECT_TRUE(launcher_.opened.empty());
    EXPECT_EQ(interruptions(), 0);
  }
}

TEST_F(SessionAgentTest, ALinkToTheExecutableOpensTheBundleThatHoldsIt) {
  const fs::path link = root_.path() / "home/child/bin/Sentrel";
  fs::create_directories(link.parent_path());
  fs::create_symlink(executable_, link);
  executable_ = link.string();
  presence_.running = 0;
  createAgent();
  pulse();
  ASSERT_EQ(launcher_.opened.size(), 1u);
  EXPECT_EQ(launcher_.opened[0], fs::canonical(bundle_));
}

TEST_F(SessionAgentTest, AReplyAfterTheAgentIsGoneDoesNothing) {
  daemon_.serve();
  presence_.running = 0;
  createAgent();
  agent_->tick();
  // Its connection goes with it and ends the pulse, whose completion finds no agent.
  agent_.reset();
  agentIo_.run_for(200ms);
  // The posted completion found the weak pointer expired, so handleReply never ran: no presence
  // query and no open.
  EXPECT_EQ(presence_.queries, 0);
  EXPECT_TRUE(launcher_.opened.empty());
}

}  // namespace
}  // namespace zavel::agent
