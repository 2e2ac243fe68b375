#pragma once
// A small, defensive reader and rewriter of DNS messages (RFC 1035 wire format) for the
// device's local resolver: it reads the one question of a query, turns a query into a
// header-only error response, and summarises an upstream response.
//
// It never builds answer records: a blocked query gets an error code, never a fake address.
// Every operation returns nullopt for anything it does not accept and never throws on bad
// input; every read is bounds-checked, so no input makes it read outside the message.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zavel {

namespace DNSMessage {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// Limits on untrusted input.
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxNamePositions = 128;  // visited positions per name
inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxNameLength = 254;  // sum of label lengths + 1 per label
inline constexpr std::size_t kMaxAnswerRecords = 512;

inline constexpr std::uint8_t kRcodeServerFailure = 2;
inline constexpr std::uint8_t kRcodeNameError = 3;  // NXDOMAIN
inline constexpr std::uint8_t kRcodeRefused = 5;

struct Question {
  // Labels joined by ".", lower case, no trailing dot; the root name is "".
  std::string name;
  std::uint16_t type = 0;
  // Offset of the first byte after the question (after QTYPE and QCLASS).
  std::int64_t end = 0;

  friend bool operator==(const Question&, const Question&) = default;
};

struct Answer {
  // The question name, an answer record's owner or a CNAME target is a social-media name.
  bool social = false;
  // Every usable A and AAAA record of the answer section, in message order: the address in
  // inet_ntop's text form (what the filter compares flows against) and the record's TTL.
  std::vector<std::pair<std::string, std::uint32_t>> addresses;

  friend bool operator==(const Answer&, const Answer&) = default;
};

// The single question of a standard query (QDCOUNT 1, OPCODE 0, class IN). The QR bit is
// not examined.
std::optional<Question> question(View message);

// The header-only response to `query` with RCODE `code`: the query cut after its question,
// QR and RA set, RD copied, AA, TC and Z cleared, every record count but QDCOUNT zero.
// nullopt when the query has no question.
std::optional<Bytes> refusal(View query, std::uint8_t code);

// The summary of `response` to `query`; nullopt unless both have a question with the same
// name and type, the IDs match, QR is set in the response, ANCOUNT is at most 512 and every
// answer record is well formed. Authority and additional sections are not read.
std::optional<Answer> answer(View response, View query);

}  // namespace DNSMessage

}  // namespace zavel
