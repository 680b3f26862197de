/*
 * Holds the must-fail matrix as a table and derives from each row the strings that place, name and
 * explain it. The helpers fix the order of a fault's words: machine, kind, arguments for a
 * machine, or "api", kind, operation for the server. column(), id() and describe() read those
 * words by position, so a row written by hand must keep that order. selectCells() copies the
 * wanted rows out of the table, which is built once and never changed.
 */
#include "matrix/cells.hpp"

#include <fmt/format.h>

#include <set>

namespace mw::matrix {
namespace {

using Words = std::vector<std::string>;

// With no faults, wantsTrue() holds without expectTrue being set.
MatrixCell healthy(const std::string& scenario) {
  return {scenario, {}, "", {}};
}

// The machine goes in twice: as the fault's first word and as the suspect the cell expects. For
// relay with {"drop-peer", "relayed"} the fault is {"relay", "drop-peer", "relayed"} and the
// expected suspect is relay, not relayed.
MatrixCell onMachine(const std::string& scenario, const std::string& machine, Words kind,
                     Words before = {}) {
  Words words = {machine};
  words.insert(words.end(), kind.begin(), kind.end());
  return {scenario, {words}, machine, std::move(before)};
}

// The empty machine marks the server as the expected suspect; the report then reads the operation
// from the fault's third word.
MatrixCell onServer(const std::string& scenario, const std::string& kind,
                    const std::string& operation, Words before = {}) {
  return {scenario, {{"api", kind, operation}}, "", std::move(before)};
}

// A fault the scenario is not built to catch: it must stay true (and no
// ERROR record), as a reminder of which scenario does catch it.
MatrixCell staysTrue(const std::string& scenario, const std::string& machine, Words kind) {
  MatrixCell cell = onMachine(scenario, machine, std::move(kind));
  // No suspect is expected from a run that stays true. The fault itself still names the machine,
  // so the column and id are unaffected.
  cell.machine.clear();
  cell.expectTrue = true;
  return cell;
}

}  // namespace

bool isApiFault(const std::vector<std::string>& fault) {
  return !fault.empty() && fault.front() == "api";
}

// The first fault alone decides, so a cell with several faults appears in one column. at(1) throws
// if a fault has no kind.
std::string MatrixCell::column() const {
  if (faults.empty()) {
    return "healthy";
  }
  const auto& first = faults.front();
  return isApiFault(first) ? "api " + first.at(1) : first.at(1);
}

// A machine fault's arguments are left out: {"relay", "drop-peer", "relayed"} gives
// "ping/drop-peer@relay". Rows that differ only in such an argument, or only in before, would
// share an id, and with it a log folder. The slash makes that folder two levels deep.
std::string MatrixCell::id() const {
  if (faults.empty()) {
    return scenario + "/healthy";
  }
  std::vector<std::string> parts;
  for (const auto& words : faults) {
    if (isApiFault(words)) {
      parts.push_back(fmt::format("{}", fmt::join(words, "-")));
    } else {
      parts.push_back(words.at(1) + "@" + words.at(0));
    }
  }
  return scenario + "/" + fmt::format("{}", fmt::join(parts, "+"));
}

// Unlike id(), this keeps a machine fault's arguments: {"ingress", "mtu", "1400"} in a staysTrue
// cell reads "mtu 1400 on ingress (stays true)".
std::string MatrixCell::describe() const {
  if (faults.empty()) {
    return "the healthy lab";
  }
  std::vector<std::string> parts;
  for (const auto& words : faults) {
    if (isApiFault(words)) {
      parts.push_back(fmt::format("{}", fmt::join(words, " ")));
    } else {
      std::string text = words.at(1);
      for (std::size_t i = 2; i < words.size(); ++i) {
        text += " " + words[i];
      }
      parts.push_back(text + " on " + words.at(0));
    }
  }
  const std::string text =
      fmt::format("{}{}", fmt::join(parts, ", "), expectTrue ? " (stays true)" : "");
  return before.empty() ? text : fmt::format("after {}: {}", fmt::join(before, ", "), text);
}

// Built on the first call and kept until the program ends, so references to it stay valid. The
// order of the rows is the order in which cells run and are reported.
const std::vector<MatrixCell>& matrixCells() {
  static const std::vector<MatrixCell> cells = {
      healthy("ping"),
      onMachine("ping", "relayed", {"interface-down"}),
      onMachine("ping", "egress", {"sshd-stop"}),
      onMachine("ping", "relay", {"drop-peer", "relayed"}),
      onMachine("ping", "ingress", {"loss", "100"}),
      // Small pings pass a path that drops full-size packets: dataplane catches it.
      staysTrue("ping", "ingress", {"mtu", "1400"}),

      healthy("dataplane"),
      onMachine("dataplane", "ingress", {"mtu", "1400"}),
      onMachine("dataplane", "node-gateway", {"leak", "egress"}),
      // ip route get names the tunnel: only WireGuard's counters tell.
      onMachine("dataplane", "node-gateway", {"icmp-leak", "egress"}),
      onMachine("dataplane", "relayed", {"interface-down"}),
      onMachine("dataplane", "egress", {"drop-peer", "relay"}),

      healthy("peerUpdate"),
      onMachine("peerUpdate", "egress", {"agent-stop"}),  // a peer of the moved host
      onMachine("peerUpdate", "server", {"agent-stop"}),  // the moved host itself
      onServer("peerUpdate", "refuse", "updatenode"),
      onServer("peerUpdate", "ignore", "updatenode"),

      healthy("egress"),
      onMachine("egress", "egress", {"agent-stop"}),
      onMachine("egress", "egress", {"no-forward"}),
      onMachine("egress", "relay", {"agent-stop"}),  // another machine of the mesh
      onServer("egress", "refuse", "creategateway"),
      onServer("egress", "ignore", "creategateway"),

      healthy("relay"),
      onMachine("relay", "relayed", {"agent-stop"}),
      onMachine("relay", "relay", {"interface-down"}),
      onServer("relay", "refuse", "createrelay"),
      onServer("relay", "ignore", "createrelay"),

      healthy("ingress"),
      onMachine("ingress", "extclient", {"sshd-stop"}),
      onMachine("ingress", "relayed", {"agent-stop"}),
      onServer("ingress", "refuse", "createingress"),
      onServer("ingress", "refuse", "createextclient"),
      onServer("ingress", "refuse", "extclientfile"),
      onServer("ingress", "strip-peer", "extclientfile"),

      healthy("internetGateway"),
      onMachine("internetGateway", "node-gateway", {"no-nat"}),
      onMachine("internetGateway", "node-gateway", {"no-forward"}),
      onMachine("internetGateway", "node-ingress", {"agent-stop"}),
      onServer("internetGateway", "ignore", "createinternetgateway"),

      healthy("clean"),
      onMachine("clean", "extclient", {"sshd-stop"}, {"ingress"}),
      onServer("clean", "refuse", "deletegateway", {"egress"}),
  };
  return cells;
}

// These must equal what column() returns, "api " prefix included. The reports look cells up by
// this text, so a kind missing here would be left out of the scenario table.
const std::vector<std::string>& matrixColumns() {
  static const std::vector<std::string> columns = {
      "healthy",    "interface-down", "sshd-stop",  "drop-peer",      "loss",
      "mtu",        "leak",           "icmp-leak",  "no-forward",     "no-nat",
      "agent-stop", "api refuse",     "api ignore", "api strip-peer",
  };
  return columns;
}

std::expected<std::vector<MatrixCell>, Error> selectCells(const std::vector<std::string>& names) {
  const auto& all = matrixCells();
  if (names.empty()) {
    return all;
  }
  // Collecting ids removes repeats: "ping" together with "ping/healthy" selects the six ping cells
  // once each.
  std::set<std::string> wanted;
  for (const auto& name : names) {
    bool known = false;
    for (const auto& cell : all) {
      if (cell.id() == name || cell.scenario == name) {
        wanted.insert(cell.id());
        known = true;
      }
    }
    // The first unknown name ends the selection, even if other names were good.
    if (!known) {
      std::vector<std::string> ids;
      ids.reserve(all.size());
      for (const auto& cell : all) {
        ids.push_back(cell.id());
      }
      return std::unexpected(errorf("unknown matrix cell {}; a scenario's name or one of: {}", name,
                                    fmt::join(ids, " ")));
    }
  }
  // Going through the table again restores its order; the set is sorted by text and the names come
  // in the caller's order.
  std::vector<MatrixCell> out;
  for (const auto& cell : all) {
    if (wanted.contains(cell.id())) {
      out.push_back(cell);
    }
  }
  return out;
}

}  // namespace mw::matrix
