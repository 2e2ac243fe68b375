// The assembled app bundle: its data files say what the system relies on, and once root has
// installed it under a sandbox root it is a protected installation.

#include <plist/plist.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/family_ids.hpp"
#include "installation/installation.hpp"
#include "platform/linux/process_identity.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel {
namespace {

namespace fs = std::filesystem;

// Bundle directory fixed by the build through the ZAVEL_BUNDLE_DIR macro.
const fs::path kBundle = ZAVEL_BUNDLE_DIR;

// plist_t is a pointer, so unique_ptr<void> with this deleter frees a parsed tree through
// plist_free when it goes out of scope.
struct PlistDeleter {
  void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

// Reads the whole file and parses it as XML; if parsing leaves root null, the returned pointer is
// empty and the callers' ASSERT_TRUE stops the test.
Plist readPlist(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string xml = text.str();
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  return Plist(root);
}

// The node at a path of dictionary keys, or null.
plist_t at(plist_t node, std::initializer_list<const char*> keys) {
  // Each step needs the current node to be a dictionary; a missing key yields null, which the next
  // step or the return passes on.
  for (const char* key : keys) {
    if (!node || plist_get_node_type(node) != PLIST_DICT) return nullptr;
    node = plist_dict_get_item(node, key);
  }
  return node;
}

std::string text(plist_t node) {
  // The sentinel makes a missing or wrongly typed value fail the equality checks with a readable
  // message instead of comparing equal to an empty expectation.
  if (!node || plist_get_node_type(node) != PLIST_STRING) return "<not a string>";
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string result(value ? value : "");
  // The string libplist returns belongs to the caller, so it is freed once copied.
  std::free(value);
  return result;
}

bool flag(plist_t node) {
  // A missing or non-boolean node reads as false, so EXPECT_TRUE fails on it.
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  std::uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

// Non-array nodes give an empty list; items that are not strings come back as the sentinel text.
std::vector<std::string> texts(plist_t node) {
  std::vector<std::string> values;
  if (!node || plist_get_node_type(node) != PLIST_ARRAY) return values;
  for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
    values.push_back(text(plist_array_get_item(node, i)));
  }
  return values;
}

TEST(BundleTest, DataFilesSayWhatTheSystemReliesOn) {
  const fs::path contents = kBundle / "Contents";
  // Entitlements are read from the source tree's bundle directory, not from the built bundle.
  const fs::path source = fs::path(ZAVEL_SOURCE_DIR) / "bundle";

  const Plist daemon = readPlist(kBundle / Installation::kDaemonLaunchDefinition);
  ASSERT_TRUE(daemon);
  EXPECT_EQ(text(at(daemon.get(), {"Label"})), FamilyIDs::kService);
  EXPECT_EQ(text(at(daemon.get(), {"BundleProgram"})), Installation::kDaemonExecutable);
  EXPECT_EQ(text(at(daemon.get(), {"UserName"})), "root");
  // Each list element is one dictionary key, so the dotted service name is looked up whole inside
  // MachServices.
  EXPECT_TRUE(flag(at(daemon.get(), {"MachServices", "com.zavelapp.family.mac.service"})));

  const Plist agent = readPlist(kBundle / Installation::kAgentLaunchDefinition);
  ASSERT_TRUE(agent);
  EXPECT_EQ(text(at(agent.get(), {"Label"})), FamilyIDs::kAgent);
  EXPECT_EQ(text(at(agent.get(), {"BundleProgram"})), Installation::kAgentExecutable);
  EXPECT_EQ(text(at(agent.get(), {"LimitLoadToSessionType"})), "Aqua");

  const Plist app = readPlist(contents / "Info.plist");
  ASSERT_TRUE(app);
  EXPECT_EQ(text(at(app.get(), {"CFBundleIdentifier"})), FamilyIDs::kApp);
  EXPECT_EQ(text(at(app.get(), {"CFBundleExecutable"})), "Zavel Family");

  // The two helper Info.plists carry the same version and region fields; SCOPED_TRACE tags any
  // failure with the file name.
  for (const auto& [file, identifier] : {std::pair{"Guardel-Info.plist", FamilyIDs::kService},
                                         std::pair{"Sentrel-Info.plist", FamilyIDs::kAgent}}) {
    SCOPED_TRACE(file);
    const Plist info = readPlist(contents / "Resources" / file);
    ASSERT_TRUE(info);
    EXPECT_EQ(text(at(info.get(), {"CFBundleIdentifier"})), identifier);
    EXPECT_EQ(text(at(info.get(), {"CFBundleShortVersionString"})), "0.1.0");
    EXPECT_EQ(text(at(info.get(), {"CFBundleVersion"})), "1");
    EXPECT_EQ(text(at(info.get(), {"CFBundleDevelopmentRegion"})), "pt-BR");
    EXPECT_EQ(text(at(info.get(), {"LSMinimumSystemVersion"})), "13.0");
  }

  const Plist filter = readPlist(kBundle / Installation::kFilterBundle / "Contents/Info.plist");
  ASSERT_TRUE(filter);
  EXPECT_EQ(text(at(filter.get(), {"CFBundleIdentifier"})), FamilyIDs::kFilter);
  EXPECT_EQ(text(at(filter.get(), {"NetworkExtension", "NEMachServiceName"})),
            FamilyIDs::kFilterMachService);
  EXPECT_EQ(text(at(filter.get(), {"NetworkExtension", "NEProviderClasses",
                                   "com.apple.networkextension.filter-data"})),
            "FilterDataProvider");

  // Vector equality means the entitlement must list exactly this one value; an extra entry fails.
  const std::vector<std::string> contentFilter = {"content-filter-provider-systemextension"};
  const Plist appRights = readPlist(source / "app.entitlements");
  ASSERT_TRUE(appRights);
  EXPECT_EQ(text(at(appRights.get(), {"com.apple.application-identifier"})),
            "M4KX8R2Q9P.com.zavelapp.family.mac");
  EXPECT_EQ(texts(at(appRights.get(), {"com.apple.developer.networking.networkextension"})),
            contentFilter);
  EXPECT_TRUE(flag(at(appRights.get(), {"com.apple.developer.system-extension.install"})));
  EXPECT_EQ(text(at(appRights.get(), {"com.apple.developer.team-identifier"})), FamilyIDs::kTeam);
  // The app must lack the sandbox key entirely, whereas the filter must have it set to true below.
  EXPECT_FALSE(at(appRights.get(), {"com.apple.security.app-sandbox"}));

  const Plist filterRights = readPlist(source / "filter.entitlements");
  ASSERT_TRUE(filterRights);
  EXPECT_EQ(text(at(filterRights.get(), {"com.apple.application-identifier"})),
            FamilyIDs::kFilterMachService);
  EXPECT_EQ(texts(at(filterRights.get(), {"com.apple.developer.networking.networkextension"})),
            contentFilter);
  EXPECT_EQ(text(at(filterRights.get(), {"com.apple.developer.team-identifier"})),
            FamilyIDs::kTeam);
  EXPECT_TRUE(flag(at(filterRights.get(), {"com.apple.security.app-sandbox"})));
}

TEST(BundleTest, InstalledByRootItIsProtected) {
  // Skipped rather than failed when not running as root.
  if (::geteuid() != 0) GTEST_SKIP() << "installing as root needs root";
  testing::TempRoot root;
  std::ostringstream command;
  // The script takes the built bundle and the temporary root as arguments; std::system's status
  // must be 0.
  command << fs::path(ZAVEL_SOURCE_DIR) / "scripts/install-bundle" << ' ' << kBundle << ' '
          << root.path();  // paths print quoted
  // The test runs no other threads.
  ASSERT_EQ(std::system(command.str().c_str()), 0);  // NOLINT(concurrency-mt-unsafe)
  // Where the script is expected to have placed the app inside the temporary root.
  const fs::path installed = root.paths().applications() / "Zavel Family.app";
  EXPECT_TRUE(Installation::isProtected(installed, root.paths().applications()));

  // Reads the identity recorded for the installed filter executable and checks it carries the
  // filter identifier.
  const auto filter = platform::linux::executableIdentity(
      installed / Installation::kFilterExecutable, root.paths());
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->identifier, FamilyIDs::kFilter);
  // The agent's launch definition must end up with mode 0644 exactly.
  EXPECT_EQ(fs::status(installed / Installation::kAgentLaunchDefinition).permissions(),
            fs::perms(0644));

  // The tree as built, before root installed it in Applications, is not.
  EXPECT_FALSE(Installation::isProtected(kBundle, root.paths().applications()));
}

}  // namespace
}  // namespace zavel
