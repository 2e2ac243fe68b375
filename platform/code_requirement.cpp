/*
 * Compiles a small code-signing requirement language into a tree of `Node`s and evaluates the tree
 * against a `CodeIdentity`. `compile` runs `Parser` over the whole text and turns any
 * `SyntaxError` into an absent result, so a malformed text, or one only partly recognised, never
 * yields a requirement. `isSatisfiedBy` walks the stored root with `evaluate`. The parser keeps a
 * single position into a borrowed view, and each token helper skips whitespace before it reads.
 */
#include "platform/code_requirement.hpp"

#include <cctype>
#include <stdexcept>

namespace zavel::platform {

namespace {

using Node = CodeRequirement::Node;

struct SyntaxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Recursive descent over: expr = term {"or" term}; term = factor {"and" factor};
// factor = "(" expr ")" | "anchor" "apple" ["generic"] | "identifier" ["="] string
//        | "certificate" "leaf" "[" "subject.OU" "]" "=" string.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Node parse() {
    Node node = expression(0);
    skipSpace();
    // Rejects anything left over: in "anchor apple junk", the factor and the two peeks stop before
    // "junk", which would otherwise be dropped silently.
    if (pos_ != text_.size()) throw SyntaxError("trailing text");
    return node;
  }

 private:
  // Our own texts nest one level; the bound only keeps a hostile text off the stack.
  static constexpr int kMaxDepth = 16;

  Node expression(int depth) {
    // Depth grows only at a parenthesis (see factor), so sixteen nested parentheses compile and
    // the seventeenth throws.
    if (depth > kMaxDepth) throw SyntaxError("nested too deep");
    Node first = term(depth);
    // One term is returned as it is, and a chain such as "a or b or c" becomes a single any node
    // with three children. Since terms bind "and" first, "a and b or c" gives any[all[a, b], c].
    if (!peekWord("or")) return first;
    Node any{Node::Kind::any, {}, {}};
    any.children.push_back(std::move(first));
    while (acceptWord("or")) any.children.push_back(term(depth));
    return any;
  }

  Node term(int depth) {
    Node first = factor(depth);
    if (!peekWord("and")) return first;
    Node all{Node::Kind::all, {}, {}};
    all.children.push_back(std::move(first));
    while (acceptWord("and")) all.children.push_back(factor(depth));
    return all;
  }

  Node factor(int depth) {
    if (accept('(')) {
      Node inner = expression(depth + 1);
      expect(')');
      return inner;
    }
    // word() throws at a character that cannot start a word, such as ")" or a quote.
    const std::string_view w = word();
    if (w == "anchor") {
      expectWord("apple");
      if (acceptWord("generic")) return Node{Node::Kind::anchorAppleGeneric, {}, {}};
      return Node{Node::Kind::anchorApple, {}, {}};
    }
    if (w == "identifier") {
      // The "=" is optional, so `identifier "x"` and `identifier = "x"` compile to the same node.
      accept('=');
      return Node{Node::Kind::identifier, quoted(), {}};
    }
    if (w == "certificate") {
      expectWord("leaf");
      expect('[');
      expectWord("subject.OU");
      expect(']');
      expect('=');
      return Node{Node::Kind::leafTeam, quoted(), {}};
    }
    throw SyntaxError("unknown clause");
  }

  void skipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  bool accept(char c) {
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!accept(c)) throw SyntaxError("unexpected character");
  }
  static bool wordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  }
  std::string_view word() {
    skipSpace();
    const std::size_t start = pos_;
    while (pos_ < text_.size() && wordChar(text_[pos_])) ++pos_;
    if (start == pos_) throw SyntaxError("expected a word");
    return text_.substr(start, pos_ - start);
  }
  // The whole run of word characters is compared, so "orange" does not match "or". The position is
  // put back even past the skipped space, so peeking never consumes anything.
  bool peekWord(std::string_view expected) {
    const std::size_t saved = pos_;
    skipSpace();
    std::size_t end = pos_;
    while (end < text_.size() && wordChar(text_[end])) ++end;
    const bool match = text_.substr(pos_, end - pos_) == expected;
    pos_ = saved;
    return match;
  }
  bool acceptWord(std::string_view expected) {
    if (!peekWord(expected)) return false;
    // Reads the word again only to move past it; its value is already known to match.
    word();
    return true;
  }
  void expectWord(std::string_view expected) {
    if (word() != expected) throw SyntaxError("unexpected word");
  }
  std::string quoted() {
    expect('"');
    const std::size_t start = pos_;
    // The text is taken as it stands up to the next quote. A backslash or a newline before that
    // quote refuses the whole requirement.
    while (pos_ < text_.size() && text_[pos_] != '"') {
      // No escapes: none of the identifiers needs one, and refusing them keeps the
      // comparison plain.
      if (text_[pos_] == '\\' || text_[pos_] == '\n') throw SyntaxError("escape in string");
      ++pos_;
    }
    // The end of the text was reached with no closing quote.
    if (pos_ == text_.size()) throw SyntaxError("unterminated string");
    // Copies the text out of the view, so the node's value does not depend on the lifetime of the
    // compiled text.
    std::string value(text_.substr(start, pos_ - start));
    ++pos_;
    return value;
  }

  // A borrowed view: the parser must not outlive the text it was built on.
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool evaluate(const Node& node, const CodeIdentity& identity) {
  switch (node.kind) {
    // The parser builds all and any nodes only with two or more children, so an empty list never
    // reaches this loop from compile.
    case Node::Kind::all:
      for (const Node& child : node.children) {
        if (!evaluate(child, identity)) return false;
      }
      return true;
    case Node::Kind::any:
      for (const Node& child : node.children) {
        if (evaluate(child, identity)) return true;
      }
      return false;
    case Node::Kind::anchorApple: return identity.anchor == CodeIdentity::Anchor::apple;
    case Node::Kind::anchorAppleGeneric:
      // Everything the platform's root vouches for: its own code and developers' code.
      return identity.anchor != CodeIdentity::Anchor::none;
    case Node::Kind::identifier:
      // A matching identifier counts only for signed code anchored somewhere; with no anchor, even
      // an equal identifier fails.
      return identity.anchor != CodeIdentity::Anchor::none && identity.identifier == node.value;
    case Node::Kind::leafTeam:
      // A team is checked only for a developer anchor, so the platform's own code never satisfies
      // a leaf team clause.
      return identity.anchor == CodeIdentity::Anchor::developer &&
             identity.teamIdentifier == node.value;
  }
  // Reached only for a kind value outside the enumerators.
  return false;
}

}  // namespace

std::optional<CodeRequirement> CodeRequirement::compile(std::string_view text) {
  try {
    return CodeRequirement(Parser(text).parse());
  } catch (const SyntaxError&) {
    // Only syntax errors become an absent result; any other exception passes through to the
    // caller.
    return std::nullopt;
  }
}

bool CodeRequirement::isSatisfiedBy(const CodeIdentity& identity) const {
  return evaluate(root_, identity);
}

}  // namespace zavel::platform
