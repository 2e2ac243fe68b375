#pragma once
// Test-only helpers that craft DNS messages byte by byte, for the codec's and the local
// resolver's tests. Deliberately permissive: they build malformed messages as readily as
// well-formed ones.

#include <arpa/inet.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zavel::testing {

using Bytes = std::vector<std::uint8_t>;

// Appends raw fields to a message under construction.
class PacketWriter {
 public:
  PacketWriter& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  PacketWriter& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(v & 0xFF); }
  PacketWriter& u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v >> 16)).u16(v & 0xFFFF);
  }
  PacketWriter& raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  // Uncompressed labels of a dotted name, then the root label. "" is the root name.
  PacketWriter& name(std::string_view dotted) {
    while (!dotted.empty()) {
      const auto dot = dotted.find('.');
      const auto label = dotted.substr(0, dot);
      u8(static_cast<std::uint8_t>(label.size()));
      bytes.insert(bytes.end(), label.begin(), label.end());
      if (dot == std::string_view::npos) break;
      dotted.remove_prefix(dot + 1);
    }
    return u8(0);
  }
  PacketWriter& pointer(std::uint16_t target) {
    return u16(static_cast<std::uint16_t>(0xC000 | target));
  }
  PacketWriter& header(std::uint16_t id, std::uint8_t flagsHigh, std::uint8_t flagsLow,
                       std::uint16_t qd, std::uint16_t an = 0, std::uint16_t ns = 0,
                       std::uint16_t ar = 0) {
    return u16(id).u8(flagsHigh).u8(flagsLow).u16(qd).u16(an).u16(ns).u16(ar);
  }

  Bytes bytes;
};

// A standard query with RD set: header, one question of class IN.
inline Bytes query(std::uint16_t id, std::string_view name, std::uint16_t type = 1) {
  return PacketWriter().header(id, 0x01, 0x00, 1).name(name).u16(type).u16(1).bytes;
}

struct Record {
  std::string owner;  // "" with ownerPointer set writes a pointer instead
  std::uint16_t type = 1;
  std::uint32_t ttl = 300;
  Bytes data;
  std::uint16_t klass = 1;
  int ownerPointer = -1;  // >= 0: the owner is a compression pointer to this offset
};

inline Bytes ipv4(std::string_view text) {
  Bytes out(4);
  if (inet_pton(AF_INET, std::string(text).c_str(), out.data()) != 1) {
    throw std::invalid_argument("bad IPv4 literal");
  }
  return out;
}
inline Bytes ipv6(std::string_view text) {
  Bytes out(16);
  if (inet_pton(AF_INET6, std::string(text).c_str(), out.data()) != 1) {
    throw std::invalid_argument("bad IPv6 literal");
  }
  return out;
}
inline Bytes encodedName(std::string_view dotted) { return PacketWriter().name(dotted).bytes; }

inline Record aRecord(std::string owner, std::string_view address, std::uint32_t ttl = 300) {
  return Record{std::move(owner), 1, ttl, ipv4(address)};
}
inline Record aaaaRecord(std::string owner, std::string_view address, std::uint32_t ttl = 300) {
  return Record{std::move(owner), 28, ttl, ipv6(address)};
}
inline Record cnameRecord(std::string owner, std::string_view target, std::uint32_t ttl = 300) {
  return Record{std::move(owner), 5, ttl, encodedName(target)};
}

// A response to `query`: its header and question (cut after the question), QR and RA set,
// then the given answer records.
inline Bytes response(const Bytes& query, const std::vector<Record>& answers,
                      std::uint8_t rcode = 0) {
  std::size_t questionEnd = 12;
  while (questionEnd < query.size() && query[questionEnd] != 0) {
    questionEnd += 1 + query[questionEnd];
  }
  questionEnd += 5;
  PacketWriter w;
  w.bytes.assign(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(questionEnd));
  w.bytes[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));
  w.bytes[3] = static_cast<std::uint8_t>(0x80 | rcode);
  w.bytes[6] = static_cast<std::uint8_t>(answers.size() >> 8);
  w.bytes[7] = static_cast<std::uint8_t>(answers.size() & 0xFF);
  for (int i = 8; i < 12; ++i) w.bytes[i] = 0;
  for (const auto& r : answers) {
    if (r.ownerPointer >= 0) {
      w.pointer(static_cast<std::uint16_t>(r.ownerPointer));
    } else {
      w.name(r.owner);
    }
    w.u16(r.type)
        .u16(r.klass)
        .u32(r.ttl)
        .u16(static_cast<std::uint16_t>(r.data.size()))
        .raw(r.data);
  }
  return w.bytes;
}

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes{std::istreambuf_iterator<char>(in), {}};
}

}  // namespace zavel::testing
