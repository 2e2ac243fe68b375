#pragma once
// The request envelope the app and the agent send to the daemon's service.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_fields.hpp"

namespace zavel {

// The actions the daemon recognises, by sender.
namespace ServiceAction {
inline constexpr std::string_view kStatus = "status";                  // app
inline constexpr std::string_view kAppStarted = "appStarted";          // app
inline constexpr std::string_view kBegin = "begin";                    // app
inline constexpr std::string_view kTimeRequest = "timeRequest";        // app
inline constexpr std::string_view kQuitAttempt = "quitAttempt";        // app
inline constexpr std::string_view kAgentStarted = "agentStarted";      // agent
inline constexpr std::string_view kAgentActive = "agentActive";        // agent
inline constexpr std::string_view kAgentIdle = "agentIdle";            // agent
inline constexpr std::string_view kAppInterrupted = "appInterrupted";  // agent
}  // namespace ServiceAction

struct ServiceRequest {
  // The largest request blob the daemon reads. A longer one is answered empty, unread.
  static constexpr std::size_t kMaxBytes = 1024;

  std::string action;

  friend bool operator==(const ServiceRequest&, const ServiceRequest&) = default;
};

json::Json toJson(const ServiceRequest& request);
// Throws json::DecodeError.
ServiceRequest serviceRequestFromJson(const json::Json& value);

std::string encode(const ServiceRequest& request);
// Reads a request blob as the daemon's endpoint does: absent when it is longer than
// kMaxBytes or is not a request document. Never throws.
std::optional<ServiceRequest> decodeServiceRequest(std::string_view blob);

}  // namespace zavel
