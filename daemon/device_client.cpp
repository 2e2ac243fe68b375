/*
 * Implements DeviceClient. callable() and device() build the URL and an object body. send() adds
 * the headers, serialises the body and awaits perform(), which runs the blocking HttpClient::post
 * on the worker pool and resumes the caller on its own executor. answerObject turns the status and
 * body into a JSON object or a DeviceError, and throwAsCloudError logs each failure and rethrows
 * it as a CloudError type. The file also builds the beginEnrollment body from host information.
 */
#include "daemon/device_client.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/host_name.hpp"
#include "platform/log.hpp"

namespace zavel::daemon {

using json::Json;

namespace {

// User-perceived characters, as the parent's app shows the name.
constexpr std::size_t kHostNameCharacters = 80;

std::string joined(const std::string& base, std::string_view component) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += '/';
  url += component;
  return url;
}

// Bodies are maps; a default-constructed (null) value is the empty map.
Json objectBody(Json body) {
  if (body.is_null()) return Json::object();
  if (!body.is_object()) throw std::invalid_argument("a cloud request body must be an object");
  return body;
}

Json answerObject(const platform::HttpResponse& response) {
  // A status outside 100–599 is reported as malformed rather than as a transport status.
  if (response.status < 100 || response.status > 599) throw DeviceError::malformed();
  // 410 first: the cloud's word that this device is gone outranks every other reading.
  if (response.status == 410) throw DeviceError::unpaired();
  // Every other status, 201, 204 and redirects included, becomes transport(status), and the body
  // is never read.
  if (response.status != 200) throw DeviceError::transport(response.status);
  // A body that is not JSON fails here; throwAsCloudError reports that as CloudParseError.
  Json answer = json::parse(response.body);
  if (!answer.is_object()) throw DeviceError::malformed();
  return answer;
}

constexpr std::string_view kLogSubsystem = "com.zavelapp.family.mac.service";

void logFailure(const std::string& url, const std::exception& error) {
  platform::log::debug(kLogSubsystem, "cloud", "POST " + url + " failed: " + error.what());
}

// Every failure of one exchange leaves as a CloudError.
[[noreturn]] void throwAsCloudError(std::exception_ptr failure, const std::string& url) {
  // CloudError and its subtypes pass through unchanged and the transport and decode failures are
  // converted. The std::exception branch comes last, so it only gets what the specific branches
  // did not.
  try {
    std::rethrow_exception(failure);
  } catch (const CloudError& error) {
    logFailure(url, error);
    throw;
  } catch (const platform::HttpTransportError& error) {
    logFailure(url, error);
    throw CloudTransportError(error.code(), error.what());
  } catch (const json::DecodeError& error) {
    logFailure(url, error);
    throw CloudParseError(error.what());
  } catch (const std::exception& error) {
    // A body or header that cannot be written: nothing was sent.
    logFailure(url, error);
    throw CloudError(std::string("request not sent: ") + error.what());
  }
}

// Runs one blocking request on the worker pool and completes the awaiting handler on its
// own executor, keeping that executor's loop alive (outstanding work) meanwhile.
template <typename Handler, typename Work>
struct RequestJob {
  std::shared_ptr<const platform::HttpClient> http;
  platform::HttpRequest request;
  Handler handler;
  Work work;

  // Runs on a worker thread. The response or the exception is captured rather than thrown, so
  // either one reaches the awaiting coroutine through the completion.
  void operator()() {
    std::exception_ptr error;
    platform::HttpResponse response;
    try {
      response = http->post(request);
    } catch (...) {
      error = std::current_exception();
    }
    // Moved into a local, so the outstanding-work hold ends when this call returns, after the
    // completion is already queued on that executor.
    Work home = std::move(work);
    asio::post(home, Completion{std::move(handler), error, std::move(response)});
  }

  struct Completion {
    Handler handler;
    std::exception_ptr error;
    platform::HttpResponse response;
    // Runs on the caller's executor; with use_awaitable, a non-null exception is rethrown in the
    // awaiting coroutine, and otherwise the response becomes the co_await result.
    void operator()() { std::move(handler)(error, std::move(response)); }
  };
};

struct StartRequest {
  std::shared_ptr<const platform::HttpClient> http;
  asio::thread_pool::executor_type workers;

  template <typename Handler>
  void operator()(Handler&& handler, platform::HttpRequest request) const {
    // The handler's associated executor is the awaiting coroutine's; tracking outstanding work
    // keeps its io_context from running out of work while the request is on a worker.
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    using Job = RequestJob<std::decay_t<Handler>, decltype(work)>;
    Job job{http, std::move(request), std::forward<Handler>(handler), std::move(work)};
    asio::post(workers, std::move(job));
  }
};

}  // namespace

Json capabilityList() {
  Json list = Json::array();
  for (std::string_view capability : kCapabilities) list.push_back(std::string(capability));
  return list;
}

std::string enrollmentHostName(const std::optional<std::string>& localizedName) {
  if (!localizedName || localizedName->empty()) return "Mac";
  return displayText(*localizedName, kHostNameCharacters);
}

std::string enrollmentOSVersion(std::string_view reported) { return displayText(reported); }

Json beginEnrollmentBody(const platform::HostInfo& host, std::string claimSecretHash) {
  Json body = Json::object();
  body["platform"] = "macos";
  body["hostname"] = enrollmentHostName(host.localizedHostName());
  body["osVersion"] = enrollmentOSVersion(host.osVersion());
  body["appVersion"] = std::string(kAppVersion);
  body["claimSecretHash"] = std::move(claimSecretHash);
  body["capabilities"] = capabilityList();
  body["recoverableClaim"] = true;
  return body;
}

DeviceClient::DeviceClient(std::string base, std::shared_ptr<const platform::HttpClient> http,
                           std::size_t workers)
    : base_(std::move(base)), http_(std::move(http)), workers_(workers) {
  if (!http_) throw std::invalid_argument("DeviceClient needs an HttpClient");
}

DeviceClient::~DeviceClient() = default;

asio::awaitable<Json> DeviceClient::callable(std::string name, Json body) const {
  Json envelope = Json::object();
  envelope["data"] = objectBody(std::move(body));
  std::string url = joined(base_, name);
  std::optional<Identity> anonymous;
  // `url` is moved into send(), so a copy is kept for the log line of the result check below.
  const std::string where = url;
  Json answer = co_await send(std::move(url), std::move(envelope), std::move(anonymous));
  auto result = answer.find("result");
  // An absent result and a string, null or array result are all malformed. They go through
  // throwAsCloudError, so they are logged like send()'s failures.
  if (result == answer.end() || !result->is_object()) {
    throwAsCloudError(std::make_exception_ptr(DeviceError::malformed()), where);
  }
  co_return std::move(*result);
}

asio::awaitable<Json> DeviceClient::device(std::string path, Identity identity, Json body) const {
  std::string url = joined(base_, std::string(kDevicePath) + path);
  Json object = objectBody(std::move(body));
  std::optional<Identity> credential = std::move(identity);
  Json answer = co_await send(std::move(url), std::move(object), std::move(credential));
  co_return answer;
}

asio::awaitable<Json> DeviceClient::send(std::string url, Json body,
                                         std::optional<Identity> identity) const {
  // Every failure in building the request, in perform() or in answerObject is captured and
  // converted after the try block, in one place.
  std::exception_ptr failure;
  try {
    platform::HttpRequest request;
    request.url = url;
    request.timeout = kTimeout;
    request.headers = {{"Content-Type", "application/json"}, {"Accept-Language", "pt-BR"}};
    if (identity) {
      request.headers.emplace_back("X-Zavel-Device", identity->deviceId);
      request.headers.emplace_back("X-Zavel-Key", identity->deviceKey);
    }
    // dump() fails on text that is not valid UTF-8; that failure is caught below and leaves as
    // CloudError before anything is sent.
    request.body = body.dump();
    platform::HttpResponse response = co_await perform(std::move(request));
    co_return answerObject(response);
  } catch (...) {
    failure = std::current_exception();
  }
  throwAsCloudError(failure, url);
}

asio::awaitable<platform::HttpResponse> DeviceClient::perform(platform::HttpRequest request) const {
  // A fresh StartRequest per request carries the shared HttpClient and the pool executor;
  // async_initiate with use_awaitable suspends the coroutine until the job's completion runs.
  StartRequest start{http_, workers_.get_executor()};
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(std::exception_ptr, platform::HttpResponse)>(
      std::move(start), asio::use_awaitable, std::move(request));
}

}  // namespace zavel::daemon
