// com.zavelapp.family.mac.filter: the network filter as a program.
//
// Starts the filter data provider over the stand-in flow host and serves the daemon's gates
// on the filter's service until killed. Flow events are read as JSON lines from standard
// input and answered on standard output (see flow_feed.hpp); the end of input ends the
// feed, not the filter. With --nftables every gate is also put in force in the kernel, as
// one nftables table (nft_flow_host.hpp), which stays when the program dies. Development
// builds take the system root from ZAVEL_SYSTEM_ROOT.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "common/command_line.hpp"
#include "common/family_ids.hpp"
#include "filter/filter_data_provider.hpp"
#include "filter/flow_feed.hpp"
#include "platform/linux/monotonic_clock.hpp"
#include "platform/linux/nft_flow_host.hpp"
#include "platform/linux/pidfd_peer_identity.hpp"
#include "platform/sim/sim_flow_host.hpp"
#include "platform/system_paths.hpp"

int main(int argc, char** argv) {
  using namespace zavel;
  using filter::FilterDataProvider;
  using filter::FlowFeed;

  CLI::App app{
      "The network filter: serves the daemon's gates and judges the flows fed to it as JSON "
      "lines on standard input, answering each on standard output.",
      std::string(FamilyIDs::kFilter)};
  CommandLine::prepare(app);
  bool nftables = false;
  app.add_flag("--nftables", nftables,
               "Also put every gate in force in the kernel (one nftables table, needs "
               "CAP_NET_ADMIN); the table outlives the program");
  if (const auto exit = CommandLine::parse(app, argc, argv)) return *exit;

  std::ios::sync_with_stdio(false);
  // Reading must not flush standard output behind the feed's back: the feed alone writes it,
  // one whole line at a time.
  std::cin.tie(nullptr);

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
  std::optional<platform::linux::NftFlowHost> kernel;
  FilterDataProvider::GateListener gateListener;
  if (nftables) {
    kernel.emplace(&host);
    gateListener = [&kernel](const NetworkGate& gate) { return kernel->enforce(gate); };
  }
  const auto provider = FilterDataProvider::create(
      {kernel ? static_cast<platform::FlowHost&>(*kernel) : host, clock, io.get_executor(),
       environment.paths, FilterDataProvider::kWatchdogPeriod, peers, std::move(gateListener)});
  // Lives as long as the process: held flows can be cut until the very end.
  FlowFeed feed(host, *provider, [](std::string_view line) {
    std::cout << line << '\n' << std::flush;
  });

  int status = 0;
  provider->startFilter([&](std::optional<std::string> error) {
    if (error) {
      std::cerr << "filter: could not start: " << *error << '\n';
      status = 1;
      io.stop();
    }
  });
  if (status != 0) return status;

  std::thread reader([&feed] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty()) feed.handleLine(line);
    }
  });
  reader.detach();  // ends with the process

  io.run();
  return status;
}
