#pragma once
// The story's machine on a network of its own, so that the filter's kernel rules can bite
// without touching the machine the story runs on. The story moves itself into a new network
// namespace (the child's computer: loopback, and one veth link), and a process of its own,
// in a second namespace behind that link, plays the internet: a web server on port 80 and a
// DNS server on port 53 at kSite (IPv4 and IPv6), the same servers at kSocial, the address the
// family resolver gives a social site's name. Both namespaces end with their processes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tools/zavel-story/family_resolver.hpp"

namespace zavel::story {

class NetworkLab {
 public:
  struct Host {
    const char* name;
    const char* ipv4;
    const char* ipv6;
  };
  // An ordinary site, and a social site's name with an address of its own, also reached
  // through an ordinary-looking alias.
  static constexpr Host kSite{"web.lab.test", "10.200.0.2", "fd00:200::2"};
  static constexpr Host kSocial{"www.facebook.com", "10.200.0.3", "fd00:200::3"};
  static constexpr const char* kSocialAlias = "social.lab.test";
  // Where the internet's DNS server listens, on every address.
  static constexpr std::uint16_t kDnsPort = 53;

  // Moves this process into a new network namespace and starts the internet's process in a
  // second one. Must run as root before the process has started any thread (a namespace
  // taken later would hold only the calling thread, and the internet is forked). Throws
  // when it cannot.
  NetworkLab();
  // Ends the internet's process (by pid), and with it its namespace.
  ~NetworkLab();
  NetworkLab(const NetworkLab&) = delete;
  NetworkLab& operator=(const NetworkLab&) = delete;

  // Brings loopback up and joins the two namespaces by a veth pair with the addresses above;
  // the `ip` commands' errors go to `log`. Throws when a command fails.
  void wire(const std::filesystem::path& log);

  // What the family resolver answers for the lab's names.
  static FamilyResolver::FixedAnswers answers();

  // One fetch of http://<address>/ by curl as `uid`: "200", or why it failed.
  struct Fetch {
    bool reached = false;
    std::string outcome;
  };
  Fetch fetch(std::uint32_t uid, const std::string& name, const std::string& address) const;

  // One DNS question for `name` over UDP to `server` at `port` by dig: its first answer line,
  // or empty when none came.
  std::string dig(const std::string& server, std::uint16_t port, const std::string& name,
                  const std::string& type = "A") const;

 private:
  std::filesystem::path log_;
  pid_t internet_ = 0;
};

// Whether this process may still be in the machine's own network namespace, where the story
// must never put rules in the kernel: true unless a NetworkLab has moved it out of the one it
// started in (and pid 1's, where it can be read, is not it either).
bool inMachineNetworkNamespace();

}  // namespace zavel::story
