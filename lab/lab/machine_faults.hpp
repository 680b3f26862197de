#pragma once
// The faults that the command line puts on machines, and undoing them.

#include <expected>
#include <string>

#include "lab/layout.hpp"

namespace mw::lab {

// Fault kinds: "interface-down", "sshd-stop", "drop-peer" (argument: the peer
// machine), "loss" (argument: percent, default 40), "no-forward", "no-nat",
// "agent-stop" (the machine applies no more changes of the server's state and
// keeps its configuration; heal makes it catch up at once).
std::expected<void, Error> fault(Lab& lab, const std::string& machine, const std::string& kind,
                                 const std::string& argument);
// Undoes every fault of the machine.
std::expected<void, Error> heal(Lab& lab, const std::string& machine);

// Changes what the server reports as Is_EE.
std::expected<void, Error> setEnterprise(Lab& lab, bool value);

}  // namespace mw::lab
