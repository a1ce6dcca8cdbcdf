/*
 * Serves a fake of the simulator's local web API for tests: an HTTP/1.1 server on a loopback port
 * that answers capability, dataref and command routes, and upgrades /api/vN requests to a
 * WebSocket that pushes subscribed values and command activity. After construction all state in
 * State is touched by handlers on one io_context thread, and the public methods reach it through
 * call, which posts a task there and blocks for its result. Each accepted socket runs serve, which
 * parses and logs a request, gets a normal answer from route, then applies any per-target or
 * per-route Behaviour before writing raw response text. WebSocket connections each keep a frame
 * queue drained by ws_writer, fed by handle's result messages and by push_loop, which every
 * push_period sends only values that changed since the last push.
 */
#include "support/fake_xplane.hpp"
#include "rt/io.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>

#include <cctype>
#include <cmath>
#include <deque>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

namespace vantrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;

namespace {

using rt::AWAIT;
// Names of the two datarefs that load_mapping always adds beyond what the mappings ask for;
// set_title rewrites the first.
constexpr std::string_view TITLE = "sim/aircraft/view/acf_descrip";
constexpr std::string_view PAUSED = "sim/time/paused";

// Standard padded base64: each full group of three bytes becomes four alphabet characters taken
// six bits at a time from the high end, and one or two leftover bytes end with '==' or '='; for
// example the two bytes 'Ma' give 'TWE='. An empty input gives an empty string.
std::string base64(std::string_view bytes) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The i + 2 < size test stops before a partial group and cannot wrap around on inputs shorter
  // than three bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                      std::uint8_t(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += alphabet[(v >> s) & 63];
  }
  // Fewer than three bytes remain after the loop, so this difference is 0, 1 or 2; zero adds
  // nothing.
  if (bytes.size() - i == 1) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Form decoding by hand: X-Plane's own examples send raw brackets, which a
// strict URL parser refuses, so both forms must pass.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // '+' means a space, as in form encoding, in both keys and values.
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(std::uint8_t(text[i + 1])) &&
               std::isxdigit(std::uint8_t(text[i + 2]))) {
      // A '%' takes the two characters after it only when both exist and are hex digits, so '%5B'
      // becomes '[' while '%zz' or a '%4' at the very end stays as typed.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits on '&' and then at the first '=' of each part, decoding both sides; empty parts as in
// 'a=1&&b' are skipped, a part without '=' gets an empty value, and repeated keys all stay in
// order, which lookup needs for several filter[name] entries.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(part), "");
    } else {
      out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
  }
  return out;
}

// Accepts only plain decimal digits, so signs, spaces and an empty string are refused. The
// 19-digit cap keeps the result inside uint64_t, whose largest value has 20 digits, so n * 10
// cannot overflow.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Breaks a path at '/' and drops empty segments, so '/api//v2/datarefs/' gives api, v2, datarefs.
// The views point into the caller's string, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    // The slash is kept so the next pass strips it as a leading '/'.
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  }
  return parts;
}

// The JSON error body every refusal in this fake carries.
json error_body(std::string_view code, std::string_view message) {
  return json{{"error_code", code}, {"error_message", message}};
}

// A status and body before any Behaviour override; serve turns it into raw response text.
struct Answer {
  unsigned status = 200;
  std::string body;
};

Answer json_answer(unsigned status, const json& body) {
  return {status, body.dump()};
}

}  // namespace

// Everything the fake knows. After construction it is read and written only by handlers on the io
// thread, so it needs no locks.
struct FakeXPlane::State {
  struct Dataref {
    std::uint64_t id = 0;
    std::string name;
    // A number, an array of numbers, or for the data type a base64 string, returned as is by both
    // the REST and socket sides.
    json value;
    std::string type;  // "float", "float_array", "data"
    bool writable = true;
  };
  struct Command {
    std::uint64_t id = 0;
    std::string name;
  };

  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  std::vector<Dataref> datarefs;
  std::vector<Command> commands;
  // One counter for datarefs and commands, so ids from put_dataref and add_command never collide
  // unless renumber sets one.
  std::uint64_t next_id = 1000;
  // What capabilities lists and offers accepts; set_versions may replace it with a non-array,
  // which offers reads as v1 to v3.
  json versions = json::array({"v1", "v2", "v3"});
  std::optional<std::string> xplane_version = "12.1.4";
  CapabilityMode mode = CapabilityMode::Normal;
  // Per-route overrides; target_behaviours match the full request target, query included, and win
  // over these.
  std::map<Route, Behaviour> behaviours;
  std::map<std::string, Behaviour> target_behaviours;
  bool blocked = false;
  bool main_menu = false;
  // When set, a lookup with more filter[name] parameters than this is refused with
  // max_filter_status.
  std::optional<std::size_t> max_filter_names;
  unsigned max_filter_status = 400;
  // When set, any request whose target is longer is refused with max_target_status before routing.
  std::optional<std::size_t> max_target_len;
  unsigned max_target_status = 414;
  // Applied to each new request parser; going over it makes serve answer 431 and shut the socket.
  std::uint32_t header_limit = 64 * 1024;
  bool keep_alive = true;
  // Every parsed HTTP request, WebSocket upgrades included, in arrival order.
  std::vector<Request> log;
  // Each accepted REST activation, recorded even when rest_activity is off.
  std::vector<Activation> activations;

  // --- WebSocket side.
  struct Outgoing {
    // Close carries its close code in code; text holds the payload for Text and Binary.
    enum class Kind { Text, Binary, Close } kind = Kind::Text;
    std::string text;
    std::uint16_t code = 1000;
  };
  struct Conn {
    // wake starts set to the far future, so ws_writer's wait only ends when enqueue or a shutdown
    // path cancels it.
    explicit Conn(tcp::socket socket)
        : ws(std::move(socket)), wake(ws.get_executor(), asio::steady_timer::time_point::max()) {}
    websocket::stream<tcp::socket> ws;
    asio::steady_timer wake;
    // Frames waiting for ws_writer, sent in order.
    std::deque<Outgoing> out;
    // id -> subscribed element indexes (ascending), none for the whole dataref
    std::map<std::uint64_t, std::optional<std::vector<std::size_t>>> subs;
    std::map<std::uint64_t, json> sent;  // last pushed value per id
    // Command ids whose activity this connection receives.
    std::set<std::uint64_t> commands;
    // Once set, enqueue drops frames for this connection and open_sockets stops counting it.
    bool closed = false;
    // Set by silent(true), or at join while silent is on: no frames are queued or written and the
    // socket is no longer read, but it stays open.
    bool silenced = false;
  };
  // Connections stay in this list after closing; every loop over it checks closed or relies on
  // enqueue to skip them.
  std::vector<std::shared_ptr<Conn>> conns;
  // Every text frame that parsed as JSON, whatever its shape.
  std::vector<json> socket_log;
  std::map<std::string, ResultPolicy> type_policies;
  std::map<std::uint64_t, ResultPolicy> req_policies;
  // silent and pong_only both stop pushes and command activity; only silent also stops reads and
  // answers, while pong_only keeps reading, so Pings and requests are still answered.
  bool silent = false;
  bool pong_only = false;
  bool scalar_single = false;
  // When on, a REST activation also reports active and then inactive over the socket for its
  // duration.
  bool rest_activity = true;
  // When on, a successful activation's HTTP response waits the requested duration.
  bool activation_blocks = false;
  // Read at the start of each push_loop cycle, so a change takes effect after the wait already
  // running ends.
  std::chrono::milliseconds push_period{100};
  std::optional<asio::steady_timer> push_timer;

  // Runs `f` on the server thread and gives its result.
  template <class F>
  auto call(F f) -> decltype(f()) {
    // Must not be used from the server thread itself, since get() would block the only thread that
    // could run the task. Capturing task by reference holds because this frame waits until it has
    // run, and an exception thrown by f is stored in the future and rethrown here by get().
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    asio::post(*io, [&task] { task(); });
    return done.get();
  }

  // Linear scans. Since renumber can give two entries one id, the first in insertion order is
  // returned.
  Dataref* find_dataref(std::string_view name) {
    for (auto& d : datarefs)
      if (d.name == name) return &d;
    return nullptr;
  }
  Dataref* find_dataref(std::uint64_t id) {
    for (auto& d : datarefs)
      if (d.id == id) return &d;
    return nullptr;
  }
  Command* find_command(std::string_view name) {
    for (auto& c : commands)
      if (c.name == name) return &c;
    return nullptr;
  }

  // Adding an existing name replaces value, type and writability but keeps its id, so clients
  // holding the id still reach it; a new name takes next_id.
  std::uint64_t put_dataref(const std::string& name, json value, std::string type, bool writable) {
    if (auto* d = find_dataref(name)) {
      d->value = std::move(value);
      d->type = std::move(type);
      d->writable = writable;
      return d->id;
    }
    datarefs.push_back({next_id, name, std::move(value), std::move(type), writable});
    return next_id++;
  }

  // Checks a path segment such as 'v2' against the offered versions. The number is parsed first,
  // so 'v02' counts as 2 and matches 'v2'. In Old mode only v1 exists; a non-array versions value
  // offers v1 to v3; otherwise the segment must equal one of the listed strings.
  bool offers(std::string_view version_part) {
    if (version_part.size() < 2 || version_part.front() != 'v') return false;
    auto n = parse_number(version_part.substr(1));
    if (!n) return false;
    if (mode == CapabilityMode::Old) return *n == 1;
    if (!versions.is_array()) return *n >= 1 && *n <= 3;
    for (const auto& v : versions)
      if (v.is_string() && v.get<std::string>() == fmt::format("v{}", *n)) return true;
    return false;
  }

  // Old answers 404 in plain text, NotJson answers HTML, VersionsNotList gives versions as one
  // string and NoXPlaneMember leaves out the x-plane object; Normal lists versions and adds the
  // x-plane version only when one is set.
  Answer capabilities() {
    switch (mode) {
      case CapabilityMode::Old:
        return {404, "Not Found"};
      case CapabilityMode::NotJson:
        return {200, "<html><body>hello</body></html>"};
      case CapabilityMode::VersionsNotList:
        return json_answer(200, {{"api", {{"versions", "v1 v2 v3"}}},
                                 {"x-plane", {{"version", xplane_version.value_or("")}}}});
      case CapabilityMode::NoXPlaneMember:
        return json_answer(200, {{"api", {{"versions", versions}}}});
      case CapabilityMode::Normal:
        break;
    }
    json body = {{"api", {{"versions", versions}}}};
    if (xplane_version) body["x-plane"] = {{"version", *xplane_version}};
    return json_answer(200, body);
  }

  // The filter count limit is checked before the main-menu refusal. No filters lists everything;
  // with filters the results follow the filter order, repeats included, and the first unknown name
  // fails the whole request with 404.
  Answer lookup(const Request& req, bool of_commands) {
    const std::string_view unknown_code =
        of_commands ? "invalid_command_name" : "invalid_dataref_name";
    std::vector<std::string> names;
    for (const auto& [name, value] : req.params)
      if (name == "filter[name]") names.push_back(value);
    if (max_filter_names && names.size() > *max_filter_names) {
      return json_answer(max_filter_status, error_body("too_many_filters", "too many filters"));
    }
    if (main_menu) return json_answer(404, error_body(unknown_code, "not available in the menu"));

    json data = json::array();
    // Datarefs carry value_type and is_writable; commands, passed with no dataref, carry an empty
    // description instead.
    auto describe = [&](std::uint64_t id, const std::string& name, const State::Dataref* d) {
      json item = {{"id", id}, {"name", name}};
      if (d) {
        item["value_type"] = d->type;
        item["is_writable"] = d->writable;
      } else {
        item["description"] = "";
      }
      data.push_back(std::move(item));
    };
    if (names.empty()) {
      if (of_commands) {
        for (const auto& c : commands) describe(c.id, c.name, nullptr);
      } else {
        for (const auto& d : datarefs) describe(d.id, d.name, &d);
      }
      return json_answer(200, {{"data", data}});
    }
    for (const auto& name : names) {
      if (of_commands) {
        const auto* c = find_command(name);
        if (!c) return json_answer(404, error_body(unknown_code, "unknown: " + name));
        describe(c->id, c->name, nullptr);
      } else {
        const auto* d = find_dataref(name);
        if (!d) return json_answer(404, error_body(unknown_code, "unknown: " + name));
        describe(d->id, d->name, d);
      }
    }
    return json_answer(200, {{"data", data}});
  }

  // The dataref and element index a value request names, or the refusal.
  std::variant<std::pair<Dataref*, std::optional<std::size_t>>, Answer> value_target(
      std::string_view id_text, const Request& req) {
    // An id that is not a plain number fails the same way as an unknown id.
    auto id = parse_number(id_text);
    Dataref* d = id ? find_dataref(*id) : nullptr;
    if (!d) return json_answer(404, error_body("invalid_dataref_id", "no such dataref"));
    std::optional<std::size_t> index;
    // Every index parameter is checked in turn and the last one wins. A non-numeric index is
    // refused before the array check, so index=x on a scalar gives invalid_index; on an array of
    // 3, index=3 gives index_out_of_range.
    for (const auto& [name, value] : req.params) {
      if (name != "index") continue;
      auto n = parse_number(value);
      if (!n) return json_answer(400, error_body("invalid_index", "bad index"));
      if (!d->value.is_array()) return json_answer(400, error_body("not_an_array", "not an array"));
      if (*n >= d->value.size()) {
        return json_answer(400, error_body("index_out_of_range", "index out of range"));
      }
      index = static_cast<std::size_t>(*n);
    }
    return std::pair{d, index};
  }

  Answer read_value(std::string_view id_text, const Request& req) {
    auto target = value_target(id_text, req);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    auto [d, index] = std::get<0>(target);
    // With an index only that element is returned, otherwise the whole value, wrapped in a data
    // member.
    return json_answer(200, {{"data", index ? d->value.at(*index) : d->value}});
  }

  Answer write_value(std::string_view id_text, const Request& req) {
    auto target = value_target(id_text, req);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    auto [d, index] = std::get<0>(target);
    // Writability is checked before the body is parsed, so a read-only dataref refuses even a
    // malformed body with 403.
    if (!d->writable) return json_answer(403, error_body("dataref_is_readonly", "read only"));
    // Parsing without exceptions marks bad JSON as discarded. The data member is then stored as
    // sent into the element or the whole value, whatever its JSON type.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("data")) {
      return json_answer(400, error_body("invalid_body", "no data"));
    }
    (index ? d->value.at(*index) : d->value) = body["data"];
    return json_answer(200, json::object());
  }

  // The scan keeps the last command with a matching id. duration must be a JSON number from 0 to
  // 10 inclusive: 2.5 passes, 10.5 gives invalid_duration, and a string gives duration_required.
  Answer activate(std::string_view id_text, const Request& req) {
    auto id = parse_number(id_text);
    const Command* c = nullptr;
    for (const auto& command : commands)
      if (id && command.id == *id) c = &command;
    if (!c) return json_answer(404, error_body("invalid_command_id", "no such command"));
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("duration") ||
        !body["duration"].is_number()) {
      return json_answer(400, error_body("duration_required", "duration is required"));
    }
    double duration = body["duration"].get<double>();
    if (!(duration >= 0.0 && duration <= 10.0)) {
      return json_answer(400, error_body("invalid_duration", "duration must be 0 to 10"));
    }
    // Logged before the optional socket press; serve's activation_blocks wait reads this last
    // entry. A duration of 0.25 gives a 250 ms press.
    activations.push_back({c->id, duration});
    if (rest_activity)
      start_press(c->id, std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::duration<double>(duration)));
    return json_answer(200, json::object());
  }

  // --- WebSocket side.

  void enqueue(Conn& conn, Outgoing item) {
    // Frames for a closed or silenced connection are dropped. Cancelling wake ends ws_writer's
    // idle wait so it sends the new frame.
    if (conn.closed || conn.silenced) return;
    conn.out.push_back(std::move(item));
    conn.wake.cancel();
  }
  void send_json(Conn& conn, const json& message) {
    enqueue(conn, {Outgoing::Kind::Text, message.dump()});
  }

  // A policy for the request id wins over one for the message type; with neither, a default
  // ResultPolicy applies.
  ResultPolicy policy_for(std::uint64_t req_id, const std::string& type) {
    if (auto it = req_policies.find(req_id); it != req_policies.end()) return it->second;
    if (auto it = type_policies.find(type); it != type_policies.end()) return it->second;
    return {};
  }

  // A req_id that is not an unsigned number looks up policies as id 0 but is echoed back
  // unchanged. NeverAnswer sends nothing; Refuse turns a would-be success into a failure with the
  // policy's code and message, while an existing error keeps its own.
  void answer(Conn& conn, const json& req_id, const std::string& type,
              std::optional<std::pair<std::string, std::string>> error) {
    const std::uint64_t id = req_id.is_number_unsigned() ? req_id.get<std::uint64_t>() : 0;
    auto policy = policy_for(id, type);
    if (policy.kind == ResultPolicy::Kind::NeverAnswer) return;
    if (!error && policy.kind == ResultPolicy::Kind::Refuse)
      error = std::pair{policy.code, policy.message};
    json result = {{"type", "result"}, {"req_id", req_id}, {"success", !error}};
    if (error) {
      result["error_code"] = error->first;
      result["error_message"] = error->second;
    }
    send_json(conn, result);
  }

  // Every parsed message is logged before its shape is checked, so malformed ones still show in
  // socket_messages; those that are not objects or lack a string type get no answer.
  void handle(Conn& conn, const json& message) {
    socket_log.push_back(message);
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) return;
    const std::string type = message["type"];
    const json req_id = message.value("req_id", json());
    const json params = message.value("params", json::object());
    if (type == "dataref_subscribe_values") {
      // All-or-nothing: the whole list is checked into wanted before any subscription changes, so
      // one bad id or index refuses the request and leaves the connection's subscriptions as they
      // were.
      const json list = params.value("datarefs", json::array());
      std::map<std::uint64_t, std::optional<std::vector<std::size_t>>> wanted;
      for (const auto& element : list) {
        const json id = element.value("id", json());
        Dataref* d = id.is_number_unsigned() ? find_dataref(id.get<std::uint64_t>()) : nullptr;
        if (!d) {
          answer(conn, req_id, type, std::pair{"invalid_dataref_id", "no such dataref"});
          return;
        }
        std::optional<std::vector<std::size_t>> indexes;
        if (element.contains("index")) {
          json index = element["index"];
          // A single index is wrapped into a list, then the list is sorted and deduplicated, so
          // [3, 1, 3] becomes [1, 3]. No index member means the whole dataref.
          if (!index.is_array()) index = json::array({index});
          indexes.emplace();
          for (const auto& i : index) {
            if (!i.is_number_unsigned() || !d->value.is_array() ||
                i.get<std::size_t>() >= d->value.size()) {
              answer(conn, req_id, type, std::pair{"invalid_index", "bad index"});
              return;
            }
            indexes->push_back(i.get<std::size_t>());
          }
          std::sort(indexes->begin(), indexes->end());
          indexes->erase(std::unique(indexes->begin(), indexes->end()), indexes->end());
        }
        wanted[d->id] = std::move(indexes);
      }
      // A later subscribe replaces the indexes for that id, and forgetting the last sent value
      // makes the next push send the current value even if it has not changed.
      for (auto& [id, indexes] : wanted) {
        conn.subs[id] = std::move(indexes);
        conn.sent.erase(id);
      }
      answer(conn, req_id, type, std::nullopt);
    } else if (type == "command_subscribe_is_active") {
      // Same all-or-nothing check; an id is known only when it is an unsigned number matching a
      // command, which also makes the get below valid.
      std::set<std::uint64_t> wanted;
      for (const auto& element : params.value("commands", json::array())) {
        const json id = element.value("id", json());
        bool known = false;
        for (const auto& c : commands)
          if (id.is_number_unsigned() && c.id == id.get<std::uint64_t>()) known = true;
        if (!known) {
          answer(conn, req_id, type, std::pair{"invalid_command_id", "no such command"});
          return;
        }
        wanted.insert(id.get<std::uint64_t>());
      }
      conn.commands.insert(wanted.begin(), wanted.end());
      answer(conn, req_id, type, std::nullopt);
    } else if (type == "command_set_is_active") {
      // Answered with success without changing any state.
      answer(conn, req_id, type, std::nullopt);
    } else {
      answer(conn, req_id, type, std::pair{"unknown_type", "unknown message type"});
    }
  }

  // Without indexes the whole value is sent. An index past the current end, possible after
  // set_value shrinks an array, yields null in its slot. With scalar_single a one-index
  // subscription sends the bare element instead of a one-item list.
  json pushed_value(const Dataref& d, const std::optional<std::vector<std::size_t>>& indexes) {
    if (!indexes) return d.value;
    json list = json::array();
    for (auto i : *indexes) list.push_back(i < d.value.size() ? d.value[i] : json());
    if (scalar_single && list.size() == 1) return list[0];
    return list;
  }

  // Each connection gets at most one dataref_update_values message, keyed by decimal id and
  // holding only ids whose value differs from the last one sent there; ids removed since
  // subscribing are skipped.
  void push_all() {
    if (silent || pong_only) return;
    for (auto& conn : conns) {
      if (conn->closed || conn->silenced) continue;
      json data = json::object();
      for (const auto& [id, indexes] : conn->subs) {
        const Dataref* d = find_dataref(id);
        if (!d) continue;
        json v = pushed_value(*d, indexes);
        auto it = conn->sent.find(id);
        if (it != conn->sent.end() && it->second == v) continue;
        conn->sent[id] = v;
        data[std::to_string(id)] = std::move(v);
      }
      if (!data.empty()) send_json(*conn, {{"type", "dataref_update_values"}, {"data", data}});
    }
  }

  // Closed connections are not filtered here; enqueue drops their frames.
  void command_activity(std::uint64_t id, bool active) {
    if (silent || pong_only) return;
    for (auto& conn : conns) {
      if (!conn->commands.contains(id)) continue;
      send_json(*conn,
                {{"type", "command_update_is_active"}, {"data", {{std::to_string(id), active}}}});
    }
  }

  // Reports active, waits hold, then reports inactive; a hold of zero still sends both.
  asio::awaitable<void> hold_command(std::uint64_t id, std::chrono::milliseconds hold) {
    command_activity(id, true);
    asio::steady_timer timer(*io, hold);
    co_await timer.async_wait(AWAIT);
    command_activity(id, false);
  }

  // Runs detached on the io context, so press and activate return before the hold ends; an
  // exception inside is rethrown from the completion handler and so out of io->run().
  void start_press(std::uint64_t id, std::chrono::milliseconds hold) {
    asio::co_spawn(*io, hold_command(id, hold), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }

  // Never ends on its own; the destructor stops the context and then destroys the timer.
  asio::awaitable<void> push_loop() {
    for (;;) {
      push_timer->expires_after(push_period);
      co_await push_timer->async_wait(AWAIT);
      push_all();
    }
  }

  // Sleeps on wake while there is nothing to send, and ends once closed or silenced is set even
  // with frames still queued. A Close item does the closing handshake and marks the connection
  // closed; a write error marks it closed without one. The text flag is set per frame so Binary
  // items go out as binary frames.
  asio::awaitable<void> ws_writer(std::shared_ptr<Conn> conn) {
    for (;;) {
      while (conn->out.empty() && !conn->closed && !conn->silenced) {
        conn->wake.expires_at(asio::steady_timer::time_point::max());
        co_await conn->wake.async_wait(AWAIT);
      }
      if (conn->closed || conn->silenced) co_return;
      Outgoing item = std::move(conn->out.front());
      conn->out.pop_front();
      if (item.kind == Outgoing::Kind::Close) {
        co_await conn->ws.async_close(websocket::close_code(item.code), AWAIT);
        conn->closed = true;
        co_return;
      }
      conn->ws.text(item.kind == Outgoing::Kind::Text);
      auto [error, n] = co_await conn->ws.async_write(asio::buffer(item.text), AWAIT);
      if (error) {
        conn->closed = true;
        co_return;
      }
    }
  }

  // Completes the handshake with the request serve already read, then registers the connection and
  // starts its writer; a failed handshake leaves nothing in conns.
  asio::awaitable<void> ws_serve(tcp::socket socket, http::request<http::string_body> req) {
    auto conn = std::make_shared<Conn>(std::move(socket));
    auto [accept_error] = co_await conn->ws.async_accept(req, AWAIT);
    if (accept_error) co_return;
    // A connection that joins while silent is on starts silenced.
    conn->silenced = silent;
    conns.push_back(conn);
    asio::co_spawn(*io, ws_writer(conn), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // A read stays pending so that Pings are answered.
    for (;;) {
      beast::flat_buffer buffer;
      auto [error, n] = co_await conn->ws.async_read(buffer, AWAIT);
      if (error) {
        // A silenced connection stays open without being read.
        if (!conn->silenced) conn->closed = true;
        // Wakes the writer so it sees the new flag and finishes.
        conn->wake.cancel();
        co_return;
      }
      // Binary frames and unparseable text are ignored, with no answer and no log entry.
      if (!conn->ws.got_text()) continue;
      json message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (message.is_discarded()) continue;
      handle(*conn, message);
    }
  }

  // The route a request names and its normal answer.
  std::pair<std::optional<Route>, Answer> route(const Request& req) {
    // Refusals before routing carry no Route, so only a target Behaviour can change them.
    if (blocked)
      return {std::nullopt,
              json_answer(403, error_body("forbidden", "incoming traffic is disabled"))};
    if (max_target_len && req.target.size() > *max_target_len) {
      return {std::nullopt, json_answer(max_target_status, error_body("uri_too_long", "too long"))};
    }
    auto parts = split_path(req.path);
    const Answer not_found = json_answer(404, error_body("not_found", "no such route"));
    // Capabilities has no version segment and answers GET only; every other route needs /api/vN
    // with an offered version.
    if (parts.size() == 2 && parts[0] == "api" && parts[1] == "capabilities" &&
        req.method == "GET") {
      return {Route::Capabilities, capabilities()};
    }
    if (parts.size() < 3 || parts[0] != "api" || !offers(parts[1]))
      return {std::nullopt, not_found};
    // Lookups match exactly three segments. Value access is /api/vN/datarefs/ID/value and
    // activation /api/vN/command/ID/activate, with command singular; a method other than GET or
    // PATCH on a value path falls through to 404.
    if (parts.size() == 3 && req.method == "GET" && parts[2] == "datarefs") {
      return {Route::Datarefs, lookup(req, false)};
    }
    if (parts.size() == 3 && req.method == "GET" && parts[2] == "commands") {
      return {Route::Commands, lookup(req, true)};
    }
    if (parts.size() == 5 && parts[2] == "datarefs" && parts[4] == "value") {
      if (req.method == "GET") return {Route::ReadValue, read_value(parts[3], req)};
      if (req.method == "PATCH") return {Route::WriteValue, write_value(parts[3], req)};
    }
    if (parts.size() == 5 && parts[2] == "command" && parts[4] == "activate" &&
        req.method == "POST") {
      return {Route::Activate, activate(parts[3], req)};
    }
    return {std::nullopt, not_found};
  }

  // Writes the response by hand so Content-Length can differ from the body: serve passes the real
  // size, or 100 more for truncated_body, so a 2-byte body is announced as 102. The reason phrase
  // comes from Beast's status table.
  static std::string response_text(unsigned status, std::string_view body, std::size_t length,
                                   bool close) {
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n",
        status, http::obsolete_reason(http::int_to_status(status)), length);
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return out;
  }

  // One HTTP connection. The buffer outlives each parser so bytes read past one request start the
  // next; a fresh parser per request picks up the current header_limit and a 1 MiB body cap.
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(header_limit);
      parser.body_limit(1024 * 1024);
      auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, AWAIT);
      // Too-large headers get a 431 with an empty body and Connection: close, then the socket is
      // shut; any other read error, the peer closing included, just ends the coroutine.
      if (read_error == http::error::header_limit) {
        std::string text = response_text(431, "", 0, true);
        co_await asio::async_write(stream, asio::buffer(text), AWAIT);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
      if (read_error) co_return;

      auto message = parser.release();
      const bool upgrade = websocket::is_upgrade(message);
      Request req;
      req.method = std::string(message.method_string());
      req.target = std::string(message.target());
      auto question = req.target.find('?');
      req.path = req.target.substr(0, question);
      if (question != std::string::npos)
        req.params = parse_query(std::string_view(req.target).substr(question + 1));
      // Names are lowercased for lookup; a repeated header keeps its last value.
      for (const auto& field : message) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        req.headers[name] = std::string(field.value());
      }
      req.body = message.body();
      req.at = std::chrono::steady_clock::now();
      // Logged before routing, so refused, hung and upgraded requests all appear.
      log.push_back(req);

      if (upgrade) {
        auto parts = split_path(req.path);
        // Only /api/vN with an offered version upgrades, and not while blocked; other upgrade
        // requests fall through to an ordinary HTTP answer such as 404 or 403.
        if (!blocked && parts.size() == 2 && parts[0] == "api" && offers(parts[1])) {
          // The socket moves to the WebSocket side, and this HTTP loop ends when that connection
          // does.
          co_await ws_serve(stream.release_socket(), std::move(message));
          co_return;
        }
      }

      // A Behaviour for the exact target, query included, wins over one for the route; unrouted
      // refusals can only take a target Behaviour.
      auto [route_of, answer] = route(req);
      Behaviour behaviour;
      if (auto it = target_behaviours.find(req.target); it != target_behaviours.end()) {
        behaviour = it->second;
      } else if (route_of) {
        if (auto it = behaviours.find(*route_of); it != behaviours.end()) behaviour = it->second;
      }
      if (behaviour.delay.count() > 0) {
        asio::steady_timer timer(stream.get_executor(), behaviour.delay);
        co_await timer.async_wait(AWAIT);
        // Switches may have changed while waiting; the answer is the one
        // computed when the request arrived.
      }
      // With activation_blocks a successful activation waits the duration just recorded, since
      // activate appends to activations before answering 200.
      if (route_of == Route::Activate && activation_blocks && answer.status == 200 &&
          !activations.empty()) {
        asio::steady_timer timer(stream.get_executor(),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::duration<double>(activations.back().duration)));
        co_await timer.async_wait(AWAIT);
      }
      // hang holds the connection for an hour without answering and then ends; close_no_answer
      // shuts the socket at once. Both come after any delay.
      if (behaviour.hang) {
        asio::steady_timer timer(stream.get_executor(), std::chrono::hours(1));
        co_await timer.async_wait(AWAIT);
        co_return;
      }
      if (behaviour.close_no_answer) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
      // Overrides apply in order, so body_not_json replaces even an explicit body.
      if (behaviour.status) answer.status = *behaviour.status;
      if (behaviour.body) answer.body = *behaviour.body;
      if (behaviour.body_not_json) answer.body = "<html><body>oops</body></html>";

      // The connection closes after this answer when keep-alive is off here, when the request does
      // not allow keep-alive, or when the body is truncated, so the client meets end of stream
      // short of Content-Length.
      const bool close = !keep_alive || !message.keep_alive() || behaviour.truncated_body;
      std::size_t length = answer.body.size();
      if (behaviour.truncated_body) length += 100;
      std::string text = response_text(answer.status, answer.body, length, close);
      auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(text), AWAIT);
      if (write_error || close) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  // operation_aborted means the acceptor was closed and ends the loop; other accept errors are
  // skipped. Accepted sockets are marked close-on-exec for the same reason as the listener.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor->async_accept(AWAIT);
      if (error == asio::error::operation_aborted) co_return;
      if (error) continue;
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      asio::co_spawn(*io, serve(std::move(socket)), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);  // a bug in the fake: fail loudly
      });
    }
  }
};

// Binding to port 0 lets the system pick a free port, which port_ reads back. Both coroutines are
// spawned before the thread starts run, so none of their state is touched from two threads at
// once.
FakeXPlane::FakeXPlane(std::uint16_t port) : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.acceptor.emplace(*s.io, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  port_ = s.acceptor->local_endpoint().port();
  // Programs the test starts must not inherit the port: a service holding
  // it would keep a stopped fake listening.
  ::fcntl(s.acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
  asio::co_spawn(*s.io, s.accept_loop(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  s.push_timer.emplace(*s.io);
  asio::co_spawn(*s.io, s.push_loop(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  s.thread = std::thread([io = s.io.get()] { io->run(); });
}

// Stopping and joining first means no handler runs while members are released; the acceptor, push
// timer and connections go before the context.
FakeXPlane::~FakeXPlane() {
  auto& s = *state_;
  s.io->stop();
  s.thread.join();
  s.acceptor.reset();
  s.push_timer.reset();
  s.conns.clear();
  // Destroys the suspended connections while the state they use still lives.
  s.io.reset();
}

// Matches the loopback address the acceptor binds to.
std::string FakeXPlane::origin() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}
// For version 2 this gives the origin followed by /api/v2.
std::string FakeXPlane::base(unsigned version) const {
  return fmt::format("{}/api/v{}", origin(), version);
}

// The type follows the JSON shape: arrays become float_array, anything else float. Capturing by
// reference holds because call blocks until the task has run.
std::uint64_t FakeXPlane::add_dataref(const std::string& name, json value, bool writable) {
  return state_->call([&] {
    std::string type = value.is_array() ? "float_array" : "float";
    return state_->put_dataref(name, std::move(value), std::move(type), writable);
  });
}

// Pads text with zero bytes up to size before base64 encoding, while longer text is kept whole;
// for text 'ab' and size 4 the encoded bytes are a, b, 0, 0. Data datarefs are always read-only.
std::uint64_t FakeXPlane::add_data_dataref(const std::string& name, const std::string& text,
                                           std::size_t size) {
  std::string bytes = text;
  if (bytes.size() < size) bytes.resize(size, '\0');
  return state_->call([&] { return state_->put_dataref(name, base64(bytes), "data", false); });
}

// An existing path keeps its id.
std::uint64_t FakeXPlane::add_command(const std::string& path) {
  return state_->call([&] {
    if (auto* c = state_->find_command(path)) return c->id;
    state_->commands.push_back({state_->next_id, path});
    return state_->next_id++;
  });
}

void FakeXPlane::load_mapping(const mapping::Mappings& mappings) {
  // Arrays are as long as the highest element any key reads.
  std::map<std::string, std::optional<std::size_t>> wanted;
  // An unindexed read leaves the size unset, so a dataref stays a scalar 0.0 only when no key
  // reads it by index; reads at indexes 0 and 4 give an array of five zeros.
  for (const auto& entry : mappings.keys) {
    const auto* source = std::get_if<mapping::read_source::Dataref>(&entry.read);
    if (!source) continue;
    auto& size = wanted[source->dataref];
    if (source->index) size = std::max<std::size_t>(size.value_or(0), *source->index + 1);
  }
  for (const auto& [name, size] : wanted) {
    add_dataref(name, size ? json(std::vector<double>(*size, 0.0)) : json(0.0));
  }
  // Commands come from the command list and from every key whose write route toggles a command.
  for (const auto& command : mappings.commands) add_command(command.target);
  for (const auto& entry : mappings.keys) {
    if (!entry.write) continue;
    if (const auto* toggle = std::get_if<mapping::write_route::ToggleCommand>(&*entry.write))
      add_command(toggle->command);
  }
  // The title and pause datarefs are always added, after the mapped ones; pause starts writable at
  // 0.
  add_data_dataref(std::string(TITLE), "Cessna 172 SP Skyhawk");
  add_dataref(std::string(PAUSED), 0, true);
}

std::unique_ptr<FakeXPlane> FakeXPlane::from_mapping(const mapping::Mappings& mappings) {
  auto fake = std::make_unique<FakeXPlane>();
  fake->load_mapping(mappings);
  return fake;
}

// An unknown name throws logic_error in the server task, which call rethrows here. Subscribers see
// the change on the next push.
void FakeXPlane::set_value(const std::string& name, json value) {
  state_->call([&] {
    auto* d = state_->find_dataref(name);
    if (!d) throw std::logic_error("no dataref " + name);
    d->value = std::move(value);
  });
}

// An unknown name gives a null JSON value.
json FakeXPlane::value(const std::string& name) {
  return state_->call([&] {
    auto* d = state_->find_dataref(name);
    return d ? d->value : json();
  });
}

// Datarefs are searched before commands.
std::optional<std::uint64_t> FakeXPlane::id_of(const std::string& name) {
  return state_->call([&]() -> std::optional<std::uint64_t> {
    if (auto* d = state_->find_dataref(name)) return d->id;
    if (auto* c = state_->find_command(name)) return c->id;
    return std::nullopt;
  });
}

void FakeXPlane::set_title(const std::string& title) {
  add_data_dataref(std::string(TITLE), title);
}

// Removes the name from both lists. Socket subscriptions to its id stay but push_all skips them,
// and a lookup by name then answers 404.
void FakeXPlane::remove(const std::string& name) {
  state_->call([&] {
    std::erase_if(state_->datarefs, [&](const auto& d) { return d.name == name; });
    std::erase_if(state_->commands, [&](const auto& c) { return c.name == name; });
  });
}

// Only the stored id changes; socket subscriptions and last sent values keyed by the old id stay
// as they were.
void FakeXPlane::renumber(const std::string& name, std::uint64_t id) {
  state_->call([&] {
    if (auto* d = state_->find_dataref(name)) d->id = id;
    if (auto* c = state_->find_command(name)) c->id = id;
  });
}

void FakeXPlane::set_versions(json versions, std::optional<std::string> xplane_version) {
  state_->call([&] {
    state_->versions = std::move(versions);
    state_->xplane_version = std::move(xplane_version);
  });
}

void FakeXPlane::set_capability_mode(CapabilityMode mode) {
  state_->call([&] { state_->mode = mode; });
}

// A later call replaces the Behaviour for the same route; set_target works the same way per
// target.
void FakeXPlane::set_route(Route route, Behaviour behaviour) {
  state_->call([&] { state_->behaviours[route] = std::move(behaviour); });
}

void FakeXPlane::set_target(const std::string& target, Behaviour behaviour) {
  state_->call([&] { state_->target_behaviours[target] = std::move(behaviour); });
}

void FakeXPlane::set_blocked(bool blocked) {
  state_->call([&] { state_->blocked = blocked; });
}

void FakeXPlane::main_menu(bool on) {
  state_->call([&] { state_->main_menu = on; });
}

// A limit of nullopt turns the check off.
void FakeXPlane::set_max_filter_names(std::optional<std::size_t> limit, unsigned status) {
  state_->call([&] {
    state_->max_filter_names = limit;
    state_->max_filter_status = status;
  });
}

void FakeXPlane::set_max_target_len(std::optional<std::size_t> limit, unsigned status) {
  state_->call([&] {
    state_->max_target_len = limit;
    state_->max_target_status = status;
  });
}

void FakeXPlane::set_header_limit(std::uint32_t bytes) {
  state_->call([&] { state_->header_limit = bytes; });
}

void FakeXPlane::set_keep_alive(bool on) {
  state_->call([&] { state_->keep_alive = on; });
}

// Returns a copy, so later requests do not change it.
std::vector<FakeXPlane::Request> FakeXPlane::requests() {
  return state_->call([&] { return state_->log; });
}

void FakeXPlane::clear_requests() {
  state_->call([&] { state_->log.clear(); });
}

std::vector<FakeXPlane::Activation> FakeXPlane::activations() {
  return state_->call([&] { return state_->activations; });
}

void FakeXPlane::set_result_policy(const std::string& type, ResultPolicy policy) {
  state_->call([&] { state_->type_policies[type] = std::move(policy); });
}
void FakeXPlane::set_result_policy(std::uint64_t req_id, ResultPolicy policy) {
  state_->call([&] { state_->req_policies[req_id] = std::move(policy); });
}

// Turning it on silences every open connection and cancels its socket's pending operations, so the
// read fails, ws_serve leaves without marking it closed, and it still counts in open_sockets.
// Turning it off only lets new connections and later pushes through; connections already silenced
// stay so.
void FakeXPlane::silent(bool on) {
  state_->call([&] {
    state_->silent = on;
    if (!on) return;
    for (auto& conn : state_->conns) {
      if (conn->closed) continue;
      conn->silenced = true;
      conn->wake.cancel();
      // Cancelling the pending read stops the Pongs; the socket stays open.
      beast::error_code ignored;
      conn->ws.next_layer().cancel(ignored);
    }
  });
}
void FakeXPlane::pong_only(bool on) {
  state_->call([&] { state_->pong_only = on; });
}
void FakeXPlane::single_index_as_scalar(bool on) {
  state_->call([&] { state_->scalar_single = on; });
}
void FakeXPlane::rest_activity(bool on) {
  state_->call([&] { state_->rest_activity = on; });
}
void FakeXPlane::activation_blocks(bool on) {
  state_->call([&] { state_->activation_blocks = on; });
}
// Takes effect once the push wait already running ends.
void FakeXPlane::set_push_period(std::chrono::milliseconds period) {
  state_->call([&] { state_->push_period = period; });
}
// Runs a push at once, outside the timer, which keeps its own schedule.
void FakeXPlane::flush() {
  state_->call([&] { state_->push_all(); });
}

// An unknown path throws logic_error to the caller; a known one starts the same
// active-then-inactive press as a REST activation.
void FakeXPlane::press(const std::string& path, std::chrono::milliseconds hold) {
  state_->call([&] {
    auto* c = state_->find_command(path);
    if (!c) throw std::logic_error("no command " + path);
    state_->start_press(c->id, hold);
  });
}

// Queues a Close frame behind any frames already waiting; enqueue skips closed or silenced
// connections.
void FakeXPlane::close_all(std::uint16_t code) {
  state_->call([&] {
    for (auto& conn : state_->conns)
      state_->enqueue(*conn, {State::Outgoing::Kind::Close, {}, code});
  });
}

// Shuts down and closes the TCP socket with no WebSocket close handshake; the pending read then
// fails and ws_serve ends.
void FakeXPlane::drop_all() {
  state_->call([&] {
    for (auto& conn : state_->conns) {
      if (conn->closed) continue;
      conn->closed = true;
      conn->wake.cancel();
      beast::error_code ignored;
      conn->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      conn->ws.next_layer().close(ignored);
    }
  });
}

// A zero linger time makes close abort the connection with a reset instead of an orderly shutdown.
void FakeXPlane::reset_all() {
  state_->call([&] {
    for (auto& conn : state_->conns) {
      if (conn->closed) continue;
      conn->closed = true;
      conn->wake.cancel();
      beast::error_code ignored;
      conn->ws.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
      conn->ws.next_layer().close(ignored);
    }
  });
}

// Sends the text as is, JSON or not; socket_messages does not record it, since that log holds only
// incoming frames.
void FakeXPlane::push_raw(const std::string& text) {
  state_->call([&] {
    for (auto& conn : state_->conns) state_->enqueue(*conn, {State::Outgoing::Kind::Text, text});
  });
}
// Sends one fixed two-byte binary frame to every connection enqueue accepts.
void FakeXPlane::push_binary() {
  state_->call([&] {
    for (auto& conn : state_->conns)
      state_->enqueue(*conn, {State::Outgoing::Kind::Binary, std::string("\x01\x02", 2)});
  });
}

std::vector<json> FakeXPlane::socket_messages() {
  return state_->call([&] { return state_->socket_log; });
}
// Counts connections not marked closed, silenced ones included.
std::size_t FakeXPlane::open_sockets() {
  return state_->call([&] {
    return static_cast<std::size_t>(std::count_if(state_->conns.begin(), state_->conns.end(),
                                                  [](const auto& c) { return !c->closed; }));
  });
}

}  // namespace vantrel::testing
