#include "http/casefold.hpp"

#include <gtest/gtest.h>

#include <string>

namespace latchkey::http {
namespace {

const std::string kLongS = "\xC5\xBF";       // U+017F LATIN SMALL LETTER LONG S
const std::string kKelvin = "\xE2\x84\xAA";  // U+212A KELVIN SIGN
const std::string kDotI = "\xC4\xB0";        // U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE

TEST(CaseFold, BothRules) {
  const struct {
    const char* label;
    std::string name;
    const char* target;
    bool folded;   // equal under simple case folding
    bool lowered;  // equal once both are lower-cased
  } cases[] = {
      {"same bytes", "refresh_token", "refresh_token", true, true},
      {"capitals on either side", "REFRESH_token", "Refresh_Token", true, true},
      {"long s folds but is lower case already", "refre" + kLongS + "h", "refresh", true, false},
      {"Kelvin sign folds and lowers to k", "to" + kKelvin + "en", "token", true, true},
      {"capital I with dot lowers to i only", kDotI + "d", "id", false, true},
      {"dotless letters stay apart", kDotI + "d", "Id", false, true},
      {"long s is not k", "to" + kLongS + "en", "token", false, false},
      {"Kelvin sign is not s", "re" + kKelvin, "res", false, false},
      {"other non-ASCII letter", "tok\xC3\xA9n", "token", false, false},
      {"invalid UTF-8", "tok\xE2\x84", "tokk", false, false},
      {"lead byte only",
       "to\xE2"
       "en",
       "token", false, false},
      {"name shorter", "toke", "token", false, false},
      {"name longer", "tokens", "token", false, false},
      {"name ends inside a character", "to\xE2\x84", "tok", false, false},
      {"both empty", "", "", true, true},
      {"empty name", "", "a", false, false},
      {"underscore is not a letter", "refreshtoken", "refresh_token", false, false},
      {"case of digits and signs", "A1_", "a1_", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFoldAscii(c.name, c.target), c.folded) << c.label;
    EXPECT_EQ(equalsOnceLowered(c.name, c.target), c.lowered) << c.label;
  }
}

TEST(CaseFold, LongestEqualNameIsTheBound) {
  // Folding lets s be spelled in 2 bytes and k in 3, so the two-letter "sk" can take 5.
  EXPECT_EQ(maxCaselessSize("sk", CaseRule::SimpleFolding), kLongS.size() + kKelvin.size());
  // Lowering leaves long s as it is, so s counts 1 byte; k counts 3 and i counts 2, making 6.
  EXPECT_EQ(maxCaselessSize("ski", CaseRule::Lowering), 1 + kKelvin.size() + kDotI.size());
  EXPECT_EQ(maxCaselessSize("a_1", CaseRule::SimpleFolding), 3u);
  // The bound is reached: the longest spelling matches.
  EXPECT_TRUE(equalFoldAscii(kLongS + kKelvin, "sk"));
  // Takes exactly the 6 bytes computed for "ski" under Lowering, so a smaller bound would shut out
  // a real match.
  EXPECT_TRUE(equalsOnceLowered("s" + kKelvin + kDotI, "ski"));
}

}  // namespace
}  // namespace latchkey::http
