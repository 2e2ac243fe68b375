/*
 * Gives every program the same command-line handling over CLI11: prepare() adds --version and a
 * failure message naming the program, parse() turns CLI11's exceptions into exit statuses, and
 * runMain() keeps any exception from leaving main.
 */
#include "common/command_line.hpp"

#include <exception>
#include <iostream>
#include <string>

namespace zavel::CommandLine {

namespace {

// CLI11 words a missing value as "--port: 1 required INT missing"; say it plainly.
std::string problem(const CLI::Error& error) {
  const std::string text = error.what();
  const auto colon = text.find(": ");
  // Only an ArgumentMismatch shaped like "--port: 1 required INT missing" is rewritten: the colon
  // is at 6, so the result is "--port requires a value"; any other text passes unchanged.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && colon != std::string::npos &&
      text.find(" required ", colon) != std::string::npos && text.ends_with(" missing")) {
    return text.substr(0, colon) + " requires a value";
  }
  return text;
}

}  // namespace

std::string_view version() { return ZAVEL_VERSION; }

void prepare(CLI::App& app) {
  app.set_version_flag("--version", app.get_name() + " " + std::string(version()));
  app.failure_message([](const CLI::App* failed, const CLI::Error& error) {
    return failed->get_name() + ": " + problem(error) + "\nTry '" + failed->get_name() +
           " --help' for more information.\n";
  });
}

std::optional<int> parse(CLI::App& app, int argc, const char* const* argv) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::Success& done) {  // --help, --version
    return app.exit(done, std::cout, std::cerr);
  } catch (const CLI::ParseError& error) {
    // CLI11's own exit code is discarded; every parse error exits with kUsageError.
    app.exit(error, std::cout, std::cerr);
    return kUsageError;
  }
}

int runMain(std::string_view program, int argc, char** argv, int (*body)(int, char**)) {
  try {
    return body(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << program << ": " << error.what() << '\n';
  } catch (...) {
    std::cerr << program << ": unexpected failure\n";
  }
  // Reached only after a caught exception, whose text has been printed once.
  return 1;
}

}  // namespace zavel::CommandLine
