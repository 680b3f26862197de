#pragma once
// Runs the must-fail matrix on a lab: each selected cell's faults put on,
// its scenario run through the suite's runner, the lab healed and, where a
// scenario may have left gateways, cleaned; then matrix.html and matrix.md.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lab/layout.hpp"
#include "scenarios/convergence.hpp"

namespace mw::matrix {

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
int runMatrix(lab::Lab& lab, const MatrixOptions& options);

}  // namespace mw::matrix
