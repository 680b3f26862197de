/*
 * Builds the run's settings from four layers: command line, environment, configuration file and
 * defaults. load first lets the .env file fill unset variables, then reads the YAML file, and for
 * each key takes the first layer that has a value. That value travels as a Found to decodeText,
 * decodeList or decodeFlag, which convert it according to its layer. Finally load fills in a
 * default SSH key and tests the known-hosts file. The .env step must come first, because the
 * environment lookups rely on it.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "config/fd.hpp"
#include "log/logger.hpp"

namespace mw::config {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes an unsigned char because tolower is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return "";
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Pieces are not trimmed: "a, b" gives "a" and " b". An empty text gives an empty list.
std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(text);
  while (std::getline(in, piece, ',')) {
    out.push_back(piece);
  }
  // getline reports nothing after a final comma, so the empty last piece is added by hand: "a,"
  // gives "a" and "".
  if (!text.empty() && text.back() == ',') {
    out.emplace_back();
  }
  return out;
}

// The values of one key in the three lower layers, before decoding.
using FileValues = std::map<std::string, YAML::Node>;

// Reads the configuration file: a YAML mapping of keys to values. Anything
// else (missing, unreadable, not a mapping, unknown format) gives nothing.
std::optional<FileValues> readConfigFile(const std::string& path, bool byExtension) {
  // A path from the config option must have a known extension; the default path skips this test.
  if (byExtension) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    // A dot before the last slash belongs to a directory: "conf.d/settings" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
      return std::nullopt;
    }
    const std::string extension = lower(path.substr(dot + 1));
    if (extension != "yaml" && extension != "yml" && extension != "json") {
      return std::nullopt;
    }
  }
  auto text = readFile(path);
  if (!text) {
    return std::nullopt;
  }
  try {
    const YAML::Node root = YAML::Load(*text);
    // An empty file counts as read, with no keys, so load still records and announces it.
    if (root.IsNull()) {
      return FileValues{};
    }
    if (!root.IsMap()) {
      return std::nullopt;
    }
    FileValues values;
    for (const auto& entry : root) {
      if (!entry.first.IsScalar()) {
        continue;
      }
      // Keys are stored in lower case to match the lookups in load. If two spellings of a key
      // collide, as with "Tag" and "tag", emplace keeps the first.
      values.emplace(lower(entry.first.Scalar()), entry.second);
    }
    return values;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// One layer's value for a key, as found.
struct Found {
  // Says which of the members below holds the value: env for Environment, node for File, option
  // for the other two.
  enum class From { CommandLine, Environment, File, Default } from;
  std::optional<OptionValue> option;  // command line or default
  std::string env;
  YAML::Node node;
};

// The value of a key found on the command line or as a default: from those
// layers, option always holds one.
const OptionValue& optionOf(const Found& found) {
  return *found.option;  // NOLINT(bugprone-unchecked-optional-access): as said above
}

// Accepts just the listed spellings. "yes", "tRUE" or a word with blanks around it gives nothing,
// which decodeFlag turns into an error.
std::optional<bool> parseBool(const std::string& text) {
  static const std::map<std::string, bool> kWords = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
  const auto it = kWords.find(text);
  if (it == kWords.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::string nodeKind(const YAML::Node& node) {
  if (node.IsSequence()) {
    return "a list";
  }
  if (node.IsMap()) {
    return "a mapping";
  }
  return "a text";
}

// Text from the environment or a scalar in the file is taken as written, so an unquoted 5 in the
// YAML gives "5". A list or mapping is refused rather than flattened.
std::expected<std::string, Error> decodeText(const std::string& key, const Found& found) {
  switch (found.from) {
    case Found::From::Environment:
      return found.env;
    case Found::From::File:
      if (found.node.IsNull()) {
        return std::string();
      }
      if (!found.node.IsScalar()) {
        return std::unexpected(
            errorf("cannot decode \"{}\": expected a text, got {}", key, nodeKind(found.node)));
      }
      return found.node.Scalar();
    default:
      if (const auto* text = std::get_if<std::string>(&optionOf(found))) {
        return *text;
      }
      // An integer option can also feed a text setting: 30 becomes "30".
      if (const auto* number = std::get_if<long long>(&optionOf(found))) {
        return std::to_string(*number);
      }
      return std::unexpected(errorf("cannot decode \"{}\": expected a text", key));
  }
}

std::expected<std::vector<std::string>, Error> decodeList(const std::string& key,
                                                          const Found& found) {
  switch (found.from) {
    case Found::From::Environment:
      return splitCommas(found.env);
    case Found::From::File: {
      if (found.node.IsNull()) {
        return std::vector<std::string>{};
      }
      // A single scalar is split like an environment value, so "a,b" gives two entries.
      if (found.node.IsScalar()) {
        return splitCommas(found.node.Scalar());
      }
      if (!found.node.IsSequence()) {
        return std::unexpected(errorf("cannot decode \"{}\": expected a list of texts, got {}", key,
                                      nodeKind(found.node)));
      }
      std::vector<std::string> out;
      for (const auto& element : found.node) {
        // Elements of a real list are not split: an element "a,b" stays one entry. An empty
        // element becomes an empty string, while a nested list or mapping is an error.
        if (!element.IsScalar() && !element.IsNull()) {
          return std::unexpected(
              errorf("cannot decode \"{}\": expected a list of texts, got {} in the list", key,
                     nodeKind(element)));
        }
        out.push_back(element.IsNull() ? std::string() : element.Scalar());
      }
      return out;
    }
    default:
      if (const auto* list = std::get_if<std::vector<std::string>>(&optionOf(found))) {
        return *list;
      }
      // A text option bound to this key is split at commas. A list option is returned above
      // unsplit, so one occurrence "a,b" remains a single entry.
      if (const auto* text = std::get_if<std::string>(&optionOf(found))) {
        return splitCommas(*text);
      }
      return std::unexpected(errorf("cannot decode \"{}\": expected a list of texts", key));
  }
}

std::expected<bool, Error> decodeFlag(const std::string& key, const Found& found) {
  // Environment and file both leave a word here for parseBool after the switch; a command-line or
  // default value is already a bool and returns at once.
  std::string text;
  switch (found.from) {
    case Found::From::Environment:
      text = found.env;
      break;
    case Found::From::File:
      if (found.node.IsNull()) {
        return false;
      }
      if (!found.node.IsScalar()) {
        return std::unexpected(
            errorf("cannot decode \"{}\": expected a flag, got {}", key, nodeKind(found.node)));
      }
      text = found.node.Scalar();
      break;
    default:
      if (const auto* flag = std::get_if<bool>(&optionOf(found))) {
        return *flag;
      }
      return std::unexpected(errorf("cannot decode \"{}\": expected a flag", key));
  }
  const auto value = parseBool(text);
  if (!value) {
    return std::unexpected(
        errorf("cannot decode \"{}\": cannot parse \"{}\" as a flag", key, text));
  }
  return *value;
}

// The .env file's text, or nothing when there is none to read (missing,
// unreadable, not a regular file). A file that is not the running user's, or
// that others may write, is refused: whoever can write it chooses the
// server, the master key and the SSH key of the run.
std::expected<std::optional<std::string>, Error> readDotenv(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  // fstat looks at the open descriptor, so the checks below describe the very file that is read,
  // even if the path is replaced meanwhile.
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(
        errorf("{} is not used: it belongs to user {}, not to the running user {}", path,
               info.st_uid, ::geteuid()));
  }
  // The two bits together are 0022: mode 0664 leaves 0020 and is refused, 0644 leaves 0 and
  // passes. The mask 07777 in the message drops the file type bits.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(errorf("{} is not used: others may write to it (mode {:04o})", path,
                                  info.st_mode & 07777U));
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    // A signal can interrupt a read before any data arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      return data;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
}

// Step 1: the harness's settings from the .env file, where not already set.
// The names of everything else are reported once, never their values.
std::expected<void, Error> applyDotenv(const LoaderInput& input) {
  // There are three outcomes: an error for a refused file, an empty optional for no file, which is
  // fine, and the text.
  auto text = readDotenv(input.dotenvPath);
  if (!text) {
    return std::unexpected(text.error());
  }
  const std::optional<std::string>& content = *text;
  if (!content) {
    return {};
  }
  std::vector<std::string> ignored;
  for (const auto& [name, value] : parseDotenv(*content)) {
    if (isDotenvSetting(name)) {
      // With the functions from processEnvironment, a variable that is already set wins over the
      // file. For a name repeated in the file the first line wins, since it has set the variable
      // by the time the second is reached.
      input.setenvIfUnset(name, value);
    } else if (std::find(ignored.begin(), ignored.end(), name) == ignored.end()) {
      ignored.push_back(name);
    }
  }
  if (!ignored.empty()) {
    log::warn("ignored names in the .env file: it sets only the harness's settings",
              {{"file", input.dotenvPath}, {"names", fmt::format("{}", fmt::join(ignored, ", "))}});
  }
  return {};
}

}  // namespace

// The comparison is case-sensitive, so "tag" is not a setting while "TAG" is. A new configuration
// key must be added here in upper case before the .env file can supply it.
bool isDotenvSetting(std::string_view name) {
  // The configuration keys' variables, and those read elsewhere:
  // DIGITALOCEAN_API_URL by the cloud client, ECHO_SERVICE by internetGateway.
  static constexpr std::string_view kNames[] = {"NETWORK",
                                                "SERVER",
                                                "DIGITALOCEAN_TOKEN",
                                                "TAG",
                                                "API",
                                                "MASTERKEY",
                                                "KEY",
                                                "RANGES",
                                                "DEBUG",
                                                "KNOWNHOSTS",
                                                "CLEANUP",
                                                "TIMEOUT",
                                                "DIGITALOCEAN_API_URL",
                                                "ECHO_SERVICE"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Returns the bytes unchanged, without trimming or newline conversion; an empty file is a success
// with an empty string. Errors carry the failed step, the path and errno.
std::expected<std::string, Error> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(systemError("open", path, errno));
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // close may overwrite errno, so the cause is saved before it.
      const int saved = errno;
      ::close(fd);
      return std::unexpected(systemError("read", path, saved));
    }
    if (n == 0) {
      break;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Reads one NAME=value pair per line and returns the pairs in file order, repeated names included.
// For example, "export KEY = value # note" loses "export ", is cut at the equals sign and then at
// " #", and gives KEY and "value". Blank lines, comments, and lines without an equals sign or a
// name are skipped.
std::vector<std::pair<std::string, std::string>> parseDotenv(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = trim(raw);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (line.rfind("export ", 0) == 0) {
      line = trim(line.substr(7));
    }
    // The first equals sign separates, so "A=b=c" gives A the value "b=c".
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      continue;
    }
    const std::string name = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (name.empty()) {
      continue;
    }
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      const char quote = value.front();
      std::string unquoted;
      bool closed = false;
      // Starts after the opening quote and stops at the matching one; whatever follows that, such
      // as a comment, is dropped.
      for (size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c == quote) {
          closed = true;
          break;
        }
        // Backslashes are special in double quotes alone: \n becomes a newline, and before another
        // character the backslash is removed, so \" does not end the value. Single quotes keep
        // them literally.
        if (quote == '"' && c == '\\' && i + 1 < value.size()) {
          const char next = value[++i];
          unquoted += next == 'n' ? '\n' : next;
          continue;
        }
        unquoted += c;
      }
      // If the closing quote is missing, the value is kept as written, with its opening quote and
      // backslashes.
      value = closed ? unquoted : value;
    } else {
      // A comment needs a blank before the sign: "a#b" stays whole, and "a #b" becomes "a".
      const auto comment = value.find(" #");
      if (comment != std::string::npos) {
        value = trim(value.substr(0, comment));
      }
    }
    out.emplace_back(name, value);
  }
  return out;
}

// Connects the loader to the real environment and leaves the other fields of input as they were.
// load reaches the environment through these two functions, so a caller can supply its own
// instead.
LoaderInput processEnvironment(LoaderInput input) {
  input.getenv = [](const std::string& name) -> std::optional<std::string> {
    // Loading the configuration comes first, before any other thread starts.
    const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
  // The final 0 tells setenv not to overwrite a variable that exists, even one that is set but
  // empty.
  input.setenvIfUnset = [](const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 0);  // NOLINT(concurrency-mt-unsafe): as getenv above
  };
  return input;
}

std::expected<LoadResult, Error> load(const LoaderInput& input) {
  // 1. The .env file supplies settings that are not already set.
  if (auto applied = applyDotenv(input); !applied) {
    return std::unexpected(applied.error());
  }

  // 2. The configuration file: the config option, else $HOME/.test.yaml.
  std::string filePath;
  bool byExtension = false;
  // A path from the option makes HOME unnecessary at this step; without the option a missing or
  // empty HOME ends the loading.
  if (!input.configOption.empty()) {
    filePath = input.configOption;
    byExtension = true;
  } else {
    const auto home = input.getenv("HOME");
    if (!home || home->empty()) {
      return std::unexpected(Error{"$HOME is not defined"});
    }
    filePath = *home + "/.test.yaml";
  }

  LoadResult result;
  // A file that gives nothing is not an error, even when the config option named it: the keys then
  // come from the other layers.
  const auto file = readConfigFile(filePath, byExtension);
  if (file) {
    result.configFileUsed = filePath;
    if (input.announceConfigFile) {
      input.announceConfigFile(filePath);
    }
  }

  // 3 to 6. Each key from the first layer that has it.
  std::map<std::string, const OptionBinding*> options;
  for (const auto& option : input.options) {
    // The map points into input.options, which stays unchanged during the call. If two bindings
    // have the same key, the first is used.
    options.emplace(lower(option.key), &option);
  }
  // Expects the key in lower case, as both maps store it. If "tag" is an option and also in the
  // file, and TAG is set, the variable wins unless the option was written on the command line.
  auto find = [&](const std::string& key) -> std::optional<Found> {
    const auto option = options.find(key);
    const bool filePresent = file && file->contains(key);
    // A key written without a value ("network:") supplies none.
    const bool fileHas = filePresent && !file->at(key).IsNull();
    const bool known = option != options.end() || filePresent;
    // The environment alone does not make a key known: a variable is looked at when an option or
    // the file also names that key.
    if (!known) {
      return std::nullopt;
    }
    // Tested for presence, not content, so an empty text given on the command line still wins over
    // the lower layers.
    if (option != options.end() && option->second->given) {
      return Found{Found::From::CommandLine, option->second->given, {}, {}};
    }
    // An empty variable counts as unset and lets the file or the default through.
    if (const auto env = input.getenv(upper(key)); env && !env->empty()) {
      return Found{Found::From::Environment, std::nullopt, *env, {}};
    }
    if (fileHas) {
      return Found{Found::From::File, std::nullopt, {}, file->at(key)};
    }
    if (option == options.end()) {
      return std::nullopt;  // only the file names it, and without a value
    }
    return Found{Found::From::Default, option->second->defaultValue, {}, {}};
  };

  Config& config = result.config;
  const std::pair<const char*, std::string*> textFields[] = {
      {"network", &config.Network},
      {"server", &config.Server},
      {"digitalocean_token", &config.DigitalOcean_Token},
      {"tag", &config.Tag},
      {"api", &config.Api},
      {"masterkey", &config.Masterkey},
      {"key", &config.Key},
      {"knownhosts", &config.KnownHosts}};
  // A key for which find has nothing leaves its field at the value Config starts with. The first
  // value that cannot be decoded ends the loading.
  for (const auto& [key, field] : textFields) {
    if (const auto found = find(key)) {
      auto value = decodeText(key, *found);
      if (!value) {
        return std::unexpected(value.error());
      }
      *field = std::move(*value);
    }
  }
  if (const auto found = find("ranges")) {
    auto value = decodeList("ranges", *found);
    if (!value) {
      return std::unexpected(value.error());
    }
    config.Ranges = std::move(*value);
  }
  if (const auto found = find("debug")) {
    auto value = decodeFlag("debug", *found);
    if (!value) {
      return std::unexpected(value.error());
    }
    config.Debug = *value;
  }

  // 7. Without a configured key, the user's default key file, byte for byte.
  if (config.Key.empty()) {
    // HOME may still be unset here if the config option was used; the path then starts at the root
    // directory.
    const std::string home = input.getenv("HOME").value_or("");
    auto key = readFile(home + "/.ssh/id_ed25519");
    if (!key) {
      return std::unexpected(Error{"invalid configuration, ssh key not set" + key.error().text});
    }
    // Key holds the key's contents, not the path of its file.
    config.Key = std::move(*key);
  }

  // 8. A known-hosts file that was asked for must be there to read: every
  // call would fail on it otherwise.
  if (!config.KnownHosts.empty()) {
    // The contents are thrown away: this tests that the file can be read now, and the setting
    // remains a path.
    if (auto known = readFile(config.KnownHosts); !known) {
      return std::unexpected(Error{"the known-hosts file cannot be read: " + known.error().text});
    }
  }
  return result;
}

}  // namespace mw::config
