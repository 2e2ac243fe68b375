/*
 * Builds each PeerRule from a uid check and a code requirement naming the allowed family members.
 */
#include "platform/peer_rules.hpp"

#include "common/family_ids.hpp"

namespace zavel::platform::ipc {

namespace {

bool isRoot(std::uint32_t euid) { return euid == 0; }
// With kFirstUserUid at 500, uid 500 counts as a user and uid 499 does not; root never does.
bool isUser(std::uint32_t euid) { return euid >= kFirstUserUid; }

}  // namespace

PeerRule daemonClientRule() {
  return {isUser, FamilyIDs::requirement({FamilyIDs::kApp, FamilyIDs::kAgent})};
}

PeerRule daemonRule() { return {isRoot, FamilyIDs::requirement({FamilyIDs::kService})}; }

PeerRule gateSenderRule() { return {isRoot, FamilyIDs::requirement({FamilyIDs::kService})}; }

PeerRule filterRule() { return {isRoot, FamilyIDs::requirement({FamilyIDs::kFilter})}; }

}  // namespace zavel::platform::ipc
