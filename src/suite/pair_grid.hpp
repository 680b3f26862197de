#pragma once
// The grid report.html draws for tests of pairs of machines: destinations as
// columns, sources as rows, a cell per pair drawn by the caller and a grey
// one where a pair was not probed.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "suite/text_out.hpp"

namespace mw::suite {

struct GridLayout {
  int label = 150;   // width of the sources' column
  int header = 110;  // height of the destinations' row
  int cellWidth = 26;
  int cellHeight = 26;
};

// The markup of the cell of sources[row] to destinations[column] at (x, y),
// or "" where there is no such pair.
using GridCell = std::function<std::string(std::size_t row, std::size_t column, int x, int y)>;

// Draws the cells of sources[row] at y; column c's cell is at x = layout.label
// + c * layout.cellWidth.
using GridRow = std::function<void(TextOut& out, std::size_t row, int y)>;

// heading (markup) and an <svg class="svgClass" data-run="run"> with the grid,
// sources and destinations in the order given. marked: the run's top
// suspect; when it is a source or a destination, its row and column are
// tinted, its names bold with a mark (class "suspect") and a legend line
// under the heading says "marked: the top suspect, <name>". defs: markup for
// the svg's <defs>, when the cells need any.
void pairGrid(TextOut& out, const std::string& heading, const std::string& svgClass,
              const std::string& run, const std::vector<std::string>& sources,
              const std::vector<std::string>& destinations, const GridLayout& layout,
              const GridRow& cells, const std::string& marked = "", const std::string& defs = "");

// The row drawer of one cell per pair: cell's markup, or a grey cell where
// it gives "".
GridRow eachCell(std::size_t columns, const GridLayout& layout, GridCell cell);

// A grey cell: a pair that was not probed.
void noneCell(TextOut& out, int x, int y, const GridLayout& layout);

}  // namespace mw::suite
