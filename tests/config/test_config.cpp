#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mw::config {
namespace {

// A loader over a scratch home directory and a scripted environment. Its
// option defaults are its own, unlike the command line's, so that a value
// seen here is known to come from the default layer; the command line's
// defaults are checked in its help texts (tests/cli).
class Loader {
 public:
  Loader() {
    env["HOME"] = home.path().string();
    home.write(".ssh/id_ed25519",
               "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n");
  }

  std::expected<LoadResult, Error> load(std::map<std::string, OptionValue> given = {},
                                        std::string configOption = "") {
    LoaderInput input;
    const std::vector<std::pair<std::string, OptionValue>> defaults = {
        {"debug", false},
        {"cleanup", false},
        {"network", std::string("default-network")},
        {"digitalocean_token", std::string()},
        {"api", std::string("https://default.example")},
        {"tag", std::string("default-tag")},
        {"masterkey", std::string()},
        {"timeout", 1LL},
        {"key", std::string()},
        {"ranges", std::vector<std::string>{"10.9.9.0/24"}},
        {"knownhosts", std::string()},
    };
    for (const auto& [key, value] : defaults) {
      OptionBinding binding{key, value, std::nullopt};
      if (const auto it = given.find(key); it != given.end()) {
        binding.given = it->second;
      }
      input.options.push_back(binding);
    }
    input.configOption = std::move(configOption);
    input.dotenvPath = (cwd.path() / ".env").string();
    input.getenv = [this](const std::string& name) -> std::optional<std::string> {
      const auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    input.setenvIfUnset = [this](const std::string& name, const std::string& value) {
      env.emplace(name, value);
    };
    return config::load(input);
  }

  Config config(std::map<std::string, OptionValue> given = {}, std::string configOption = "") {
    auto result = load(std::move(given), std::move(configOption));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text);
    return result ? result->config : Config{};
  }

  test::TempDir home;
  test::TempDir cwd;
  std::map<std::string, std::string> env;
};

TEST(Config, OptionDefaultsWithoutAnyOtherLayer) {
  Loader loader;
  const auto result = loader.load();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->configFileUsed.has_value());
  const Config& c = result->config;
  EXPECT_EQ(c.Network, "default-network");
  EXPECT_EQ(c.Tag, "default-tag");
  EXPECT_EQ(c.Api, "https://default.example");
  EXPECT_EQ(c.Masterkey, "");
  EXPECT_EQ(c.Server, "");
  EXPECT_EQ(c.Ranges, std::vector<std::string>{"10.9.9.0/24"});
  EXPECT_FALSE(c.Debug);
}

TEST(Config, LayersTakePrecedenceInOrder) {
  // Each row: what the command line, the environment, the .env file and the
  // configuration file say about "network", and the value that wins.
  struct Row {
    std::optional<std::string> option, env, dotenv, file;
    std::string want;
  };
  const Row rows[] = {
      {"opt", "env", "dot", "file", "opt"},
      {std::nullopt, "env", "dot", "file", "env"},
      {std::nullopt, std::nullopt, "dot", "file", "dot"},
      {std::nullopt, std::nullopt, std::nullopt, "file", "file"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "default-network"},
      {std::nullopt, "", std::nullopt, "file", "file"},  // set but empty counts as not set
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    Loader loader;
    std::map<std::string, OptionValue> given;
    if (row.option) {
      given["network"] = *row.option;
    }
    if (row.env) {
      loader.env["NETWORK"] = *row.env;
    }
    if (row.dotenv) {
      loader.cwd.write(".env", "NETWORK=" + *row.dotenv + "\n");
    }
    if (row.file) {
      loader.home.write(".test.yaml", "network: " + *row.file + "\n");
    }
    EXPECT_EQ(loader.config(given).Network, row.want);
  }
}

TEST(Config, FileKeyWithoutValueSuppliesNone) {
  // Each row: the file's text and what network, ranges, tag and debug become.
  struct Row {
    std::string file;
    std::string network;
    std::vector<std::string> ranges;
    std::string tag;
    bool debug;
  };
  const Row rows[] = {
      {"network:\n", "default-network", {"10.9.9.0/24"}, "default-tag", false},
      {"ranges:\n", "default-network", {"10.9.9.0/24"}, "default-tag", false},
      {"network: ~\nranges: null\ntag:\ndebug:\n",
       "default-network",
       {"10.9.9.0/24"},
       "default-tag",
       false},
      {"network:\ntag: blue\n", "default-network", {"10.9.9.0/24"}, "blue", false},
      // An empty text is a value.
      {"network: \"\"\n", "", {"10.9.9.0/24"}, "default-tag", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    Loader loader;
    loader.home.write(".test.yaml", row.file);
    const auto c = loader.config();
    EXPECT_EQ(c.Network, row.network);
    EXPECT_EQ(c.Ranges, row.ranges);
    EXPECT_EQ(c.Tag, row.tag);
    EXPECT_EQ(c.Debug, row.debug);
  }
  // A key without value leaves the environment's value in place too.
  Loader loader;
  loader.env["NETWORK"] = "from-env";
  loader.home.write(".test.yaml", "network:\n");
  EXPECT_EQ(loader.config().Network, "from-env");
}

TEST(Config, MasterkeyOnCommandLineBeatsEnvironment) {
  Loader loader;
  loader.env["MASTERKEY"] = "from-env";
  EXPECT_EQ(loader.config({{"masterkey", std::string("from-line")}}).Masterkey, "from-line");
  EXPECT_EQ(loader.config().Masterkey, "from-env");
}

TEST(Config, DotenvNeverOverridesAndSuppliesNewVariables) {
  Loader loader;
  loader.env["NETWORK"] = "shell";
  loader.cwd.write(
      ".env", "# comment\nexport NETWORK=dotenv\nTAG=\"quoted tag\"\nAPI='http://127.0.0.1:1'\n");
  const Config c = loader.config();
  EXPECT_EQ(c.Network, "shell");
  EXPECT_EQ(c.Tag, "quoted tag");
  EXPECT_EQ(c.Api, "http://127.0.0.1:1");
  EXPECT_EQ(loader.env["NETWORK"], "shell");
}

// A .env file sets the harness's settings and nothing else: not the
// process's own environment (HOME, a proxy libcurl would send the master key
// through, library and locale variables). The names it could not set are
// named once in a WARN, their values nowhere.
// The known-hosts file comes from the layers as every setting does, under
// the key knownhosts (variable KNOWNHOSTS); unset, it stays empty.
TEST(Config, KnownHostsFromEachLayer) {
  struct Row {
    std::optional<std::string> option, env, dotenv, file;
    std::string want;  // the winning file's name, "" for none
  };
  const Row rows[] = {
      {"opt", "env", "dot", "file", "opt"},
      {std::nullopt, "env", "dot", "file", "env"},
      {std::nullopt, std::nullopt, "dot", "file", "dot"},
      {std::nullopt, std::nullopt, std::nullopt, "file", "file"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    Loader loader;
    const auto path = [&loader](const std::string& name) {
      return loader.home.write(name, "127.0.0.2 ssh-ed25519 AAAA\n").string();
    };
    std::map<std::string, OptionValue> given;
    if (row.option) {
      given["knownhosts"] = path(*row.option);
    }
    if (row.env) {
      loader.env["KNOWNHOSTS"] = path(*row.env);
    }
    if (row.dotenv) {
      loader.cwd.write(".env", "KNOWNHOSTS=" + path(*row.dotenv) + "\n");
    }
    if (row.file) {
      loader.home.write(".test.yaml", "knownhosts: " + path(*row.file) + "\n");
    }
    const std::string want = row.want.empty() ? "" : (loader.home.path() / row.want).string();
    EXPECT_EQ(loader.config(given).KnownHosts, want);
  }
}

// A known-hosts file that was asked for but cannot be read stops the start,
// rather than failing every call to a machine later.
TEST(Config, KnownHostsThatCannotBeReadFailTheLoad) {
  Loader loader;
  const std::string missing = (loader.home.path() / "missing").string();
  const std::string folder = loader.home.path().string();
  const std::pair<std::string, std::string> rows[] = {
      {missing,
       "the known-hosts file cannot be read: open " + missing + ": no such file or directory"},
      {folder, "the known-hosts file cannot be read: read " + folder + ": is a directory"},
  };
  for (const auto& [path, error] : rows) {
    SCOPED_TRACE(path);
    loader.env["KNOWNHOSTS"] = path;
    const auto result = loader.load();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, error);
  }
}

TEST(Config, DotenvSetsOnlyTheHarnessSettings) {
  test::LogCapture logs;
  Loader loader;
  const std::string home = loader.env["HOME"];
  loader.cwd.write(".env",
                   "HOME=/tmp/planted-home\n"
                   "https_proxy=http://127.0.0.1:9/proxy-value\n"
                   "export LD_PRELOAD=/tmp/planted.so\n"
                   "LC_ALL=planted-locale\n"
                   "NETWORK=from-dotenv\n"
                   "network=lower-case-is-no-setting\n"
                   "DIGITALOCEAN_API_URL=http://127.0.0.1:2\n"
                   "ECHO_SERVICE=1.1.1.1\n"
                   "MASTERKEY=dotenv-master-key\n"
                   "HOME=/tmp/planted-again\n");
  const Config c = loader.config();
  EXPECT_EQ(c.Network, "from-dotenv");
  EXPECT_EQ(c.Masterkey, "dotenv-master-key");
  const std::map<std::string, std::string> want = {
      {"HOME", home},
      {"NETWORK", "from-dotenv"},
      {"DIGITALOCEAN_API_URL", "http://127.0.0.1:2"},
      {"ECHO_SERVICE", "1.1.1.1"},
      {"MASTERKEY", "dotenv-master-key"},
  };
  EXPECT_EQ(loader.env, want);

  const auto warnings = logs.records("WARN");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0]["msg"],
            "ignored names in the .env file: it sets only the harness's settings");
  EXPECT_EQ(warnings[0]["names"], "HOME, https_proxy, LD_PRELOAD, LC_ALL, network");
  for (const auto& record : logs.records()) {
    const std::string line = record.dump();
    for (const char* value : {"planted", "proxy-value", "lower-case", "dotenv-master-key"}) {
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(value)));
    }
  }
}

TEST(Config, DotenvWithOnlySettingsWarnsOfNothing) {
  test::LogCapture logs;
  Loader loader;
  loader.cwd.write(".env", "# settings only\nNETWORK=a\nexport TAG=b\n");
  EXPECT_EQ(loader.config().Tag, "b");
  EXPECT_TRUE(logs.records("WARN").empty());
}

// Without HOME in the environment a .env cannot supply one: the run stops
// instead of reading a configuration file and SSH key from a planted home.
TEST(Config, DotenvCannotChooseTheHomeDirectory) {
  Loader loader;
  const test::TempDir planted;
  planted.write(".test.yaml", "network: planted\n");
  planted.write(".ssh/id_ed25519", "planted key\n");
  loader.env.erase("HOME");
  loader.cwd.write(".env", "HOME=" + planted.path().string() + "\n");
  const auto result = loader.load();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "$HOME is not defined");
}

// A .env chooses the server, the master key and the SSH key of a run, so one
// that another user owns or may write is refused before anything is taken
// from it.
TEST(Config, DotenvOfAnotherUserOrWritableByOthersIsRefused) {
  struct Row {
    std::string name;
    mode_t mode;
    uid_t owner;
    std::string reason;  // after the path; empty: the file is used
  };
  const uid_t me = ::geteuid();
  const Row rows[] = {
      {"ours, 0600", 0600, me, ""},
      {"ours, 0644", 0644, me, ""},
      {"ours, writable by the group", 0660, me, " is not used: others may write to it (mode 0660)"},
      {"ours, writable by all", 0646, me, " is not used: others may write to it (mode 0646)"},
      {"another user's, 0600", 0600, 65534,
       " is not used: it belongs to user 65534, not to the running user " + std::to_string(me)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Loader loader;
    const auto path = loader.cwd.write(".env", "NETWORK=from-dotenv\n");
    ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
    // The tests run as root, which may give a file away.
    ASSERT_EQ(::chown(path.c_str(), row.owner, static_cast<gid_t>(-1)), 0);
    const auto result = loader.load();
    if (row.reason.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(result->config.Network, "from-dotenv");
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, path.string() + row.reason);
    EXPECT_FALSE(loader.env.contains("NETWORK"));
  }
}

TEST(Config, ListsFromEachLayer) {
  {
    Loader loader;
    loader.env["RANGES"] = "10.1.0.0/24,10.2.0.0/24";
    EXPECT_EQ(loader.config().Ranges, (std::vector<std::string>{"10.1.0.0/24", "10.2.0.0/24"}));
  }
  {
    Loader loader;
    loader.home.write(".test.yaml", "ranges:\n  - 10.5.0.0/24\n  - 10.6.0.0/24\n");
    EXPECT_EQ(loader.config().Ranges, (std::vector<std::string>{"10.5.0.0/24", "10.6.0.0/24"}));
  }
  {
    Loader loader;
    loader.env["RANGES"] = "10.1.0.0/24";
    const std::vector<std::string> line = {"10.7.0.0/24", "10.8.0.0/24"};
    EXPECT_EQ(loader.config({{"ranges", line}}).Ranges, line);
  }
}

TEST(Config, DebugSettingDecodesFromEnvironment) {
  Loader loader;
  loader.env["DEBUG"] = "true";
  EXPECT_TRUE(loader.config().Debug);
  loader.env["DEBUG"] = "sometimes";
  const auto bad = loader.load();
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text.find("debug"), std::string::npos);
}

TEST(Config, ServerVariableCountsOnlyWhenTheFileHasTheKey) {
  Loader loader;
  loader.env["SERVER"] = "from-env";
  EXPECT_EQ(loader.config().Server, "");
  loader.home.write(".test.yaml", "Server: from-file\n");
  EXPECT_EQ(loader.config().Server, "from-env");
  loader.env.erase("SERVER");
  EXPECT_EQ(loader.config().Server, "from-file");
}

TEST(Config, FileKeysIgnoreCaseAndBlockKeysKeepTheirText) {
  Loader loader;
  loader.home.write(
      ".test.yaml",
      "NetWork: mixed\nunrelated: 5\ntimeout: soon\nkey: |\n  line one\n  line two\n");
  const auto result = loader.load();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->configFileUsed, (loader.home.path() / ".test.yaml").string());
  EXPECT_EQ(result->config.Network, "mixed");
  EXPECT_EQ(result->config.Key, "line one\nline two\n");
}

TEST(Config, ConfigOptionSelectsTheFileByExtension) {
  struct Row {
    std::string name;
    std::string text;
    bool used;
  };
  const Row rows[] = {
      {"settings.yaml", "network: a\n", true},
      {"settings.YML", "network: a\n", true},
      {"settings.json", R"({"network": "a"})", true},
      {"settings.toml", "network = \"a\"\n", false},
      {"settings", "network: a\n", false},
      {"broken.yaml", "network: [unclosed\n", false},
      {"list.yaml", "- a\n- b\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Loader loader;
    loader.home.write(".test.yaml", "network: home\n");
    const auto path = loader.cwd.write(row.name, row.text);
    const auto result = loader.load({}, path.string());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->configFileUsed.has_value(), row.used);
    EXPECT_EQ(result->config.Network, row.used ? "a" : "default-network");
  }
  Loader loader;
  const auto missing = loader.load({}, (loader.cwd.path() / "nope.yaml").string());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->configFileUsed.has_value());
}

// Files no person wrote: the parser's own limits reject them and the file
// is left out whole, as an unreadable file is (no "Using config file").
TEST(Config, HostileFilesAreLeftOut) {
  std::string binary;
  for (int i = 0; i < 4096; ++i) {
    binary += static_cast<char>((i * 7919 + 13) % 256);
  }
  const std::string deep(100000, '[');
  struct Row {
    std::string name;
    std::string text;
  };
  const Row rows[] = {
      {"nested 100,000 deep", deep + std::string(100000, ']') + "\n"},
      {"nested 100,000 deep under a key", "network: " + deep + "\n"},
      {"binary", binary},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Loader loader;
    loader.home.write(".test.yaml", row.text);
    const auto result = loader.load();
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_FALSE(result->configFileUsed.has_value());
    EXPECT_EQ(result->config.Network, "default-network");
  }
}

TEST(Config, ValuesThatCannotBeDecodedFailTheLoad) {
  for (const char* text : {"network: [a, b]\n", "tag: {x: 1}\n", "ranges: {a: b}\n",
                           "debug: [true]\n", "ranges: [[a]]\n"}) {
    SCOPED_TRACE(text);
    Loader loader;
    loader.home.write(".test.yaml", text);
    const auto result = loader.load();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text.find("cannot decode"), std::string::npos);
  }
}

TEST(Config, HomeMissingWithoutConfigOption) {
  Loader loader;
  loader.env.erase("HOME");
  const auto result = loader.load();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "$HOME is not defined");
}

TEST(Config, SshKeyFallbackKeepsBytesAndReportsReadErrors) {
  Loader loader;
  const std::string bytes = "key text\r\nwith a final line break\n";
  loader.home.write(".ssh/id_ed25519", bytes);
  EXPECT_EQ(loader.config().Key, bytes);
  EXPECT_EQ(loader.config({{"key", std::string("given")}}).Key, "given");

  std::filesystem::remove(loader.home.path() / ".ssh/id_ed25519");
  const auto result = loader.load();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "invalid configuration, ssh key not setopen " +
                                     loader.home.path().string() +
                                     "/.ssh/id_ed25519: no such file or directory");
}

TEST(Dotenv, ParsesCommonForms) {
  const auto parsed = parseDotenv(
      "A=1\n  B = two words \n# gone\n\nexport C=3\nD=\"x=y\\n\"\nE='$HOME'\nF=v # "
      "note\nnoequals\n=x\n");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"A", "1"}, {"B", "two words"}, {"C", "3"}, {"D", "x=y\n"}, {"E", "$HOME"}, {"F", "v"}};
  EXPECT_EQ(parsed, want);
}

}  // namespace
}  // namespace mw::config
