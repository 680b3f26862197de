#pragma once
// The must-fail matrix's verdict on one cell. A cell is green when the
// scenario printed what the cell expects — true on the healthy lab; false
// under a fault, with ERROR records that name the machine at fault — and red
// otherwise.

#include <string>
#include <utility>
#include <vector>

#include "matrix/cells.hpp"
#include "suite/record.hpp"

namespace mw::matrix {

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

}  // namespace mw::matrix
