// A raw NUL byte in a text that should be JSON: the parser takes it for the
// end of the input, so every entry point refuses it before parsing, the way
// it refuses any other invalid JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "app/weblog.hpp"
#include "core/state.hpp"
#include "core/support.hpp"
#include "protocol/messages.hpp"
#include "sim_xplane/wire.hpp"

namespace vantrel {
namespace {

using namespace std::string_literals;

TEST(NulByte, EveryJsonEntryRefusesIt) {
  struct Case {
    const char* name;
    std::string valid;
    std::function<bool(std::string_view)> accepted;
  } cases[] = {
      {"settings and prefs", R"({"default_sim":"msfs"})",
       [](std::string_view t) { return core::support::parse_json(t).has_value(); }},
      {"panel frame", R"({"type":"ping"})",
       [](std::string_view t) { return protocol::messages::read_panel_frame(t).has_value(); }},
      {"web log", R"({"level":"info","message":"hello"})",
       [](std::string_view t) {
         core::state::Locked<core::state::WebLogLimiter> limiter;
         auto reply = app::weblog::ingest(limiter, "c", t, std::chrono::steady_clock::now());
         return reply.status == 200;
       }},
      {"simulator frame", R"({"type":"result","req_id":1,"success":true})",
       [](std::string_view t) { return sim_xplane::wire::read_frame(t).has_value(); }},
      {"simulator id list", R"({"data":[{"name":"a/b","id":7}]})",
       [](std::string_view t) { return !sim_xplane::parse_id_list(t).empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.accepted(c.valid));
    // Whatever follows the NUL, valid or not, the text is refused.
    EXPECT_FALSE(c.accepted(c.valid + "\0not json {{{"s));
    EXPECT_FALSE(c.accepted(c.valid + "\0"s));
    EXPECT_FALSE(c.accepted(c.valid + "\0]]]"s));
  }
}

}  // namespace
}  // namespace vantrel
