#pragma once
// The must-fail matrix's verdict on one cell. A cell is green when the
// scenario printed what the cell expects — true without ERROR records on the
// healthy lab and where the fault must go unseen; false under a fault, with
// a "suspects" record whose top suspect is the faulted machine, or the
// server with the faulted operation — and red otherwise.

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
  // The "suspects" record's top: a lab machine's name (an address is
  // turned into its machine's name), "server", "none"; "" without a record.
  std::string suspect;
  std::string suspectOperation;  // the server's operation, when the top is the server
  std::string suspectReason;
  std::string log;  // the scenario's log, relative to the matrix folder
  double seconds = 0;
  std::string problem;  // what went wrong around the scenario: a fault not in place, a reset
};

// Green: no problem, and true without ERROR records on the healthy lab (and
// in a cell that must stay true), or false under the faults with the top
// suspect the cell's machine (a machine fault) or the server with the
// faulted operation (a server fault).
bool green(const CellResult& result);
// Why a cell is red, in a few words; "" for a green one.
std::string redReason(const CellResult& result);

// The machines (name, uplink address) that the records name: a machine's
// name or address as a whole word in a message or an attribute value.
std::vector<std::string> namedMachines(
    const std::vector<suite::LogEntry>& records,
    const std::vector<std::pair<std::string, std::string>>& machines);

// Fills the result's suspect from the scenario's last "suspects" record;
// machines: the lab's (name, uplink address), to name an address by.
void readSuspects(CellResult& result, const std::vector<suite::LogEntry>& records,
                  const std::vector<std::pair<std::string, std::string>>& machines);

// "relayed (reached by none of its 6 peers ...)", "server, createrelay (...)", "none (...)";
// "" without a record.
std::string suspectText(const CellResult& result);

}  // namespace mw::matrix
