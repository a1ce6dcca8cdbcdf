#include "server/server.hpp"
#include "app/routes.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "core/state.hpp"
#include "rt/workers.hpp"
#include "server/guard.hpp"
#include "server/web_files.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/raw_exchange.hpp"
#include "support/rt_testing.hpp"
#include "support/sourced_client.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vantrel;
using namespace vantrel::core;
using namespace vantrel::server;
using vantrel::testing::connect_local;
using vantrel::testing::TempDir;

const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef";

struct Reply {
  int status = 0;
  std::string headers;  // the raw header block, lower-cased names kept as sent
  std::string body;
  bool has(const std::string& line) const {
    return headers.find(line + "\r\n") != std::string::npos;
  }
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using vantrel::testing::raw_exchange;

class ServerTest : public ::testing::Test {
 protected:
  void start(std::optional<std::filesystem::path> web_dir = std::nullopt,
             std::optional<Router> router = std::nullopt, ServerTimeouts t = {}) {
    auto listener = bind_local(0, std::nullopt, 0);
    ASSERT_TRUE(listener.ok()) << listener.error().message;
    port_ = listener->port();
    AppStateParts parts;
    parts.token = TOKEN;
    parts.port = port_;
    parts.data_dir = dir_.path();
    parts.web_dir = std::move(web_dir);
    state_ = std::make_shared<AppState>(std::move(parts));
    auto r = std::make_shared<const Router>(router ? std::move(*router)
                                                   : app::build_control_router(state_));
    server_ = rt::spawn(serve_task(std::move(*listener), r, state_, t));
  }
  void TearDown() override {
    if (state_) {
      state_->shutdown.raise();
      if (server_) {
        EXPECT_TRUE(server_.wait_for(10s).has_value());
      }
    }
    runtime_.shutdown();
  }

  // curl with the given extra arguments against http://127.0.0.1:port{path}.
  Reply curl(const std::string& args, const std::string& path) {
    auto hdr = dir_ / "curl-headers";
    auto body = dir_ / "curl-body";
    std::string cmd = "curl -s --path-as-is -o '" + body.string() + "' -D '" + hdr.string() +
                      "' -w '%{http_code}' " + args +
                      " 'http://127.0.0.1:" + std::to_string(port_) + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char code[16] = {};
    std::size_t n = std::fread(code, 1, sizeof code - 1, p);
    ::pclose(p);
    Reply r;
    r.status = std::atoi(std::string(code, n).c_str());
    r.headers = slurp(hdr);
    r.body = slurp(body);
    return r;
  }

  rt::Runtime runtime_{2, 2};
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::shared_ptr<AppState> state_;
  rt::JoinHandle<Status> server_;
};

TEST_F(ServerTest, GuardTableOverTheWire) {
  // An empty web folder in place of the carried client, so "/" answers 503
  // whether or not the web client was built.
  std::filesystem::create_directories(dir_ / "web");
  start(dir_ / "web");
  const std::string host = "-H 'Host: 127.0.0.1:" + std::to_string(port_) + "' ";
  const std::string tok = "-H 'x-vantrel-token: " + TOKEN + "' ";
  struct Case {
    std::string args;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"", "/settings", 401, "token required"},
      {"-H 'Host: localhost:" + std::to_string(port_) + "' ", "/settings", 401, "token required"},
      {"-H 'Host: evil.example:" + std::to_string(port_) + "' " + tok, "/settings", 403,
       "forbidden"},
      {"-H 'Host: 127.0.0.1' " + tok, "/sends", 403, "forbidden"},
      {tok + "-H 'Origin: http://evil.example'", "/sends", 403, "forbidden"},
      {tok + "-H 'Origin: HTTP://LOCALHOST:" + std::to_string(port_) + "'", "/sends", 200, "[]"},
      {tok, "/sends", 200, "[]"},
      {"", "/sends?x&t=" + TOKEN, 200, "[]"},
      {"-H 'x-vantrel-token: wrong' ", "/sends?t=" + TOKEN, 401, "token required"},
      {"", "/sends?t=%30" + TOKEN.substr(1), 401, "token required"},
      {"-X PUT ", "/settings", 405, ""},
      {"-X DELETE -H 'Host: nope' ", "/settings", 403, "forbidden"},
      {"", "/no-such-page", 404, ""},
      {"-X POST ", "/no-such-page", 404, ""},
      {"", "/", 503, std::string(WEB_NOT_BUILT_TEXT)},
      {"", "/a/../index.html", 400, ""},
      {"", "/sends/", 404, ""},
  };
  // The refusal log forgets instants older than its window whenever a request
  // is admitted, and this table can take longer than the window on a loaded
  // machine; so each exchange starts from an empty log and is judged by what
  // it alone recorded: one instant for a 401, none for anything else.
  auto clear_refusals = [&] { state_->refusals.with([](auto& l) { l.instants.clear(); }); };
  auto refusals = [&] { return state_->refusals.with([](auto& l) { return l.instants.size(); }); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + c.path);
    clear_refusals();
    auto r = curl(c.args, c.path);
    EXPECT_EQ(refusals(), c.status == 401 ? 1u : 0u);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 405) {
      EXPECT_TRUE(r.has("Allow: GET,HEAD,POST")) << r.headers;
    }
    if (c.status == 200) {
      EXPECT_TRUE(r.has("Content-Type: application/json")) << r.headers;
      EXPECT_TRUE(r.has("Cache-Control: no-store")) << r.headers;
    }
    if (c.status == 401 || c.status == 403) {
      EXPECT_TRUE(r.has("Content-Type: text/plain; charset=utf-8")) << r.headers;
    }
  }
  // HEAD on a GET route: the GET handler's length, no body.
  auto head =
      raw_exchange(port_, "HEAD /settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nx-vantrel-token: " + TOKEN + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(head.find("Content-Length: 0\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;
  // Two Hosts are malformed whichever comes first; two Origins are foreign;
  // an absolute target is judged by the host it names.
  const std::string ours = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string get = "GET /health HTTP/1.1\r\n";
  const std::string end = "Connection: close\r\n\r\n";
  struct Raw {
    std::string request;
    std::string status_line;
  } raws[] = {
      {get + ours + end, "HTTP/1.1 200 OK\r\n"},
      {get + ours + "Host: evil.example\r\n" + end, "HTTP/1.1 400 Bad Request\r\n"},
      {get + "Host: evil.example\r\n" + ours + end, "HTTP/1.1 400 Bad Request\r\n"},
      {get + ours + "Origin: http://127.0.0.1:" + std::to_string(port_) +
           "\r\nOrigin: http://evil.example\r\n" + end,
       "HTTP/1.1 403 Forbidden\r\n"},
      {"GET http://evil.example/health HTTP/1.1\r\n" + ours + end, "HTTP/1.1 403 Forbidden\r\n"},
      {"GET http://127.0.0.1:" + std::to_string(port_) + "/health HTTP/1.1\r\n" + ours + end,
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& r : raws) {
    clear_refusals();
    auto got = raw_exchange(port_, r.request);
    EXPECT_EQ(got.rfind(r.status_line, 0), 0u) << r.request << "\n" << got;
    EXPECT_EQ(refusals(), 0u) << r.request;
  }
}

TEST_F(ServerTest, MountedRoutesAndBodyLimits) {
  start();
  const std::string tok = "-H 'x-vantrel-token: " + TOKEN + "' ";
  auto prefs = curl(tok + "-d '{\"default_sim\":\"xplane\"}'", "/prefs");
  EXPECT_EQ(prefs.status, 200);
  EXPECT_EQ(prefs.body, "{\"default_sim\":\"xplane\"}");
  EXPECT_EQ(state::default_sim(*state_), 0);

  auto bad = curl(tok + "-d 'not json'", "/settings");
  EXPECT_EQ(bad.status, 400);

  // The settings route's own cap, then the server's 1 MiB limit.
  auto write_body = [&](std::size_t size) {
    std::string s = "{\"intro\":\"" + std::string(size - 12, 'a') + "\"}";
    EXPECT_EQ(s.size(), size);
    std::ofstream(dir_ / "body") << s;
    return curl(tok + "--data-binary '@" + (dir_ / "body").string() + "'", "/settings");
  };
  EXPECT_NE(write_body(524'288).status, 413);
  EXPECT_EQ(write_body(524'289).status, 413);
  auto huge = write_body(BODY_LIMIT + 1);
  EXPECT_EQ(huge.status, 413);
  EXPECT_TRUE(huge.has("Connection: close")) << huge.headers;
  EXPECT_EQ(huge.body, "request body too large");
  EXPECT_TRUE(huge.has("Content-Type: text/plain; charset=utf-8")) << huge.headers;
  // A client still sending a refused body when the reply comes gets the
  // reply: the server reads the rest away instead of resetting under it.
  {
    std::ofstream(dir_ / "body") << std::string(32 * BODY_LIMIT, 'a');
    auto sent =
        curl(tok + "-H 'Expect:' --data-binary '@" + (dir_ / "body").string() + "'", "/settings");
    EXPECT_EQ(sent.status, 413);
  }

  // A foreign Host is refused before its oversized body is looked at.
  auto foreign = raw_exchange(port_,
                              "POST /settings HTTP/1.1\r\nHost: evil:1\r\nContent-Length: "
                              "99999999\r\n\r\n");
  EXPECT_EQ(foreign.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << foreign;
  EXPECT_NE(foreign.find("Connection: close"), std::string::npos);
}

TEST_F(ServerTest, MalformedRequestsAreRefusedAndServingGoesOn) {
  start();
  EXPECT_EQ(raw_exchange(port_, "GARBAGE\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_EQ(raw_exchange(port_, "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n")
                .rfind("HTTP/1.1 400", 0),
            0u);
  // A header block far above the parser's limit.
  auto big = "GET / HTTP/1.1\r\nX-A: " + std::string(20000, 'a') + "\r\n\r\n";
  EXPECT_EQ(raw_exchange(port_, big).rfind("HTTP/1.1 400", 0), 0u);
  // A chunked body above 1 MiB is cut off with 413.
  std::string chunked = "POST /settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                        "\r\nx-vantrel-token: " + TOKEN + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + std::string(65536, 'a') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(raw_exchange(port_, chunked).rfind("HTTP/1.1 413", 0), 0u);
  EXPECT_EQ(curl("", "/settings").status, 401);
}

TEST_F(ServerTest, ThrottleDelaysTheThirtyFirstRefusalOnly) {
  start();
  // Raw exchanges, not curl: thirty process starts on a loaded machine can
  // outlast the refusal window, and the throttle would rightly not begin.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string refused = "GET /sends HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(raw_exchange(port_, refused).rfind("HTTP/1.1 401", 0), 0u) << i;
  auto t0 = std::chrono::steady_clock::now();
  auto throttled = raw_exchange(port_, refused);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(throttled.rfind("HTTP/1.1 429", 0), 0u) << throttled;
  EXPECT_NE(throttled.find("\r\n\r\ntoo many refused calls"), std::string::npos) << throttled;
  EXPECT_GE(took, 250ms);
  // A caller with the token is never held back.
  t0 = std::chrono::steady_clock::now();
  auto allowed =
      raw_exchange(port_, "GET /sends HTTP/1.1\r\n" + host + "x-vantrel-token: " + TOKEN +
                              "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(allowed.rfind("HTTP/1.1 200", 0), 0u) << allowed;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
}

// Still busy when the stop comes, however late that is, and for a while after.
rt::Task<Response> slow_handler(Request, std::shared_ptr<std::atomic<bool>> entered,
                                rt::WatchReceiver<bool> stop) {
  *entered = true;
  auto stopped = state::ShutdownSignal::wait(std::move(stop));
  co_await std::move(stopped);
  auto pause = rt::sleep(600ms);
  co_await std::move(pause);
  co_return Response::text(200, "slow");
}

// A keep-alive client that makes one exchange, then stays silent until the
// server closes the connection.
class IdleClient {
 public:
  IdleClient(std::uint16_t port, std::string request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] { read(); });
  }
  ~IdleClient() {
    ::shutdown(fd_, SHUT_RDWR);  // a test that failed early does not wait for the time-out
    end();
    ::close(fd_);
  }
  // Whether the whole reply to the exchange has arrived.
  bool answered() const { return answered_; }
  // Waits for the connection's end: the reply, and whether the server closed
  // the connection (rather than the client's own time-out ending it).
  std::pair<std::string, bool> end() {
    if (thread_.joinable()) thread_.join();
    return {reply_, closed_by_peer_};
  }

 private:
  void read() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      const auto head_end = got.find("\r\n\r\n");
      if (answered_ || head_end == std::string::npos) continue;
      const auto cl = got.find("Content-Length: ");
      const std::size_t length = cl < head_end ? std::stoul(got.substr(cl + 16)) : 0;
      if (got.size() < head_end + 4 + length) continue;
      reply_ = got;
      answered_ = true;
    }
    closed_by_peer_ = n == 0;
  }

  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> answered_{false};
  std::string reply_;            // written before answered_ is set
  bool closed_by_peer_ = false;  // read after the thread is joined
};

TEST_F(ServerTest, StopClosesIdleConnectionsAndFinishesInFlightOnes) {
  auto entered = std::make_shared<std::atomic<bool>>(false);
  Router r;
  r.route("/slow", MethodRouter{}.get([this, entered](Request req) {
    return slow_handler(std::move(req), entered, state_->shutdown.subscribe());
  }));
  // A drain far longer than the test waits: a stop that waited for the idle
  // connection instead of closing it would be seen.
  ServerTimeouts t;
  t.drain = 60s;
  start(std::nullopt, std::move(r), t);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";

  // An idle keep-alive connection: one exchange, then silence.
  IdleClient idle(port_, "GET /x HTTP/1.1\r\n" + host + "\r\n");
  std::string slow_out;
  std::jthread slow(
      [&] { slow_out = raw_exchange(port_, "GET /slow HTTP/1.1\r\n" + host + "\r\n", 30000ms); });
  // The stop comes once one connection is idle and the other's exchange is
  // in flight, however late the machine gets there.
  ASSERT_TRUE(vantrel::testing::eventually([&] { return idle.answered() && *entered; }));
  state_->shutdown.raise();
  auto done = server_.wait_for(20s);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->value->ok());
  const auto [idle_out, idle_closed] = idle.end();
  slow.join();
  EXPECT_EQ(idle_out.rfind("HTTP/1.1 404", 0), 0u) << idle_out;
  EXPECT_TRUE(idle_closed) << "the idle connection was not closed by the server";
  EXPECT_EQ(slow_out.rfind("HTTP/1.1 200", 0), 0u) << slow_out;
  EXPECT_NE(slow_out.find("Connection: close"), std::string::npos) << slow_out;
  EXPECT_EQ(raw_exchange(port_, "GET / HTTP/1.1\r\n" + host + "\r\n"), "<refused>");
  server_ = {};
}

TEST_F(ServerTest, SilentAndSlowClientsAreDroppedAtTheirDeadline) {
  ServerTimeouts t;
  t.header_read = 300ms;
  t.body_read = 300ms;
  start(std::nullopt, std::nullopt, t);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  auto t0 = std::chrono::steady_clock::now();
  // Half a header, then silence; then a body that never arrives.
  EXPECT_EQ(raw_exchange(port_, "GET /sends HTTP/1.1\r\n" + host, 5000ms), "");
  EXPECT_EQ(raw_exchange(port_,
                         "POST /settings HTTP/1.1\r\n" + host + "x-vantrel-token: " + TOKEN +
                             "\r\nContent-Length: 10\r\n\r\n{",
                         5000ms),
            "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(curl("", "/sends").status, 401);
}

TEST_F(ServerTest, AcceptFailureIsReturnedAsAnError) {
  // A socket that was never put into the listening state: accept fails with
  // an error that is not exhaustion.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  BoundListener broken(fd, 1);
  AppStateParts parts;
  parts.token = TOKEN;
  state_ = std::make_shared<AppState>(std::move(parts));
  auto r = std::make_shared<const Router>();
  auto joined = rt::block_on(serve_task(std::move(broken), r, state_));
  ASSERT_EQ(joined.outcome, rt::Outcome::Returned);
  ASSERT_FALSE(joined.value->ok());
  EXPECT_EQ(joined.value->error().message, "Invalid argument");
}

// Another server's layers over the same pipeline: its own refusal, token
// rule, post-step and body limit.
class TestGuard final : public Guard {
 public:
  Admission admit(const Request& req) const override {
    if (req.header("x-peer") != "paired") return {Response::empty(404), false};
    return {std::nullopt, req.header("x-late").has_value()};
  }
  bool token_ok(const Request& req) const override { return req.header("x-key") == "k"; }
  rt::Task<Response> finish(Response res, bool late) const override {
    if (late) res.headers.emplace_back("X-Late", "1");
    co_return res;
  }
  std::size_t body_limit() const override { return 16; }
};

TEST_F(ServerTest, AnotherGuardBringsItsOwnLayersAndBodyLimit) {
  auto listener = bind_local(0, std::nullopt, 0);
  ASSERT_TRUE(listener.ok());
  port_ = listener->port();
  AppStateParts parts;
  state_ = std::make_shared<AppState>(std::move(parts));
  Router r;
  Handler size = [](Request req) -> rt::Task<Response> {
    co_return Response::text(200, std::to_string(req.body.size()));
  };
  r.route("/size", MethodRouter{}.post(size), RouteLayer::Token);
  server_ = rt::spawn(serve(std::move(*listener), std::make_shared<const Router>(std::move(r)),
                            std::make_shared<const TestGuard>(), state_->shutdown.subscribe()));
  const std::string peer = "-H 'x-peer: paired' ";
  EXPECT_EQ(curl("-d 123", "/size").status, 404);
  EXPECT_EQ(curl(peer + "-d 123", "/size").status, 401);
  auto ok = curl(peer + "-H 'x-key: k' -d 0123456789abcdef", "/size");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "16");
  EXPECT_EQ(curl(peer + "-H 'x-key: k' -d 0123456789abcdefg", "/size").status, 413);
  auto late = curl(peer + "-H 'x-late: 1' -H 'x-key: k' -d 1", "/size");
  EXPECT_TRUE(late.has("X-Late: 1")) << late.headers;
}

// The options another server serves with: a peer filter that closes before a
// byte, the peer on every request (as the hook gives it), per-route body
// limits and the router's own wrong-method answer.
TEST_F(ServerTest, PeerFilterRouteLimitsAndWrongMethodHandler) {
  auto listener = bind_local(0, std::nullopt, 0);
  ASSERT_TRUE(listener.ok());
  port_ = listener->port();
  AppStateParts parts;
  state_ = std::make_shared<AppState>(std::move(parts));
  Router r;
  Handler peer = [](Request req) -> rt::Task<Response> {
    co_return Response::text(200, req.peer ? req.peer->text() : "none");
  };
  Handler size = [](Request req) -> rt::Task<Response> {
    co_return Response::text(200, std::to_string(req.body.size()));
  };
  r.route("/peer", MethodRouter{}.get(peer));
  r.route("/small", MethodRouter{}.post(size));
  r.route("/large", MethodRouter{}.post(size), RouteLayer::Open, 32);
  r.wrong_method([](Request) -> rt::Task<Response> { co_return Response::empty(404); });
  std::atomic<int> asked{0};
  ServeOptions options;
  options.peer_hook = [](const IpAddress& real) {
    EXPECT_EQ(real.text(), "127.0.0.1");
    return IpAddress::v4(192, 168, 1, 20);
  };
  options.accept_filter = [&asked](const IpAddress& p) {
    ++asked;
    return p == IpAddress::v4(192, 168, 1, 20);
  };
  server_ = rt::spawn(serve(std::move(*listener), std::make_shared<const Router>(std::move(r)),
                            std::make_shared<const TestGuard>(), state_->shutdown.subscribe(), {},
                            std::move(options)));
  const std::string ok = "-H 'x-peer: paired' ";
  auto got = curl(ok, "/peer");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "192.168.1.20");
  EXPECT_EQ(curl(ok + "-d 0123456789abcdefg", "/small").status, 413);  // the guard's 16
  auto large = curl(ok + "-d 0123456789abcdef0123456789abcdef", "/large");
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body, "32");
  EXPECT_EQ(curl(ok + "-d 0123456789abcdef0123456789abcdefX", "/large").status, 413);
  auto wrong = curl(ok + "-X DELETE", "/peer");
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(wrong.body, "");
  EXPECT_EQ(wrong.headers.find("Allow:"), std::string::npos) << wrong.headers;
  EXPECT_GE(asked.load(), 5);
}

TEST_F(ServerTest, RefusedPeerIsClosedWithoutAByte) {
  auto listener = bind_local(0, std::nullopt, 0);
  ASSERT_TRUE(listener.ok());
  port_ = listener->port();
  AppStateParts parts;
  state_ = std::make_shared<AppState>(std::move(parts));
  ServeOptions options;
  options.accept_filter = [](const IpAddress&) { return false; };
  server_ = rt::spawn(serve(std::move(*listener), std::make_shared<const Router>(),
                            std::make_shared<const TestGuard>(), state_->shutdown.subscribe(), {},
                            std::move(options)));
  // The request may already be on its way when the close comes: a reset or
  // an end of stream, but never an HTTP byte.
  auto got = raw_exchange(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 5000ms);
  EXPECT_EQ(got, "");
}

using vantrel::testing::SourcedClient;

// Past its bound an address makes room by closing its own oldest idle
// connection, another address is served at once, and a full server makes
// room from the connection that has waited longest: the total never grows
// past its bound, and nobody new is turned away.
TEST_F(ServerTest, ConnectionBoundsMakeRoomAndHold) {
  auto listener = bind_local(0, std::nullopt, 0);
  ASSERT_TRUE(listener.ok());
  port_ = listener->port();
  AppStateParts parts;
  state_ = std::make_shared<AppState>(std::move(parts));
  Router r;
  Handler x = [](Request) -> rt::Task<Response> { co_return Response::empty(204); };
  r.route("/x", MethodRouter{}.get(x));
  ServeOptions options;
  options.bounds = {2, 4};
  // 127.0.0.N stands for 10.0.0.N.
  options.peer_hook = [](const IpAddress& real) { return IpAddress::v4(10, 0, 0, real.bytes[3]); };
  server_ = rt::spawn(serve(std::move(*listener), std::make_shared<const Router>(std::move(r)),
                            std::make_shared<const TestGuard>(), state_->shutdown.subscribe(), {},
                            std::move(options)));
  const std::string get = "GET /x HTTP/1.1\r\nHost: x\r\nx-peer: paired\r\n\r\n";
  const std::string served = "HTTP/1.1 204 No Content";
  // Connections are admitted in the order they were made: the listen queue
  // keeps it. Silent ones are idle from the start.
  SourcedClient a1("127.0.0.2", port_);
  SourcedClient a2("127.0.0.2", port_);
  SourcedClient b1("127.0.0.3", port_);
  ASSERT_TRUE(a1.connected() && a2.connected() && b1.connected());

  struct Step {
    const char* what;
    const char* source;
    SourcedClient* closed;  // the connection that makes room, if any
  };
  std::vector<std::unique_ptr<SourcedClient>> made;
  auto step = [&](const Step& s) {
    SCOPED_TRACE(s.what);
    made.push_back(std::make_unique<SourcedClient>(s.source, port_));
    ASSERT_TRUE(made.back()->connected());
    EXPECT_EQ(made.back()->ask(get, 10'000ms), served);
    if (s.closed) {
      EXPECT_TRUE(s.closed->closed_within(10'000ms));
    }
  };
  // 10.0.0.2 is at its bound: its third closes its oldest.
  step({"past its own bound", "127.0.0.2", &a1});
  // Another address is let in beside it: all four places held.
  step({"another address", "127.0.0.3", nullptr});
  // Full: the connection that has waited longest (a2, silent since it was
  // made before b1) goes, whatever its address holds.
  step({"a newcomer to a full server", "127.0.0.4", &a2});
  // 10.0.0.3 at its bound on a full server: its own oldest idle (b1) goes.
  step({"past its own bound on a full server", "127.0.0.3", &b1});
  // Four held, by the ones made last: the bound held all along.
  for (auto& m : made) EXPECT_FALSE(m->closed_within(200ms));
  for (auto& m : made) EXPECT_EQ(m->ask(get, 10'000ms), served);
}

// Lets every request by, and shows each to `on_admit` first (on the
// connection's own task, before its body is read).
class PassingGuard final : public Guard {
 public:
  explicit PassingGuard(std::function<void(const Request&)> on_admit)
      : on_admit_(std::move(on_admit)) {}
  Admission admit(const Request& req) const override {
    on_admit_(req);
    return {};
  }
  bool token_ok(const Request&) const override { return true; }
  rt::Task<Response> finish(Response res, bool) const override { co_return res; }
  std::size_t body_limit() const override { return 1024; }

 private:
  std::function<void(const Request&)> on_admit_;
};

// A request whose body came whole with its header waits only for us while
// that body is read: a newcomer of its address, past the address's bound,
// is refused rather than close it. Made deterministic on the runtime's two workers: the accept loop
// holds the newcomer on one while the request comes in on the other, and a
// step the guard queues ahead of the body's read lets the newcomer in and
// keeps that worker until the newcomer's fate is known, so the table sees
// the request in the middle of its body read.
TEST_F(ServerTest, ARequestWhoseBodyCameWithItsHeaderIsNotClosedWhileItIsRead) {
  auto listener = bind_local(0, std::nullopt, 0);
  ASSERT_TRUE(listener.ok());
  port_ = listener->port();
  AppStateParts parts;
  state_ = std::make_shared<AppState>(std::move(parts));
  struct Steps {
    std::promise<void> at_door, let_in, met;
    std::shared_future<void> let_in_said{let_in.get_future().share()};
    std::shared_future<void> met_said{met.get_future().share()};
    std::atomic<bool> held{false};
  };
  auto steps = std::make_shared<Steps>();
  Router r;
  Handler size = [](Request req) -> rt::Task<Response> {
    co_return Response::text(200, std::to_string(req.body.size()));
  };
  Handler x = [](Request) -> rt::Task<Response> { co_return Response::empty(204); };
  r.route("/size", MethodRouter{}.post(size));
  r.route("/x", MethodRouter{}.get(x));
  ServeOptions options;
  options.bounds = {1, 0};  // one place per address
  // 127.0.0.N all stand for 10.0.0.2; the newcomer (.3) waits at the door.
  options.peer_hook = [steps](const IpAddress& real) {
    if (real.bytes[3] == 3) {
      steps->at_door.set_value();
      steps->let_in_said.wait_for(10s);
    }
    return IpAddress::v4(10, 0, 0, 2);
  };
  auto& io = runtime_.io();
  auto guard = std::make_shared<const PassingGuard>([steps, &io](const Request& req) {
    if (!req.header("x-hold") || steps->held.exchange(true)) return;
    // Queued now, before the body's read finishes (its end is queued when
    // the read starts, after this).
    boost::asio::post(io, [steps] {
      steps->let_in.set_value();
      steps->met_said.wait_for(10s);
    });
  });
  server_ = rt::spawn(serve(std::move(*listener), std::make_shared<const Router>(std::move(r)),
                            guard, state_->shutdown.subscribe(), {}, std::move(options)));
  // Made in this order, admitted in this order: the listen queue keeps it.
  SourcedClient body("127.0.0.2", port_);
  ASSERT_TRUE(body.connected());
  SourcedClient newcomer("127.0.0.3", port_);
  ASSERT_TRUE(newcomer.connected());
  ASSERT_TRUE(newcomer.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(steps->at_door.get_future().wait_for(10s), std::future_status::ready);
  // Header and body in one packet.
  ASSERT_TRUE(
      body.send("POST /size HTTP/1.1\r\nHost: x\r\nx-hold: 1\r\nContent-Length: 5\r\n\r\nhello"));
  // The newcomer's fate is sealed before the body's read ends: refused (the
  // one place is held by a request being read), or served in its place.
  const std::string newcomer_got = newcomer.read_reply(10'000ms);
  steps->met.set_value();
  EXPECT_EQ(body.read_reply(10'000ms), "HTTP/1.1 200 OK");
  EXPECT_EQ(newcomer_got, "") << "the newcomer took the place of a request being read";
}

// Where the bytes a client from `source` sent stand at the server of `port`,
// which runs in this process (its sockets are ours to look at): all of them
// came to its end of the connection and were read from there; some are on
// their way or unread; or the server holds no end of the connection (not yet
// accepted, or closed).
enum class Sent { Read, Pending, Closed };

Sent sent_to_server(std::uint16_t port, const std::string& source, const SourcedClient& client) {
  in_addr from{};
  ::inet_pton(AF_INET, source.c_str(), &from);
  const std::uint16_t client_port = client.local_port();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port)
      continue;
    int unread = 0;
    if (::ioctl(fd, SIOCINQ, &unread) != 0) continue;
    // Asked after the count: a number another socket took meanwhile does not
    // pass for the one meant.
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        peer.sin_addr.s_addr != from.s_addr || ntohs(peer.sin_port) != client_port)
      continue;
    // What the server's kernel has not acknowledged has not come yet.
    int unacknowledged = 0;
    if (::ioctl(client.fd(), SIOCOUTQ, &unacknowledged) != 0) return Sent::Pending;
    return unread == 0 && unacknowledged == 0 ? Sent::Read : Sent::Pending;
  }
  return Sent::Closed;
}

// A server with one place for its peers, which all count as one address:
// GET /x answers 204, POST /size takes a body of up to 1 KiB. A newcomer
// past that bound may close only the address's own connection, and is
// refused while it is passed over, which may be for far longer than a test
// waits: only what its reads told the table can make a connection whose
// bytes the kernel counted closable.
rt::JoinHandle<Status> serve_one_place(BoundListener listener, AppState& state) {
  Router r;
  Handler size = [](Request req) -> rt::Task<Response> {
    co_return Response::text(200, std::to_string(req.body.size()));
  };
  Handler x = [](Request) -> rt::Task<Response> { co_return Response::empty(204); };
  r.route("/size", MethodRouter{}.post(size));
  r.route("/x", MethodRouter{}.get(x));
  ServeOptions options;
  options.bounds.per_peer = 1;
  options.bounds.first_read = 60s;
  options.bounds.pass_over = 60s;
  options.peer_hook = [](const IpAddress&) { return IpAddress::v4(10, 0, 0, 2); };
  return rt::spawn(serve(std::move(listener), std::make_shared<const Router>(std::move(r)),
                         std::make_shared<const PassingGuard>([](const Request&) {}),
                         state.shutdown.subscribe(), {}, std::move(options)));
}

const std::string GET_X = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string SERVED = "HTTP/1.1 204 No Content";

// Once its task has read the start of a header, a connection waits for its
// peer to send the rest, whatever the kernel counted: a newcomer to a full
// server closes it.
TEST_F(ServerTest, AHeaderBegunAndReadMakesRoomForANewcomer) {
  auto listener = bind_local(0, std::nullopt, 0);
  ASSERT_TRUE(listener.ok());
  port_ = listener->port();
  state_ = std::make_shared<AppState>(AppStateParts{});
  server_ = serve_one_place(std::move(*listener), *state_);
  SourcedClient begun("127.0.0.2", port_);
  ASSERT_TRUE(begun.connected());
  ASSERT_TRUE(begun.send("GET /x HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return sent_to_server(port_, "127.0.0.2", begun) == Sent::Read; }));
  // The read's count reaches the table a moment after the read: a newcomer
  // let in between finds bytes not yet handed over, is refused and knocks
  // again.
  int refused = 0;
  const bool served = vantrel::testing::eventually(
      [&] {
        SourcedClient newcomer("127.0.0.3", port_);
        if (newcomer.ask(GET_X, 10'000ms) == SERVED) return true;
        ++refused;
        return false;
      },
      10s);
  ASSERT_TRUE(served) << "refused " << refused
                      << " times beside a connection that waits for the rest of its header";
  EXPECT_TRUE(begun.closed_within(10'000ms));
}

// After a refused body the server reads and drops what its client still
// sends, so that its close does not reset the connection under the reply.
// That connection waits for its peer, whatever the kernel counted: a
// newcomer to a full server closes it.
TEST_F(ServerTest, AConnectionDrainingARefusedBodyMakesRoomForANewcomer) {
  // The drain ends on its own at most two seconds after it began, and its
  // place is free then: only a newcomer served within two seconds of the
  // round's start surely took the place of the draining connection. A round
  // that takes longer tells nothing, and another begins on a server of its
  // own, which nothing of the round before can hold.
  constexpr auto LINGER = 2s;
  const std::string part(1000, 'a');
  bool served_while_draining = false;
  int refused = 0;
  for (int round = 0; round < 3 && !served_while_draining; ++round) {
    SCOPED_TRACE(round);
    if (server_) {
      state_->shutdown.raise();
      ASSERT_TRUE(server_.wait_for(10s).has_value());
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto listener = bind_local(0, std::nullopt, 0);
    ASSERT_TRUE(listener.ok());
    port_ = listener->port();
    state_ = std::make_shared<AppState>(AppStateParts{});
    server_ = serve_one_place(std::move(*listener), *state_);
    SourcedClient sender("127.0.0.2", port_);
    ASSERT_TRUE(sender.connected());
    ASSERT_EQ(
        sender.ask("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", 10'000ms),
        "HTTP/1.1 413 Payload Too Large");
    // The end after the reply: the server drains from now on.
    ASSERT_EQ(sender.ended_with(10'000ms), 0);
    // Each part of the body is sent once the drain read the one before, the
    // first one included, so each of them after the drain began. The kernel
    // tells when the last came only to its tick: a few ticks between two
    // parts keep it from looking as old as the drain.
    const int one = 1;
    ::setsockopt(sender.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::optional<std::chrono::steady_clock::time_point> last_read;
    for (;;) {
      if (last_read) std::this_thread::sleep_until(*last_read + 20ms);
      if (!sender.send(part)) break;
      Sent sent = Sent::Pending;
      vantrel::testing::eventually([&] {
        sent = sent_to_server(port_, "127.0.0.2", sender);
        return sent != Sent::Pending;
      });
      if (sent == Sent::Closed) break;  // the drain is over
      const bool first = !last_read;
      last_read = std::chrono::steady_clock::now();
      if (first) continue;
      SourcedClient newcomer("127.0.0.3", port_);
      if (newcomer.ask(GET_X, 10'000ms) == SERVED) {
        served_while_draining = std::chrono::steady_clock::now() < t0 + LINGER;
        break;
      }
      ++refused;
    }
    if (served_while_draining) {
      EXPECT_TRUE(vantrel::testing::eventually([&] {
        return sent_to_server(port_, "127.0.0.2", sender) == Sent::Closed;
      })) << "the draining connection kept its place";
    }
  }
  EXPECT_TRUE(served_while_draining)
      << "refused " << refused << " times beside a connection draining a refused body";
}

// The server tells its table its turns: requests that wait only because
// the server is kept busy keep their places past their window, however long
// that lasts, and are answered once it gets to them. The server runs on one
// thread, which its accept loop keeps: the peer hook holds the second
// connection until both requests are in, and the fourth for twice the
// window. Every peer counts as one address holding two places, so its
// newcomers may close only those two, and are refused while they wait for
// the server.
TEST_F(ServerTest, RequestsWaitingForABusyServerKeepTheirPlaces) {
  constexpr auto PASS_OVER = 300ms;
  auto listener = bind_local(0, std::nullopt, 0);
  ASSERT_TRUE(listener.ok());
  port_ = listener->port();
  state_ = std::make_shared<AppState>(AppStateParts{});
  struct Steps {
    std::atomic<int> knocks{0};
    std::promise<void> at_door, sent;
    std::shared_future<void> sent_said{sent.get_future().share()};
  };
  auto steps = std::make_shared<Steps>();
  Router r;
  Handler x = [](Request) -> rt::Task<Response> { co_return Response::empty(204); };
  r.route("/x", MethodRouter{}.get(x));
  ServeOptions options;
  options.bounds.per_peer = 2;
  options.bounds.first_read = 60s;
  options.bounds.pass_over = PASS_OVER;
  options.peer_hook = [steps, PASS_OVER](const IpAddress&) {
    const int knock = ++steps->knocks;
    if (knock == 2) {
      steps->at_door.set_value();
      steps->sent_said.wait_for(10s);
    }
    // The server is busy: this is what keeps it from its turns, for a span
    // of time past the window. Nothing is expected to move meanwhile; a
    // slower machine only makes the span longer.
    if (knock == 4) std::this_thread::sleep_for(2 * PASS_OVER);
    return IpAddress::v4(10, 0, 0, 2);
  };
  rt::Workers one("busy", 1);
  server_ = rt::spawn_on(one.io(),
                         serve(std::move(*listener), std::make_shared<const Router>(std::move(r)),
                               std::make_shared<const PassingGuard>([](const Request&) {}),
                               state_->shutdown.subscribe(), {}, std::move(options)));
  SourcedClient first("127.0.0.2", port_);
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(vantrel::testing::eventually([&] { return steps->knocks.load() == 1; }));
  // Made in this order, admitted in this order: the listen queue keeps it.
  SourcedClient second("127.0.0.2", port_);
  SourcedClient newcomer("127.0.0.2", port_);
  SourcedClient later("127.0.0.2", port_);
  ASSERT_TRUE(second.connected() && newcomer.connected() && later.connected());
  ASSERT_EQ(steps->at_door.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(first.send(GET_X));
  ASSERT_TRUE(second.send(GET_X));
  steps->sent.set_value();
  // The newcomer finds both requests waiting for the server and is refused;
  // so is the later one, twice the window on, as the server had no turn.
  EXPECT_EQ(first.read_reply(10'000ms), SERVED);
  EXPECT_EQ(second.read_reply(10'000ms), SERVED);
  EXPECT_TRUE(newcomer.closed_within(10'000ms));
  EXPECT_TRUE(later.closed_within(10'000ms));
  state_->shutdown.raise();
  EXPECT_TRUE(server_.wait_for(10s).has_value());
  server_ = {};
}

// Whatever ends serve() (here its abort in the middle of the drain) ends
// the connection tasks it still holds: a handler stuck for an hour goes too.
TEST_F(ServerTest, AbortedServeTakesItsConnectionsWithIt) {
  auto listener = bind_local(0, std::nullopt, 0);
  ASSERT_TRUE(listener.ok());
  port_ = listener->port();
  AppStateParts parts;
  state_ = std::make_shared<AppState>(std::move(parts));
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto left = std::make_shared<std::atomic<bool>>(false);
  struct Mark {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Mark() { *flag = true; }
  };
  Router r;
  Handler stuck = [entered, left](Request) -> rt::Task<Response> {
    Mark mark{left};
    *entered = true;
    auto nap = rt::sleep(std::chrono::hours(1));
    co_await std::move(nap);
    co_return Response::empty(200);
  };
  r.route("/stuck", MethodRouter{}.get(stuck));
  ServerTimeouts t;
  t.drain = std::chrono::hours(1);
  server_ = rt::spawn(serve(std::move(*listener), std::make_shared<const Router>(std::move(r)),
                            std::make_shared<const TestGuard>(), state_->shutdown.subscribe(), t));
  std::thread client([this] {
    raw_exchange(port_, "GET /stuck HTTP/1.1\r\nHost: x\r\nx-peer: paired\r\n\r\n", 30000ms);
  });
  for (int i = 0; i < 2000 && !*entered; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(*entered);
  state_->shutdown.raise();  // serve now waits in its hour-long drain
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(server_.is_finished());
  server_.abort();
  auto joined = server_.wait_for(10s);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->outcome, rt::Outcome::Cancelled);
  for (int i = 0; i < 2000 && !*left; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*left);
  client.join();
  server_ = rt::JoinHandle<Status>();
}

// ---------------------------------------------------------------------------
// Web files

constexpr EmbeddedAsset FIXTURE[] = {
    {"assets/app-abcdefgh.js", "js"}, {"index.html", "<index>"},   {"manifest.webmanifest", "{}"},
    {"panel.html", "<panel>"},        {"sub/index.html", "<sub>"},
};

TEST(StaticFiles, CarriedTableCandidatesAndHeaders) {
  struct Case {
    const char* path;
    unsigned status;
    const char* body;
    const char* type;
  } cases[] = {
      {"/", 200, "<index>", "text/html"},
      {"", 200, "<index>", "text/html"},
      {"/index.html", 200, "<index>", "text/html"},
      {"/panel", 200, "<panel>", "text/html"},
      {"/panel/", 200, "<panel>", "text/html"},
      {"/sub", 200, "<sub>", "text/html"},
      {"/assets/app-abcdefgh.js", 200, "js", "text/javascript"},
      {"/assets\\app-abcdefgh.js", 200, "js", "text/javascript"},
      {"/manifest.webmanifest", 200, "{}", "application/manifest+json"},
      {"/assets/", 404, "", ""},
      {"/index%2Ehtml", 404, "", ""},
      {"/a/../index.html", 400, "", ""},
      {"/..", 400, "", ""},
      {"/.../x", 404, "", ""},
      {"/a..b", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = static_files(FIXTURE, std::nullopt, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body_view(), c.body);
    EXPECT_EQ(r.content_type, c.type);
    if (c.status == 200) {
      EXPECT_EQ(r.header("Cache-Control"), "no-cache");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.header("Content-Security-Policy"), CONTENT_SECURITY_POLICY);
      // Carried bytes are served in place.
      EXPECT_TRUE(std::holds_alternative<std::string_view>(r.body));
    }
  }
  EXPECT_EQ(CONTENT_SECURITY_POLICY.size(), 211u);
  auto none = static_files({}, std::nullopt, "/");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body_view(), WEB_NOT_BUILT_TEXT);
  EXPECT_EQ(static_files({}, std::nullopt, "/panel").status, 404);
}

TEST(StaticFiles, WebFolderReplacesTheTableAndRefusesEscapes) {
  TempDir root;
  auto web = root / "web";
  std::filesystem::create_directories(web / "sub");
  std::ofstream(web / "panel.html") << "folder panel";
  std::ofstream(web / "sub" / "a.css") << "css";
  std::ofstream(root / "secret.txt") << "secret";
  std::filesystem::create_directories(web / "C:");
  std::ofstream(web / "C:" / "x.txt") << "drive";

  struct Case {
    const char* path;
    std::optional<std::string> found;
  } cases[] = {
      {"panel.html", "folder panel"},
      {"/panel.html", "folder panel"},
      {"//sub//a.css", "css"},
      {"sub/./a.css", "css"},
      {"sub\\a.css", "css"},
      {"./panel.html", std::nullopt},
      {"../secret.txt", std::nullopt},
      {"sub/../../secret.txt", std::nullopt},
      {"..\\secret.txt", std::nullopt},
      {"\\panel.html", std::nullopt},
      {"C:/x.txt", std::nullopt},
      {"c:x.txt", std::nullopt},
      {"sub", std::nullopt},
      {"", std::nullopt},
      {"index.html", std::nullopt},  // the table is not consulted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = find_asset_in(FIXTURE, web, c.path);
    ASSERT_EQ(got.has_value(), c.found.has_value());
    if (got) {
      EXPECT_EQ(std::get<std::string>(*got), *c.found);
    }
  }
  auto panel = static_files(FIXTURE, web, "/panel");
  EXPECT_EQ(panel.status, 200);
  EXPECT_EQ(panel.body_view(), "folder panel");
  TempDir empty;
  EXPECT_EQ(static_files(FIXTURE, empty.path(), "/").status, 503);
  EXPECT_EQ(static_files(FIXTURE, empty.path(), "/manifest.webmanifest").status, 404);
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(content_type_for("a/b.CSS"), "text/css");
  EXPECT_EQ(content_type_for("font.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("icon.png"), "image/png");
  EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
  EXPECT_EQ(content_type_for("dir.d/noext"), "application/octet-stream");
  EXPECT_EQ(content_type_for("x.unknown"), "application/octet-stream");
}

}  // namespace

namespace vantrel::fixture {
std::span<const vantrel::server::EmbeddedAsset> fixture_assets();
}

namespace {

TEST(WebAssets, CarriedFixtureMatchesItsFilesInBytewiseOrder) {
  auto table = vantrel::fixture::fixture_assets();
  std::vector<std::string> paths;
  for (const auto& a : table) {
    paths.emplace_back(a.path);
    EXPECT_EQ(a.data, slurp(std::filesystem::path(WEB_FIXTURE_DIR) / std::string(a.path)))
        << a.path;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"assets/Z-icon.png", "assets/app-abcdefgh.css",
                                             "index.html", "manifest.webmanifest", "panel.html"}));
  auto index = static_files(table, std::nullopt, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body_view(), slurp(std::filesystem::path(WEB_FIXTURE_DIR) / "index.html"));
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(ServerProgram, RunningOutOfDescriptorsIsSurvivedAndSaidOnce) {
  namespace fs = std::filesystem;
  // Started with a low soft limit: the program takes its hard limit.
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 512) GTEST_SKIP() << "hard descriptor limit too low to test";
  rlimit low = mine;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  TempDir dir;
  std::map<std::string, std::optional<std::string>> env;
#ifdef TYPE_CHECK_PRELOAD
  // The sanitizer's dynamic-type check opens a pipe the first time it meets
  // a type; out of descriptors it would report every such call as broken.
  // The preload lets those checks pass while no descriptor is free. The
  // sanitizer's runtime then no longer comes first among the libraries,
  // which it would otherwise refuse.
  env["LD_PRELOAD"] = TYPE_CHECK_PRELOAD;
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
#endif
  auto child = std::make_unique<vantrel::testing::Child>(
      std::vector<std::string>{"--data-dir", dir.path().string(), "--port-base", "0", "--token",
                               TOKEN, "--sims", "demo"},
      env, vantrel::testing::Stdin::DevNull, dir / "stderr.txt");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  auto ready = child->read_line(20s);
  ASSERT_TRUE(ready.has_value());
  auto at = ready->find("\"port\":");
  ASSERT_NE(at, std::string::npos) << *ready;
  const auto port = static_cast<std::uint16_t>(std::atoi(ready->c_str() + at + 7));
  rlimit theirs{};
  ASSERT_EQ(::prlimit(child->pid(), RLIMIT_NOFILE, nullptr, &theirs), 0);
  EXPECT_EQ(theirs.rlim_cur, theirs.rlim_max);

  // Now a limit the test can reach: room for 60 more descriptors, which
  // idle connections use up; 30 more wait in the backlog.
  const fs::path fds = "/proc/" + std::to_string(child->pid()) + "/fd";
  rlim_t open_now = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fds)) ++open_now;
  rlimit tight{open_now + 60, open_now + 60};
  ASSERT_EQ(::prlimit(child->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nConnection: close\r\n\r\n";
  std::vector<int> idle;
  for (int i = 0; i < 90; ++i) {
    int fd = connect_local(port);
    if (fd >= 0) idle.push_back(fd);
  }
  ASSERT_EQ(idle.size(), 90u);
  // The last ones wait in the backlog: the limit is reached and said.
  std::string said;
  for (int i = 0; i < 500 && count_of(said, "cannot accept connections") == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    said = slurp(dir / "stderr.txt");
  }
  EXPECT_EQ(count_of(said, "cannot accept connections"), 1u) << said;
  // Closing most of them gives the service back: the queued ones are taken
  // and dropped (their peers left), then a new request is answered.
  for (std::size_t i = 0; i + 10 < idle.size(); ++i) ::close(idle[i]);
  idle.erase(idle.begin(), idle.end() - 10);
  std::string answer;
  for (int i = 0; i < 100 && answer.rfind("HTTP/1.1 200", 0) != 0; ++i) {
    answer = raw_exchange(port, health, 3000ms);
    if (answer.rfind("HTTP/1.1 200", 0) != 0) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer << slurp(dir / "stderr.txt");
  for (int fd : idle) ::close(fd);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(20s), 0);
  said = slurp(dir / "stderr.txt");
  // Once for the whole shortage, however many accepts failed meanwhile.
  EXPECT_EQ(count_of(said, "cannot accept connections"), 1u) << said;
}

TEST(WebAssets, ProgramWithoutAWebBuildAnswers503) {
  // The source tree has no web build yet, so nothing is carried.
  if (!std::filesystem::exists(std::filesystem::path(VANTREL_SOURCE_DIR) / "web/dist/index.html")) {
    EXPECT_TRUE(web_assets().empty());
  }
}

}  // namespace
