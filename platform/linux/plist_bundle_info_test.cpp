/*
 * Tests PlistBundleInfo::describe against bundles built on disk under a temporary root. Each case
 * makes <name>.app/Contents, then writes or links Contents/Info.plist and checks what describe
 * returns. The fixture's information() builds the dictionary the test expects back: an optional
 * identifier and one URL type listing the http and https schemes. The same list is written to the
 * file as XML or as binary. Readable cases check that the identifier comes back only when it is a
 * string and that the whole dictionary is returned. Unreadable cases, special files among them,
 * check that describe gives nothing.
 */
#include "platform/linux/plist_bundle_info.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/testing/temp_root.hpp"

namespace zavel::platform::linux {
namespace {

namespace fs = std::filesystem;

class PlistBundleInfoTest : public ::testing::Test {
 protected:
  // A bundle at <root>/<name>.app whose Contents folder is made.
  fs::path bundle(const std::string& name) {
    // Each case gets its own bundle named after its description, so cases in one test never share
    // an Info.plist; create_directories also makes any missing parents.
    const fs::path path = root_.path() / (name + ".app");
    fs::create_directories(path / "Contents");
    return path;
  }
  static void write(const fs::path& file, std::string_view bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // file is complete before describe reads it.
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // With no identifier the key is left out entirely rather than set to an empty value; any
  // PropertyList, not only a string, can be stored under it.
  static PropertyList information(std::optional<PropertyList> identifier) {
    PropertyList list = PropertyList::dictionary();
    if (identifier) list.set("CFBundleIdentifier", *identifier);
    PropertyList type = PropertyList::dictionary();
    type.set("CFBundleURLSchemes", PropertyList::stringArray({"http", "https"}));
    PropertyList types = PropertyList::array();
    types.append(type);
    list.set("CFBundleURLTypes", types);
    return list;
  }

  zavel::testing::TempRoot root_;
  PlistBundleInfo info_;
};

TEST_F(PlistBundleInfoTest, ReadsIdentifierAndInformation) {
  const PropertyList xml = information(PropertyList::string("com.example.xml"));
  const PropertyList binary = information(PropertyList::string("com.example.binary"));
  const PropertyList numbered = information(PropertyList::integer(7));
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> identifier;
    const PropertyList* list;
  };
  // begin() and end() must come from the same object, so the binary form is built once here before
  // its bytes are copied into the case's string.
  const Bytes binaryBytes = binary.toBinary();
  // The third case stores an integer under CFBundleIdentifier: describe must still succeed and
  // return the whole dictionary, but with no identifier.
  const Case cases[] = {
      {"XML", xml.toXML(), "com.example.xml", &xml},
      {"binary", std::string(binaryBytes.begin(), binaryBytes.end()), "com.example.binary",
       &binary},
      {"identifier that is not a text", numbered.toXML(), std::nullopt, &numbered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path app = bundle(c.what);
    write(app / "Contents/Info.plist", c.bytes);
    const auto description = info_.describe(app);
    // A failed ASSERT ends the whole test, so the dereferences below never touch an empty
    // optional.
    ASSERT_TRUE(description);
    EXPECT_EQ(description->identifier, c.identifier);
    // The whole dictionary, URL types included, must come back, not only the identifier.
    EXPECT_TRUE(description->information == *c.list);
  }
}

TEST_F(PlistBundleInfoTest, FollowsALinkToARegularFile) {
  const fs::path app = bundle("Linked");
  write(root_.path() / "elsewhere.plist",
        information(PropertyList::string("com.example.l")).toXML());
  // Info.plist itself is the link, and it points outside the bundle.
  fs::create_symlink(root_.path() / "elsewhere.plist", app / "Contents/Info.plist");
  const auto description = info_.describe(app);
  ASSERT_TRUE(description);
  EXPECT_EQ(description->identifier, "com.example.l");
}

TEST_F(PlistBundleInfoTest, NoBundleWhereTheInformationCannotBeRead) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& plist)> make;
  };
  // Each make callback shapes Contents/Info.plist so that it cannot be read as a dictionary; the
  // empty callback leaves it absent.
  const Case cases[] = {
      {"no Info.plist", [](const fs::path&) {}},
      {"empty", [](const fs::path& plist) { write(plist, ""); }},
      {"not a property list", [](const fs::path& plist) { write(plist, "{\"json\": true}"); }},
      {"cut short",
       [](const fs::path& plist) {
         const std::string whole = information(PropertyList::string("com.example.cut")).toXML();
         // Half of the XML text ends in the middle of the document, so describe must not return
         // what came before the cut.
         write(plist, whole.substr(0, whole.size() / 2));
       }},
      {"an array, not a dictionary",
       [](const fs::path& plist) { write(plist, PropertyList::array().toXML()); }},
      {"a folder", [](const fs::path& plist) { fs::create_directory(plist); }},
      {"a dangling link", [](const fs::path& plist) { fs::create_symlink("/nonexistent", plist); }},
      // Opening a FIFO for reading would wait for a writer forever.
      {"a FIFO", [](const fs::path& plist) { ASSERT_EQ(::mkfifo(plist.c_str(), 0644), 0); }},
      // Never opened: devices can act on being opened.
      {"a link to a device", [](const fs::path& plist) { fs::create_symlink("/dev/zero", plist); }},
      // A sparse file: no disk spent on it.
      {"larger than a property list may be",
       [](const fs::path& plist) {
         write(plist, information(PropertyList::string("com.example.big")).toXML());
         // The start of the file is still a valid property list; only the size, one byte past
         // kMaxBytes, makes it unreadable.
         fs::resize_file(plist, PropertyList::kMaxBytes + 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path app = bundle(c.what);
    c.make(app / "Contents/Info.plist");
    // EXPECT rather than ASSERT, so every case is checked even after one fails.
    EXPECT_FALSE(info_.describe(app).has_value());
  }
  // Two bundles without a Contents folder: a path that does not exist, and one that is a regular
  // file rather than a folder.
  EXPECT_FALSE(info_.describe(root_.path() / "Missing.app").has_value());
  write(root_.path() / "File.app", "not a folder");
  EXPECT_FALSE(info_.describe(root_.path() / "File.app").has_value());
}

}  // namespace
}  // namespace zavel::platform::linux
