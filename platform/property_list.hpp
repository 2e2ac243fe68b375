#pragma once
// A property list value: the platform's format for configuration stores, bundle information
// and the DNS backups the daemon keeps. Owns a libplist tree; copies are deep.
//
// Reading takes the binary format (version 1.0) and XML, and bounds the input and the depth
// of nesting, since the files come from places other users or programs may write.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"

namespace zavel::platform {

// A document that is not a property list (or is too large or too deep).
class PropertyListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PropertyList {
 public:
  enum class Type { boolean, integer, real, string, array, dictionary, data, date, uid, other };

  // Largest document parsed; larger input is refused before parsing.
  static constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;
  // Deepest nesting of arrays and dictionaries accepted.
  static constexpr int kMaxDepth = 64;
  // Largest tree a binary document may expand into, estimated in bytes: its format lets one
  // value be referenced from many places, and the reader copies it for each.
  static constexpr std::uint64_t kMaxExpandedBytes = 16 * kMaxBytes;

  // Binary or XML, told apart by the binary magic "bplist00". Throws PropertyListError.
  static PropertyList parse(std::string_view bytes);

  static PropertyList dictionary();
  static PropertyList array();
  static PropertyList string(std::string_view text);
  static PropertyList stringArray(const std::vector<std::string>& texts);
  static PropertyList integer(std::uint64_t value);
  static PropertyList boolean(bool value);

  PropertyList(const PropertyList& other);
  PropertyList& operator=(const PropertyList& other);
  PropertyList(PropertyList&& other) noexcept;
  PropertyList& operator=(PropertyList&& other) noexcept;
  ~PropertyList();

  Type type() const;
  bool isDictionary() const { return type() == Type::dictionary; }

  // Binary format version 1.0 and XML. Throw PropertyListError when libplist fails.
  Bytes toBinary() const;
  std::string toXML() const;

  // Dictionary access; on another type `get` is absent, `keys` empty, and `set`/`remove`
  // throw std::logic_error. Keys keep the document's order.
  std::optional<PropertyList> get(std::string_view key) const;
  std::vector<std::string> keys() const;
  void set(std::string_view key, const PropertyList& value);
  void remove(std::string_view key);

  // Array access: the elements, empty for another type.
  std::vector<PropertyList> elements() const;
  void append(const PropertyList& value);

  // Scalar reads: absent when the value is of another type.
  std::optional<std::string> asString() const;
  std::optional<bool> asBoolean() const;
  std::optional<std::uint64_t> asInteger() const;
  // Absent unless this is an array whose every element is a string.
  std::optional<std::vector<std::string>> asStringArray() const;

  // Structural equality (libplist's comparison).
  friend bool operator==(const PropertyList& a, const PropertyList& b);

 private:
  explicit PropertyList(void* node) : node_(node) {}
  void* node_;
};

}  // namespace zavel::platform
