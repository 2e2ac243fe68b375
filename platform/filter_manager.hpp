#pragma once
// The system's content-filter configuration: which provider filters sockets, its name, and
// whether it is on.

#include <functional>
#include <optional>
#include <string>

namespace zavel::platform {

struct FilterProviderConfiguration {
  bool filterSockets = false;
  bool filterPackets = false;
  std::string filterDataProviderBundleIdentifier;
  friend bool operator==(const FilterProviderConfiguration&,
                         const FilterProviderConfiguration&) = default;
};

class FilterManager {
 public:
  // An error text, or absent on success. Called later on the thread that asked.
  using Completion = std::function<void(std::optional<std::string> error)>;

  virtual ~FilterManager() = default;
  virtual void loadFromPreferences(Completion completion) = 0;
  virtual void setProviderConfiguration(FilterProviderConfiguration configuration) = 0;
  virtual void setLocalizedDescription(std::string description) = 0;
  virtual void setEnabled(bool enabled) = 0;
  virtual void saveToPreferences(Completion completion) = 0;
};

}  // namespace zavel::platform
