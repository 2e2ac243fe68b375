#pragma once
// The daemon's only link to the cloud device API: JSON objects POSTed over HTTPS, in two
// styles. Enrollment calls ("beginEnrollment", "claimEnrollment") are named remote
// functions whose argument travels as {"data": body} and whose answer is the `result`
// object; device calls post the body as it is to "deviceApi/v1/device/<path>" with the
// device credential in two headers and return the whole answer.
//
// The client keeps no state between calls and retries nothing. Each call's blocking HTTP
// request runs on the client's own worker threads; the awaiting coroutine resumes on its
// own executor, so the protection actor's single-threaded loop never blocks on the
// network. Several calls may be in flight at once.
//
// Failures, all thrown to the awaiting caller as CloudError (daemon/cloud_error.hpp), each
// also written to the debug log:
// - DeviceError::unpaired()      the server answered 410 (tested before any other status);
// - DeviceError::transport(s)    any other status than 200, redirects included (never
//                                followed);
// - DeviceError::malformed()     no HTTP answer, a body that is JSON but not an object, an
//                                enrollment answer without an object `result`;
// - CloudParseError              a 200 body that is not JSON (the parser's message);
// - CloudTransportError          no answer at all (connection, TLS, the 12 s time-out);
// - CloudError                   a body or header that cannot be sent (invalid UTF-8 text,
//                                a line break in a credential).
// A body that is not an object is the caller's mistake: std::invalid_argument, nothing sent.
//
// GCC 12 miscompiles temporaries and capturing lambdas inside a co_await expression:
// build the body (and the identity) as named objects, then co_await the call.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_fields.hpp"
#include "daemon/cloud_error.hpp"
#include "daemon/device_records.hpp"
#include "platform/host_info.hpp"
#include "platform/http_client.hpp"

namespace zavel::daemon {

// Sent with the enrollment and with every status report, in this order.
inline constexpr std::array<std::string_view, 8> kCapabilities = {
    "webFilter",        "dnsEnforcement", "vpnBlock",   "darkWebBlock",
    "socialMediaBlock", "schedules",      "dailyLimit", "extraTimeRequest"};
inline constexpr std::string_view kAppVersion = "0.1.0";

// kCapabilities as a JSON array of strings.
json::Json capabilityList();

// The host name sent at enrollment: "Mac" when the machine has no name, otherwise its
// first 80 user-perceived characters, as displayText() makes them (bytes that are not UTF-8
// become U+FFFD, so the text always serialises).
std::string enrollmentHostName(const std::optional<std::string>& localizedName);
// The OS version sent at enrollment: the reported text made valid UTF-8 the same way.
std::string enrollmentOSVersion(std::string_view reported);

// The "beginEnrollment" body: platform "macos", H, the OS version text, kAppVersion, the
// claim secret's hash, the capability list and recoverableClaim true.
json::Json beginEnrollmentBody(const platform::HostInfo& host, std::string claimSecretHash);

class DeviceClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout{12'000};
  static constexpr std::string_view kDevicePath = "deviceApi/v1/device/";

  // `base` is the HTTPS origin of the cloud device API. `http` performs the requests on
  // `workers` threads owned by the client; destroying the client waits for requests in
  // progress (at most the time-out). A call in flight keeps its caller's io_context
  // running (outstanding work) and posts its completion there, so that io_context must
  // outlive the client.
  DeviceClient(std::string base, std::shared_ptr<const platform::HttpClient> http,
               std::size_t workers = 2);
  DeviceClient(const DeviceClient&) = delete;
  DeviceClient& operator=(const DeviceClient&) = delete;
  ~DeviceClient();

  const std::string& base() const { return base_; }

  // Enrollment call `name` with {"data": body}, without device headers. Returns the
  // answer's `result` object. A null `body` is sent as an empty object; any other
  // non-object body is refused with std::invalid_argument.
  asio::awaitable<json::Json> callable(std::string name, json::Json body) const;

  // Device call to kDevicePath + `path` with the device headers of `identity`; `body` is
  // sent unchanged (null as an empty object). Returns the whole answer object.
  asio::awaitable<json::Json> device(std::string path, Identity identity, json::Json body) const;

 private:
  // The one request routine both styles use; without an identity no device header is sent.
  asio::awaitable<json::Json> send(std::string url, json::Json body,
                                   std::optional<Identity> identity) const;
  asio::awaitable<platform::HttpResponse> perform(platform::HttpRequest request) const;

  std::string base_;
  std::shared_ptr<const platform::HttpClient> http_;
  // Declared last: destroyed (joined) first, while everything its jobs use still exists.
  mutable asio::thread_pool workers_;
};

}  // namespace zavel::daemon
