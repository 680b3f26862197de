#pragma once
// A run folder, held open. Its files and sub-folders are made relative to
// the handle, never by path: new ones only (O_EXCL), never through a
// symbolic link, files of mode 0600 and folders of mode 0700. Whatever
// becomes of the folder's path later, the folder that was checked is the one
// written to. Names inside it are single components ("ping.log"); "", ".",
// "..", names with "/" and names longer than 255 bytes are refused.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/fd.hpp"
#include "log/error.hpp"
#include "suite/text_out.hpp"

namespace mw::suite {

class RunFolder {
 public:
  // The folder given with --out. A missing one is made with mode 0700 (its
  // missing parents as usual); an existing one is taken only when it is a
  // folder (not a symbolic link), empty, owned by the running user and
  // neither group- nor world-writable. what names the folder in the errors
  // ("run folder /x is not empty").
  static std::expected<RunFolder, Error> open(const std::filesystem::path& path,
                                              std::string_view what = "run folder");
  // A new folder in base (made when missing) named stamp, or stamp-2,
  // stamp-3, ... when that exists: never one that another run holds.
  static std::expected<RunFolder, Error> createUnique(const std::filesystem::path& base,
                                                      const std::string& stamp,
                                                      std::string_view what = "run folder");
  // A finished run's folder, to read: it must exist and be a folder (the
  // path may be a symbolic link to one); nothing in it is made or changed.
  static std::expected<RunFolder, Error> openToRead(const std::filesystem::path& path);

  // The path the folder was opened by, for messages and links.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] int fd() const { return fd_.get(); }

  // The sub-folder name, made (mode 0700) when missing, held open.
  [[nodiscard]] std::expected<RunFolder, Error> folder(std::string_view name) const;
  // A new sub-folder name (mode 0700), held open; one that exists is refused.
  [[nodiscard]] std::expected<RunFolder, Error> createFolder(std::string_view name) const;
  // A new, empty file of mode 0600, open for writing.
  [[nodiscard]] std::expected<config::Fd, Error> createFile(std::string_view name) const;
  // A new file of mode 0600 holding content.
  [[nodiscard]] std::expected<void, Error> writeFile(std::string_view name,
                                                     std::string_view content) const;
  // A new file of mode 0600 holding what produce writes, written as it is
  // made (a report larger than memory should hold is never whole in it).
  [[nodiscard]] std::expected<void, Error> writeStreamed(
      std::string_view name, const std::function<void(TextOut&)>& produce) const;
  // The file's first limit bytes, with its size noted when it is longer.
  [[nodiscard]] std::expected<std::string, Error> readFile(std::string_view name,
                                                           std::size_t limit) const;
  // As readFile, for a path of names inside the folder ("diagnostics/ping/
  // alpha.txt"); no folder is made and no symbolic link followed.
  [[nodiscard]] std::expected<std::string, Error> readPath(std::string_view relative,
                                                           std::size_t limit) const;
  // The names in the folder at relative ("" for this one), sorted; folders
  // end in "/".
  [[nodiscard]] std::expected<std::vector<std::string>, Error> list(
      std::string_view relative) const;

 private:
  RunFolder(std::filesystem::path path, config::Fd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  config::Fd fd_;
};

// Whether name may be used inside a run folder (see above).
bool validName(std::string_view name);

}  // namespace mw::suite
