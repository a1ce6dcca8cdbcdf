// The simulator-neutral vocabulary: simulator kinds, canonical value keys with
// their units and ranges, canonical command names, link and validity codes,
// and the write allow-list with its value check.
//
// Everything here is constant data and pure functions: safe from any thread,
// and the lookups never allocate (connectors call key_spec for every value).
//
//   if (const KeySpec* key = key_spec("ind.ias_kt")) { ... key->max ... }
//   auto checked = check_write_value("xpdr.code_sqk", 7700.0);  // ok: 7700.0
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"

namespace vantrel::protocol {

// ---------------------------------------------------------------------------
// Simulator kinds

enum class SimKind : std::uint8_t { XPlane = 0, Msfs = 1, Demo = 2 };

// The byte that stands for "no simulator" where a byte holds a SimKind or none.
inline constexpr std::uint8_t NO_SIM = 255;

inline constexpr std::array<SimKind, 3> ALL_SIM_KINDS = {SimKind::XPlane, SimKind::Msfs,
                                                         SimKind::Demo};

// "xplane", "msfs" or "demo"; empty for a code outside 0..2.
std::string_view sim_kind_word(SimKind kind);
// The kind whose word equals `text` exactly (case-sensitive, no trimming).
std::optional<SimKind> sim_kind_from_str(std::string_view text);
// The kind for a stored byte; none for 255 or any other code above 2.
std::optional<SimKind> sim_kind_from_code(std::uint8_t code);
// The byte for a kind or none (NO_SIM).
std::uint8_t sim_kind_code(std::optional<SimKind> kind);

// ---------------------------------------------------------------------------
// Link state and value validity. Both are bytes on the wire between
// connectors and the hub; codes outside the named ones can occur (a watcher
// reports 0, a peer may send anything) and are written as the fallback word.

enum class LinkState : std::uint8_t {
  NotRunning = 0,
  Connecting = 1,
  Connected = 2,
  Unavailable = 3
};
enum class Validity : std::uint8_t { Ok = 0, Unpowered = 1, Failed = 2, Unavailable = 3 };

// "connecting", "connected", "unavailable"; "not_running" for 0 and any other code.
std::string_view link_state_word(LinkState state);
// "ok", "unpowered", "failed", "unavailable"; "ok" for any other code.
std::string_view validity_word(Validity validity);

// One new value of a canonical key, as a connector sends it. A key without a
// usable value is sent as {key, 0.0, Validity::Unavailable}.
struct ValueUpdate {
  std::string key;
  double value = 0.0;
  Validity validity = Validity::Ok;
  bool operator==(const ValueUpdate&) const = default;
};

// ---------------------------------------------------------------------------
// Canonical value keys

struct KeySpec {
  std::string_view name;  // e.g. "ind.ias_kt", "eng.rpm[1]"
  std::string_view unit;  // the unit word the name ends in
  double min;             // inclusive
  double max;             // inclusive
};

// The unit words a key name may end in.
inline constexpr std::array<std::string_view, 27> UNIT_WORDS = {
    "kt",  "ktps", "ft",   "fpm", "c",     "f",    "rpm",  "h",   "inhg",
    "deg", "dps",  "dots", "nm",  "min",   "sec",  "s",    "gal", "gph",
    "psi", "a",    "v",    "khz", "ratio", "bool", "enum", "sqk", "id37"};

// The largest waypoint identifier packed in base 37: 37^8 - 1.
inline constexpr double ID37_MAX = 3512479453920.0;

// The main table.
inline constexpr std::array<KeySpec, 135> KEYS = {{
    {"ind.ias_kt", "kt", 0, 600},
    {"ind.press_alt_ft", "ft", -2000, 70000},
    {"ind.alt_ft", "ft", -2000, 70000},
    {"env.oat_c", "c", -100, 70},
    {"eng.rpm[1]", "rpm", 0, 10000},
    {"eng.hobbs_h[1]", "h", 0, 100000},
    {"ind.baro_inhg", "inhg", 20, 35},
    {"ind.pitch_deg", "deg", -90, 90},
    {"ind.slip_deg", "deg", -90, 90},
    {"gps.lat_deg", "deg", -90, 90},
    {"ind.roll_deg", "deg", -180, 180},
    {"gps.lon_deg", "deg", -180, 180},
    {"gps.magvar_deg", "deg", -180, 180},
    {"ind.hdg_deg", "deg", 0, 360},
    {"gps.dtk_deg", "deg", 0, 360},
    {"gps.brg_deg", "deg", 0, 360},
    {"gps.trk_deg", "deg", 0, 360},
    {"nav.nav1_obs_deg", "deg", 0, 360},
    {"nav.nav2_obs_deg", "deg", 0, 360},
    {"nav.adf1_card_deg", "deg", 0, 360},
    {"ap.hdg_bug_deg", "deg", 0, 360},
    {"gps2.dtk_deg", "deg", 0, 360},
    {"gps2.brg_deg", "deg", 0, 360},
    {"nav.adf1_rel_deg", "deg", -360, 360},
    {"ind.vsi_fpm", "fpm", -20000, 20000},
    {"ap.vs_sel_fpm", "fpm", -10000, 10000},
    {"ind.turn_rate_dps", "dps", -60, 60},
    {"fuel.left_gal", "gal", 0, 1000},
    {"fuel.right_gal", "gal", 0, 1000},
    {"eng.egt_f[1]", "f", -50, 2500},
    {"eng.oil_t_f[1]", "f", -50, 600},
    {"eng.ff_gph[1]", "gph", 0, 1000},
    {"eng.oil_p_psi[1]", "psi", 0, 500},
    {"sys.suction_inhg", "inhg", 0, 30},
    {"elec.batt_a[1]", "a", -500, 500},
    {"elec.batt_volts_ind_v", "v", 0, 60},
    {"elec.bus_volts_v", "v", 0, 60},
    {"gps.gs_kt", "kt", 0, 1000},
    {"gps.dis_nm", "nm", 0, 20000},
    {"gps2.dis_nm", "nm", 0, 20000},
    {"gps.xtk_nm", "nm", -1000, 1000},
    {"gps2.xtk_nm", "nm", -1000, 1000},
    {"gps.cdi_dot_nm", "nm", 0, 100},
    {"gps2.cdi_dot_nm", "nm", 0, 100},
    {"gps.ete_min", "min", 0, 100000},
    {"gps2.ete_min", "min", 0, 100000},
    {"clock.ut_min", "min", 0, 1440},
    {"clock.lt_min", "min", 0, 1440},
    {"clock.et_sec", "sec", 0, 360000},
    {"gps.cdi_dots", "dots", -10, 10},
    {"nav.nav1_cdi_dots", "dots", -10, 10},
    {"nav.nav1_gs_dots", "dots", -10, 10},
    {"nav.nav2_cdi_dots", "dots", -10, 10},
    {"gps2.cdi_dots", "dots", -10, 10},
    {"gps.wpt_id37", "id37", 0, ID37_MAX},
    {"gps2.wpt_id37", "id37", 0, ID37_MAX},
    {"xpdr.code_sqk", "sqk", 0, 7777},
    {"radio.com1_khz", "khz", 118000, 137000},
    {"radio.com1_stby_khz", "khz", 118000, 137000},
    {"radio.com2_khz", "khz", 118000, 137000},
    {"radio.com2_stby_khz", "khz", 118000, 137000},
    {"radio.nav1_khz", "khz", 108000, 118000},
    {"radio.nav1_stby_khz", "khz", 108000, 118000},
    {"radio.nav2_khz", "khz", 108000, 118000},
    {"radio.nav2_stby_khz", "khz", 108000, 118000},
    {"radio.adf1_khz", "khz", 190, 1800},
    {"radio.adf1_stby_khz", "khz", 190, 1800},
    {"ctl.trim_ratio", "ratio", -1, 1},
    {"ctl.parkbrake_ratio", "ratio", 0, 1},
    {"ctl.throttle_ratio[1]", "ratio", 0, 1},
    {"ctl.mixture_ratio[1]", "ratio", 0, 1},
    {"ctl.flaps_ratio", "ratio", 0, 1},
    {"ctl.flaps_pos_ratio", "ratio", 0, 1},
    {"ctl.altstatic_ratio", "ratio", 0, 1},
    {"ctl.fuel_cutoff_ratio", "ratio", 0, 1},
    {"radio.com1_vol_ratio", "ratio", 0, 1},
    {"radio.nav1_vol_ratio", "ratio", 0, 1},
    {"radio.com2_vol_ratio", "ratio", 0, 1},
    {"radio.nav2_vol_ratio", "ratio", 0, 1},
    {"xpdr.ident_bool", "bool", 0, 1},
    {"audio.com1_rx_bool", "bool", 0, 1},
    {"audio.com2_rx_bool", "bool", 0, 1},
    {"audio.nav1_bool", "bool", 0, 1},
    {"audio.nav2_bool", "bool", 0, 1},
    {"audio.adf1_bool", "bool", 0, 1},
    {"audio.adf2_bool", "bool", 0, 1},
    {"audio.dme_bool", "bool", 0, 1},
    {"audio.marker_bool", "bool", 0, 1},
    {"sw.bat_bool", "bool", 0, 1},
    {"sw.alt_bool", "bool", 0, 1},
    {"sw.fuel_pump_bool", "bool", 0, 1},
    {"sw.beacon_bool", "bool", 0, 1},
    {"sw.landing_bool", "bool", 0, 1},
    {"sw.taxi_bool", "bool", 0, 1},
    {"sw.nav_bool", "bool", 0, 1},
    {"sw.strobe_bool", "bool", 0, 1},
    {"sw.pitot_heat_bool", "bool", 0, 1},
    {"sw.avionics_bool", "bool", 0, 1},
    {"nav.nav1_gsflag_bool", "bool", 0, 1},
    {"ap.on_bool", "bool", 0, 1},
    {"ap.power_bool", "bool", 0, 1},
    {"ap.ready_bool", "bool", 0, 1},
    {"ap.test_bool", "bool", 0, 1},
    {"env.oat_metric_bool", "bool", 0, 1},
    {"ann.low_vac_bool", "bool", 0, 1},
    {"nav.marker_outer_bool", "bool", 0, 1},
    {"nav.marker_middle_bool", "bool", 0, 1},
    {"nav.marker_inner_bool", "bool", 0, 1},
    {"gps.tune_enum", "enum", 0, 1},
    {"gps2.tune_enum", "enum", 0, 1},
    {"gps.to_from_enum", "enum", 0, 2},
    {"nav.nav1_tofrom_enum", "enum", 0, 2},
    {"nav.nav2_tofrom_enum", "enum", 0, 2},
    {"ap.hdg_st_enum", "enum", 0, 2},
    {"ap.nav_st_enum", "enum", 0, 2},
    {"ap.gpss_st_enum", "enum", 0, 2},
    {"ap.apr_st_enum", "enum", 0, 2},
    {"ap.gs_st_enum", "enum", 0, 2},
    {"ap.bc_st_enum", "enum", 0, 2},
    {"ap.vs_st_enum", "enum", 0, 2},
    {"ap.alt_st_enum", "enum", 0, 2},
    {"clock.oat_knob_enum", "enum", 0, 2},
    {"gps.seq_enum", "enum", 0, 2},
    {"gps2.to_from_enum", "enum", 0, 2},
    {"gps2.seq_enum", "enum", 0, 2},
    {"clock.mode_enum", "enum", 0, 3},
    {"nav.hsi_source_enum", "enum", 0, 3},
    {"xpdr.mode_enum", "enum", 0, 4},
    {"ctl.magneto_enum", "enum", 0, 4},
    {"ctl.fuel_sel_enum", "enum", 0, 5},
    {"ap.fail_enum", "enum", 0, 6},
    {"gps.cdi_mode_enum", "enum", 0, 13},
    {"gps2.cdi_mode_enum", "enum", 0, 13},
    {"ann.oil_press_enum", "enum", 0, 255},
    {"ap.mistrim_enum", "enum", -1, 1},
}};

// The G1000 primary-display table.
inline constexpr std::array<KeySpec, 55> G1000_PFD_KEYS = {{
    {"ahrs.pitch_deg", "deg", -90, 90},
    {"fd.pitch_deg", "deg", -90, 90},
    {"ahrs.roll_deg", "deg", -180, 180},
    {"fd.roll_deg", "deg", -180, 180},
    {"ahrs.hdg_deg", "deg", 0, 360},
    {"hsi.crs_deg", "deg", 0, 360},
    {"wind.dir_deg", "deg", 0, 360},
    {"brg.nav1_deg", "deg", -360, 360},
    {"brg.nav2_deg", "deg", -360, 360},
    {"brg.adf1_deg", "deg", -360, 360},
    {"ahrs.turn_dps", "dps", -60, 60},
    {"ind.ias_trend_ktps", "ktps", -50, 50},
    {"ind.tas_kt", "kt", 0, 700},
    {"ap.ias_sel_kt", "kt", 0, 600},
    {"wind.spd_kt", "kt", 0, 300},
    {"ind.min_ft", "ft", -2000, 70000},
    {"ap.alt_sel_ft", "ft", -2000, 70000},
    {"hsi.cdi_dots", "dots", -10, 10},
    {"hsi.gs_dots", "dots", -10, 10},
    {"hsi.dme_nm", "nm", 0, 1000},
    {"time.local_s", "s", 0, 86400},
    {"time.timer_s", "s", 0, 10000000},
    {"ind.baro_std_bool", "bool", 0, 1},
    {"ap.servos_bool", "bool", 0, 1},
    {"ap.disc_bool", "bool", 0, 1},
    {"ap.alts_armed_bool", "bool", 0, 1},
    {"ap.alt_armed_bool", "bool", 0, 1},
    {"hsi.h_ok_bool", "bool", 0, 1},
    {"hsi.v_ok_bool", "bool", 0, 1},
    {"hsi.dme_ok_bool", "bool", 0, 1},
    {"mkr.outer_bool", "bool", 0, 1},
    {"mkr.middle_bool", "bool", 0, 1},
    {"mkr.inner_bool", "bool", 0, 1},
    {"time.timer_run_bool", "bool", 0, 1},
    {"ann.warn_bool", "bool", 0, 1},
    {"ann.caution_bool", "bool", 0, 1},
    {"ann.low_volts_bool", "bool", 0, 1},
    {"ann.oil_p_low_bool", "bool", 0, 1},
    {"ann.fuel_low_bool", "bool", 0, 1},
    {"ann.gen_off_bool", "bool", 0, 1},
    {"ind.alt_alert_enum", "enum", 0, 2},
    {"fd.mode_enum", "enum", 0, 2},
    {"ap.spd_st_enum", "enum", 0, 2},
    {"ap.vnav_st_enum", "enum", 0, 2},
    {"ap.rol_st_enum", "enum", 0, 2},
    {"ap.pit_st_enum", "enum", 0, 2},
    {"hsi.src_enum", "enum", 0, 2},
    {"hsi.tofrom_enum", "enum", 0, 2},
    {"brg.src1_enum", "enum", 0, 4},
    {"brg.src2_enum", "enum", 0, 4},
    {"audio.com_tx_enum", "enum", 0, 10},
    {"gps.cdi_scale_enum", "enum", 0, 11},
    {"nav.nav1_type_enum", "enum", 0, 100000},
    {"nav.nav2_type_enum", "enum", 0, 100000},
    {"g1000.pfd_popup_enum", "enum", -2, 20},
}};

// The G1000 multi-function display's engine and fuel values.
inline constexpr std::array<KeySpec, 11> G1000_MFD_KEYS = {{
    {"eng.cht_f", "f", -50, 1000},
    {"eng.egt_cyl1_f", "f", -50, 2500},
    {"eng.egt_cyl2_f", "f", -50, 2500},
    {"eng.egt_cyl3_f", "f", -50, 2500},
    {"eng.egt_cyl4_f", "f", -50, 2500},
    {"elec.mbus_v", "v", 0, 60},
    {"elec.ebus_v", "v", 0, 60},
    {"elec.ebatt_a", "a", -500, 500},
    {"fuel.tot_used_gal", "gal", 0, 1000},
    {"fuel.tot_init_gal", "gal", 0, 1000},
    {"g1000.mfd_eis_enum", "enum", -1, 10},
}};

// The G1000 standby battery switch and dimmers.
inline constexpr std::array<KeySpec, 5> G1000_PANEL_KEYS = {{
    {"sw.stby_bat_bool", "bool", 0, 1},
    {"lights.dim_panel_ratio", "ratio", 0, 1},
    {"lights.dim_avionics_ratio", "ratio", 0, 1},
    {"lights.dim_pedestal_ratio", "ratio", 0, 1},
    {"lights.dim_stby_ratio", "ratio", 0, 1},
}};

// The key whose name equals `name` exactly, or null. Searches the G1000
// tables first, then KEYS. Never allocates.
const KeySpec* key_spec(std::string_view name);
// True when `name` is a key of one of the three G1000 tables.
bool is_g1000_key(std::string_view name);

// ---------------------------------------------------------------------------
// Canonical commands

inline constexpr std::array<std::string_view, 78> COMMANDS = {
    "gps.cdi",
    "gps.obs",
    "gps.msg",
    "gps.fpl",
    "gps.proc",
    "gps.vnav",
    "gps.direct",
    "gps.menu",
    "gps.clr",
    "gps.clr_hold",
    "gps.ent",
    "gps.com_ff",
    "gps.vloc_ff",
    "gps.zoom_in",
    "gps.zoom_out",
    "gps.coarse_up",
    "gps.coarse_down",
    "gps.fine_up",
    "gps.fine_down",
    "gps.chapter_up",
    "gps.chapter_down",
    "gps.page_up",
    "gps.page_down",
    "gps.nav_com_tog",
    "gps.cursor",
    "gps.com_vol_up",
    "gps.com_vol_down",
    "gps.com_vol_push",
    "gps.vloc_vol_up",
    "gps.vloc_vol_down",
    "gps.vloc_vol_push",
    "gps2.cdi",
    "gps2.obs",
    "gps2.msg",
    "gps2.fpl",
    "gps2.proc",
    "gps2.vnav",
    "gps2.direct",
    "gps2.menu",
    "gps2.clr",
    "gps2.clr_hold",
    "gps2.ent",
    "gps2.com_ff",
    "gps2.vloc_ff",
    "gps2.zoom_in",
    "gps2.zoom_out",
    "gps2.coarse_up",
    "gps2.coarse_down",
    "gps2.fine_up",
    "gps2.fine_down",
    "gps2.chapter_up",
    "gps2.chapter_down",
    "gps2.page_up",
    "gps2.page_down",
    "gps2.nav_com_tog",
    "gps2.cursor",
    "gps2.com_vol_up",
    "gps2.com_vol_down",
    "gps2.com_vol_push",
    "gps2.vloc_vol_up",
    "gps2.vloc_vol_down",
    "gps2.vloc_vol_push",
    "xpdr.ident",
    "audio.transmit_com1",
    "audio.transmit_com2",
    "adf1.swap",
    "clock.mode",
    "clock.timer_start_stop",
    "clock.timer_reset",
    "ap.hdg",
    "ap.hdg_nav",
    "ap.nav",
    "ap.apr",
    "ap.rev",
    "ap.alt",
    "ap.vs",
    "ap.vs_up",
    "ap.vs_down",
};

// The key words of both G1000 displays, in this order.
inline constexpr std::array<std::string_view, 65> G1000_KEY_WORDS = {
    "softkey_1",
    "softkey_2",
    "softkey_3",
    "softkey_4",
    "softkey_5",
    "softkey_6",
    "softkey_7",
    "softkey_8",
    "softkey_9",
    "softkey_10",
    "softkey_11",
    "softkey_12",
    "direct",
    "fpl",
    "proc",
    "menu",
    "clr",
    "clr_hold",
    "ent",
    "nav_ff",
    "com_ff",
    "nav_outer_up",
    "nav_outer_down",
    "nav_inner_up",
    "nav_inner_down",
    "nav_push",
    "nav_vol_up",
    "nav_vol_down",
    "nav_vol_push",
    "hdg_up",
    "hdg_down",
    "hdg_push",
    "alt_outer_up",
    "alt_outer_down",
    "alt_inner_up",
    "alt_inner_down",
    "com_outer_up",
    "com_outer_down",
    "com_inner_up",
    "com_inner_down",
    "com_push",
    "com_vol_up",
    "com_vol_down",
    "com_vol_push",
    "baro_up",
    "baro_down",
    "crs_up",
    "crs_down",
    "crs_push",
    "range_up",
    "range_down",
    "pan_push",
    "pan_up",
    "pan_down",
    "pan_left",
    "pan_right",
    "pan_up_left",
    "pan_up_right",
    "pan_down_left",
    "pan_down_right",
    "fms_outer_up",
    "fms_outer_down",
    "fms_inner_up",
    "fms_inner_down",
    "fms_push",
};

// The words only the multi-function display has (its autopilot keys).
inline constexpr std::array<std::string_view, 12> G1000_MFD_EXTRA_WORDS = {
    "ap_master", "ap_fd", "ap_hdg", "ap_alt", "ap_nav",     "ap_vnv",
    "ap_apr",    "ap_bc", "ap_vs",  "ap_flc", "ap_nose_up", "ap_nose_down",
};

inline constexpr std::string_view G1000_PFD_PREFIX = "g1000.pfd.";
inline constexpr std::string_view G1000_MFD_PREFIX = "g1000.mfd.";
inline constexpr std::string_view G1000_DISPLAY_BACKUP = "g1000.audio.display_backup";
inline constexpr std::size_t G1000_COMMAND_COUNT = 143;

// All 143 G1000 command names: the PFD's 65, the MFD's 65 + 12, then the
// display-backup name.
std::vector<std::string> g1000_command_names();

// True for one of the 143 G1000 command names.
bool is_g1000_command(std::string_view name);
// True for a COMMANDS row or a G1000 command name.
bool is_canonical_command(std::string_view name);

// ---------------------------------------------------------------------------
// Write allow-list

struct WriteRule {
  enum class Kind : std::uint8_t { Range, List, Squawk };
  Kind kind = Kind::Range;
  double min = 0;                  // Range only, inclusive
  double max = 0;                  // Range only, inclusive
  std::span<const double> values;  // List only

  static constexpr WriteRule range(double lo, double hi) { return {Kind::Range, lo, hi, {}}; }
  static constexpr WriteRule list(std::span<const double> allowed) {
    return {Kind::List, 0, 0, allowed};
  }
  static constexpr WriteRule squawk() { return {Kind::Squawk, 0, 0, {}}; }
};

struct WriteRow {
  WriteRule rule;
  std::string_view key;
};

namespace detail {
inline constexpr double FUEL_SELECTORS[] = {1, 3, 4};
inline constexpr double MAGNETOS[] = {0, 1, 2, 3, 4};
inline constexpr double OFF_ON[] = {0, 1};
inline constexpr double OAT_KNOB[] = {0, 1, 2};
inline constexpr double XPDR_MODES[] = {0, 1, 2, 3};
}  // namespace detail

inline constexpr std::array<WriteRow, 41> WRITE_ALLOW_LIST = {{
    {WriteRule::list(detail::FUEL_SELECTORS), "ctl.fuel_sel_enum"},
    {WriteRule::range(-1, 1), "ctl.trim_ratio"},
    {WriteRule::range(0, 1), "ctl.parkbrake_ratio"},
    {WriteRule::range(0, 1), "ctl.throttle_ratio[1]"},
    {WriteRule::range(0, 1), "ctl.mixture_ratio[1]"},
    {WriteRule::range(0, 1), "ctl.flaps_ratio"},
    {WriteRule::list(detail::MAGNETOS), "ctl.magneto_enum"},
    {WriteRule::list(detail::OFF_ON), "ctl.fuel_cutoff_ratio"},
    {WriteRule::list(detail::OFF_ON), "ctl.altstatic_ratio"},
    {WriteRule::list(detail::OAT_KNOB), "clock.oat_knob_enum"},
    {WriteRule::range(27.9, 31.5), "ind.baro_inhg"},
    {WriteRule::range(0, 360), "nav.nav1_obs_deg"},
    {WriteRule::range(0, 360), "nav.nav2_obs_deg"},
    {WriteRule::range(0, 360), "nav.adf1_card_deg"},
    {WriteRule::range(190, 1799), "radio.adf1_stby_khz"},
    {WriteRule::range(0, 360), "ap.hdg_bug_deg"},
    {WriteRule::list(detail::XPDR_MODES), "xpdr.mode_enum"},
    {WriteRule::squawk(), "xpdr.code_sqk"},
    {WriteRule::list(detail::OFF_ON), "audio.com1_rx_bool"},
    {WriteRule::list(detail::OFF_ON), "audio.com2_rx_bool"},
    {WriteRule::list(detail::OFF_ON), "audio.nav1_bool"},
    {WriteRule::list(detail::OFF_ON), "audio.nav2_bool"},
    {WriteRule::list(detail::OFF_ON), "audio.adf1_bool"},
    {WriteRule::list(detail::OFF_ON), "audio.adf2_bool"},
    {WriteRule::list(detail::OFF_ON), "audio.dme_bool"},
    {WriteRule::list(detail::OFF_ON), "audio.marker_bool"},
    {WriteRule::list(detail::OFF_ON), "sw.bat_bool"},
    {WriteRule::list(detail::OFF_ON), "sw.alt_bool"},
    {WriteRule::list(detail::OFF_ON), "sw.fuel_pump_bool"},
    {WriteRule::list(detail::OFF_ON), "sw.beacon_bool"},
    {WriteRule::list(detail::OFF_ON), "sw.landing_bool"},
    {WriteRule::list(detail::OFF_ON), "sw.taxi_bool"},
    {WriteRule::list(detail::OFF_ON), "sw.nav_bool"},
    {WriteRule::list(detail::OFF_ON), "sw.strobe_bool"},
    {WriteRule::list(detail::OFF_ON), "sw.pitot_heat_bool"},
    {WriteRule::list(detail::OFF_ON), "sw.avionics_bool"},
    {WriteRule::list(detail::OFF_ON), "sw.stby_bat_bool"},
    {WriteRule::range(0, 1), "lights.dim_panel_ratio"},
    {WriteRule::range(0, 1), "lights.dim_avionics_ratio"},
    {WriteRule::range(0, 1), "lights.dim_pedestal_ratio"},
    {WriteRule::range(0, 1), "lights.dim_stby_ratio"},
}};

// The refusals of check_write_value (the third is "{value} is outside what {key} accepts").
inline constexpr std::string_view REFUSAL_NOT_ALLOWED = "that value is not on the write allow-list";
inline constexpr std::string_view REFUSAL_NOT_A_NUMBER = "that value is not a number";

// The allow-list row whose key equals `name` exactly, or null.
const WriteRow* write_rule(std::string_view name);

// The value unchanged when a panel may write it to `key`; otherwise the
// refusal text for the user. The row test comes before the number test.
Result<double> check_write_value(std::string_view key, double value);

}  // namespace vantrel::protocol
