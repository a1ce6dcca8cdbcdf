// Paired tablets' names taken out of diagnostics texts: each name becomes
// "device N", N its 1-based place in the device list.
//
// A name is replaced only as a whole word (the characters around it are not
// letters or digits), longer names claim their places first, and every match
// is found in the text as it was before any replacement, so a short name never
// rewrites part of a longer word, a number, or a label written for another
// name. In JSON texts only string values change: member names, numbers and
// literals stay, so a valid document stays valid with the same keys.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel::diagnostics {

// The `name` of every object of `device_list` (a JSON list of device
// objects) whose `name` is a string, in list order; anything else in the
// list keeps no place.
std::vector<std::string> device_names(const nlohmann::json& device_list);

class NameReplacer {
 public:
  explicit NameReplacer(const std::vector<std::string>& names);

  // True when no name can match (all blank or none).
  bool empty() const { return order_.empty(); }

  // `text` (valid UTF-8) with the names replaced as plain text.
  std::string in_text(std::string_view text) const;
  // The same, touching only string values of a JSON text.
  std::string in_json(std::string_view text) const;

 private:
  struct Candidate {
    std::string needle;  // trimmed name
    std::string label;   // "device N"
  };
  std::string replace_segment(std::string_view seg, bool json_escapes) const;

  std::vector<Candidate> order_;  // longest untrimmed name first
};

}  // namespace vantrel::diagnostics
