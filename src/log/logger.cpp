#include "log/logger.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace mw::log {
namespace {

using Json = nlohmann::ordered_json;

std::string dumpJson(const Json& value) {
  // Invalid UTF-8 in command output must not lose the record: replace it.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::mutex& defaultMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Logger>& defaultSlot() {
  static std::shared_ptr<Logger> logger =
      std::make_shared<Logger>(std::nullopt, std::vector<Sink>{fdSink(STDERR_FILENO)});
  return logger;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Owns the log file's descriptor for the rest of the process.
struct FileOwner {
  int fd = -1;
  FileOwner() = default;
  explicit FileOwner(int f) : fd(f) {}
  FileOwner(const FileOwner&) = delete;
  FileOwner& operator=(const FileOwner&) = delete;
  ~FileOwner() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// Opens the log file at a predictable path in a shared directory. Whatever
// is there is opened without blocking and without following a link, and kept
// only when it is a regular file of ours with one link; then it is truncated.
// Anything else (a FIFO, a device, a link, another user's file, a hard link to
// some other file) is removed and a new file made in its place with O_EXCL.
std::expected<int, Error> openLogFile(const std::string& path) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags | O_CREAT, 0666);
  if (fd < 0 && errno == ENOENT) {
    return std::unexpected(systemError("open", path, errno));  // no such directory
  }
  if (fd >= 0) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      const int saved = errno;
      ::close(fd);
      return std::unexpected(systemError("stat", path, saved));
    }
    if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1) {
      if (::ftruncate(fd, 0) != 0) {
        const int saved = errno;
        ::close(fd);
        return std::unexpected(systemError("truncate", path, saved));
      }
      return fd;
    }
    ::close(fd);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(systemError("remove", path, errno));
  }
  fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
  if (fd < 0) {
    return std::unexpected(systemError("open", path, errno));
  }
  return fd;
}

void emit(Level level, std::string_view msg, AttrList attrs, const std::source_location& where) {
  auto logger = defaultLogger();
  if (logger->enabled(level)) {
    logger->write(level, msg, attrs, where);
  }
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

Sink fdSink(int fd) {
  return [fd](std::string_view record) { writeAll(fd, record); };
}

std::string rfc3339Nano(const struct timespec& ts) {
  struct tm local {};
  const time_t seconds = ts.tv_sec;
  localtime_r(&seconds, &local);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (ts.tv_nsec != 0) {
    std::string fraction = fmt::format("{:09}", ts.tv_nsec);
    while (!fraction.empty() && fraction.back() == '0') {
      fraction.pop_back();
    }
    out += '.';
    out += fraction;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    const long magnitude = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600,
                       (magnitude % 3600) / 60);
  }
  return out;
}

Logger::Logger(std::optional<std::string> test, std::vector<Sink> sinks, Level level)
    : Logger(std::move(test), std::move(sinks), {}, level) {}

Logger::Logger(std::optional<std::string> test, std::vector<Sink> sinks,
               std::vector<RecordSink> recordSinks, Level level)
    : test_(std::move(test)),
      sinks_(std::move(sinks)),
      recordSinks_(std::move(recordSinks)),
      level_(static_cast<int>(level)) {}

std::string Logger::format(Level level, std::string_view msg, Attrs attrs,
                           const std::source_location& where) const {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return format(now, level, msg, AttrList(attrs.begin(), attrs.size()), where);
}

std::string Logger::format(const struct timespec& now, Level level, std::string_view msg,
                           AttrList attrs, const std::source_location& where) const {
  std::string out = "{\"time\":";
  out += dumpJson(rfc3339Nano(now));
  out += ",\"level\":";
  out += dumpJson(std::string(levelName(level)));
  out += ",\"source\":";
  out += dumpJson(fmt::format("{}:{}", baseName(where.file_name()), where.line()));
  out += ",\"msg\":";
  out += dumpJson(std::string(msg));
  if (test_) {
    out += ",\"TEST\":";
    out += dumpJson(*test_);
  }
  for (const auto& attr : attrs) {
    out += ',';
    out += dumpJson(attr.key());
    out += ':';
    try {
      out += dumpJson(attr.value());
    } catch (const std::exception& e) {
      out += dumpJson(std::string("!ERROR:") + e.what());
    }
  }
  out += "}\n";
  return out;
}

void Logger::write(Level level, std::string_view msg, Attrs attrs,
                   const std::source_location& where) {
  write(level, msg, AttrList(attrs.begin(), attrs.size()), where);
}

void Logger::write(Level level, std::string_view msg, AttrList attrs,
                   const std::source_location& where) {
  if (!enabled(level)) {
    return;
  }
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::string line = format(now, level, msg, attrs, where);
  std::optional<Record> record;
  if (!recordSinks_.empty()) {
    record.emplace();
    record->time = now;
    record->level = level;
    record->source = fmt::format("{}:{}", baseName(where.file_name()), where.line());
    record->msg = std::string(msg);
    record->test = test_;
    for (const auto& attr : attrs) {
      record->attrs.emplace_back(attr.key(), attr.value());
    }
  }
  const std::lock_guard lock(mutex_);
  for (const auto& sink : sinks_) {
    sink(line);
  }
  if (record) {
    for (const auto& sink : recordSinks_) {
      sink(*record);
    }
  }
}

std::shared_ptr<Logger> defaultLogger() {
  const std::lock_guard lock(defaultMutex());
  return defaultSlot();
}

void setDefaultLogger(std::shared_ptr<Logger> logger) {
  const std::lock_guard lock(defaultMutex());
  defaultSlot() = std::move(logger);
}

std::string logFilePath(const std::string& name) {
  // The environment is only read once the process runs: nothing sets it then.
  const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
  const std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return dir + "/" + name + ".log";
}

std::expected<void, Error> setupLoging(const std::string& name, bool debugOnCommandLine) {
  const std::string path = logFilePath(name);
  auto opened = openLogFile(path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  const int fd = *opened;
  auto file = std::make_shared<FileOwner>(fd);
  Sink fileSink = [file](std::string_view record) { writeAll(file->fd, record); };
  auto logger = std::make_shared<Logger>(
      name, std::vector<Sink>{fdSink(STDERR_FILENO), std::move(fileSink)}, Level::Info);
  if (debugOnCommandLine) {
    logger->setLevel(Level::Debug);
  }
  setDefaultLogger(std::move(logger));
  return {};
}

void debug(std::string_view msg, Attrs attrs, std::source_location where) {
  emit(Level::Debug, msg, AttrList(attrs.begin(), attrs.size()), where);
}
void info(std::string_view msg, Attrs attrs, std::source_location where) {
  emit(Level::Info, msg, AttrList(attrs.begin(), attrs.size()), where);
}
void warn(std::string_view msg, Attrs attrs, std::source_location where) {
  emit(Level::Warn, msg, AttrList(attrs.begin(), attrs.size()), where);
}
void error(std::string_view msg, Attrs attrs, std::source_location where) {
  emit(Level::Error, msg, AttrList(attrs.begin(), attrs.size()), where);
}
void errorRecord(std::string_view msg, AttrList attrs, std::source_location where) {
  emit(Level::Error, msg, attrs, where);
}

}  // namespace mw::log
