/*
 * Turns the model's status into one flat QVariantMap of display values plus a separate countdown
 * string, and republishes each only when it differs from what was last emitted. The constructor
 * connects four model change signals and a timer to update. update reads status, clock and
 * calendar, fills the entries both screens share, then adds either dashboard or setup entries
 * depending on pairing, then the sync line. Each run also chooses the timer's period, so the timer
 * first starts from the constructor's own call to update.
 */
#include "app/home_presenter.hpp"

#include <QUrl>
#include <QVariantList>

#include "app/family_model.hpp"
#include "app/home_values.hpp"
#include "app/localized_strings.hpp"

namespace zavel::app {

namespace {

QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Localisation keys go through localized and are decoded as UTF-8; schedule labels and
// ICU-formatted times arrive already formatted and only go through qs.
QString phrase(std::string_view key) { return qs(localized(key)); }

// One map per schedule, in input order; scheduleRow has already formatted every field except the
// state, which is a key translated here.
QVariantList rows(const std::vector<Schedule>& schedules, Flavour flavour, Date now,
                  const Calendar& calendar) {
  QVariantList out;
  for (const Schedule& schedule : schedules) {
    const ScheduleRow row = scheduleRow(schedule, flavour, now, calendar);
    out.push_back(QVariantMap{{"symbol", qs(row.symbol)},
                              {"label", qs(row.label)},
                              {"window", qs(row.window)},
                              {"days", qs(row.days)},
                              {"state", phrase(row.stateKey)}});
  }
  return out;
}

QString errorText(const DesktopStatus& status) {
  // Without an error the entry is still set, to an empty string, so the map's key set does not
  // depend on whether an error exists.
  return status.error ? phrase("error." + *status.error) : QString();
}

void addDashboard(QVariantMap& view, const DesktopStatus& status, bool serviceAvailable,
                  bool working, bool preview, Date now, const Calendar& calendar) {
  view["date"] = qs(fullDate(now, calendar));
  view["hello"] = phrase("home.hello").arg(qs(status.childName));

  // The one key feeds the title ("reason." + key), the detail fallback ("detail." + key) and the
  // repair button, so these three always agree.
  const std::string_view key = decisionKey(status, serviceAvailable);
  const bool allowed = key == "allowed";
  view["heroAllowed"] = allowed;
  view["heroTitle"] = phrase("reason." + std::string(key));
  view["heroSymbol"] = allowed ? "checkmark.shield.fill" : "pause.circle.fill";
  view["heroLargeSymbol"] = allowed ? "sparkles" : "moon.stars.fill";
  const HeroDetail detail = heroDetail(status, key);
  view["heroDetail"] = detail.isLabel ? qs(detail.text) : phrase(detail.text);
  const auto until = decisionUntil(status);
  view["until"] = until ? qs(timeOfDay(*until, calendar)) : QString();
  view["showRepair"] = key == "protectionMissing";

  const auto card = timeCard(status);
  view["hasPolicy"] = card.has_value();
  // Without a policy the rest is skipped and the map holds none of the time, social or rule
  // entries; the view must check hasPolicy before reading them.
  if (!card) return;
  view["hasLimit"] = card->limit.has_value();
  if (card->limit) {
    view["remaining"] = qs(abbreviatedDuration(card->limit->remainingSeconds));
    view["limit"] =
        phrase("time.remaining")
            .arg(qs(abbreviatedDuration(static_cast<double>(card->limit->limitMinutes) * 60.0)));
    // progressTotal is at least 1 and progressValue is clamped into it, so this never divides by
    // zero and stays within 0-1: 1800 s used of a 60-minute limit gives 1800 / 3600 = 0.5.
    view["progress"] = card->limit->progressValue / card->limit->progressTotal;
  } else {
    view["used"] = phrase("time.used").arg(qs(abbreviatedDuration(card->usedSeconds)));
  }
  view["askEnabled"] = !working && !preview;

  const auto social = socialCard(status);
  view["hasSocial"] = social.has_value();
  if (social) {
    view["socialLine"] = phrase(social->lineKey);
    view["socialRows"] = rows(social->schedules, Flavour::social, now, calendar);
  }
  // status.policy is non-null here, because timeCard returns a card only when a policy exists and
  // the early return above handles the other case.
  const TodaysRules rules = todaysRules(status.policy->schedules, now, calendar);
  view["todayRows"] = rows(rules.today, Flavour::internet, now, calendar);
  view["otherRows"] = rows(rules.others, Flavour::internet, now, calendar);
}

void addSetup(QVariantMap& view, const DesktopStatus& status, bool serviceAvailable, bool working,
              Date now) {
  view["pairEnabled"] = pairEnabled(status, serviceAvailable, working);
  view["hasLink"] = status.enrollmentLink.has_value();
  if (status.enrollmentLink) {
    // The link travels in the image id; percent-encoded so '/' and '?' stay part of it.
    view["qrSource"] =
        "image://qr/" +
        QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(*status.enrollmentLink)));
  }
  // Recomputed at `now`, so an expired link is reported even between polls.
  const auto countdown = enrollmentCountdown(status, now);
  view["hasCountdown"] = countdown.has_value();
  view["expired"] = countdown && countdown->expired;
  view["newCodeEnabled"] = !working;
}

}  // namespace

HomePresenter::HomePresenter(FamilyModel& model, std::function<Date()> now, Calendar machine,
                             QObject* parent)
    : QObject(parent), model_(model), now_(std::move(now)), machine_(std::move(machine)) {
  for (const auto signal :
       {&FamilyModel::statusChanged, &FamilyModel::workingChanged,
        &FamilyModel::setupMessageChanged, &FamilyModel::serviceAvailableChanged}) {
    connect(&model_, signal, this, &HomePresenter::update);
  }
  connect(&tick_, &QTimer::timeout, this, &HomePresenter::update);
  // The first update fills view_ before anything reads it, and starts the timer.
  update();
}

QString HomePresenter::text(const QString& key) const { return phrase(key.toStdString()); }

void HomePresenter::install() { model_.install(); }
void HomePresenter::pair() { model_.perform("begin"); }
void HomePresenter::askForTime() { model_.perform("timeRequest"); }

void HomePresenter::update() {
  const DesktopStatus& status = model_.status();
  const Date now = now_();
  // The daemon's zone when Calendar knows it, otherwise the machine's.
  const Calendar zone = calendar(status, machine_);
  const bool available = model_.serviceAvailable();
  const bool working = model_.working();

  QVariantMap view;
  view["paired"] = status.paired;
  view["preview"] = model_.preview();
  view["navText"] = phrase(status.paired ? "nav.today" : "nav.connect");
  view["navSymbol"] = status.paired ? "sun.max.fill" : "link";
  view["setupMessage"] = model_.setupMessage();
  view["hasSetupMessage"] = model_.hasSetupMessage();
  view["error"] = errorText(status);
  if (status.paired) {
    addDashboard(view, status, available, working, model_.preview(), now, zone);
  } else {
    addSetup(view, status, available, working, now);
  }
  const SyncLine sync = syncLine(status, now);
  // With a known last sync the relative time follows the phrase after a space; without one only
  // the waiting phrase is shown.
  view["sync"] = sync.secondsAgo ? phrase(sync.key()) + " " + qs(relativeTime(*sync.secondsAgo))
                                 : phrase(sync.key());
  view["offline"] = sync.offline;

  const auto countdown = enrollmentCountdown(status, now);
  const QString countdownNow = countdown ? qs(countdownText(countdown->secondsLeft)) : QString();
  // One second while an unexpired countdown runs, otherwise the slower clock tick.
  const auto period = countdown && !countdown->expired ? kCountdownTick : kClockTick;
  // QTimer::start restarts the interval, so calling it on every status update would keep delaying
  // the next tick; it is called only when the timer is stopped or the period has to change.
  if (!tick_.isActive() || tick_.intervalAsDuration() != period) tick_.start(period);

  // The countdown lives outside the view map, so its change every second leaves the map equal and
  // emits no viewChanged.
  if (countdownNow != countdown_) {
    countdown_ = countdownNow;
    emit countdownChanged();
  }
  // The whole map is compared entry by entry; an unchanged poll leaves publications_ and the QML
  // bindings untouched.
  if (view != view_) {
    view_ = std::move(view);
    ++publications_;
    emit viewChanged();
  }
}

}  // namespace zavel::app
