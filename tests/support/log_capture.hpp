// Captures the lines logged through rt::log while it lives, as
// "LEVEL target: message" (levels as spdlog names them: info, warning, ...).
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rt/log.hpp"

namespace vantrel::testing {

class LogCapture {
 public:
  LogCapture() {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%l %n: %v");
    rt::log::configure({sink_}, [](std::string_view) { return spdlog::level::info; });
  }
  ~LogCapture() {
    rt::log::configure({std::make_shared<spdlog::sinks::stderr_color_sink_mt>()},
                       [](std::string_view) { return spdlog::level::info; });
  }
  LogCapture(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    sink_->flush();
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace vantrel::testing
