#include "tools/devcloud/dev_cloud.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/encoding.hpp"
#include "common/policy.hpp"
#include "common/uuid_text.hpp"

namespace zavel::devcloud {

using json::Json;

namespace {

const char* const kReportStates[] = {"protected", "limitReached", "offline", "paused"};

// Reads one request body with the record helpers; a decode failure is the device's or the
// parent's mistake, answered 400.
template <typename Read>
auto checked(Read read) {
  try {
    return read();
  } catch (const json::DecodeError& error) {
    throw CloudError(400, error.what());
  }
}

bool isLowerHex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string newDeviceKey() {
  const auto bytes = secureRandomBytes(32);
  if (!bytes) throw CloudError(500, "no secure random bytes");
  return base64Encode(*bytes);
}

template <typename T>
void keepLast(std::vector<T>& items, std::size_t count) {
  if (items.size() > count) items.erase(items.begin(), items.end() - static_cast<long>(count));
}

Json optionalNumber(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

DevCloud::DevCloud(const platform::Clock& clock, std::string publicOrigin,
                   std::optional<std::filesystem::path> stateFile)
    : clock_(clock), publicOrigin_(std::move(publicOrigin)), stateFile_(std::move(stateFile)) {
  if (stateFile_ && std::filesystem::exists(*stateFile_)) load();
}

double DevCloud::nowMs() const { return clock_.now().epochMilliseconds(); }

// ---- enrollment calls ----

Json DevCloud::beginEnrollment(const Json& data) {
  Enrollment enrollment;
  enrollment.device = checked([&] {
    const Json& o = json::object(data, "data");
    Json device = Json::object();
    for (const char* key : {"platform", "hostname", "osVersion", "appVersion"}) {
      device[key] = json::requiredString(o, key);
    }
    const Json& capabilities = json::asArray(json::required(o, "capabilities"), "capabilities");
    for (const Json& capability : capabilities) json::asString(capability, "capabilities");
    device["capabilities"] = capabilities;
    json::requiredBool(o, "recoverableClaim");
    enrollment.claimSecretHash = json::requiredString(o, "claimSecretHash");
    return device;
  });
  if (enrollment.claimSecretHash.size() != 64 || !isLowerHex(enrollment.claimSecretHash)) {
    throw CloudError(400, "claimSecretHash is not 64 lower-case hex digits");
  }
  std::lock_guard lock(mutex_);
  enrollment.enrollmentId = newUUIDText();
  enrollment.createdAt = nowMs();
  enrollment.expiresAt = enrollment.createdAt + kEnrollmentLifetimeMs;
  const Json result = {{"enrollmentId", enrollment.enrollmentId},
                       {"expiresAt", enrollment.expiresAt},
                       {"link", publicOrigin_ + "/admin?enrollment=" + enrollment.enrollmentId}};
  enrollments_[enrollment.enrollmentId] = std::move(enrollment);
  saveLocked();
  return result;
}

Json DevCloud::claimEnrollment(const Json& data) {
  const auto [enrollmentId, claimSecret] = checked([&] {
    const Json& o = json::object(data, "data");
    return std::pair(json::requiredString(o, "enrollmentId"), json::requiredString(o, "claimSecret"));
  });
  std::lock_guard lock(mutex_);
  auto found = enrollments_.find(enrollmentId);
  if (found == enrollments_.end()) throw CloudError(404, "unknown enrollment");
  const Enrollment& enrollment = found->second;
  if (!sameSecret(sha256Hex("zavel:devkey:" + claimSecret), enrollment.claimSecretHash)) {
    throw CloudError(403, "wrong claim secret");
  }
  if (!enrollment.deviceId) {
    return Json{{"state", nowMs() >= enrollment.expiresAt ? "expired" : "pending"}};
  }
  // The claim stays readable (recoverable) until the device is removed, so a device that
  // lost the answer can ask again.
  const Device& device = devices_.at(*enrollment.deviceId);
  if (device.removed) return Json{{"state", "removed"}};
  return Json{{"state", "claimed"},
              {"deviceId", device.deviceId},
              {"deviceKey", device.deviceKey},
              {"childName", device.childName}};
}

// ---- device calls ----

DevCloud::Device& DevCloud::authenticatedLocked(const DeviceCredentials& credentials) {
  if (!credentials.deviceId || !credentials.deviceKey) {
    throw CloudError(401, "device headers missing");
  }
  auto found = devices_.find(*credentials.deviceId);
  if (found == devices_.end() || found->second.removed ||
      !sameSecret(*credentials.deviceKey, found->second.deviceKey)) {
    throw CloudError(410, "unknown device");
  }
  found->second.lastSeen = nowMs();
  return found->second;
}

Json DevCloud::devicePolicy(const DeviceCredentials& credentials, const Json& body) {
  std::lock_guard lock(mutex_);
  const Device& device = authenticatedLocked(credentials);
  checked([&] { return json::object(body, "body"); });
  return Json{{"policy", device.policy}, {"serverTime", nowMs()}};
}

Json DevCloud::deviceBypass(const DeviceCredentials& credentials, const Json& body) {
  std::lock_guard lock(mutex_);
  Device& device = authenticatedLocked(credentials);
  Json event = checked([&] {
    const Json& o = json::object(body, "body");
    return Json{{"eventId", json::requiredString(o, "eventId")},
                {"reason", json::requiredString(o, "reason")},
                {"observedAt", json::requiredDouble(o, "observedAt")}};
  });
  // A delivery repeated after a lost answer is the same event.
  const bool known = std::any_of(device.events.begin(), device.events.end(), [&](const Json& e) {
    return e["eventId"] == event["eventId"];
  });
  if (!known) {
    event["receivedAt"] = nowMs();
    device.events.push_back(std::move(event));
    keepLast(device.events, kEventsKept);
  }
  saveLocked();
  return Json{{"ok", true}};
}

Json DevCloud::deviceStatus(const DeviceCredentials& credentials, const Json& body) {
  std::lock_guard lock(mutex_);
  Device& device = authenticatedLocked(credentials);
  Json report = checked([&] {
    const Json& o = json::object(body, "body");
    const Json& applyError = json::required(o, "applyError");
    if (!applyError.is_null()) json::asString(applyError, "applyError");
    const std::string state = json::requiredString(o, "state");
    if (std::find(std::begin(kReportStates), std::end(kReportStates), state) ==
        std::end(kReportStates)) {
      throw json::DecodeError("unknown state \"" + state + "\"");
    }
    const Json& capabilities = json::asArray(json::required(o, "capabilities"), "capabilities");
    for (const Json& capability : capabilities) json::asString(capability, "capabilities");
    return Json{{"appliedPolicyVersion", json::requiredInt64(o, "appliedPolicyVersion")},
                {"applyError", applyError},
                {"state", state},
                {"usedMinutesToday", json::requiredInt64(o, "usedMinutesToday")},
                {"capabilities", capabilities}};
  });
  report["receivedAt"] = nowMs();
  device.reports.push_back(std::move(report));
  keepLast(device.reports, kReportsKept);
  saveLocked();
  return Json{{"ok", true}};
}

Json DevCloud::deviceTimeRequest(const DeviceCredentials& credentials, const Json& body) {
  std::lock_guard lock(mutex_);
  Device& device = authenticatedLocked(credentials);
  TimeRequest request = checked([&] {
    const Json& o = json::object(body, "body");
    TimeRequest r;
    r.minutes = json::requiredInt64(o, "minutes");
    r.timeZone = json::requiredString(o, "timeZone");
    return r;
  });
  if (request.minutes <= 0 || request.minutes > 24 * 60) throw CloudError(400, "minutes out of range");
  request.requestId = newUUIDText();
  request.deviceId = device.deviceId;
  request.requestedAt = nowMs();
  timeRequests_.push_back(request);
  saveLocked();
  return Json{{"ok", true}, {"requestId", request.requestId}};
}

// ---- the parent's side ----

DevCloud::Device& DevCloud::deviceLocked(const std::string& deviceId) {
  auto found = devices_.find(deviceId);
  if (found == devices_.end()) throw CloudError(404, "unknown device");
  return found->second;
}

Json DevCloud::claim(const std::string& enrollmentId, const std::string& childName) {
  if (childName.empty() || childName.size() > 200) throw CloudError(400, "child name required");
  std::lock_guard lock(mutex_);
  auto found = enrollments_.find(enrollmentId);
  if (found == enrollments_.end()) throw CloudError(404, "unknown enrollment");
  Enrollment& enrollment = found->second;
  if (enrollment.deviceId) throw CloudError(409, "enrollment already claimed");
  if (nowMs() >= enrollment.expiresAt) throw CloudError(409, "enrollment expired");
  Device device;
  device.deviceId = newUUIDText();
  device.deviceKey = newDeviceKey();
  device.childName = childName;
  device.enrollmentId = enrollmentId;
  device.info = enrollment.device;
  device.claimedAt = nowMs();
  device.policy = Json{{"version", 1}, {"schedules", Json::array()}, {"paused", false},
                       {"grants", Json::array()}};
  enrollment.deviceId = device.deviceId;
  const std::string deviceId = device.deviceId;
  devices_[deviceId] = std::move(device);
  saveLocked();
  return deviceJsonLocked(devices_.at(deviceId));
}

void DevCloud::replacePolicyLocked(Device& device, const Json& policy) {
  Policy decoded = checked([&] { return policyFromJson(policy); });
  decoded.version = json::asInt64(device.policy["version"], "version") + 1;
  device.policy = toJson(decoded);
}

Json DevCloud::setPolicy(const std::string& deviceId, const Json& policy) {
  std::lock_guard lock(mutex_);
  Device& device = deviceLocked(deviceId);
  // Fields the parent may leave out of a quick edit.
  Json complete = policy;
  if (complete.is_object()) {
    if (!complete.contains("version")) complete["version"] = 0;
    if (!complete.contains("schedules")) complete["schedules"] = Json::array();
    if (!complete.contains("paused")) complete["paused"] = false;
    if (!complete.contains("grants")) complete["grants"] = Json::array();
  }
  replacePolicyLocked(device, complete);
  saveLocked();
  return device.policy;
}

Json DevCloud::grantLocked(Device& device, std::int64_t minutes) {
  if (minutes <= 0 || minutes > 24 * 60) throw CloudError(400, "minutes out of range");
  Json policy = device.policy;
  const double now = nowMs();
  // Grants long past only clutter the document.
  Json grants = Json::array();
  for (const Json& g : policy["grants"]) {
    if (g.value("expiresAt", 0.0) > now - 24 * 3600 * 1000.0) grants.push_back(g);
  }
  grants.push_back(Json{{"id", newUUIDText()},
                        {"minutes", minutes},
                        {"expiresAt", now + static_cast<double>(minutes) * 60'000}});
  policy["grants"] = std::move(grants);
  replacePolicyLocked(device, policy);
  return device.policy;
}

Json DevCloud::grant(const std::string& deviceId, std::int64_t minutes) {
  std::lock_guard lock(mutex_);
  Json policy = grantLocked(deviceLocked(deviceId), minutes);
  saveLocked();
  return policy;
}

void DevCloud::remove(const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  deviceLocked(deviceId).removed = true;
  saveLocked();
}

Json DevCloud::answerTimeRequest(const std::string& requestId, bool approve,
                                 std::optional<std::int64_t> minutes) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(timeRequests_.begin(), timeRequests_.end(),
                            [&](const TimeRequest& r) { return r.requestId == requestId; });
  if (found == timeRequests_.end()) throw CloudError(404, "unknown time request");
  if (found->state != "pending") throw CloudError(409, "time request already answered");
  if (approve) grantLocked(deviceLocked(found->deviceId), minutes.value_or(found->minutes));
  found->state = approve ? "approved" : "denied";
  found->answeredAt = nowMs();
  saveLocked();
  return timeRequestJsonLocked(*found);
}

// ---- views ----

Json DevCloud::enrollmentJsonLocked(const Enrollment& e) const {
  Json o = e.device;
  o["enrollmentId"] = e.enrollmentId;
  o["createdAt"] = e.createdAt;
  o["expiresAt"] = e.expiresAt;
  o["expired"] = nowMs() >= e.expiresAt;
  o["link"] = publicOrigin_ + "/admin?enrollment=" + e.enrollmentId;
  o["deviceId"] = e.deviceId ? Json(*e.deviceId) : Json(nullptr);
  return o;
}

Json DevCloud::deviceJsonLocked(const Device& d) const {
  Json o = d.info;
  o["deviceId"] = d.deviceId;
  o["childName"] = d.childName;
  o["enrollmentId"] = d.enrollmentId;
  o["claimedAt"] = d.claimedAt;
  o["removed"] = d.removed;
  o["lastSeen"] = optionalNumber(d.lastSeen);
  o["policy"] = d.policy;
  o["lastStatus"] = d.reports.empty() ? Json(nullptr) : d.reports.back();
  o["events"] = d.events;
  o["reports"] = d.reports;
  return o;
}

Json DevCloud::timeRequestJsonLocked(const TimeRequest& r) const {
  auto device = devices_.find(r.deviceId);
  return Json{{"requestId", r.requestId},
              {"deviceId", r.deviceId},
              {"childName", device == devices_.end() ? "" : device->second.childName},
              {"minutes", r.minutes},
              {"timeZone", r.timeZone},
              {"requestedAt", r.requestedAt},
              {"state", r.state},
              {"answeredAt", optionalNumber(r.answeredAt)}};
}

Json DevCloud::state() const {
  std::lock_guard lock(mutex_);
  Json enrollments = Json::array();
  for (const auto& [id, e] : enrollments_) enrollments.push_back(enrollmentJsonLocked(e));
  Json devices = Json::array();
  for (const auto& [id, d] : devices_) devices.push_back(deviceJsonLocked(d));
  Json requests = Json::array();
  for (const TimeRequest& r : timeRequests_) requests.push_back(timeRequestJsonLocked(r));
  return Json{{"serverTime", nowMs()},
              {"enrollments", std::move(enrollments)},
              {"devices", std::move(devices)},
              {"timeRequests", std::move(requests)}};
}

Json DevCloud::pendingEnrollments() const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto& [id, e] : enrollments_) {
    if (!e.deviceId && nowMs() < e.expiresAt) list.push_back(enrollmentJsonLocked(e));
  }
  return list;
}

Json DevCloud::events() const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto& [id, d] : devices_) {
    for (Json e : d.events) {
      e["deviceId"] = d.deviceId;
      e["childName"] = d.childName;
      list.push_back(std::move(e));
    }
  }
  return list;
}

Json DevCloud::reports() const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto& [id, d] : devices_) {
    for (Json r : d.reports) {
      r["deviceId"] = d.deviceId;
      r["childName"] = d.childName;
      list.push_back(std::move(r));
    }
  }
  return list;
}

Json DevCloud::timeRequests() const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const TimeRequest& r : timeRequests_) list.push_back(timeRequestJsonLocked(r));
  return list;
}

// ---- the state file ----

void DevCloud::saveLocked() const {
  if (!stateFile_) return;
  Json enrollments = Json::array();
  for (const auto& [id, e] : enrollments_) {
    enrollments.push_back(Json{{"enrollmentId", e.enrollmentId},
                               {"claimSecretHash", e.claimSecretHash},
                               {"device", e.device},
                               {"createdAt", e.createdAt},
                               {"expiresAt", e.expiresAt},
                               {"deviceId", e.deviceId ? Json(*e.deviceId) : Json(nullptr)}});
  }
  Json devices = Json::array();
  for (const auto& [id, d] : devices_) {
    devices.push_back(Json{{"deviceId", d.deviceId},
                           {"deviceKey", d.deviceKey},
                           {"childName", d.childName},
                           {"enrollmentId", d.enrollmentId},
                           {"info", d.info},
                           {"policy", d.policy},
                           {"claimedAt", d.claimedAt},
                           {"removed", d.removed},
                           {"lastSeen", optionalNumber(d.lastSeen)},
                           {"events", d.events},
                           {"reports", d.reports}});
  }
  Json requests = Json::array();
  for (const TimeRequest& r : timeRequests_) {
    requests.push_back(Json{{"requestId", r.requestId},
                            {"deviceId", r.deviceId},
                            {"minutes", r.minutes},
                            {"timeZone", r.timeZone},
                            {"requestedAt", r.requestedAt},
                            {"state", r.state},
                            {"answeredAt", optionalNumber(r.answeredAt)}});
  }
  const Json document = {
      {"enrollments", enrollments}, {"devices", devices}, {"timeRequests", requests}};
  const std::filesystem::path temporary = stateFile_->string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << document.dump(1) << '\n';
    if (!out.flush()) throw CloudError(500, "could not write the state file");
  }
  std::filesystem::rename(temporary, *stateFile_);
}

void DevCloud::load() {
  std::ifstream in(*stateFile_);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) throw std::runtime_error("cannot read " + stateFile_->string());
  const Json document = json::parse(text.str());
  const auto optionalDouble = [](const Json& o, const char* key) -> std::optional<double> {
    const Json* value = json::optional(o, key);
    if (!value || value->is_null()) return std::nullopt;
    return json::asDouble(*value, key);
  };
  for (const Json& o : json::asArray(json::required(document, "enrollments"), "enrollments")) {
    Enrollment e;
    e.enrollmentId = json::requiredString(o, "enrollmentId");
    e.claimSecretHash = json::requiredString(o, "claimSecretHash");
    e.device = json::object(json::required(o, "device"), "device");
    e.createdAt = json::requiredDouble(o, "createdAt");
    e.expiresAt = json::requiredDouble(o, "expiresAt");
    if (const Json* id = json::optional(o, "deviceId"); id && !id->is_null()) {
      e.deviceId = json::asString(*id, "deviceId");
    }
    enrollments_[e.enrollmentId] = std::move(e);
  }
  for (const Json& o : json::asArray(json::required(document, "devices"), "devices")) {
    Device d;
    d.deviceId = json::requiredString(o, "deviceId");
    d.deviceKey = json::requiredString(o, "deviceKey");
    d.childName = json::requiredString(o, "childName");
    d.enrollmentId = json::requiredString(o, "enrollmentId");
    d.info = json::object(json::required(o, "info"), "info");
    d.policy = toJson(policyFromJson(json::required(o, "policy")));
    d.claimedAt = json::requiredDouble(o, "claimedAt");
    d.removed = json::requiredBool(o, "removed");
    d.lastSeen = optionalDouble(o, "lastSeen");
    for (const Json& e : json::asArray(json::required(o, "events"), "events")) d.events.push_back(e);
    for (const Json& r : json::asArray(json::required(o, "reports"), "reports")) d.reports.push_back(r);
    devices_[d.deviceId] = std::move(d);
  }
  for (const Json& o : json::asArray(json::required(document, "timeRequests"), "timeRequests")) {
    TimeRequest r;
    r.requestId = json::requiredString(o, "requestId");
    r.deviceId = json::requiredString(o, "deviceId");
    r.minutes = json::requiredInt64(o, "minutes");
    r.timeZone = json::requiredString(o, "timeZone");
    r.requestedAt = json::requiredDouble(o, "requestedAt");
    r.state = json::requiredString(o, "state");
    r.answeredAt = optionalDouble(o, "answeredAt");
    timeRequests_.push_back(std::move(r));
  }
}

}  // namespace zavel::devcloud
