#pragma once
// The request envelope the app and the agent send to the daemon's service.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_fields.hpp"
#include "common/service_words.hpp"

namespace zavel {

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
