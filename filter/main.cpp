// com.zavelapp.family.mac.filter: the network filter as a program.
//
// Starts the filter data provider over the stand-in flow host and serves the daemon's gates
// on the filter's service until killed. Flow events are read as JSON lines from standard
// input and answered on standard output (see flow_feed.hpp); the end of input ends the
// feed, not the filter. Development builds take the system root from ZAVEL_SYSTEM_ROOT.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "filter/filter_data_provider.hpp"
#include "filter/flow_feed.hpp"
#include "platform/linux/monotonic_clock.hpp"
#include "platform/linux/pidfd_peer_identity.hpp"
#include "platform/sim/sim_flow_host.hpp"
#include "platform/system_paths.hpp"

int main() {
  using namespace zavel;
  std::ios::sync_with_stdio(false);

  platform::SystemEnvironment environment;
  try {
    environment = platform::SystemEnvironment::fromProcessEnvironment();
  } catch (const std::exception& error) {
    std::cerr << "filter: " << error.what() << '\n';
    return 78;
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  platform::linux::MonotonicClock clock;
  const auto peers = std::make_shared<platform::linux::PidfdPeerIdentity>(environment.paths);
  platform::sim::SimFlowHost host(peers);

  std::mutex output;
  auto writeLine = [&output](const std::string& line) {
    std::lock_guard guard(output);
    std::cout << line << '\n' << std::flush;
  };
  host.setUpdateSink([&writeLine](const platform::sim::SimFlowHost::Update& update) {
    writeLine(FlowFeed::updateLine(update));
  });

  const auto provider = FilterDataProvider::create(
      {host, clock, io.get_executor(), environment.paths, FilterDataProvider::kWatchdogPeriod,
       peers});
  int status = 0;
  provider->startFilter([&](std::optional<std::string> error) {
    if (error) {
      std::cerr << "filter: could not start: " << *error << '\n';
      status = 1;
      io.stop();
    }
  });
  if (status != 0) return status;

  std::thread feed([&] {
    FlowFeed flows(host, *provider);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      writeLine(flows.handleLine(line));
    }
  });
  feed.detach();  // ends with the process

  io.run();
  return status;
}
