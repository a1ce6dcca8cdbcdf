/*
 * Streams an apt.dat file in fixed-size chunks and looks only at each line's first token; whole
 * lines with a kept token go to AptParser, and every other line is skipped without being copied.
 * AptParser splits each line into fields and opens an AirportBuilder on an airport row. It feeds
 * that builder runway and metadata rows until the next airport, seaplane or heliport row, or the
 * end of the file, calls finish. AirportBuilder::finish picks the position, rounds the longest
 * runway and records the id in the shared taken set, so the first file read keeps a repeated id.
 */
#include "navdata/apt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "navdata/files.hpp"
#include "protocol/json.hpp"

namespace vantrel::navdata::apt {

namespace {

// Lines longer than the buffer still work, because carry gathers them across reads.
constexpr std::size_t BUFFER_SIZE = 1 << 20;
// The longest kept first token ("1302"): a longer one needs no more bytes.
constexpr std::size_t LONGEST_TOKEN = 4;
constexpr double DEG_TO_RAD = 0.017453292519943295;
constexpr double FEET_PER_NM = 6076.11549;

// The first token ends at these bytes. A vertical tab does not end it, so a
// line "1\v..." is not an airport row.
bool ends_token(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_kept(std::string_view token) {
  return token == "1" || token == "16" || token == "17" || token == "100" || token == "1302";
}

// The rows of one file and the airport in progress.
class AptParser {
 public:
  AptParser(std::unordered_set<std::string>& taken, std::vector<NavItem>& out)
      : taken_(taken), out_(out) {}

  void line(std::string_view bytes) {
    // The fields may point into bytes or into repaired_, so both must stay unchanged while this
    // line is handled.
    split_fields(detail::repaired_line(bytes, repaired_), fields_);
    if (fields_.empty()) return;
    const std::string_view row = fields_[0];
    // An airport row needs its id in field 4; a shorter "1" row falls to the next branch and only
    // closes the current airport.
    if (row == "1" && fields_.size() > 4) {
      finish();
      current_.emplace();
      NavItem& item = current_->item;
      item.kind = NavKind::Apt;
      // An elevation that does not parse leaves elev_ft at its default.
      if (auto e = protocol::parse_float(fields_[1])) item.elev_ft = round_elevation(*e);
      item.id = fields_[4];
      // Gets no name when the row has no field 5.
      item.name = detail::join_from(fields_, 5);
    } else if (row == "1" || row == "16" || row == "17") {
      // Seaplane bases and heliports are not listed; their rows that follow
      // must not land on the airport before them.
      finish();
    } else if (row == "1302") {
      // Metadata and runway rows with no open airport, for example after a heliport row, are
      // ignored.
      if (current_ && fields_.size() > 2) metadata();
    } else if (row == "100") {
      // Field 19 is the second end's longitude, so at least 20 fields are needed.
      if (current_ && fields_.size() > 19) runway();
    }
  }

  void finish() {
    if (!current_) return;
    auto item = std::move(*current_).finish(taken_);
    current_.reset();
    if (item) out_.push_back(std::move(*item));
  }

 private:
  void metadata() {
    const std::string_view key = fields_[1];
    if (key == "region_code") {
      current_->item.region = fields_[2];
    } else if (key == "datum_lat") {
      current_->datum_lat = protocol::parse_float(fields_[2]);
    } else if (key == "datum_lon") {
      current_->datum_lon = protocol::parse_float(fields_[2]);
    }
  }

  void runway() {
    // A surface that does not parse is kept as none, and the runway still counts.
    const std::optional<std::uint8_t> surface = protocol::parse_u8(fields_[2]);
    if (surface == 13) return;  // water runways do not make a land airport's position
    auto lat1 = protocol::parse_float(fields_[9]);
    auto lon1 = protocol::parse_float(fields_[10]);
    auto lat2 = protocol::parse_float(fields_[18]);
    auto lon2 = protocol::parse_float(fields_[19]);
    if (!lat1 || !lon1 || !lat2 || !lon2) return;
    AirportBuilder& b = *current_;
    // The first land runway with parsable ends fixes the fallback position at the midpoint of its
    // ends: ends (47.0, 8.0) and (47.2, 8.4) give (47.1, 8.2).
    if (!b.runway_seen) {
      b.runway_seen = true;
      b.first_runway_mid = airspace::Point{(*lat1 + *lat2) / 2.0, (*lon1 + *lon2) / 2.0};
    }
    // Only a strictly longer runway replaces the kept length and surface, so on a tie the earlier
    // runway stays.
    const double length = distance_nm(*lat1, *lon1, *lat2, *lon2) * FEET_PER_NM;
    if (length > b.longest_ft) {
      b.longest_ft = length;
      b.longest_surface = surface;
    }
  }

  std::unordered_set<std::string>& taken_;
  std::vector<NavItem>& out_;
  std::optional<AirportBuilder> current_;
  std::vector<std::string_view> fields_;
  std::string repaired_;
};

}  // namespace

std::optional<NavItem> AirportBuilder::finish(std::unordered_set<std::string>& taken) && {
  // Both datum values must parse; a single one falls back to the runway midpoint.
  if (datum_lat && datum_lon) {
    item.lat = *datum_lat;
    item.lon = *datum_lon;
  } else if (first_runway_mid) {
    item.lat = first_runway_mid->lat;
    item.lon = first_runway_mid->lon;
  } else {
    return std::nullopt;
  }
  if (std::fabs(item.lat) > 90.0 || std::fabs(item.lon) > 180.0) return std::nullopt;
  if (longest_ft > 0.0) {
    const double feet = std::round(longest_ft);
    // Rounds to whole feet and saturates at the uint32 maximum instead of casting a value out of
    // range.
    constexpr double MAX = std::numeric_limits<std::uint32_t>::max();
    item.rwy_ft =
        feet >= MAX ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(feet);
    item.rwy_surface = longest_surface;
  }
  if (taken.contains(item.id)) return std::nullopt;
  taken.insert(item.id);
  return std::move(item);
}

Status read_apt_file(const std::filesystem::path& path, std::unordered_set<std::string>& taken,
                     std::vector<NavItem>& out) {
  // The descriptor is closed by Fd on every return path.
  detail::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(detail::read_error(path, errno));
  auto buffer = std::make_unique<char[]>(BUFFER_SIZE);
  AptParser parser(taken, out);

  // At a line start `carry` holds the bytes of a first token cut by the
  // buffer's end; in Keep it holds the kept line so far.
  enum class Mode { Start, Skip, Keep } mode = Mode::Start;
  std::string carry;

  for (;;) {
    const long got = detail::read_some(fd.get(), buffer.get(), BUFFER_SIZE);
    if (got < 0) return fail(detail::read_error(path, errno));
    if (got == 0) break;
    const char* data = buffer.get();
    const std::size_t n = static_cast<std::size_t>(got);
    std::size_t i = 0;
    while (i < n) {
      if (mode == Mode::Skip) {
        // In Skip mode only the next line feed matters; a line that runs past the chunk stays in
        // Skip for the next read.
        const void* lf = std::memchr(data + i, '\n', n - i);
        if (!lf) break;
        i = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
        mode = Mode::Start;
        continue;
      }
      if (mode == Mode::Keep) {
        const void* lf = std::memchr(data + i, '\n', n - i);
        if (!lf) {
          carry.append(data + i, n - i);
          break;
        }
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
        carry.append(data + i, end - i);
        // Parses the gathered line, without its line feed, once the line feed arrives.
        parser.line(carry);
        carry.clear();
        i = end + 1;
        mode = Mode::Start;
        continue;
      }
      // Start of a line, or of the rest of a cut token.
      std::size_t j = i;
      while (j < n && !ends_token(data[j]) && carry.size() + (j - i) <= LONGEST_TOKEN) ++j;
      if (carry.size() + (j - i) > LONGEST_TOKEN) {
        carry.clear();
        mode = Mode::Skip;
        i = j;
        continue;
      }
      // The token runs to the chunk end, so its bytes wait in carry and the token is finished
      // after the next read.
      if (j == n) {
        carry.append(data + i, n - i);
        break;
      }
      std::string_view token;
      if (carry.empty()) {
        token = std::string_view(data + i, j - i);
      } else {
        carry.append(data + i, j - i);
        token = carry;
      }
      // A line starting with a blank, or an empty line, gives an empty token and is skipped.
      if (!is_kept(token)) {
        carry.clear();
        mode = Mode::Skip;
        i = j;
        continue;
      }
      // A kept line that lies wholly inside the buffer is parsed in place with no copy. Otherwise
      // its start is copied into carry, and Keep gathers the rest.
      if (carry.empty()) {
        const void* lf = std::memchr(data + j, '\n', n - j);
        if (lf) {
          const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
          parser.line(std::string_view(data + i, end - i));
          i = end + 1;
          continue;
        }
        carry.assign(data + i, j - i);
      }
      mode = Mode::Keep;
      i = j;
    }
  }
  // A last line without a line feed.
  if (mode == Mode::Keep || (mode == Mode::Start && is_kept(carry))) parser.line(carry);
  // Closes the last airport, which no later airport row would close.
  parser.finish();
  return {};
}

}  // namespace vantrel::navdata::apt
