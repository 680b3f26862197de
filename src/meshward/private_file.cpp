#include "meshward/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace mw::meshward {
namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now and reports the result; the owner is empty afterwards.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::expected<void, Error> writeAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(systemError("write", path, errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Fills an open descriptor: owner-only mode, empty, then the content.
std::expected<void, Error> fill(Fd fd, std::string_view content, const std::string& path) {
  if (::fchmod(fd.get(), kOwnerOnly) != 0) {
    return std::unexpected(systemError("chmod", path, errno));
  }
  if (::ftruncate(fd.get(), 0) != 0) {
    return std::unexpected(systemError("truncate", path, errno));
  }
  if (auto written = writeAll(fd.get(), content, path); !written) {
    return written;
  }
  if (fd.close() != 0) {
    return std::unexpected(systemError("close", path, errno));
  }
  return {};
}

// Writes a new file next to path and renames it over whatever path names.
// Errors name path itself rather than the temporary name.
std::expected<void, Error> replace(const std::string& path, std::string_view content) {
  std::string temp = path + ".XXXXXX";
  const int raw = ::mkostemp(temp.data(), O_CLOEXEC);
  if (raw < 0) {
    return std::unexpected(systemError("open", path, errno));
  }
  if (auto filled = fill(Fd(raw), content, path); !filled) {
    ::unlink(temp.c_str());
    return filled;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return std::unexpected(systemError("rename", path, saved));
  }
  return {};
}

}  // namespace

std::expected<void, Error> writePrivateFile(const std::string& path, std::string_view content) {
  // O_NONBLOCK: a FIFO planted at the path must not block the open.
  const int raw =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
             kOwnerOnly);
  if (raw < 0) {
    const int saved = errno;
    // ELOOP: the path is a symbolic link; ENXIO: a FIFO without a reader;
    // EACCES and EPERM: a file we may not write, so not ours.
    if (saved == ELOOP || saved == ENXIO || saved == EACCES || saved == EPERM) {
      return replace(path, content);
    }
    return std::unexpected(systemError("open", path, saved));
  }
  Fd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(systemError("stat", path, errno));
  }
  const bool ours = S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
  if (!ours) {
    return replace(path, content);
  }
  // The descriptor was opened non-blocking only for the checks above.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) {
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  return fill(std::move(fd), content, path);
}

}  // namespace mw::meshward
