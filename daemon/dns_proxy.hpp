#pragma once
// What the protection service needs of the local DNS proxy: set whether social-media names
// are refused and whether DNS is enforced (starting the proxy if needed) and learn its
// readiness and the social addresses it has seen, or stop it. LocalDNS is the real proxy; tests
// give the service an in-memory one.

#include "common/network_gate.hpp"

namespace zavel::daemon {

class DnsProxy {
 public:
  struct Status {
    bool ready = false;   // both listeners are up
    StringSet addresses;  // the live learned social addresses

    friend bool operator==(const Status&, const Status&) = default;
  };

  virtual ~DnsProxy() = default;
  // Synchronous: returns once the proxy has applied the settings. Never throws.
  // `enforceDNS`: the gate's enforceDNS; the proxy turns browsers away from encrypted DNS.
  virtual Status configure(bool blockSocialMedia, bool enforceDNS) = 0;
  // Closes the listeners and forgets the learned addresses; the next configure starts afresh.
  virtual void stop() = 0;
};

}  // namespace zavel::daemon
