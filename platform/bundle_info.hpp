#pragma once
// What an application bundle says about itself: its identifier and information dictionary
// (Contents/Info.plist).

#include <filesystem>
#include <optional>
#include <string>

#include "platform/property_list.hpp"

namespace zavel::platform {

struct BundleDescription {
  std::optional<std::string> identifier;  // CFBundleIdentifier, when a text
  PropertyList information = PropertyList::dictionary();
};

class BundleInfo {
 public:
  virtual ~BundleInfo() = default;
  // Absent when `bundle` cannot be opened as a bundle (no directory, no readable information
  // list, one that is not a property list).
  virtual std::optional<BundleDescription> describe(const std::filesystem::path& bundle) const = 0;
};

}  // namespace zavel::platform
