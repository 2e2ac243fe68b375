/*
 * Builds a requirement: fixed anchor and team clause, then identifiers joined by " or " in
 * parentheses.
 */
#include "common/family_ids.hpp"

namespace zavel::FamilyIDs {

std::string requirement(std::initializer_list<std::string_view> identifiers) {
  std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"";
  text += kTeam;
  text += "\" and (";
  // Suppresses the leading " or "; an empty list yields "()".
  bool first = true;
  for (std::string_view identifier : identifiers) {
    if (!first) text += " or ";
    first = false;
    text += "identifier \"";
    text += identifier;
    text += '"';
  }
  text += ')';
  return text;
}

}  // namespace zavel::FamilyIDs
