/*
 * Decides whether a parent's policy is one the cloud will store, returning the first problem as a
 * message that begins with the field's path. policyProblem checks, in this order, the top-level
 * schedules, the socialMedia schedules when present, the daily limit, pausedUntil and then each
 * grant. schedulesProblem walks one list and prefixes each problem with its index, and
 * scheduleProblem checks a single schedule. Every check returns at once, so a policy with several
 * faults reports only the first in that order.
 */
#include "tools/devcloud/policy_check.hpp"

#include <cmath>
#include <set>
#include <vector>

namespace zavel::devcloud {

namespace {

std::optional<std::string> scheduleProblem(const Schedule& s) {
  if (s.id.empty()) return "id is empty";
  // Both bounds are inclusive: 0 and 1440 pass, and 1441 gives "startMinute 1441 is not within
  // 0...1440"; start and end are each checked alone.
  if (s.startMinute < 0 || s.startMinute > kMinutesPerDay) {
    return "startMinute " + std::to_string(s.startMinute) + " is not within 0...1440";
  }
  if (s.endMinute < 0 || s.endMinute > kMinutesPerDay) {
    return "endMinute " + std::to_string(s.endMinute) + " is not within 0...1440";
  }
  // The set finds repeats: days [1, 3, 1] fails on the third entry with "days: 1 is named twice",
  // and an empty list passes.
  std::set<std::int64_t> seen;
  for (const std::int64_t day : s.days) {
    if (day < 1 || day > 7)
      return "days: " + std::to_string(day) + " is not a day of the week (1-7)";
    if (!seen.insert(day).second) return "days: " + std::to_string(day) + " is named twice";
  }
  return std::nullopt;
}

// Ids must be unique within one list only, since each call starts its own set, so the same id may
// appear in schedules and in socialMedia.schedules.
std::optional<std::string> schedulesProblem(const std::vector<Schedule>& schedules,
                                            const std::string& where) {
  std::set<std::string> ids;
  for (std::size_t i = 0; i < schedules.size(); ++i) {
    const std::string at = where + "[" + std::to_string(i) + "]";
    // A schedule's own problem is reported before its id is compared with the earlier ones, giving
    // paths such as "schedules[2].days: 8 is not a day of the week (1-7)".
    if (auto problem = scheduleProblem(schedules[i])) return at + "." + *problem;
    if (!ids.insert(schedules[i].id).second)
      return at + ".id \"" + schedules[i].id + "\" is used twice";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> policyProblem(const Policy& p, double nowMs) {
  if (auto problem = schedulesProblem(p.schedules, "schedules")) return problem;
  if (p.socialMedia) {
    if (auto problem = schedulesProblem(p.socialMedia->schedules, "socialMedia.schedules")) {
      return problem;
    }
  }
  // A limit of 0 is accepted, unlike a grant's minutes, which must be at least 1.
  if (p.dailyLimitMinutes && (*p.dailyLimitMinutes < 0 || *p.dailyLimitMinutes > kMinutesPerDay)) {
    return "dailyLimitMinutes " + std::to_string(*p.dailyLimitMinutes) + " is not within 0...1440";
  }
  // Written as a negation so that NaN, which fails every comparison, is refused along with
  // infinities and negative times.
  if (p.pausedUntil && !(std::isfinite(*p.pausedUntil) && *p.pausedUntil >= 0)) {
    return "pausedUntil is not a time";
  }
  std::set<std::string> ids;
  for (std::size_t i = 0; i < p.grants.size(); ++i) {
    const Grant& g = p.grants[i];
    const std::string at = "grants[" + std::to_string(i) + "]";
    if (g.id.empty()) return at + ".id is empty";
    if (!ids.insert(g.id).second) return at + ".id \"" + g.id + "\" is used twice";
    if (g.minutes < 1 || g.minutes > kMinutesPerDay) {
      return at + ".minutes " + std::to_string(g.minutes) + " is not within 1...1440";
    }
    // A grant runs for its minutes from when it was made, which is not in the future.
    if (!std::isfinite(g.expiresAt) || g.expiresAt < 0 ||
        g.expiresAt > nowMs + static_cast<double>(g.minutes) * 60'000) {
      // With nowMs 1,000,000 and 30 minutes the limit is 1,000,000 + 1,800,000 = 2,800,000, so
      // 2,800,001 is refused, while an expiry already in the past passes.
      return at + ".expiresAt is later than its minutes from now";
    }
  }
  return std::nullopt;
}

}  // namespace zavel::devcloud
