#pragma once
// Bundle information read from a bundle's Contents/Info.plist.
//
// The daemon reads bundles that any user may have made, as root, so the information list is
// first opened without following it into anything but a regular file (a link to a device
// or a FIFO is never opened for reading) and is refused unread when it is larger than a
// property list may be.

#include "platform/bundle_info.hpp"

namespace zavel::platform::linux {

class PlistBundleInfo final : public BundleInfo {
 public:
  // Absent when <bundle>/Contents/Info.plist is missing, not a regular file, unreadable,
  // larger than PropertyList::kMaxBytes, not a property list, or not a dictionary.
  std::optional<BundleDescription> describe(const std::filesystem::path& bundle) const override;
};

}  // namespace zavel::platform::linux
