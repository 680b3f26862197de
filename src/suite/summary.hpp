#pragma once
// summary.md: every scenario run with its result, time and the first
// failure's cause; per scenario the pass count and times; and what the
// network still carried at the end.

#include <string>

#include "suite/record.hpp"

namespace mw::suite {

std::string summaryMarkdown(const RunReport& report);

// A value made safe for a Markdown table cell.
std::string markdownCell(std::string_view text);

}  // namespace mw::suite
