#include "suite/html_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace mw::suite {
namespace {

// The page; each {{name}} is replaced by markup built from escaped values.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>meshward-suite {{started}}</title>
<style>
body { font-family: sans-serif; margin: 2em; color: #222; }
table { border-collapse: collapse; margin-bottom: 1.5em; }
th, td { border: 1px solid #ccc; padding: 0.3em 0.6em; text-align: left; vertical-align: top; }
td.true { color: #1a7f37; font-weight: bold; }
td.false { color: #c62828; font-weight: bold; }
td.with-errors { color: #b26a00; }
td.notrun { color: #777; }
.flaky { color: #b26a00; font-weight: bold; }
svg text { font-family: sans-serif; font-size: 12px; }
</style>
</head>
<body>
<h1>meshward-suite run {{started}}</h1>
<p id="outcome">{{outcome}}</p>
<h2>Results</h2>
<table id="results">
<tr><th>scenario</th><th>result</th><th>time</th><th>first failure</th><th>log</th><th>diagnostics</th></tr>
{{results}}</table>
<h2>Per scenario</h2>
<table id="scenarios">
<tr><th>scenario</th><th>passed</th><th>min</th><th>median</th><th>max</th><th></th></tr>
{{stats}}</table>
<h2>Time per run</h2>
{{bars}}
<h2>Left behind</h2>
{{left}}
{{matrices}}</body>
</html>
)";

std::string fill(std::string_view page, const std::map<std::string, std::string>& values) {
  std::string out;
  size_t at = 0;
  while (true) {
    const auto open = page.find("{{", at);
    if (open == std::string_view::npos) {
      out += page.substr(at);
      return out;
    }
    const auto close = page.find("}}", open);
    out += page.substr(at, open - at);
    const auto it = values.find(std::string(page.substr(open + 2, close - open - 2)));
    if (it != values.end()) {
      out += it->second;
    }
    at = close + 2;
  }
}

std::string resultsRows(const RunReport& report) {
  std::string rows;
  for (const auto& run : report.runs) {
    const char* result = run.notRun ? "notrun" : run.passed ? "true" : "false";
    if (passedWithErrors(run)) {
      result = "true with-errors";
    }
    std::string log;
    if (!run.logFile.empty()) {
      log = fmt::format(R"(<a href="{0}">{0}</a>)", escapeHtml(run.logFile));
    }
    std::string diagnostics;
    for (const auto& file : run.diagnostics) {
      const auto slash = file.find_last_of('/');
      diagnostics +=
          fmt::format(R"(<a href="{}">{}</a> )", escapeHtml(file),
                      escapeHtml(file.substr(slash == std::string::npos ? 0 : slash + 1)));
    }
    rows += fmt::format(
        "<tr><td>{}</td><td "
        "class=\"{}\">{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
        escapeHtml(run.label), result, escapeHtml(resultText(run)),
        escapeHtml(formatSeconds(run.seconds)), escapeHtml(firstCause(run)), log, diagnostics);
  }
  return rows;
}

std::string statsRows(const RunReport& report) {
  std::string rows;
  for (const auto& stats : statistics(report)) {
    rows += fmt::format(
        "<tr><td>{}</td><td>{}/{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
        escapeHtml(stats.scenario), stats.passed, stats.runs, formatSeconds(stats.min),
        formatSeconds(stats.median), formatSeconds(stats.max),
        stats.flaky() ? R"(<span class="flaky">flaky</span>)" : "");
  }
  return rows;
}

std::string timeBars(const RunReport& report) {
  constexpr int kLabel = 160;
  constexpr int kWidth = 400;
  constexpr int kRow = 22;
  double longest = 0;
  for (const auto& run : report.runs) {
    longest = std::max(longest, run.seconds);
  }
  const int height = kRow * static_cast<int>(report.runs.size()) + 4;
  std::string svg =
      fmt::format(R"(<svg id="times" xmlns="http://www.w3.org/2000/svg" width="{}" height="{}">)"
                  "\n",
                  kLabel + kWidth + 80, height);
  int y = 2;
  for (const auto& run : report.runs) {
    const double share = longest > 0 ? run.seconds / longest : 0;
    const int width = std::max(1, static_cast<int>(share * kWidth));
    svg += fmt::format(R"(<g class="bar {}"><text x="0" y="{}">{}</text>)"
                       R"(<rect x="{}" y="{}" width="{}" height="{}" fill="{}"/>)"
                       R"(<text x="{}" y="{}">{}</text></g>)"
                       "\n",
                       run.passed ? "true" : "false", y + 14, escapeHtml(run.label), kLabel, y + 2,
                       width, kRow - 6, run.passed ? "#4caf50" : "#e53935", kLabel + width + 6,
                       y + 14, escapeHtml(formatSeconds(run.seconds)));
    y += kRow;
  }
  return svg + "</svg>\n";
}

std::string leftBehind(const RunReport& report) {
  if (!report.leftBehindError.empty()) {
    return "<p id=\"left-behind\">Could not read the network: " +
           escapeHtml(report.leftBehindError) + "</p>\n";
  }
  if (report.leftBehind.empty()) {
    return "<p id=\"left-behind\">Nothing: no gateway or relay is set on the network.</p>\n";
  }
  std::string list = "<ul id=\"left-behind\">\n";
  for (const auto& item : report.leftBehind) {
    list += "<li>" + escapeHtml(item) + "</li>\n";
  }
  return list + "</ul>\n";
}

std::string cellColour(const scenarios::PingObservation& pair) {
  if (!pair.passed) {
    return "#e53935";
  }
  if (pair.lossPercent.value_or(0) == 0) {
    return "#4caf50";
  }
  return "#fbc02d";
}

std::string cellText(const scenarios::PingObservation& pair) {
  std::string text = pair.source + " to " +
                     (pair.destination.empty() ? pair.address : pair.destination) + " (" +
                     pair.address + "): ";
  if (pair.lossPercent) {
    text += std::to_string(*pair.lossPercent) + "% loss";
  }
  if (!pair.failure.empty()) {
    text += (pair.lossPercent ? ", " : "") + pair.failure;
  }
  return text + (pair.passed ? "" : ", failed");
}

std::string matrix(const ScenarioRun& run) {
  constexpr int kLabel = 150;
  constexpr int kHeader = 110;
  constexpr int kCell = 26;
  std::set<std::string> sources;
  std::set<std::string> destinations;
  std::map<std::pair<std::string, std::string>, const scenarios::PingObservation*> cells;
  for (const auto& pair : run.pings) {
    const std::string destination = pair.destination.empty() ? pair.address : pair.destination;
    sources.insert(pair.source);
    destinations.insert(destination);
    cells[{pair.source, destination}] = &pair;
  }
  const int width = kLabel + kCell * static_cast<int>(destinations.size()) + 10;
  const int height = kHeader + kCell * static_cast<int>(sources.size()) + 10;
  std::string svg = fmt::format(
      "<h2>Reachability, {0}</h2>\n"
      R"(<svg class="matrix" data-run="{0}" xmlns="http://www.w3.org/2000/svg" width="{1}" height="{2}">)"
      "\n",
      escapeHtml(run.label), width, height);
  int column = 0;
  for (const auto& destination : destinations) {
    const int x = kLabel + column * kCell + kCell / 2;
    svg += fmt::format(
        R"svg(<text class="destination" transform="translate({},{}) rotate(-60)">{}</text>)svg"
        "\n",
        x + 4, kHeader - 4, escapeHtml(destination));
    ++column;
  }
  int row = 0;
  for (const auto& source : sources) {
    const int y = kHeader + row * kCell;
    svg += fmt::format(R"(<text class="source" x="0" y="{}">{}</text>)"
                       "\n",
                       y + kCell / 2 + 4, escapeHtml(source));
    column = 0;
    for (const auto& destination : destinations) {
      const int x = kLabel + column * kCell;
      const auto it = cells.find({source, destination});
      if (it == cells.end()) {
        svg += fmt::format(
            R"(<rect class="cell none" x="{}" y="{}" width="{}" height="{}" fill="#eeeeee"/>)"
            "\n",
            x, y, kCell - 2, kCell - 2);
      } else {
        const auto& pair = *it->second;
        svg += fmt::format(
            R"(<g class="cell {}" data-source="{}" data-destination="{}" data-loss="{}">)"
            R"(<title>{}</title><rect x="{}" y="{}" width="{}" height="{}" fill="{}"/>)",
            pair.passed ? "passed" : "failed", escapeHtml(source), escapeHtml(destination),
            pair.lossPercent ? std::to_string(*pair.lossPercent) : std::string(),
            escapeHtml(cellText(pair)), x, y, kCell - 2, kCell - 2, cellColour(pair));
        if (!pair.passed) {
          svg += fmt::format(R"(<text class="mark" x="{}" y="{}" fill="#ffffff">✗</text>)", x + 7,
                             y + 17);
        }
        svg += "</g>\n";
      }
      ++column;
    }
    ++row;
  }
  return svg + "</svg>\n";
}

}  // namespace

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : validUtf8(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string htmlReport(const RunReport& report) {
  int failed = 0;
  int withErrors = 0;
  for (const auto& run : report.runs) {
    failed += run.passed ? 0 : 1;
    withErrors += passedWithErrors(run) ? 1 : 0;
  }
  std::string outcome =
      failed == 0 ? fmt::format("All {} scenario runs passed", report.runs.size())
                  : fmt::format("{} of {} scenario runs failed", failed, report.runs.size());
  outcome += " in " + formatSeconds(report.seconds) + ".";
  if (withErrors > 0) {
    outcome += fmt::format(" {} printed true but logged ERROR records.", withErrors);
  }
  std::string matrices;
  for (const auto& run : report.runs) {
    if (!run.pings.empty()) {
      matrices += matrix(run);
    }
  }
  return fill(kPage, {{"started", escapeHtml(report.started)},
                      {"outcome", escapeHtml(outcome)},
                      {"results", resultsRows(report)},
                      {"stats", statsRows(report)},
                      {"bars", timeBars(report)},
                      {"left", leftBehind(report)},
                      {"matrices", matrices}});
}

}  // namespace mw::suite
