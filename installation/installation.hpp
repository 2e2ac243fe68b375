#pragma once
// The app bundle's layout and the check that it is a protected installation.
//
// Every deliverable ships inside one app bundle. The daemon refuses to start, and the app
// refuses to install anything, unless the bundle lies directly in the Applications folder
// and every item that decides what runs as root is owned by root, not writable by group or
// others, and not a symbolic link: then only root can have put the daemon, the agent and
// the daemon's launch definition in place.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zavel::Installation {

// Paths inside the app bundle.
inline constexpr std::string_view kAppExecutable = "Contents/MacOS/Zavel Family";
inline constexpr std::string_view kDaemonExecutable = "Contents/Library/LaunchServices/Guardel";
inline constexpr std::string_view kAgentExecutable = "Contents/Library/LaunchServices/Sentrel";
inline constexpr std::string_view kDaemonLaunchDefinition =
    "Contents/Library/LaunchDaemons/com.zavelapp.family.mac.service.plist";
// Where the platform's agent registration looks for the agent's definition.
inline constexpr std::string_view kAgentLaunchDefinition =
    "Contents/Library/LaunchAgents/com.zavelapp.family.mac.agent.plist";
// Where the platform's system-extension activation finds the filter's own bundle.
inline constexpr std::string_view kFilterBundle =
    "Contents/Library/SystemExtensions/com.zavelapp.family.mac.filter.systemextension";
inline constexpr std::string_view kFilterExecutable =
    "Contents/Library/SystemExtensions/com.zavelapp.family.mac.filter.systemextension/"
    "Contents/MacOS/com.zavelapp.family.mac.filter";

// The items `isProtected` examines, in order; the first is the bundle directory itself.
inline constexpr std::array<std::string_view, 10> kProtectedPaths{
    "",
    "Contents",
    "Contents/MacOS",
    kAppExecutable,
    "Contents/Library",
    "Contents/Library/LaunchServices",
    kDaemonExecutable,
    kAgentExecutable,
    "Contents/Library/LaunchDaemons",
    kDaemonLaunchDefinition,
};

// Whether `bundle` (symbolic links in it are resolved first) lies directly in
// `applicationsFolder` (compared as text, so "/Applications" in production), has the
// extension "app" exactly, and every item of kProtectedPaths is owned by root, has neither
// group nor other write permission, and is not a symbolic link. Never throws; any error
// reading an item counts as failure, and nothing says which item failed.
bool isProtected(const std::filesystem::path& bundle,
                 const std::filesystem::path& applicationsFolder);

// The bundle that holds an auxiliary executable (the daemon or the agent), from the path it
// was started by: links resolved, then four trailing components removed (the executable,
// "LaunchServices", "Library", "Contents"). Throws std::invalid_argument for an empty path.
std::filesystem::path bundleOfExecutable(std::string_view argument0);

// The signing identifier of the deliverable whose executable lies at `relative` inside an
// app bundle; absent for any other path.
std::optional<std::string_view> identifierOfExecutable(const std::filesystem::path& relative);

}  // namespace zavel::Installation
