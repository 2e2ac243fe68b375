/*
 * Converts DesktopStatus to and from JSON and wraps that in the reply-blob encode and decode.
 * Optional fields are written only when present. Decoding starts from a default status, requires
 * the fixed keys and skips unknown ones. encode builds the whole document first, then refuses it
 * if any float is not finite or if dumping throws. decodeDesktopStatus turns an empty blob and
 * every DecodeError into nullopt.
 */
#include "common/desktop_status.hpp"

#include <cmath>

namespace zavel {

namespace {

// Walks the whole tree. Floats are tested, arrays and objects are descended into (iterating an
// object yields its values), and integers, strings and booleans pass as they are.
bool allFinite(const json::Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const json::Json& item : value) {
      if (!allFinite(item)) return false;
    }
  }
  return true;
}

}  // namespace

json::Json toJson(const DesktopStatus& status) {
  json::Json o{{"paired", status.paired},
               {"childName", status.childName},
               {"decision", toJson(status.decision)},
               {"usedSeconds", status.usedSeconds},
               {"timeZone", status.timeZone},
               {"filterReady", status.filterReady},
               {"dnsReady", status.dnsReady}};
  if (status.policy) o["policy"] = toJson(*status.policy);
  // lastSync travels as the Date's secondsSinceReferenceDate number and is read back through
  // Date{...} below.
  if (status.lastSync) o["lastSync"] = status.lastSync->secondsSinceReferenceDate;
  json::putOptional(o, "error", status.error);
  json::putOptional(o, "enrollmentLink", status.enrollmentLink);
  json::putOptional(o, "enrollmentExpiresAt", status.enrollmentExpiresAt);
  return o;
}

DesktopStatus desktopStatusFromJson(const json::Json& value) {
  // Input that is not an object fails here, before any key is read, as the array case in the tests
  // shows.
  const json::Json& o = json::object(value, "status");
  DesktopStatus status;
  status.paired = json::requiredBool(o, "paired");
  status.childName = json::requiredString(o, "childName");
  if (const json::Json* policy = json::optional(o, "policy")) {
    // A present policy must decode completely. Its errors propagate, so a malformed policy fails
    // the whole status.
    status.policy = policyFromJson(*policy);
  }
  status.decision = decisionFromJson(json::required(o, "decision"));
  status.usedSeconds = json::requiredDouble(o, "usedSeconds");
  status.timeZone = json::requiredString(o, "timeZone");
  if (auto lastSync = json::optionalDouble(o, "lastSync")) status.lastSync = Date{*lastSync};
  status.error = json::optionalString(o, "error");
  status.enrollmentLink = json::optionalString(o, "enrollmentLink");
  status.enrollmentExpiresAt = json::optionalDouble(o, "enrollmentExpiresAt");
  status.filterReady = json::requiredBool(o, "filterReady");
  status.dnsReady = json::requiredBool(o, "dnsReady");
  return status;
}

std::optional<std::string> encode(const DesktopStatus& status) {
  try {
    const json::Json document = toJson(status);
    // The check runs on the finished document, so non-finite values nested anywhere are caught,
    // such as decision.until inside the decision object.
    if (!allFinite(document)) return std::nullopt;
    return document.dump();
  } catch (const json::Json::exception&) {
    return std::nullopt;  // text that is not UTF-8 has no JSON form either
  }
}

std::optional<DesktopStatus> decodeDesktopStatus(std::string_view blob) {
  // An empty blob returns nullopt without reaching the parser.
  if (blob.empty()) return std::nullopt;
  try {
    return desktopStatusFromJson(json::parse(blob));
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace zavel
