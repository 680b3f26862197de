#pragma once
// An owned POSIX file descriptor: closed when its owner goes, handed on by
// moving, never copied. -1 stands for "none".

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "log/error.hpp"

namespace mw::config {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();

  // The descriptor, still owned; -1 for none.
  [[nodiscard]] int get() const noexcept { return fd_; }
  // Whether a descriptor is held.
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the owner is empty afterwards.
  [[nodiscard]] int release() noexcept;

  // Closes the descriptor held, if any, and owns fd from now on.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Writes the whole of content to fd, retrying short and interrupted writes.
// Errors name path, as "write /tmp/x: No space left on device".
std::expected<void, Error> writeAll(int fd, std::string_view content, const std::string& path);

// Finishes a new file before it gets its name: the content, the mode, flushed
// to disk, and closed here so that close's result is reported too.
std::expected<void, Error> finishFile(Fd fd, std::string_view content, mode_t mode,
                                      const std::string& path);

}  // namespace mw::config
