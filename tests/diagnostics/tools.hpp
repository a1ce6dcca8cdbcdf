// Shared by the diagnostics tests: a state with a data folder (and the
// shell runner they use).
#pragma once

#include <memory>
#include <string>

#include "core/state.hpp"
#include "support/shell.hpp"

namespace vantrel::testing {

inline std::shared_ptr<core::AppState> state_with(std::optional<std::filesystem::path> data) {
  core::AppStateParts parts;
  parts.token = std::string(48, 'a');
  parts.data_dir = std::move(data);
  return std::make_shared<core::AppState>(std::move(parts));
}

}  // namespace vantrel::testing
