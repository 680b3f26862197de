#pragma once
// The harness options shared by every front-end: names, short forms, kinds,
// defaults and help texts. Each option binds the configuration key of the
// same name.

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
};

// The persistent options, in the order of registration.
const std::vector<OptionSpec>& persistentOptions();

// The API base URL used when none is configured.
inline constexpr const char* kDefaultApi = "https://api.meshward.example.com";

}  // namespace mw::config
