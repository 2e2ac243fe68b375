// TEMPORARY: a minimal model so the window builds until the real one is merged. Remove.
#include <QDateTime>
#include <QTimer>

#include "app/family_model.hpp"
#include "app/localized_strings.hpp"

namespace zavel::app {

// All of the model's data behind the pointer; the callbacks below write fields directly and emit
// the matching signal themselves.
struct FamilyModel::State {
  Dependencies deps;
  DesktopStatus status = FamilyModel::emptyStatus();
  bool working = false;
  // Absent until a request fails; setupMessage() returns an empty QString meanwhile.
  std::optional<QString> message;
  bool available = false;
  bool preview = false;
  bool polling = false;
  bool announced = false;
  // Empty in preview and when deps.connect is unset, which makes refresh and perform return at
  // once.
  Exchange exchange;
  // Owned by State, so the timer dies with the model and can no longer call refresh.
  QTimer timer;
};

FamilyModel::FamilyModel(Dependencies dependencies, bool preview, QObject* parent)
    : QObject(parent), state_(std::make_unique<State>()) {
  state_->deps = std::move(dependencies);
  state_->preview = preview;
  // Preview returns before any connection or timer exists, leaving the sample status with the
  // service shown as available.
  if (preview) {
    state_->status = previewStatus(
        Date::fromEpochSeconds(static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0));
    state_->available = true;
    return;
  }
  if (state_->deps.connect) state_->exchange = state_->deps.connect();
  if (state_->deps.poll) {
    connect(&state_->timer, &QTimer::timeout, this, &FamilyModel::refresh);
    state_->timer.start(kPollInterval);
  }
  // The first poll goes out from here even when deps.poll is false; without an exchange it returns
  // at once.
  refresh();
}
FamilyModel::~FamilyModel() = default;
const DesktopStatus& FamilyModel::status() const { return state_->status; }
bool FamilyModel::working() const { return state_->working; }
QString FamilyModel::setupMessage() const { return state_->message.value_or(QString()); }
bool FamilyModel::hasSetupMessage() const { return state_->message.has_value(); }
bool FamilyModel::serviceAvailable() const { return state_->available; }
bool FamilyModel::preview() const { return state_->preview; }

void FamilyModel::refresh() {
  if (state_->preview || state_->polling || state_->working || !state_->exchange) return;
  state_->polling = true;
  // announced turns true on the first answered poll, so appStarted is sent until then and status
  // afterwards.
  state_->exchange(state_->announced ? "status" : "appStarted",
                   [this](std::optional<DesktopStatus> reply) {
                     state_->polling = false;
                     state_->available = reply.has_value();
                     emit serviceAvailableChanged();
                     if (reply) {
                       state_->status = *reply;
                       state_->announced = true;
                       emit statusChanged();
                     } else {
                       // A failed poll keeps the old status and swaps in a new exchange;
                       // deps.connect is set here, because the exchange is non-empty only if it
                       // was.
                       state_->exchange = state_->deps.connect();
                     }
                   });
}

void FamilyModel::perform(const QString& action) {
  if (state_->preview || state_->working || !state_->exchange) return;
  // Set before sending, so until the answer comes another perform or a refresh returns early.
  state_->working = true;
  emit workingChanged();
  state_->exchange(action.toStdString(), [this](std::optional<DesktopStatus> reply) {
    state_->working = false;
    emit workingChanged();
    if (reply) {
      state_->status = *reply;
      emit statusChanged();
    } else {
      // A failed request only shows the localized error text; the exchange is kept.
      state_->message = QString::fromStdString(localized("error.serviceUnavailable"));
      emit setupMessageChanged();
    }
  });
}

void FamilyModel::install() {}

DesktopStatus FamilyModel::previewStatus(Date now) {
  DesktopStatus s;
  s.paired = true;
  s.childName = "Zoz";
  s.decision = Decision(Decision::Reason::allowed);
  // 2220 s is 37 minutes, against the sample policy's dailyLimitMinutes of 120.
  s.usedSeconds = 2220;
  s.lastSync = now;
  s.filterReady = s.dnsReady = true;
  // A parse failure is not caught here.
  s.policy = policyFromJson(json::Json::parse(R"({"version":4,"adultContentBlocked":true,
   "enforceDNS":true,"blockVPN":true,"blockDarkWeb":true,"socialMedia":{"mode":"scheduled",
   "schedules":[{"id":"social-night","label":"Pausa das redes sociais","startMinute":1200,
   "endMinute":360,"days":[1,2,3,4,5,6,7],"enabled":true}]},"dailyLimitMinutes":120,
   "paused":false,"grants":[],"schedules":[{"id":"sleep","label":"Hora de dormir",
   "startMinute":1260,"endMinute":420,"days":[1,2,3,4,5,6,7],"enabled":true},{"id":"study",
   "label":"Hora de estudar","startMinute":840,"endMinute":900,"days":[2,3,4,5,6],
   "enabled":true}]})"));
  return s;
}

DesktopStatus FamilyModel::emptyStatus() { return DesktopStatus(); }

}  // namespace zavel::app
