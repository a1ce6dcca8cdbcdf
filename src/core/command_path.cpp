#include "core/command_path.hpp"

#include <variant>

#include "protocol/catalogue.hpp"
#include "protocol/connector.hpp"
#include "protocol/json.hpp"
#include "protocol/messages.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"

namespace vantrel::core::state {

namespace {

using protocol::SimKind;
using Refusal = std::optional<std::string>;

Refusal refuse(std::string_view text) {
  return std::string(text);
}

// The outcome of one request that is neither stale nor for another source.
rt::Task<Refusal> decide(std::shared_ptr<AppState> app, PanelRequest::Write write,
                         rt::Duration reply_wait) {
  auto checked = protocol::check_write_value(write.id, write.value);
  if (!checked) co_return checked.error().message;
  auto sending =
      send_to_active(std::move(app), Action::set(*checked), std::move(write.id), reply_wait);
  auto outcome = co_await std::move(sending);
  co_return outcome;
}

rt::Task<Refusal> decide(std::shared_ptr<AppState> app, PanelRequest::Command command,
                         rt::Duration reply_wait) {
  if (!command.id) co_return refuse(COMMAND_NEEDS_ID);
  auto sending =
      send_to_active(std::move(app), Action::command(), std::move(*command.id), reply_wait);
  auto outcome = co_await std::move(sending);
  co_return outcome;
}

}  // namespace

rt::Task<std::optional<std::string>> send_to_active(std::shared_ptr<AppState> app, Action action,
                                                    std::string name, rt::Duration reply_wait) {
  if (action.kind == Action::Kind::Command && !protocol::is_canonical_command(name))
    co_return refuse(NOT_ALLOWED);

  // Only the active source and its status are needed here, so the values
  // text of a full hub snapshot is not built.
  std::optional<SimKind> active;
  std::optional<protocol::LinkState> link;
  app->hub_view.with([&](const HubView& view) {
    active = view.active;
    if (!active) return;
    auto it = view.sims.find(*active);
    if (it != view.sims.end()) link = it->second.state;
  });
  if (!active) co_return refuse(NO_SIM_CONNECTED);
  if (*active == SimKind::Demo) co_return refuse(DEMO_NOT_CONTROLLABLE);
  if (link != protocol::LinkState::Connected) co_return refuse(SIM_NOT_CONNECTED);

  protocol::RequestSender sender;
  app->connector_senders.with([&](const auto& senders) {
    auto it = senders.find(*active);
    if (it != senders.end()) sender = it->second;
  });
  if (!sender) co_return refuse(NO_RECEIVER);

  auto reply = rt::make_oneshot<protocol::Reply>();
  protocol::ConnectorRequest request =
      action.kind == Action::Kind::Command
          ? protocol::ConnectorRequest(
                protocol::CommandRequest{std::move(name), std::move(reply.first)})
          : protocol::ConnectorRequest(
                protocol::SetRequest{std::move(name), action.value, std::move(reply.first)});
  // Never waits for room: a full or closed queue refuses at once, and the
  // request (with its reply sender) is dropped unseen.
  if (sender.try_send(std::move(request)) != rt::TrySend::Ok) co_return refuse(SIM_BUSY);
  sender = {};

  auto any =
      rt::select(0, reply.second.ready_source(), rt::deadline(rt::Clock::now() + reply_wait));
  auto [ec, index] = co_await std::move(any);
  if (ec) throw boost::system::system_error(ec);  // cancelled: end as such
  // A late answer finds the reply receiver gone and is dropped.
  if (index == 1) co_return refuse(NO_ANSWER);
  std::optional<protocol::Reply> got = reply.second.try_recv();
  if (!got) co_return refuse(LINK_CLOSED);
  if (got->ok()) co_return std::nullopt;
  // The connector's text comes from the simulator side: keep it valid UTF-8.
  co_return protocol::utf8_repair(got->error().message);
}

rt::Task<void> run_command_task(rt::Duration max_age, std::shared_ptr<AppState> app,
                                rt::Receiver<PanelRequest> requests,
                                rt::Sender<std::string> results, CommandTimings timings) {
  for (;;) {
    auto next = requests.recv();
    std::optional<PanelRequest> request = co_await std::move(next);
    if (!request) co_return;  // the panel connection has gone and the queue is drained

    Refusal refusal;
    if (timings.now() - request->received >= max_age) {
      refusal = refuse(TOO_LATE);
    } else if (active_source(*app) != request->source) {
      refusal = refuse(SIM_CHANGED);
    } else if (auto* write = std::get_if<PanelRequest::Write>(&request->request)) {
      auto deciding = decide(app, *write, timings.reply_wait);
      refusal = co_await std::move(deciding);
    } else if (auto* command = std::get_if<PanelRequest::Command>(&request->request)) {
      auto deciding = decide(app, *command, timings.reply_wait);
      refusal = co_await std::move(deciding);
    } else {
      refusal = refuse(WRITE_NEEDS_ID);
    }

    std::optional<std::string_view> reason;
    if (refusal) reason = *refusal;
    sends::record(*app, *request, reason);
    std::string text =
        protocol::messages::command_result(request->ref, !refusal, reason, protocol::now_ms());
    auto delivering = results.send(std::move(text));
    bool delivered = co_await std::move(delivering);
    if (!delivered) co_return;  // nobody takes results any more
  }
}

}  // namespace vantrel::core::state
