// The demo connector: a synthetic 180-second flight (engine start, taxi,
// take-off, climb, a right and a left turn, descent, landing, roll-out),
// played over and over, 13 canonical values ten times a second. It reports
// itself connected at once and never takes a request.
//
// Thread-safety: the pure functions are safe anywhere; the task owns its state.
#pragma once

#include <array>
#include <memory>

#include "protocol/connector.hpp"

namespace vantrel::sim_mock {

struct ProfileSample {
  double airspeed_kt;
  double altitude_ft;
  double rpm;
  double vsi_fpm;  // slope of the whole segment
};

// The profile at `p` seconds into the cycle (linear between rows; not clamped).
ProfileSample profile_at(double p);
// The scripted bank angle in degrees, positive to the right.
double bank_at(double p);

inline constexpr std::size_t DEMO_KEY_COUNT = 13;

// The 13 values at `t` seconds since the start (start_s already added).
std::array<protocol::ValueUpdate, DEMO_KEY_COUNT> demo_values(double t);

class DemoConnector : public protocol::Connector {
 public:
  explicit DemoConnector(double start_s = 0.0, double rate_hz = 10.0)
      : start_s_(start_s), rate_hz_(rate_hz) {}

  protocol::SimKind kind() const override { return protocol::SimKind::Demo; }
  rt::Task<void> run(std::unique_ptr<protocol::Connector> self,
                     protocol::ConnectorContext ctx) override;

  // The tick period: 1 / max(rate_hz, 1) seconds.
  rt::Duration period() const;

 private:
  double start_s_;
  double rate_hz_;
};

// The connector's task: status "Demo flight", then values every period until
// shutdown.
rt::Task<void> run_demo(double start_s, rt::Duration period, protocol::ConnectorContext ctx);

}  // namespace vantrel::sim_mock
