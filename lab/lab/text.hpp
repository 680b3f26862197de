#pragma once
// Small helpers for the lab's texts: lists of names, file contents and
// words for sh.

#include <string>
#include <string_view>
#include <vector>

namespace mw::lab {

// Whether the list holds the value (a machine among a fault's machines, an
// address among a plan's).
bool contains(const std::vector<std::string>& list, const std::string& value);

// The text without the line feeds, carriage returns and blanks at its end.
std::string trimmed(std::string text);
// The text as one word for sh, in single quotes.
std::string shellQuote(std::string_view text);

}  // namespace mw::lab
