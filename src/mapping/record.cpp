/*
 * Turns parsed JSON nodes into typed values, each failure a json::Error carrying a kind, a message
 * and the node's line and column. Scalars are checked by node kind. Whole numbers must also be
 * integer literals that from_chars reads completely and in range. read_fields walks an object's
 * members against a field table given as three callbacks. It refuses unknown and repeated members
 * at the member, and missing required fields at the object. The first fault ends the read.
 */
#include "mapping/record.hpp"

#include <fmt/format.h>

#include <charconv>

namespace vantrel::mapping::record {

using json::ErrorKind;
using json::Kind;

// The field name is left empty here so that the enclosing read_fields can fill in the member name.
json::Error invalid_type(const Node& node, std::string_view expected) {
  return {ErrorKind::InvalidType,
          {},
          fmt::format("invalid type: {}, expected {}", json::describe(node), expected),
          node.line,
          node.column};
}

Read<std::string> text(const Node& node) {
  if (node.kind != Kind::String) return fail_with(invalid_type(node, "a string"));
  return node.text;
}

Read<bool> flag(const Node& node) {
  if (node.kind != Kind::Bool) return fail_with(invalid_type(node, "a boolean"));
  return node.boolean;
}

Read<double> number(const Node& node) {
  if (node.kind != Kind::Number) return fail_with(invalid_type(node, "f64"));
  return node.number;
}

namespace {

// A whole-number field: the literal must have no fraction or exponent, and
// from_chars must read all of it inside T's range ("2.0" or "1e3" would
// otherwise read as 2 or 1).
template <class T>
Read<T> whole(const Node& node, std::string_view expected) {
  // A literal such as "2.0" or "1e3" fails here as a type error, before any parsing.
  if (node.kind != Kind::Number || !node.integer_literal)
    return fail_with(invalid_type(node, expected));
  std::string_view literal = node.text;
  // For unsigned T, from_chars does not take a minus sign, so "-0" would be refused as a u32
  // without this case; it reads as 0 for every T.
  if (literal == "-0") return T{0};
  T value{};
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // Both an out-of-range and an unparsed literal land here, for example "300" as i8, or "-1" as
  // u32 (from_chars stops at the sign).
  if (ec != std::errc{} || ptr != literal.data() + literal.size())
    return fail_with(
        json::Error{ErrorKind::InvalidValue,
                    {},
                    fmt::format("invalid value: integer `{}`, expected {}", literal, expected),
                    node.line,
                    node.column});
  return value;
}

}  // namespace

Read<std::uint32_t> whole_u32(const Node& node) {
  return whole<std::uint32_t>(node, "u32");
}
Read<std::int64_t> whole_i64(const Node& node) {
  return whole<std::int64_t>(node, "i64");
}
Read<std::int8_t> whole_i8(const Node& node) {
  return whole<std::int8_t>(node, "i8");
}

Read<std::pair<double, double>> pair(const Node& node) {
  constexpr std::string_view expected = "an array of length 2";
  if (node.kind != Kind::Array) return fail_with(invalid_type(node, expected));
  // A length fault is reported at the array's own position, not at its elements.
  if (node.items.size() != 2)
    return fail_with(
        json::Error{ErrorKind::InvalidLength,
                    {},
                    fmt::format("invalid length {}, expected {}", node.items.size(), expected),
                    node.line,
                    node.column});
  // Element errors keep an empty field, so the record field holding the pair gets named by
  // read_fields.
  auto raw = number(node.items[0]);
  if (!raw.ok()) return fail_with(std::move(raw.error()));
  auto canonical = number(node.items[1]);
  if (!canonical.ok()) return fail_with(std::move(canonical.error()));
  return std::pair{raw.value(), canonical.value()};
}

Read<Node> any(const Node& node) {
  return node;
}

namespace detail {

Step read_fields(const Node& node, std::string_view expected, std::size_t count,
                 const std::function<std::string_view(std::size_t)>& name_of,
                 const std::function<bool(std::size_t)>& required_of,
                 const std::function<Step(std::size_t, const Node&)>& read_at) {
  if (node.kind != Kind::Object) return fail_with(invalid_type(node, expected));
  std::vector<bool> seen(count, false);
  for (const auto& member : node.members) {
    // The index equal to count marks a member with no matching field; the name search is linear
    // over the table.
    std::size_t index = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (name_of(i) == member.name) {
        index = i;
        break;
      }
    }
    if (index == count) {
      // The field names are listed in table order, for example "`a`, `b`".
      std::string names;
      for (std::size_t i = 0; i < count; ++i)
        names += fmt::format("{}`{}`", i == 0 ? "" : ", ", name_of(i));
      return fail_with(json::Error{
          ErrorKind::UnknownField, member.name,
          fmt::format("unknown field `{}` in {}, expected one of {}", member.name, expected, names),
          member.line, member.column});
    }
    // A repeat is refused even when both values are null.
    if (seen[index])
      return fail_with(json::Error{ErrorKind::DuplicateField, member.name,
                                   fmt::format("duplicate field `{}` in {}", member.name, expected),
                                   member.line, member.column});
    seen[index] = true;
    // An optional field given as null is the same as one left out.
    if (member.value.kind == Kind::Null && !required_of(index)) continue;
    auto st = read_at(index, member.value);
    if (!st.ok()) {
      json::Error error = st.error();
      // Only the innermost object fills in the field and the suffix. A fault deep inside keeps its
      // deepest member name, and outer records pass it through unchanged.
      if (error.field.empty()) {
        error.field = member.name;
        error.detail += fmt::format(" in field `{}` of {}", member.name, expected);
      }
      return fail_with(std::move(error));
    }
  }
  // Missing fields are checked after all members, at the object's position; the first missing one
  // in table order is reported.
  for (std::size_t i = 0; i < count; ++i) {
    if (required_of(i) && !seen[i])
      return fail_with(json::Error{ErrorKind::MissingField, std::string(name_of(i)),
                                   fmt::format("missing field `{}` in {}", name_of(i), expected),
                                   node.line, node.column});
  }
  return {};
}

}  // namespace detail

}  // namespace vantrel::mapping::record
