#pragma once
// The kernel flow host: puts each gate the provider holds in force in the kernel, as one
// nftables table applied atomically through libnftables (see nft_ruleset.hpp for its rules).
// Flows stay the business of the host it wraps, if any (the filter program's local feed), so
// the provider's flow-by-flow verdicts and the kernel's rules run side by side.
//
// The table outlives the process on purpose: a filter that dies leaves the last gate in force
// (a blocking one keeps blocking). Only an inactive gate removes it.
//
// Acts on the network namespace the calling thread was in when the host was made: the
// libnftables context's netlink socket is opened with it.
//
// Thread-safe: one transaction at a time.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/network_gate.hpp"
#include "platform/flow_host.hpp"

struct nft_ctx;

namespace zavel::platform::linux {

class NftFlowHost final : public FlowHost {
 public:
  // `flows`: the host that shows the provider flows, kept by the caller; null for none.
  explicit NftFlowHost(FlowHost* flows = nullptr);
  ~NftFlowHost() override;
  NftFlowHost(const NftFlowHost&) = delete;
  NftFlowHost& operator=(const NftFlowHost&) = delete;

  // Passed on to the wrapped host; without one, settings always apply.
  void applySettings(SettingsCompletion completion) override;
  void updateFlow(const Flow& flow, const DataVerdict& verdict) override;
  bool satisfies(const AuditToken& token, const CodeRequirement& requirement) override;

  // Puts `gate` in force in one transaction. Absent on success, otherwise why not (the
  // kernel's previous table then stays as it was).
  std::optional<std::string> enforce(const NetworkGate& gate);

  // The text of the table as the kernel holds it; absent when there is none.
  std::optional<std::string> listTable();

 private:
  std::optional<std::string> runLocked(const std::string& commands);

  FlowHost* flows_;
  std::mutex lock_;
  nft_ctx* context_;
};

}  // namespace zavel::platform::linux
