// The embedded documents: carried byte for byte, and loading into complete
// tables. The built-in data is the loader's only input in production, so this
// is the test that keeps a refusal from ever shipping.
#include "mapping/documents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "mapping/loader.hpp"
#include "mapping/reader.hpp"
#include "protocol/catalogue.hpp"

namespace vantrel::mapping {
namespace {

using protocol::SimKind;

// Reads a document from the source tree in binary mode, so CR bytes reach the comparison
// unchanged. A file that cannot be read gives an empty string, which stops the case at the
// emptiness check.
std::string read_file(const std::string& name) {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/src/mapping/documents/" + name,
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(EmbeddedDocuments, AreTheFilesOnDiskByteForByte) {
  const std::pair<std::string_view, const char*> docs[] = {
      {documents::xplane_main(), "xplane_main.json"},
      {documents::xplane_g1000(), "xplane_g1000.json"},
      {documents::msfs_main(), "msfs_main.json"},
      {documents::msfs_g1000(), "msfs_g1000.json"},
  };
  for (const auto& [embedded, file] : docs) {
    // Names the file in any failure from this iteration.
    SCOPED_TRACE(file);
    const std::string on_disk = read_file(file);
    ASSERT_FALSE(on_disk.empty());
    EXPECT_EQ(embedded, on_disk);
    // CRLF everywhere (a checkout or an editor that "fixed" the line ends
    // shows here), and no byte-order mark.
    std::size_t lf = 0, crlf = 0;
    // Counts every LF and, separately, those preceded by CR. Equal counts mean there is no bare
    // LF. A file with no line ends would pass that trivially, which is why at least 101 LFs are
    // required.
    for (std::size_t i = 0; i < embedded.size(); ++i) {
      if (embedded[i] != '\n') continue;
      ++lf;
      if (i > 0 && embedded[i - 1] == '\r') ++crlf;
    }
    EXPECT_GT(lf, 100u);
    EXPECT_EQ(lf, crlf);
    // The first three bytes must not be the byte-order mark, and the document must open directly
    // with its brace.
    EXPECT_NE(embedded.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(embedded.front(), '{');
  }
}

// Collects entry names into a set. Repeated names collapse, so comparisons with it check which
// names are present, not how many times.
std::set<std::string> names_of(const std::vector<Entry>& entries) {
  std::set<std::string> out;
  for (const auto& e : entries) out.insert(e.name);
  return out;
}

TEST(EmbeddedDocuments, XPlaneLoadsEveryKeyAndCommand) {
  auto loaded = load_mappings(SimKind::XPlane);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  const Mappings& m = loaded.value();
  EXPECT_EQ(m.sim, SimKind::XPlane);
  EXPECT_EQ(m.keys.size(), 206u);
  EXPECT_EQ(m.commands.size(), 221u);
  EXPECT_TRUE(m.fallbacks.empty());
  EXPECT_TRUE(m.gaps.empty());

  // Every catalogue key and command, each once.
  std::set<std::string> catalogue;
  // The four catalogue tables are merged into one set. Set equality shows that the loaded keys and
  // the catalogue name the same things; repeats only show through the size check.
  for (const auto& k : protocol::KEYS) catalogue.insert(std::string(k.name));
  for (const auto& k : protocol::G1000_PFD_KEYS) catalogue.insert(std::string(k.name));
  for (const auto& k : protocol::G1000_MFD_KEYS) catalogue.insert(std::string(k.name));
  for (const auto& k : protocol::G1000_PANEL_KEYS) catalogue.insert(std::string(k.name));
  EXPECT_EQ(names_of(m.keys), catalogue);
  std::set<std::string> commands;
  for (const auto& c : m.commands) commands.insert(c.name);
  // The set keeps 221 names from 221 commands, so no command name is repeated.
  EXPECT_EQ(commands.size(), 221u);
  for (const auto& c : protocol::COMMANDS) EXPECT_TRUE(commands.contains(std::string(c))) << c;

  // Main keys in byte order first, then the G1000 keys.
  EXPECT_EQ(m.keys.front().name, "ann.low_vac_bool");
  // Index 134 is the last main key and 135 the first G1000 key, so the main document supplies 135
  // of the 206 keys.
  EXPECT_EQ(m.keys[134].name, "xpdr.mode_enum");
  EXPECT_EQ(m.keys[135].name, "ahrs.hdg_deg");

  const auto* zoom_in = find_command(m.commands, "gps.zoom_in");
  ASSERT_NE(zoom_in, nullptr);
  // The expected targets are crossed relative to the command names, and the check holds the
  // document to exactly that mapping.
  EXPECT_EQ(zoom_in->target, "sim/GPS/g430n1_zoom_out");
  EXPECT_EQ(find_command(m.commands, "gps2.zoom_out")->target, "sim/GPS/g430n2_zoom_in");
  const auto* clr = find_command(m.commands, "gps.clr");
  const auto* clr_hold = find_command(m.commands, "gps.clr_hold");
  // Plain clear and its hold variant share one target and differ only in duration, 0.1 versus 2.5.
  EXPECT_EQ(clr->target, clr_hold->target);
  EXPECT_EQ(clr->duration, 0.1);
  EXPECT_EQ(clr_hold->duration, 2.5);
  EXPECT_TRUE(find_command(m.commands, "gps.cdi")->verified);
  EXPECT_FALSE(find_command(m.commands, "gps2.cdi")->verified);
  EXPECT_EQ(find_command(m.commands, "gps.coarse_up")->duration, 0.0);
  EXPECT_EQ(find_command(m.commands, "adf1.swap")->target, "sim/radios/adf1_standy_flip");
  EXPECT_EQ(find_command(m.commands, "g1000.mfd.fms_push")->target, "sim/GPS/g1000n3_cursor");
  EXPECT_EQ(find_command(m.commands, "g1000.pfd.pan_up")->duration, 0.1);
  EXPECT_TRUE(find_command(m.commands, "g1000.audio.display_backup")->verified);

  const Entry* egt = find_entry(m.keys, "eng.egt_f[1]");
  ASSERT_NE(egt, nullptr);
  // EGT reads element 0 of its dataref. A raw 100 becomes 100 × 1.8 + 32 = 212, which shows that
  // the scale is applied before the offset.
  EXPECT_EQ(egt->read,
            ReadSource(read_source::Dataref{"sim/cockpit2/engine/indicators/EGT_deg_cel", 0u}));
  EXPECT_EQ(egt->scale, 1.8);
  EXPECT_EQ(egt->offset, 32.0);
  EXPECT_EQ(egt->read_value(100).second, 212.0);
  const Entry* oil = find_entry(m.keys, "eng.oil_t_f[1]");
  // Oil temperature carries identity scale and offset, so the conversion is per entry, not per _f
  // suffix.
  EXPECT_EQ(oil->scale, 1.0);
  EXPECT_EQ(oil->offset, 0.0);
  EXPECT_EQ(find_entry(m.keys, "eng.egt_cyl2_f")->scale, 1.0);

  const Entry* cutoff = find_entry(m.keys, "ctl.fuel_cutoff_ratio");
  EXPECT_TRUE(cutoff->optional);
  EXPECT_EQ(cutoff->write, WriteRoute(write_route::ToggleCommand{"sim/starters/shut_down"}));
  // These scales are the doubles nearest 1/3600 and 1/60, compared exactly.
  EXPECT_EQ(find_entry(m.keys, "eng.hobbs_h[1]")->scale, 0.0002777777777777778);
  EXPECT_EQ(find_entry(m.keys, "clock.ut_min")->scale, 0.016666666666666666);
}

TEST(EmbeddedDocuments, MsfsLoadsItsKeysCommandsAndFallbacks) {
  auto loaded = load_mappings(SimKind::Msfs);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  const Mappings& m = loaded.value();
  EXPECT_EQ(m.sim, SimKind::Msfs);
  EXPECT_EQ(m.keys.size(), 76u);
  EXPECT_EQ(m.commands.size(), 167u);
  EXPECT_EQ(m.fallbacks.size(), 4u);
  EXPECT_TRUE(m.gaps.empty());
  // Exactly four keys have a fallback entry.
  EXPECT_EQ(names_of(m.fallbacks),
            (std::set<std::string>{"ctl.altstatic_ratio", "ctl.fuel_sel_enum", "sw.avionics_bool",
                                   "sw.bat_bool"}));

  // The fuel selector reads its input event through a table; the fallback
  // reads the tank selector variable, where raw 1 and 16 both mean 4.
  const Entry* fuel = find_entry(m.keys, "ctl.fuel_sel_enum");
  ASSERT_NE(fuel, nullptr);
  EXPECT_EQ(fuel->read, ReadSource(read_source::Input{"FUEL_SELECTOR_1"}));
  // Raw input values map through a table rather than linearly: 0→1, 1→4, 2→3.
  EXPECT_EQ(fuel->read_value(0).second, 1.0);
  EXPECT_EQ(fuel->read_value(1).second, 4.0);
  EXPECT_EQ(fuel->read_value(2).second, 3.0);
  const Entry* fuel_fb = find_entry(m.fallbacks, "ctl.fuel_sel_enum");
  ASSERT_NE(fuel_fb, nullptr);
  EXPECT_EQ(fuel_fb->read, ReadSource(read_source::Simvar{"FUEL TANK SELECTOR", "enum", 1u}));
  EXPECT_EQ(fuel_fb->read_value(1), std::pair(protocol::Validity::Ok, 4.0));
  EXPECT_EQ(fuel_fb->read_value(16), std::pair(protocol::Validity::Ok, 4.0));
  std::set<std::string, std::less<>> none_offered;
  // With a set of offered input events, here empty so the input is not offered, the fallback entry
  // is chosen. With nullptr, the main entry is chosen.
  EXPECT_EQ(m.entry_for_aircraft("ctl.fuel_sel_enum", &none_offered), fuel_fb);
  EXPECT_EQ(m.entry_for_aircraft("ctl.fuel_sel_enum", nullptr), fuel);

  const Entry* magneto = find_entry(m.keys, "ctl.magneto_enum");
  ASSERT_NE(magneto, nullptr);
  // The magneto key reads two bool simvars as parts. The parts differ in name and in their last
  // field, 1.0 versus 2.0.
  const auto* bits = std::get_if<read_source::Bits>(&magneto->read);
  ASSERT_NE(bits, nullptr);
  ASSERT_EQ(bits->parts.size(), 2u);
  EXPECT_EQ(bits->parts[0], (BitPart{"RECIP ENG LEFT MAGNETO", "bool", 1u, 1.0}));
  EXPECT_EQ(bits->parts[1], (BitPart{"RECIP ENG RIGHT MAGNETO", "bool", 1u, 2.0}));
  // The write route is dereferenced here, which requires this key to have one; get_if then checks
  // which alternative it holds.
  const auto* toggles = std::get_if<write_route::ChoicesWithToggleBits>(&*magneto->write);
  ASSERT_NE(toggles, nullptr);
  EXPECT_EQ(toggles->bits.size(), 2u);
  EXPECT_EQ(toggles->choices.size(), 3u);

  // Each write route kind is pinned with all its fields: event, BCD event and simvar with unit and
  // numbers.
  EXPECT_EQ(find_entry(m.keys, "ind.baro_inhg")->write,
            WriteRoute(write_route::Event{"KOHLSMAN_SET", 541.8224, 0.0}));
  EXPECT_EQ(find_entry(m.keys, "xpdr.code_sqk")->write,
            WriteRoute(write_route::EventBcd16{"XPNDR_SET"}));
  EXPECT_EQ(find_entry(m.keys, "ctl.mixture_ratio[1]")->write,
            WriteRoute(write_route::Simvar{"GENERAL ENG MIXTURE LEVER POSITION:1", "percent", 100.0,
                                           0.0}));
  EXPECT_EQ(find_entry(m.keys, "ind.pitch_deg")->scale, -1.0);
  EXPECT_EQ(find_entry(m.keys, "xpdr.mode_enum")->write,
            WriteRoute(write_route::Simvar{"TRANSPONDER STATE:1", "enum", 1.0, 0.0}));
  EXPECT_EQ(find_entry(m.keys, "lights.dim_pedestal_ratio")->read,
            ReadSource(read_source::Input{"LIGHTING_PEDESTRAL_1"}));
  // input_events returns both event names in this order.
  EXPECT_EQ(find_entry(m.keys, "sw.avionics_bool")->input_events(),
            (std::vector<std::string>{"ELECTRICAL_LINE_BUS_1_TO_AVIONICS_BUS_1",
                                      "ELECTRICAL_LINE_BUS_2_TO_AVIONICS_BUS_2"}));

  EXPECT_TRUE(find_command(m.commands, "g1000.pfd.softkey_9")->verified);
  EXPECT_FALSE(find_command(m.commands, "g1000.mfd.softkey_9")->verified);
  EXPECT_FALSE(find_command(m.commands, "g1000.pfd.clr_hold")->verified);
  const auto* alt = find_command(m.commands, "g1000.pfd.alt_outer_up");
  EXPECT_EQ(alt->target, "AP_ALT_VAR_INC");
  // The G1000 row carries its own event and number. Commands without a row, such as baro_up, leave
  // g1000 empty.
  EXPECT_EQ(alt->g1000, (G1000Row{G1000Row::Event{"AP_ALT_VAR_INC", 1000}}));
  const auto* baro = find_command(m.commands, "g1000.mfd.baro_up");
  EXPECT_EQ(baro->target, "KOHLSMAN_INC");
  EXPECT_FALSE(baro->g1000.has_value());
  const auto* pan = find_command(m.commands, "g1000.mfd.pan_up_left");
  EXPECT_EQ(
      pan->g1000,
      (G1000Row{G1000Row::Input{"AS1000_RANGE_MFD", G1000Row::InputKind::Joystick, 0, -1.0, 1.0}}));
  EXPECT_EQ(find_command(m.commands, "g1000.pfd.fms_outer_up")->target, "AS1000_FMS_LOWER_PFD");
  EXPECT_EQ(find_command(m.commands, "gps.cdi")->target, "TOGGLE_GPS_DRIVES_NAV1");
  // MSFS has no hold variant of clear, and find_command returns nullptr for an unknown name.
  EXPECT_EQ(find_command(m.commands, "gps.clr_hold"), nullptr);
}

// Random damage to the real documents never crashes the reader or the
// loader: every outcome is a result or a refusal.
TEST(EmbeddedDocuments, MutatedDocumentsNeverCrashTheLoader) {
  // A fixed seed applies the same edits on every run, so the refusal count is reproducible.
  std::mt19937 rng(20240611);
  const std::string_view originals[] = {documents::xplane_main(), documents::xplane_g1000(),
                                        documents::msfs_main(), documents::msfs_g1000()};
  // Candidate bytes for insertion. The sizeof minus one below keeps the terminating NUL out of the
  // draw.
  const char interesting[] = "{}[]\",:0123456789.-+eE \r\ntfnu\\x\x80\xff";
  int refused = 0;
  constexpr int ROUNDS = 400;
  for (int round = 0; round < ROUNDS; ++round) {
    // Rounds cycle through the four documents, 100 rounds each.
    const std::size_t which = round % 4;
    std::string doc(originals[which]);
    // One to four edits per round.
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Stops once the document is empty, since rng() % doc.size() would then divide by zero.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      const std::size_t at = rng() % doc.size();
      // The four kinds of damage: erase 1 to 8 bytes, insert one candidate byte, flip one bit, or
      // truncate at the position.
      switch (rng() % 4) {
        case 0:
          doc.erase(at, 1 + rng() % 8);
          break;
        case 1:
          doc.insert(at, 1, interesting[rng() % (sizeof(interesting) - 1)]);
          break;
        case 2:
          doc[at] = static_cast<char>(doc[at] ^ (1 << (rng() % 8)));
          break;
        default:
          doc.resize(at);
          break;
      }
    }
    const SimKind sim = which < 2 ? SimKind::XPlane : SimKind::Msfs;
    // An even index puts the damaged text in the main slot and an odd index in the G1000 slot. The
    // other slot takes the untouched original for the same simulator, chosen by index below 2.
    const std::string_view main =
        which % 2 == 0 ? std::string_view(doc)
                       : (which < 2 ? documents::xplane_main() : documents::msfs_main());
    const std::string_view g1000 =
        which % 2 == 1 ? std::string_view(doc)
                       : (which < 2 ? documents::xplane_g1000() : documents::msfs_g1000());
    auto loaded = load_mappings_from(sim, main, g1000);
    if (!loaded.ok()) {
      ++refused;
      // Every refusal must carry the "mapping file: " prefix, whichever stage refused.
      EXPECT_THAT(loaded.error().message, ::testing::StartsWith("mapping file: "));
    }
  }
  // Most random damage is caught; a flip inside a note may load fine.
  EXPECT_GT(refused, ROUNDS / 2);
}

}  // namespace
}  // namespace vantrel::mapping
