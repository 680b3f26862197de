#include "lab/machine_faults.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "lab/daemon_client.hpp"
#include "lab/machine.hpp"
#include "lab/process.hpp"
#include "lab/text.hpp"

namespace mw::lab {
namespace {

constexpr std::array<std::string_view, 10> kFaultKinds = {
    "interface-down", "sshd-stop",  "drop-peer", "loss", "no-forward",
    "no-nat",         "agent-stop", "mtu",       "leak", "icmp-leak"};

// The machine's value in a list of (machine, value) faults, if it has one.
template <typename Value>
std::optional<Value> valueOf(const std::vector<std::pair<std::string, Value>>& list,
                             const std::string& machine) {
  const auto it = std::find_if(list.begin(), list.end(),
                               [&](const auto& item) { return item.first == machine; });
  return it == list.end() ? std::nullopt : std::optional<Value>(it->second);
}

// The machine's fault rules, from its loss and mtu faults: tables of its own,
// replacing the ones before in the same transaction. Loss drops that share of
// the UDP packets arriving on its uplink (none at 0). Mtu drops, silently,
// every packet longer than its bytes (the whole IP packet) reaching or leaving
// the uplink, forwarded ones included. Those leaving are dropped where the
// link sends them (the netdev egress hook), as a router on the path would:
// the machine's own programs see their sends succeed, as they would in front
// of a path with a smaller MTU. TCP port 22 of the machine's own sshd is let
// through both ways, so that the lab still reaches it.
std::string faultRules(const Faults& faults, const std::string& machine) {
  std::string chains;
  if (const auto percent = valueOf(faults.loss, machine)) {
    std::string rule;
    if (*percent >= 100) {
      rule = fmt::format("    iifname \"{}\" meta l4proto udp drop\n", kUplink);
    } else if (*percent > 0) {
      rule = fmt::format("    iifname \"{}\" meta l4proto udp numgen random mod 100 < {} drop\n",
                         kUplink, *percent);
    }
    chains += fmt::format(
        "  chain input {{\n"
        "    type filter hook input priority -5; policy accept;\n"
        "{}"
        "  }}\n",
        rule);
  }
  std::string leaving;
  if (const auto bytes = valueOf(faults.mtu, machine)) {
    chains += fmt::format(
        "  chain prerouting {{\n"
        "    type filter hook prerouting priority -5; policy accept;\n"
        "    iifname \"{0}\" tcp dport 22 accept\n"
        "    iifname \"{0}\" meta length > {1} drop\n"
        "  }}\n",
        kUplink, *bytes);
    // IPv6's length field leaves out its 40-byte header.
    leaving = fmt::format(
        "table netdev {0} {{\n"
        "  chain egress {{\n"
        "    type filter hook egress device \"{1}\" priority -5; policy accept;\n"
        "    tcp sport 22 accept\n"
        "    ip length > {2} drop\n"
        "    ip6 length > {3} drop\n"
        "  }}\n"
        "}}\n",
        kFaultNftTable, kUplink, *bytes, *bytes - 40);
  }
  return fmt::format(
      "table inet {0} {{}}\n"
      "delete table inet {0}\n"
      "table netdev {0} {{}}\n"
      "delete table netdev {0}\n"
      "table inet {0} {{\n"
      "{1}"
      "}}\n"
      "{2}",
      kFaultNftTable, chains, leaving);
}

// A whole number in [low, high], or nothing.
std::optional<int> wholeNumber(const std::string& text, int low, int high) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used == text.size() && value >= low && value <= high) {
      return value;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The loss percentage: 40 when not given, else a whole number from 0 to 100.
std::expected<int, Error> lossPercent(const std::string& argument) {
  const auto percent = argument.empty() ? 40 : wholeNumber(argument, 0, 100);
  if (!percent) {
    return std::unexpected(errorf("loss needs a percentage from 0 to 100, not \"{}\"", argument));
  }
  return *percent;
}

// The largest packet through the uplink: a whole number of bytes from 576
// (what every IPv4 host must take) to 9000 (jumbo frames).
std::expected<int, Error> mtuBytes(const std::string& argument) {
  const auto bytes = wholeNumber(argument, 576, 9000);
  if (!bytes) {
    return std::unexpected(
        errorf("mtu needs a whole number of bytes from 576 to 9000, not \"{}\"", argument));
  }
  return *bytes;
}

template <typename List, typename Pred>
void removeIf(List& list, Pred pred) {
  list.erase(std::remove_if(list.begin(), list.end(), pred), list.end());
}

// A lab machine by name: the internet machine takes no faults.
std::expected<const Machine*, Error> faultableMachine(const Lab& lab, const std::string& machine) {
  const Machine* m = lab.machine(machine);
  if (m == nullptr || m->role == Role::Internet) {
    return std::unexpected(errorf("no lab machine named {}", machine));
  }
  return m;
}

}  // namespace

std::expected<FaultPlan, Error> planFault(const Lab& lab, const Faults& faults,
                                          const std::string& machine, const std::string& kind,
                                          const std::string& argument) {
  const auto m = faultableMachine(lab, machine);
  if (!m) {
    return std::unexpected(m.error());
  }
  if (std::find(kFaultKinds.begin(), kFaultKinds.end(), kind) == kFaultKinds.end()) {
    return std::unexpected(
        errorf("unknown fault {}; known: {}", kind, fmt::join(kFaultKinds, ", ")));
  }
  FaultPlan plan;
  plan.reconcile = kind == "interface-down" || kind == "drop-peer" || kind == "no-forward" ||
                   kind == "no-nat" || kind == "agent-stop" || kind == "leak" ||
                   kind == "icmp-leak";
  if (plan.reconcile && (*m)->role != Role::Mesh) {
    return std::unexpected(errorf("{} is not a mesh machine", machine));
  }
  // A machine whose agent is stopped takes nothing new, the lab's own mesh
  // faults included: refused rather than reported as in place.
  if (plan.reconcile && contains(faults.agentStopped, machine)) {
    return std::unexpected(
        errorf("the agent of {} is stopped; heal {} before putting another fault on it", machine,
               machine));
  }
  plan.faults = faults;
  if (kind == "interface-down") {
    plan.faults.interfaceDown.push_back(machine);
  } else if (kind == "no-forward") {
    plan.faults.noForwarding.push_back(machine);
  } else if (kind == "no-nat") {
    plan.faults.noNat.push_back(machine);
  } else if (kind == "agent-stop") {
    plan.faults.agentStopped.push_back(machine);
  } else if (kind == "drop-peer") {
    const Machine* peer = lab.machine(argument);
    if (peer == nullptr || peer->role != Role::Mesh || argument == machine) {
      return std::unexpected(errorf("drop-peer needs another mesh machine, not \"{}\"", argument));
    }
    plan.faults.droppedPeers.emplace_back(machine, argument);
  } else if (kind == "leak" || kind == "icmp-leak") {
    const Machine* peer = lab.machine(argument);
    if (peer == nullptr || peer->role != Role::Mesh || argument == machine) {
      return std::unexpected(errorf("{} needs another mesh machine, not \"{}\"", kind, argument));
    }
    auto& list = kind == "leak" ? plan.faults.leaks : plan.faults.icmpLeaks;
    const std::pair<std::string, std::string> leak(machine, argument);
    if (std::find(list.begin(), list.end(), leak) == list.end()) {
      list.push_back(leak);
    }
  } else if (kind == "loss" || kind == "mtu") {
    // The machine's new value replaces its old one; its other rules stay.
    const auto value = kind == "loss" ? lossPercent(argument) : mtuBytes(argument);
    if (!value) {
      return std::unexpected(value.error());
    }
    auto& list = kind == "loss" ? plan.faults.loss : plan.faults.mtu;
    removeIf(list, [&](const auto& item) { return item.first == machine; });
    list.emplace_back(machine, *value);
    plan.rules = HostCommand{{"ip", "netns", "exec", (*m)->netns(), "nft", "-f", "-"},
                             faultRules(plan.faults, machine)};
  } else if (kind == "sshd-stop") {
    plan.stopSshd = true;
    plan.faults.sshdStopped.push_back(machine);
  }
  return plan;
}

std::expected<HealPlan, Error> planHeal(const Lab& lab, const Faults& faults,
                                        const std::string& machine) {
  const auto m = faultableMachine(lab, machine);
  if (!m) {
    return std::unexpected(m.error());
  }
  HealPlan plan;
  plan.faults = faults;
  const auto named = [&machine](const std::string& name) { return name == machine; };
  removeIf(plan.faults.interfaceDown, named);
  removeIf(plan.faults.noForwarding, named);
  removeIf(plan.faults.noNat, named);
  removeIf(plan.faults.sshdStopped, named);
  removeIf(plan.faults.agentStopped, named);
  removeIf(plan.faults.droppedPeers, [&](const auto& item) { return item.first == machine; });
  removeIf(plan.faults.loss, [&](const auto& item) { return item.first == machine; });
  removeIf(plan.faults.mtu, [&](const auto& item) { return item.first == machine; });
  removeIf(plan.faults.leaks, [&](const auto& item) { return item.first == machine; });
  removeIf(plan.faults.icmpLeaks, [&](const auto& item) { return item.first == machine; });
  plan.clearRules = HostCommand{{"ip", "netns", "exec", (*m)->netns(), "nft", "-f", "-"},
                                fmt::format("table inet {0} {{}}\n"
                                            "delete table inet {0}\n"
                                            "table netdev {0} {{}}\n"
                                            "delete table netdev {0}\n",
                                            kFaultNftTable)};
  plan.reconcile = (*m)->role == Role::Mesh;
  return plan;
}

std::expected<void, Error> fault(Lab& lab, const std::string& machine, const std::string& kind,
                                 const std::string& argument) {
  const Faults before = loadFaults(lab);
  const auto plan = planFault(lab, before, machine, kind, argument);
  if (!plan) {
    return std::unexpected(plan.error());
  }
  Machine* m = lab.machine(machine);
  if (plan->rules) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): checked on the line above
    if (auto set = checkCommand(plan->rules->argv, plan->rules->input); !set) {
      return std::unexpected(set.error());
    }
  }
  if (plan->stopSshd && sshdRunning(*m)) {
    stopProcess(m->sshd);
  }
  if (auto saved = saveFaults(lab, plan->faults); !saved) {
    return saved;
  }
  if (!plan->reconcile) {
    return {};
  }
  // A fault the machines could not take is taken back: the lab stays as it was.
  auto reconciled = requestReconcile(lab);
  if (!reconciled) {
    (void)saveFaults(lab, before);
    (void)requestReconcile(lab);
  }
  return reconciled;
}

std::expected<void, Error> heal(Lab& lab, const std::string& machine) {
  const auto plan = planHeal(lab, loadFaults(lab), machine);
  if (!plan) {
    return std::unexpected(plan.error());
  }
  Machine* m = lab.machine(machine);
  (void)runCommand(plan->clearRules.argv, plan->clearRules.input);
  if (!sshdRunning(*m)) {
    auto handle = MachineHandle::open(*m);
    if (!handle) {
      return std::unexpected(handle.error());
    }
    auto sshd = startSshd(*m, *handle);
    if (!sshd) {
      return std::unexpected(sshd.error());
    }
    m->sshd = *sshd;
    if (auto saved = saveLab(lab); !saved) {
      return saved;
    }
  }
  if (auto saved = saveFaults(lab, plan->faults); !saved) {
    return saved;
  }
  return plan->reconcile ? requestReconcile(lab) : std::expected<void, Error>{};
}

std::expected<void, Error> setEnterprise(Lab& lab, bool value) {
  lab.enterprise = value;
  if (auto saved = saveLab(lab); !saved) {
    return saved;
  }
  return requestReconcile(lab);
}

}  // namespace mw::lab
