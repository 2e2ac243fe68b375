/*
 * Exercises the three file-backed managers, each over its own temporary root: service
 * registrations and statuses kept in one document and seen by a second instance, extension
 * activation outcomes told to a recording delegate, and filter configurations that outlive the
 * manager that saved them. Managers that take a post function get a Queue, which runs posted work
 * only when the test drains it. So each test can first check that nothing was delivered during the
 * call itself, then check what arrived afterwards, in order.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/file_extension_manager.hpp"
#include "platform/sim/file_filter_manager.hpp"
#include "platform/sim/file_service_manager.hpp"
#include "platform/sim/manager_state.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::platform::sim {
namespace {

// These names serve only as keys in the managers' documents and as file names in bundle paths;
// only the bundle test creates a file with the daemon's name.
constexpr std::string_view kDaemon = "com.zavelapp.family.mac.service.plist";
constexpr std::string_view kAgent = "com.zavelapp.family.mac.agent.plist";
constexpr std::string_view kFilter = "com.zavelapp.family.mac.filter";

// What the managers post, run only when the test says: callbacks never come from inside a call.
struct Queue {
  std::deque<std::function<void()>> work;
  // The returned function captures this, so the Queue has to outlive every manager it is handed;
  // each test declares its queue before its manager.
  std::function<void(std::function<void()>)> post() {
    return [this](std::function<void()> f) { work.push_back(std::move(f)); };
  }
  // Runs work in posting order until none is left, including work posted by work being run, so one
  // drain delivers a whole chain of callbacks.
  void drain() {
    while (!work.empty()) {
      // The function is moved out before pop_front, so it stays alive while it runs even if it
      // posts more work to the deque.
      auto next = std::move(work.front());
      work.pop_front();
      next();
    }
  }
};

TEST(FileServiceManagerTest, RegistrationOutcomesAreKeptInTheDocument) {
  testing::TempRoot root;
  using Status = ServiceManager::Status;
  using Registration = FileServiceManager::Registration;
  FileServiceManager services(root.paths(), {});
  EXPECT_EQ(services.daemonService(kDaemon)->status(), Status::notRegistered);

  // With no onRegister setting the registration enables the service and reports no error.
  EXPECT_EQ(services.daemonService(kDaemon)->registerService(), std::nullopt);
  // Set before registering, so the agent's registration ends in requiresApproval; registerService
  // still returns no error for that outcome.
  services.setRegistration(kAgent, Registration::requiresApproval);
  EXPECT_EQ(services.agentService(kAgent)->registerService(), std::nullopt);
  // Another instance, as the next start of the app, reads the same registrations.
  FileServiceManager later(root.paths(), {});
  EXPECT_EQ(later.daemonService(kDaemon)->status(), Status::enabled);
  EXPECT_EQ(later.agentService(kAgent)->status(), Status::requiresApproval);
  later.setStatus(kAgent, Status::enabled);  // the person approved
  // Every status call reads the file afresh, so a change made through `later` is seen through
  // `services`.
  EXPECT_EQ(services.agentService(kAgent)->status(), Status::enabled);

  // The daemon is set back to notRegistered first because registerService returns success at once
  // for an enabled service, without consulting the fails setting.
  services.setStatus(kDaemon, Status::notRegistered);
  services.setRegistration(kDaemon, Registration::fails);
  EXPECT_NE(services.daemonService(kDaemon)->registerService(), std::nullopt);
  EXPECT_EQ(services.daemonService(kDaemon)->status(), Status::notRegistered);

  // The count lives in the document, not in the instance, so `later` sees both calls.
  services.openSystemSettingsLoginItems();
  services.openSystemSettingsLoginItems();
  EXPECT_EQ(later.loginItemsOpened(), 2);
}

// With a bundle given, a service is notFound unless its launch definition file exists in the
// bundle, and registering such a service returns an error.
TEST(FileServiceManagerTest, ADefinitionMissingFromTheBundleIsNotFound) {
  testing::TempRoot root;
  const auto bundle = root.path() / "Applications/Zavel Family.app";
  testing::writeFile(bundle / "Contents/Library/LaunchDaemons" / kDaemon, "<plist/>");
  FileServiceManager services(root.paths(), bundle);
  EXPECT_EQ(services.daemonService(kDaemon)->status(), ServiceManager::Status::notRegistered);
  const auto agent = services.agentService(kAgent);
  EXPECT_EQ(agent->status(), ServiceManager::Status::notFound);
  EXPECT_NE(agent->registerService(), std::nullopt);
}

// A truncated document reads as no registrations, and a registration still succeeds, since the
// change starts from an empty document and writes it anew.
TEST(FileServiceManagerTest, ADamagedDocumentReadsAsNothingRegistered) {
  testing::TempRoot root;
  FileServiceManager services(root.paths(), {});
  testing::writeFile(services.stateFile(), "{\"services\": ");
  EXPECT_EQ(services.daemonService(kDaemon)->status(), ServiceManager::Status::notRegistered);
  EXPECT_EQ(services.daemonService(kDaemon)->registerService(), std::nullopt);
  EXPECT_EQ(services.daemonService(kDaemon)->status(), ServiceManager::Status::enabled);
}

// Records what a delegate is told, in order.
class Recorder final : public ExtensionManager::Delegate {
 public:
  // Defaults to replace; cases that test a declined replacement set it to cancel.
  ExtensionManager::ReplacementAction answer = ExtensionManager::ReplacementAction::replace;
  // Each callback appends one string, so the whole sequence of callbacks can be compared with a
  // single EXPECT_EQ.
  std::vector<std::string> heard;

  ExtensionManager::ReplacementAction actionForReplacingExtension(std::string_view existing,
                                                                  std::string_view next) override {
    heard.push_back("replace " + std::string(existing) + " with " + std::string(next) + "?");
    return answer;
  }
  void requestNeedsUserApproval() override { heard.push_back("needs approval"); }
  void requestDidFinish(ExtensionManager::Result result) override {
    heard.push_back(result == ExtensionManager::Result::completed ? "completed" : "after reboot");
  }
  void requestDidFail(std::string) override { heard.push_back("failed"); }
};

TEST(FileExtensionManagerTest, ActivationOutcomes) {
  using Activation = FileExtensionManager::Activation;
  using End = Activation::End;
  using Action = ExtensionManager::ReplacementAction;
  struct Case {
    const char* what;
    Activation activation;
    Action answer;
    std::vector<std::string> heard;
    std::optional<std::string> state;
  };
  // Each case gives the activation settings, the delegate's answer, the expected callbacks in
  // order and the state string recorded afterwards; std::nullopt means a failed activation records
  // no state.
  const Case cases[] = {
      {"completes", {}, Action::replace, {"completed"}, "activated"},
      {"completes after a restart",
       {.end = End::completedAfterReboot},
       Action::replace,
       {"after reboot"},
       "awaitingReboot"},
      {"fails", {.end = End::fails}, Action::replace, {"failed"}, std::nullopt},
      {"approval, then completes",
       {.needsApproval = true},
       Action::replace,
       {"needs approval", "completed"},
       "activated"},
      {"waits for the approval",
       {.needsApproval = true, .end = End::waitsForApproval},
       Action::replace,
       {"needs approval"},
       "awaitingApproval"},
      {"replaces the installed version",
       {.asksToReplace = true},
       Action::replace,
       {"replace 0 with 0.1.0?", "completed"},
       "activated"},
      {"a declined replacement fails",
       {.asksToReplace = true},
       Action::cancel,
       {"replace 0 with 0.1.0?", "failed"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh root and queue per case keeps the state and submission counts of earlier cases out
    // of later ones.
    testing::TempRoot root;
    Queue queue;
    FileExtensionManager extensions(root.paths(), queue.post());
    extensions.setActivation(kFilter, c.activation);
    auto delegate = std::make_shared<Recorder>();
    delegate->answer = c.answer;
    extensions.submitActivation(kFilter, delegate);
    // Nothing heard before draining shows the outcome is posted rather than told from inside
    // submitActivation.
    EXPECT_TRUE(delegate->heard.empty());
    queue.drain();
    EXPECT_EQ(delegate->heard, c.heard);
    EXPECT_EQ(extensions.state(kFilter), c.state);
    // Counted per submission whatever the outcome, including failures and declined replacements.
    EXPECT_EQ(extensions.submissions(kFilter), 1);
  }
}

// Two requests both wait for approval; the second delegate is released before approve, so only the
// first should hear the completion.
TEST(FileExtensionManagerTest, ApprovalFinishesTheWaitingRequest) {
  testing::TempRoot root;
  Queue queue;
  FileExtensionManager extensions(root.paths(), queue.post());
  extensions.setActivation(
      kFilter,
      {.needsApproval = true, .end = FileExtensionManager::Activation::End::waitsForApproval});
  auto waiting = std::make_shared<Recorder>();
  auto gone = std::make_shared<Recorder>();
  extensions.submitActivation(kFilter, waiting);
  extensions.submitActivation(kFilter, gone);
  queue.drain();
  gone.reset();  // told nothing once it has gone

  extensions.approve(kFilter);
  // approve posts the completion instead of telling the delegate directly, so nothing new is heard
  // until the next drain.
  EXPECT_EQ(waiting->heard, (std::vector<std::string>{"needs approval"}));
  queue.drain();
  EXPECT_EQ(waiting->heard, (std::vector<std::string>{"needs approval", "completed"}));
  // A new instance over the same root reads "activated", which shows the approval was written to
  // the document.
  EXPECT_EQ(FileExtensionManager(root.paths(), queue.post()).state(kFilter), "activated");
}

// Load, change and save, then check that both completions ran only on draining and that a second
// manager loads the saved configuration as its working copy.
TEST(FileFilterManagerTest, SavedConfigurationOutlivesTheManager) {
  testing::TempRoot root;
  Queue queue;
  std::vector<std::optional<std::string>> results;
  const auto record = [&](std::optional<std::string> error) { results.push_back(error); };
  const FilterProviderConfiguration provider{true, false, std::string(kFilter)};

  FileFilterManager filters(root.paths(), queue.post());
  filters.loadFromPreferences(record);
  filters.setProviderConfiguration(provider);
  filters.setLocalizedDescription("Zavel Family");
  filters.setEnabled(true);
  filters.saveToPreferences(record);
  // Neither completion has run yet, because both are only posted.
  EXPECT_TRUE(results.empty());
  queue.drain();
  EXPECT_EQ(results, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  const FileFilterManager::Configuration expected{provider, "Zavel Family", true};
  EXPECT_EQ(filters.saved(), expected);

  FileFilterManager later(root.paths(), queue.post());
  later.loadFromPreferences(record);
  queue.drain();
  EXPECT_EQ(later.current(), expected);
}

TEST(FileFilterManagerTest, FailedLoadsAndSavesChangeNothing) {
  testing::TempRoot root;
  Queue queue;
  std::optional<std::string> result;
  const auto record = [&](std::optional<std::string> error) { result = error; };
  FileFilterManager filters(root.paths(), queue.post());

  // A failing save reports the given error and writes nothing, so saved() stays absent.
  filters.setSaveFailure("disk full");
  filters.setEnabled(true);
  filters.saveToPreferences(record);
  queue.drain();
  EXPECT_EQ(result, "disk full");
  EXPECT_EQ(filters.saved(), std::nullopt);

  filters.setSaveFailure(std::nullopt);
  filters.saveToPreferences(record);
  queue.drain();
  EXPECT_EQ(result, std::nullopt);
  // The saved configuration has enabled true while the working copy was set to false; a failing
  // load must leave the working copy at false.
  filters.setLoadFailure("refused");
  filters.setEnabled(false);
  filters.loadFromPreferences(record);
  queue.drain();
  EXPECT_EQ(result, "refused");
  EXPECT_FALSE(filters.current().enabled);  // the working copy is not replaced

  filters.setLoadFailure(std::nullopt);
  // "enabled" holds the integer 1 rather than a boolean, and the load reports an error for it.
  testing::writeFile(filters.stateFile(), "{\"configuration\": {\"enabled\": 1}}");
  filters.loadFromPreferences(record);
  queue.drain();
  EXPECT_TRUE(result.has_value());
}

}  // namespace
}  // namespace zavel::platform::sim
