#include "platform/linux/resolv_conf_configuration.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "platform/durable_file.hpp"
#include "platform/log.hpp"
#include "platform/unique_fd.hpp"

namespace zavel::platform::linux {

namespace {

using Self = ResolvConfConfiguration;

constexpr mode_t kFileMode = 0644;
constexpr std::string_view kNameserver = "nameserver";

// The file as read: its text (empty for a missing file), absent when it cannot be taken as a
// store.
std::optional<std::string> readText(const std::filesystem::path& path) {
  bool missing = false;
  std::optional<std::string> text = readStoreFile(path, Self::kMaxBytes, missing);
  if (!text && missing) return std::string();
  return text;
}

// The link's target when the path is a symbolic link.
std::optional<std::string> linkTarget(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) {
    return std::nullopt;
  }
  const std::filesystem::path target = std::filesystem::read_symlink(path, error);
  return error ? std::string("?") : target.string();
}

// Who keeps a resolv.conf link pointing where it points, by the link's target.
std::string_view managerOf(std::string_view target) {
  constexpr std::pair<std::string_view, std::string_view> kManagers[] = {
      {"systemd/resolve", "systemd-resolved"},
      {"NetworkManager", "NetworkManager"},
      {"resolvconf", "resolvconf"},
      {"connman", "ConnMan"},
  };
  for (const auto& [mark, manager] : kManagers) {
    if (target.find(mark) != std::string_view::npos) return manager;
  }
  return "another program";
}

// Whether `path` is a mount point itself: container runtimes bind-mount a file over
// resolv.conf, and a mount point cannot be replaced by a rename (EBUSY).
bool isMountRoot(const std::filesystem::path& path) {
  struct statx status {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) != 0) return false;
  return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Rewrites a file that cannot be replaced where it is. Emptied first: a resolver reading in
// between sees no servers, which it takes as the local one, never a mix of old and new lines.
bool rewriteInPlace(const std::filesystem::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  while (!text.empty()) {
    const ssize_t written = ::write(fd.get(), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return ::fsync(fd.get()) == 0 && fd.close() == 0;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The address of a nameserver line, as the resolver reads it: the keyword at the start of
// the line, blanks, then the address up to the next blank. Absent for any other line.
std::optional<std::string> nameserverOf(std::string_view line) {
  if (!line.starts_with(kNameserver) || line.size() == kNameserver.size() ||
      !isBlank(line[kNameserver.size()])) {
    return std::nullopt;
  }
  line.remove_prefix(kNameserver.size());
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  const std::size_t end =
      std::find_if(line.begin(), line.end(), [](char c) { return isBlank(c) || c == '\r'; }) -
      line.begin();
  if (end == 0) return std::nullopt;  // no address: the resolver skips it, and so do we
  return std::string(line.substr(0, end));
}

bool isAddress(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, text.c_str(), buffer) == 1) return true;
  const std::size_t percent = text.find('%');
  const std::string address = text.substr(0, percent);
  if (::inet_pton(AF_INET6, address.c_str(), buffer) != 1) return false;
  if (percent == std::string::npos) return true;
  const std::string_view scope = std::string_view(text).substr(percent + 1);
  return !scope.empty() && std::all_of(scope.begin(), scope.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

// resolv.conf as lines, so that a write changes only the nameserver lines.
class ResolvConf {
 public:
  explicit ResolvConf(std::string_view text) {
    trailingNewline_ = text.ends_with('\n');
    if (trailingNewline_) text.remove_suffix(1);
    if (text.empty() && !trailingNewline_) return;
    for (;;) {
      const std::size_t end = text.find('\n');
      lines_.emplace_back(text.substr(0, end));
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }

  std::vector<std::string> servers() const {
    std::vector<std::string> servers;
    for (const std::string& line : lines_) {
      if (auto address = nameserverOf(line)) servers.push_back(std::move(*address));
    }
    return servers;
  }

  void setServers(const std::vector<std::string>& servers) {
    std::vector<std::string> lines;
    std::optional<std::size_t> first;
    for (std::string& line : lines_) {
      if (nameserverOf(line)) {
        if (!first) first = lines.size();
      } else {
        lines.push_back(std::move(line));
      }
    }
    std::vector<std::string> added;
    for (const std::string& server : servers)
      added.push_back(std::string(kNameserver) + " " + server);
    if (!first) {
      first = lines.size();
      if (!added.empty()) trailingNewline_ = true;
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*first), added.begin(), added.end());
    lines_ = std::move(lines);
  }

  std::string text() const {
    std::string text;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) text += '\n';
      text += lines_[i];
    }
    if (trailingNewline_ && !lines_.empty()) text += '\n';
    return text;
  }

 private:
  std::vector<std::string> lines_;
  bool trailingNewline_ = false;
};

NetworkService serviceOf(const ResolvConf& conf) {
  PropertyList dns = PropertyList::dictionary();
  const std::vector<std::string> servers = conf.servers();
  if (!servers.empty()) dns.set(Self::kServerAddressesKey, PropertyList::stringArray(servers));
  return {std::string(Self::kServiceIdentifier), true, std::move(dns)};
}

// The servers a written configuration asks for; absent when it is not a dictionary, its
// server list is not a list of addresses.
std::optional<std::vector<std::string>> serversOf(const PropertyList& configuration) {
  if (!configuration.isDictionary()) return std::nullopt;
  const auto value = configuration.get(Self::kServerAddressesKey);
  if (!value) return std::vector<std::string>{};
  auto servers = value->asStringArray();
  if (!servers || !std::all_of(servers->begin(), servers->end(), isAddress)) return std::nullopt;
  return servers;
}

std::optional<UniqueFd> takeLock(const std::filesystem::path& lock) {
  std::error_code ignored;
  std::filesystem::create_directories(lock.parent_path(), ignored);
  UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::nullopt;
  int result = 0;
  do {
    result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::nullopt;
  return fd;
}

class ResolvConfSession final : public NetworkConfigurationSession {
 public:
  ResolvConfSession(UniqueFd lock, std::filesystem::path path)
      : lock_(std::move(lock)), path_(std::move(path)), committed_(readText(path_)) {
    if (committed_) conf_.emplace(*committed_);
  }

  std::optional<std::vector<NetworkService>> services() const override {
    if (!conf_) return std::nullopt;
    return std::vector<NetworkService>{serviceOf(*conf_)};
  }

  std::optional<NetworkService> service(std::string_view identifier) const override {
    if (!conf_ || identifier != Self::kServiceIdentifier) return std::nullopt;
    return serviceOf(*conf_);
  }

  bool setDNSConfiguration(std::string_view identifier,
                           const PropertyList& configuration) override {
    if (!conf_ || identifier != Self::kServiceIdentifier) return false;
    const auto servers = serversOf(configuration);
    if (!servers) return false;
    // The same servers leave the lines as they are, comments after an address included.
    if (*servers == conf_->servers()) return true;
    conf_->setServers(*servers);
    dirty_ = true;
    return true;
  }

  bool commit() override {
    if (!conf_) return false;
    if (!dirty_) return true;
    // Made a link since the session began: another program's file now.
    if (linkTarget(path_)) return false;
    const std::string text = conf_->text();
    if (isMountRoot(path_)) {
      if (!rewriteInPlace(path_, text)) return false;
    } else {
      try {
        std::error_code ignored;
        std::filesystem::create_directories(path_.parent_path(), ignored);
        replaceFileDurably(path_, text, kFileMode);
      } catch (const std::system_error&) {
        return false;
      }
    }
    committed_ = text;
    dirty_ = false;
    return true;
  }

  bool apply() override {
    if (!committed_) return false;
    const std::optional<std::string> text = readText(path_);
    return text && *text == *committed_;
  }

 private:
  UniqueFd lock_;  // released with the session
  std::filesystem::path path_;
  std::optional<std::string> committed_;  // what the file holds, as far as this session knows
  std::optional<ResolvConf> conf_;        // absent: the file could not be read
  bool dirty_ = false;
};

}  // namespace

ResolvConfConfiguration::ResolvConfConfiguration(const SystemPaths& paths)
    : file_(paths.under("/etc/resolv.conf")), lock_(paths.under("/etc/.resolv.conf.zavel-lock")) {}

std::unique_ptr<NetworkConfigurationSession> ResolvConfConfiguration::lockedSession(
    std::string_view name) {
  if (const auto target = linkTarget(file_)) {
    const std::lock_guard guard(mutex_);
    // Met on every attempt: a person needs to hear of it once, not on every tick.
    if (reportedLink_ != *target) {
      log::fault(name, "dns",
                 file_.string() + " is a link to " + *target + ", managed by " +
                     std::string(managerOf(*target)) +
                     ": it is not changed, so the system DNS cannot be pointed at the local "
                     "resolver");
      reportedLink_ = *target;
    }
    return nullptr;
  }
  auto lock = takeLock(lock_);
  if (!lock) return nullptr;
  return std::make_unique<ResolvConfSession>(std::move(*lock), file_);
}

std::optional<std::vector<std::string>> ResolvConfConfiguration::serviceIdentifiers(
    std::string_view /*name*/) const {
  if (!readText(file_)) return std::nullopt;
  return std::vector<std::string>{std::string(kServiceIdentifier)};
}

std::optional<ConnectionStatus> ResolvConfConfiguration::connectionStatus(
    std::string_view /*identifier*/) const {
  return std::nullopt;
}

}  // namespace zavel::platform::linux
