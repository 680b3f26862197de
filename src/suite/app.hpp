#pragma once
// The meshward-suite command: its command line, the settings, the run folder,
// the run and the reports. Exit status 0 when every scenario run printed
// true, 1 when any printed false, 2 when the run could not start.

#include <expected>
#include <filesystem>
#include <string>

#include "log/error.hpp"

namespace mw::suite {

int Execute(int argc, char** argv);

// Creates the run folder; an existing one must be an empty directory.
std::expected<void, Error> prepareFolder(const std::filesystem::path& folder);

// meshward-runs/<UTC time>, e.g. meshward-runs/20261217T054701Z.
std::filesystem::path defaultFolder();

}  // namespace mw::suite
