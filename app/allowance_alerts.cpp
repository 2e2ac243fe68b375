/*
 * Finds the next moment the internet stops by gathering candidate offsets from now (the allowance
 * running out, each live grant's expiry and every whole minute in the horizon) and asking the
 * policy's decision engine about each in order, earliest first. The first candidate that blocks
 * becomes the Cut. AllowanceAlerts::check calls nextCut with a ten-minute horizon and picks the
 * threshold that the time left falls under. For each cut it remembers the smallest threshold
 * already said, so that each one is spoken once, and alertText turns the cut into the localized
 * sentence.
 */
#include "app/allowance_alerts.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/home_values.hpp"
#include "app/localized_strings.hpp"

namespace zavel::app {

namespace {

constexpr double kMinute = 60.0;
// Cuts further back than this are forgotten: their warnings can never be due again.
constexpr double kMemorySeconds = 2 * 86400.0;

// `pattern` with "%1" and "%2" replaced.
std::string fill(std::string pattern, const std::string& first, const std::string& second = {}) {
  for (const auto& [marker, value] : {std::pair{"%1", &first}, std::pair{"%2", &second}}) {
    // Searching resumes after the inserted text, so a value that holds a marker is not replaced
    // again; with the default empty second value, "%2" is removed.
    for (auto at = pattern.find(marker); at != std::string::npos;
         at = pattern.find(marker, at + value->size())) {
      pattern.replace(at, 2, *value);
    }
  }
  return pattern;
}

}  // namespace

std::optional<Cut> nextCut(const DesktopStatus& status, Date now, double horizonSeconds,
                           const Calendar& fallback) {
  if (!status.paired || !status.policy || status.decision.blocksInternet()) return std::nullopt;
  // An infinite horizon would make the minute loop below endless.
  if (!std::isfinite(horizonSeconds) || !std::isfinite(status.usedSeconds)) return std::nullopt;
  const Policy& policy = *status.policy;
  const Calendar zone = calendar(status, fallback);
  const Date today = zone.startOfDay(now);

  // Candidates as offsets from now, so that the allowance spent by a candidate is exact.
  std::vector<double> offsets;
  const auto consider = [&](double offset) {
    // Keeps only moments strictly after now and within the horizon, so an allowance already spent
    // (negative offset) is dropped.
    if (offset > 0 && offset <= horizonSeconds) offsets.push_back(offset);
  };
  std::optional<double> allowanceOffset;
  if (policy.dailyLimitMinutes) {
    // E.g. a 120-minute limit with 6600 s used gives 7200 − 6600 = 600 s from now.
    allowanceOffset = static_cast<double>(*policy.dailyLimitMinutes) * kMinute - status.usedSeconds;
    consider(*allowanceOffset);
  }
  std::optional<double> grantedUntil;  // ms since 1970
  for (const Grant& grant : policy.grants) {
    if (grant.expiresAt > now.epochMilliseconds()) {
      // Ends as the latest expiry still ahead; only that expiry can mark extraTimeEnds.
      grantedUntil = std::max(grantedUntil.value_or(grant.expiresAt), grant.expiresAt);
      consider(Date::fromEpochMilliseconds(grant.expiresAt).secondsSinceReferenceDate -
               now.secondsSinceReferenceDate);
    }
  }
  const double epoch = now.epochSeconds();
  // Seconds to the next whole minute; on a boundary this is 0, which consider rejects, so the
  // first minute tried is 60 s on.
  const double firstBoundary = std::ceil(epoch / kMinute) * kMinute - epoch;
  for (double offset = firstBoundary; offset <= horizonSeconds; offset += kMinute) {
    consider(offset);
  }
  // Duplicates, such as an allowance moment on a minute boundary, do no harm: the first one that
  // blocks returns.
  std::sort(offsets.begin(), offsets.end());

  for (const double offset : offsets) {
    const Date at = now.adding(offset);
    const Date day = zone.startOfDay(at);
    // The ledger starts again at local midnight.
    const double used = day == today ? status.usedSeconds + offset
                                     : at.secondsSinceReferenceDate - day.secondsSinceReferenceDate;
    const Decision decision = policy.decision(at, used, zone);
    if (!decision.blocksInternet()) continue;
    Cut cut{at, decision};
    cut.extraTimeEnds = grantedUntil && at == Date::fromEpochMilliseconds(*grantedUntil);
    // Exact double equality holds because the candidate is the very offset that was pushed for the
    // allowance.
    cut.allowanceRunsOut = !cut.extraTimeEnds && decision.reason == Decision::Reason::dailyLimit &&
                           allowanceOffset && offset == *allowanceOffset;
    return cut;
  }
  return std::nullopt;
}

std::optional<AllowanceAlerts::Alert> AllowanceAlerts::check(const DesktopStatus& status,
                                                             Date now) {
  std::erase_if(announced_, [&](const auto& entry) {
    return entry.first.second < now.secondsSinceReferenceDate - kMemorySeconds;
  });

  const auto cut = nextCut(status, now, kThresholdMinutes.front() * kMinute, fallback_);
  if (!cut) return std::nullopt;
  const double left = cut->at.secondsSinceReferenceDate - now.secondsSinceReferenceDate;
  int threshold = 0;
  // The list runs from largest to smallest, so the last match is the smallest covering threshold:
  // 180 s left matches 10 and 5 but not 1, giving 5.
  for (const int minutes : kThresholdMinutes) {
    if (left <= minutes * kMinute) threshold = minutes;
  }
  if (threshold == 0) return std::nullopt;

  // An allowance cut is keyed by its limit and local day, so idling that moves its moment keeps
  // the key, and a raised limit makes a new one.
  const Key key = cut->allowanceRunsOut
                      ? Key{static_cast<int>(*status.policy->dailyLimitMinutes),
                            calendar(status, fallback_).startOfDay(now).secondsSinceReferenceDate}
                      : Key{-1, cut->at.secondsSinceReferenceDate};
  const auto said = announced_.find(key);
  // Nothing new when this threshold or a smaller one was already said for this cut.
  if (said != announced_.end() && said->second <= threshold) return std::nullopt;
  announced_[key] = threshold;

  // Rounded up, with a floor of 1: 570 s gives 10, 50 s gives 1.
  const int minutesLeft = std::max(1, static_cast<int>(std::ceil(left / kMinute)));
  return Alert{threshold, minutesLeft, *cut, alertText(*cut, minutesLeft)};
}

std::string alertText(const Cut& cut, int minutesLeft) {
  const std::string minutes =
      minutesLeft == 1 ? localized("alert.minutes.one")
                       : fill(localized("alert.minutes.other"), std::to_string(minutesLeft));
  const Decision& decision = cut.decision;
  // A labelled window comes before the other cases; a window with no label or an empty one falls
  // through to the pause text.
  if (decision.reason == Decision::Reason::schedule && decision.label && !decision.label->empty()) {
    return fill(localized("alert.schedule"), minutes, *decision.label);
  }
  if (cut.extraTimeEnds) return fill(localized("alert.extraTime"), minutes);
  if (decision.reason == Decision::Reason::dailyLimit) {
    return fill(localized("alert.dailyLimit"), minutes);
  }
  return fill(localized("alert.pause"), minutes);
}

}  // namespace zavel::app
