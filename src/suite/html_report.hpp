#pragma once
// report.html: one self-contained page (no scripts, no external assets) with
// the results, the pass counts and times per scenario, a bar per run's time
// and, for every ping run, the reachability matrix as inline SVG.

#include <string>
#include <string_view>

#include "suite/record.hpp"

namespace mw::suite {

std::string htmlReport(const RunReport& report);

// Text made safe for HTML element content and quoted attribute values.
std::string escapeHtml(std::string_view text);

}  // namespace mw::suite
