// The check of a downloaded client configuration: any text.
//
// Input: the configuration text itself.

#include "meshward/client_config.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common.hpp"

namespace {

// The line as wg reads it: comment cut off, blanks removed, in lower case.
std::string normalised(std::string_view line) {
  line = line.substr(0, line.find('#'));
  std::string out;
  for (const char c : line) {
    if (std::isspace(static_cast<unsigned char>(c)) == 0) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

bool setsHook(const std::string& line) {
  for (const std::string_view hook : {"preup=", "postup=", "predown=", "postdown="}) {
    if (line.starts_with(hook)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mw;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto checked = meshward::checkClientConfig(text);
  if (!checked) {
    fuzz::check(checked.error().text.starts_with("the client configuration is refused: "),
                "a refusal says what was refused");
    fuzz::check(checked.error().text.ends_with(")"), "a refusal names its line");
    return 0;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string line = normalised(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    fuzz::check(!setsHook(line), "no accepted configuration sets a hook");
    fuzz::check(line.empty() || line == "[interface]" || line == "[peer]" ||
                    line.find('=') != std::string::npos,
                "every accepted line is a section, a setting or nothing");
  }
  return 0;
}
