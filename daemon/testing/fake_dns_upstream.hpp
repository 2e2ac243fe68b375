#pragma once
// Test helper: a DNS server over TCP on 127.0.0.1 at a port the kernel picks, standing in
// for an upstream resolver. It reads one length-prefixed query per connection and does what
// its handler says: answer, stay silent, or close. It records every query it reads.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zavel::testing {

class FakeDNSUpstream {
 public:
  using Bytes = std::vector<std::uint8_t>;

  struct Action {
    enum Kind { answer, silent, close, rawBytes };
    Kind kind = answer;
    Bytes bytes;  // answer: the response, framed on sending; rawBytes: sent as they are
  };
  using Handler = std::function<Action(const Bytes& query)>;
  // A handler that also sees who asked: the client's end of the connection, still open.
  using PeerHandler =
      std::function<Action(const Bytes& query, const asio::ip::tcp::endpoint& client)>;

  static Action answer(Bytes response) { return {Action::answer, std::move(response)}; }
  static Action silent() { return {Action::silent, {}}; }
  static Action close() { return {Action::close, {}}; }
  static Action raw(Bytes bytes) { return {Action::rawBytes, std::move(bytes)}; }

  // `holdUntil`: replies wait until that many queries have arrived (to make queries overlap).
  explicit FakeDNSUpstream(Handler handler, std::size_t holdUntil = 0)
      : FakeDNSUpstream(PeerHandler([handler = std::move(handler)](const Bytes& query,
                                                                   const asio::ip::tcp::endpoint&) {
                          return handler(query);
                        }),
                        holdUntil) {}
  explicit FakeDNSUpstream(PeerHandler handler, std::size_t holdUntil = 0)
      : handler_(std::move(handler)),
        holdUntil_(holdUntil),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        endpoint_(acceptor_.local_endpoint()),
        released_(io_) {
    released_.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  FakeDNSUpstream(const FakeDNSUpstream&) = delete;
  FakeDNSUpstream& operator=(const FakeDNSUpstream&) = delete;
  ~FakeDNSUpstream() {
    io_.stop();
    thread_.join();
  }

  asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  std::size_t connections() const { return connections_.load(); }
  std::vector<Bytes> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  // Waits until `count` queries have arrived; false if they have not within `limit` (which
  // only bounds a failing run).
  bool waitForQueries(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return arrivedChanged_.wait_for(lock, limit, [&] { return queries_.size() >= count; });
  }

 private:
  static constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
      auto [ec] = co_await acceptor_.async_accept(*socket, kUse);
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<asio::ip::tcp::socket> socket) {
    std::uint8_t prefix[2];
    const auto prefixBuffer = asio::buffer(prefix);
    auto [e1, n1] = co_await asio::async_read(*socket, prefixBuffer, kUse);
    if (e1) co_return;
    Bytes query(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
    const auto queryBuffer = asio::buffer(query);
    auto [e2, n2] = co_await asio::async_read(*socket, queryBuffer, kUse);
    if (e2) co_return;
    std::size_t arrived = 0;
    {
      std::lock_guard lock(mutex_);
      queries_.push_back(query);
      arrived = queries_.size();
    }
    arrivedChanged_.notify_all();
    if (arrived >= holdUntil_) {
      released_.cancel();
    } else {
      co_await released_.async_wait(kUse);
    }
    std::error_code unknown;
    const Action action = handler_(query, socket->remote_endpoint(unknown));
    Bytes out;
    switch (action.kind) {
      case Action::answer:
        out.resize(action.bytes.size() + 2);
        out[0] = static_cast<std::uint8_t>(action.bytes.size() >> 8);
        out[1] = static_cast<std::uint8_t>(action.bytes.size() & 0xFF);
        std::copy(action.bytes.begin(), action.bytes.end(), out.begin() + 2);
        break;
      case Action::rawBytes: out = action.bytes; break;
      case Action::silent:
        silent_.push_back(socket);  // held open until the server goes
        co_return;
      case Action::close: co_return;
    }
    const auto outBuffer = asio::buffer(out);
    co_await asio::async_write(*socket, outBuffer, kUse);
  }

  PeerHandler handler_;
  const std::size_t holdUntil_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  const asio::ip::tcp::endpoint endpoint_;
  asio::steady_timer released_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> silent_;
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrivedChanged_;
  std::vector<Bytes> queries_;
  std::thread thread_;
};

}  // namespace zavel::testing
