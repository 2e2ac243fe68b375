/*
 * Serves the device API and the parent's side of the local reference cloud from one in-memory
 * State, guarded by a single mutex. Request bodies are decoded first, and a decode error becomes a
 * 400 through checked(). Each change is then made inside commitLocked on a copy of the state,
 * which save writes to the state file before it replaces state_. Device calls identify the caller
 * with authenticatedLocked, and parent calls find a device with knownDevice. The views build JSON
 * for the admin interface and leave out the claim secret hashes and device keys, which only save
 * and load handle.
 */
#include "tools/devcloud/dev_cloud.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <set>

#include "common/encoding.hpp"
#include "common/policy.hpp"
#include "common/uuid_text.hpp"
#include "tools/devcloud/policy_check.hpp"
#include "tools/devcloud/state_file.hpp"

namespace zavel::devcloud {

using json::Json;

namespace {

// The only values readReport accepts for a report's "state". Any other value is a DecodeError,
// which means a 400 for a device request and a failed load for the state file.
const char* const kReportStates[] = {"protected", "limitReached", "offline", "paused"};

// Reads one request body with the record helpers; a decode failure is the device's or the
// parent's mistake, answered 400.
template <typename Read>
auto checked(Read read) {
  // Only json::DecodeError becomes a 400. A CloudError or any other exception from `read` passes
  // through unchanged.
  try {
    return read();
  } catch (const json::DecodeError& error) {
    throw CloudError(400, error.what());
  }
}

// An empty string passes, so callers check the length first; beginEnrollment requires exactly 64
// digits.
bool isLowerHex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. Only the length check can return
// early.
bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Throws a 500 when secure random bytes are unavailable, so claim fails and no device is created.
std::string newDeviceKey() {
  const auto bytes = secureRandomBytes(32);
  if (!bytes) throw CloudError(500, "no secure random bytes");
  return base64Encode(*bytes);
}

// Drops from the front, so the newest `count` items stay in order. For example, 1002 events with a
// count of 1000 lose the first two.
template <typename T>
void keepLast(std::vector<T>& items, std::size_t count) {
  if (items.size() > count) items.erase(items.begin(), items.end() - static_cast<long>(count));
}

// Absent becomes JSON null, so the key is always present in the output.
Json optionalNumber(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Reads a part of a document, prefixing a decode failure with where it happened.
template <typename Read>
auto within(const std::string& where, Read read) {
  // The prefixes nest from the outside in. A bad policy in the third device reads "devices[2]:
  // policy: <error>", and load then puts the file name in front.
  try {
    return read();
  } catch (const json::DecodeError& error) {
    throw json::DecodeError(where + ": " + error.what());
  }
}

// For example, item("events", 3) gives "events[3]".
std::string item(std::string_view array, std::size_t index) {
  return std::string(array) + "[" + std::to_string(index) + "]";
}

// Throws DecodeError if `array` is not an array or any element is not a string. Nothing is
// returned.
void requireStrings(const Json& array, std::string_view key) {
  for (const Json& value : json::asArray(array, key)) json::asString(value, key);
}

// A bypass event as a device reports it.
Json readEvent(const Json& value) {
  // Rebuilding the object keeps only these three fields, so any extra members the device sent are
  // dropped.
  const Json& o = json::object(value, "event");
  return Json{{"eventId", json::requiredString(o, "eventId")},
              {"reason", json::requiredString(o, "reason")},
              {"observedAt", json::requiredDouble(o, "observedAt")}};
}

// A status report as a device sends it.
Json readReport(const Json& value) {
  const Json& o = json::object(value, "report");
  // The key must be present, but null stands for no error. Any non-null value must be a string.
  const Json& applyError = json::required(o, "applyError");
  if (!applyError.is_null()) json::asString(applyError, "applyError");
  const std::string state = json::requiredString(o, "state");
  if (std::find(std::begin(kReportStates), std::end(kReportStates), state) ==
      std::end(kReportStates)) {
    throw json::DecodeError("unknown state \"" + state + "\"");
  }
  // Stored as sent once every element is confirmed to be a string.
  const Json& capabilities = json::required(o, "capabilities");
  requireStrings(capabilities, "capabilities");
  return Json{{"appliedPolicyVersion", json::requiredInt64(o, "appliedPolicyVersion")},
              {"applyError", applyError},
              {"state", state},
              {"usedMinutesToday", json::requiredInt64(o, "usedMinutesToday")},
              {"capabilities", capabilities}};
}

// What a device sent, with the time it arrived, as the state file keeps it.
template <typename Read>
Json readReceived(const Json& value, Read read) {
  // Reuses the device-side reader on a stored record, then requires the "receivedAt" member that
  // the cloud added when the record arrived.
  Json kept = read(value);
  kept["receivedAt"] = json::requiredDouble(value, "receivedAt");
  return kept;
}

// The device's next policy: `decoded` numbered one past `current`.
Json nextPolicy(const Json& current, Policy decoded) {
  // Any version the decoded policy carried is overwritten. For example, a current version of 4
  // makes the result 5.
  decoded.version = json::asInt64(current.at("version"), "version") + 1;
  return toJson(decoded);
}

}  // namespace

// With no file, or a path that does not yet exist, the cloud starts empty, and the first commit
// creates the file. load throws when an existing file is unreadable or invalid.
DevCloud::DevCloud(const platform::Clock& clock, std::string publicOrigin,
                   std::optional<std::filesystem::path> stateFile)
    : clock_(clock), publicOrigin_(std::move(publicOrigin)), stateFile_(std::move(stateFile)) {
  if (stateFile_ && std::filesystem::exists(*stateFile_)) state_ = load();
}

// Milliseconds since the epoch, as the clock reports them.
double DevCloud::nowMs() const { return clock_.now().epochMilliseconds(); }

// Every caller holds mutex_. The whole state is copied on each change, so no reference into state_
// survives a commit.
template <typename Change>
auto DevCloud::commitLocked(Change change) {
  State next = state_;
  auto result = change(next);
  save(next);
  state_ = std::move(next);
  return result;
}

// ---- enrollment calls ----

Json DevCloud::beginEnrollment(const Json& data) {
  // Everything is decoded and checked before the lock is taken. A malformed request therefore
  // never blocks other callers.
  Enrollment enrollment;
  enrollment.device = checked([&] {
    const Json& o = json::object(data, "data");
    Json device = Json::object();
    for (const char* key : {"platform", "hostname", "osVersion", "appVersion"}) {
      device[key] = json::requiredString(o, key);
    }
    const Json& capabilities = json::required(o, "capabilities");
    requireStrings(capabilities, "capabilities");
    device["capabilities"] = capabilities;
    // Must be present and boolean, but its value is not stored.
    json::requiredBool(o, "recoverableClaim");
    enrollment.claimSecretHash = json::requiredString(o, "claimSecretHash");
    return device;
  });
  // Must be exactly 64 characters from 0-9 and a-f. Upper-case hex is rejected here, not
  // normalized.
  if (enrollment.claimSecretHash.size() != 64 || !isLowerHex(enrollment.claimSecretHash)) {
    throw CloudError(400, "claimSecretHash is not 64 lower-case hex digits");
  }
  std::lock_guard lock(mutex_);
  enrollment.enrollmentId = newUUIDText();
  enrollment.createdAt = nowMs();
  enrollment.expiresAt = enrollment.createdAt + kEnrollmentLifetimeMs;
  // Built before the commit, but returned only if the commit succeeds. If the save fails, the
  // caller gets a 500 and the enrollment is not kept.
  const Json result = {{"enrollmentId", enrollment.enrollmentId},
                       {"expiresAt", enrollment.expiresAt},
                       {"link", publicOrigin_ + "/admin?enrollment=" + enrollment.enrollmentId}};
  commitLocked([&](State& next) {
    next.enrollments[enrollment.enrollmentId] = enrollment;
    return 0;
  });
  return result;
}

// The device's way to learn whether the parent has claimed its enrollment yet. It is answered only
// to a caller who knows the claim secret.
Json DevCloud::claimEnrollment(const Json& data) {
  const auto [enrollmentId, claimSecret] = checked([&] {
    const Json& o = json::object(data, "data");
    return std::pair(json::requiredString(o, "enrollmentId"),
                     json::requiredString(o, "claimSecret"));
  });
  std::lock_guard lock(mutex_);
  auto found = state_.enrollments.find(enrollmentId);
  if (found == state_.enrollments.end()) throw CloudError(404, "unknown enrollment");
  const Enrollment& enrollment = found->second;
  // The same prefix must be used on the device side, or no secret ever matches the stored hash.
  if (!sameSecret(sha256Hex("zavel:devkey:" + claimSecret), enrollment.claimSecretHash)) {
    throw CloudError(403, "wrong claim secret");
  }
  if (!enrollment.deviceId) {
    // Expiry is checked only while the enrollment is unclaimed. Once claimed, the key is returned
    // even after expiresAt.
    return Json{{"state", nowMs() >= enrollment.expiresAt ? "expired" : "pending"}};
  }
  // The claim stays readable (recoverable) until the device is removed, so a device that
  // lost the answer can ask again.
  const Device& device = state_.devices.at(*enrollment.deviceId);
  if (device.removed) return Json{{"state", "removed"}};
  return Json{{"state", "claimed"},
              {"deviceId", device.deviceId},
              {"deviceKey", device.deviceKey},
              {"childName", device.childName}};
}

// ---- device calls ----

const DevCloud::Device& DevCloud::authenticatedLocked(const State& state,
                                                      const DeviceCredentials& credentials) const {
  // 401 when either header is missing, even if the other is present.
  if (!credentials.deviceId || !credentials.deviceKey) {
    throw CloudError(401, "device headers missing");
  }
  auto found = state.devices.find(*credentials.deviceId);
  // A removed device and a wrong key both get 410, so the answer does not reveal which one failed.
  if (found == state.devices.end() || found->second.removed ||
      !sameSecret(*credentials.deviceKey, found->second.deviceKey)) {
    throw CloudError(410, "unknown device");
  }
  return found->second;
}

// The found device is discarded. The call only throws or returns.
void DevCloud::authenticate(const DeviceCredentials& credentials) const {
  std::lock_guard lock(mutex_);
  authenticatedLocked(state_, credentials);
}

Json DevCloud::devicePolicy(const DeviceCredentials& credentials, const Json& body) {
  std::lock_guard lock(mutex_);
  const Device& device = authenticatedLocked(state_, credentials);
  // The body must be a JSON object, but none of its contents are read.
  checked([&] { return json::object(body, "body"); });
  // Only remembered; the next saved change writes it.
  state_.devices.at(device.deviceId).lastSeen = nowMs();
  return Json{{"policy", device.policy}, {"serverTime", nowMs()}};
}

Json DevCloud::deviceBypass(const DeviceCredentials& credentials, const Json& body) {
  std::lock_guard lock(mutex_);
  const std::string deviceId = authenticatedLocked(state_, credentials).deviceId;
  Json event = checked([&] { return readEvent(body); });
  return commitLocked([&](State& next) {
    Device& device = next.devices.at(deviceId);
    device.lastSeen = nowMs();
    // A delivery repeated after a lost answer is the same event.
    const bool known = std::any_of(device.events.begin(), device.events.end(),
                                   [&](const Json& e) { return e["eventId"] == event["eventId"]; });
    if (!known) {
      // The arrival time is set only for a new event. A repeated delivery keeps the first
      // receivedAt.
      event["receivedAt"] = nowMs();
      device.events.push_back(std::move(event));
      keepLast(device.events, kEventsKept);
    }
    return Json{{"ok", true}};
  });
}

// Reports have no id and are never deduplicated, so each call appends one.
Json DevCloud::deviceStatus(const DeviceCredentials& credentials, const Json& body) {
  std::lock_guard lock(mutex_);
  const std::string deviceId = authenticatedLocked(state_, credentials).deviceId;
  Json report = checked([&] { return readReport(body); });
  // Stamped before the commit, so the stored receivedAt is when decoding finished.
  report["receivedAt"] = nowMs();
  return commitLocked([&](State& next) {
    Device& device = next.devices.at(deviceId);
    device.lastSeen = nowMs();
    device.reports.push_back(std::move(report));
    keepLast(device.reports, kReportsKept);
    return Json{{"ok", true}};
  });
}

Json DevCloud::deviceTimeRequest(const DeviceCredentials& credentials, const Json& body) {
  std::lock_guard lock(mutex_);
  const std::string deviceId = authenticatedLocked(state_, credentials).deviceId;
  TimeRequest request = checked([&] {
    const Json& o = json::object(body, "body");
    TimeRequest r;
    r.minutes = json::requiredInt64(o, "minutes");
    r.timeZone = json::requiredString(o, "timeZone");
    return r;
  });
  // Accepts 1 to kMinutesPerDay inclusive. Zero, negative and larger values are a 400, and nothing
  // is stored.
  if (request.minutes <= 0 || request.minutes > kMinutesPerDay) {
    throw CloudError(400, "minutes out of range");
  }
  request.requestId = newUUIDText();
  request.deviceId = deviceId;
  request.requestedAt = nowMs();
  return commitLocked([&](State& next) {
    next.devices.at(deviceId).lastSeen = nowMs();
    next.timeRequests.push_back(request);
    return Json{{"ok", true}, {"requestId", request.requestId}};
  });
}

// ---- the parent's side ----

namespace {

// Works on both a const and a mutable map and returns a reference of matching constness. A missing
// id is a 404.
template <typename Devices>
auto& knownDevice(Devices& devices, const std::string& deviceId) {
  auto found = devices.find(deviceId);
  if (found == devices.end()) throw CloudError(404, "unknown device");
  return found->second;
}

}  // namespace

Json DevCloud::claim(const std::string& enrollmentId, const std::string& childName) {
  // The size is counted in bytes of the encoded string, not in characters.
  if (childName.empty() || childName.size() > 200) throw CloudError(400, "child name required");
  std::lock_guard lock(mutex_);
  auto found = state_.enrollments.find(enrollmentId);
  // The checks run in order: 404 for an unknown enrollment, then 409 if it is already claimed,
  // then 409 if it has expired. An expired enrollment that was already claimed reports "already
  // claimed".
  if (found == state_.enrollments.end()) throw CloudError(404, "unknown enrollment");
  const Enrollment& enrollment = found->second;
  if (enrollment.deviceId) throw CloudError(409, "enrollment already claimed");
  if (nowMs() >= enrollment.expiresAt) throw CloudError(409, "enrollment expired");
  Device device;
  device.deviceId = newUUIDText();
  device.deviceKey = newDeviceKey();
  device.childName = childName;
  device.enrollmentId = enrollmentId;
  device.info = enrollment.device;
  device.claimedAt = nowMs();
  // Every new device starts at version 1 with no schedules, no grants and not paused. setPolicy
  // and grant then raise the version one at a time.
  device.policy = Json{
      {"version", 1}, {"schedules", Json::array()}, {"paused", false}, {"grants", Json::array()}};
  return commitLocked([&](State& next) {
    // The enrollment is linked to the new device in the same commit, so claimEnrollment can hand
    // out the key from then on.
    next.enrollments.at(enrollmentId).deviceId = device.deviceId;
    const Device& added = next.devices[device.deviceId] = device;
    return deviceJsonLocked(added);
  });
}

Json DevCloud::setPolicy(const std::string& deviceId, const Json& policy) {
  // The cloud numbers the document; a parent's copy may come without a number.
  Json numbered = policy;
  // policyFromJson needs a version. The 0 placed here is always replaced by nextPolicy.
  if (numbered.is_object() && !numbered.contains("version")) numbered["version"] = 0;
  const Policy decoded = checked([&] { return policyFromJson(numbered); });
  std::lock_guard lock(mutex_);
  // Validation runs before the device lookup, so an invalid policy for an unknown device gives
  // 400, not 404.
  if (auto problem = policyProblem(decoded, nowMs())) throw CloudError(400, *problem);
  knownDevice(state_.devices, deviceId);
  return commitLocked([&](State& next) {
    Device& device = next.devices.at(deviceId);
    device.policy = nextPolicy(device.policy, decoded);
    return device.policy;
  });
}

// Throws before touching `device`. Inside commitLocked that throw discards the copy, so an
// out-of-range grant changes nothing.
Json DevCloud::grantLocked(Device& device, std::int64_t minutes) const {
  if (minutes <= 0 || minutes > kMinutesPerDay) throw CloudError(400, "minutes out of range");
  Policy policy = policyFromJson(device.policy);
  const double now = nowMs();
  // Grants long past only clutter the document.
  std::erase_if(policy.grants,
                [&](const Grant& g) { return g.expiresAt <= now - 24 * 3600 * 1000.0; });
  // Each grant gets a new id and runs from now. For example, 30 minutes expires at now + 1,800,000
  // ms.
  policy.grants.push_back(
      Grant{newUUIDText(), minutes, now + static_cast<double>(minutes) * 60'000});
  device.policy = nextPolicy(device.policy, std::move(policy));
  return device.policy;
}

// The unknown-device 404 is raised before the commit, so no copy of the state is made for it.
Json DevCloud::grant(const std::string& deviceId, std::int64_t minutes) {
  std::lock_guard lock(mutex_);
  knownDevice(state_.devices, deviceId);
  return commitLocked([&](State& next) { return grantLocked(next.devices.at(deviceId), minutes); });
}

// The device record, its enrollment link and its history all stay. Only the flag changes, which
// authenticatedLocked turns into 410 and claimEnrollment into "removed".
void DevCloud::remove(const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  knownDevice(state_.devices, deviceId);
  commitLocked([&](State& next) {
    next.devices.at(deviceId).removed = true;
    return 0;
  });
}

Json DevCloud::answerTimeRequest(const std::string& requestId, bool approve,
                                 std::optional<std::int64_t> minutes) {
  std::lock_guard lock(mutex_);
  // The index, not an iterator, carries over into commitLocked. The copy `next` has the same
  // vector order, so the same position names the same request there.
  const auto index = std::find_if(state_.timeRequests.begin(), state_.timeRequests.end(),
                                  [&](const TimeRequest& r) { return r.requestId == requestId; }) -
                     state_.timeRequests.begin();
  if (static_cast<std::size_t>(index) == state_.timeRequests.size()) {
    throw CloudError(404, "unknown time request");
  }
  if (state_.timeRequests[index].state != "pending") {
    throw CloudError(409, "time request already answered");
  }
  // An approval whose grant throws (minutes out of range) is rolled back with the rest, so the
  // request stays pending.
  return commitLocked([&](State& next) {
    TimeRequest& request = next.timeRequests[index];
    if (approve) {
      // An explicit `minutes` replaces the amount the device asked for. Either way it goes through
      // grantLocked's range check.
      grantLocked(knownDevice(next.devices, request.deviceId), minutes.value_or(request.minutes));
    }
    request.state = approve ? "approved" : "denied";
    request.answeredAt = nowMs();
    return timeRequestJsonLocked(request);
  });
}
// ---- views ----

Json DevCloud::enrollmentJsonLocked(const Enrollment& e) const {
  // Starts from the device's enrollment data and adds the cloud's fields on top. The claim secret
  // hash is not copied into the view.
  Json o = e.device;
  o["enrollmentId"] = e.enrollmentId;
  o["createdAt"] = e.createdAt;
  o["expiresAt"] = e.expiresAt;
  // Computed at each call, so the same enrollment can read unexpired in one view and expired in
  // the next.
  o["expired"] = nowMs() >= e.expiresAt;
  o["link"] = publicOrigin_ + "/admin?enrollment=" + e.enrollmentId;
  o["deviceId"] = e.deviceId ? Json(*e.deviceId) : Json(nullptr);
  return o;
}

// Unlike save, the view leaves out deviceKey. A removed device is still listed, with "removed" set
// to true.
Json DevCloud::deviceJsonLocked(const Device& d) const {
  Json o = d.info;
  o["deviceId"] = d.deviceId;
  o["childName"] = d.childName;
  o["enrollmentId"] = d.enrollmentId;
  o["claimedAt"] = d.claimedAt;
  o["removed"] = d.removed;
  o["lastSeen"] = optionalNumber(d.lastSeen);
  o["policy"] = d.policy;
  // The newest report, because keepLast trims from the front and new reports are appended.
  o["lastStatus"] = d.reports.empty() ? Json(nullptr) : d.reports.back();
  o["events"] = d.events;
  o["reports"] = d.reports;
  return o;
}

Json DevCloud::timeRequestJsonLocked(const TimeRequest& r) const {
  auto device = state_.devices.find(r.deviceId);
  return Json{{"requestId", r.requestId},
              {"deviceId", r.deviceId},
              {"childName", device == state_.devices.end() ? "" : device->second.childName},
              {"minutes", r.minutes},
              {"timeZone", r.timeZone},
              {"requestedAt", r.requestedAt},
              {"state", r.state},
              {"answeredAt", optionalNumber(r.answeredAt)}};
}

// The devices and enrollments come out sorted by id, because they are held in std::map. Time
// requests keep the order they arrived in.
Json DevCloud::state() const {
  std::lock_guard lock(mutex_);
  Json enrollments = Json::array();
  for (const auto& [id, e] : state_.enrollments) enrollments.push_back(enrollmentJsonLocked(e));
  Json devices = Json::array();
  for (const auto& [id, d] : state_.devices) devices.push_back(deviceJsonLocked(d));
  Json requests = Json::array();
  for (const TimeRequest& r : state_.timeRequests) requests.push_back(timeRequestJsonLocked(r));
  return Json{{"serverTime", nowMs()},
              {"enrollments", std::move(enrollments)},
              {"devices", std::move(devices)},
              {"timeRequests", std::move(requests)}};
}

Json DevCloud::pendingEnrollments() const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto& [id, e] : state_.enrollments) {
    // Lists only enrollments that are unclaimed and not yet expired at the moment of the call.
    if (!e.deviceId && nowMs() < e.expiresAt) list.push_back(enrollmentJsonLocked(e));
  }
  return list;
}

Json DevCloud::events() const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto& [id, d] : state_.devices) {
    // Takes each event by value, so adding deviceId and childName leaves the stored event
    // unchanged. The order is by device id, then oldest first.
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
  for (const auto& [id, d] : state_.devices) {
    // Takes each report by value, like events(). The stored reports do not gain these two fields.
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
  for (const TimeRequest& r : state_.timeRequests) list.push_back(timeRequestJsonLocked(r));
  return list;
}

// ---- the state file ----

void DevCloud::save(const State& state) const {
  // Without a state file, every change lives only in memory and is lost on exit.
  if (!stateFile_) return;
  Json enrollments = Json::array();
  for (const auto& [id, e] : state.enrollments) {
    enrollments.push_back(Json{{"enrollmentId", e.enrollmentId},
                               {"claimSecretHash", e.claimSecretHash},
                               {"device", e.device},
                               {"createdAt", e.createdAt},
                               {"expiresAt", e.expiresAt},
                               {"deviceId", e.deviceId ? Json(*e.deviceId) : Json(nullptr)}});
  }
  Json devices = Json::array();
  for (const auto& [id, d] : state.devices) {
    // This is the only place deviceKey leaves memory, and load needs it to authenticate devices
    // after a restart.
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
  for (const TimeRequest& r : state.timeRequests) {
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
  try {
    // The file is written only by replaceStateFile.
    replaceStateFile(*stateFile_, document.dump(1) + '\n');
  } catch (const std::system_error& error) {
    // Turning the error into a CloudError makes the request a 500. It also stops commitLocked
    // before it adopts the new state.
    throw CloudError(500, error.what());
  }
}

DevCloud::State DevCloud::load() const {
  const std::string text = readStateFile(*stateFile_);
  // The file is often edited by hand: its name, then where the text goes wrong
  // ("at line 7, column 3").
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::parse_error& error) {
    // The parser's message already gives the line and column, and this adds the path in front.
    throw std::runtime_error(stateFile_->string() + ": " + error.what());
  }
  // A name used twice would silently lose one of its records.
  const auto unique = [](const auto& map, const std::string& id, const char* what) {
    if (map.count(id) != 0) throw json::DecodeError(std::string(what) + " \"" + id + "\" twice");
  };
  State state;
  try {
    json::object(document, "state");
    const Json& enrollments = json::asArray(json::required(document, "enrollments"), "enrollments");
    for (std::size_t i = 0; i < enrollments.size(); ++i) {
      Enrollment e = within(item("enrollments", i), [&] {
        const Json& o = json::object(enrollments[i], "enrollment");
        Enrollment r;
        r.enrollmentId = json::requiredString(o, "enrollmentId");
        r.claimSecretHash = json::requiredString(o, "claimSecretHash");
        r.device = json::object(json::required(o, "device"), "device");
        r.createdAt = json::requiredDouble(o, "createdAt");
        r.expiresAt = json::requiredDouble(o, "expiresAt");
        if (const Json* id = json::optional(o, "deviceId"); id && !id->is_null()) {
          r.deviceId = json::asString(*id, "deviceId");
        }
        unique(state.enrollments, r.enrollmentId, "enrollmentId");
        return r;
      });
      state.enrollments[e.enrollmentId] = std::move(e);
    }
    const Json& devices = json::asArray(json::required(document, "devices"), "devices");
    for (std::size_t i = 0; i < devices.size(); ++i) {
      Device d = within(item("devices", i), [&] {
        const Json& o = json::object(devices[i], "device");
        Device r;
        r.deviceId = json::requiredString(o, "deviceId");
        r.deviceKey = json::requiredString(o, "deviceKey");
        r.childName = json::requiredString(o, "childName");
        r.enrollmentId = json::requiredString(o, "enrollmentId");
        r.info = json::object(json::required(o, "info"), "info");
        // Re-encoding the policy through Policy turns an invalid stored policy into a load error,
        // and it drops any members Policy does not hold.
        r.policy =
            within("policy", [&] { return toJson(policyFromJson(json::required(o, "policy"))); });
        r.claimedAt = json::requiredDouble(o, "claimedAt");
        r.removed = json::requiredBool(o, "removed");
        r.lastSeen = json::optionalDouble(o, "lastSeen");
        const Json& events = json::asArray(json::required(o, "events"), "events");
        for (std::size_t k = 0; k < events.size(); ++k) {
          // Stored events and reports are read with the device-side readers, so they must still
          // pass the same checks a device's request would.
          r.events.push_back(
              within(item("events", k), [&] { return readReceived(events[k], readEvent); }));
        }
        const Json& reports = json::asArray(json::required(o, "reports"), "reports");
        for (std::size_t k = 0; k < reports.size(); ++k) {
          r.reports.push_back(
              within(item("reports", k), [&] { return readReceived(reports[k], readReport); }));
        }
        unique(state.devices, r.deviceId, "deviceId");
        return r;
      });
      state.devices[d.deviceId] = std::move(d);
    }
    // Runs after every device is loaded, so the order of the two arrays in the file does not
    // matter.
    for (const auto& [id, e] : state.enrollments) {
      if (e.deviceId && state.devices.count(*e.deviceId) == 0) {
        throw json::DecodeError("enrollment \"" + id + "\" names an unknown device");
      }
    }
    const Json& requests = json::asArray(json::required(document, "timeRequests"), "timeRequests");
    for (std::size_t i = 0; i < requests.size(); ++i) {
      state.timeRequests.push_back(within(item("timeRequests", i), [&] {
        const Json& o = json::object(requests[i], "time request");
        TimeRequest r;
        r.requestId = json::requiredString(o, "requestId");
        r.deviceId = json::requiredString(o, "deviceId");
        r.minutes = json::requiredInt64(o, "minutes");
        r.timeZone = json::requiredString(o, "timeZone");
        r.requestedAt = json::requiredDouble(o, "requestedAt");
        r.state = json::requiredString(o, "state");
        r.answeredAt = json::optionalDouble(o, "answeredAt");
        if (r.state != "pending" && r.state != "approved" && r.state != "denied") {
          throw json::DecodeError("unknown state \"" + r.state + "\"");
        }
        // Requests are read last so that each can be checked against the devices already loaded.
        // This keeps knownDevice in answerTimeRequest from failing on a loaded request.
        if (state.devices.count(r.deviceId) == 0) throw json::DecodeError("unknown device");
        return r;
      }));
    }
  } catch (const json::DecodeError& error) {
    // Every decode error in the file becomes a runtime_error naming the file, and the constructor
    // passes it on.
    throw std::runtime_error(stateFile_->string() + ": " + error.what());
  }
  return state;
}

}  // namespace zavel::devcloud
