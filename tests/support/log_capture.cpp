/*
 * Swaps the process-wide default logger for one whose single sink appends each record's text to a
 * mutex-guarded list, and puts the former logger back on destruction. Records are parsed as JSON
 * only when asked for.
 */
#include "support/log_capture.hpp"

namespace mw::test {

LogCapture::LogCapture(log::Level level)
    : lines_(std::make_shared<Lines>()), previous_(log::defaultLogger()) {
  // The sink holds its own share of the list, so a logger still held elsewhere after this object
  // is gone keeps writing to live memory.
  auto lines = lines_;
  log::Sink sink = [lines](std::string_view record) {
    const std::lock_guard lock(lines->mutex);
    lines->lines.emplace_back(record);
  };
  log::setDefaultLogger(
      std::make_shared<log::Logger>(std::nullopt, std::vector<log::Sink>{std::move(sink)}, level));
}

LogCapture::~LogCapture() {
  log::setDefaultLogger(previous_);
}

std::vector<nlohmann::ordered_json> LogCapture::records() const {
  const std::lock_guard lock(lines_->mutex);
  std::vector<nlohmann::ordered_json> out;
  for (const auto& line : lines_->lines) {
    out.push_back(nlohmann::ordered_json::parse(line));
  }
  return out;
}

std::vector<nlohmann::ordered_json> LogCapture::records(const std::string& level) const {
  std::vector<nlohmann::ordered_json> out;
  for (auto& record : records()) {
    if (record.value("level", "") == level) {
      out.push_back(std::move(record));
    }
  }
  return out;
}

}  // namespace mw::test
