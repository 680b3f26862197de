#pragma once
// The harness settings and their layered loader: command-line option, then
// environment variable (which a .env file may supply), then configuration
// file, then the option's default.

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "log/error.hpp"

namespace mw::config {

struct Config {
  std::string Network;
  std::string Server;
  std::string DigitalOcean_Token;
  std::string Tag;
  std::string Api;
  std::string Masterkey;
  std::vector<std::string> Ranges;
  std::string Key;  // the SSH private key text itself
  // A known_hosts file every machine's host key must be in; empty: any host
  // key is accepted.
  std::string KnownHosts;
  bool Debug = false;
};

// A value of one option as the command line holds it.
using OptionValue = std::variant<std::string, bool, long long, std::vector<std::string>>;

// One persistent option of the root command, bound to the configuration key of
// the same name.
struct OptionBinding {
  std::string key;
  OptionValue defaultValue;
  std::optional<OptionValue> given;  // set when the option was on the command line
};

struct LoaderInput {
  std::vector<OptionBinding> options;
  std::string configOption;  // value of the config option on the command line
  // Environment look-up; returns nothing for a variable that is not set.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Sets a variable unless it is already set (for the .env file).
  std::function<void(const std::string&, const std::string&)> setenvIfUnset;
  std::string dotenvPath = ".env";
  // Told the path of the configuration file once it has been read, before
  // its values are decoded.
  std::function<void(const std::string&)> announceConfigFile;
};

struct LoadResult {
  Config config;
  std::optional<std::string> configFileUsed;  // path of the file that was read
};

// Steps 1 to 8 of the start-up: .env, file choice, layers, decoding, the SSH
// key fallback and the known-hosts file's check (it must be readable). The error text is the reason
// to print after "Error: ".
std::expected<LoadResult, Error> load(const LoaderInput& input);

// The names a .env file may set: the environment variables of the
// configuration keys and the other variables the harness itself reads
// (DIGITALOCEAN_API_URL, ECHO_SERVICE). A .env file is trusted like the
// command line, but it never sets the process's own environment (HOME, a
// proxy, library or locale variables): any other name in it is ignored.
bool isDotenvSetting(std::string_view name);

// Parses NAME=VALUE lines of a .env file (comments, quotes, an export prefix).
std::vector<std::pair<std::string, std::string>> parseDotenv(const std::string& text);

// Reads a whole file unchanged; the error reads "open <path>: <reason>".
std::expected<std::string, Error> readFile(const std::string& path);

// The process environment as the loader uses it.
LoaderInput processEnvironment(LoaderInput input);

}  // namespace mw::config
