#pragma once
// Runs the must-fail matrix on a lab: each selected cell's faults put on,
// its scenario run through the suite's runner, the lab healed and, where a
// scenario may have left gateways, cleaned; then matrix.html and matrix.md.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "lab/layout.hpp"
#include "log/error.hpp"
#include "matrix/report.hpp"
#include "scenarios/convergence.hpp"
#include "suite/run_folder.hpp"

namespace mw::matrix {

struct MatrixOptions {
  std::filesystem::path out;       // as openMatrixFolder takes it
  std::vector<std::string> cells;  // as for selectCells
  // How the scenarios wait after a change, as meshward-suite's --wait and
  // --deadline: a must-fail cell's false comes no later than the deadline.
  scenarios::WaitMode wait = scenarios::WaitMode::Converge;
  std::chrono::seconds deadline{120};
};

// The matrix folder, held open: out under the rules of meshward-suite's run
// folder (a missing one made with mode 0700; an existing one only when it is
// an empty folder, not a symbolic link, of the running user and written by
// no one else), or, when out is empty, a new folder in meshward-matrix named
// after the UTC time. Everything the matrix writes goes through its handle:
// new files only, never through a symbolic link.
std::expected<suite::RunFolder, Error> openMatrixFolder(const std::filesystem::path& out);

// A new folder for one run at relative ("relay/agent-stop@relayed/run"),
// each name a folder inside the one before: those on the way made when
// missing, the last one new (one that exists is refused).
std::expected<suite::RunFolder, Error> newRunFolder(const suite::RunFolder& folder,
                                                    std::string_view relative);

// Writes matrix.html and matrix.md, new files in folder; the errors, if any.
std::vector<Error> writeMatrixReports(const suite::RunFolder& folder, const MatrixReport& report);

// The settings of the matrix's runs: the lab's, as "meshward-lab env" hands
// them to meshward-test, and nothing else (no caller's environment, .env or
// configuration file; the loader's HOME is the lab's own folder).
std::expected<config::Config, Error> labSettings(const lab::Lab& lab);

// Runs the cells on the lab and writes the reports: 0 when every cell is
// green, 1 when any is red, 2 when the matrix could not start.
int runMatrix(lab::Lab& lab, const MatrixOptions& options);

}  // namespace mw::matrix
