#pragma once
// Shared by the fuzz targets: a logger that formats every record but writes
// it nowhere, and the check that turns a broken invariant into a finding.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "log/logger.hpp"

namespace mw::fuzz {

// Installs the quiet logger once; DEBUG, so every record's encoding runs.
inline void quietLog() {
  static const bool installed = [] {
    log::setDefaultLogger(
        std::make_shared<log::Logger>(std::nullopt, std::vector<log::Sink>{}, log::Level::Debug));
    return true;
  }();
  static_cast<void>(installed);
}

// Aborts with the invariant's text, so that libFuzzer keeps the input.
inline void check(bool condition, const char* invariant) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", invariant);
    std::abort();
  }
}

}  // namespace mw::fuzz
