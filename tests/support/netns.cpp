/*
 * Moves the process into network and mount namespaces of its own and hides the machine's /tmp
 * behind an empty tmpfs, then binds back the few entries the tests run from. The steps depend on
 * their order: mounts are made private before anything is mounted, and the old /tmp is opened
 * before it is covered. The process-wide flag is set after the last step has succeeded, and the
 * two query functions rely on it alone. Failures come back as text naming the step and the errno
 * message.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/process.hpp"

namespace mw::test {
namespace {

std::atomic<bool> entered{false};

std::string failure(const std::string& step) {
  return step + ": " + std::generic_category().message(errno);
}

// The entry right under /tmp that holds path ("ciclone" for
// /tmp/ciclone/build/x), or nothing when path is not under /tmp.
std::optional<std::string> tmpEntry(const std::string& path) {
  const std::string prefix = "/tmp/";
  if (path.rfind(prefix, 0) != 0) {
    return std::nullopt;
  }
  const std::string rest = path.substr(prefix.size());
  // Without a further slash find gives npos and substr takes the whole rest, so "/tmp/ciclone"
  // gives "ciclone" too.
  const std::string first = rest.substr(0, rest.find('/'));
  // "/tmp/" alone leaves an empty name, and "." or ".." would bind a whole directory tree instead
  // of one entry.
  if (first.empty() || first == "." || first == "..") {
    return std::nullopt;
  }
  return first;
}

// A checkout or build under /tmp must stay visible under the private /tmp:
// the test program, its working directory and the harness binary live there.
std::expected<void, std::string> keepVisible(int oldTmp) {
  std::vector<std::string> paths;
  std::error_code ignored;
  paths.push_back(std::filesystem::read_symlink("/proc/self/exe", ignored).string());
  paths.push_back(std::filesystem::current_path(ignored).string());
  paths.push_back(harnessBinary());
  std::set<std::string> done;
  for (const auto& path : paths) {
    const auto entry = tmpEntry(path);
    // Paths often share an entry: /tmp/ciclone/build/x and /tmp/ciclone both give "ciclone", which
    // is bound once.
    if (!entry || !done.insert(*entry).second) {
      continue;
    }
    const std::string target = "/tmp/" + *entry;
    // The tmpfs already covers the old /tmp, so its entries are reached through the open
    // descriptor, for example /proc/self/fd/5/ciclone.
    const std::string source = "/proc/self/fd/" + std::to_string(oldTmp) + "/" + *entry;
    if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(failure("creating " + target));
    }
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return std::unexpected(failure("keeping " + target + " visible"));
    }
  }
  return {};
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
  // This has to come before the tmpfs mount, after which the name /tmp no longer leads to the old
  // directory.
  const int oldTmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (oldTmp < 0) {
    return std::unexpected(failure("opening /tmp"));
  }
  if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    ::close(oldTmp);
    return std::unexpected(failure("mounting a private /tmp"));
  }
  const auto visible = keepVisible(oldTmp);
  ::close(oldTmp);
  if (!visible) {
    return std::unexpected(visible.error());
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(failure("socket"));
  }
  struct ifreq request {};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  // close may change errno, so the value left by ioctl is kept across it for the message.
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
