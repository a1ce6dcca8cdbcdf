// Small text helpers of the mapping component: the quoted form of document
// texts in refusal sentences, and the name checks the loader applies.
//
// All checks are explicit byte or code-point tests (White_Space and the
// decoder are protocol's). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::mapping::text {

// The text in double quotes with a backslash before every double quote and
// backslash inside, \t, \r and \n for those characters, and \u{hex} (lower
// case, no padding) for the other control characters (U+0000-001F,
// U+007F-009F). Bytes that are not valid UTF-8 are written as \u{fffd}.
std::string quote(std::string_view text);

// The text decoded as UTF-8 has at least one code point that is not white
// space. Bytes that are not valid UTF-8 count as not white space.
bool is_not_blank(std::string_view text);

// An event id (and an input event name): one or more of A-Z, 0-9 and _.
bool is_event_id(std::string_view text);

// An X-Plane command path: one or more of a-z, A-Z, 0-9, _ . - and /.
bool is_command_name(std::string_view text);

// A dataref name: not empty and no white space anywhere.
bool is_dataref_name(std::string_view text);

}  // namespace vantrel::mapping::text
