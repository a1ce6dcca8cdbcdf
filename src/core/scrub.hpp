// The text scrubber for texts that leave the user's hands (web-client log
// entries, diagnostics archives): user names in profile paths (Windows
// "X:\Users\<name>", "/home/<name>" and the running user's own home folder)
// become "<user>", and words that look like keys, tokens or other identifiers
// become "[removed]". A path's separators may be doubled or repeated, with "."
// folders among them: JSON text doubles every backslash ("C:\\Users\\ann"),
// and "/home//ann" or "/home/./ann" is the same folder as "/home/ann".
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::core::diagnostics {

inline constexpr std::string_view REMOVED = "[removed]";

// `text` (valid UTF-8) with profile user names and identifier-like words
// replaced. Other text, also outside ASCII, is copied unchanged. The home
// folder is the process's HOME, read once: used when it is absolute, valid
// UTF-8 and at least two folders deep (so "/root" is not).
std::string scrub(std::string_view text);
// The same with `home` standing for HOME ("" for none).
std::string scrub(std::string_view text, std::string_view home);

// "[removed]" for 24+ hex digits, or for 32+ characters with a digit and a
// letter and no "/"; otherwise the word itself.
std::string_view scrub_word(std::string_view word);

}  // namespace vantrel::core::diagnostics
