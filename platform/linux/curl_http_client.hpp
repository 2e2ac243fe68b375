#pragma once
// HttpClient over libcurl: one easy handle per request, so nothing (cookies, connections,
// TLS sessions, credentials) carries over from one request to the next.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "platform/http_client.hpp"
#include "platform/socket_mark.hpp"

namespace zavel::platform::linux {

class CurlHttpClient final : public HttpClient {
 public:
  // 200 answers larger than this are refused as a transport failure; the cloud's documents
  // are a few kilobytes. Other answers never reach the limit: their body is not read.
  static constexpr std::size_t kDefaultMaxResponseBytes = kMaxResponseBytes;

  // `caFile`, when given, is a PEM bundle trusted in addition to the system's (the local
  // test CA of development builds). Peer and host name verification are always on.
  // `marking`: the daemon's client marks every socket it opens (markDaemonSocketOrLog).
  explicit CurlHttpClient(std::optional<std::filesystem::path> caFile = std::nullopt,
                          std::size_t maxResponseBytes = kDefaultMaxResponseBytes,
                          SocketMarking marking = SocketMarking::none);

  HttpResponse post(const HttpRequest& request) const override;

 private:
  std::optional<std::filesystem::path> caFile_;
  std::size_t maxResponseBytes_;
  SocketMarking marking_;
};

}  // namespace zavel::platform::linux
