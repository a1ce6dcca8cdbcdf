// Shared pieces of the SimConnect client tests: readable events in failure
// messages, exact-size message buffers, and a client opened on a fake.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "rt/log.hpp"
#include "sim_msfs/simconnect/client.hpp"
#include "support/fake_simulator.hpp"
#include "support/log_capture.hpp"

namespace vantrel::sim_msfs::simconnect::sim_event {

inline std::string describe(const SimEvent& e) {
  struct {
    std::string operator()(const Value& v) const {
      if (auto* d = std::get_if<double>(&v.payload))
        return "Value{" + std::to_string(v.index) + ", " + std::to_string(*d) + "}";
      return "Value{" + std::to_string(v.index) + ", \"" + std::get<std::string>(v.payload) + "\"}";
    }
    std::string operator()(const Quit&) const { return "Quit"; }
    std::string operator()(const Exception& x) const { return "Exception{\"" + x.text + "\"}"; }
    std::string operator()(const Unavailable& u) const {
      return "Unavailable{" + std::to_string(u.index) + "}";
    }
    std::string operator()(const Opened& o) const {
      return "Opened{" + (o.version ? "\"" + *o.version + "\"" : std::string("none")) + "}";
    }
    std::string operator()(const InputEventsListed& l) const {
      std::string out = "InputEventsListed{";
      for (const auto& n : l.names) out += "\"" + n + "\",";
      return out + "}";
    }
    std::string operator()(const InputEventValue& v) const {
      return "InputEventValue{" + std::to_string(v.value) + ", \"" + v.name + "\"}";
    }
  } visit;
  return std::visit(visit, e);
}

inline void PrintTo(const SimEvent& e, std::ostream* os) {
  *os << describe(e);
}

}  // namespace vantrel::sim_msfs::simconnect::sim_event

namespace vantrel::testing {

namespace sc = sim_msfs::simconnect;
namespace ev = sim_msfs::simconnect::sim_event;

// A copy of `bytes` in a heap block of exactly their length, so a read past
// the end shows under ASan.
class ExactBytes {
 public:
  explicit ExactBytes(const Bytes& bytes) : size_(bytes.size()), data_(new std::byte[size_]) {
    if (size_ > 0) std::memcpy(data_.get(), bytes.data(), size_);
  }
  std::span<const std::byte> span() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<std::byte[]> data_;
};

inline Bytes resized(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

inline std::string failure_text(const Status& s) {
  return s.ok() ? "(success)" : s.error().message;
}

// A client on a fresh fake, logging into a capture.
struct ClientFixture : ::testing::Test {
  std::shared_ptr<FakeSimulator> sim = std::make_shared<FakeSimulator>();
  LogCapture logs;
  sc::SimConnectClient client{FakeSimulator::provider(sim)};

  ClientFixture() { rt::log::get("vantrel_sim_msfs::simconnect")->set_level(spdlog::level::debug); }

  // Opens, checks it opened, and hands out what open queued.
  std::vector<sc::SimEvent> open_and_drain(const std::vector<sc::SimVarSpec>& specs) {
    auto opened = client.open(specs);
    EXPECT_TRUE(std::holds_alternative<sc::open_result::Opened>(opened));
    return client.dispatch();
  }

  // The packet the fake gave the first call whose text starts with `prefix`.
  std::uint32_t packet_of(const std::string& prefix) {
    for (const auto& c : sim->calls())
      if (c.text.rfind(prefix, 0) == 0) return c.packet;
    ADD_FAILURE() << "no call " << prefix;
    return 0;
  }

  std::vector<std::string> calls_of(FakeSimulator::Call kind) {
    std::vector<std::string> out;
    for (const auto& c : sim->calls())
      if (c.call == kind) out.push_back(c.text);
    return out;
  }

  // The captured lines of the client's log target.
  std::vector<std::string> client_lines() {
    std::vector<std::string> out;
    for (auto& line : logs.lines())
      if (line.find(" vantrel_sim_msfs::simconnect: ") != std::string::npos) out.push_back(line);
    return out;
  }
};

}  // namespace vantrel::testing
