/*
 * Checks CodeRequirement::compile and isSatisfiedBy with table-driven cases. The first table
 * matches the product's real requirement texts against identities that each differ in one field:
 * the anchor, the team or the identifier. The second table tests the grammar on its own, including
 * texts that must not compile. Each row runs under a SCOPED_TRACE that names it.
 */
#include "platform/code_requirement.hpp"

#include <gtest/gtest.h>

#include "common/family_ids.hpp"

namespace zavel::platform {
namespace {

using Anchor = CodeIdentity::Anchor;

TEST(CodeRequirementTest, TheSystemsRequirementsAgainstIdentities) {
  const std::string team(FamilyIDs::kTeam);
  // The identities vary one field from the app: the identifier for agent and daemon, the team for
  // otherTeam, and the anchor for unsignedApp and developerResolver.
  const CodeIdentity app{Anchor::developer, team, "com.zavelapp.family.mac"};
  const CodeIdentity agent{Anchor::developer, team, "com.zavelapp.family.mac.agent"};
  const CodeIdentity daemon{Anchor::developer, team, "com.zavelapp.family.mac.service"};
  const CodeIdentity otherTeam{Anchor::developer, "Z9Z9Z9Z9Z9", "com.zavelapp.family.mac"};
  const CodeIdentity unsignedApp{Anchor::none, team, "com.zavelapp.family.mac"};
  const CodeIdentity resolver{Anchor::apple, "", "com.apple.mDNSResponder"};
  const CodeIdentity developerResolver{Anchor::developer, team, "com.apple.mDNSResponder"};

  // The clients requirement accepts the app and the agent but not the daemon, and the service
  // requirement accepts the daemon but not the app.
  const std::string clients = FamilyIDs::requirement({FamilyIDs::kApp, FamilyIDs::kAgent});
  const std::string service = FamilyIDs::requirement({FamilyIDs::kService});
  const std::string system = R"(anchor apple and identifier "com.apple.mDNSResponder")";
  // The rows hold references rather than copies; these stay valid because every string and
  // identity they name lives until the loop ends.
  struct Case {
    const std::string& requirement;
    const CodeIdentity& identity;
    bool satisfied;
  };
  const Case cases[] = {
      {clients, app, true},          {clients, agent, true},
      {clients, daemon, false},      {clients, otherTeam, false},
      {clients, unsignedApp, false}, {clients, resolver, false},
      {service, daemon, true},       {service, app, false},
      {system, resolver, true},      {system, developerResolver, false},
      {system, daemon, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requirement + " / " + c.identity.identifier);
    const auto compiled = CodeRequirement::compile(c.requirement);
    // ASSERT ends the row rather than dereferencing an empty optional below.
    ASSERT_TRUE(compiled);
    EXPECT_EQ(compiled->isSatisfiedBy(c.identity), c.satisfied);
  }
}

TEST(CodeRequirementTest, Grammar) {
  const CodeIdentity x{Anchor::developer, "T", "x"};
  struct Case {
    const char* text;
    std::optional<bool> satisfied;  // absent: does not compile
  };
  // Precedence example: `identifier "y" or identifier "x" and anchor apple` parses as y or (x and
  // anchor apple). Because x has a developer anchor, that gives false, while the parenthesised
  // form with `anchor apple generic` gives true. The "t" row shows the team is compared
  // case-sensitively.
  const Case cases[] = {
      {R"(identifier "x")", true},
      {R"(identifier = "x")", true},
      {R"(identifier "y" or identifier "x")", true},
      {R"(identifier "x" and identifier "y")", false},
      {R"(identifier "y" or identifier "x" and anchor apple)", false},  // and binds tighter
      {R"((identifier "y" or identifier "x") and anchor apple generic)", true},
      {R"(((identifier "x")))", true},
      {R"(certificate leaf[subject.OU] = "T")", true},
      {R"(certificate leaf[subject.OU] = "t")", false},
      {"", std::nullopt},
      {"anchor", std::nullopt},
      {"anchor google", std::nullopt},
      {R"(identifier x)", std::nullopt},
      {R"(identifier "x)", std::nullopt},
      {R"(identifier "x\"")", std::nullopt},
      {R"((identifier "x")", std::nullopt},
      {R"(identifier "x"))", std::nullopt},
      {R"(identifier "x" or)", std::nullopt},
      {R"(certificate leaf[subject.CN] = "T")", std::nullopt},
      {R"(info[CFBundleVersion] = "1")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto compiled = CodeRequirement::compile(c.text);
    // A text that compiles when it should not, or the reverse, stops the row before the
    // satisfaction check.
    ASSERT_EQ(compiled.has_value(), c.satisfied.has_value());
    if (compiled) {
      EXPECT_EQ(compiled->isSatisfiedBy(x), *c.satisfied);
    }
  }
  // A thousand nested parentheses around a valid clause must be refused, so nesting depth is
  // limited and not merely checked for balance.
  EXPECT_FALSE(CodeRequirement::compile(std::string(1000, '(') + R"(identifier "x")" +
                                        std::string(1000, ')')))
      << "nesting is bounded";
}

}  // namespace
}  // namespace zavel::platform
