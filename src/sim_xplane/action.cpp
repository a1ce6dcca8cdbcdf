/*
 * Carries out one panel request against X-Plane's REST interface and answers it. run_action hands
 * the request to act, which dispatches to write (a direct PATCH, or a read followed by a toggle)
 * or to command, and races that work against the requester leaving and a deadline. TaskSet holds a
 * session's spawned request tasks and funnels each task's join result into one bounded queue.
 * Every helper takes the name-to-id cache by reference, so ids looked up during a request end up
 * in the cache that run_action hands back.
 */
#include "sim_xplane/action.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <variant>

#include "protocol/catalogue.hpp"
#include "rt/log.hpp"
#include "sim_xplane/wire.hpp"

namespace vantrel::sim_xplane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto lg = rt::log::get("vantrel_sim_xplane");
  return lg;
}

constexpr std::string_view NO_COMMAND_FOR_THAT = "X-Plane has no command for that";
constexpr std::string_view NO_DATAREF_FOR_THAT = "X-Plane has no dataref for that";
constexpr std::string_view CANNOT_COMPARE =
    "that value is converted on read and cannot be compared";
constexpr std::string_view CANNOT_WRITE = "that value is converted on read and cannot be written";
constexpr std::string_view VALUE_REFUSED = "X-Plane refused the value ({})";
constexpr std::string_view STATE_UNREADABLE =
    "the current state cannot be read on this aircraft, so it was not changed";
constexpr std::string_view KNOB_MOVING = "the knob is still moving, try again in a moment";

// Builds "<base>/datarefs/<id>/value" and adds a query only for an element read: id 7 with index 2
// gets the encoded index=2 pair appended, while no index leaves the path bare.
std::string value_url(const XPlaneRest& rest, std::uint64_t id,
                      std::optional<std::uint32_t> index) {
  std::string url = fmt::format("{}/datarefs/{}/value", rest.base, id);
  if (index) {
    const wire::QueryPair pairs[] = {{"index", std::to_string(*index)}};
    url += wire::encode_query(pairs);
  }
  return url;
}

// The value of a read answer: a number, or a list of exactly one number.
std::optional<double> current_value(const Result<HttpResponse>& answer) {
  // A failed request, a non-success status and a missing body all count as unreadable, the same as
  // a malformed document.
  if (!answer || !answer->success() || !answer->body) return std::nullopt;
  // The last argument turns exceptions off, so bad JSON gives a discarded value, which the next
  // line checks, instead of a throw.
  const auto doc = nlohmann::json::parse(*answer->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto data = doc.find("data");
  if (data == doc.end()) return std::nullopt;
  const nlohmann::json* number = &*data;
  // {"data": 1} and {"data": [1]} both give 1, while {"data": [1, 2]} and an empty list give
  // nothing.
  if (data->is_array()) {
    if (data->size() != 1) return std::nullopt;
    number = &(*data)[0];
  }
  if (!number->is_number()) return std::nullopt;
  return number->get<double>();
}

rt::Task<Status> toggle_write(XPlaneRest rest, const mapping::read_source::Dataref& source,
                              const mapping::write_route::ToggleCommand& route, double wanted,
                              IdCache& cache) {
  auto looking = rest.dataref_id(source.dataref, cache);
  auto id = co_await std::move(looking);
  if (!id) co_return fail(std::string(STATE_UNREADABLE));
  auto reading = rest.client->request(Method::Get, value_url(rest, *id, source.index));
  auto answer = co_await std::move(reading);
  const auto current = current_value(answer);
  // NaN or infinity cannot be placed at either end of the switch, so no toggle is sent.
  if (!current || !std::isfinite(*current)) co_return fail(std::string(STATE_UNREADABLE));
  double state = 0.0;
  // The reading snaps to a position within 0.05 of either end: 0.97 reads as 1.0, while 0.5 lies
  // between the two and gives KNOB_MOVING without sending any command.
  if (*current <= 0.05) {
    state = 0.0;
  } else if (*current >= 0.95) {
    state = 1.0;
  } else {
    co_return fail(std::string(KNOB_MOVING));
  }
  // The command flips the state, so it is activated only when the snapped state differs from the
  // wanted one; when they are equal the write succeeds without another request.
  if (state == wanted) co_return Status{};
  auto activating = rest.activate_command(route.command, 0.0, cache);
  auto activated = co_await std::move(activating);
  co_return activated;
}

rt::Task<Status> direct_write(XPlaneRest rest, const mapping::read_source::Dataref& source,
                              double value, IdCache& cache) {
  auto looking = rest.dataref_id(source.dataref, cache);
  auto id = co_await std::move(looking);
  // A failed lookup passes on the lookup's own message here, whereas toggle_write reports the
  // state as unreadable.
  if (!id) co_return fail(id.error().message);
  // The answer body is not read (read_body false); only the status is used.
  auto writing = rest.client->request(Method::Patch, value_url(rest, *id, source.index),
                                      wire::value_body(value), /*read_body=*/false);
  auto answer = co_await std::move(writing);
  if (!answer) co_return fail(answer.error().message);
  // A non-success status is reported with its code and reason, while a transport failure above
  // keeps the transport's message.
  if (!answer->success())
    co_return fail(fmt::format(fmt::runtime(VALUE_REFUSED), status_with_reason(answer->status)));
  co_return Status{};
}

rt::Task<Status> write(XPlaneRest rest, const mapping::Mappings& mappings, std::string key,
                       double value, IdCache& cache) {
  // The value is checked against the key before the mapping is consulted, so a bad value fails
  // even for a key with no mapping.
  auto checked = protocol::check_write_value(key, value);
  if (!checked) co_return fail(checked.error().message);
  const mapping::Entry* entry = mapping::find_entry(mappings.keys, key);
  if (!entry) co_return fail(std::string(NO_DATAREF_FOR_THAT));
  const auto* toggle =
      entry->write ? std::get_if<mapping::write_route::ToggleCommand>(&*entry->write) : nullptr;
  // A key with a scale, an offset or a table is converted on read, so neither a raw write nor a
  // comparison with the raw reading would match the canonical value; the toggle case names the
  // comparison and the direct case names the write.
  if (entry->scale != 1.0 || entry->offset != 0.0 || !entry->table.empty())
    co_return fail(std::string(toggle ? CANNOT_COMPARE : CANNOT_WRITE));
  const auto* source = std::get_if<mapping::read_source::Dataref>(&entry->read);
  // Only keys that read a dataref can be written or compared; any other read source reports no
  // dataref.
  if (!source) co_return fail(std::string(NO_DATAREF_FOR_THAT));
  if (toggle) {
    auto toggling = toggle_write(rest, *source, *toggle, value, cache);
    auto done = co_await std::move(toggling);
    co_return done;
  }
  auto writing = direct_write(rest, *source, value, cache);
  auto done = co_await std::move(writing);
  co_return done;
}

rt::Task<Status> command(XPlaneRest rest, const mapping::Mappings& mappings, std::string name,
                         IdCache& cache) {
  // An unknown command name fails without any request, and the mapping's duration becomes the hold
  // passed to activate_command.
  const mapping::CommandEntry* entry = mapping::find_command(mappings.commands, name);
  if (!entry) co_return fail(std::string(NO_COMMAND_FOR_THAT));
  auto activating = rest.activate_command(entry->target, entry->duration, cache);
  auto done = co_await std::move(activating);
  co_return done;
}

rt::Task<Status> act(const protocol::ConnectorRequest& request, const mapping::Mappings& mappings,
                     XPlaneRest rest, IdCache& cache) {
  if (const auto* set = std::get_if<protocol::SetRequest>(&request)) {
    auto writing = write(std::move(rest), mappings, set->key, set->value, cache);
    auto done = co_await std::move(writing);
    co_return done;
  }
  // A request that is not a SetRequest must be a CommandRequest; std::get throws
  // std::bad_variant_access otherwise.
  const auto& cmd = std::get<protocol::CommandRequest>(request);
  auto commanding = command(std::move(rest), mappings, cmd.name, cache);
  auto done = co_await std::move(commanding);
  co_return done;
}

const protocol::ReplySender& reply_of(const protocol::ConnectorRequest& request) {
  // Both request kinds carry a reply member, so one generic lambda returns it by reference.
  return std::visit([](const auto& r) -> const protocol::ReplySender& { return r.reply; }, request);
}

// Takes a pointer to the request in run_action's frame, which stays alive until the race that
// awaits this task ends.
rt::Task<void> requester_gone(const protocol::ConnectorRequest* request) {
  auto gone = reply_of(*request).closed();
  co_await std::move(gone);
}

}  // namespace

rt::Task<IdCache> run_action(protocol::ConnectorRequest request,
                             std::shared_ptr<const mapping::Mappings> mappings, XPlaneRest rest,
                             IdCache cache, Clock::duration limit) {
  Status outcome;
  // A requester that is already gone gets the cancelled answer without any HTTP request being
  // made.
  if (reply_of(request).is_closed()) {
    outcome = fail(std::string(ACTION_CANCELLED));
  } else {
    auto gone = requester_gone(&request);
    auto acting = act(request, *mappings, std::move(rest), cache);
    auto deadline = rt::sleep(limit);
    // The || operator runs all three at once, completes with the first to finish and cancels the
    // others; the variant's index says which won: 0 for the requester leaving, 1 for the action
    // with its Status, 2 for the deadline.
    auto race = std::move(gone) || std::move(acting) || std::move(deadline);
    auto won = co_await std::move(race);
    // A cancelled task answers nothing: its HTTP request may have ended with
    // "Operation canceled", which is no answer for the requester.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    // Even when the action finished first, a reply that closed in the meantime turns the outcome
    // into cancelled.
    if (won.index() == 0 || reply_of(request).is_closed()) {
      outcome = fail(std::string(ACTION_CANCELLED));
    } else if (won.index() == 2) {
      outcome = fail(std::string(ACTION_TIMED_OUT));
    } else {
      outcome = std::move(std::get<1>(won));
    }
  }
  // Every failure, cancellation and timeout included, is logged with the request name before the
  // answer goes out.
  if (!outcome)
    logger()->warn("command {} failed: {}", protocol::connector::request_name(request),
                   outcome.error().message);
  protocol::connector::answer(request, std::move(outcome));
  // The cache comes back holding the ids learnt through act's reference, whichever branch won.
  co_return cache;
}

// ---------------------------------------------------------------------------
// TaskSet

namespace {
// Forwards one task's end to the set; outlives the set harmlessly.
rt::Task<void> watch(rt::JoinHandle<IdCache> task, rt::Sender<rt::Joined<IdCache>> done) {
  // Waits for the task to end, however it ends, and passes the join result on to the set's queue.
  auto joining = task.join();
  auto joined = co_await std::move(joining);
  done.try_send(std::move(joined));
}
}  // namespace

// One queue with capacity 256: each watcher gets a copy of the sender, and the receiver stays here
// for wait_ready and try_take.
TaskSet::TaskSet() {
  // Tasks run one at a time from the queue plus socket refusals: far fewer.
  auto [tx, rx] = rt::make_queue<rt::Joined<IdCache>>(256);
  done_tx_ = std::move(tx);
  done_rx_ = std::move(rx);
}

TaskSet::~TaskSet() {
  // Destroying the set aborts every task it still holds.
  cancel_all();
}

void TaskSet::spawn(rt::Task<IdCache> task) {
  // Ended handles are pruned on every spawn, so the vector does not keep growing with finished
  // tasks.
  std::erase_if(tasks_, [](const auto& t) { return t.is_finished(); });
  auto handle = rt::spawn(std::move(task));
  // A separate watcher per task reports the task's end, so the set only has to poll its queue.
  rt::spawn(watch(handle, done_tx_));
  tasks_.push_back(std::move(handle));
}

rt::Task<void> TaskSet::wait_ready() {
  auto waiting = done_rx_.wait_ready();
  co_await std::move(waiting);
}

std::optional<rt::Joined<IdCache>> TaskSet::try_take() {
  auto joined = done_rx_.try_recv();
  // Ended handles are pruned whenever an outcome is taken, so empty() follows the outcomes that
  // have been taken.
  if (joined) std::erase_if(tasks_, [](const auto& t) { return t.is_finished(); });
  return joined;
}

void TaskSet::cancel_all() {
  // The handles are aborted and then dropped, while the watcher tasks are left to finish on their
  // own.
  for (auto& task : tasks_) task.abort();
  tasks_.clear();
}

}  // namespace vantrel::sim_xplane
