#pragma once
// Standing the lab up and taking it down, and the faults that the command line
// puts on machines. Needs root: it creates network namespaces, links, mounts
// and processes.

#include <expected>
#include <string>

#include "lab/layout.hpp"

namespace mw::lab {

struct UpOptions {
  std::string dir = kDefaultLabDir;
  std::string network = "harbor";
  int extraHosts = 0;
  bool enterprise = true;
};

// Cleans whatever a previous lab left at the same place first.
std::expected<Lab, Error> up(const UpOptions& options);

// Removes every namespace, link, mount, firewall table and process of the
// lab, and its folder. Safe on a half-made lab and when there is none;
// returns a line per thing removed.
std::vector<std::string> down(const std::string& dir);

enum class EnvFormat { Shell, Config, Json };

// What `env` prints: shell exports, a YAML configuration file, or a JSON
// object of the same variables for scripts.
std::expected<std::string, Error> environment(const Lab& lab, EnvFormat format);

// One line per machine and service, with what is running and the faults.
std::string status(const Lab& lab);

// Fault kinds: "interface-down", "sshd-stop", "drop-peer" (argument: the peer
// machine), "loss" (argument: percent, default 40), "no-forward", "no-nat".
std::expected<void, Error> fault(Lab& lab, const std::string& machine, const std::string& kind,
                                 const std::string& argument);
// Undoes every fault of the machine.
std::expected<void, Error> heal(Lab& lab, const std::string& machine);

// Changes what the server reports as Is_EE.
std::expected<void, Error> setEnterprise(Lab& lab, bool value);

// The command prefix that runs a command inside a machine (its network,
// mount and UTS namespaces).
std::vector<std::string> inMachine(const Machine& machine);

// Asks the running daemon to read the faults and settings again and bring
// every machine in line; returns once it has.
std::expected<void, Error> requestReconcile(const Lab& lab);

// Random bytes as lower-case hex.
std::string randomHex(std::size_t bytes);

}  // namespace mw::lab
