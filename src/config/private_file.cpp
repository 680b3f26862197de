#include "config/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config/fd.hpp"

namespace mw::config {
namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

}  // namespace

std::expected<void, Error> writePrivateFile(const std::string& path, std::string_view content) {
  // mkostemp creates the file exclusively (O_EXCL) with mode 0600. Errors
  // name path itself rather than the temporary name.
  std::string temp = path + ".XXXXXX";
  const int raw = ::mkostemp(temp.data(), O_CLOEXEC);
  if (raw < 0) {
    return std::unexpected(systemError("open", path, errno));
  }
  if (auto filled = finishFile(Fd(raw), content, kOwnerOnly, path); !filled) {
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

}  // namespace mw::config
