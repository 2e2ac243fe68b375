#include "platform/linux/nft_flow_host.hpp"

#include <nftables/libnftables.h>

#include "platform/linux/nft_ruleset.hpp"
#include "platform/socket_mark.hpp"

namespace zavel::platform::linux {

NftFlowHost::NftFlowHost(FlowHost* flows) : flows_(flows), context_(nft_ctx_new(NFT_CTX_DEFAULT)) {
  if (!context_) return;
  // Messages go to buffers we read, never to the process's standard streams.
  nft_ctx_buffer_output(context_);
  nft_ctx_buffer_error(context_);
}

NftFlowHost::~NftFlowHost() {
  if (context_) nft_ctx_free(context_);
}

void NftFlowHost::applySettings(SettingsCompletion completion) {
  if (flows_) {
    flows_->applySettings(std::move(completion));
    return;
  }
  completion(std::nullopt);
}

void NftFlowHost::updateFlow(const Flow& flow, const DataVerdict& verdict) {
  // The kernel needs no word per flow: the table in force already cuts it.
  if (flows_) flows_->updateFlow(flow, verdict);
}

bool NftFlowHost::satisfies(const AuditToken& token, const CodeRequirement& requirement) {
  return flows_ && flows_->satisfies(token, requirement);
}

std::optional<std::string> NftFlowHost::enforce(const NetworkGate& gate) {
  const std::string commands = compileRuleset(gate, kDaemonSocketMark);
  std::lock_guard guard(lock_);
  return runLocked(commands);
}

std::optional<std::string> NftFlowHost::listTable() {
  std::lock_guard guard(lock_);
  const std::string command =
      "list table " + std::string(kNftFamily) + " " + std::string(kNftTable) + "\n";
  if (runLocked(command)) return std::nullopt;
  return std::string(nft_ctx_get_output_buffer(context_));
}

std::optional<std::string> NftFlowHost::runLocked(const std::string& commands) {
  if (!context_) return "nftables: no context";
  const int status = nft_run_cmd_from_buffer(context_, commands.c_str());
  // Reading a buffer hands it over and starts the next one empty.
  std::string error = nft_ctx_get_error_buffer(context_);
  if (status == 0) return std::nullopt;
  while (!error.empty() && error.back() == '\n') error.pop_back();
  return "nftables: " + (error.empty() ? std::string("the transaction failed") : error);
}

}  // namespace zavel::platform::linux
