#pragma once
// The state of every machine after a scenario printed false: read-only
// commands on each mesh host and on the external client, one file per
// machine. And what the network still carries when the suite ends.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "meshward/inventory.hpp"
#include "remote/runner.hpp"

namespace mw::suite {

inline constexpr std::array<const char*, 4> kDiagnosticCommands = {
    "wg show meshward dump", "ip -br addr", "ip route", "ip -6 route"};

struct Machine {
  std::string name;
  std::string address;  // where SSH reaches it; empty when it could not be found
  std::string missing;  // why there is no address
};

// The mesh hosts of the inventory, then the droplet "extclient" of the tag.
std::vector<Machine> diagnosticMachines(const config::Config& config);

// Writes dir/<machine>.txt for every machine, the machines in parallel;
// returns the files written, as paths under dir. An unreachable machine's
// file says so.
std::vector<std::filesystem::path> collectDiagnostics(const config::Config& config,
                                                      remote::Runner& runner,
                                                      const std::vector<Machine>& machines,
                                                      const std::filesystem::path& dir);

// A machine name as a file name: anything but letters, digits, '.', '-' and
// '_' becomes '_', and a leading '.' too.
std::string fileName(const std::string& name);

// The egress, ingress, relay and internet gateways still set, one line each.
std::vector<std::string> leftBehind(const std::vector<meshward::Wardagent>& inventory);

}  // namespace mw::suite
