/*
 * Runs daemon connections on a private Asio thread and delivers their replies on the Qt thread
 * that built the exchange. The constructor creates one shared Runtime: a relay QObject, an
 * io_context kept busy by a work guard, and a thread running it. connect() builds a
 * ServiceConnection on that io_context and pairs it with a share of the Runtime, so the thread
 * outlives every connection. Each reply is posted to the relay as a queued call, so the callback
 * runs on the relay's thread.
 */
#include "app/qt_service_exchange.hpp"

#include <QMetaObject>
#include <QObject>
#include <optional>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace zavel::app {

struct QtServiceExchange::Runtime {
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Dropping the guard before stopping lets run() return, so join cannot hang.
  ~Runtime() {
    work.reset();
    io.stop();
    thread.join();
    // The relay goes after the thread: nothing can post to it any more.
  }

  // Declared first so it is destroyed last, after io and the joined thread.
  QObject relay;  // on the Qt thread that made the runtime
  asio::io_context io;
  // Keeps run() from returning while nothing is queued. It is reset in the destructor.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  // Declared last so it starts only after io and the guard exist.
  std::thread thread{[this] { io.run(); }};
};

namespace {

// One connection and the runtime it runs on; the connection goes first.
struct Link {
  std::shared_ptr<void> runtime;
  std::unique_ptr<client::ServiceConnection> connection;
};

}  // namespace

QtServiceExchange::QtServiceExchange(platform::SystemPaths paths,
                                     std::shared_ptr<const platform::PeerIdentity> peers,
                                     client::ServiceConnection::Options options)
    : paths_(std::move(paths)),
      peers_(std::move(peers)),
      options_(std::move(options)),
      runtime_(std::make_shared<Runtime>()) {}

QtServiceExchange::~QtServiceExchange() = default;

FamilyModel::Exchange QtServiceExchange::connect() {
  auto link = std::make_shared<Link>(
      Link{runtime_, std::make_unique<client::ServiceConnection>(runtime_->io.get_executor(),
                                                                 paths_, peers_, options_)});
  QObject* relay = &runtime_->relay;
  // The link is captured by shared pointer, so the connection lives as long as any copy of this
  // function. The relay pointer stays valid because the link also holds the runtime.
  return [link, relay](std::string action, std::function<void(std::optional<DesktopStatus>)> done) {
    link->connection->request(action, [relay, done = std::move(done)](
                                          std::optional<DesktopStatus> reply) mutable {
      // The call is queued, so `done` runs in the relay thread's event loop rather than on the
      // Asio thread.
      QMetaObject::invokeMethod(
          relay,
          [done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); },
          Qt::QueuedConnection);
    });
  };
}

}  // namespace zavel::app
