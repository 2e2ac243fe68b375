#pragma once
// Who may talk to whom over the system's two local services: what each side requires of
// the other. The uid comes from the kernel and is the security boundary; the code
// requirement is defence in depth on top of it.
//
//   service               side        requires of the other side
//   daemon's service      daemon      a user (uid kFirstUserUid or above), signed as the
//                                     app or the agent: root and system accounts are
//                                     never clients
//                         app, agent  root, signed as the daemon
//   filter's service      filter      root, signed as the daemon
//                         daemon      root, signed as the filter
//
// The filter never calls the daemon.

#include <cstdint>

#include "platform/ipc.hpp"

namespace zavel::platform::ipc {

inline constexpr std::uint32_t kFirstUserUid = 500;

// The daemon, of the app or agent calling its service.
PeerRule daemonClientRule();
// The app and the agent, of the daemon they call.
PeerRule daemonRule();
// The filter, of the daemon delivering gates.
PeerRule gateSenderRule();
// The daemon, of the filter it delivers gates to.
PeerRule filterRule();

}  // namespace zavel::platform::ipc
