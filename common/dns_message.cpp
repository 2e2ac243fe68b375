/*
 * Implements the DNS reader. A bounds-checked Reader backs a name decoder that follows compression
 * pointers under limits on loops, positions and length, and readQuestion is built on top of it.
 * refusal copies the query up to the end of its question and rewrites the header. answer first
 * checks that the response matches the query: same question, same ID, QR set. It then walks the
 * answer records, raising the social flag and collecting the text of each A and AAAA address.
 */
#include "common/dns_message.hpp"

#include <arpa/inet.h>  // inet_ntop: the address text form the filter sees for a flow

#include <algorithm>
#include <array>

#include "common/social_domains.hpp"

namespace zavel {

namespace {

using DNSMessage::View;

// kQR, kOpcodeMask and kRD are bits of header byte 2, and kRA is a bit of byte 3. A label byte
// with both top bits set begins a two-byte compression pointer.
constexpr std::uint8_t kQR = 0x80;
constexpr std::uint8_t kOpcodeMask = 0x78;
constexpr std::uint8_t kRD = 0x01;
constexpr std::uint8_t kRA = 0x80;
constexpr std::uint8_t kPointerBits = 0xC0;

constexpr std::uint16_t kClassIN = 1;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCNAME = 5;
constexpr std::uint16_t kTypeAAAA = 28;

// Checked reads: every accessor tests the bounds first and reports failure as nullopt.
class Reader {
 public:
  explicit Reader(View bytes) : bytes_(bytes) {}

  std::size_t size() const { return bytes_.size(); }
  bool inside(std::size_t at) const { return at < bytes_.size(); }
  // Whether `count` bytes starting at `at` lie inside the message.
  bool has(std::size_t at, std::size_t count) const {
    // Checking at <= size first and then comparing count with size - at avoids computing at +
    // count, which could overflow.
    return at <= bytes_.size() && count <= bytes_.size() - at;
  }

  std::optional<std::uint8_t> u8(std::size_t at) const {
    if (!inside(at)) return std::nullopt;
    return bytes_[at];
  }
  std::optional<std::uint16_t> u16(std::size_t at) const {
    if (!has(at, 2)) return std::nullopt;
    // All multi-byte fields are read big-endian, the network byte order of the wire format.
    return static_cast<std::uint16_t>(bytes_[at] << 8 | bytes_[at + 1]);
  }
  std::optional<std::uint32_t> u32(std::size_t at) const {
    if (!has(at, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(bytes_[at]) << 24 |
           static_cast<std::uint32_t>(bytes_[at + 1]) << 16 |
           static_cast<std::uint32_t>(bytes_[at + 2]) << 8 | bytes_[at + 3];
  }
  // `count` bytes at `at`, or an empty view when they are not all inside.
  View slice(std::size_t at, std::size_t count) const {
    // Callers compare the returned size with count to detect failure, since a valid zero-length
    // slice is also empty.
    if (!has(at, count)) return {};
    return bytes_.subspan(at, count);
  }

 private:
  View bytes_;
};

// Reads a possibly compressed name starting at `offset`; on success moves `offset` past the
// name (past its first compression pointer if it has one) and returns it lower-cased.
std::optional<std::string> name(const Reader& message, std::size_t& offset) {
  if (!message.inside(offset)) return std::nullopt;
  // A name visits at most 128 positions, so a linear scan beats any set here.
  std::array<std::size_t, DNSMessage::kMaxNamePositions> visited{};
  std::size_t visitedCount = 0;
  std::string text;
  std::size_t length = 0;
  std::optional<std::size_t> end;
  // p walks labels and follows pointers. end records where the caller resumes, and it is set only
  // once: at the first pointer or at the terminator if no pointer came first.
  std::size_t p = offset;
  for (;;) {
    if (std::find(visited.begin(), visited.begin() + visitedCount, p) !=
        visited.begin() + visitedCount) {
      return std::nullopt;  // pointer loop
    }
    // Each label, pointer and terminator uses one position. 127 one-byte labels plus the
    // terminator fill all 128 positions and succeed. A 128th label leaves no position for the
    // terminator and fails.
    if (visitedCount == visited.size()) return std::nullopt;
    visited[visitedCount++] = p;

    const auto label = message.u8(p);
    if (!label) return std::nullopt;
    const std::uint8_t l = *label;
    if (l == 0) {
      if (!end) end = p + 1;
      break;
    }
    if ((l & kPointerBits) == kPointerBits) {
      const auto low = message.u8(p + 1);
      if (!low) return std::nullopt;
      if (!end) end = p + 2;
      // The target offset is 14 bits: the low six bits of the first byte, then the whole second
      // byte. For example, C0 0C points to offset 12, the first question name.
      const std::size_t target = static_cast<std::size_t>(l & 0x3F) << 8 | *low;
      if (!message.inside(target)) return std::nullopt;
      p = target;
      continue;
    }
    // Also rejects the reserved label types 0x40 and 0x80.
    if (l > DNSMessage::kMaxLabelLength) return std::nullopt;
    const View bytes = message.slice(p + 1, l);
    // A short slice means the label runs past the end of the message.
    if (bytes.size() != l) return std::nullopt;
    // length counts each label plus its length byte. For example, labels of 63, 63, 63 and 61 give
    // exactly 254 and pass, while one more byte fails.
    length += l + 1u;
    if (length > DNSMessage::kMaxNameLength) return std::nullopt;
    // length exceeds l + 1 only after the first label, so dots go between labels and never before
    // the first.
    if (length > l + 1u) text.push_back('.');  // not the first label
    for (const std::uint8_t c : bytes) {
      // Only printable ASCII is kept. A dot inside a label would make the joined text ambiguous,
      // so it is refused. Upper case is lowered so names compare without regard to case.
      if (c < 33 || c > 126 || c == '.') return std::nullopt;
      text.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    }
    p += 1u + l;
    // A name ends with a zero byte or a pointer inside the message.
    if (!message.inside(p)) return std::nullopt;
  }
  // The caller resumes after the name's first pointer or terminator, not where the pointer chain
  // finally ended.
  offset = *end;
  return text;
}

std::optional<DNSMessage::Question> readQuestion(const Reader& message) {
  if (message.size() < DNSMessage::kHeaderSize) return std::nullopt;
  // QDCOUNT (bytes 4-5) must be exactly 1. The dereference on the next line cannot fail because
  // the header size was checked above.
  if (message.u16(4) != 1) return std::nullopt;
  if ((*message.u8(2) & kOpcodeMask) != 0) return std::nullopt;
  std::size_t offset = DNSMessage::kHeaderSize;
  auto text = name(message, offset);
  if (!text) return std::nullopt;
  const auto type = message.u16(offset);
  const auto klass = message.u16(offset + 2);
  if (!type || !klass || *klass != kClassIN) return std::nullopt;
  return DNSMessage::Question{std::move(*text), *type, static_cast<std::int64_t>(offset + 4)};
}

// inet_ntop's text form of a 4- or 16-byte address.
std::optional<std::string> addressText(int family, View data) {
  // 46 bytes holds the longest IPv6 text, including the dotted form of a mapped IPv4 address, plus
  // its terminator.
  char buffer[46];  // INET6_ADDRSTRLEN
  if (inet_ntop(family, data.data(), buffer, sizeof buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

std::optional<DNSMessage::Question> DNSMessage::question(View message) {
  return readQuestion(Reader(message));
}

std::optional<DNSMessage::Bytes> DNSMessage::refusal(View query, std::uint8_t code) {
  const auto q = question(query);
  if (!q) return std::nullopt;
  // Cutting at the question's end drops every answer, authority and additional record, including
  // any EDNS option. Byte 2 exists because a question requires the full header.
  Bytes response(query.begin(), query.begin() + q->end);
  // Only RD survives from the query's byte 2, so AA, TC and any QR already set are cleared. Byte 3
  // becomes RA plus the low four bits of code, so 0x13 becomes RCODE 3 and Z is cleared.
  response[2] = static_cast<std::uint8_t>(kQR | (response[2] & kRD));
  response[3] = static_cast<std::uint8_t>(kRA | (code & 0x0F));
  // Bytes 6-11 hold ANCOUNT, NSCOUNT and ARCOUNT. QDCOUNT in bytes 4-5 stays 1.
  std::fill(response.begin() + 6, response.begin() + 12, std::uint8_t{0});
  return response;
}

std::optional<DNSMessage::Answer> DNSMessage::answer(View response, View query) {
  const Reader message(response);
  const auto asked = question(query);
  const auto answered = readQuestion(message);
  if (!asked || !answered) return std::nullopt;
  // Both names were lowered, so a question that differs only in case still matches.
  if (asked->name != answered->name || asked->type != answered->type) return std::nullopt;
  // Bytes 0-1 hold the ID. Both messages have at least a full header at this point, since each
  // yielded a question.
  if (response[0] != query[0] || response[1] != query[1]) return std::nullopt;
  if (response.size() < 8 || (response[2] & kQR) == 0) return std::nullopt;
  const std::uint16_t count = *message.u16(6);
  if (count > kMaxAnswerRecords) return std::nullopt;

  Answer result;
  // The question name is tested first. Later names are tested only while the flag is still false,
  // so one match is enough.
  result.social = SocialDomains::containsNormalized(answered->name);
  // Answer records begin right after the response's question. Each call to name moves at past the
  // record's owner.
  std::size_t at = static_cast<std::size_t>(answered->end);
  for (std::uint16_t record = 0; record < count; ++record) {
    const auto owner = name(message, at);
    if (!owner) return std::nullopt;
    const auto type = message.u16(at);
    const auto klass = message.u16(at + 2);
    const auto ttl = message.u32(at + 4);
    const auto dataLength = message.u16(at + 8);
    if (!type || !klass || !ttl || !dataLength) return std::nullopt;
    const std::size_t data = at + 10;
    // RDLENGTH is checked against the message before anything reads the record data.
    if (!message.has(data, *dataLength)) return std::nullopt;
    const std::size_t dataEnd = data + *dataLength;
    if (!result.social) result.social = SocialDomains::containsNormalized(*owner);

    if (*klass == kClassIN) {
      if (*type == kTypeCNAME) {
        std::size_t targetEnd = data;
        const auto target = name(message, targetEnd);
        // A CNAME target must lie fully inside its RDATA. Records of another class are skipped
        // unread, but their lengths still had to be valid.
        if (!target || targetEnd > dataEnd) return std::nullopt;
        if (!result.social) result.social = SocialDomains::containsNormalized(*target);
      } else if ((*type == kTypeA && *dataLength == 4) ||
                 (*type == kTypeAAAA && *dataLength == 16)) {
        const int family = *type == kTypeA ? AF_INET : AF_INET6;
        // A record whose address fails to format is skipped rather than failing the whole answer.
        if (auto text = addressText(family, message.slice(data, *dataLength))) {
          result.addresses.emplace_back(std::move(*text), *ttl);
        }
      }
    }
    // The next record starts at the end of RDATA, wherever name reading inside the data stopped.
    at = dataEnd;
  }
  return result;
}

}  // namespace zavel
