#pragma once
// The system credential store as a root-only file: one JSON document of items, mode 0600
// in a directory of mode 0700, replaced durably (platform/durable_file.hpp) on every change. Each
// item keeps the access object it was created with; reads and updates by an executable that is not
// on its trusted-application list are refused, as the platform's store refuses them.

#include <filesystem>

#include "platform/secret_store.hpp"

namespace zavel::platform::sim {

class FileSecretStore final : public SecretStore {
 public:
  // `file` is the store, e.g. <root>/Library/Keychains/System.keychain. `executable` is
  // the calling application's path; empty means this process's own executable.
  explicit FileSecretStore(std::filesystem::path file, std::filesystem::path executable = {});

  int open() override;
  int copy(const SecretQuery& query, std::optional<Bytes>& data) override;
  int update(const SecretQuery& query, const Bytes& data) override;
  int add(const SecretQuery& query, const Bytes& data, const SecretAccess& access) override;
  int remove(const SecretQuery& query) override;
  int callingApplication(std::string& path) override;
  std::string location() const override { return file_.string(); }

 private:
  std::filesystem::path file_;
  std::filesystem::path executable_;
};

}  // namespace zavel::platform::sim
