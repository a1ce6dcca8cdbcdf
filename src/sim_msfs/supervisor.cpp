#include "sim_msfs/supervisor.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <optional>
#include <random>
#include <utility>

#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "sim_msfs/requests.hpp"

namespace vantrel::sim_msfs {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using protocol::ConnectorContext;
using protocol::ConnectorEvent;
using protocol::ConnectorRequest;
using protocol::LinkState;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto lg = rt::log::get("vantrel_sim_msfs");
  return lg;
}

using RequestGuard = rt::AsyncMutex<protocol::RequestReceiver>::Guard;

// What the supervisor found ready in one round.
enum class Ready { Nothing, Shutdown, Event, EventsClosed, Request, RequestsClosed };

// The thread's inputs, held where a copyable std::function can reach them:
// the thread moves them out once it runs.
struct ThreadBundle {
  LinkInputs inputs;
};

}  // namespace

Status start_detached_thread(std::string name, std::function<void()> body) {
  auto started = rt::try_thread(std::move(name), std::move(body));
  if (!started) return fail(started.error().message);
  started->detach();
  return {};
}

rt::Task<void> MsfsConnector::run(std::unique_ptr<protocol::Connector> self, ConnectorContext ctx) {
  // `self` is this object; the supervisor's frame owns it from here on.
  std::unique_ptr<MsfsConnector> owned(static_cast<MsfsConnector*>(self.release()));
  auto supervising = supervise(std::move(owned), std::move(ctx));
  co_await std::move(supervising);
}

rt::Task<void> relay_request(std::string name, protocol::ReplySender reply,
                             rt::OneshotReceiver<Status> answer, Duration limit) {
  if (reply.is_closed()) co_return;
  auto any = rt::select(0, reply.closed_source(), answer.ready_source(),
                        rt::deadline(rt::Clock::now() + limit));
  auto [ec, index] = co_await std::move(any);
  if (ec) throw boost::system::system_error(ec);  // cancelled: end as such
  // The hub stopped waiting: no reply, no line.
  if (index == 0) co_return;

  std::string text;
  std::optional<Status> got;
  if (index == 2) {
    text = std::string(TIMED_OUT);
  } else if (!(got = answer.try_recv())) {
    text = std::string(LINK_CLOSED);
  } else if (got->ok()) {
    reply.send(Status{});
    co_return;
  } else {
    text = got->error().message;
  }
  logger()->warn("command {} failed: {}", name, text);
  reply.send(fail(std::move(text)));
}

rt::Task<void> supervise(std::unique_ptr<MsfsConnector> connector, ConnectorContext ctx) {
  const MsfsConnector& c = *connector;
  const std::shared_ptr<LinkClock> clock = c.clock ? c.clock : steady_link_clock();
  StopFlag stop;
  auto [event_tx, events] = rt::make_queue<ConnectorEvent>(LINK_EVENT_CAPACITY);
  auto [link_requests, request_rx] = rt::make_queue<LinkRequest>(LINK_REQUEST_CAPACITY);

  {
    auto bundle = std::make_shared<ThreadBundle>(
        ThreadBundle{LinkInputs{c.mappings, c.timings, c.factory, stop, std::move(event_tx),
                                std::move(request_rx), clock}});
    const ThreadStarter starter =
        c.start_thread ? c.start_thread : ThreadStarter(start_detached_thread);
    auto started = starter("vantrel-msfs", [bundle] {
      ThreadBundle& b = *bundle;
      link_thread_main(std::move(b.inputs));
    });
    if (!started) {
      auto sending = protocol::connector::set_status(
          ctx, LinkState::Unavailable,
          fmt::format(fmt::runtime(CANNOT_START), started.error().message), std::nullopt);
      co_await std::move(sending);
      co_return;
    }
  }

  const protocol::ShutdownReceiver shutdown = ctx.shutdown;
  // The supervisor is the queue's only reader: it holds the lock for its
  // whole life and takes requests without waiting under it.
  std::optional<RequestGuard> requests;
  if (ctx.requests) {
    auto locking = ctx.requests->lock();
    auto stopping = protocol::connector::stopped(shutdown);
    auto race = std::move(locking) || std::move(stopping);
    auto locked = co_await std::move(race);
    if (locked.index() == 1) {
      stop.request_stop();
      co_return;
    }
    requests.emplace(std::get<0>(std::move(locked)));
  }

  protocol::ShutdownReceiver watching = shutdown;
  std::minstd_rand pick(std::random_device{}());
  for (;;) {
    // One source per round, starting at a random one, so a busy source
    // never starves the others.
    Ready ready = Ready::Nothing;
    std::optional<ConnectorEvent> event;
    std::optional<ConnectorRequest> request;
    const unsigned first = static_cast<unsigned>(pick() % 3);
    for (unsigned i = 0; i < 3 && ready == Ready::Nothing; ++i) {
      switch ((first + i) % 3) {
        case 0:
          if (protocol::connector::is_stopped(shutdown)) ready = Ready::Shutdown;
          break;
        case 1:
          if ((event = events.try_recv()))
            ready = Ready::Event;
          else if (events.is_closed())
            ready = Ready::EventsClosed;
          break;
        case 2:
          if (!requests) break;
          if ((request = (**requests).try_recv()))
            ready = Ready::Request;
          else if ((**requests).is_closed())
            ready = Ready::RequestsClosed;
          break;
      }
    }

    switch (ready) {
      case Ready::Shutdown:
      case Ready::RequestsClosed:
        // The thread sees the flag within one pass of a session, or at once
        // while it waits, and ends on its own; it is not waited for.
        stop.request_stop();
        co_return;
      case Ready::EventsClosed: {
        stop.request_stop();
        auto sending = protocol::connector::set_status(
            ctx, LinkState::Unavailable, std::string(LINK_STOPPED_UNEXPECTEDLY), std::nullopt);
        co_await std::move(sending);
        co_return;
      }
      case Ready::Event:
        if (auto* status = std::get_if<protocol::StatusEvent>(&*event)) {
          auto sending = protocol::connector::set_status(
              ctx, status->state, std::move(status->detail), std::move(status->version));
          co_await std::move(sending);
        } else if (auto* values = std::get_if<protocol::ValuesEvent>(&*event)) {
          auto sending = protocol::connector::publish(ctx, std::move(values->updates));
          co_await std::move(sending);
        }
        continue;
      case Ready::Request: {
        auto reply = std::visit([](auto& r) { return std::move(r.reply); }, *request);
        if (reply.is_closed()) continue;
        auto [answer_tx, answer_rx] = rt::make_oneshot<Status>();
        LinkRequest link_request;
        link_request.name = protocol::connector::request_name(*request);
        if (auto* set = std::get_if<protocol::SetRequest>(&*request)) {
          link_request.kind = LinkRequest::Kind::Write;
          link_request.value = set->value;
        }
        link_request.deadline = clock->now() + c.timings.relay_limit;
        link_request.reply = std::move(answer_tx);
        std::string name = link_request.name;
        switch (link_requests.try_send(std::move(link_request))) {
          case rt::TrySend::Ok:
            // Not joined: the relay ends by itself within the limit.
            rt::spawn(relay_request(std::move(name), std::move(reply), std::move(answer_rx),
                                    c.timings.relay_limit));
            break;
          case rt::TrySend::Full:
            reply.send(fail(std::string(BUSY)));
            break;
          case rt::TrySend::Closed:
            reply.send(fail(std::string(LINK_STOPPED)));
            break;
        }
        continue;
      }
      case Ready::Nothing:
        break;
    }

    // Nothing ready: one select parks on every source and takes nothing;
    // the next round looks at them all again. Marked seen first, so that
    // only a change from here on wakes it.
    if (watching.borrow_and_update() || !watching.sender_alive()) continue;
    const rt::detail::ReadySource request_ready =
        requests ? (**requests).ready_source() : rt::detail::ReadySource{};
    auto any = rt::select(0, watching.changed_source(), events.ready_source(), request_ready);
    auto [ec, index] = co_await std::move(any);
    if (ec) throw boost::system::system_error(ec);  // cancelled: end as such
  }
}

}  // namespace vantrel::sim_msfs
