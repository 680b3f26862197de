#pragma once
// summary.md: every scenario run with its result, time and the first
// failure's cause; per entry of the list the pass count and times; and what
// the network still carried at the end. And the same for the end of a run on
// a terminal (aligned columns with ✓ and ✗) or in a pipe or CI log (aligned
// columns, plain text).

#include <string>
#include <string_view>

#include "suite/record.hpp"

namespace mw::suite {

std::string summaryMarkdown(const RunReport& report);

// A value made safe for a Markdown table cell: control characters become
// blanks, invalid UTF-8 U+FFFD, and Markdown's own characters are escaped.
std::string markdownCell(std::string_view text);

// The summary as aligned columns. terminal: with a ✓/✗ column and every
// line cut to width columns; otherwise plain lines, never cut.
std::string summaryText(const RunReport& report, bool terminal, int width = 80);

}  // namespace mw::suite
