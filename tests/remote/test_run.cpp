// Run against a real sshd playing several machines (support/sshd_fixture.hpp).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "bare_ssh_server.hpp"
#include "remote/ssh.hpp"
#include "support/ssh_keys.hpp"
#include "support/sshd_fixture.hpp"

namespace mw::remote {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

class RunTest : public testing::Test {
 protected:
  void SetUp() override { sshd().reset(); }
  static test::SshServer& sshd() { return test::SshServer::shared(); }
  static const std::string& key() { return sshd().clientKey().privateKey; }
};

struct OutputCase {
  const char* name;
  std::string command;
  std::string expected;
};

TEST_F(RunTest, SuccessfulCommandGivesItsMergedOutputUnchanged) {
  const std::vector<OutputCase> cases = {
      // The pauses fix the arrival order; sshd reads the two streams from
      // separate pipes, so text written back to back may arrive reordered.
      {"stdout and stderr merged in arrival order",
       "printf 'one\\n'; sleep 0.3; printf 'two\\n' >&2; sleep 0.3; printf 'three\\n'",
       "one\ntwo\nthree\n"},
      {"stderr alone", "echo only-err >&2", "only-err\n"},
      {"no line feed added", "printf 'no newline'", "no newline"},
      {"blanks and empty lines kept", "printf '  a \\n\\n'", "  a \n\n"},
      {"bytes passed unchanged", "printf '\\303\\244\\001\\377'", "\xc3\xa4\x01\xff"},
      {"login shell of root, in its home", "pwd && id -un | tr a-z A-Z", "/root\nROOT\n"},
      {"nothing printed", "true", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto output = remote::Run(key(), "127.0.0.2", c.command);
    ASSERT_TRUE(output.has_value()) << output.error().text;
    EXPECT_EQ(*output, c.expected);
  }
}

TEST_F(RunTest, FailingCommandGivesEmptyTextAndNoError) {
  const std::vector<OutputCase> cases = {
      {"exit status 1 after printing", "echo found; echo warning >&2; exit 1", ""},
      {"grep that finds nothing", "echo hay | grep needle", ""},
      {"exit status 255", "echo x; exit 255", ""},
      {"ended by a signal", "echo x; kill -KILL $$", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto output = remote::Run(key(), "127.0.0.2", c.command);
    ASSERT_TRUE(output.has_value()) << output.error().text;
    EXPECT_EQ(*output, c.expected);
  }
  EXPECT_EQ(sshd().calls("127.0.0.2").size(), cases.size());
}

TEST_F(RunTest, OutputLargerThanTheChannelWindowArrivesWhole) {
  RunLimits limits;
  limits.keptBytes = 4U * 1024U * 1024U;  // more than the output: nothing is cut
  setRunLimits(limits);
  const auto output =
      remote::Run(key(), "127.0.0.2", "head -c 3000000 /dev/zero | tr '\\0' x; echo end");
  ASSERT_TRUE(output.has_value()) << output.error().text;
  setRunLimits(RunLimits{});
  EXPECT_EQ(*output, std::string(3000000, 'x') + "end\n");
}

// The exit status arrives after the 15-second connection limit has passed;
// it must still be the command's own.
TEST_F(RunTest, CommandOutlivingTheConnectionLimitReportsItsRealStatus) {
  const auto output = remote::Run(key(), "127.0.0.2", "sleep 20; echo done");
  ASSERT_TRUE(output.has_value()) << output.error().text;
  EXPECT_EQ(*output, "done\n");
}

test::KeySpec keySpec(std::string type, std::string format = "", std::string passphrase = "",
                      int bits = 0) {
  test::KeySpec spec;
  spec.type = std::move(type);
  spec.format = std::move(format);
  spec.passphrase = std::move(passphrase);
  spec.bits = bits;
  return spec;
}

struct KeyCase {
  const char* name;
  test::KeySpec spec;
  const char* header;  // first line of the key text
};

TEST_F(RunTest, AcceptsKeysInOpenSshAndPemEncodings) {
  const std::vector<KeyCase> cases = {
      {"ed25519, OpenSSH", keySpec("ed25519"), "-----BEGIN OPENSSH PRIVATE KEY-----"},
      {"ecdsa, OpenSSH", keySpec("ecdsa"), "-----BEGIN OPENSSH PRIVATE KEY-----"},
      {"ecdsa, PEM", keySpec("ecdsa", "PEM"), "-----BEGIN EC PRIVATE KEY-----"},
      {"rsa, PEM", keySpec("rsa", "PEM", "", 2048), "-----BEGIN RSA PRIVATE KEY-----"},
      {"rsa, PKCS#8", keySpec("rsa", "PKCS8", "", 2048), "-----BEGIN PRIVATE KEY-----"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pair = test::generateKey(c.spec);
    ASSERT_THAT(pair.privateKey, StartsWith(c.header));
    sshd().authorize(pair.publicKey);
    const auto output = remote::Run(pair.privateKey, "127.0.0.3", "echo ok");
    ASSERT_TRUE(output.has_value()) << output.error().text;
    EXPECT_EQ(*output, "ok\n");
  }
  sshd().revokeExtraKeys();
}

struct ErrorCase {
  const char* name;
  std::string key;
  std::string host;
  std::string command;
  std::string prefix;  // the harness's own text, exactly
  std::string cause;   // a part of the cause it wraps
};

TEST_F(RunTest, FailuresGiveTheirErrorTexts) {
  const auto stranger = test::generateKey();
  const auto locked = test::generateKey(keySpec("ed25519", "", "secret"));
  const auto lockedPem = test::generateKey(keySpec("ecdsa", "PEM", "secret"));
  const auto lockedPkcs8 = test::generateKey(keySpec("ecdsa", "PKCS8", "secret"));
  // The session process dies mid-command and takes the connection with it.
  sshd().scriptShell("127.0.0.4", "sleep 5 # and die", "kill -KILL $PPID");
  // Closes the channel with neither an exit status nor a signal.
  const test::BareSshServer bare("127.0.0.90");

  const std::string refused = test::SshServer::refusedAddress();
  const std::string noSession = test::SshServer::noSessionAddress();
  // Key problems are found before any connection: the refused address would
  // otherwise give a connection error.
  const std::string lockedText = "error parsing key the private key is protected by a pass phrase";
  const std::string unusable = "error parsing key no usable private key in the key text";
  const std::vector<ErrorCase> cases = {
      {"nothing listens on port 22", key(), refused, "true",
       "error connecting to host " + refused + " ", "Connection refused"},
      {"the machine rejects the key", stranger.privateKey, "127.0.0.2", "true",
       "error connecting to host 127.0.0.2 ", "Access denied"},
      {"sessions refused after login", key(), noSession, "true", "error creating session ", ""},
      {"connection lost while the command runs", key(), "127.0.0.4", "sleep 5 # and die",
       "error running commmand sleep 5 # and die ", "disconnected"},
      {"the channel closes without an exit status", key(), bare.address(), "echo done",
       "error running commmand echo done the remote side closed the session without an exit "
       "status",
       ""},
      {"pass phrase, OpenSSH", locked.privateKey, refused, "true", lockedText, ""},
      {"pass phrase, PEM", lockedPem.privateKey, refused, "true", lockedText, ""},
      {"pass phrase, PKCS#8", lockedPkcs8.privateKey, refused, "true", lockedText, ""},
      {"not a key", "garbage", refused, "true", unusable, ""},
      {"a public key", stranger.publicKey, refused, "true", unusable, ""},
      {"empty key text", "", refused, "true", unusable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto output = remote::Run(c.key, c.host, c.command);
    ASSERT_FALSE(output.has_value()) << "output: " << *output;
    EXPECT_THAT(output.error().text, StartsWith(c.prefix));
    EXPECT_THAT(output.error().text.substr(c.prefix.size()), HasSubstr(c.cause));
    if (c.cause.empty() && (c.prefix.starts_with("error parsing key") ||
                            c.prefix.starts_with("error running commmand"))) {
      EXPECT_EQ(output.error().text, c.prefix);
    }
  }
  EXPECT_THAT(bare.commands(), testing::ElementsAre("echo done"));
  EXPECT_THAT(sshd().log(), HasSubstr("Accepted publickey for root from 127.0.0.1"));
}

TEST_F(RunTest, UnansweredAddressTimesOutAfterFifteenSeconds) {
  const std::string host = sshd().unansweredAddress();
  const auto started = std::chrono::steady_clock::now();
  const auto output = remote::Run(key(), host, "true");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(output.has_value());
  EXPECT_THAT(output.error().text, StartsWith("error connecting to host " + host + " "));
  EXPECT_THAT(output.error().text, HasSubstr("Timeout"));
  EXPECT_GE(waited, std::chrono::seconds(14));
  EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST_F(RunTest, ChangedHostKeyIsAccepted) {
  ASSERT_TRUE(remote::Run(key(), "127.0.0.5", "true").has_value());
  const std::string before = sshd().hostPublicKey();
  sshd().rotateHostKeys();
  ASSERT_NE(sshd().hostPublicKey(), before);
  const auto output = remote::Run(key(), "127.0.0.5", "echo still");
  ASSERT_TRUE(output.has_value()) << output.error().text;
  EXPECT_EQ(*output, "still\n");
}

TEST_F(RunTest, ConcurrentCallsEachGetTheirOwnMachineAndOutput) {
  constexpr int kCalls = 20;
  std::vector<std::string> hosts;
  for (int i = 0; i < 7; ++i) {
    const std::string host = "127.0.0." + std::to_string(i + 2);
    std::ofstream(sshd().home(host) / "name") << "machine " << host;
    hosts.push_back(host);
  }
  std::vector<std::expected<std::string, Error>> results(kCalls);
  std::latch go(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      results[i] = remote::Run(key(), hosts[i % hosts.size()],
                               "echo call " + std::to_string(i) + "; cat name");
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value()) << results[i].error().text;
    EXPECT_EQ(*results[i], "call " + std::to_string(i) + "\nmachine " + hosts[i % hosts.size()]);
  }
  EXPECT_EQ(sshd().calls().size(), static_cast<std::size_t>(kCalls));
}

}  // namespace
}  // namespace mw::remote
