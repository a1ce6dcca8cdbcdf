/*
 * Answers the near query in three stages. parse_query checks the raw text. near then decides under
 * the slot's state lock whether to search, report loading or no data, or start detection, and only
 * the request that switches the state to Loading runs root_job. root_job detects the folder and
 * spawns load_task, whose load_job replaces Loading with Ready or Failed. A search copies the
 * shared data pointer out of Ready and runs both searches on the blocking pool. It writes the body
 * by hand through append_item, append_airspace and append_rounded, with fixed key order and
 * rounding.
 */
#include "core/navdata.hpp"

#include <cmath>
#include <exception>
#include <utility>

#include "protocol/json.hpp"
#include "protocol/text.hpp"
#include "rt/log.hpp"

namespace vantrel::core::navdata {

namespace nd = vantrel::navdata;

namespace {

// LOADING goes out with status 503 and NO_XPLANE_DATA with 404, from both near and root_job.
constexpr std::string_view LOADING = R"({"loading":true})";
constexpr std::string_view NO_XPLANE_DATA = R"({"error":"no X-Plane data"})";
// Used only when kinds is absent; it leaves out dme.
constexpr std::string_view DEFAULT_KINDS = "apt,vor,ndb,int,air";
constexpr double NM_DEFAULT = 30.0;
// NM_LIMIT caps the radius after validation, so nm=1000 searches 250 while nm=0 is still rejected.
constexpr double NM_LIMIT = 250.0;

// Looked up once, on first use, through a function-local static; later calls return the same
// logger.
std::shared_ptr<spdlog::logger> logger() {
  static auto lg = rt::log::get("vantrel_core::navdata");
  return lg;
}

// Indexed directly by places with no bounds check.
constexpr double POWERS_OF_TEN[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};

}  // namespace

void append_rounded(std::string& out, double value, int places) {
  const double factor = POWERS_OF_TEN[places];
  // std::round rounds halves away from zero; for -3.14159 at 2 places, factor 100 gives whole
  // -314.
  const double whole = std::round(value * factor);
  // The shortest digits of whole / factor are the decimal whole x 10^-places
  // itself (far fewer than 15 significant digits): written from the integer,
  // which is several times cheaper than the general float writer.
  // Below 1e-5 (and at 0, for the sign of zero) the writer's own forms hold.
  if (!(std::fabs(whole) < 1e15) || std::fabs(whole) < 1e-5 * factor) {
    // Also reached for NaN and infinities, which fail the < 1e15 test, and for a zero whole, so
    // -0.0 keeps its sign.
    protocol::append_float(out, whole / factor);
    return;
  }
  // Exact: any whole under 1e15 is an integer a double holds without loss, and the negation below
  // cannot overflow.
  auto n = static_cast<std::int64_t>(whole);
  if (n < 0) {
    out += '-';
    n = -n;
  }
  const auto scale = static_cast<std::int64_t>(factor);
  // Integer part first: whole -314 writes the sign, then 3, with frac 14 to follow, giving -3.14.
  protocol::append_int(out, n / scale);
  out += '.';
  std::int64_t frac = n % scale;
  // A zero fraction still writes one digit, so 7 at 2 places gives 7.0, and places 0 always ends
  // in .0.
  if (frac == 0) {
    out += '0';
    return;
  }
  char digits[8];
  int len = places;
  // Fills the fraction right to left with leading zeros kept, so 1.05 (frac 5 at scale 100) gives
  // the digits 05.
  for (int i = places - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (digits[len - 1] == '0') --len;
  // len has been trimmed of trailing zeros, so 1.20 gives digits 20 and writes 1.2. frac is
  // nonzero, so at least one digit stays.
  out.append(digits, static_cast<std::size_t>(len));
}

namespace {

// Writes the key with no JSON escaping; every caller passes a fixed ASCII literal.
void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Keys in byte order, written straight into the body: a document per item
// would cost more than the search.
void append_item(std::string& out, const nd::ItemHit& hit) {
  // Only aptType comes before the always-present brgTrue, so it carries its own trailing comma,
  // while the later optional keys lead with theirs.
  const nd::NavItem& item = *hit.item;
  out += '{';
  if (item.apt_type) {
    append_key(out, "aptType");
    std::string letter;
    // The code point is encoded into a scratch string first, so append_string can quote and escape
    // it as a one-character string.
    protocol::append_code_point(letter, *item.apt_type);
    protocol::append_string(out, letter);
    out += ',';
  }
  append_key(out, "brgTrue");
  // Bearing is rounded to 1 decimal and distance to 2. Further down, lat and lon are rounded to 6
  // places, all through append_rounded instead of the full float writer.
  append_rounded(out, hit.brg_true, 1);
  out += ',';
  append_key(out, "distNm");
  append_rounded(out, hit.dist_nm, 2);
  if (item.elev_ft) {
    out += ',';
    append_key(out, "elevFt");
    protocol::append_int(out, *item.elev_ft);
  }
  if (item.freq) {
    out += ',';
    append_key(out, "freq");
    protocol::append_float(out, *item.freq);
  }
  out += ',';
  append_key(out, "id");
  protocol::append_string(out, item.id);
  out += ',';
  append_key(out, "kind");
  protocol::append_string(out, nd::nav_kind_name(item.kind));
  out += ',';
  append_key(out, "lat");
  append_rounded(out, item.lat, 6);
  out += ',';
  append_key(out, "lon");
  append_rounded(out, item.lon, 6);
  if (item.name) {
    out += ',';
    append_key(out, "name");
    protocol::append_string(out, *item.name);
  }
  out += ',';
  append_key(out, "region");
  protocol::append_string(out, item.region);
  if (item.rwy_ft) {
    out += ',';
    append_key(out, "rwyFt");
    protocol::append_uint(out, *item.rwy_ft);
  }
  if (item.rwy_surface) {
    out += ',';
    append_key(out, "rwySurface");
    protocol::append_uint(out, *item.rwy_surface);
  }
  out += '}';
}

void append_airspace(std::string& out, const nd::airspace::AirspaceHit& hit) {
  const nd::airspace::Airspace& a = *hit.airspace;
  out += '{';
  append_key(out, "cls");
  protocol::append_string(out, a.cls);
  out += ',';
  append_key(out, "distNm");
  append_rounded(out, hit.dist_nm, 2);
  out += ',';
  append_key(out, "high");
  protocol::append_string(out, a.high);
  out += ',';
  append_key(out, "inside");
  // inside holds only for a distance of exactly 0.0; any positive distance, however small, reads
  // as outside.
  out += hit.dist_nm == 0.0 ? "true" : "false";
  out += ',';
  append_key(out, "low");
  protocol::append_string(out, a.low);
  out += ',';
  append_key(out, "name");
  protocol::append_string(out, a.name);
  out += ',';
  append_key(out, "poly");
  out += '[';
  bool first = true;
  // Each polygon point becomes a two-element [lat, lon] array rounded to 5 places; an airspace
  // with no points gives an empty poly array.
  for (const auto& p : a.points) {
    if (!first) out += ',';
    first = false;
    out += '[';
    append_rounded(out, p.lat, 5);
    out += ',';
    append_rounded(out, p.lon, 5);
    out += ']';
  }
  // Closes the poly array and the airspace object together.
  out += "]}";
}

// The decision near makes while holding the state lock, acted on only after the lock is released.
enum class Step { StartRoot, Loading, NoData, Search };

rt::Task<void> load_task(std::shared_ptr<NavdataSlot> slot, Source source) {
  // The lambda copies the slot pointer and the source, so both stay alive for the detached load
  // after the request has gone.
  auto work = [slot, source] { load_job(source.root, source.label, *slot); };
  co_await rt::blocking(std::move(work));
}

// Detection and its outcome, on the blocking pool. The job applies the
// outcome itself, so a request abandoned while it runs leaves no Loading.
Reply root_job(const std::shared_ptr<NavdataSlot>& slot) {
  std::optional<Source> source;
  try {
    // A throwing finder counts as no folder; only std::exception messages reach the log.
    source = find_root_job(*slot);
  } catch (const std::exception& e) {
    logger()->warn("navdata not loaded: {}", e.what());
  } catch (...) {
    source.reset();
  }
  if (!source) {
    // The failure time starts the RETRY_AFTER window, during which near answers 404 without
    // detecting again.
    slot->state.set(NavState{NavState::Failed{slot->now()}});
    return Reply::json(std::string(NO_XPLANE_DATA), 404);
  }
  // Not awaited: the load runs on after this request is answered, and the
  // dropped handle does not cancel it. It stores its own outcome.
  auto task = load_task(slot, std::move(*source));
  rt::spawn(std::move(task));
  // The request that started the load gets 503, like any query that arrives while the slot is
  // Loading.
  return Reply::json(std::string(LOADING), 503);
}

}  // namespace

// An empty now_fn falls back to rt::Clock::now and an empty loader to gathering and loading the
// folder's files. An empty finder is kept as it is, and find_root_job then reports no folder.
NavdataSlot::NavdataSlot(RootFinder finder, Now now_fn, Loader loader)
    : find_root(std::move(finder)),
      now(now_fn ? std::move(now_fn) : Now([] { return rt::Clock::now(); })),
      load(loader ? std::move(loader) : Loader([](const fs::path& root) {
        return nd::load_files(nd::gather_files(root));
      })) {}

// Splits on & and then on the first =. Pieces without =, and unknown keys, are ignored, and a
// repeated key keeps its last value, so lat=1&lat=2 gives lat 2.
Result<NearQuery> parse_query(std::string_view raw) {
  std::optional<std::string_view> nm_text, lat_text, lon_text, kinds_text;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = raw.find('&', start);
    const std::string_view piece =
        raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
      if (key == "nm") {
        nm_text = value;
      } else if (key == "lat") {
        lat_text = value;
      } else if (key == "lon") {
        lon_text = value;
      } else if (key == "kinds") {
        kinds_text = value;
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }

  NearQuery q;
  q.nm = NM_DEFAULT;
  if (nm_text) {
    auto nm = protocol::parse_float(*nm_text);
    // A malformed nm is reported before lat and lon are checked; its range is checked only after
    // them.
    if (!nm) return fail("nm must be a number");
    q.nm = *nm;
  }
  // An absent value reads as an empty one, which is no number either.
  const std::optional<double> lat = protocol::parse_float(lat_text.value_or(""));
  const std::optional<double> lon = protocol::parse_float(lon_text.value_or(""));
  // Out-of-range coordinates such as lat=91 get the same answer as missing ones.
  if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon) || std::fabs(*lat) > 90.0 ||
      std::fabs(*lon) > 180.0)
    return fail("lat and lon are required");
  q.lat = *lat;
  q.lon = *lon;
  // !(nm > 0) also rejects NaN, and isfinite rejects infinity, so the cap below only ever sees
  // finite positive values.
  if (!std::isfinite(q.nm) || !(q.nm > 0.0)) return fail("nm must be above 0");

  // kinds= with an empty value walks one empty piece, which is skipped, leaving no kinds and no
  // airspaces.
  const std::string_view kinds = kinds_text.value_or(DEFAULT_KINDS);
  start = 0;
  for (;;) {
    const std::size_t comma = kinds.find(',', start);
    const std::string_view piece = kinds.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // air is not a navaid kind: it turns on the airspace search instead of joining q.kinds.
    if (piece == "air") {
      q.airspaces = true;
    } else if (!piece.empty()) {
      auto kind = nd::nav_kind_from_name(piece);
      if (!kind) return fail("kinds are apt, vor, ndb, dme, int, air");
      // Duplicates are dropped, so kinds=vor,vor lists vor once.
      if (std::find(q.kinds.begin(), q.kinds.end(), *kind) == q.kinds.end())
        q.kinds.push_back(*kind);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Clamped last, so the reply's nm field shows the capped radius.
  q.nm = std::min(q.nm, NM_LIMIT);
  return q;
}

std::optional<Source> find_root_job(NavdataSlot& slot) {
  // The hint lock stays held through find_root, so detections run one at a time.
  std::lock_guard lk(slot.hint_mu);
  switch (slot.hint) {
    case XplaneFolderHint::Automatic:
      if (!slot.find_root) return std::nullopt;
      return slot.find_root();
  }
  // Reached only for a hint value outside the enum.
  return std::nullopt;
}

void load_job(const fs::path& root, const std::string& label, NavdataSlot& slot) {
  try {
    auto loaded = slot.load(root);
    // A Result error is logged with its message and stored as Failed with the current time, the
    // same as an exception below.
    if (!loaded) {
      logger()->warn("navdata not loaded: {}", loaded.error().message);
      slot.state.set(NavState{NavState::Failed{slot.now()}});
      return;
    }
    // The loaded data is moved into a shared const object, so every later search reads it without
    // copying or locking.
    auto data = std::make_shared<const NavData>(std::move(loaded).value());
    logger()->info(
        "navdata loaded in {} ms: {} airports, {} VOR, {} NDB, {} DME, {} fixes, {} airspaces",
        data->load_ms, data->airports, data->vors, data->ndbs, data->dmes, data->fixes,
        data->airspace_count);
    slot.state.set(NavState{NavState::Ready{label, std::move(data)}});
  } catch (const std::exception& e) {
    // Out of memory or a fault below: the slot must not stay Loading.
    logger()->warn("navdata not loaded: {}", e.what());
    slot.state.set(NavState{NavState::Failed{slot.now()}});
  } catch (...) {
    slot.state.set(NavState{NavState::Failed{slot.now()}});
  }
}

std::string search_job(const NearQuery& q, const NavData& data, std::string_view label) {
  const auto items = nd::nearest_items(data, q);
  const auto airspaces = nd::airspaces_near(data, q);
  std::string out;
  // A capacity estimate: 10 items and 2 airspaces reserve 256 + 2000 + 2400 = 4656 bytes.
  out.reserve(256 + items.size() * 200 + airspaces.size() * 1200);
  // Top-level keys are written in byte order: airspaces, center, cycle, items, nm, source.
  out += '{';
  append_key(out, "airspaces");
  out += '[';
  for (std::size_t i = 0; i < airspaces.size(); ++i) {
    if (i) out += ',';
    append_airspace(out, airspaces[i]);
  }
  out += "],";
  append_key(out, "center");
  out += "{\"lat\":";
  // The center echoes the parsed query coordinates through the full float writer, unrounded.
  protocol::append_float(out, q.lat);
  out += ",\"lon\":";
  protocol::append_float(out, q.lon);
  out += "},";
  append_key(out, "cycle");
  // cycle is written as null when the data has none.
  if (data.cycle) {
    protocol::append_string(out, *data.cycle);
  } else {
    out += "null";
  }
  out += ',';
  append_key(out, "items");
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append_item(out, items[i]);
  }
  out += "],";
  append_key(out, "nm");
  protocol::append_float(out, q.nm);
  out += ',';
  append_key(out, "source");
  protocol::append_string(out, label);
  out += '}';
  return out;
}

rt::Task<Reply> near(std::shared_ptr<AppState> state, std::string query) {
  // A bad query is answered 400 before the slot is touched, so it never starts a load.
  auto parsed = parse_query(query);
  if (!parsed) co_return Reply::text(400, parsed.error().message);
  std::shared_ptr<NavdataSlot> slot = state->navdata;
  // The time is taken once, before deciding, and used for the retry check below.
  const rt::Clock::time_point now = slot->now();

  std::string label;
  std::shared_ptr<const NavData> data;
  // Runs under the state lock. Ready copies the label and a data pointer that keeps the data alive
  // for the search. Idle, or a failure at least RETRY_AFTER old, becomes Loading here, so only
  // this request starts detection. With a failure at t=0, a query at 29 s gets 404 and one at 30 s
  // starts detection again.
  auto decide = [&](NavState& s) {
    if (auto* ready = std::get_if<NavState::Ready>(&s.value)) {
      label = ready->label;
      data = ready->data;
      return Step::Search;
    }
    if (std::holds_alternative<NavState::Loading>(s.value)) return Step::Loading;
    if (auto* failed = std::get_if<NavState::Failed>(&s.value);
        failed && now - failed->at < RETRY_AFTER)
      return Step::NoData;
    s.value = NavState::Loading{};
    return Step::StartRoot;
  };
  const Step step = slot->state.with(decide);

  switch (step) {
    case Step::Loading:
      co_return Reply::json(std::string(LOADING), 503);
    case Step::NoData:
      co_return Reply::json(std::string(NO_XPLANE_DATA), 404);
    case Step::StartRoot: {
      auto job = [slot] { return root_job(slot); };
      // root_job's own 404 or 503 reply is this request's answer.
      Reply reply = co_await rt::blocking(std::move(job));
      co_return reply;
    }
    case Step::Search:
      break;
  }
  // A failed search is a value here, so that an exception out of the wait
  // can only be this request's own cancellation.
  auto job = [q = std::move(parsed).value(), data, label]() -> std::optional<std::string> {
    try {
      return search_job(q, *data, label);
    } catch (...) {
      return std::nullopt;
    }
  };
  std::optional<std::string> body = co_await rt::blocking(std::move(job));
  // A search that threw arrives here as nullopt and becomes a 500 text reply.
  if (!body) co_return Reply::text(500, "lookup failed");
  co_return Reply::json(std::move(*body));
}

}  // namespace vantrel::core::navdata
