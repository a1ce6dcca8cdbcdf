// The instrument screens a mirror can show, with the names panels and thread
// names use for them. Pure values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::screen_mirror {

class MirrorUnit {
 public:
  enum Code : std::uint8_t { Pfd = 0, Mfd = 1, Gps = 2, GpsSmall = 3 };

  constexpr MirrorUnit(Code c) : code_(c) {}

  // The unit whose path name is exactly `name` (case-sensitive), else none.
  static std::optional<MirrorUnit> from_name(std::string_view name);

  constexpr std::uint8_t code() const { return code_; }
  // "pfd", "mfd", "gps", "gps-small".
  std::string_view path_name() const;
  // "Pfd", "Mfd", "Gps", "GpsSmall": thread names and log lines.
  std::string_view fmt() const;

  constexpr bool is_g1000() const { return code_ == Pfd || code_ == Mfd; }
  constexpr bool operator==(const MirrorUnit&) const = default;

 private:
  Code code_;
};

inline constexpr MirrorUnit ALL_UNITS[] = {MirrorUnit::Pfd, MirrorUnit::Mfd, MirrorUnit::Gps,
                                           MirrorUnit::GpsSmall};

}  // namespace vantrel::screen_mirror
