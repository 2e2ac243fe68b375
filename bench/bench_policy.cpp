// Hot pure functions of the policy model: the filter's per-flow gate test, the social
// domain lookup behind it, and the daemon's per-tick decision. Each benchmark reports
// heap allocations per call next to its time.

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/calendar.hpp"
#include "common/network_gate.hpp"
#include "common/policy.hpp"
#include "common/social_domains.hpp"

// The counting operator new below pairs with free(); GCC cannot see that the replaced
// operators belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Process-wide tally of calls to the replaced operator new; relaxed ordering is enough because
// only totals taken before and after a benchmark are compared.
std::atomic<std::size_t> gAllocations{0};

}  // namespace

// Replaces the global allocation function so each heap allocation bumps the counter; a zero-byte
// request asks malloc for one byte, since malloc(0) may return null and would then be reported as
// bad_alloc.
void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both the plain and the sized delete hand memory back to free, matching the malloc in the
// counting new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using zavel::Calendar;
using zavel::Date;
using zavel::NetworkGate;
using zavel::Policy;

// Snapshots the allocation count when built and, when destroyed at the end of the benchmark
// function, stores the difference averaged over iterations: 2000 allocations over 1000 iterations
// report 2. Building it after setup keeps the setup's allocations out of the figure.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state)
      : state_(state), start_(gAllocations.load()) {}
  ~AllocationCounter() {
    state_.counters["allocs/call"] = benchmark::Counter(
        static_cast<double>(gAllocations.load() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  std::size_t start_;
};

// Hosts of several shapes (names, IPv4, IPv6, an .onion name, mixed case with a trailing dot) so
// each run exercises more than one path of the lookup.
const std::vector<std::string> kHosts{"www.example.com",
                                      "cdn.jsdelivr.net",
                                      "scontent-gru1-1.cdninstagram.com",
                                      "185.228.168.10",
                                      "2606:4700:4700::1111",
                                      "abcdefghijkl.onion",
                                      "api.Reddit.com.",
                                      "1.1.1.1",
                                      "video-edge-1234.fra.tiktokcdn.com",
                                      "mail.google.com"};

NetworkGate socialGate(std::size_t addresses) {
  NetworkGate gate{true, false, true, true, true, {}};
  for (std::size_t i = 0; i < addresses; ++i) {
    gate.socialAddresses.insert("157.240." + std::to_string(i / 256) + "." +
                                std::to_string(i % 256));
  }
  return gate;
}

// Run with 0 and with 4096 addresses to compare denies on an empty and on a filled address set;
// hosts are taken round-robin from kHosts.
void BM_Denies(benchmark::State& state) {
  const NetworkGate gate = socialGate(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  AllocationCounter allocs(state);
  for (auto _ : state) {
    const std::string& host = kHosts[i++ % kHosts.size()];
    benchmark::DoNotOptimize(gate.denies(host, "443", false, false));
  }
}
BENCHMARK(BM_Denies)->Arg(0)->Arg(4096);

// Measures one fixed flow to port 53 on a gate with blocked set and no social addresses.
void BM_DeniesBlockedControlPlaneDNS(benchmark::State& state) {
  NetworkGate gate = socialGate(0);
  gate.blocked = true;
  AllocationCounter allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(gate.denies("185.228.169.11", "53", true, false));
  }
}
BENCHMARK(BM_DeniesBlockedControlPlaneDNS);

// Static lookup over the same round-robin host list, with no gate involved.
void BM_SocialDomainsContains(benchmark::State& state) {
  std::size_t i = 0;
  AllocationCounter allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zavel::SocialDomains::contains(kHosts[i++ % kHosts.size()]));
  }
}
BENCHMARK(BM_SocialDomainsContains);

// Fixed policy with two schedules and a scheduled social-media rule; one schedule lists all seven
// days, the other five.
Policy previewPolicy() {
  Policy p;
  p.version = 4;
  p.dailyLimitMinutes = 120;
  const std::vector<std::int64_t> all{1, 2, 3, 4, 5, 6, 7};
  p.schedules = {{"sleep", "Hora de dormir", 1260, 420, all, true},
                 {"study", "Hora de estudar", 840, 900, {2, 3, 4, 5, 6}, true}};
  p.socialMedia = zavel::SocialMediaRule{zavel::SocialMediaRule::Mode::scheduled,
                                         {{"social-night", "Pausa", 1200, 360, all, true}}};
  return p;
}

void BM_Decision(benchmark::State& state) {
  const Policy policy = previewPolicy();
  // Dereferencing assumes Calendar::named finds this zone; setup cost stays outside the timing
  // loop.
  const Calendar calendar = *Calendar::named("America/Sao_Paulo");
  double t = Date::fromEpochMilliseconds(1765540800000.0).secondsSinceReferenceDate;
  AllocationCounter allocs(state);
  for (auto _ : state) {
    // Each iteration moves 97 seconds on, so 1000 iterations cover 97000 s, about 27 hours, and
    // the decision is evaluated across many positions in the day.
    t += 97;  // walk across days and windows
    benchmark::DoNotOptimize(policy.decision(Date{t}, 3600, calendar));
  }
}
BENCHMARK(BM_Decision);

}  // namespace

BENCHMARK_MAIN();
