/*
 * Renders a finished MatrixReport as an HTML page and as Markdown, building strings only; the
 * caller writes them out. Both have a scenario by fault table, filled by matching each result's
 * scenario and column, and then a table with one row per cell. They share the helpers for labels,
 * verdicts and the outcome line, so the two agree. Whether a cell is green, and why not, is asked
 * of green() and redReason() and not decided here. Text from the results is escaped for each
 * format as it is added.
 */
#include "matrix/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "suite/html_report.hpp"
#include "suite/summary.hpp"

namespace mw::matrix {
namespace {

// What the cell expects, in the report's words.
std::string expectedText(const MatrixCell& cell) {
  // True is expected in two cases, and the wording tells the healthy lab from a fault the scenario
  // is known not to catch.
  if (cell.wantsTrue()) {
    return cell.healthy() ? "true" : "true (expected)";
  }
  if (!cell.machine.empty()) {
    return "false, suspect " + cell.machine;
  }
  // What is left is a fault of the server, whose third word is the operation: "false, suspect
  // server, createrelay". at(2) throws if a row omits it.
  return "false, suspect server, " + cell.faults.front().at(2);
}

// "none" keeps an empty list from looking like a missing value.
std::string machineList(const std::vector<std::string>& names) {
  return names.empty() ? "none" : fmt::format("{}", fmt::join(names, ", "));
}

// ran is looked at first because passed says nothing about a scenario that never started.
std::string verdictText(const CellResult& result) {
  if (!result.ran) {
    return "not run";
  }
  return result.passed ? "true" : "false";
}

// The {{name}} markers are filled by replaced(), not by fmt, so the single braces of the style
// sheet need no escaping.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>meshward-lab matrix {{started}}</title>
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: 4px 6px; vertical-align: top; font-size: 13px; }
th { background: #eee; }
td.none { background: #fafafa; }
.run { display: block; margin: 2px 0; padding: 3px 5px; border-radius: 3px; color: #111;
       text-decoration: none; }
.green { background: #b7e4b0; }
.red { background: #f4a6a6; }
.small { font-size: 11px; color: #333; }
</style>
</head>
<body>
<h1>meshward-lab matrix {{started}}</h1>
<p id="outcome">{{outcome}}</p>
<table id="matrix">
<tr><th>scenario</th>{{columns}}</tr>
{{rows}}</table>
<h2>Cells</h2>
<table id="cells">
<tr><th>cell</th><th>fault</th><th>expected</th><th>printed</th><th>top suspect</th><th>ERROR records name</th><th>verdict</th><th>time</th><th>log</th></tr>
{{cells}}</table>
</body>
</html>
)";

// Replaces the first marker only, so one that occurs twice needs two calls. A marker that isn't
// found leaves the text as it was.
std::string replaced(std::string text, std::string_view key, const std::string& value) {
  const std::string marker = "{{" + std::string(key) + "}}";
  const auto at = text.find(marker);
  if (at != std::string::npos) {
    text.replace(at, marker.size(), value);
  }
  return text;
}

// Keeps the order in which scenarios first appear in the results, and leaves out those with no
// selected cell.
std::vector<std::string> scenariosOf(const MatrixReport& report) {
  std::vector<std::string> out;
  for (const auto& result : report.cells) {
    if (std::find(out.begin(), out.end(), result.cell.scenario) == out.end()) {
      out.push_back(result.cell.scenario);
    }
  }
  return out;
}

// "3 of 4 cells green in 12.3 s".
std::string outcome(const MatrixReport& report) {
  const auto count = std::count_if(report.cells.begin(), report.cells.end(),
                                   [](const CellResult& r) { return green(r); });
  return fmt::format("{} of {} cells green in {}", count, report.cells.size(),
                     suite::formatSeconds(report.seconds));
}

// What a run shows in its table cell: where the fault was and what came of it.
std::string runLabel(const CellResult& result) {
  // The column already gives the kind, so the label leaves it out: drop-peer on relay with the
  // argument relayed becomes "relay (relayed)", and a refused createrelay becomes "createrelay". A
  // healthy cell with nothing run before it gets an empty label.
  std::vector<std::string> parts;
  for (const auto& words : result.cell.faults) {
    if (isApiFault(words)) {
      parts.push_back(words.at(2));
    } else {
      // Relies on each machine fault having at least a machine and a kind.
      std::vector<std::string> arguments(words.begin() + 2, words.end());
      parts.push_back(arguments.empty()
                          ? words.at(0)
                          : fmt::format("{} ({})", words.at(0), fmt::join(arguments, " ")));
    }
  }
  std::string where = fmt::format("{}", fmt::join(parts, ", "));
  if (!result.cell.before.empty()) {
    where = fmt::format("after {}: {}", fmt::join(result.cell.before, ", "), where);
  }
  return where;
}

}  // namespace

std::string matrixHtml(const MatrixReport& report) {
  using suite::escapeHtml;
  std::string columns;
  for (const auto& column : matrixColumns()) {
    columns += "<th>" + escapeHtml(column) + "</th>";
  }
  std::string rows;
  for (const auto& scenario : scenariosOf(report)) {
    rows += "<tr><th>" + escapeHtml(scenario) + "</th>";
    // Shows every column, even one without a run, where the Markdown table drops those.
    for (const auto& column : matrixColumns()) {
      std::string runs;
      // Several results can share one table cell: egress under agent-stop has a run with the fault
      // on egress and one with it on relay.
      for (const auto& result : report.cells) {
        if (result.cell.scenario != scenario || result.cell.column() != column) {
          continue;
        }
        const bool ok = green(result);
        const std::string label = runLabel(result);
        // The word is what the scenario printed and the mark is the cell's verdict, so "false ✓"
        // is the wanted result under most faults.
        std::string text = (label.empty() ? "" : escapeHtml(label) + ": ") + "<b>" +
                           verdictText(result) + "</b> " + (ok ? "✓" : "✗");
        // A suspect takes the place of the list of named machines. Without one, a faulted cell
        // shows the list even when it is "none", while a healthy cell shows it only if a machine
        // was named.
        if (!result.suspect.empty()) {
          text += "<br><span class=\"small\">suspect: " + escapeHtml(result.suspect) +
                  (result.suspectOperation.empty() ? std::string()
                                                   : ", " + escapeHtml(result.suspectOperation)) +
                  "</span>";
        } else if (!result.cell.healthy() || !result.named.empty()) {
          text += "<br><span class=\"small\">names: " + escapeHtml(machineList(result.named)) +
                  "</span>";
        }
        if (!ok) {
          text += "<br><span class=\"small\">" + escapeHtml(redReason(result)) + "</span>";
        }
        const std::string klass = ok ? "run green" : "run red";
        const std::string title = escapeHtml(result.cell.id());
        // A run without a log becomes a span, as a link would have nowhere to go.
        if (result.log.empty()) {
          runs += fmt::format("<span class=\"{}\" title=\"{}\">{}</span>", klass, title, text);
        } else {
          runs += fmt::format("<a class=\"{}\" title=\"{}\" href=\"{}\">{}</a>", klass, title,
                              escapeHtml(result.log), text);
        }
      }
      rows += runs.empty() ? "<td class=\"none\"></td>" : "<td>" + runs + "</td>";
    }
    rows += "</tr>\n";
  }
  std::string cells;
  for (const auto& result : report.cells) {
    const bool ok = green(result);
    // The first value is the row's class; the other nine must stay in the order of the headings in
    // kPage.
    cells += fmt::format(
        "<tr class=\"{}\"><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td>{}</td><td>{}</td><td>{}</td></tr>\n",
        ok ? "green" : "red", escapeHtml(result.cell.id()), escapeHtml(result.cell.describe()),
        escapeHtml(expectedText(result.cell)), verdictText(result), escapeHtml(suspectText(result)),
        escapeHtml(machineList(result.named)),
        ok ? "green" : escapeHtml("red: " + redReason(result)),
        escapeHtml(suite::formatSeconds(result.seconds)),
        result.log.empty()
            ? ""
            : "<a href=\"" + escapeHtml(result.log) + "\">" + escapeHtml(result.log) + "</a>");
  }
  std::string page(kPage);
  // Called twice because the marker stands in both the title and the heading.
  page = replaced(page, "started", escapeHtml(report.started));
  page = replaced(page, "started", escapeHtml(report.started));
  page = replaced(page, "outcome", escapeHtml(outcome(report)));
  // The last three values are markup whose text is already escaped; escaping them again would show
  // the tags.
  page = replaced(page, "columns", columns);
  page = replaced(page, "rows", rows);
  page = replaced(page, "cells", cells);
  return page;
}

std::string matrixMarkdown(const MatrixReport& report) {
  using suite::markdownCell;
  std::string text =
      fmt::format("# meshward-lab matrix {}\n\n{}\n\n", report.started, outcome(report));
  text += "| scenario |";
  // Grows with the heading row, since a Markdown table needs as many rule cells as headings.
  std::string rule = "|---|";
  std::vector<std::string> used;
  for (const auto& column : matrixColumns()) {
    // Columns without a run are dropped, so a matrix of ping alone has six fault columns, healthy
    // included.
    const bool any = std::any_of(report.cells.begin(), report.cells.end(),
                                 [&](const CellResult& r) { return r.cell.column() == column; });
    if (any) {
      used.push_back(column);
      text += " " + markdownCell(column) + " |";
      rule += "---|";
    }
  }
  text += "\n" + rule + "\n";
  for (const auto& scenario : scenariosOf(report)) {
    text += "| " + markdownCell(scenario) + " |";
    for (const auto& column : used) {
      std::vector<std::string> runs;
      for (const auto& result : report.cells) {
        if (result.cell.scenario == scenario && result.cell.column() == column) {
          const std::string label = runLabel(result);
          runs.push_back((label.empty() ? "" : label + ": ") + verdictText(result) +
                         (green(result) ? " ✓" : " ✗"));
        }
      }
      // Escaped after joining, so the whole table cell is treated as one text. With no runs it
      // stays blank.
      text += " " + markdownCell(fmt::format("{}", fmt::join(runs, "; "))) + " |";
    }
    text += "\n";
  }
  // This table has no "expected" column, so it has eight columns to the page's nine.
  text +=
      "\n| cell | fault | printed | top suspect | ERROR records name | verdict | time | log |\n"
      "|---|---|---|---|---|---|---|---|\n";
  for (const auto& result : report.cells) {
    text +=
        fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} |\n", markdownCell(result.cell.id()),
                    markdownCell(result.cell.describe()), verdictText(result),
                    markdownCell(suspectText(result)), markdownCell(machineList(result.named)),
                    green(result) ? "green" : markdownCell("red: " + redReason(result)),
                    suite::formatSeconds(result.seconds), markdownCell(result.log));
  }
  return text;
}

}  // namespace mw::matrix
