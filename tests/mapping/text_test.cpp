/*
 * Tests the text helpers. quote wraps text in double quotes and escapes quotes, backslashes and
 * control characters, keeping other non-ASCII text as it is. The name checks accept ASCII sets for
 * event ids and command names. Dataref names and is_not_blank judge white space by Unicode
 * White_Space, not ASCII alone.
 */
#include "mapping/text.hpp"

#include <gtest/gtest.h>

namespace vantrel::mapping::text {
namespace {

TEST(Quote, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(quote("kts"), "\"kts\"");
  EXPECT_EQ(quote("k\x01\"s\\"), "\"k\\u{1}\\\"s\\\\\"");
  EXPECT_EQ(quote(std::string_view("\0", 1)), "\"\\u{0}\"");
  EXPECT_EQ(quote("\t\r\n\x1f\x7f"), "\"\\t\\r\\n\\u{1f}\\u{7f}\"");
  EXPECT_EQ(quote("\xC2\x85\xC2\x9F\xC2\xA0"), "\"\\u{85}\\u{9f}\xC2\xA0\"");  // C1 controls
  EXPECT_EQ(quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(quote(""), "\"\"");
}

TEST(Names, EventIdsAndCommandNamesAreAsciiOnly) {
  // Upper-case ASCII letters, digits and underscores pass. Lower case, spaces, hyphens and
  // non-ASCII letters fail, as does an empty id.
  EXPECT_TRUE(is_event_id("AP_ALT_VAR_INC"));
  EXPECT_TRUE(is_event_id("COM1"));
  EXPECT_FALSE(is_event_id(""));
  EXPECT_FALSE(is_event_id("Ap"));
  EXPECT_FALSE(is_event_id("A B"));
  EXPECT_FALSE(is_event_id("A-B"));
  EXPECT_FALSE(is_event_id("\xC3\x89"));  // an upper-case letter outside A-Z

  EXPECT_TRUE(is_command_name("sim/GPS/g430n1_zoom-in.x"));
  EXPECT_FALSE(is_command_name(""));
  EXPECT_FALSE(is_command_name("sim/a b"));
  EXPECT_FALSE(is_command_name("sim/\xC3\xA9"));
}

TEST(Names, DatarefsAndBlankTextsUseUnicodeWhiteSpace) {
  EXPECT_TRUE(is_dataref_name("sim/cockpit2/x[0]"));
  EXPECT_FALSE(is_dataref_name(""));
  EXPECT_FALSE(is_dataref_name("sim/a b"));
  EXPECT_FALSE(is_dataref_name("sim/a\xE3\x80\x80"));  // ideographic space
  EXPECT_FALSE(is_dataref_name("\xC2\xA0"));           // no-break space

  EXPECT_TRUE(is_not_blank("x"));
  // Only White_Space characters make a text blank, so a text holding any other character passes.
  EXPECT_TRUE(is_not_blank(" \xE2\x80\x8B "));  // zero-width space is not White_Space
  EXPECT_FALSE(is_not_blank(""));
  EXPECT_FALSE(is_not_blank(" \t\r\n\v\f"));
  EXPECT_FALSE(
      is_not_blank("\xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE3\x80\x80"));
}

}  // namespace
}  // namespace vantrel::mapping::text
