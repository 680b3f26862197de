#include "meshward/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config/fd.hpp"

namespace mw::meshward {
namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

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

// Fills a new, empty descriptor: owner-only mode, then the content, flushed
// to disk before the rename makes it visible under path.
std::expected<void, Error> fill(config::Fd fd, std::string_view content, const std::string& path) {
  if (::fchmod(fd.get(), kOwnerOnly) != 0) {
    return std::unexpected(systemError("chmod", path, errno));
  }
  if (auto written = writeAll(fd.get(), content, path); !written) {
    return written;
  }
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(systemError("sync", path, errno));
  }
  // Closed here rather than by the owner, so that its result is reported.
  if (::close(fd.release()) != 0) {
    return std::unexpected(systemError("close", path, errno));
  }
  return {};
}

}  // namespace

std::expected<void, Error> writePrivateFile(const std::string& path, std::string_view content) {
  // mkostemp creates the file exclusively (O_EXCL) with mode 0600. Errors
  // name path itself rather than the temporary name.
  std::string temp = path + ".XXXXXX";
  const int raw = ::mkostemp(temp.data(), O_CLOEXEC);
  if (raw < 0) {
    return std::unexpected(systemError("open", path, errno));
  }
  if (auto filled = fill(config::Fd(raw), content, path); !filled) {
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

}  // namespace mw::meshward
