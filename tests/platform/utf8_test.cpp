/*
 * Checks the UTF-8 helpers against tables. Lossy decoding must keep valid text byte for byte and
 * insert one replacement character per maximal invalid subpart. Validity must agree exactly with
 * whether decoding changes the input. Trimming must remove Unicode white space at both ends while
 * keeping every other character.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace deskforge {
namespace {

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated 3-byte sequence: one U+FFFD
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x9A\x80", "\xF0\x9F\x9A\x80"},                  // rocket
      {"\x82", "\xEF\xBF\xBD"},  // OEM-code-page byte from a console tool
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << "input " << ::testing::PrintToString(c.in);
    // An input counts as valid exactly when lossy decoding returns it unchanged, so each row
    // checks both functions at once.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\n x y \r\n"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0wifi\xE3\x80\x80"),
            "wifi");  // NBSP, ideographic space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  // A replacement character is not white space, so only the trailing ASCII space is removed.
  EXPECT_EQ(trim_unicode_whitespace("\xEF\xBF\xBD "), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace deskforge
