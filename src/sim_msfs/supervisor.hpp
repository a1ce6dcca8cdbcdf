// The MSFS connector: its task (the supervisor) starts the link thread,
// forwards the thread's status and value records to the hub, and relays each
// panel request to the thread with a deadline, turning the thread's answer,
// or its absence, into the reply the hub waits for.
//
// The supervisor is the only part of the connector on the async runtime;
// everything that talks to the simulator stays on the link thread. They
// share the stop flag and the channels, nothing else.
//
//   auto connector = std::make_unique<MsfsConnector>(std::move(mappings), factory);
//   rt::spawn(protocol::run_connector(std::move(connector), std::move(ctx)));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mapping/tables.hpp"
#include "protocol/connector.hpp"
#include "sim_msfs/link.hpp"
#include "sim_msfs/simconnect/backend.hpp"

namespace vantrel::sim_msfs {

inline constexpr std::string_view CANNOT_START = "Cannot start the MSFS connector: {}";
inline constexpr std::string_view LINK_STOPPED_UNEXPECTEDLY = "The MSFS link stopped unexpectedly";
inline constexpr std::string_view BUSY = "Microsoft Flight Simulator is busy, try again";
inline constexpr std::string_view LINK_STOPPED = "the MSFS link stopped";
inline constexpr std::string_view LINK_CLOSED = "the MSFS link closed";

// Starts a detached plain thread running `body`; the system's text when it
// cannot. Tests put a failing one in.
using ThreadStarter = std::function<Status(std::string name, std::function<void()> body)>;
// rt::try_thread, detached on success.
Status start_detached_thread(std::string name, std::function<void()> body);

class MsfsConnector : public protocol::Connector {
 public:
  MsfsConnector(mapping::Mappings mappings_in, simconnect::BackendFactory factory_in)
      : mappings(std::make_shared<const mapping::Mappings>(std::move(mappings_in))),
        factory(std::move(factory_in)) {}

  std::shared_ptr<const mapping::Mappings> mappings;  // shared with the thread
  simconnect::BackendFactory factory;
  MsfsTimings timings;
  std::shared_ptr<LinkClock> clock;  // null: the steady clock
  ThreadStarter start_thread;        // empty: start_detached_thread

  protocol::SimKind kind() const override { return protocol::SimKind::Msfs; }
  rt::Task<void> run(std::unique_ptr<protocol::Connector> self,
                     protocol::ConnectorContext ctx) override;
};

// The connector's task; owns the connector and the context until it ends.
rt::Task<void> supervise(std::unique_ptr<MsfsConnector> connector, protocol::ConnectorContext ctx);

// Waits for the thread's answer to one relayed request (at most `limit`)
// and replies; ends silently once nobody waits for the reply.
rt::Task<void> relay_request(std::string name, protocol::ReplySender reply,
                             rt::OneshotReceiver<Status> answer, Duration limit);

}  // namespace vantrel::sim_msfs
