#include "platform/linux/curl_http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace zavel::platform::linux {

namespace {

// curl_global_init is not safe to race with other threads' first use of libcurl, so it
// runs once, before the first handle of the process exists.
void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) throw HttpTransportError(code, curl_easy_strerror(code));
  });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

bool sendable(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void append(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw HttpTransportError(CURLE_OUT_OF_MEMORY, "out of memory for headers");
  // Appending keeps the head of a list; only an empty list gets a new one.
  if (!list) list.reset(grown);
}

HeaderList headerList(const HttpRequest& request) {
  HeaderList list;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !sendable(name) || !sendable(value) ||
        name.find(':') != std::string::npos) {
      throw std::invalid_argument("header cannot be sent: " + name);
    }
    // curl drops "Name:" with nothing after it; "Name;" is its spelling of an empty value.
    append(list, value.empty() ? name + ";" : name + ": " + value);
  }
  // curl would otherwise add "Expect: 100-continue" to larger bodies and wait for the
  // server's interim answer.
  append(list, "Expect:");
  return list;
}

struct Sink {
  CURL* handle = nullptr;
  std::string body;
  std::size_t limit = 0;
  bool overflow = false;
  bool discarded = false;
};

// Only a 200 answer's body means anything to the caller, and only it is held to the size
// limit. Any other final answer ends with its headers: its status is the whole answer, and
// a 410 with a huge or endless body must still reach the caller as a 410.
bool cutOff(Sink& sink) {
  long status = 0;
  curl_easy_getinfo(sink.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status == 200) return false;  // 1xx is interim: the answer follows
  sink.discarded = true;
  return true;
}

std::size_t header(char* data, std::size_t size, std::size_t count, void* context) {
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  const bool lastLine = line == "\r\n" || line == "\n";
  // A short count makes curl stop with CURLE_WRITE_ERROR.
  return lastLine && cutOff(*static_cast<Sink*>(context)) ? 0 : bytes;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* context) {
  auto* sink = static_cast<Sink*>(context);
  if (cutOff(*sink)) return 0;
  const std::size_t bytes = size * count;
  if (sink->body.size() + bytes > sink->limit) {
    sink->overflow = true;
    return 0;
  }
  sink->body.append(data, bytes);
  return bytes;
}

int markSocket(void* /*context*/, curl_socket_t fd, curlsocktype /*purpose*/) {
  markDaemonSocketOrLog(fd);  // unmarked, the request still goes out
  return CURL_SOCKOPT_OK;
}

void set(CURL* handle, CURLoption option, auto value) {
  const CURLcode code = curl_easy_setopt(handle, option, value);
  if (code != CURLE_OK) throw HttpTransportError(code, curl_easy_strerror(code));
}

}  // namespace

CurlHttpClient::CurlHttpClient(std::optional<std::filesystem::path> caFile,
                               std::size_t maxResponseBytes, SocketMarking marking)
    : caFile_(std::move(caFile)), maxResponseBytes_(maxResponseBytes), marking_(marking) {
  initialiseOnce();
}

HttpResponse CurlHttpClient::post(const HttpRequest& request) const {
  const HeaderList headers = headerList(request);
  const Easy easy(curl_easy_init());
  if (!easy) throw HttpTransportError(CURLE_FAILED_INIT, "curl_easy_init failed");
  CURL* handle = easy.get();

  Sink sink;
  sink.handle = handle;
  sink.limit = maxResponseBytes_;
  char errorText[CURL_ERROR_SIZE] = {};
  const std::string caFile = caFile_ ? caFile_->string() : std::string();

  set(handle, CURLOPT_ERRORBUFFER, errorText);
  set(handle, CURLOPT_URL, request.url.c_str());
  set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // The daemon runs without threads of its own for signals; curl must not use SIGALRM.
  set(handle, CURLOPT_NOSIGNAL, 1L);
  set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // No proxy from the environment: the request goes to the origin it names or nowhere.
  set(handle, CURLOPT_PROXY, "");
  set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) set(handle, CURLOPT_CAINFO, caFile.c_str());
  set(handle, CURLOPT_POST, 1L);
  set(handle, CURLOPT_POSTFIELDS, request.body.data());
  set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  set(handle, CURLOPT_HTTPHEADER, headers.get());
  set(handle, CURLOPT_WRITEFUNCTION, &collect);
  set(handle, CURLOPT_WRITEDATA, &sink);
  set(handle, CURLOPT_HEADERFUNCTION, &header);
  set(handle, CURLOPT_HEADERDATA, &sink);
  if (marking_ == SocketMarking::daemon) set(handle, CURLOPT_SOCKOPTFUNCTION, &markSocket);

  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK && !sink.discarded) {
    if (sink.overflow) throw HttpTransportError(code, "answer larger than accepted");
    throw HttpTransportError(code, errorText[0] ? errorText : curl_easy_strerror(code));
  }
  if (status != 200) sink.body.clear();
  return HttpResponse{status, std::move(sink.body)};
}

}  // namespace zavel::platform::linux
