/*
 * Serialises journal lines with one function-local mutex, so concurrent calls come out whole, each
 * line flushed at once.
 */
#include "lab/journal.hpp"

#include <fmt/chrono.h>

#include <ctime>
#include <iostream>
#include <mutex>

namespace mw::lab {

void journalLine(std::string_view line) {
  static std::mutex outputMutex;
  const std::scoped_lock lock(outputMutex);
  std::cerr << fmt::format("{:%FT%T} ", fmt::localtime(std::time(nullptr))) << line << std::endl;
}

}  // namespace mw::lab
