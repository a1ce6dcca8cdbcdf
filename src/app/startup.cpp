#include "app/startup.hpp"
#include "rt/io.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/support.hpp"
#include "core/version.hpp"
#include "protocol/json.hpp"
#include "rt/log.hpp"
#include "server/guard.hpp"
#include "server/listener.hpp"

namespace vantrel::app::startup {

using core::VERSION;

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& logger() {
  static auto lg = rt::log::get("vantrel_core");
  return lg;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string bind_failure(std::string_view error, std::uint16_t port_base,
                         std::optional<std::uint16_t> port_count) {
  std::string text(error);
  const server::PortSpan span = server::ports_to_try(port_base, port_count);
  if (span.first == 0)
    text += " on 127.0.0.1 (any port the system would give)";
  else if (span.end == span.first + 1)
    text += " on 127.0.0.1 port " + std::to_string(span.first);
  else if (span.end > span.first)
    text +=
        " on 127.0.0.1 ports " + std::to_string(span.first) + " to " + std::to_string(span.end - 1);
  return text + "; --port-base and --port-count choose other ports";
}

Result<std::string> settle_token(const std::optional<std::string>& given) {
  if (!given) return core::state::new_token();
  const std::string& t = *given;
  bool ok = t.size() >= 32 && t.size() <= 128;
  for (char c : t) ok = ok && is_hex(c);
  if (!ok) return fail("token must be 32 to 128 hex characters");
  return t;
}

std::string endpoint_json(long pid, std::uint16_t port, std::string_view token) {
  nlohmann::json doc{
      {"build", BUILD}, {"pid", pid}, {"port", port}, {"token", token}, {"version", VERSION}};
  return protocol::write_compact(doc);
}

std::string ready_line(long pid, std::uint16_t port, std::string_view token) {
  nlohmann::json doc{{"pid", pid}, {"port", port}, {"token", token}};
  return "VANTREL_READY " + protocol::write_compact(doc) + "\n";
}

void write_endpoint(const fs::path& data_dir, std::string_view text) {
  // The file holds the access token: only its owner may read it.
  auto written = core::support::write_replacing(data_dir / ENDPOINT_FILE, text, 0600);
  if (!written) logger()->warn("could not write endpoint.json: {}", written.error().message);
}

void remove_endpoint(const fs::path& data_dir, long pid, std::string_view token) {
  // A second copy started on the same folder has written its own file over
  // ours; that copy still runs, and its shell still needs the file.
  fs::path path = data_dir / ENDPOINT_FILE;
  auto text = core::support::read_file(path);
  if (!text) return;
  auto doc = core::support::parse_json(*text);
  if (!doc || !doc->is_object()) return;
  auto named_pid = doc->find("pid");
  auto named_token = doc->find("token");
  if (named_pid == doc->end() || !named_pid->is_number_integer() ||
      named_pid->get<long long>() != pid)
    return;
  if (named_token == doc->end() || !named_token->is_string() ||
      !server::same_bytes(named_token->get_ref<const std::string&>(), token))
    return;
  std::error_code ec;
  fs::remove(path, ec);
}

rt::Task<int> shutdown_sequence(std::shared_ptr<core::AppState> state,
                                rt::JoinHandle<Status> server,
                                std::optional<rt::JoinHandle<void>> hub, ShutdownTimings timings) {
  using namespace asio::experimental::awaitable_operators;
  auto server_end = server.join();
  auto joined = co_await std::move(server_end);
  int code = 0;
  const bool failed = joined.outcome != rt::Outcome::Returned || !joined.value->ok();
  if (failed || !state->shutdown.is_raised()) {
    // Nothing serves the shell any more: stop the rest instead of idling on.
    logger()->error("the local server stopped on its own; shutting down");
    state->shutdown.raise();
    code = 1;
  }
  if (hub) {
    auto hub_end = hub->join();
    auto limit = rt::sleep(timings.hub_wait);
    auto race = std::move(hub_end) || std::move(limit);
    co_await std::move(race);
  }
  if (state->data_dir)
    remove_endpoint(*state->data_dir, static_cast<long>(::getpid()), state->token);
  logger()->info("stopped");
  auto pause = rt::sleep(timings.final_pause);
  co_await std::move(pause);
  co_return code;
}

struct StopSignals::Impl {
  asio::signal_set set;
  explicit Impl(asio::io_context& io) : set(io, SIGINT, SIGTERM) {}
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>(rt::Runtime::current().io())) {}
StopSignals::~StopSignals() = default;
StopSignals::StopSignals(StopSignals&&) noexcept = default;
StopSignals& StopSignals::operator=(StopSignals&&) noexcept = default;

rt::Task<void> wait_for_ctrl_c(std::shared_ptr<core::AppState> state, StopSignals signals) {
  for (;;) {
    auto wait = signals.impl_->set.async_wait(rt::AWAIT);
    auto [ec, signal] = co_await std::move(wait);
    // Whatever ended the wait, the service stops.
    state->shutdown.raise();
    if (ec) co_return;
    // Stay registered: a second Ctrl-C during the orderly stop must not kill
    // the process half-way (endpoint.json would be left behind).
  }
}

void watch_stdin(std::shared_ptr<core::AppState> state) {
  char buf[256];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) continue;
    // A stop signal landing on this thread interrupts the read; that is not
    // the end of input.
    if (n < 0 && errno == EINTR) continue;
    break;  // end of input, or a read error, which counts the same
  }
  logger()->info("stdin closed: shutting down");
  state->shutdown.raise();
}

void stdin_watch_thread(std::shared_ptr<core::AppState> state) {
  auto body = [state = std::move(state)]() mutable { watch_stdin(std::move(state)); };
  rt::thread("", std::move(body)).detach();
}

}  // namespace vantrel::app::startup
