#pragma once
// The system credential store: items looked up by class, service and account, each with
// an access object whose trusted-application list names who may read it.
//
// Operations answer with the platform's status numbers, which callers map to their own
// errors: 0 is success and -25300 means no such item.

#include <optional>
#include <string>
#include <vector>

#include "common/encoding.hpp"

namespace zavel::platform {

namespace SecretStatus {
inline constexpr int success = 0;
inline constexpr int itemNotFound = -25300;
inline constexpr int authFailed = -25293;    // the caller is not a trusted application
inline constexpr int notAvailable = -25291;  // the store cannot be opened
inline constexpr int decode = -26275;        // the store file is damaged
inline constexpr int io = -36;               // reading or writing the store failed
}  // namespace SecretStatus

struct SecretQuery {
  std::string itemClass;  // "genp" for a generic password
  std::string service;
  std::string account;
};

struct SecretAccess {
  std::string descriptor;
  std::vector<std::string> trustedApplications;  // executable paths
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Opens the store. Non-zero when it cannot be used.
  virtual int open() = 0;
  virtual int copy(const SecretQuery& query, std::optional<Bytes>& data) = 0;
  virtual int update(const SecretQuery& query, const Bytes& data) = 0;
  virtual int add(const SecretQuery& query, const Bytes& data, const SecretAccess& access) = 0;
  virtual int remove(const SecretQuery& query) = 0;
  // The trusted-application entry for the calling executable.
  virtual int callingApplication(std::string& path) = 0;
  // Where the store lives, for error messages.
  virtual std::string location() const = 0;
};

}  // namespace zavel::platform
