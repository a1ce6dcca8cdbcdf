// The doctor and the firewall routes of the built program on Linux, where
// the Windows tools do not exist: SystemRoot unset, LAN access off, driven
// with curl.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// One HTTP answer as curl reports it: the status from its write-out, the body file and the raw
// header dump.
struct Answer {
  int status = 0;
  std::string body;
  std::string headers;
  // A plain substring search over the raw header text, used to show that failure replies carry no
  // caching header.
  bool has_cache_control() const { return headers.find("Cache-Control") != std::string::npos; }
};

// Runs the built program with SystemRoot removed from its environment, so every Windows tool
// resolves to the default C:\Windows paths, which do not exist on Linux.
TEST(FirewallProcess, LinuxAnswers) {
  vantrel::testing::TempDir dir;
  fs::path data = dir / "data";
  fs::create_directories(data);
  // A nullopt value removes the variable from the child's environment instead of setting it.
  std::map<std::string, std::optional<std::string>> env = {{"HOME", (dir / "home").string()},
                                                           {"SystemRoot", std::nullopt}};
  vantrel::testing::Child child({"--sims", "", "--port-base", "0", "--data-dir", data.string()},
                                env, vantrel::testing::Stdin::DevNull, dir / "stderr.txt");
  // The program announces readiness with one line on stdout; a minute bounds the wait, and stderr
  // is shown if it never comes.
  auto line = child.read_line(60s);
  ASSERT_TRUE(line) << child.stderr_text();
  ASSERT_TRUE(line->starts_with("VANTREL_READY "));
  // Skips the fourteen characters of "VANTREL_READY " and parses the JSON after it for the port
  // and the token.
  json ready = json::parse(line->substr(14));
  auto port = ready["port"].get<std::uint16_t>();
  std::string token = ready["token"].get<std::string>();

  // Deletes the previous body and header files first, so a failed request cannot leave stale
  // output to be read. The status comes from -w as the only stdout text and is parsed with atoi,
  // and each request carries the token header.
  auto curl = [&](const std::string& method, const std::string& path) {
    fs::path out = dir / "body", head = dir / "head";
    fs::remove(out);
    fs::remove(head);
    std::string cmd = "curl -s -o '" + out.string() + "' -D '" + head.string() +
                      "' -w '%{http_code}' -X " + method + " -H 'x-vantrel-token: " + token +
                      "' 'http://127.0.0.1:" + std::to_string(port) + path + "'";
    Answer a;
    a.status = std::atoi(vantrel::testing::shell_output(cmd).c_str());
    a.body = vantrel::testing::slurp(out);
    a.headers = vantrel::testing::slurp(head);
    return a;
  };
  // A Linux location is not a full Windows path, so the check of the program's own path fails with
  // this message.
  const std::string own =
      "Vantrel's own location cannot be used in a rule (the program path must be a full path "
      "such as C:\\Folder\\vantrel-core.exe)";
  const std::string advice =
      " What you need to do: try again, and if it keeps failing, restart Vantrel.";

  Answer doctor = curl("GET", "/lan/doctor");
  ASSERT_EQ(doctor.status, 200) << doctor.body;
  EXPECT_NE(doctor.headers.find("Cache-Control: no-store"), std::string::npos);
  json d = json::parse(doctor.body);
  EXPECT_EQ(d["checks"][0]["id"], "listener");
  EXPECT_EQ(d["checks"][0]["status"], "warn");  // LAN access is off
  EXPECT_EQ(d["checks"][1]["status"], "unknown");
  // The firewall line's title starts with the own-location message, since no rule can be judged
  // for that path.
  EXPECT_TRUE(d["checks"][1]["title"].get<std::string>().starts_with(own)) << d["checks"][1];
  EXPECT_EQ(d["checks"][2]["status"], "unknown");
  EXPECT_EQ(d["network"]["kind"], "unknown");
  EXPECT_EQ(d["firewall"]["tcp"], "unknown");
  EXPECT_EQ(d["firewall"]["unreadable"], true);
  EXPECT_EQ(d["firewall"]["needs_admin"], true);

  Answer add = curl("POST", "/lan/firewall/add");
  EXPECT_EQ(add.status, 500);
  EXPECT_FALSE(add.has_cache_control());
  // Building the add fails before anything runs; the reason gets a closing period and the advice.
  EXPECT_EQ(json::parse(add.body), json({{"error", "failed"}, {"message", own + "." + advice}}));

  Answer remove = curl("POST", "/lan/firewall/remove");
  EXPECT_EQ(remove.status, 500);
  EXPECT_FALSE(remove.has_cache_control());
  // Removal skips the own-path check and fails only when it tries to start PowerShell at the
  // default path.
  EXPECT_EQ(json::parse(remove.body)["message"],
            "Vantrel could not start Windows' permission box (could not start "
            "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe: No such file or "
            "directory)." +
                advice);

  Answer page = curl("POST", "/lan/firewall/network-settings");
  EXPECT_EQ(page.status, 500);
  EXPECT_FALSE(page.has_cache_control());
  // The network page has its own advice text instead of the common suffix.
  EXPECT_EQ(json::parse(page.body),
            json({{"error", "failed"},
                  {"message",
                   "Vantrel could not open the Windows network page (could not start "
                   "C:\\Windows\\explorer.exe: No such file or directory). What you need to do: "
                   "open Windows Settings, then Network and internet."}}));

  // Asks the program to stop and expects it to exit within 30 seconds.
  child.signal(SIGTERM);
  EXPECT_TRUE(child.wait(30s).has_value());
}

}  // namespace
