// Cleans arbitrary bytes as the machine's name and OS version are cleaned before they are
// sent: the result is valid UTF-8, cleaning it again changes nothing, and a cut keeps a
// prefix of the whole text.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/host_name.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string whole = zavel::displayText(bytes);
  const std::string cut = zavel::displayText(bytes, 80);
  try {
    (void)nlohmann::json(whole).dump();  // throws on text that is not UTF-8
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
  if (zavel::displayText(whole) != whole) std::abort();
  if (zavel::displayText(cut, 80) != cut) std::abort();
  if (!whole.starts_with(cut)) std::abort();
  if (cut.size() > whole.size()) std::abort();
  return 0;
}
