// Comparing a name with an ASCII name without regard to letter case, by either
// of two Unicode rules.
#pragma once

#include <cstddef>
#include <string_view>

namespace latchkey::http {

enum class CaseRule {
  // Unicode simple case folding: besides ASCII letters of either case, U+017F
  // (long s) matches s and U+212A (Kelvin sign) matches k.
  SimpleFolding,
  // Equal once both are lower-cased by Unicode's simple mappings: U+212A
  // lowers to k and U+0130 (capital I with dot above) to i; U+017F is lower
  // case already and stays unequal to s.
  Lowering,
};

// Whether the UTF-8 text `name` equals the ASCII text `target` under `rule`.
// No non-ASCII text other than the characters above, and no invalid UTF-8,
// matches anything.
bool equalsIgnoringCase(std::string_view name, std::string_view target, CaseRule rule);

// The longest name that can equal `target` under `rule`: longer ones need not
// be held to be compared.
std::size_t maxCaselessSize(std::string_view target, CaseRule rule);

// Member names of JSON bodies.
inline bool equalFoldAscii(std::string_view name, std::string_view target) {
  return equalsIgnoringCase(name, target, CaseRule::SimpleFolding);
}

// Field names of URL-encoded and multipart bodies.
inline bool equalsOnceLowered(std::string_view name, std::string_view target) {
  return equalsIgnoringCase(name, target, CaseRule::Lowering);
}

}  // namespace latchkey::http
