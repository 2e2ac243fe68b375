/*
 * Tests the house command-line conventions by running prepare() and parse() on a fresh CLI11 app
 * per case and capturing standard output and error, then checks that runMain() turns a normal
 * return into its status and any thrown value into status 1 with one line on standard error.
 */
#include "common/command_line.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zavel {
namespace {

// Sends a standard stream to a string for as long as it lives.
class Captured {
 public:
  // text_ is declared before saved_, so its buffer exists when the constructor swaps it into the
  // stream.
  explicit Captured(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf(text_.rdbuf())) {}
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  // Restores the stream's own buffer; copying is deleted so it cannot be restored twice.
  ~Captured() { stream_.rdbuf(saved_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostream& stream_;
  std::ostringstream text_;
  std::streambuf* saved_;
};

TEST(CommandLineTest, HouseConventions) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    std::optional<int> exit;    // nullopt: the program goes on
    const char* out = "";       // expected in standard output
    const char* err = "";       // expected in standard error
    std::optional<int> port{};  // the value parsed, when it goes on
  };
  // The expected outputs are substrings; an empty one matches any text.
  const Case cases[] = {
      {"value as next argument", {"--port", "53"}, std::nullopt, "", "", 53},
      {"value after =", {"--port=5353"}, std::nullopt, "", "", 5353},
      {"flag and value", {"--verbose", "--port=1"}, std::nullopt, "", "", 1},
      {"help", {"--help"}, 0, "Usage: tool [OPTIONS]"},
      {"help wins over a missing required option", {"-h"}, 0, "--port"},
      {"version", {"--version"}, 0, "tool 0.1.0\n"},
      {"missing value", {"--port"}, 64, "", "tool: --port requires a value\n"},
      // As with getopt, the next argument is the value, whatever it looks like.
      {"option where the value belongs", {"--port", "--verbose"}, 64, "", "--port = --verbose"},
      {"value of the wrong type", {"--port", "fifty"}, 64, "", "--port = fifty"},
      {"unknown option", {"--port=1", "--frobnicate"}, 64, "", "--frobnicate"},
      {"missing required option", {}, 64, "", "tool: --port is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app for every case, since parsing leaves its state in the app and its bound
    // variables.
    CLI::App app{"A test program.", "tool"};
    CommandLine::prepare(app);
    int port = 0;
    bool verbose = false;
    app.add_option("--port", port, "A port")->required();
    app.add_flag("--verbose", verbose, "Say more");
    std::vector<const char*> argv{"tool"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());

    std::optional<int> exit;
    std::string out;
    std::string err;
    {
      const Captured capturedOut(std::cout);
      const Captured capturedErr(std::cerr);
      exit = CommandLine::parse(app, static_cast<int>(argv.size()), argv.data());
      out = capturedOut.text();
      err = capturedErr.text();
    }
    EXPECT_EQ(exit, c.exit);
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    if (!exit) {
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(out + err, "");
    }
    if (exit == 0) {
      EXPECT_EQ(err, "") << "--help and --version print only to standard output";
    }
    if (exit == CommandLine::kUsageError) {
      EXPECT_EQ(out, "") << "usage errors print only to standard error";
      EXPECT_NE(err.find("Try 'tool --help' for more information."), std::string::npos) << err;
    }
  }
}

TEST(CommandLineTest, NoExceptionLeavesMain) {
  struct Case {
    const char* name;
    int (*body)(int, char**);
    int exit;
    const char* err;
  };
  const Case cases[] = {
      {"a normal end passes its status", [](int, char**) { return 3; }, 3, ""},
      {"an exception is said once, with its text",
       [](int, char**) -> int { throw std::runtime_error("disk full"); }, 1, "prog: disk full\n"},
      {"anything else thrown is still caught", [](int, char**) -> int { throw 42; }, 1,
       "prog: unexpected failure\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Captured err(std::cerr);
    // A writable array, because argv needs non-const char pointers.
    char name[] = "prog";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(CommandLine::runMain("prog", 1, argv, c.body), c.exit);
    EXPECT_EQ(err.text(), c.err);
  }
}

}  // namespace
}  // namespace zavel
