// The camera link for instrument pop-outs: a short SimConnect connection of
// its own, under the client name "Vantrel pop-out", that reads the three
// cockpit camera variables, or sets them and reads them back, then closes.
// It never touches the connector's link thread, its link or its status.
//
// Blocking: call it on a worker of the blocking pool. It takes about 0.8 s
// to read and about 1.4 s to set. Calls from several threads open separate
// connections; the library table is filled once, safely, on first use.
//
//   auto reading = camera::run_popout_link(camera::variables(2, 2, 0), false);
//   auto taken = camera::set_camera(2, 2, 0);
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "rt/result.hpp"
#include "sim_msfs/simconnect/api.hpp"

namespace vantrel::sim_msfs::camera {

struct CameraVariable {
  std::string name;
  std::string unit;
  double value = 0.0;  // the value to set; ignored when only reading
};

struct CameraReading {
  std::array<std::optional<double>, 3> read_back;  // by position; none until sent
  std::vector<std::string> exceptions;             // "exception {} (send {}, param index {})"
  std::vector<std::string> problems;  // "add failed for {}", "set call failed for {} (hresult {})"
};

// How long the link listens; the defaults are what the simulator needs.
struct CameraTimings {
  std::chrono::milliseconds after_each_set{300};
  std::chrono::milliseconds after_set_requests{500};
  std::chrono::milliseconds after_read_requests{800};
  std::chrono::milliseconds idle_sleep{10};  // when no message waits
};

// "CAMERA STATE", "CAMERA VIEW TYPE AND INDEX:0", "CAMERA VIEW TYPE AND
// INDEX:1", each in "enum", carrying the given values.
std::array<CameraVariable, 3> variables(double state, double view0, double view1);

// The process-wide library of the camera link; filled on first use, never
// destroyed.
std::shared_ptr<simconnect::Api> default_api();

// Reads the three variables, after setting them when `set` is true. The
// error is the open failure or "bad SimVar text: {}".
Result<CameraReading> run_popout_link(const std::array<CameraVariable, 3>& vars, bool set,
                                      const simconnect::ApiProvider& provider = {},
                                      const CameraTimings& timings = {});

// Receives messages on `handle` for `duration`, into `reading`.
void pump_messages(simconnect::Api& api, simconnect::Handle handle,
                   std::chrono::milliseconds duration, CameraReading& reading,
                   const CameraTimings& timings = {});

// Sets the three values and succeeds only when each reads back within 0.5.
Status set_camera(double state, double view0, double view1,
                  const simconnect::ApiProvider& provider = {}, const CameraTimings& timings = {});

// "Some(3.0)", "Some(2.5)", "Some(NaN)" or "None".
std::string describe_reading(std::optional<double> value);

}  // namespace vantrel::sim_msfs::camera
