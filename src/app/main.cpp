// vantrel-core: the process entry and the start-up sequence.
//
// Options, the data folder, logging, the port and the token are settled on
// the main thread before any other thread exists, so the early exits (codes
// 1 and 2) leave nothing running. The rest runs as the root task on the
// runtime, serves until the stop, and shuts down in order. The process then
// ends with _exit: the stdin watcher may sit in a read and the blocking pool
// mid-job, so nothing is joined.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/connectors.hpp"
#include "app/lan_routes.hpp"
#include "app/options.hpp"
#include "app/routes.hpp"
#include "app/startup.hpp"
#include "core/hub.hpp"
#include "core/logging.hpp"
#include "core/navdata.hpp"
#include "core/prefs.hpp"
#include "core/state.hpp"
#include "core/support.hpp"
#include "core/user_settings.hpp"
#include "core/version.hpp"
#include "lan/devices.hpp"
#include "lan/listener.hpp"
#include "lan/settings.hpp"
#include "programs/runner.hpp"
#include "programs/simulators.hpp"
#include "rt/log.hpp"
#include "rt/panic.hpp"
#include "rt/runtime.hpp"
#include "rt/workers.hpp"
#include "screen_mirror/context.hpp"
#include "server/server.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::core;
using namespace vantrel::app;

// Worker threads of the runtime (the blocking pool has its own). Every
// wake-up that hops to another worker costs a thread switch. With 32 panels
// at 10 Hz the server threads spent, against a one-thread broadcast of the
// same text, about 1.3x (13 keys) and 1.2x (206 keys) the CPU with one
// worker, 3x and 2x with two or four, 3-5x with eight; the idle demo took
// 0.13% of a core with one and 0.18% with two. The one blocking step left on
// a worker, the settings file synced to disk when the active simulator
// changes, takes about 10 ms and happens only then.
constexpr unsigned WORKERS = 1;

// Threads of the LAN server, its connections and its tablets' sockets, apart
// from the workers above: the Wi-Fi's connections and requests, a hostile
// flood included, do not wait in line with the PC's own server, hub and
// panels, nor they behind them. Still on the worker above: the name responder
// (multicast DNS, UDP 5353), which reads there every datagram sent to it and
// answers at a bounded pace; the command tasks of paired tablets' panel
// sockets; and a watcher per tablet socket, woken only at its end. Under 768
// busy connections for the LAN's 384 places, on a loaded machine (sanitized
// build), the PC's panel kept its full rate with either two or four, and a
// first pairing got in 9 and 10 times of 10: two bound what a flood may take
// from the simulator to two cores. At rest they sleep: no wake-up and no CPU
// time in a minute, listener on or off.
constexpr unsigned LAN_WORKERS = 2;

// A closed standard descriptor would be handed to the next file we open (a
// log file could become fd 2); a closed stderr pipe would kill us at the first
// line. Guard against both before anything logs.
void settle_process() {
  ::signal(SIGPIPE, SIG_IGN);
  // Every panel and idle HTTP connection holds a descriptor: the common soft
  // limit of 1,024 is reached by one busy local client. Long-running servers
  // take what the hard limit allows.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int nfd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (nfd >= 0 && nfd != fd) {
        ::dup2(nfd, fd);
        ::close(nfd);
      }
    }
  }
}

// Every exit goes through here: buffered output (the ready line, the version
// line) would otherwise be lost by _exit.
[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

[[noreturn]] void early_exit(const EarlyExit& e) {
  std::fputs(e.out.c_str(), stdout);
  std::fputs(e.err.c_str(), stderr);
  finish(e.code);
}

// A start failure after logging is set up (port or token). Standard error
// gets the program's own line, which a shell reads; the log line goes to the
// file alone, or a terminal would show the failure twice.
[[noreturn]] void start_failure(std::unique_ptr<core::logging::Guard> guard,
                                const std::string& error) {
  if (guard) guard->file_only(spdlog::level::err, "vantrel_core", "cannot start: " + error);
  std::fprintf(stderr, "%s: cannot start: %s\n", PROGRAM.data(), error.c_str());
  guard.reset();  // the line reaches the file
  finish(1);
}

// The part of the start-up sequence that runs on the runtime: the shared
// state, everything that serves, then the wait for the stop and the shutdown.
// Gives the exit code.
rt::Task<int> async_main(Options opts, server::BoundListener listener, std::string token,
                         boost::asio::io_context& lan_io) {
  // Caught from here on, so a Ctrl-C during start-up is kept for its task.
  startup::StopSignals stop_signals;

  std::optional<fs::path> data_dir = opts.data_dir;
  // Default and last simulator from core-prefs.json, then the user settings.
  std::uint8_t default_sim = core::prefs::read_start_byte(data_dir, "default_sim");
  std::uint8_t last_sim = core::prefs::read_start_byte(data_dir, "last_sim");
  core::user_settings::UserSettings settings = core::user_settings::load(data_dir);

  // [paired devices]
  auto devices = std::make_shared<lan::devices::DeviceStore>(
      opts.data_dir, lan::devices::load_device_file(opts.data_dir));
  // [LAN settings]
  auto lan_control = std::make_shared<lan::LanControl>(data_dir, lan::load_settings(data_dir));
  lan_control->router_builder = build_lan_router;
  lan_control->io = &lan_io;

  AppStateParts parts;
  parts.token = std::move(token);
  parts.data_dir = data_dir;
  parts.web_dir = opts.web_dir;
  parts.port = listener.port();
  parts.default_sim = default_sim;
  parts.last_sim = last_sim;
  parts.user_settings = std::move(settings);
  parts.system_root = core::support::env_text("SystemRoot");
  parts.runner = std::make_shared<programs::runner::ProgramRunner>();
  parts.devices = std::move(devices);
  parts.lan = std::move(lan_control);
  // The first X-Plane install with a folder feeds the near query.
  auto find_xplane = []() -> std::optional<core::navdata::Source> {
    namespace sims = programs::simulators;
    for (auto& install : sims::find_installs(sims::search_roots()))
      if (install.kind == protocol::SimKind::XPlane && install.path)
        return core::navdata::Source{*install.path, install.name};
    return std::nullopt;
  };
  parts.navdata = std::make_shared<core::navdata::NavdataSlot>(std::move(find_xplane));
  parts.mirror = screen_mirror::make_context();
  auto state = std::make_shared<core::AppState>(std::move(parts));
  state->export_dir.set(opts.export_dir);
  state->support_base.set(std::string(VANTREL_SUPPORT_BASE));

  // Started before the connectors; it looks at their status only after its
  // wait. Its handle is dropped: it ends by itself.
  if (core::user_settings::user_settings_snapshot(state->user_settings).start_default_sim) {
    auto auto_start = programs::simulators::auto_start(state);
    rt::spawn(std::move(auto_start));
  }
  auto built = connectors::build(opts);
  state->mirror->XPLANE_WEB_PORT = opts.xplane_port;
  std::optional<rt::JoinHandle<void>> hub = core::hub::start(state, std::move(built));
  // [LAN] A listener that cannot start is a warning; lan.json keeps enabled,
  // so the next start tries again.
  auto lan_start = lan::start_at_startup(state);
  co_await std::move(lan_start);

  auto router = std::make_shared<const server::Router>(build_control_router(state));
  rt::JoinHandle<Status> srv = rt::spawn(server::serve_task(std::move(listener), router, state));

  rt::log::get("vantrel_core")
      ->info("{} {} listening on 127.0.0.1:{}", PROGRAM, VERSION, state->port);
  long pid = static_cast<long>(::getpid());
  if (state->data_dir)
    startup::write_endpoint(*state->data_dir,
                            startup::endpoint_json(pid, state->port, state->token));
  std::string ready = startup::ready_line(pid, state->port, state->token);
  std::fputs(ready.c_str(), stdout);
  std::fflush(stdout);

  if (opts.exit_on_stdin_close) startup::stdin_watch_thread(state);
  auto ctrl_c_task = startup::wait_for_ctrl_c(state, std::move(stop_signals));
  rt::spawn(std::move(ctrl_c_task));

  auto shutdown = startup::shutdown_sequence(state, std::move(srv), std::move(hub), {});
  int code = co_await std::move(shutdown);
  co_return code;
}

}  // namespace

int main(int argc, char** argv) {
  settle_process();
  // libcurl's global set-up is not thread-safe: done before any thread starts
  // (the log writer is the first). Should it fail, the support request
  // answers that support could not be reached; nothing else needs it.
  (void)::curl_global_init(CURL_GLOBAL_DEFAULT);

  auto env = read_environment();
  if (auto* e = std::get_if<EarlyExit>(&env)) early_exit(*e);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed =
      parse_command_line(args, std::get<StartDefaults>(std::move(env)), read_token_line_from_stdin);
  if (auto* e = std::get_if<EarlyExit>(&parsed)) early_exit(*e);
  Options opts = std::get<Options>(std::move(parsed));

  if (auto made = core::support::ensure_data_dir(opts.data_dir); !made) {
    std::fprintf(stderr, "%s: cannot create %s: %s\n", PROGRAM.data(), opts.data_dir.c_str(),
                 made.error().message.c_str());
    finish(1);
  }
  core::logging::install_crash_log(opts.data_dir);
  std::unique_ptr<core::logging::Guard> guard = core::logging::init(opts.data_dir);

  auto bound = server::bind_local(opts.port_base, opts.port_count, opts.bind_wait_ms);
  if (!bound)
    start_failure(std::move(guard),
                  startup::bind_failure(bound.error().message, opts.port_base, opts.port_count));
  auto token = startup::settle_token(opts.token);
  if (!token) {
    // Released before the exit, as everything else that was set up.
    bound = server::BoundListener();
    start_failure(std::move(guard), token.error().message);
  }

  // Never destroyed: their threads may be busy when the process ends.
  rt::Runtime* runtime = nullptr;
  rt::Workers* lan_workers = nullptr;
  try {
    runtime = new rt::Runtime(WORKERS);
    lan_workers = new rt::Workers("lan", LAN_WORKERS);
  } catch (const std::exception&) {
    rt::panic("Failed building the Runtime");
  }
  (void)runtime;

  auto root = async_main(std::move(opts), std::move(bound.value()), std::move(token.value()),
                         lan_workers->io());
  auto joined = rt::block_on(std::move(root));
  int code = joined.outcome == rt::Outcome::Returned ? *joined.value : 1;

  guard.reset();  // writes the queued lines and closes the log
  finish(code);
}
