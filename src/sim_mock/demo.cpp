#include "sim_mock/demo.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <cmath>
#include <cstddef>

#include "rt/runtime.hpp"
#include "rt/select.hpp"

namespace vantrel::sim_mock {
namespace {

using protocol::Validity;
using protocol::ValueUpdate;

struct Row {
  double time, airspeed, altitude, rpm;
};

constexpr Row DEMO_PROFILE[15] = {
    {0, 0, 0, 0},           {4, 0, 0, 750},         {12, 12, 0, 900},       {20, 55, 0, 2300},
    {26, 70, 0, 2350},      {30, 75, 100, 2400},    {70, 75, 4500, 2400},   {80, 105, 4500, 2250},
    {110, 110, 4500, 2250}, {120, 120, 4500, 1900}, {140, 120, 1500, 1800}, {155, 65, 100, 1600},
    {160, 62, 0, 1000},     {175, 10, 0, 800},      {180, 0, 0, 0},
};

constexpr double PI = 3.141592653589793;
constexpr double RAD_TO_DEG = 57.29577951308232;
constexpr double DEG_TO_RAD = 0.017453292519943295;
constexpr double G = 9.80665;
constexpr double MS_PER_KT = 0.514444;
constexpr double FPM_PER_KT = 101.27;
constexpr double CYCLE_S = 180.0;

double sin2(double x) {
  double s = std::sin(x);
  return s * s;
}

double wrap(double x, double m) {
  return std::fmod(std::fmod(x, m) + m, m);
}

// Degrees per second of a coordinated turn at `bank_deg` and `ias_kt`.
double turn_rate(double bank_deg, double ias_kt) {
  return std::tan(bank_deg * DEG_TO_RAD) * G / (MS_PER_KT * ias_kt) * RAD_TO_DEG;
}

// The heading after `from` steps, then stepped on to `steps` (0.1 s each).
double integrate_heading(double heading, double from, double steps) {
  // Compared as a double: NaN gives no steps.
  for (double i = from; i < steps; i += 1.0) {
    double x = i / 10.0;
    double a = profile_at(x).airspeed_kt;
    if (a >= 30.0) heading += turn_rate(bank_at(x), a) * 0.1;
  }
  return heading;
}

// The unwrapped heading after each whole number of steps of one cycle, summed
// once in the order a tick would sum them, so a tick reads the very same
// number without redoing up to 1,800 steps ten times a second.
constexpr std::size_t CYCLE_STEPS = 1800;
const std::array<double, CYCLE_STEPS + 1>& heading_table() {
  static const auto table = [] {
    std::array<double, CYCLE_STEPS + 1> t{};
    t[0] = 90.0;
    for (std::size_t n = 1; n <= CYCLE_STEPS; ++n)
      t[n] = integrate_heading(t[n - 1], static_cast<double>(n - 1), static_cast<double>(n));
    return t;
  }();
  return table;
}

// Integrates the turn rate over the profile, 0.1 s steps from the start of
// the cycle; depends on p alone, so it restarts at 90 every cycle.
double heading_at(double p) {
  double steps = std::trunc(10.0 * p);
  if (!(steps >= 1.0)) return wrap(90.0, 360.0);  // NaN or before the first step
  if (steps <= static_cast<double>(CYCLE_STEPS))
    return wrap(heading_table()[static_cast<std::size_t>(steps)], 360.0);
  return wrap(integrate_heading(90.0, 0.0, steps), 360.0);
}

ValueUpdate update(const char* key, double value) {
  if (!std::isfinite(value)) return {key, 0.0, Validity::Unavailable};
  return {key, value, Validity::Ok};
}

}  // namespace

ProfileSample profile_at(double x) {
  std::size_t i = 1;
  while (i <= 13 && x > DEMO_PROFILE[i].time) ++i;
  const Row& a = DEMO_PROFILE[i - 1];
  const Row& b = DEMO_PROFILE[i];
  double span = b.time - a.time;
  double f = (x - a.time) / span;
  return {a.airspeed + f * (b.airspeed - a.airspeed), a.altitude + f * (b.altitude - a.altitude),
          a.rpm + f * (b.rpm - a.rpm), (b.altitude - a.altitude) / span * 60.0};
}

double bank_at(double x) {
  double right = (x > 85.0 && x < 100.0) ? 15.0 * sin2(PI * (x - 85.0) / 15.0) : 0.0;
  double left = (x > 125.0 && x < 135.0) ? 12.0 * sin2(PI * (x - 125.0) / 10.0) : 0.0;
  return right - left;
}

std::array<ValueUpdate, DEMO_KEY_COUNT> demo_values(double t) {
  double p = wrap(t, CYCLE_S);
  auto s = profile_at(p);
  double alt = s.altitude_ft;
  // fmin/fmax drop a NaN where std::min/max would depend on argument order.
  double k = std::fmin(alt / 100.0, 1.0);
  double gust = std::sin(1.3 * p) + 0.6 * std::sin(2.9 * p + 1.0) + 0.4 * std::sin(5.1 * p + 2.0);
  double ias = std::fmax(gust * k + s.airspeed_kt, 0.0);
  double pitch = 0.0, vsi = 0.0;
  if (ias > 40.0) {
    double ratio = std::clamp(s.vsi_fpm / (FPM_PER_KT * ias), -1.0, 1.0);
    pitch = std::asin(ratio) * RAD_TO_DEG + 3.0;
    vsi = s.vsi_fpm;
  }
  double roll = bank_at(p) * k;
  double rate = ias >= 30.0 ? turn_rate(roll, ias) : 0.0;
  double heading = heading_at(p);
  double slip = std::sin(0.7 * p) * 0.4 * k;
  double oat = alt / -1000.0 * 2.0 + 15.0;
  double hobbs = t / 3600.0 + 1234.5;
  return {update("ind.ias_kt", ias),      update("ind.press_alt_ft", alt),
          update("env.oat_c", oat),       update("eng.rpm[1]", s.rpm),
          update("ind.alt_ft", alt),      update("ind.baro_inhg", 29.92),
          update("ind.vsi_fpm", vsi),     update("ind.pitch_deg", pitch),
          update("ind.roll_deg", roll),   update("ind.turn_rate_dps", rate),
          update("ind.slip_deg", slip),   update("ind.hdg_deg", heading),
          update("eng.hobbs_h[1]", hobbs)};
}

rt::Duration DemoConnector::period() const {
  double hz = std::fmax(rate_hz_, 1.0);
  return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(1.0 / hz));
}

rt::Task<void> DemoConnector::run(std::unique_ptr<protocol::Connector> self,
                                  protocol::ConnectorContext ctx) {
  // `self` is this object; it lives in this frame until the task ends.
  auto period = this->period();
  auto start_s = start_s_;
  co_await run_demo(start_s, period, std::move(ctx));
}

rt::Task<void> run_demo(double start_s, rt::Duration period, protocol::ConnectorContext ctx) {
  co_await protocol::connector::set_status(ctx, protocol::LinkState::Connected, "Demo flight",
                                           std::nullopt);
  auto start = rt::Clock::now();
  rt::Interval ticks(co_await boost::asio::this_coro::executor, period);
  auto shutdown = ctx.shutdown;
  for (;;) {
    // Marked seen: the wait below parks on a change of it.
    if (shutdown.borrow_and_update() || !shutdown.sender_alive()) break;
    // With no panel to play to, the flight rests instead of waking the
    // service ten times a second; the profile follows the clock, so it
    // resumes where it would have been, at once when a panel comes (and
    // rests after the tick it was waiting for when the last one leaves). A
    // listener signal whose sender is gone says nothing: play on.
    if (ctx.listened && ctx.listened->sender_alive() && !ctx.listened->borrow_and_update()) {
      auto back = rt::select(0, shutdown.changed_source(), ctx.listened->changed_source());
      auto [ec, index] = co_await std::move(back);
      if (ec) throw boost::system::system_error(ec);  // cancelled: end as such
      continue;
    }
    if (!ticks.try_tick()) {
      auto due = rt::select(0, shutdown.changed_source(), rt::deadline(ticks.next_deadline()));
      auto [ec, index] = co_await std::move(due);
      if (ec) throw boost::system::system_error(ec);  // cancelled: end as such
      continue;
    }
    auto elapsed = std::chrono::duration<double>(rt::Clock::now() - start).count();
    auto values = demo_values(elapsed + start_s);
    std::vector<protocol::ValueUpdate> updates(values.begin(), values.end());
    co_await protocol::connector::publish(ctx, std::move(updates));
  }
}

}  // namespace vantrel::sim_mock
