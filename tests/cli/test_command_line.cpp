// The command line of the real binary, run as a subprocess in a scratch home,
// temporary directory and working directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/root.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mw::cli {
namespace {

// Runs the binary with directories of its own, so that nothing one case writes can reach another.
// A test changes home or env first and then calls run, which only reads them; several runs on one
// Harness see the same files.
class Harness {
 public:
  Harness() {
    // The file has to be there and readable, but need not hold a usable key: "help ping" loads the
    // configuration with this text and still ends with 0.
    home.write(".ssh/id_ed25519", "not really a key\n");
    env = {
        {"HOME", home.path().string()}, {"TMPDIR", tmp.path().string()}, {"PATH", "/usr/bin:/bin"}};
  }

  test::ProcessResult run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {test::harnessBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ProcessOptions options;
    options.cwd = cwd.path().string();
    options.env = env;
    // The command lines here should end almost at once; the limit bounds a run that wrongly starts
    // waiting for a server or a machine.
    options.timeout = std::chrono::seconds(30);
    return test::runProcess(argv, options);
  }

  [[nodiscard]] bool anyLogFile() const {
    // A default-constructed iterator is the end iterator, so this is true as soon as TMPDIR holds
    // one entry, whatever its name.
    return std::filesystem::directory_iterator(tmp.path()) != std::filesystem::directory_iterator();
  }

  test::TempDir home;
  test::TempDir tmp;
  test::TempDir cwd;
  std::map<std::string, std::string> env;
};

// The help texts as a user reads them, written out in full. The persistent
// options appear under "Flags:" in the root help and under "Global Flags:" in
// every subcommand's help (there without -h).
// clang-format off
constexpr std::string_view kGlobalFlags =
    "  -a, --api string                  api endpoint (default \"https://api.meshward.example.com\")\n"
    "  -c, --cleanup                     use to remove meshward interface and config from extclient\n"
    "      --config string               config file (default is $HOME/.test.yaml)\n"
    "  -d, --debug                       use debugg logging\n"
    "      --digitalocean_token string   digitalocean token\n"
    "  -k, --key string                  ssh private key\n"
    "      --known-hosts string          known_hosts file that must list each machine's host key (unset: any key is accepted)\n"
    "  -m, --masterkey string            meshward masterkey\n"
    "  -n, --network string              network name (default \"harbor\")\n"
    "      --ranges strings              egress gateway range(s) (default [10.0.3.0/24])\n"
    "  -t, --tag string                  digital ocean droplet tag (default \"harbor\")\n"
    "      --timeout int                 cleaup timeout in minutes  (default 1)\n";

// Not built from kGlobalFlags, because the -h line stands in the middle of the list here. A
// changed persistent option therefore needs the same edit in both texts, which are compared byte
// for byte, blanks included.
constexpr std::string_view kRootUsage =
    "Usage:\n"
    "  test [command]\n"
    "\n"
    "Available Commands:\n"
    "  clean                clean up network\n"
    "  dataplane            run a data plane test\n"
    "  deleteEgressSnapshot deletes EgressSnapshot \n"
    "  egress               A brief description of your command\n"
    "  getapi               get api endpoint of meshward server\n"
    "  getmasterkey         get masterkey of meshward server\n"
    "  help                 Help about any command\n"
    "  ingress              run ingress test\n"
    "  internetGateway      run a internet gateway test\n"
    "  peerUpdate           run peerupdate test\n"
    "  ping                 run a ping test\n"
    "  relay                run a relay test\n"
    "\n"
    "Flags:\n"
    "  -a, --api string                  api endpoint (default \"https://api.meshward.example.com\")\n"
    "  -c, --cleanup                     use to remove meshward interface and config from extclient\n"
    "      --config string               config file (default is $HOME/.test.yaml)\n"
    "  -d, --debug                       use debugg logging\n"
    "      --digitalocean_token string   digitalocean token\n"
    "  -h, --help                        help for test\n"
    "  -k, --key string                  ssh private key\n"
    "      --known-hosts string          known_hosts file that must list each machine's host key (unset: any key is accepted)\n"
    "  -m, --masterkey string            meshward masterkey\n"
    "  -n, --network string              network name (default \"harbor\")\n"
    "      --ranges strings              egress gateway range(s) (default [10.0.3.0/24])\n"
    "  -t, --tag string                  digital ocean droplet tag (default \"harbor\")\n"
    "      --timeout int                 cleaup timeout in minutes  (default 1)\n"
    "\n"
    "Use \"test [command] --help\" for more information about a command.\n";
// clang-format on

std::string rootHelp() {
  return "run an integration test on meshward network\n\t.\n\n" + std::string(kRootUsage);
}

// Written out instead of using plainUsage: the extra --server option widens the flag column, so
// even the -h line is spaced differently.
std::string peerUpdateUsage() {
  return "Usage:\n"
         "  test peerUpdate -s <server> [flags]\n"
         "\n"
         "Flags:\n"
         "  -h, --help            help for peerUpdate\n"
         "  -s, --server string   server name (default \"server\")\n"
         "\n"
         "Global Flags:\n" +
         std::string(kGlobalFlags);
}

// Help is the description followed by the usage, while an option error prints the usage alone;
// hence the separate functions here and for ping.
std::string peerUpdateHelp() {
  return "updates wg address of a node and\n"
         "\tverifies that all other nodes received the update\n"
         "\n" +
         peerUpdateUsage();
}

// A subcommand without options of its own.
std::string plainUsage(const std::string& useLine, const std::string& name) {
  // useLine and name differ when the usage line shows an option: getapi passes "getapi -t <do
  // tag>" for the first and plain "getapi" for the -h line.
  return "Usage:\n  test " + useLine + " [flags]\n\nFlags:\n  -h, --help   help for " + name +
         "\n\nGlobal Flags:\n" + std::string(kGlobalFlags);
}

std::string pingUsage() {
  return plainUsage("ping", "ping");
}

std::string pingHelp() {
  return "ping all nodes on network and reports result\n\n" + pingUsage();
}

std::string deleteEgressSnapshotUsage() {
  return plainUsage("deleteEgressSnapshot", "deleteEgressSnapshot");
}

// An unknown command is answered with help on stdout and status 0, not with an error. Names are
// case-sensitive, so "peerupdate" is unknown, and in "nosuch ping" the known name in second place
// does not count.
TEST(CommandLine, RootHelpForNoOrUnknownCommand) {
  const std::vector<std::vector<std::string>> lines = {
      {}, {"nosuchcommand"}, {"peerupdate"}, {"nosuch", "ping"}, {"-h"}, {"--help"}};
  for (const auto& line : lines) {
    SCOPED_TRACE(line.empty() ? "(none)" : line[0]);
    Harness harness;
    // The file serves as a tripwire: loading it would print "Using config file:" on stderr, so the
    // empty stderr expected below shows that it was not loaded.
    harness.home.write(".test.yaml", "network: x\n");
    const auto result = harness.run(line);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, rootHelp());
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(harness.anyLogFile());
  }
}

TEST(CommandLine, SubcommandHelpTouchesNeitherConfigurationNorLog) {
  struct Row {
    std::vector<std::string> line;
    std::string help;
  };
  // The rows vary what surrounds the help option: it may come before the command, after another
  // option with its value, or after an argument the command would otherwise refuse.
  const std::vector<Row> rows = {
      {{"ping", "--help"}, pingHelp()},
      {{"ping", "-h"}, pingHelp()},
      {{"--help", "peerUpdate"}, peerUpdateHelp()},
      {{"getapi", "-t", "x", "-h"},
       "get api endpoint of meshward server with given tag\n\n" +
           plainUsage("getapi -t <do tag>", "getapi")},
      {{"deleteEgressSnapshot", "extra", "-h"},
       "deletes EgressSnapshot\n\n" + deleteEgressSnapshotUsage()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line.front());
    Harness harness;
    harness.home.write(".test.yaml", "network: x\n");
    // Without a key, loading the configuration fails with status 1, so status 0 here is a second
    // sign, beside the empty stderr, that help came first.
    std::filesystem::remove(harness.home.path() / ".ssh/id_ed25519");
    const auto result = harness.run(row.line);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, row.help);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(harness.anyLogFile());
  }
}

TEST(CommandLine, OptionErrorsEndBeforeConfiguration) {
  struct Row {
    std::vector<std::string> line;
    std::string reason;
    std::string usage;
  };
  // The usage printed belongs to the command found on the line, even if the bad option precedes
  // it, as in "-s srv ping". A line with no command gets the root usage.
  const std::vector<Row> rows = {
      {{"ping", "--timeout", "five"},
       "invalid argument \"five\" for \"--timeout\" flag: not an integer",
       pingUsage()},
      {{"ping", "--nosuch"}, "unknown flag: --nosuch", pingUsage()},
      {{"ping", "--nosuch=1"}, "unknown flag: --nosuch", pingUsage()},
      {{"ping", "-x"}, "unknown shorthand flag: 'x' in -x", pingUsage()},
      {{"ping", "--network"}, "flag needs an argument: --network", pingUsage()},
      // -s belongs to peerUpdate alone, wherever it stands.
      {{"-s", "srv", "ping"}, "unknown shorthand flag: 's' in -s", pingUsage()},
      {{"ping", "-s", "srv"}, "unknown shorthand flag: 's' in -s", pingUsage()},
      {{"--timeout", "five"},
       "invalid argument \"five\" for \"--timeout\" flag: not an integer",
       std::string(kRootUsage)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    Harness harness;
    harness.home.write(".test.yaml", "network: x\n");
    const auto result = harness.run(row.line);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    // The usage texts already end in a newline, so the one added here expects a blank line after
    // them. An announced configuration file would show up before "Error:" and break the match.
    EXPECT_EQ(result.err, "Error: " + row.reason + "\n" + row.usage + "\n");
    EXPECT_FALSE(harness.anyLogFile());
  }
}

TEST(CommandLine, ConfigurationFailuresEndWithErrorLine) {
  {
    SCOPED_TRACE("no key anywhere");
    for (const char* command : {"ping", "getapi", "getmasterkey", "clean"}) {
      // No .test.yaml is written in this block, so the error is the whole of stderr, with no
      // announcement before it.
      Harness harness;
      std::filesystem::remove(harness.home.path() / ".ssh/id_ed25519");
      const auto result = harness.run({command});
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "Error: invalid configuration, ssh key not setopen " +
                                harness.home.path().string() +
                                "/.ssh/id_ed25519: no such file or directory\n");
    }
  }
  {
    SCOPED_TRACE("no home");
    Harness harness;
    // The default configuration file and the default key both lie under HOME, so without it the
    // run ends before it can name either path.
    harness.env.erase("HOME");
    const auto result = harness.run({"ping"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Error: $HOME is not defined\n");
  }
  {
    SCOPED_TRACE("undecodable value");
    Harness harness;
    // A YAML list cannot become the single string that network needs. The file itself parses, so
    // it is announced first and the error follows on the second line.
    harness.home.write(".test.yaml", "network:\n  - a\n  - b\n");
    const auto result = harness.run({"ping"});
    EXPECT_EQ(result.exitCode, 1);
    const std::string path = (harness.home.path() / ".test.yaml").string();
    // Searching backwards from position 0 can match only at the start, so 0 means "begins with";
    // the rest of the decoding message is left open.
    EXPECT_EQ(
        result.err.rfind("Using config file: " + path + "\nError: cannot decode \"network\"", 0),
        0U)
        << result.err;
  }
}

// Unlike a bad option, a surplus argument is noticed only after the configuration is loaded, which
// is why the announcement stands before the error.
TEST(CommandLine, DeleteEgressSnapshotRefusesArgumentsAfterLoadingConfiguration) {
  Harness harness;
  harness.home.write(".test.yaml", "network: x\n");
  const auto result = harness.run({"deleteEgressSnapshot", "extra"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Using config file: " + (harness.home.path() / ".test.yaml").string() +
                            "\nError: accepts 0 arg(s), received 1\n" +
                            deleteEgressSnapshotUsage() + "\n");
  EXPECT_FALSE(harness.anyLogFile());

  // A configuration failure is reported first.
  std::filesystem::remove(harness.home.path() / ".ssh/id_ed25519");
  const auto keyless = harness.run({"deleteEgressSnapshot", "extra"});
  EXPECT_EQ(keyless.exitCode, 1);
  // The .test.yaml from above is still in place and may be announced first, so the text is
  // searched instead of compared whole.
  EXPECT_NE(keyless.err.find("Error: invalid configuration, ssh key not set"), std::string::npos);
  EXPECT_EQ(keyless.err.find("accepts 0 arg(s)"), std::string::npos);
}

// "help ping" prints the same text as "ping --help", but it needs a working configuration, which
// the option does not.
TEST(CommandLine, HelpCommandLoadsConfigurationFirst) {
  Harness harness;
  const auto result = harness.run({"help", "ping"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, pingHelp());

  // An unknown topic still ends with 0, and its message goes to stdout together with the root
  // usage.
  const auto unknown = harness.run({"help", "nosuch"});
  EXPECT_EQ(unknown.exitCode, 0);
  EXPECT_EQ(unknown.out, "Unknown help topic \"nosuch\"\n" + std::string(kRootUsage));

  // The same line that succeeded above now fails with nothing on stdout; the missing key is the
  // only difference.
  std::filesystem::remove(harness.home.path() / ".ssh/id_ed25519");
  const auto keyless = harness.run({"help", "ping"});
  EXPECT_EQ(keyless.exitCode, 1);
  EXPECT_EQ(keyless.out, "");
}

TEST(CommandLine, ConfigOptionFileIsAnnounced) {
  Harness harness;
  // Placed in the working directory under another name than .test.yaml, so the file can be found
  // only through --config.
  const auto file = harness.cwd.write("lab.yaml", "network: lab\n");
  const auto result = harness.run({"--config", file.string(), "help"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "Using config file: " + file.string() + "\n");

  // A named file that does not exist is no failure: nothing is announced and the run goes on
  // without it.
  const auto missing =
      harness.run({"help", "--config", (harness.cwd.path() / "none.yaml").string()});
  EXPECT_EQ(missing.exitCode, 0);
  EXPECT_EQ(missing.err, "");
}

// Calls guarded directly, without the binary. A returned status passes through with nothing
// written, while an exception of either kind gives 1 and a single line; a thrown int carries no
// message, so a fixed text is expected for it.
TEST(Guarded, AnEscapingExceptionBecomesOneErrorLineAndStatusOne) {
  struct Row {
    std::string name;
    std::function<int()> body;
    int status;
    std::string err;
  };
  // The throwing lambdas spell out their int result: with no return statement they would be
  // deduced as void and not fit std::function<int()>.
  const std::vector<Row> rows = {
      {"a result", [] { return 0; }, 0, ""},
      {"an error status", [] { return 1; }, 1, ""},
      {"a standard exception",
       []() -> int {
         // what() of a system_error joins the given text and the code's own message, here "thread"
         // and "Resource temporarily unavailable", with a colon and a blank between them.
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                 "thread");
       },
       1, "Error: thread: Resource temporarily unavailable\n"},
      {"anything else", []() -> int { throw 42; }, 1, "Error: unknown failure\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::ostringstream err;
    EXPECT_EQ(guarded(row.body, err), row.status);
    EXPECT_EQ(err.str(), row.err);
  }
}

}  // namespace
}  // namespace mw::cli
