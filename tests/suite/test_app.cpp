/*
 * Runs the built suite binary as a child process and compares its exit status, standard output and
 * standard error with fixed text. The first test prepares one temporary home folder, then walks a
 * table of command lines with bad arguments or settings and expects the program to stop before a
 * run begins. The rows share that home, so the check for a leftover run folder is repeated after
 * each one. The second test covers two options that print and succeed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mw::suite {
namespace {

// The runs that cannot start: exit status 2, one "Error:" line, no run folder.
TEST(SuiteCommand, CouldNotStart) {
  const test::TempDir home;
  // Serves two rows: the folder as one that is not empty, the file itself as a path that is not a
  // directory.
  home.write("busy/earlier.txt", "an earlier run\n");
  home.write(".ssh/id_ed25519", "not checked before the run\n");
  // An empty folder of another user that anyone may write to.
  const auto shared = home.path() / "shared";
  std::filesystem::create_directory(shared);
  // With write permission for all, the refusal has to rest on the owner and not on a failed write.
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  // Giving a folder away needs root or the matching capability; without it the test ends here, as
  // the row for the shared folder could not hold.
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  struct Row {
    std::vector<std::string> args;
    bool withKey;
    std::string error;
    std::string echoService;  // ECHO_SERVICE, when set
  };
  const std::vector<Row> rows = {
      {{"pingg"},
       true,
       "Error: unknown scenario \"pingg\" (one of: clean ping dataplane peerUpdate egress relay "
       "ingress internetGateway getapi getmasterkey)\n",
       ""},
      {{"ping", "--repeat", "0"}, true, "Error: --repeat must be 1 or more, not 0\n", ""},
      {{"ping", "--timeout", "0"}, true, "Error: --timeout must be 1 second or more, not 0\n", ""},
      {{"ping", "--timeout=-5"}, true, "Error: --timeout must be 1 second or more, not -5\n", ""},
      {{"ping", "--out", shared.string()},
       true,
       "Error: run folder " + shared.string() + " belongs to another user (uid 65534)\n",
       ""},
      {{"ping", "--out", (home.path() / "busy").string()},
       true,
       "Error: run folder " + (home.path() / "busy").string() + " is not empty\n",
       ""},
      {{"ping", "--out", (home.path() / "busy/earlier.txt").string()},
       true,
       "Error: run folder " + (home.path() / "busy/earlier.txt").string() + " is not a directory\n",
       ""},
      {{"ping"},
       false,
       "Error: invalid configuration, ssh key not setopen " +
           (home.path() / "nokey/.ssh/id_ed25519").string() + ": no such file or directory\n",
       ""},
      {{"ping", "--known-hosts", (home.path() / "missing").string()},
       true,
       "Error: the known-hosts file cannot be read: open " + (home.path() / "missing").string() +
           ": no such file or directory\n",
       ""},
      {{"ping"},
       true,
       "Error: ECHO_SERVICE \"-x;reboot\" is not a host name, an IPv4 address or a bracketed "
       "IPv6 address, with an optional :port\n",
       "-x;reboot"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.front() + " " + row.error);
    test::ProcessOptions options;
    // A run folder made relative to the working directory would land in home, where the last check
    // of the loop looks.
    options.cwd = home.path().string();
    options.env["PATH"] = "/usr/bin:/bin";
    // Should a row get past the start, it reaches nothing but loopback.
    options.env["API"] = "http://127.0.0.1:9";
    options.env["DIGITALOCEAN_API_URL"] = "http://127.0.0.1:9";
    // "nokey" is never created, so the key lookup below it fails with the path that the row
    // without a key expects.
    options.env["HOME"] = (row.withKey ? home.path() : home.path() / "nokey").string();
    if (!row.echoService.empty()) {
      options.env["ECHO_SERVICE"] = row.echoService;
    }
    std::vector<std::string> argv = {MW_SUITE_BINARY};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const auto run = test::runProcess(argv, options);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, row.error);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "meshward-runs"));
  }
}

TEST(SuiteCommand, VersionAndHelp) {
  const auto version = test::runProcess({MW_SUITE_BINARY, "--version"}, {});
  EXPECT_EQ(version.exitCode, 0);
  // Only the start is compared, so a new version number does not break the test.
  EXPECT_TRUE(version.out.starts_with("meshward-suite ")) << version.out;
  const auto help = test::runProcess({MW_SUITE_BINARY, "--help"}, {});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Usage: meshward-suite [OPTIONS] [scenarios...]"), std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("--repeat"), std::string::npos);
}

}  // namespace
}  // namespace mw::suite
