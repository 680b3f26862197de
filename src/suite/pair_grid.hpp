#pragma once
// The grid report.html draws for tests of pairs of machines: destinations as
// columns, sources as rows, a cell per pair drawn by the caller and a grey
// one where a pair was not probed.

#include <functional>
#include <set>
#include <string>

namespace mw::suite {

struct GridLayout {
  int label = 150;   // width of the sources' column
  int header = 110;  // height of the destinations' row
  int cellWidth = 26;
  int cellHeight = 26;
};

// The markup of one pair's cell at (x, y), or "" where there is no such pair.
using GridCell = std::function<std::string(const std::string& source,
                                           const std::string& destination, int x, int y)>;

// heading (markup) and an <svg class="svgClass" data-run="run"> with the grid.
// marked: the run's top suspect; when it is a source or a destination, its
// row and column are tinted, its names bold with a mark (class "suspect") and a
// legend line under the heading says "marked: the top suspect, <name>".
std::string pairGrid(const std::string& heading, const std::string& svgClass,
                     const std::string& run, const std::set<std::string>& sources,
                     const std::set<std::string>& destinations, const GridLayout& layout,
                     const GridCell& cell, const std::string& marked = "");

}  // namespace mw::suite
