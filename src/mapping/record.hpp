// Record reader: reads typed records out of parsed JSON nodes, driven by one
// field table per record.
//
// Rules, the same for every record at every depth: members are matched to
// fields by exact name; an unknown or repeated member is refused at that
// member; an optional field given as null counts as not given; a wrong type
// or an out-of-range whole number is refused at the value; missing required
// fields are refused at the object, in declared order. The first fault ends
// reading. Maps keep the last of two members with the same name.
//
// Internal to the mapping component (its document reader and tests).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mapping/json.hpp"

namespace vantrel::mapping::record {

using json::Node;
template <class T>
using Read = Result<T, json::Error>;
using Step = Result<void, json::Error>;

// The type error for `node` where `expected` was wanted.
json::Error invalid_type(const Node& node, std::string_view expected);

Read<std::string> text(const Node& node);
Read<bool> flag(const Node& node);
Read<double> number(const Node& node);
Read<std::uint32_t> whole_u32(const Node& node);
Read<std::int64_t> whole_i64(const Node& node);
Read<std::int8_t> whole_i8(const Node& node);
// A JSON array of exactly two numbers.
Read<std::pair<double, double>> pair(const Node& node);
// Any JSON value, kept as a node.
Read<Node> any(const Node& node);

// A JSON object with free member names, each value read by `element`.
template <class F>
auto map_of(F element) {
  using V = typename std::invoke_result_t<F, const Node&>;
  using T = std::remove_cvref_t<decltype(std::declval<V>().value())>;
  return [element](const Node& node) -> Read<std::map<std::string, T>> {
    if (node.kind != json::Kind::Object) return fail_with(invalid_type(node, "a map"));
    std::map<std::string, T> out;
    for (const auto& member : node.members) {
      auto value = element(member.value);
      if (!value.ok()) return fail_with(std::move(value.error()));
      out.insert_or_assign(member.name, std::move(value.value()));
    }
    return out;
  };
}

// A JSON array, each element read by `element` (null elements are refused by
// the element reader like any other wrong type).
template <class F>
auto list_of(F element) {
  using V = typename std::invoke_result_t<F, const Node&>;
  using T = std::remove_cvref_t<decltype(std::declval<V>().value())>;
  return [element](const Node& node) -> Read<std::vector<T>> {
    if (node.kind != json::Kind::Array) return fail_with(invalid_type(node, "a sequence"));
    std::vector<T> out;
    out.reserve(node.items.size());
    for (const auto& item : node.items) {
      auto value = element(item);
      if (!value.ok()) return fail_with(std::move(value.error()));
      out.push_back(std::move(value.value()));
    }
    return out;
  };
}

// One field of record type R.
template <class R>
struct Field {
  std::string_view name;
  bool required = false;
  std::function<Step(R&, const Node&)> read;
};

template <class R, class V, class F>
Field<R> required(std::string_view name, V R::*member, F reader) {
  return {name, true, [member, reader](R& r, const Node& n) -> Step {
            auto value = reader(n);
            if (!value.ok()) return fail_with(std::move(value.error()));
            r.*member = std::move(value.value());
            return {};
          }};
}

template <class R, class V, class F>
Field<R> optional(std::string_view name, std::optional<V> R::*member, F reader) {
  return {name, false, [member, reader](R& r, const Node& n) -> Step {
            auto value = reader(n);
            if (!value.ok()) return fail_with(std::move(value.error()));
            r.*member = std::move(value.value());
            return {};
          }};
}

namespace detail {
// Reads the members of `node` into `out` by the field table; `expected` names
// the record in a type error ("struct RawEntry").
Step read_fields(const Node& node, std::string_view expected, std::size_t count,
                 const std::function<std::string_view(std::size_t)>& name_of,
                 const std::function<bool(std::size_t)>& required_of,
                 const std::function<Step(std::size_t, const Node&)>& read_at);
}  // namespace detail

template <class R>
Read<R> read_record(const Node& node, std::string_view expected, std::span<const Field<R>> fields) {
  R out{};
  auto st = detail::read_fields(
      node, expected, fields.size(), [&](std::size_t i) { return fields[i].name; },
      [&](std::size_t i) { return fields[i].required; },
      [&](std::size_t i, const Node& value) { return fields[i].read(out, value); });
  if (!st.ok()) return fail_with(st.error());
  return out;
}

}  // namespace vantrel::mapping::record
