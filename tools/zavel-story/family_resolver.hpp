#pragma once
// A loopback stand-in for the family-filtering resolvers: DNS over TCP on 127.0.0.1 at a
// port the kernel picks, answering every A and AAAA question with a documentation address
// (192.0.2.0/24, 2001:db8::/32) derived from the name, or with the addresses it was given
// for that name (behind an alias when one is given), and every other question with no
// records. Nothing it does leaves the machine.

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/encoding.hpp"

namespace zavel::story {

class FamilyResolver {
 public:
  // The addresses of one name, in place of the derived ones; with an alias, the answer is a
  // CNAME record to it followed by the alias's address.
  struct FixedAnswer {
    std::array<std::uint8_t, 4> ipv4;
    std::array<std::uint8_t, 16> ipv6;
    std::string alias;
  };
  using FixedAnswers = std::map<std::string, FixedAnswer, std::less<>>;

  explicit FamilyResolver(FixedAnswers fixed = {});
  ~FamilyResolver();
  FamilyResolver(const FamilyResolver&) = delete;
  FamilyResolver& operator=(const FamilyResolver&) = delete;

  std::uint16_t port() const { return port_; }

  // The response to `query`; absent for a message without one question.
  static std::optional<Bytes> respond(const Bytes& query, const FixedAnswers& fixed = {});
  // The IPv4 address every A question for `name` is answered with.
  static std::string addressOf(std::string_view name);

 private:
  FixedAnswers fixed_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace zavel::story
