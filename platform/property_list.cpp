#include "platform/property_list.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace zavel::platform {

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";

struct FreeChars {
  void operator()(char* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc)
};
using CharsPtr = std::unique_ptr<char, FreeChars>;

void* checked(void* node) {
  if (node == nullptr) throw PropertyListError("property list: out of memory");
  return node;
}

// libplist's XML reader recurses per element: refuse deep nesting before it sees the text.
bool xmlNestingWithin(std::string_view text, int limit) {
  int depth = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::string_view rest = text.substr(at + 1);
    if (rest.starts_with("dict>") || rest.starts_with("array>")) {
      if (++depth > limit) return false;
    } else if (rest.starts_with("/dict>") || rest.starts_with("/array>")) {
      --depth;
    }
  }
  return true;
}

int depthOf(plist_t node, int limit) {
  const plist_type type = plist_get_node_type(node);
  if (type != PLIST_DICT && type != PLIST_ARRAY) return 0;
  if (limit == 0) return 1;
  int deepest = 0;
  if (type == PLIST_ARRAY) {
    const std::uint32_t size = plist_array_get_size(node);
    for (std::uint32_t i = 0; i < size; ++i) {
      deepest = std::max(deepest, depthOf(plist_array_get_item(node, i), limit - 1));
    }
  } else {
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(node, &iter);
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(node, iter, &key, &value);
      CharsPtr owned(key);
      if (value == nullptr) break;
      deepest = std::max(deepest, depthOf(value, limit - 1));
    }
    std::free(iter);  // NOLINT(cppcoreguidelines-no-malloc)
  }
  return deepest + 1;
}

}  // namespace

PropertyList PropertyList::parse(std::string_view bytes) {
  if (bytes.size() > kMaxBytes) {
    throw PropertyListError("property list: larger than " + std::to_string(kMaxBytes) + " bytes");
  }
  if (bytes.empty()) throw PropertyListError("property list: empty");
  const bool binary = bytes.starts_with(kBinaryMagic);
  if (!binary && !xmlNestingWithin(bytes, kMaxDepth)) {
    throw PropertyListError("property list: nested deeper than " + std::to_string(kMaxDepth));
  }
  plist_t node = nullptr;
  const auto size = static_cast<std::uint32_t>(bytes.size());
  if (binary) {
    plist_from_bin(bytes.data(), size, &node);
  } else {
    plist_from_xml(bytes.data(), size, &node);
  }
  if (node == nullptr) {
    throw PropertyListError(binary ? "property list: not a binary property list"
                                   : "property list: not a property list");
  }
  PropertyList result(node);
  if (depthOf(node, kMaxDepth + 1) > kMaxDepth) {
    throw PropertyListError("property list: nested deeper than " + std::to_string(kMaxDepth));
  }
  return result;
}

PropertyList PropertyList::dictionary() { return PropertyList(checked(plist_new_dict())); }
PropertyList PropertyList::array() { return PropertyList(checked(plist_new_array())); }

PropertyList PropertyList::string(std::string_view text) {
  const std::string copy(text);
  return PropertyList(checked(plist_new_string(copy.c_str())));
}

PropertyList PropertyList::stringArray(const std::vector<std::string>& texts) {
  PropertyList list = array();
  for (const std::string& text : texts) list.append(string(text));
  return list;
}

PropertyList PropertyList::integer(std::uint64_t value) {
  return PropertyList(checked(plist_new_uint(value)));
}

PropertyList PropertyList::boolean(bool value) {
  return PropertyList(checked(plist_new_bool(value ? 1 : 0)));
}

PropertyList::PropertyList(const PropertyList& other) : node_(checked(plist_copy(other.node_))) {}

PropertyList& PropertyList::operator=(const PropertyList& other) {
  if (this != &other) {
    PropertyList copy(other);
    std::swap(node_, copy.node_);
  }
  return *this;
}

PropertyList::PropertyList(PropertyList&& other) noexcept
    : node_(std::exchange(other.node_, nullptr)) {}

PropertyList& PropertyList::operator=(PropertyList&& other) noexcept {
  std::swap(node_, other.node_);
  return *this;
}

PropertyList::~PropertyList() {
  if (node_ != nullptr) plist_free(node_);
}

PropertyList::Type PropertyList::type() const {
  if (node_ == nullptr) return Type::other;
  switch (plist_get_node_type(node_)) {
    case PLIST_BOOLEAN: return Type::boolean;
    case PLIST_UINT: return Type::integer;
    case PLIST_REAL: return Type::real;
    case PLIST_STRING: return Type::string;
    case PLIST_ARRAY: return Type::array;
    case PLIST_DICT: return Type::dictionary;
    case PLIST_DATA: return Type::data;
    case PLIST_DATE: return Type::date;
    case PLIST_UID: return Type::uid;
    default: return Type::other;
  }
}

Bytes PropertyList::toBinary() const {
  char* out = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node_, &out, &length);
  if (out == nullptr) throw PropertyListError("property list: cannot be written as binary");
  Bytes bytes(out, out + length);
  plist_to_bin_free(out);
  return bytes;
}

std::string PropertyList::toXML() const {
  char* out = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node_, &out, &length);
  if (out == nullptr) throw PropertyListError("property list: cannot be written as XML");
  std::string text(out, length);
  plist_to_xml_free(out);
  return text;
}

std::optional<PropertyList> PropertyList::get(std::string_view key) const {
  if (!isDictionary()) return std::nullopt;
  const std::string name(key);
  plist_t item = plist_dict_get_item(node_, name.c_str());
  if (item == nullptr) return std::nullopt;
  return PropertyList(checked(plist_copy(item)));
}

std::vector<std::string> PropertyList::keys() const {
  std::vector<std::string> result;
  if (!isDictionary()) return result;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(node_, &iter);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(node_, iter, &key, &value);
    CharsPtr owned(key);
    if (value == nullptr) break;
    result.emplace_back(key != nullptr ? key : "");
  }
  std::free(iter);  // NOLINT(cppcoreguidelines-no-malloc)
  return result;
}

void PropertyList::set(std::string_view key, const PropertyList& value) {
  if (!isDictionary())
    throw std::logic_error("property list: set on a value that is no dictionary");
  const std::string name(key);
  plist_dict_set_item(node_, name.c_str(), checked(plist_copy(value.node_)));
}

void PropertyList::remove(std::string_view key) {
  if (!isDictionary()) {
    throw std::logic_error("property list: remove on a value that is no dictionary");
  }
  const std::string name(key);
  if (plist_dict_get_item(node_, name.c_str()) != nullptr) {
    plist_dict_remove_item(node_, name.c_str());
  }
}

std::vector<PropertyList> PropertyList::elements() const {
  std::vector<PropertyList> result;
  if (type() != Type::array) return result;
  const std::uint32_t size = plist_array_get_size(node_);
  result.reserve(size);
  for (std::uint32_t i = 0; i < size; ++i) {
    result.push_back(PropertyList(checked(plist_copy(plist_array_get_item(node_, i)))));
  }
  return result;
}

void PropertyList::append(const PropertyList& value) {
  if (type() != Type::array) {
    throw std::logic_error("property list: append on a value that is no array");
  }
  plist_array_append_item(node_, checked(plist_copy(value.node_)));
}

std::optional<std::string> PropertyList::asString() const {
  if (type() != Type::string) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node_, &length);
  if (text == nullptr) return std::string();
  return std::string(text, length);
}

std::optional<bool> PropertyList::asBoolean() const {
  if (type() != Type::boolean) return std::nullopt;
  std::uint8_t value = 0;
  plist_get_bool_val(node_, &value);
  return value != 0;
}

std::optional<std::uint64_t> PropertyList::asInteger() const {
  if (type() != Type::integer) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(node_, &value);
  return value;
}

std::optional<std::vector<std::string>> PropertyList::asStringArray() const {
  if (type() != Type::array) return std::nullopt;
  std::vector<std::string> texts;
  for (const PropertyList& element : elements()) {
    auto text = element.asString();
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  return texts;
}

bool operator==(const PropertyList& a, const PropertyList& b) {
  if (a.node_ == nullptr || b.node_ == nullptr) return a.node_ == b.node_;
  return a.toXML() == b.toXML();
}

}  // namespace zavel::platform
