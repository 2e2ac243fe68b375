#pragma once
// The enforcement order the daemon pushes to the network filter, and its per-flow test.
//
// The filter holds no policy of its own: for every flow, and every chunk of data on a held
// flow, it asks `denies`. That call is on the hot path and does not allocate for ordinary
// host names.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json_fields.hpp"

namespace zavel {

// Hashes std::string and std::string_view alike, so sets of strings can be probed with a
// view without building a temporary string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

struct NetworkGate {
  bool active = false;
  bool blocked = false;
  bool enforceDNS = false;
  bool blockDarkWeb = false;
  bool blockSocialMedia = false;
  StringSet socialAddresses;  // text-form addresses seen in answers for social names

  // The device's own resolver.
  static const std::vector<std::string_view>& localResolvers();
  // The family-filter resolvers the device's own resolver forwards to, in table order.
  static const std::vector<std::string_view>& resolvers();
  // Plain addresses of public resolvers that also serve encrypted DNS.
  static const std::unordered_set<std::string_view>& encryptedResolverAddresses();
  // Host names of public DNS-over-HTTPS services, lower case.
  static const std::unordered_set<std::string_view>& encryptedResolvers();

  // Whether a flow to `host` (a name or an address in text form) on `port` (decimal, compared
  // as an exact string) must be dropped. `controlPlane`: the flow is the daemon's own;
  // `systemDNS`: it is the system resolver's.
  bool denies(std::string_view host, std::string_view port, bool controlPlane,
              bool systemDNS) const;

  friend bool operator==(const NetworkGate&, const NetworkGate&) = default;
};

json::Json toJson(const NetworkGate& gate);
// Throws json::DecodeError; every key is required.
NetworkGate networkGateFromJson(const json::Json& value);

}  // namespace zavel
