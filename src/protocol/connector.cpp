#include "protocol/connector.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "protocol/json.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"

namespace vantrel::protocol {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::pair<EventSender, EventReceiver> make_event_queue() {
  return rt::make_queue<ConnectorEvent>(EVENT_QUEUE_CAPACITY);
}

std::pair<RequestSender, SharedRequests> make_request_queue() {
  auto [tx, rx] = rt::make_queue<ConnectorRequest>(REQUEST_QUEUE_CAPACITY);
  return {std::move(tx), std::make_shared<rt::AsyncMutex<RequestReceiver>>(std::move(rx))};
}

rt::Task<void> run_connector(std::unique_ptr<Connector> connector, ConnectorContext ctx) {
  Connector* target = connector.get();
  auto task = target->run(std::move(connector), std::move(ctx));
  co_await std::move(task);
}

namespace connector {

namespace {

// Sends one event; a gone hub drops it (send gives false and we ignore it).
rt::Task<void> send_event(ConnectorContext& ctx, ConnectorEvent event) {
  if (!ctx.events) co_return;
  auto sending = ctx.events.send(std::move(event));
  co_await std::move(sending);
}

std::optional<std::string> repaired(std::optional<std::string> text) {
  if (text && !is_valid_utf8(*text)) text = utf8_repair(*text);
  return text;
}

}  // namespace

rt::Task<void> set_status(ConnectorContext& ctx, LinkState state, std::optional<std::string> detail,
                          std::optional<std::string> version) {
  StatusEvent event{state, repaired(std::move(detail)), repaired(std::move(version)), ctx.kind};
  auto sending = send_event(ctx, std::move(event));
  co_await std::move(sending);
}

rt::Task<void> publish(ConnectorContext& ctx, std::vector<ValueUpdate> updates) {
  if (updates.empty()) co_return;
  ValuesEvent event{std::move(updates), ctx.kind};
  auto sending = send_event(ctx, std::move(event));
  co_await std::move(sending);
}

rt::Task<void> publish_gps_key(ConnectorContext& ctx, std::string key) {
  GpsKeyEvent event{std::move(key), ctx.kind};
  auto sending = send_event(ctx, std::move(event));
  co_await std::move(sending);
}

bool is_stopped(const ShutdownReceiver& shutdown) {
  return shutdown.borrow() || !shutdown.sender_alive();
}

rt::Task<void> stopped(ShutdownReceiver shutdown) {
  // wait_until also completes (with none) once the sender is gone.
  auto is_true = [](bool value) { return value; };
  auto waiting = shutdown.wait_until(is_true);
  co_await std::move(waiting);
}

rt::Task<std::optional<ConnectorRequest>> next_request(ConnectorContext& ctx) {
  if (!ctx.requests) co_return std::nullopt;
  auto requests = ctx.requests;  // keep the lock alive across the waits
  auto guard = co_await requests->lock();
  if (!*guard) co_return std::nullopt;
  auto item = co_await guard->recv();
  co_return item;
}

rt::Task<void> refuse_waiting(ConnectorContext& ctx) {
  if (!ctx.requests) co_return;
  auto requests = ctx.requests;
  auto guard = co_await requests->lock();
  if (!*guard) co_return;
  while (auto request = guard->try_recv()) answer(*request, fail(std::string(NOT_CONNECTED)));
}

rt::Task<bool> wait(ConnectorContext& ctx, std::chrono::steady_clock::duration duration) {
  if (is_stopped(ctx.shutdown)) co_return false;
  const auto until = std::chrono::steady_clock::now() + duration;
  // A copy marked seen: only a change after this point wakes the wait.
  ShutdownReceiver stop = ctx.shutdown;
  if (stop.borrow_and_update()) co_return false;
  // A missing wake-up is a source that is never ready.
  rt::detail::ReadySource woken = ctx.wake ? ctx.wake->source() : rt::detail::ReadySource{};
  auto any = rt::select(0, rt::deadline(until), std::move(woken), stop.changed_source());
  auto [ec, winner] = co_await std::move(any);
  // Cancelled: the task ends as cancelled, as it did from inside the wait.
  if (ec) throw boost::system::system_error(ec);
  // Woken, timed out or stopped: the stop decides.
  co_return !is_stopped(ctx.shutdown);
}

bool answer(ConnectorRequest& request, Reply outcome) {
  auto send = [&](auto& r) { return r.reply.send(std::move(outcome)); };
  return std::visit(send, request);
}

const std::string& request_name(const ConnectorRequest& request) {
  if (const auto* set = std::get_if<SetRequest>(&request)) return set->key;
  return std::get<CommandRequest>(request).name;
}

}  // namespace connector
}  // namespace vantrel::protocol
