#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "scenario_fixture.hpp"
#include "scenarios/egress.hpp"
#include "scenarios/peer_update.hpp"
#include "scenarios/watch.hpp"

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
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (clock_.now() < end && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(clock_.now(), end) << "the watching did not reach the end of the wait";
      sleeping = false;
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
  // drives it, only once the wait has begun. The watching starts before the
  // wait, and time it moved in between would put the wait's end past the
  // watching's.
  [[nodiscard]] bool mayMove() const { return !driven || sleeping; }
  std::atomic<bool> driven = false;
  std::atomic<bool> sleeping = false;

 private:
  ScriptedClock& clock_;
  std::mutex mutex_;
  std::vector<seconds> slept_;
};

// Machines whose reads change at a scripted time: each one's allowed IPs
// read `before` until its arrival (none: never) and `after` from then on. A
// watching call is played out on the scripted clock: it returns at once
// when the output differs from the checksum it was given, else at the first
// step where it does, else after all its steps.
class ScriptedMesh {
 public:
  struct Machine {
    std::string before;
    std::string after;
    std::optional<milliseconds> arrival;  // after start
  };

  explicit ScriptedMesh(ScriptedClock& clock) : clock_(clock), start_(clock.now()) {}

  void add(const std::string& host, Machine machine) { machines_[host] = std::move(machine); }

  std::string read(const std::string& host, const std::string& command, Clock::TimePoint at) const {
    if (command.find("sysctl -n net.ipv4.ip_forward") != std::string::npos) {
      return "1\n";  // every gateway forwards at once
    }
    const auto found = machines_.find(host);
    if (found == machines_.end()) {
      return "";
    }
    const auto& machine = found->second;
    return machine.arrival && at >= start_ + *machine.arrival ? machine.after : machine.before;
  }

  static std::uint32_t checksum(const std::string& output) {
    return static_cast<std::uint32_t>(std::hash<std::string>{}(output)&0xffffffffU);
  }

  // Answers watching calls and the scenarios' own reads.
  test::ScriptedRunner::Answer answer(const std::string& host, const std::string& command,
                                      const std::function<std::string(const std::string&)>& own) {
    static const std::regex watching(R"(^p=(-|\d+); n=(\d+); .*)");
    std::smatch match;
    if (!std::regex_match(command, match, watching)) {
      return own(command);
    }
    const bool first = match[1] == "-";
    const std::uint32_t previous = first ? 0U : static_cast<std::uint32_t>(std::stoul(match[1]));
    const int steps = std::stoi(match[2]);
    for (int step = 0;; ++step) {
      const std::string output = read(host, command, clock_.now());
      if (first || checksum(output) != previous || step >= steps) {
        return "watch " + std::to_string(checksum(output)) + "\n" + output + "\n";
      }
      clock_.advance(kWatchStep);
    }
  }

 private:
  ScriptedClock& clock_;
  Clock::TimePoint start_;
  std::map<std::string, Machine> machines_;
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
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (command.starts_with("p=") && !clockSleeper.mayMove() &&
             std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return mesh.answer(host, command,
                         [&](const std::string& own) { return mesh.read(host, own, clock.now()); });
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
};

TEST(WatchCommand, HoldsOnlyTheFixedReadAChecksumAndACount) {
  EXPECT_EQ(watchCommand(Read::AllowedIps, std::nullopt, 80),
            "p=-; n=80; while :; do o=$(wg show meshward allowed-ips 2>&1); "
            "s=$(printf '%s\\n' \"$o\" | sort | cksum); s=${s%% *}; [ \"$s\" != \"$p\" ] && break; "
            "n=$((n-1)); [ \"$n\" -le 0 ] && break; sleep 0.25; done; "
            "printf 'watch %s\\n%s\\n' \"$s\" \"$o\"");
  EXPECT_THAT(watchCommand(Read::MeshAddresses, 4294967295U, 0),
              testing::StartsWith("p=4294967295; n=1; while :; do o=$(ip a show meshward 2>&1)"));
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
  EXPECT_THAT(arrivals(),
              ElementsAre("server 3.00", "egress 9.00", "alpha 9.00", "beta 9.00", "gamma 9.00"));
  // Every command sent to a machine is a known read or a watching call of one.
  const std::regex allowed(
      R"(^(wg show meshward allowed-ips|ip a show meshward|p=(-|\d+); n=\d+; while :; do o=\$\((wg show meshward allowed-ips|ip a show meshward) 2>&1\); s=\$\(printf '%s\\n' "\$o" \| sort \| cksum\); s=\$\{s%% \*\}; \[ "\$s" != "\$p" \] && break; n=\$\(\(n-1\)\); \[ "\$n" -le 0 \] && break; sleep 0\.25; done; printf 'watch %s\\n%s\\n' "\$s" "\$o")$)");
  for (const auto& call : runner.calls()) {
    EXPECT_TRUE(std::regex_match(call.command, allowed)) << call.command;
  }
}

}  // namespace
}  // namespace mw::scenarios
