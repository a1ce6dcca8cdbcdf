/*
 * Supplies both backend factories and the refusal text of the never-connecting backend;
 * new_backend passes the provider function uncalled, so the client fetches the library only on its
 * first open.
 */
#include "sim_msfs/simconnect/backend.hpp"

#include "sim_msfs/simconnect/client.hpp"

namespace vantrel::sim_msfs::simconnect {

Status NullSimConnect::write(const SimWrite&) {
  return fail("Microsoft Flight Simulator is not running");
}

std::unique_ptr<SimConnectBackend> new_backend() {
  return std::make_unique<SimConnectClient>(platform_client_library);
}

std::unique_ptr<SimConnectBackend> null_backend() {
  return std::make_unique<NullSimConnect>();
}

}  // namespace vantrel::sim_msfs::simconnect
