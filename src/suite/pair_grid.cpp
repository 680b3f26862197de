#include "suite/pair_grid.hpp"

#include <fmt/format.h>

#include "suite/html_report.hpp"

namespace mw::suite {

std::string pairGrid(const std::string& heading, const std::string& svgClass,
                     const std::string& run, const std::set<std::string>& sources,
                     const std::set<std::string>& destinations, const GridLayout& layout,
                     const GridCell& cell) {
  const int width = layout.label + layout.cellWidth * static_cast<int>(destinations.size()) + 10;
  const int height = layout.header + layout.cellHeight * static_cast<int>(sources.size()) + 10;
  std::string svg = fmt::format(
      "{0}"
      R"(<svg class="{1}" data-run="{2}" xmlns="http://www.w3.org/2000/svg" width="{3}" height="{4}">)"
      "\n",
      heading, svgClass, escapeHtml(run), width, height);
  int column = 0;
  for (const auto& destination : destinations) {
    const int x = layout.label + column * layout.cellWidth + layout.cellWidth / 2;
    svg += fmt::format(
        R"svg(<text class="destination" transform="translate({},{}) rotate(-60)">{}</text>)svg"
        "\n",
        x + 4, layout.header - 4, escapeHtml(destination));
    ++column;
  }
  int row = 0;
  for (const auto& source : sources) {
    const int y = layout.header + row * layout.cellHeight;
    svg += fmt::format(R"(<text class="source" x="0" y="{}">{}</text>)"
                       "\n",
                       y + layout.cellHeight / 2 + 4, escapeHtml(source));
    column = 0;
    for (const auto& destination : destinations) {
      const int x = layout.label + column * layout.cellWidth;
      std::string drawn = cell(source, destination, x, y);
      if (drawn.empty()) {
        drawn = fmt::format(
            R"(<rect class="cell none" x="{}" y="{}" width="{}" height="{}" fill="#eeeeee"/>)"
            "\n",
            x, y, layout.cellWidth - 2, layout.cellHeight - 2);
      }
      svg += drawn;
      ++column;
    }
    ++row;
  }
  return svg + "</svg>\n";
}

}  // namespace mw::suite
