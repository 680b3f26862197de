#pragma once
// Catches the records of the process-wide logger for the life of the object
// and puts the previous logger back afterwards.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log/logger.hpp"

namespace mw::test {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  // Every record so far, parsed, in the order written.
  [[nodiscard]] std::vector<nlohmann::ordered_json> records() const;
  // Only those of one level ("DEBUG", "INFO", "WARN", "ERROR").
  [[nodiscard]] std::vector<nlohmann::ordered_json> records(const std::string& level) const;

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Lines> lines_;
  std::shared_ptr<log::Logger> previous_;
};

}  // namespace mw::test
