#pragma once
// The lab's folder, held open. Every file and sub-folder the lab makes in it
// is made relative to this handle, never by path: the folder that was checked
// when it was opened is the one written to, whatever becomes of its path
// afterwards (renamed away, replaced by a symbolic link). Names inside the
// folder are relative ("ssh/lab_ed25519"); "..", "." and absolute names are
// refused, and no symbolic link is followed, neither as a sub-folder on the
// way nor as the file itself.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/fd.hpp"
#include "log/error.hpp"

namespace mw::lab {

// Whether a folder, as fstat or lstat describe it, may hold a lab: a folder
// (not a symbolic link), root's, of mode 0700. dir names it in the errors.
std::expected<void, Error> checkLabFolder(const struct stat& info, const std::string& dir);

// The size of the tmpfs that holds the lab's folder: 32 MiB for the lab's
// keys, description and logs, and 1 MiB for each machine's files there
// (its WireGuard configuration, its init's log, its sshd's configuration).
// What the machines write goes to tmpfs mounts of their own.
inline constexpr std::uint64_t kLabDirBase = std::uint64_t{32} * 1024U * 1024U;
inline constexpr std::uint64_t kLabDirPerMachine = std::uint64_t{1024} * 1024U;
std::uint64_t labDirSize(std::size_t machines);

// A mount point as /proc/self/mountinfo writes it ("\040" for a blank),
// decoded.
std::string mountPoint(std::string_view field);
// The mount points at path or below it, deepest first, in a mountinfo text.
std::vector<std::string> mountsUnder(std::string_view mountinfo, const std::string& path);
// Unmounts (lazily) everything mounted at the folder or below it, also
// mounts stacked on one point; a line for each.
std::vector<std::string> unmountAll(const std::string& dir);

class LabDir {
 public:
  // The largest file readFile reads unless told otherwise: lab.json of a
  // lab of the most hosts is tens of KB.
  static constexpr std::size_t kMaxFileSize = std::size_t{1024} * 1024U;

  // Opens the lab's existing folder. The path must pass checkLabDir, and the
  // opened folder itself must be a folder (not a symbolic link), root's and
  // of mode 0700: the checks hold for the handle, not only for the path.
  static std::expected<LabDir, Error> open(const std::string& path);
  // The same, making the folder (mode 0700) first when it does not exist.
  // Its parent must exist.
  static std::expected<LabDir, Error> create(const std::string& path);
  // The same, and then a tmpfs of this size (root's, mode 0700, nothing
  // run from it) mounted on the folder: the folder returned is the tmpfs.
  // What the lab writes there can fill that tmpfs, never the file system
  // the folder is in.
  static std::expected<LabDir, Error> createOnTmpfs(const std::string& path, std::uint64_t size);

  // The path the folder was opened by, for messages and for programs that
  // take paths (they read them after the folder was checked).
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string pathOf(std::string_view name) const;

  // Makes the sub-folder and those on the way to it (new ones with this
  // mode), and gives the last one this mode.
  [[nodiscard]] std::expected<void, Error> makeDir(std::string_view name, mode_t mode) const;
  // Makes a new, empty sub-folder (mode 0700) of a fresh name starting with
  // prefix inside the existing folder in; returns its name.
  [[nodiscard]] std::expected<std::string, Error> makeTempDir(std::string_view in,
                                                              std::string_view prefix) const;

  // Leaves at name a regular file of this mode holding exactly content. The
  // content goes into a new file of a fresh name first, which then replaces
  // whatever name was (a symbolic link there is replaced, never followed):
  // readers see the old file or the whole new one. Fails when a folder on
  // the way is missing.
  [[nodiscard]] std::expected<void, Error> writeFile(std::string_view name,
                                                     std::string_view content, mode_t mode) const;
  // A file that only root may read (0600).
  [[nodiscard]] std::expected<void, Error> writeSecret(std::string_view name,
                                                       std::string_view content) const {
    return writeFile(name, content, 0600);
  }
  // Opens name for appending (made with mode 0600 when missing).
  [[nodiscard]] std::expected<config::Fd, Error> openLog(std::string_view name) const;
  // Reads name whole. Only a regular file of one name (no symbolic link, no
  // hard link, no FIFO or device) of at most maxSize bytes is read; anything
  // else is refused with an error naming it.
  [[nodiscard]] std::expected<std::string, Error> readFile(
      std::string_view name, std::size_t maxSize = kMaxFileSize) const;
  // Removes a file or an empty folder.
  [[nodiscard]] std::expected<void, Error> remove(std::string_view name) const;

 private:
  LabDir(std::string path, config::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  static std::expected<LabDir, Error> openChecked(const std::string& path, bool made);

  // The folder holding name, and name's last component.
  struct Parent {
    config::Fd fd;
    std::string leaf;
  };
  [[nodiscard]] std::expected<Parent, Error> parentOf(std::string_view name) const;
  // Opens the sub-folder name (the lab's folder itself when empty), making
  // the missing ones when create is set.
  [[nodiscard]] std::expected<config::Fd, Error> openFolder(std::string_view name, bool create,
                                                            mode_t mode) const;

  std::string path_;
  config::Fd fd_;
};

}  // namespace mw::lab
