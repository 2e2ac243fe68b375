#pragma once
// The identifiers by which the four deliverables recognise each other, and the code-signing
// requirement text that admits a set of them.

#include <initializer_list>
#include <string>
#include <string_view>

namespace zavel::FamilyIDs {

// The daemon's bundle identifier, which is also its service name.
inline constexpr std::string_view kService = "com.zavelapp.family.mac.service";
inline constexpr std::string_view kApp = "com.zavelapp.family.mac";
inline constexpr std::string_view kAgent = "com.zavelapp.family.mac.agent";
inline constexpr std::string_view kFilter = "com.zavelapp.family.mac.filter";
// The filter's service name: the team prefix, then the filter's identifier.
inline constexpr std::string_view kFilterMachService = "M4KX8R2Q9P.com.zavelapp.family.mac.filter";
// Organisational unit of the signing certificate of every deliverable.
inline constexpr std::string_view kTeam = "M4KX8R2Q9P";

// The requirement that admits code signed by the team under any of `identifiers`, e.g.
// anchor apple generic and certificate leaf[subject.OU] = "M4KX8R2Q9P" and
// (identifier "com.zavelapp.family.mac.service").
std::string requirement(std::initializer_list<std::string_view> identifiers);

}  // namespace zavel::FamilyIDs
