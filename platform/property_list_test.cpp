/*
 * Tests PropertyList on three fronts: round trips through binary and XML, dictionary edits that
 * keep key order and deep copies, and typed reads that are absent on the wrong type. It also
 * checks that malformed, oversize, overdeep, cyclic or expanding input throws PropertyListError
 * rather than crashing. The helpers build a sample dictionary, nested arrays of a chosen depth,
 * and XML documents that differ only in their body. The hand-made binary documents come from
 * testing::binaryArrays, which is used here with arrays whose entries are object indexes, and from
 * binaryArrayChain.
 */
#include "platform/property_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/binary_plist.hpp"

namespace zavel::platform {
namespace {

// Copies the bytes into a std::string so they can go to parse, which takes a string_view, and so
// the magic can be checked with starts_with.
std::string asText(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Name holds a non-ASCII letter, the XML specials <, & and >, and quotes, so the XML writer must
// escape them and both readers must restore them exactly. Nested puts an empty array inside a
// dictionary.
PropertyList sample() {
  PropertyList dns = PropertyList::dictionary();
  dns.set("ServerAddresses", PropertyList::stringArray({"192.0.2.53", "2001:db8::53"}));
  dns.set("SearchDomains", PropertyList::stringArray({"example.test"}));
  dns.set("Count", PropertyList::integer(42));
  dns.set("Enabled", PropertyList::boolean(true));
  dns.set("Name", PropertyList::string("Café <&> \"quoted\""));
  PropertyList nested = PropertyList::dictionary();
  nested.set("Empty", PropertyList::array());
  dns.set("Nested", nested);
  return dns;
}

// Builds from the inside out, and depth counts the innermost array: depth 1 is [], depth 3 is
// [[[]]].
PropertyList nestedArrays(int depth) {
  PropertyList inner = PropertyList::array();
  // Runs depth - 1 times: for kMaxDepth (64), 63 wrappings give exactly 64 nested arrays.
  for (int level = 1; level < depth; ++level) {
    PropertyList outer = PropertyList::array();
    outer.append(inner);
    // Moving avoids a deep copy of the growing tree at every level.
    inner = std::move(outer);
  }
  return inner;
}

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The declaration, doctype and plist element are fixed, so each case below differs from a valid
// document only in its body.
std::string xmlDocument(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
         "\"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">" +
         std::string(body) + "</plist>";
}

TEST(PropertyListTest, RoundTripsThroughBinaryAndXML) {
  const PropertyList original = sample();
  const Bytes binary = original.toBinary();
  // ASSERT stops the test here if the writer did not produce the binary form, so the binary checks
  // below never parse something else.
  ASSERT_TRUE(asText(binary).starts_with("bplist00"));
  EXPECT_EQ(PropertyList::parse(asText(binary)), original);
  EXPECT_EQ(PropertyList::parse(original.toXML()), original);

  const PropertyList back = PropertyList::parse(asText(binary));
  EXPECT_EQ(back.get("Name")->asString(), "Café <&> \"quoted\"");
  EXPECT_EQ(back.get("Count")->asInteger(), 42u);
  EXPECT_EQ(back.get("Enabled")->asBoolean(), true);
  EXPECT_EQ(back.get("ServerAddresses")->asStringArray(),
            (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
}

// Exactly kMaxDepth must pass both readers; the too-deep cases below use kMaxDepth + 1, which pins
// the limit between the two.
TEST(PropertyListTest, NestingUpToTheLimitIsRead) {
  const PropertyList deepest = nestedArrays(PropertyList::kMaxDepth);
  EXPECT_EQ(PropertyList::parse(asText(deepest.toBinary())), deepest);
  EXPECT_EQ(PropertyList::parse(deepest.toXML()), deepest);
}

TEST(PropertyListTest, DictionaryEditsKeepOtherKeysAndTheirOrder) {
  // The keys are deliberately unsorted (zeta, alpha, mid), so the checks show document order
  // rather than sorted order.
  PropertyList dict = PropertyList::parse(
      xmlDocument("<dict><key>zeta</key><string>z</string><key>alpha</key><integer>1</integer>"
                  "<key>mid</key><array><string>m</string></array></dict>"));
  ASSERT_EQ(dict.keys(), (std::vector<std::string>{"zeta", "alpha", "mid"}));

  // Replacing an existing key keeps its place; it does not move it to the end.
  dict.set("alpha", PropertyList::string("replaced"));
  EXPECT_EQ(dict.keys(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(dict.get("alpha")->asString(), "replaced");
  EXPECT_EQ(dict.get("zeta")->asString(), "z");
  EXPECT_EQ(dict.get("mid")->asStringArray(), std::vector<std::string>{"m"});

  // A new key goes at the end, and removing an absent key neither throws nor changes anything.
  dict.set("new", PropertyList::boolean(false));
  dict.remove("zeta");
  dict.remove("absent");
  EXPECT_EQ(dict.keys(), (std::vector<std::string>{"alpha", "mid", "new"}));

  // The copy is taken before the change. If copies shared one tree, it would see the integer 7,
  // and asStringArray would be absent.
  const PropertyList copy = dict;
  dict.set("mid", PropertyList::integer(7));
  EXPECT_EQ(copy.get("mid")->asStringArray(), std::vector<std::string>{"m"}) << "copies are deep";
}

TEST(PropertyListTest, TypedReadsAreAbsentOnOtherTypes) {
  const PropertyList mixed =
      PropertyList::parse(xmlDocument("<array><string>a</string><integer>1</integer></array>"));
  // The array holds a string and an integer, so asStringArray is absent because not every element
  // is a string.
  EXPECT_FALSE(mixed.asStringArray());
  EXPECT_FALSE(mixed.asString());
  EXPECT_FALSE(mixed.get("x"));
  EXPECT_TRUE(mixed.keys().empty());
  // set is called on a temporary copy because mixed is const; on an array it must throw
  // std::logic_error.
  EXPECT_THROW(PropertyList(mixed).set("x", PropertyList::string("y")), std::logic_error);
  EXPECT_EQ(PropertyList::string("s").asInteger(), std::nullopt);
}

// Every case must throw PropertyListError specifically; a crash or any other exception type fails
// the test.
TEST(PropertyListTest, MalformedInputIsRefusedWithoutCrashing) {
  const std::string validBinary = asText(sample().toBinary());
  // kMaxDepth + 1, which is 65: one level past the limit.
  const std::size_t depth = PropertyList::kMaxDepth + 1;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The XML depth cases vary the tag spelling: spaces, attributes holding "/>" or "</array>", and
  // closing tags inside comments. Each must be refused like the plain too-deep case. The 9 MiB
  // case exceeds kMaxBytes (8 MiB).
  std::vector<Case> cases = {
      {"empty", ""},
      {"not a plist", "hello, world"},
      {"JSON", R"({"ServerAddresses": ["192.0.2.53"]})"},
      {"magic alone", "bplist00"},
      {"binary with its trailer cut", validBinary.substr(0, validBinary.size() - 1)},
      {"binary with a garbage trailer", "bplist00" + std::string(40, '\xff')},
      {"XML with a foreign root", "<?xml version=\"1.0\"?><html><body/></html>"},
      {"XML unclosed", xmlDocument("<dict><key>a</key><array>")},
      {"XML wrong closing tag", xmlDocument("<array></dict>")},
      {"9 MiB", xmlDocument("<string>" + std::string(9 * 1024 * 1024, 'a') + "</string>")},
      {"XML too deep", xmlDocument(repeat("<array>", depth) + repeat("</array>", depth))},
      {"XML too deep, dictionaries",
       xmlDocument(repeat("<dict><key>k</key>", depth) + "<true/>" + repeat("</dict>", depth))},
      {"XML too deep, a million unclosed", xmlDocument(repeat("<array>", 1'000'000))},
      {"XML too deep, tags with spaces",
       xmlDocument(repeat("<array >", depth) + repeat("</array\n>", depth))},
      {"XML too deep, tags with attributes", xmlDocument(repeat("<array a=\"/>\">", 200'000))},
      {"XML too deep, closing tags hidden in comments",
       xmlDocument(repeat("<array><!-- </array> -->", 200'000))},
      {"XML too deep, closing tags in attribute values",
       xmlDocument(repeat("<array a=\"</array>\">", 200'000))},
      {"binary too deep", asText(nestedArrays(PropertyList::kMaxDepth + 1).toBinary())},
      {"binary a million deep", testing::binaryArrayChain(1'000'000)},
      {"binary cycle", testing::binaryArrays({{1}, {0}})},
      {"binary self reference", testing::binaryArrays({{0}})},
      {"binary dangling reference", testing::binaryArrays({{7}})},
  };
  // Forty levels of two references to the next: 2^40 values once expanded.
  std::vector<std::vector<std::uint32_t>> doubling(41);
  // Objects 0 to 39 each refer twice to the next, and object 40 stays an empty array. Fully
  // expanded that is 2^40 leaves, far beyond kMaxExpandedBytes.
  for (std::uint32_t i = 0; i < 40; ++i) doubling[i] = {i + 1, i + 1};
  cases.push_back({"binary expanding shared references", testing::binaryArrays(doubling)});

  for (const Case& c : cases) {
    // Names the failing case in the test output, since all cases share one EXPECT.
    SCOPED_TRACE(c.name);
    EXPECT_THROW(PropertyList::parse(c.bytes), PropertyListError);
  }
}

// The binary format keeps its trailer at the end, so every prefix from empty up to one byte short
// must be refused.
TEST(PropertyListTest, BinaryTruncatedAtEveryByteIsRefused) {
  const std::string bytes = asText(sample().toBinary());
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_THROW(PropertyList::parse(bytes.substr(0, size)), PropertyListError);
  }
}

TEST(PropertyListTest, SharedReferencesWithinBoundsAreRead) {
  // Writers share equal values; a modest amount of sharing is ordinary.
  std::vector<std::vector<std::uint32_t>> objects(11);
  // Ten doubling levels expand to 2^10 = 1024 leaf arrays, which is well within kMaxExpandedBytes.
  for (std::uint32_t i = 0; i < 10; ++i) objects[i] = {i + 1, i + 1};
  const PropertyList list = PropertyList::parse(testing::binaryArrays(objects));
  // The root's two entries both refer to object 1, so the root has two elements.
  EXPECT_EQ(list.elements().size(), 2u);
}

}  // namespace
}  // namespace zavel::platform
