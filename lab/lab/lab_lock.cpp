/*
 * Lets one process at a time change a lab, by means of an flock on a file that also names its
 * holder. Taking the lock opens the file, locks it, confirms that the path still leads to it and
 * writes the PID and command for others to read. Releasing removes the file before closing it, so
 * a waiter can wake up with the lock of a deleted file and must start again; the check and the
 * loop in take exist for that.
 */
#include "lab/lab_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iostream>

#include "lab/lab_names.hpp"
#include "lab/layout.hpp"
#include "lab/text.hpp"

namespace mw::lab {
namespace {

// "pid 1234 (meshward-lab up --name n1)", from the file's "1234 COMMAND".
std::string holderOf(int fd) {
  std::array<char, 512> buffer{};
  // pread leaves the file offset alone, so a later write by this process still starts at 0. At
  // most 511 bytes are read, which cuts a longer command. The file may be empty if its holder has
  // locked it but not yet written.
  const ssize_t got = pread(fd, buffer.data(), buffer.size() - 1, 0);
  const std::string text =
      trimmed(got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : "");
  const auto space = text.find(' ');
  if (text.empty() || space == std::string::npos) {
    return "a process that has not said which";
  }
  return fmt::format("pid {} ({})", text.substr(0, space), text.substr(space + 1));
}

// Whether path still names the file held open: a holder removes it before it
// lets go, and the lock of a removed file locks nothing.
bool stillNamed(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  // An inode number is unique only within its device, so both must match.
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

std::expected<LabLock, Error> LabLock::take(
    const std::string& path, std::string_view what, std::string_view command, Wait wait,
    const std::function<void(const std::string&)>& waiting) {
  bool told = false;
  while (true) {
    // No O_TRUNC here: the file may belong to a current holder, whose line must survive until the
    // lock is ours.
    config::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      return std::unexpected(systemError("open", path, errno));
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) {
      return std::unexpected(systemError("stat", path, errno));
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
      return std::unexpected(
          errorf("refusing the lock file {}: it is not a file of this user's", path));
    }
    // Tried without blocking first, so that the holder can be named before failing or waiting.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        return std::unexpected(systemError("lock", path, errno));
      }
      const std::string holder = holderOf(fd.get());
      if (wait == Wait::No) {
        return std::unexpected(errorf("{} is busy: {} holds it", what, holder));
      }
      if (!told) {
        waiting(holder);
        told = true;
      }
      // A signal may interrupt the blocking wait; only other errors end it.
      while (flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
          return std::unexpected(systemError("lock", path, errno));
        }
      }
    }
    if (!stillNamed(fd.get(), path)) {
      continue;  // the last holder removed it: lock the file at path now
    }
    const std::string line = fmt::format("{} {}\n", getpid(), command);
    // Clears the previous holder's line, which could be longer than the new one and leave a tail
    // behind.
    if (ftruncate(fd.get(), 0) != 0) {
      return std::unexpected(systemError("write", path, errno));
    }
    if (auto written = config::writeAll(fd.get(), line, path); !written) {
      return std::unexpected(written.error());
    }
    return LabLock(path, std::move(fd));
  }
}

LabLock& LabLock::operator=(LabLock&& other) noexcept {
  if (this != &other) {
    // The lock already held is given up before the other is taken over; the self-assignment test
    // keeps a lock from releasing itself.
    release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

LabLock::~LabLock() {
  release();
}

void LabLock::release() noexcept {
  if (fd_.valid()) {
    // Removed while still held: nobody can have locked a newer file there.
    if (stillNamed(fd_.get(), path_)) {
      ::unlink(path_.c_str());
    }
    fd_.reset();
  }
}

std::expected<LabLock, Error> lockLab(const std::string& lab, const std::vector<std::string>& argv,
                                      bool wait) {
  std::string command = "meshward-lab";
  // Starts at 1 because the fixed program name stands in for argv[0].
  for (std::size_t i = 1; i < argv.size(); ++i) {
    command += " " + argv[i];
  }
  const std::string title = labTitle(lab);
  // The callback runs at most once per call, even if take has to start over, and not at all when
  // wait is false.
  return LabLock::take(
      labLockPath(lab), title, command, wait ? LabLock::Wait::Yes : LabLock::Wait::No,
      [&title](const std::string& holder) {
        std::cerr << "meshward-lab: waiting for " << title << ": " << holder << " is changing it\n";
      });
}

}  // namespace mw::lab
