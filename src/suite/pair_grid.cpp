/*
 * Draws a grid of sources against destinations as SVG markup, written to the output in the order
 * it is painted. pairGrid sizes the drawing from the layout and the two name lists, writes heading
 * and labels, and hands each source's row to the caller's row drawer. eachCell builds such a
 * drawer from a function giving one cell's markup, with noneCell filling in where that markup is
 * empty. Drawer and grid compute positions separately, so both need the same layout and column
 * count.
 */
#include "suite/pair_grid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "suite/html_report.hpp"

namespace mw::suite {
namespace {

// The top suspect's outline and tint.
constexpr std::string_view kSuspectColour = "#6a1b9a";

// The position of name in names, or -1.
int indexOf(const std::vector<std::string>& names, const std::string& name) {
  // The first match counts, so of duplicate names just the first is marked.
  const auto it = std::ranges::find(names, name);
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

}  // namespace

// The rectangle is 2 units smaller than the cell's pitch, which leaves a gap to its neighbours: 24
// by 24 in the default layout.
void noneCell(TextOut& out, int x, int y, const GridLayout& layout) {
  out.format(R"(<rect class="cell none" x="{}" y="{}" width="{}" height="{}" fill="#eeeeee"/>)"
             "\n",
             x, y, layout.cellWidth - 2, layout.cellHeight - 2);
}

// The drawer keeps its own copies of layout and cell and may outlive the arguments; what cell
// itself refers to must still exist when the row is drawn.
GridRow eachCell(std::size_t columns, const GridLayout& layout, GridCell cell) {
  return [columns, layout, cell = std::move(cell)](TextOut& out, std::size_t row, int y) {
    for (std::size_t column = 0; column < columns; ++column) {
      const int x = layout.label + static_cast<int>(column) * layout.cellWidth;
      const std::string drawn = cell(row, column, x, y);
      if (drawn.empty()) {
        noneCell(out, x, y, layout);
      } else {
        out << drawn;
      }
    }
  };
}

void pairGrid(TextOut& out, const std::string& heading, const std::string& svgClass,
              const std::string& run, const std::vector<std::string>& sources,
              const std::vector<std::string>& destinations, const GridLayout& layout,
              const GridRow& cells, const std::string& marked, const std::string& defs) {
  // The extra 10 units are a margin at the right and bottom. Four destinations in the default
  // layout give 150 + 4 * 26 + 10 = 264.
  const int width = layout.label + layout.cellWidth * static_cast<int>(destinations.size()) + 10;
  const int height = layout.header + layout.cellHeight * static_cast<int>(sources.size()) + 10;
  // An empty mark means none and is not looked up, as it could match an empty name.
  const int markedRow = marked.empty() ? -1 : indexOf(sources, marked);
  const int markedColumn = marked.empty() ? -1 : indexOf(destinations, marked);
  const bool isMarked = markedRow >= 0 || markedColumn >= 0;
  std::string legend;
  if (isMarked) {
    legend =
        "<p class=\"legend suspect\">marked: the top suspect, " + escapeHtml(marked) + "</p>\n";
  }
  // The legend goes between the heading and the svg. heading and svgClass are written as they are,
  // so they must already be valid markup; run and marked are escaped here.
  out.format(
      "{0}{5}"
      R"(<svg class="{1}" data-run="{2}" xmlns="http://www.w3.org/2000/svg" width="{3}" height="{4}")"
      "{6}>\n",
      heading, svgClass, escapeHtml(run), width, height, legend,
      isMarked ? fmt::format(R"( data-suspect="{}")", escapeHtml(marked)) : std::string());
  if (!defs.empty()) {
    out << "<defs>" << defs << "</defs>\n";
  }
  int column = 0;
  for (const auto& destination : destinations) {
    const int x = layout.label + column * layout.cellWidth + layout.cellWidth / 2;
    if (column == markedColumn) {
      // A bar under the slanted name, as wide as its column.
      out.format(R"(<rect class="suspect outline" x="{}" y="{}" width="{}" height="4" fill="{}"/>)"
                 "\n",
                 layout.label + column * layout.cellWidth, layout.header - 7, layout.cellWidth - 2,
                 kSuspectColour);
    }
    // The rotation turns the name about its own start before the translation moves it, so it rises
    // to the right from its column.
    out.format(
        R"svg(<text class="destination{}" transform="translate({},{}) rotate(-60)">{}</text>)svg"
        "\n",
        column == markedColumn ? " suspect" : "", x + 4, layout.header - 4,
        escapeHtml(destination));
    ++column;
  }
  int row = 0;
  for (const auto& source : sources) {
    const int y = layout.header + row * layout.cellHeight;
    if (row == markedRow) {
      out.format(
          R"(<rect class="suspect outline" x="0" y="{}" width="{}" height="{}" fill="none" stroke="{}" stroke-width="3"/>)"
          "\n",
          y + 1, layout.label - 6, layout.cellHeight - 2, kSuspectColour);
    }
    // A marked name starts 4 units further right to clear the outline's left edge.
    out.format(R"(<text class="source{}" x="{}" y="{}">{}</text>)"
               "\n",
               row == markedRow ? " suspect" : "", row == markedRow ? 4 : 0,
               y + layout.cellHeight / 2 + 4, escapeHtml(source));
    cells(out, static_cast<std::size_t>(row), y);
    ++row;
  }
  // The tint lies over the cells and lets their tooltips through.
  const auto tint = [&](const char* which, int x, int y, int w, int h) {
    out.format(
        R"(<rect class="suspect {}" x="{}" y="{}" width="{}" height="{}" fill="{}" fill-opacity="0.22" stroke="{}" stroke-width="2" pointer-events="none"/>)"
        "\n",
        which, x, y, w, h, kSuspectColour, kSuspectColour);
  };
  if (markedRow >= 0) {
    // The frame begins 2 units before the cells and ends 2 units after them, because a cell fills
    // its pitch less 2.
    tint("row", layout.label - 2, layout.header + markedRow * layout.cellHeight - 2,
         layout.cellWidth * static_cast<int>(destinations.size()) + 2, layout.cellHeight + 2);
  }
  if (markedColumn >= 0) {
    tint("column", layout.label + markedColumn * layout.cellWidth - 2, layout.header - 2,
         layout.cellWidth + 2, layout.cellHeight * static_cast<int>(sources.size()) + 2);
  }
  out << "</svg>\n";
}

}  // namespace mw::suite
