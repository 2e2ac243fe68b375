/*
 * Decodes untrusted JSON text and reads typed fields from it under strict rules, turning every
 * failure into a DecodeError. parse bounds nesting through a parser callback and rewrites the
 * library's errors into short ASCII reasons, keeping the byte offset for text that is not JSON.
 * The field readers check the JSON type before converting. The optional readers treat a missing
 * key and a null alike, then delegate to the same type checks.
 */
#include "common/json_fields.hpp"

#include <cmath>
#include <limits>

namespace zavel::json {

namespace {

[[noreturn]] void fail(std::string_view key, std::string_view problem) {
  // Reasons read like: expected a boolean for "key".
  throw DecodeError(std::string(problem) + " \"" + std::string(key) + "\"");
}

// nlohmann's texts open with an identifier such as "[json.exception.parse_error.101] ".
std::string_view withoutId(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find("] ");
    // Without the closing bracket and space the text is kept whole.
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return text;
}

// The parser quotes the bytes it last read, which may be anything; keep the reason ASCII.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII stays; any other byte becomes \x and two lower-case hex digits, so a tab
    // becomes \x09.
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace

Json parse(std::string_view text, std::size_t maxDepth) {
  // The callback sees each value's depth before it is stored; refusing there stops the
  // parser before a deep structure is ever built.
  Json::parser_callback_t limit = [maxDepth](int depth, Json::parse_event_t, Json&) {
    // The DecodeError thrown here is not a library exception, so it passes both handlers below
    // unchanged and carries no byte offset.
    if (depth > static_cast<int>(maxDepth)) throw DecodeError("nesting too deep");
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit);
  } catch (const Json::parse_error& error) {
    // Only parse errors carry a position; other library exceptions become a reason without one.
    throw DecodeError("not JSON: " + printable(withoutId(error.what())), error.byte);
  } catch (const Json::exception& error) {
    throw DecodeError("not JSON: " + printable(withoutId(error.what())));
  }
}

const Json& object(const Json& value, std::string_view what) {
  if (!value.is_object()) fail(what, "expected an object for");
  return value;
}

const Json& required(const Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) fail(key, "missing key");
  return *it;
}

const Json* optional(const Json& o, std::string_view key) {
  auto it = o.find(key);
  return (it == o.end() || it->is_null()) ? nullptr : &*it;
}

bool asBool(const Json& v, std::string_view key) {
  if (!v.is_boolean()) fail(key, "expected a boolean for");
  return v.get<bool>();
}

std::int64_t asInt64(const Json& v, std::string_view key) {
  // The library holds non-negative integers as unsigned, so they are checked first:
  // 9223372036854775807 passes, and 9223372036854775808 is refused rather than wrapped to a
  // negative value.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(key, "integer out of range for");
    }
    return static_cast<std::int64_t>(u);
  }
  // Floating values such as 1.0 or 1e3 fail both tests and are refused.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  fail(key, "expected an integer for");
}

double asDouble(const Json& v, std::string_view key) {
  if (!v.is_number()) fail(key, "expected a number for");
  return v.get<double>();
}

std::string asString(const Json& v, std::string_view key) {
  if (!v.is_string()) fail(key, "expected a string for");
  return v.get<std::string>();
}

const Json& asArray(const Json& v, std::string_view key) {
  if (!v.is_array()) fail(key, "expected an array for");
  return v;
}

std::optional<bool> optionalBool(const Json& o, std::string_view k) {
  const Json* v = optional(o, k);
  // A present value of the wrong type still throws; only a missing key or a null gives nullopt.
  return v ? std::optional(asBool(*v, k)) : std::nullopt;
}
std::optional<std::int64_t> optionalInt64(const Json& o, std::string_view k) {
  const Json* v = optional(o, k);
  return v ? std::optional(asInt64(*v, k)) : std::nullopt;
}
std::optional<double> optionalDouble(const Json& o, std::string_view k) {
  const Json* v = optional(o, k);
  return v ? std::optional(asDouble(*v, k)) : std::nullopt;
}
std::optional<std::string> optionalString(const Json& o, std::string_view k) {
  const Json* v = optional(o, k);
  return v ? std::optional(asString(*v, k)) : std::nullopt;
}

}  // namespace zavel::json
