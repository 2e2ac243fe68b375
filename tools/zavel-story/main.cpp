// zavel-story: brings the whole system up in a sandbox root and tells the story of one
// child's computer, checking and printing each step (the main job and the end-to-end
// test). The story runs in a network namespace of its own, the filter's kernel rules on,
// with real clients against a second namespace playing the internet. With --serve, leaves
// the system running on the machine's network for a person to play with until Ctrl-C.

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "common/command_line.hpp"
#include "tools/zavel-story/network_lab.hpp"
#include "tools/zavel-story/sandbox.hpp"
#include "tools/zavel-story/story.hpp"

namespace {

bool serveOnly = false;
sigset_t stops;

int tellOrServe(int, char**) {
  using namespace zavel;
  // The story's network, made while this is the only thread. Served for a person, the system
  // stays on the machine's network, where the person's browser and dig reach it, and the
  // kernel's rules stay untouched.
  std::optional<story::NetworkLab> lab;
  if (!serveOnly) lab.emplace();
  story::Sandbox system(
      story::Locations{ZAVEL_STORY_BUNDLE, ZAVEL_STORY_DEVCLOUD, ZAVEL_STORY_SOURCES});
  if (lab) {
    lab->wire(system.logDirectory() / "network.log");
    system.enforceInKernel(story::NetworkLab::answers());
  }
  std::thread stopper([&system] {
    int signal = 0;
    sigwait(&stops, &signal);
    system.abandon();
    std::_Exit(130);
  });
  stopper.detach();
  system.start();
  if (serveOnly) {
    story::serve(system, std::cout);
    for (;;) pause();
  }
  std::cout << "The whole system runs in the sandbox root " << system.root().string() << "\n";
  return story::tell(system, *lab, std::cout) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zavel;
  CLI::App app{
      "Brings the system up in a sandbox root (as root) and tells the story of one child's "
      "computer: pairing, the policy at work, tampering, removal. Exits 0 only when every step "
      "was seen.",
      "zavel-story"};
  app.add_flag("--serve", serveOnly,
               "Bring the system up unpaired, print the pairing link and the parent's page, and "
               "keep it running until Ctrl-C");
  CommandLine::prepare(app);
  if (const auto exit = CommandLine::parse(app, argc, argv)) return *exit;

  // Stop signals are taken by one thread, which ends everything the story started.
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  return CommandLine::runMain("zavel-story", argc, argv, tellOrServe);
}
