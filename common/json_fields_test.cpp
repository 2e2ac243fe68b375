/*
 * Tests the JSON helpers: parse refuses malformed and over-nested text and reports the parser's
 * position with an ASCII reason, and asInt64 accepts exactly the signed 64-bit range.
 */
#include "common/json_fields.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zavel::json {
namespace {

TEST(JsonFieldsTest, ParseRejectsMalformedAndDeepDocuments) {
  // The inputs are unclosed, a missing value, an invalid byte, a trailing comma, empty, a
  // truncated string, and 100 levels of nesting, which is past the default limit of 64.
  for (std::string text : {std::string("{"), std::string("{\"a\":}"), std::string("\xff"),
                           std::string("[1,]"), std::string(""), std::string("{\"a\":\"\xc3\"}"),
                           std::string(100, '[') + std::string(100, ']')}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse(text), DecodeError);
  }
  // Sixty levels is within the default limit.
  EXPECT_NO_THROW(parse(std::string(60, '[') + std::string(60, ']')));
}

TEST(JsonFieldsTest, ParseErrorsKeepTheParsersPosition) {
  struct Case {
    std::string text;
    std::size_t byte;
    const char* where;
  };
  const Case cases[] = {
      {R"({"a": tru})", 10, "line 1, column 10"},
      {"{\"a\": 1,\n \"b\": [1,]}", 19, "line 2, column 10"},
      {"{\"a\": \"\xff\"}", 8, "line 1, column 8"},
      {"", 1, "line 1, column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const DecodeError& error) {
      const std::string what = error.what();
      EXPECT_EQ(error.byteOffset(), c.byte);
      EXPECT_NE(what.find(c.where), std::string::npos) << what;
      EXPECT_TRUE(what.starts_with("not JSON: parse error")) << what;
      // The reason quotes the bytes read last; it stays ASCII, fit for a JSON reply.
      EXPECT_TRUE(std::all_of(what.begin(), what.end(), [](char ch) {
        return ch >= 0x20 && ch < 0x7F;
      })) << what;
      // Building and dumping a JSON string would throw if the reason held invalid UTF-8.
      EXPECT_NO_THROW(Json(what).dump());
    }
  }
  try {
    parse(std::string(100, '['));
    ADD_FAILURE() << "parsed";
  } catch (const DecodeError& error) {
    // Too-deep nesting is refused by the depth callback, not the parser, so no offset is kept.
    EXPECT_FALSE(error.byteOffset());
  }
  try {
    asInt64(Json("1"), "k");
  } catch (const DecodeError& error) {
    // A type mismatch in a parsed document carries no offset either.
    EXPECT_FALSE(error.byteOffset());
  }
}

TEST(JsonFieldsTest, IntegersAreStrict) {
  // The largest value arrives as unsigned and the smallest as signed; both ends of the range must
  // pass.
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
