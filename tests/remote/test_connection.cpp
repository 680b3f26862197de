// One login for several commands (Connection) against the real sshd of
// tests/support: each command on a channel of its own, at most as many at
// once as asked, with Run's host-key check, limits and error texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "remote/ssh.hpp"
#include "support/ssh_keys.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mw::remote {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// The tests share the one server that shared() hands out, so SetUp resets it before each of them.
// The helpers are static, which lets lambdas and other static code use them without an object.
class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override { sshd().reset(); }
  static test::SshServer& sshd() { return test::SshServer::shared(); }
  static const std::string& key() { return sshd().clientKey().privateKey; }
  // Counts over the whole log text, not over one test's part of it, so a test takes the number
  // before and after and looks at the difference.
  static std::size_t logins() {
    const std::string log = sshd().log();
    std::size_t count = 0;
    // Each search starts one character past the last match, so no login is counted twice and the
    // loop ends at npos.
    for (auto at = log.find("Accepted publickey"); at != std::string::npos;
         at = log.find("Accepted publickey", at + 1)) {
      ++count;
    }
    return count;
  }
};

// Sets the run limits for one test and puts the defaults back afterwards.
class TimeLimitFor {
 public:
  // The limits go through a free function, not through a Connection, so they hold for whatever
  // runs while this object lives.
  explicit TimeLimitFor(const RunLimits& limits) { setRunLimits(limits); }
  // A copy's destructor would put the defaults back while the test still counts on its own limits.
  TimeLimitFor(const TimeLimitFor&) = delete;
  TimeLimitFor& operator=(const TimeLimitFor&) = delete;
  // Puts back a default RunLimits, not the limits that were set before, so nesting two of these
  // would not bring back the outer one's.
  ~TimeLimitFor() { setRunLimits(RunLimits{}); }
};

// Known hosts for the test's lifetime; none again afterwards.
class KnownHostsSet {
 public:
  explicit KnownHostsSet(const std::string& path) { setKnownHosts(path); }
  KnownHostsSet(const KnownHostsSet&) = delete;
  KnownHostsSet& operator=(const KnownHostsSet&) = delete;
  // Runs as well when an ASSERT leaves the test early, so a later test in the same process does
  // not inherit the file.
  ~KnownHostsSet() { setKnownHosts(""); }
};

// The most commands that ran at once, from the "+" and "-" lines they wrote
// to a file when they started and ended.
std::size_t mostAtOnce(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::pair<long long, int>> events;
  std::string sign;
  // Holds nanoseconds since 1970, about 19 digits, which fits 64 bits but not 32.
  long long when = 0;
  // Ends at the end of the file or at the first pair that does not parse. A file that is not there
  // gives no events and the result 0.
  while (in >> sign >> when) {
    events.emplace_back(when, sign == "+" ? 1 : -1);
  }
  std::ranges::sort(events);  // an end before a start at the same instant
  int now = 0;
  int most = 0;
  // Example: starts at 10, 20 and 30 and ends at 30 and 40 sort to +1, +1, -1, +1, -1, so now runs
  // 1, 2, 1, 2, 1 and most is 2. With the start first at 30 it would reach 3, though one command
  // only took over another's place.
  for (const auto& [at, step] : events) {
    now += step;
    most = std::max(most, now);
  }
  return static_cast<std::size_t>(most);
}

TEST_F(ConnectionTest, SeveralCommandsRunOnOneLoginEachWithItsOutputAndStatus) {
  const std::string host = "127.0.0.3";
  const auto before = logins();
  auto connection = Connection::open(key(), host);
  ASSERT_TRUE(connection.has_value()) << connection.error().text;
  EXPECT_EQ(connection->host(), host);

  // Covers plain output, a failing status, no output, death by a signal and a missing last
  // newline. $$ is the shell's own process id, so the fourth command kills the shell that runs it
  // after its output is written.
  const auto results = connection->runAll({"echo one", "echo two >&2; exit 3", "true",
                                           "echo killed; kill -TERM $$", "printf 'no newline'"});
  ASSERT_EQ(results.size(), 5U);
  std::vector<std::string> seen;
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value()) << result.error().text;
    seen.push_back(result->output + "|" + std::to_string(result->exitStatus));
  }
  // A command that dies by a signal has no exit status and is reported as -1. The results stand in
  // the order of the commands, whichever ended first.
  EXPECT_THAT(seen, ElementsAre("one\n|0", "two\n|3", "|0", "killed\n|-1", "no newline|0"));
  // Run's reading of a failing command, on the same login.
  EXPECT_EQ(connection->run("echo gone; exit 1"), std::string());
  EXPECT_EQ(connection->run("echo here"), std::string("here\n"));
  // Here a status other than 0 is part of the result, while run() above turned a failing command's
  // output into an empty string.
  const auto status = connection->runWithStatus("exit 7");
  ASSERT_TRUE(status.has_value()) << status.error().text;
  EXPECT_EQ(status->exitStatus, 7);
  EXPECT_EQ(logins() - before, 1U);
  // Five commands from runAll, two from run and one from runWithStatus make 8 on the single login.
  EXPECT_EQ(sshd().calls(host).size(), 8U);
}

TEST_F(ConnectionTest, CommandsRunSideBySideUpToTheirBound) {
  const std::string host = "127.0.0.4";
  const auto file = sshd().home(host) / "events";
  // The file name is relative, so it lands in the login's home directory, where the test looks for
  // it. Appending lets the ten commands share the file, and the sleep makes commands started
  // together overlap.
  const std::string command =
      "echo + $(date +%s%N) >> events; sleep 0.2; echo - $(date +%s%N) >> events";
  struct Row {
    std::size_t parallel;
    std::size_t most;  // at once
  };
  // Ten commands per row are more than 8, so the bound and not the number of commands sets the
  // peak. The last row asks for five more than kChannelsPerConnection and must still peak at 8.
  for (const Row row :
       {Row{1, 1}, Row{3, 3}, Row{kChannelsPerConnection, 8}, Row{kChannelsPerConnection + 5, 8}}) {
    SCOPED_TRACE(row.parallel);
    // Events left by the row before would count too: the 8 reached in the third row would hide a
    // lower peak in the fourth.
    std::filesystem::remove(file);
    auto connection = Connection::open(key(), host);
    ASSERT_TRUE(connection.has_value()) << connection.error().text;
    const std::vector<std::string> commands(10, command);
    const auto results = connection->runAll(commands, row.parallel);
    ASSERT_EQ(results.size(), commands.size());
    for (const auto& result : results) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(result->exitStatus, 0);
    }
    EXPECT_EQ(mostAtOnce(file), row.most);
  }
}

TEST_F(ConnectionTest, TheHostKeyIsCheckedBeforeTheLogin) {
  const test::TempDir dir;
  const std::string file = (dir.path() / "known_hosts").string();
  // A freshly generated key stands in the file for this address, so the server's real key cannot
  // match it.
  std::istringstream words(test::generateKey().publicKey);
  std::string type;
  std::string blob;
  words >> type >> blob;
  dir.write("known_hosts", "127.0.0.5 " + type + " " + blob + "\n");
  const KnownHostsSet known(file);
  const auto before = logins();

  const auto connection = Connection::open(key(), "127.0.0.5");
  ASSERT_FALSE(connection.has_value());
  EXPECT_THAT(connection.error().text,
              StartsWith("error connecting to host 127.0.0.5 the host key SHA256:"));
  EXPECT_THAT(connection.error().text,
              testing::EndsWith(" differs from the one in the known-hosts file " + file));
  // An unchanged count shows that the refusal came before any key was accepted.
  EXPECT_EQ(logins(), before);

  std::istringstream own(sshd().hostPublicKey());
  own >> type >> blob;
  // The path set by known stays the same and only the text behind it changes, so this open
  // succeeds only if the file is read again.
  dir.write("known_hosts", "127.0.0.5 " + type + " " + blob + "\n");
  auto listed = Connection::open(key(), "127.0.0.5");
  ASSERT_TRUE(listed.has_value()) << listed.error().text;
  EXPECT_EQ(listed->run("echo in"), std::string("in\n"));
}

TEST_F(ConnectionTest, ACommandPastItsTimeLimitFailsAndStopsTheRestButNotTheLogin) {
  const TimeLimitFor limits(RunLimits{std::chrono::seconds(2), 1024U * 1024U});
  auto connection = Connection::open(key(), "127.0.0.6");
  ASSERT_TRUE(connection.has_value()) << connection.error().text;

  const auto started = std::chrono::steady_clock::now();
  // Two places. At 0 s the first two commands start; at 1 s "beside" ends and "after" takes its
  // place; at 2 s "sleep 60" hits the limit and nothing more is started; at about 2.5 s "after"
  // ends, 1.5 s after its own start and so within its limit.
  const auto results = connection->runAll(
      {"sleep 60", "sleep 1; echo beside", "sleep 1.5; echo after", "echo never"}, 2);
  // Far above the 2.5 s expected and far below the 60 s of the first command, so a slow machine
  // passes and a missing limit does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_EQ(results.size(), 4U);
  ASSERT_FALSE(results[0].has_value());
  EXPECT_EQ(results[0].error().text,
            "error running commmand sleep 60 the command did not finish within 2 s");
  ASSERT_TRUE(results[1].has_value()) << results[1].error().text;
  EXPECT_EQ(results[1]->output, "beside\n");
  // It took the place "beside" left before the time ran out, and ends as it would.
  ASSERT_TRUE(results[2].has_value()) << results[2].error().text;
  EXPECT_EQ(results[2]->output, "after\n");
  ASSERT_FALSE(results[3].has_value());
  EXPECT_EQ(results[3].error().text,
            "error running commmand echo never not run: an earlier command failed");
  EXPECT_EQ(connection->run("echo fine"), std::string("fine\n"));
}

TEST_F(ConnectionTest, AMachineThatDropsTheConnectionFailsWhatRunsAndWhatIsLeft) {
  const std::string host = "127.0.0.7";
  // The session process dies mid-command and takes the connection with it.
  sshd().scriptShell(host, "sleep 5 # and die", "sleep 0.5; kill -KILL $PPID");
  auto connection = Connection::open(key(), host);
  ASSERT_TRUE(connection.has_value()) << connection.error().text;

  // "echo first" ends at once and hands its place to "sleep 3; echo beside", so two commands are
  // running when the connection dies after about 0.5 s. The last three have not started by then.
  const auto results =
      connection->runAll({"echo first", "sleep 5 # and die", "sleep 3; echo beside", "echo next",
                          "sleep 1.5; echo after", "echo last"},
                         2);
  ASSERT_EQ(results.size(), 6U);
  ASSERT_TRUE(results[0].has_value()) << results[0].error().text;
  EXPECT_EQ(results[0]->output, "first\n");
  ASSERT_FALSE(results[1].has_value());
  EXPECT_THAT(results[1].error().text, StartsWith("error running commmand sleep 5 # and die "));
  EXPECT_THAT(results[1].error().text, HasSubstr("disconnected"));
  ASSERT_FALSE(results[2].has_value());
  EXPECT_THAT(results[2].error().text, StartsWith("error running commmand sleep 3; echo beside "));
  for (std::size_t i = 3; i < results.size(); ++i) {
    ASSERT_FALSE(results[i].has_value());
    EXPECT_THAT(results[i].error().text, testing::EndsWith(" not run: an earlier command failed"));
  }
  // With the connection gone the failure comes at opening a channel, hence a session error and not
  // one about running the command.
  const auto after = connection->run("echo again");
  ASSERT_FALSE(after.has_value());
  EXPECT_THAT(after.error().text, StartsWith("error creating session "));
}

TEST_F(ConnectionTest, OpeningFailsAsRunDoes) {
  const std::string refused = test::SshServer::refusedAddress();
  const auto connection = Connection::open(key(), refused);
  ASSERT_FALSE(connection.has_value());
  EXPECT_THAT(connection.error().text, StartsWith("error connecting to host " + refused + " "));
  EXPECT_EQ(connection.error().text, remote::Run(key(), refused, "true").error().text);
  // The address refuses connections, so getting the key error shows that the key is parsed before
  // anything is dialled.
  const auto garbage = Connection::open("garbage", refused);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().text, "error parsing key no usable private key in the key text");
}

}  // namespace
}  // namespace mw::remote
