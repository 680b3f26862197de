// meshward-suite end to end against the local lab: a healthy run of the
// default list, and a short run under a fault whose report is opened in a
// real headless browser. Each test leaves the lab healthy and clean.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/lab_session.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mw::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// The mesh hosts of the default lab and its external client.
const std::vector<std::string> kMachines = {"server",  "egress",       "ingress",      "relay",
                                            "relayed", "node-gateway", "node-ingress", "extclient"};

// Where a test keeps what it wants a person to look at afterwards.
std::filesystem::path outputFolder(const std::string& test) {
  auto folder = std::filesystem::path(MW_E2E_OUTPUT_DIR) / test;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// One machine's arrival of one change, as convergence.json gives it.
struct Arrival {
  std::string run;     // the scenario run's label
  std::string change;  // e.g. "egress gateway"
  std::string machine;
  std::optional<double> seconds;  // none: never seen in the wait
};

// Every arrival in the run folder's convergence.json.
std::vector<Arrival> arrivals(const std::filesystem::path& folder) {
  const auto json = nlohmann::json::parse(fileText(folder / "convergence.json"), nullptr, false);
  std::vector<Arrival> found;
  if (!json.is_object() || !json.contains("runs")) {
    ADD_FAILURE() << "convergence.json is not a report: " << json.dump();
    return found;
  }
  for (const auto& run : json["runs"]) {
    for (const auto& change : run["changes"]) {
      for (const auto& arrival : change["arrivals"]) {
        Arrival one{run["label"].get<std::string>(), change["change"].get<std::string>(),
                    arrival["machine"].get<std::string>(), std::nullopt};
        if (arrival["seconds"].is_number()) {
          one.seconds = arrival["seconds"].get<double>();
        }
        found.push_back(std::move(one));
      }
    }
  }
  return found;
}

// Every arrival of the runs named was seen, between low and high seconds
// after the server took the change, and each of them measured a change.
// (clean is left out: the lab applies what the server holds when a delay
// ends, and clean's removals follow its verbosity update within a second,
// so they arrive with it.)
void expectArrivalsWithin(const std::filesystem::path& folder, double low, double high,
                          const std::vector<std::string>& runs) {
  const auto all = arrivals(folder);
  std::set<std::string> measured;
  for (const auto& arrival : all) {
    // The ingress gateway and its client are two requests, timed from the
    // first: the client's own request adds its time to the lab's delay.
    if (std::ranges::find(runs, arrival.run) == runs.end() ||
        arrival.change == "ingress gateway and client") {
      continue;
    }
    measured.insert(arrival.run);
    SCOPED_TRACE(arrival.run + ": " + arrival.change + " on " + arrival.machine);
    ASSERT_TRUE(arrival.seconds.has_value()) << "never seen";
    EXPECT_GE(*arrival.seconds, low);
    EXPECT_LE(*arrival.seconds, high);
  }
  for (const auto& run : runs) {
    EXPECT_TRUE(measured.contains(run)) << run << " measured no change";
  }
}

// The lab's own account of how late its machines took the server's changes:
// its daemon journals, for each change, when the last machine had it. Read
// from where the journal ended when this was made.
class LabJournal {
 public:
  explicit LabJournal(const LabSession& session)
      : path_(session.dir() / "daemon.log"), from_(std::filesystem::file_size(path_)) {}

  // The latest any change journalled since reached the machines, in seconds
  // after the server took it; fails the test when none was journalled.
  [[nodiscard]] double latest() const {
    std::ifstream file(path_);
    file.seekg(static_cast<std::streamoff>(from_));
    const std::string marker = "the machines have the change ";
    std::optional<double> latest;
    std::string line;
    while (std::getline(file, line)) {
      const auto at = line.find(marker);
      if (at != std::string::npos) {
        const double seconds = std::stod(line.substr(at + marker.size()));
        latest = std::max(latest.value_or(seconds), seconds);
      }
    }
    EXPECT_TRUE(latest.has_value()) << "the lab journalled no change in " << path_;
    return latest.value_or(0.0);
  }

 private:
  std::filesystem::path path_;
  std::uintmax_t from_;
};

// How much later than the lab a machine's change may be seen: it is read
// every 0.25 s, and the answer comes back over SSH.
constexpr double kWatchMargin = 1.5;

class SuiteLabTest : public ::testing::Test {
 protected:
  // Runs meshward-suite with the lab's settings; the run folder is returned in `folder`.
  ProcessResult suite(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    options.env["HOME"] = home.path().string();
    options.cwd = home.path().string();
    for (const auto& [name, value] : session.env().items()) {
      options.env[name] = value.get<std::string>();
    }
    options.timeout = std::chrono::seconds(800);
    std::vector<std::string> argv = {MW_SUITE_BINARY, "--out", folder.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, options);
  }

  void TearDown() override {
    // Whatever a failed run left on the network goes, so later tests start clean.
    const auto cleaned = session.harness({"clean"}, "clean");
    EXPECT_EQ(cleaned.result(), "true") << cleaned.summary();
  }

  LabSession session;
  TempDir home;
  std::filesystem::path folder = home.path() / "run";
};

// The id of the network's node on the host with this name, from the server.
std::string nodeId(const LabSession& session, const std::string& host) {
  const auto hosts = nlohmann::json::parse(session.api("GET", "/api/hosts").out, nullptr, false);
  const auto nodes =
      nlohmann::json::parse(session.api("GET", "/api/nodes/harbor").out, nullptr, false);
  std::string hostId;
  for (const auto& item : hosts.is_array() ? hosts : nlohmann::json::array()) {
    if (item.value("name", "") == host) {
      hostId = item.value("id", "");
    }
  }
  for (const auto& item : nodes.is_array() ? nodes : nlohmann::json::array()) {
    if (!hostId.empty() && item.value("hostid", "") == hostId) {
      return item.value("id", "");
    }
  }
  ADD_FAILURE() << "the server lists no node on " << host;
  return "";
}

TEST_F(SuiteLabTest, HealthyRunPassesAndReportsEveryScenario) {
  const auto run = suite({});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;

  // Not a terminal: one line at the start and one at the end of each scenario.
  EXPECT_THAT(run.out, HasSubstr("[1/9] clean started\n[1/9] clean true "));
  EXPECT_THAT(run.out, HasSubstr("[9/9] clean-2 true "));
  EXPECT_THAT(run.out, HasSubstr("Left behind: nothing\n"));
  EXPECT_THAT(run.out, HasSubstr("Report: " + (folder / "report.html").string() + "\n"));
  // The records go to the log files, not to the screen.
  EXPECT_THAT(run.out + run.err, ::testing::Not(HasSubstr("\"level\"")));

  const std::vector<std::string> labels = {"clean",  "ping",  "dataplane", "peerUpdate",
                                           "egress", "relay", "ingress",   "internetGateway",
                                           "clean-2"};
  const std::string html = fileText(folder / "report.html");
  for (const auto& label : labels) {
    EXPECT_THAT(html, HasSubstr("<tr><td>" + label + "</td><td class=\"true\">true</td>"));
  }
  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file((folder / "junit.xml").c_str()));
  std::vector<std::string> cases;
  for (const auto& node : junit.select_nodes("//testcase")) {
    cases.emplace_back(node.node().attribute("name").value());
    EXPECT_FALSE(node.node().child("failure"));
  }
  EXPECT_EQ(cases, labels);
  for (const auto* log :
       {"clean.log", "ping.log", "dataplane.log", "peerupdate.log", "egress.log", "relay.log",
        "ingress.log", "internetGateway.log", "clean-2.log", "summary.md"}) {
    EXPECT_TRUE(std::filesystem::exists(folder / log)) << log;
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "diagnostics"));
  // Changes reach the healthy lab's machines at once (see the delay test for the margin).
  expectArrivalsWithin(folder, 0.0, 2.5, {"peerUpdate", "egress", "relay", "internetGateway"});
}

// Real agents take a while to apply what the server took. On a lab whose
// machines apply each change ten seconds late, the suite waits for every
// change to arrive and every scenario passes, peerUpdate's early look at the
// moved machine included; it measures each arrival as the lab's delay. The
// harness on its own keeps the fixed waits, and peerUpdate's first check,
// five seconds after the change, still says that the update is late.
TEST_F(SuiteLabTest, LateAgentsPassEveryScenarioWaitingForConvergence) {
  const RelabGuard late(session, {"up", "--delay", "10"});
  EXPECT_THAT(LabSession::lab({"status"}), HasSubstr("changes reach the machines after 10 s"));

  // The server answers first: right after it took a gateway no machine
  // routes the range yet, and within the delay (and a margin) they do.
  const std::string egress = nodeId(session, "egress");
  const auto created =
      session.api("POST", "/api/nodes/harbor/" + egress + "/creategateway",
                  R"({"nodeid":")" + egress +
                      R"(","netid":"harbor","natenabled":"yes","ranges":["10.0.3.0/24"]})");
  ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
  // wg reaches wireguard-go through the machine's own /run: over SSH.
  const auto routes = [this] {
    return session.overSsh("server", "wg show meshward allowed-ips").out;
  };
  const std::string before = routes();
  EXPECT_THAT(before, HasSubstr("/32")) << "the server lists no peer";
  EXPECT_THAT(before, ::testing::Not(HasSubstr("10.0.3.0/24")));
  bool arrived = false;
  for (int i = 0; i < 40 && !arrived; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    arrived = routes().find("10.0.3.0/24") != std::string::npos;
  }
  EXPECT_TRUE(arrived) << routes();

  const LabJournal journal(session);
  const auto run = suite({});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  for (const auto* line :
       {"[1/9] clean true ", "[2/9] ping true ", "[3/9] dataplane true ", "[4/9] peerUpdate true ",
        "[5/9] egress true ", "[6/9] relay true ", "[7/9] ingress true ",
        "[8/9] internetGateway true ", "[9/9] clean-2 true "}) {
    EXPECT_THAT(run.out, HasSubstr(line));
  }
  const double applied = journal.latest();
  EXPECT_GE(applied, 10.0);
  expectArrivalsWithin(folder, 9.0, applied + kWatchMargin,
                       {"peerUpdate", "egress", "relay", "internetGateway"});

  const auto update = session.harness({"peerUpdate"}, "peerupdate");
  EXPECT_EQ(update.result(), "false") << update.summary();
  EXPECT_TRUE(update.logged("server did not receive the update", {{"machine", "server"}}))
      << update.summary();
}

// The lab's delay is what the suite measures: five seconds here, ten above,
// none on the healthy lab. A second under it at the least (the server takes
// a change before it answers); at most what the lab's journal says its last
// machine took, and the watch's margin. On a quiet host the lab has a
// change on every machine within half a second of its delay; under a CI
// run's load (sanitizer builds beside the labs) a few seconds later, and
// the suite must then see that, not the delay it was asked for.
TEST_F(SuiteLabTest, ArrivalsAreMeasuredAsTheLabsDelay) {
  const RelabGuard late(session, {"up", "--delay", "5"});
  for (const auto* mode : {"fixed", "converge"}) {
    SCOPED_TRACE(mode);
    // The lab applies what the server holds when a delay ends: the last
    // run's removals must have landed, or the next change comes with them.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    std::filesystem::remove_all(folder);
    const LabJournal journal(session);
    const auto run = suite({"--wait", mode, "egress", "clean"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const double applied = journal.latest();
    EXPECT_GE(applied, 5.0);
    expectArrivalsWithin(folder, 4.0, applied + kWatchMargin, {"egress"});
  }
}

TEST_F(SuiteLabTest, FaultFailsWithDiagnosticsAndTheMatrixShowsTheFailedPairs) {
  const auto output = outputFolder("suite_fault");
  {
    const Fault down("relay", {"interface-down"});
    // Waits for a change end at 30 s, as fixed waits do.
    const auto run = suite({"--deadline", "30", "ping", "relay"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("[1/2] ping false "));
  }
  std::filesystem::copy(folder, output / "run", std::filesystem::copy_options::recursive);

  for (const auto& machine : kMachines) {
    const auto text = fileText(folder / "diagnostics" / "ping" / (machine + ".txt"));
    EXPECT_THAT(text, HasSubstr("$ wg show meshward allowed-ips\n")) << machine;
    EXPECT_THAT(text, HasSubstr("$ ip -6 route\n")) << machine;
    // Nothing that prints the interface's private key is asked for.
    EXPECT_THAT(text, Not(HasSubstr("dump"))) << machine;
    EXPECT_THAT(text, Not(HasSubstr("private"))) << machine;
    if (machine != "extclient") {
      EXPECT_THAT(text, ContainsRegex("\\$ wg show meshward public-key\n[A-Za-z0-9+/]{43}=\n"))
          << machine;
    }
  }
  // The relay's interface is down, and its own addresses say so.
  EXPECT_THAT(fileText(folder / "diagnostics/ping/relay.txt"), ContainsRegex("meshward +DOWN"));

  // The report in a real browser, in a network namespace of its own so that
  // it cannot reach anything but the file.
  const auto report = (folder / "report.html").string();
  const std::vector<std::string> browser = {
      "/usr/bin/unshare",
      "--net",
      "/usr/bin/chromium",
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--user-data-dir=" + (home.path() / "chromium").string()};
  ProcessOptions options;
  options.env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  options.env["HOME"] = home.path().string();
  options.timeout = std::chrono::seconds(120);
  auto dump = browser;
  dump.insert(dump.end(), {"--dump-dom", "file://" + report});
  const auto dom = runProcess(dump, options);
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  std::ofstream(output / "report.dom.html") << dom.out;
  auto shot = browser;
  shot.insert(shot.end(), {"--window-size=1200,1600",
                           "--screenshot=" + (output / "report.png").string(), "file://" + report});
  const auto screenshot = runProcess(shot, options);
  EXPECT_EQ(screenshot.exitCode, 0) << screenshot.err;
  EXPECT_TRUE(std::filesystem::exists(output / "report.png"));

  // Every pair from and to the relay failed, and the rendered matrix marks it.
  EXPECT_THAT(dom.out, HasSubstr("<svg class=\"matrix\" data-run=\"ping\""));
  for (const auto& other : {"server", "egress", "relayed"}) {
    EXPECT_THAT(dom.out, HasSubstr(std::string("<g class=\"cell failed\" data-source=\"") + other +
                                   "\" data-destination=\"relay\""))
        << other;
    EXPECT_THAT(dom.out, HasSubstr(std::string("<g class=\"cell failed\" data-source=\"relay\" "
                                               "data-destination=\"") +
                                   other + "\""))
        << other;
  }
  EXPECT_THAT(
      dom.out,
      HasSubstr("<g class=\"cell passed\" data-source=\"server\" data-destination=\"egress\""));
  EXPECT_THAT(dom.out, HasSubstr("<a href=\"diagnostics/ping/relay.txt\">relay.txt</a>"));
  EXPECT_THAT(dom.out, HasSubstr("<td class=\"false\">false</td>"));
}

}  // namespace
}  // namespace mw::test
