#pragma once
// The service manager's stand-in: registrations of the daemon and the agent kept in
// "services.json" under the stand-ins' directory (manager_state.hpp), with the platform's
// status values. What a registration does is settable per service, for tests and the demo:
// it enables the service (the default), leaves it waiting for the person's approval, or
// fails. On Linux the real services are systemd units, installed by scripts/install-system.
//
// The document: {"services": {"<plist name>": {"status": "enabled", "onRegister": "enables"}},
// "loginItemsOpened": 1}. A service it does not name is notRegistered. Use from one thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/service_manager.hpp"
#include "platform/system_paths.hpp"

namespace zavel::platform::sim {

class FileServiceManager final : public ServiceManager {
 public:
  enum class Registration { enables, requiresApproval, fails };

  // `bundle` is the app bundle whose launch definitions the registrations name: a service
  // whose definition is missing there is notFound, as on the platform. Empty: every
  // definition counts as present.
  FileServiceManager(const SystemPaths& paths, std::filesystem::path bundle);

  std::unique_ptr<Service> daemonService(std::string_view plistName) override;
  std::unique_ptr<Service> agentService(std::string_view plistName) override;
  // Counted in the document; there is no settings page to show.
  void openSystemSettingsLoginItems() override;

  // Sets the recorded status, as the person approving or removing an item would.
  void setStatus(std::string_view plistName, Status status);
  // What the next registrations of `plistName` do.
  void setRegistration(std::string_view plistName, Registration registration);
  int loginItemsOpened() const;
  const std::filesystem::path& stateFile() const { return file_; }

 private:
  std::filesystem::path file_;
  std::filesystem::path bundle_;
};

}  // namespace zavel::platform::sim
