#pragma once
// One blocking HTTP POST, as the cloud client needs it: URL, headers, body and a time-out
// in, status and body out. Nothing is kept between requests (no cookies, cache,
// credentials or connection state that outlives a call) and redirects are never followed,
// so a 3xx answer comes back as it is.

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zavel::platform {

struct HttpRequest {
  std::string url;
  // Sent in this order. Names and values must not contain CR, LF or NUL; an empty value
  // is sent as an empty header, not dropped.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{12'000};
};

struct HttpResponse {
  // The HTTP status of the answer; 0 when what came back was not an HTTP response.
  long status = 0;
  // The answer's body when the status is 200; empty for every other status, whose body
  // carries nothing the caller reads.
  std::string body;
};

// The request never produced an answer: no connection, time-out, TLS failure, a 200
// answer larger than the client accepts. `code()` is the transport library's own error code.
class HttpTransportError : public std::runtime_error {
 public:
  HttpTransportError(int code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class HttpClient {
 public:
  // The largest answer body a client accepts; larger ones fail as transport errors. The
  // cloud's policy answers are the largest documents the system moves.
  static constexpr std::size_t kMaxResponseBytes = 4 * 1024 * 1024;

  virtual ~HttpClient() = default;
  // Blocks for at most about `request.timeout`. Safe to call from several threads at once.
  // Throws HttpTransportError for transport failures and std::invalid_argument for a
  // header that could not be sent as given.
  virtual HttpResponse post(const HttpRequest& request) const = 0;
};

}  // namespace zavel::platform
