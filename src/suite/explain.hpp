#pragma once
// Why a run failed: for each scenario run with a suspects record, its
// ranking and, for each suspect, the evidence a person would look for: the
// ERROR and WARN records of the run's log that name it, and the lines of the
// run's diagnostics files that name it. Read back from a finished run folder
// (meshward-suite --explain) or from the run just made (report.html).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/error.hpp"
#include "suite/record.hpp"
#include "suite/run_folder.hpp"

namespace mw::suite {

// Records of one suspect shown at most; the rest are counted.
inline constexpr int kEvidenceRecords = 10;
// Matching lines shown of one diagnostics file.
inline constexpr int kEvidenceLines = 5;
// Bytes of a log file read for the evidence.
inline constexpr std::size_t kExplainLogLimit = std::size_t{64} * 1024 * 1024;

// One place that names a suspect: "<file>:<line>: <text>".
struct Evidence {
  std::string file;  // relative to the run folder
  int line = 0;      // from 1
  std::string text;  // a record as "msg (key=value, ...)", or the file's line
};

struct SuspectEvidence {
  Suspect suspect;
  std::vector<Evidence> records;      // ERROR and WARN records naming it
  int moreRecords = 0;                // beyond kEvidenceRecords
  std::vector<Evidence> diagnostics;  // lines of the diagnostics files naming it
};

struct RunExplanation {
  std::string label;    // "ping", "clean-2"
  std::string logFile;  // relative to the run folder
  std::string line;     // suspectLine of the record
  std::vector<SuspectEvidence> suspects;
  int malformed = 0;    // lines of the log that are no JSON record, skipped
  std::string problem;  // why the log or a diagnostics file could not be read
};

// One record of a log file with its line number.
struct NumberedEntry {
  int line = 0;
  LogEntry entry;
};

// A scenario log (JSON lines) as the explanation needs it: its ERROR and
// WARN records, its last suspects record, and the count of lines that are
// no JSON object (skipped; empty lines are not counted).
struct ParsedLog {
  std::string firstTime;  // the first record's "time"
  std::vector<NumberedEntry> records;
  std::optional<NumberedEntry> suspects;
  int malformed = 0;
};
ParsedLog parseLog(std::string_view content);

// Whether text holds name as a whole word: not inside a longer name
// ("relay" is not in "relayed" nor in "node-relay").
bool namesWord(std::string_view text, std::string_view name);

// A diagnostics file's path (relative to the run folder) and content.
struct DiagnosticsFile {
  std::string file;
  std::string content;
};

// The explanation of one run from its suspects record, its log and its
// diagnostics files. A machine's evidence: the records whose message or any
// attribute value names it; the lines of the diagnostics files that name
// it, and the first lines of its own file (<machine>.txt). The server's: the
// records whose message names the server or whose attributes name the
// operation of the record.
RunExplanation explainRun(const std::string& label, const std::string& logFile,
                          const LogEntry& suspects, const ParsedLog& log,
                          const std::vector<DiagnosticsFile>& diagnostics);

// Every false run of the report with a suspects record, its log and
// diagnostics read through folder.
std::vector<RunExplanation> explainReport(const RunReport& report, const RunFolder& folder);

// Every scenario run with a suspects record in a finished run folder, in
// the order the runs started (by their logs' first records). An error when
// the folder cannot be read or holds no scenario log.
std::expected<std::vector<RunExplanation>, Error> explainFolder(const RunFolder& folder);

// The explanations as lines for a terminal or a pipe; texts from the logs
// and files lose their control characters.
std::string explanationText(const std::vector<RunExplanation>& explanations);

}  // namespace mw::suite
