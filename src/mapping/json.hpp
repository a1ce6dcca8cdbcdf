// Strict JSON parser for the mapping documents.
//
// RFC 8259 and nothing more: no comments, no byte-order mark, whitespace is
// space, tab, LF and CR only, strings must be valid UTF-8, and nesting stops
// at 128 levels. Unlike a general-purpose DOM it keeps what the record reader
// needs to explain a fault: the line and column of every node and member,
// object members in document order with duplicates kept, and the literal
// text of every number (so "1" and "1.0" stay apart).
//
// Lines are counted at LF only (the documents use CRLF); columns are 1-based
// byte offsets within the line.
//
// Pure functions on values; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"

namespace vantrel::mapping::json {

// What went wrong, for callers that must tell cases apart. The message is for
// people and carries the position; the kind is for code.
enum class ErrorKind : std::uint8_t {
  Syntax,              // unexpected character, bad literal, bad number grammar
  Eof,                 // the text ended inside a value
  TrailingCharacters,  // text after the document
  RecursionLimit,      // 128 or more nested arrays and objects
  NumberOutOfRange,    // a number too large for a 64-bit float
  InvalidString,       // control character, bad escape, lone surrogate, bad UTF-8
  InvalidType,         // (record reader) a value of the wrong JSON type
  InvalidValue,        // (record reader) a whole number outside its field's range
  InvalidLength,       // (record reader) a table pair that is not two numbers
  MissingField,        // (record reader)
  UnknownField,        // (record reader)
  DuplicateField,      // (record reader)
};

struct Error {
  ErrorKind kind = ErrorKind::Syntax;
  std::string field;   // the record field concerned, where there is one
  std::string detail;  // the description without the position
  std::size_t line = 0;
  std::size_t column = 0;

  // "{detail} at line {line} column {column}"
  std::string message() const;
};

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

struct Node {
  Kind kind = Kind::Null;
  std::size_t line = 0;
  std::size_t column = 0;
  bool boolean = false;
  // String: the decoded text. Number: the literal exactly as written.
  std::string text;
  // Number: the literal has neither a fraction nor an exponent.
  bool integer_literal = false;
  // Number: the literal read as a 64-bit float (underflow reads as +-0).
  double number = 0.0;
  std::vector<Node> items;      // Array
  std::vector<Member> members;  // Object, in document order, duplicates kept
};

struct Member {
  std::string name;
  std::size_t line = 0;  // position of the name's opening quote
  std::size_t column = 0;
  Node value;
};

// Deepest nesting of arrays and objects that parse() refuses.
inline constexpr std::size_t MAX_DEPTH = 128;

// Parses one whole document. Whitespace may surround it; anything else after
// it is refused.
Result<Node, Error> parse(std::string_view text);

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map": how a node is named in a type error.
std::string describe(const Node& node);

}  // namespace vantrel::mapping::json
