#include "lab/machine_faults.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "lab/daemon_client.hpp"
#include "lab/machine.hpp"
#include "lab/process.hpp"
#include "lab/text.hpp"

namespace mw::lab {
namespace {

const std::vector<std::string> kFaultKinds = {"interface-down", "sshd-stop", "drop-peer", "loss",
                                              "no-forward",     "no-nat",    "agent-stop"};

// Replaces the machine's loss rule in one nftables transaction: when it
// fails, the machine keeps what it had.
std::expected<void, Error> setLoss(const Machine& m, int percent) {
  std::string rule;
  if (percent >= 100) {
    rule = fmt::format("    iifname \"{}\" meta l4proto udp drop\n", kUplink);
  } else if (percent > 0) {
    rule = fmt::format("    iifname \"{}\" meta l4proto udp numgen random mod 100 < {} drop\n",
                       kUplink, percent);
  }
  const std::string rules = fmt::format(
      "table inet {0} {{}}\n"
      "delete table inet {0}\n"
      "table inet {0} {{\n"
      "  chain input {{\n"
      "    type filter hook input priority -5; policy accept;\n"
      "{1}"
      "  }}\n"
      "}}\n",
      kFaultNftTable, rule);
  auto done = checkCommand({"ip", "netns", "exec", m.netns(), "nft", "-f", "-"}, rules);
  return done ? std::expected<void, Error>{} : std::unexpected(done.error());
}

void clearLoss(const Machine& m) {
  (void)runCommand(
      {"ip", "netns", "exec", m.netns(), "nft", "delete", "table", "inet", kFaultNftTable});
}

template <typename List, typename Pred>
void removeIf(List& list, Pred pred) {
  list.erase(std::remove_if(list.begin(), list.end(), pred), list.end());
}

}  // namespace

std::expected<void, Error> fault(Lab& lab, const std::string& machine, const std::string& kind,
                                 const std::string& argument) {
  Machine* m = lab.machine(machine);
  if (m == nullptr || m->role == Role::Internet) {
    return std::unexpected(errorf("no lab machine named {}", machine));
  }
  if (std::find(kFaultKinds.begin(), kFaultKinds.end(), kind) == kFaultKinds.end()) {
    return std::unexpected(
        errorf("unknown fault {}; known: {}", kind, fmt::join(kFaultKinds, ", ")));
  }
  const bool meshOnly = kind == "interface-down" || kind == "drop-peer" || kind == "no-forward" ||
                        kind == "no-nat" || kind == "agent-stop";
  if (meshOnly && m->role != Role::Mesh) {
    return std::unexpected(errorf("{} is not a mesh machine", machine));
  }
  const Faults before = loadFaults(lab);
  // A machine whose agent is stopped takes nothing new, the lab's own mesh
  // faults included: refused rather than reported as in place.
  if (meshOnly && contains(before.agentStopped, machine)) {
    return std::unexpected(
        errorf("the agent of {} is stopped; heal {} before putting another fault on it", machine,
               machine));
  }
  Faults faults = before;
  if (kind == "interface-down") {
    faults.interfaceDown.push_back(machine);
  } else if (kind == "no-forward") {
    faults.noForwarding.push_back(machine);
  } else if (kind == "no-nat") {
    faults.noNat.push_back(machine);
  } else if (kind == "agent-stop") {
    faults.agentStopped.push_back(machine);
  } else if (kind == "drop-peer") {
    const Machine* peer = lab.machine(argument);
    if (peer == nullptr || peer->role != Role::Mesh || argument == machine) {
      return std::unexpected(errorf("drop-peer needs another mesh machine, not \"{}\"", argument));
    }
    faults.droppedPeers.emplace_back(machine, argument);
  } else if (kind == "loss") {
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
    if (auto set = setLoss(*m, percent); !set) {
      return set;
    }
    removeIf(faults.loss, [&](const auto& item) { return item.first == machine; });
    faults.loss.emplace_back(machine, percent);
  } else if (kind == "sshd-stop") {
    if (sshdRunning(*m)) {
      stopProcess(m->sshd);
    }
    faults.sshdStopped.push_back(machine);
  }
  if (auto saved = saveFaults(lab, faults); !saved) {
    return saved;
  }
  if (!meshOnly) {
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
  Machine* m = lab.machine(machine);
  if (m == nullptr || m->role == Role::Internet) {
    return std::unexpected(errorf("no lab machine named {}", machine));
  }
  Faults faults = loadFaults(lab);
  const auto named = [&machine](const std::string& name) { return name == machine; };
  removeIf(faults.interfaceDown, named);
  removeIf(faults.noForwarding, named);
  removeIf(faults.noNat, named);
  removeIf(faults.sshdStopped, named);
  removeIf(faults.agentStopped, named);
  removeIf(faults.droppedPeers, [&](const auto& item) { return item.first == machine; });
  removeIf(faults.loss, [&](const auto& item) { return item.first == machine; });
  clearLoss(*m);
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
  if (auto saved = saveFaults(lab, faults); !saved) {
    return saved;
  }
  return m->role == Role::Mesh ? requestReconcile(lab) : std::expected<void, Error>{};
}

std::expected<void, Error> setEnterprise(Lab& lab, bool value) {
  lab.enterprise = value;
  if (auto saved = saveLab(lab); !saved) {
    return saved;
  }
  return requestReconcile(lab);
}

}  // namespace mw::lab
