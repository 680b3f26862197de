/*
 * Turns the data plane pairs of one run into HTML for the report. The way in is dataplaneSection,
 * which writes the grid first and the throughput table after it. Each observed pair becomes one
 * grid cell, whose colour, short mark and title text are all worked out from the same observation.
 * Names and texts stay plain while they are put together and are escaped where they enter the
 * markup.
 */
#include "suite/dataplane_report.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <vector>

#include "suite/html_report.hpp"
#include "suite/pair_grid.hpp"

namespace mw::suite {
namespace {

// Wide enough for a handshake age ("120s") or three letters.
constexpr int kCellWidth = 46;

// Green: every check passed; amber: only full-size packets are lost (small
// ones arrive: an MTU fault); red: anything else failed.
std::string colour(const scenarios::DataplaneObservation& pair) {
  if (pair.passed) {
    return "#4caf50";
  }
  // An unmeasured smallArrives counts as false, so a failed pair without that figure is red, not
  // amber. A pair outside the tunnel or not counted is red too, even when its small packets
  // arrive.
  if (pair.tunnel && pair.counted && pair.smallArrives.value_or(false)) {
    return "#fb8c00";
  }
  return "#e53935";
}

// The cell's visible text: the handshake age, or the letters of what failed
// (T: not through the tunnel, C: not counted, M: full-size packets lost).
std::string mark(const scenarios::DataplaneObservation& pair) {
  if (pair.passed) {
    return pair.handshakeAge ? fmt::format("{}s", *pair.handshakeAge) : std::string("-");
  }
  std::string letters;
  letters += pair.tunnel ? "" : "T";
  letters += pair.counted ? "" : "C";
  letters += pair.fullSize ? "" : "M";
  // A pair can be marked as not passed while all three flags are set; the exclamation mark keeps
  // such a cell from being blank. With tunnel and counted false and fullSize true, the result is
  // "TC".
  return letters.empty() ? std::string("!") : letters;
}

void grid(TextOut& out, const ScenarioRun& run) {
  // The sets give each axis its names once and in sorted order, whatever the order of the pairs in
  // the run.
  std::set<std::string> sourceSet;
  std::set<std::string> destinationSet;
  std::map<std::pair<std::string, std::string>, const scenarios::DataplaneObservation*> cells;
  for (const auto& pair : run.dataplane) {
    sourceSet.insert(pair.source);
    destinationSet.insert(pair.destination);
    // Points into run.dataplane, so that list must not change while the grid is drawn. When a
    // source and destination occur twice, the later pair replaces the earlier one.
    cells[{pair.source, pair.destination}] = &pair;
  }
  const std::vector<std::string> sources(sourceSet.begin(), sourceSet.end());
  const std::vector<std::string> destinations(destinationSet.begin(), destinationSet.end());
  const GridLayout layout{.cellWidth = kCellWidth};
  const std::string heading = fmt::format(
      "<h2>Data plane, {}</h2>\n"
      "<p class=\"legend\">Each cell: source (row) to destination (column). Green: through the "
      "tunnel, counted by WireGuard, full-size packets arrive; the number is the age of the "
      "latest handshake. Amber: only full-size packets are lost (an MTU fault). Red letters: "
      "T not through the tunnel, C not counted by WireGuard, M full-size packets lost.</p>\n",
      escapeHtml(run.label));
  pairGrid(
      out, heading, "dataplane", run.label, sources, destinations, layout,
      eachCell(
          destinations.size(), layout,
          [&](std::size_t row, std::size_t column, int x, int y) {
            const auto& source = sources[row];
            const auto& destination = destinations[column];
            const auto it = cells.find({source, destination});
            // The axes span more combinations than were observed: with only a to b and b to a, the
            // 2 by 2 grid finds nothing for a to a and b to b, and those cells stay empty.
            if (it == cells.end()) {
              return std::string();
            }
            const auto& pair = *it->second;
            return fmt::format(
                R"(<g class="cell {}" data-source="{}" data-destination="{}" data-tunnel="{}" )"
                R"(data-counted="{}" data-full-size="{}"><title>{}</title>)"
                R"(<rect x="{}" y="{}" width="{}" height="{}" fill="{}"/>)"
                R"(<text class="mark" x="{}" y="{}" fill="#ffffff">{}</text></g>)"
                "\n",
                pair.passed ? "passed" : "failed", escapeHtml(source), escapeHtml(destination),
                pair.tunnel, pair.counted, pair.fullSize, escapeHtml(dataplaneCellText(pair)), x, y,
                layout.cellWidth - 2, layout.cellHeight - 2, colour(pair), x + 5, y + 17,
                escapeHtml(mark(pair)));
          }),
      suspectMachine(run));
}

// A missing figure shows as a dash, which keeps it apart from a measured 0.0. For example,
// 941500000 bits per second becomes 941.5.
std::string mbit(const std::optional<double>& bits) {
  return bits ? fmt::format("{:.1f}", *bits / 1e6) : std::string("-");
}

std::string throughputTable(const ScenarioRun& run) {
  if (run.throughput.empty()) {
    return "<p class=\"throughput\">Throughput was not measured (iperf3 is needed on both "
           "machines of a pair; the log says where it is missing).</p>\n";
  }
  std::string rows;
  for (const auto& figure : run.throughput) {
    rows +=
        fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                    escapeHtml(figure.source), escapeHtml(figure.destination),
                    escapeHtml(figure.path), mbit(figure.sendBitsPerSecond),
                    mbit(figure.receiveBitsPerSecond), escapeHtml(figure.failure));
  }
  return fmt::format(
      "<table class=\"throughput\" data-run=\"{}\">\n"
      "<tr><th>source</th><th>destination</th><th>path</th><th>there (Mbit/s)</th>"
      "<th>back (Mbit/s)</th><th>note</th></tr>\n{}</table>\n",
      escapeHtml(run.label), rows);
}

}  // namespace

// The result is not escaped; grid() does that before it puts the text into a cell's title.
std::string dataplaneCellText(const scenarios::DataplaneObservation& pair) {
  std::string text = pair.source + " to " + pair.destination;
  if (!pair.address.empty()) {
    text += " (" + pair.address + ")";
  }
  text += ": ";
  text += pair.tunnel
              ? "through " + pair.device
              : "outside the tunnel (" + (pair.device.empty() ? "no route" : pair.device) + ")";
  if (!pair.via.empty()) {
    text += " via " + pair.via;
  }
  text += pair.counted ? ", counted" : ", not counted";
  const std::string mtu = pair.mtu ? fmt::format(" (MTU {})", *pair.mtu) : std::string();
  if (pair.fullSize) {
    text += ", full-size" + mtu + " arrived";
  } else {
    text += ", full-size" + mtu + " lost";
    // The small packets are mentioned only when full-size ones were lost, and only if they were
    // tried: an empty smallArrives adds nothing, rather than claiming a loss.
    if (pair.smallArrives) {
      text += *pair.smallArrives ? ", small packets arrive" : ", small packets lost too";
    }
  }
  text += pair.handshakeAge ? fmt::format(", handshake {} s ago", *pair.handshakeAge)
                            : std::string(", no handshake");
  return text;
}

// The list of pairs alone decides: without pairs the throughput figures are not shown either.
void dataplaneSection(TextOut& out, const ScenarioRun& run) {
  if (run.dataplane.empty()) {
    return;
  }
  grid(out, run);
  out << throughputTable(run);
}

}  // namespace mw::suite
