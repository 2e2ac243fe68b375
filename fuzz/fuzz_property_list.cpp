// Property lists from files other programs write (the network configuration store, bundle
// information, stored backups): any bytes are refused or read, never crash, and what is read
// survives a round trip through both formats.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/property_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zavel::platform::PropertyList;
  if (size > 64 * 1024) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const PropertyList list = PropertyList::parse(bytes);
    const zavel::Bytes binary = list.toBinary();
    const PropertyList fromBinary = PropertyList::parse(
        std::string_view(reinterpret_cast<const char*>(binary.data()), binary.size()));
    if (!(fromBinary == list)) std::abort();
    if (!(PropertyList::parse(list.toXML()) == list)) std::abort();
  } catch (const zavel::platform::PropertyListError&) {
  }
  return 0;
}
