// The configuration layers: a .env file, the environment it feeds and a
// configuration file, loaded the way the harness loads them at start-up.
//
// Input: the .env text, a zero byte, then the configuration file's text
// (YAML, which also reads JSON).

#include "config/config.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace {

using namespace mw;

// A private home for the process: .test.yaml, .env and the SSH key file.
const std::string& home() {
  static const std::string dir = [] {
    // The function mkdtemp overwrites the X's in place, so it needs a writable buffer. The
    // enclosing static runs this once, and every input of the process reuses the directory.
    std::string pattern = "/tmp/mw-fuzz-config-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    fuzz::check(made != nullptr, "a scratch directory can be made");
    std::string path(made);
    ::mkdir((path + "/.ssh").c_str(), 0700);
    std::ofstream(path + "/.ssh/id_ed25519") << "key text\n";
    return path;
  }();
  return dir;
}

// Truncating removes what the previous input left, and writing by length keeps zero bytes. The
// stream closes on return, so the text is in the file before the loader reads it.
void write(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// No option gets a third value; the precedence checks after loading depend on that.
std::vector<config::OptionBinding> defaults() {
  return {
      {"debug", false, std::nullopt},
      {"cleanup", false, std::nullopt},
      {"network", std::string("harbor"), std::nullopt},
      {"digitalocean_token", std::string(), std::nullopt},
      {"api", std::string("https://api.meshward.example.com"), std::nullopt},
      {"tag", std::string("harbor"), std::nullopt},
      {"masterkey", std::string(), std::nullopt},
      {"timeout", 1LL, std::nullopt},
      {"key", std::string(), std::nullopt},
      {"ranges", std::vector<std::string>{"10.0.3.0/24"}, std::nullopt},
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Only the first zero byte divides the input; later ones belong to the configuration file.
  // Without one, everything is .env text and the file is empty.
  const std::size_t split = input.find('\0');
  const std::string_view dotenv = input.substr(0, split);
  const std::string_view file =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  for (const auto& [name, value] : config::parseDotenv(std::string(dotenv))) {
    fuzz::check(!name.empty(), "a variable has a name");
    // The check for an empty name has to come first: for an empty name, size() - 1 wraps around to
    // npos, the very value find_last_of returns when it finds nothing.
    fuzz::check(
        name.find_first_of(" \t\r\n") != 0 && name.find_last_of(" \t\r\n") != name.size() - 1,
        "a name is trimmed");
    fuzz::check(name.find('\n') == std::string::npos, "a name is one line");
  }

  write(home() + "/.env", dotenv);
  write(home() + "/.test.yaml", file);
  // This map stands in for the process environment, starting with HOME alone, so no variable of
  // the real one or of an earlier input affects the result.
  std::map<std::string, std::string> env{{"HOME", home()}};
  config::LoaderInput loader;
  loader.options = defaults();
  loader.dotenvPath = home() + "/.env";
  loader.getenv = [&env](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  loader.setenvIfUnset = [&env](const std::string& name, const std::string& value) {
    // A present name keeps its value with emplace, so a HOME line in the .env text cannot redirect
    // the loader away from the scratch directory.
    env.emplace(name, value);
  };
  // Loading may add variables to env through the callback above, so the checks below have to read
  // env after this call.
  const auto loaded = config::load(loader);
  if (!loaded) {
    fuzz::check(!loaded.error().text.empty(), "a load error has a text");
    return 0;
  }
  // Nothing is on the command line, so a set variable beats the file.
  for (const auto& [variable, field] :
       {std::pair{"NETWORK", &loaded->config.Network}, std::pair{"TAG", &loaded->config.Tag},
        std::pair{"MASTERKEY", &loaded->config.Masterkey}}) {
    // An unset or empty variable proves nothing about the field, which may then come from the file
    // or the default.
    if (const auto it = env.find(variable); it != env.end() && !it->second.empty()) {
      fuzz::check(*field == it->second, "a set variable beats the file");
    }
  }
  if (const auto it = env.find("RANGES"); it != env.end() && !it->second.empty()) {
    std::string joined;
    // Joining the entries again must give the variable's exact text, so empty entries count as
    // well: "a,,b" has to load as "a", "" and "b".
    for (std::size_t i = 0; i < loaded->config.Ranges.size(); ++i) {
      joined += (i == 0 ? "" : ",") + loaded->config.Ranges[i];
    }
    fuzz::check(joined == it->second, "RANGES is split at commas");
  }
  return 0;
}
