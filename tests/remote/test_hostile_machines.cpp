// Machines that misbehave on purpose: a command that never ends and output
// without end both end the call with the run's error instead of holding the
// harness. (Large output within the limit: RunTest.OutputLargerThanTheChannel
// WindowArrivesWhole.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "remote/ssh.hpp"
#include "support/sshd_fixture.hpp"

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

}  // namespace
}  // namespace mw::remote
