#pragma once
// Test helper: sets every member of a record's JSON form to null in turn (every object
// member and array element, at any depth) and checks the record rules for each. An optional
// field's null decodes as absent: re-encoding gives the document without that member and
// otherwise unchanged. Any other null rejects the whole document.

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "common/json_fields.hpp"

namespace zavel::testing {

namespace detail {

inline void collectMembers(const json::Json& value, const json::Json::json_pointer& at,
                           std::vector<json::Json::json_pointer>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      out.push_back(at / key);
      collectMembers(member, at / key, out);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      out.push_back(at / i);
      collectMembers(value[i], at / i, out);
    }
  }
}

}  // namespace detail

// `full` holds every field, optional ones included, exactly as `encode` writes it;
// `optionalMembers` are the JSON pointers of the optional fields ("/policy/pausedUntil").
template <typename Decode, typename Encode>
void expectNullMembersFollowRecordRules(const json::Json& full,
                                        const std::set<std::string>& optionalMembers, Decode decode,
                                        Encode encode) {
  ASSERT_EQ(encode(decode(full)), full) << "the sample must round-trip whole";
  std::vector<json::Json::json_pointer> members;
  detail::collectMembers(full, json::Json::json_pointer(), members);
  std::set<std::string> seen;
  for (const auto& member : members) {
    SCOPED_TRACE(member.to_string() + ": null");
    json::Json document = full;
    document[member] = nullptr;
    if (optionalMembers.contains(member.to_string())) {
      seen.insert(member.to_string());
      json::Json expected = full;
      expected[member.parent_pointer()].erase(member.back());
      try {
        EXPECT_EQ(encode(decode(document)), expected);
      } catch (const json::DecodeError& error) {
        ADD_FAILURE() << "optional null rejected: " << error.what();
      }
    } else {
      EXPECT_THROW(decode(document), json::DecodeError);
    }
  }
  for (const std::string& optional : optionalMembers) {
    EXPECT_TRUE(seen.contains(optional)) << optional << " is not in the sample";
  }
}

// Pointers `prefix`/key for each key.
inline std::set<std::string> membersUnder(const std::string& prefix,
                                          std::initializer_list<const char*> keys) {
  std::set<std::string> out;
  for (const char* key : keys) out.insert(prefix + "/" + key);
  return out;
}

// A policy document with every field present, nested records included.
inline json::Json everyPolicyField() {
  return json::Json::parse(R"({
    "version": 4, "adultContentBlocked": true, "enforceDNS": false, "blockVPN": true,
    "blockDarkWeb": false, "paused": true, "pausedUntil": 1.7e12, "dailyLimitMinutes": 120,
    "socialMedia": {"mode": "scheduled", "schedules": [
      {"id": "n", "label": "Noite", "startMinute": 1200, "endMinute": 360, "days": [1, 7],
       "enabled": true}]},
    "schedules": [{"id": "s", "label": "Sono", "startMinute": 1260, "endMinute": 420,
                   "days": [2, 3], "enabled": false}],
    "grants": [{"id": "g", "minutes": 15, "expiresAt": 1.7e12}]})");
}

// The optional members of that policy when it sits at `prefix` ("" at the top).
inline std::set<std::string> policyOptionalMembers(const std::string& prefix) {
  return membersUnder(prefix, {"adultContentBlocked", "enforceDNS", "blockVPN", "blockDarkWeb",
                               "socialMedia", "pausedUntil", "dailyLimitMinutes"});
}

}  // namespace zavel::testing
