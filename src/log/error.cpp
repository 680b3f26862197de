#include "log/error.hpp"

#include <cctype>
#include <cstring>

namespace mw {

std::string errnoText(int errnum) {
  // strerror_r (GNU): strerror's text without its shared buffer.
  char buffer[256];
  std::string text = strerror_r(errnum, buffer, sizeof buffer);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error systemError(std::string_view op, std::string_view path, int errnum) {
  return errorf("{} {}: {}", op, path, errnoText(errnum));
}

}  // namespace mw
