/*
 * Turns a finished RunReport into text in two forms, Markdown tables and aligned columns for a
 * terminal or a plain stream. Both go through the runs, then the statistics per scenario, then
 * what was left behind; the Markdown form adds the convergence figures before that last part.
 * Labels, causes and left-behind items pass through markdownCell or cleanText first, so that a
 * stray character cannot break a row. The functions return strings and keep no state between
 * calls.
 */
#include "suite/summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "suite/convergence_report.hpp"
#include "suite/progress.hpp"

namespace mw::suite {
namespace {

// Code points, as columns on a terminal.
std::size_t columns(std::string_view text) {
  // A UTF-8 continuation byte has the bits 10xxxxxx, so counting the other bytes counts code
  // points: ✓ is the three bytes E2 9C 93 and counts as 1.
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Rows of cells as aligned columns, two blanks apart; the last column is
// not padded.
std::vector<std::string> aligned(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], columns(row[i]));
    }
  }
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) {
        // Under a column 8 wide, "ping" gets 8 - 4 + 2 = 6 blanks. The subtraction cannot wrap, as
        // the width is the largest of the column's cells.
        line += std::string(widths[i] - columns(row[i]) + 2, ' ');
      }
    }
    // An empty last cell, such as "flaky" for a steady scenario, would leave the padding of the
    // cell before it at the line's end.
    while (!line.empty() && line.back() == ' ') {
      line.pop_back();
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string mark(const ScenarioRun& run) {
  // Tested before passed, so that a scenario that was not run shows neither a tick nor a cross.
  if (run.notRun) {
    return "-";
  }
  return run.passed ? "✓" : "✗";
}

std::string optionalSeconds(const std::optional<double>& seconds) {
  return seconds ? formatSeconds(*seconds) : "-";
}

// Per entry of the list and change: how many machines showed it, and when.
std::string convergenceTable(const RunReport& report) {
  const auto entries = convergenceByEntry(report);
  if (entries.empty()) {
    return "";
  }
  // The leading newline gives the blank line that ends the statistics table; without it this
  // paragraph would be read as one more row.
  std::string out =
      "\nTime for each change to reach the machines, from the server's acceptance of the change, "
      "over every machine and run (p50 and p95 by nearest rank over the machines that showed it; "
      "never: machines that did not show it within the wait, left out of p50, p95 and max):\n\n"
      "| scenario | change | arrived | never | p50 | p95 | max |\n|---|---|---|---|---|---|---|\n";
  for (const auto& entry : entries) {
    for (const auto& change : entry.changes) {
      out += fmt::format("| {} | {} | {}/{} | {} | {} | {} | {} |\n", markdownCell(entry.scenario),
                         markdownCell(change.change), change.arrived, change.arrived + change.never,
                         change.never, optionalSeconds(change.p50), optionalSeconds(change.p95),
                         optionalSeconds(change.max));
    }
  }
  return out;
}

}  // namespace

// The backslash is escaped like the rest, so one already in the text cannot cancel an added one:
// a|b becomes a\|b, and a\|b becomes a\\\|b. Going byte by byte is enough, since the listed
// characters are ASCII and never occur inside a longer UTF-8 sequence.
std::string markdownCell(std::string_view text) {
  std::string out;
  for (const char c : cleanText(text)) {
    switch (c) {
      case '\\':
      case '|':
      case '<':
      case '>':
      case '&':
      case '`':
      case '*':
      case '_':
      case '[':
      case ']':
      case '#':
      case '~':
      case '!':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string summaryMarkdown(const RunReport& report) {
  std::string out = fmt::format("# meshward-suite run {}\n\n", markdownCell(report.started));
  out += "| scenario | result | time | cause |\n|---|---|---|---|\n";
  for (const auto& run : report.runs) {
    out += fmt::format("| {} | {} | {} | {} |\n", markdownCell(run.label),
                       markdownCell(resultText(run)), formatSeconds(run.seconds),
                       markdownCell(shownCause(run)));
  }
  out += "\n| scenario | passed | min | median | max | flaky |\n|---|---|---|---|---|---|\n";
  for (const auto& stats : statistics(report)) {
    out += fmt::format("| {} | {} | {} | {} | {} | {} |\n", markdownCell(stats.scenario),
                       passedText(stats), statsSeconds(stats, stats.min),
                       statsSeconds(stats, stats.median), statsSeconds(stats, stats.max),
                       stats.flaky() ? "flaky" : "");
  }
  out += convergenceTable(report);
  // Closes whichever table came last, as convergenceTable adds nothing when it has no entries.
  out += "\n";
  // The error comes first because an unread network may also leave the list empty, which would
  // then be reported as "nothing".
  if (!report.leftBehindError.empty()) {
    out +=
        "Left behind: could not read the network: " + markdownCell(report.leftBehindError) + "\n";
  } else if (report.leftBehind.empty()) {
    out += "Left behind: nothing\n";
  } else {
    out += "Left behind on the network:\n\n";
    for (const auto& item : report.leftBehind) {
      out += "- " + markdownCell(item) + "\n";
    }
  }
  return out;
}

std::string summaryText(const RunReport& report, bool terminal, int width) {
  const auto cell = [](std::string_view text) { return cleanText(text); };
  std::vector<std::vector<std::string>> rows;
  const std::vector<std::string> head = {"scenario", "result", "time", "cause"};
  rows.push_back(head);
  for (const auto& run : report.runs) {
    rows.push_back({cell(run.label), cell(resultText(run)), formatSeconds(run.seconds),
                    cell(shownCause(run))});
  }
  if (terminal) {
    rows.front().insert(rows.front().begin(), " ");
    // Row 0 is the heading, so run i stands in row i + 1.
    for (std::size_t i = 0; i < report.runs.size(); ++i) {
      rows[i + 1].insert(rows[i + 1].begin(), mark(report.runs[i]));
    }
  }
  std::vector<std::vector<std::string>> stats = {
      {"scenario", "passed", "min", "median", "max", "flaky"}};
  for (const auto& entry : statistics(report)) {
    stats.push_back({cell(entry.scenario), passedText(entry), statsSeconds(entry, entry.min),
                     statsSeconds(entry, entry.median), statsSeconds(entry, entry.max),
                     entry.flaky() ? "flaky" : ""});
  }
  std::vector<std::string> lines = aligned(rows);
  lines.emplace_back();
  for (auto& line : aligned(stats)) {
    lines.push_back(std::move(line));
  }
  lines.emplace_back();
  if (!report.leftBehindError.empty()) {
    lines.push_back("Left behind: could not read the network: " + cell(report.leftBehindError));
  } else if (report.leftBehind.empty()) {
    lines.emplace_back("Left behind: nothing");
  } else {
    lines.emplace_back("Left behind on the network:");
    for (const auto& item : report.leftBehind) {
      lines.push_back("  " + cell(item));
    }
  }
  std::string out;
  for (const auto& line : lines) {
    // A terminal reported as narrower than 20 columns, even 0, is treated as 20 wide.
    out += (terminal ? fitColumns(line, std::max(width, 20)) : line) + "\n";
  }
  return out;
}

}  // namespace mw::suite
