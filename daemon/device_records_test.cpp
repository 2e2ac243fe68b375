/*
 * Checks that each record type survives a round trip through toJson and its decoder. It also
 * checks that the decoders reject missing keys, values of the wrong type and values that are not
 * objects, and that DeviceError produces the expected message, status, kind and equality.
 */
#include "daemon/device_records.hpp"

#include <gtest/gtest.h>

#include "common/service_words.hpp"

namespace zavel::daemon {
namespace {

TEST(DeviceRecordsTest, RoundTripsAndStrictDecoding) {
  const Identity identity{"dev-1", "Ana", "key"};
  EXPECT_EQ(identityFromJson(toJson(identity)), identity);
  const Enrollment enrollment{"enr-1", 1.7e12, "https://link.example/x", "c2VjcmV0"};
  EXPECT_EQ(enrollmentFromJson(toJson(enrollment)), enrollment);
  const BypassEvent event{"0F6C2D1E-8E1C-4B6A-9E0B-3B5C7C1D2E3F",
                          std::string(text(BypassReason::dnsChanged)), 1.7e12 + 0.5};
  EXPECT_EQ(bypassEventFromJson(toJson(event)), event);

  // Four rejections in turn: a missing deviceKey, a number where a string belongs, a null
  // childName, and a bare string instead of an object.
  const char* badIdentities[] = {R"({"deviceId":"d","childName":"c"})",
                                 R"({"deviceId":"d","childName":"c","deviceKey":7})",
                                 R"({"deviceId":"d","childName":null,"deviceKey":"k"})", R"("d")"};
  for (const char* text : badIdentities) {
    SCOPED_TRACE(text);
    EXPECT_THROW(identityFromJson(json::parse(text)), json::DecodeError);
  }
  // A number written as the string "1" is rejected, so the decoder does not convert between types.
  EXPECT_THROW(enrollmentFromJson(
                   json::parse(R"({"enrollmentId":"e","expiresAt":"1","link":"l","secret":"s"})")),
               json::DecodeError);
  EXPECT_THROW(bypassEventFromJson(json::parse(R"({"eventId":"e","reason":"r"})")),
               json::DecodeError);
}

TEST(DeviceRecordsTest, DeviceErrorsDescribeThemselves) {
  EXPECT_STREQ(DeviceError::transport(302).what(), "transport(302)");
  EXPECT_EQ(DeviceError::transport(302).status(), 302);
  EXPECT_EQ(DeviceError::unpaired().kind(), DeviceError::Kind::unpaired);
  // unpaired and malformed both have status 0, so it is the kind alone that makes them unequal.
  EXPECT_NE(DeviceError::malformed(), DeviceError::unpaired());
}

}  // namespace
}  // namespace zavel::daemon
