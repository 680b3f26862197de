#pragma once
// The must-fail matrix's cells: each scenario on the healthy lab and under
// each fault it exists to catch. The cells are data (matrixCells()): a new
// cell is one row.

#include <expected>
#include <string>
#include <vector>

#include "log/error.hpp"

namespace mw::matrix {

struct MatrixCell {
  std::string scenario;  // a scenario of the suite, e.g. "relay"
  // The words after "meshward-lab fault", one list per fault, e.g.
  // {"relay", "interface-down"} or {"api", "ignore", "createrelay"}; none: the healthy lab.
  std::vector<std::vector<std::string>> faults;
  // The machine the ERROR records must name; "" when the fault is the server's.
  std::string machine;
  // Scenarios run on the healthy lab before the faults go on (what the
  // scenario needs to find, e.g. a gateway for clean to remove).
  std::vector<std::string> before;
  // The scenario must stay true under the faults: the cell shows what the
  // scenario does not catch, and which other one does (ping under mtu).
  bool expectTrue = false;

  // What the scenario must print here: true on the healthy lab and in an
  // expected-true cell, false under the faults otherwise.
  [[nodiscard]] bool wantsTrue() const { return faults.empty() || expectTrue; }

  [[nodiscard]] bool healthy() const { return faults.empty(); }
  // The matrix's column: "healthy", a machine fault's kind ("agent-stop") or
  // "api " and the server fault's kind ("api ignore").
  [[nodiscard]] std::string column() const;
  // Unique in the matrix, e.g. "relay/interface-down@relay", "relay/api-ignore-createrelay",
  // "clean/sshd-stop@extclient".
  [[nodiscard]] std::string id() const;
  // "interface-down on relay", "api ignore createrelay", "after ingress: sshd-stop on extclient".
  [[nodiscard]] std::string describe() const;
};

// Whether a fault's words are the server's ("api ..."), not a machine's.
bool isApiFault(const std::vector<std::string>& fault);

// Every cell, scenario by scenario, the healthy one first.
const std::vector<MatrixCell>& matrixCells();
// The columns in the order the matrix shows them.
const std::vector<std::string>& matrixColumns();

// The cells named: a cell's id, or a scenario's name for all its cells, in
// the matrix's order without repeats; no names: every cell. An unknown name
// is an error that lists what is known.
std::expected<std::vector<MatrixCell>, Error> selectCells(const std::vector<std::string>& names);

}  // namespace mw::matrix
