#pragma once
// Errors as values: a text that wraps its cause, the way users read it in logs
// and on standard error.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace mw {

struct Error {
  std::string text;

  [[nodiscard]] const std::string& message() const { return text; }
  bool operator==(const Error&) const = default;
};

// Builds an error from a format, e.g. errorf("error connecting to host {} {}", host, cause.text).
template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...)};
}

// The text of a failed system call on a path, in the form "open /x/y: no such file or directory".
Error systemError(std::string_view op, std::string_view path, int errnum);

// strerror text with a lower-case first letter, as errors read inside longer messages.
std::string errnoText(int errnum);

}  // namespace mw
