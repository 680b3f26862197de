#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scenario_fixture.hpp"
#include "scenarios/clean.hpp"
#include "scenarios/egress.hpp"
#include "scenarios/peer_update.hpp"
#include "scenarios/watch.hpp"
#include "support/shell_stubs.hpp"

namespace mw::scenarios {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::IsEmpty;

// Time that moves only when the scripted machines or a pause move it.
class ScriptedClock final : public Clock {
 public:
  TimePoint now() override {
    const std::lock_guard lock(mutex_);
    return now_;
  }
  void pause(milliseconds duration) override { advance(duration); }
  void advance(milliseconds duration) {
    const std::lock_guard lock(mutex_);
    now_ += duration;
  }
  [[nodiscard]] double since(TimePoint start) {
    return std::chrono::duration<double>(now() - start).count();
  }

 private:
  std::mutex mutex_;
  TimePoint now_{std::chrono::hours(1)};
};

// A fixed wait on the scripted clock. When the watching drives the clock
// (a machine that never shows the change is watched to the wait's end), it
// waits for the clock to get there; otherwise it moves the clock on itself.
class ClockSleeper final : public Sleeper {
 public:
  explicit ClockSleeper(ScriptedClock& clock) : clock_(clock) {}
  void sleep(seconds duration) override {
    const auto end = clock_.now() + duration;
    if (driven) {
      sleeping = true;
      // A guard against a watching that never gets there, not a time
      // limit: the watching's calls each run a shell, and on a loaded
      // machine (CTest's -j4 on two cores) getting there took 50 to 85 s.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(300);
      while (clock_.now() < end && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(clock_.now(), end) << "the watching did not reach the end of the wait";
      sleeping = false;
      woke = true;
    } else {
      clock_.advance(std::chrono::duration_cast<milliseconds>(duration));
    }
    const std::lock_guard lock(mutex_);
    slept_.push_back(duration);
  }
  [[nodiscard]] std::vector<seconds> slept() {
    const std::lock_guard lock(mutex_);
    return slept_;
  }
  // Whether the scripted machines may move the clock: when the watching
  // drives it, only once the wait has begun (and after it). The watching
  // starts before the wait, and time it moved in between would put the
  // wait's end past the watching's.
  [[nodiscard]] bool mayMove() const { return !driven || sleeping || woke; }
  std::atomic<bool> driven = false;
  std::atomic<bool> sleeping = false;
  std::atomic<bool> woke = false;

 private:
  ScriptedClock& clock_;
  std::mutex mutex_;
  std::vector<seconds> slept_;
};

// Machines whose reads change at a scripted time: each one's allowed IPs
// (or addresses) read `before` until its arrival (none: never) and `after`
// from then on. Every command sent to a machine runs under /bin/sh against
// stubs of wg, ip and sysctl that answer as the machine would at the
// scripted time; each call's round trip takes kRoundTrip of it and each
// `sleep` of the command its seconds (a stub that only counts them).
class ScriptedMesh {
 public:
  struct Machine {
    std::string before;
    std::string after;
    std::optional<milliseconds> arrival;  // after start
  };
  static constexpr milliseconds kRoundTrip{1};

  explicit ScriptedMesh(ScriptedClock& clock) : clock_(clock), start_(clock.now()) {
    // The time of a read: the call's start plus what its sleeps added.
    const std::string now =
        "t=$((MW_NOW + $(awk '{ s += $1 * 1000 } END { printf \"%d\", s }' slept 2>/dev/null || "
        "echo 0)))\n";
    const std::string answer =
        "if [ -n \"$MW_ARRIVAL\" ] && [ \"$t\" -ge \"$MW_ARRIVAL\" ]; then\n"
        "  printf '%s' \"$MW_AFTER\"\n"
        "else\n"
        "  printf '%s' \"$MW_BEFORE\"\n"
        "fi\n";
    shell_.stub("wg",
                "[ \"$*\" = 'show meshward allowed-ips' ] || { echo \"wg $*: not scripted\" >&2; "
                "exit 1; }\n" +
                    now + answer);
    shell_.stub(
        "ip", "[ \"$*\" = 'a show meshward' ] || { echo \"ip $*: not scripted\" >&2; exit 1; }\n" +
                  now + answer);
    // Every gateway forwards at once.
    shell_.stub("sysctl",
                "[ \"$*\" = '-n net.ipv4.ip_forward' ] || { echo \"sysctl $*: not scripted\" >&2; "
                "exit 1; }\necho 1\n");
    shell_.stub("sleep", "echo \"$1\" >>slept\n");
    shell_.link("sort");
    shell_.link("cksum");
  }

  void add(const std::string& host, Machine machine) { machines_[host] = std::move(machine); }

  // Runs the command as HOST would at the clock's time and moves the clock
  // on by the call's duration. A command that fails gives empty output (as
  // over SSH) and is kept in failures().
  std::string run(const std::string& host, const std::string& command) {
    const auto at = clock_.now() + kRoundTrip;
    std::map<std::string, std::string> env = {
        {"MW_NOW", std::to_string(std::chrono::duration_cast<milliseconds>(at - start_).count())},
        {"MW_ARRIVAL", ""},
        {"MW_BEFORE", ""},
        {"MW_AFTER", ""}};
    const auto found = machines_.find(host);
    if (found != machines_.end()) {
      const auto& machine = found->second;
      env["MW_BEFORE"] = machine.before;
      env["MW_AFTER"] = machine.after;
      env["MW_ARRIVAL"] = machine.arrival ? std::to_string(machine.arrival->count()) : "";
    }
    const auto result = shell_.run(command, env);
    clock_.advance(kRoundTrip + slept(result.work));
    if (result.status != 0) {
      const std::lock_guard lock(mutex_);
      failures_.push_back(host + " " + command + " -> " + std::to_string(result.status) + ": " +
                          result.output);
      return "";
    }
    return result.output;
  }

  // The commands that ended with another status than 0, and their output.
  [[nodiscard]] std::vector<std::string> failures() {
    const std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  // What the stub sleep of one call added up to.
  static milliseconds slept(const std::filesystem::path& work) {
    std::ifstream in(work / "slept");
    double total = 0;
    double step = 0;
    while (in >> step) {
      total += step;
    }
    return milliseconds(std::lround(total * 1000));
  }

  ScriptedClock& clock_;
  Clock::TimePoint start_;
  std::map<std::string, Machine> machines_;
  test::ShellStubs shell_;
  std::mutex mutex_;
  std::vector<std::string> failures_;
};

constexpr const char* kOld = "pub1\t10.101.0.2/32\n";
constexpr const char* kNew = "pub1\t10.101.0.2/32,10.0.3.0/24\n";

class WatchTest : public test::ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    context = std::make_unique<Context>(
        Context{runner, clockSleeper, "echo.test", (tmp.path() / "meshward.conf").string()});
    watcher.clock = &clock;
    watcher.workers = 1;  // one machine after the other: the scripted time stays in order
    watcher.deadline = seconds(20);
    watcher.record = [this](ChangeConvergence change) { recorded.push_back(std::move(change)); };
    watcher.observer = [this](const std::string& change, int seen, int total) {
      told.push_back(change + " " + std::to_string(seen) + "/" + std::to_string(total));
    };
    runner.otherwise([this](const std::string& host, const std::string& command) {
      if (host == unreachable) {
        return test::ScriptedRunner::Answer(
            std::unexpected(Error{"error connecting to host " + host + " Connection refused"}));
      }
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!clockSleeper.mayMove() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return test::ScriptedRunner::Answer(mesh.run(host, command));
    });
    addMachine("egress", "198.18.0.1", "10.101.0.1/16");
    addMachine("alpha", "198.18.0.2", "10.101.0.2/16");
    addMachine("beta", "198.18.0.3", "10.101.0.3/16");
    addMachine("gamma", "198.18.0.4", "10.101.0.4/16");
  }

  // alpha has the range at once, beta after 7 s, gamma as given.
  void script(std::optional<milliseconds> gamma) {
    mesh.add("198.18.0.2", {kOld, kNew, milliseconds(0)});
    mesh.add("198.18.0.3", {kOld, kNew, milliseconds(7000)});
    mesh.add("198.18.0.4", {kOld, kNew, gamma});
  }

  // The arrivals as "machine seconds" ("machine -" when never seen).
  [[nodiscard]] std::vector<std::string> arrivals(std::size_t change = 0) const {
    std::vector<std::string> shown;
    for (const auto& arrival : recorded.at(change).arrivals) {
      shown.push_back(arrival.machine + " " +
                      (arrival.seconds ? std::to_string(*arrival.seconds).substr(0, 4) : "-"));
    }
    return shown;
  }

  ScriptedClock clock;
  ScriptedMesh mesh{clock};
  ClockSleeper clockSleeper{clock};
  Watcher watcher;
  std::vector<ChangeConvergence> recorded;
  std::vector<std::string> told;
  std::string unreachable;  // a machine every call to fails
};

// The watching command run under /bin/sh against stubs of the reads: each
// read answers `before` until its read number `changeAt` and `after` from
// then on (on standard error and with the stub's status when `status` is
// not 0); every read and sleep the command makes is logged in order.
class WatchCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string read =
        "echo \"$(basename \"$0\") $*\" >>calls\n"
        "n=$(grep -vc '^sleep' calls)\n"
        "if [ -n \"$MW_CHANGE_AT\" ] && [ \"$n\" -ge \"$MW_CHANGE_AT\" ]; then\n"
        "  printf '%s' \"$MW_AFTER\"\n"
        "elif [ \"$MW_STATUS\" != 0 ]; then\n"
        "  printf '%s' \"$MW_BEFORE\" >&2\n"
        "else\n"
        "  printf '%s' \"$MW_BEFORE\"\n"
        "fi\n"
        "exit \"$MW_STATUS\"\n";
    for (const std::string name : {"wg", "ip", "sysctl"}) {
      shell.stub(name, read);
    }
    shell.stub("sleep", "echo \"sleep $*\" >>calls\n");
    shell.link("sort");
    shell.link("cksum");
  }

  struct Watched {
    int status = -1;
    std::string reply;
    std::vector<std::string> calls;
  };
  Watched watch(const std::string& command, const std::string& before,
                const std::string& after = "", int changeAt = 0, int status = 0) {
    const auto run =
        shell.run(command, {{"MW_BEFORE", before},
                            {"MW_AFTER", after},
                            {"MW_CHANGE_AT", changeAt > 0 ? std::to_string(changeAt) : ""},
                            {"MW_STATUS", std::to_string(status)}});
    Watched watched{run.status, run.output, {}};
    std::ifstream in(run.work / "calls");
    for (std::string line; std::getline(in, line);) {
      watched.calls.push_back(line);
    }
    return watched;
  }

  test::ShellStubs shell;
};

// The checksums are those of POSIX cksum over the sorted lines, e.g.
// printf 'pub1\t10.101.0.2/32\n' | cksum.
constexpr std::uint32_t kOldSum = 3142730070U;  // pub1 10.101.0.2/32
constexpr std::uint32_t kNewSum = 2933314085U;  // pub1 10.101.0.2/32,10.0.3.0/24

TEST_F(WatchCommandTest, AnswersAtOnceWithTheChecksumOfTheSortedLinesAndTheReadAsItCame) {
  const auto watched = watch(watchCommand(Read::AllowedIps, std::nullopt, 80),
                             "pub2\t10.101.0.3/32\npub1\t10.101.0.2/32\n");
  EXPECT_EQ(watched.status, 0);
  EXPECT_EQ(watched.reply, "watch 664461642\npub2\t10.101.0.3/32\npub1\t10.101.0.2/32\n");
  EXPECT_THAT(watched.calls, ElementsAre("wg show meshward allowed-ips"));
  // What the watching reads back from it.
  const auto reply = parseWatchReply(watched.reply);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->checksum, 664461642U);
  EXPECT_EQ(reply->output, "pub2\t10.101.0.3/32\npub1\t10.101.0.2/32\n");
}

TEST_F(WatchCommandTest, RepeatsOnlyTheFixedReadUntilItChangesOrTheCountRunsOut) {
  const std::string old = kOld;
  const std::string fresh = kNew;
  const std::string wg = "wg show meshward allowed-ips";
  const std::string step = "sleep 0.25";
  struct Case {
    std::string name;
    Read read;
    std::optional<std::uint32_t> previous;
    int steps;
    std::string before;
    std::string after;
    int changeAt;  // read number from which it reads `after`; 0: never
    int status;    // the read's own
    std::string reply;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"unchanged: the whole count of reads, a step between two",
       Read::AllowedIps,
       kOldSum,
       4,
       old,
       "",
       0,
       0,
       "watch 3142730070\n" + old,
       {wg, step, wg, step, wg, step, wg}},
      {"changed at the third read: its checksum and output",
       Read::AllowedIps,
       kOldSum,
       80,
       old,
       fresh,
       3,
       0,
       "watch 2933314085\n" + fresh,
       {wg, step, wg, step, wg}},
      {"another checksum than the machine's: at once",
       Read::AllowedIps,
       kNewSum,
       80,
       old,
       "",
       0,
       0,
       "watch 3142730070\n" + old,
       {wg}},
      {"the largest checksum",
       Read::AllowedIps,
       4294967295U,
       80,
       old,
       "",
       0,
       0,
       "watch 3142730070\n" + old,
       {wg}},
      {"the same lines in another order are no change",
       Read::AllowedIps,
       664461642U,
       2,
       "pub2\t10.101.0.3/32\npub1\t10.101.0.2/32\n",
       "pub1\t10.101.0.2/32\npub2\t10.101.0.3/32\n",
       2,
       0,
       "watch 664461642\npub1\t10.101.0.2/32\npub2\t10.101.0.3/32\n",
       {wg, step, wg}},
      {"no count left: one read",
       Read::AllowedIps,
       kOldSum,
       0,
       old,
       "",
       0,
       0,
       "watch 3142730070\n" + old,
       {wg}},
      {"a failing read: its error is the output",
       Read::AllowedIps,
       std::nullopt,
       80,
       "Unable to access interface: No such device\n",
       "",
       0,
       1,
       "watch 2258363545\nUnable to access interface: No such device\n",
       {wg}},
      {"the mesh addresses",
       Read::MeshAddresses,
       kOldSum,
       80,
       "inet 10.101.0.9/16\n",
       "",
       0,
       0,
       "watch 1375589862\ninet 10.101.0.9/16\n",
       {"ip a show meshward"}},
      {"forwarding",
       Read::Forwarding4,
       std::nullopt,
       80,
       "1\n",
       "",
       0,
       0,
       "watch 4219530715\n1\n",
       {"sysctl -n net.ipv4.ip_forward"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto watched =
        watch(watchCommand(c.read, c.previous, c.steps), c.before, c.after, c.changeAt, c.status);
    EXPECT_EQ(watched.status, 0);
    EXPECT_EQ(watched.reply, c.reply);
    EXPECT_EQ(watched.calls, c.calls);
  }
}

TEST(WatchCommand, ReadsOnlyAReplyThatStartsWithItsChecksum) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> checksum;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"watch 123\npub\t10.0.0.1/32\n", 123U, "pub\t10.0.0.1/32\n"},
      {"watch 4294967295\n", 4294967295U, ""},
      {"watch 7", 7U, ""},
      {"watch 4294967296\nx", std::nullopt, ""},  // past 32 bits
      {"watch \nx", std::nullopt, ""},
      {"watch 12a\nx", std::nullopt, ""},
      {"-bash: cksum: command not found\n", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto reply = parseWatchReply(c.text);
    ASSERT_EQ(reply.has_value(), c.checksum.has_value()) << c.text;
    if (reply) {
      EXPECT_EQ(reply->checksum, *c.checksum) << c.text;
      EXPECT_EQ(reply->output, c.output) << c.text;
    }
  }
}

TEST_F(WatchTest, ConvergeEndsTheWaitWhenEveryMachineShowsTheChange) {
  script(milliseconds(12000));
  watcher.mode = WaitMode::Converge;
  context->watcher = &watcher;
  const auto start = clock.now();

  EXPECT_TRUE(egresstest(config, *context));

  EXPECT_THAT(clockSleeper.slept(), IsEmpty());
  ASSERT_EQ(recorded.size(), 1U);
  EXPECT_EQ(recorded[0].change, "egress gateway");
  // alpha at once, the gateway forwards at once, beta and gamma when they
  // took it, within one poll step.
  EXPECT_THAT(arrivals(), ElementsAre("egress 0.00", "alpha 0.00", "beta 7.00", "gamma 12.0"));
  EXPECT_NEAR(recorded[0].waitedSeconds, 12.0, 0.26);
  EXPECT_NEAR(clock.since(start), 12.0, 0.26);
  EXPECT_EQ(told.front(), "egress gateway 0/4");
  EXPECT_EQ(told.back(), "egress gateway 4/4");
}

TEST_F(WatchTest, FixedModeWaitsAsLongAsBeforeAndMeasuresMeanwhile) {
  script(std::nullopt);
  watcher.mode = WaitMode::Fixed;
  watcher.deadline = seconds(120);
  context->watcher = &watcher;
  clockSleeper.driven = true;
  const auto start = clock.now();

  EXPECT_FALSE(egresstest(config, *context));

  EXPECT_THAT(clockSleeper.slept(), ElementsAre(seconds(30)));
  ASSERT_EQ(recorded.size(), 1U);
  // The machine that never showed it is last, with no time.
  EXPECT_THAT(arrivals(), ElementsAre("egress 0.00", "alpha 0.00", "beta 7.00", "gamma -"));
  // Watched to the end of the fixed wait, not to the deadline.
  EXPECT_NEAR(clock.since(start), 30.0, 0.01);
  EXPECT_EQ(told.back(), "egress gateway 3/4");
}

// The ERROR records of a run: message and machine.
std::vector<std::string> errorsOf(const test::Records& records) {
  std::vector<std::string> errors;
  for (const auto& record : records) {
    if (record["level"] == "ERROR") {
      errors.push_back(record["msg"].get<std::string>() + " " +
                       (record.contains("machine") ? record["machine"].dump() : ""));
    }
  }
  return errors;
}

TEST_F(WatchTest, AFaultThatPersistsIsFalseWithTheSameRecordsInEveryMode) {
  const std::vector<std::string> expected = {
      "update not received \"gamma\"", "not all machines were updated ", "Failures \"gamma\""};
  script(std::nullopt);
  // Without a watcher, as meshward-test waits.
  EXPECT_FALSE(egresstest(config, *context));
  EXPECT_EQ(errorsOf(records()), expected);

  for (const auto mode : {WaitMode::Fixed, WaitMode::Converge}) {
    log.reset();  // the previous capture puts its predecessor back
    log = std::make_unique<test::LogCapture>(log::Level::Debug);
    watcher.mode = mode;
    context->watcher = &watcher;
    clockSleeper.driven = mode == WaitMode::Fixed;
    const auto start = clock.now();
    EXPECT_FALSE(egresstest(config, *context));
    EXPECT_EQ(errorsOf(records()), expected);
    // Fixed: the 30 s watched; converge: given up at the 20 s deadline.
    EXPECT_NEAR(clock.since(start), mode == WaitMode::Fixed ? 30.0 : 20.0, 0.01);
  }
  EXPECT_THAT(clockSleeper.slept(), ElementsAre(seconds(30), seconds(30)));
  ASSERT_EQ(recorded.size(), 2U);
  // Already there when the second and third runs began.
  EXPECT_THAT(arrivals(1), ElementsAre("egress 0.00", "alpha 0.00", "beta 0.00", "gamma -"));
}

TEST_F(WatchTest, WithoutAWatcherNothingIsWatched) {
  script(milliseconds(29000));
  EXPECT_TRUE(egresstest(config, *context));
  EXPECT_THAT(clockSleeper.slept(), ElementsAre(seconds(30)));
  EXPECT_THAT(runner.callLines(), ElementsAre("198.18.0.2 wg show meshward allowed-ips",
                                              "198.18.0.3 wg show meshward allowed-ips",
                                              "198.18.0.4 wg show meshward allowed-ips",
                                              "198.18.0.1 sysctl -n net.ipv4.ip_forward"));
  EXPECT_THAT(recorded, IsEmpty());
}

TEST_F(WatchTest, PeerAddressIsMeasuredFromItsAcceptanceOnEveryMachine) {
  addMachine("server", "198.18.0.9", "10.101.0.9/16");
  // The server moves to the next free address, 10.101.0.10.
  mesh.add("198.18.0.9", {"inet 10.101.0.9/16", "inet 10.101.0.10/16", milliseconds(3000)});
  for (const std::string host : {"198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.4"}) {
    mesh.add(host, {"pub9\t10.101.0.9/32\n", "pub9\t10.101.0.10/32\n", milliseconds(9000)});
  }
  watcher.mode = WaitMode::Converge;
  context->watcher = &watcher;

  EXPECT_TRUE(peerupdatetest(config, *context));

  EXPECT_THAT(clockSleeper.slept(), IsEmpty());
  ASSERT_EQ(recorded.size(), 1U);
  EXPECT_EQ(recorded[0].change, "peer address");
  // Each machine was logged in to and read once before the change (a round
  // trip of the scripted clock each), so its arrival is seen within a few
  // round trips of its scripted time.
  const std::vector<std::pair<std::string, double>> expected = {
      {"server", 3.0}, {"egress", 9.0}, {"alpha", 9.0}, {"beta", 9.0}, {"gamma", 9.0}};
  const auto seen = arrivals();
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i]);
    const auto space = seen[i].find(' ');
    EXPECT_EQ(seen[i].substr(0, space), expected[i].first);
    EXPECT_NEAR(std::stod(seen[i].substr(space + 1)), expected[i].second, 0.02);
  }
  // One machine after the other (workers 1): one login open at a time.
  EXPECT_EQ(watcher.sessions->most(), 1U);
  // Every command sent to a machine ran under its shell with no other program
  // than the known reads (the stubs refuse any other arguments), sort, cksum
  // and sleep.
  EXPECT_THAT(mesh.failures(), IsEmpty());
}

// The WARN records of a run as "msg: machine (err)".
std::vector<std::string> warningsOf(const test::Records& records) {
  std::vector<std::string> warnings;
  for (const auto& record : records) {
    if (record["level"] == "WARN") {
      warnings.push_back(record["msg"].get<std::string>() + ": " +
                         record.value("machine", std::string()) + " (" +
                         record.value("err", std::string()) + ")");
    }
  }
  return warnings;
}

// A machine counts as showing a change only in an output its read printed
// as it prints it: a call that fails or a read that printed an error is a
// warning and never an arrival, for an addition and for a removal alike.
TEST_F(WatchTest, OnlyAReadThatWorkedCountsAsAnArrival) {
  const std::string noDevice = "Unable to access interface: No such device\n";
  struct Row {
    std::string name;
    bool removal;  // the removal of an egress gateway by clean, else its addition
    std::function<void()> gamma;
    std::vector<std::string> arrivals;
    std::string count;    // the last count the progress view was told
    std::string warning;  // the one WARN record
  };
  const std::vector<Row> rows = {
      {"the calls to gamma fail",
       false,
       [&] { unreachable = "198.18.0.4"; },
       {"egress 0.00", "alpha 0.00", "beta 0.00", "gamma -"},
       "egress gateway 3/4",
       "could not watch a machine: gamma (error connecting to host 198.18.0.4 Connection "
       "refused)"},
      {"gamma's read prints an error",
       false,
       [&] {
         mesh.add("198.18.0.4", {noDevice, noDevice, std::nullopt});
       },
       {"egress 0.00", "alpha 0.00", "beta 0.00", "gamma -"},
       "egress gateway 3/4",
       "could not watch a machine: gamma (wg show meshward allowed-ips printed: Unable to access "
       "interface: No such device)"},
      // An error lists no range either: it must not pass for the removal.
      {"gamma's read prints an error while the gateway goes",
       true,
       [&] {
         mesh.add("198.18.0.4", {noDevice, noDevice, std::nullopt});
       },
       {"alpha 0.00", "beta 0.00", "gamma -"},
       "removal of egress gateway 2/3",
       "could not watch a machine: gamma (wg show meshward allowed-ips printed: Unable to access "
       "interface: No such device)"},
      {"the calls to gamma fail while the gateway goes",
       true,
       [&] { unreachable = "198.18.0.4"; },
       {"alpha 0.00", "beta 0.00", "gamma -"},
       "removal of egress gateway 2/3",
       "could not watch a machine: gamma (error connecting to host 198.18.0.4 Connection "
       "refused)"},
  };
  const std::string egress = server.withState([](lab::MeshState& state) {
    for (const auto& node : state.nodes()) {
      if (node.Network == "harbor" && node.Address == "10.101.0.1/16") {
        return node.ID;
      }
    }
    return std::string();
  });
  ASSERT_FALSE(egress.empty());
  watcher.mode = WaitMode::Converge;
  context->watcher = &watcher;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    unreachable.clear();
    recorded.clear();
    told.clear();
    log.reset();
    log = std::make_unique<test::LogCapture>(log::Level::Debug);
    // alpha and beta have the change from the start: the range, or none.
    for (const std::string host : {"198.18.0.2", "198.18.0.3", "198.18.0.4"}) {
      mesh.add(host, row.removal ? ScriptedMesh::Machine{kNew, kOld, milliseconds(0)}
                                 : ScriptedMesh::Machine{kOld, kNew, milliseconds(0)});
    }
    row.gamma();
    if (row.removal) {
      server.withState([&](lab::MeshState& state) {
        ASSERT_TRUE(
            state
                .createEgress("harbor", egress,
                              {egress, "harbor", "yes", std::vector<std::string>{"10.0.3.0/24"}})
                .has_value());
      });
      // The client machine is not found: clean is false for that alone.
      EXPECT_FALSE(cleanNetwork(config, *context));
    } else {
      EXPECT_FALSE(egresstest(config, *context));
    }

    ASSERT_EQ(recorded.size(), 1U);
    EXPECT_THAT(arrivals(), testing::ElementsAreArray(row.arrivals));
    EXPECT_EQ(told.back(), row.count);
    EXPECT_THAT(warningsOf(records()), ElementsAre(row.warning));
  }
}

// Converge mode takes a change that spreads later than the fixed wait; the
// log says so for each machine, with its time and the wait a fixed run would
// have checked it after.
TEST_F(WatchTest, AChangeLaterThanTheFixedWaitIsAWarning) {
  script(milliseconds(35000));  // alpha at once, beta after 7 s, gamma after 35 s
  watcher.mode = WaitMode::Converge;
  watcher.deadline = seconds(60);
  context->watcher = &watcher;

  EXPECT_TRUE(egresstest(config, *context));

  EXPECT_THAT(arrivals(), ElementsAre("egress 0.00", "alpha 0.00", "beta 7.00", "gamma 35.0"));
  const auto late = logged("arrived after the fixed wait");
  ASSERT_EQ(late.size(), 1U);
  EXPECT_EQ(late[0]["level"], "WARN");
  EXPECT_EQ(late[0]["change"], "egress gateway");
  EXPECT_EQ(late[0]["machine"], "gamma");
  EXPECT_NEAR(late[0]["seconds"].get<double>(), 35.0, 0.26);
  EXPECT_EQ(late[0]["fixed wait"], 30);
}

// peerUpdate looks at the moved host after 5 s and at its peers 30 s later:
// each machine is held to the waits before its own check.
TEST_F(WatchTest, EachMachineIsHeldToTheWaitsBeforeItsCheck) {
  addMachine("server", "198.18.0.9", "10.101.0.9/16");
  // The server shows its new address after 6 s, its peers after 33 s.
  mesh.add("198.18.0.9", {"inet 10.101.0.9/16", "inet 10.101.0.10/16", milliseconds(6000)});
  for (const std::string host : {"198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.4"}) {
    mesh.add(host, {"pub9\t10.101.0.9/32\n", "pub9\t10.101.0.10/32\n", milliseconds(33000)});
  }
  watcher.mode = WaitMode::Converge;
  watcher.deadline = seconds(60);
  context->watcher = &watcher;

  EXPECT_TRUE(peerupdatetest(config, *context));

  EXPECT_THAT(arrivals(),
              ElementsAre("server 6.00", "egress 33.0", "alpha 33.0", "beta 33.0", "gamma 33.0"));
  std::vector<std::string> late;
  for (const auto& record : logged("arrived after the fixed wait")) {
    late.push_back(record["machine"].get<std::string>() + " after " + record["fixed wait"].dump() +
                   " s");
  }
  EXPECT_THAT(late, ElementsAre("server after 5 s"));
}

// A watch made before the change, against machines that answer at once:
// each is logged in to and read before the change, and watched on that same
// login after it; the logins of a run share one bound.
class WatchBeforeTest : public test::ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    watcher.mode = WaitMode::Converge;
    watcher.deadline = seconds(20);
    watcher.record = [this](ChangeConvergence change) {
      const std::lock_guard lock(mutex);
      recorded.push_back(std::move(change));
    };
    context->watcher = &watcher;
    runner.otherwise([this](const std::string&, const std::string& command) {
      // The bound of a watching call ran out without a change: a moment
      // passes on the machine first.
      const bool now = changed;
      if (command.starts_with("p=1;") && !now) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      return std::string(now ? "watch 2\npub1\t10.101.0.2/32,10.0.3.0/24\n"
                             : "watch 1\npub1\t10.101.0.2/32\n");
    });
  }

  std::vector<Watched> machines(int count) const {
    std::vector<Watched> out;
    for (int i = 0; i < count; ++i) {
      out.push_back({"m" + std::to_string(i), "198.18.0." + std::to_string(i + 2), Read::AllowedIps,
                     [](const std::string& output) {
                       return output.find("10.0.3.0/24") != std::string::npos;
                     }});
    }
    return out;
  }

  Watcher watcher;
  std::atomic<bool> changed = false;
  std::mutex mutex;
  std::vector<ChangeConvergence> recorded;
};

TEST_F(WatchBeforeTest, EachMachineIsReadBeforeTheChangeAndWatchedOnTheSameLogin) {
  const std::string first = watchCommand(Read::AllowedIps, std::nullopt, 1);
  {
    ChangeWatch watch(ChangeWatch::Before{}, *context, config.Key, "egress gateway", machines(3));
    // Before the change: one login and one read each.
    EXPECT_THAT(runner.logins(),
                testing::UnorderedElementsAre("198.18.0.2", "198.18.0.3", "198.18.0.4"));
    EXPECT_THAT(runner.callLines(),
                testing::UnorderedElementsAre("198.18.0.2 " + first, "198.18.0.3 " + first,
                                              "198.18.0.4 " + first));
    changed = true;
    watch.accepted();
    watch.settle(seconds(30));
  }
  // The looks after the change went over the logins made before it.
  EXPECT_EQ(runner.logins().size(), 3U);
  ASSERT_EQ(recorded.size(), 1U);
  EXPECT_EQ(recorded[0].change, "egress gateway");
  ASSERT_EQ(recorded[0].arrivals.size(), 3U);
  for (const auto& arrival : recorded[0].arrivals) {
    SCOPED_TRACE(arrival.machine);
    ASSERT_TRUE(arrival.seconds.has_value());
    EXPECT_LT(*arrival.seconds, 5.0);
  }
}

TEST_F(WatchBeforeTest, AChangeNeverMadeIsNotRecorded) {
  {
    // As when the server refuses the change: the scenario returns before accepted().
    const ChangeWatch watch(ChangeWatch::Before{}, *context, config.Key, "egress gateway",
                            machines(2));
  }
  EXPECT_EQ(runner.logins().size(), 2U);
  EXPECT_THAT(recorded, IsEmpty());
}

TEST_F(WatchBeforeTest, TheLoginsOfARunShareOneBound) {
  watcher.sessions = std::make_shared<SessionBound>(2);
  {
    ChangeWatch watch(ChangeWatch::Before{}, *context, config.Key, "egress gateway", machines(5));
    changed = true;
    watch.accepted();
    watch.settle(seconds(30));
  }
  EXPECT_EQ(watcher.sessions->most(), 2U);
  ASSERT_EQ(recorded.size(), 1U);
  EXPECT_EQ(std::ranges::count_if(recorded[0].arrivals,
                                  [](const Arrival& a) { return a.seconds.has_value(); }),
            5);
}

}  // namespace
}  // namespace mw::scenarios
