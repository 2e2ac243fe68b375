/*
 * Implements the secret store over one JSON file, with no state kept between calls: every
 * operation reads and validates the whole items array, works on it in memory, and a change writes
 * the whole document back through replaceFileDurably with mode 0600. Items are matched on class,
 * service and account. copy and update also require the caller's executable path to appear in the
 * item's trustedApplications list, while add and remove do not check the caller. Secret data is
 * kept base64-encoded. open only prepares the directory and checks ownership and modes, and no
 * other method calls it.
 */
#include "platform/sim/file_secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/json_fields.hpp"
#include "platform/durable_file.hpp"
#include "platform/unique_fd.hpp"

namespace zavel::platform::sim {

namespace fs = std::filesystem;
using json::Json;
namespace Status = SecretStatus;

namespace {

// Items are validated when read, so every key below is present with its type.
bool matches(const Json& item, const SecretQuery& q) {
  return item["class"] == q.itemClass && item["service"] == q.service &&
         item["account"] == q.account;
}

// Compares the caller's path as an exact string with each entry, so the same file reached by
// another spelling of its path does not match.
bool trusts(const Json& item, const std::string& caller) {
  const Json& apps = item["access"]["trustedApplications"];
  return std::find(apps.begin(), apps.end(), caller) != apps.end();
}

// Reads the item list; an absent file is an empty store.
int readItems(const fs::path& file, Json& items) {
  // With O_NOFOLLOW a symlink at the store's own path fails to open instead of being read through;
  // only ENOENT counts as an empty store, and every other open error is io.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno != ENOENT) return Status::io;
    items = Json::array();
    return Status::success;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  // The loop ends at end of file (0) or on an error (-1); a negative n afterwards means the read
  // failed partway through.
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  if (n < 0) return Status::io;
  try {
    const Json document = json::parse(text);
    // Walks every item and checks each key and type, so a single malformed item fails the whole
    // read with decode. Later code relies on this when it indexes items without checks.
    items = json::asArray(json::required(json::object(document, "store"), "items"), "items");
    for (const Json& item : items) {
      json::object(item, "item");
      for (const char* key : {"class", "service", "account", "data"})
        json::requiredString(item, key);
      const Json& access = json::object(json::required(item, "access"), "access");
      for (const Json& app : json::asArray(json::required(access, "trustedApplications"), "apps")) {
        json::asString(app, "trustedApplications");
      }
    }
  } catch (const json::DecodeError&) {
    return Status::decode;
  }
  return Status::success;
}

int writeItems(const fs::path& file, const Json& items) {
  try {
    // The whole array is rewritten; any system_error from the durable replace becomes io.
    replaceFileDurably(file, Json{{"items", items}}.dump(), 0600);
  } catch (const std::system_error&) {
    return Status::io;
  }
  return Status::success;
}

}  // namespace

FileSecretStore::FileSecretStore(fs::path file, fs::path executable)
    : file_(std::move(file)), executable_(std::move(executable)) {}

int FileSecretStore::callingApplication(std::string& path) {
  std::error_code error;
  // An empty executable_ falls back to the /proc/self/exe link target; a failed read of the link,
  // or an empty result, gives io.
  const fs::path self =
      executable_.empty() ? fs::read_symlink("/proc/self/exe", error) : executable_;
  if (error || self.empty()) return Status::io;
  path = self.string();
  return Status::success;
}

int FileSecretStore::open() {
  const fs::path dir = file_.parent_path();
  std::error_code error;
  // The parents are created with default permissions and errors are ignored; only the store's own
  // directory gets mode 0700 from mkdir, and an existing one is accepted here and checked below.
  fs::create_directories(dir.parent_path(), error);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Status::notAvailable;
  struct stat st {};
  // Root-only directory, and no link anywhere an attacker could swap the store.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return Status::notAvailable;
  }
  // A missing file is accepted here; an existing one must be a regular file owned by the effective
  // user.
  if (::lstat(file_.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
    return Status::notAvailable;
  }
  return Status::success;
}

int FileSecretStore::copy(const SecretQuery& query, std::optional<Bytes>& data) {
  // Cleared first, so every failing return leaves data empty.
  data.reset();
  Json items;
  if (const int status = readItems(file_, items); status != Status::success) return status;
  std::string caller;
  if (const int status = callingApplication(caller); status != Status::success) return status;
  // The first matching item decides: if it does not trust the caller, the result is authFailed
  // without looking further.
  for (const Json& item : items) {
    if (!matches(item, query)) continue;
    if (!trusts(item, caller)) return Status::authFailed;
    auto bytes = base64Decode(item["data"].get<std::string>());
    if (!bytes) return Status::decode;
    data = std::move(*bytes);
    return Status::success;
  }
  return Status::itemNotFound;
}

int FileSecretStore::update(const SecretQuery& query, const Bytes& data) {
  Json items;
  if (const int status = readItems(file_, items); status != Status::success) return status;
  std::string caller;
  if (const int status = callingApplication(caller); status != Status::success) return status;
  for (Json& item : items) {
    if (!matches(item, query)) continue;
    if (!trusts(item, caller)) return Status::authFailed;
    item["data"] = base64Encode(data);  // the access object stays as created
    return writeItems(file_, items);
  }
  return Status::itemNotFound;
}

int FileSecretStore::add(const SecretQuery& query, const Bytes& data, const SecretAccess& access) {
  Json items;
  if (const int status = readItems(file_, items); status != Status::success) return status;
  // Checked before writing, so adding the same class, service and account twice leaves the file
  // unchanged and returns the duplicate code.
  if (std::any_of(items.begin(), items.end(), [&](const Json& i) { return matches(i, query); })) {
    return -25299;  // duplicate item
  }
  // The trust list comes from the argument and cannot be changed afterwards, since update rewrites
  // only data.
  items.push_back(Json{
      {"class", query.itemClass},
      {"service", query.service},
      {"account", query.account},
      {"data", base64Encode(data)},
      {"access",
       {{"descriptor", access.descriptor}, {"trustedApplications", access.trustedApplications}}}});
  return writeItems(file_, items);
}

int FileSecretStore::remove(const SecretQuery& query) {
  Json items;
  if (const int status = readItems(file_, items); status != Status::success) return status;
  // Every matching item is removed. With no match the file is not rewritten and the result is
  // itemNotFound.
  const auto before = items.size();
  items.erase(
      std::remove_if(items.begin(), items.end(), [&](const Json& i) { return matches(i, query); }),
      items.end());
  if (items.size() == before) return Status::itemNotFound;
  return writeItems(file_, items);
}

}  // namespace zavel::platform::sim
