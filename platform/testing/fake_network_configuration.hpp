#pragma once
// Test helper: an in-memory network configuration store. Services, connection statuses and
// every failure the store can report are set by the test; sessions work on a copy that
// commit() puts in place, as in the real store.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_configuration.hpp"

namespace zavel::testing {

class FakeNetworkConfiguration final : public platform::NetworkConfiguration {
 public:
  struct Failures {
    bool locked = false;              // another session holds the lock
    bool servicesUnreadable = false;  // the service list cannot be read
    bool writeFails = false;          // setDNSConfiguration fails
    bool commitFails = false;
    bool applyFails = false;
  };

  std::vector<platform::NetworkService> services;
  std::map<std::string, platform::ConnectionStatus> connections;
  Failures fail;
  int sessions = 0;  // sessions opened (locks taken)
  int commits = 0;
  int applies = 0;
  bool sessionOpen = false;

  // A service with DNS servers `servers` (absent: a DNS configuration without the key).
  void addService(std::string identifier, std::optional<std::vector<std::string>> servers,
                  bool enabled = true) {
    platform::PropertyList dns = platform::PropertyList::dictionary();
    if (servers) dns.set("ServerAddresses", platform::PropertyList::stringArray(*servers));
    services.push_back({std::move(identifier), enabled, std::move(dns)});
  }

  platform::NetworkService* find(const std::string& identifier) {
    for (auto& service : services) {
      if (service.identifier == identifier) return &service;
    }
    return nullptr;
  }

  // The service's server list as stored; absent when the key is missing or not a list.
  std::optional<std::vector<std::string>> servers(const std::string& identifier) {
    const platform::NetworkService* service = find(identifier);
    if (service == nullptr || !service->dns) return std::nullopt;
    const auto value = service->dns->get("ServerAddresses");
    return value ? value->asStringArray() : std::nullopt;
  }

  std::unique_ptr<platform::NetworkConfigurationSession> lockedSession(std::string_view) override {
    if (fail.locked || sessionOpen) return nullptr;
    ++sessions;
    return std::make_unique<Session>(*this);
  }

  std::optional<std::vector<std::string>> serviceIdentifiers(std::string_view) const override {
    if (fail.servicesUnreadable) return std::nullopt;
    std::vector<std::string> identifiers;
    for (const auto& service : services) {
      if (!service.identifier.empty()) identifiers.push_back(service.identifier);
    }
    return identifiers;
  }

  std::optional<platform::ConnectionStatus> connectionStatus(
      std::string_view identifier) const override {
    const auto found = connections.find(std::string(identifier));
    if (found == connections.end()) return std::nullopt;
    return found->second;
  }

 private:
  class Session final : public platform::NetworkConfigurationSession {
   public:
    explicit Session(FakeNetworkConfiguration& store) : store_(store), working_(store.services) {
      store_.sessionOpen = true;
    }
    ~Session() override { store_.sessionOpen = false; }

    std::optional<std::vector<platform::NetworkService>> services() const override {
      if (store_.fail.servicesUnreadable) return std::nullopt;
      return working_;
    }
    std::optional<platform::NetworkService> service(std::string_view identifier) const override {
      for (const auto& service : working_) {
        if (service.identifier == identifier) return service;
      }
      return std::nullopt;
    }
    bool setDNSConfiguration(std::string_view identifier,
                             const platform::PropertyList& configuration) override {
      if (store_.fail.writeFails) return false;
      for (auto& service : working_) {
        if (service.identifier == identifier && service.dns) {
          service.dns = configuration;
          return true;
        }
      }
      return false;
    }
    bool commit() override {
      if (store_.fail.commitFails) return false;
      ++store_.commits;
      store_.services = working_;
      return true;
    }
    bool apply() override {
      if (store_.fail.applyFails) return false;
      ++store_.applies;
      return true;
    }

   private:
    FakeNetworkConfiguration& store_;
    std::vector<platform::NetworkService> working_;
  };
};

}  // namespace zavel::testing
