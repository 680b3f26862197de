// CopyTo against a real sshd: the bytes of the scp sink exchange, where the
// file lands, and the failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "remote/ssh.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mw::remote {
namespace {

namespace fs = std::filesystem;
using testing::StartsWith;

// The server runs on this machine, so a "remote" path is an ordinary local one: the tests create
// target directories and read the copies back directly.
class CopyToTest : public testing::Test {
 protected:
  void SetUp() override { sshd().reset(); }
  static test::SshServer& sshd() { return test::SshServer::shared(); }
  static const std::string& key() { return sshd().clientKey().privateKey; }

  // A local file with the given text and mode.
  fs::path local(const std::string& name, const std::string& text, unsigned mode = 0600) {
    // The mode is set by a separate chmod, which the umask does not narrow, so a test gets exactly
    // the bits it asks for.
    const fs::path path = local_.write("local/" + name, text);
    ::chmod(path.c_str(), mode);
    return path;
  }
  // A directory the machine's real scp writes into.
  fs::path remoteDir(const std::string& name) {
    const fs::path path = remote_.path() / name;
    fs::create_directories(path);
    return path;
  }

  // Sources and targets live in separate directories, so a file found under remote_ cannot be the
  // source itself.
  test::TempDir local_;
  test::TempDir remote_;
};

// Keeps the permission bits and drops the file type: a regular file's 0100640 becomes 0640. If
// stat fails, the expectation is recorded and the zeroed struct gives 0.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return static_cast<unsigned>(info.st_mode) & 07777U;
}

TEST_F(CopyToTest, SendsHeaderBytesAZeroByteAndEndOfInput) {
  // 119 letters and the newline make the 120 that the header must announce.
  const std::string body = std::string(119, 'k') + "\n";  // 120 bytes
  const fs::path file = local("meshward.conf", body, 0600);
  const fs::path captured = remote_.path() / "stdin";
  // The machine keeps what arrives on the command's standard input; cat ends
  // only at end of input, so a missing EOF shows as a hang.
  sshd().scriptShell("127.0.0.2", "scp -t /etc/wireguard", "cat > " + captured.string());

  const auto copied = CopyTo(key(), "127.0.0.2", file.string(), "/etc/wireguard");
  ASSERT_TRUE(copied.has_value()) << copied.error().text;
  // The header carries mode, size and base name, without the local directory. The zero byte is
  // built as a string of length 1, because appending the literal "\0" would add nothing.
  EXPECT_EQ(remote_.read("stdin"), "C0600 120 meshward.conf\n" + body + std::string(1, '\0'));
  EXPECT_EQ(sshd().calls("127.0.0.2"), std::vector<std::string>{"scp -t /etc/wireguard"});
}

TEST_F(CopyToTest, FileLandsInTheDirectoryUnderItsBaseNameWithItsMode) {
  for (const unsigned mode : {0600U, 0640U, 0755U}) {
    SCOPED_TRACE(mode);
    // to_string writes the mode in decimal, so 0600 gives "file-384.conf" and 0755 gives
    // "file-493.conf". The names differ per mode, which keeps the rows apart.
    const std::string name = "file-" + std::to_string(mode) + ".conf";
    const fs::path file = local(name, "[Interface]\nAddress = 10.0.0.9/32\n", mode);
    const fs::path target = remoteDir("wireguard-" + std::to_string(mode));

    const auto copied = CopyTo(key(), "127.0.0.3", file.string(), target.string());
    ASSERT_TRUE(copied.has_value()) << copied.error().text;
    ASSERT_TRUE(fs::exists(target / name));
    EXPECT_EQ(modeOf(target / name), mode);
    // read() gets a path relative to remote_, so only the last part of target goes in, such as
    // "wireguard-384".
    EXPECT_EQ(remote_.read(target.filename() / name), "[Interface]\nAddress = 10.0.0.9/32\n");
  }
}

TEST_F(CopyToTest, RemotePathIsQuotedForTheShell) {
  struct Case {
    const char* dir;
    bool quoted;
  };
  // Each name is created as a real directory. Unquoted, a blank would split the path, $HOME would
  // be replaced and a semicolon would end the command.
  const std::vector<Case> cases = {
      {"plain-dir_1.2", false},
      {"with blank", true},
      {"it's", true},
      {"$HOME", true},
      {"semi;colon && star*", true},
      {"star*", true},
      {"what?", true},
      {"[ab]", true},
      {"cost$5", true},
  };
  const fs::path file = local("meshward.conf", "secret\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // Clears the calls of the case before, so exactly one is expected below.
    sshd().reset();
    const fs::path target = remoteDir(c.dir);
    const auto copied = CopyTo(key(), "127.0.0.4", file.string(), target.string());
    ASSERT_TRUE(copied.has_value()) << copied.error().text;
    EXPECT_EQ(remote_.read(fs::path(c.dir) / "meshward.conf"), "secret\n");
    const auto calls = sshd().calls("127.0.0.4");
    ASSERT_EQ(calls.size(), 1U);
    // The copy landing in place is not proof enough: an unquoted "star*" or "what?" would match
    // the directory of that very name. The recorded command line shows whether the quotes were
    // sent.
    if (c.quoted) {
      EXPECT_THAT(calls[0], StartsWith("scp -t '"));
    } else {
      EXPECT_EQ(calls[0], "scp -t " + target.string());
    }
  }
  // The exact form for a blank.
  EXPECT_EQ(shellQuote("/etc/wire guard"), "'/etc/wire guard'");
  // A single quote cannot stand inside single quotes, so the text closes them, adds an escaped
  // quote and opens them again: 'it'\''s'. The backslash is doubled here only for the C++ literal.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}

TEST_F(CopyToTest, StreamsFilesLargerThanTheChannelWindow) {
  // 5242880 bytes, so the sender has to wait for the receiver to open the window again instead of
  // writing all of it at once.
  std::string body(5 * 1024 * 1024, '\0');
  // The fixed seed gives the same bytes on each run. Random content includes zero bytes and
  // newlines, and lost or swapped blocks would show, which a uniform fill could hide.
  std::mt19937 random(42);
  for (auto& c : body) {
    c = static_cast<char>(random());
  }
  const fs::path file = local("big.bin", body);
  const fs::path target = remoteDir("big");
  const auto copied = CopyTo(key(), "127.0.0.5", file.string(), target.string());
  ASSERT_TRUE(copied.has_value()) << copied.error().text;
  // Compared inside EXPECT_TRUE, so a mismatch prints the short message and not megabytes of
  // binary data.
  EXPECT_TRUE(remote_.read("big/big.bin") == body) << "the copy differs from the original";
}

TEST_F(CopyToTest, FailuresGiveTheirErrorTexts) {
  const fs::path file = local("meshward.conf", "x\n");
  // Refuses at once, without reading: writing to it must not hang.
  sshd().script("127.0.0.7", "scp -t /etc/wireguard",
                {.out = "\x01scp: denied\n", .err = "", .exitCode = 1});
  // Takes everything, then fails.
  sshd().scriptShell("127.0.0.8", "scp -t /etc/wireguard", "cat > /dev/null; exit 1");
  // Takes everything, then dies by a signal: no exit status at all.
  sshd().scriptShell("127.0.0.9", "scp -t /etc/wireguard", "cat > /dev/null; kill -KILL $$");
  struct Case {
    const char* name;
    std::string host;
    std::string localPath;
    std::string remotePath;
    std::string expected;  // the whole text, or its start for connection failures
  };
  const std::string refused = test::SshServer::refusedAddress();
  const std::vector<Case> cases = {
      {"local file missing", "127.0.0.6", (local_.path() / "missing").string(),
       remote_.path().string(), "error copying file to 127.0.0.6"},
      {"local path is a directory", "127.0.0.6", local_.path().string(), remote_.path().string(),
       "error copying file to 127.0.0.6"},
      {"remote directory missing", "127.0.0.6", file.string(), "/nonexistent/dir/x",
       "error copying file to 127.0.0.6"},
      {"remote scp refuses at once", "127.0.0.7", file.string(), "/etc/wireguard",
       "error copying file to 127.0.0.7"},
      {"remote scp fails after the transfer", "127.0.0.8", file.string(), "/etc/wireguard",
       "error copying file to 127.0.0.8"},
      {"remote scp killed by a signal after the transfer", "127.0.0.9", file.string(),
       "/etc/wireguard", "error copying file to 127.0.0.9"},
      {"nothing listens on port 22", refused, file.string(), "/tmp",
       "error connecting to host " + refused + " Connection refused"},
      {"sessions refused", test::SshServer::noSessionAddress(), file.string(), "/tmp",
       "error creating session "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copied = CopyTo(key(), c.host, c.localPath, c.remotePath);
    ASSERT_FALSE(copied.has_value());
    // A trailing blank marks a text of which only the start is fixed. Only the "sessions refused"
    // row has one; the others must match whole.
    if (c.expected.ends_with(' ')) {
      EXPECT_THAT(copied.error().text, StartsWith(c.expected));
    } else {
      EXPECT_EQ(copied.error().text, c.expected);
    }
  }
  // The failed copy must not have created the missing directory on the way.
  EXPECT_FALSE(fs::exists("/nonexistent/dir"));
}

TEST_F(CopyToTest, KeyIsParsedBeforeAnyConnection) {
  const fs::path file = local("meshward.conf", "x\n");
  // The address refuses connections, so a connection attempt made first would give another error
  // text than the one expected below.
  const auto copied = CopyTo("not a key", test::SshServer::refusedAddress(), file.string(), "/tmp");
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().text, "error parsing key no usable private key in the key text");
}

}  // namespace
}  // namespace mw::remote
