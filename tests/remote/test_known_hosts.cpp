// The known-hosts file against the real sshd of tests/support: a machine
// whose host key the file lists runs the command; any other fails the call
// before authentication, naming the address and the key's fingerprint.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "remote/ssh.hpp"
#include "support/process.hpp"
#include "support/ssh_keys.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mw::remote {
namespace {

using testing::HasSubstr;
using testing::Not;

// The rows and expected texts below spell this address out, so a change here has to be made there
// too.
constexpr const char* kHost = "127.0.0.6";

// Known hosts for the test's lifetime; none again afterwards.
class KnownHostsFor {
 public:
  // The path is set for the whole process and not for one call, so at most one of these should be
  // alive at a time.
  explicit KnownHostsFor(const std::string& path) { setKnownHosts(path); }
  KnownHostsFor(const KnownHostsFor&) = delete;
  KnownHostsFor& operator=(const KnownHostsFor&) = delete;
  // Also runs when an ASSERT leaves the test early; otherwise the next test would be checked
  // against a file whose directory is gone.
  ~KnownHostsFor() { setKnownHosts(""); }
};

test::ProcessResult run(const std::vector<std::string>& argv) {
  test::ProcessOptions options;
  options.env["PATH"] = "/usr/bin:/bin";
  return test::runProcess(argv, options);
}

// The fingerprint as ssh-keygen -lf prints it for the sshd's host key:
// "256 SHA256:... mw-test-host (ED25519)".
std::string sshKeygenFingerprint(const std::filesystem::path& publicKeyFile) {
  const auto listed = run({"/usr/bin/ssh-keygen", "-lf", publicKeyFile.string()});
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be used
  // in a function that returns one.
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  std::istringstream words(listed.out);
  std::string bits;
  std::string fingerprint;
  // The first word is the key size and the second the fingerprint; the name and type after them
  // are not read.
  words >> bits >> fingerprint;
  EXPECT_THAT(fingerprint, testing::StartsWith("SHA256:"));
  return fingerprint;
}

// The key part of a public key line: "ssh-ed25519 AAAA...", without comment.
std::string keyOf(const std::string& line) {
  // Splitting at white space also drops the line's newline, so callers put the address in front
  // and end the line themselves.
  std::istringstream words(line);
  std::string type;
  std::string blob;
  words >> type >> blob;
  return type + " " + blob;
}

class KnownHostsTest : public testing::Test {
 protected:
  void SetUp() override { sshd().reset(); }
  static test::SshServer& sshd() { return test::SshServer::shared(); }
  static const std::string& key() { return sshd().clientKey().privateKey; }
  // The public half of the server's host key on disk, which ssh-keygen can read. Its fingerprint
  // must be taken anew after rotateHostKeys().
  static std::filesystem::path hostKeyFile() { return sshd().dir() / "etc" / "host_ed25519.pub"; }
};

TEST_F(KnownHostsTest, OnlyAListedHostKeyLetsTheCallIn) {
  const test::TempDir dir;
  const std::string file = (dir.path() / "known_hosts").string();
  const std::string hostKey = keyOf(sshd().hostPublicKey());
  // Comes from ssh-keygen, so the expected texts do not depend on the fingerprint code under test.
  const std::string fingerprint = sshKeygenFingerprint(hostKeyFile());
  const std::string notIn = "error connecting to host 127.0.0.6 the host key " + fingerprint +
                            " is not in the known-hosts file " + file;
  const std::string differs = "error connecting to host 127.0.0.6 the host key " + fingerprint +
                              " differs from the one in the known-hosts file " + file;
  struct Row {
    const char* name;
    // A function, so that a row's keys and files are made only when its turn comes and a failed
    // expectation inside it appears under that row's name.
    std::function<std::string()> text;  // the file's text; the file is written unless "unset"
    // Decides whether the file's path or an empty one is passed to setKnownHosts. With the empty
    // path no check is made, and even a line with a nonsense key does no harm.
    bool set;
    std::string error;  // "" when the command runs
  };
  // Two refusals are told apart. With no usable line for the address the key "is not in" the file,
  // and a line marked @revoked does not count as one. With a line that holds another key, even of
  // another type, the key "differs".
  const std::vector<Row> rows = {
      {"key in the file",
       [&] { return "# the lab\n127.0.0.5 " + hostKey + "\n127.0.0.6 " + hostKey + "\n"; }, true,
       ""},
      {"key in the file, among the names of its line",
       [&] { return "other.example,127.0.0.6 " + hostKey + " comment\n"; }, true, ""},
      {"key in the file, names hashed",
       [&] {
         // ssh-keygen -H rewrites the file in place, so this row hashes a file of its own and
         // returns the result. The "|1|" check makes sure the names really were hashed.
         const auto plain = dir.write("to_hash", "127.0.0.6 " + hostKey + "\n");
         const auto hashed = run({"/usr/bin/ssh-keygen", "-H", "-f", plain.string()});
         EXPECT_EQ(hashed.exitCode, 0) << hashed.err;
         const std::string text = dir.read("to_hash");
         EXPECT_THAT(text, testing::StartsWith("|1|"));
         return text;
       },
       true, ""},
      {"key listed for another address only", [&] { return "127.0.0.5 " + hostKey + "\n"; }, true,
       notIn},
      {"empty file", [] { return std::string(); }, true, notIn},
      {"key listed on a marked line only", [&] { return "@revoked 127.0.0.6 " + hostKey + "\n"; },
       true, notIn},
      {"another ed25519 key for the address",
       [] { return "127.0.0.6 " + keyOf(test::generateKey().publicKey) + "\n"; }, true, differs},
      {"an ecdsa key for the address, the machine has ed25519",
       [] {
         return "127.0.0.6 " +
                keyOf(
                    test::generateKey({.type = "ecdsa", .format = "", .passphrase = "", .bits = 0})
                        .publicKey) +
                "\n";
       },
       true, differs},
      {"unset: any key", [] { return std::string("127.0.0.6 ssh-ed25519 AAAAnothing\n"); }, false,
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sshd().reset();
    // Called once and kept: two of the rows generate a new key at each call, so a second call
    // would not give the text that the end of the loop compares with.
    const std::string text = row.text();
    dir.write("known_hosts", text);
    // Made anew for each row and destroyed at the end of the loop body, so no row runs with the
    // setting of the one before.
    const KnownHostsFor known(row.set ? file : "");
    // Remembers where the log ends now, so that logins of earlier rows do not count against this
    // one.
    const auto logBefore = sshd().log().size();

    const auto output = remote::Run(key(), kHost, "echo in");

    if (row.error.empty()) {
      ASSERT_TRUE(output.has_value()) << output.error().text;
      EXPECT_EQ(*output, "in\n");
    } else {
      ASSERT_FALSE(output.has_value());
      EXPECT_EQ(output.error().text, row.error);
      // Nothing after the key exchange: no login, no command.
      EXPECT_THAT(sshd().calls(kHost), testing::IsEmpty());
      // Only what was logged since the call began. The word "publickey" would show that
      // authentication had at least been tried.
      const std::string log = sshd().log().substr(logBefore);
      EXPECT_THAT(log, Not(HasSubstr("publickey")));
    }
    // Read, never written.
    EXPECT_EQ(dir.read("known_hosts"), text);
  }
}

TEST_F(KnownHostsTest, AFileGoneSinceTheStartFailsEveryCallWithItsCause) {
  const test::TempDir dir;
  const std::string file = (dir.path() / "gone").string();
  const KnownHostsFor known(file);
  // Running a command and copying bytes are separate entry points, and both must stop at the
  // unreadable file with the same text. The file is never created, so reading it fails each time.
  for (const auto& call : std::vector<std::function<std::string()>>{
           [] { return remote::Run(key(), kHost, "echo in").error().text; },
           [] {
             return remote::CopyBytes(key(), kHost, Upload{"f", 0600, "x"}, "/tmp/f").error().text;
           }}) {
    EXPECT_EQ(call(),
              "error connecting to host 127.0.0.6 the known-hosts file cannot be read: open " +
                  file + ": no such file or directory");
  }
  EXPECT_THAT(sshd().calls(kHost), testing::IsEmpty());
}

TEST_F(KnownHostsTest, ARecreatedMachineIsRefusedUntilTheFileHasItsNewKey) {
  const test::TempDir dir;
  const std::string file = (dir.path() / "known_hosts").string();
  dir.write("known_hosts", "127.0.0.7 " + keyOf(sshd().hostPublicKey()) + "\n");
  const KnownHostsFor known(file);
  // The listed key has to work first; otherwise the refusal below could have some other cause than
  // the new key.
  ASSERT_TRUE(remote::Run(key(), "127.0.0.7", "true").has_value());

  sshd().rotateHostKeys();
  const auto refused = remote::Run(key(), "127.0.0.7", "true");
  ASSERT_FALSE(refused.has_value());
  // The fingerprint is read after the rotation, so the text must name the key the machine shows
  // now and not the one in the file.
  EXPECT_EQ(refused.error().text, "error connecting to host 127.0.0.7 the host key " +
                                      sshKeygenFingerprint(hostKeyFile()) +
                                      " differs from the one in the known-hosts file " + file);

  // hostPublicKey() is asked again for the new key. The path is not set a second time, so the next
  // call gets in only if it reads the changed file.
  dir.write("known_hosts", "127.0.0.7 " + keyOf(sshd().hostPublicKey()) + "\n");
  const auto output = remote::Run(key(), "127.0.0.7", "echo again");
  ASSERT_TRUE(output.has_value()) << output.error().text;
  EXPECT_EQ(*output, "again\n");
}

}  // namespace
}  // namespace mw::remote
