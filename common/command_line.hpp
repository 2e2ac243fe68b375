#pragma once
// Every program's command line, parsed one way: CLI11 with the house conventions.
//
// `--help` prints the usage on standard output and exits 0; `--version` prints the program's
// name and the project version and exits 0; `--opt=value` and `--opt value` both work; a bad
// or missing argument prints the problem and a hint on standard error and exits 64 (EX_USAGE),
// so scripts can tell a usage error from a run that failed.
//
//   CLI::App app{"What the program does.", "zavel-dns"};
//   zavel::CommandLine::prepare(app);
//   app.add_option("--port", port, "...")->required();
//   if (const auto exit = zavel::CommandLine::parse(app, argc, argv)) return *exit;

#include <optional>
#include <string_view>

#include <CLI/CLI.hpp>

namespace zavel::CommandLine {

// The exit status of a usage error (sysexits.h EX_USAGE).
inline constexpr int kUsageError = 64;

// The project version, as CMake's project() declares it.
std::string_view version();

// Adds --version and the house formatting. Call once, before adding options.
void prepare(CLI::App& app);

// Parses; absent when the program should go on, otherwise the status to exit with (after
// --help, --version or a usage error, whose text has already been printed).
std::optional<int> parse(CLI::App& app, int argc, const char* const* argv);

// Runs `body` as the program's main, so that no exception leaves main: one that escapes
// `body` is printed once on standard error after the program's name, and the status is 1.
int runMain(std::string_view program, int argc, char** argv, int (*body)(int, char**));

}  // namespace zavel::CommandLine
