// Writes the vocabulary the web client is built with: every canonical key
// with unit and range, the write allow-list with its rules, COMMANDS and the
// G1000 command names, as JSON with one key or rule per line.
//
//   vocabulary_json                 print it
//   vocabulary_json --write FILE    write FILE
//   vocabulary_json --check FILE    exit 1 when FILE differs
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "protocol/catalogue.hpp"
#include "protocol/json.hpp"

namespace {

using vantrel::protocol::Json;
using vantrel::protocol::write_compact;
namespace p = vantrel::protocol;

// Appends each key of one catalogue table as a compact JSON object on its own line. The caller's
// `first` flag carries over between calls, so the four tables form one array with commas only
// between rows: the very first row gets "\n    " and every later one ",\n    ".
template <class Table>
void add_keys(std::string& out, const Table& table, bool& first) {
  for (const p::KeySpec& key : table) {
    Json row = {{"name", key.name}, {"unit", key.unit}, {"min", key.min}, {"max", key.max}};
    out += first ? "\n    " : ",\n    ";
    out += write_compact(row);
    first = false;
  }
}

// The layout is built by string concatenation so that each key and rule sits on its own line while
// each row is written compactly. The section order is fixed here, and any change in it shows up as
// a --check mismatch.
std::string vocabulary() {
  std::string out = "{\n  \"commands\": ";
  Json commands = Json::array();
  for (std::string_view name : p::COMMANDS) commands.push_back(name);
  out += write_compact(commands);

  out += ",\n  \"g1000_commands\": ";
  Json g1000 = Json::array();
  for (const std::string& name : p::g1000_command_names()) g1000.push_back(name);
  out += write_compact(g1000);

  out += ",\n  \"keys\": [";
  bool first = true;
  add_keys(out, p::KEYS, first);
  add_keys(out, p::G1000_PFD_KEYS, first);
  add_keys(out, p::G1000_MFD_KEYS, first);
  add_keys(out, p::G1000_PANEL_KEYS, first);
  out += "\n  ],\n  \"write_rules\": [";
  // Reset so the write_rules array opens without a leading comma, just as the keys array did.
  first = true;
  for (const p::WriteRow& row : p::WRITE_ALLOW_LIST) {
    Json rule = {{"key", row.key}};
    switch (row.rule.kind) {
      case p::WriteRule::Kind::Range:
        rule["kind"] = "range";
        rule["min"] = row.rule.min;
        rule["max"] = row.rule.max;
        break;
      case p::WriteRule::Kind::List: {
        rule["kind"] = "list";
        Json values = Json::array();
        for (double v : row.rule.values) values.push_back(v);
        rule["values"] = values;
        break;
      }
      // A squawk rule carries only its kind, with no min, max or values fields.
      case p::WriteRule::Kind::Squawk:
        rule["kind"] = "squawk";
        break;
    }
    out += first ? "\n    " : ",\n    ";
    out += write_compact(rule);
    first = false;
  }
  out += "\n  ]\n}\n";
  return out;
}

}  // namespace

// Exit codes: 0 when printed, written or matching; 1 when the write fails or the file differs; 2
// for any other argument shape.
int main(int argc, char** argv) {
  const std::string text = vocabulary();
  if (argc == 1) {
    std::cout << text;
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: vocabulary_json [--write FILE | --check FILE]\n";
    return 2;
  }
  const std::string_view mode = argv[1];
  if (mode == "--write") {
    // Binary mode avoids newline translation, so the bytes written are exactly those --check
    // compares against.
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << text;
    return file.good() ? 0 : 1;
  }
  if (mode == "--check") {
    std::ifstream file(argv[2], std::ios::binary);
    // A missing or unreadable FILE reads as an empty string, which never equals the vocabulary, so
    // it reports a difference with exit 1.
    const std::string held((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    if (held == text) return 0;
    std::cerr << argv[2]
              << " differs from the protocol library's vocabulary; rewrite it with: " << argv[0]
              << " --write " << argv[2] << "\n";
    return 1;
  }
  std::cerr << "usage: vocabulary_json [--write FILE | --check FILE]\n";
  return 2;
}
