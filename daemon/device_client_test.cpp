/*
 * Tests DeviceClient with a curl-backed HttpClient against a loopback server whose reply the test
 * sets. One table maps each status and body to an answer or an error. Other tests cover enrollment
 * results, the paths and headers of each call style, empty and non-object bodies, and servers that
 * cannot be reached. They also cover requests that cannot be sent, the time-out, resuming on the
 * caller's loop, certificate trust, and the host name and body text sent at enrollment.
 */
#include "daemon/device_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "daemon/testing/actor.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/sim/sim_host_info.hpp"
#include "platform/testing/loopback_http_server.hpp"
#include "platform/testing/temp_root.hpp"
#include "platform/testing/test_certificates.hpp"

namespace zavel::daemon {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Runs one client operation to completion on a loop of its own.
// A fresh actor per call: the client outlives it, so the actor waits out the worker's hold.
Json run(asio::awaitable<Json> operation) {
  // finish() runs on both paths, before the answer or the exception leaves run().
  testing::Actor actor;
  try {
    Json answer = actor.ask(std::move(operation));
    actor.finish();
    return answer;
  } catch (...) {
    actor.finish();
    throw;
  }
}

std::shared_ptr<const platform::HttpClient> curl(
    std::optional<std::filesystem::path> ca = std::nullopt) {
  return std::make_shared<platform::linux::CurlHttpClient>(std::move(ca));
}

const Identity kIdentity{"device-7", "Ana", "secret-key"};

// Every failure the client can report, or the answer it returned.
using Outcome = std::variant<Json, DeviceError, std::string /* other exception's type */>;

// DeviceError is caught first, then the specific cloud types before their base, so each failure is
// recorded under its most specific name. Any other exception escapes and fails the test.
Outcome outcomeOf(asio::awaitable<Json> operation) {
  try {
    return run(std::move(operation));
  } catch (const DeviceError& error) {
    return error;
  } catch (const CloudParseError&) {
    return std::string("CloudParseError");
  } catch (const CloudTransportError&) {
    return std::string("CloudTransportError");
  } catch (const CloudError&) {
    return std::string("CloudError");
  }
}

class DeviceClientTest : public ::testing::Test {
 protected:
  // Answers every POST with the status, body and content type set here.
  void SetUp() override {
    // The reply is read under the mutex because the handler runs on the server's thread while the
    // test thread calls answer(). A 3xx reply carries Location /moved, so a client that followed
    // redirects would show up in the request log.
    server_.server().Post(".*", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      response.status = status_;
      if (status_ / 100 == 3) response.set_header("Location", "/moved");
      response.set_content(body_, contentType_);
    });
    server_.start();
  }

  void answer(int status, std::string body, std::string contentType = "application/json") {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    contentType_ = std::move(contentType);
  }

  testing::LoopbackHttpServer server_;
  std::mutex mutex_;
  int status_ = 200;
  // Until answer() is called, every request gets a 200 with an empty object.
  std::string body_ = "{}";
  std::string contentType_ = "application/json";
};

TEST_F(DeviceClientTest, StatusAndBodyDecideTheOutcome) {
  struct Case {
    int status;
    std::string body;
    Outcome expected;
  };
  // 410 wins whatever the body, even one larger than a 200 may be. Every other status except 200
  // is transport(status). A 200 that is JSON but not an object is malformed, and one that is not
  // JSON is CloudParseError.
  const Case cases[] = {
      {200, R"({"policy":{},"serverTime":1.5})",
       Json{{"policy", Json::object()}, {"serverTime", 1.5}}},
      {410, "<html>Gone</html>", DeviceError::unpaired()},
      {410, "", DeviceError::unpaired()},
      {410, R"({"error":"gone"})", DeviceError::unpaired()},
      // Larger than any 200 answer may be: the device is still told it is gone.
      {410, std::string(5 << 20, 'x'), DeviceError::unpaired()},
      {302, "", DeviceError::transport(302)},
      {301, "{}", DeviceError::transport(301)},
      {307, "{}", DeviceError::transport(307)},
      {201, "{}", DeviceError::transport(201)},
      {204, "", DeviceError::transport(204)},
      {401, "{}", DeviceError::transport(401)},
      {404, "not json", DeviceError::transport(404)},
      {500, "{}", DeviceError::transport(500)},
      {200, "[1,2]", DeviceError::malformed()},
      {200, "[]", DeviceError::malformed()},
      {200, "\"text\"", DeviceError::malformed()},
      {200, "null", DeviceError::malformed()},
      {200, "17", DeviceError::malformed()},
      {200, "not json", std::string("CloudParseError")},
      {200, "", std::string("CloudParseError")},
      {200, "{\"a\":", std::string("CloudParseError")},
  };
  // One client serves every case; answer() changes the server's reply between calls.
  const DeviceClient client(server_.origin(), curl());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    answer(c.status, c.body);
    const Json body = Json::object();
    EXPECT_EQ(outcomeOf(client.device("policy", kIdentity, body)), c.expected);
  }
  // A redirect is reported, never followed.
  for (const auto& request : server_.requests()) EXPECT_NE(request.path, "/moved");
}

TEST_F(DeviceClientTest, EnrollmentAnswersMustCarryAResultObject) {
  struct Case {
    const char* body;
    Outcome expected;
  };
  // Only an object `result` is accepted. A `data` member, a string, null or array result, and an
  // array at the top level are all malformed.
  const Case cases[] = {
      {R"({"result":{"enrollmentId":"e-1","expiresAt":1.7e12,"link":"l"}})",
       Json{{"enrollmentId", "e-1"}, {"expiresAt", 1.7e12}, {"link", "l"}}},
      {R"({"result":{}})", Json::object()},
      {R"({})", DeviceError::malformed()},
      {R"({"data":{"state":"claimed"}})", DeviceError::malformed()},
      {R"({"result":"claimed"})", DeviceError::malformed()},
      {R"({"result":null})", DeviceError::malformed()},
      {R"({"result":[{}]})", DeviceError::malformed()},
      {R"([{"result":{}}])", DeviceError::malformed()},
  };
  const DeviceClient client(server_.origin(), curl());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    answer(200, c.body);
    const Json body{{"enrollmentId", "e-1"}, {"claimSecret", "s"}};
    EXPECT_EQ(outcomeOf(client.callable("claimEnrollment", body)), c.expected);
  }
  // 410 outranks the result check too, even with a plain-text body.
  answer(410, "gone", "text/plain");
  const Json body = Json::object();
  EXPECT_EQ(outcomeOf(client.callable("claimEnrollment", body)), Outcome(DeviceError::unpaired()));
}

TEST_F(DeviceClientTest, DeviceHeadersOnlyOnDeviceCalls) {
  // The origin may be written with a trailing slash; the path is the same.
  for (const std::string& base : {server_.origin(), server_.origin() + "/"}) {
    SCOPED_TRACE(base);
    const DeviceClient client(base, curl());
    answer(200, R"({"result":{"state":"pending"}})");
    const Json claim{{"enrollmentId", "e-1"}, {"claimSecret", "c2VjcmV0"}};
    run(client.callable("claimEnrollment", claim));
    answer(200, R"({"ok":true})");
    const Json status{{"appliedPolicyVersion", 3}, {"applyError", nullptr}, {"state", "protected"}};
    run(client.device("status", kIdentity, status));

    const auto seen = server_.requests();
    // Requests are logged in the order sent: the enrollment call first, then the device call.
    ASSERT_EQ(seen.size(), 2u);
    const auto& enrollment = seen[0];
    const auto& device = seen[1];
    EXPECT_EQ(enrollment.path, "/claimEnrollment");
    EXPECT_EQ(device.path, "/deviceApi/v1/device/status");
    for (const auto* request : {&enrollment, &device}) {
      EXPECT_EQ(request->method, "POST");
      EXPECT_EQ(request->header("Content-Type"), "application/json");
      EXPECT_EQ(request->header("Accept-Language"), "pt-BR");
    }
    // The enrollment call carries neither device header; the device call carries the first and
    // third values of kIdentity.
    EXPECT_FALSE(enrollment.has("X-Zavel-Device"));
    EXPECT_FALSE(enrollment.has("X-Zavel-Key"));
    EXPECT_EQ(device.header("X-Zavel-Device"), "device-7");
    EXPECT_EQ(device.header("X-Zavel-Key"), "secret-key");
    const Json envelope{{"data", claim}};
    // The enrollment body arrives wrapped as {"data": claim}; the device body arrives exactly as
    // given, the null applyError included.
    EXPECT_EQ(json::parse(enrollment.body), envelope);
    EXPECT_EQ(json::parse(device.body), status);

    // Clears the log, so the next base form's two requests are again seen[0] and seen[1].
    server_.forgetRequests();
  }
}

TEST_F(DeviceClientTest, EmptyBodiesAreEmptyObjects) {
  const DeviceClient client(server_.origin(), curl());
  answer(200, R"({"policy":{},"serverTime":0})");
  const Json defaulted;  // what `Json body;` gives: null
  const Json empty = Json::object();
  // A null body and an empty object are sent alike, and a null enrollment body becomes
  // {"data":{}}.
  run(client.device("policy", kIdentity, defaulted));
  run(client.device("policy", kIdentity, empty));
  answer(200, R"({"result":{}})");
  run(client.callable("beginEnrollment", defaulted));
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[2].body, R"({"data":{}})");

  // Bodies are maps; anything else is the caller's mistake and is never sent.
  const Json array = Json::array();
  // The array is refused with std::invalid_argument before any request, so the server still has
  // only the three earlier requests.
  EXPECT_THROW(run(client.device("policy", kIdentity, array)), std::invalid_argument);
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(DeviceClientTest, NoAnswerAtAllIsTheTransportError) {
  // The probe server starts and is destroyed inside this scope, so its port has nothing listening
  // and connecting fails with CURLE_COULDNT_CONNECT.
  int closedPort = 0;
  {
    testing::LoopbackHttpServer probe;
    probe.start();
    closedPort = probe.port();
  }
  const DeviceClient client("http://127.0.0.1:" + std::to_string(closedPort), curl());
  const Json body = Json::object();
  try {
    run(client.device("policy", kIdentity, body));
    // Reaching this line means no exception was thrown; any exception other than
    // CloudTransportError ends the test as an error.
    ADD_FAILURE() << "no error";
  } catch (const CloudTransportError& error) {
    EXPECT_EQ(error.code(), CURLE_COULDNT_CONNECT);
  }
}

TEST_F(DeviceClientTest, WhatCannotBeSentIsACloudErrorToo) {
  const DeviceClient client(server_.origin(), curl());
  // A key holding a line break cannot go into a header, and the body below holds bytes that are
  // not UTF-8. Both must end as plain CloudError, and neither may reach the server.
  const Identity splitting{"device-7", "Ana", "key\r\nX-Injected: 1"};
  const Json body = Json::object();
  EXPECT_EQ(outcomeOf(client.device("policy", splitting, body)),
            Outcome(std::string("CloudError")));
  const Json notText{{"name", "\xff\xfe"}};
  EXPECT_EQ(outcomeOf(client.device("policy", kIdentity, notText)),
            Outcome(std::string("CloudError")));
  EXPECT_TRUE(server_.requests().empty());
}

// Records the request and answers from a script, for what is not visible on the wire.
class ScriptedHttpClient final : public platform::HttpClient {
 public:
  // Answers every request with a fixed 200 {"ok":true} and keeps a copy of it. The mutex is needed
  // because post runs on a worker thread while the test reads last().
  platform::HttpResponse post(const platform::HttpRequest& request) const override {
    std::lock_guard lock(mutex_);
    last_ = request;
    return {200, R"({"ok":true})"};
  }
  platform::HttpRequest last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  mutable platform::HttpRequest last_;
};

TEST(DeviceClientRequestTest, EveryRequestHasTheTwelveSecondTimeout) {
  auto http = std::make_shared<ScriptedHttpClient>();
  // This host is never contacted, because the scripted client answers without any network.
  const DeviceClient client("https://cloud.invalid", http);
  const Json body{{"minutes", 15}, {"timeZone", "America/Sao_Paulo"}};
  run(client.device("time-request", kIdentity, body));
  EXPECT_EQ(http->last().timeout, std::chrono::milliseconds(12'000));
  // The URL shows the base, kDevicePath and the path joined with a single slash each.
  EXPECT_EQ(http->last().url, "https://cloud.invalid/deviceApi/v1/device/time-request");
}

TEST(DeviceClientRequestTest, CallsRunOffTheLoopAndResumeOnIt) {
  // Two calls block in the server until both have arrived and a timer on the caller's
  // loop has seen them: only possible when neither call blocks that loop.
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  bool released = false;
  testing::LoopbackHttpServer server;
  // Each request counts its arrival and then blocks until the watcher releases it, answering 503
  // if 10 s pass without a release.
  server.server().Post(".*", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    const bool ok = changed.wait_for(lock, 10s, [&] { return released; });
    response.status = ok ? 200 : 503;
    response.set_content("{}", "application/json");
  });
  server.start();
  const DeviceClient client(server.origin(), curl());

  // A single io_context run on this thread: both calls and the watcher share it, so every
  // resumption must happen here.
  asio::io_context io;
  const std::thread::id loopThread = std::this_thread::get_id();
  std::vector<std::thread::id> resumedOn;
  auto call = [&]() -> asio::awaitable<void> {
    const Json body = Json::object();
    Json answer = co_await client.device("policy", kIdentity, body);
    resumedOn.push_back(std::this_thread::get_id());
  };
  auto watch = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Polls every millisecond for at most 10,000 rounds, about ten seconds; once both requests
    // have arrived it releases them and ends.
    for (int i = 0; i < 10'000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (arrived == 2) {
          released = true;
          changed.notify_all();
          co_return;
        }
      }
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  std::future<void> first = asio::co_spawn(io, call(), asio::use_future);
  std::future<void> second = asio::co_spawn(io, call(), asio::use_future);
  std::future<void> watcher = asio::co_spawn(io, watch(), asio::use_future);
  // run() returns only after both calls have resumed and the watcher has ended, because each
  // request in flight keeps the loop's work count up.
  io.run();
  // get() rethrows any exception from the coroutines, so a call that failed fails the test here.
  first.get();
  second.get();
  watcher.get();
  EXPECT_TRUE(released);
  ASSERT_EQ(resumedOn.size(), 2u);
  // Both calls resumed on the thread that ran the loop, not on a worker thread.
  EXPECT_EQ(resumedOn[0], loopThread);
  EXPECT_EQ(resumedOn[1], loopThread);
}

TEST(DeviceClientTlsTest, TrustsOnlyTheGivenCA) {
  testing::TempRoot directory;
  // Two unrelated certificate sets: the server uses the first, and the second only supplies a CA
  // that did not sign it.
  const auto certificates = testing::makeTestCertificates(directory.path() / "cloud");
  const auto stranger = testing::makeTestCertificates(directory.path() / "stranger");
  testing::LoopbackHttpServer server(certificates.certificate, certificates.key);
  server.server().Post(
      "/deviceApi/v1/device/policy", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"policy":{},"serverTime":2})", "application/json");
      });
  server.start();
  const std::string origin = server.origin();
  // The server must be HTTPS for the trust checks below to mean anything.
  ASSERT_EQ(origin.rfind("https://", 0), 0u);

  const Json body = Json::object();
  const DeviceClient trusting(origin, curl(certificates.ca));
  EXPECT_EQ(run(trusting.device("policy", kIdentity, body))["serverTime"], 2);
  // The same server reached as localhost must still verify, so the certificate has to match that
  // name as well as the origin's host.
  const DeviceClient byName("https://localhost:" + std::to_string(server.port()),
                            curl(certificates.ca));
  EXPECT_EQ(run(byName.device("policy", kIdentity, body))["serverTime"], 2);

  struct Case {
    const char* name;
    std::optional<std::filesystem::path> ca;
  };
  // With no CA file only system trust applies, and the other CA does not vouch for this server;
  // both must fail with CURLE_PEER_FAILED_VERIFICATION.
  const Case untrusted[] = {{"system trust only", std::nullopt}, {"another CA", stranger.ca}};
  for (const Case& c : untrusted) {
    SCOPED_TRACE(c.name);
    const DeviceClient client(origin, curl(c.ca));
    try {
      run(client.device("policy", kIdentity, body));
      ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const CloudTransportError& error) {
      EXPECT_EQ(error.code(), CURLE_PEER_FAILED_VERIFICATION) << error.what();
    }
  }
}

TEST(EnrollmentHostNameTest, MacWhenNamelessAndAtMostEightyCharacters) {
  const auto times = [](int count, const std::string& text) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
  };
  const std::string e = "\xC3\xA9";  // é
  std::string hundredE;
  for (int i = 0; i < 100; ++i) hundredE += e;
  std::string eightyE;
  for (int i = 0; i < 80; ++i) eightyE += e;
  const std::string rocket = "\xF0\x9F\x9A\x80";
  struct Case {
    const char* name;
    std::optional<std::string> localized;
    std::string expected;
  };
  // The cases cover missing and empty names, the 80-character limit in one-byte and two-byte
  // characters, and a four-byte character kept whole at the cut. They also cover sequences that
  // are not valid UTF-8, each replaced the way displayText does it.
  const Case cases[] = {
      {"none", std::nullopt, "Mac"},
      {"empty", std::string(), "Mac"},
      {"short", std::string("Ana's MacBook"), "Ana's MacBook"},
      {"exactly 80", std::string(80, 'a'), std::string(80, 'a')},
      {"100 ASCII", std::string(100, 'a'), std::string(80, 'a')},
      {"100 two-byte", hundredE, eightyE},
      {"four-byte at the cut", std::string(79, 'a') + rocket + "b", std::string(79, 'a') + rocket},
      {"invalid bytes", std::string("Mac\xFF\xC3"), "Mac\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", std::string("a\xED\xA0\x80"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", std::string("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Characters as people count them: an accent written as a combining mark is part of
      // its letter, a flag is one character.
      {"100 combining", times(100, "e\xCC\x81"), times(80, "e\xCC\x81")},
      {"flag at the cut",
       std::string(79, 'a') + "\xF0\x9F\x87\xA7\xF0\x9F\x87\xB7"
                              "b",
       std::string(79, 'a') + "\xF0\x9F\x87\xA7\xF0\x9F\x87\xB7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = enrollmentHostName(c.localized);
    EXPECT_EQ(name, c.expected);
    // Each result must also serialise as JSON without throwing, which text that is not UTF-8 would
    // not.
    EXPECT_NO_THROW(Json(name).dump());
  }
}

// Text that is not UTF-8 has no JSON form: sent unchecked, it failed every enrollment.
TEST(EnrollmentHostNameTest, OSVersionIsMadeValidUtf8) {
  platform::sim::SimHostInfo host;
  host.version = "Debian GNU/Linux 12 (Vers\xE3o \xFF)";
  const Json body = beginEnrollmentBody(host, "h");
  EXPECT_EQ(body["osVersion"], "Debian GNU/Linux 12 (Vers\xEF\xBF\xBDo \xEF\xBF\xBD)");
  EXPECT_NO_THROW(body.dump());
}

TEST(EnrollmentHostNameTest, BeginEnrollmentBody) {
  platform::sim::SimHostInfo host;
  // A 100-character name checks that the body applies the 80-character limit; resetting it below
  // checks the "Mac" fallback through the body.
  host.hostName = std::string(100, 'x');
  host.version = "Version 13.4 (Build 22F66)";
  const Json body = beginEnrollmentBody(host, std::string(64, 'a'));
  const Json expected = {{"platform", "macos"},
                         {"hostname", std::string(80, 'x')},
                         {"osVersion", "Version 13.4 (Build 22F66)"},
                         {"appVersion", "0.1.0"},
                         {"claimSecretHash", std::string(64, 'a')},
                         {"capabilities",
                          {"webFilter", "dnsEnforcement", "vpnBlock", "darkWebBlock",
                           "socialMediaBlock", "schedules", "dailyLimit", "extraTimeRequest"}},
                         {"recoverableClaim", true}};
  // Compares the whole body, so an extra or missing member fails too, and the capability array
  // must follow kCapabilities order.
  EXPECT_EQ(body, expected);
  host.hostName.reset();
  EXPECT_EQ(beginEnrollmentBody(host, "h")["hostname"], "Mac");
}

}  // namespace
}  // namespace zavel::daemon
