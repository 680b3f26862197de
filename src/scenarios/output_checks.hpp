#pragma once
// Checks on command output. Output is split into entries at white space and
// commas, and an expected address or range must equal a whole entry: a
// longer entry that merely contains it (10.0.0.40/32 for 10.0.0.4) does not
// count.

#include <string>
#include <string_view>
#include <vector>

namespace mw::scenarios {

std::vector<std::string_view> outputEntries(std::string_view output);

// Some entry, or the address part before its "/", is the address.
bool listsAddress(std::string_view output, std::string_view address);

// Some entry is the range: the same address and the same prefix length.
bool listsRange(std::string_view output, std::string_view cidr);

// The output without one trailing line feed.
std::string trimOneNewline(std::string_view output);

// How the summary line of a ping run reads: every echo answered, some lost
// but few enough to pass with a warning, or failed.
enum class PingOutcome { Passed, Lossy, Failed };

}  // namespace mw::scenarios
