#pragma once
// The model's connections to the daemon: client::ServiceConnection on an Asio thread owned
// here, with every answer carried back to the Qt thread that made this object.
//
// Answers go back through a relay object that lives on that thread. It outlives the Asio
// thread (which is stopped and joined first), so a late answer never reaches a dead relay;
// answers still queued for it when it goes are dropped. The model holds itself weakly in
// what it passes, so an answer for a model that has gone touches nothing.

#include <memory>

#include "app/family_model.hpp"
#include "client/service_connection.hpp"
#include "platform/peer_identity.hpp"
#include "platform/system_paths.hpp"

namespace zavel::app {

class QtServiceExchange {
 public:
  // Make on the Qt thread that is to receive the answers.
  QtServiceExchange(platform::SystemPaths paths,
                    std::shared_ptr<const platform::PeerIdentity> peers,
                    client::ServiceConnection::Options options = {});
  // Stops the Asio thread once no connection made here remains; answers not delivered by
  // then never are.
  ~QtServiceExchange();
  QtServiceExchange(const QtServiceExchange&) = delete;
  QtServiceExchange& operator=(const QtServiceExchange&) = delete;

  // A fresh connection. Dropping it ends its requests in flight with absent, as
  // ServiceConnection does. Call and drop on the Qt thread.
  FamilyModel::Exchange connect();

 private:
  struct Runtime;
  platform::SystemPaths paths_;
  std::shared_ptr<const platform::PeerIdentity> peers_;
  client::ServiceConnection::Options options_;
  std::shared_ptr<Runtime> runtime_;
};

}  // namespace zavel::app
