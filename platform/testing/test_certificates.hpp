#pragma once
// Test helper: a fresh throw-away CA and a server certificate for localhost/127.0.0.1,
// made by scripts/make-test-ca in a directory of the test's own.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace zavel::testing {

struct TestCertificates {
  std::filesystem::path ca;           // trust this
  std::filesystem::path certificate;  // the server's, signed by `ca`
  std::filesystem::path key;
};

// scripts/make-test-ca, found from this file's path when the compiler recorded it whole,
// otherwise upwards from the working directory (tests run in their source folder).
inline std::filesystem::path makeTestCaScript() {
  namespace fs = std::filesystem;
  const fs::path relative = fs::path("scripts") / "make-test-ca";
  const fs::path fromHeader = fs::path(__FILE__).parent_path().parent_path().parent_path();
  if (fromHeader.is_absolute() && fs::exists(fromHeader / relative)) return fromHeader / relative;
  for (fs::path dir = fs::current_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / relative)) return dir / relative;
    if (dir == dir.parent_path()) break;
  }
  throw std::runtime_error("scripts/make-test-ca not found");
}

inline TestCertificates makeTestCertificates(const std::filesystem::path& directory) {
  const std::filesystem::path script = makeTestCaScript();
  const std::string command = "'" + script.string() + "' '" + directory.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make-test-ca failed");
  return {directory / "ca.pem", directory / "server.pem", directory / "server.key"};
}

}  // namespace zavel::testing
