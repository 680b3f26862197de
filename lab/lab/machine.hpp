#pragma once
// One lab machine: its network namespace and uplink, the anchor process
// that holds its mount and UTS namespaces, its sshd and its WireGuard
// interface.

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "lab/layout.hpp"

namespace mw::lab {

// Makes the machine's namespaces, uplink, folders and anchor process, and
// starts its sshd (and wireguard-go on a mesh machine). Records the PIDs in m.
std::expected<void, Error> createMachine(const Lab& lab, Machine& m);

// Starts the machine's sshd and waits until it accepts connections.
std::expected<pid_t, Error> startSshd(const Lab& lab, const Machine& m);

// The command prefix that runs a command inside a machine (its network,
// mount and UTS namespaces).
std::vector<std::string> inMachine(const Machine& machine);

}  // namespace mw::lab
