/*
 * Converts the policy records to and from JSON and decides whether a policy needs DNS to go
 * through the device's own resolver. Each decoder reads its fields through the json helpers, which
 * throw json::DecodeError. arrayOf and arrayJson map whole arrays through a per-element decoder or
 * the matching toJson overload, so one bad element fails the whole document. Encoding always
 * writes the required keys and writes the optional ones only when they are set, so decoding an
 * encoded policy gives back an equal policy.
 */
#include "common/policy.hpp"

namespace zavel {

using json::Json;

bool Policy::dnsRequired() const {
  // A social rule counts whenever it is present with mode always or scheduled, even with no
  // schedules; whether a schedule is in force right now is not consulted here.
  const bool socialActive = socialMedia && socialMedia->mode != SocialMediaRule::Mode::off;
  // An absent adultContentBlocked counts as true and an absent enforceDNS as false. So a document
  // with none of these keys gives true, and adultContentBlocked false with socialMedia off and no
  // enforceDNS gives false.
  return adultContentBlocked.value_or(true) || enforceDNS.value_or(false) || socialActive;
}

std::string_view toString(SocialMediaRule::Mode mode) {
  switch (mode) {
    case SocialMediaRule::Mode::off: return "off";
    case SocialMediaRule::Mode::always: return "always";
    case SocialMediaRule::Mode::scheduled: return "scheduled";
  }
  // Reached only for a value outside the three enumerators, which then encodes as "off".
  return "off";
}

namespace {

// The key must be present and hold an array, or the helpers throw. The key also names the error.
// An exception from `decode` propagates, so no partial vector is ever returned.
template <typename T, typename Decode>
std::vector<T> arrayOf(const Json& object, std::string_view key, Decode decode) {
  const Json& array = json::asArray(json::required(object, key), key);
  std::vector<T> out;
  out.reserve(array.size());
  for (const Json& item : array) out.push_back(decode(item));
  return out;
}

// Each element goes through the toJson overload for T, so this serves both Schedule and Grant.
template <typename T>
Json arrayJson(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(toJson(item));
  return out;
}

}  // namespace

Json toJson(const Schedule& s) {
  return Json{{"id", s.id},
              {"label", s.label},
              {"startMinute", s.startMinute},
              {"endMinute", s.endMinute},
              {"days", s.days},
              {"enabled", s.enabled}};
}

Schedule scheduleFromJson(const Json& value) {
  const Json& o = json::object(value, "schedule");
  Schedule s;
  s.id = json::requiredString(o, "id");
  s.label = json::requiredString(o, "label");
  s.startMinute = json::requiredInt64(o, "startMinute");
  s.endMinute = json::requiredInt64(o, "endMinute");
  // Each day must be a JSON integer. Values are not range-checked, so 9 or 0 are kept as given.
  s.days = arrayOf<std::int64_t>(o, "days", [](const Json& d) { return json::asInt64(d, "days"); });
  s.enabled = json::requiredBool(o, "enabled");
  return s;
}

Json toJson(const SocialMediaRule& r) {
  return Json{{"mode", toString(r.mode)}, {"schedules", arrayJson(r.schedules)}};
}

SocialMediaRule socialMediaRuleFromJson(const Json& value) {
  const Json& o = json::object(value, "socialMedia");
  SocialMediaRule r;
  const std::string mode = json::requiredString(o, "mode");
  // Matching is exact and case-sensitive, so "Always" or "sometimes" reaches the throw below.
  if (mode == "off") {
    r.mode = SocialMediaRule::Mode::off;
  } else if (mode == "always") {
    r.mode = SocialMediaRule::Mode::always;
  } else if (mode == "scheduled") {
    r.mode = SocialMediaRule::Mode::scheduled;
  } else {
    throw json::DecodeError("unknown value of \"mode\"");
  }
  // schedules is required even when the mode is off or always.
  r.schedules = arrayOf<Schedule>(o, "schedules", scheduleFromJson);
  return r;
}

Json toJson(const Grant& g) {
  return Json{{"id", g.id}, {"minutes", g.minutes}, {"expiresAt", g.expiresAt}};
}

Grant grantFromJson(const Json& value) {
  const Json& o = json::object(value, "grant");
  return Grant{json::requiredString(o, "id"), json::requiredInt64(o, "minutes"),
               json::requiredDouble(o, "expiresAt")};
}

Json toJson(const Policy& p) {
  Json o{{"version", p.version},
         {"schedules", arrayJson(p.schedules)},
         {"paused", p.paused},
         {"grants", arrayJson(p.grants)}};
  // putOptional leaves the key out when the optional is empty, which keeps absent fields absent
  // after a round trip.
  json::putOptional(o, "adultContentBlocked", p.adultContentBlocked);
  json::putOptional(o, "enforceDNS", p.enforceDNS);
  json::putOptional(o, "blockVPN", p.blockVPN);
  json::putOptional(o, "blockDarkWeb", p.blockDarkWeb);
  // socialMedia is a nested record rather than a scalar, so it is encoded by hand and only when
  // present.
  if (p.socialMedia) o["socialMedia"] = toJson(*p.socialMedia);
  json::putOptional(o, "pausedUntil", p.pausedUntil);
  json::putOptional(o, "dailyLimitMinutes", p.dailyLimitMinutes);
  return o;
}

Policy policyFromJson(const Json& value) {
  const Json& o = json::object(value, "policy");
  Policy p;
  // Must be a JSON integer that fits in int64; "1", 1.5, 4.0 and 18446744073709551615 are all
  // rejected.
  p.version = json::requiredInt64(o, "version");
  p.adultContentBlocked = json::optionalBool(o, "adultContentBlocked");
  p.enforceDNS = json::optionalBool(o, "enforceDNS");
  p.blockVPN = json::optionalBool(o, "blockVPN");
  p.blockDarkWeb = json::optionalBool(o, "blockDarkWeb");
  // A missing key or an explicit null both leave socialMedia empty. Any other value must be a
  // valid rule, or the whole policy fails.
  if (const Json* social = json::optional(o, "socialMedia")) {
    p.socialMedia = socialMediaRuleFromJson(*social);
  }
  p.schedules = arrayOf<Schedule>(o, "schedules", scheduleFromJson);
  // Must be a JSON boolean; "false" and 0 are rejected.
  p.paused = json::requiredBool(o, "paused");
  p.pausedUntil = json::optionalDouble(o, "pausedUntil");
  p.dailyLimitMinutes = json::optionalInt64(o, "dailyLimitMinutes");
  p.grants = arrayOf<Grant>(o, "grants", grantFromJson);
  return p;
}

}  // namespace zavel
