#pragma once
// report.html: one self-contained page (no scripts, no external assets) with
// the results, the pass counts and times per scenario, a bar per run's time
// and, for every ping run, the reachability matrix as inline SVG; for the
// false runs with a suspects record, a section "Why it failed".

#include <string>
#include <string_view>
#include <vector>

#include "suite/explain.hpp"
#include "suite/record.hpp"
#include "suite/text_out.hpp"

namespace mw::suite {

// Writes the page to out as it is made. why: the explanations of the false
// runs (explainReport); none: no section.
void writeHtmlReport(TextOut& out, const RunReport& report,
                     const std::vector<RunExplanation>& why = {});

// The page as one string (writeHtmlReport into a string).
std::string htmlReport(const RunReport& report, const std::vector<RunExplanation>& why = {});

// Text made safe for HTML element content and quoted attribute values.
std::string escapeHtml(std::string_view text);

}  // namespace mw::suite
