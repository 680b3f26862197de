#include "suite/summary.hpp"

#include <fmt/format.h>

namespace mw::suite {

std::string markdownCell(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\n':
      case '\r':
        out += ' ';
        break;
      case '\\':
      case '|':
      case '<':
      case '>':
      case '&':
      case '`':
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
                       run.passed ? "true" : "false", formatSeconds(run.seconds),
                       markdownCell(firstCause(run)));
  }
  out += "\n| scenario | passed | min | median | max | flaky |\n|---|---|---|---|---|---|\n";
  for (const auto& stats : statistics(report)) {
    out +=
        fmt::format("| {} | {}/{} | {} | {} | {} | {} |\n", markdownCell(stats.scenario),
                    stats.passed, stats.runs, formatSeconds(stats.min), formatSeconds(stats.median),
                    formatSeconds(stats.max), stats.flaky() ? "flaky" : "");
  }
  out += "\n";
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

}  // namespace mw::suite
