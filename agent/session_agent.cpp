#include "agent/session_agent.hpp"

#include <variant>

#include <asio/post.hpp>

#include "common/service_words.hpp"
#include "installation/installation.hpp"

namespace zavel::agent {

namespace {

// True only for a value that is a bool and true: a value of any other type does not count.
bool isTrue(const platform::SessionProbe::Dictionary& dictionary, std::string_view key) {
  const auto found = dictionary.find(key);
  if (found == dictionary.end()) return false;
  const bool* value = std::get_if<bool>(&found->second);
  return value != nullptr && *value;
}

}  // namespace

std::shared_ptr<SessionAgent> SessionAgent::create(asio::any_io_executor executor,
                                                   Dependencies dependencies) {
  return std::shared_ptr<SessionAgent>(
      new SessionAgent(std::move(executor), std::move(dependencies)));
}

SessionAgent::SessionAgent(asio::any_io_executor executor, Dependencies dependencies)
    : executor_(std::move(executor)), deps_(std::move(dependencies)), connection(deps_.connect()) {}

bool SessionAgent::screenInUse() const {
  using Probe = platform::SessionProbe;
  const auto dictionary = deps_.session.sessionDictionary();
  if (!dictionary || dictionary->empty()) return false;
  if (!isTrue(*dictionary, Probe::kOnConsoleKey)) return false;
  // A lock value that is not a bool counts as unlocked.
  if (isTrue(*dictionary, Probe::kScreenLockedKey)) return false;
  const auto displays = deps_.session.activeDisplays(kDisplayCapacity);
  if (!displays || displays->empty()) return false;
  for (const std::uint32_t display : *displays) {
    if (!deps_.session.displayIsAsleep(display)) return true;
  }
  return false;
}

void SessionAgent::tick() {
  // The request's time limit ends an outstanding pulse within 15 s.
  if (inFlight) return;
  inFlight = true;
  const std::string_view action = !announced      ? ServiceAction::kAgentStarted
                                  : screenInUse() ? ServiceAction::kAgentActive
                                                  : ServiceAction::kAgentIdle;
  std::weak_ptr<SessionAgent> weak = weak_from_this();
  connection->request(action, [weak, executor = executor_](std::optional<DesktopStatus> status) {
    asio::post(executor, [weak, status = std::move(status)] {
      if (auto agent = weak.lock()) agent->handleReply(status);
    });
  });
}

void SessionAgent::handleReply(const std::optional<DesktopStatus>& status) {
  inFlight = false;
  if (status) {
    announced = true;
  } else {
    // Releasing the old connection ends whatever it still had under way.
    connection = deps_.connect();
  }

  if (deps_.presence.runningInstances() > 0) {
    hasOpened = true;
    return;
  }
  // An app that ran before is reopened only on a device the daemon reports as paired; one
  // never seen is opened whatever the daemon says, also when it cannot be reached.
  const bool paired = status && status->paired;
  if (hasOpened && !paired) return;
  const double now = deps_.clock.uptime();
  if (!(now - lastOpen > kReopenSpacing)) return;
  if (hasOpened && paired) {
    connection->request(ServiceAction::kAppInterrupted, [](std::optional<DesktopStatus>) {});
  }
  lastOpen = now;
  openApp();
}

void SessionAgent::openApp() {
  std::filesystem::path bundle;
  try {
    bundle = Installation::bundleOfExecutable(deps_.executable);
  } catch (const std::exception&) {
    return;  // no path to start from: like a failed open, tried again after the spacing
  }
  deps_.launcher.open(bundle, [self = shared_from_this()](bool opened) {
    asio::post(self->executor_, [self, opened] {
      if (opened) self->hasOpened = true;
    });
  });
}

}  // namespace zavel::agent
