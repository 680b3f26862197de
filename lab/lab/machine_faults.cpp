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

constexpr std::array<std::string_view, 7> kFaultKinds = {
    "interface-down", "sshd-stop", "drop-peer", "loss", "no-forward", "no-nat", "agent-stop"};

// The machine's loss rules: a table of its own that drops that share of the
// UDP packets arriving on its uplink (none at 0), replacing the one before.
std::string lossRules(int percent) {
  std::string rule;
  if (percent >= 100) {
    rule = fmt::format("    iifname \"{}\" meta l4proto udp drop\n", kUplink);
  } else if (percent > 0) {
    rule = fmt::format("    iifname \"{}\" meta l4proto udp numgen random mod 100 < {} drop\n",
                       kUplink, percent);
  }
  return fmt::format(
      "table inet {0} {{}}\n"
      "delete table inet {0}\n"
      "table inet {0} {{\n"
      "  chain input {{\n"
      "    type filter hook input priority -5; policy accept;\n"
      "{1}"
      "  }}\n"
      "}}\n",
      kFaultNftTable, rule);
}

// The loss percentage: 40 when not given, else a whole number from 0 to 100.
std::expected<int, Error> lossPercent(const std::string& argument) {
  int percent = 40;
  if (!argument.empty()) {
    try {
      std::size_t used = 0;
      percent = std::stoi(argument, &used);
      if (used != argument.size()) {
        throw std::invalid_argument(argument);
      }
    } catch (const std::exception&) {
      percent = -1;
    }
  }
  if (percent < 0 || percent > 100) {
    return std::unexpected(errorf("loss needs a percentage from 0 to 100, not \"{}\"", argument));
  }
  return percent;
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
                   kind == "no-nat" || kind == "agent-stop";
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
  } else if (kind == "loss") {
    const auto percent = lossPercent(argument);
    if (!percent) {
      return std::unexpected(percent.error());
    }
    plan.rules =
        HostCommand{{"ip", "netns", "exec", (*m)->netns(), "nft", "-f", "-"}, lossRules(*percent)};
    removeIf(plan.faults.loss, [&](const auto& item) { return item.first == machine; });
    plan.faults.loss.emplace_back(machine, *percent);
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
  plan.clearLoss = HostCommand{
      {"ip", "netns", "exec", (*m)->netns(), "nft", "delete", "table", "inet", kFaultNftTable}, ""};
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
  (void)runCommand(plan->clearLoss.argv, plan->clearLoss.input);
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
