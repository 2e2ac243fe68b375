/*
 * Tests the DNS reader with hand-built packets and with captured query and response pairs. Every
 * message is first copied into a heap block of exactly its size, so the address sanitizer flags
 * any read past the end. The tables cover the rules for decoding names, the limits on questions,
 * the header bits of a refusal, the checks on answers, truncation at every byte, and the IPv6 text
 * form that NetworkGate compares against.
 */
#include "common/dns_message.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/dns_test_packets.hpp"
#include "common/network_gate.hpp"

namespace zavel {
namespace {

using testing::Bytes;
using testing::PacketWriter;
using Addresses = std::vector<std::pair<std::string, std::uint32_t>>;

// Copies `size` bytes into a heap block of exactly that size, so ASan reports any read
// past the end.
class Exact {
 public:
  // size may be smaller than bytes to build a prefix. A zero size still allocates one byte, but
  // the view reports size 0.
  Exact(const Bytes& bytes, std::size_t size)
      : data_(std::make_unique<std::uint8_t[]>(size ? size : 1)), size_(size) {
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size), data_.get());
  }
  explicit Exact(const Bytes& bytes) : Exact(bytes, bytes.size()) {}
  DNSMessage::View view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_;
};

std::optional<DNSMessage::Question> questionOf(const Bytes& message) {
  return DNSMessage::question(Exact(message).view());
}

std::optional<DNSMessage::Answer> answerOf(const Bytes& response, const Bytes& query) {
  return DNSMessage::answer(Exact(response).view(), Exact(query).view());
}

// A message with a standard query header and the question written by `body`: the name
// (possibly malformed), then QTYPE A and QCLASS IN unless the body says otherwise.
Bytes withName(const Bytes& name, bool typeAndClass = true) {
  // Flag byte 0x01 sets RD. Passing false leaves the name as the final bytes, which the truncation
  // rows need.
  PacketWriter w;
  w.header(0x1234, 0x01, 0x00, 1).raw(name);
  if (typeAndClass) w.u16(1).u16(1);
  return w.bytes;
}

// Gives count labels of length letters each, then a terminator. labels(127, 1) is 255 bytes.
Bytes labels(int count, int length) {
  PacketWriter w;
  for (int i = 0; i < count; ++i) {
    w.u8(static_cast<std::uint8_t>(length));
    for (int j = 0; j < length; ++j) w.u8('a');
  }
  return w.u8(0).bytes;
}

TEST(DNSMessageQuestion, NameReaderRules) {
  struct Case {
    const char* what;
    Bytes message;
    std::optional<std::string> name;
    std::int64_t end = 0;
  };
  Bytes longestName;  // 63 + 63 + 63 + 61 bytes of labels: running length exactly 254
  {
    PacketWriter w;
    for (int length : {63, 63, 63, 61}) {
      w.u8(static_cast<std::uint8_t>(length));
      for (int j = 0; j < length; ++j) w.u8('b');
    }
    longestName = w.u8(0).bytes;
  }
  Bytes tooLongName = longestName;  // one byte more in the last label: 255
  // Index size - 63 is the length byte of the fourth label: 64 + 64 + 64 = 192. The inserted byte
  // goes just before the terminator.
  tooLongName[longestName.size() - 63] = 62;
  tooLongName.insert(tooLongName.end() - 1, 'b');

  // Pointer chains: the question name at 12 points at 12 + 6 + 2 + k (past QTYPE/QCLASS),
  // where a chain of pointers each points at the next one, ending with a zero byte.
  auto chain = [](int pointers) {
    // The question name is a pointer to 18. Each further pointer sits two bytes after the previous
    // one and points at the next, and the last points at the final zero byte. chain(n) visits n +
    // 1 positions, so 127 fits within the limit and 128 does not.
    PacketWriter w;
    w.header(1, 0x01, 0, 1).pointer(18).u16(1).u16(1);
    for (int i = 1; i < pointers; ++i) w.pointer(static_cast<std::uint16_t>(18 + 2 * i));
    return w.u8(0).bytes;
  };

  const std::string longestText = std::string(63, 'b') + "." + std::string(63, 'b') + "." +
                                  std::string(63, 'b') + "." + std::string(61, 'b');
  std::string oneLetterLabels;
  for (int i = 0; i < 127; ++i) oneLetterLabels += i ? ".a" : "a";

  const std::vector<Case> cases{
      {"header only", PacketWriter().header(1, 0x01, 0, 1).bytes, std::nullopt},
      {"root name", withName({0}), "", 17},
      {"plain name", testing::query(7, "www.example.com"), "www.example.com", 33},
      {"mixed case is lowered", testing::query(7, "WwW.ExAmple.COM"), "www.example.com", 33},
      {"printable edges", withName({3, '!', 'A', '~', 0}), "!a~", 21},
      {"space in label", withName({3, 'a', ' ', 'b', 0}), std::nullopt},
      {"dot in label", withName({3, 'a', '.', 'b', 0}), std::nullopt},
      {"DEL in label", withName({1, 0x7F, 0}), std::nullopt},
      {"byte above 127", withName({1, 0xE9, 0}), std::nullopt},
      {"NUL inside label", withName({2, 'a', 0, 0}), std::nullopt},
      {"label of 63", withName(labels(1, 63)), std::string(63, 'a'), 12 + 65 + 4},
      {"label type 0x40", withName({0x40, 'a', 0}), std::nullopt},
      {"label type 0x80", withName({0x80, 'a', 0}), std::nullopt},
      {"127 one-byte labels", withName(labels(127, 1)), oneLetterLabels, 12 + 255 + 4},
      {"128 one-byte labels", withName(labels(128, 1)), std::nullopt},
      {"running length 254", withName(longestName), longestText, 12 + 255 + 4},
      {"running length 255", withName(tooLongName), std::nullopt},
      {"label past the end", withName({5, 'a', 'b'}, false), std::nullopt},
      {"no terminator", withName({1, 'a'}, false), std::nullopt},
      {"terminator missing after full label", withName({3, 'a', 'b', 'c'}, false), std::nullopt},
      {"pointer to itself", withName({0xC0, 12}), std::nullopt},
      {"two pointers at each other",
       PacketWriter().header(1, 0x01, 0, 1).pointer(18).u16(1).u16(1).pointer(12).bytes,
       std::nullopt},
      {"pointer outside the message", withName({0xC0, 0xFF}), std::nullopt},
      {"pointer cut after first byte", withName({0xC0}, false), std::nullopt},
      {"pointer into the header",
       // ID bytes spell the label "a", the flags byte ends the name.
       PacketWriter().header(0x0161, 0x00, 0, 1).pointer(0).u16(1).u16(1).bytes, "a", 18},
      {"label then pointer",
       PacketWriter()
           .header(1, 0x01, 0, 1)
           .u8(3)
           .u8('w')
           .u8('w')
           .u8('w')
           .pointer(22)
           .u16(1)
           .u16(1)
           .name("example.com")
           .bytes,
       "www.example.com", 22},
      {"chain of 127 pointers", chain(127), std::string(""), 18},
      {"chain of 128 pointers", chain(128), std::nullopt},
      {"QTYPE and QCLASS cut", withName({0, 0, 1, 0}, false), std::nullopt},
      {"QCLASS 3", PacketWriter().header(1, 0x01, 0, 1).name("a").u16(1).u16(3).bytes,
       std::nullopt},
      {"QDCOUNT 2",
       PacketWriter().header(1, 0x01, 0, 2).name("a").u16(1).u16(1).name("b").u16(1).u16(1).bytes,
       std::nullopt},
      {"QDCOUNT 0", PacketWriter().header(1, 0x01, 0, 0).name("a").u16(1).u16(1).bytes,
       std::nullopt},
      {"OPCODE 2 (status)", PacketWriter().header(1, 0x11, 0, 1).name("a").u16(1).u16(1).bytes,
       std::nullopt},
      {"QR set is still a question",
       PacketWriter().header(1, 0x81, 0x80, 1).name("a").u16(28).u16(1).bytes, "a", 19},
  };
  // First the test asserts whether a question was found, then it compares the name and the end
  // offset only for rows expected to parse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto q = questionOf(c.message);
    ASSERT_EQ(q.has_value(), c.name.has_value());
    if (!q) continue;
    EXPECT_EQ(q->name, *c.name);
    EXPECT_EQ(q->end, c.end);
  }
}

TEST(DNSMessageQuestion, TypeIsQTYPE) {
  const auto q = questionOf(testing::query(9, "Example.ORG", 28));
  ASSERT_TRUE(q);
  // example.org takes 13 bytes, so the question ends at 12 + 13 + 4.
  EXPECT_EQ(*q, (DNSMessage::Question{"example.org", 28, 12 + 13 + 4}));
}

// Real queries (dig) and responses (an authoritative server) captured on loopback.
struct Capture {
  // Each name selects a query file and a response file under testdata/dns. The row holds the
  // expected social flag and address list.
  const char* name;
  bool social;
  Addresses addresses;
};

const std::vector<Capture>& captures() {
  // Built once on first use. The large case expects 40 addresses, all with TTL 300.
  static const std::vector<Capture> all = [] {
    Addresses big;
    for (int i = 1; i <= 40; ++i) big.emplace_back("198.51.100." + std::to_string(i), 300);
    return std::vector<Capture>{
        {"a_www", false, {{"93.184.216.34", 300}}},
        {"aaaa_v6",
         false,
         {{"2001:db8::1", 300}, {"2001:db8:0:1:1:1:1:1", 300}, {"::ffff:192.0.2.33", 300}}},
        {"cname_chain", false, {{"192.0.2.10", 300}, {"192.0.2.11", 300}}},
        {"cname_to_social", true, {}},
        {"social_chain_a", true, {{"157.240.222.174", 30}}},
        {"social_chain_aaaa", true, {{"2a03:2880:f244:1c6:face:b00c:0:4420", 30}}},
        {"large_answer", false, big},
        {"nxdomain", false, {}},
        {"mixed_case", false, {{"93.184.216.34", 300}}},
    };
  }();
  return all;
}

Bytes captured(const std::string& name, const char* kind) {
  return testing::readFile("testdata/dns/" + name + "." + kind + ".bin");
}

TEST(DNSMessageAnswer, CapturedResponses) {
  for (const auto& c : captures()) {
    SCOPED_TRACE(c.name);
    const Bytes query = captured(c.name, "query");
    const Bytes response = captured(c.name, "response");
    const auto a = answerOf(response, query);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->social, c.social);
    EXPECT_EQ(a->addresses, c.addresses);
  }
}

// Every prefix of a real message is read without a stray byte: a question appears exactly
// once its last byte is in, and an answer exactly once the answer section is complete,
// after which the cut records (authority, additional, EDNS) change nothing.
TEST(DNSMessageAnswer, TruncationAtEveryByte) {
  for (const auto& c : captures()) {
    SCOPED_TRACE(c.name);
    const Bytes query = captured(c.name, "query");
    const Bytes response = captured(c.name, "response");
    const auto full = answerOf(response, query);
    ASSERT_TRUE(full);
    const auto fullQuestion = questionOf(query);
    ASSERT_TRUE(fullQuestion);

    for (std::size_t n = 0; n <= query.size(); ++n) {
      SCOPED_TRACE("query prefix " + std::to_string(n));
      const Exact prefix(query, n);
      // A prefix holds the whole question once it reaches the question's end. refusal needs only
      // the question, so it must agree with question at every length.
      const bool complete = static_cast<std::int64_t>(n) >= fullQuestion->end;
      EXPECT_EQ(DNSMessage::question(prefix.view()).has_value(), complete);
      EXPECT_EQ(DNSMessage::refusal(prefix.view(), 5).has_value(), complete);
    }

    const Exact wholeQuery(query);
    bool seen = false;
    for (std::size_t n = 0; n <= response.size(); ++n) {
      SCOPED_TRACE("response prefix " + std::to_string(n));
      const auto a = DNSMessage::answer(Exact(response, n).view(), wholeQuery.view());
      // Once some prefix yields an answer, every longer prefix must yield the same one, because
      // bytes after the answer section are never read.
      if (seen) {
        ASSERT_TRUE(a);
      }
      if (a) {
        seen = true;
        EXPECT_EQ(*a, *full);
      }
    }
  }
}

TEST(DNSMessageRefusal, CutsAfterQuestionAndSetsFlags) {
  // dig's query carries an EDNS OPT record (ARCOUNT 1) with a cookie.
  const Bytes query = captured("a_www", "query");
  // Byte 11 is the low byte of ARCOUNT, which shows that the query carries one additional record.
  ASSERT_EQ(query[11], 1);
  const auto q = questionOf(query);
  ASSERT_TRUE(q);
  const auto r = DNSMessage::refusal(Exact(query).view(), 5);
  ASSERT_TRUE(r);
  // The refusal ends at the question, which drops the OPT record.
  ASSERT_EQ(static_cast<std::int64_t>(r->size()), q->end);
  EXPECT_EQ((*r)[0], query[0]);
  EXPECT_EQ((*r)[1], query[1]);
  EXPECT_EQ((*r)[2], 0x80 | (query[2] & 0x01));
  // 0x85 is RA plus RCODE 5. The next check expects QDCOUNT 1 and every other count zero.
  EXPECT_EQ((*r)[3], 0x85);
  EXPECT_EQ(Bytes(r->begin() + 4, r->begin() + 12), (Bytes{0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(std::equal(r->begin() + 12, r->end(), query.begin() + 12));
  // The refusal reads back as the same question, and as an empty answer to the query.
  EXPECT_EQ(questionOf(*r), q);
  const auto a = answerOf(*r, query);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (DNSMessage::Answer{false, {}}));
}

TEST(DNSMessageRefusal, FlagsTable) {
  struct Case {
    const char* what;
    std::uint8_t flagsHigh, flagsLow, code;
    std::uint8_t wantHigh, wantLow;
  };
  const std::vector<Case> cases{
      {"RD copied", 0x01, 0x00, 2, 0x81, 0x82},
      {"RD clear", 0x00, 0x00, 5, 0x80, 0x85},
      {"QR, AA and TC cleared", 0x87, 0x00, 5, 0x81, 0x85},
      {"RA, Z and old RCODE replaced", 0x00, 0xFF, 2, 0x80, 0x82},
      {"code keeps only its low bits", 0x01, 0x00, 0x13, 0x81, 0x83},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The query carries counts 3, 4 and 5 and a trailing 0xAA byte. The expected refusal keeps
    // neither.
    const Bytes query = PacketWriter()
                            .header(0xBEEF, c.flagsHigh, c.flagsLow, 1, 3, 4, 5)
                            .name("a.b")
                            .u16(1)
                            .u16(1)
                            .u8(0xAA)
                            .bytes;
    const auto r = DNSMessage::refusal(Exact(query).view(), c.code);
    ASSERT_TRUE(r);
    EXPECT_EQ(
        *r,
        PacketWriter().header(0xBEEF, c.wantHigh, c.wantLow, 1).name("a.b").u16(1).u16(1).bytes);
  }
  // A header with QDCOUNT 1 but no question bytes gives no refusal.
  EXPECT_FALSE(DNSMessage::refusal(Exact(PacketWriter().header(1, 0x01, 0, 1).bytes).view(), 5));
}

TEST(DNSMessageAnswer, CraftedResponses) {
  using testing::aaaaRecord;
  using testing::aRecord;
  using testing::cnameRecord;
  using testing::Record;
  const Bytes query = testing::query(0x4242, "media.example.net");
  const auto respond = [&](const std::vector<Record>& records) {
    return testing::response(query, records);
  };
  Bytes wrongId = respond({aRecord("media.example.net", "192.0.2.1")});
  // Flipping one bit of the ID's low byte is enough to reject the response.
  wrongId[1] ^= 1;
  Bytes qrClear = respond({aRecord("media.example.net", "192.0.2.1")});
  qrClear[2] &= 0x7F;
  Bytes cnameTooShort = respond({cnameRecord("media.example.net", "cdn.example.org")});
  // RDLENGTH one less than the target name, which still ends inside the message.
  cnameTooShort[query.size() + 19 + 9] -= 1;
  Bytes dataPastEnd = respond({aRecord("media.example.net", "192.0.2.1")});
  dataPastEnd.pop_back();
  Bytes fixedFieldsCut = respond({aRecord("media.example.net", "192.0.2.1")});
  // The response is cut inside RDLENGTH, so the record's fixed fields are incomplete.
  fixedFieldsCut.resize(query.size() + 19 + 9);

  struct Case {
    const char* what;
    Bytes response;
    std::optional<DNSMessage::Answer> want;
  };
  const std::vector<Case> cases{
      {"plain A and AAAA",
       respond({aRecord("media.example.net", "192.0.2.1", 42),
                aaaaRecord("media.example.net", "2001:db8::7", 7)}),
       DNSMessage::Answer{false, {{"192.0.2.1", 42}, {"2001:db8::7", 7}}}},
      {"no records", respond({}), DNSMessage::Answer{false, {}}},
      {"TTL is unsigned", respond({aRecord("media.example.net", "192.0.2.1", 0xFFFFFFFF)}),
       DNSMessage::Answer{false, {{"192.0.2.1", 0xFFFFFFFF}}}},
      {"A of length 5 skipped",
       respond({Record{"media.example.net", 1, 60, {192, 0, 2, 9, 9}},
                aRecord("media.example.net", "192.0.2.2")}),
       DNSMessage::Answer{false, {{"192.0.2.2", 300}}}},
      {"AAAA of length 4 skipped", respond({Record{"media.example.net", 28, 60, {192, 0, 2, 9}}}),
       DNSMessage::Answer{false, {}}},
      {"A of class CH skipped", respond({Record{"media.example.net", 1, 60, {192, 0, 2, 9}, 3}}),
       DNSMessage::Answer{false, {}}},
      {"CNAME of class CH not read", respond({Record{"media.example.net", 5, 60, {0xFF, 0xFF}, 3}}),
       DNSMessage::Answer{false, {}}},
      {"other types skipped",
       respond({Record{"media.example.net", 16, 60, {3, 'a', 'b', 'c'}},
                aRecord("media.example.net", "192.0.2.3")}),
       DNSMessage::Answer{false, {{"192.0.2.3", 300}}}},
      {"owner by pointer to the question",
       respond({Record{"", 1, 9, testing::ipv4("192.0.2.4"), 1, 12}}),
       DNSMessage::Answer{false, {{"192.0.2.4", 9}}}},
      {"CNAME chain ending in a social name",
       respond({cnameRecord("media.example.net", "edge.example.org"),
                cnameRecord("edge.example.org", "scontent.CDNinstagram.com"),
                aRecord("scontent.cdninstagram.com", "157.240.1.1", 30)}),
       DNSMessage::Answer{true, {{"157.240.1.1", 30}}}},
      {"CNAME target by pointer",
       respond({Record{"media.example.net", 5, 60, {4, 'e', 'd', 'g', 'e', 0xC0, 12}}}),
       DNSMessage::Answer{false, {}}},
      {"social owner alone", respond({aRecord("t.co", "192.0.2.5")}),
       DNSMessage::Answer{true, {{"192.0.2.5", 300}}}},
      {"look-alike owner is not social", respond({aRecord("nott.co", "192.0.2.5")}),
       DNSMessage::Answer{false, {{"192.0.2.5", 300}}}},
      {"bad owner name", respond({Record{"", 1, 60, {1, 2, 3, 4}, 1, 0x3FFF}}), std::nullopt},
      {"bad CNAME target", respond({Record{"media.example.net", 5, 60, {0xC0, 0xFF}}}),
       std::nullopt},
      {"CNAME target past its data", cnameTooShort, std::nullopt},
      {"data past the end", dataPastEnd, std::nullopt},
      {"fixed fields cut", fixedFieldsCut, std::nullopt},
      {"wrong ID", wrongId, std::nullopt},
      {"QR clear", qrClear, std::nullopt},
      {"other name", testing::response(testing::query(0x4242, "media.example.com"), {}),
       std::nullopt},
      {"other type", testing::response(testing::query(0x4242, "media.example.net", 28), {}),
       std::nullopt},
      {"same name in other case",
       testing::response(testing::query(0x4242, "MEDIA.example.NET"), {}),
       DNSMessage::Answer{false, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every response is judged against the same query, so the "other name" and "other type" rows
    // fail on the question comparison.
    EXPECT_EQ(answerOf(c.response, query), c.want);
  }
}

TEST(DNSMessageAnswer, QuestionNameAloneSetsSocial) {
  const Bytes query = testing::query(1, "www.TikTok.com");
  // The question name alone raises the social flag, after being lowered, even with no records.
  EXPECT_EQ(answerOf(testing::response(query, {}), query), (DNSMessage::Answer{true, {}}));
}

TEST(DNSMessageAnswer, AtMost512Records) {
  const Bytes query = testing::query(1, "many.example.net");
  for (const std::size_t count : {512u, 513u}) {
    SCOPED_TRACE(count);
    // Each record's owner is a pointer to the question. 513 records are rejected on the count
    // alone, before any record is read.
    const std::vector<testing::Record> records(
        count, testing::Record{"", 1, 60, testing::ipv4("192.0.2.1"), 1, 12});
    const auto a = answerOf(testing::response(query, records), query);
    ASSERT_EQ(a.has_value(), count == 512);
    if (a) {
      EXPECT_EQ(a->addresses.size(), 512u);
    }
  }
}

// The filter compares a flow's remote address text with the learned addresses as strings,
// so the codec must produce the one form the platform prints: lower case, the longest zero
// run compressed, a single zero group left alone, mapped IPv4 in dotted form.
TEST(DNSMessageAnswer, AddressTextMatchesWhatTheFilterCompares) {
  struct Case {
    const char* literal;
    const char* text;
  };
  const std::vector<Case> cases{
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:192.0.2.33", "::ffff:192.0.2.33"},
      {"FE80::ABCD:EF01:2345:6789", "fe80::abcd:ef01:2345:6789"},
      {"2a0d:2a00:0001:0000:0000:0000:0000:0001", "2a0d:2a00:1::1"},
      {"::1", "::1"},
  };
  const Bytes query = testing::query(5, "www.instagram.com", 28);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const auto a = answerOf(
        testing::response(query, {testing::aaaaRecord("www.instagram.com", c.literal)}), query);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->addresses.size(), 1u);
    EXPECT_EQ(a->addresses[0].first, c.text);

    NetworkGate gate;
    gate.active = true;
    gate.blockSocialMedia = true;
    // The decoded text goes into the gate and the gate is then asked about the expected text. This
    // ties the codec's output to the string the gate looks up.
    gate.socialAddresses.insert(a->addresses[0].first);
    EXPECT_TRUE(gate.denies(c.text, "443", false, false));
  }
}

}  // namespace
}  // namespace zavel
