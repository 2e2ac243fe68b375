// Decodes arbitrary bytes as the JSON records that arrive from outside: the policy (from
// the cloud and the state file), the network gate (from the daemon, in the filter), the
// status (from the daemon, in the app and agent) and the ledger (from the state file).
// A decoded record must survive an encode/decode round trip unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/desktop_status.hpp"
#include "common/json_fields.hpp"
#include "common/network_gate.hpp"
#include "common/policy.hpp"
#include "common/usage_ledger.hpp"

namespace {

template <typename T, typename Decode>
void roundTrip(const zavel::json::Json& document, Decode decode) {
  try {
    const T value = decode(document);
    if (!(decode(zavel::toJson(value)) == value)) std::abort();
  } catch (const zavel::json::DecodeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zavel::json::Json document;
  try {
    document = zavel::json::parse(text);
  } catch (const zavel::json::DecodeError&) {
    return 0;
  }
  roundTrip<zavel::Policy>(document, zavel::policyFromJson);
  roundTrip<zavel::NetworkGate>(document, zavel::networkGateFromJson);
  roundTrip<zavel::DesktopStatus>(document, zavel::desktopStatusFromJson);
  roundTrip<zavel::UsageLedger>(document, zavel::usageLedgerFromJson);
  if (document.is_object()) {
    if (auto it = document.find("policy"); it != document.end()) {
      roundTrip<zavel::Policy>(*it, zavel::policyFromJson);
    }
  }
  return 0;
}
