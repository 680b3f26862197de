#pragma once
// One command at a time per lab: a command that changes a lab holds the lab's
// lock, an flock on a file of its own (labLockPath: beside the lab's default
// folder, in /run, which only root may write). The holder writes its PID and
// command into the file, so that the next one can say who it waits for, and
// removes the file before it lets go; whoever then finds it locked a removed
// file tries again, so nothing of the lock outlives the commands.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/fd.hpp"
#include "log/error.hpp"

namespace mw::lab {

class LabLock {
 public:
  enum class Wait { Yes, No };

  // Takes the lock at path, of what ("lab n1"), for command (as the holder is
  // shown: "meshward-lab up --name n1"). When another holds it: with
  // Wait::No, refuses with "lab n1 is busy: <holder> holds it"; with
  // Wait::Yes, calls waiting(holder) once and waits. The holder reads "pid
  // 1234 (meshward-lab up --name n1)". Refuses a lock file that is not a
  // regular file of this user's, or a symbolic link.
  static std::expected<LabLock, Error> take(const std::string& path, std::string_view what,
                                            std::string_view command, Wait wait,
                                            const std::function<void(const std::string&)>& waiting);

  LabLock(LabLock&&) noexcept = default;
  LabLock& operator=(LabLock&&) noexcept;
  LabLock(const LabLock&) = delete;
  LabLock& operator=(const LabLock&) = delete;
  ~LabLock();

 private:
  LabLock(std::string path, config::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  void release() noexcept;

  std::string path_;
  config::Fd fd_;
};

// Takes the named lab's lock for the command line argv. Waiting, it says so
// on standard error: "meshward-lab: waiting for lab n1: pid 1234
// (meshward-lab up --name n1) is changing it"; without wait it fails with
// "lab n1 is busy: pid 1234 (meshward-lab up --name n1) holds it".
std::expected<LabLock, Error> lockLab(const std::string& lab, const std::vector<std::string>& argv,
                                      bool wait);

}  // namespace mw::lab
