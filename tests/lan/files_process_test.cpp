// lan.json and devices.json against the built vantrel-core binary.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel::testing::Child;
using vantrel::testing::slurp;
using vantrel::testing::Stdin;
using vantrel::testing::TempDir;
namespace fs = std::filesystem;

// A sanitized start and stop takes seconds; CI runs many beside it.
constexpr auto START = 60s;

// Exit code and stderr text of one run of the service.
struct Run {
  int code;
  std::string err;
};

Run run_service(const TempDir& root, const fs::path& data) {
  // HOME and LOCALAPPDATA point inside the temporary root, so the service cannot reach the real
  // user folders.
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", (root / "home").string()}, {"LOCALAPPDATA", (root / "local").string()}};
  // Stdin is /dev/null and the service is given --exit-on-stdin-close, so it is expected to end on
  // its own; if it does not end within START, the code is -1.
  Child c({"--data-dir", data.string(), "--port-base", "0", "--exit-on-stdin-close"}, env,
          Stdin::DevNull, root / "stderr.txt");
  auto code = c.wait(START);
  EXPECT_TRUE(code.has_value()) << "the service did not end";
  return {code.value_or(-1), c.stderr_text()};
}

TEST(LanFiles, FirstStartWritesLanJsonSecondLeavesIt) {
  TempDir root;
  fs::path data = root / "data";
  auto first = run_service(root, data);
  ASSERT_EQ(first.code, 0) << first.err;
  std::string text = slurp(data / "lan.json");
  // A compact object with sorted keys, LAN disabled, port 47810 and a four-hex-digit host_id.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"enabled":false,"host_id":"[0-9a-f]{4}","port":47810,"version":1\})")))
      << text;
  struct stat st {};
  ASSERT_EQ(::stat((data / "lan.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto before = st;

  auto second = run_service(root, data);
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(slurp(data / "lan.json"), text);
  ASSERT_EQ(::stat((data / "lan.json").c_str(), &st), 0);
  // The same inode and modification time show that the second start did not rewrite the file,
  // which equal bytes alone would not prove.
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_EQ(st.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // No device was paired: nothing made devices.json.
  EXPECT_FALSE(fs::exists(data / "devices.json"));
}

TEST(LanFiles, DamagedDevicesFileIsMovedAside) {
  TempDir root;
  fs::path data = root / "data";
  fs::create_directories(data);
  vantrel::testing::put(data / "devices.json", R"({"version":2,"devices":[]})");
  auto run = run_service(root, data);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_FALSE(fs::exists(data / "devices.json"));
  EXPECT_EQ(slurp(data / "devices.json.bad"), R"({"version":2,"devices":[]})");
  // The service logs the same message as the unit test, with a WARN level prefix instead of
  // warning.
  EXPECT_NE(run.err.find("WARN vantrel_core::devices: devices.json is damaged: starting with no "
                         "devices and keeping the old file as devices.json.bad"),
            std::string::npos)
      << run.err;
}

}  // namespace
