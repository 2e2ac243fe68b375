#pragma once
// Strict readers for the system's JSON records.
//
// Every stored or exchanged record follows one rule set: a missing required key or a
// value of the wrong JSON type (null included) rejects the whole document, an optional key
// that is missing or null is absent, unknown keys are ignored, and absent optionals are left
// out on encode. nlohmann's own get<T>() is lenient (it accepts
// 4.0 for an integer, truncates 4.5 and wraps large unsigned values), so records read
// their fields only through these helpers.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zavel::json {

using Json = nlohmann::json;

// Thrown for any document that does not decode; `what()` is a short reason in ASCII (it is
// safe to put into a JSON reply or a log line whatever bytes the input held).
class DecodeError : public std::runtime_error {
 public:
  explicit DecodeError(const std::string& reason,
                       std::optional<std::size_t> byteOffset = std::nullopt)
      : std::runtime_error(reason), byteOffset_(byteOffset) {}

  // For text that is not JSON: the parser's position, counted in bytes from 1 (the last
  // byte it read). Absent for a document that parsed but breaks the record rules.
  std::optional<std::size_t> byteOffset() const { return byteOffset_; }

 private:
  std::optional<std::size_t> byteOffset_;
};

// Parses untrusted text into a document. Nesting is bounded so that hostile input cannot
// exhaust the stack or memory when the value is later walked or destroyed.
// Throws DecodeError for malformed text (with the parser's line, column and byte offset) or
// nesting deeper than `maxDepth`.
Json parse(std::string_view text, std::size_t maxDepth = 64);

const Json& object(const Json& value, std::string_view what);
const Json& required(const Json& object, std::string_view key);
// Absent for a missing key and for a null value: the system's records treat both alike, as
// the platform's own decoder does. Every optional field is read through here.
const Json* optional(const Json& object, std::string_view key);

bool asBool(const Json& value, std::string_view key);
std::int64_t asInt64(const Json& value, std::string_view key);
double asDouble(const Json& value, std::string_view key);
std::string asString(const Json& value, std::string_view key);
const Json& asArray(const Json& value, std::string_view key);

// A required key's null is a wrong type, like any other.
inline bool requiredBool(const Json& o, std::string_view k) { return asBool(required(o, k), k); }
inline std::int64_t requiredInt64(const Json& o, std::string_view k) {
  return asInt64(required(o, k), k);
}
inline double requiredDouble(const Json& o, std::string_view k) {
  return asDouble(required(o, k), k);
}
inline std::string requiredString(const Json& o, std::string_view k) {
  return asString(required(o, k), k);
}

std::optional<bool> optionalBool(const Json& o, std::string_view k);
std::optional<std::int64_t> optionalInt64(const Json& o, std::string_view k);
std::optional<double> optionalDouble(const Json& o, std::string_view k);
std::optional<std::string> optionalString(const Json& o, std::string_view k);

template <typename T>
void putOptional(Json& o, const char* key, const std::optional<T>& value) {
  if (value) o[key] = *value;
}

}  // namespace zavel::json
