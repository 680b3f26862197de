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
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "config/fd.hpp"
#include "log/error.hpp"

namespace mw::lab {

// Whether a folder, as fstat or lstat describe it, may hold a lab: a folder
// (not a symbolic link), root's, of mode 0700. dir names it in the errors.
std::expected<void, Error> checkLabFolder(const struct stat& info, const std::string& dir);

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
