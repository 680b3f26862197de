/*
 * Stateless string helpers that touch no file and report no error.
 */
#include "lab/text.hpp"

#include <algorithm>

namespace mw::lab {

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // A quote closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

}  // namespace mw::lab
