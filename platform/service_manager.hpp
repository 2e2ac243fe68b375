#pragma once
// Registration of the app's background services (the daemon and the session agent) with the
// system's service manager.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zavel::platform {

class ServiceManager {
 public:
  // The platform's registration states, with its numbers.
  enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

  class Service {
   public:
    virtual ~Service() = default;
    virtual Status status() const = 0;
    // Registers the service; an error text on failure.
    virtual std::optional<std::string> registerService() = 0;
  };

  virtual ~ServiceManager() = default;
  // The service described by the registration file `plistName` inside the app's bundle.
  virtual std::unique_ptr<Service> daemonService(std::string_view plistName) = 0;
  virtual std::unique_ptr<Service> agentService(std::string_view plistName) = 0;
  // Shows the person the page where background items are approved.
  virtual void openSystemSettingsLoginItems() = 0;
};

}  // namespace zavel::platform
