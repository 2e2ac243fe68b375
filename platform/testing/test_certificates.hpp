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

inline TestCertificates makeTestCertificates(const std::filesystem::path& directory) {
  const std::filesystem::path script =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scripts" /
      "make-test-ca";
  const std::string command = "'" + script.string() + "' '" + directory.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make-test-ca failed");
  return {directory / "ca.pem", directory / "server.pem", directory / "server.key"};
}

}  // namespace zavel::testing
