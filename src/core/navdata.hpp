// The near query of GET /navdata/near: query checks, loading the X-Plane
// navigation data once in the background, the search and its JSON reply.
//
// The data loads at the first valid query: a root job finds the X-Plane
// folder on the blocking pool and starts the load job, which stores Ready or
// Failed itself; queries meanwhile answer 503. After a failure the first
// query 30 s or more later tries again. Ready is kept for the life of the
// process.
//
// Thread-safety: NavdataSlot is shared by every request. Its state is read
// or replaced under its own lock, never held across a wait; the hint lock is
// held by the root job while it detects. Searches share the loaded data and
// run in parallel.
//
//   Reply r = co_await navdata::near(state, req.query);
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/reply.hpp"
#include "core/state.hpp"
#include "navdata/navdata.hpp"
#include "navdata/search.hpp"
#include "rt/result.hpp"
#include "rt/runtime.hpp"

namespace vantrel::core::navdata {

namespace fs = std::filesystem;
using vantrel::navdata::NavData;
using vantrel::navdata::NearQuery;

// An X-Plane folder and the name the reply shows for it ("X-Plane 12").
struct Source {
  fs::path root;
  std::string label;
};

// How the root job finds the X-Plane folder; set at start-up, never changed.
enum class XplaneFolderHint { Automatic };

struct NavState {
  struct Idle {};
  struct Loading {};
  struct Ready {
    std::string label;
    std::shared_ptr<const NavData> data;
  };
  struct Failed {
    rt::Clock::time_point at;
  };
  std::variant<Idle, Loading, Ready, Failed> value;
};

// A failed load is tried again by the first query this long after it.
inline constexpr std::chrono::seconds RETRY_AFTER{30};

class NavdataSlot {
 public:
  // Detection of the X-Plane folder (blocking). Start-up binds it to the
  // simulator detection; an empty finder finds nothing.
  using RootFinder = std::function<std::optional<Source>()>;
  using Now = std::function<rt::Clock::time_point()>;
  // Gathers and loads the files of a folder (blocking); tests replace it to
  // make a load fail in ways real files cannot.
  using Loader = std::function<Result<NavData>(const fs::path& root)>;

  explicit NavdataSlot(RootFinder finder = {}, Now now = {}, Loader loader = {});

  // Guards `hint`; held by the root job for the whole detection.
  std::mutex hint_mu;
  XplaneFolderHint hint = XplaneFolderHint::Automatic;  // guarded by hint_mu

  state::Locked<NavState> state;

  const RootFinder find_root;
  const Now now;
  const Loader load;
};

// The checked query, or the text of the 400 answer. `raw` is the text after
// "?" as sent: nothing is percent-decoded.
Result<NearQuery> parse_query(std::string_view raw);

// The answer to GET /navdata/near for `query` (the raw text after "?", empty
// when there is none): 400 text, 503/404/200 JSON with no-store, 500 text
// when the search failed.
rt::Task<Reply> near(std::shared_ptr<AppState> state, std::string query);

// Blocking: the X-Plane folder and its label, under the hint lock.
std::optional<Source> find_root_job(NavdataSlot& slot);

// Blocking: gathers and loads the files of `root`, logs the outcome and
// stores Ready or Failed. Never throws and never leaves the slot Loading.
void load_job(const fs::path& root, const std::string& label, NavdataSlot& slot);

// Appends round(value x 10^places) / 10^places (half away from zero) as the
// JSON writer writes that float; places 0 to 6.
void append_rounded(std::string& out, double value, int places);

// Blocking: both searches and the compact JSON reply body.
std::string search_job(const NearQuery& query, const NavData& data, std::string_view label);

}  // namespace vantrel::core::navdata
