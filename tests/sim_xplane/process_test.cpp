/*
 * Tests xplane_process_running on fake process tables built under the temp directory, where each
 * numeric folder stands for a process with optional comm and cmdline files. ProcTree makes a fresh
 * folder per instance and removes it when destroyed. Each row then decides whether that folder's
 * contents count as the simulator running.
 */
#include "sim_xplane/process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vantrel::sim_xplane {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A throw-away process table: one folder per pid with `comm` and `cmdline`.
class ProcTree {
 public:
  ProcTree() {
    // The pid and a per-process counter keep concurrent test binaries and successive trees in
    // separate folders.
    root_ = fs::temp_directory_path() /
            ("vantrel-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // Clears a leftover from an earlier run with the same folder name.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~ProcTree() {
    // The error_code form keeps the destructor from throwing if removal fails.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void add(const std::string& pid, const std::optional<std::string>& comm,
           const std::optional<std::string>& cmdline) {
    fs::create_directories(root_ / pid);
    // Binary mode writes the NUL separators in cmdline exactly as given.
    if (comm) std::ofstream(root_ / pid / "comm", std::ios::binary) << *comm;
    if (cmdline) std::ofstream(root_ / pid / "cmdline", std::ios::binary) << *cmdline;
  }
  const fs::path& root() const { return root_; }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

TEST(ProcessProbe, FindsXPlaneByNameOrFirstArgumentOnly) {
  struct Row {
    const char* name;
    std::optional<std::string> comm;
    std::optional<std::string> cmdline;
    bool running;
  };
  // A match comes from comm after trimming and ignoring case, or from the last path part of the
  // first NUL-separated argument. A longer name, a later argument or a different executable does
  // not count.
  const Row rows[] = {
      {"comm", "X-Plane.exe\n"s, std::nullopt, true},
      {"comm in capitals, blanks around", " X-PLANE.EXE \n"s, ""s, true},
      {"Windows path under a compatibility layer", "wine64-preload\n"s,
       "C:\\X-Plane 12\\X-Plane.exe\0--no_sound\0"s, true},
      {"Unix path", "X-Plane.exe-wra\n"s, "/games/X-Plane 12/X-Plane.exe\0"s, true},
      {"a longer name", "my-x-plane.exe\n"s, "/usr/bin/my-x-plane.exe\0"s, false},
      {"the name only as an argument", "bash\n"s, "/bin/bash\0X-Plane.exe\0"s, false},
      {"native Linux build", "X-Plane-x86_64\n"s, "/games/X-Plane 12/X-Plane-x86_64\0"s, false},
      {"kernel thread", "kthreadd\n"s, ""s, false},
      {"files hidden", std::nullopt, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProcTree tree;
    // An unrelated process is present in every tree, so the scan must look past it.
    tree.add("1", "systemd\n"s, "/sbin/init\0"s);
    tree.add("4242", row.comm, row.cmdline);
    EXPECT_EQ(xplane_process_running(tree.root()), row.running);
  }
}

TEST(ProcessProbe, LooksOnlyAtProcessFoldersAndToleratesAMissingTable) {
  ProcTree tree;
  // Not processes: self, a named folder and a plain file.
  tree.add("self", "X-Plane.exe\n"s, "X-Plane.exe\0"s);
  tree.add("sys", "X-Plane.exe\n"s, std::nullopt);
  // A plain file with a numeric name is not a process folder.
  std::ofstream(tree.root() / "123") << "X-Plane.exe";
  tree.add("77", std::nullopt, std::nullopt);  // an empty pid folder
  EXPECT_FALSE(xplane_process_running(tree.root()));

  EXPECT_FALSE(xplane_process_running(tree.root() / "absent"));

  tree.add("78", "X-Plane.exe\n"s, std::nullopt);
  EXPECT_TRUE(xplane_process_running(tree.root()));
  // Past its time limit the scan gives up and answers no.
  EXPECT_FALSE(xplane_process_running(tree.root(), std::chrono::seconds(0)));
}

TEST(ProcessProbe, TheRealProcessTableReadsWithoutError) {
  // No X-Plane runs on a test machine; this only walks the real table.
  EXPECT_FALSE(xplane_process_running());
}

}  // namespace
}  // namespace vantrel::sim_xplane
