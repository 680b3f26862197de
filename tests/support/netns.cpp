#include "support/netns.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace mw::test {
namespace {

std::atomic<bool> entered{false};

std::string failure(const std::string& step) {
  return step + ": " + std::generic_category().message(errno);
}

}  // namespace

std::expected<void, std::string> enterPrivateNamespaces() {
  if (entered) {
    return {};
  }
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return std::unexpected(failure("unshare(CLONE_NEWNET | CLONE_NEWNS), which needs root"));
  }
  // Nothing mounted from here on may reach the machine's own mount table.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::unexpected(failure("making / private"));
  }
  if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return std::unexpected(failure("mounting a private /tmp"));
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(failure("socket"));
  }
  struct ifreq request {};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  const int saved = errno;
  ::close(fd);
  if (!up) {
    errno = saved;
    return std::unexpected(failure("bringing lo up"));
  }
  entered = true;
  return {};
}

bool inPrivateNamespaces() {
  return entered;
}

void requirePrivateNamespaces(const std::string& who) {
  if (!entered) {
    throw std::runtime_error(who +
                             " needs the private namespaces of the test main "
                             "(link mw_test_main_netns and run as root)");
  }
}

}  // namespace mw::test
