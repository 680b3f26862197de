#include "log/error.hpp"

#include <cctype>
#include <cstring>

namespace mw {

std::string errnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error systemError(std::string_view op, std::string_view path, int errnum) {
  return errorf("{} {}: {}", op, path, errnoText(errnum));
}

}  // namespace mw
