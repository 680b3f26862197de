// Two labs on one host at once: CTest hands this test two of its labs. Each
// runs the default suite while the other does, and both pass; taking one
// down leaves the other whole. The test brings the lab it took down up
// again, also when it fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/lab_session.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mw::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// meshward-suite's default list with the session's settings.
ProcessResult runSuite(const LabSession& session, const TempDir& home) {
  ProcessOptions options;
  options.env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  options.env["HOME"] = home.path().string();
  options.cwd = home.path().string();
  for (const auto& [name, value] : session.env().items()) {
    options.env[name] = value.get<std::string>();
  }
  options.timeout = std::chrono::seconds(800);
  return runProcess({MW_SUITE_BINARY, "--out", (home.path() / "run").string()}, options);
}

// The lab's server machine's uplink address, from its status.
std::string serverAddress(const LabSession& session) {
  std::istringstream lines(session.labCommand({"status"}));
  std::string name;
  std::string address;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    if (words >> name >> address && name == "server") {
      return address;
    }
  }
  return "";
}

// Brings the lab up again when the test ends, whatever became of it.
class BackUp {
 public:
  explicit BackUp(LabSession& session) : session_(session) {}
  BackUp(const BackUp&) = delete;
  BackUp& operator=(const BackUp&) = delete;
  ~BackUp() { session_.labCommand({"up"}); }

 private:
  LabSession& session_;
};

TEST(LabsSideBySideTest, TwoLabsPassTheSuiteAtOnceAndDownOfOneLeavesTheOther) {
  const auto labs = labsGiven();
  ASSERT_EQ(labs.size(), 2U) << "CTest hands this test two labs";
  LabSession first(labs[0]);
  LabSession second(labs[1]);
  // Each lab has its own block of addresses and its own servers.
  const std::string firstServer = serverAddress(first);
  const std::string secondServer = serverAddress(second);
  ASSERT_FALSE(firstServer.empty());
  ASSERT_FALSE(secondServer.empty());
  EXPECT_NE(firstServer.substr(0, firstServer.rfind('.')),
            secondServer.substr(0, secondServer.rfind('.')));
  EXPECT_NE(first.env().value("API", ""), second.env().value("API", ""));

  const TempDir firstHome;
  const TempDir secondHome;
  auto firstRun = std::async(std::launch::async, [&] { return runSuite(first, firstHome); });
  auto secondRun = std::async(std::launch::async, [&] { return runSuite(second, secondHome); });
  const std::vector<std::pair<std::string, ProcessResult>> runs = {{labs[0], firstRun.get()},
                                                                   {labs[1], secondRun.get()}};
  for (const auto& [lab, run] : runs) {
    SCOPED_TRACE("lab " + lab);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("[1/9] clean true "));
    EXPECT_THAT(run.out, HasSubstr("[9/9] clean-2 true "));
    EXPECT_THAT(run.out, Not(HasSubstr(" false ")));
  }

  const BackUp again(first);
  first.labCommand({"down"});
  const auto namespaces = runProcess({"/usr/sbin/ip", "netns", "list"}, {});
  EXPECT_THAT(namespaces.out, Not(HasSubstr("mw-" + labs[0] + "-")));
  EXPECT_THAT(namespaces.out, HasSubstr("mw-" + labs[1] + "-server"));
  const auto ping = second.harness({"ping"}, "ping");
  EXPECT_EQ(ping.result(), "true") << ping.summary();
  EXPECT_TRUE(ping.logged("all nodes can ping each other")) << ping.summary();
}

}  // namespace
}  // namespace mw::test
