/*
 * Tests the service-request size limit and decode failures, the code-signing requirement texts
 * built from the family identifiers, and the exact words of every bypass reason and status error.
 */
#include "common/service_request.hpp"

#include <gtest/gtest.h>

#include "common/family_ids.hpp"

namespace zavel {
namespace {

// A request document of exactly `size` bytes, padded inside the action text.
std::string requestOfSize(std::size_t size) {
  // The shell is 19 bytes, so a 1024-byte request gets 1005 spaces.
  const std::string shell = R"({"action":"status"})";
  std::string blob = shell;
  // Inserting at size minus 2 places the spaces before the closing quote, inside the action
  // string.
  blob.insert(blob.size() - 2, size - shell.size(), ' ');
  return blob;
}

TEST(ServiceRequestTest, DecodeAtTheSizeLimit) {
  const auto atLimit = requestOfSize(1024);
  ASSERT_EQ(atLimit.size(), 1024u);
  const auto decoded = decodeServiceRequest(atLimit);
  ASSERT_TRUE(decoded);
  // The action keeps its padding, so only its first six characters are compared.
  EXPECT_EQ(decoded->action.substr(0, 6), "status");
  // One byte over the limit is rejected by the size check alone, even though it is valid JSON.
  EXPECT_FALSE(decodeServiceRequest(requestOfSize(1025)));
}

TEST(ServiceRequestTest, DecodeFailures) {
  // In order: empty text, missing key, wrong type, null, an array, a key spelled with a capital,
  // bare text and an unterminated object.
  for (const char* blob : {"", "{}", R"({"action":1})", R"({"action":null})", "[\"status\"]",
                           R"({"Action":"status"})", "status", R"({"action":"status")"}) {
    SCOPED_TRACE(blob);
    EXPECT_FALSE(decodeServiceRequest(blob));
  }
  // Extra keys are ignored.
  EXPECT_EQ(decodeServiceRequest(R"({"action":"begin","extra":[1]})"), ServiceRequest{"begin"});
  EXPECT_EQ(decodeServiceRequest(encode(ServiceRequest{"agentIdle"})), ServiceRequest{"agentIdle"});
}

TEST(FamilyIDsTest, RequirementTexts) {
  // One identifier gives a single clause inside the parentheses; several are joined with "or".
  EXPECT_EQ(FamilyIDs::requirement({FamilyIDs::kService}),
            R"(anchor apple generic and certificate leaf[subject.OU] = "M4KX8R2Q9P" and )"
            R"((identifier "com.zavelapp.family.mac.service"))");
  EXPECT_EQ(FamilyIDs::requirement({FamilyIDs::kApp, FamilyIDs::kAgent}),
            R"(anchor apple generic and certificate leaf[subject.OU] = "M4KX8R2Q9P" and )"
            R"((identifier "com.zavelapp.family.mac" or )"
            R"(identifier "com.zavelapp.family.mac.agent"))");
  // The filter's service name is the team text, a dot, then the filter identifier.
  EXPECT_EQ(FamilyIDs::kFilterMachService,
            std::string(FamilyIDs::kTeam) + "." + std::string(FamilyIDs::kFilter));
}

}  // namespace
// The pairs cover every enumerator of both enums, so a changed word or a missing case in either
// text function fails here.
TEST(ServiceWordsTest, TheWordsClientsAndTheCloudMatch) {
  const std::pair<BypassReason, const char*> reasons[] = {
      {BypassReason::serviceInterrupted, "serviceInterrupted"},
      {BypassReason::appInterrupted, "appInterrupted"},
      {BypassReason::startupDisabled, "startupDisabled"},
      {BypassReason::quitAttempt, "quitAttempt"},
      {BypassReason::vpnDetected, "vpnDetected"},
      {BypassReason::torDetected, "torDetected"},
      {BypassReason::dnsChanged, "dnsChanged"},
      {BypassReason::filterDisabled, "filterDisabled"}};
  for (const auto& [reason, word] : reasons) EXPECT_EQ(text(reason), word);
  const std::pair<StatusError, const char*> errors[] = {
      {StatusError::differentUser, "differentUser"},
      {StatusError::enrollmentFailed, "enrollmentFailed"},
      {StatusError::enrollmentExpired, "enrollmentExpired"},
      {StatusError::requestSent, "requestSent"},
      {StatusError::requestFailed, "requestFailed"},
      {StatusError::startupUnavailable, "startupUnavailable"},
      {StatusError::dnsUnavailable, "dnsUnavailable"},
      {StatusError::storageUnavailable, "storageUnavailable"},
      {StatusError::filterUnavailable, "filterUnavailable"},
      {StatusError::syncUnavailable, "syncUnavailable"},
      {StatusError::removalFailed, "removalFailed"}};
  for (const auto& [error, word] : errors) EXPECT_EQ(text(error), word);
}

}  // namespace zavel
