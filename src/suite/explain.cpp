/*
 * Backs each suspect of a failed run with the log records and diagnostics lines that name it, and
 * prints the result as text. There are two ways in: explainReport starts from a report in memory,
 * explainFolder from a run folder alone, where it recovers labels and suspects from the logs. Both
 * read logs with parseLog and hand over to explainRun, which matches names by whole words through
 * namesWord. Read failures travel along in the problem field, so what could be read is still
 * explained, and explanationText shows both.
 */
#include "suite/explain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <tuple>

#include "scenarios/registry.hpp"
#include "suite/diagnostics.hpp"

namespace mw::suite {
namespace {

// Bytes of one line of evidence kept; the rest is cut with the size noted.
constexpr std::size_t kEvidenceText = 1000;
// Lines of diagnostics files shown for one suspect at most.
constexpr int kEvidenceDiagnostics = 20;

// The members every record has; the rest are the call's attributes.
bool recordField(const std::string& key) {
  // lineRecord leaves these out of attrs, so a machine name that occurs only in one of them, for
  // example in "TEST", does not make the record evidence.
  return key == "time" || key == "level" || key == "source" || key == "msg" || key == "TEST";
}

bool nameChar(char c) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char above
  // 127 can have. The dot is left out on purpose: namesWord treats it differently before and after
  // a name.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The record names who: its message or any attribute value.
bool recordNames(const LogEntry& entry, const std::string& who) {
  if (namesWord(entry.msg, who)) {
    return true;
  }
  return std::ranges::any_of(entry.attrs.items(), [&](const auto& item) {
    return namesWord(attrText(item.value()), who);
  });
}

// The server is named by a record that mentions it or names its operation.
bool recordNamesServer(const LogEntry& entry, const std::string& operation) {
  // Only the message is lowered, so "Server" and "server" both count, while "servers" does not
  // since the match is on whole words.
  if (namesWord(lower(entry.msg), "server")) {
    return true;
  }
  return !operation.empty() && std::ranges::any_of(entry.attrs.items(), [&](const auto& item) {
    return namesWord(attrText(item.value()), operation);
  });
}

// Empty lines are kept so that a position in the result is a line number of the file: "a\n\nb"
// gives "a", "" and "b". A final newline adds no extra line, and a last line without one is still
// returned.
std::vector<std::string> linesOf(std::string_view content) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < content.size()) {
    const auto end = std::min(content.find('\n', at), content.size());
    lines.emplace_back(content.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The lines of the diagnostics files that name machine; of its own file
// (<machine>.txt) the first lines, whatever they say.
std::vector<Evidence> diagnosticsEvidence(const std::string& machine,
                                          const std::vector<DiagnosticsFile>& files) {
  std::vector<Evidence> found;
  // Uses the same fileName as collectDiagnostics did when writing, so a name with replaced
  // characters still finds its file. A numbered file such as alpha-2.txt is not taken as alpha's
  // own and has to name the machine.
  const std::string own = fileName(machine) + ".txt";
  for (const auto& file : files) {
    const auto slash = file.file.find_last_of('/');
    const bool isOwn = file.file.substr(slash == std::string::npos ? 0 : slash + 1) == own;
    int shown = 0;
    int number = 0;
    for (const auto& line : linesOf(file.content)) {
      ++number;
      // Two limits apply: kEvidenceLines for one file and kEvidenceDiagnostics for the suspect
      // over all files. Once the second is reached, the remaining files stop at their first line.
      if (shown == kEvidenceLines || static_cast<int>(found.size()) == kEvidenceDiagnostics) {
        break;
      }
      // In the machine's own file a line need only be non-blank, since the commands' output rarely
      // repeats the machine's name. Skipped lines still raise number, so the evidence points to
      // the real line.
      const bool names =
          isOwn ? line.find_first_not_of(" \t\r") != std::string::npos : namesWord(line, machine);
      if (names) {
        found.push_back({file.file, number, cutText(line, kEvidenceText)});
        ++shown;
      }
    }
  }
  return found;
}

// One line of a log as a record: valid when it is a JSON object with a
// message. Apart from parseLog's loop, which stays small for the analyses.
struct LineRecord {
  bool valid = false;
  std::string time;
  LogEntry entry;
};

LineRecord lineRecord(const std::string& line) {
  LineRecord out;
  // With false as the third argument a syntax error gives a discarded value instead of an
  // exception, so a line cut short, for instance by a killed run, costs just that line.
  const auto json = nlohmann::ordered_json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return out;
  }
  const auto msg = json.find("msg");
  if (msg == json.end() || !msg->is_string()) {
    return out;
  }
  out.valid = true;
  out.entry.msg = msg->get<std::string>();
  for (const auto& [key, value] : json.items()) {
    if (key == "time" && value.is_string()) {
      out.time = value.get<std::string>();
    } else if (key == "level" && value.is_string()) {
      out.entry.level = value.get<std::string>();
    } else if (!recordField(key)) {
      out.entry.attrs[key] = value;
    }
  }
  return out;
}

// The label of a run from its log file's name: "peerupdate-2.log" is the
// second run of peerUpdate.
std::string labelOf(const std::string& logFile) {
  // Drops ".log", so the name must have at least four characters; folderLogs passes on only longer
  // names with that ending.
  std::string stem = logFile.substr(0, logFile.size() - 4);
  std::string suffix;
  // The suffix is split off only when digits alone follow the last dash: "peerupdate-2" gives
  // "peerupdate" and "-2", while a name ending in a word after its dash stays whole. The size
  // check is needed because all_of is true for an empty range, so a trailing dash would pass as a
  // number.
  if (const auto dash = stem.rfind('-'); dash != std::string::npos && dash + 1 < stem.size() &&
                                         std::ranges::all_of(stem.substr(dash + 1), [](char c) {
                                           return std::isdigit(static_cast<unsigned char>(c)) != 0;
                                         })) {
    suffix = stem.substr(dash);
    stem.resize(dash);
  }
  // The registry restores the spelling of the scenario's name, which also names its diagnostics
  // folder. An unknown stem is used as it is.
  for (const auto& entry : scenarios::scenarioRegistry()) {
    if (entry.logName == stem) {
      return entry.name + suffix;
    }
  }
  return stem + suffix;
}

}  // namespace

bool namesWord(std::string_view text, std::string_view name) {
  if (name.empty()) {
    return false;
  }
  // Moves on by one character after a rejected hit, so a later valid one is still found: "host1"
  // is rejected inside "host10" but accepted further on in "host10 host1".
  for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const auto end = at + name.size();
    // A dot before the name always rejects it, so "beta" is not found in "alpha.beta". After the
    // name a dot rejects only when a name character follows: "beta.example" is another name, but
    // "lost beta." ends a sentence and counts.
    const bool startsWord = at == 0 || (!nameChar(text[at - 1]) && text[at - 1] != '.');
    const bool endsWord = end == text.size() ||
                          (!nameChar(text[end]) &&
                           !(text[end] == '.' && end + 1 < text.size() && nameChar(text[end + 1])));
    if (startsWord && endsWord) {
      return true;
    }
  }
  return false;
}

ParsedLog parseLog(std::string_view content) {
  ParsedLog parsed;
  int number = 0;
  for (const auto& line : linesOf(content)) {
    // Counted before any line is skipped, so blank and malformed lines keep the numbers in step
    // with the file.
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
      continue;
    }
    LineRecord record = lineRecord(line);
    if (!record.valid) {
      ++parsed.malformed;
      continue;
    }
    // Taken before the level filter, so an INFO record can supply it. folderLogs sorts the runs by
    // this time.
    if (parsed.firstTime.empty()) {
      parsed.firstTime = record.time;
    }
    const auto& level = record.entry.level;
    if (level != "ERROR" && level != "WARN") {
      continue;
    }
    // The suspects record is kept apart from records, otherwise it would serve as evidence for the
    // very names it lists. If a log holds several, the last one wins.
    if (level == "ERROR" && record.entry.msg == kSuspectsMsg) {
      parsed.suspects = NumberedEntry{number, std::move(record.entry)};
    } else {
      parsed.records.push_back({number, std::move(record.entry)});
    }
  }
  return parsed;
}

RunExplanation explainRun(const std::string& label, const std::string& logFile,
                          const LogEntry& suspects, const ParsedLog& log,
                          const std::vector<DiagnosticsFile>& diagnostics) {
  RunExplanation out;
  out.label = label;
  out.logFile = logFile;
  out.line = suspectLine(suspects);
  out.malformed = log.malformed;
  // The operation helps to recognise records about the server; without that attribute only the
  // word "server" in a message does.
  const auto operation = suspects.attrs.find("operation");
  const std::string op = operation == suspects.attrs.end() ? "" : attrText(*operation);
  for (const auto& suspect : suspectRanking(suspects)) {
    SuspectEvidence evidence{suspect, {}, 0, {}};
    // "server" is matched by its own rule and gets no diagnostics lines.
    const bool server = suspect.who == "server";
    for (const auto& record : log.records) {
      if (server ? !recordNamesServer(record.entry, op) : !recordNames(record.entry, suspect.who)) {
        continue;
      }
      // Records are taken in log order, so the earliest stay and later ones are merely counted.
      // With a limit of 5 and 8 matches, 5 are shown and moreRecords is 3.
      if (static_cast<int>(evidence.records.size()) == kEvidenceRecords) {
        ++evidence.moreRecords;
        continue;
      }
      evidence.records.push_back(
          {logFile, record.line, cutText(entryText(record.entry), kEvidenceText)});
    }
    if (!server) {
      evidence.diagnostics = diagnosticsEvidence(suspect.who, diagnostics);
    }
    out.suspects.push_back(std::move(evidence));
  }
  return out;
}

std::vector<RunExplanation> explainReport(const RunReport& report, const RunFolder& folder) {
  std::vector<RunExplanation> explanations;
  for (const auto& run : report.runs) {
    // Needs a suspects record on a run that was carried out and did not pass.
    if (!run.suspects || run.passed || run.notRun) {
      continue;
    }
    // Holds the first failure only. An unreadable log leaves the parsed log empty, yet the ranking
    // still appears because it comes from run.suspects, not from the file.
    std::string problem;
    ParsedLog log;
    if (!run.logFile.empty()) {
      if (auto content = folder.readFile(run.logFile, kExplainLogLimit); content) {
        log = parseLog(*content);
      } else {
        problem = content.error().text;
      }
    }
    std::vector<DiagnosticsFile> files;
    for (const auto& file : run.diagnostics) {
      // Reads somewhat more than kDiagnosticsLimit, since a shortened report carries its "[cut:
      // ...]" note beyond that limit.
      if (auto content = folder.readPath(file, kDiagnosticsLimit + 1024); content) {
        files.push_back({file, std::move(*content)});
      } else if (problem.empty()) {
        problem = content.error().text;
      }
    }
    auto explanation = explainRun(run.label, run.logFile, *run.suspects, log, files);
    explanation.problem = std::move(problem);
    explanations.push_back(std::move(explanation));
  }
  return explanations;
}

namespace {

// A scenario log of a run folder, read and parsed, or why it could not be.
struct FolderLog {
  std::string file;
  ParsedLog parsed;
  std::string problem;
};

// Every scenario log of the folder (every "<name>.log" but suite.log), in
// the order the runs started; logs without a time last.
std::vector<FolderLog> folderLogs(const RunFolder& folder, const std::vector<std::string>& names) {
  std::vector<FolderLog> logs;
  for (const auto& name : names) {
    // The size check excludes a file named just ".log", which would leave an empty label.
    if (!name.ends_with(".log") || name == "suite.log" || name.size() <= 4) {
      continue;
    }
    FolderLog log{name, {}, {}};
    auto content = folder.readFile(name, kExplainLogLimit);
    if (content) {
      log.parsed = parseLog(*content);
    } else {
      log.problem = content.error().text;
    }
    logs.push_back(std::move(log));
  }
  // false sorts before true, so logs with a time come first. Times are compared as text, which
  // gives the order of start as long as they share one format and time zone. The sort is stable,
  // so ties and logs without a time keep the folder's listing order.
  std::ranges::stable_sort(logs, [](const FolderLog& a, const FolderLog& b) {
    return std::tuple(a.parsed.firstTime.empty(), a.parsed.firstTime) <
           std::tuple(b.parsed.firstTime.empty(), b.parsed.firstTime);
  });
  return logs;
}

// The files of the folder dir; problem: why one could not be read.
std::vector<DiagnosticsFile> diagnosticsFiles(const RunFolder& folder, const std::string& dir,
                                              std::string& problem) {
  std::vector<DiagnosticsFile> files;
  const auto listed = folder.list(dir);
  if (!listed) {
    problem = listed.error().text;
    return files;
  }
  for (const auto& name : *listed) {
    // A listed name that ends with "/" is a folder, not a file to read.
    if (name.ends_with("/")) {
      continue;
    }
    std::string path = dir;
    path.append("/").append(name);
    auto content = folder.readPath(path, kDiagnosticsLimit + 1024);
    if (content) {
      files.push_back({std::move(path), std::move(*content)});
    } else if (problem.empty()) {
      problem = content.error().text;
    }
  }
  return files;
}

}  // namespace

std::expected<std::vector<RunExplanation>, Error> explainFolder(const RunFolder& folder) {
  const auto names = folder.list("");
  if (!names) {
    return std::unexpected(names.error());
  }
  const auto logs = folderLogs(folder, *names);
  // A folder without scenario logs is an error, which keeps it distinct from a run folder where
  // nothing was suspected: that one returns an empty list.
  if (logs.empty()) {
    return std::unexpected(
        errorf("{} is no meshward-suite run folder: it holds no scenario log (<scenario>.log)",
               folder.path().string()));
  }
  // The runs that have a folder of diagnostics.
  std::vector<std::string> withDiagnostics;
  if (std::ranges::find(*names, "diagnostics/") != names->end()) {
    // If the listing fails, withDiagnostics stays empty and the runs are explained from their logs
    // alone.
    if (auto listed = folder.list("diagnostics"); listed) {
      withDiagnostics = std::move(*listed);
    }
  }
  std::vector<RunExplanation> explanations;
  for (const auto& log : logs) {
    const std::string label = labelOf(log.file);
    // An unreadable log still gets an entry, with line left empty; explanationText recognises it
    // by that. A readable log without a suspects record gets no entry at all.
    if (!log.problem.empty()) {
      RunExplanation unread;
      unread.label = label;
      unread.logFile = log.file;
      unread.problem = log.problem;
      explanations.push_back(std::move(unread));
      continue;
    }
    if (!log.parsed.suspects) {
      continue;
    }
    std::string problem;
    std::vector<DiagnosticsFile> files;
    // The folder is named after the run's label, so "peerupdate-2.log" belongs to
    // "diagnostics/peerUpdate-2/". This works only because labelOf restores the registry's
    // spelling.
    if (std::ranges::find(withDiagnostics, label + "/") != withDiagnostics.end()) {
      files = diagnosticsFiles(folder, "diagnostics/" + label, problem);
    }
    auto explanation = explainRun(label, log.file, log.parsed.suspects->entry, log.parsed, files);
    explanation.problem = std::move(problem);
    explanations.push_back(std::move(explanation));
  }
  return explanations;
}

// Prints one block per run: a heading, the numbered suspects with their evidence indented, then
// notes on what was skipped or unreadable. Text that came from logs, diagnostics or errors goes
// through cleanText before it is added.
std::string explanationText(const std::vector<RunExplanation>& explanations) {
  if (explanations.empty()) {
    return "No scenario run of this folder logged a suspects record.\n";
  }
  std::string out;
  for (const auto& run : explanations) {
    if (!out.empty()) {
      out += "\n";
    }
    // Nothing but the problem is known about such a run, so the block ends after this line.
    if (run.line.empty()) {
      out += fmt::format("{} ({}): could not be read: {}\n", cleanText(run.label),
                         cleanText(run.logFile), cleanText(run.problem));
      continue;
    }
    out += fmt::format("{} ({}): {}\n", cleanText(run.label), cleanText(run.logFile),
                       cleanText(run.line));
    // The number is the position in the list, which explainRun keeps in the order suspectRanking
    // returned.
    int rank = 0;
    for (const auto& suspect : run.suspects) {
      out += fmt::format("  {}. {}: {}\n", ++rank, cleanText(suspect.suspect.who),
                         cleanText(suspect.suspect.reason));
      // Says outright that the log has no support for this suspect; diagnostics lines may still
      // follow below.
      if (suspect.records.empty()) {
        out +=
            fmt::format("     no ERROR or WARN record names {}\n", cleanText(suspect.suspect.who));
      }
      for (const auto& item : suspect.records) {
        out +=
            fmt::format("     {}:{}: {}\n", cleanText(item.file), item.line, cleanText(item.text));
      }
      if (suspect.moreRecords > 0) {
        out += fmt::format("     and {} more record{} naming {}\n", suspect.moreRecords,
                           suspect.moreRecords == 1 ? "" : "s", cleanText(suspect.suspect.who));
      }
      for (const auto& item : suspect.diagnostics) {
        out +=
            fmt::format("     {}:{}: {}\n", cleanText(item.file), item.line, cleanText(item.text));
      }
    }
    // The wording follows the count: "1 line that is no JSON record skipped" or "3 lines that are
    // no JSON record skipped".
    if (run.malformed > 0) {
      out += fmt::format("  {}: {} line{} that {} no JSON record skipped\n", cleanText(run.logFile),
                         run.malformed, run.malformed == 1 ? "" : "s",
                         run.malformed == 1 ? "is" : "are");
    }
    // Reached when the run could be explained but one of its files could not be read, so the
    // evidence above may be incomplete.
    if (!run.problem.empty()) {
      out += "  could not read: " + cleanText(run.problem) + "\n";
    }
  }
  return out;
}

}  // namespace mw::suite
