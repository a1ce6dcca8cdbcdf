/*
 * Opens a short simulator client connection of its own to read the three camera variables, or to
 * set them and confirm the change. run_popout_link registers each variable as a float64 data
 * definition and, when setting, writes its raw bytes and listens for replies. It then requests
 * each value once, listens for a fixed time and closes the connection. pump_messages is the
 * polling loop that fills the shared CameraReading with exceptions and read-back values.
 * set_camera turns exceptions or mismatched read-backs into errors, with describe_reading
 * formatting what came back.
 */
#include "sim_msfs/camera.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "protocol/json.hpp"
#include "sim_msfs/simconnect/messages.hpp"

namespace vantrel::sim_msfs::camera {

namespace sc = simconnect;
namespace msg = simconnect::messages;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* CLIENT_NAME = "Vantrel pop-out";
constexpr std::array<const char*, 3> NAMES = {"CAMERA STATE", "CAMERA VIEW TYPE AND INDEX:0",
                                              "CAMERA VIEW TYPE AND INDEX:1"};

bool has_nul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

}  // namespace

// Position matters: each index is used as both the definition id and the request id, and
// pump_messages stores replies in read_back at that index.
std::array<CameraVariable, 3> variables(double state, double view0, double view1) {
  return {CameraVariable{NAMES[0], "enum", state}, CameraVariable{NAMES[1], "enum", view0},
          CameraVariable{NAMES[2], "enum", view1}};
}

// call_once lets concurrent first callers share one library object. Each caller gets its own copy
// of the shared pointer.
std::shared_ptr<sc::Api> default_api() {
  static std::once_flag once;
  static const std::shared_ptr<sc::Api>* api = nullptr;
  // Never destroyed: a pop-out still open at exit may use it.
  std::call_once(once, [] { api = new std::shared_ptr<sc::Api>(sc::platform_client_library()); });
  return *api;
}

std::string describe_reading(std::optional<double> value) {
  if (!value) return "None";
  const double v = *value;
  if (std::isnan(v)) return "Some(NaN)";
  if (std::isinf(v)) return v > 0 ? "Some(inf)" : "Some(-inf)";
  std::string text = protocol::format_plain(v);
  if (text.find('.') == std::string::npos) text += ".0";
  return fmt::format("Some({})", text);
}

void pump_messages(sc::Api& api, sc::Handle handle, std::chrono::milliseconds duration,
                   CameraReading& reading, const CameraTimings& timings) {
  const auto until = Clock::now() + duration;
  // The loop listens for the full window even after every value has arrived. An idle sleep can
  // carry it past the deadline by up to idle_sleep.
  while (Clock::now() < until) {
    const auto got = api.get_next_dispatch(handle);
    if (got.result != 0 || got.message.empty()) {
      std::this_thread::sleep_for(timings.idle_sleep);
      continue;
    }
    // Every field is read through the size checks of the message reader:
    // a message too short for what it claims to be is ignored.
    const auto id = msg::message_id(got.message);
    if (!id) continue;
    if (*id == msg::kException) {
      if (auto e = msg::read_exception(got.message))
        reading.exceptions.push_back(fmt::format("exception {} (send {}, param index {})", e->code,
                                                 e->send_id, e->parameter));
    } else if (*id == msg::kObjectData) {
      const auto request = msg::object_request(got.message);
      // Request ids of 3 or more are not ones this code sent and would index past read_back.
      if (!request || *request >= 3) continue;
      // A later reply for the same request overwrites the earlier value.
      if (auto value = msg::object_value(got.message)) reading.read_back[*request] = *value;
    }
  }
}

Result<CameraReading> run_popout_link(const std::array<CameraVariable, 3>& vars, bool set,
                                      const sc::ApiProvider& provider,
                                      const CameraTimings& timings) {
  const std::shared_ptr<sc::Api> api = provider ? provider() : default_api();
  const auto opened = api->open(CLIENT_NAME, 0, 0, 0, 0);
  // With no handle there is nothing to close, so the function returns at once.
  if (opened.result != 0 || !opened.handle)
    return fail(
        fmt::format("SimConnect_Open failed (hresult {}). Is MSFS running and past the main menu?",
                    sc::code_text(opened.result)));
  const sc::Handle h = *opened.handle;

  CameraReading reading;
  for (std::uint32_t j = 0; j < vars.size(); ++j) {
    const CameraVariable& v = vars[j];
    // c_str() would cut the text at a NUL. The handle is closed before this early return.
    if (has_nul(v.name) || has_nul(v.unit)) {
      api->close(h);
      return fail(fmt::format("bad SimVar text: {}", v.name));
    }
    // A failed add is only recorded; the set and the request for that variable still go ahead.
    if (api->add_to_data_definition(h, j, v.name.c_str(), v.unit.c_str(), sc::kTypeFloat64, 0.0f,
                                    sc::kUnusedDatum) != 0)
      reading.problems.push_back(fmt::format("add failed for {}", v.name));
    if (set) {
      // The double goes across as its 8 raw bytes, matching the float64 definition.
      std::byte bytes[sizeof(double)];
      std::memcpy(bytes, &v.value, sizeof bytes);
      const sc::HResult result =
          api->set_data_on_sim_object(h, j, sc::kUserObject, 0, 1, sizeof bytes, bytes);
      if (result != 0)
        reading.problems.push_back(
            fmt::format("set call failed for {} (hresult {})", v.name, sc::code_text(result)));
      // With the default timings, three sets listen for 300 ms each plus 500 ms after the
      // requests, about 1.4 s in total. A read-only call listens for 800 ms.
      pump_messages(*api, h, timings.after_each_set, reading, timings);
    }
  }
  for (std::uint32_t j = 0; j < vars.size(); ++j)
    (void)api->request_data_on_sim_object(h, j, j, sc::kUserObject, sc::kPeriodOnce, 0, 0, 0, 0);
  pump_messages(*api, h, set ? timings.after_set_requests : timings.after_read_requests, reading,
                timings);
  api->close(h);
  return reading;
}

Status set_camera(double state, double view0, double view1, const sc::ApiProvider& provider,
                  const CameraTimings& timings) {
  const auto vars = variables(state, view0, view1);
  auto reading = run_popout_link(vars, true, provider, timings);
  if (!reading) return fail(reading.error().message);
  // Any exception fails the change, even if every value reads back correctly, and only the first
  // exception is reported.
  if (!reading->exceptions.empty())
    return fail(fmt::format("MSFS refused the camera change: {}", reading->exceptions.front()));
  for (std::size_t j = 0; j < vars.size(); ++j) {
    const auto& got = reading->read_back[j];
    // Written so that a NaN read-back counts as not taken.
    if (!got || !(std::abs(*got - vars[j].value) < 0.5))
      return fail(fmt::format("MSFS did not take {} = {} (read {})", vars[j].name,
                              protocol::format_plain(vars[j].value), describe_reading(got)));
  }
  return {};
}

}  // namespace vantrel::sim_msfs::camera
