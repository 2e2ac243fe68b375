/*
 * Exercises CurlHttpClient::post against a loopback HTTP server that each test starts, checking
 * both what the server recorded and what the client returned. Handlers are registered before
 * start, and requests() is read afterwards. The cases cover headers sent exactly as given with no
 * Expect or Cookie, header lines refused before anything is sent, transport failures that carry
 * libcurl's code, and the rule that only a 200 answer keeps its body and is held to the size
 * limit.
 */
#include "platform/linux/curl_http_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/testing/loopback_http_server.hpp"

namespace zavel::platform::linux {
namespace {

using namespace std::chrono_literals;

// A POST with a two-byte JSON body and default headers and timeout; tests change the copy it
// returns.
HttpRequest postTo(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.body = "{}";
  return request;
}

TEST(CurlHttpClientTest, SendsHeadersAndBodyAsGiven) {
  testing::LoopbackHttpServer server;
  server.server().Post("/echo", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("{}", "application/json");
  });
  server.start();

  HttpRequest request = postTo(server.origin() + "/echo");
  request.headers = {{"Content-Type", "application/json"}, {"X-Zavel-Device", "d-1"}};
  request.body = std::string(4096, 'x');  // large enough for curl to want "Expect: 100-continue"
  const HttpResponse response = CurlHttpClient().post(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{}");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Zavel-Device"), "d-1");
  // The client appends an empty Expect header, so curl does not add Expect: 100-continue even for
  // this 4096-byte body.
  EXPECT_FALSE(seen[0].has("Expect"));
  EXPECT_FALSE(seen[0].has("Cookie"));
  EXPECT_EQ(seen[0].body, request.body);
}

TEST(CurlHttpClientTest, RefusesHeadersThatWouldSplitTheRequest) {
  testing::LoopbackHttpServer server;
  server.start();
  // Each entry would add or break a header line: CR LF, a bare LF, an embedded NUL, a colon in the
  // name, or an empty name; headerList throws std::invalid_argument for all of them.
  const std::pair<std::string, std::string> bad[] = {{"X-Key", "k\r\nX-Injected: 1"},
                                                     {"X-Key", "k\nX"},
                                                     {"X-Key", std::string("k\0x", 3)},
                                                     {"X-Bad: y", "v"},
                                                     {"", "v"}};
  for (const auto& header : bad) {
    SCOPED_TRACE(header.first + " / " + header.second);
    HttpRequest request = postTo(server.origin() + "/");
    request.headers = {header};
    EXPECT_THROW(CurlHttpClient().post(request), std::invalid_argument);
  }
  // The refusal happens while the header list is built, before any easy handle exists, so the
  // server never sees a request.
  EXPECT_TRUE(server.requests().empty());
}

TEST(CurlHttpClientTest, CookiesAreNeitherKeptNorSent) {
  testing::LoopbackHttpServer server;
  server.server().Post("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Set-Cookie", "session=abc; Path=/");
    response.set_content("{}", "application/json");
  });
  server.start();
  const CurlHttpClient client;
  // The same client posts twice, but each post uses a fresh easy handle, so the cookie from the
  // first answer is not sent with the second.
  client.post(postTo(server.origin() + "/"));
  client.post(postTo(server.origin() + "/"));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].has("Cookie"));
}

TEST(CurlHttpClientTest, TransportFailuresCarryCurlsCode) {
  // A port that was just free: nothing listens there.
  int closedPort = 0;
  {
    testing::LoopbackHttpServer probe;
    probe.start();
    // The port is read while the probe still listens; once the probe is destroyed at the end of
    // this scope, a connection there is refused.
    closedPort = probe.port();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  testing::LoopbackHttpServer server;
  server.server().Post("/stall", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    // Holds the answer until the test releases it or 10 s pass, so the client's 200 ms timeout
    // fires first.
    changed.wait_for(lock, 10s, [&] { return released; });
    response.set_content("{}", "application/json");
  });
  server.server().Post("/big", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(2048, ' ') + "{}", "application/json");
  });
  server.start();

  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
    int code;
  };
  // The ftp URL fails before any connection is made, because the client allows only the http and
  // https protocols.
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/", 5000ms,
       CURLE_COULDNT_CONNECT},
      {"timed out", server.origin() + "/stall", 200ms, CURLE_OPERATION_TIMEDOUT},
      {"too large", server.origin() + "/big", 5000ms, CURLE_WRITE_ERROR},
      {"other scheme", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/", 5000ms,
       CURLE_UNSUPPORTED_PROTOCOL},
  };
  // A 1024-byte limit: /big answers 200 with 2048 spaces plus "{}", 2050 bytes in all, so collect
  // returns short and curl ends with CURLE_WRITE_ERROR.
  const CurlHttpClient client(std::nullopt, 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = postTo(c.url);
    request.timeout = c.timeout;
    try {
      client.post(request);
      ADD_FAILURE() << "no error";
    } catch (const HttpTransportError& error) {
      EXPECT_EQ(error.code(), c.code) << error.what();
    }
  }
  {
    // Releases the stalled handler so that the server can shut down at the end of the test; the
    // flag is set under the lock that the handler's wait predicate reads.
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
}

TEST(CurlHttpClientTest, OnlyA200AnswerIsHeldToTheSizeLimit) {
  // One byte over the default limit, so of all the answers only a 200 that carries this body
  // overflows.
  const std::string large(CurlHttpClient::kDefaultMaxResponseBytes + 1, 'x');
  testing::LoopbackHttpServer server;
  server.server().Post(
      R"(/(\d+)/(\w+))", [&](const httplib::Request& request, httplib::Response& response) {
        // A path of the form /<status>/<size> sets the answer's status and chooses either the
        // large body or the word gone.
        response.status = std::stoi(request.matches[1]);
        response.set_content(request.matches[2] == "large" ? large : "gone", "application/json");
      });
  server.start();

  struct Case {
    const char* path;
    long status;
  };
  // A dead credential answers 410 whatever its body, so the device can still be released.
  const Case answers[] = {{"/410/large", 410},
                          {"/410/small", 410},
                          {"/500/large", 500},
                          {"/302/large", 302},
                          {"/200/small", 200}};
  // With the default limit, the 410, 500 and 302 answers with large bodies still return their
  // status: the header callback stops the transfer once their headers end, and redirects are not
  // followed.
  const CurlHttpClient client;
  for (const Case& c : answers) {
    SCOPED_TRACE(c.path);
    const HttpResponse response = client.post(postTo(server.origin() + c.path));
    EXPECT_EQ(response.status, c.status);
    // Only a 200 answer keeps its body; every other status returns an empty body, whatever the
    // server sent.
    EXPECT_EQ(response.body, c.status == 200 ? "gone" : "");
  }
  try {
    // A large body with status 200 goes over the limit, so the same client throws an error with
    // CURLE_WRITE_ERROR.
    client.post(postTo(server.origin() + "/200/large"));
    ADD_FAILURE() << "no error";
  } catch (const HttpTransportError& error) {
    EXPECT_EQ(error.code(), CURLE_WRITE_ERROR) << error.what();
  }
}

}  // namespace
}  // namespace zavel::platform::linux
