/*
 * Parses JSON text strictly into a Node tree, recording the line and column where each value and
 * each object key begins. A fresh Parser per call walks the text by recursive descent: document
 * reads one value, and value dispatches on its first byte to object, array, string, number or a
 * literal word. Every step returns early with an Error carrying a kind, a detail, and the
 * position. Nesting depth is capped, numbers are checked against the JSON grammar before
 * conversion, and strings must hold valid UTF-8 and well-formed escapes.
 */
#include "mapping/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <system_error>

#include "mapping/text.hpp"
#include "protocol/text.hpp"

namespace vantrel::mapping::json {

std::string Error::message() const {
  return fmt::format("{} at line {} column {}", detail, line, column);
}

// Names a node for messages, for example integer `5`, floating point `2.0` or a quoted string;
// "1e2" counts as floating point because only literals with no fraction and no exponent are
// integer literals.
std::string describe(const Node& node) {
  switch (node.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return node.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      return node.integer_literal ? fmt::format("integer `{}`", node.text)
                                  : fmt::format("floating point `{}`", node.text);
    case Kind::String:
      return "string " + text::quote(node.text);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Skips leading whitespace, reads exactly one value and refuses anything but whitespace after
  // it, so "1 2" fails at the second value.
  Result<Node, Error> document() {
    skip_whitespace();
    Node root;
    if (auto st = value(root, 0); !st.ok()) return fail_with(st.error());
    skip_whitespace();
    if (pos_ < s_.size())
      return fail_with(error_here(ErrorKind::TrailingCharacters, "trailing characters"));
    return root;
  }

 private:
  using Step = Result<void, Error>;

  // Parser state: the whole input, the byte offset being read, the 1-based line number and the
  // offset where the current line began.
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;

  // Columns count bytes from the line start, so a multi-byte character moves later columns by more
  // than one.
  std::size_t column() const { return pos_ - line_start_ + 1; }
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  Error error_here(ErrorKind kind, std::string detail) const {
    return Error{kind, {}, std::move(detail), line_, column()};
  }
  Error error_at(ErrorKind kind, std::string detail, std::size_t line, std::size_t col) const {
    return Error{kind, {}, std::move(detail), line, col};
  }

  // Only '\n' starts a new line; '\r' is skipped as plain whitespace, so CRLF counts as one line.
  // Raw control bytes are refused inside strings, so line breaks occur only here and line counting
  // stays exact.
  void skip_whitespace() {
    while (!at_end()) {
      const char c = peek();
      if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  Step value(Node& out, std::size_t depth) {
    // The start position is recorded before dispatch so later errors, such as an out-of-range
    // number, can point at where the value began.
    out.line = line_;
    out.column = column();
    if (at_end()) return fail_with(error_here(ErrorKind::Eof, "EOF while parsing a value"));
    switch (peek()) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"':
        out.kind = Kind::String;
        return string(out.text);
      case 't':
        // Kind and flag are set before the word is checked; on a mismatch the whole parse fails
        // and the node is dropped.
        out.kind = Kind::Bool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = Kind::Bool;
        out.boolean = false;
        return literal("false");
      case 'n':
        out.kind = Kind::Null;
        return literal("null");
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return fail_with(error_here(ErrorKind::Syntax, "expected value"));
    }
  }

  Step literal(std::string_view word) {
    for (char expected : word) {
      if (at_end()) return fail_with(error_here(ErrorKind::Eof, "EOF while parsing a value"));
      if (peek() != expected) return fail_with(error_here(ErrorKind::Syntax, "expected ident"));
      ++pos_;
    }
    return {};
  }

  // The root container is entered with depth 0 and each nested value gets one more, so a container
  // at depth d is refused once d + 1 reaches MAX_DEPTH.
  Step enter(std::size_t depth) {
    if (depth + 1 >= MAX_DEPTH)
      return fail_with(error_here(ErrorKind::RecursionLimit, "recursion limit exceeded"));
    return {};
  }

  Step array(Node& out, std::size_t depth) {
    if (auto st = enter(depth); !st.ok()) return st;
    out.kind = Kind::Array;
    ++pos_;  // '['
    skip_whitespace();
    // An empty list ends at once; after that, a ']' right after a ',' is read as a missing value,
    // so trailing commas are refused.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      skip_whitespace();
      Node item;
      if (auto st = value(item, depth + 1); !st.ok()) return st;
      out.items.push_back(std::move(item));
      skip_whitespace();
      if (at_end()) return fail_with(error_here(ErrorKind::Eof, "EOF while parsing a list"));
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return {};
      }
      return fail_with(error_here(ErrorKind::Syntax, "expected `,` or `]`"));
    }
  }

  Step object(Node& out, std::size_t depth) {
    if (auto st = enter(depth); !st.ok()) return st;
    out.kind = Kind::Object;
    ++pos_;  // '{'
    skip_whitespace();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      skip_whitespace();
      if (at_end()) return fail_with(error_here(ErrorKind::Eof, "EOF while parsing an object"));
      if (peek() != '"') return fail_with(error_here(ErrorKind::Syntax, "key must be a string"));
      Member member;
      // The member records where its key's opening quote stands, for messages about the key
      // itself.
      member.line = line_;
      member.column = column();
      if (auto st = string(member.name); !st.ok()) return st;
      skip_whitespace();
      if (at_end()) return fail_with(error_here(ErrorKind::Eof, "EOF while parsing an object"));
      if (peek() != ':') return fail_with(error_here(ErrorKind::Syntax, "expected `:`"));
      ++pos_;
      skip_whitespace();
      if (auto st = value(member.value, depth + 1); !st.ok()) return st;
      // Members are kept in input order and duplicate keys are all kept; nothing here merges or
      // rejects them.
      out.members.push_back(std::move(member));
      skip_whitespace();
      if (at_end()) return fail_with(error_here(ErrorKind::Eof, "EOF while parsing an object"));
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return {};
      }
      return fail_with(error_here(ErrorKind::Syntax, "expected `,` or `}`"));
    }
  }

  // Both upper- and lowercase hex digits are accepted; -1 marks any other byte.
  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits after "\u"; pos_ is on the first digit.
  Result<char32_t, Error> hex4() {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_with(error_here(ErrorKind::Eof, "EOF while parsing a string"));
      const int h = hex_value(peek());
      if (h < 0) return fail_with(error_here(ErrorKind::InvalidString, "invalid escape"));
      // Digits accumulate most significant first: "00e9" gives 0xE9.
      v = (v << 4) | static_cast<char32_t>(h);
      ++pos_;
    }
    return v;
  }

  // One raw UTF-8 sequence of two or more bytes, copied as it stands.
  Step utf8_sequence(std::string& out) {
    std::size_t next = pos_;
    char32_t cp = 0;
    if (!protocol::next_code_point(s_, next, cp))
      return fail_with(error_here(ErrorKind::InvalidString, "invalid UTF-8 in a string"));
    // On success next_code_point has moved `next` past one sequence, and that many bytes are
    // copied.
    out.append(s_.substr(pos_, next - pos_));
    pos_ = next;
    return {};
  }

  Step string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (at_end()) return fail_with(error_here(ErrorKind::Eof, "EOF while parsing a string"));
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return {};
      }
      // Any raw byte below 0x20, including tab and line breaks, must be escaped inside a string.
      if (c < 0x20)
        return fail_with(
            error_here(ErrorKind::InvalidString,
                       "control character (\\u0000-\\u001F) found while parsing a string"));
      if (c >= 0x80) {
        if (auto st = utf8_sequence(out); !st.ok()) return st;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;  // backslash
      if (at_end()) return fail_with(error_here(ErrorKind::Eof, "EOF while parsing a string"));
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          // hex4 starts on the first digit, two bytes after the backslash, so subtracting 2 makes
          // surrogate errors point at the backslash.
          const std::size_t esc_line = line_, esc_col = column() - 2;
          auto first = hex4();
          if (!first.ok()) return fail_with(first.error());
          char32_t cp = first.value();
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return fail_with(error_at(ErrorKind::InvalidString,
                                      "lone trailing surrogate in hex escape", esc_line, esc_col));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return fail_with(error_at(ErrorKind::InvalidString,
                                        "lone leading surrogate in hex escape", esc_line, esc_col));
            pos_ += 2;
            auto second = hex4();
            if (!second.ok()) return fail_with(second.error());
            const char32_t low = second.value();
            if (low < 0xDC00 || low > 0xDFFF)
              return fail_with(error_at(ErrorKind::InvalidString,
                                        "lone leading surrogate in hex escape", esc_line, esc_col));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          protocol::append_code_point(out, cp);
          break;
        }
        default:
          // Steps back onto the escape letter so the error column points at it rather than past
          // it.
          --pos_;
          return fail_with(error_here(ErrorKind::InvalidString, "invalid escape"));
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // The JSON number grammar first, then std::from_chars over the whole
  // literal: from_chars alone accepts "1.", ".5", "01", "inf" and stops early
  // on "1e" without an error.
  Step number(Node& out) {
    const std::size_t start = pos_;
    out.kind = Kind::Number;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end()) return fail_with(error_here(ErrorKind::Eof, "EOF while parsing a value"));
    const std::size_t int_start = pos_;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails.
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek()))
        return fail_with(error_here(ErrorKind::Syntax, "invalid number"));
    } else if (is_digit(peek())) {
      while (!at_end() && is_digit(peek())) ++pos_;
    } else {
      return fail_with(error_here(ErrorKind::Syntax, "invalid number"));
    }
    const std::size_t int_end = pos_;
    std::size_t frac_start = pos_, frac_end = pos_;
    bool integer = true;
    if (!at_end() && peek() == '.') {
      integer = false;
      ++pos_;
      frac_start = pos_;
      if (at_end()) return fail_with(error_here(ErrorKind::Eof, "EOF while parsing a value"));
      if (!is_digit(peek())) return fail_with(error_here(ErrorKind::Syntax, "invalid number"));
      while (!at_end() && is_digit(peek())) ++pos_;
      frac_end = pos_;
    }
    // Decimal exponent, saturated: only its sign and rough size matter below.
    long long exponent = 0;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++pos_;
      bool exp_negative = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        exp_negative = peek() == '-';
        ++pos_;
      }
      if (at_end()) return fail_with(error_here(ErrorKind::Eof, "EOF while parsing a value"));
      if (!is_digit(peek())) return fail_with(error_here(ErrorKind::Syntax, "invalid number"));
      while (!at_end() && is_digit(peek())) {
        // Growth stops once the exponent reaches 1,000,000,000, so the value stays far below the
        // long long limit however many digits follow.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (peek() - '0');
        ++pos_;
      }
      if (exp_negative) exponent = -exponent;
    }
    // The literal is kept as written, so "1.50" keeps its trailing zero for messages.
    out.text = std::string(s_.substr(start, pos_ - start));
    out.integer_literal = integer;

    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    double value = 0.0;
    // Grammar checks above mean from_chars sees only valid JSON numbers; requiring ptr == last
    // also rejects any partial read.
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc{} && ptr == last) {
      out.number = value;
      return {};
    }
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves the value untouched on underflow and on overflow
      // alike; tell them apart by the decimal magnitude of the first
      // non-zero digit.
      long long digit_index = -1;
      long long index = 0;
      // `index` runs on across the integer and then the fraction digits, so digit_index is the
      // first non-zero digit's position in the combined digit string.
      for (std::size_t i = int_start; i < int_end && digit_index < 0; ++i, ++index)
        if (s_[i] != '0') digit_index = index;
      for (std::size_t i = frac_start; i < frac_end && digit_index < 0; ++i, ++index)
        if (s_[i] != '0') digit_index = index;
      const long long int_digits = static_cast<long long>(int_end - int_start);
      // Power of ten of that digit: "123.45e-330" gives (3 - 1 - 0) - 330 = -328, so it underflows
      // and becomes zero; "1e400" gives 400 and is an error.
      const long long magnitude = digit_index < 0 ? -1 : (int_digits - 1 - digit_index) + exponent;
      if (magnitude < 0) {
        // Underflow keeps its sign: "-1e-400" becomes -0.0.
        out.number = negative ? -0.0 : 0.0;
        return {};
      }
    }
    // Overflow, and any other from_chars failure, report at the literal's start.
    return fail_with(
        error_at(ErrorKind::NumberOutOfRange, "number out of range", out.line, out.column));
  }
};

}  // namespace

// Each call builds a new Parser, so calls share no state.
Result<Node, Error> parse(std::string_view text) {
  return Parser(text).document();
}

}  // namespace vantrel::mapping::json
