#pragma once
// The meshward-suite command: its command line, the settings, the run folder,
// the run and the reports. Exit status 0 when every scenario run printed
// true, 1 when any printed false (or was not run), 2 when the run could not
// start or was stopped; an exception anywhere ends it with one "Error:" line.

#include <chrono>
#include <expected>
#include <string>

#include "log/error.hpp"
#include "suite/run_folder.hpp"

namespace mw::suite {

int Execute(int argc, char** argv);

// The folder given with --out (see RunFolder::open), or without one a new
// folder meshward-runs/<UTC time>, e.g. meshward-runs/20261217T054701Z
// (then -2, -3, ... when another run took that name).
std::expected<RunFolder, Error> openRunFolder(const std::string& out);

// How long past its --timeout a run may still be busy in a scenario before
// the process ends with an "Error:" line and exit status 2.
inline constexpr std::chrono::seconds kTimeoutGrace{60};

}  // namespace mw::suite
