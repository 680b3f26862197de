// The line parsing of getapi and getmasterkey: any output of
// "grep NAME meshward.env" and any setting name.
//
// Input: the name, a line feed, then the output.

#include "scenarios/discovery.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common.hpp"

namespace {

// Whether some line of output sets name: the text before the line's first
// "=", without the blanks around it, is the name ("MW_DOMAIN=x",
// "  MW_DOMAIN = x").
bool hasLineFor(std::string_view output, std::string_view name) {
  constexpr std::string_view kBlanks = " \t\r\n";
  std::size_t start = 0;
  while (start <= output.size()) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    const std::string_view line = output.substr(start, end - start);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = line.substr(0, eq);
      while (!key.empty() && kBlanks.find(key.front()) != std::string_view::npos) {
        key.remove_prefix(1);
      }
      while (!key.empty() && kBlanks.find(key.back()) != std::string_view::npos) {
        key.remove_suffix(1);
      }
      if (key == name) {
        return true;
      }
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mw;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  if (eol == std::string_view::npos) {
    return 0;
  }
  const std::string_view name = input.substr(0, eol);
  const std::string_view output = input.substr(eol + 1);
  const auto value = scenarios::settingValue(output, name);
  if (name.find('=') == std::string_view::npos && name.find('\n') == std::string_view::npos) {
    fuzz::check(value.has_value() == hasLineFor(output, name),
                "a value exactly when a line sets the name");
  }
  if (value) {
    fuzz::check(value->find('"') == std::string::npos, "double quotes are removed");
    fuzz::check(value->empty() || (value->find_first_of(" \t\r\n") != 0 &&
                                   value->find_last_of(" \t\r\n") != value->size() - 1),
                "the value is trimmed");
    fuzz::check(value->find('\n') == std::string::npos, "the value is one line");
  }
  return 0;
}
