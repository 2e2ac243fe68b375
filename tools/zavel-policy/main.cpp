// zavel-policy: answers "what would the device decide" for JSON Lines on standard input.

#include <cstdio>
#include <iostream>
#include <string>

#include "tools/zavel-policy/policy_tool.hpp"

namespace {

int usage() {
  std::cerr << "usage: zavel-policy decide|ledger|gate < input.jsonl\n"
               "  decide  {\"policy\":{...},\"at\":<ms since 1970>,\"usedSeconds\":<n>,"
               "\"timeZone\":\"<id>\"}\n"
               "  ledger  {\"ledger\":{...},\"now\":<ms since 1970>,\"elapsed\":<s>,"
               "\"active\":<bool>,\"timeZone\":\"<id>\"}\n"
               "  gate    {\"gate\":{...},\"host\":\"...\",\"port\":\"...\","
               "\"controlPlane\":<bool>,\"systemDNS\":<bool>}\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage();
  const auto command = zavel::tools::commandNamed(argv[1]);
  if (!command) return usage();

  std::ios::sync_with_stdio(false);
  zavel::tools::PolicyTool tool(*command);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string answer = tool.answer(line);
    // One answer per line, flushed, so a caller can hold a conversation over a pipe.
    std::cout << answer << '\n' << std::flush;
  }
  return 0;
}
