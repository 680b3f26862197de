#pragma once
// junit.xml: one test case per scenario run; a false result carries the ERROR
// records' messages and attributes in its <failure>, and every case its log
// file as system-out.

#include <filesystem>
#include <string>

#include "suite/record.hpp"

namespace mw::suite {

// folder: where the runs' log files are read from.
std::string junitXml(const RunReport& report, const std::filesystem::path& folder);

}  // namespace mw::suite
