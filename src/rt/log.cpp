/*
 * Keeps one mutex-guarded registry that maps each target name to its logger, along with the shared
 * sink list and the function that picks a level for each name. get() returns the cached logger, or
 * builds one from the current sinks and level. configure() swaps in new sinks and a new level
 * function and applies both to every logger already made, so loggers built before and after set-up
 * end up the same.
 */
#include "rt/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <map>
#include <mutex>
#include <string>

namespace vantrel::rt::log {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<spdlog::sink_ptr> sinks;
  LevelFor level_for;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() {
    // Until logging is set up: standard error at info.
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    level_for = [](std::string_view) { return spdlog::level::info; };
  }
};

Registry& registry() {
  // Built on first use, which sidesteps static initialisation order.
  static Registry* r = new Registry();  // never destroyed: loggers outlive statics
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  lg->set_level(r.level_for(target));
  // Flushes after every message that passes the level filter, since trace is the lowest level.
  lg->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), lg);
  return lg;
}

void configure(std::vector<spdlog::sink_ptr> sinks, LevelFor level_for) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.sinks = std::move(sinks);
  r.level_for = std::move(level_for);
  for (auto& [name, lg] : r.loggers) {
    // Each logger holds its own copy of the sink pointers, so replacing r.sinks alone would not
    // reach it.
    lg->sinks() = r.sinks;
    lg->set_level(r.level_for(name));
  }
}

}  // namespace vantrel::rt::log
