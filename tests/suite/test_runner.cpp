/*
 * Runs whole suites against scripted machines and checks what they report, what they leave in the
 * run folder and how they bound it. The fixture supplies the machines and the scripted command
 * runner; a test adds answers, runs a plan and then reads the returned report, the files and the
 * recorded progress. Some tests replace the built-in scenarios by a small table in the plan, so
 * that results and log records are known exactly. Answers, machines and tables must be in place
 * before the run starts. The tests at the end cover helpers that need no run, and the egress
 * scenario in both wait modes.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.hpp"
#include "meshward/inventory.hpp"
#include "scenario_fixture.hpp"
#include "suite/diagnostics.hpp"
#include "suite/runner.hpp"

namespace mw::suite {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

// Shaped like the summary line of ping. The loss percentage is what decides: 0 makes a pair pass,
// 100 makes it fail.
constexpr const char* kPass = "10 packets transmitted, 10 received, 0% packet loss, time 9012ms\n";
constexpr const char* kLost = "10 packets transmitted, 0 received, 100% packet loss, time 9012ms\n";

// Keeps the progress calls as text, so that a test can compare order and counts at once. Steps and
// spreads are filled under the mutex; lines is filled without it, so started, finished and note
// must not overlap. The tests read all three after the run has returned.
class Recorder final : public Progress {
 public:
  void started(const std::string& label, int index, int total) override {
    lines.push_back("start " + label + " " + std::to_string(index) + "/" + std::to_string(total));
  }
  void step(const std::string& msg) override {
    const std::lock_guard lock(mutex);
    steps.push_back(msg);
  }
  // Dropped on purpose: no test here looks at waiting times.
  void waiting(std::chrono::seconds /*done*/, std::chrono::seconds /*total*/) override {}
  void finished(const ScenarioRun& run, int index, int total) override {
    lines.push_back("end " + run.label + " " + (run.passed ? "true" : "false") + " " +
                    std::to_string(index) + "/" + std::to_string(total));
  }
  void note(const std::string& line) override { lines.push_back(line); }
  void converging(const std::string& change, int seen, int total) override {
    const std::lock_guard lock(mutex);
    spreads.push_back(change + " " + std::to_string(seen) + "/" + std::to_string(total));
  }

  std::mutex mutex;
  std::vector<std::string> spreads;
  std::vector<std::string> lines;
  std::vector<std::string> steps;
};

// A file that cannot be opened gives an empty string, not an error. Exact comparisons then fail by
// themselves, but a loop over the lines would pass unseen, so such a test also has to check its
// count.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Two mesh machines and a server are there for each test. The droplet extclient is left out: a
// test that wants the client reachable adds it, and otherwise the suite reports it as not found.
class SuiteTest : public test::ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    addMachine("alpha", "198.18.0.1", "10.101.0.1/16");
    addMachine("beta", "198.18.0.2", "10.101.0.2/16");
    addDroplet("server", "198.18.0.5");
    // The server's answer to the lookup of its domain, scripted here so that single tests need not
    // repeat it.
    runner.on("198.18.0.5", "grep MW_DOMAIN meshward.env", std::string("MW_DOMAIN=lab.test\n"));
  }

  [[nodiscard]] std::filesystem::path folder() const { return tmp.path() / "run"; }

  // Runs in folder(), made by the run folder itself unless a test made it first.
  RunReport runSuite(std::vector<std::string> scenarios, int repeat = 1,
                     std::chrono::seconds timeout = std::chrono::seconds(0)) {
    // ADD_FAILURE and an empty report take the place of ASSERT_TRUE, which cannot be used in a
    // function that returns a value. Callers that index into runs should check its size first.
    const auto run = RunFolder::open(folder());
    if (!run) {
      ADD_FAILURE() << run.error().text;
      return {};
    }
    Suite suite(config, runner, sleeper, progress);
    // The timeout defaults to 0, which sets no limit: with it, each entry of the list runs.
    return suite.run(RunPlan{std::move(scenarios), repeat, false, "echo.test", timeout}, *run);
  }

  // Shortens a report to entries such as "ping-2=false", which show order, numbering and result in
  // one comparison.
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

  // Three entries in two rounds make six runs. Numbering goes by scenario across the whole run, so
  // the four pings become ping, ping-2, ping-3 and ping-4, and the second round does not start
  // again at ping.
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

  // The TEST field carries the scenario's name, not the label of the run: ping-4.log still says
  // ping.
  for (const auto& [file, test] : std::vector<std::pair<std::string, std::string>>{
           {"ping.log", "ping"}, {"ping-4.log", "ping"}, {"getapi-2.log", "getapi"}}) {
    SCOPED_TRACE(file);
    std::istringstream lines(readFile(folder() / file));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      // parse throws on a line that is not JSON, so the test also fails if anything but records
      // reaches the log.
      const auto record = nlohmann::json::parse(line);
      EXPECT_EQ(record["TEST"], test);
      ++count;
    }
    // Without this, a missing or empty log would skip the loop and pass.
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
  // Atomic because the scripted answers may be asked for from several threads.
  std::atomic<int> calls = 0;
  // alpha reaches beta in the first round only.
  runner.otherwise([&](const std::string& host, const std::string& command) {
    // The counter moves only for pings sent by alpha. The first gives 1 and passes, the one in the
    // second round gives 2 and is lost; beta's pings and the diagnostic commands leave it alone.
    if (host == "198.18.0.1" && command.starts_with("ping ")) {
      return std::string(++calls == 1 ? kPass : kLost);
    }
    return std::string(kPass);
  });

  const auto report = runSuite({"ping"}, 2);

  EXPECT_THAT(labels(report), ElementsAre("ping=true", "ping-2=false"));
  EXPECT_EQ(exitStatus(report), 1);
  // Both rounds fall into one entry, since the list names ping once: 1 of 2 passed, and a mix of
  // results is what makes it flaky.
  const auto stats = statistics(report);
  ASSERT_EQ(stats.size(), 1U);
  EXPECT_EQ(stats[0].passed, 1);
  EXPECT_EQ(stats[0].runs, 2);
  EXPECT_TRUE(stats[0].flaky());

  // The failure, "ping failures", and the suspects record that ends a false test.
  ASSERT_EQ(report.runs[1].errors.size(), 3U);
  EXPECT_EQ(report.runs[1].errors[2].msg, "suspects");
  ASSERT_TRUE(report.runs[1].suspects);
  EXPECT_EQ(report.runs[1].suspects->attrs["reason"],
            "no single suspect: only the pair alpha to beta fails");
  // Taken from the first ERROR record, not from the suspects record at the end. The attributes
  // follow in brackets with the output unchanged, including its line break.
  EXPECT_EQ(firstCause(report.runs[1]),
            "failed to ping (host=alpha, destination=10.101.0.2, output=10 packets "
            "transmitted, 0 received, 100% packet loss, time 9012ms\n)");
  // Pairs that passed are kept as well as those that failed. Their order depends on which ping
  // ends first, so it is not compared.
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
  // The folder is named after the label of the failed run. The first round passed and therefore
  // has none.
  EXPECT_TRUE(std::filesystem::exists(folder() / "diagnostics" / "ping-2"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "diagnostics" / "ping"));
}

TEST_F(SuiteTest, DiagnosticsFromEveryMachineAfterAFalse) {
  runner.on("198.18.0.1", "ping -c 10 10.101.0.2 | grep packet", std::string(kLost));
  runner.on("198.18.0.2", "ping -c 10 10.101.0.1 | grep packet", std::string(kPass));
  // Only some of the diagnostic commands get an answer. The others yield empty output, and the
  // file must still show their headings.
  runner.on("198.18.0.1", "wg show meshward public-key", std::string("PUB=\n"));
  runner.on("198.18.0.1", "wg show meshward endpoints", std::string("PEER1=\t198.18.0.2:51821\n"));
  runner.on("198.18.0.1", "ip -br addr", std::string("meshward UNKNOWN 10.101.0.1/16"));
  runner.on("198.18.0.1", "ip route", std::string("10.101.0.0/16 dev meshward\n"));
  // With beta refusing connections, its file has to hold the reason in place of command output,
  // and the other machines must still be collected.
  runner.onHost("198.18.0.2",
                std::unexpected(Error{"error connecting to host 198.18.0.2 Connection refused"}));
  // The client is a droplet and not a mesh host, and the diagnostics list it after the hosts.
  addDroplet("extclient", "198.18.0.6");
  runner.on("198.18.0.6", "ip -br addr", std::string("eth0 UP 198.18.0.6/24\n"));

  const auto report = runSuite({"ping", "getapi"});

  EXPECT_THAT(labels(report), ElementsAre("ping=false", "getapi=true"));
  EXPECT_EQ(exitStatus(report), 1);
  EXPECT_THAT(report.runs[0].diagnostics,
              ElementsAre("diagnostics/ping/alpha.txt", "diagnostics/ping/beta.txt",
                          "diagnostics/ping/extclient.txt"));
  EXPECT_TRUE(report.runs[1].diagnostics.empty());
  // Each command gives a "$ " heading, its output and an empty line. Output without a final line
  // break, like that of ip -br addr, gets one added; output that ends in one, like PUB=, does not
  // get a second.
  EXPECT_EQ(readFile(folder() / "diagnostics/ping/alpha.txt"),
            "$ wg show meshward public-key\nPUB=\n\n"
            "$ wg show meshward listen-port\n\n"
            "$ wg show meshward endpoints\nPEER1=\t198.18.0.2:51821\n\n"
            "$ wg show meshward allowed-ips\n\n"
            "$ wg show meshward latest-handshakes\n\n"
            "$ wg show meshward transfer\n\n"
            "$ ip -br addr\nmeshward UNKNOWN 10.101.0.1/16\n\n"
            "$ ip route\n10.101.0.0/16 dev meshward\n\n"
            "$ ip -6 route\n\n");
  EXPECT_EQ(readFile(folder() / "diagnostics/ping/beta.txt"),
            "could not reach beta at 198.18.0.2: error connecting to host 198.18.0.2 Connection "
            "refused\n");
  EXPECT_TRUE(readFile(folder() / "diagnostics/ping/extclient.txt")
                  .ends_with("$ ip -br addr\neth0 UP 198.18.0.6/24\n\n$ ip route\n\n"
                             "$ ip -6 route\n\n"));
  // Only read-only commands ran on the machines, and none that prints a
  // private or preshared key.
  for (const auto& call : runner.calls()) {
    // The plain strings must match the whole command. That matters for wg: its dump form prints
    // the private and preshared keys, and a prefix match on wg show would let it through.
    EXPECT_THAT(
        call.command,
        testing::AnyOf(testing::StartsWith("ping -c 10 "), testing::StartsWith("grep MW_DOMAIN"),
                       "wg show meshward public-key", "wg show meshward listen-port",
                       "wg show meshward endpoints", "wg show meshward allowed-ips",
                       "wg show meshward latest-handshakes", "wg show meshward transfer",
                       "ip -br addr", "ip route", "ip -6 route"));
  }
  EXPECT_THAT(progress.lines, testing::Contains("collecting diagnostics for ping"));
}

// Every file of a run folder is new, the folder 0700 and the files 0600;
// names already taken (a planted link) are never written through.
TEST_F(SuiteTest, RunFolderFilesAreNewAndPrivate) {
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kLost); });
  const test::TempDir outside;
  const auto target = outside.write("target", "untouched\n");
  // The folder must be empty when the run starts: the links come after.
  const auto run = RunFolder::open(tmp.path() / "fresh");
  ASSERT_TRUE(run.has_value()) << run.error().text;
  for (const auto* planted : {"ping.log", "junit.xml"}) {
    std::filesystem::create_symlink(target, tmp.path() / "fresh" / planted);
  }
  // Both folders are made beforehand so that a link can be planted at the deepest level. The suite
  // asks for the same names later and must get the existing folders back.
  const auto diagnostics = run->folder("diagnostics");
  ASSERT_TRUE(diagnostics.has_value());
  ASSERT_TRUE(diagnostics->folder("ping").has_value());
  std::filesystem::create_symlink(target, tmp.path() / "fresh/diagnostics/ping/alpha.txt");

  Suite suite(config, runner, sleeper, progress);
  const auto report = suite.run(RunPlan{{"ping"}, 1, false, "echo.test"}, *run);
  // One error for each report that could not be written; a taken name does not stop the others,
  // whose modes are checked below.
  const auto errors = writeReports(report, *run);

  EXPECT_EQ(readFile(target), "untouched\n");
  ASSERT_EQ(report.runs.size(), 1U);
  // A taken log name leaves the run without a log file, whereas a taken diagnostics name is
  // avoided with a suffix: alpha.txt becomes alpha-2.txt.
  EXPECT_EQ(report.runs[0].logFile, "");  // its name was taken
  EXPECT_THAT(report.runs[0].diagnostics,
              ElementsAre("diagnostics/ping/alpha-2.txt", "diagnostics/ping/beta.txt",
                          "diagnostics/ping/extclient.txt"));
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].text,
            "create " + (tmp.path() / "fresh/junit.xml").string() + ": file exists");
  // The link has not been replaced by a report either.
  EXPECT_TRUE(std::filesystem::is_symlink(tmp.path() / "fresh/junit.xml"));

  const auto mode = [](const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  EXPECT_EQ(mode(tmp.path() / "fresh"), 0700U);
  EXPECT_EQ(mode(tmp.path() / "fresh/diagnostics"), 0700U);
  EXPECT_EQ(mode(tmp.path() / "fresh/diagnostics/ping"), 0700U);
  for (const auto* file : {"suite.log", "summary.md", "report.html", "diagnostics/ping/alpha-2.txt",
                           "diagnostics/ping/beta.txt"}) {
    EXPECT_EQ(mode(tmp.path() / "fresh" / file), 0600U) << file;
  }
}

// Host names from the server never leave the diagnostics folder.
TEST_F(SuiteTest, HostNamesStayInsideTheDiagnosticsFolder) {
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kLost); });
  // One name climbs upwards, one is absolute and one is longer than a file name may be.
  addMachine("../../escape", "198.18.0.7", "10.101.0.7/16");
  addMachine("/etc/cron.d/x", "198.18.0.8", "10.101.0.8/16");
  addMachine(std::string(300, 'h'), "198.18.0.9", "10.101.0.9/16");

  const auto report = runSuite({"ping"});

  ASSERT_EQ(report.runs.size(), 1U);
  // Slashes become underscores, then a leading dot does: ../../escape turns into .._.._escape and
  // ends as _._.._escape. The name of 300 characters is cut to 100 before .txt is added.
  EXPECT_THAT(report.runs[0].diagnostics,
              testing::IsSupersetOf(std::vector<std::string>{
                  "diagnostics/ping/_._.._escape.txt", "diagnostics/ping/_etc_cron.d_x.txt",
                  "diagnostics/ping/" + std::string(100, 'h') + ".txt"}));
  size_t files = 0;
  // Walks the whole temporary directory, not just the run folder, so that a file written beside it
  // is noticed.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.path())) {
    if (entry.path().string().starts_with(folder().string())) {
      files += entry.is_regular_file() ? 1 : 0;
    } else {
      EXPECT_THAT(entry.path().string(), testing::Not(HasSubstr("escape"))) << entry.path();
      EXPECT_THAT(entry.path().string(), testing::Not(HasSubstr("cron"))) << entry.path();
    }
  }
  EXPECT_FALSE(std::filesystem::exists("/etc/cron.d/x.txt"));
  // The machines are alpha, beta, the three added here and the client that was not found. No
  // reports are counted, because writeReports is not called.
  EXPECT_EQ(files, 8U);  // ping.log, suite.log and six machines' files
}

// An exception in the diagnostics is an ERROR in suite.log; the run goes on.
TEST_F(SuiteTest, ExceptionInDiagnosticsEndsNothing) {
  runner.otherwise([](const std::string&, const std::string& command) -> std::string {
    if (command.starts_with("wg show")) {
      // Only the wg commands throw. The ping itself is answered as lost, so the scenario ends
      // normally with false and the exception hits the diagnostics alone.
      throw std::runtime_error("scripted failure");
    }
    return kLost;
  });

  const auto report = runSuite({"ping", "getapi"});

  // getapi after the exception shows that the run went on.
  EXPECT_THAT(labels(report), ElementsAre("ping=false", "getapi=true"));
  EXPECT_EQ(readFile(folder() / "diagnostics/ping/alpha.txt"),
            "diagnostics of alpha stopped by an exception: scripted failure\n");
  EXPECT_THAT(readFile(folder() / "suite.log"),
              HasSubstr(R"("msg":"diagnostics stopped by an exception","TEST":"suite",)"
                        R"("host":"alpha","err":"scripted failure"})"));
}

// What one machine answers is kept up to 256 KiB, the rest cut with its size.
TEST_F(SuiteTest, DiagnosticsKeepAtMost256KiBPerMachine) {
  // Nine commands at 102400 bytes make 921600 bytes. Headings and line breaks add 243, which gives
  // the 921843 named in the note below.
  runner.otherwise([](const std::string&, const std::string& command) {
    return command.starts_with("ping") ? std::string(kLost) : std::string(100 * 1024, 'x');
  });

  runSuite({"ping"});

  const std::string text = readFile(folder() / "diagnostics/ping/alpha.txt");
  // The extra 100 bytes leave room for the note, which is added after the 262144 bytes that are
  // kept.
  EXPECT_LE(text.size(), 256U * 1024 + 100);
  EXPECT_TRUE(text.ends_with("\n[cut: 921843 bytes of output, the first 262144 kept]\n"))
      << text.substr(text.size() - 100);
}

// Machines that all print much, in a run of three false scenarios: what all
// diagnostics of the run keep stops at 16 MiB (two scenarios of 32 machines
// at 256 KiB each pass it), each machine's file says what was left out, and
// machines are no longer asked once nothing more is kept.
TEST_F(SuiteTest, DiagnosticsOfARunKeepAtMost16MiBInAll) {
  // Thirty more machines make 32 with alpha and beta. At 256 KiB each they fill 8 MiB per
  // scenario, and the notes at the end of each file push two scenarios just past 16 MiB, so the
  // total is reached during ping-2.
  for (int n = 3; n <= 32; ++n) {
    addMachine(fmt::format("host{:02}", n), fmt::format("198.18.1.{}", n),
               fmt::format("10.101.1.{}/16", n));
  }
  runner.otherwise([](const std::string&, const std::string& command) {
    return command.starts_with("ping") ? std::string(kLost) : std::string(100 * 1024, 'x');
  });

  const auto report = runSuite({"ping"}, 3);

  ASSERT_THAT(labels(report), ElementsAre("ping=false", "ping-2=false", "ping-3=false"));
  std::uintmax_t kept = 0;
  int files = 0;
  int cutByTheTotal = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(folder() / "diagnostics")) {
    if (entry.is_regular_file()) {
      ++files;
      const std::string text = readFile(entry.path());
      // Marks a file that was cut because the total was reached. A file left out whole has a
      // different text, without this note, and one cut at its own 256 KiB carries the other note.
      const auto note = text.find("\n[left out: the last ");
      if (note != std::string::npos) {
        ++cutByTheTotal;
        EXPECT_THAT(text.substr(note),
                    testing::MatchesRegex("\n\\[left out: the last [0-9]+ bytes; this run's "
                                          "diagnostics reached their total of 16 MiB\\]\n"));
      }
      // Counts only what lies before the note, so that the sum can be held against the 16 MiB.
      kept += note != std::string::npos ? note : text.size();
    }
  }
  EXPECT_EQ(files, 3 * 33);  // 32 mesh hosts and the client, three times
  // The total runs out inside a single file. Machines before it are kept to their own limit, and
  // those after it are left out whole.
  EXPECT_EQ(cutByTheTotal, 1);
  // Each file left out whole says so in about 100 bytes.
  EXPECT_LE(kept, 16U * 1024 * 1024 + 33U * 100);
  // The lower bound shows that the allowance is really used up and not given up early.
  EXPECT_GE(kept, 16U * 1024 * 1024 - 33U * 100);
  for (const auto* machine : {"alpha", "host17", "host32", "extclient"}) {
    EXPECT_EQ(readFile(folder() / "diagnostics/ping-3" / (std::string(machine) + ".txt")),
              std::string("diagnostics of ") + machine +
                  " left out: this run's diagnostics reached their total of 16 MiB\n");
  }
  // Two scenarios' machines were asked at most: none for ping-3.
  int asked = 0;
  // This command runs once for each machine asked, so counting it counts machines. The client is
  // never reached and does not appear: at most 2 * 32 = 64, and at least the 32 of the first
  // scenario and one of the second.
  for (const auto& call : runner.calls()) {
    asked += call.command == "wg show meshward public-key" ? 1 : 0;
  }
  EXPECT_LE(asked, 2 * 32);
  EXPECT_GE(asked, 32 + 1);
  EXPECT_THAT(progress.lines,
              testing::Contains("diagnostics for ping-3: 33 of 33 machines left out, the run's "
                                "total of 16 MiB is reached (see suite.log)"));
  // The number for ping-2 is left open, as the test does not fix how many machines come after the
  // total is reached.
  EXPECT_THAT(progress.lines,
              testing::Contains(testing::MatchesRegex(
                  "diagnostics for ping-2: [0-9]+ of 33 machines left out, the run's total of 16 "
                  "MiB is reached \\(see suite.log\\)")));
  EXPECT_THAT(
      readFile(folder() / "suite.log"),
      HasSubstr(R"("msg":"diagnostics left out: the run's total is reached","TEST":"suite",)"
                R"("scenario":"ping-3","total":"16 MiB","hosts":"alpha, beta, host03, )"));
}

TEST_F(SuiteTest, FlakyCountsEachEntryOfTheList) {
  // The opening clean passes every round, the closing one fails every round:
  // neither entry is flaky.
  int calls = 0;
  // Four calls of clean return true, false, true, false, as the counter goes 1, 2, 3, 4. A plain
  // int is enough because the scenarios run one after another.
  const std::vector<Scenario> table = {
      {"clean", "clean", [&](config::Config&, scenarios::Context&) { return ++calls % 2 == 1; }},
      {"getapi", "getapi", [](config::Config&, scenarios::Context&) { return true; }}};
  const auto run = RunFolder::open(folder());
  ASSERT_TRUE(run.has_value());
  Suite suite(config, runner, sleeper, progress);
  RunPlan plan{{"clean", "getapi", "clean"}, 2, false, "echo.test"};
  // The plan holds only a pointer, so the table has to outlive the run.
  plan.table = &table;
  const auto report = suite.run(plan, *run);

  EXPECT_THAT(labels(report), ElementsAre("clean=true", "getapi=true", "clean-2=false",
                                          "clean-3=true", "getapi-2=true", "clean-4=false"));
  std::vector<int> positions;
  // The position is the place in the list and starts again in each round, which is what ties the
  // runs of one entry together.
  for (const auto& one : report.runs) {
    positions.push_back(one.position);
  }
  EXPECT_THAT(positions, ElementsAre(0, 1, 2, 0, 1, 2));
  std::vector<std::string> stats;
  for (const auto& entry : statistics(report)) {
    stats.push_back(entry.scenario + " " + std::to_string(entry.passed) + "/" +
                    std::to_string(entry.runs) + (entry.flaky() ? " flaky" : ""));
  }
  // Here clean-2 means the second clean entry of the list, not the run labelled clean-2. Grouping
  // by name alone would give clean 2/4 and call it flaky.
  EXPECT_THAT(stats, ElementsAre("clean 2/2", "getapi 2/2", "clean-2 0/2"));
}

// A run past its time limit starts nothing more: the rest is marked not run.
TEST_F(SuiteTest, TimeoutMarksTheRestNotRun) {
  // Each answer takes 1.1 s against a limit of 1 s. The first ping starts in time and is allowed
  // to finish, and the limit has passed before the next entry is due.
  runner.otherwise([](const std::string&, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    return std::string(kLost);
  });

  const auto report = runSuite({"ping", "getapi", "ping"}, 1, std::chrono::seconds(1));

  // Entries that never started still get a run in the report, so the list stays complete.
  ASSERT_EQ(report.runs.size(), 3U);
  EXPECT_FALSE(report.runs[0].notRun);
  EXPECT_TRUE(report.runs[1].notRun);
  EXPECT_TRUE(report.runs[2].notRun);
  EXPECT_EQ(firstCause(report.runs[1]), "not run: the run's --timeout had passed");
  EXPECT_EQ(exitStatus(report), 1);
  // Past the limit, no diagnostics were collected either.
  EXPECT_FALSE(std::filesystem::exists(folder() / "diagnostics"));
  // A scenario marked not run does not get an empty log file.
  EXPECT_FALSE(std::filesystem::exists(folder() / "getapi.log"));
}

// A run that printed true with ERROR records says so; the reports keep at
// most 100 of them, each attribute cut at 4 KiB; the log file has them all.
TEST_F(SuiteTest, ErrorRecordsOfATrueRunAreMarkedAndCapped) {
  const std::vector<Scenario> table = {
      {"noisy", "noisy", [](config::Config&, scenarios::Context&) {
         // 150 records against a cap of 100, each with 10000 bytes of output against a cap of
         // 4096, so both limits are passed in one run.
         for (int i = 0; i < 150; ++i) {
           log::error("noise", {{"i", i}, {"output", std::string(10000, 'o')}});
         }
         return true;
       }}};
  const auto run = RunFolder::open(folder());
  ASSERT_TRUE(run.has_value());
  Suite suite(config, runner, sleeper, progress);
  RunPlan plan{{"noisy"}, 1, false, "echo.test"};
  plan.table = &table;
  const auto report = suite.run(plan, *run);

  ASSERT_EQ(report.runs.size(), 1U);
  const auto& noisy = report.runs[0];
  EXPECT_TRUE(noisy.passed);
  EXPECT_TRUE(passedWithErrors(noisy));
  // The text counts all 150 records, the 100 kept and the 50 dropped.
  EXPECT_EQ(resultText(noisy), "true with 150 ERROR records");
  ASSERT_EQ(noisy.errors.size(), 100U);
  EXPECT_EQ(noisy.errorsDropped, 50);
  // The earliest records are the ones kept: i runs from 0 to 99.
  EXPECT_EQ(noisy.errors[99].attrs["i"], 99);
  EXPECT_EQ(noisy.errors[0].attrs["output"],
            std::string(4096, 'o') + "… (10000 bytes, cut at 4096)");
  EXPECT_EQ(exitStatus(report), 0);  // it printed true
  std::istringstream lines(readFile(folder() / "noisy.log"));
  int count = 0;
  // Each record is one line, so the line count shows that the cap does not apply to the log file.
  for (std::string line; std::getline(lines, line);) {
    ++count;
  }
  EXPECT_EQ(count, 150);
}

// A failing test ends with its suspects record: the run keeps it in a field
// of its own, also past the cap on ERROR records, and shows it first.
TEST_F(SuiteTest, SuspectsRecordKeptPastTheCap) {
  const std::vector<Scenario> table = {
      {"ping", "ping", [](config::Config&, scenarios::Context&) {
         // With the suspects record there are 121 ERROR records. The first 100 are kept and 21
         // dropped, the suspects record among them, so it survives only in its own field.
         for (int i = 0; i < 120; ++i) {
           log::error("failed to ping", {{"i", i}});
         }
         log::error("suspects", {{"test", "ping"},
                                 {"top", "relayed"},
                                 {"reason", "reached by none of its 6 peers"},
                                 {"suspect1", "relayed: reached by none of its 6 peers"}});
         return false;
       }}};
  // The scripted scenario asks no machine anything; these answers serve the diagnostics collected
  // after its false.
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kLost); });
  const auto run = RunFolder::open(folder());
  ASSERT_TRUE(run.has_value());
  Suite suite(config, runner, sleeper, progress);
  RunPlan plan{{"ping"}, 1, false, "echo.test"};
  plan.table = &table;
  const auto report = suite.run(plan, *run);

  ASSERT_EQ(report.runs.size(), 1U);
  const auto& ping = report.runs[0];
  EXPECT_EQ(ping.errors.size(), 100U);
  EXPECT_EQ(ping.errorsDropped, 21);
  ASSERT_TRUE(ping.suspects.has_value());
  EXPECT_EQ(ping.suspects->attrs["top"], "relayed");
  // The suspect comes first, built from top and reason, and the first kept error follows.
  EXPECT_EQ(shownCause(ping),
            "suspect: relayed (reached by none of its 6 peers); first error: failed to ping (i=0)");
  // An empty list means that each report was written.
  ASSERT_TRUE(writeReports(report, *run).empty());
  EXPECT_THAT(readFile(folder() / "report.html"), HasSubstr("<h2 id=\"why\">Why it failed</h2>"));
}

// Without a droplet named extclient the lookup fails. The client still gets its file, so a reader
// sees why its diagnostics are absent.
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
  // Changes go into a copy, so the fetched inventory can still show that a network without
  // gateways gives an empty list.
  auto withGateways = inventory;
  withGateways[0].Node.IsEgressGateway = true;
  withGateways[0].Node.EgressGatewayRanges = std::vector<std::string>{"10.0.3.0/24", "10.0.4.0/24"};
  withGateways[0].Node.IsRelay = true;
  // Relayed nodes and the internet gateway are stored as node IDs, and the expected lines show
  // them as machine names, so leftBehind has to look them up.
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
  // The slash and the space each become an underscore, then a leading dot does too: ../etc/passwd
  // gives .._etc_passwd and then _._etc_passwd. An empty name becomes a single underscore, so
  // there is always something before .txt.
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
  EXPECT_THAT(defaultScenarios(), ElementsAre("clean", "ping", "dataplane", "peerUpdate", "egress",
                                              "relay", "ingress", "internetGateway", "clean"));
  for (const auto* name : {"getapi", "getmasterkey", "ping", "dataplane", "peerUpdate"}) {
    EXPECT_NE(findScenario(name), nullptr) << name;
  }
  // Lookup is case-sensitive. The lower-case form is only the scenario's log name and does not
  // find it.
  EXPECT_EQ(findScenario("peerupdate"), nullptr);
  EXPECT_EQ(findScenario("deleteEgressSnapshot"), nullptr);
  EXPECT_EQ(findScenario("peerUpdate")->logName, "peerupdate");
}

// The egress scenario in one wait mode, on machines that show the range and
// forward at once (watching calls answered as a machine would).
class WaitModeTest : public SuiteTest, public testing::WithParamInterface<scenarios::WaitMode> {
 protected:
  // Adds the third machine, named egress, and one answer rule that fits both ways of asking.
  void SetUp() override {
    SuiteTest::SetUp();
    addMachine("egress", "198.18.0.3", "10.101.0.3/16");
    runner.otherwise([](const std::string&, const std::string& command) {
      // Reads of the forwarding switch get 1, anything else a peer line that already carries the
      // range, so each check succeeds at the first look.
      const std::string output =
          command.find("sysctl") != std::string::npos ? "1" : "pub\t10.0.3.0/24";
      // Watching calls, recognised by their leading p=, expect a "watch 1" line before the output.
      // A forwarding read gives "watch 1\n1\n" when watched and "1\n" when asked directly.
      return command.starts_with("p=") ? "watch 1\n" + output + "\n" : output + "\n";
    });
  }
};

TEST_P(WaitModeTest, TheModeReachesTheScenarioAndEveryChangeIsRecorded) {
  const auto run = RunFolder::open(folder());
  ASSERT_TRUE(run.has_value());
  Suite suite(config, runner, sleeper, progress);
  RunPlan plan{{"egress"}, 1, false, "echo.test"};
  // Set by name after the positional values, since only these two differ from the plans above.
  plan.wait = GetParam();
  plan.deadline = std::chrono::seconds(5);
  const auto report = suite.run(plan, *run);

  ASSERT_EQ(report.runs.size(), 1U);
  EXPECT_TRUE(report.runs[0].passed);
  // Fixed: the scenario's own 30 s; converge: no sleep at all.
  EXPECT_EQ(sleeper.slept().size(), GetParam() == scenarios::WaitMode::Fixed ? 1U : 0U);
  ASSERT_EQ(report.runs[0].convergence.size(), 1U);
  const auto& change = report.runs[0].convergence[0];
  EXPECT_EQ(change.change, "egress gateway");
  std::vector<std::string> machines;
  for (const auto& arrival : change.arrivals) {
    machines.push_back(arrival.machine);
    // An arrival may have no time, so this is checked before the value is read. The 5.0 below is
    // the plan's deadline.
    ASSERT_TRUE(arrival.seconds.has_value()) << arrival.machine;
    EXPECT_LT(*arrival.seconds, 5.0);
  }
  EXPECT_THAT(machines, UnorderedElementsAre("alpha", "beta", "egress"));
  // Only the first and last reports are fixed; the steps between depend on how the machines
  // arrive.
  EXPECT_EQ(progress.spreads.front(), "egress gateway 0/3");
  EXPECT_EQ(progress.spreads.back(), "egress gateway 3/3");
  // The watching calls held only the fixed reads.
  for (const auto& call : runner.calls()) {
    if (call.command.starts_with("p=")) {
      EXPECT_THAT(call.command,
                  testing::AnyOf(HasSubstr("o=$(wg show meshward allowed-ips 2>&1)"),
                                 HasSubstr("o=$(sysctl -n net.ipv4.ip_forward 2>&1)")));
    }
  }
}

// Runs the test once per wait mode, each time with a fresh fixture, so sleeps and calls are not
// carried over.
INSTANTIATE_TEST_SUITE_P(BothModes, WaitModeTest,
                         testing::Values(scenarios::WaitMode::Fixed,
                                         scenarios::WaitMode::Converge));

}  // namespace
}  // namespace mw::suite
