/*
 * Wraps a libplist tree in a value type that owns one node, copies it on copy and frees it on
 * destruction. `parse` caps the size, then runs a non-recursive pre-scan (`xmlNestingWithin` for
 * text, `binaryShapeWithin` for input with the binary magic) that refuses deep nesting, cycles,
 * bad keys and huge expansion before libplist sees the bytes, and checks depth again on the built
 * tree. Accessors return copies of child nodes; mutators on the wrong type throw std::logic_error.
 */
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

// Releases strings the library hands back, such as dictionary keys, with free.
struct FreeChars {
  void operator()(char* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc)
};
using CharsPtr = std::unique_ptr<char, FreeChars>;

// Wraps every node-creating or copying call, so a null result throws instead of being stored.
void* checked(void* node) {
  if (node == nullptr) throw PropertyListError("property list: out of memory");
  return node;
}

// libplist's XML reader builds any depth, but frees a tree (also a half-built one, on error)
// by recursion: refuse deep nesting before it sees the text. The scan follows the reader's
// own lexing (processing instructions, comments, DOCTYPE, double-quoted attribute values) and
// refuses what it cannot follow, so that no closing tag is counted that the reader skips.
bool xmlNestingWithin(std::string_view text, int limit) {
  // Characters that end a tag name, so "<dict/>" yields the name "dict/" and "<dict >" the name
  // "dict".
  constexpr std::string_view kNameEnd = " \t\r\n<>";
  int depth = 0;
  std::size_t at = 0;
  // Each pass handles one '<': skip is the offset within rest where scanning resumes, and at += 1
  // + skip moves there.
  while ((at = text.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = text.substr(at + 1);
    std::size_t skip = std::string_view::npos;
    if (rest.starts_with("?")) {
      skip = rest.find("?>");
    } else if (rest.starts_with("!--")) {
      skip = rest.find("-->", 3);
    } else if (rest.starts_with("![CDATA[")) {
      skip = rest.find("]]>");
    } else if (rest.starts_with("!DOCTYPE")) {
      // An internal subset in brackets is skipped up to "]>", so tags inside it are never counted.
      const std::size_t end = rest.find_first_of("[>");
      skip = (end != std::string_view::npos && rest[end] == '[') ? rest.find("]>", end) : end;
    } else if (rest.starts_with("!")) {
      return false;
    }
    if (!rest.starts_with("?") && !rest.starts_with("!")) {
      const std::string_view name = rest.substr(0, rest.find_first_of(kNameEnd));
      // The tag ends at the first '>' outside double quotes.
      std::size_t end = name.size();
      bool quoted = false;
      // A single quote outside double quotes is refused rather than followed, since quoting with
      // it is not tracked.
      for (; end < rest.size() && (quoted || rest[end] != '>'); ++end) {
        if (rest[end] == '"') quoted = !quoted;
        if (rest[end] == '\'' && !quoted) return false;
      }
      if (end >= rest.size()) return false;
      const std::string_view tag = rest.substr(0, end);
      // Example: "<dict/>" gives tag "dict/", empty, and bare name "dict", so it opens no level;
      // "<dict>" adds one and "</dict>" takes one away.
      const bool empty = tag.ends_with('/');
      const std::string_view bare = empty ? name.substr(0, name.find('/')) : name;
      const bool container = bare == "dict" || bare == "array";
      const bool closing = name == "/dict" || name == "/array";
      if ((container || closing) && tag.find('"') != std::string_view::npos) return false;
      if (container && !empty && ++depth > limit) return false;
      if (closing && --depth < 0) return false;
      skip = end;
    }
    // An unterminated instruction, comment, CDATA section or DOCTYPE refuses the text.
    if (skip == std::string_view::npos) return false;
    at += 1 + skip;
  }
  return true;
}

// libplist 2.2's binary reader recurses once per level and copies every object each time it
// is referenced, so a small file of shared references can nest a million levels deep or
// expand into billions of values. Its layout (trailer, offset table, reference lists) is
// checked here first, without recursion: depth as the tree reader sees it, and the size of
// the expanded tree. Fails on anything the reader could not take either.
std::uint64_t readBigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
  // Reads `width` bytes most significant first: with width 2, bytes 0x01 0x02 give 258. The caller
  // must keep at + width within bytes.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  }
  return value;
}

bool binaryShapeWithin(std::string_view bytes, int depthLimit, std::uint64_t costLimit) {
  // What one value costs the reader beyond its payload (node, data record, list links).
  constexpr std::uint64_t kValueCost = 64;
  constexpr std::size_t kHeader = 8;
  constexpr std::size_t kTrailer = 32;
  // Header and 32-byte trailer must both fit; the trailer's last 26 bytes give the two widths, the
  // object count, the top object and the offset table's position.
  if (bytes.size() < kHeader + kTrailer) return false;
  const std::size_t trailer = bytes.size() - kTrailer;
  const std::size_t offsetSize = static_cast<std::uint8_t>(bytes[trailer + 6]);
  const std::size_t refSize = static_cast<std::uint8_t>(bytes[trailer + 7]);
  const std::uint64_t count = readBigEndian(bytes, trailer + 8, 8);
  const std::uint64_t top = readBigEndian(bytes, trailer + 16, 8);
  const std::uint64_t table = readBigEndian(bytes, trailer + 24, 8);
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return false;
  // The offset table must lie between the header and the trailer and hold count entries of
  // offsetSize bytes each.
  if (count == 0 || top >= count || table < kHeader || table > trailer) return false;
  if (count > (trailer - table) / offsetSize) return false;

  // An object's references (keys and values of a dictionary both count; none for a scalar)
  // and what it costs in memory once read, before its children.
  struct Object {
    std::size_t refsAt = 0;
    std::uint64_t refs = 0;
    std::uint64_t keys = 0;  // the first `keys` references of a dictionary are its keys
    bool string = false;
    bool hasNul = false;
    bool container = false;
    std::uint64_t cost = 0;
  };
  // Reads one object's marker through the offset table without following its children; false when
  // its offset or contents run outside the area before the table.
  const auto objectAt = [&](std::uint64_t index, Object& object) {
    const std::uint64_t offset = readBigEndian(bytes, table + index * offsetSize, offsetSize);
    if (offset < kHeader || offset >= table) return false;
    const auto marker = static_cast<std::uint8_t>(bytes[offset]);
    const unsigned kind = marker >> 4;
    object = {};
    object.cost = kValueCost;
    // Only these kinds carry a size in the marker's low nibble; any other kind costs kValueCost
    // and has no references.
    const bool sized =
        kind == 0x4 || kind == 0x5 || kind == 0x6 || kind == 0xA || kind == 0xC || kind == 0xD;
    if (!sized) return true;
    std::uint64_t size = marker & 0x0F;
    std::size_t at = offset + 1;
    // A low nibble of 0x0F means the size follows as an integer marker whose low nibble is a
    // power-of-two width: 0x11 means two size bytes.
    if (size == 0x0F) {
      if (at >= table) return false;
      const auto sizeMarker = static_cast<std::uint8_t>(bytes[at]);
      const std::size_t width = std::size_t{1} << (sizeMarker & 0x0F);
      if ((sizeMarker >> 4) != 0x1 || width > 8 || at + 1 + width > table) return false;
      size = readBigEndian(bytes, at + 1, width);
      at += 1 + width;
    }
    if (size > table) return false;  // more than the file holds
    if (kind == 0x4 || kind == 0x5 || kind == 0x6) {
      // Kind 0x6 takes two bytes per unit of size, so size 5 is 10 bytes; only kinds 0x5 and 0x6
      // count as strings for the key check.
      const std::uint64_t length = kind == 0x6 ? 2 * size : size;
      if (length > table - at) return false;
      object.cost += length;
      object.string = kind != 0x4;
      // A NUL inside a key fails an assertion in the reader's key access.
      if (kind == 0x5)
        object.hasNul = bytes.substr(at, length).find('\0') != std::string_view::npos;
      for (std::uint64_t i = 0; kind == 0x6 && i < size && !object.hasNul; ++i) {
        object.hasNul = bytes[at + 2 * i] == '\0' && bytes[at + 2 * i + 1] == '\0';
      }
      return true;
    }
    // Kind 0xD lists its key references and then as many value references, so size 3 means 6
    // references, the first 3 keys.
    if (kind == 0xD) {
      object.keys = size;
      size *= 2;
    }
    // Dividing rather than multiplying checks that the list fits before the table without size *
    // refSize overflowing.
    if (size > (table - at) / refSize) return false;
    object.refsAt = at;
    object.refs = size;
    object.container = true;
    return true;
  };

  // unseen, open (on the stack now) and done mark each object; reaching an open object again means
  // a cycle.
  enum : std::uint8_t { unseen, open, done };
  std::vector<std::uint8_t> state(count, unseen);
  // Per object once done: the nesting of containers under it (itself included) and the cost
  // of its expanded tree, both capped just past their limits.
  std::vector<std::uint8_t> depth(count, 0);
  std::vector<std::uint64_t> cost(count, 0);
  struct Frame {
    std::uint64_t index;
    Object object;
    std::uint64_t next;
  };
  std::vector<Frame> stack;
  // Pushes an object with its own cost and a depth of 1 when it is a container, so a lone
  // container already counts one level.
  const auto enter = [&](std::uint64_t index) {
    Object object;
    if (!objectAt(index, object)) return false;
    state[index] = open;
    depth[index] = object.container ? 1 : 0;
    cost[index] = object.cost;
    stack.push_back({index, object, 0});
    return true;
  };
  // Folds a finished child into its parent: the parent's depth becomes at least the child's plus
  // one, and the child's whole expanded cost is added once per reference. Example: an array
  // referring three times to a 10-byte string costs 64 + 3 × 74 = 286.
  const auto addChild = [&](std::uint64_t parent, std::uint64_t child) {
    // Capping at limit + 1 keeps repeated sums bounded while still failing the check when the
    // parent is popped.
    const int nested = std::min(depth[child] + 1, depthLimit + 1);
    depth[parent] = static_cast<std::uint8_t>(std::max<int>(depth[parent], nested));
    cost[parent] = std::min(costLimit + 1, cost[parent] + cost[child]);
  };
  if (!enter(top)) return false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    // frame.next is the index of the object's next reference; done objects are only added, never
    // entered again, so a shared subtree is walked once.
    if (frame.next < frame.object.refs) {
      const std::uint64_t child =
          readBigEndian(bytes, frame.object.refsAt + frame.next * refSize, refSize);
      ++frame.next;
      if (child >= count || state[child] == open) return false;  // dangling, or a cycle
      // The reader takes any value as a key, and then fails an assertion on one that is no
      // string or holds a NUL.
      if (frame.next <= frame.object.keys) {
        Object key;
        if (!objectAt(child, key) || !key.string || key.hasNul) return false;
      }
      if (state[child] == done) {
        addChild(frame.index, child);
      } else if (stack.size() > static_cast<std::size_t>(depthLimit) || !enter(child)) {
        return false;
      }
      continue;
    }
    const std::uint64_t index = frame.index;
    stack.pop_back();
    state[index] = done;
    if (depth[index] > depthLimit || cost[index] > costLimit) return false;
    if (!stack.empty()) addChild(stack.back().index, index);
  }
  return true;
}

// Counts container levels of a built tree, 0 for a scalar, but stops descending when limit reaches
// 0, so the result is at most limit + 1: with limit 2 a tree nested five deep reports 3.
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
      // owned takes each key the iterator returns, the one of the final call included, before the
      // null value ends the loop.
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

// Checks run cheapest first: size, emptiness, the pre-scan for the chosen format, and only then
// the library parse.
PropertyList PropertyList::parse(std::string_view bytes) {
  if (bytes.size() > kMaxBytes) {
    throw PropertyListError("property list: larger than " + std::to_string(kMaxBytes) + " bytes");
  }
  if (bytes.empty()) throw PropertyListError("property list: empty");
  const bool binary = bytes.starts_with(kBinaryMagic);
  if (binary ? !binaryShapeWithin(bytes, kMaxDepth, kMaxExpandedBytes)
             : !xmlNestingWithin(bytes, kMaxDepth)) {
    throw PropertyListError("property list: malformed, nested deeper than " +
                            std::to_string(kMaxDepth) + " or expanding beyond " +
                            std::to_string(kMaxExpandedBytes) + " bytes");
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
  // Wrapped before the depth check so the built tree is freed when that check throws.
  PropertyList result(node);
  // Passing kMaxDepth + 1 lets depthOf report one level too many without walking the rest of a
  // deeper tree.
  if (depthOf(node, kMaxDepth + 1) > kMaxDepth) {
    throw PropertyListError("property list: nested deeper than " + std::to_string(kMaxDepth));
  }
  return result;
}

PropertyList PropertyList::dictionary() { return PropertyList(checked(plist_new_dict())); }
PropertyList PropertyList::array() { return PropertyList(checked(plist_new_array())); }

// The copy supplies the terminating NUL that plist_new_string needs and a string_view may lack.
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

// A copy holds its own tree from plist_copy, so changing one value leaves the other alone.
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

// Swapping hands the old node to other, whose destructor frees it.
PropertyList& PropertyList::operator=(PropertyList&& other) noexcept {
  std::swap(node_, other.node_);
  return *this;
}

PropertyList::~PropertyList() {
  if (node_ != nullptr) plist_free(node_);
}

// A moved-from value has a null node and reads as other.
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

// Returns a copy of the entry, so changing it does not change this dictionary; absent for a
// missing key or on any value that is no dictionary.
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
    // A null key from the iterator is kept as an empty string, so each entry still yields one key.
    result.emplace_back(key != nullptr ? key : "");
  }
  std::free(iter);  // NOLINT(cppcoreguidelines-no-malloc)
  return result;
}

// Stores a copy of value, so the caller keeps its own.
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
  // Removing a missing key does nothing.
  if (plist_dict_get_item(node_, name.c_str()) != nullptr) {
    plist_dict_remove_item(node_, name.c_str());
  }
}

// Empty both for an empty array and for any value that is no array; each element is a copy.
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
  // A string node without text reads as the empty string.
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

// Absent if any element is no string; an empty array gives an empty list.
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

// Values compare by their XML text; a null node equals only another null node, and writing the XML
// can throw.
bool operator==(const PropertyList& a, const PropertyList& b) {
  if (a.node_ == nullptr || b.node_ == nullptr) return a.node_ == b.node_;
  return a.toXML() == b.toXML();
}

}  // namespace zavel::platform
