// The request executor: one panel write or command carried out over X-Plane's
// REST API as a task of its own, answered by the task itself.
//
// A write sets its dataref directly (PATCH), except a two-position key whose
// state X-Plane changes through a toggle command: that one is read first and
// toggled only when it differs. A command activates its X-Plane command path
// for the mapping's hold. The whole request is bounded by the action limit;
// a requester that stops waiting ends the task at once.
//
// A task owns everything it uses (the mapping tables by shared pointer, the
// client, the base and the name-to-id cache by value) and hands the cache
// back when it runs to its end, with the ids it learnt, whatever the answer.
// A cancelled task answers nothing: its requester sees the reply closed.
//
//   tasks.spawn(run_action(std::move(request), mappings, rest, std::move(cache), 2s));
#pragma once

#include <chrono>
#include <memory>

#include "mapping/tables.hpp"
#include "protocol/connector.hpp"
#include "rt/runtime.hpp"
#include "sim_xplane/rest.hpp"

namespace vantrel::sim_xplane {

inline constexpr std::string_view ACTION_CANCELLED = "command cancelled";
inline constexpr std::string_view ACTION_TIMED_OUT = "X-Plane command timed out";

// Carries out `request` and answers it exactly once (silently dropped when
// nobody waits any more); returns the cache with what was learnt.
rt::Task<IdCache> run_action(protocol::ConnectorRequest request,
                             std::shared_ptr<const mapping::Mappings> mappings, XPlaneRest rest,
                             IdCache cache, std::chrono::steady_clock::duration limit);

// A session's running request tasks: each hands back a cache when it ends.
// Owned by one session and used only from its strand.
class TaskSet {
 public:
  TaskSet();
  ~TaskSet();  // cancels every running task
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(rt::Task<IdCache> task);
  bool empty() const { return tasks_.empty(); }
  // Completes once an ended task's outcome can be taken; takes nothing, so
  // it may lose a race without losing an outcome.
  rt::Task<void> wait_ready();
  // For rt::select: ready like wait_ready.
  rt::detail::ReadySource ready_source() const { return done_rx_.ready_source(); }
  std::optional<rt::Joined<IdCache>> try_take();
  void cancel_all();

 private:
  std::vector<rt::JoinHandle<IdCache>> tasks_;
  rt::Sender<rt::Joined<IdCache>> done_tx_;
  rt::Receiver<rt::Joined<IdCache>> done_rx_;
};

}  // namespace vantrel::sim_xplane
