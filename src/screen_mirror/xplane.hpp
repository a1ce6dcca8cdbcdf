// Opening a simulator's own pop-out window for a unit: one command of
// X-Plane's local web API, or in MSFS a camera switch to the instrument and
// a click with Right Alt held on the simulator's window, after which
// everything touched is put back. Writes no log lines: the caller logs.
//
// Blocking, and only for pool threads: an MSFS press alone spends 3.8 s in
// its own delays. Safe from several threads; the context's locks limit
// attempts per unit and let one MSFS press run at a time.
//
//   auto outcome = xplane::open_popout(*ctx, ctx->XPLANE_WEB_PORT, MirrorUnit::Pfd);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt/result.hpp"
#include "screen_mirror/context.hpp"
#include "screen_mirror/unit.hpp"

namespace vantrel::sim_msfs {
namespace simconnect {
class Api;
}
namespace camera {
struct CameraTimings;
}
}  // namespace vantrel::sim_msfs

namespace vantrel::screen_mirror {

// The MSFS camera link over a given SimConnect library, listening as long
// as `timings` say; msfs_camera() is this over the system's library.
std::shared_ptr<PopoutCamera> msfs_camera(
    std::function<std::shared_ptr<sim_msfs::simconnect::Api>()> library,
    const sim_msfs::camera::CameraTimings& timings);

}  // namespace vantrel::screen_mirror

namespace vantrel::screen_mirror::xplane {

enum class PopoutOutcome { Pressed = 0, AlreadyOpen = 1, CoolingDown = 2 };

// A failure is its text.
using PopoutResult = Result<PopoutOutcome>;

inline constexpr std::string_view NOT_ANSWERING =
    "X-Plane is not answering (is it running, with the Web API on?)";
inline constexpr std::string_view NO_ANSWER = "X-Plane sent no answer";
inline constexpr std::string_view MSFS_BEHIND = "MSFS is behind another window";
inline constexpr std::string_view MSFS_COVERED = "another window covers the middle of MSFS";

// The X-Plane command that opens the unit's pop-out.
std::string_view command_of(MirrorUnit unit);

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

// How long one exchange may take. Reading stops at the peer's close, a
// receive that waits longer than `receive`, the overall `read_deadline`
// from the start of reading, or `max_bytes`; what arrived by then is the
// reply.
struct HttpLimits {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds receive{3000};
  std::chrono::milliseconds read_deadline{5000};
  std::size_t max_bytes = 1 << 20;
};

// One HTTP/1.1 exchange with 127.0.0.1 on `port`.
Result<HttpReply> http_request(std::uint16_t port, std::string_view method, std::string_view path,
                               std::string_view body, const HttpLimits& limits = {});

// The command lookup of API version `version` (3 or 2).
Result<HttpReply> find_command(std::uint16_t port, std::string_view command, unsigned version,
                               const HttpLimits& limits = {});

// The command id of a lookup reply: the first "id", a colon right after it,
// then decimal digits that fit 64 bits.
std::optional<std::uint64_t> command_id(std::string_view body);

// Opens the unit's pop-out: MSFS mode when the MSFS main window exists and
// no X-Plane window does, else X-Plane mode.
PopoutResult open_popout(MirrorContext& ctx, std::uint16_t port, MirrorUnit unit,
                         const HttpLimits& limits = {});

}  // namespace vantrel::screen_mirror::xplane
