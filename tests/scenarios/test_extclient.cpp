// StartExtClient and RestoreExtClient against a scripted machine behind a
// real sshd, found through the substitute cloud API.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cloud/api.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "remote/runner.hpp"
#include "scenarios/extclient.hpp"
#include "support/log_capture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mw::scenarios {
namespace {

namespace fs = std::filesystem;
using testing::StartsWith;

// The fake cloud is built with this token and SetUp puts the same one into config_, so lookups
// succeed unless a test swaps it, as the row with "wrong" does.
constexpr const char* kToken = "dop_v1_extclient";
constexpr const char* kMachine = "127.0.0.6";
constexpr const char* kUp = "wg-quick up meshward";
constexpr const char* kDown = "wg-quick down meshward";
constexpr const char* kLink = "ip link show meshward";
constexpr const char* kRemove = "rm /etc/wireguard/meshward.conf";
// The receiving half of an scp upload: with -t, scp takes a file from its input. This is the
// command the machine sees when a file is copied to it, so it appears in calls() like the others.
constexpr const char* kCopy = "scp -t /etc/wireguard";

// Joins a fake cloud, which answers the droplet lookup, to a shared sshd, which plays the machine
// at the address found and records what it is asked to run. The other members are built anew for
// each test, but the sshd is shared, so its scripts and recorded calls must be reset.
class ExtClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // The cloud has to be started before its URL is exported, and a failed ASSERT here makes
    // GoogleTest skip the test body.
    const auto port = cloud_.start();
    ASSERT_TRUE(port.has_value()) << port.error();
    ::setenv(std::string(cloud::ApiUrlVariable).c_str(), cloud_.url().c_str(), 1);
    sshd().reset();
    // Nothing may run for real on these machines: every command is scripted.
    sshd().setStrict(kMachine);
    sshd().setStrict("127.0.0.1");
    // Has to equal the tag given to the droplets, since the lookup filters by it (tag_name=mesh in
    // the expected URL below).
    config_.Tag = "mesh";
    config_.DigitalOcean_Token = kToken;
    config_.Key = sshd().clientKey().privateKey;
    config_.Network = "harbor";
  }
  // The environment belongs to the whole process, so a URL left behind would send later tests to a
  // cloud that is gone.
  void TearDown() override { ::unsetenv(std::string(cloud::ApiUrlVariable).c_str()); }

  static test::SshServer& sshd() { return test::SshServer::shared(); }

  // Two droplets carry the tag, so the lookup has to pick extclient by name and not take the first
  // answer.
  void addExtClient(const std::vector<std::pair<std::string, std::string>>& networks) {
    cloud_.addDroplet(lab::makeDroplet(11, "server", {"mesh"}, {{"public", "127.0.0.5"}}));
    cloud_.addDroplet(lab::makeDroplet(12, "extclient", {"mesh"}, networks));
  }

  // The machine's scp writes into a test folder that stands in for its
  // /etc/wireguard.
  fs::path acceptUploads(const std::string& machine) {
    const fs::path etc = remote_.path() / "etc-wireguard";
    fs::create_directories(etc);
    // The script replaces what the machine runs, not what is recorded: calls() still shows kCopy
    // while the bytes land under remote_.
    sshd().scriptShell(machine, kCopy, "exec scp -t " + etc.string());
    return etc;
  }

  // The configuration as the download stored it.
  static remote::Upload configFile(const std::string& text) {
    // No test creates a file at this path. The text travels inside the Upload, and the path's last
    // part becomes the file name on the machine.
    return configUpload("/tmp/meshward.conf", text);
  }

  lab::FakeCloud cloud_{kToken};
  test::TempDir remote_;
  config::Config config_;
  remote::SshRunner runner_;
};

TEST_F(ExtClientTest, StartCopiesTheConfigurationAndBringsTheTunnelUp) {
  // The private address is listed first, so taking the first network instead of the public one
  // would miss the scripted machine.
  addExtClient({{"private", "10.10.0.6"}, {"public", kMachine}});
  const fs::path etc = acceptUploads(kMachine);
  sshd().script(kMachine, kUp,
                {.out = "[#] ip link add meshward type wireguard\n", .err = "", .exitCode = 0});
  const auto started = StartExtClient(
      config_, runner_, configFile("[Interface]\nPrivateKey = abc\nAddress = 10.0.0.7/32\n"));
  ASSERT_TRUE(started.has_value()) << started.error().text;
  // The order matters as much as the content: wg-quick reads the file that the copy puts in place.
  EXPECT_EQ(sshd().calls(kMachine), (std::vector<std::string>{kCopy, kUp}));
  const fs::path landed = etc / "meshward.conf";
  ASSERT_TRUE(fs::exists(landed));
  EXPECT_EQ(remote_.read("etc-wireguard/meshward.conf"),
            "[Interface]\nPrivateKey = abc\nAddress = 10.0.0.7/32\n");
  // The file holds the client's private key, so its mode must be exactly 0600; one more bit fails
  // the comparison.
  EXPECT_EQ(fs::status(landed).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// The rows follow the order of the work: find the droplet, read its address, copy the file, bring
// the tunnel up. The calls of a row show how far the start got, so a step that runs after a
// failure is caught.
TEST_F(ExtClientTest, StartStopsAtTheFirstFailingStep) {
  struct Case {
    const char* why;
    std::function<void()> arrange;
    std::string token;
    std::string expected;            // whole text, or its start when it ends in a blank
    std::vector<std::string> calls;  // on kMachine
  };
  const std::string dropletsUrl = "/v2/droplets?tag_name=mesh&page=1&per_page=200";
  const std::vector<Case> cases = {
      {"no droplet of that name carries the tag",
       [&] {
         cloud_.addDroplet(lab::makeDroplet(12, "extclient", {"other"}, {{"public", kMachine}}));
       },
       kToken,
       "failed to get extclient droplet not found",
       {}},
      {"the cloud API rejects the token",
       [&] {
         // The droplet is present and complete, which leaves the token as the cause of the
         // failure.
         addExtClient({{"public", kMachine}});
       },
       "wrong",
       "failed to get extclient GET " + cloud_.url() + dropletsUrl +
           ": 401 Unable to authenticate you",
       {}},
      {"the droplet has no networks",
       [&] {
         auto bare = lab::makeDroplet(12, "extclient", {"mesh"}, {});
         // Removes the key itself, so the cloud's answer has no networks at all. A droplet that
         // has networks but no public one is a separate row with a different error.
         bare.erase("networks");
         cloud_.addDroplet(bare);
       },
       kToken,
       "error retrieving extclient ip address no networks have been defined",
       {}},
      {"the upload fails",
       [&] {
         addExtClient({{"public", kMachine}});
         // Reads the whole upload before failing, so the sender sees the exit status and not a
         // pipe closed halfway.
         sshd().scriptShell(kMachine, kCopy, "cat > /dev/null; exit 1");
       },
       kToken,
       "error copying config to extclient error copying file to 127.0.0.6",
       {kCopy}},
      {"no public address: nothing is dialled, least of all this machine",
       [&] {
         addExtClient({{"private", "10.10.0.6"}});
         // An empty host could be taken for the local machine. The copy is scripted there so that
         // such a call would be recorded and caught by the check at the end of the loop. The empty
         // address is also why the expected text has two blanks after "host".
         sshd().script("127.0.0.1", kCopy, {.out = "", .err = "", .exitCode = 1});
       },
       kToken,
       "error copying config to extclient error connecting to host  the machine has no address",
       {}},
      {"the connection breaks while wg-quick runs",
       [&] {
         addExtClient({{"public", kMachine}});
         acceptUploads(kMachine);
         // The parent of this shell is the sshd process that serves the session. Killing it drops
         // the connection before an exit status is sent, and the expected text ends in a blank so
         // that only its start is compared.
         sshd().scriptShell(kMachine, kUp, "kill -KILL $PPID");
       },
       kToken,
       "error starting wireguard on extclient error running commmand wg-quick up meshward ",
       {kCopy, kUp}},
      {"wg-quick ends with a non-zero status",
       [&] {
         addExtClient({{"public", kMachine}});
         acceptUploads(kMachine);
         sshd().script(kMachine, kUp,
                       {.out = "", .err = "wg-quick: `meshward' already exists\n", .exitCode = 1});
       },
       kToken,
       "error starting wireguard on extclient wg-quick up meshward ended with status 1: "
       "wg-quick: `meshward' already exists",
       {kCopy, kUp}},
      {"wg-quick is killed by a signal",
       [&] {
         addExtClient({{"public", kMachine}});
         acceptUploads(kMachine);
         // The shell kills itself, so a signal is reported in place of an exit status and the text
         // shows -1. Nothing is on stderr here, and the error quotes stdout.
         sshd().scriptShell(kMachine, kUp, "echo starting; kill -TERM $$");
       },
       kToken,
       "error starting wireguard on extclient wg-quick up meshward ended with status -1: starting",
       {kCopy, kUp}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The rows share one fixture, so droplets, scripts and recorded calls of the row before must
    // go first. The machines are made strict again after reset(), as in SetUp.
    cloud_.clear();
    sshd().reset();
    sshd().setStrict(kMachine);
    sshd().setStrict("127.0.0.1");
    c.arrange();
    config_.DigitalOcean_Token = c.token;
    const auto started = StartExtClient(config_, runner_, configFile("[Interface]\n"));
    ASSERT_FALSE(started.has_value());
    if (c.expected.ends_with(' ')) {
      EXPECT_THAT(started.error().text, StartsWith(c.expected));
    } else {
      EXPECT_EQ(started.error().text, c.expected);
    }
    EXPECT_EQ(sshd().calls(kMachine), c.calls);
    // This machine is never a stand-in for the droplet.
    EXPECT_TRUE(sshd().calls("127.0.0.1").empty());
  }
}

TEST_F(ExtClientTest, RestoreTakesTheTunnelDownAndRemovesTheConfiguration) {
  addExtClient({{"public", kMachine}});
  struct Case {
    const char* why;
    test::Reply down;
    test::Reply remove;
    // Stays false for the first row, whose expected calls then leave out kLink.
    bool looked = false;  // whether the interface was looked for after a failed down
  };
  const std::vector<Case> cases = {
      {"tunnel up, file present",
       {.out = "[#] ip link delete dev meshward\n", .err = "", .exitCode = 0},
       {.out = "", .err = "", .exitCode = 0}},
      {"tunnel already down, file already gone",
       {.out = "", .err = "wg-quick: `meshward' is not a WireGuard interface\n", .exitCode = 1},
       {.out = "",
        .err = "rm: cannot remove '/etc/wireguard/meshward.conf': No such file\n",
        .exitCode = 1},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    sshd().reset();
    sshd().setStrict(kMachine);
    sshd().script(kMachine, kDown, c.down);
    sshd().script(kMachine, kRemove, c.remove);
    // Scripted for both rows, though only a failed down should ask for it. The answer that the
    // interface does not exist turns that failure into a tunnel that is already down.
    sshd().script(kMachine, kLink,
                  {.out = "", .err = "Device \"meshward\" does not exist.\n", .exitCode = 1});
    const test::LogCapture logs;
    const auto restored = RestoreExtClient(config_, runner_);
    EXPECT_TRUE(restored.has_value()) << restored.error().text;
    EXPECT_EQ(sshd().calls(kMachine), c.looked ? (std::vector<std::string>{kDown, kLink, kRemove})
                                               : (std::vector<std::string>{kDown, kRemove}));
    // A missing tunnel and a missing file are the state that restore aims for, so neither deserves
    // a warning.
    EXPECT_TRUE(logs.records("WARN").empty());
  }
}

// The removal is still tried after the down has failed, which gives two warnings, while the
// returned error carries the first failure.
TEST_F(ExtClientTest, RestoreFailsWhenTheMachineCannotBeReached) {
  const std::string refused = test::SshServer::refusedAddress();
  addExtClient({{"public", refused}});
  const test::LogCapture logs;
  const auto restored = RestoreExtClient(config_, runner_);
  const std::string cause = "error connecting to host " + refused + " Connection refused";
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().text, "error stopping wireguard on extclient " + cause);

  const auto warnings = logs.records("WARN");
  ASSERT_EQ(warnings.size(), 2U);
  EXPECT_EQ(warnings[0].at("msg"), "error stopping wireguard on extclient");
  // The cause is logged under an empty attribute name, hence the empty key.
  EXPECT_EQ(warnings[0].at(""), cause);
  EXPECT_EQ(warnings[1].at("msg"), "error removing wireguard conf on extclient");
  EXPECT_EQ(warnings[1].at(""), cause);
  EXPECT_EQ(warnings[0].size(), 5U);  // time, level, source, msg and the one attribute
}

TEST_F(ExtClientTest, RestoreFailsOnlyWhenTheMachineCannotBeFound) {
  struct Case {
    const char* why;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no droplet named extclient carries the tag",
       [&] {
         // Differs from the wanted name by one capital letter, so the match has to respect case.
         cloud_.addDroplet(lab::makeDroplet(12, "Extclient", {"mesh"}, {{"public", kMachine}}));
       },
       "error getting DO client droplet not found"},
      {"the droplet has no networks",
       [&] {
         auto bare = lab::makeDroplet(12, "extclient", {"mesh"}, {});
         bare.erase("networks");
         cloud_.addDroplet(bare);
       },
       "error retrieving extclient ip address no networks have been defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    cloud_.clear();
    c.arrange();
    const test::LogCapture logs;
    const auto restored = RestoreExtClient(config_, runner_);
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error().text, c.expected);
    // These failures are told through the returned error alone, unlike the unreachable machine
    // above, which also logs warnings.
    EXPECT_TRUE(logs.records().empty());
    EXPECT_TRUE(sshd().calls().empty());
  }
}

}  // namespace
}  // namespace mw::scenarios
