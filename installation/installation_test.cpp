/*
 * Tests `isProtected` on a real bundle that makeBundle builds in a temporary root. Each fixture
 * test changes one thing, checks the verdict, and puts the change back, so every step starts from
 * a passing bundle. The same fixture also covers `bundleOfExecutable`. `identifierOfExecutable` is
 * a plain test without the fixture, so it also runs without root.
 */
#include "installation/installation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "installation/testing/test_bundle.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel {
namespace {

namespace fs = std::filesystem;

class InstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The items must be owned by root and the tests call lchown to uid 0, which only root can do,
    // so the fixture tests skip otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files root's ownership";
    bundle_ = testing::makeBundle(applications());
  }
  fs::path applications() const { return root_.paths().applications(); }
  bool check(const fs::path& bundle) const {
    return Installation::isProtected(bundle, applications());
  }

  testing::TempRoot root_;
  fs::path bundle_;
};

TEST_F(InstallationTest, RootInstallationPasses) {
  EXPECT_TRUE(check(bundle_));
  // Items outside the list do not count.
  fs::permissions(bundle_ / Installation::kAgentLaunchDefinition, fs::perms(0666));
  fs::permissions(bundle_ / Installation::kFilterExecutable, fs::perms(0777));
  EXPECT_TRUE(check(bundle_));
}

TEST_F(InstallationTest, EveryListedItemMustBeLockedDown) {
  // Fails if the list grows or shrinks, so it is known that the loop below covers exactly ten
  // items.
  ASSERT_EQ(Installation::kProtectedPaths.size(), 10u);
  for (std::string_view relative : Installation::kProtectedPaths) {
    const fs::path item = relative.empty() ? bundle_ : bundle_ / relative;
    // Saved so that after each change the item goes back to this mode and to uid 0, gid 0 before
    // the next change is tried.
    const auto mode = fs::status(item).permissions();
    struct Change {
      const char* what;
      std::function<void()> apply;
      bool passes;
    };
    // 0775 adds group write and 0757 adds other write, and both fail. 0755 passes. A non-root
    // owner fails, but a different group with root as owner passes, because only the owner's uid
    // and the write bits are checked.
    const Change changes[] = {
        {"group-writable", [&] { fs::permissions(item, fs::perms(0775)); }, false},
        {"other-writable", [&] { fs::permissions(item, fs::perms(0757)); }, false},
        {"world-readable only", [&] { fs::permissions(item, fs::perms(0755)); }, true},
        {"owned by a user", [&] { ASSERT_EQ(::lchown(item.c_str(), 501, 20), 0); }, false},
        {"owned by root, group staff", [&] { ASSERT_EQ(::lchown(item.c_str(), 0, 20), 0); }, true},
    };
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(relative) + ": " + change.what);
      change.apply();
      EXPECT_EQ(check(bundle_), change.passes);
      fs::permissions(item, mode);
      ASSERT_EQ(::lchown(item.c_str(), 0, 0), 0);
    }
  }
}

TEST_F(InstallationTest, LinksAndMissingItems) {
  // The daemon replaced by a link to a root-owned file fails.
  const fs::path daemon = bundle_ / Installation::kDaemonExecutable;
  const fs::path elsewhere = root_.path() / "Guardel";
  fs::rename(daemon, elsewhere);
  // The link itself is root-owned, but lstat sees the link and not its target, so the daemon item
  // fails.
  fs::create_symlink(elsewhere, daemon);
  EXPECT_FALSE(check(bundle_));
  fs::remove(daemon);
  // With the link gone, lstat fails on the missing path, which counts as not protected.
  EXPECT_FALSE(check(bundle_)) << "missing daemon";
  fs::rename(elsewhere, daemon);
  EXPECT_TRUE(check(bundle_));

  // A missing launch definition fails.
  const fs::path definition = bundle_ / Installation::kDaemonLaunchDefinition;
  // The launch definition is the last listed item, so this also shows that the loop reaches the
  // end of the list.
  fs::rename(definition, root_.path() / "definition");
  EXPECT_FALSE(check(bundle_));
  fs::rename(root_.path() / "definition", definition);

  // Reached through a link (say, from a home folder) it passes: the link is resolved first.
  const fs::path home = root_.path() / "Users/child";
  fs::create_directories(home);
  // resolved() follows the link to the real bundle, whose parent is the applications folder, so
  // the check is made on the real location.
  fs::create_symlink(bundle_, home / "Zavel Family.app");
  EXPECT_TRUE(check(home / "Zavel Family.app"));
  // weakly_canonical folds "Contents/.." back into the bundle path, so the parent and the
  // extension are compared on the clean form.
  EXPECT_TRUE(check(bundle_ / "Contents/.."));
}

TEST_F(InstallationTest, PlaceAndName) {
  struct Case {
    const char* what;
    fs::path folder;
    std::string name;
  };
  // The parent must equal the folder exactly, and ".app" is compared byte for byte, so
  // "Utilities", another root, ".App", no extension and ".bundle" all fail.
  const Case cases[] = {
      {"subfolder of Applications", applications() / "Utilities", "Zavel Family.app"},
      {"outside Applications", root_.path() / "opt", "Zavel Family.app"},
      {"extension in another case", applications(), "Zavel Family.App"},
      {"no extension", applications(), "Zavel Family"},
      {"another extension", applications(), "Zavel Family.bundle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(check(testing::makeBundle(c.folder, c.name)));
  }
  // The bundle's own name does not matter; only the folder and the extension do.
  EXPECT_TRUE(check(testing::makeBundle(applications(), "Other.app")));
}

TEST_F(InstallationTest, BundleOfExecutable) {
  const fs::path daemon = bundle_ / Installation::kDaemonExecutable;
  EXPECT_EQ(Installation::bundleOfExecutable(daemon.native()), bundle_);
  // Started through a link elsewhere: the link is resolved before walking up.
  const fs::path link = root_.path() / "bin/guardel";
  fs::create_directories(link.parent_path());
  fs::create_symlink(daemon, link);
  // Without resolving the link first, removing four components from root_/bin/guardel would climb
  // out of the temporary root.
  EXPECT_EQ(Installation::bundleOfExecutable(link.native()), bundle_);
  EXPECT_THROW(Installation::bundleOfExecutable(""), std::invalid_argument);
}

TEST(InstallationLayoutTest, IdentifierOfExecutable) {
  EXPECT_EQ(Installation::identifierOfExecutable("Contents/MacOS/Zavel Family"),
            "com.zavelapp.family.mac");
  EXPECT_EQ(Installation::identifierOfExecutable("Contents/Library/LaunchServices/Guardel"),
            "com.zavelapp.family.mac.service");
  EXPECT_EQ(Installation::identifierOfExecutable("Contents/Library/LaunchServices/Sentrel"),
            "com.zavelapp.family.mac.agent");
  EXPECT_EQ(Installation::identifierOfExecutable(Installation::kFilterExecutable),
            "com.zavelapp.family.mac.filter");
  // Only exact text matches: other letter case, a directory prefix, a trailing slash, a bare file
  // name and the empty path all give no identifier.
  for (const char* other : {"Contents/MacOS/zavel family", "Contents/Library/LaunchServices",
                            "Contents/Library/LaunchServices/Guardel/", "Guardel", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(Installation::identifierOfExecutable(other));
  }
}

}  // namespace
}  // namespace zavel
