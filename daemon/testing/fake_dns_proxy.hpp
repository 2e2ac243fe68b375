#pragma once
// Test helper: an in-memory DNS proxy that answers configure() with the status the test
// sets (ready or not, the social addresses) and records every call.

#include <vector>

#include "daemon/dns_proxy.hpp"

namespace zavel::testing {

class FakeDnsProxy final : public daemon::DnsProxy {
 public:
  Status status{.ready = true, .addresses = {}};
  std::vector<bool> configured;   // blockSocialMedia of each configure(), in order
  std::vector<bool> enforcedDNS;  // enforceDNS of each configure(), in order
  int stops = 0;

  Status configure(bool blockSocialMedia, bool enforceDNS) override {
    configured.push_back(blockSocialMedia);
    enforcedDNS.push_back(enforceDNS);
    return status;
  }
  void stop() override { ++stops; }
};

}  // namespace zavel::testing
