#include "common/json_fields.hpp"

#include <gtest/gtest.h>

namespace zavel::json {
namespace {

TEST(JsonFieldsTest, ParseRejectsMalformedAndDeepDocuments) {
  for (std::string text : {std::string("{"), std::string("{\"a\":}"), std::string("\xff"),
                           std::string("[1,]"), std::string(""), std::string("{\"a\":\"\xc3\"}"),
                           std::string(100, '[') + std::string(100, ']')}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse(text), DecodeError);
  }
  EXPECT_NO_THROW(parse(std::string(60, '[') + std::string(60, ']')));
}

TEST(JsonFieldsTest, IntegersAreStrict) {
  EXPECT_EQ(asInt64(Json::parse("9223372036854775807"), "k"), INT64_MAX);
  EXPECT_EQ(asInt64(Json::parse("-9223372036854775808"), "k"), INT64_MIN);
  for (const char* bad : {"9223372036854775808", "1.0", "1e3", "true", "\"1\"", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(asInt64(Json::parse(bad), "k"), DecodeError);
  }
  EXPECT_EQ(asDouble(Json::parse("3"), "k"), 3.0);
}

}  // namespace
}  // namespace zavel::json
