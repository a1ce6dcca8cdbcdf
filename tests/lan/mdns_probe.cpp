// A test-only program: runs the name responder with the system's interface
// lister, for the network-namespace tests. Never run it in the host's own
// namespace: its announcement would reach the real network.
//
//   mdns_probe HOST_ID [DIRECT_TOTAL]
//       prints "ready" or "error: {text}" (exit 3), then stops at a line or
//       the end of standard input and prints "stopped {ms}". DIRECT_TOTAL
//       replaces the bound on all direct answers a second, so a test can
//       reach it at a pace a loaded machine keeps up with.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "lan/mdns.hpp"
#include "lan/settings.hpp"
#include "rt/runtime.hpp"

int main(int argc, char** argv) {
  using namespace vantrel;
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: mdns_probe HOST_ID [DIRECT_TOTAL]\n");
    return 2;
  }
  lan::mdns::MdnsConfig config;
  if (argc == 3) config.direct_total = std::stoul(argv[2]);
  rt::Runtime runtime(2, 1);
  lan::LanControl control(std::nullopt, lan::LanSettings::defaults());
  auto started = lan::mdns::start(argv[1], lan::mdns::sources_of(control), config);
  if (!started) {
    std::printf("error: %s\n", started.error().message.c_str());
    std::fflush(stdout);
    runtime.shutdown();
    return 3;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  auto t0 = std::chrono::steady_clock::now();
  auto stopped = rt::block_on(lan::mdns::stop(std::move(*started), config));
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  std::printf("stopped %lld %s\n", static_cast<long long>(ms),
              stopped.outcome == rt::Outcome::Returned ? "returned" : "failed");
  std::fflush(stdout);
  runtime.shutdown();
  return 0;
}
