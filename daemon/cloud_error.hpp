#pragma once
// Everything the cloud client throws when an exchange fails, under one base, so that a
// caller catches cloud failures in one place and tells DeviceError::unpaired apart from the
// rest where it must.

#include <stdexcept>
#include <string>

namespace zavel::daemon {

// A cloud exchange failed. Thrown as is when the request could not be sent at all (a body
// or header that cannot be written); otherwise one of the types below.
class CloudError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No answer came back: no connection, the time-out, TLS, a 200 answer over the size limit.
// `code()` is the transport library's own error code.
class CloudTransportError : public CloudError {
 public:
  CloudTransportError(int code, const std::string& message) : CloudError(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A 200 answer whose body is not JSON; the message is the parser's.
class CloudParseError : public CloudError {
 public:
  using CloudError::CloudError;
};

}  // namespace zavel::daemon
