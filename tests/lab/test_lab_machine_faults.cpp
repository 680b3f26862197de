// The machine faults as plans: what putting each kind on a machine records in
// the lab's faults, which nftables rules it loads, whether sshd stops and the
// reconciler runs; what heal takes away; and the refusals, word for word.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab/layout.hpp"
#include "lab/machine_faults.hpp"

namespace mw::labtest {
namespace {

using lab::Faults;

// The default lab's names: machines are the namespaces mwlab-<name>.
lab::Lab faultLab() {
  lab::Lab lab;
  for (const auto& [name, role] :
       std::vector<std::pair<std::string, lab::Role>>{{"server", lab::Role::Mesh},
                                                      {"egress", lab::Role::Mesh},
                                                      {"outside", lab::Role::Outside},
                                                      {"internet", lab::Role::Internet}}) {
    lab::Machine m;
    m.name = name;
    m.role = role;
    lab.machines.push_back(m);
  }
  return lab;
}

const std::string kLoss40 =
    "table inet mwlab_fault {}\n"
    "delete table inet mwlab_fault\n"
    "table inet mwlab_fault {\n"
    "  chain input {\n"
    "    type filter hook input priority -5; policy accept;\n"
    "    iifname \"eth0\" meta l4proto udp numgen random mod 100 < 40 drop\n"
    "  }\n"
    "}\n";
const std::string kLossAll =
    "table inet mwlab_fault {}\n"
    "delete table inet mwlab_fault\n"
    "table inet mwlab_fault {\n"
    "  chain input {\n"
    "    type filter hook input priority -5; policy accept;\n"
    "    iifname \"eth0\" meta l4proto udp drop\n"
    "  }\n"
    "}\n";
const std::string kLossNone =
    "table inet mwlab_fault {}\n"
    "delete table inet mwlab_fault\n"
    "table inet mwlab_fault {\n"
    "  chain input {\n"
    "    type filter hook input priority -5; policy accept;\n"
    "  }\n"
    "}\n";

lab::HostCommand nftLoad(const std::string& ns, const std::string& rules) {
  return {{"ip", "netns", "exec", ns, "nft", "-f", "-"}, rules};
}

TEST(MachineFaultPlan, EachKindRecordsItsFaultAndSaysHowItIsPutInPlace) {
  struct Case {
    std::string machine;
    std::string kind;
    std::string argument;
    Faults before;
    lab::FaultPlan plan;
  };
  const auto withFaults = [](Faults faults, bool reconcile) {
    lab::FaultPlan plan;
    plan.faults = std::move(faults);
    plan.reconcile = reconcile;
    return plan;
  };
  const std::vector<Case> cases = {
      {"server", "interface-down", "", {}, withFaults({.interfaceDown = {"server"}}, true)},
      {"server", "no-forward", "", {}, withFaults({.noForwarding = {"server"}}, true)},
      {"server", "no-nat", "", {}, withFaults({.noNat = {"server"}}, true)},
      {"server", "agent-stop", "", {}, withFaults({.agentStopped = {"server"}}, true)},
      {"server",
       "drop-peer",
       "egress",
       {},
       withFaults({.droppedPeers = {{"server", "egress"}}}, true)},
      // The faults already there stay, other machines' included.
      {"egress",
       "interface-down",
       "",
       {.interfaceDown = {"server"}, .noNat = {"egress"}},
       withFaults({.interfaceDown = {"server", "egress"}, .noNat = {"egress"}}, true)},
      {"outside", "sshd-stop", "", {}, {.faults = {.sshdStopped = {"outside"}}, .stopSshd = true}},
      {"server",
       "loss",
       "",
       {},
       {.faults = {.loss = {{"server", 40}}}, .rules = nftLoad("mwlab-server", kLoss40)}},
      {"outside",
       "loss",
       "100",
       {},
       {.faults = {.loss = {{"outside", 100}}}, .rules = nftLoad("mwlab-outside", kLossAll)}},
      // A new loss replaces the machine's earlier one, and only that.
      {"server",
       "loss",
       "0",
       {.loss = {{"server", 40}, {"egress", 10}}},
       {.faults = {.loss = {{"egress", 10}, {"server", 0}}},
        .rules = nftLoad("mwlab-server", kLossNone)}},
      // A stopped agent refuses mesh faults, not loss or sshd-stop.
      {"server",
       "loss",
       "40",
       {.agentStopped = {"server"}},
       {.faults = {.loss = {{"server", 40}}, .agentStopped = {"server"}},
        .rules = nftLoad("mwlab-server", kLoss40)}},
  };
  const auto lab = faultLab();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " on " + c.machine + " " + c.argument);
    const auto plan = lab::planFault(lab, c.before, c.machine, c.kind, c.argument);
    ASSERT_TRUE(plan.has_value()) << plan.error().text;
    EXPECT_EQ(plan->faults, c.plan.faults);
    EXPECT_EQ(plan->rules, c.plan.rules);
    EXPECT_EQ(plan->stopSshd, c.plan.stopSshd);
    EXPECT_EQ(plan->reconcile, c.plan.reconcile);
  }
}

TEST(MachineFaultPlan, RefusesWhatCannotBePutInPlaceWithTheReason) {
  struct Case {
    std::string machine;
    std::string kind;
    std::string argument;
    Faults before;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nobody", "loss", "", {}, "no lab machine named nobody"},
      {"internet", "sshd-stop", "", {}, "no lab machine named internet"},
      {"server",
       "flood",
       "",
       {},
       "unknown fault flood; known: interface-down, sshd-stop, drop-peer, loss, no-forward, "
       "no-nat, agent-stop"},
      {"outside", "interface-down", "", {}, "outside is not a mesh machine"},
      {"outside", "agent-stop", "", {}, "outside is not a mesh machine"},
      {"server",
       "no-nat",
       "",
       {.agentStopped = {"server"}},
       "the agent of server is stopped; heal server before putting another fault on it"},
      {"server", "drop-peer", "", {}, "drop-peer needs another mesh machine, not \"\""},
      {"server", "drop-peer", "server", {}, "drop-peer needs another mesh machine, not \"server\""},
      {"server",
       "drop-peer",
       "outside",
       {},
       "drop-peer needs another mesh machine, not \"outside\""},
      {"server", "drop-peer", "nobody", {}, "drop-peer needs another mesh machine, not \"nobody\""},
      {"server", "loss", "101", {}, "loss needs a percentage from 0 to 100, not \"101\""},
      {"server", "loss", "-1", {}, "loss needs a percentage from 0 to 100, not \"-1\""},
      {"server", "loss", "5x", {}, "loss needs a percentage from 0 to 100, not \"5x\""},
      {"server", "loss", "half", {}, "loss needs a percentage from 0 to 100, not \"half\""},
  };
  const auto lab = faultLab();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " on " + c.machine + " " + c.argument);
    const auto plan = lab::planFault(lab, c.before, c.machine, c.kind, c.argument);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().text, c.error);
  }
}

TEST(MachineHealPlan, TakesEveryFaultOfTheMachineAwayAndNoOtherMachines) {
  const Faults before = {.interfaceDown = {"server", "egress"},
                         .droppedPeers = {{"server", "egress"}, {"egress", "server"}},
                         .noForwarding = {"server"},
                         .noNat = {"server", "egress"},
                         .sshdStopped = {"server", "outside"},
                         .loss = {{"server", 40}, {"outside", 10}},
                         .agentStopped = {"server"}};
  const auto lab = faultLab();

  const auto server = lab::planHeal(lab, before, "server");
  ASSERT_TRUE(server.has_value()) << server.error().text;
  // A peer dropped by another machine is that machine's fault.
  const Faults afterServer = {.interfaceDown = {"egress"},
                              .droppedPeers = {{"egress", "server"}},
                              .noNat = {"egress"},
                              .sshdStopped = {"outside"},
                              .loss = {{"outside", 10}}};
  EXPECT_EQ(server->faults, afterServer);
  EXPECT_EQ(server->clearLoss, (lab::HostCommand{{"ip", "netns", "exec", "mwlab-server", "nft",
                                                  "delete", "table", "inet", "mwlab_fault"},
                                                 ""}));
  EXPECT_TRUE(server->reconcile);

  // A machine outside the mesh is not reconciled.
  const auto outside = lab::planHeal(lab, before, "outside");
  ASSERT_TRUE(outside.has_value()) << outside.error().text;
  Faults afterOutside = before;
  afterOutside.sshdStopped = {"server"};
  afterOutside.loss = {{"server", 40}};
  EXPECT_EQ(outside->faults, afterOutside);
  EXPECT_EQ(outside->clearLoss.argv.at(3), "mwlab-outside");
  EXPECT_FALSE(outside->reconcile);

  for (const char* name : {"internet", "nobody"}) {
    const auto refused = lab::planHeal(lab, before, name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().text, std::string("no lab machine named ") + name);
  }
}

TEST(MachineHealPlan, HealingAfterAnyFaultGivesBackTheFaultsBefore) {
  const auto lab = faultLab();
  const Faults before = {.interfaceDown = {"egress"}, .loss = {{"egress", 10}}};
  for (const char* kind :
       {"interface-down", "sshd-stop", "drop-peer", "loss", "no-forward", "no-nat", "agent-stop"}) {
    SCOPED_TRACE(kind);
    const auto put = lab::planFault(lab, before, "server", kind,
                                    kind == std::string("drop-peer") ? "egress" : "");
    ASSERT_TRUE(put.has_value()) << put.error().text;
    EXPECT_NE(put->faults, before);
    const auto healed = lab::planHeal(lab, put->faults, "server");
    ASSERT_TRUE(healed.has_value()) << healed.error().text;
    EXPECT_EQ(healed->faults, before);
  }
}

}  // namespace
}  // namespace mw::labtest
