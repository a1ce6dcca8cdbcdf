// An in-process fake of X-Plane's local web API for tests: a real HTTP and
// WebSocket server on 127.0.0.1 with an ephemeral port, answering as X-Plane
// documents it, with switches for the failures the connector must handle.
//
// The socket side: a subscription is checked element by element and the first
// bad element fails it whole; each subscribed dataref is pushed in full once,
// then only when it changed, every push period (flush() pushes at once);
// command activity goes to the connections subscribed to that command, also
// for REST activations unless switched off. Where X-Plane's behaviour is not
// documented (results of command_set_is_active, Pongs, the single-index
// form, activity of REST activations, a blocking activate) a switch picks it.
//
// The server runs on its own thread; all its state lives on that thread.
// Every public call hands its work to that thread and waits for it, so tests
// may call from anywhere, also while requests are in flight.
//
//   testing::FakeXPlane fake;
//   fake.add_dataref("sim/time/paused", 0);
//   fake.set_route(FakeXPlane::Route::Datarefs, {.status = 400});
//   auto log = fake.requests();
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mapping/tables.hpp"

namespace vantrel::testing {

class FakeXPlane {
 public:
  enum class Route { Capabilities, Datarefs, Commands, ReadValue, WriteValue, Activate };

  // What a route does besides its normal answer, applied in field order.
  struct Behaviour {
    std::chrono::milliseconds delay{0};  // before answering
    bool hang = false;                   // never answer
    bool close_no_answer = false;        // close the connection at once
    std::optional<unsigned> status{};    // answer this status ...
    std::optional<std::string> body{};   // ... with this body (default: the normal one)
    bool body_not_json = false;          // the normal status with an HTML body
    bool truncated_body = false;         // Content-Length promises more, then close
  };

  enum class CapabilityMode {
    Normal,           // {"api":{"versions":[...]},"x-plane":{"version":...}}
    Old,              // 404 without JSON; only /api/v1 answers
    NotJson,          // 200 with an HTML page
    VersionsNotList,  // "versions" is a text
    NoXPlaneMember,   // no "x-plane" member
  };

  struct Request {
    std::string method;
    std::string target;  // as sent, still encoded
    std::string path;
    std::vector<std::pair<std::string, std::string>> params;  // decoded
    std::map<std::string, std::string> headers;               // lower-case names
    std::string body;
    std::chrono::steady_clock::time_point at;
  };

  struct Activation {
    std::uint64_t id = 0;
    double duration = 0.0;
  };

  // On `port`, or an ephemeral one for 0 (a restarted X-Plane reuses its port).
  explicit FakeXPlane(std::uint16_t port = 0);
  ~FakeXPlane();
  FakeXPlane(const FakeXPlane&) = delete;
  FakeXPlane& operator=(const FakeXPlane&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" and "http://127.0.0.1:{port}/api/v{version}".
  std::string origin() const;
  std::string base(unsigned version = 3) const;

  // --- Content. Ids count up from 1000 in the order things are added.
  // A number, or a list for an array dataref.
  std::uint64_t add_dataref(const std::string& name, nlohmann::json value, bool writable = true);
  // A data dataref: `text` padded with NULs to `size` bytes, served as base64.
  std::uint64_t add_data_dataref(const std::string& name, const std::string& text,
                                 std::size_t size = 260);
  std::uint64_t add_command(const std::string& path);
  // Every dataref and command of `mappings` (arrays long enough for every
  // element read), plus the title and the pause datarefs.
  void load_mapping(const mapping::Mappings& mappings);
  static std::unique_ptr<FakeXPlane> from_mapping(const mapping::Mappings& mappings);

  void set_value(const std::string& name, nlohmann::json value);
  nlohmann::json value(const std::string& name);
  std::optional<std::uint64_t> id_of(const std::string& name);
  void set_title(const std::string& title);  // the aircraft title dataref
  void remove(const std::string& name);      // a dataref or command disappears
  void renumber(const std::string& name, std::uint64_t id);

  // --- Switches.
  void set_versions(nlohmann::json versions, std::optional<std::string> xplane_version);
  void set_capability_mode(CapabilityMode mode);
  void set_route(Route route, Behaviour behaviour);
  // For the request whose raw target (path and query) is exactly `target`;
  // it takes precedence over its route's behaviour.
  void set_target(const std::string& target, Behaviour behaviour);
  void set_blocked(bool blocked);  // "Disable Incoming Traffic": 403 on everything
  void main_menu(bool on = true);  // every lookup answers 404
  // A lookup with more filter names, or a longer request target, is refused
  // with `status` after the request was read.
  void set_max_filter_names(std::optional<std::size_t> limit, unsigned status = 400);
  void set_max_target_len(std::optional<std::size_t> limit, unsigned status = 414);
  // The request header limit (64 KiB by default; 8 KiB is Beast's own, which
  // answers 431 and closes).
  void set_header_limit(std::uint32_t bytes);
  void set_keep_alive(bool on);

  // --- WebSocket side.
  struct ResultPolicy {
    enum class Kind { Succeed, Refuse, NeverAnswer };
    Kind kind = Kind::Succeed;
    std::string code = "refused";
    std::string message = "refused by the fake";
  };
  // How socket requests are answered: by req_id first, then by message type
  // ("dataref_subscribe_values", "command_set_is_active", ...).
  void set_result_policy(const std::string& type, ResultPolicy policy);
  void set_result_policy(std::uint64_t req_id, ResultPolicy policy);
  void silent(bool on = true);     // stop reading (no Pongs) and pushing
  void pong_only(bool on = true);  // keep answering Pings, push nothing
  void single_index_as_scalar(bool on = true);
  void rest_activity(bool on);      // REST activations show as socket activity
  void activation_blocks(bool on);  // REST activate answers once the hold ends
  void set_push_period(std::chrono::milliseconds period);
  void flush();  // push the changed values now
  // The command is active for `hold`, as if the user held its key.
  void press(const std::string& path, std::chrono::milliseconds hold);
  void close_all(std::uint16_t code = 1000);  // a Close frame
  void drop_all();                            // a TCP close without a Close frame
  void reset_all();                           // a TCP reset
  void push_raw(const std::string& text);
  void push_binary();

  // --- Observations.
  std::vector<Request> requests();
  void clear_requests();
  std::vector<Activation> activations();
  std::vector<nlohmann::json> socket_messages();  // received on any socket, in order
  std::size_t open_sockets();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace vantrel::testing
