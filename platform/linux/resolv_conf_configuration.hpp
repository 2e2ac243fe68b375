#pragma once
// The network configuration store over "<root>/etc/resolv.conf": one service, "resolv.conf",
// always enabled, whose DNS configuration is a dictionary with "ServerAddresses", the
// addresses of the `nameserver` lines in file order (no key when there are none).
//
// A write replaces only the nameserver lines: the new ones go where the first one was (at the
// end when there was none); search, options, comments, blank lines and anything else stay as
// they were and where they were. Other keys of a written configuration have no place in the
// file and are not stored. Addresses must be IPv4 or IPv6 addresses (IPv6 with an optional
// "%scope"), so nothing written can add lines of its own.
//
// A resolv.conf that is a symbolic link belongs to another program (systemd-resolved's stub,
// NetworkManager): no session is given for it and it is never written. A missing file is a
// service without servers; the first commit creates it. A file mounted over resolv.conf (a
// container's) cannot be replaced by a rename and is rewritten in place. A file that is not a
// regular file, cannot be read or is larger than kMaxBytes cannot be taken as a store.
//
// The lock is flock(LOCK_EX | LOCK_NB) on the sibling "<root>/etc/.resolv.conf.zavel-lock"
// (resolv.conf itself is replaced by rename, so it cannot carry a lock), held for a session's
// life. It keeps this system's writers apart; other programs do not know it.
//
// Nothing on Linux is told of a change: the resolver reads the file itself. So `apply` checks
// that the file reads back as what the session last committed (or found).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_configuration.hpp"
#include "platform/system_paths.hpp"

namespace zavel::platform::linux {

class ResolvConfConfiguration final : public NetworkConfiguration {
 public:
  static constexpr std::string_view kServiceIdentifier = "resolv.conf";
  static constexpr std::string_view kServerAddressesKey = "ServerAddresses";
  static constexpr std::size_t kMaxBytes = 64 * 1024;

  explicit ResolvConfConfiguration(const SystemPaths& paths);

  std::filesystem::path filePath() const { return file_; }
  std::filesystem::path lockPath() const { return lock_; }

  // Absent when resolv.conf is a symbolic link or the lock is held elsewhere or cannot be
  // taken. The session reads the file now. A link is logged once as a fault naming the file,
  // its target and the program that manages it (again only when its target changes).
  std::unique_ptr<NetworkConfigurationSession> lockedSession(std::string_view name) override;
  // The one identifier; absent when the file cannot be taken as a store (a link included).
  std::optional<std::vector<std::string>> serviceIdentifiers(std::string_view name) const override;
  // resolv.conf has no connections: always absent.
  std::optional<ConnectionStatus> connectionStatus(std::string_view identifier) const override;

 private:
  std::filesystem::path file_;
  std::filesystem::path lock_;
  std::mutex mutex_;
  std::optional<std::string> reportedLink_;  // guarded by mutex_
};

}  // namespace zavel::platform::linux
