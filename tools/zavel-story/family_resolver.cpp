/*
 * Builds DNS responses from queries and serves them over TCP on a background thread. respond keeps
 * the query's header and question, rewrites the flags and counts, and appends at most one CNAME
 * and one A or AAAA record. Known names get their fixed addresses; other names get a documentation
 * address whose last byte is hashed from the name. The constructor binds the acceptor, spawns
 * accept on io_, then runs io_ on thread_. accept spawns one serve coroutine per connection, and
 * each reads length-prefixed queries until the client leaves or sends one respond rejects.
 */
#include "tools/zavel-story/family_resolver.hpp"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <functional>
#include <string>

#include "common/dns_message.hpp"

namespace zavel::story {

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;
constexpr std::uint16_t kTypeCNAME = 5;
constexpr std::uint32_t kTtlSeconds = 60;

// The hash modulo 254 gives 0..253 and one is added, so the last byte is never 0 or 255.
std::uint8_t hostNumber(std::string_view name) {
  return static_cast<std::uint8_t>(1 + std::hash<std::string_view>{}(name) % 254);
}

void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// A name in wire form: its labels, each after its length, then the root's empty label.
Bytes wireName(std::string_view name) {
  Bytes out;
  while (!name.empty()) {
    const std::string_view label = name.substr(0, name.find('.'));
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name.remove_prefix(std::min(name.size(), label.size() + 1));
  }
  out.push_back(0);
  return out;
}

// The 32-bit TTL as two big-endian halves: 60 becomes 00 00 00 3C.
void putTtl(Bytes& out) {
  put16(out, static_cast<std::uint16_t>(kTtlSeconds >> 16));
  put16(out, static_cast<std::uint16_t>(kTtlSeconds & 0xFFFF));
}

asio::awaitable<void> serve(asio::ip::tcp::socket socket,
                            const FamilyResolver::FixedAnswers& fixed) {
  try {
    for (;;) {
      // DNS over TCP frames each message with a two-byte big-endian length.
      std::array<std::uint8_t, 2> length{};
      co_await asio::async_read(socket, asio::buffer(length), asio::use_awaitable);
      Bytes query(static_cast<std::size_t>(length[0] << 8 | length[1]));
      co_await asio::async_read(socket, asio::buffer(query), asio::use_awaitable);
      const std::optional<Bytes> response = FamilyResolver::respond(query, fixed);
      // A query respond cannot answer ends the connection with no reply.
      if (!response) co_return;
      Bytes framed;
      put16(framed, static_cast<std::uint16_t>(response->size()));
      framed.insert(framed.end(), response->begin(), response->end());
      co_await asio::async_write(socket, asio::buffer(framed), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // The client closed or sent nonsense: this connection is done.
  }
}

asio::awaitable<void> accept(asio::ip::tcp::acceptor& acceptor,
                             const FamilyResolver::FixedAnswers& fixed) {
  for (;;) {
    asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), fixed), asio::detached);
  }
}

}  // namespace

std::string FamilyResolver::addressOf(std::string_view name) {
  return "192.0.2." + std::to_string(hostNumber(name));
}

std::optional<Bytes> FamilyResolver::respond(const Bytes& query, const FixedAnswers& fixed) {
  const auto question = DNSMessage::question(query);
  if (!question) return std::nullopt;
  // Only the 12-byte header and the question are copied; anything after the question in the query
  // is dropped.
  Bytes out(query.begin(), query.begin() + question->end);
  out[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));  // QR, RD copied
  out[3] = 0x80;                                                 // RA, NOERROR
  const bool a = question->type == kTypeA;
  const bool aaaa = question->type == kTypeAAAA;
  const auto known = fixed.find(question->name);
  const bool aliased = known != fixed.end() && !known->second.alias.empty();
  out[6] = 0;
  out[7] = (a || aaaa) ? (aliased ? 2 : 1) : 0;  // ANCOUNT
  // NSCOUNT and ARCOUNT are cleared; QDCOUNT stays as the query had it.
  for (std::size_t i = 8; i < 12; ++i) out[i] = 0;
  if (!a && !aaaa) return out;
  // 0xC00C is a compression pointer to offset 12, where the question's name begins right after the
  // header.
  std::uint16_t owner = 0xC00C;  // the question's name
  if (aliased) {
    put16(out, owner);
    put16(out, kTypeCNAME);
    put16(out, 1);  // class IN
    putTtl(out);
    const Bytes target = wireName(known->second.alias);
    put16(out, static_cast<std::uint16_t>(target.size()));
    // The offset is taken before the alias's bytes are appended, so the address record that
    // follows is owned by the CNAME target.
    owner = static_cast<std::uint16_t>(0xC000 | out.size());  // the alias, just below
    out.insert(out.end(), target.begin(), target.end());
  }
  put16(out, owner);
  put16(out, question->type);
  put16(out, 1);  // class IN
  putTtl(out);
  const std::uint8_t host = hostNumber(question->name);
  if (a) {
    put16(out, 4);
    const std::array<std::uint8_t, 4> address =
        known != fixed.end() ? known->second.ipv4 : std::array<std::uint8_t, 4>{192, 0, 2, host};
    out.insert(out.end(), address.begin(), address.end());
  } else {
    put16(out, 16);
    const std::array<std::uint8_t, 16> address =
        known != fixed.end() ? known->second.ipv6
                             : std::array<std::uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                            0,    0,    0,    0,    0, 0, 0, host};
    out.insert(out.end(), address.begin(), address.end());
  }
  return out;
}

// fixed_ is declared before io_, so it outlives the coroutines that hold a reference to it; port 0
// lets the kernel choose, and the chosen port is read back into port_.
FamilyResolver::FamilyResolver(FixedAnswers fixed)
    : fixed_(std::move(fixed)),
      acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept(acceptor_, fixed_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

FamilyResolver::~FamilyResolver() {
  // Stopping io_ makes run return, so the join does not wait on the endless accept loop.
  io_.stop();
  thread_.join();
}

}  // namespace zavel::story
