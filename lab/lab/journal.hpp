#pragma once
// The lab daemon's journal: one line per event, with the local time, on
// standard error (which the daemon's log file receives). Safe to call from
// several threads.

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace mw::lab {

void journalLine(std::string_view line);

template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  journalLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace mw::lab
