#!/usr/bin/python3
"""Writes the four mapping documents under src/mapping/documents/.

One-off authoring tool: the build never runs it, it only carries the files it
wrote. Run it with Debian's python3 after changing a table below and commit
both this script and its output:

    /usr/bin/python3 scripts/gen_mapping_documents.py

The tables are kept in the compact row form the maintainers review; rows that
follow a rule (the two GPS units, the PFD/MFD pairs of the G1000) are expanded
here. The documents are UTF-8 without a byte-order mark, with CRLF line ends
and two-space indentation, keys and commands in byte order of their names.
"""

import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT_DIR = os.path.join(ROOT, "src", "mapping", "documents")

SCHEMA = "vantrel.mapping/1"

# --------------------------------------------------------------------------
# Canonical command names, made by the same rules as the catalogue.

GPS_WORDS = (
    "cdi obs msg fpl proc vnav direct menu clr clr_hold ent com_ff vloc_ff zoom_in zoom_out "
    "coarse_up coarse_down fine_up fine_down chapter_up chapter_down page_up page_down "
    "nav_com_tog cursor com_vol_up com_vol_down com_vol_push vloc_vol_up vloc_vol_down "
    "vloc_vol_push"
).split()
OTHER_COMMANDS = (
    "xpdr.ident audio.transmit_com1 audio.transmit_com2 adf1.swap clock.mode "
    "clock.timer_start_stop clock.timer_reset ap.hdg ap.hdg_nav ap.nav ap.apr ap.rev ap.alt "
    "ap.vs ap.vs_up ap.vs_down"
).split()
COMMANDS = (
    ["gps." + w for w in GPS_WORDS] + ["gps2." + w for w in GPS_WORDS] + OTHER_COMMANDS
)

G1000_KEY_WORDS = (
    "softkey_1 softkey_2 softkey_3 softkey_4 softkey_5 softkey_6 softkey_7 softkey_8 "
    "softkey_9 softkey_10 softkey_11 softkey_12 direct fpl proc menu clr clr_hold ent nav_ff "
    "com_ff nav_outer_up nav_outer_down nav_inner_up nav_inner_down nav_push nav_vol_up "
    "nav_vol_down nav_vol_push hdg_up hdg_down hdg_push alt_outer_up alt_outer_down "
    "alt_inner_up alt_inner_down com_outer_up com_outer_down com_inner_up com_inner_down "
    "com_push com_vol_up com_vol_down com_vol_push baro_up baro_down crs_up crs_down crs_push "
    "range_up range_down pan_push pan_up pan_down pan_left pan_right pan_up_left pan_up_right "
    "pan_down_left pan_down_right fms_outer_up fms_outer_down fms_inner_up fms_inner_down "
    "fms_push"
).split()
G1000_MFD_WORDS = (
    "ap_master ap_fd ap_hdg ap_alt ap_nav ap_vnv ap_apr ap_bc ap_vs ap_flc ap_nose_up "
    "ap_nose_down"
).split()
G1000_BACKUP = "g1000.audio.display_backup"
G1000_COMMANDS = (
    ["g1000.pfd." + w for w in G1000_KEY_WORDS]
    + ["g1000.mfd." + w for w in G1000_KEY_WORDS + G1000_MFD_WORDS]
    + [G1000_BACKUP]
)

# --------------------------------------------------------------------------
# The tables.

# X-Plane main keys: key|dataref|index|scale|offset|flags and write
XPLANE_KEYS = """
ind.ias_kt|sim/cockpit2/gauges/indicators/airspeed_kts_pilot||||verified
ind.press_alt_ft|sim/flightmodel2/position/pressure_altitude||||verified
env.oat_c|sim/weather/aircraft/temperature_ambient_deg_c||||verified
eng.hobbs_h[1]|sim/time/hobbs_time||0.0002777777777777778||verified
eng.rpm[1]|sim/cockpit2/engine/indicators/engine_speed_rpm|0|||verified
ind.alt_ft|sim/cockpit2/gauges/indicators/altitude_ft_pilot||||
ind.baro_inhg|sim/cockpit2/gauges/actuators/barometer_setting_in_hg_pilot||||
ind.pitch_deg|sim/cockpit2/gauges/indicators/pitch_vacuum_deg_pilot||||
ind.roll_deg|sim/cockpit2/gauges/indicators/roll_vacuum_deg_pilot||||
ind.hdg_deg|sim/cockpit2/gauges/indicators/heading_vacuum_deg_mag_pilot||||
ind.vsi_fpm|sim/cockpit2/gauges/indicators/vvi_fpm_pilot||||
ind.turn_rate_dps|sim/cockpit2/gauges/indicators/turn_rate_roll_deg_pilot||0.15||
ind.slip_deg|sim/cockpit2/gauges/indicators/slip_deg||||
fuel.left_gal|sim/cockpit2/fuel/fuel_level_indicated_left||0.36765||
fuel.right_gal|sim/cockpit2/fuel/fuel_level_indicated_right||0.36765||
eng.egt_f[1]|sim/cockpit2/engine/indicators/EGT_deg_cel|0|1.8|32|
eng.ff_gph[1]|sim/cockpit2/engine/indicators/fuel_flow_kg_sec|0|1323.5||
eng.oil_t_f[1]|sim/cockpit2/engine/indicators/oil_temperature_deg_C|0|||
eng.oil_p_psi[1]|sim/cockpit2/engine/indicators/oil_pressure_psi|0|||
sys.suction_inhg|sim/cockpit2/gauges/indicators/suction_1_ratio||||
elec.batt_a[1]|sim/cockpit2/electrical/battery_amps|0|||
gps.dtk_deg|sim/cockpit/radios/gps_course_degtm||||
gps.brg_deg|sim/cockpit2/radios/indicators/gps_bearing_deg_mag||||
gps.trk_deg|sim/cockpit2/gauges/indicators/ground_track_mag_pilot||||
gps.gs_kt|sim/flightmodel/position/groundspeed||1.9438445||
gps.dis_nm|sim/cockpit2/radios/indicators/gps_dme_distance_nm||||
gps.ete_min|sim/cockpit2/radios/indicators/gps_dme_time_min||||
gps.xtk_nm|sim/cockpit2/radios/indicators/gps_xtk||||
gps.lat_deg|sim/flightmodel/position/latitude||||
gps.lon_deg|sim/flightmodel/position/longitude||||
gps.magvar_deg|sim/flightmodel/position/magnetic_variation||||
gps.cdi_dots|sim/cockpit2/radios/indicators/gps_hdef_dots_pilot||||verified
gps.cdi_dot_nm|sim/cockpit/radios/gps_hdef_nm_per_dot||||verified
gps.to_from_enum|sim/cockpit/radios/gps_fromto||||verified
gps.wpt_id37|sim/cockpit2/radios/indicators/gps_nav_id||||verified
gps.cdi_mode_enum|sim/cockpit/radios/gps_cdi_sensitivity||||verified
gps.seq_enum|sim/cockpit/radios/gps_sequencing||||verified
gps.tune_enum|sim/cockpit/g430/g430_nav_com_sel|0|||
gps2.dtk_deg|sim/cockpit/radios/gps2_course_degtm||||
gps2.brg_deg|sim/cockpit2/radios/indicators/gps2_bearing_deg_mag||||
gps2.dis_nm|sim/cockpit2/radios/indicators/gps2_dme_distance_nm||||
gps2.ete_min|sim/cockpit2/radios/indicators/gps2_dme_time_min||||
gps2.xtk_nm|sim/cockpit2/radios/indicators/gps2_xtk||||
gps2.cdi_dots|sim/cockpit2/radios/indicators/gps2_hdef_dots_pilot||||
gps2.cdi_dot_nm|sim/cockpit/radios/gps2_hdef_nm_per_dot||||
gps2.to_from_enum|sim/cockpit/radios/gps2_fromto||||
gps2.wpt_id37|sim/cockpit2/radios/indicators/gps2_nav_id||||
gps2.cdi_mode_enum|sim/cockpit/radios/gps2_cdi_sensitivity||||
gps2.seq_enum|sim/cockpit/radios/gps2_sequencing||||
radio.com1_vol_ratio|sim/cockpit2/radios/actuators/audio_volume_com1||||verified
radio.nav1_vol_ratio|sim/cockpit2/radios/actuators/audio_volume_nav1||||verified
radio.com2_vol_ratio|sim/cockpit2/radios/actuators/audio_volume_com2||||verified
radio.nav2_vol_ratio|sim/cockpit2/radios/actuators/audio_volume_nav2||||verified
gps2.tune_enum|sim/cockpit/g430/g430_nav_com_sel|1|||
radio.com1_khz|sim/cockpit2/radios/actuators/com1_frequency_hz_833||||
radio.com1_stby_khz|sim/cockpit2/radios/actuators/com1_standby_frequency_hz_833||||
radio.nav1_khz|sim/cockpit2/radios/actuators/nav1_frequency_hz||10||
radio.nav1_stby_khz|sim/cockpit2/radios/actuators/nav1_standby_frequency_hz||10||
radio.com2_khz|sim/cockpit2/radios/actuators/com2_frequency_hz_833||||
radio.com2_stby_khz|sim/cockpit2/radios/actuators/com2_standby_frequency_hz_833||||
radio.nav2_khz|sim/cockpit2/radios/actuators/nav2_frequency_hz||10||
radio.nav2_stby_khz|sim/cockpit2/radios/actuators/nav2_standby_frequency_hz||10||
nav.nav1_obs_deg|sim/cockpit2/radios/actuators/nav1_obs_deg_mag_pilot||||
nav.nav1_cdi_dots|sim/cockpit2/radios/indicators/nav1_hdef_dots_pilot||2||
nav.nav1_gs_dots|sim/cockpit2/radios/indicators/nav1_vdef_dots_pilot||||
nav.nav1_tofrom_enum|sim/cockpit2/radios/indicators/nav1_flag_from_to_pilot||||
nav.nav1_gsflag_bool|sim/cockpit2/radios/indicators/nav1_flag_glideslope||||
nav.nav2_obs_deg|sim/cockpit2/radios/actuators/nav_obs_deg_mag_copilot|1|||
nav.nav2_cdi_dots|sim/cockpit2/radios/indicators/nav2_hdef_dots_copilot||2||
nav.nav2_tofrom_enum|sim/cockpit2/radios/indicators/nav2_flag_from_to_copilot||||
nav.adf1_rel_deg|sim/cockpit2/radios/indicators/adf1_relative_bearing_deg||||
nav.adf1_card_deg|sim/cockpit2/radios/actuators/adf1_card_heading_deg_mag_pilot||||
ap.hdg_bug_deg|sim/cockpit2/autopilot/heading_dial_deg_mag_pilot||||
ap.on_bool|sim/cockpit2/autopilot/autopilot_on||||
ap.hdg_st_enum|sim/cockpit2/autopilot/heading_status||||
ap.nav_st_enum|sim/cockpit2/autopilot/nav_status||||
ap.gpss_st_enum|sim/cockpit2/autopilot/gpss_status||||
ap.apr_st_enum|sim/cockpit2/autopilot/approach_status||||
ap.gs_st_enum|sim/cockpit2/autopilot/glideslope_status||||
ap.bc_st_enum|sim/cockpit2/autopilot/backcourse_status||||
ap.vs_st_enum|sim/cockpit2/autopilot/vvi_status||||
ap.alt_st_enum|sim/cockpit2/autopilot/altitude_hold_status||||
ap.vs_sel_fpm|sim/cockpit2/autopilot/vvi_dial_fpm||||
ap.power_bool|sim/cockpit2/autopilot/autopilot_has_power||||
ap.ready_bool|sim/cockpit2/autopilot/otto_ready||||
ap.test_bool|sim/cockpit/warnings/autopilot_test_ap_lit||||
ap.mistrim_enum|sim/cockpit2/autopilot/pitch_mistrim||||
ap.fail_enum|sim/operation/failures/rel_otto||||
radio.adf1_khz|sim/cockpit2/radios/actuators/adf1_frequency_hz||||
radio.adf1_stby_khz|sim/cockpit2/radios/actuators/adf1_standby_frequency_hz||||
clock.ut_min|sim/time/zulu_time_sec||0.016666666666666666||
clock.lt_min|sim/time/local_time_sec||0.016666666666666666||
clock.et_sec|sim/time/timer_elapsed_time_sec||||
clock.mode_enum|sim/cockpit2/clock_timer/timer_mode||||
ann.oil_press_enum|sim/cockpit2/annunciators/oil_pressure||||
nav.marker_outer_bool|sim/cockpit2/radios/indicators/outer_marker_lit||||
nav.marker_middle_bool|sim/cockpit2/radios/indicators/middle_marker_lit||||
nav.marker_inner_bool|sim/cockpit2/radios/indicators/inner_marker_lit||||
ann.low_vac_bool|sim/cockpit2/annunciators/low_vacuum||||
elec.bus_volts_v|sim/cockpit2/electrical/bus_volts|0|||
nav.hsi_source_enum|sim/cockpit2/radios/actuators/HSI_source_select_pilot||||
xpdr.mode_enum|sim/cockpit2/radios/actuators/transponder_mode||||
xpdr.code_sqk|sim/cockpit2/radios/actuators/transponder_code||||
xpdr.ident_bool|sim/cockpit2/radios/indicators/transponder_id||||
ctl.fuel_sel_enum|sim/cockpit2/fuel/fuel_tank_selector||||
ctl.trim_ratio|sim/cockpit2/controls/elevator_trim||||
ctl.parkbrake_ratio|sim/cockpit2/controls/parking_brake_ratio||||
ctl.throttle_ratio[1]|sim/cockpit2/engine/actuators/throttle_ratio|0|||
ctl.mixture_ratio[1]|sim/cockpit2/engine/actuators/mixture_ratio|0|||
ctl.flaps_ratio|sim/cockpit2/controls/flap_handle_request_ratio||||
ctl.flaps_pos_ratio|sim/cockpit2/controls/flap_handle_deploy_ratio||||
ctl.magneto_enum|sim/cockpit2/engine/actuators/ignition_key|0|||
ctl.altstatic_ratio|sim/cockpit2/switches/alternate_static_air_ratio||||
clock.oat_knob_enum|laminar/c172/knob_OAT||||optional
env.oat_metric_bool|sim/cockpit2/temperature/outside_air_temp_is_metric||||
elec.batt_volts_ind_v|sim/cockpit2/electrical/battery_voltage_indicated_volts|0|||
ctl.fuel_cutoff_ratio|laminar/c172/fuel/fuel_cutoff_selector||||optional, write toggle_command sim/starters/shut_down
audio.com1_rx_bool|sim/cockpit2/radios/actuators/audio_selection_com1||||
audio.com2_rx_bool|sim/cockpit2/radios/actuators/audio_selection_com2||||
audio.nav1_bool|sim/cockpit2/radios/actuators/audio_selection_nav1||||
audio.nav2_bool|sim/cockpit2/radios/actuators/audio_selection_nav2||||
audio.adf1_bool|sim/cockpit2/radios/actuators/audio_selection_adf1||||
audio.adf2_bool|sim/cockpit2/radios/actuators/audio_selection_adf2||||
audio.dme_bool|sim/cockpit2/radios/actuators/audio_dme_enabled||||
audio.marker_bool|sim/cockpit2/radios/actuators/audio_marker_enabled||||
sw.bat_bool|sim/cockpit2/electrical/battery_on|0|||
sw.alt_bool|sim/cockpit2/electrical/generator_on|0|||
sw.fuel_pump_bool|sim/cockpit2/engine/actuators/fuel_pump_on|0|||
sw.beacon_bool|sim/cockpit2/switches/beacon_on||||
sw.landing_bool|sim/cockpit2/switches/landing_lights_on||||
sw.taxi_bool|sim/cockpit2/switches/taxi_light_on||||
sw.nav_bool|sim/cockpit2/switches/navigation_lights_on||||
sw.strobe_bool|sim/cockpit2/switches/strobe_lights_on||||
sw.pitot_heat_bool|sim/cockpit2/ice/ice_pitot_heat_on_pilot||||
sw.avionics_bool|sim/cockpit2/switches/avionics_power_on||||
"""

# X-Plane GPS buttons, one row per word for both units: word|command word|duration.
# gps.W fires sim/GPS/g430n1_C and gps2.W fires sim/GPS/g430n2_C.
XPLANE_GPS_COMMANDS = """
cdi|cdi|0.1
obs|obs|0.1
msg|msg|0.1
fpl|fpl|0.1
proc|proc|0.1
vnav|vnav|0.1
direct|direct|0.1
menu|menu|0.1
clr|clr|0.1
clr_hold|clr|2.5
ent|ent|0.1
com_ff|com_ff|0.1
vloc_ff|nav_ff|0.1
zoom_in|zoom_out|0.1
zoom_out|zoom_in|0.1
coarse_up|coarse_up|
coarse_down|coarse_down|
fine_up|fine_up|
fine_down|fine_down|
chapter_up|chapter_up|
chapter_down|chapter_dn|
page_up|page_up|
page_down|page_dn|
nav_com_tog|nav_com_tog|0.1
cursor|cursor|0.1
com_vol_up|cvol_up|
com_vol_down|cvol_dn|
com_vol_push|cvol|0.1
vloc_vol_up|vvol_up|
vloc_vol_down|vvol_dn|
vloc_vol_push|vvol|0.1
"""

# X-Plane main commands besides the GPS units: command|X-Plane command|duration
XPLANE_COMMANDS = """
xpdr.ident|sim/transponder/transponder_ident|0.1
audio.transmit_com1|sim/audio_panel/transmit_audio_com1|0.1
adf1.swap|sim/radios/adf1_standy_flip|0.1
clock.mode|sim/instruments/timer_mode|0.1
clock.timer_start_stop|sim/instruments/timer_start_stop|0.1
clock.timer_reset|sim/instruments/timer_reset|0.1
ap.hdg|sim/autopilot/heading|0.1
ap.hdg_nav|sim/autopilot/hdg_nav|0.1
ap.nav|sim/autopilot/NAV|0.1
ap.apr|sim/autopilot/approach|0.1
ap.rev|sim/autopilot/back_course|0.1
ap.alt|sim/autopilot/altitude_hold|0.1
ap.vs|sim/autopilot/vertical_speed|0.1
ap.vs_up|sim/autopilot/vertical_speed_up|
ap.vs_down|sim/autopilot/vertical_speed_down|
audio.transmit_com2|sim/audio_panel/transmit_audio_com2|0.1
"""

# X-Plane G1000 keys: key|dataref|index|scale|offset
XPLANE_G1000_KEYS = """
ahrs.pitch_deg|sim/cockpit2/gauges/indicators/pitch_AHARS_deg_pilot|||
ahrs.roll_deg|sim/cockpit2/gauges/indicators/roll_AHARS_deg_pilot|||
ahrs.hdg_deg|sim/cockpit2/gauges/indicators/heading_AHARS_deg_mag_pilot|||
ahrs.turn_dps|sim/cockpit2/gauges/indicators/turn_rate_heading_deg_pilot|||
ind.ias_trend_ktps|sim/cockpit2/gauges/indicators/airspeed_acceleration_kts_sec_pilot|||
ind.tas_kt|sim/cockpit2/gauges/indicators/true_airspeed_kts_pilot|||
ind.baro_std_bool|sim/cockpit2/gauges/actuators/barometer_setting_is_std_pilot|||
ind.min_ft|sim/cockpit2/gauges/actuators/baro_altimeter_bug_ft_pilot|||
ind.alt_alert_enum|sim/cockpit2/gauges/indicators/baro_altimeter_alert_lit_pilot|||
ap.alt_sel_ft|sim/cockpit2/autopilot/altitude_dial_ft|||
ap.ias_sel_kt|sim/cockpit2/autopilot/airspeed_dial_kts|||
fd.mode_enum|sim/cockpit2/autopilot/flight_director_mode|||
fd.pitch_deg|sim/cockpit2/autopilot/flight_director_pitch_deg|||
fd.roll_deg|sim/cockpit2/autopilot/flight_director_roll_deg|||
ap.servos_bool|sim/cockpit2/autopilot/servos_on|||
ap.disc_bool|sim/cockpit2/annunciators/autopilot_disconnect|||
ap.alts_armed_bool|sim/cockpit2/autopilot/alts_armed|||
ap.alt_armed_bool|sim/cockpit2/autopilot/altitude_hold_armed|||
ap.spd_st_enum|sim/cockpit2/autopilot/speed_status|||
ap.vnav_st_enum|sim/cockpit2/autopilot/vnav_status|||
ap.rol_st_enum|sim/cockpit2/autopilot/roll_status|||
ap.pit_st_enum|sim/cockpit2/autopilot/pitch_status|||
hsi.src_enum|sim/cockpit2/radios/actuators/HSI_source_select_pilot|||
hsi.crs_deg|sim/cockpit2/radios/actuators/hsi_obs_deg_mag_pilot|||
hsi.cdi_dots|sim/cockpit2/radios/indicators/hsi_hdef_dots_pilot|||
hsi.gs_dots|sim/cockpit2/radios/indicators/hsi_vdef_dots_pilot|||
hsi.tofrom_enum|sim/cockpit2/radios/indicators/hsi_flag_from_to_pilot|||
hsi.h_ok_bool|sim/cockpit2/radios/indicators/hsi_display_horizontal_pilot|||
hsi.v_ok_bool|sim/cockpit2/radios/indicators/hsi_display_vertical_pilot|||
hsi.dme_nm|sim/cockpit2/radios/indicators/hsi_dme_distance_nm_pilot|||
hsi.dme_ok_bool|sim/cockpit2/radios/indicators/hsi_has_dme_pilot|||
gps.cdi_scale_enum|sim/cockpit/radios/gps_cdi_sensitivity|||
nav.nav1_type_enum|sim/cockpit2/radios/indicators/nav1_type|||
nav.nav2_type_enum|sim/cockpit2/radios/indicators/nav2_type|||
brg.src1_enum|sim/cockpit2/EFIS/EFIS_1_selection_pilot|||
brg.src2_enum|sim/cockpit2/EFIS/EFIS_2_selection_pilot|||
brg.nav1_deg|sim/cockpit2/radios/indicators/nav1_bearing_deg_mag|||
brg.nav2_deg|sim/cockpit2/radios/indicators/nav2_bearing_deg_mag|||
brg.adf1_deg|sim/cockpit2/radios/indicators/adf1_bearing_deg_mag|||
mkr.outer_bool|sim/cockpit2/radios/indicators/outer_marker_lit|||
mkr.middle_bool|sim/cockpit2/radios/indicators/middle_marker_lit|||
mkr.inner_bool|sim/cockpit2/radios/indicators/inner_marker_lit|||
audio.com_tx_enum|sim/cockpit2/radios/actuators/audio_com_selection|||
wind.dir_deg|sim/cockpit2/gauges/indicators/wind_heading_deg_mag|||
wind.spd_kt|sim/cockpit2/gauges/indicators/wind_speed_kts|||
time.local_s|sim/time/local_time_sec|||
time.timer_s|sim/time/timer_elapsed_time_sec|||
time.timer_run_bool|sim/cockpit2/clock_timer/timer_running|||
g1000.pfd_popup_enum|sim/cockpit/g1000/g1000_n1_overlay|||
ann.warn_bool|sim/cockpit2/annunciators/master_warning|||
ann.caution_bool|sim/cockpit2/annunciators/master_caution|||
ann.low_volts_bool|sim/cockpit2/annunciators/low_voltage|||
ann.oil_p_low_bool|sim/cockpit2/annunciators/oil_pressure_low|0||
ann.fuel_low_bool|sim/cockpit2/annunciators/fuel_quantity|||
ann.gen_off_bool|sim/cockpit2/annunciators/generator_off|0||
eng.cht_f|sim/cockpit2/engine/indicators/CHT_deg_cel|0|1.8|32
eng.egt_cyl1_f|sim/cockpit2/engine/indicators/EGT_CYL_deg_cel|0||
eng.egt_cyl2_f|sim/cockpit2/engine/indicators/EGT_CYL_deg_cel|1||
eng.egt_cyl3_f|sim/cockpit2/engine/indicators/EGT_CYL_deg_cel|2||
eng.egt_cyl4_f|sim/cockpit2/engine/indicators/EGT_CYL_deg_cel|3||
elec.mbus_v|sim/cockpit2/electrical/bus_volts|0||
elec.ebus_v|sim/cockpit2/electrical/bus_volts|1||
elec.ebatt_a|sim/cockpit2/electrical/battery_amps|1||
fuel.tot_used_gal|sim/cockpit2/fuel/fuel_totalizer_sum_kg||0.36765|
fuel.tot_init_gal|sim/cockpit2/fuel/fuel_totalizer_init_kg||0.36765|
g1000.mfd_eis_enum|sim/cockpit/g1000/g1000_n2_eis|||
sw.stby_bat_bool|sim/cockpit2/electrical/battery_on|1||
lights.dim_panel_ratio|sim/cockpit2/switches/instrument_brightness_ratio|0||
lights.dim_avionics_ratio|sim/cockpit2/switches/instrument_brightness_ratio|1||
lights.dim_pedestal_ratio|sim/cockpit2/switches/instrument_brightness_ratio|2||
lights.dim_stby_ratio|sim/cockpit2/switches/instrument_brightness_ratio|3||
"""

# X-Plane G1000 bezel: word|command word|duration; g1000.pfd.W fires
# sim/GPS/g1000n1_C and g1000.mfd.W fires sim/GPS/g1000n3_C.
XPLANE_G1000_COMMANDS = """
softkey_1|softkey1|0.1
softkey_2|softkey2|0.1
softkey_3|softkey3|0.1
softkey_4|softkey4|0.1
softkey_5|softkey5|0.1
softkey_6|softkey6|0.1
softkey_7|softkey7|0.1
softkey_8|softkey8|0.1
softkey_9|softkey9|0.1
softkey_10|softkey10|0.1
softkey_11|softkey11|0.1
softkey_12|softkey12|0.1
direct|direct|0.1
fpl|fpl|0.1
proc|proc|0.1
menu|menu|0.1
clr|clr|0.1
clr_hold|clr|2.5
ent|ent|0.1
nav_ff|nav_ff|0.1
com_ff|com_ff|0.1
nav_outer_up|nav_outer_up|0
nav_outer_down|nav_outer_down|0
nav_inner_up|nav_inner_up|0
nav_inner_down|nav_inner_down|0
nav_push|nav12|0.1
nav_vol_up|nvol_up|0
nav_vol_down|nvol_dn|0
nav_vol_push|nvol|0.1
hdg_up|hdg_up|0
hdg_down|hdg_down|0
hdg_push|hdg_sync|0.1
alt_outer_up|alt_outer_up|0
alt_outer_down|alt_outer_down|0
alt_inner_up|alt_inner_up|0
alt_inner_down|alt_inner_down|0
com_outer_up|com_outer_up|0
com_outer_down|com_outer_down|0
com_inner_up|com_inner_up|0
com_inner_down|com_inner_down|0
com_push|com12|0.1
com_vol_up|cvol_up|0
com_vol_down|cvol_dn|0
com_vol_push|cvol|0.1
baro_up|baro_up|0
baro_down|baro_down|0
crs_up|crs_up|0
crs_down|crs_down|0
crs_push|crs_sync|0.1
range_up|range_up|0
range_down|range_down|0
pan_push|pan_push|0.1
pan_up|pan_up|0.1
pan_down|pan_down|0.1
pan_left|pan_left|0.1
pan_right|pan_right|0.1
pan_up_left|pan_up_left|0.1
pan_up_right|pan_up_right|0.1
pan_down_left|pan_down_left|0.1
pan_down_right|pan_down_right|0.1
fms_outer_up|fms_outer_up|0
fms_outer_down|fms_outer_down|0
fms_inner_up|fms_inner_up|0
fms_inner_down|fms_inner_down|0
fms_push|cursor|0.1
"""

# X-Plane G1000 words of the MFD only: word|command word|duration
XPLANE_G1000_MFD_COMMANDS = """
ap_master|ap|0.1
ap_fd|fd|0.1
ap_hdg|hdg|0.1
ap_alt|alt|0.1
ap_nav|nav|0.1
ap_vnv|vnv|0.1
ap_apr|apr|0.1
ap_bc|bc|0.1
ap_vs|vs|0.1
ap_flc|flc|0.1
ap_nose_up|nose_up|0
ap_nose_down|nose_down|0
"""

# MSFS main keys: key|read|index|simvar_unit|scale or table|write|flags
MSFS_KEYS = """
ind.ias_kt|AIRSPEED INDICATED||knots|||
ind.press_alt_ft|PRESSURE ALTITUDE||feet|||
env.oat_c|AMBIENT TEMPERATURE||celsius|||
eng.hobbs_h[1]|GENERAL ENG HOBBS ELAPSED TIME|1|hours|||
eng.rpm[1]|GENERAL ENG RPM|1|rpm|||verified
ind.alt_ft|INDICATED ALTITUDE||feet|||verified
ind.baro_inhg|KOHLSMAN SETTING HG||inHg||event KOHLSMAN_SET, scale 541.8224|verified
ind.pitch_deg|ATTITUDE INDICATOR PITCH DEGREES||degrees|scale -1||verified
ind.roll_deg|ATTITUDE INDICATOR BANK DEGREES||degrees|scale -1||verified
ind.hdg_deg|HEADING INDICATOR||degrees|||verified
ind.vsi_fpm|VERTICAL SPEED||feet per minute|||verified
ind.turn_rate_dps|TURN INDICATOR RATE||degrees per second|||
ind.slip_deg|INCIDENCE BETA||degrees|||
fuel.left_gal|FUEL LEFT QUANTITY||gallons|||
fuel.right_gal|FUEL RIGHT QUANTITY||gallons|||
eng.egt_f[1]|GENERAL ENG EXHAUST GAS TEMPERATURE|1|fahrenheit|||
eng.ff_gph[1]|ENG FUEL FLOW GPH|1|gallons per hour|||
eng.oil_t_f[1]|GENERAL ENG OIL TEMPERATURE|1|fahrenheit|||
eng.oil_p_psi[1]|GENERAL ENG OIL PRESSURE|1|psi|||
sys.suction_inhg|SUCTION PRESSURE||inHg|||
elec.batt_a[1]|ELECTRICAL BATTERY LOAD||amperes|scale -1||
gps.dtk_deg|GPS WP DESIRED TRACK||degrees|||
gps.brg_deg|GPS WP BEARING||degrees|||
gps.trk_deg|GPS GROUND MAGNETIC TRACK||degrees|||
gps.gs_kt|GPS GROUND SPEED||knots|||
gps.dis_nm|GPS WP DISTANCE||nautical miles|||
gps.ete_min|GPS WP ETE||seconds|scale 0.016666666666666666||
gps.xtk_nm|GPS WP CROSS TRK||nautical miles|||
gps.lat_deg|PLANE LATITUDE||degrees|||
gps.lon_deg|PLANE LONGITUDE||degrees|||
gps.magvar_deg|MAGVAR||degrees|||
radio.com1_khz|COM ACTIVE FREQUENCY|1|kilohertz|||
radio.com1_stby_khz|COM STANDBY FREQUENCY|1|kilohertz|||
radio.nav1_khz|NAV ACTIVE FREQUENCY|1|kilohertz|||
radio.nav1_stby_khz|NAV STANDBY FREQUENCY|1|kilohertz|||
radio.com2_khz|COM ACTIVE FREQUENCY|2|kilohertz|||
radio.com2_stby_khz|COM STANDBY FREQUENCY|2|kilohertz|||
radio.nav2_khz|NAV ACTIVE FREQUENCY|2|kilohertz|||
radio.nav2_stby_khz|NAV STANDBY FREQUENCY|2|kilohertz|||
xpdr.mode_enum|TRANSPONDER STATE|1|enum|table 0 to 0; 1 to 1; 2 to 4; 3 to 2; 4 to 3|simvar TRANSPONDER STATE:1 in enum|verified
xpdr.code_sqk|TRANSPONDER CODE|1|bco16||event XPNDR_SET, bcd16|verified
xpdr.ident_bool|TRANSPONDER IDENT|1|bool|||
ctl.fuel_sel_enum|input FUEL_SELECTOR_1|||table 0 to 1; 1 to 4; 2 to 3|input FUEL_SELECTOR_1|optional, fallback
ctl.fuel_cutoff_ratio|FUELSYSTEM VALVE SWITCH|1|bool|table 1 to 0; 0 to 1|choices 1 by FUELSYSTEM_VALVE_CLOSE param 1; 0 by FUELSYSTEM_VALVE_OPEN param 1|optional, verified
ctl.altstatic_ratio|ALTERNATE STATIC SOURCE OPEN||bool||input SAFETY_ALTERNATE_STATIC_AIR|optional, verified, fallback
ctl.trim_ratio|ELEVATOR TRIM PCT||percent over 100||simvar ELEVATOR TRIM POSITION in radians, scale 0.3837|optional, verified
ctl.parkbrake_ratio|BRAKE PARKING POSITION||bool||event PARKING_BRAKE_SET|optional, verified
ctl.throttle_ratio[1]|GENERAL ENG THROTTLE LEVER POSITION|1|percent|scale 0.01|event THROTTLE1_SET, scale 16383|optional, verified
ctl.mixture_ratio[1]|GENERAL ENG MIXTURE LEVER POSITION|1|percent|scale 0.01|simvar GENERAL ENG MIXTURE LEVER POSITION:1 in percent, scale 100|optional, verified
ctl.flaps_ratio|FLAPS HANDLE PERCENT||percent over 100||event FLAPS_SET, scale 16383|optional, verified
ctl.flaps_pos_ratio|TRAILING EDGE FLAPS LEFT PERCENT||percent over 100|||optional
ctl.magneto_enum|bits RECIP ENG LEFT MAGNETO, index 1, bool, weight 1; RECIP ENG RIGHT MAGNETO, index 1, bool, weight 2|||table 0 to 0; 1 to 1; 2 to 2; 3 to 3|choices 0 by MAGNETO1_OFF; 3 by MAGNETO1_BOTH; 4 by MAGNETO1_START, toggle_bits 1 by MAGNETO1_LEFT; 2 by MAGNETO1_RIGHT|optional, verified
audio.com1_rx_bool|COM RECEIVE|1|bool||event COM1_RECEIVE_SELECT|optional, verified
audio.com2_rx_bool|COM RECEIVE|2|bool||event COM2_RECEIVE_SELECT|optional, verified
audio.nav1_bool|NAV SOUND|1|bool||event RADIO_VOR1_IDENT_SET|optional, verified
audio.nav2_bool|NAV SOUND|2|bool||event RADIO_VOR2_IDENT_SET|optional, verified
audio.adf1_bool|ADF SOUND|1|bool||event RADIO_ADF_IDENT_SET|optional, verified
audio.dme_bool|DME SOUND||bool||event RADIO_DME1_IDENT_SET|optional, verified
audio.marker_bool|MARKER SOUND||bool||toggle_bits 1 by MARKER_SOUND_TOGGLE|optional, verified
sw.bat_bool|input ELECTRICAL_BATTERY_1||||input ELECTRICAL_BATTERY_1|optional, verified, fallback
sw.alt_bool|GENERAL ENG MASTER ALTERNATOR|1|bool||toggle_bits 1 by TOGGLE_ALTERNATOR1|optional, verified
sw.avionics_bool|input ELECTRICAL_LINE_BUS_1_TO_AVIONICS_BUS_1||||inputs ELECTRICAL_LINE_BUS_1_TO_AVIONICS_BUS_1, ELECTRICAL_LINE_BUS_2_TO_AVIONICS_BUS_2|optional, verified, fallback
sw.fuel_pump_bool|FUELSYSTEM PUMP SWITCH|1|enum||choices 0 by FUELSYSTEM_PUMP_OFF param 1; 1 by FUELSYSTEM_PUMP_ON param 1|optional, verified
sw.beacon_bool|LIGHT BEACON||bool||simvar LIGHT BEACON in bool|optional, verified
sw.landing_bool|LIGHT LANDING||bool||simvar LIGHT LANDING in bool|optional, verified
sw.taxi_bool|LIGHT TAXI||bool||simvar LIGHT TAXI in bool|optional, verified
sw.nav_bool|LIGHT NAV||bool||simvar LIGHT NAV in bool|optional, verified
sw.strobe_bool|LIGHT STROBE||bool||simvar LIGHT STROBE in bool|optional, verified
sw.pitot_heat_bool|PITOT HEAT SWITCH|1|enum|table 0 to 0; 1 to 1|choices 0 by PITOT_HEAT_OFF; 1 by PITOT_HEAT_ON|optional, verified
"""

# MSFS main commands: command|event
MSFS_COMMANDS = """
gps.cdi|TOGGLE_GPS_DRIVES_NAV1
gps.obs|GPS_OBS
gps.msg|GPS_MSG_BUTTON
gps.fpl|GPS_FLIGHTPLAN_BUTTON
gps.proc|GPS_PROCEDURE_BUTTON
gps.vnav|GPS_VNAV_BUTTON
gps.direct|GPS_DIRECTTO_BUTTON
gps.menu|GPS_MENU_BUTTON
gps.clr|GPS_CLEAR_BUTTON
gps.ent|GPS_ENTER_BUTTON
gps.com_ff|COM_STBY_RADIO_SWAP
gps.vloc_ff|NAV1_RADIO_SWAP
gps.zoom_in|GPS_ZOOMIN_BUTTON
gps.zoom_out|GPS_ZOOMOUT_BUTTON
gps.chapter_up|GPS_GROUP_KNOB_INC
gps.chapter_down|GPS_GROUP_KNOB_DEC
gps.page_up|GPS_PAGE_KNOB_INC
gps.page_down|GPS_PAGE_KNOB_DEC
gps.cursor|GPS_CURSOR_BUTTON
gps.com_vol_up|COM1_VOLUME_INC
gps.com_vol_down|COM1_VOLUME_DEC
xpdr.ident|XPNDR_IDENT_ON
audio.transmit_com1|COM1_TRANSMIT_SELECT
audio.transmit_com2|COM2_TRANSMIT_SELECT
"""

# MSFS G1000 keys, same columns as MSFS_KEYS
MSFS_G1000_KEYS = """
ap.alt_sel_ft|AUTOPILOT ALTITUDE LOCK VAR||feet|||verified
audio.com_tx_enum|COM TRANSMIT|2|bool|table 0 to 6; 1 to 7||optional
lights.dim_avionics_ratio|input LIGHTING_POTENTIOMETER_5|||scale 0.01|input LIGHTING_POTENTIOMETER_5|optional, verified
lights.dim_panel_ratio|input LIGHTING_PANEL_1|||scale 0.01|input LIGHTING_PANEL_1|optional, verified
lights.dim_pedestal_ratio|input LIGHTING_PEDESTRAL_1|||scale 0.01|input LIGHTING_PEDESTRAL_1|optional, verified
lights.dim_stby_ratio|input LIGHTING_PANEL_2|||scale 0.01|input LIGHTING_PANEL_2|optional, verified
sw.stby_bat_bool|input ELECTRICAL_BATTERY_STBY_2|||table 0 to 1; 1 to 0|input ELECTRICAL_BATTERY_STBY_2|optional
"""

# MSFS G1000 bezel: word|kind|row|verified (empty: both rows)
MSFS_G1000_COMMANDS = """
softkey_1|press|input AS1000_SOFTKEY_1_PFD / _MFD|
softkey_2|press|input AS1000_SOFTKEY_2_PFD / _MFD|
softkey_3|press|input AS1000_SOFTKEY_3_PFD / _MFD|
softkey_4|press|input AS1000_SOFTKEY_4_PFD / _MFD|
softkey_5|press|input AS1000_SOFTKEY_5_PFD / _MFD|
softkey_6|press|input AS1000_SOFTKEY_6_PFD / _MFD|
softkey_7|press|input AS1000_SOFTKEY_7_PFD / _MFD|
softkey_8|press|input AS1000_SOFTKEY_8_PFD / _MFD|
softkey_9|press|input AS1000_SOFTKEY_9_PFD / _MFD|PFD row only
softkey_10|press|input AS1000_SOFTKEY_10_PFD / _MFD|
softkey_11|press|input AS1000_SOFTKEY_11_PFD / _MFD|
softkey_12|press|input AS1000_SOFTKEY_12_PFD / _MFD|PFD row only
direct|press|input AS1000_DIRECTTO_PFD / _MFD|
fpl|press|input AS1000_FPL_PUSH_PFD / _MFD|
proc|press|input AS1000_PROC_PUSH_PFD / _MFD|
menu|press|input AS1000_MENU_PUSH_PFD / _MFD|
clr|press|input AS1000_CLR_PFD / _MFD|
clr_hold|press|input AS1000_CLR_PFD / _MFD|neither
ent|press|input AS1000_ENT_PUSH_PFD / _MFD|
nav_ff|press|input AS1000_NAV_SWITCH_PFD / _MFD|
com_ff|press|input AS1000_COM_SWITCH_PFD / _MFD|
nav_outer_up|knob|input AS1000_NAV_LARGE_PFD / _MFD, dir 1|
nav_outer_down|knob|input AS1000_NAV_LARGE_PFD / _MFD, dir -1|
nav_inner_up|knob|input AS1000_NAV_SMALL_PFD / _MFD, dir 1|
nav_inner_down|knob|input AS1000_NAV_SMALL_PFD / _MFD, dir -1|
nav_push|press|input AS1000_NAV_PUSH_PFD / _MFD|
nav_vol_up|knob|input AS1000_NAV_VOLUME_PFD / _MFD, dir 1|
nav_vol_down|knob|input AS1000_NAV_VOLUME_PFD / _MFD, dir -1|
nav_vol_push|press|input AS1000_NAV_ID_PUSH_PFD / _MFD|neither
hdg_up|knob|input AS1000_HEADING_PFD / _MFD, dir 1|
hdg_down|knob|input AS1000_HEADING_PFD / _MFD, dir -1|
hdg_push|press|input AS1000_HEADING_SYNC_PFD / _MFD|
alt_outer_up|event|event AP_ALT_VAR_INC, param 1000|
alt_outer_down|event|event AP_ALT_VAR_DEC, param 1000|
alt_inner_up|event|event AP_ALT_VAR_INC, param 100|
alt_inner_down|event|event AP_ALT_VAR_DEC, param 100|
com_outer_up|knob|input AS1000_COM_LARGE_PFD / _MFD, dir 1|
com_outer_down|knob|input AS1000_COM_LARGE_PFD / _MFD, dir -1|
com_inner_up|knob|input AS1000_COM_SMALL_PFD / _MFD, dir 1|
com_inner_down|knob|input AS1000_COM_SMALL_PFD / _MFD, dir -1|
com_push|press|input AS1000_COM_PUSH_PFD / _MFD|
com_vol_up|knob|input AS1000_COM_VOLUME_PFD / _MFD, dir 1|
com_vol_down|knob|input AS1000_COM_VOLUME_PFD / _MFD, dir -1|
com_vol_push|press|input AS1000_COM_SQUELCH_PUSH_PFD / _MFD|neither
baro_up|event|event KOHLSMAN_INC|
baro_down|event|event KOHLSMAN_DEC|
crs_up|knob|input AS1000_COURSE_PFD / _MFD, dir 1|
crs_down|knob|input AS1000_COURSE_PFD / _MFD, dir -1|
crs_push|press|input AS1000_COURSE_PUSH_PFD / _MFD|
range_up|counter|input AS1000_RANGE_ZOOM_PFD / _MFD, dir 1|
range_down|counter|input AS1000_RANGE_ZOOM_PFD / _MFD, dir -1|
pan_push|press|input AS1000_RANGE_PUSH_PFD / _MFD|
fms_outer_up|knob|input AS1000_FMS_LOWER_PFD / _MFD, dir 1|
fms_outer_down|knob|input AS1000_FMS_LOWER_PFD / _MFD, dir -1|
fms_inner_up|knob|input AS1000_FMS_UPPER_PFD / _MFD, dir 1|
fms_inner_down|knob|input AS1000_FMS_UPPER_PFD / _MFD, dir -1|
fms_push|press|input AS1000_FMS_UPPER_PUSH_PFD / _MFD|
pan_up|joystick|input AS1000_RANGE_PFD / _MFD, x 0, y 1|
pan_down|joystick|input AS1000_RANGE_PFD / _MFD, x 0, y -1|
pan_left|joystick|input AS1000_RANGE_PFD / _MFD, x -1, y 0|
pan_right|joystick|input AS1000_RANGE_PFD / _MFD, x 1, y 0|
pan_up_left|joystick|input AS1000_RANGE_PFD / _MFD, x -1, y 1|
pan_up_right|joystick|input AS1000_RANGE_PFD / _MFD, x 1, y 1|
pan_down_left|joystick|input AS1000_RANGE_PFD / _MFD, x -1, y -1|
pan_down_right|joystick|input AS1000_RANGE_PFD / _MFD, x 1, y -1|
"""

# MSFS G1000 words of the MFD only: word|kind|row
MSFS_G1000_MFD_COMMANDS = """
ap_master|press|input AS1000_AUTOPILOT_AP_MFD
ap_fd|press|input AS1000_AUTOPILOT_FD_MFD
ap_hdg|press|input AS1000_AUTOPILOT_HEADING_MFD
ap_alt|press|input AS1000_AUTOPILOT_ALTITUDE_MFD
ap_nav|press|input AS1000_AUTOPILOT_NAVIGATION_MFD
ap_vnv|press|input AS1000_AUTOPILOT_VERTICAL_NAVIGATION_MFD
ap_apr|press|input AS1000_AUTOPILOT_APPROACH_MFD
ap_bc|event|event AP_BC_HOLD
ap_vs|press|input AS1000_AUTOPILOT_VERTICALSPEED_MFD
ap_flc|press|input AS1000_AUTOPILOT_FLIGHTLEVELCHANGE_MFD
ap_nose_up|press|input AS1000_AUTOPILOT_VERTICALSPEED_UP_MFD
ap_nose_down|press|input AS1000_AUTOPILOT_VERTICALSPEED_DOWN_MFD
"""

MSFS_KEYS_MISSING = """
gps.cdi_dots gps.cdi_dot_nm gps.to_from_enum gps.wpt_id37 audio.adf2_bool nav.nav1_obs_deg
nav.nav1_cdi_dots nav.nav1_gs_dots nav.nav1_tofrom_enum nav.nav1_gsflag_bool nav.nav2_obs_deg
nav.nav2_cdi_dots nav.nav2_tofrom_enum nav.adf1_rel_deg nav.adf1_card_deg ap.hdg_bug_deg
ap.on_bool ap.hdg_st_enum ap.nav_st_enum ap.gpss_st_enum ap.apr_st_enum ap.gs_st_enum
ap.bc_st_enum ap.vs_st_enum ap.alt_st_enum ap.vs_sel_fpm ap.power_bool ap.ready_bool
ap.test_bool ap.mistrim_enum ap.fail_enum radio.adf1_khz radio.adf1_stby_khz clock.ut_min
clock.lt_min clock.et_sec clock.mode_enum clock.oat_knob_enum env.oat_metric_bool
elec.batt_volts_ind_v ann.oil_press_enum ann.low_vac_bool elec.bus_volts_v nav.hsi_source_enum
nav.marker_outer_bool nav.marker_middle_bool nav.marker_inner_bool gps.cdi_mode_enum
gps.seq_enum gps.tune_enum gps2.dtk_deg gps2.brg_deg gps2.dis_nm gps2.ete_min gps2.xtk_nm
gps2.cdi_dots gps2.cdi_dot_nm gps2.to_from_enum gps2.wpt_id37 gps2.cdi_mode_enum gps2.seq_enum
gps2.tune_enum radio.com1_vol_ratio radio.nav1_vol_ratio radio.com2_vol_ratio
radio.nav2_vol_ratio
""".split()

MSFS_COMMANDS_MISSING = """
gps.clr_hold gps.coarse_up gps.coarse_down gps.fine_up gps.fine_down gps.nav_com_tog
gps.com_vol_push gps.vloc_vol_up gps.vloc_vol_down gps.vloc_vol_push gps2.cdi gps2.obs gps2.msg
gps2.fpl gps2.proc gps2.vnav gps2.direct gps2.menu gps2.clr gps2.clr_hold gps2.ent gps2.com_ff
gps2.vloc_ff gps2.zoom_in gps2.zoom_out gps2.coarse_up gps2.coarse_down gps2.fine_up
gps2.fine_down gps2.chapter_up gps2.chapter_down gps2.page_up gps2.page_down gps2.nav_com_tog
gps2.cursor gps2.com_vol_up gps2.com_vol_down gps2.com_vol_push gps2.vloc_vol_up
gps2.vloc_vol_down gps2.vloc_vol_push adf1.swap clock.mode clock.timer_start_stop
clock.timer_reset ap.hdg ap.hdg_nav ap.nav ap.apr ap.rev ap.alt ap.vs ap.vs_up ap.vs_down
""".split()

# The routes MSFS uses on aircraft that lack a key's input events. All four
# are unverified.
MSFS_FALLBACKS = {
    "ctl.fuel_sel_enum": {
        "simvar": "FUEL TANK SELECTOR",
        "index": 1,
        "simvar_unit": "enum",
        "table": [[0, 0], [1, 4], [2, 1], [3, 3], [16, 4]],
        "verified": False,
        "note": "tank selector variable; raw 1 and 16 both read as 4",
        "optional": True,
        "write": {
            "choices": [
                {"value": 1, "event": "FUEL_SELECTOR_LEFT"},
                {"value": 3, "event": "FUEL_SELECTOR_RIGHT"},
                {"value": 4, "event": "FUEL_SELECTOR_ALL"},
            ]
        },
    },
    "ctl.altstatic_ratio": {
        "simvar": "ALTERNATE STATIC SOURCE OPEN",
        "simvar_unit": "bool",
        "verified": False,
        "note": "read the variable, flip it with the toggle event",
        "optional": True,
        "write": {"toggle_bits": [{"weight": 1, "event": "TOGGLE_ALTERNATE_STATIC"}]},
    },
    "sw.bat_bool": {
        "simvar": "ELECTRICAL MASTER BATTERY",
        "index": 1,
        "simvar_unit": "bool",
        "verified": False,
        "note": "master battery variable and its set event",
        "optional": True,
        "write": {"event": "BATTERY1_SET"},
    },
    "sw.avionics_bool": {
        "simvar": "AVIONICS MASTER SWITCH",
        "index": 1,
        "simvar_unit": "bool",
        "verified": False,
        "note": "avionics master variable and its set event",
        "write": {"event": "AVIONICS_MASTER_SET"},
    },
}

NOTES = {
    "xplane_g1000": "G1000 values and bezel commands for X-Plane; the key and command names "
    "are the G1000 ones of the catalogue only.",
    "msfs": "MSFS values, events and input events of the main panel. Keys with input "
    "events carry a fallback for aircraft that lack them.",
    "msfs_g1000": "MSFS G1000 values and bezel controls: input events of the PFD and MFD "
    "bezels, a few events for the altitude and baro knobs.",
}

# Notes of single rows, where a row needs more than "checked" or "not checked".
ROW_NOTES = {
    "eng.hobbs_h[1]": "the dataref counts seconds; scaled to hours",
    "ind.turn_rate_dps": "the dataref's roll-based rate, scaled to the panel's rate",
    "fuel.left_gal": "kilograms of fuel scaled to gallons",
    "fuel.right_gal": "kilograms of fuel scaled to gallons",
    "fuel.tot_used_gal": "kilograms of fuel scaled to gallons",
    "fuel.tot_init_gal": "kilograms of fuel scaled to gallons",
    "eng.egt_f[1]": "degrees Celsius converted to Fahrenheit",
    "eng.cht_f": "degrees Celsius converted to Fahrenheit",
    "eng.ff_gph[1]": "kilograms per second scaled to gallons per hour",
    "gps.gs_kt": "metres per second scaled to knots",
    "clock.ut_min": "seconds since midnight scaled to minutes",
    "clock.lt_min": "seconds since midnight scaled to minutes",
    "radio.nav1_khz": "the dataref holds tens of kilohertz",
    "radio.nav1_stby_khz": "the dataref holds tens of kilohertz",
    "radio.nav2_khz": "the dataref holds tens of kilohertz",
    "radio.nav2_stby_khz": "the dataref holds tens of kilohertz",
    "clock.oat_knob_enum": "aircraft-specific dataref; missing on other aircraft",
    "ctl.fuel_cutoff_ratio": "aircraft-specific dataref; written by toggling the shut-down command",
    "gps.zoom_in": "the unit's zoom commands run the other way round",
    "gps.zoom_out": "the unit's zoom commands run the other way round",
    "gps2.zoom_in": "the unit's zoom commands run the other way round",
    "gps2.zoom_out": "the unit's zoom commands run the other way round",
    "gps.clr_hold": "CLR held down",
    "gps2.clr_hold": "CLR held down",
    "adf1.swap": "the command name is spelled so in the simulator",
    "ind.baro_inhg#msfs": "written in 1/16 millibar steps",
    "xpdr.code_sqk#msfs": "read and written as four BCD digits",
    "xpdr.mode_enum#msfs": "the simulator's states reordered to the panel's",
    "ctl.magneto_enum#msfs": "left and right magneto bits; 1 and 2 are reached by toggling",
    "ctl.fuel_sel_enum#msfs": "the selector's input event, translated through the table",
    "g1000.pfd.clr_hold": "a plain press of CLR",
    "g1000.mfd.clr_hold": "a plain press of CLR",
}


def default_note(verified):
    return "checked in the simulator" if verified else "not yet checked in the simulator"


def row_note(name, verified, sim=None):
    if sim is not None and name + "#" + sim in ROW_NOTES:
        return ROW_NOTES[name + "#" + sim]
    if sim != "msfs" and name in ROW_NOTES:
        return ROW_NOTES[name]
    if sim == "msfs" and name.startswith("g1000.") and name in ROW_NOTES:
        return ROW_NOTES[name]
    return default_note(verified)


# --------------------------------------------------------------------------
# Reading the compact rows.


def rows(text, columns):
    out = []
    for line in text.strip("\n").split("\n"):
        cells = line.split("|")
        assert len(cells) == columns, line
        out.append([c.strip() for c in cells])
    return out


def number(literal):
    """A literal as written: an int without fraction or exponent, else a float."""
    if any(c in literal for c in ".eE"):
        value = float(literal)
        assert repr(value) == literal, literal
        return value
    return int(literal)


def whole(literal):
    value = int(literal)
    assert str(value) == literal, literal
    return value


def unit_of(key):
    """The catalogue's unit word is the last word of the key's field name."""
    field = key.split(".", 1)[1].split("[", 1)[0]
    return field.rsplit("_", 1)[-1]


def table_of(text):
    """'table 0 to 1; 1 to 4' -> [[0, 1], [1, 4]]."""
    assert text.startswith("table "), text
    pairs = []
    for part in text[len("table ") :].split("; "):
        raw, canonical = part.split(" to ")
        pairs.append([number(raw), number(canonical)])
    return pairs


def choices_of(text):
    """'1 by E param 1; 0 by F' -> [{"value": 1, "event": "E", "param": 1}, ...]."""
    out = []
    for part in text.split("; "):
        value, rest = part.split(" by ")
        choice = {"value": number(value)}
        if " param " in rest:
            event, param = rest.split(" param ")
            choice["event"] = event
            choice["param"] = whole(param)
        else:
            choice["event"] = rest
        out.append(choice)
    return out


def toggle_bits_of(text):
    """'1 by E; 2 by F' -> [{"weight": 1, "event": "E"}, ...]."""
    out = []
    for part in text.split("; "):
        weight, event = part.split(" by ")
        out.append({"weight": whole(weight), "event": event})
    return out


def write_of(text):
    """The write column of an MSFS key row."""
    if text.startswith("inputs "):
        return {"inputs": text[len("inputs ") :].split(", ")}
    write = {}
    for part in text.split(", "):
        word, _, rest = part.partition(" ")
        if word == "event":
            write["event"] = rest
        elif word == "bcd16":
            assert rest == ""
            write["bcd16"] = True
        elif word == "simvar":
            simvar, unit = rest.rsplit(" in ", 1)
            write["simvar"] = simvar
            write["simvar_unit"] = unit
        elif word == "scale":
            write["scale"] = number(rest)
        elif word == "choices":
            write["choices"] = choices_of(rest)
        elif word == "toggle_bits":
            write["toggle_bits"] = toggle_bits_of(rest)
        elif word == "input":
            write["input"] = rest
        else:
            raise AssertionError(text)
    # Keep the record's declared field order.
    order = ["event", "bcd16", "choices", "simvar", "simvar_unit", "toggle_command",
             "toggle_bits", "input", "inputs", "scale", "offset"]
    return {k: write[k] for k in order if k in write}


def bits_of(text):
    """'A, index 1, bool, weight 1; B, index 1, bool, weight 2' -> RawBitPart list."""
    out = []
    for part in text.split("; "):
        simvar, index, unit, weight = part.split(", ")
        assert index.startswith("index ") and weight.startswith("weight ")
        out.append({
            "simvar": simvar,
            "simvar_unit": unit,
            "index": whole(index[len("index ") :]),
            "weight": number(weight[len("weight ") :]),
        })
    return out


def flags_of(text):
    flags = [f for f in text.split(", ") if f]
    for f in flags:
        assert f in ("verified", "optional", "fallback"), text
    return flags


# --------------------------------------------------------------------------
# Building the documents.


def xplane_key(key, dataref, index, scale, offset, flags, write=None):
    verified = "verified" in flags
    entry = {"dataref": dataref}
    if index:
        entry["index"] = whole(index)
    entry["unit"] = unit_of(key)
    if scale:
        entry["scale"] = number(scale)
    if offset:
        entry["offset"] = number(offset)
    entry["verified"] = verified
    entry["note"] = row_note(key, verified)
    if "optional" in flags:
        entry["optional"] = True
    if write:
        entry["write"] = write
    return entry


def xplane_main():
    keys = {}
    for key, dataref, index, scale, offset, extra in rows(XPLANE_KEYS, 6):
        flags = [f for f in extra.split(", ") if f]
        write = None
        for f in list(flags):
            if f.startswith("write toggle_command "):
                write = {"toggle_command": f[len("write toggle_command ") :]}
                flags.remove(f)
        for f in flags:
            assert f in ("verified", "optional"), extra
        assert key not in keys, key
        keys[key] = xplane_key(key, dataref, index, scale, offset, flags, write)

    commands = {}
    for unit, device in (("gps", "g430n1"), ("gps2", "g430n2")):
        for word, target, duration in rows(XPLANE_GPS_COMMANDS, 3):
            name = unit + "." + word
            verified = name == "gps.cdi"
            row = {"command": "sim/GPS/" + device + "_" + target}
            if duration:
                row["duration"] = number(duration)
            row["verified"] = verified
            row["note"] = row_note(name, verified)
            commands[name] = row
    for name, target, duration in rows(XPLANE_COMMANDS, 3):
        row = {"command": target}
        if duration:
            row["duration"] = number(duration)
        row["verified"] = False
        row["note"] = row_note(name, False)
        assert name not in commands, name
        commands[name] = row

    assert len(keys) == 135, len(keys)
    assert sorted(commands) == sorted(COMMANDS) and len(commands) == 78
    return document("xplane", None, keys, commands)


def xplane_g1000(main_keys):
    keys = {}
    for key, dataref, index, scale, offset in rows(XPLANE_G1000_KEYS, 5):
        assert key not in keys, key
        keys[key] = xplane_key(key, dataref, index, scale, offset, [])

    def command_row(name, target, duration, verified):
        return {
            "command": target,
            "duration": number(duration),
            "verified": verified,
            "note": row_note(name, verified),
        }

    commands = {}
    words = rows(XPLANE_G1000_COMMANDS, 3)
    assert [w for w, _, _ in words] == G1000_KEY_WORDS
    for unit, device in (("pfd", "g1000n1"), ("mfd", "g1000n3")):
        for word, target, duration in words:
            name = "g1000." + unit + "." + word
            commands[name] = command_row(name, "sim/GPS/" + device + "_" + target, duration, False)
    mfd_words = rows(XPLANE_G1000_MFD_COMMANDS, 3)
    assert [w for w, _, _ in mfd_words] == G1000_MFD_WORDS
    for word, target, duration in mfd_words:
        name = "g1000.mfd." + word
        commands[name] = command_row(name, "sim/GPS/g1000n3_" + target, duration, False)
    commands[G1000_BACKUP] = command_row(
        G1000_BACKUP, "sim/GPS/G1000_display_reversion", "0.1", True)

    # The bezel's up and down rows carry duration 0, except the two pan rows.
    for name, row in commands.items():
        if name.endswith(("_up", "_down")) and not name.endswith(("pan_up", "pan_down")):
            assert row["duration"] == 0, name

    assert len(keys) == 71, len(keys)
    assert not set(keys) & set(main_keys)
    assert sorted(commands) == sorted(G1000_COMMANDS) and len(commands) == 143
    return document("xplane", NOTES["xplane_g1000"], keys, commands)


def msfs_key(key, read, index, simvar_unit, conversion, write, flags, fallback=None):
    verified = "verified" in flags
    entry = {}
    input_name = None
    bits = None
    if read.startswith("input "):
        input_name = read[len("input ") :]
    elif read.startswith("bits "):
        bits = bits_of(read[len("bits ") :])
    else:
        entry["simvar"] = read
    if index:
        entry["index"] = whole(index)
    entry["unit"] = unit_of(key)
    if simvar_unit:
        entry["simvar_unit"] = simvar_unit
    if conversion.startswith("scale "):
        entry["scale"] = number(conversion[len("scale ") :])
    elif conversion:
        entry["table"] = table_of(conversion)
    entry["verified"] = verified
    entry["note"] = row_note(key, verified, "msfs")
    if "optional" in flags:
        entry["optional"] = True
    if write:
        entry["write"] = write_of(write)
    if input_name is not None:
        entry["input"] = input_name
    if bits is not None:
        entry["bits"] = bits
    if "fallback" in flags:
        entry["fallback"] = fallback
    return entry


def msfs_main():
    keys = {}
    for key, read, index, simvar_unit, conversion, write, flags in rows(MSFS_KEYS, 7):
        flags = flags_of(flags)
        assert key not in keys, key
        keys[key] = msfs_key(key, read, index, simvar_unit, conversion, write, flags,
                             MSFS_FALLBACKS.get(key))
    with_fallback = {k for k, e in keys.items() if "fallback" in e}
    assert with_fallback == set(MSFS_FALLBACKS), with_fallback

    commands = {}
    for name, event in rows(MSFS_COMMANDS, 2):
        assert name not in commands, name
        commands[name] = {"event": event, "verified": False, "note": default_note(False)}

    assert len(keys) == 69 and len(MSFS_KEYS_MISSING) == 66
    assert len(set(MSFS_KEYS_MISSING)) == 66 and not set(keys) & set(MSFS_KEYS_MISSING)
    assert len(commands) == 24 and len(MSFS_COMMANDS_MISSING) == 54
    assert len(set(MSFS_COMMANDS_MISSING)) == 54
    assert not set(commands) & set(MSFS_COMMANDS_MISSING)
    assert sorted(set(commands) | set(MSFS_COMMANDS_MISSING)) == sorted(COMMANDS)
    return document("msfs", NOTES["msfs"], keys, commands)


def msfs_g1000_row(name, kind, row, verified):
    out = {"kind": kind}
    for part in row.split(", "):
        word, _, rest = part.partition(" ")
        if word == "input":
            out["input"] = rest
        elif word == "event":
            out["event"] = rest
        elif word == "dir":
            out["dir"] = whole(rest)
        elif word == "x":
            out["x"] = number(rest)
        elif word == "y":
            out["y"] = number(rest)
        elif word == "param":
            out["param"] = whole(rest)
        else:
            raise AssertionError(row)
    order = ["kind", "input", "event", "dir", "x", "y", "param"]
    out = {k: out[k] for k in order if k in out}
    out["verified"] = verified
    out["note"] = row_note(name, verified, "msfs")
    return out


def msfs_g1000(main_keys, xplane_g1000_keys):
    keys = {}
    for key, read, index, simvar_unit, conversion, write, flags in rows(MSFS_G1000_KEYS, 7):
        flags = flags_of(flags)
        assert "fallback" not in flags, key
        keys[key] = msfs_key(key, read, index, simvar_unit, conversion, write, flags)

    commands = {}
    words = rows(MSFS_G1000_COMMANDS, 4)
    assert sorted(w for w, _, _, _ in words) == sorted(G1000_KEY_WORDS) and len(words) == 65
    for word, kind, row, verified_rule in words:
        assert verified_rule in ("", "PFD row only", "neither"), verified_rule
        for unit in ("pfd", "mfd"):
            name = "g1000." + unit + "." + word
            text = row
            if " / _MFD" in text:
                pfd_input = text.split(", ")[0][len("input ") :].split(" / ")[0]
                assert pfd_input.endswith("_PFD"), text
                replacement = pfd_input if unit == "pfd" else pfd_input[: -len("_PFD")] + "_MFD"
                text = text.replace(pfd_input + " / _MFD", replacement)
            assert "_PFD / " not in text and " / " not in text, text
            verified = verified_rule == "" or (verified_rule == "PFD row only" and unit == "pfd")
            commands[name] = msfs_g1000_row(name, kind, text, verified)
    mfd_words = rows(MSFS_G1000_MFD_COMMANDS, 3)
    assert [w for w, _, _ in mfd_words] == G1000_MFD_WORDS
    for word, kind, row in mfd_words:
        name = "g1000.mfd." + word
        commands[name] = msfs_g1000_row(name, kind, row, True)
    commands[G1000_BACKUP] = msfs_g1000_row(
        G1000_BACKUP, "press", "input AS1000_DISPLAYBACKUP_MIDCOM", False)

    assert len(keys) == 7 and set(keys) <= set(xplane_g1000_keys)
    assert not set(keys) & set(main_keys)
    assert sorted(commands) == sorted(G1000_COMMANDS) and len(commands) == 143
    return document("msfs", NOTES["msfs_g1000"], keys, commands)


def document(sim, note, keys, commands):
    doc = {"schema": SCHEMA, "sim": sim}
    if note is not None:
        doc["note"] = note
    # Byte order of the names, the order the loader visits them in.
    by_bytes = lambda m: {k: m[k] for k in sorted(m, key=lambda s: s.encode("utf-8"))}
    doc["keys"] = by_bytes(keys)
    doc["commands"] = by_bytes(commands)
    return doc


def check_whole_numbers(node, path=""):
    """Whole-number fields must be ints: the reader refuses 1.0 there."""
    if isinstance(node, dict):
        for k, v in node.items():
            if k in ("index", "dir", "param") or (k == "weight" and "event" in node):
                assert isinstance(v, int) and not isinstance(v, bool), path + "/" + k
            check_whole_numbers(v, path + "/" + k)
    elif isinstance(node, list):
        for i, v in enumerate(node):
            check_whole_numbers(v, path + "/" + str(i))


def write(name, doc):
    check_whole_numbers(doc)
    text = json.dumps(doc, indent=2, ensure_ascii=False, allow_nan=False) + "\n"
    path = os.path.join(OUT_DIR, name)
    with open(path, "w", encoding="utf-8", newline="\r\n") as f:
        f.write(text)
    print(f"{path}: {len(doc['keys'])} keys, {len(doc['commands'])} commands")


def main():
    xp = xplane_main()
    xg = xplane_g1000(xp["keys"])
    ms = msfs_main()
    mg = msfs_g1000(ms["keys"], xg["keys"])

    # The catalogue's main table is exactly the X-Plane main keys; MSFS maps
    # part of it and lists the rest as missing.
    assert sorted(set(ms["keys"]) | set(MSFS_KEYS_MISSING)) == sorted(xp["keys"])

    os.makedirs(OUT_DIR, exist_ok=True)
    write("xplane_main.json", xp)
    write("xplane_g1000.json", xg)
    write("msfs_main.json", ms)
    write("msfs_g1000.json", mg)
    return 0


if __name__ == "__main__":
    sys.exit(main())
