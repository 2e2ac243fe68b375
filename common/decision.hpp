#pragma once
// The answer to "may the child use the internet now, and if not, why and until when".

#include <optional>
#include <string>
#include <string_view>

#include "common/json_fields.hpp"

namespace zavel {

struct Decision {
  enum class Reason { allowed, parentPause, schedule, dailyLimit, vpn, tor, protectionMissing };

  Reason reason = Reason::allowed;
  std::optional<std::string> label;
  std::optional<double> until;  // ms since 1970

  Decision() = default;
  explicit Decision(Reason r, std::optional<std::string> l = std::nullopt,
                    std::optional<double> u = std::nullopt)
      : reason(r), label(std::move(l)), until(u) {}

  bool blocksInternet() const { return reason != Reason::allowed; }
  // The state word reported to the cloud for this decision.
  std::string_view deviceState() const;

  friend bool operator==(const Decision&, const Decision&) = default;
};

std::string_view toString(Decision::Reason reason);
std::optional<Decision::Reason> reasonFromString(std::string_view text);

json::Json toJson(const Decision& decision);
Decision decisionFromJson(const json::Json& value);

}  // namespace zavel
