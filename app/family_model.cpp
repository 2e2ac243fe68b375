#include "app/family_model.hpp"

#include <QPointer>
#include <QTimer>
#include <chrono>
#include <string_view>
#include <utility>

#include "app/allowance_alerts.hpp"
#include "app/localized_strings.hpp"
#include "common/family_ids.hpp"
#include "common/service_words.hpp"
#include "installation/installation.hpp"

namespace zavel::app {

namespace {

using platform::ServiceManager;

// The registration files of the daemon and the agent, as the service manager names them:
// by file name, found where the platform looks inside the bundle.
std::string plistName(std::string_view launchDefinition) {
  return std::filesystem::path(launchDefinition).filename().string();
}
// The name the person sees for the filter in the system's settings.
constexpr std::string_view kFilterDescription = "Zavel Family";

// The sample policy preview mode shows: a 2-hour allowance, social media paused in the
// evening, and bedtime and study windows.
constexpr std::string_view kPreviewPolicy =
    R"({"version":4,"adultContentBlocked":true,"enforceDNS":true,"blockVPN":true,"blockDarkWeb":true,)"
    R"("socialMedia":{"mode":"scheduled","schedules":[{"id":"social-night","label":"Pausa das redes sociais","startMinute":1200,"endMinute":360,"days":[1,2,3,4,5,6,7],"enabled":true}]},)"
    R"("dailyLimitMinutes":120,"paused":false,"grants":[],"schedules":[)"
    R"({"id":"sleep","label":"Hora de dormir","startMinute":1260,"endMinute":420,"days":[1,2,3,4,5,6,7],"enabled":true},)"
    R"({"id":"study","label":"Hora de estudar","startMinute":840,"endMinute":900,"days":[2,3,4,5,6],"enabled":true}]})";

Date systemNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date::fromEpochSeconds(std::chrono::duration<double>(since).count());
}

}  // namespace

// Everything the model holds. Fields change only through the setters, which tell the views
// only about real changes: a poll that brings the same status re-renders nothing.
struct FamilyModel::State {
  class ExtensionDelegate;

  State(FamilyModel& model, Dependencies dependencies, bool isPreview)
      : self(model), deps(std::move(dependencies)), preview(isPreview) {}

  void setStatus(DesktopStatus value) {
    if (value == status) return;
    status = std::move(value);
    emit self.statusChanged();
  }
  void setWorking(bool value) {
    if (value == working) return;
    working = value;
    emit self.workingChanged();
  }
  void setServiceAvailable(bool value) {
    if (value == serviceAvailable) return;
    serviceAvailable = value;
    emit self.serviceAvailableChanged();
  }
  // Stores the text of `key`, not the key.
  void setSetupMessage(std::string_view key) {
    QString text = QString::fromStdString(localized(key));
    if (setupMessage == text) return;
    setupMessage = std::move(text);
    emit self.setupMessageChanged();
  }

  void polled(std::optional<DesktopStatus> reply) {
    polling = false;
    setServiceAvailable(reply.has_value());
    if (!reply) {
      // The old connection may be what failed; a failed poll keeps the status on screen.
      if (deps.connect) connection = deps.connect();
      return;
    }
    announced = true;
    setStatus(std::move(*reply));
    warn();
  }

  void performed(std::optional<DesktopStatus> reply) {
    setWorking(false);
    if (!reply) {
      setSetupMessage("error.serviceUnavailable");
      return;
    }
    setStatus(std::move(*reply));
    warn();
  }

  void warn() {
    const Date now = deps.now ? deps.now() : systemNow();
    if (auto alert = alerts.check(status, now)) {
      emit self.allowanceAlert(QString::fromStdString(alert->text));
    }
  }

  void enableFilter();

  FamilyModel& self;
  Dependencies deps;
  const bool preview;
  DesktopStatus status = emptyStatus();
  bool working = false;
  std::optional<QString> setupMessage;
  bool serviceAvailable = false;
  Exchange connection;
  bool polling = false;
  bool announced = false;
  std::shared_ptr<ExtensionDelegate> delegate;
  AllowanceAlerts alerts{Calendar::system()};
};

// The extension manager holds this weakly: once the model has gone it is told nothing.
class FamilyModel::State::ExtensionDelegate final : public platform::ExtensionManager::Delegate {
 public:
  explicit ExtensionDelegate(State& state) : state_(state) {}

  // Whatever version is installed, this app's own is the one the filter must run.
  platform::ExtensionManager::ReplacementAction actionForReplacingExtension(
      std::string_view, std::string_view) override {
    return platform::ExtensionManager::ReplacementAction::replace;
  }
  void requestNeedsUserApproval() override { state_.setSetupMessage("setup.filterApproval"); }
  void requestDidFinish(platform::ExtensionManager::Result result) override {
    if (result == platform::ExtensionManager::Result::willCompleteAfterReboot) {
      state_.setSetupMessage("setup.restart");
      return;
    }
    state_.enableFilter();
  }
  void requestDidFail(std::string) override { state_.setSetupMessage("setup.installFailed"); }

 private:
  State& state_;
};

void FamilyModel::State::enableFilter() {
  QPointer<FamilyModel> model(&self);
  deps.filters->loadFromPreferences([model](std::optional<std::string> error) {
    if (!model) return;
    State& state = *model->state_;
    if (error) {
      state.setSetupMessage("setup.installFailed");
      return;
    }
    platform::FilterManager& filters = *state.deps.filters;
    // A fresh provider configuration replaces whatever was saved before.
    filters.setProviderConfiguration(platform::FilterProviderConfiguration{
        .filterSockets = true,
        .filterPackets = false,
        .filterDataProviderBundleIdentifier = std::string(FamilyIDs::kFilter)});
    filters.setLocalizedDescription(std::string(kFilterDescription));
    filters.setEnabled(true);
    filters.saveToPreferences([model](std::optional<std::string> error) {
      if (!model) return;
      State& saved = *model->state_;
      if (error) {
        saved.setSetupMessage("setup.installFailed");
        return;
      }
      saved.setSetupMessage("setup.ready");
      model->refresh();
    });
  });
}

FamilyModel::FamilyModel(Dependencies dependencies, bool preview, QObject* parent)
    : QObject(parent), state_(std::make_unique<State>(*this, std::move(dependencies), preview)) {
  State& state = *state_;
  state.delegate = std::make_shared<State::ExtensionDelegate>(state);
  // Made in preview mode too, and never used there.
  if (state.deps.connect) state.connection = state.deps.connect();
  if (preview) {
    state.status = previewStatus(state.deps.now ? state.deps.now() : systemNow());
    state.serviceAvailable = true;
    return;
  }
  if (state.deps.poll) {
    auto* timer = new QTimer(this);
    timer->setInterval(kPollInterval);
    connect(timer, &QTimer::timeout, this, &FamilyModel::refresh);
    timer->start();
    refresh();
  }
}

FamilyModel::~FamilyModel() = default;

const DesktopStatus& FamilyModel::status() const { return state_->status; }
bool FamilyModel::working() const { return state_->working; }
QString FamilyModel::setupMessage() const { return state_->setupMessage.value_or(QString()); }
bool FamilyModel::hasSetupMessage() const { return state_->setupMessage.has_value(); }
bool FamilyModel::serviceAvailable() const { return state_->serviceAvailable; }
bool FamilyModel::preview() const { return state_->preview; }

void FamilyModel::refresh() {
  State& state = *state_;
  // Polls never overlap, and none goes out while a one-shot request is outstanding.
  if (state.preview || state.polling || state.working || !state.connection) return;
  state.polling = true;
  QPointer<FamilyModel> model(this);
  state.connection(
      std::string(state.announced ? ServiceAction::kStatus : ServiceAction::kAppStarted),
      [model](std::optional<DesktopStatus> reply) {
        if (model) model->state_->polled(std::move(reply));
      });
}

void FamilyModel::perform(const QString& action) {
  State& state = *state_;
  // One at a time: a second tap while one is outstanding is dropped.
  if (state.preview || state.working || !state.connection) return;
  state.setWorking(true);
  QPointer<FamilyModel> model(this);
  state.connection(action.toStdString(), [model](std::optional<DesktopStatus> reply) {
    if (model) model->state_->performed(std::move(reply));
  });
}

void FamilyModel::install() {
  State& state = *state_;
  if (state.preview) return;
  if (!Installation::isProtected(state.deps.bundle, state.deps.applicationsFolder)) {
    state.setSetupMessage("setup.moveToApplications");
    return;
  }
  if (!state.deps.services || !state.deps.extensions || !state.deps.filters) {
    state.setSetupMessage("setup.installFailed");
    return;
  }
  ServiceManager& services = *state.deps.services;
  const auto daemon = services.daemonService(plistName(Installation::kDaemonLaunchDefinition));
  const auto agent = services.agentService(plistName(Installation::kAgentLaunchDefinition));
  // Only a service never registered is registered; one waiting for approval, enabled or
  // missing from the bundle is left as it is.
  for (ServiceManager::Service* service : {daemon.get(), agent.get()}) {
    if (service->status() == ServiceManager::Status::notRegistered && service->registerService()) {
      state.setSetupMessage("setup.installFailed");
      return;
    }
  }
  if (daemon->status() == ServiceManager::Status::requiresApproval ||
      agent->status() == ServiceManager::Status::requiresApproval) {
    state.setSetupMessage("setup.backgroundApproval");
    services.openSystemSettingsLoginItems();
  }
  // The rest of the flow goes on in the delegate's callbacks.
  state.deps.extensions->submitActivation(FamilyIDs::kFilter, state.delegate);
}

DesktopStatus FamilyModel::previewStatus(Date now) {
  DesktopStatus status;
  status.paired = true;
  status.childName = "Zoz";
  status.decision = Decision(Decision::Reason::allowed);
  status.usedSeconds = 2220;
  status.lastSync = now;
  status.filterReady = true;
  status.dnsReady = true;
  try {
    status.policy = policyFromJson(json::parse(kPreviewPolicy));
  } catch (const json::DecodeError&) {
    // Shown without a policy rather than not at all.
  }
  return status;
}

DesktopStatus FamilyModel::emptyStatus() { return DesktopStatus{}; }

}  // namespace zavel::app
