// zavel-policy: answers "what would the device decide" for JSON Lines on standard input.

#include <cstdio>
#include <iostream>
#include <string>

#include "common/command_line.hpp"
#include "tools/zavel-policy/policy_tool.hpp"

namespace {

// Parses the single command, then answers stdin line by line until end of input and returns 0; a
// command-line error returns the status the helper gives.
int run(int argc, char** argv) {
  CLI::App app{
      "Answers \"what would the device decide\" for JSON Lines on standard input, one "
      "answer line per input line ({\"error\":\"...\"} for a line it cannot read).",
      "zavel-policy"};
  zavel::CommandLine::prepare(app);
  std::string commandName;
  // IsMember limits the argument to the three names commandNamed knows, so the dereference of its
  // result below always finds a value.
  app.add_option("command", commandName,
                 "decide  {\"policy\":{...},\"at\":<ms since 1970>,\"usedSeconds\":<n>,"
                 "\"timeZone\":\"<id>\"}\n"
                 "ledger  {\"ledger\":{...},\"now\":<ms since 1970>,\"elapsed\":<s>,"
                 "\"active\":<bool>,\"timeZone\":\"<id>\"}\n"
                 "gate    {\"gate\":{...},\"host\":\"...\",\"port\":\"...\","
                 "\"controlPlane\":<bool>,\"systemDNS\":<bool>}")
      ->required()
      ->type_name("COMMAND")
      ->check(CLI::IsMember({"decide", "ledger", "gate"}));
  if (const auto exit = zavel::CommandLine::parse(app, argc, argv)) return *exit;

  // Unsyncing from C stdio makes iostream faster; the flush after each answer still delivers it at
  // once.
  std::ios::sync_with_stdio(false);
  // One tool for the whole stream, so its calendar cache carries over from line to line.
  zavel::tools::PolicyTool tool(*zavel::tools::commandNamed(commandName));
  std::string line;
  while (std::getline(std::cin, line)) {
    // Drops a trailing carriage return so CRLF input parses; an empty line still gets an answer
    // line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string answer = tool.answer(line);
    // One answer per line, flushed, so a caller can hold a conversation over a pipe.
    std::cout << answer << '\n' << std::flush;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return zavel::CommandLine::runMain("zavel-policy", argc, argv, run);
}
