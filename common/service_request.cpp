/*
 * Encodes and decodes the service request envelope. decodeServiceRequest turns an oversized or
 * undecodable blob into an empty optional instead of an exception.
 */
#include "common/service_request.hpp"

namespace zavel {

json::Json toJson(const ServiceRequest& request) { return json::Json{{"action", request.action}}; }

ServiceRequest serviceRequestFromJson(const json::Json& value) {
  const json::Json& o = json::object(value, "request");
  return ServiceRequest{json::requiredString(o, "action")};
}

std::string encode(const ServiceRequest& request) { return toJson(request).dump(); }

std::optional<ServiceRequest> decodeServiceRequest(std::string_view blob) {
  // Checked before parsing, so an oversized blob is never parsed; exactly kMaxBytes is still
  // accepted.
  if (blob.size() > ServiceRequest::kMaxBytes) return std::nullopt;
  try {
    return serviceRequestFromJson(json::parse(blob));
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace zavel
