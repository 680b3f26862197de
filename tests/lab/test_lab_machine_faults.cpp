// The machine faults as plans: what putting each kind on a machine records in
// the lab's faults, which nftables rules it loads, whether sshd stops and the
// reconciler runs; what heal takes away; the refusals, word for word; and the
// faults file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lab/layout.hpp"
#include "lab/machine_faults.hpp"

// Failures show the faults and commands as text.
namespace mw::lab {
// Checks the fault planner by comparing returned values: no test here runs a command of a plan or
// touches a machine. A hand-built lab and a set of faults go into planFault or planHeal, and the
// plan that comes back is compared field by field with an expected one. The expected nftables
// input is written out in full as string constants, so a change of one space in the generated
// rules needs the same change here. The last two tests chain the steps: a fault is put and then
// healed, and faults go to JSON text and back. Both printers stand in mw::lab because GoogleTest
// finds PrintTo through the namespace of the argument's type.
void PrintTo(const Faults& faults, std::ostream* out) {
  *out << toJson(faults).dump();
}
// The argument list is printed as a JSON array, so the bounds between arguments stay visible even
// when one is empty or holds spaces. The input follows unescaped, which keeps a ruleset of many
// lines readable in a failure.
void PrintTo(const HostCommand& command, std::ostream* out) {
  *out << nlohmann::json(command.argv).dump() << " <<\n" << command.input;
}
}  // namespace mw::lab

namespace mw::labtest {
namespace {

using lab::Faults;

// The default lab's names: machines are the namespaces mwlab-<name>.
lab::Lab faultLab() {
  // Two mesh machines are the least that gives drop-peer and leak a valid peer. The other two
  // cover the remaining roles: outside takes some faults but no mesh fault, and internet takes
  // none at all.
  lab::Lab lab;
  for (const auto& [name, role] :
       std::vector<std::pair<std::string, lab::Role>>{{"server", lab::Role::Mesh},
                                                      {"egress", lab::Role::Mesh},
                                                      {"outside", lab::Role::Outside},
                                                      {"internet", lab::Role::Internet}}) {
    // Only the name and the role are filled in; every other field keeps its default, so a plan
    // tested here must not depend on more than these two.
    lab::Machine m;
    m.name = name;
    m.role = role;
    lab.machines.push_back(m);
  }
  return lab;
}

// nft refuses to delete a table that does not exist, so each table is first declared empty and
// then deleted; that works on the first load and on every later one. The random number runs from 0
// to 99, and 0 to 39 are dropped, which is 40 packets in 100 on average. Only UDP arriving on eth0
// is hit, so SSH over TCP goes on working.
const std::string kLoss40 =
    "table inet mwlab_fault {}\n"
    "delete table inet mwlab_fault\n"
    "table netdev mwlab_fault {}\n"
    "delete table netdev mwlab_fault\n"
    "table inet mwlab_fault {\n"
    "  chain input {\n"
    "    type filter hook input priority -5; policy accept;\n"
    "    iifname \"eth0\" meta l4proto udp numgen random mod 100 < 40 drop\n"
    "  }\n"
    "}\n";
// At 100 percent the rule has no random part: every UDP packet from eth0 is dropped.
const std::string kLossAll =
    "table inet mwlab_fault {}\n"
    "delete table inet mwlab_fault\n"
    "table netdev mwlab_fault {}\n"
    "delete table netdev mwlab_fault\n"
    "table inet mwlab_fault {\n"
    "  chain input {\n"
    "    type filter hook input priority -5; policy accept;\n"
    "    iifname \"eth0\" meta l4proto udp drop\n"
    "  }\n"
    "}\n";
// At 0 percent the chain stays but holds no rule. The load is still needed, because its delete
// lines are what takes an earlier loss rule out of the kernel.
const std::string kLossNone =
    "table inet mwlab_fault {}\n"
    "delete table inet mwlab_fault\n"
    "table netdev mwlab_fault {}\n"
    "delete table netdev mwlab_fault\n"
    "table inet mwlab_fault {\n"
    "  chain input {\n"
    "    type filter hook input priority -5; policy accept;\n"
    "  }\n"
    "}\n";

// SSH to the machine passes at any size; everything else longer than the
// bytes is dropped both ways, leaving where the link sends it (the machine's
// own sends succeed, as in front of a path with a smaller MTU).
const std::string kMtu1400 =
    "table inet mwlab_fault {}\n"
    "delete table inet mwlab_fault\n"
    "table netdev mwlab_fault {}\n"
    "delete table netdev mwlab_fault\n"
    "table inet mwlab_fault {\n"
    "  chain prerouting {\n"
    "    type filter hook prerouting priority -5; policy accept;\n"
    "    iifname \"eth0\" tcp dport 22 accept\n"
    "    iifname \"eth0\" meta length > 1400 drop\n"
    "  }\n"
    "}\n"
    "table netdev mwlab_fault {\n"
    "  chain egress {\n"
    "    type filter hook egress device \"eth0\" priority -5; policy accept;\n"
    "    tcp sport 22 accept\n"
    "    ip length > 1400 drop\n"
    "    ip6 length > 1360 drop\n"
    "  }\n"
    "}\n";
// Every load deletes both tables first, so a load with the mtu rules alone would silently end the
// loss. That is why the two faults are written together. The IPv6 limit is 40 lower because the
// length field of IPv6 leaves out its fixed header of 40 bytes, while the IPv4 field counts the
// whole packet: 576 - 40 = 536.
const std::string kLoss40Mtu576 =
    "table inet mwlab_fault {}\n"
    "delete table inet mwlab_fault\n"
    "table netdev mwlab_fault {}\n"
    "delete table netdev mwlab_fault\n"
    "table inet mwlab_fault {\n"
    "  chain input {\n"
    "    type filter hook input priority -5; policy accept;\n"
    "    iifname \"eth0\" meta l4proto udp numgen random mod 100 < 40 drop\n"
    "  }\n"
    "  chain prerouting {\n"
    "    type filter hook prerouting priority -5; policy accept;\n"
    "    iifname \"eth0\" tcp dport 22 accept\n"
    "    iifname \"eth0\" meta length > 576 drop\n"
    "  }\n"
    "}\n"
    "table netdev mwlab_fault {\n"
    "  chain egress {\n"
    "    type filter hook egress device \"eth0\" priority -5; policy accept;\n"
    "    tcp sport 22 accept\n"
    "    ip length > 576 drop\n"
    "    ip6 length > 536 drop\n"
    "  }\n"
    "}\n";
// The largest mtu accepted, together with total loss. The IPv6 limit follows the same sum: 9000 -
// 40 = 8960.
const std::string kLossAllMtu9000 =
    "table inet mwlab_fault {}\n"
    "delete table inet mwlab_fault\n"
    "table netdev mwlab_fault {}\n"
    "delete table netdev mwlab_fault\n"
    "table inet mwlab_fault {\n"
    "  chain input {\n"
    "    type filter hook input priority -5; policy accept;\n"
    "    iifname \"eth0\" meta l4proto udp drop\n"
    "  }\n"
    "  chain prerouting {\n"
    "    type filter hook prerouting priority -5; policy accept;\n"
    "    iifname \"eth0\" tcp dport 22 accept\n"
    "    iifname \"eth0\" meta length > 9000 drop\n"
    "  }\n"
    "}\n"
    "table netdev mwlab_fault {\n"
    "  chain egress {\n"
    "    type filter hook egress device \"eth0\" priority -5; policy accept;\n"
    "    tcp sport 22 accept\n"
    "    ip length > 9000 drop\n"
    "    ip6 length > 8960 drop\n"
    "  }\n"
    "}\n";

// The final "-" makes nft read the rules from standard input, so they travel in the command's
// input and no file is needed inside the namespace.
lab::HostCommand nftLoad(const std::string& ns, const std::string& rules) {
  return {{"ip", "netns", "exec", ns, "nft", "-f", "-"}, rules};
}

// Each row gives the faults already recorded and the whole plan expected. All four parts of the
// plan are compared, so a row also proves what its fault must not do, such as a loss that must not
// ask for a reconcile.
TEST(MachineFaultPlan, EachKindRecordsItsFaultAndSaysHowItIsPutInPlace) {
  struct Case {
    std::string machine;
    std::string kind;
    std::string argument;
    Faults before;
    lab::FaultPlan plan;
  };
  // For the kinds that the reconciler puts in place. The rules and stopSshd keep their defaults,
  // so these rows fail if such a fault starts to load nftables rules or to stop sshd.
  const auto withFaults = [](Faults faults, bool reconcile) {
    lab::FaultPlan plan;
    plan.faults = std::move(faults);
    plan.reconcile = reconcile;
    return plan;
  };
  // An empty argument to loss means 40 percent. Where a value is replaced, the old entry goes and
  // the new one is written at the end of the list: server 40 and egress 10, then loss 0 on server,
  // gives egress 10 and server 0. A loss of 0 is still a recorded fault, not the absence of one.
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
      // A stopped agent refuses mesh faults, not loss, mtu or sshd-stop.
      {"server",
       "loss",
       "40",
       {.agentStopped = {"server"}},
       {.faults = {.loss = {{"server", 40}}, .agentStopped = {"server"}},
        .rules = nftLoad("mwlab-server", kLoss40)}},
      {"outside",
       "mtu",
       "1400",
       {},
       {.faults = {.mtu = {{"outside", 1400}}}, .rules = nftLoad("mwlab-outside", kMtu1400)}},
      // Loss and mtu on one machine: its rules are made from both, whichever
      // comes second, and another machine's stay out of them.
      {"server",
       "mtu",
       "576",
       {.loss = {{"server", 40}}, .mtu = {{"egress", 1400}}},
       {.faults = {.loss = {{"server", 40}}, .mtu = {{"egress", 1400}, {"server", 576}}},
        .rules = nftLoad("mwlab-server", kLoss40Mtu576)}},
      {"server",
       "loss",
       "100",
       {.loss = {{"egress", 40}}, .mtu = {{"server", 9000}}},
       {.faults = {.loss = {{"egress", 40}, {"server", 100}}, .mtu = {{"server", 9000}}},
        .rules = nftLoad("mwlab-server", kLossAllMtu9000)}},
      // A new mtu replaces the machine's earlier one.
      {"server",
       "mtu",
       "1400",
       {.agentStopped = {"server"}, .mtu = {{"server", 576}}},
       {.faults = {.agentStopped = {"server"}, .mtu = {{"server", 1400}}},
        .rules = nftLoad("mwlab-server", kMtu1400)}},
      {"server", "leak", "egress", {}, withFaults({.leaks = {{"server", "egress"}}}, true)},
      // The same leak twice is one leak; leaks of other machines stay.
      {"server",
       "leak",
       "egress",
       {.leaks = {{"egress", "server"}, {"server", "egress"}}},
       withFaults({.leaks = {{"egress", "server"}, {"server", "egress"}}}, true)},
      {"server",
       "icmp-leak",
       "egress",
       {.leaks = {{"server", "egress"}}},
       withFaults({.leaks = {{"server", "egress"}}, .icmpLeaks = {{"server", "egress"}}}, true)},
  };
  const auto lab = faultLab();
  for (const auto& c : cases) {
    // Names the row in each failure below, since all rows share the same checks.
    SCOPED_TRACE(c.kind + " on " + c.machine + " " + c.argument);
    const auto plan = lab::planFault(lab, c.before, c.machine, c.kind, c.argument);
    // The plan is dereferenced below, so a refusal has to end the test here. That also skips the
    // rows after it, while a failed EXPECT lets them run.
    ASSERT_TRUE(plan.has_value()) << plan.error().text;
    EXPECT_EQ(plan->faults, c.plan.faults);
    // Compares both the command and its input, so rules loaded into the wrong machine's namespace
    // fail as surely as wrong rules.
    EXPECT_EQ(plan->rules, c.plan.rules);
    EXPECT_EQ(plan->stopSshd, c.plan.stopSshd);
    EXPECT_EQ(plan->reconcile, c.plan.reconcile);
  }
}

// The message is compared whole, since it is what tells a user how to go on. Adding a fault kind
// changes the list of known kinds expected here.
TEST(MachineFaultPlan, RefusesWhatCannotBePutInPlaceWithTheReason) {
  struct Case {
    std::string machine;
    std::string kind;
    std::string argument;
    Faults before;
    std::string error;
  };
  // internet is part of the lab, yet it is refused in the same words as a name that does not
  // exist. Numbers are tried just outside their range (101 and -1, 575 and 9001), with trailing
  // characters (5x, 1400.5) and too large for 32 bits (99999999999), so a parser that stops early
  // or wraps around is caught. In the rows with a stopped agent the rest of the request is valid,
  // which leaves the agent as the only reason to refuse.
  const std::vector<Case> cases = {
      {"nobody", "loss", "", {}, "no lab machine named nobody"},
      {"internet", "sshd-stop", "", {}, "no lab machine named internet"},
      {"server",
       "flood",
       "",
       {},
       "unknown fault flood; known: interface-down, sshd-stop, drop-peer, loss, no-forward, "
       "no-nat, agent-stop, mtu, leak, icmp-leak"},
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
      {"server", "mtu", "", {}, "mtu needs a whole number of bytes from 576 to 9000, not \"\""},
      {"server",
       "mtu",
       "575",
       {},
       "mtu needs a whole number of bytes from 576 to 9000, not \"575\""},
      {"server",
       "mtu",
       "9001",
       {},
       "mtu needs a whole number of bytes from 576 to 9000, not \"9001\""},
      {"server",
       "mtu",
       "1400.5",
       {},
       "mtu needs a whole number of bytes from 576 to 9000, not \"1400.5\""},
      {"server",
       "mtu",
       "99999999999",
       {},
       "mtu needs a whole number of bytes from 576 to 9000, not \"99999999999\""},
      {"server", "leak", "", {}, "leak needs another mesh machine, not \"\""},
      {"server", "leak", "server", {}, "leak needs another mesh machine, not \"server\""},
      {"server", "leak", "outside", {}, "leak needs another mesh machine, not \"outside\""},
      {"server", "leak", "internet", {}, "leak needs another mesh machine, not \"internet\""},
      {"outside", "leak", "server", {}, "outside is not a mesh machine"},
      {"server",
       "icmp-leak",
       "outside",
       {},
       "icmp-leak needs another mesh machine, not \"outside\""},
      {"server",
       "leak",
       "egress",
       {.agentStopped = {"server"}},
       "the agent of server is stopped; heal server before putting another fault on it"},
  };
  const auto lab = faultLab();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " on " + c.machine + " " + c.argument);
    const auto plan = lab::planFault(lab, c.before, c.machine, c.kind, c.argument);
    // A refusal carries no plan at all, so a caller has no changed faults that it could save by
    // mistake.
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().text, c.error);
  }
}

TEST(MachineHealPlan, TakesEveryFaultOfTheMachineAwayAndNoOtherMachines) {
  // Every kind has an entry for server, so a kind that heal forgets shows up as a leftover. Most
  // kinds also have an entry of another machine, which catches a heal that empties the whole list.
  const Faults before = {.interfaceDown = {"server", "egress"},
                         .droppedPeers = {{"server", "egress"}, {"egress", "server"}},
                         .noForwarding = {"server"},
                         .noNat = {"server", "egress"},
                         .sshdStopped = {"server", "outside"},
                         .loss = {{"server", 40}, {"outside", 10}},
                         .agentStopped = {"server"},
                         .mtu = {{"outside", 1400}, {"server", 576}},
                         .leaks = {{"server", "egress"}, {"egress", "server"}},
                         .icmpLeaks = {{"server", "egress"}, {"egress", "server"}}};
  const auto lab = faultLab();

  // For the kinds that hold pairs, the first name decides whose fault it is: server to egress
  // goes, egress to server stays, although both mention server.
  const auto server = lab::planHeal(lab, before, "server");
  ASSERT_TRUE(server.has_value()) << server.error().text;
  // A peer dropped by another machine is that machine's fault.
  const Faults afterServer = {.interfaceDown = {"egress"},
                              .droppedPeers = {{"egress", "server"}},
                              .noNat = {"egress"},
                              .sshdStopped = {"outside"},
                              .loss = {{"outside", 10}},
                              .mtu = {{"outside", 1400}},
                              .leaks = {{"egress", "server"}},
                              .icmpLeaks = {{"egress", "server"}}};
  EXPECT_EQ(server->faults, afterServer);
  // The loss and mtu rules go with their two tables, in one transaction.
  EXPECT_EQ(server->clearRules,
            (lab::HostCommand{{"ip", "netns", "exec", "mwlab-server", "nft", "-f", "-"},
                              "table inet mwlab_fault {}\n"
                              "delete table inet mwlab_fault\n"
                              "table netdev mwlab_fault {}\n"
                              "delete table netdev mwlab_fault\n"}));
  // The reconciler has to run because server is a mesh machine, and it is what undoes faults such
  // as a downed interface or a stopped agent.
  EXPECT_TRUE(server->reconcile);

  // A machine outside the mesh is not reconciled.
  const auto outside = lab::planHeal(lab, before, "outside");
  ASSERT_TRUE(outside.has_value()) << outside.error().text;
  // Starts from a copy and changes just the three lists that name outside, so everything recorded
  // for server and egress has to come through untouched.
  Faults afterOutside = before;
  afterOutside.sshdStopped = {"server"};
  afterOutside.loss = {{"server", 40}};
  afterOutside.mtu = {{"server", 576}};
  EXPECT_EQ(outside->faults, afterOutside);
  // Index 3 is the namespace in "ip netns exec <namespace>". The rest of the command was already
  // checked for server.
  EXPECT_EQ(outside->clearRules.argv.at(3), "mwlab-outside");
  EXPECT_FALSE(outside->reconcile);

  // Heal draws the same line as planFault: internet exists in the lab but cannot be healed.
  for (const char* name : {"internet", "nobody"}) {
    const auto refused = lab::planHeal(lab, before, name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().text, std::string("no lab machine named ") + name);
  }
}

TEST(MachineHealPlan, HealingAfterAnyFaultGivesBackTheFaultsBefore) {
  const auto lab = faultLab();
  // Only egress has faults beforehand. Heal takes away all faults of a machine, not just the
  // latest, so an earlier fault on server would be lost too and the comparison at the end could
  // not hold.
  const Faults before = {.interfaceDown = {"egress"}, .loss = {{"egress", 10}}};
  for (const auto& [kind, argument] :
       std::vector<std::pair<std::string, std::string>>{{"interface-down", ""},
                                                        {"sshd-stop", ""},
                                                        {"drop-peer", "egress"},
                                                        {"loss", ""},
                                                        {"no-forward", ""},
                                                        {"no-nat", ""},
                                                        {"agent-stop", ""},
                                                        {"mtu", "1400"},
                                                        {"leak", "egress"}}) {
    SCOPED_TRACE(kind);
    const auto put = lab::planFault(lab, before, "server", kind, argument);
    ASSERT_TRUE(put.has_value()) << put.error().text;
    // Without this check, a kind that recorded nothing would pass the round trip, as there would
    // be nothing to take away.
    EXPECT_NE(put->faults, before);
    // Heal gets the faults that the plan returned, the way one command takes up what the command
    // before it recorded.
    const auto healed = lab::planHeal(lab, put->faults, "server");
    ASSERT_TRUE(healed.has_value()) << healed.error().text;
    EXPECT_EQ(healed->faults, before);
  }
}

// The faults file keeps every kind: what is read back is what was saved.
TEST(MachineFaultsFile, KeepsEveryKindOfFault) {
  // No list is left empty: a kind missing from either direction of the conversion would come back
  // empty and break the equality. Several names appear in just one kind, so lists swapped with
  // each other are noticed as well.
  const Faults faults = {.interfaceDown = {"server"},
                         .droppedPeers = {{"server", "egress"}},
                         .noForwarding = {"egress"},
                         .noNat = {"egress"},
                         .sshdStopped = {"outside"},
                         .loss = {{"outside", 10}},
                         .agentStopped = {"egress"},
                         .mtu = {{"server", 1400}, {"outside", 576}},
                         .leaks = {{"server", "egress"}, {"egress", "server"}}};
  const auto json = lab::toJson(faults);
  // Equality after a round trip would still hold if a key were renamed in both directions.
  // Spelling out the JSON fixes the key names and the order of entries, which is the order of the
  // list and not alphabetical: server comes before outside.
  EXPECT_EQ(json.at("mtu"), nlohmann::json::parse(R"([{"machine": "server", "bytes": 1400},
                                                      {"machine": "outside", "bytes": 576}])"));
  EXPECT_EQ(json.at("leak"), nlohmann::json::parse(R"([{"machine": "server", "peer": "egress"},
                                                       {"machine": "egress", "peer": "server"}])"));
  // Goes through text and not just the JSON object, so the values must survive being written and
  // parsed again.
  EXPECT_EQ(lab::faultsFromJson(nlohmann::json::parse(json.dump())), faults);
}

}  // namespace
}  // namespace mw::labtest
