/*
 * Drives a FlowFeed over a real FilterDataProvider and a simulated flow host, collecting each
 * written line in written_. Interleaving forwards every callback to the provider and can run code
 * after the provider decides but before the feed writes. The tests use that gap to apply a gate
 * from another thread at exactly that moment. Together they check line-by-line answers, uid
 * checks, the order of verdicts and updates under races, and that bad input changes nothing.
 */
#include "filter/flow_feed.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <map>
#include <thread>

#include "common/family_ids.hpp"
#include "common/json_fields.hpp"
#include "filter/filter_data_provider.hpp"
#include "platform/sim/manual_clock.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::filter {
namespace {

// Written in upper case, the form flowIdText prints, so expected lines compare as plain strings.
constexpr const char* kFlowA = "0B8F4A2C-6E1D-4C3B-9A7F-1D2E3F405162";
constexpr const char* kFlowB = "7C1E9D00-2B4A-4F6E-8D3C-5A6B7C8D9E0F";

// Under kAllowing a browser flow is held (filterData); applying kBlocking afterwards cuts held
// flows.
const std::string kAllowing = toJson(NetworkGate{true, false, false, false, false, {}}).dump();
const std::string kBlocking = toJson(NetworkGate{true, true, true, true, false, {}}).dump();

// Expected lines are spelled out as literal text, so any change to the feed's output format fails
// the tests.
std::string verdictLine(const std::string& id, const char* verdict) {
  return R"({"event":"verdict","id":")" + id + R"(","verdict":")" + verdict + "\"}";
}
std::string updateLine(const std::string& id) {
  return R"({"event":"update","id":")" + id + R"(","verdict":"drop"})";
}
// A flow from pid 77, uid 501, which no identity line names. It is dropped before any gate (first
// test) and held under kAllowing.
std::string browserFlow(const std::string& id) {
  return R"({"event":"newFlow","id":")" + id +
         R"(","remote":{"host":"198.51.100.7","port":"443"},"processPid":77,"processUid":501})";
}
std::string outbound(const std::string& id) {
  return R"({"event":"data","id":")" + id + R"(","direction":"outbound"})";
}

// Hands every callback to the provider, and runs `during` after the provider has decided a
// flow's verdict but before the feed has written it: where a gate from the daemon can land.
class Interleaving final : public platform::FlowHandler {
 public:
  explicit Interleaving(platform::FlowHandler& next) : next_(next) {}
  // A no-op by default, so tests that do not race behave as if the provider were called directly.
  std::function<void()> during = [] {};

  platform::NewFlowVerdict handleNewFlow(const std::shared_ptr<const platform::Flow>& f) override {
    const auto verdict = next_.handleNewFlow(f);
    during();
    return verdict;
  }
  platform::DataVerdict handleOutboundData(const platform::Flow& f, std::size_t offset,
                                           std::span<const std::uint8_t> bytes) override {
    const auto verdict = next_.handleOutboundData(f, offset, bytes);
    during();
    return verdict;
  }
  platform::DataVerdict handleInboundData(const platform::Flow& f, std::size_t offset,
                                          std::span<const std::uint8_t> bytes) override {
    // Runs no hook: the race tests only cut flows during new-flow and outbound decisions.
    return next_.handleInboundData(f, offset, bytes);
  }
  void handle(const platform::FlowReport& report) override { next_.handle(report); }

 private:
  platform::FlowHandler& next_;
};

class FlowFeedTest : public ::testing::Test {
 protected:
  FlowFeedTest() {
    std::optional<std::string> error;
    // A start failure reported through the callback fails the fixture, and with it every test.
    provider_->startFilter([&](std::optional<std::string> e) { error = e; });
    EXPECT_EQ(error, std::nullopt);
  }
  ~FlowFeedTest() override {
    provider_->stopFilter([] {});
    // Polling after stopFilter runs any work it queued on io_ before the members are destroyed.
    io_.poll();
  }

  // The one line the feed answers `text` with.
  std::string line(const std::string& text) {
    // Checks that exactly one line was written, so no update was interleaved with the answer.
    const std::size_t before = written_.size();
    feed_.handleLine(text);
    EXPECT_EQ(written_.size(), before + 1) << text;
    // The guard keeps back() off an empty vector when the expectation above has already failed.
    return written_.empty() ? "" : written_.back();
  }

  // Declaration order matters: the provider is built from the members above it, and handler_ wraps
  // the provider. feed_ is last, so it is destroyed first and clears the host's sink before host_
  // goes away.
  testing::TempRoot root_;
  platform::sim::ManualClock clock_;
  platform::sim::SimFlowHost host_;
  asio::io_context io_;
  std::shared_ptr<FilterDataProvider> provider_ =
      FilterDataProvider::create({host_, clock_, io_.get_executor(), root_.paths()});
  Interleaving handler_{*provider_};
  std::vector<std::string> written_;
  FlowFeed feed_{host_, handler_, [this](std::string_view l) { written_.emplace_back(l); }};
};

// pid 42 is named as the service with developer anchor and team. Its flow with uid 0 is held,
// while the unnamed browser flow is dropped and so never remembered. Data on the held flow passes,
// data on the dropped one is unknown, and closing leaves the provider holding nothing.
TEST_F(FlowFeedTest, DrivesTheProviderLineByLine) {
  EXPECT_EQ(line(R"({"event":"identity","pid":42,"anchor":"developer","team":"M4KX8R2Q9P",)"
                 R"("identifier":"com.zavelapp.family.mac.service"})"),
            R"({"event":"ok"})");
  const std::string daemonFlow = std::string(R"({"event":"newFlow","id":")") + kFlowA +
                                 R"(","remote":{"host":"198.51.100.1","port":"443"},)"
                                 R"("appPid":42,"appUid":0})";
  EXPECT_EQ(line(daemonFlow), verdictLine(kFlowA, "filterData"));
  EXPECT_EQ(line(browserFlow(kFlowB)), verdictLine(kFlowB, "drop"));
  EXPECT_EQ(line(std::string(R"({"event":"data","id":")") + kFlowA +
                 R"(","direction":"outbound","bytes":"GET /"})"),
            verdictLine(kFlowA, "pass"));
  EXPECT_EQ(line(std::string(R"({"event":"data","id":")") + kFlowB + R"(","direction":"inbound"})"),
            R"({"event":"error","reason":"unknown flow"})");
  EXPECT_EQ(line(std::string(R"({"event":"closed","id":")") + kFlowA + R"("})"),
            R"({"event":"ok"})");
  EXPECT_EQ(provider_->heldFlows(), 0u);
  // Ids are printed in the platform's upper-case form whatever the input's case.
  EXPECT_EQ(flowIdText(*flowIdFromText("0b8f4a2c-6e1d-4c3b-9a7f-1d2e3f405162")), kFlowA);
}

// The same pid is refused when run as uid 501 but held when the uid is 0, here given as the
// process token rather than the app token.
TEST_F(FlowFeedTest, TheUidTravelsWithThePid) {
  EXPECT_EQ(line(R"({"event":"identity","pid":42,"anchor":"developer","team":"M4KX8R2Q9P",)"
                 R"("identifier":"com.zavelapp.family.mac.service"})"),
            R"({"event":"ok"})");
  // The daemon's program run by a user is not the daemon.
  EXPECT_EQ(line(std::string(R"({"event":"newFlow","id":")") + kFlowA +
                 R"(","remote":{"host":"198.51.100.1","port":"443"},"appPid":42,"appUid":501})"),
            verdictLine(kFlowA, "drop"));
  EXPECT_EQ(line(std::string(R"({"event":"newFlow","id":")") + kFlowB +
                 R"(","remote":{"host":"198.51.100.1","port":"443"},"processPid":42,)"
                 R"("processUid":0})"),
            verdictLine(kFlowB, "filterData"));
}

// With no verdict pending, the cut is written straight away as the last line.
TEST_F(FlowFeedTest, AGateThatCutsAHeldFlowWritesAnUpdate) {
  provider_->apply(kAllowing);
  EXPECT_EQ(line(browserFlow(kFlowA)), verdictLine(kFlowA, "filterData"));
  provider_->apply(kBlocking);
  EXPECT_EQ(written_.back(), updateLine(kFlowA));
}

// A gate that cuts a flow while its verdict is on its way: the verdict is written first, so a
// reader of the feed never takes a cut flow for a held one.
TEST_F(FlowFeedTest, AVerdictComesBeforeTheUpdatesOfItsFlow) {
  // The gate runs on another thread, and the join waits for it. That works only because
  // handleEvent holds no output_ while calling the handler; otherwise the cut would block on the
  // lock and the join would never return.
  provider_->apply(kAllowing);
  handler_.during = [&] { std::thread([&] { provider_->apply(kBlocking); }).join(); };
  feed_.handleLine(browserFlow(kFlowA));
  EXPECT_EQ(written_,
            (std::vector<std::string>{verdictLine(kFlowA, "filterData"), updateLine(kFlowA)}));

  // Cleared before B's new flow so it is held without a cut; the race is then repeated on an
  // outbound data line.
  handler_.during = [] {};
  provider_->apply(kAllowing);
  feed_.handleLine(browserFlow(kFlowB));
  handler_.during = [&] { std::thread([&] { provider_->apply(kBlocking); }).join(); };
  feed_.handleLine(outbound(kFlowB));
  EXPECT_EQ(std::vector<std::string>(written_.end() - 2, written_.end()),
            (std::vector<std::string>{verdictLine(kFlowB, "pass"), updateLine(kFlowB)}));
}

// New flows and gates from two threads at once (run under TSan): every flow has one verdict,
// every cut comes after it, and no line is written twice.
TEST_F(FlowFeedTest, GatesRacingNewFlowsKeepEachFlowsLinesInOrder) {
  // 2000 flows give the racing gate thread many chances to land during a decision.
  constexpr int kFlows = 2000;
  std::atomic<bool> done{false};
  std::thread gates([&] {
    // Alternates the two gates as fast as it can until the flows are all fed.
    for (int i = 0; !done; ++i) provider_->apply(i % 2 ? kBlocking : kAllowing);
  });
  std::vector<std::string> ids;
  for (int i = 0; i < kFlows; ++i) {
    // The loop index copied into the first bytes makes every id distinct.
    platform::FlowId id{};
    std::memcpy(id.data(), &i, sizeof i);
    id[6] = 0x40;  // version 4
    id[8] = 0x80;
    ids.push_back(flowIdText(id));
    feed_.handleLine(browserFlow(ids.back()));
  }
  done = true;
  gates.join();
  // A final blocking gate cuts any flow still held, so every held flow ends with one update.
  provider_->apply(kBlocking);

  std::map<std::string, std::pair<std::string, int>> seen;  // id: verdict, updates
  std::size_t updates = 0;
  for (const std::string& text : written_) {
    const json::Json l = json::parse(text);
    const std::string id = l["id"];
    auto& [verdict, cuts] = seen[id];
    if (l["event"] == "verdict") {
      // A second verdict for an id would mean a line was written twice.
      EXPECT_EQ(verdict, "") << "a second verdict: " << text;
      verdict = l["verdict"];
    } else {
      ASSERT_EQ(l["event"], "update") << text;
      // An update seen before its flow's verdict means the order was broken.
      EXPECT_EQ(verdict, "filterData") << "a cut before its verdict: " << text;
      ++cuts;
      ++updates;
    }
  }
  ASSERT_EQ(seen.size(), ids.size());
  for (const auto& [id, entry] : seen) {
    // Held flows must be cut exactly once; dropped flows never.
    EXPECT_EQ(entry.second, entry.first == "filterData" ? 1 : 0) << id;
  }
  // Guards against a run where the race produced no cuts at all and proved nothing.
  EXPECT_GT(updates, 0u);
}

// Covers unparsable text, a non-object, a missing event or id, bad endpoints, out-of-range or
// fractional pids, and a uid without its pid or a pid without its uid. It also covers uids of -1,
// 4294967295 and a string, an unknown direction, anchor or event, and an identity without a pid.
TEST_F(FlowFeedTest, BadLinesGetAnErrorAndChangeNothing) {
  const std::string id = kFlowA;
  const std::string flow = R"({"event":"newFlow","id":")" + id + "\",";
  for (const std::string& bad :
       {std::string("not json"), std::string("[]"), std::string(R"({"id":")") + id + "\"}",
        std::string(R"({"event":"newFlow"})"), std::string(R"({"event":"newFlow","id":"x"})"),
        flow + R"("remote":{"host":"a"}})", flow + R"("appPid":-1,"appUid":0})",
        flow + R"("appPid":1.5,"appUid":0})", flow + R"("appPid":42})", flow + R"("processUid":0})",
        flow + R"("processPid":42,"processUid":-1})",
        flow + R"("processPid":42,"processUid":4294967295})",
        flow + R"("processPid":42,"processUid":"0"})",
        R"({"event":"data","id":")" + id + R"(","direction":"sideways"})",
        std::string(R"({"event":"identity","pid":1,"anchor":"moon"})"),
        std::string(R"({"event":"identity","anchor":"none"})"),
        std::string(R"({"event":"reboot"})")}) {
    SCOPED_TRACE(bad);
    const json::Json answer = json::parse(line(bad));
    EXPECT_EQ(answer["event"], "error");
  }
  // The provider knowing no flows shows that no bad line reached the handler.
  EXPECT_EQ(provider_->knownFlows(), 0u);
}

}  // namespace
}  // namespace zavel::filter
