#pragma once
// Code-signing requirements and the signing identity of a running program.
//
// A requirement is the text FamilyIDs::requirement builds (or the system resolver's
// `anchor apple and identifier "com.apple.mDNSResponder"`), compiled once and checked
// against a `CodeIdentity`. The supported language is the part those texts use:
// `anchor apple`, `anchor apple generic`, `identifier "..."`,
// `certificate leaf[subject.OU] = "..."`, `and`, `or` and parentheses.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavel::platform {

// Who signed a program, as far as a requirement can ask.
struct CodeIdentity {
  enum class Anchor {
    none,       // unsigned, or not something the system vouches for
    apple,      // the operating system's own code
    developer,  // a developer's code under a certificate the platform issued
  };

  Anchor anchor = Anchor::none;
  std::string teamIdentifier;  // the leaf certificate's organisational unit
  std::string identifier;      // the signing identifier (a bundle identifier)

  friend bool operator==(const CodeIdentity&, const CodeIdentity&) = default;
};

class CodeRequirement {
 public:
  // Absent when the text does not compile; callers treat that as "not satisfied".
  static std::optional<CodeRequirement> compile(std::string_view text);

  bool isSatisfiedBy(const CodeIdentity& identity) const;

  struct Node {
    enum class Kind { all, any, anchorApple, anchorAppleGeneric, identifier, leafTeam };
    Kind kind;
    std::string value;
    std::vector<Node> children;
  };

 private:
  explicit CodeRequirement(Node root) : root_(std::move(root)) {}
  Node root_;
};

}  // namespace zavel::platform
