#pragma once
// The must-fail matrix's reports: the scenario × fault table as a page and
// as Markdown.

#include <string>
#include <vector>

#include "matrix/verdict.hpp"

namespace mw::matrix {

struct MatrixReport {
  std::string started;  // UTC
  double seconds = 0;
  std::vector<CellResult> cells;
};

// matrix.html: the scenario × fault table, one self-contained page; each run
// of a cell links its log and names the machines its ERROR records name.
std::string matrixHtml(const MatrixReport& report);
// matrix.md: the same table and a line per cell.
std::string matrixMarkdown(const MatrixReport& report);

}  // namespace mw::matrix
