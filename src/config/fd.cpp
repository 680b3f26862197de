/*
 * Moves descriptors between owners by leaving -1 in the one that gives its descriptor up, so a
 * moved-from Fd closes nothing. finishFile takes its Fd by value, which means an early return on
 * error still closes the file through the destructor.
 */
#include "config/fd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace mw::config {

Fd::Fd(Fd&& other) noexcept : fd_(other.release()) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

Fd::~Fd() {
  reset();
}

int Fd::release() noexcept {
  return std::exchange(fd_, -1);
}

void Fd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) {
    ::close(old);
  }
}

std::expected<void, Error> writeAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(systemError("write", path, errno));
    }
    // A write that takes 3 of 10 bytes leaves the last 7 for the next round.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, Error> finishFile(Fd fd, std::string_view content, mode_t mode,
                                      const std::string& path) {
  if (::fchmod(fd.get(), mode) != 0) {
    return std::unexpected(systemError("chmod", path, errno));
  }
  if (auto written = writeAll(fd.get(), content, path); !written) {
    return written;
  }
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(systemError("sync", path, errno));
  }
  // release empties fd before the close, so the destructor does not close the same number again,
  // even when close reports an error.
  if (::close(fd.release()) != 0) {
    return std::unexpected(systemError("close", path, errno));
  }
  return {};
}

}  // namespace mw::config
