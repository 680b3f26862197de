#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "meshward/inventory.hpp"
#include "scenario_fixture.hpp"
#include "suite/diagnostics.hpp"
#include "suite/runner.hpp"

namespace mw::suite {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

constexpr const char* kPass = "10 packets transmitted, 10 received, 0% packet loss, time 9012ms\n";
constexpr const char* kLost = "10 packets transmitted, 0 received, 100% packet loss, time 9012ms\n";

class Recorder final : public Progress {
 public:
  void started(const std::string& label, int index, int total) override {
    lines.push_back("start " + label + " " + std::to_string(index) + "/" + std::to_string(total));
  }
  void step(const std::string& msg) override {
    const std::lock_guard lock(mutex);
    steps.push_back(msg);
  }
  void waiting(std::chrono::seconds /*done*/, std::chrono::seconds /*total*/) override {}
  void finished(const ScenarioRun& run, int index, int total) override {
    lines.push_back("end " + run.label + " " + (run.passed ? "true" : "false") + " " +
                    std::to_string(index) + "/" + std::to_string(total));
  }
  void note(const std::string& line) override { lines.push_back(line); }

  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> steps;
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SuiteTest : public test::ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    addMachine("alpha", "198.18.0.1", "10.101.0.1/16");
    addMachine("beta", "198.18.0.2", "10.101.0.2/16");
    addDroplet("server", "198.18.0.5");
    runner.on("198.18.0.5", "grep MW_DOMAIN meshward.env", std::string("MW_DOMAIN=lab.test\n"));
    std::filesystem::create_directories(folder());
  }

  [[nodiscard]] std::filesystem::path folder() const { return tmp.path() / "run"; }

  RunReport runSuite(std::vector<std::string> scenarios, int repeat = 1) {
    Suite suite(config, runner, sleeper, progress);
    return suite.run(RunPlan{std::move(scenarios), repeat, folder(), false, "echo.test"});
  }

  static std::vector<std::string> labels(const RunReport& report) {
    std::vector<std::string> out;
    for (const auto& run : report.runs) {
      out.push_back(run.label + "=" + (run.passed ? "true" : "false"));
    }
    return out;
  }

  Recorder progress;
};

TEST_F(SuiteTest, RunsTheListInOrderRepeatedWithALogFileEach) {
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kPass); });

  const auto report = runSuite({"ping", "getapi", "ping"}, 2);

  EXPECT_THAT(labels(report), ElementsAre("ping=true", "getapi=true", "ping-2=true", "ping-3=true",
                                          "getapi-2=true", "ping-4=true"));
  EXPECT_THAT(progress.lines,
              ElementsAre("start ping 1/6", "end ping true 1/6", "start getapi 2/6",
                          "end getapi true 2/6", "start ping-2 3/6", "end ping-2 true 3/6",
                          "start ping-3 4/6", "end ping-3 true 4/6", "start getapi-2 5/6",
                          "end getapi-2 true 5/6", "start ping-4 6/6", "end ping-4 true 6/6"));
  EXPECT_EQ(exitStatus(report), 0);
  EXPECT_TRUE(report.leftBehind.empty());
  EXPECT_EQ(report.leftBehindError, "");

  for (const auto& [file, test] : std::vector<std::pair<std::string, std::string>>{
           {"ping.log", "ping"}, {"ping-4.log", "ping"}, {"getapi-2.log", "getapi"}}) {
    SCOPED_TRACE(file);
    std::istringstream lines(readFile(folder() / file));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      const auto record = nlohmann::json::parse(line);
      EXPECT_EQ(record["TEST"], test);
      ++count;
    }
    EXPECT_GT(count, 0);
  }
  EXPECT_EQ(report.runs[1].logFile, "getapi.log");
  // The progress view was fed the scenarios' own records.
  EXPECT_THAT(progress.steps, testing::Contains("all nodes can ping each other"));
  EXPECT_THAT(progress.steps, testing::Contains("api endpoint"));
  // No run failed, so nothing was collected.
  EXPECT_FALSE(std::filesystem::exists(folder() / "diagnostics"));
}

TEST_F(SuiteTest, APassAndAFailOfOneScenarioIsFlaky) {
  std::atomic<int> calls = 0;
  // alpha reaches beta in the first round only.
  runner.otherwise([&](const std::string& host, const std::string& command) {
    if (host == "198.18.0.1" && command.starts_with("ping ")) {
      return std::string(++calls == 1 ? kPass : kLost);
    }
    return std::string(kPass);
  });

  const auto report = runSuite({"ping"}, 2);

  EXPECT_THAT(labels(report), ElementsAre("ping=true", "ping-2=false"));
  EXPECT_EQ(exitStatus(report), 1);
  const auto stats = statistics(report);
  ASSERT_EQ(stats.size(), 1U);
  EXPECT_EQ(stats[0].passed, 1);
  EXPECT_EQ(stats[0].runs, 2);
  EXPECT_TRUE(stats[0].flaky());

  ASSERT_EQ(report.runs[1].errors.size(), 2U);
  EXPECT_EQ(firstCause(report.runs[1]),
            "failed to ping (host=alpha, destination=10.101.0.2, output=10 packets "
            "transmitted, 0 received, 100% packet loss, time 9012ms\n)");
  EXPECT_THAT(report.runs[1].pings,
              UnorderedElementsAre(
                  testing::AllOf(testing::Field(&scenarios::PingObservation::source, "alpha"),
                                 testing::Field(&scenarios::PingObservation::destination, "beta"),
                                 testing::Field(&scenarios::PingObservation::lossPercent, 100),
                                 testing::Field(&scenarios::PingObservation::passed, false)),
                  testing::AllOf(testing::Field(&scenarios::PingObservation::source, "beta"),
                                 testing::Field(&scenarios::PingObservation::address, "10.101.0.1"),
                                 testing::Field(&scenarios::PingObservation::lossPercent, 0),
                                 testing::Field(&scenarios::PingObservation::passed, true))));
  EXPECT_TRUE(std::filesystem::exists(folder() / "diagnostics" / "ping-2"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "diagnostics" / "ping"));
}

TEST_F(SuiteTest, DiagnosticsFromEveryMachineAfterAFalse) {
  runner.on("198.18.0.1", "ping -c 10 10.101.0.2 | grep packet", std::string(kLost));
  runner.on("198.18.0.2", "ping -c 10 10.101.0.1 | grep packet", std::string(kPass));
  // The private key (first line) and a preshared key (second field of a peer) stay out.
  runner.on(
      "198.18.0.1", "wg show meshward dump",
      std::string(
          "PRIV=\tPUB=\t51820\toff\nPEER1=\t(none)\t198.18.0.2:51821\t10.101.0.2/32\t0\t0\t0\toff\n"
          "PEER2=\tPSK=\t198.18.0.3:51821\t10.101.0.3/32\t0\t0\t0\toff\n"));
  runner.on("198.18.0.1", "ip -br addr", std::string("meshward UNKNOWN 10.101.0.1/16"));
  runner.on("198.18.0.1", "ip route", std::string("10.101.0.0/16 dev meshward\n"));
  runner.on("198.18.0.1", "ip -6 route", std::string(""));
  runner.onHost("198.18.0.2",
                std::unexpected(Error{"error connecting to host 198.18.0.2 Connection refused"}));
  addDroplet("extclient", "198.18.0.6");
  runner.on("198.18.0.6", "ip -br addr", std::string("eth0 UP 198.18.0.6/24\n"));

  const auto report = runSuite({"ping", "getapi"});

  EXPECT_THAT(labels(report), ElementsAre("ping=false", "getapi=true"));
  EXPECT_EQ(exitStatus(report), 1);
  EXPECT_THAT(report.runs[0].diagnostics,
              ElementsAre("diagnostics/ping/alpha.txt", "diagnostics/ping/beta.txt",
                          "diagnostics/ping/extclient.txt"));
  EXPECT_TRUE(report.runs[1].diagnostics.empty());
  EXPECT_EQ(readFile(folder() / "diagnostics/ping/alpha.txt"),
            "$ wg show meshward dump\n(hidden)\tPUB=\t51820\toff\n"
            "PEER1=\t(none)\t198.18.0.2:51821\t10.101.0.2/32\t0\t0\t0\toff\n"
            "PEER2=\t(hidden)\t198.18.0.3:51821\t10.101.0.3/32\t0\t0\t0\toff\n\n"
            "$ ip -br addr\nmeshward UNKNOWN 10.101.0.1/16\n\n"
            "$ ip route\n10.101.0.0/16 dev meshward\n\n"
            "$ ip -6 route\n\n");
  EXPECT_EQ(readFile(folder() / "diagnostics/ping/beta.txt"),
            "could not reach beta at 198.18.0.2: error connecting to host 198.18.0.2 Connection "
            "refused\n");
  EXPECT_EQ(readFile(folder() / "diagnostics/ping/extclient.txt"),
            "$ wg show meshward dump\n\n$ ip -br addr\neth0 UP 198.18.0.6/24\n\n$ ip route\n\n"
            "$ ip -6 route\n\n");
  // Only read-only commands ran on the machines.
  for (const auto& call : runner.calls()) {
    EXPECT_THAT(
        call.command,
        testing::AnyOf(testing::StartsWith("ping -c 10 "), testing::StartsWith("grep MW_DOMAIN"),
                       "wg show meshward dump", "ip -br addr", "ip route", "ip -6 route"));
  }
  EXPECT_THAT(progress.lines, testing::Contains("collecting diagnostics for ping"));
}

TEST_F(SuiteTest, ClientThatCannotBeFoundGetsAFileSayingSo) {
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kLost); });

  const auto report = runSuite({"ping"});

  ASSERT_EQ(report.runs[0].diagnostics.size(), 3U);
  EXPECT_EQ(readFile(folder() / "diagnostics/ping/extclient.txt"),
            "could not reach extclient: droplet extclient not found: droplet not found\n");
}

TEST_F(SuiteTest, ReportsWhatTheNetworkStillCarries) {
  const auto fetched = meshward::GetWardagent("harbor");
  ASSERT_TRUE(fetched.has_value());
  const auto& inventory = *fetched;
  ASSERT_EQ(inventory.size(), 2U);
  auto withGateways = inventory;
  withGateways[0].Node.IsEgressGateway = true;
  withGateways[0].Node.EgressGatewayRanges = std::vector<std::string>{"10.0.3.0/24", "10.0.4.0/24"};
  withGateways[0].Node.IsRelay = true;
  withGateways[0].Node.RelayedNodes = std::vector<std::string>{withGateways[1].Node.ID};
  withGateways[1].Node.IsIngressGateway = true;
  withGateways[1].Node.InternetGateway = withGateways[0].Node.ID;

  EXPECT_TRUE(leftBehind(inventory).empty());
  EXPECT_THAT(
      leftBehind(withGateways),
      ElementsAre("egress gateway on alpha (10.0.3.0/24, 10.0.4.0/24)", "relay on alpha for beta",
                  "ingress gateway on beta", "internet gateway alpha for beta"));
}

TEST(SuiteFileNames, MachineNamesBecomeSafeFileNames) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"node-gateway", "node-gateway"},
      {"../etc/passwd", "_._etc_passwd"},
      {".hidden", "_hidden"},
      {"", "_"},
      {"a b/c", "a_b_c"},
  };
  for (const auto& [name, file] : rows) {
    EXPECT_EQ(fileName(name), file) << name;
  }
}

TEST(SuiteScenarios, DefaultListAndTable) {
  EXPECT_THAT(defaultScenarios(), ElementsAre("clean", "ping", "peerUpdate", "egress", "relay",
                                              "ingress", "internetGateway", "clean"));
  for (const auto* name : {"getapi", "getmasterkey", "ping", "peerUpdate"}) {
    EXPECT_NE(findScenario(name), nullptr) << name;
  }
  EXPECT_EQ(findScenario("peerupdate"), nullptr);
  EXPECT_EQ(findScenario("deleteEgressSnapshot"), nullptr);
  EXPECT_EQ(findScenario("peerUpdate")->logName, "peerupdate");
}

}  // namespace
}  // namespace mw::suite
