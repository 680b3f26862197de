#pragma once
// The harness options shared by every front-end: names, short forms, kinds,
// defaults and help texts. Each option binds the configuration key of the
// same name.

#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace mw::config {

enum class OptionKind { Text, Flag, Integer, List };

struct OptionSpec {
  std::string name;
  char shortName = 0;  // 0: none
  OptionKind kind = OptionKind::Text;
  OptionValue defaultValue;
  std::string help;
  // The configuration key the option sets (its environment variable is the
  // key in upper case); empty when it is the option's name.
  std::string setting{};
};

// The configuration key an option sets: "knownhosts" for --known-hosts,
// otherwise the option's name.
std::string settingKey(const OptionSpec& spec);

// The persistent options, in the order of registration.
const std::vector<OptionSpec>& persistentOptions();

// The names a parser registers an option under: "-d,--debug", or "--config"
// for an option without a short form.
std::string optionNames(const OptionSpec& spec);

// Storage for one persistent option while a front-end's parser fills it: the
// parser writes the field of the option's kind and tells whether the option
// stood on the command line.
struct OptionSlot {
  const OptionSpec* spec = nullptr;
  std::function<bool()> given;  // asked once parsing is over; unset: not given
  std::string text;
  bool flag = false;
  long long integer = 0;
  std::vector<std::string> list;

  [[nodiscard]] OptionValue value() const;
};

// One empty slot per persistent option, in their order.
std::vector<OptionSlot> optionSlots();

// What the filled slots contribute to the settings.
struct CommandLineOptions {
  std::vector<OptionBinding> options;  // every option but config, in slot order
  std::string configOption;            // the config option's value; "" when not given
  bool debug = false;                  // debug was given and is set
};

CommandLineOptions commandLineOptions(const std::vector<OptionSlot>& slots);

// The API base URL used when none is configured.
inline constexpr const char* kDefaultApi = "https://api.meshward.example.com";

}  // namespace mw::config
