/*
 * Tests for the development cloud. They drive one DevCloud through its HTTP routes with the
 * daemon's real device client and with a plain HTTP client acting as the parent, and they call its
 * methods directly to check refusals, policy rules, enrollment expiry and the saved state file.
 * DevCloudTest builds test certificates and attaches the same cloud to two loopback servers, HTTPS
 * for devices and HTTP for the parent, before starting them, so anything a device does shows up on
 * the parent side. A ManualClock moves only when a test advances it, so expected timestamps can be
 * compared exactly. DevCloudFileTest seeds a state file with one claimed device, then each test
 * loads fresh DevCloud instances from that file.
 */
#include "tools/devcloud/dev_cloud.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fstream>
#include <functional>
#include <future>

#include "common/encoding.hpp"
#include "common/policy.hpp"
#include "daemon/device_client.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/sim/manual_clock.hpp"
#include "platform/sim/sim_host_info.hpp"
#include "platform/testing/loopback_http_server.hpp"
#include "platform/testing/temp_root.hpp"
#include "platform/testing/test_certificates.hpp"
#include "tools/devcloud/loopback_listener.hpp"
#include "tools/devcloud/policy_check.hpp"
#include "tools/devcloud/routes.hpp"

namespace zavel::devcloud {
namespace {

using daemon::DeviceClient;
using daemon::DeviceError;
using daemon::Identity;
using json::Json;

// Runs one coroutine on a fresh io_context until it finishes and returns its result. result.get()
// rethrows any exception the coroutine ended with, which is how a DeviceError reaches the catch in
// the removal check below.
Json run(asio::awaitable<Json> operation) {
  asio::io_context io;
  std::future<Json> result = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.run();
  return result.get();
}

// The parent's side, spoken over HTTP like the page does.
class Parent {
 public:
  // Disables Nagle's algorithm so each small request is sent at once instead of waiting to be
  // batched.
  explicit Parent(int port) : client_("127.0.0.1", port) { client_.set_tcp_nodelay(true); }

  // Prefixes the admin API path, expects status 200 and returns the parsed body.
  Json get(const std::string& path) {
    auto response = client_.Get(("/admin/api/" + path).c_str());
    EXPECT_TRUE(response);
    EXPECT_EQ(response->status, 200) << response->body;
    return json::parse(response->body);
  }
  // Checks the status against expected instead of always 200, so a test can post something that
  // will be refused and still read the error body.
  Json post(const std::string& path, const Json& body, int expected = 200) {
    auto response = client_.Post(("/admin/api/" + path).c_str(), body.dump(), "application/json");
    EXPECT_TRUE(response);
    EXPECT_EQ(response->status, expected) << path << " " << response->body;
    return json::parse(response->body);
  }

 private:
  httplib::Client client_;
};

class DevCloudTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: directory_ must exist before the certificates are
  // written under it, and devices_ needs the finished certificate and key.
  DevCloudTest()
      : certificates_(testing::makeTestCertificates(directory_.path() / "ca")),
        devices_(certificates_.certificate, certificates_.key) {}

  // Routes are added before start. Both servers get every route on the same cloud_, so the parent
  // port also serves device paths, which the refusal test relies on.
  void SetUp() override {
    addRoutes(devices_.server(), cloud_);
    addRoutes(parentSide_.server(), cloud_);
    devices_.start();
    parentSide_.start();
  }

  // Most tests never advance clock_, so values computed from this stay equal to what the cloud
  // stamps.
  double nowMs() const { return clock_.now().epochMilliseconds(); }

  testing::TempRoot directory_;
  testing::TestCertificates certificates_;
  platform::sim::ManualClock clock_;
  // The base URL is only used to build enrollment links; see the expected link below. It is
  // declared after clock_ because it is constructed from it.
  DevCloud cloud_{clock_, "http://127.0.0.1:1"};
  testing::LoopbackHttpServer devices_;     // HTTPS, as the daemon talks to the cloud
  testing::LoopbackHttpServer parentSide_;  // HTTP, as the page does
};

TEST_F(DevCloudTest, EnrollmentToPolicyEventsStatusAndTimeWithTheRealClient) {
  const DeviceClient api(devices_.origin(),
                         std::make_shared<platform::linux::CurlHttpClient>(certificates_.ca));
  Parent parent(parentSide_.port());

  // The device begins; only the hash of its claim secret leaves it.
  const std::string secret = "c2RmdsQ6VMPtF8EgnP3xWLEqSYBdy4DuvuE4BNXqL7N=";
  platform::sim::SimHostInfo host;
  host.hostName = "Ana's Mac";
  // Only the SHA-256 of the prefixed secret is sent. claimEnrollment later proves knowledge of the
  // secret by sending it in plain form.
  const Json begin = daemon::beginEnrollmentBody(host, sha256Hex("zavel:devkey:" + secret));
  const Json started = run(api.callable("beginEnrollment", begin));
  const std::string enrollmentId = json::requiredString(started, "enrollmentId");
  // The lifetime is added to the unmoved clock, so the expected expiry is exact.
  EXPECT_EQ(json::requiredDouble(started, "expiresAt"), nowMs() + DevCloud::kEnrollmentLifetimeMs);
  EXPECT_EQ(json::requiredString(started, "link"),
            "http://127.0.0.1:1/admin?enrollment=" + enrollmentId);

  const Json claimBody{{"enrollmentId", enrollmentId}, {"claimSecret", secret}};
  // Until the parent claims the enrollment, the device only learns that it is pending.
  EXPECT_EQ(run(api.callable("claimEnrollment", claimBody)), (Json{{"state", "pending"}}));

  const Json pending = parent.get("enrollments");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["hostname"], "Ana's Mac");
  EXPECT_EQ(pending[0]["capabilities"], daemon::capabilityList());
  parent.post("enrollments/" + enrollmentId + "/claim", Json{{"childName", "Ana"}});
  // A claimed enrollment leaves the parent's pending list.
  EXPECT_TRUE(parent.get("enrollments").empty());

  // After the parent's claim, the same request returns the device id, child name and device key,
  // which together form the Identity used for every device call.
  const Json claimed = run(api.callable("claimEnrollment", claimBody));
  ASSERT_EQ(claimed["state"], "claimed");
  const Identity identity{json::requiredString(claimed, "deviceId"),
                          json::requiredString(claimed, "childName"),
                          json::requiredString(claimed, "deviceKey")};
  EXPECT_EQ(identity.childName, "Ana");
  // The claim can be fetched again by a device that lost the answer.
  EXPECT_EQ(run(api.callable("claimEnrollment", claimBody)), claimed);

  const Json empty = Json::object();
  Json answer = run(api.device("policy", identity, empty));
  // A newly claimed device starts at policy version 1, and serverTime is the unmoved clock.
  EXPECT_EQ(policyFromJson(answer["policy"]).version, 1);
  EXPECT_EQ(json::requiredDouble(answer, "serverTime"), nowMs());

  // The parent pauses; the cloud numbers the version itself.
  const Json paused{{"version", 99},
                    {"schedules", Json::array()},
                    {"paused", true},
                    {"grants", Json::array()},
                    {"dailyLimitMinutes", 60}};
  parent.post("devices/" + identity.deviceId + "/policy", paused);
  answer = run(api.device("policy", identity, empty));
  const Policy second = policyFromJson(answer["policy"]);
  // The posted version 99 is ignored; the stored version goes from 1 to 2.
  EXPECT_EQ(second.version, 2);
  EXPECT_TRUE(second.paused);
  EXPECT_EQ(second.dailyLimitMinutes, 60);

  const Json event{{"eventId", "0F6C2D1E-8E1C-4B6A-9E0B-3B5C7C1D2E3F"},
                   {"reason", "dnsChanged"},
                   {"observedAt", nowMs() - 500}};
  run(api.device("bypass", identity, event));
  run(api.device("bypass", identity, event));  // delivered again after a lost answer
  const Json events = parent.get("events");
  // Both deliveries carry the same eventId, so the cloud keeps only one event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["reason"], "dnsChanged");
  EXPECT_EQ(events[0]["childName"], "Ana");

  // The status names the policy version the device applied, here 2, and the cloud stores it as a
  // report for the parent.
  const Json status{{"appliedPolicyVersion", 2},
                    {"applyError", nullptr},
                    {"state", "paused"},
                    {"usedMinutesToday", 12},
                    {"capabilities", daemon::capabilityList()}};
  run(api.device("status", identity, status));
  const Json reports = parent.get("reports");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["state"], "paused");
  EXPECT_EQ(reports[0]["appliedPolicyVersion"], 2);

  const Json ask{{"minutes", 15}, {"timeZone", "America/Sao_Paulo"}};
  run(api.device("time-request", identity, ask));
  const Json requests = parent.get("time-requests");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["state"], "pending");
  // Approving the pending request adds a grant, which raises the policy version to 3.
  parent.post("time-requests/" + requests[0]["requestId"].get<std::string>() + "/answer",
              Json{{"approve", true}});
  answer = run(api.device("policy", identity, empty));
  const Policy third = policyFromJson(answer["policy"]);
  EXPECT_EQ(third.version, 3);
  ASSERT_EQ(third.grants.size(), 1u);
  EXPECT_EQ(third.grants[0].minutes, 15);
  // 15 minutes is 15 × 60,000 = 900,000 ms after the unmoved clock.
  EXPECT_EQ(third.grants[0].expiresAt, nowMs() + 15 * 60'000);
  EXPECT_EQ(parent.get("time-requests")[0]["state"], "approved");

  // A grant made directly by the parent is added next to the approved one, giving two grants.
  parent.post("devices/" + identity.deviceId + "/grant", Json{{"minutes", 30}});
  EXPECT_EQ(policyFromJson(run(api.device("policy", identity, empty))["policy"]).grants.size(), 2u);

  // The parent removes the device: from now on it is unknown.
  parent.post("devices/" + identity.deviceId + "/remove", Json::object());
  // After removal each device path must fail with DeviceError::unpaired. SCOPED_TRACE names the
  // path in any failure.
  for (const char* path : {"policy", "bypass", "status", "time-request"}) {
    SCOPED_TRACE(path);
    try {
      run(api.device(path, identity, empty));
      ADD_FAILURE() << "a removed device was answered";
    } catch (const DeviceError& error) {
      EXPECT_EQ(error, DeviceError::unpaired());
    }
  }
  // The enrollment still answers, but it reports the device as removed.
  EXPECT_EQ(run(api.callable("claimEnrollment", claimBody)), (Json{{"state", "removed"}}));
}

// Sets up a claimed device through direct calls, then posts each malformed or unauthorized request
// to the parent port, which also carries the device routes. The table pins the order of checks:
// missing credentials give 401 and bad ones give 410 before the body or content type is looked at.
// With good credentials, size gives 413, type gives 415, and parse or content errors give 400.
TEST_F(DevCloudTest, RefusesWhatTheClientWouldNeverSend) {
  const Json begin =
      daemon::beginEnrollmentBody(platform::sim::SimHostInfo(), sha256Hex("zavel:devkey:x"));
  const std::string enrollmentId =
      json::requiredString(cloud_.beginEnrollment(begin), "enrollmentId");
  const Json device = cloud_.claim(enrollmentId, "Ana");
  const std::string deviceId = device["deviceId"];
  // The secret "x" matches the hash of "zavel:devkey:x" sent at begin, so this returns the device
  // key.
  const std::string deviceKey = cloud_.claimEnrollment(
      Json{{"enrollmentId", enrollmentId}, {"claimSecret", "x"}})["deviceKey"];
  Json shortHash = begin;
  // Too short to be a hex SHA-256, so beginEnrollment must refuse it with 400.
  shortHash["claimSecretHash"] = "abc";

  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    std::string body;
    const char* contentType;
    int status;
  };
  // Credentials that pass, used wherever a case tests something other than authentication.
  const httplib::Headers good{{"X-Zavel-Device", deviceId}, {"X-Zavel-Key", deviceKey}};
  const Case cases[] = {
      {"device call accepted", "/deviceApi/v1/device/policy", good, "{}", "application/json", 200},
      {"no device headers", "/deviceApi/v1/device/policy", {}, "{}", "application/json", 401},
      {"no key",
       "/deviceApi/v1/device/policy",
       {{"X-Zavel-Device", deviceId}},
       "{}",
       "application/json",
       401},
      {"wrong key",
       "/deviceApi/v1/device/policy",
       {{"X-Zavel-Device", deviceId}, {"X-Zavel-Key", deviceKey + "x"}},
       "{}",
       "application/json",
       410},
      {"unknown device",
       "/deviceApi/v1/device/policy",
       {{"X-Zavel-Device", "nobody"}, {"X-Zavel-Key", deviceKey}},
       "{}",
       "application/json",
       410},
      // The credential is judged before the body.
      {"unknown device sending no JSON",
       "/deviceApi/v1/device/bypass",
       {{"X-Zavel-Device", "nobody"}, {"X-Zavel-Key", deviceKey}},
       "{",
       "application/json",
       410},
      {"unknown device posting a form",
       "/deviceApi/v1/device/status",
       {{"X-Zavel-Device", "nobody"}, {"X-Zavel-Key", deviceKey}},
       "{}",
       "application/x-www-form-urlencoded",
       410},
      {"no headers and no JSON", "/deviceApi/v1/device/policy", {}, "{", "application/json", 401},
      {"oversized device body", "/deviceApi/v1/device/bypass", good,
       std::string(kMaxRequestBody + 1, ' '), "application/json", 413},
      {"oversized policy",
       "/admin/api/devices/" + deviceId + "/policy",
       {},
       std::string(kMaxRequestBody + 1, ' '),
       "application/json",
       413},
      {"not JSON", "/deviceApi/v1/device/policy", good, "{", "application/json", 400},
      {"array body", "/deviceApi/v1/device/policy", good, "[]", "application/json", 400},
      {"form post", "/deviceApi/v1/device/policy", good, "{}", "application/x-www-form-urlencoded",
       415},
      {"event without id", "/deviceApi/v1/device/bypass", good,
       R"({"reason":"dnsChanged","observedAt":1})", "application/json", 400},
      {"status of unknown state", "/deviceApi/v1/device/status", good,
       R"({"appliedPolicyVersion":1,"applyError":null,"state":"happy","usedMinutesToday":0,"capabilities":[]})",
       "application/json", 400},
      {"status with numeric error", "/deviceApi/v1/device/status", good,
       R"({"appliedPolicyVersion":1,"applyError":5,"state":"protected","usedMinutesToday":0,"capabilities":[]})",
       "application/json", 400},
      {"time request of 0 minutes", "/deviceApi/v1/device/time-request", good,
       R"({"minutes":0,"timeZone":"UTC"})", "application/json", 400},
      {"unknown device path", "/deviceApi/v1/device/other", good, "{}", "application/json", 404},
      {"call without data", "/beginEnrollment", {}, begin.dump(), "application/json", 400},
      {"short claim hash",
       "/beginEnrollment",
       {},
       Json{{"data", shortHash}}.dump(),
       "application/json",
       400},
      {"unknown enrollment",
       "/claimEnrollment",
       {},
       R"({"data":{"enrollmentId":"none","claimSecret":"x"}})",
       "application/json",
       404},
      {"wrong claim secret",
       "/claimEnrollment",
       {},
       Json{{"data", {{"enrollmentId", enrollmentId}, {"claimSecret", "y"}}}}.dump(),
       "application/json",
       403},
      {"admin form post",
       "/admin/api/devices/" + deviceId + "/remove",
       {},
       "{}",
       "application/x-www-form-urlencoded",
       415},
      {"invalid policy",
       "/admin/api/devices/" + deviceId + "/policy",
       {},
       R"({"schedules":{},"paused":false,"grants":[]})",
       "application/json",
       400},
      {"partial policy",
       "/admin/api/devices/" + deviceId + "/policy",
       {},
       R"({"paused":true})",
       "application/json",
       400},
      {"policy with a day 8",
       "/admin/api/devices/" + deviceId + "/policy",
       {},
       R"({"paused":false,"grants":[],"schedules":[{"id":"s","label":"","startMinute":0,)"
       R"("endMinute":60,"days":[8],"enabled":true}]})",
       "application/json",
       400},
      {"claimed twice",
       "/admin/api/enrollments/" + enrollmentId + "/claim",
       {},
       R"({"childName":"Bia"})",
       "application/json",
       409},
      {"grant to nobody",
       "/admin/api/devices/none/grant",
       {},
       R"({"minutes":5})",
       "application/json",
       404},
  };
  // One client for every case; the parent port serves both the admin and the device routes.
  httplib::Client client("127.0.0.1", parentSide_.port());
  client.set_tcp_nodelay(true);
  // Each case is independent, and SCOPED_TRACE tags a status mismatch with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = client.Post(c.path.c_str(), c.headers, c.body, c.contentType);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << response->body;
  }
  // A body of no declared length is capped alike.
  for (const auto& [length, status] :
       {std::pair(kMaxRequestBody, 400), std::pair(kMaxRequestBody + 1, 413)}) {
    SCOPED_TRACE(length);
    // The structured binding is copied into a plain size_t so the provider lambda can capture it
    // by reference.
    const std::size_t size = length;
    // The body is streamed in 64 KiB pieces of spaces with no declared length. Exactly
    // kMaxRequestBody bytes is read whole and fails as JSON (400), while one more byte is refused
    // as oversized (413).
    const std::string piece(std::size_t{64} * 1024, ' ');
    std::size_t sent = 0;
    auto chunked = client.Post(
        "/deviceApi/v1/device/bypass", good,
        [&](std::size_t, httplib::DataSink& sink) {
          // Sends the smaller of a full piece and what is left. For a size of 100,000 that is
          // 65,536 bytes, then 34,464, after which sent equals size and the sink is closed.
          const std::size_t count = std::min(piece.size(), size - sent);
          sink.write(piece.data(), count);
          sent += count;
          if (sent == size) sink.done();
          return true;
        },
        "application/json");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, status) << chunked->body;
  }
  // Nothing refused above changed the device.
  EXPECT_EQ(cloud_.state()["devices"][0]["removed"], false);
  EXPECT_EQ(cloud_.state()["devices"][0]["policy"]["version"], 1);
}

// A full policy saves as version 2. An invalid day and a policy missing fields are refused with
// 400, and afterward the stored policy still equals what the first save returned.
TEST_F(DevCloudTest, APolicyEditCanNeitherWipeFieldsNorCarryNonsense) {
  const Json begin =
      daemon::beginEnrollmentBody(platform::sim::SimHostInfo(), sha256Hex("zavel:devkey:s"));
  const std::string id = json::requiredString(cloud_.beginEnrollment(begin), "enrollmentId");
  const std::string deviceId = cloud_.claim(id, "Ana")["deviceId"];
  Parent parent(parentSide_.port());
  const Json full = json::parse(R"({"dailyLimitMinutes":120,"paused":false,"grants":[],
    "schedules":[{"id":"sleep","label":"Bed","startMinute":1260,"endMinute":420,
                  "days":[1,2,3,4,5,6,7],"enabled":true}]})");
  const Json saved = parent.post("devices/" + deviceId + "/policy", full);
  EXPECT_EQ(saved["version"], 2);

  Json badDay = full;
  badDay["schedules"][0]["days"] = Json{2, 9};
  const Json refused = parent.post("devices/" + deviceId + "/policy", badDay, 400);
  // The refusal names the schedule index, the field and the bad value.
  EXPECT_EQ(refused["error"], "schedules[0].days: 9 is not a day of the week (1-7)");
  parent.post("devices/" + deviceId + "/policy", Json{{"paused", true}}, 400);
  // The response to a save is compared with the stored policy, so the refused posts changed
  // nothing.
  EXPECT_EQ(cloud_.state()["devices"][0]["policy"], saved);
}

// A policy the parent could mean, and one change to it at a time.
TEST(PolicyCheckTest, RefusesWhatNoParentCouldMean) {
  // A fixed "now" in epoch milliseconds. The grant and pause times below are set relative to it.
  constexpr double now = 1.7e12;
  Policy sensible;
  // The base policy includes edge cases that must pass. The sleep window runs past midnight (1260
  // to 420), a disabled schedule has no days, the daily limit is 0, and one grant of 1440 minutes
  // has already expired.
  sensible.schedules = {Schedule{"sleep", "Bed", 1260, 420, {1, 2, 3, 4, 5, 6, 7}, true},
                        Schedule{"all-day", "", 0, 1440, {}, false}};
  sensible.socialMedia = SocialMediaRule{SocialMediaRule::Mode::scheduled,
                                         {Schedule{"night", "", 1200, 360, {1, 7}, true}}};
  sensible.dailyLimitMinutes = 0;
  sensible.paused = true;
  sensible.pausedUntil = now + 1000;
  // g1 expires exactly 30 minutes after now, the longest its minutes allow. The last case moves it
  // to 31 minutes and is refused.
  sensible.grants = {Grant{"g1", 30, now + 30 * 60'000}, Grant{"g2", 1440, now - 5}};
  ASSERT_EQ(policyProblem(sensible, now), std::nullopt);

  struct Case {
    const char* name;
    std::function<void(Policy&)> change;
    const char* problem;
  };
  const Case cases[] = {
      {"day 0", [](Policy& p) { p.schedules[0].days = {0}; },
       "schedules[0].days: 0 is not a day of the week (1-7)"},
      {"day named twice",
       [](Policy& p) {
         p.schedules[0].days = {2, 2};
       },
       "schedules[0].days: 2 is named twice"},
      {"start past the day", [](Policy& p) { p.schedules[1].startMinute = 1441; },
       "schedules[1].startMinute 1441 is not within 0...1440"},
      {"negative end", [](Policy& p) { p.schedules[0].endMinute = -1; },
       "schedules[0].endMinute -1 is not within 0...1440"},
      {"schedule without id", [](Policy& p) { p.schedules[1].id = ""; },
       "schedules[1].id is empty"},
      {"schedule id twice", [](Policy& p) { p.schedules[1].id = "sleep"; },
       "schedules[1].id \"sleep\" is used twice"},
      {"social window day 8", [](Policy& p) { p.socialMedia->schedules[0].days = {8}; },
       "socialMedia.schedules[0].days: 8 is not a day of the week (1-7)"},
      {"negative limit", [](Policy& p) { p.dailyLimitMinutes = -5; },
       "dailyLimitMinutes -5 is not within 0...1440"},
      {"limit over a day", [](Policy& p) { p.dailyLimitMinutes = 1441; },
       "dailyLimitMinutes 1441 is not within 0...1440"},
      {"pause before 1970", [](Policy& p) { p.pausedUntil = -1; }, "pausedUntil is not a time"},
      {"grant of 0 minutes", [](Policy& p) { p.grants[0].minutes = 0; },
       "grants[0].minutes 0 is not within 1...1440"},
      {"grant id twice", [](Policy& p) { p.grants[1].id = "g1"; },
       "grants[1].id \"g1\" is used twice"},
      {"grant outlasting its minutes", [](Policy& p) { p.grants[0].expiresAt = now + 31 * 60'000; },
       "grants[0].expiresAt is later than its minutes from now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so only one field differs from the accepted policy.
    Policy policy = sensible;
    c.change(policy);
    // policyProblem returns nullopt for a valid policy, otherwise one message naming the field
    // path and the value.
    EXPECT_EQ(policyProblem(policy, now), std::optional<std::string>(c.problem));
  }
}

// The enrollment stays pending one step before its lifetime ends and is expired at exactly the
// lifetime. An expired enrollment drops out of the pending list and can no longer be claimed.
TEST_F(DevCloudTest, EnrollmentsExpire) {
  const Json begin =
      daemon::beginEnrollmentBody(platform::sim::SimHostInfo(), sha256Hex("zavel:devkey:s"));
  const std::string id = json::requiredString(cloud_.beginEnrollment(begin), "enrollmentId");
  const Json claim{{"enrollmentId", id}, {"claimSecret", "s"}};
  // Advancing by the lifetime divided by 1000, less one, stops one step short of expiry. The next
  // step of 1 lands exactly on the lifetime.
  clock_.advance(DevCloud::kEnrollmentLifetimeMs / 1000 - 1);
  EXPECT_EQ(cloud_.claimEnrollment(claim)["state"], "pending");
  clock_.advance(1);
  EXPECT_EQ(cloud_.claimEnrollment(claim)["state"], "expired");
  EXPECT_TRUE(cloud_.pendingEnrollments().empty());
  try {
    cloud_.claim(id, "Ana");
    ADD_FAILURE() << "an expired enrollment was claimed";
  } catch (const CloudError& error) {
    // Claiming an expired enrollment is a conflict (409), not a missing enrollment.
    EXPECT_EQ(error.status(), 409);
  }
}

// Builds a cloud backed by a file, changes it, then loads a second cloud from the same file and
// expects the same state, with the device still usable through its credentials.
TEST(DevCloudStateFileTest, ARestartKeepsDevicesPoliciesAndEvents) {
  testing::TempRoot directory;
  const auto file = directory.path() / "cloud.json";
  platform::sim::ManualClock clock;
  DeviceCredentials credentials;
  Json before;
  {
    DevCloud cloud(clock, "http://127.0.0.1:1", file);
    const Json begin =
        daemon::beginEnrollmentBody(platform::sim::SimHostInfo(), sha256Hex("zavel:devkey:s"));
    const std::string id = json::requiredString(cloud.beginEnrollment(begin), "enrollmentId");
    credentials.deviceId = cloud.claim(id, "Ana")["deviceId"].get<std::string>();
    credentials.deviceKey =
        cloud.claimEnrollment(Json{{"enrollmentId", id}, {"claimSecret", "s"}})["deviceKey"]
            .get<std::string>();
    // The grant raises the policy from version 1 to 2, which the restarted cloud must still
    // report.
    cloud.grant(*credentials.deviceId, 20);
    cloud.deviceBypass(credentials,
                       Json{{"eventId", "E"}, {"reason", "quitAttempt"}, {"observedAt", 1}});
    cloud.deviceTimeRequest(credentials, Json{{"minutes", 15}, {"timeZone", "UTC"}});
    before = cloud.state();
  }
  DevCloud restarted(clock, "http://127.0.0.1:1", file);
  EXPECT_EQ(restarted.state(), before);
  const Json policy = restarted.devicePolicy(credentials, Json::object())["policy"];
  EXPECT_EQ(policy["version"], 2);
  EXPECT_EQ(restarted.events().size(), 1u);
  EXPECT_EQ(restarted.timeRequests().size(), 1u);
}

// A cloud with one claimed device that has reported an event and a status, saved in a file.
class DevCloudFileTest : public ::testing::Test {
 protected:
  // The seeding cloud is local and destroyed when the constructor returns, so every test starts
  // from the file alone.
  DevCloudFileTest() {
    DevCloud cloud(clock_, "http://127.0.0.1:1", file_);
    const Json begin =
        daemon::beginEnrollmentBody(platform::sim::SimHostInfo(), sha256Hex("zavel:devkey:s"));
    enrollmentId_ = json::requiredString(cloud.beginEnrollment(begin), "enrollmentId");
    credentials_.deviceId = cloud.claim(enrollmentId_, "Ana")["deviceId"].get<std::string>();
    credentials_.deviceKey = cloud
                                 .claimEnrollment(Json{{"enrollmentId", enrollmentId_},
                                                       {"claimSecret", "s"}})["deviceKey"]
                                 .get<std::string>();
    cloud.deviceBypass(credentials_,
                       Json{{"eventId", "E"}, {"reason", "quitAttempt"}, {"observedAt", 1}});
    cloud.deviceStatus(credentials_, Json{{"appliedPolicyVersion", 1},
                                          {"applyError", nullptr},
                                          {"state", "protected"},
                                          {"usedMinutesToday", 3},
                                          {"capabilities", Json::array()}});
    cloud.deviceTimeRequest(credentials_, Json{{"minutes", 15}, {"timeZone", "UTC"}});
  }

  // Parses the state file as it stands on disk.
  Json document() const {
    std::ifstream in(file_);
    return Json::parse(in);
  }
  // Replaces the file's contents, truncating what was there.
  void write(const std::string& text) const { std::ofstream(file_) << text; }

  // Other entries than the state file itself.
  std::vector<std::string> strays() const {
    // Lists every entry in the temp directory except the state file. A write that leaves temporary
    // files behind shows up here.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory_.path())) {
      if (entry.path() != file_) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  testing::TempRoot directory_;
  // Initialized from directory_, which is declared first and therefore already exists.
  const std::filesystem::path file_ = directory_.path() / "cloud.json";
  platform::sim::ManualClock clock_;
  std::string enrollmentId_;
  DeviceCredentials credentials_;
};

// Each case edits a fresh copy of the seeded file and writes it back. Loading must then throw a
// runtime_error whose message is the file path, ": ", and the problem with its location in the
// document.
TEST_F(DevCloudFileTest, AFileThatBreaksTheRulesIsRefusedNamingTheFileAndThePlace) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* problem;
  };
  const Case cases[] = {
      {"event without eventId", [](Json& d) { d["devices"][0]["events"][0].erase("eventId"); },
       "devices[0]: events[0]: missing key \"eventId\""},
      {"event that is a string", [](Json& d) { d["devices"][0]["events"][0] = "E"; },
       "devices[0]: events[0]: expected an object for \"event\""},
      {"event without receivedAt",
       [](Json& d) { d["devices"][0]["events"][0].erase("receivedAt"); },
       "devices[0]: events[0]: missing key \"receivedAt\""},
      {"report of an unknown state",
       [](Json& d) { d["devices"][0]["reports"][0]["state"] = "happy"; },
       "devices[0]: reports[0]: unknown state \"happy\""},
      {"policy without grants", [](Json& d) { d["devices"][0]["policy"].erase("grants"); },
       "devices[0]: policy: missing key \"grants\""},
      {"device twice", [](Json& d) { d["devices"].push_back(d["devices"][0]); },
       "devices[1]: deviceId \"%DEVICE%\" twice"},
      {"claim of a device not in the file", [](Json& d) { d["devices"] = Json::array(); },
       "enrollment \"%ENROLLMENT%\" names an unknown device"},
      {"time request of an unknown state", [](Json& d) { d["timeRequests"][0]["state"] = "maybe"; },
       "timeRequests[0]: unknown state \"maybe\""},
      {"no devices at all", [](Json& d) { d.erase("devices"); }, "missing key \"devices\""},
      {"an array", [](Json& d) { d = Json::array(); }, "expected an object for \"state\""},
  };
  // Kept as text so each case re-parses an untouched copy.
  const std::string original = document().dump(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json edited = json::parse(original);
    c.edit(edited);
    write(edited.dump(1));
    std::string expected = c.problem;
    // Device and enrollment ids are generated at run time, so the placeholders in the expected
    // message are replaced with the seeded values. Only the first occurrence is replaced.
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>("%DEVICE%", *credentials_.deviceId),
          std::pair<std::string, std::string>("%ENROLLMENT%", enrollmentId_)}) {
      if (const auto at = expected.find(mark); at != std::string::npos)
        expected.replace(at, mark.size(), value);
    }
    try {
      DevCloud cloud(clock_, "http://127.0.0.1:1", file_);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), file_.string() + ": " + expected);
    }
  }
}

TEST_F(DevCloudFileTest, ReadAndParseErrorsNameTheFileAndWhere) {
  write("{\"enrollments\": [],\n \"devices\": [,]}\n");
  try {
    DevCloud cloud(clock_, "http://127.0.0.1:1", file_);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    // rfind with a start position of 0 only matches at the front, so this checks that the message
    // begins with the path.
    EXPECT_EQ(text.rfind(file_.string() + ": ", 0), 0u) << text;
    EXPECT_NE(text.find("line 2, column 14"), std::string::npos) << text;
  }
  std::filesystem::remove(file_);
  // A directory at the file's path makes the read itself fail, and the error must still name the
  // path.
  std::filesystem::create_directory(file_);
  try {
    DevCloud cloud(clock_, "http://127.0.0.1:1", file_);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(file_.string()), std::string::npos) << error.what();
  }
}

TEST_F(DevCloudFileTest, TheFileHoldingTheKeysIsOwnerOnly) {
  // Under a 022 umask a newly created file would normally get mode 0644. Getting 0600 shows the
  // cloud sets the mode itself.
  const mode_t before = ::umask(022);
  DevCloud cloud(clock_, "http://127.0.0.1:1", file_);
  // The grant forces a write of the file.
  cloud.grant(*credentials_.deviceId, 10);
  ::umask(before);
  struct stat status {};
  ASSERT_EQ(::stat(file_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // The write left no other files next to the state file.
  EXPECT_TRUE(strays().empty());
}

// The file cannot be replaced while a directory stands in its place.
TEST_F(DevCloudFileTest, AFailedWriteChangesNothing) {
  // The enrollment begun here is saved while the file is still writable. After that, the file is
  // moved aside and a non-empty directory is put in its place so no later save can replace it.
  DevCloud cloud(clock_, "http://127.0.0.1:1", file_);
  const Json begin =
      daemon::beginEnrollmentBody(platform::sim::SimHostInfo(), sha256Hex("zavel:devkey:t"));
  const std::string second = json::requiredString(cloud.beginEnrollment(begin), "enrollmentId");
  const Json before = cloud.state();
  std::filesystem::rename(file_, directory_.path() / "saved.json");
  std::filesystem::create_directories(file_ / "blocker");

  const std::string deviceId = *credentials_.deviceId;
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"claim", [&] { cloud.claim(second, "Bia"); }},
      {"policy",
       [&] {
         cloud.setPolicy(
             deviceId,
             Json{{"paused", true}, {"schedules", Json::array()}, {"grants", Json::array()}});
       }},
      {"grant", [&] { cloud.grant(deviceId, 10); }},
      {"remove", [&] { cloud.remove(deviceId); }},
      {"bypass",
       [&] {
         cloud.deviceBypass(credentials_,
                            Json{{"eventId", "F"}, {"reason", "dnsChanged"}, {"observedAt", 2}});
       }},
      {"time request",
       [&] {
         cloud.deviceTimeRequest(credentials_, Json{{"minutes", 15}, {"timeZone", "UTC"}});
       }},
      {"answer",
       [&] {
         // Answers the time request seeded by the fixture, using its id from the state taken
         // before the failures.
         cloud.answerTimeRequest(before["timeRequests"][0]["requestId"].get<std::string>(), true,
                                 std::nullopt);
       }},
  };
  // Each change must fail with status 500 naming the file and must leave the in-memory state
  // exactly as before.
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    try {
      change();
      ADD_FAILURE() << "the change was reported done";
    } catch (const CloudError& error) {
      EXPECT_EQ(error.status(), 500);
      EXPECT_NE(std::string(error.what()).find(file_.string()), std::string::npos) << error.what();
    }
    EXPECT_EQ(cloud.state(), before);
  }
  // The failed saves left nothing behind; the only other entry is the file moved aside above.
  EXPECT_EQ(strays(), std::vector<std::string>{"saved.json"});

  // Once the file can be written again, the claim goes through and survives a restart.
  std::filesystem::remove_all(file_);
  // Restores the saved file so the next claim can be written.
  std::filesystem::rename(directory_.path() / "saved.json", file_);
  cloud.claim(second, "Bia");
  DevCloud restarted(clock_, "http://127.0.0.1:1", file_);
  // The restarted cloud sees the second device, so the successful save reached the file.
  EXPECT_EQ(restarted.state(), cloud.state());
  EXPECT_EQ(restarted.state()["devices"].size(), 2u);
}

// Binding to a port another server holds throws with the address and the system error text. Port 0
// asks for any free port, and the assigned port is returned.
TEST(LoopbackListenerTest, APortAnotherServerHoldsIsRefused) {
  testing::LoopbackHttpServer holder;
  holder.start();
  httplib::Server second;
  try {
    bindLoopback(second, holder.port());
    ADD_FAILURE() << "two servers share port " << holder.port();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), "cannot listen on 127.0.0.1:" + std::to_string(holder.port()) +
                                ": Address already in use");
  }
  httplib::Server free;
  EXPECT_GT(bindLoopback(free, 0), 0);
}

}  // namespace
}  // namespace zavel::devcloud
