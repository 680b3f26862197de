#pragma once
// An ERROR record of a scenario's log, as the matrix's tests write them.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "suite/record.hpp"

namespace mw::matrixtest {

inline suite::LogEntry record(std::string msg,
                              nlohmann::ordered_json attrs = nlohmann::ordered_json::object()) {
  return {"ERROR", std::move(msg), std::move(attrs)};
}

}  // namespace mw::matrixtest
