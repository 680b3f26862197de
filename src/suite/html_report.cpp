/*
 * Builds the HTML page of a suite run by filling a fixed template with fragments of markup.
 * writeHtmlReport counts the outcomes, renders the tables, time charts and failure explanations
 * into strings, then hands them to fill, which copies the template to the output and runs a
 * callback for each placeholder. The reachability and dataplane parts are made during that copy,
 * straight into the output, so a large grid need not first be gathered in one string. Text from
 * the report is escaped where it enters markup, so helpers such as cellText return plain text. The
 * convergence charts share spreadX and timeAxis, which keeps marks and ticks on one scale.
 */
#include "suite/html_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "suite/convergence_report.hpp"
#include "suite/dataplane_report.hpp"
#include "suite/pair_grid.hpp"
#include "suite/progress.hpp"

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
svg text.never { fill: #c62828; }
svg text.axis { fill: #555; font-size: 11px; }
p.spread { margin: 0.2em 0 0.4em 0; color: #555; }
p.legend { color: #555; max-width: 60em; }
svg text.mark { font-weight: bold; }
svg text.suspect { font-weight: bold; fill: #6a1b9a; }
p.suspect { color: #6a1b9a; font-weight: bold; }
ul.evidence { font-family: monospace; font-size: 0.9em; list-style: none; padding-left: 1em; }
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
{{why}}{{convergence}}
{{matrices}}</body>
</html>
)";

// Writes page with each {{name}} replaced by what parts' entry of that name writes.
void fill(TextOut& out, std::string_view page,
          const std::map<std::string_view, std::function<void()>>& parts) {
  // Copies the page in one pass: the text before a {{, then what the part writes, then on from
  // just past the }}. What a part writes is not scanned again, so a {{ inside a report's text
  // stays as it is. A name without a part leaves nothing in its place. The page must close each {{
  // it opens.
  std::size_t at = 0;
  while (true) {
    const auto open = page.find("{{", at);
    if (open == std::string_view::npos) {
      out << page.substr(at);
      return;
    }
    const auto close = page.find("}}", open);
    out << page.substr(at, open - at);
    // The name lies between the two pairs of braces: with open at 10 and close at 17 it is the 5
    // characters from 12.
    const auto it = parts.find(page.substr(open + 2, close - open - 2));
    if (it != parts.end()) {
      it->second();
    }
    at = close + 2;
  }
}

// The result's class picks its colour from the page's styles. notRun is tested before passed, so a
// run that was not run is shown grey and not as a failure.
std::string resultsRows(const RunReport& report) {
  std::string rows;
  for (const auto& run : report.runs) {
    const char* result = run.notRun ? "notrun" : run.passed ? "true" : "false";
    // Two classes at once: the cell stays bold through td.true, while td.with-errors, which stands
    // later in the style sheet with equal weight, wins the colour.
    if (passedWithErrors(run)) {
      result = "true with-errors";
    }
    // Stays empty for a run without a log file, which leaves an empty cell instead of a link to
    // nothing.
    std::string log;
    if (!run.logFile.empty()) {
      log = fmt::format(R"(<a href="{0}">{0}</a>)", escapeHtml(run.logFile));
    }
    std::string diagnostics;
    // The link keeps the whole path, while its text is the part after the last slash:
    // a/b/routes.txt is shown as routes.txt. A path without a slash is shown whole.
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
        escapeHtml(formatSeconds(run.seconds)), escapeHtml(shownCause(run)), log, diagnostics);
  }
  return rows;
}

// A row per entry of statistics(report). The last column has no heading in the template and is
// filled only for a flaky scenario.
std::string statsRows(const RunReport& report) {
  std::string rows;
  for (const auto& stats : statistics(report)) {
    rows += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
        escapeHtml(stats.scenario), escapeHtml(passedText(stats)),
        escapeHtml(statsSeconds(stats, stats.min)), escapeHtml(statsSeconds(stats, stats.median)),
        escapeHtml(statsSeconds(stats, stats.max)),
        stats.flaky() ? R"(<span class="flaky">flaky</span>)" : "");
  }
  return rows;
}

// Draws a bar per run, scaled so that the longest run fills kWidth. Labels take the kLabel pixels
// on the left, and the 80 pixels added on the right leave room for the time after the longest bar.
std::string timeBars(const RunReport& report) {
  constexpr int kLabel = 160;
  constexpr int kWidth = 400;
  constexpr int kRow = 22;
  double longest = 0;
  for (const auto& run : report.runs) {
    longest = std::max(longest, run.seconds);
  }
  // Fixed row height plus a small margin: three runs give 22 * 3 + 4 = 70 pixels.
  const int height = kRow * static_cast<int>(report.runs.size()) + 4;
  std::string svg =
      fmt::format(R"(<svg id="times" xmlns="http://www.w3.org/2000/svg" width="{}" height="{}">)"
                  "\n",
                  kLabel + kWidth + 80, height);
  int y = 2;
  for (const auto& run : report.runs) {
    // With no run longer than 0 seconds there is nothing to divide by, so the share is 0.
    // Otherwise a 30 s run beside a 60 s longest gets 0.5, a bar of 200 pixels; the minimum of 1
    // keeps a very short run visible.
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

// The error is looked at before the list, since an empty list after a failed read would otherwise
// be reported as nothing left behind.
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

// Failure outranks loss: a failed pair is red whatever its loss. A passed pair is green at 0% or
// when no loss was measured, and yellow when it passed with some loss.
std::string cellColour(const scenarios::PingObservation& pair) {
  if (!pair.passed) {
    return "#e53935";
  }
  if (pair.lossPercent.value_or(0) == 0) {
    return "#4caf50";
  }
  return "#fbc02d";
}

// Plain text for a cell's tooltip, to be escaped by the caller. The address stands in for a
// missing destination name, and the comma before the failure is written only when a loss figure
// precedes it.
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

// Grids with more sources or destinations than this draw each row's
// stretches of passing pairs (0% loss) as one element with one tooltip;
// smaller ones, and every other pair, get a cell each.
constexpr std::size_t kCellsEach = 100;

// Marks an empty slot, both for a pair that was not probed and for a text that is no row or
// column. It is the largest 32-bit value, so pair indices must stay below it.
constexpr std::uint32_t kNoPair = UINT32_MAX;

// A ping run's matrix; number: the run's place in the report, for the
// names of its patterns.
void matrix(TextOut& out, const ScenarioRun& run, std::size_t number) {
  // Works in steps that depend on each other: collect the distinct names, sort them, give each its
  // row or column, place each pair in a flat table, then draw from that table. Names are handled
  // by their text ids until the headings are needed, so the lookups are array accesses rather than
  // string searches.
  const auto& pings = run.pings;
  // Id 0 means that the pair has no destination name; its address then names the column.
  const auto destinationOf = [](const PingPairs::Pair& pair) {
    return pair.destination != 0 ? pair.destination : pair.address;
  };
  // Rows and columns by name; a pair probed twice shows its last probe.
  std::vector<char> isSource(pings.texts(), 0);
  // Sources and destinations are marked apart because one machine can be both, and then needs a
  // row as well as a column.
  std::vector<char> isDestination(pings.texts(), 0);
  std::vector<std::uint32_t> sourceIds;
  std::vector<std::uint32_t> destinationIds;
  for (std::size_t i = 0; i < pings.size(); ++i) {
    const auto pair = pings.pair(i);
    if (isSource[pair.source] == 0) {
      isSource[pair.source] = 1;
      sourceIds.push_back(pair.source);
    }
    const auto destination = destinationOf(pair);
    if (isDestination[destination] == 0) {
      isDestination[destination] = 1;
      destinationIds.push_back(destination);
    }
  }
  // Returns a reference, so that sorting does not copy a string for each comparison.
  const auto byName = [&](std::uint32_t id) -> const std::string& { return pings.text(id); };
  std::ranges::sort(sourceIds, {}, byName);
  std::ranges::sort(destinationIds, {}, byName);
  // These map a text id to its place after sorting, so they can be filled only once both id lists
  // are in order.
  std::vector<std::uint32_t> rowOf(pings.texts(), kNoPair);
  std::vector<std::uint32_t> columnOf(pings.texts(), kNoPair);
  std::vector<std::string> sources;
  std::vector<std::string> destinations;
  for (const auto id : sourceIds) {
    rowOf[id] = static_cast<std::uint32_t>(sources.size());
    sources.push_back(pings.text(id));
  }
  for (const auto id : destinationIds) {
    columnOf[id] = static_cast<std::uint32_t>(destinations.size());
    destinations.push_back(pings.text(id));
  }
  const std::size_t columns = destinations.size();
  // The grid row by row in one vector: with 3 columns, row 1 and column 2 are at 1 * 3 + 2 = 5.
  // Slots that no pair fills keep kNoPair.
  std::vector<std::uint32_t> cells(sources.size() * columns, kNoPair);
  // Goes in probe order, so a later probe of the same pair overwrites the index of an earlier one.
  for (std::size_t i = 0; i < pings.size(); ++i) {
    const auto pair = pings.pair(i);
    cells[rowOf[pair.source] * columns + columnOf[destinationOf(pair)]] =
        static_cast<std::uint32_t>(i);
  }

  const GridLayout layout;
  // Markup of one cell with its data attributes and tooltip; an unprobed pair gives an empty
  // string. The rectangle is 2 pixels smaller than its slot each way, which leaves the gap between
  // neighbours. This is used for small grids and for the single cells of large ones.
  const auto cell = [&](std::size_t row, std::size_t column, int x, int y) {
    const auto at = cells[row * columns + column];
    if (at == kNoPair) {
      return std::string();
    }
    const auto pair = pings.observation(at);
    std::string svg =
        fmt::format(R"(<g class="cell {}" data-source="{}" data-destination="{}" data-loss="{}">)"
                    R"(<title>{}</title><rect x="{}" y="{}" width="{}" height="{}" fill="{}"/>)",
                    pair.passed ? "passed" : "failed", escapeHtml(sources[row]),
                    escapeHtml(destinations[column]),
                    pair.lossPercent ? std::to_string(*pair.lossPercent) : std::string(),
                    escapeHtml(cellText(pair)), x, y, layout.cellWidth - 2, layout.cellHeight - 2,
                    cellColour(pair));
    // The cross sets a failed cell apart without relying on colour alone.
    if (!pair.passed) {
      svg +=
          fmt::format(R"(<text class="mark" x="{}" y="{}" fill="#ffffff">✗</text>)", x + 7, y + 17);
    }
    return svg + "</g>\n";
  };
  std::string heading = "<h2>Reachability, " + escapeHtml(run.label) + "</h2>\n";
  // Both sides must be within the limit: 100 by 100 is still drawn cell by cell, while 101 by 5
  // takes the path with stretches below.
  if (sources.size() <= kCellsEach && columns <= kCellsEach) {
    pairGrid(out, heading, "matrix", run.label, sources, destinations, layout,
             eachCell(columns, layout, cell), suspectMachine(run));
    return;
  }

  // Large grids: a stretch of passing pairs, or of pairs not probed, is one
  // rectangle whose pattern draws its cells as they would be drawn each.
  const std::string passedFill = fmt::format("ping-passed-{}", number);
  // Pattern ids are shared by the whole page, so they carry the run's number; otherwise a second
  // large matrix would refer to the first one's patterns. The run at index 2 gets ping-none-2.
  const std::string noneFill = fmt::format("ping-none-{}", number);
  // A tile of one slot holding one cell and its gap. It is laid out in the drawing's own
  // coordinates from the label and header margins, not from each rectangle, so that repeated tiles
  // fall where separate cells would.
  const auto pattern = [&](const std::string& id, const char* colour) {
    return fmt::format(
        R"(<pattern id="{}" x="{}" y="{}" width="{}" height="{}" patternUnits="userSpaceOnUse">)"
        R"(<rect width="{}" height="{}" fill="{}"/></pattern>)",
        id, layout.label, layout.header, layout.cellWidth, layout.cellHeight, layout.cellWidth - 2,
        layout.cellHeight - 2, colour);
  };
  heading +=
      "<p class=\"legend\">Each row's unbroken stretches of passing pairs with 0% loss, and of "
      "pairs not probed, are drawn as one, with one tooltip; every other pair has its own.</p>\n";
  // How a slot may be drawn: None and Clean slots can join equal neighbours, while an Own slot
  // stands alone so that its tooltip keeps its details.
  enum class Kind { None, Clean, Own };
  // Reads the compact pair without building an observation, since it is called for the slots of
  // the whole grid. Clean needs a measured loss of 0 and no failure text; a passed pair without a
  // loss figure is Own, because the joined tooltip states 0% loss.
  const auto kindOf = [&](std::uint32_t at) {
    if (at == kNoPair) {
      return Kind::None;
    }
    const auto pair = pings.pair(at);
    return pair.passed && pair.hasLoss && pair.loss == 0 && pair.failure == 0 ? Kind::Clean
                                                                              : Kind::Own;
  };
  // Writes one row from left to right as stretches. A row of three Clean, one Own, two None and
  // one Clean slot becomes four elements: a joined rectangle, a cell, a joined rectangle and a
  // cell.
  const GridRow rows = [&](TextOut& into, std::size_t row, int y) {
    std::size_t column = 0;
    while (column < columns) {
      const int x = layout.label + static_cast<int>(column) * layout.cellWidth;
      const Kind kind = kindOf(cells[row * columns + column]);
      // end is one past the stretch. It starts after the current slot, so a stretch has at least
      // one, and an Own slot never grows.
      std::size_t end = column + 1;
      while (kind != Kind::Own && end < columns && kindOf(cells[row * columns + end]) == kind) {
        ++end;
      }
      const std::size_t count = end - column;
      // A lone Clean slot is drawn like an Own one, which gives it the ordinary tooltip instead of
      // a range from a destination to itself.
      if (kind == Kind::Own || (kind == Kind::Clean && count == 1)) {
        into << cell(row, column, x, y);
      } else if (kind == Kind::None && count == 1) {
        noneCell(into, x, y, layout);
      } else if (kind == Kind::None) {
        into.format(
            R"svg(<rect class="cells none" x="{}" y="{}" width="{}" height="{}" fill="url(#{})"/>)svg"
            "\n",
            x, y, static_cast<int>(count) * layout.cellWidth - 2, layout.cellHeight - 2, noneFill);
      } else {
        // The width covers count slots less the last gap, so the pattern ends on a whole cell. The
        // tooltip names the first and last destination in column order; end - 1 is the last one
        // inside the stretch.
        into.format(
            R"(<rect class="cells passed" data-source="{}" data-count="{}" x="{}" y="{}" )"
            R"svg(width="{}" height="{}" fill="url(#{})"><title>{} to {} … {}, {} destinations: )svg"
            R"(0% loss</title></rect>)"
            "\n",
            escapeHtml(sources[row]), count, x, y, static_cast<int>(count) * layout.cellWidth - 2,
            layout.cellHeight - 2, passedFill, escapeHtml(sources[row]),
            escapeHtml(destinations[column]), escapeHtml(destinations[end - 1]), count);
      }
      // Goes on behind the stretch, so each slot is drawn once and the loop always advances.
      column = end;
    }
  };
  // The two patterns are handed over with the grid because the rectangles written by rows refer to
  // them by id.
  pairGrid(out, heading, "matrix", run.label, sources, destinations, layout, rows,
           suspectMachine(run), pattern(passedFill, "#4caf50") + pattern(noneFill, "#eeeeee"));
}

// Convergence charts: seconds run from x0 to x0 + kSpreadWidth.
constexpr int kSpreadLabel = 170;
// With the label width of 170 this puts the right end of the time scale at x = 590; counts and
// times are written beyond it.
constexpr int kSpreadWidth = 420;
constexpr int kSpreadRow = 18;
constexpr int kSpreadLabelColumns = 26;  // of a machine's name beside its bar

// Three significant digits without trailing zeros: 0.12345 becomes 0.123 and 2.50 becomes 2.5.
std::string number(double value) {
  return fmt::format("{:.3g}", value);
}

// The time axis under a chart: ticks at 0, 1/4, ... of scale seconds.
std::string timeAxis(int y, double scale) {
  std::string svg = fmt::format(R"(<line x1="{0}" y1="{1}" x2="{2}" y2="{1}" stroke="#999999"/>)"
                                "\n",
                                kSpreadLabel, y, kSpreadLabel + kSpreadWidth);
  // Five ticks, both ends included, at x = 170, 275, 380, 485 and 590. For a scale of 10 s they
  // read 0, 2.5, 5, 7.5 and 10.
  for (int quarter = 0; quarter <= 4; ++quarter) {
    const int x = kSpreadLabel + kSpreadWidth * quarter / 4;
    svg += fmt::format(R"(<line x1="{0}" y1="{1}" x2="{0}" y2="{2}" stroke="#999999"/>)"
                       R"(<text class="axis" x="{0}" y="{3}" text-anchor="middle">{4} s</text>)"
                       "\n",
                       x, y, y + 4, y + 16, number(scale * quarter / 4));
  }
  return svg;
}

// Turns seconds into a horizontal position shared by bars, dots and lines. 5 s on a scale of 20 s
// is a quarter of 420, so x = 170 + 105 = 275. Values outside the scale are held at its ends, and
// scale must be above 0, which the charts ensure before they call.
int spreadX(double seconds, double scale) {
  return kSpreadLabel +
         static_cast<int>(std::lround(std::clamp(seconds / scale, 0.0, 1.0) * kSpreadWidth));
}

// The total is arrived plus never: 8 and 2 read as 8 of 10 machines, with 2 never at the end. A
// percentile that has no value is shown as a dash.
std::string statsLine(const ArrivalStats& stats) {
  const auto value = [](const std::optional<double>& seconds) {
    return seconds ? formatSeconds(*seconds) : std::string("-");
  };
  return fmt::format("{} of {} machines showed it: p50 {}, p95 {}, max {}{}", stats.arrived,
                     stats.arrived + stats.never, value(stats.p50), value(stats.p95),
                     value(stats.max),
                     stats.never > 0 ? fmt::format(", {} never", stats.never) : "");
}

// One change of one run: a bar per machine in order of arrival, those that
// never showed it last, and a dashed line where the wait ended.
std::string arrivalChart(const ScenarioRun& run, const scenarios::ChangeConvergence& change) {
  // A copy, because the report is const and the order is needed only here. The sort is stable, so
  // machines with equal times, and those that never arrived, keep their recorded order.
  auto arrivals = change.arrivals;
  std::ranges::stable_sort(arrivals, [](const auto& a, const auto& b) {
    if (a.seconds && b.seconds) {
      return *a.seconds < *b.seconds;
    }
    // Reached when at least one time is missing: the machine that has one goes first, and two
    // without compare as equal.
    return a.seconds.has_value() && !b.seconds.has_value();
  });
  // The scale covers the wait and any arrival later than it, so no bar is cut off. A chart in
  // which both are 0 gets a scale of 1 to avoid dividing by 0.
  double scale = change.waitedSeconds;
  for (const auto& arrival : arrivals) {
    scale = std::max(scale, arrival.seconds.value_or(0));
  }
  scale = scale > 0 ? scale : 1;
  const int rows = static_cast<int>(arrivals.size());
  const int top = 4;
  // The axis lies under the last row: three machines give 4 + 18 * 3 + 4 = 62. The 22 pixels added
  // to the drawing's height hold the ticks and their labels.
  const int axisY = top + kSpreadRow * rows + 4;
  std::string svg = fmt::format(
      R"(<svg class="arrivals" data-run="{}" data-change="{}" xmlns="http://www.w3.org/2000/svg" width="{}" height="{}">)"
      "\n",
      escapeHtml(run.label), escapeHtml(change.change), kSpreadLabel + kSpreadWidth + 150,
      axisY + 22);
  int y = top;
  for (const auto& arrival : arrivals) {
    // Escaped whole for the attribute and tooltip. The shortened label below is cut first and
    // escaped afterwards, since cutting escaped text could split an entity.
    const auto name = escapeHtml(arrival.machine);
    // A long name is cut to fit beside the bars; the tooltip has it whole.
    const auto label = escapeHtml(fitColumns(validUtf8(arrival.machine), kSpreadLabelColumns));
    if (arrival.seconds) {
      // spreadX gives a position, so the label margin is taken off again to get a length. An
      // arrival at 0 s still gets a bar of 1 pixel.
      const int width = std::max(1, spreadX(*arrival.seconds, scale) - kSpreadLabel);
      svg += fmt::format(R"(<g class="arrival arrived" data-machine="{0}" data-seconds="{1}">)"
                         R"(<title>{0}: {2}</title><text x="0" y="{3}">{9}</text>)"
                         R"(<rect x="{4}" y="{5}" width="{6}" height="{7}" fill="#4caf50"/>)"
                         R"(<text x="{8}" y="{3}">{2}</text></g>)"
                         "\n",
                         name, number(*arrival.seconds),
                         escapeHtml(formatSeconds(*arrival.seconds)), y + 13, kSpreadLabel, y + 2,
                         width, kSpreadRow - 5, kSpreadLabel + width + 6, label);
    } else {
      // The pale bar of a missing machine runs as far as the wait did, so it ends at the dashed
      // line.
      const int width = spreadX(change.waitedSeconds, scale) - kSpreadLabel;
      svg += fmt::format(R"(<g class="arrival never" data-machine="{0}">)"
                         R"(<title>{0}: never, waited {1}</title><text x="0" y="{2}">{8}</text>)"
                         R"(<rect x="{3}" y="{4}" width="{5}" height="{6}" fill="#f6d5d5"/>)"
                         R"(<text class="never" x="{7}" y="{2}">✗ never</text></g>)"
                         "\n",
                         name, escapeHtml(formatSeconds(change.waitedSeconds)), y + 13,
                         kSpreadLabel, y + 2, std::max(1, width), kSpreadRow - 5,
                         kSpreadLabel + std::max(1, width) + 6, label);
    }
    y += kSpreadRow;
  }
  const int waited = spreadX(change.waitedSeconds, scale);
  svg += fmt::format(
      R"(<line class="waited" x1="{0}" y1="{1}" x2="{0}" y2="{2}" stroke="#555555" stroke-dasharray="4 3"><title>waited {3}</title></line>)"
      "\n",
      waited, top, axisY, escapeHtml(formatSeconds(change.waitedSeconds)));
  return svg + timeAxis(axisY, scale) + "</svg>\n";
}

// One change of one entry of the list over its runs: a row per run with a
// dot per machine's arrival, a tick at the run's p50, and the machines
// that never showed it counted at the end of the row.
std::string distributionChart(const EntryConvergence& entry, const std::string& change,
                              const std::vector<const ScenarioRun*>& runs) {
  // One scale for all the rows, taken from this change's waits and arrivals in every run given, so
  // that equal distances mean equal times from run to run.
  double scale = 0;
  for (const auto* run : runs) {
    for (const auto& measured : run->convergence) {
      if (measured.change != change) {
        continue;
      }
      scale = std::max(scale, measured.waitedSeconds);
      for (const auto& arrival : measured.arrivals) {
        scale = std::max(scale, arrival.seconds.value_or(0));
      }
    }
  }
  scale = scale > 0 ? scale : 1;
  constexpr int kRow = 24;
  const int top = 4;
  const int axisY = top + kRow * static_cast<int>(runs.size()) + 4;
  std::string svg = fmt::format(
      R"(<svg class="distribution" data-scenario="{}" data-change="{}" xmlns="http://www.w3.org/2000/svg" width="{}" height="{}">)"
      "\n",
      escapeHtml(entry.scenario), escapeHtml(change), kSpreadLabel + kSpreadWidth + 150,
      axisY + 22);
  int y = top;
  for (const auto* run : runs) {
    // A run may hold several measurements of the same change; they are gathered so that its row
    // shows them together.
    std::vector<const scenarios::ChangeConvergence*> measured;
    for (const auto& item : run->convergence) {
      if (item.change == change) {
        measured.push_back(&item);
      }
    }
    // The measurements passed in share one change, so the first entry of the result is the one for
    // this row.
    const auto stats = arrivalStats(measured);
    svg += fmt::format(R"(<g class="run" data-run="{0}"><text x="0" y="{1}">{0}</text>)",
                       escapeHtml(run->label), y + 16);
    // Numbers the dots across the whole row. Dots 0 to 4 get offsets -2, 0, 2, -1 and 1, which are
    // then doubled, so neighbours differ in height yet stay within 4 pixels of the row's middle.
    int dot = 0;
    for (const auto* item : measured) {
      for (const auto& arrival : item->arrivals) {
        if (!arrival.seconds) {
          continue;
        }
        // A small vertical spread keeps machines that arrived together visible.
        const int jitter = (dot++ * 7) % 5 - 2;
        svg += fmt::format(
            R"(<circle cx="{}" cy="{}" r="3" fill="#1976d2" fill-opacity="0.6"><title>{}: {}</title></circle>)",
            spreadX(*arrival.seconds, scale), y + 12 + jitter * 2, escapeHtml(arrival.machine),
            escapeHtml(formatSeconds(*arrival.seconds)));
      }
    }
    // Two things may be missing: the statistics, which gives a null pointer, and the p50 itself,
    // which leaves the optional empty. The tick is drawn only when both are there.
    if (const auto* p50 = stats.empty() ? nullptr : &stats.front().p50; p50 != nullptr && *p50) {
      const int x = spreadX(**p50, scale);
      svg += fmt::format(
          R"(<line class="p50" x1="{0}" y1="{1}" x2="{0}" y2="{2}" stroke="#222222" stroke-width="2"><title>p50 {3}</title></line>)",
          x, y + 3, y + 21, escapeHtml(formatSeconds(**p50)));
    }
    if (!stats.empty() && stats.front().never > 0) {
      svg += fmt::format(R"(<text class="never" x="{}" y="{}">{} never</text>)",
                         kSpreadLabel + kSpreadWidth + 8, y + 16, stats.front().never);
    }
    svg += "</g>\n";
    y += kRow;
  }
  return svg + timeAxis(axisY, scale) + "</svg>\n";
}

std::string convergenceSection(const RunReport& report) {
  // Charts over several runs come first, then a chart for each change of each run. Without any
  // measured entry the section is left out together with its heading.
  const auto entries = convergenceByEntry(report);
  if (entries.empty()) {
    return "";
  }
  std::string html =
      "<h2 id=\"convergence\">Convergence</h2>\n"
      "<p>How long each change took to reach each machine, from the server's acceptance of the "
      "change; machines in order of arrival, those that never showed it within the wait last. "
      "The dashed line is where the wait ended; p50 and p95 are nearest-rank percentiles over "
      "the machines that showed the change.</p>\n";
  // With repeats: each change measured in more than one run of an entry.
  for (const auto& entry : entries) {
    for (const auto& change : entry.changes) {
      // Only the runs that measured this change, since an entry's runs need not all have the same
      // changes.
      std::vector<const ScenarioRun*> runs;
      for (const auto* run : entry.runs) {
        if (std::ranges::any_of(run->convergence,
                                [&](const auto& item) { return item.change == change.change; })) {
          runs.push_back(run);
        }
      }
      // A single run has nothing to compare with, and its own chart follows further down.
      if (runs.size() < 2) {
        continue;
      }
      html += fmt::format("<h3>{}: {} over {} runs</h3>\n<p class=\"spread\">{}</p>\n",
                          escapeHtml(entry.scenario), escapeHtml(change.change), runs.size(),
                          escapeHtml(statsLine(change)));
      html += distributionChart(entry, change.change, runs);
    }
  }
  for (const auto& run : report.runs) {
    for (const auto& change : run.convergence) {
      // Passes this one measurement as a list of one, so that the line is worked out in the same
      // way as for several runs.
      const auto stats = arrivalStats(std::vector{&change});
      html += fmt::format("<h3>{}: {}</h3>\n<p class=\"spread\">{}</p>\n", escapeHtml(run.label),
                          escapeHtml(change.change), escapeHtml(statsLine(stats.front())));
      html += arrivalChart(run, change);
    }
  }
  return html;
}

// A link to a file of the run folder, the line number as text.
std::string evidenceItem(const Evidence& item) {
  return fmt::format(R"(<li><a href="{0}">{0}</a>:{1}: {2}</li>)"
                     "\n",
                     escapeHtml(item.file), item.line, escapeHtml(cleanText(item.text)));
}

// Per false run with a suspects record: the ranking and each suspect's evidence.
std::string whySection(const std::vector<RunExplanation>& why) {
  // Without explanations there is no heading either, and the placeholder in the page becomes
  // empty.
  if (why.empty()) {
    return "";
  }
  std::string html =
      "<h2 id=\"why\">Why it failed</h2>\n"
      "<p class=\"legend\">Per failed run: its suspects, most likely first, and for each the "
      "ERROR and WARN records of the run's log and the lines of its diagnostics files that name "
      "it.</p>\n";
  for (const auto& run : why) {
    html +=
        fmt::format(R"(<h3>{}</h3>)"
                    "\n"
                    R"(<p class="suspect" data-run="{}">{}</p>)"
                    "\n<ol class=\"suspects\">\n",
                    escapeHtml(run.label), escapeHtml(run.label), escapeHtml(cleanText(run.line)));
    for (const auto& suspect : run.suspects) {
      html += fmt::format("<li>{}: {}\n<ul class=\"evidence\">\n",
                          escapeHtml(cleanText(suspect.suspect.who)),
                          escapeHtml(cleanText(suspect.suspect.reason)));
      // Says outright that the log names the suspect nowhere, so that an empty list is not taken
      // for an omission. Diagnostics lines may still follow.
      if (suspect.records.empty()) {
        html +=
            fmt::format("<li>no ERROR or WARN record of <a href=\"{0}\">{0}</a> names {1}</li>\n",
                        escapeHtml(run.logFile), escapeHtml(cleanText(suspect.suspect.who)));
      }
      for (const auto& item : suspect.records) {
        html += evidenceItem(item);
      }
      // The list holds only part of the matching records; the rest is counted, with a link to the
      // log.
      if (suspect.moreRecords > 0) {
        html += fmt::format("<li>and {0} more in <a href=\"{1}\">{1}</a></li>\n",
                            suspect.moreRecords, escapeHtml(run.logFile));
      }
      for (const auto& item : suspect.diagnostics) {
        html += evidenceItem(item);
      }
      html += "</ul></li>\n";
    }
    html += "</ol>\n";
    // The wording follows the count: 1 gives "1 line of the log that is", 2 gives "2 lines of the
    // log that are".
    if (run.malformed > 0) {
      html += fmt::format(
          "<p class=\"legend\">{} line{} of the log that {} no JSON record skipped.</p>\n",
          run.malformed, run.malformed == 1 ? "" : "s", run.malformed == 1 ? "is" : "are");
    }
    if (!run.problem.empty()) {
      html +=
          "<p class=\"legend\">Could not read: " + escapeHtml(cleanText(run.problem)) + "</p>\n";
    }
  }
  return html;
}

}  // namespace

// Invalid UTF-8 is dealt with first, then each special character is replaced in a single pass, so
// the ampersands written here are not escaped again. Both kinds of quote are covered, so the
// result fits either kind of quoted attribute. Text must go through it once only, or the reader
// sees the entities.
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

void writeHtmlReport(TextOut& out, const RunReport& report,
                     const std::vector<RunExplanation>& why) {
  int failed = 0;
  int withErrors = 0;
  int notRun = 0;
  // failed and notRun exclude each other: a run that was not run counts only as such, even though
  // it did not pass.
  for (const auto& run : report.runs) {
    failed += run.passed || run.notRun ? 0 : 1;
    notRun += run.notRun ? 1 : 0;
    withErrors += passedWithErrors(run) ? 1 : 0;
  }
  // Claims that all passed only when nothing failed and nothing was left out. With 5 runs, 1
  // failed and 2 not run, it reads 1 of 5 failed, followed by 2 not run.
  std::string outcome =
      failed == 0 && notRun == 0
          ? fmt::format("All {} scenario runs passed", report.runs.size())
          : fmt::format("{} of {} scenario runs failed", failed, report.runs.size());
  if (notRun > 0) {
    outcome += fmt::format(", {} not run (--timeout)", notRun);
  }
  outcome += " in " + formatSeconds(report.seconds) + ".";
  if (withErrors > 0) {
    outcome += fmt::format(" {} printed true but logged ERROR records.", withErrors);
  }
  // Called by fill when it reaches the placeholder, so the grids go directly to out in the order
  // of the runs. The index i keeps the pattern ids of different runs apart.
  const auto matrices = [&] {
    for (std::size_t i = 0; i < report.runs.size(); ++i) {
      const auto& run = report.runs[i];
      if (!run.pings.empty()) {
        matrix(out, run, i);
      }
      dataplaneSection(out, run);
    }
  };
  // Wraps a finished string as a part for fill. The string is moved into the callback, which
  // therefore does not depend on the temporary it came from.
  const auto text = [&out](std::string part) {
    return [&out, part = std::move(part)] { out << part; };
  };
  // The arguments are evaluated first, so these strings are complete before fill writes the first
  // character of the page.
  fill(out, kPage,
       {{"started", text(escapeHtml(report.started))},
        {"outcome", text(escapeHtml(outcome))},
        {"results", text(resultsRows(report))},
        {"stats", text(statsRows(report))},
        {"bars", text(timeBars(report))},
        {"left", text(leftBehind(report))},
        {"why", text(whySection(why))},
        {"convergence", text(convergenceSection(report))},
        {"matrices", matrices}});
}

std::string htmlReport(const RunReport& report, const std::vector<RunExplanation>& why) {
  std::string html;
  TextOut out(html);
  writeHtmlReport(out, report, why);
  return html;
}

}  // namespace mw::suite
