// Reads arbitrary bytes as a DNS query's question. An accepted question must describe the
// message truthfully: it ends inside the message and its name is a lower-case dotted name
// within the limits.

#include <cstdint>
#include <cstdlib>

#include "common/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 70'000) return 0;
  const auto question = zavel::DNSMessage::question({data, size});
  if (!question) return 0;
  const auto& name = question->name;
  if (question->end < 17 || static_cast<std::size_t>(question->end) > size) std::abort();
  if (name.size() > zavel::DNSMessage::kMaxNameLength - 1) std::abort();
  if (!name.empty() && (name.front() == '.' || name.back() == '.')) std::abort();
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 33 || c > 126 || (c >= 'A' && c <= 'Z')) std::abort();
    if (c == '.' && i + 1 < name.size() && name[i + 1] == '.') std::abort();  // empty label
  }
  return 0;
}
