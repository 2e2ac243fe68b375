#pragma once
// Test helper: a real HTTP or HTTPS server on 127.0.0.1 at a port the kernel picks, which
// records every request it receives. A test can hold the answers back and release them
// later, to interleave its own operations with a request in flight.

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zavel::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;  // case-insensitive names
  std::string body;

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer() : server_(std::make_unique<httplib::Server>()), scheme_("http") { record(); }
  // HTTPS with a PEM certificate chain and key.
  LoopbackHttpServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
      : server_(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str())),
        scheme_("https") {
    if (!server_->is_valid()) throw std::runtime_error("TLS server could not load its key");
    record();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer() { stop(); }

  // Register handlers here before start().
  httplib::Server& server() { return *server_; }

  void start() {
    // The server writes headers and body separately; with Nagle's algorithm each answer
    // would wait for the client's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("could not bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }

  void stop() {
    if (!thread_.joinable()) return;
    release();
    // stop() only takes effect once the accept loop runs.
    while (!server_->is_running()) std::this_thread::yield();
    server_->stop();
    thread_.join();
  }

  int port() const { return port_; }
  // The origin to give a client: the certificate names "localhost" and 127.0.0.1.
  std::string origin() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void forgetRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }
  // How many requests to `path` have arrived, held ones included.
  std::size_t requestsTo(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& request : requests_) n += request.path == path ? 1 : 0;
    return n;
  }

  // From now on each request is handled and recorded, and then its answer waits, unsent,
  // until release(). Holding needs a thread per waiting request (the server has several).
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // The same for requests to `path` only, so that the calls before it in a sequence go
  // through.
  void hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    heldPaths_.insert(path);
  }
  // Lets every waiting request and every later one through to its handler.
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      heldPaths_.clear();
    }
    changed_.notify_all();
  }

 private:
  void record() {
    // Runs after the handler, before the answer is written: a client that has its answer,
    // or waits for a held one, finds its request recorded.
    server_->set_post_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      std::unique_lock lock(mutex_);
      requests_.push_back({request.method, request.path, request.headers, request.body});
      changed_.wait(lock, [this, &request] { return !held_ && !heldPaths_.count(request.path); });
    });
  }

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::set<std::string> heldPaths_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace zavel::testing
