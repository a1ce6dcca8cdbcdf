// Whether an X-Plane process runs on this computer, from the process table
// under /proc. No program is started for it: a program found through the
// search path could be anyone's.
//
// Blocks while it reads the table (bounded); run it on the blocking pool.
#pragma once

#include <chrono>
#include <filesystem>

namespace vantrel::sim_xplane {

// The image name looked for, compared without regard to case.
inline constexpr std::string_view XPLANE_IMAGE = "x-plane.exe";

// True when some process's name (`comm`) or the file name of its first
// argument (`cmdline`, also as a Windows path under a compatibility layer) is
// X-Plane.exe. False when nothing matches, the table cannot be read, or the
// scan takes longer than `limit`. Processes that vanish or cannot be read
// are skipped.
bool xplane_process_running(const std::filesystem::path& proc_root = "/proc",
                            std::chrono::steady_clock::duration limit = std::chrono::seconds(5));

}  // namespace vantrel::sim_xplane
