/*
 * Tests the service that answers position queries for nearby navigation data. It covers parsing
 * the query into position, radius and kinds, the JSON body from search_job, rounding that matches
 * the JSON writer, and the NavdataSlot state behind near(). The Service fixture builds an AppState
 * whose slot gets a FakeFinder for detecting the data folder and a FakeClock for retry timing.
 * Tests can then count detections, hold one open with a shared future, and move time by hand.
 * Replies go from 503 while loading to 200 when ready, or to 404 when nothing is found, with a new
 * try allowed 30 s after a failure.
 */
#include "core/navdata.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "core/state.hpp"
#include "navdata/airspace.hpp"
#include "protocol/json.hpp"
#include "support/log_capture.hpp"
#include "support/rt_testing.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::core::navdata {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace nd = vantrel::navdata;

// Sample data tree inside the source checkout, loaded by the fixture tests.
const fs::path FIXTURE = fs::path(VANTREL_SOURCE_DIR) / "tests/navdata/fixtures/xp12";
// Exact bodies of the 503 loading reply and the 404 reply.
constexpr auto LOADING = R"({"loading":true})";
constexpr auto NO_XPLANE_DATA = R"({"error":"no X-Plane data"})";

// Pieces are read left to right, and a later repeat of a key replaces an earlier one. A
// non-numeric nm is reported before missing lat and lon. Values are never percent-decoded, and
// keys are case-sensitive. An out-of-range lat or lon, inf, nan or a leading space counts as
// missing. A bad nm is reported before kinds. Kinds must be lower case, and empty pieces between
// commas are skipped. Unknown keys and pieces without "=" are ignored.
TEST(ParseQuery, Table) {
  struct Case {
    const char* query;
    const char* error;  // nullptr: valid
  };
  const std::vector<Case> cases = {
      {"lat=47.5&lon=8.5", nullptr},
      {"nm=x", "nm must be a number"},  // before anything else, lat and lon missing
      {"nm=x&lat=1&lon=2", "nm must be a number"},
      {"nm=x&nm=5&lat=1&lon=2", nullptr},  // a later piece replaces an earlier one
      {"nm=5&nm=x&lat=1&lon=2", "nm must be a number"},
      {"nm=", "nm must be a number"},
      {"lat=x&lon=8.5", "lat and lon are required"},
      {"lat=47%2E5&lon=8.5", "lat and lon are required"},  // never percent-decoded
      {"lat=47.5", "lat and lon are required"},
      {"lat=90.1&lon=0", "lat and lon are required"},
      {"lat=0&lon=-180.5", "lat and lon are required"},
      {"lat=inf&lon=0", "lat and lon are required"},
      {"lat=nan&lon=0", "lat and lon are required"},
      {"lat=nan(1)&lon=0", "lat and lon are required"},
      {"", "lat and lon are required"},
      {"lat=1&lon=2&nm=0", "nm must be above 0"},
      {"lat=1&lon=2&nm=-5", "nm must be above 0"},
      {"lat=1&lon=2&nm=inf", "nm must be above 0"},
      {"lat=1&lon=2&nm=nan", "nm must be above 0"},
      {"lat=1&lon=2&nm=0&kinds=bad", "nm must be above 0"},
      {"lat=1&lon=2&kinds=fix", "kinds are apt, vor, ndb, dme, int, air"},
      {"lat=1&lon=2&kinds=APT", "kinds are apt, vor, ndb, dme, int, air"},
      {"lat=1&lon=2&kinds=apt%2Cvor", "kinds are apt, vor, ndb, dme, int, air"},
      {"lat=1&lon=2&kinds=", nullptr},
      {"lat=1&lon=2&kinds=,,apt,", nullptr},
      {"LAT=1&lat=1&lon=2&x&=3&other=4", nullptr},
      {"lat=+1&lon=-2e0", nullptr},
      {"lat= 1&lon=2", "lat and lon are required"},
  };
  for (const auto& c : cases) {
    auto q = parse_query(c.query);
    if (c.error) {
      ASSERT_FALSE(q) << c.query;
      EXPECT_EQ(q.error().message, c.error) << c.query;
    } else {
      // gtest evaluates the streamed message only when the expectation fails, so q.error() is read
      // only when q holds an error.
      EXPECT_TRUE(q) << c.query << ": " << q.error().message;
    }
  }
}

// Defaults are nm 30 with apt, vor, ndb and int plus airspaces. nm above 250 is clamped to 250.
// Naming only dme turns airspaces off, while "air" alone keeps airspaces with no item kinds. A
// repeated kind is kept once, in first-seen order. An explicitly empty kinds turns off both items
// and airspaces.
TEST(ParseQuery, DefaultsLimitAndKinds) {
  auto q = parse_query("lat=47.5&lon=8.5");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->nm, 30.0);
  EXPECT_EQ(q->kinds, (std::vector<nd::NavKind>{nd::NavKind::Apt, nd::NavKind::Vor,
                                                nd::NavKind::Ndb, nd::NavKind::Int}));
  EXPECT_TRUE(q->airspaces);

  auto big = parse_query("lat=1&lon=2&nm=1000");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->nm, 250.0);

  auto dme = parse_query("lat=1&lon=2&kinds=dme");
  ASSERT_TRUE(dme);
  EXPECT_EQ(dme->kinds, std::vector<nd::NavKind>{nd::NavKind::Dme});
  EXPECT_FALSE(dme->airspaces);

  auto air = parse_query("lat=1&lon=2&kinds=air");
  ASSERT_TRUE(air);
  EXPECT_TRUE(air->kinds.empty());
  EXPECT_TRUE(air->airspaces);

  auto twice = parse_query("lat=1&lon=2&kinds=apt,int,apt");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->kinds, (std::vector<nd::NavKind>{nd::NavKind::Apt, nd::NavKind::Int}));

  auto none = parse_query("lat=1&lon=2&kinds=");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->kinds.empty());
  EXPECT_FALSE(none->airspaces);
}

nd::NavItem item(nd::NavKind kind, std::string id, double lat, double lon) {
  nd::NavItem i;
  i.kind = kind;
  i.id = std::move(id);
  i.lat = lat;
  i.lon = lon;
  return i;
}

// The centre is 0,0 with a 30.5 nm radius. Items come nearest first: ZH at 15.01, LSZH at 15.92,
// and XYZ at 30.02, just inside. FAR at 5,5 is outside and absent; no DME exists, though dme is
// asked for. Item coordinates are rounded to six places (0.1234567 to 0.123457) and polygon points
// to five (0.123456789 to 0.12346), each point written latitude first. Keys appear in alphabetical
// order, and optional fields appear only when set, while region is always written. The centre lies
// in the box, so inside is true with distNm 0.0.
TEST(SearchJob, GoldenBody) {
  nd::NavData d;
  auto apt = item(nd::NavKind::Apt, "LSZH", 0.1234567, 0.2345678);
  apt.name = "Z\"rich";
  apt.region = "LS";
  apt.elev_ft = 1416;
  apt.rwy_ft = 12139;
  apt.rwy_surface = 1;
  auto meta = item(nd::NavKind::Apt, "XYZ", -0.3, -0.4);
  meta.apt_type = U'L';
  meta.elev_ft = -5;
  auto far = item(nd::NavKind::Vor, "FAR", 5, 5);
  far.freq = 116.3;
  auto ndb = item(nd::NavKind::Ndb, "ZH", 0.25, 0);
  ndb.freq = 344.0;
  ndb.elev_ft = 1480;
  ndb.region = "LS";
  ndb.name = "ZURICH";
  d.items = {apt, meta, far, ndb};
  d.airspaces = nd::airspace::parse_openair(
      "AC C\nAN Box\nAL GND\nAH FL100\nDP 0.1 S 0.1 W\nDP 0.123456789 N 0.1 W\n"
      "DP 0.1 N 0.1 E\nDP 0.1 S 0.1 E\n");
  d.cycle = "2403";
  // Builds the grid that the search reads; it must run after items are filled.
  d.index();

  auto q = parse_query("lat=0&lon=0&nm=30.5&kinds=apt,ndb,vor,dme,air");
  ASSERT_TRUE(q);
  EXPECT_EQ(
      search_job(*q, d, "X-Plane 12"),
      R"({"airspaces":[{"cls":"C","distNm":0.0,"high":"FL100","inside":true,"low":"GND","name":"Box",)"
      R"("poly":[[-0.1,-0.1],[0.12346,-0.1],[0.1,0.1],[-0.1,0.1]]}],)"
      R"("center":{"lat":0.0,"lon":0.0},"cycle":"2403","items":[)"
      R"({"brgTrue":0.0,"distNm":15.01,"elevFt":1480,"freq":344.0,"id":"ZH","kind":"ndb",)"
      R"("lat":0.25,"lon":0.0,"name":"ZURICH","region":"LS"},)"
      R"({"brgTrue":62.2,"distNm":15.92,"elevFt":1416,"id":"LSZH","kind":"apt","lat":0.123457,)"
      R"("lon":0.234568,"name":"Z\"rich","region":"LS","rwyFt":12139,"rwySurface":1},)"
      R"({"aptType":"L","brgTrue":233.1,"distNm":30.02,"elevFt":-5,"id":"XYZ","kind":"apt",)"
      R"("lat":-0.3,"lon":-0.4,"region":""}],"nm":30.5,"source":"X-Plane 12"})");

  d.cycle.reset();
  auto empty = parse_query("lat=10&lon=10&kinds=");
  ASSERT_TRUE(empty);
  // With no cycle set the reply carries null, and an empty kinds gives no items and no airspaces.
  EXPECT_EQ(search_job(*empty, d, "X-Plane 11"),
            R"({"airspaces":[],"center":{"lat":10.0,"lon":10.0},"cycle":null,"items":[],)"
            R"("nm":30.0,"source":"X-Plane 11"})");
}

// The reply's rounded numbers read exactly as the JSON writer writes
// round(v x 10^places) / 10^places.
TEST(AppendRounded, SameAsTheWriterOnTheRoundedValue) {
  // Fixed seed, so every run checks the same values. The tiny range keeps values near zero, where
  // results round to zero or to negative zero. The fixed list below adds signed zeros, huge
  // magnitudes, nan and infinity, each at every place count from 0 to 6.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> wide(-400, 400), tiny(-2e-5, 2e-5);
  std::uniform_int_distribution<int> places(0, 6);
  auto check = [](double v, int p) {
    const double f = std::pow(10.0, p);
    std::string expected, got;
    protocol::append_float(expected, std::round(v * f) / f);
    append_rounded(got, v, p);
    ASSERT_EQ(got, expected) << v << " at " << p;
  };
  for (int i = 0; i < 200000; ++i) {
    check(wide(rng), places(rng));
    check(tiny(rng), places(rng));
  }
  for (double v : {0.0, -0.0, -0.0000004, 0.000005, 0.00001, 359.99, 359.96, 1e300, -1e20,
                   std::nan(""), std::numeric_limits<double>::infinity(), 47.4580555, -8.5e-7})
    for (int p = 0; p <= 6; ++p) check(v, p);
}

// A root finder the test controls: counts its calls and can hold them.
struct FakeFinder {
  // Counted before the gate wait, so tests can see that a detection has started while it is still
  // held.
  std::atomic<int> calls{0};
  std::optional<Source> result;
  // A default-constructed shared_future is not valid, so the finder does not wait until a test
  // assigns one.
  std::shared_future<void> gate;  // waited on when valid
  bool throws = false;

  // The returned function captures this, so the finder must outlive the slot. The fixture declares
  // app after finder, and app is destroyed first.
  NavdataSlot::RootFinder bind() {
    return [this]() -> std::optional<Source> {
      ++calls;
      if (gate.valid()) gate.wait();
      if (throws) throw std::runtime_error("detection exploded");
      return result;
    };
  }
};

// A clock the test moves by hand.
struct FakeClock {
  const rt::Clock::time_point base = rt::Clock::now();
  // Atomic because the slot may read the clock from runtime threads while the test changes it.
  std::atomic<std::int64_t> offset_ms{0};
  NavdataSlot::Now bind() {
    return [this] { return base + std::chrono::milliseconds(offset_ms.load()); };
  }
};

// Polls every 5 ms until f holds or the limit passes, then gives f one last check.
template <class F>
bool eventually(F&& f, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Members are destroyed in reverse order, so app, which holds the finder and clock lambdas, goes
// before them, and the runtime goes last.
class Service : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 4};
  FakeFinder finder;
  FakeClock clock;
  std::shared_ptr<AppState> app;

  void make(NavdataSlot::Loader loader = {}) {
    AppStateParts parts;
    parts.token = std::string(48, 'a');
    parts.navdata = std::make_shared<NavdataSlot>(finder.bind(), clock.bind(), std::move(loader));
    app = std::make_shared<AppState>(std::move(parts));
  }
  Reply ask(std::string query = "lat=47.45&lon=8.55") {
    // Runs near() to completion on the test thread and returns its reply.
    return testing::run(near(app, std::move(query)));
  }
  template <class S>
  bool state_is() {
    // Reads the slot state through its accessor and reports which alternative it holds.
    return app->navdata->state.with(
        [](const NavState& s) { return std::holds_alternative<S>(s.value); });
  }
  // Asks until the answer is no longer 503.
  Reply settled(std::string query = "lat=47.45&lon=8.55") {
    // If the answer stays 503 for the full 60 s, the last reply is returned anyway.
    Reply r;
    eventually([&] {
      r = ask(query);
      return r.status != 503;
    });
    return r;
  }
};

// The first ask starts detection and load and answers loading at once, marked no_store. settled()
// then polls until the load is ready. The ready reply is also no_store, so clients do not cache
// results that depend on loaded data. The log line gives the load time and the counts per kind
// from the fixture.
TEST_F(Service, LoadsTheFixtureTreeThenAnswers) {
  testing::LogCapture logs;
  finder.result = Source{FIXTURE, "X-Plane 12"};
  make();
  Reply first = ask();
  EXPECT_EQ(first, Reply::json(LOADING, 503));
  EXPECT_TRUE(first.no_store);
  Reply ready = settled("lat=47.45&lon=8.55&nm=10&kinds=apt,vor,dme");
  ASSERT_EQ(ready.status, 200u) << ready.body;
  EXPECT_TRUE(ready.no_store);
  EXPECT_EQ(ready.content_type, CONTENT_JSON);
  auto j = nlohmann::json::parse(ready.body);
  EXPECT_EQ(j["source"], "X-Plane 12");
  EXPECT_EQ(j["cycle"], "2404");
  EXPECT_EQ(j["nm"], 10.0);
  ASSERT_GE(j["items"].size(), 3u);
  EXPECT_EQ(j["items"][0]["id"], "LSZH");
  EXPECT_EQ(j["items"][0]["name"], "Zurich");
  EXPECT_FALSE(j["items"][0].contains("freq"));
  EXPECT_FALSE(j["items"][0].contains("aptType"));
  EXPECT_EQ(j["airspaces"].size(), 0u);
  EXPECT_EQ(finder.calls, 1);

  bool logged = false;
  for (const auto& line : logs.lines())
    logged = logged || (line.find("info vantrel_core::navdata: navdata loaded in ") == 0 &&
                        line.find(" ms: 10 airports, 2 VOR, 1 NDB, 3 DME, 3 fixes, 3 airspaces") !=
                            std::string::npos);
  EXPECT_TRUE(logged);

  // Ready is kept: no second detection, not after an hour either.
  clock.offset_ms = 3600'000;
  EXPECT_EQ(ask().status, 200u);
  EXPECT_EQ(finder.calls, 1);
  // Queries inside the airspaces list them, nearest first.
  auto inside = nlohmann::json::parse(ask("lat=47.45&lon=8.55&kinds=air").body);
  // Only airspaces are asked for, so items is empty, and the first airspace contains the query
  // point.
  ASSERT_EQ(inside["airspaces"].size(), 3u);
  EXPECT_EQ(inside["airspaces"][0]["inside"], true);
  EXPECT_EQ(inside["items"].size(), 0u);
  // A bad query is answered before the state is looked at.
  EXPECT_EQ(ask("lat=1"), Reply::text(400, "lat and lon are required"));
}

// finder.result is empty, so detection finds nothing and the first ask answers 404 directly,
// without a 503. No new try happens at 29 999 ms; it comes at exactly 30 000. That try resets the
// failure time, so the next ask does not detect again. At 90 000 ms a try would be due, but the
// invalid query is rejected first and detection does not run.
TEST_F(Service, NoXPlaneRetriesAfterThirtySeconds) {
  make();
  EXPECT_EQ(ask(), Reply::json(NO_XPLANE_DATA, 404));
  EXPECT_EQ(finder.calls, 1);
  clock.offset_ms = 29'999;
  EXPECT_EQ(ask(), Reply::json(NO_XPLANE_DATA, 404));
  EXPECT_EQ(finder.calls, 1);
  clock.offset_ms = 30'000;
  EXPECT_EQ(ask(), Reply::json(NO_XPLANE_DATA, 404));
  EXPECT_EQ(finder.calls, 2);
  EXPECT_EQ(ask(), Reply::json(NO_XPLANE_DATA, 404));
  EXPECT_EQ(finder.calls, 2);
  // Invalid queries never move the state.
  clock.offset_ms = 90'000;
  EXPECT_EQ(ask("nm=0").status, 400u);
  EXPECT_EQ(finder.calls, 2);
}

// An AppState built with no navdata part still gets a slot, and here it finds no data.
TEST_F(Service, StateMadeByAppStateFindsNothing) {
  AppStateParts parts;
  parts.token = std::string(48, 'a');
  app = std::make_shared<AppState>(std::move(parts));
  ASSERT_TRUE(app->navdata);
  EXPECT_EQ(ask(), Reply::json(NO_XPLANE_DATA, 404));
}

// The held finder keeps one task inside detection while the other nine see loading and finish.
// After release, the detecting task also answers loading. Ready is seen later through settled(),
// with still only one detection.
TEST_F(Service, ConcurrentFirstQueriesStartOneRootJob) {
  std::promise<void> release;
  finder.gate = release.get_future().share();
  finder.result = Source{FIXTURE, "X-Plane 12"};
  make();
  std::vector<rt::JoinHandle<Reply>> handles;
  for (int i = 0; i < 10; ++i) {
    auto task = near(app, "lat=47.45&lon=8.55");
    handles.push_back(rt::spawn(std::move(task)));
  }
  ASSERT_TRUE(eventually([&] { return finder.calls == 1; }));
  // All but the one that runs the detection answer at once.
  ASSERT_TRUE(eventually([&] {
    int done = 0;
    for (auto& h : handles) done += h.is_finished() ? 1 : 0;
    return done == 9;
  }));
  release.set_value();
  for (auto& h : handles) {
    auto joined = h.wait();
    ASSERT_EQ(joined.outcome, rt::Outcome::Returned);
    EXPECT_EQ(*joined.value, Reply::json(LOADING, 503));
  }
  EXPECT_EQ(settled().status, 200u);
  EXPECT_EQ(finder.calls, 1);
}

// Aborting the request that started detection leaves the state Loading. The detection job keeps
// running after release, and with no result it sets Failed by itself.
TEST_F(Service, AbandonedFirstRequestStillSettles) {
  std::promise<void> release;
  finder.gate = release.get_future().share();
  make();
  auto task = near(app, "lat=47.45&lon=8.55");
  auto handle = rt::spawn(std::move(task));
  ASSERT_TRUE(eventually([&] { return finder.calls == 1; }));
  handle.abort();
  EXPECT_EQ(handle.wait().outcome, rt::Outcome::Cancelled);
  EXPECT_TRUE(state_is<NavState::Loading>());
  release.set_value();
  // The job applies its own outcome: no X-Plane, so Failed.
  ASSERT_TRUE(eventually([&] { return state_is<NavState::Failed>(); }));
  EXPECT_EQ(ask(), Reply::json(NO_XPLANE_DATA, 404));
}

// The detection exception is caught: the state becomes Failed, the ask gets 404 at once, and the
// warning carries the exception's message.
TEST_F(Service, ThrowingDetectionFails) {
  testing::LogCapture logs;
  finder.throws = true;
  make();
  EXPECT_EQ(ask(), Reply::json(NO_XPLANE_DATA, 404));
  EXPECT_TRUE(state_is<NavState::Failed>());
  bool logged = false;
  for (const auto& line : logs.lines())
    logged =
        logged || line == "warning vantrel_core::navdata: navdata not loaded: detection exploded";
  EXPECT_TRUE(logged);
}

// Detection succeeds, so the first ask answers loading. The loader then throws and the slot ends
// at 404. A try 30 s later runs detection and load again, giving two of each.
TEST_F(Service, ThrowingLoadFailsAndRetries) {
  testing::LogCapture logs;
  finder.result = Source{FIXTURE, "X-Plane 12"};
  std::atomic<int> loads{0};
  make([&](const fs::path&) -> Result<nd::NavData> {
    ++loads;
    throw std::bad_alloc();
  });
  EXPECT_EQ(ask(), Reply::json(LOADING, 503));
  EXPECT_EQ(settled(), Reply::json(NO_XPLANE_DATA, 404));
  bool logged = false;
  for (const auto& line : logs.lines())
    logged = logged || line == "warning vantrel_core::navdata: navdata not loaded: std::bad_alloc";
  EXPECT_TRUE(logged);
  clock.offset_ms = 30'000;
  EXPECT_EQ(ask(), Reply::json(LOADING, 503));
  EXPECT_EQ(settled(), Reply::json(NO_XPLANE_DATA, 404));
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(finder.calls, 2);
}

// Reading /proc/self/mem from offset 0 fails with an I/O error on Linux, so the load fails while
// the path exists. The error names the file and the system error text. Once the link is removed,
// the try 30 s later loads the rest of the tree.
TEST_F(Service, UnreadableFileFailsTheLoad) {
  testing::LogCapture logs;
  testing::TempDir root;
  fs::create_directories(root / "Resources" / "default data");
  testing::put(root / "Resources" / "default data" / "earth_nav.dat",
               "3 47 8 1 11000 1 0 A ENRT LS\n");
  fs::create_directories(root / "Custom Data");
  fs::create_symlink("/proc/self/mem", root / "Custom Data" / "earth_fix.dat");
  finder.result = Source{root.path(), "X-Plane 12"};
  make();
  EXPECT_EQ(ask(), Reply::json(LOADING, 503));
  EXPECT_EQ(settled(), Reply::json(NO_XPLANE_DATA, 404));
  const std::string expected =
      "warning vantrel_core::navdata: navdata not loaded: could not read " +
      (root / "Custom Data" / "earth_fix.dat").string() + ": Input/output error";
  bool logged = false;
  for (const auto& line : logs.lines()) logged = logged || line == expected;
  EXPECT_TRUE(logged);
  EXPECT_EQ(finder.calls, 1);

  // Mended on disk: the next try 30 s later loads.
  fs::remove(root / "Custom Data" / "earth_fix.dat");
  clock.offset_ms = 30'000;
  EXPECT_EQ(ask(), Reply::json(LOADING, 503));
  EXPECT_EQ(settled().status, 200u);
  EXPECT_EQ(finder.calls, 2);
}

// Hand-set Ready data whose search throws gets a 500 that, unlike other replies, is not marked
// no_store.
TEST_F(Service, FailedSearchIs500) {
  finder.result = Source{FIXTURE, "X-Plane 12"};
  make();
  // Ready with data whose search throws: a grid entry past the item list
  // never comes from a load, so break the grid by hand.
  auto data = std::make_shared<nd::NavData>();
  data->index();
  data->cell_items.push_back(0);
  // Cell 0 is the only non-empty cell, holding entry 0. Once items are cleared, that entry points
  // past the list. The south-west corner query reads cell 0.
  data->cell_start.assign(nd::GRID_CELLS + 1, 1);
  data->cell_start[0] = 0;
  data->items.clear();
  app->navdata->state.set(NavState{NavState::Ready{"X-Plane 12", data}});
  EXPECT_EQ(ask("lat=-89.5&lon=-179.5&kinds=apt"), Reply::text(500, "lookup failed"));
  EXPECT_EQ(ask("lat=-89.5&lon=-179.5&kinds=apt").no_store, false);
}

}  // namespace
}  // namespace vantrel::core::navdata
