#pragma once
// What the lab tells its users: the variables meshward-test needs to use
// it (`env`), and the state of its machines, services and faults (`status`).

#include <expected>
#include <string>

#include "lab/layout.hpp"

namespace mw::lab {

enum class EnvFormat { Shell, Config, Json };

// What `env` prints: shell exports, a YAML configuration file, or a JSON
// object of the same variables for scripts.
std::expected<std::string, Error> environment(const Lab& lab, EnvFormat format);

// One line per machine and service, with what is running and the faults.
std::string status(const Lab& lab);

}  // namespace mw::lab
