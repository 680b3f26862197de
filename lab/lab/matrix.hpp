#pragma once
// The must-fail matrix: each scenario on the healthy lab and under each fault
// it exists to catch. A cell is green when the verdict is the expected one —
// true on the healthy lab; false under a fault, with ERROR records that name
// the machine at fault — and red otherwise. Between cells the lab is healed
// and, where a scenario may have left gateways, cleaned.
//
// The cells are data (matrixCells()): a new cell is one row.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lab/layout.hpp"
#include "log/error.hpp"
#include "scenarios/convergence.hpp"
#include "suite/record.hpp"

namespace mw::lab {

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

// Every cell, scenario by scenario, the healthy one first.
const std::vector<MatrixCell>& matrixCells();
// The columns in the order the matrix shows them.
const std::vector<std::string>& matrixColumns();

// The cells named: a cell's id, or a scenario's name for all its cells, in
// the matrix's order without repeats; no names: every cell. An unknown name
// is an error that lists what is known.
std::expected<std::vector<MatrixCell>, Error> selectCells(const std::vector<std::string>& names);

// What one cell did.
struct CellResult {
  MatrixCell cell;
  bool ran = false;     // the scenario ran under its faults
  bool passed = false;  // the scenario printed true
  std::vector<suite::LogEntry> errors;
  std::vector<std::string> named;  // the lab machines the ERROR records name
  std::string log;                 // the scenario's log, relative to the matrix folder
  double seconds = 0;
  std::string problem;  // what went wrong around the scenario: a fault not in place, a reset
};

// Green: no problem, and true without ERROR records on the healthy lab, or
// false under the faults with ERROR records that name the cell's machine.
bool green(const CellResult& result);
// Why a cell is red, in a few words; "" for a green one.
std::string redReason(const CellResult& result);

// The machines (name, uplink address) that the records name: a machine's
// name or address as a whole word in a message or an attribute value.
std::vector<std::string> namedMachines(
    const std::vector<suite::LogEntry>& records,
    const std::vector<std::pair<std::string, std::string>>& machines);

struct MatrixReport {
  std::string started;  // UTC
  double seconds = 0;
  std::vector<CellResult> cells;
};

// matrix.html: the scenario × fault table, one self-contained page; each run
// of a cell links its log and names the machines its ERROR records name.
std::string matrixHtml(const MatrixReport& report);
// matrix.md: the same table and a line per cell.
std::string matrixMarkdown(const MatrixReport& report);

struct MatrixOptions {
  std::filesystem::path out;       // created, or empty
  std::vector<std::string> cells;  // as for selectCells
  // How the scenarios wait after a change, as meshward-suite's --wait and
  // --deadline: a must-fail cell's false comes no later than the deadline.
  scenarios::WaitMode wait = scenarios::WaitMode::Converge;
  std::chrono::seconds deadline{120};
};

// Runs the cells on the lab and writes the reports: 0 when every cell is
// green, 1 when any is red, 2 when the matrix could not start.
int runMatrix(Lab& lab, const MatrixOptions& options);

}  // namespace mw::lab
