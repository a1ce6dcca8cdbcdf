// The answer of a route handler, independent of the HTTP library: the
// control server turns it into a response (status, Content-Type, body and,
// for JSON answers, Cache-Control "no-store").
#pragma once

#include <string>
#include <string_view>

namespace vantrel::core {

inline constexpr std::string_view CONTENT_JSON = "application/json";
inline constexpr std::string_view CONTENT_TEXT = "text/plain; charset=utf-8";

struct Reply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  bool no_store = false;  // add Cache-Control: no-store

  static Reply json(std::string body, unsigned status = 200) {
    return Reply{status, std::string(CONTENT_JSON), std::move(body), true};
  }
  static Reply text(unsigned status, std::string_view body) {
    return Reply{status, std::string(CONTENT_TEXT), std::string(body), false};
  }
  bool operator==(const Reply&) const = default;
};

}  // namespace vantrel::core
