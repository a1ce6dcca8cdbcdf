// The process-wide log front end: one logger per target ("vantrel_core::hub",
// "vantrel_sim_xplane", ...), all sharing the sinks and the filter that the
// service's logging set-up installs. Usable from every component.
//
//   static auto lg = rt::log::get("vantrel_core::hub");
//   lg->info("the {} connector stopped unexpectedly", kind);
//
// Thread-safe; configure() is meant for start-up, before other threads log.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace vantrel::rt::log {

using LevelFor = std::function<spdlog::level::level_enum(std::string_view target)>;

// The logger of `target`, made on first use with the current sinks and level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Replaces the sinks and the filter of every logger, present and future.
void configure(std::vector<spdlog::sink_ptr> sinks, LevelFor level_for);

}  // namespace vantrel::rt::log
