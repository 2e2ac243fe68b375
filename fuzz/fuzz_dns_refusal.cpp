// Turns arbitrary bytes into an error response: the first byte is the RCODE, the rest the
// query. A refusal must be exactly the query's header and question with the flags and
// counts rewritten.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "common/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 70'000) return 0;
  const std::uint8_t code = data[0];
  const zavel::DNSMessage::View query(data + 1, size - 1);
  const auto refusal = zavel::DNSMessage::refusal(query, code);
  const auto question = zavel::DNSMessage::question(query);
  if (refusal.has_value() != question.has_value()) std::abort();
  if (!refusal) return 0;
  const auto& r = *refusal;
  if (static_cast<std::int64_t>(r.size()) != question->end) std::abort();
  if (r[0] != query[0] || r[1] != query[1]) std::abort();
  if (r[2] != (0x80 | (query[2] & 0x01)) || r[3] != (0x80 | (code & 0x0F))) std::abort();
  if (r[4] != query[4] || r[5] != query[5]) std::abort();
  if (!std::all_of(r.begin() + 6, r.begin() + 12, [](std::uint8_t b) { return b == 0; })) {
    std::abort();
  }
  if (!std::equal(r.begin() + 12, r.end(), query.begin() + 12)) std::abort();
  // No read-back check: a question name compressed with a pointer into the header (whose
  // counts the refusal rewrites) or past the question (lost in the cut) does not read back
  // the same. RFC 1035 pointers go to prior names, so no conforming query does that.
  return 0;
}
