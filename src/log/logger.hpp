#pragma once
// The structured log: one JSON object per line, written whole under one lock to
// every output of the logger. Members come in the order "time", "level",
// "source", "msg", "TEST" and then the call's attributes in the caller's order.

#include <atomic>
#include <concepts>
#include <ctime>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "log/error.hpp"

namespace mw::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view levelName(Level level);

// One key and its value, encoded to JSON when the attribute is made. Texts
// become strings, numbers and booleans stay numbers and booleans, errors
// become their text, and every other value its JSON encoding (a value that
// cannot be encoded becomes "!ERROR:" followed by the reason).
class Attr {
 public:
  template <typename T>
  Attr(std::string key, const T& value) : key_(std::move(key)) {
    try {
      value_ = encode(value);
    } catch (const std::exception& e) {
      value_ = std::string("!ERROR:") + e.what();
    }
  }

  [[nodiscard]] const std::string& key() const { return key_; }
  [[nodiscard]] const nlohmann::ordered_json& value() const { return value_; }

 private:
  template <typename T>
  static nlohmann::ordered_json encode(const T& value) {
    if constexpr (std::is_same_v<T, Error>) {
      return value.text;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(value));
    } else {
      return nlohmann::ordered_json(value);
    }
  }

  std::string key_;
  nlohmann::ordered_json value_;
};

using Attrs = std::initializer_list<Attr>;
// Attributes built at run time, where their number varies.
using AttrList = std::span<const Attr>;

// Receives one complete record, line feed included.
using Sink = std::function<void(std::string_view)>;

// One record as values, for a reader inside the process (the suite's reports
// and progress view): the same record the text sinks get as a JSON line.
struct Record {
  struct timespec time {};
  Level level = Level::Info;
  std::string source;  // "file.cpp:42"
  std::string msg;
  std::optional<std::string> test;
  // The call's attributes in the caller's order, repeated keys included.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> attrs;
};

// Receives every record written, as values, after the text sinks.
using RecordSink = std::function<void(const Record&)>;

// A sink that writes to a file descriptor; write failures are ignored.
Sink fdSink(int fd);

class Logger {
 public:
  // test: the scenario name written as "TEST"; without one the member is left out.
  Logger(std::optional<std::string> test, std::vector<Sink> sinks, Level level = Level::Info);
  // The same, with sinks that receive the records as values beside the text.
  Logger(std::optional<std::string> test, std::vector<Sink> sinks,
         std::vector<RecordSink> recordSinks, Level level = Level::Info);

  void setLevel(Level level) { level_.store(static_cast<int>(level)); }
  [[nodiscard]] Level level() const { return static_cast<Level>(level_.load()); }
  [[nodiscard]] bool enabled(Level level) const { return static_cast<int>(level) >= level_.load(); }

  void write(Level level, std::string_view msg, Attrs attrs, const std::source_location& where);
  void write(Level level, std::string_view msg, AttrList attrs, const std::source_location& where);

  // The record as it would be written, without the lock; for tests and the writer.
  [[nodiscard]] std::string format(Level level, std::string_view msg, Attrs attrs,
                                   const std::source_location& where) const;

 private:
  [[nodiscard]] std::string format(const struct timespec& now, Level level, std::string_view msg,
                                   AttrList attrs, const std::source_location& where) const;

  std::optional<std::string> test_;
  std::vector<Sink> sinks_;
  std::vector<RecordSink> recordSinks_;
  std::atomic<int> level_;
  std::mutex mutex_;
};

// The process-wide default logger. Before set-up it writes to standard error
// without a "TEST" member.
std::shared_ptr<Logger> defaultLogger();
void setDefaultLogger(std::shared_ptr<Logger> logger);

// Opens $TMPDIR/<name>.log (or /tmp/<name>.log), truncating it, and installs a
// logger writing to standard error and that file with "TEST" = name. The level
// is INFO, or DEBUG when the debug option was given on the command line.
std::expected<void, Error> setupLoging(const std::string& name, bool debugOnCommandLine);

// Path of the scenario log file for name, from TMPDIR.
std::string logFilePath(const std::string& name);

void debug(std::string_view msg, Attrs attrs = {},
           std::source_location where = std::source_location::current());
void info(std::string_view msg, Attrs attrs = {},
          std::source_location where = std::source_location::current());
void warn(std::string_view msg, Attrs attrs = {},
          std::source_location where = std::source_location::current());
void error(std::string_view msg, Attrs attrs = {},
           std::source_location where = std::source_location::current());
// An ERROR record whose attributes were built at run time.
void errorRecord(std::string_view msg, AttrList attrs,
                 std::source_location where = std::source_location::current());

// RFC 3339 local time with nanoseconds, trailing zeros of the fraction dropped.
std::string rfc3339Nano(const struct timespec& ts);

}  // namespace mw::log
