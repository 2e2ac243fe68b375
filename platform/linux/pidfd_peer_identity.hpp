#pragma once
// Peer identity on Linux: the uid from SO_PEERCRED, the process pinned with a pidfd (see
// peer_credentials.hpp for the two ways and what each guarantees) and judged by the
// executable it runs (see process_identity.hpp).

#include "platform/linux/peer_credentials.hpp"
#include "platform/peer_identity.hpp"
#include "platform/system_paths.hpp"

namespace zavel::platform::linux {

class PidfdPeerIdentity final : public PeerIdentity {
 public:
  // `paths` gives the places where the system vouches for executables.
  explicit PidfdPeerIdentity(SystemPaths paths, PinStrategy strategy = PinStrategy::automatic)
      : paths_(std::move(paths)), strategy_(strategy) {}

  PeerProcess peerOf(int socket, bool withCode) const override;
  ProcessIdentity processIdentity(std::int32_t pid) const override;

 private:
  SystemPaths paths_;
  PinStrategy strategy_;
};

}  // namespace zavel::platform::linux
