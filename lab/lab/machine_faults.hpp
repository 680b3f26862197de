#pragma once
// The faults that the command line puts on machines, and undoing them.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lab/layout.hpp"

namespace mw::lab {

// Fault kinds: "interface-down", "sshd-stop", "drop-peer" (argument: the peer
// machine), "loss" (argument: percent, default 40), "no-forward", "no-nat",
// "agent-stop" (the machine applies no more changes of the server's state and
// keeps its configuration; heal makes it catch up at once), "mtu" (argument:
// bytes, 576 to 9000; longer packets through the uplink are dropped without
// an answer, the machine's sshd's excepted), "leak" (argument: the peer
// machine, whose mesh addresses the machine routes out of its uplink,
// around the tunnel).
std::expected<void, Error> fault(Lab& lab, const std::string& machine, const std::string& kind,
                                 const std::string& argument);
// Undoes every fault of the machine.
std::expected<void, Error> heal(Lab& lab, const std::string& machine);

// Changes what the server reports as Is_EE.
std::expected<void, Error> setEnterprise(Lab& lab, bool value);

// A command run on the host, with what it reads on standard input.
struct HostCommand {
  std::vector<std::string> argv{};
  std::string input{};
  bool operator==(const HostCommand&) const = default;
};

// What fault() does, worked out before anything is done; faults are the
// lab's faults as saved before.
struct FaultPlan {
  Faults faults{};  // the lab's faults afterwards, to be saved
  // loss, mtu: the machine's fault rules, made from both its loss and its
  // mtu, replaced in one nftables transaction (when it fails, the machine
  // keeps what it had and nothing is saved).
  std::optional<HostCommand> rules{};
  bool stopSshd = false;  // sshd-stop: the machine's sshd is stopped if it runs
  // The reconciler puts the fault in place (interface-down, drop-peer,
  // no-forward, no-nat, agent-stop, leak); when the machines cannot take it,
  // the faults as they were are saved again.
  bool reconcile = false;
  bool operator==(const FaultPlan&) const = default;
};
std::expected<FaultPlan, Error> planFault(const Lab& lab, const Faults& faults,
                                          const std::string& machine, const std::string& kind,
                                          const std::string& argument);

// What heal() does: every fault of the machine leaves the list, its loss and
// mtu rules go (clearRules, whose failure is no error: there may be none), its
// sshd is started again when it does not run, and a mesh machine is
// reconciled.
struct HealPlan {
  Faults faults{};  // the lab's faults afterwards, to be saved
  HostCommand clearRules{};
  bool reconcile = false;
  bool operator==(const HealPlan&) const = default;
};
std::expected<HealPlan, Error> planHeal(const Lab& lab, const Faults& faults,
                                        const std::string& machine);

}  // namespace mw::lab
