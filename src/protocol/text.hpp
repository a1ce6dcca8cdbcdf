// Text and number helpers shared by every reader of outside text: Unicode
// White_Space, the UTF-8 code-point decoder and encoder, trims and field splitting, and
// the one float and small-integer syntax used for files and queries.
//
// All checks are explicit byte or code-point tests: the C library's
// classification functions depend on the locale and do not know Unicode's
// White_Space set. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::protocol {

// Unicode White_Space (25 code points).
bool is_white_space(char32_t c);

// Decodes one UTF-8 sequence at `pos` into `out` and moves `pos` past it.
// For a byte that does not start a well-formed sequence (overlong forms,
// surrogates and values past U+10FFFF included) returns false and moves one byte.
bool next_code_point(std::string_view s, std::size_t& pos, char32_t& out);

// Appends `c` as UTF-8. REQUIRES: `c` is a Unicode scalar value.
void append_code_point(std::string& out, char32_t c);

// `text` without Unicode white space at either end. Bytes that are not valid
// UTF-8 count as not white space.
std::string_view trim_white(std::string_view text);

// The pieces of `line` between runs of Unicode white space, empty pieces
// dropped, in order. The views point into `line`. The second form reuses
// `out` (cleared first) so a loop over many lines allocates once.
std::vector<std::string_view> split_fields(std::string_view line);
void split_fields(std::string_view line, std::vector<std::string_view>& out);

// A decimal float: an optional "-" or one "+", digits with an optional
// fraction and exponent, or "inf", "infinity", "nan" in any case. The whole
// text must be the number (no blanks). Values beyond the double range give
// +-infinity, values below it +-0, as a standard parser reads them. "nan(...)"
// and hexadecimal forms are refused.
std::optional<double> parse_float(std::string_view text);

// A decimal number from 0 to 255 with an optional "+" sign.
std::optional<std::uint8_t> parse_u8(std::string_view text);

}  // namespace vantrel::protocol
