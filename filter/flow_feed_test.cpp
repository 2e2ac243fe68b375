#include "filter/flow_feed.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "common/family_ids.hpp"
#include "common/json_fields.hpp"
#include "filter/filter_data_provider.hpp"
#include "platform/sim/manual_clock.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel {
namespace {

constexpr const char* kFlowA = "0B8F4A2C-6E1D-4C3B-9A7F-1D2E3F405162";
constexpr const char* kFlowB = "7C1E9D00-2B4A-4F6E-8D3C-5A6B7C8D9E0F";

class FlowFeedTest : public ::testing::Test {
 protected:
  std::string line(const std::string& text) { return feed_.handleLine(text); }

  testing::TempRoot root_;
  platform::sim::ManualClock clock_;
  platform::sim::SimFlowHost host_;
  asio::io_context io_;
  std::shared_ptr<FilterDataProvider> provider_ =
      FilterDataProvider::create({host_, clock_, io_.get_executor(), root_.paths()});
  FlowFeed feed_{host_, *provider_};
};

TEST_F(FlowFeedTest, DrivesTheProviderLineByLine) {
  EXPECT_EQ(line(R"({"event":"identity","pid":42,"anchor":"developer","team":"M4KX8R2Q9P",)"
                 R"("identifier":"com.zavelapp.family.mac.service"})"),
            R"({"event":"ok"})");
  const std::string daemonFlow = std::string(R"({"event":"newFlow","id":")") + kFlowA +
                                 R"(","remote":{"host":"198.51.100.1","port":"443"},"appPid":42})";
  const std::string browserFlow = std::string(R"({"event":"newFlow","id":")") + kFlowB +
                                  R"(","remote":{"host":"198.51.100.1","port":"443"},)"
                                  R"("hostName":"example.com","processPid":77})";
  EXPECT_EQ(line(daemonFlow), std::string(R"({"event":"verdict","id":")") + kFlowA +
                                  R"(","verdict":"filterData"})");
  EXPECT_EQ(line(browserFlow), std::string(R"({"event":"verdict","id":")") + kFlowB +
                                   R"(","verdict":"drop"})");
  EXPECT_EQ(line(std::string(R"({"event":"data","id":")") + kFlowA +
                 R"(","direction":"outbound","bytes":"GET /"})"),
            std::string(R"({"event":"verdict","id":")") + kFlowA + R"(","verdict":"pass"})");
  EXPECT_EQ(line(std::string(R"({"event":"data","id":")") + kFlowB + R"(","direction":"inbound"})"),
            R"({"event":"error","reason":"unknown flow"})");
  EXPECT_EQ(line(std::string(R"({"event":"closed","id":")") + kFlowA + R"("})"),
            R"({"event":"ok"})");
  EXPECT_EQ(provider_->heldFlows(), 0u);
  // Ids are printed in the platform's upper-case form whatever the input's case.
  EXPECT_EQ(flowIdText(*flowIdFromText("0b8f4a2c-6e1d-4c3b-9a7f-1d2e3f405162")), kFlowA);
}

TEST_F(FlowFeedTest, UpdatesAreLinesToo) {
  const platform::sim::SimFlowHost::Update update{*flowIdFromText(kFlowA),
                                                   platform::DataVerdict::drop()};
  EXPECT_EQ(FlowFeed::updateLine(update),
            std::string(R"({"event":"update","id":")") + kFlowA + R"(","verdict":"drop"})");
}

TEST_F(FlowFeedTest, BadLinesGetAnErrorAndChangeNothing) {
  const std::string id = kFlowA;
  for (const std::string& bad :
       {std::string("not json"), std::string("[]"), std::string(R"({"id":")") + id + "\"}",
        std::string(R"({"event":"newFlow"})"), std::string(R"({"event":"newFlow","id":"x"})"),
        R"({"event":"newFlow","id":")" + id + R"(","remote":{"host":"a"}})",
        R"({"event":"newFlow","id":")" + id + R"(","appPid":-1})",
        R"({"event":"newFlow","id":")" + id + R"(","appPid":1.5})",
        R"({"event":"data","id":")" + id + R"(","direction":"sideways"})",
        std::string(R"({"event":"identity","pid":1,"anchor":"moon"})"),
        std::string(R"({"event":"reboot"})")}) {
    SCOPED_TRACE(bad);
    const json::Json answer = json::parse(line(bad));
    EXPECT_EQ(answer["event"], "error");
  }
  EXPECT_EQ(provider_->knownFlows(), 0u);
}

}  // namespace
}  // namespace zavel
