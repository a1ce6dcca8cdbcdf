/*
 * Tests run_command_task, the per-connection task that takes panel writes and commands and checks
 * them. It hands accepted requests to the active simulator's connector queue and answers each with
 * one "command_result", recording every handled request in the sends journal. PathRig builds an
 * AppState with a hand-set hub view and can register a request queue for the active source, served
 * by fake_connector in one of the Conn modes. It then spawns the task between a request queue and
 * a result queue. Tests queue requests with make and queue, then poll result, and compare what the
 * connector saw and what was journalled.
 */
#include "core/command_path.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "protocol/json.hpp"
#include "support/rt_testing.hpp"

namespace vantrel::core {
namespace {

using namespace vantrel::testing;
using protocol::Json;
using protocol::LinkState;
using protocol::SimKind;
using Clock = std::chrono::steady_clock;

constexpr auto XP = SimKind::XPlane;
constexpr auto MS = SimKind::Msfs;
constexpr auto DEMO = SimKind::Demo;

// How the fake connector treats the requests it takes.
enum class Conn {
  None,    // no request queue registered
  Answer,  // success
  Refuse,  // its own refusal text
  Silent,  // keeps the request and never answers
  Drop,    // destroys the request unanswered
  Full,    // never takes anything: the queue fills up
  Gone,    // its receiver is gone: the queue is closed
};

// What reached the fake connector.
struct Seen {
  // Guards both vectors: the connector task writes them while the test thread reads through all()
  // or locks mu directly.
  std::mutex mu;
  std::vector<std::string> requests;  // "set key=value" or "command name"
  // Silent mode keeps requests here unanswered but alive, so the task waits out its reply limit;
  // one test later answers a held request by hand.
  std::vector<protocol::ConnectorRequest> held;
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return requests;
  }
};

// Loops over the shared queue: it locks it, waits for the next request, records it as text, then
// acts by mode. An empty optional means the queue closed, and the task ends.
rt::Task<void> fake_connector(protocol::SharedRequests queue, Conn mode, std::string refusal,
                              std::shared_ptr<Seen> seen) {
  for (;;) {
    auto locking = queue->lock();
    auto guard = co_await std::move(locking);
    auto receiving = guard->recv();
    std::optional<protocol::ConnectorRequest> request = co_await std::move(receiving);
    if (!request) co_return;
    std::lock_guard lk(seen->mu);
    if (auto* set = std::get_if<protocol::SetRequest>(&*request))
      seen->requests.push_back("set " + set->key + "=" + protocol::format_plain(set->value));
    else
      seen->requests.push_back("command " + std::get<protocol::CommandRequest>(*request).name);
    switch (mode) {
      case Conn::Answer:
        protocol::connector::answer(*request, Status());
        break;
      case Conn::Refuse:
        protocol::connector::answer(*request, fail(refusal));
        break;
      case Conn::Silent:
        seen->held.push_back(std::move(*request));
        break;
      // Drop and any other mode leave the request to be destroyed unanswered at the end of the
      // iteration, which the command task reports as a closed link.
      default:
        break;  // dropped unanswered
    }
  }
}

// Defaults: X-Plane active and connected, an answering connector, a 3 s reply wait, the standard
// maximum age and the real clock. Rows change single fields through designated initializers.
struct RigSetup {
  std::optional<SimKind> active = XP;
  LinkState link = LinkState::Connected;
  Conn conn = Conn::Answer;
  std::string refusal = "X-Plane: the command failed";
  std::chrono::milliseconds reply_wait{3000};
  std::chrono::milliseconds max_age = state::MAX_REQUEST_AGE;
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
};

// A command task of one panel connection, with a fake connector behind the
// active source and a hub view set by hand.
class PathRig {
 public:
  explicit PathRig(RigSetup s = {}) : seen(std::make_shared<Seen>()) {
    AppStateParts parts;
    app = std::make_shared<AppState>(std::move(parts));
    state::HubView view;
    view.active = s.active;
    // Only the active source gets an entry, with the chosen link state.
    if (s.active) view.sims[*s.active] = {s.link, std::nullopt, std::nullopt};
    app->hub_view.set(std::move(view));
    if (s.active && s.conn != Conn::None) {
      auto queue = protocol::make_request_queue();
      app->connector_senders.with([&](auto& m) { m[*s.active] = queue.first; });
      // Eight fillers are sent and nothing ever receives them, so the queue stays full; parked_
      // keeps the receiving side alive, so the queue is full rather than closed.
      if (s.conn == Conn::Full) {
        for (int i = 0; i < 8; ++i) {
          protocol::ConnectorRequest filler = protocol::CommandRequest{"xpdr.ident", {}};
          queue.first.try_send(std::move(filler));
        }
        parked_ = queue.second;
      } else if (s.conn != Conn::Gone) {
        connector = rt::spawn(fake_connector(queue.second, s.conn, s.refusal, seen));
      }
    }
    // Both panel queues hold 8; the rig keeps the request sender and the result receiver, and the
    // task gets the other ends.
    auto req = rt::make_queue<PanelRequest>(8);
    auto res = rt::make_queue<std::string>(8);
    requests = std::move(req.first);
    results = std::move(res.second);
    state::CommandTimings timings{s.reply_wait, s.clock};
    task = rt::spawn(state::run_command_task(s.max_age, app, std::move(req.second),
                                             std::move(res.first), timings));
  }
  // Drops the rig's queue ends, then aborts and joins the task and the connector, so neither
  // outlives the rig's state.
  ~PathRig() {
    requests = {};
    results = {};
    if (connector) connector.abort();
    task.abort();
    task.wait();
    if (connector) connector.wait();
  }

  PanelRequest make(
      std::variant<PanelRequest::Write, PanelRequest::Command, PanelRequest::BadWrite> r,
      Json ref = 7, std::optional<Clock::time_point> received = std::nullopt) {
    PanelRequest p;
    p.request = std::move(r);
    p.ref = std::move(ref);
    // received defaults to now; tests pass an older time to exercise the age check.
    p.received = received ? *received : Clock::now();
    // source is read from the hub view when the request is made; tests overwrite it to stand for a
    // source change.
    p.source = state::active_source(*app);
    p.client = std::make_shared<const std::string>("socket 1");
    return p;
  }
  void queue(PanelRequest p) { ASSERT_EQ(requests.try_send(std::move(p)), rt::TrySend::Ok); }

  // The next "command_result", parsed; null after `limit`.
  Json result(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Polls every millisecond until the limit and returns null on timeout, so a missing result
    // fails an assertion instead of hanging.
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (auto text = results.try_recv()) return Json::parse(*text);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
  }
  std::vector<sends::SendEntry> journal() {
    // Copies the journal entries while holding the sends lock.
    return app->sends.with([](const sends::SendsJournal& j) {
      return std::vector<sends::SendEntry>(j.entries.begin(), j.entries.end());
    });
  }

  std::shared_ptr<AppState> app;
  std::shared_ptr<Seen> seen;
  rt::Sender<PanelRequest> requests;
  rt::Receiver<std::string> results;
  rt::JoinHandle<void> task;
  rt::JoinHandle<void> connector;

 private:
  protocol::SharedRequests parked_;
};

using Write = PanelRequest::Write;
using Command = PanelRequest::Command;
using BadWrite = PanelRequest::BadWrite;

// These tests run their tasks on a runtime of their own.
class CommandPath : public ::testing::Test {
 protected:
  rt::Runtime runtime_{3, 2};
};

TEST_F(CommandPath, OutcomeTable) {
  struct Row {
    const char* name;
    RigSetup setup;
    std::variant<Write, Command, BadWrite> request;
    std::optional<std::string> reason;  // none: ok
    std::vector<std::string> reached;   // what the connector saw
  };
  // A silent connector with a 100 ms reply wait, so the timeout row finishes quickly.
  RigSetup never;
  never.conn = Conn::Silent;
  never.reply_wait = std::chrono::milliseconds(100);
  // The rows show the order of checks. Request shape, allow-list and value range come first: the
  // unknown command is refused by the allow-list even with no source active. The source, link and
  // queue checks follow. Only the answer, refusal, timeout and drop rows reach the connector, and
  // a non-UTF-8 refusal has the bad byte replaced by U+FFFD.
  const Row rows[] = {
      {"a write reaches the connector",
       {},
       Write{"xpdr.code_sqk", 7700},
       std::nullopt,
       {"set xpdr.code_sqk=7700"}},
      {"a command reaches the connector",
       {},
       Command{"xpdr.ident"},
       std::nullopt,
       {"command xpdr.ident"}},
      {"the connector's refusal",
       {.conn = Conn::Refuse},
       Command{"xpdr.ident"},
       "X-Plane: the command failed",
       {"command xpdr.ident"}},
      {"a refusal that is not UTF-8 is repaired",
       {.conn = Conn::Refuse, .refusal = "bad \xFF"},
       Command{"xpdr.ident"},
       "bad \xEF\xBF\xBD",
       {"command xpdr.ident"}},
      {"a command without id", {}, Command{std::nullopt}, "a command needs an id", {}},
      {"a write without id and number", {}, BadWrite{}, "a write needs an id and a number", {}},
      {"a key off the allow-list",
       {},
       Write{"ind.ias_kt", 90},
       "that value is not on the write allow-list",
       {}},
      {"a value the key does not accept",
       {},
       Write{"xpdr.code_sqk", 7800},
       "7800 is outside what xpdr.code_sqk accepts",
       {}},
      {"a command that is not canonical, whatever the simulators",
       {.active = std::nullopt},
       Command{"rm -rf"},
       "that command is not on the allow-list",
       {}},
      {"no source active",
       {.active = std::nullopt},
       Write{"xpdr.code_sqk", 7700},
       "no simulator is connected",
       {}},
      {"the demo flight",
       {.active = DEMO},
       Command{"xpdr.ident"},
       "the demo flight cannot be controlled",
       {}},
      {"the active source is not connected",
       {.link = LinkState::Connecting},
       Command{"xpdr.ident"},
       "the simulator is not connected",
       {}},
      {"no request queue for the active source",
       {.active = MS, .conn = Conn::None},
       Command{"xpdr.ident"},
       "this simulator cannot receive commands",
       {}},
      {"the connector's queue is full",
       {.conn = Conn::Full},
       Command{"xpdr.ident"},
       "the simulator is busy",
       {}},
      {"the connector's queue is closed",
       {.conn = Conn::Gone},
       Command{"xpdr.ident"},
       "the simulator is busy",
       {}},
      {"no answer in time",
       never,
       Command{"xpdr.ident"},
       "the simulator did not answer",
       {"command xpdr.ident"}},
      {"the connector drops the request",
       {.conn = Conn::Drop},
       Command{"xpdr.ident"},
       "the simulator link closed",
       {"command xpdr.ident"}},
  };
  // A fresh rig per row; the ref object must come back unchanged, and each request yields exactly
  // one journal entry whose refusal equals the reason.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PathRig rig(row.setup);
    Json ref = {{"n", 3}, {"s", "x"}};
    rig.queue(rig.make(row.request, ref));
    Json got = rig.result();
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["type"], "command_result");
    EXPECT_EQ(got["ok"], !row.reason);
    EXPECT_EQ(got["reason"], row.reason ? Json(*row.reason) : Json(nullptr));
    EXPECT_EQ(got["ref"], ref);
    EXPECT_EQ(rig.seen->all(), row.reached);
    auto journal = rig.journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].ok, !row.reason);
    EXPECT_EQ(journal[0].refusal, row.reason);
    EXPECT_EQ(journal[0].client, "socket 1");
  }
}

// With the clock fixed, the default maximum age refuses a request 3500 ms old as too late and
// passes one 3499 ms old.
TEST_F(CommandPath, AgeAndSourceChecksComeFirst) {
  // An injected clock: "now" stands still, so the ages are exact.
  const Clock::time_point now = Clock::now();
  RigSetup s;
  s.clock = [now] { return now; };
  PathRig rig(s);
  rig.queue(rig.make(Command{"xpdr.ident"}, 1, now - std::chrono::milliseconds(3500)));
  rig.queue(rig.make(Command{"xpdr.ident"}, 2, now - std::chrono::milliseconds(3499)));
  auto changed = rig.make(Command{"xpdr.ident"}, 3, now);
  // The hub still shows X-Plane, so a request made for MSFS is refused as a source change.
  changed.source = MS;
  rig.queue(std::move(changed));
  // The name is not an allowed command, yet the reason is the source change, so the source check
  // runs before the allow-list here.
  auto gone = rig.make(Command{"not a command"}, 4, now);
  gone.source = std::nullopt;  // none differs from X-Plane too
  rig.queue(std::move(gone));

  Json first = rig.result(), second = rig.result(), third = rig.result(), fourth = rig.result();
  EXPECT_EQ(first["reason"], "too late, the simulator was busy");
  EXPECT_EQ(first["ref"], 1);
  EXPECT_EQ(second["ok"], true);
  EXPECT_EQ(second["ref"], 2);
  EXPECT_EQ(third["reason"], "the simulator changed");
  EXPECT_EQ(fourth["reason"], "the simulator changed");
  EXPECT_EQ(rig.seen->all(), std::vector<std::string>{"command xpdr.ident"});
  // All four are journalled, refused ones included, while only ref 2 reached the connector.
  EXPECT_EQ(rig.journal().size(), 4u);
}

TEST_F(CommandPath, ASilentConnectorAgesTheRequestsBehindIt) {
  // The 3 s / 3.5 s chain, scaled down: each handed-over request waits 300 ms,
  // and a request 450 ms old or older is refused unsent.
  RigSetup s;
  s.conn = Conn::Silent;
  s.reply_wait = std::chrono::milliseconds(300);
  s.max_age = std::chrono::milliseconds(450);
  PathRig rig(s);
  // Requests run one at a time. Request 1 is handed over at 0 and times out at 300 ms, and request
  // 2, about 300 ms old, is handed over and times out near 600 ms. Requests 3 and 4 are then about
  // 600 ms old, at least 450, and are refused unsent.
  for (int i = 1; i <= 4; ++i) rig.queue(rig.make(Command{"xpdr.ident"}, i));
  std::vector<std::string> reasons;
  for (int i = 0; i < 4; ++i) reasons.push_back(rig.result()["reason"]);
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "the simulator did not answer", "the simulator did not answer",
                         "too late, the simulator was busy", "too late, the simulator was busy"}));
  EXPECT_EQ(rig.seen->all().size(), 2u);
  EXPECT_EQ(rig.journal().size(), 4u);
}

TEST_F(CommandPath, AConnectorThatEndsWithRequestsQueuedClosesTheLinkAtOnce) {
  RigSetup s;
  // No queue exists at build time; one is registered by hand below, after the task has started,
  // and nothing ever receives from it.
  s.conn = Conn::None;
  s.reply_wait = std::chrono::seconds(10);
  PathRig rig(s);
  // A connector that takes nothing until its task ends.
  auto queue = protocol::make_request_queue();
  rig.app->connector_senders.with([&](auto& m) { m[XP] = queue.first; });
  rig.queue(rig.make(Command{"xpdr.ident"}));
  bool queued = false;
  // Polls for up to about 5 s without blocking until the task has put the request in the queue.
  for (int i = 0; i < 5000 && !queued; ++i) {
    if (auto guard = queue.second->try_lock()) queued = (*guard)->size() == 1;
    if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(queued);
  auto before = Clock::now();
  // Dropping the only receiving handle destroys the queued request, and the task reports a closed
  // link well within 2 s instead of waiting out its 10 s reply wait.
  queue.second.reset();  // the connector's task ended: its queue goes with it
  Json got = rig.result();
  EXPECT_EQ(got["reason"], "the simulator link closed");
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
}

TEST_F(CommandPath, AnAbortMidWaitEndsTheTaskAndTheLateAnswerIsHarmless) {
  RigSetup s;
  s.conn = Conn::Silent;
  s.reply_wait = std::chrono::seconds(30);
  PathRig rig(s);
  rig.queue(rig.make(Command{"xpdr.ident"}));
  // Waits until the connector holds the request, so the abort lands during the 30 s reply wait.
  for (int i = 0; i < 5000 && rig.seen->all().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(rig.seen->all().size(), 1u);
  auto before = Clock::now();
  rig.task.abort();
  auto joined = rig.task.wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(joined);
  // Cancelled, and within a second despite the 30 s wait.
  EXPECT_EQ(joined->outcome, rt::Outcome::Cancelled);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));
  // The connector answers late: nobody waits, nothing breaks.
  {
    std::lock_guard lk(rig.seen->mu);
    // answer returns false because no one waits for the reply any more; an abort before the reply
    // leaves no journal entry and no result.
    EXPECT_FALSE(protocol::connector::answer(rig.seen->held.at(0), Status()));
  }
  EXPECT_TRUE(rig.journal().empty());
  EXPECT_FALSE(rig.results.try_recv());
}

TEST_F(CommandPath, TheTaskEndsWhenEitherQueueIsGone) {
  {
    PathRig rig;
    rig.queue(rig.make(Command{"xpdr.ident"}));
    // With the request sender gone, the queued request is still handled, then the task returns
    // normally.
    rig.requests = {};  // the connection went; its last request is still handled
    auto joined = rig.task.wait_for(std::chrono::seconds(5));
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->outcome, rt::Outcome::Returned);
    EXPECT_EQ(rig.seen->all().size(), 1u);
    EXPECT_EQ(rig.journal().size(), 1u);
  }
  {
    PathRig rig;
    // With the result receiver gone, the request is still sent and journalled; the task then
    // returns without anyone taking the result.
    rig.results = {};
    rig.queue(rig.make(Command{"xpdr.ident"}));
    auto joined = rig.task.wait_for(std::chrono::seconds(5));
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->outcome, rt::Outcome::Returned);
    EXPECT_EQ(rig.journal().size(), 1u);  // handled and journalled, then nobody took the result
  }
}

}  // namespace
}  // namespace vantrel::core
