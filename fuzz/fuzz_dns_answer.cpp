// Summarises an arbitrary response to an arbitrary query, both taken from the input: two
// bytes (big-endian) give the query's length, the query follows, the response is the rest.
// Every address reported must be a valid address text, and a social question name must
// make the answer social.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>

#include "common/dns_message.hpp"
#include "common/social_domains.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 140'000) return 0;
  const std::size_t queryLength = static_cast<std::size_t>(data[0]) << 8 | data[1];
  if (queryLength > size - 2) return 0;
  const zavel::DNSMessage::View query(data + 2, queryLength);
  const zavel::DNSMessage::View response(data + 2 + queryLength, size - 2 - queryLength);
  const auto answer = zavel::DNSMessage::answer(response, query);
  if (!answer) return 0;
  const auto question = zavel::DNSMessage::question(query);
  if (!question) std::abort();
  if (zavel::SocialDomains::contains(question->name) && !answer->social) std::abort();
  if (answer->addresses.size() > zavel::DNSMessage::kMaxAnswerRecords) std::abort();
  for (const auto& [text, ttl] : answer->addresses) {
    unsigned char buffer[16];
    const int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (inet_pton(family, text.c_str(), buffer) != 1) std::abort();
  }
  return 0;
}
