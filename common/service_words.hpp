#pragma once
// The system's exact words: the request actions clients send, the reasons of bypass events
// the daemon reports to the cloud, and the error texts it puts in the status. Clients,
// the cloud and the app's string tables match these texts exactly, so code names them
// through the constants here and a misspelling does not compile.

#include <string_view>

namespace zavel {

// The actions the daemon recognises, by sender. Matched against untrusted request text,
// so they stay texts.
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

// Why a bypass or tamper event was recorded.
enum class BypassReason {
  serviceInterrupted,  // the daemon restarted without a reboot
  appInterrupted,
  startupDisabled,
  quitAttempt,
  vpnDetected,
  torDetected,
  dnsChanged,
  filterDisabled,
};

// What the daemon reports in DesktopStatus.error: failures, and the one confirmation
// requestSent.
enum class StatusError {
  differentUser,
  enrollmentFailed,
  enrollmentExpired,
  requestSent,
  requestFailed,
  startupUnavailable,
  dnsUnavailable,
  storageUnavailable,
  filterUnavailable,
  syncUnavailable,
  removalFailed,
};

constexpr std::string_view text(BypassReason reason) {
  switch (reason) {
    case BypassReason::serviceInterrupted: return "serviceInterrupted";
    case BypassReason::appInterrupted: return "appInterrupted";
    case BypassReason::startupDisabled: return "startupDisabled";
    case BypassReason::quitAttempt: return "quitAttempt";
    case BypassReason::vpnDetected: return "vpnDetected";
    case BypassReason::torDetected: return "torDetected";
    case BypassReason::dnsChanged: return "dnsChanged";
    case BypassReason::filterDisabled: return "filterDisabled";
  }
  return {};
}

constexpr std::string_view text(StatusError error) {
  switch (error) {
    case StatusError::differentUser: return "differentUser";
    case StatusError::enrollmentFailed: return "enrollmentFailed";
    case StatusError::enrollmentExpired: return "enrollmentExpired";
    case StatusError::requestSent: return "requestSent";
    case StatusError::requestFailed: return "requestFailed";
    case StatusError::startupUnavailable: return "startupUnavailable";
    case StatusError::dnsUnavailable: return "dnsUnavailable";
    case StatusError::storageUnavailable: return "storageUnavailable";
    case StatusError::filterUnavailable: return "filterUnavailable";
    case StatusError::syncUnavailable: return "syncUnavailable";
    case StatusError::removalFailed: return "removalFailed";
  }
  return {};
}

}  // namespace zavel
