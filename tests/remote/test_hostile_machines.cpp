// Machines that misbehave on purpose: a command that never ends and output
// without end both end the call with the run's error instead of holding the
// harness; output past what is kept is cut. (Large output within the limit:
// RunTest.OutputLargerThanTheChannel WindowArrivesWhole.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "remote/ssh.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mw::remote {
namespace {

// Sets the run limits for one test and puts the defaults back afterwards.
class LimitsFor {
 public:
  explicit LimitsFor(const RunLimits& limits) { setRunLimits(limits); }
  LimitsFor(const LimitsFor&) = delete;
  LimitsFor& operator=(const LimitsFor&) = delete;
  ~LimitsFor() { setRunLimits(RunLimits{}); }
};

TEST(HostileMachines, RunsPastTheirLimitsEndWithTheRunError) {
  auto& sshd = test::SshServer::shared();
  sshd.reset();
  struct Row {
    const char* name;
    std::string command;
    RunLimits limits;
    std::string error;  // exactly
  };
  const std::vector<Row> rows = {
      // Without the time limit the call would wait the minute out.
      {"accepts the command and never answers", "sleep 60",
       RunLimits{std::chrono::seconds(2), 1024U * 1024U},
       "error running commmand sleep 60 the command did not finish within 2 s"},
      // Without the output limit the time limit would end it, with its own text.
      {"prints without end", "yes", RunLimits{std::chrono::seconds(30), 1024U * 1024U},
       "error running commmand yes the output is larger than 1048576 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const LimitsFor limits(row.limits);
    const auto started = std::chrono::steady_clock::now();
    const auto output = remote::Run(sshd.clientKey().privateKey, "127.0.0.2", row.command);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(output.has_value()) << output->size() << " bytes of output";
    EXPECT_EQ(output.error().text, row.error);
    EXPECT_LT(waited, std::chrono::seconds(15));
  }
  // The machine still serves the next call.
  const auto after = remote::Run(sshd.clientKey().privateKey, "127.0.0.2", "echo fine");
  ASSERT_TRUE(after.has_value()) << after.error().text;
  EXPECT_EQ(*after, "fine\n");
}

// The output limit is a boundary: exactly the limit is still the command's
// output, one byte more is the run's error.
TEST(HostileMachines, OutputUpToTheLimitPassesOneByteMoreFails) {
  auto& sshd = test::SshServer::shared();
  sshd.reset();
  const LimitsFor limits(RunLimits{std::chrono::seconds(30), 100000U});
  const std::string exactly = "head -c 100000 /dev/zero | tr '\\0' x";
  const auto full = remote::Run(sshd.clientKey().privateKey, "127.0.0.2", exactly);
  ASSERT_TRUE(full.has_value()) << full.error().text;
  EXPECT_EQ(*full, std::string(100000, 'x'));

  const std::string over = "head -c 100001 /dev/zero | tr '\\0' x";
  const auto more = remote::Run(sshd.clientKey().privateKey, "127.0.0.2", over);
  ASSERT_FALSE(more.has_value()) << more->size() << " bytes of output";
  EXPECT_EQ(more.error().text,
            "error running commmand " + over + " the output is larger than 100000 bytes");
}

// What a command prints past the part that is kept is read and counted, not
// kept: the output is cut with its full size noted, and a failing command's
// output likewise. Each row: the limits, the command, and the output or the
// exit status the call reports.
TEST(HostileMachines, OutputPastWhatIsKeptIsCutWithItsSizeNoted) {
  auto& sshd = test::SshServer::shared();
  sshd.reset();
  struct Row {
    const char* name;
    RunLimits limits;
    std::string command;
    std::string output;
    int exitStatus;
  };
  const std::string mib64 = "head -c 67108864 /dev/zero | tr '\\0' x";
  const std::vector<Row> rows = {
      {"exactly what is kept", RunLimits{std::chrono::seconds(30), 100000U, 1000U},
       "head -c 1000 /dev/zero | tr '\\0' x", std::string(1000, 'x'), 0},
      {"one byte more", RunLimits{std::chrono::seconds(30), 100000U, 1000U},
       "head -c 1001 /dev/zero | tr '\\0' x", std::string(1000, 'x') + "... (1001 bytes in all)",
       0},
      {"a failing command", RunLimits{std::chrono::seconds(30), 100000U, 1000U},
       "head -c 5000 /dev/zero | tr '\\0' x; exit 3",
       std::string(1000, 'x') + "... (5000 bytes in all)", 3},
      // The harness's own limits: 1 MiB kept of 64 MiB read.
      {"64 MiB", RunLimits{}, mib64,
       std::string(1024U * 1024U, 'x') + "... (67108864 bytes in all)", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const LimitsFor limits(row.limits);
    const auto result =
        remote::RunWithStatus(sshd.clientKey().privateKey, "127.0.0.2", row.command);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->exitStatus, row.exitStatus);
    EXPECT_EQ(result->output.size(), row.output.size());
    EXPECT_EQ(result->output, row.output);
  }
}

// Only IP addresses and host names are dialled. An empty address (a host
// without an endpoint, a droplet without a public address) once meant port
// 22 of this machine, and a text starting with "-" may read as an option.
TEST(HostileMachines, AddressesThatNameNoMachineAreNeverDialled) {
  auto& sshd = test::SshServer::shared();
  sshd.reset();
  sshd.setStrict("127.0.0.1");
  const test::TempDir dir;
  const auto file = dir.write("meshward.conf", "[Interface]\n");
  struct Row {
    std::string host;
    std::string cause;
  };
  const std::string notAnAddress = "the address is neither an IP address nor a host name";
  const std::vector<Row> rows = {
      {"", "the machine has no address"},
      {"-oProxyCommand=touch /tmp/owned", notAnAddress},
      {"127.0.0.1 ", notAnAddress},
      {"127.0.0.1:22", notAnAddress},
      {"[::1]", notAnAddress},
      {"host;reboot", notAnAddress},
      {"-leading.example", notAnAddress},
      {"a..b", notAnAddress},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("host \"" + row.host + "\"");
    const std::string expected = "error connecting to host " + row.host + " " + row.cause;
    const auto ran = remote::Run(sshd.clientKey().privateKey, row.host, "echo here");
    EXPECT_EQ(ran.has_value() ? "ran: " + *ran : ran.error().text, expected);
    const auto copied =
        remote::CopyTo(sshd.clientKey().privateKey, row.host, file.string(), "/etc/wireguard");
    EXPECT_EQ(copied.has_value() ? "copied" : copied.error().text, expected);
  }
  EXPECT_TRUE(sshd.calls("127.0.0.1").empty());
  EXPECT_EQ(::access("/tmp/owned", F_OK), -1);
}

}  // namespace
}  // namespace mw::remote
