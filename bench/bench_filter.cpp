// The filter at its flow limit: verdicts per second for new flows and for data with 20,000
// held flows and a gate holding a few thousand social addresses; the time to re-judge every
// held flow when a gate arrives; and the memory those flows take.
//
// Every verdict runs under the filter's one lock, and cutting flows happens inside a gate
// delivery or a watchdog tick: all of it must stay far inside the 5-second tick.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/family_ids.hpp"
#include "common/json_fields.hpp"
#include "filter/filter_data_provider.hpp"
#include "platform/sim/manual_clock.hpp"
#include "platform/sim/sim_flow_host.hpp"

namespace {

using namespace zavel;
using filter::FilterDataProvider;
using platform::Flow;

constexpr std::size_t kHeld = FilterDataProvider::kMaxFlows;
constexpr std::size_t kSocialAddresses = 4000;
constexpr std::int32_t kDaemon = 100;
constexpr std::int32_t kBrowser = 300;

std::string address(std::size_t i, int net) {
  return std::to_string(net) + "." + std::to_string((i >> 16) & 255) + "." +
         std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}

NetworkGate socialGate(bool blocked) {
  NetworkGate gate{true, blocked, true, true, true, {}};
  for (std::size_t i = 0; i < kSocialAddresses; ++i) gate.socialAddresses.insert(address(i, 31));
  return gate;
}

std::shared_ptr<Flow> makeFlow(std::uint64_t id, std::string host, std::string name,
                               std::int32_t owner) {
  auto flow = std::make_shared<Flow>();
  std::memcpy(flow->identifier.data(), &id, sizeof id);
  std::memcpy(flow->identifier.data() + 8, &id, sizeof id);
  flow->remoteEndpoint = platform::HostEndpoint{std::move(host), "443"};
  flow->remoteHostname = std::move(name);
  flow->localEndpoint = platform::HostEndpoint{"192.168.1.20", std::to_string(40000 + id % 20000)};
  // The daemon runs as root, everything else as a user.
  const platform::AuditToken token{owner, owner == kDaemon ? 0u : 501u};
  flow->sourceAppAuditToken = token;
  flow->sourceProcessAuditToken = token;
  return flow;
}

// An ordinary browser flow to a site that no rule of the gate matches.
std::shared_ptr<Flow> browserFlow(std::uint64_t id) {
  return makeFlow(id, address(id, 198), "www.site" + std::to_string(id) + ".example.com", kBrowser);
}

// Heap bytes in use: unlike the resident size, it does not hide memory that earlier
// benchmarks freed and the allocator kept.
long heapKilobytes() { return static_cast<long>(mallinfo2().uordblks / 1024); }

long residentKilobytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Filter {
  Filter() {
    const std::string team(FamilyIDs::kTeam);
    host.setIdentity(kDaemon, {platform::CodeIdentity::Anchor::developer, team,
                               std::string(FamilyIDs::kService)});
    host.setIdentity(kBrowser, {platform::CodeIdentity::Anchor::none, "", "org.example.browser"});
    host.setUpdateSink([](const platform::sim::SimFlowHost::Update&) {});  // keep nothing
    allowing = toJson(socialGate(false)).dump();
    blocking = toJson(socialGate(true)).dump();
    provider->apply(allowing);
  }
  void fill() {
    held.clear();
    for (std::uint64_t i = 0; i < kHeld; ++i) {
      held.push_back(browserFlow(i));
      provider->handleNewFlow(held.back());
    }
  }

  platform::sim::ManualClock clock;
  platform::sim::SimFlowHost host;
  asio::io_context io;
  std::shared_ptr<FilterDataProvider> provider = FilterDataProvider::create(
      {host, clock, io.get_executor(), platform::SystemPaths{"/nonexistent"}});
  std::string allowing;
  std::string blocking;
  std::vector<std::shared_ptr<Flow>> held;
};

// One new flow judged and (for an allowed one) later closed, with the table one short of
// full: half are browser flows, half to learned social addresses (dropped at once).
void BM_NewFlowVerdict(benchmark::State& state) {
  Filter filter;
  filter.fill();
  filter.provider->handle({filter.held.back()->identifier, platform::FlowReport::flowClosed});
  std::vector<std::shared_ptr<Flow>> incoming;
  for (std::uint64_t i = 0; i < 4096; ++i) {
    incoming.push_back(i % 2 ? browserFlow(1'000'000 + i)
                             : makeFlow(1'000'000 + i, address(i % kSocialAddresses, 31),
                                        "cdn" + std::to_string(i) + ".example.net", kBrowser));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& flow = incoming[i++ & 4095];
    benchmark::DoNotOptimize(filter.provider->handleNewFlow(flow));
    filter.provider->handle({flow->identifier, platform::FlowReport::flowClosed});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewFlowVerdict);

// A chunk of data on one of 20,000 held flows.
void BM_DataVerdict(benchmark::State& state) {
  Filter filter;
  filter.fill();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.provider->handleOutboundData(*filter.held[i++ % kHeld], 0, {}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DataVerdict);

// Decoding the gate document alone (4,000 addresses), to read the two below against.
void BM_GateDecode(benchmark::State& state) {
  const std::string document = toJson(socialGate(false)).dump();
  for (auto _ : state) benchmark::DoNotOptimize(networkGateFromJson(json::parse(document)));
  state.counters["bytes"] = static_cast<double>(document.size());
}
BENCHMARK(BM_GateDecode)->Unit(benchmark::kMillisecond);

// A gate arrives and every one of the 20,000 held flows is judged again; none is cut.
void BM_ApplyGateKeepingAllFlows(benchmark::State& state) {
  Filter filter;
  filter.fill();
  for (auto _ : state) benchmark::DoNotOptimize(filter.provider->apply(filter.allowing));
  if (filter.provider->heldFlows() != kHeld) state.SkipWithError("flows were cut");
}
BENCHMARK(BM_ApplyGateKeepingAllFlows)->Unit(benchmark::kMillisecond);

// A blocking gate arrives and all 20,000 held flows are cut (dropBlockedFlows at the limit).
void BM_ApplyGateCuttingAllFlows(benchmark::State& state) {
  Filter filter;
  for (auto _ : state) {
    state.PauseTiming();
    filter.provider->apply(filter.allowing);
    filter.fill();
    state.ResumeTiming();
    benchmark::DoNotOptimize(filter.provider->apply(filter.blocking));
  }
  if (filter.provider->heldFlows() != 0) state.SkipWithError("flows were left");
}
BENCHMARK(BM_ApplyGateCuttingAllFlows)->Unit(benchmark::kMillisecond);

// The watchdog's tick at the limit: the gate turns blocking and every held flow is cut.
void BM_WatchdogCutAtLimit(benchmark::State& state) {
  Filter filter;
  for (auto _ : state) {
    state.PauseTiming();
    filter.provider->apply(filter.allowing);
    filter.fill();
    filter.clock.advance(21);
    state.ResumeTiming();
    filter.provider->checkPulse();
  }
  if (filter.provider->heldFlows() != 0) state.SkipWithError("flows were left");
}
BENCHMARK(BM_WatchdogCutAtLimit)->Unit(benchmark::kMillisecond);

// Memory that 20,000 held flows add (the flows as the host hands them over, plus the
// filter's two tables). The resident figures are meaningful when this runs alone
// (--benchmark_filter=Memory), in a fresh process.
void BM_MemoryAtLimit(benchmark::State& state) {
  for (auto _ : state) {
    Filter filter;
    const long heapBefore = heapKilobytes();
    const long residentBefore = residentKilobytes();
    filter.fill();
    state.counters["held_flows"] = static_cast<double>(filter.provider->heldFlows());
    state.counters["heap_added_KiB"] = static_cast<double>(heapKilobytes() - heapBefore);
    state.counters["rss_added_KiB"] = static_cast<double>(residentKilobytes() - residentBefore);
    state.counters["rss_total_KiB"] = static_cast<double>(residentKilobytes());
  }
}
BENCHMARK(BM_MemoryAtLimit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
