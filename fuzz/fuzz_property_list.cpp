// Property lists from files other programs write (the network configuration store, bundle
// information, stored backups): any bytes are refused or read, and what is read can be
// written in both formats and read again, without a crash. No equality is asked of the round
// trip: libplist changes strings that are not UTF-8 and values XML cannot carry.

#include <cstdint>
#include <string_view>

#include "platform/property_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zavel::platform::PropertyList;
  using zavel::platform::PropertyListError;
  if (size > 64 * 1024) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const PropertyList list = PropertyList::parse(bytes);
    const zavel::Bytes binary = list.toBinary();
    try {
      (void)PropertyList::parse(
          std::string_view(reinterpret_cast<const char*>(binary.data()), binary.size()));
    } catch (const PropertyListError&) {
    }
    (void)PropertyList::parse(list.toXML()).keys();
  } catch (const PropertyListError&) {
  }
  return 0;
}
