// The fake X-Plane web API as a program of its own, for the browser tests:
// every dataref and command of the X-Plane mapping, on 127.0.0.1 at the port
// given (0 or none: a free one; a restarted X-Plane reuses its port). Prints
// "ready <port>" once it listens. Reads commands on standard input:
//   set DATAREF JSON   a dataref's value (a list for an array dataref)
//   title TEXT         the aircraft title
//   refuse-writes      every write of a value is answered 403
//   accept-writes      writes are taken again
//   quit
// The end of input also quits, so the fake never outlives its test.
//
//   fake_xplane_program [PORT]
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "mapping/loader.hpp"
#include "support/fake_xplane.hpp"

int main(int argc, char** argv) {
  const auto port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : std::uint16_t{0};
  auto mappings = vantrel::mapping::load_mappings(vantrel::protocol::SimKind::XPlane);
  if (!mappings.ok()) {
    std::fprintf(stderr, "fake_xplane_program: %s\n", mappings.error().message.c_str());
    return 1;
  }
  vantrel::testing::FakeXPlane fake(port);
  fake.load_mapping(mappings.value());
  std::printf("ready %u\n", static_cast<unsigned>(fake.port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    try {
      if (line.empty()) continue;
      if (line == "quit") break;
      if (line.starts_with("set ")) {
        const auto rest = line.substr(4);
        const auto blank = rest.find(' ');
        if (blank == std::string::npos) throw std::runtime_error("set DATAREF JSON");
        fake.set_value(rest.substr(0, blank), nlohmann::json::parse(rest.substr(blank + 1)));
      } else if (line == "refuse-writes") {
        fake.set_route(vantrel::testing::FakeXPlane::Route::WriteValue, {.status = 403});
      } else if (line == "accept-writes") {
        fake.set_route(vantrel::testing::FakeXPlane::Route::WriteValue, {});
      } else if (line.starts_with("title ")) {
        fake.set_title(line.substr(6));
      } else {
        throw std::runtime_error("unknown command: " + line);
      }
      fake.flush();
      std::printf("ok\n");
    } catch (const std::exception& error) {
      std::printf("error %s\n", error.what());
    }
    std::fflush(stdout);
  }
  return 0;
}
