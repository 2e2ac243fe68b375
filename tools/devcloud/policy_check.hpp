#pragma once
// What the cloud accepts from a parent as a device's policy. The device tolerates any value
// the policy record can hold; the cloud refuses the ones no parent could mean, so that a
// slip in a form or a hand-written document never reaches a child's device.

#include <cstdint>
#include <optional>
#include <string>

#include "common/policy.hpp"

namespace zavel::devcloud {

// Limits that a day bounds: windows, allowances and grants are at most a day long.
inline constexpr std::int64_t kMinutesPerDay = 24 * 60;

// Absent for a sensible policy, otherwise why not, naming the field ("schedules[1].days: 8
// is not a day of the week"). `nowMs` bounds the grants: none may end later than its
// minutes from now.
std::optional<std::string> policyProblem(const Policy& policy, double nowMs);

}  // namespace zavel::devcloud
