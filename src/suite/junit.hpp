#pragma once
// junit.xml: one test case per scenario run; a false result carries the ERROR
// records' messages and attributes in its <failure>, and every case its log
// file as system-out (at most kJunitLogLimit bytes of it, the size noted).
// A run never started is a skipped case. Invalid UTF-8 becomes U+FFFD.

#include <cstddef>
#include <string>

#include "suite/record.hpp"
#include "suite/run_folder.hpp"
#include "suite/text_out.hpp"

namespace mw::suite {

inline constexpr std::size_t kJunitLogLimit = std::size_t{1024} * 1024;

// Writes the document to out as it is made. folder: where the runs' log
// files are read from, through its handle.
void writeJunitXml(TextOut& out, const RunReport& report, const RunFolder& folder);

// The document as one string (writeJunitXml into a string).
std::string junitXml(const RunReport& report, const RunFolder& folder);

}  // namespace mw::suite
