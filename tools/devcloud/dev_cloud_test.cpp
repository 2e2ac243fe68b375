#include "tools/devcloud/dev_cloud.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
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
#include "tools/devcloud/routes.hpp"

namespace zavel::devcloud {
namespace {

using daemon::DeviceClient;
using daemon::DeviceError;
using daemon::Identity;
using json::Json;

Json run(asio::awaitable<Json> operation) {
  asio::io_context io;
  std::future<Json> result = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.run();
  return result.get();
}

// The parent's side, spoken over HTTP like the page does.
class Parent {
 public:
  explicit Parent(int port) : client_("127.0.0.1", port) { client_.set_tcp_nodelay(true); }

  Json get(const std::string& path) {
    auto response = client_.Get(("/admin/api/" + path).c_str());
    EXPECT_TRUE(response);
    EXPECT_EQ(response->status, 200) << response->body;
    return json::parse(response->body);
  }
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
  DevCloudTest()
      : certificates_(testing::makeTestCertificates(directory_.path() / "ca")),
        devices_(certificates_.certificate, certificates_.key) {}

  void SetUp() override {
    addRoutes(devices_.server(), cloud_);
    addRoutes(parentSide_.server(), cloud_);
    devices_.start();
    parentSide_.start();
  }

  double nowMs() const { return clock_.now().epochMilliseconds(); }

  testing::TempRoot directory_;
  testing::TestCertificates certificates_;
  platform::sim::ManualClock clock_;
  DevCloud cloud_{clock_, "http://127.0.0.1:1"};
  testing::LoopbackHttpServer devices_;     // HTTPS, as the daemon talks to the cloud
  testing::LoopbackHttpServer parentSide_;  // HTTP, as the page does
};

TEST_F(DevCloudTest, EnrollmentToPolicyEventsStatusAndTimeWithTheRealClient) {
  const DeviceClient api(devices_.origin(),
                         std::make_shared<platform::linux::CurlHttpClient>(certificates_.ca));
  Parent parent(parentSide_.port());

  // The device begins; only the hash of its claim secret leaves it.
  const std::string secret = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3I=";
  platform::sim::SimHostInfo host;
  host.hostName = "Ana's Mac";
  const Json begin = daemon::beginEnrollmentBody(host, sha256Hex("zavel:devkey:" + secret));
  const Json started = run(api.callable("beginEnrollment", begin));
  const std::string enrollmentId = json::requiredString(started, "enrollmentId");
  EXPECT_EQ(json::requiredDouble(started, "expiresAt"), nowMs() + DevCloud::kEnrollmentLifetimeMs);
  EXPECT_EQ(json::requiredString(started, "link"),
            "http://127.0.0.1:1/admin?enrollment=" + enrollmentId);

  const Json claimBody{{"enrollmentId", enrollmentId}, {"claimSecret", secret}};
  EXPECT_EQ(run(api.callable("claimEnrollment", claimBody)), (Json{{"state", "pending"}}));

  const Json pending = parent.get("enrollments");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["hostname"], "Ana's Mac");
  EXPECT_EQ(pending[0]["capabilities"], daemon::capabilityList());
  parent.post("enrollments/" + enrollmentId + "/claim", Json{{"childName", "Ana"}});
  EXPECT_TRUE(parent.get("enrollments").empty());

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
  EXPECT_EQ(second.version, 2);
  EXPECT_TRUE(second.paused);
  EXPECT_EQ(second.dailyLimitMinutes, 60);

  const Json event{{"eventId", "0F6C2D1E-8E1C-4B6A-9E0B-3B5C7C1D2E3F"},
                   {"reason", "dnsChanged"},
                   {"observedAt", nowMs() - 500}};
  run(api.device("bypass", identity, event));
  run(api.device("bypass", identity, event));  // delivered again after a lost answer
  const Json events = parent.get("events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["reason"], "dnsChanged");
  EXPECT_EQ(events[0]["childName"], "Ana");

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
  parent.post("time-requests/" + requests[0]["requestId"].get<std::string>() + "/answer",
              Json{{"approve", true}});
  answer = run(api.device("policy", identity, empty));
  const Policy third = policyFromJson(answer["policy"]);
  EXPECT_EQ(third.version, 3);
  ASSERT_EQ(third.grants.size(), 1u);
  EXPECT_EQ(third.grants[0].minutes, 15);
  EXPECT_EQ(third.grants[0].expiresAt, nowMs() + 15 * 60'000);
  EXPECT_EQ(parent.get("time-requests")[0]["state"], "approved");

  parent.post("devices/" + identity.deviceId + "/grant", Json{{"minutes", 30}});
  EXPECT_EQ(policyFromJson(run(api.device("policy", identity, empty))["policy"]).grants.size(), 2u);

  // The parent removes the device: from now on it is unknown.
  parent.post("devices/" + identity.deviceId + "/remove", Json::object());
  for (const char* path : {"policy", "bypass", "status", "time-request"}) {
    SCOPED_TRACE(path);
    try {
      run(api.device(path, identity, empty));
      ADD_FAILURE() << "a removed device was answered";
    } catch (const DeviceError& error) {
      EXPECT_EQ(error, DeviceError::unpaired());
    }
  }
  EXPECT_EQ(run(api.callable("claimEnrollment", claimBody)), (Json{{"state", "removed"}}));
}

TEST_F(DevCloudTest, RefusesWhatTheClientWouldNeverSend) {
  const Json begin =
      daemon::beginEnrollmentBody(platform::sim::SimHostInfo(), sha256Hex("zavel:devkey:x"));
  const std::string enrollmentId =
      json::requiredString(cloud_.beginEnrollment(begin), "enrollmentId");
  const Json device = cloud_.claim(enrollmentId, "Ana");
  const std::string deviceId = device["deviceId"];
  const std::string deviceKey = cloud_.claimEnrollment(
      Json{{"enrollmentId", enrollmentId}, {"claimSecret", "x"}})["deviceKey"];
  Json shortHash = begin;
  shortHash["claimSecretHash"] = "abc";

  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    std::string body;
    const char* contentType;
    int status;
  };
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
  httplib::Client client("127.0.0.1", parentSide_.port());
  client.set_tcp_nodelay(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = client.Post(c.path.c_str(), c.headers, c.body, c.contentType);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << response->body;
  }
  // Nothing refused above changed the device.
  EXPECT_EQ(cloud_.state()["devices"][0]["removed"], false);
  EXPECT_EQ(cloud_.state()["devices"][0]["policy"]["version"], 1);
}

TEST_F(DevCloudTest, EnrollmentsExpire) {
  const Json begin =
      daemon::beginEnrollmentBody(platform::sim::SimHostInfo(), sha256Hex("zavel:devkey:s"));
  const std::string id = json::requiredString(cloud_.beginEnrollment(begin), "enrollmentId");
  const Json claim{{"enrollmentId", id}, {"claimSecret", "s"}};
  clock_.advance(DevCloud::kEnrollmentLifetimeMs / 1000 - 1);
  EXPECT_EQ(cloud_.claimEnrollment(claim)["state"], "pending");
  clock_.advance(1);
  EXPECT_EQ(cloud_.claimEnrollment(claim)["state"], "expired");
  EXPECT_TRUE(cloud_.pendingEnrollments().empty());
  try {
    cloud_.claim(id, "Ana");
    ADD_FAILURE() << "an expired enrollment was claimed";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.status(), 409);
  }
}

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

}  // namespace
}  // namespace zavel::devcloud
