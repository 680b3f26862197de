/*
 * Makes, opens and reads folders through directory handles rather than by path. The static makers
 * create or check a folder and hand its handle to a RunFolder; its methods then reach entries with
 * the *at calls on that handle, while the stored path serves messages. Reads of a longer path
 * split it with components, walk it folder by folder with openInside and end in readAt. Names
 * given to the member functions pass validName first, because the kernel would otherwise resolve
 * ".." or a name with slashes outside the folder.
 */
#include "suite/run_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "suite/record.hpp"

namespace mw::suite {
namespace {

// O_NOFOLLOW guards the last component only: links earlier in a path are still followed, which is
// why deeper paths are opened one name at a time. O_DIRECTORY makes the open fail on a file
// instead of returning a handle the *at calls cannot use.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t kNameMax = 255;

// Why opening a folder at name (in at) failed.
Error openError(int at, const std::string& name, const std::string& shown, int errnum,
                std::string_view what = "run folder") {
  struct stat info {};
  // A link can fail with either code and a plain file gives ENOTDIR too, so a second look that
  // does not follow links tells them apart. errnum comes in by value because this fstatat may
  // overwrite errno.
  if ((errnum == ELOOP || errnum == ENOTDIR) &&
      ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return S_ISLNK(info.st_mode) ? errorf("{} {} is a symbolic link", what, shown)
                                 : errorf("{} {} is not a directory", what, shown);
  }
  return errorf("open {} {}: {}", what, shown, errnoText(errnum));
}

std::expected<bool, Error> isEmpty(int fd, const std::string& shown, std::string_view what) {
  // Opens "." anew rather than using fd itself: closedir closes the descriptor it was given, and a
  // dup would share fd's read position.
  const int copy = ::openat(fd, ".", kFolderFlags);
  if (copy < 0) {
    return std::unexpected(errorf("open {} {}: {}", what, shown, errnoText(errno)));
  }
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // fdopendir takes over the descriptor only on success, so it is closed here, and close may
    // change errno before the message is made.
    const int saved = errno;
    ::close(copy);
    return std::unexpected(errorf("read {} {}: {}", what, shown, errnoText(saved)));
  }
  bool empty = true;
  // The stream is this call's own: readdir's shared state is per stream.
  while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

}  // namespace

bool validName(std::string_view name) {
  // The NUL test matters because names are passed on as C strings: "a", NUL, "b" would pass the
  // other tests and then open "a". A name of 255 bytes is accepted, one of 256 refused.
  return !name.empty() && name != "." && name != ".." && name.size() <= kNameMax &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::expected<RunFolder, Error> RunFolder::open(const std::filesystem::path& path,
                                                std::string_view what) {
  const std::string shown = path.string();
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
      return std::unexpected(errorf("create {} {}: {}", what, shown, error.message()));
    }
  }
  // The result of mkdir tells a folder made here from one that was there, with no gap between
  // looking and making. Whatever else holds the name gives EEXIST and is judged by the open and
  // the checks below.
  bool made = ::mkdir(path.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    return std::unexpected(errorf("create {} {}: {}", what, shown, errnoText(errno)));
  }
  config::Fd fd(::open(path.c_str(), kFolderFlags));
  if (!fd.valid()) {
    return std::unexpected(openError(AT_FDCWD, shown, shown, errno, what));
  }
  if (made) {
    // mkdir applied the umask: the folder gets 0700 itself.
    if (::fchmod(fd.get(), 0700) != 0) {
      return std::unexpected(errorf("chmod {} {}: {}", what, shown, errnoText(errno)));
    }
    return RunFolder(path, std::move(fd));
  }
  struct stat info {};
  // Asks the open handle, not the path, so a path that changes meanwhile cannot make the checks
  // look at another folder than the one returned.
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(errorf("stat {} {}: {}", what, shown, errnoText(errno)));
  }
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(
        errorf("{} {} belongs to another user (uid {})", what, shown, info.st_uid));
  }
  // 022 is the write bit of group and others: 0755 & 022 is 0 and passes, 0775 & 022 is 020 and is
  // refused. Masking with 07777 drops the file type bits, so the message shows 0775.
  if ((info.st_mode & 022) != 0) {
    return std::unexpected(
        errorf("{} {} can be written by others (mode {:04o})", what, shown, info.st_mode & 07777));
  }
  // Comes after the owner and mode checks: in a folder others can write to, the answer could be
  // out of date at once.
  auto empty = isEmpty(fd.get(), shown, what);
  if (!empty) {
    return std::unexpected(empty.error());
  }
  if (!*empty) {
    return std::unexpected(errorf("{} {} is not empty", what, shown));
  }
  return RunFolder(path, std::move(fd));
}

std::expected<RunFolder, Error> RunFolder::createUnique(const std::filesystem::path& base,
                                                        const std::string& stamp,
                                                        std::string_view what) {
  std::error_code error;
  std::filesystem::create_directories(base, error);
  if (error) {
    return std::unexpected(errorf("create {} {}: {}", what, base.string(), error.message()));
  }
  // Holding base open keeps the mkdirat and openat below on one folder even if base is renamed
  // meanwhile.
  config::Fd parent(::open(base.c_str(), kFolderFlags));
  if (!parent.valid()) {
    return std::unexpected(openError(AT_FDCWD, base.string(), base.string(), errno, what));
  }
  // The first try is the bare stamp: with "run" and "run-2" taken, n = 3 makes "run-3". A file or
  // link holding the name counts as taken too. The last try is stamp-1000, after which the caller
  // gets an error.
  for (int n = 1; n <= 1000; ++n) {
    const std::string name = n == 1 ? stamp : stamp + "-" + std::to_string(n);
    const auto path = base / name;
    // mkdir either makes the folder or fails: two runs never get the same one.
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) {
        continue;
      }
      return std::unexpected(errorf("create {} {}: {}", what, path.string(), errnoText(errno)));
    }
    config::Fd fd(::openat(parent.get(), name.c_str(), kFolderFlags));
    if (!fd.valid()) {
      return std::unexpected(openError(parent.get(), name, path.string(), errno, what));
    }
    if (::fchmod(fd.get(), 0700) != 0) {
      return std::unexpected(errorf("chmod {} {}: {}", what, path.string(), errnoText(errno)));
    }
    return RunFolder(path, std::move(fd));
  }
  return std::unexpected(
      errorf("create {} {}: too many runs named {}", what, (base / stamp).string(), stamp));
}

std::expected<RunFolder, Error> RunFolder::folder(std::string_view name) const {
  // A string_view need not end in NUL, so the name is copied to have a c_str() for the system
  // calls.
  const std::string leaf(name);
  const auto path = path_ / leaf;
  if (!validName(name)) {
    return std::unexpected(errorf("refusing {}: not a name inside {}", leaf, path_.string()));
  }
  // EEXIST is accepted whatever holds the name; the openat below then refuses a file or a symbolic
  // link. An existing sub-folder is taken with what it holds, so two calls with one name reach the
  // same folder.
  if (::mkdirat(fd_.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errorf("create folder {}: {}", path.string(), errnoText(errno)));
  }
  config::Fd fd(::openat(fd_.get(), leaf.c_str(), kFolderFlags));
  if (!fd.valid()) {
    return std::unexpected(openError(fd_.get(), leaf, path.string(), errno));
  }
  return RunFolder(path, std::move(fd));
}

std::expected<RunFolder, Error> RunFolder::createFolder(std::string_view name) const {
  const std::string leaf(name);
  const auto path = path_ / leaf;
  if (!validName(name)) {
    return std::unexpected(errorf("refusing {}: not a name inside {}", leaf, path_.string()));
  }
  // The refusal of a taken name is mkdirat's own, so no separate test is needed that another
  // process could outrun.
  if (::mkdirat(fd_.get(), leaf.c_str(), 0700) != 0) {
    return std::unexpected(systemError("create", path.string(), errno));
  }
  config::Fd fd(::openat(fd_.get(), leaf.c_str(), kFolderFlags));
  if (!fd.valid()) {
    return std::unexpected(openError(fd_.get(), leaf, path.string(), errno));
  }
  // mkdirat applied the umask: the folder gets 0700 itself.
  if (::fchmod(fd.get(), 0700) != 0) {
    return std::unexpected(systemError("chmod", path.string(), errno));
  }
  return RunFolder(path, std::move(fd));
}

std::expected<config::Fd, Error> RunFolder::createFile(std::string_view name) const {
  const std::string leaf(name);
  const auto path = (path_ / leaf).string();
  if (!validName(name)) {
    return std::unexpected(errorf("refusing {}: not a name inside {}", leaf, path_.string()));
  }
  // O_EXCL makes the kernel refuse a taken name, even a dangling link, so an existing file is
  // neither truncated nor written through.
  config::Fd fd(::openat(fd_.get(), leaf.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return std::unexpected(systemError("create", path, errno));
  }
  // The mode is 0600 whatever the umask.
  if (::fchmod(fd.get(), 0600) != 0) {
    return std::unexpected(systemError("chmod", path, errno));
  }
  return fd;
}

std::expected<void, Error> RunFolder::writeFile(std::string_view name,
                                                std::string_view content) const {
  auto fd = createFile(name);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  const auto path = (path_ / std::string(name)).string();
  // A failure here leaves the file behind with what was written so far, and createFile refuses an
  // existing name, so a retry needs another one.
  if (auto written = config::writeAll(fd->get(), content, path); !written) {
    return written;
  }
  // Closed by hand because some file systems report a failed write at close, which a destructor
  // could not return. release() gives up ownership first, so the descriptor is not closed a second
  // time, when its number may belong to another file.
  if (::close(fd->release()) != 0) {
    return std::unexpected(systemError("close", path, errno));
  }
  return {};
}

std::expected<void, Error> RunFolder::writeStreamed(
    std::string_view name, const std::function<void(TextOut&)>& produce) const {
  auto fd = createFile(name);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  const auto path = (path_ / std::string(name)).string();
  TextOut out(fd->get(), path);
  produce(out);
  // produce returns nothing, so write errors come out of finish(), which has to run while the
  // descriptor is still open.
  if (auto written = out.finish(); !written) {
    return written;
  }
  if (::close(fd->release()) != 0) {
    return std::unexpected(systemError("close", path, errno));
  }
  return {};
}

namespace {

// The first limit bytes of the regular file leaf in the folder at, with its
// size noted when it is longer; shown: its path for messages.
std::expected<std::string, Error> readAt(int at, const std::string& leaf, const std::string& path,
                                         std::size_t limit) {
  const config::Fd fd(::openat(at, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(systemError("open", path, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(systemError("stat", path, errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(errorf("refusing {}: not a regular file", path));
  }
  // One byte more than limit is asked for, to tell a file of exactly limit bytes from a longer
  // one: with limit 100, got = 100 means whole and got = 101 means cut. The buffer is allocated in
  // full whatever the file's length.
  std::string data(limit + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    // read may return less than asked, so the loop runs until the buffer is full or 0 marks the
    // end; a read interrupted by a signal is repeated.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(systemError("read", path, errno));
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  if (got > limit) {
    // st_size was taken before reading, so a file that has grown since may have given more bytes
    // than it says; the larger figure wins. A file of 250 bytes with limit 100 has got = 101 and
    // ends in " (250 bytes, cut at 100)".
    const auto size = std::max<std::size_t>(got, static_cast<std::size_t>(info.st_size));
    std::string text = cutText(data, limit);
    // cutText saw limit + 1 bytes; the note gives the file's size.
    const auto note = text.rfind(" (");
    return text.substr(0, note) + fmt::format(" ({} bytes, cut at {})", size, limit);
  }
  return data;
}

// The names of relative, each checked, or why it is no path inside root.
std::expected<std::vector<std::string>, Error> components(std::string_view relative,
                                                          const std::filesystem::path& root) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  // With <= an empty last part gets its turn: "a/" yields "a", then at = 2 equals the size and ""
  // is refused. An empty relative is refused the same way, so a returned list holds at least one
  // name, which readPath relies on.
  while (at <= relative.size()) {
    const auto slash = std::min(relative.find('/', at), relative.size());
    const auto part = relative.substr(at, slash - at);
    if (!validName(part)) {
      return std::unexpected(errorf("refusing {}: not a path inside {}", relative, root.string()));
    }
    parts.emplace_back(part);
    at = slash + 1;
  }
  return parts;
}

}  // namespace

std::expected<std::string, Error> RunFolder::readFile(std::string_view name,
                                                      std::size_t limit) const {
  const std::string leaf(name);
  const auto path = (path_ / leaf).string();
  if (!validName(name)) {
    return std::unexpected(errorf("refusing {}: not a name inside {}", leaf, path_.string()));
  }
  return readAt(fd_.get(), leaf, path, limit);
}

std::expected<RunFolder, Error> RunFolder::openToRead(const std::filesystem::path& path) {
  const std::string shown = path.string();
  // No O_NOFOLLOW here, since the path may be a link. The RunFolder returned is of the same kind
  // as one from open, so leaving the folder unchanged is up to the caller.
  config::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    const int saved = errno;
    if (saved == ENOTDIR) {
      return std::unexpected(errorf("run folder {} is not a directory", shown));
    }
    return std::unexpected(errorf("open run folder {}: {}", shown, errnoText(saved)));
  }
  return RunFolder(path, std::move(fd));
}

namespace {

// The folder at the names parts inside root (held open as at), each step a
// folder and no symbolic link; shown: its path for messages.
std::expected<config::Fd, Error> openInside(int at, const std::vector<std::string>& parts,
                                            std::filesystem::path& shown) {
  // Opening "." gives a handle with its own read position, which the caller can close or hand to a
  // stream without touching the RunFolder's. With no parts this is the result: the folder itself.
  config::Fd dir(::openat(at, ".", kFolderFlags));
  for (const auto& part : parts) {
    if (!dir.valid()) {
      break;
    }
    // Extended before the open, so on failure it names the step that failed; on success the caller
    // gets the folder's full path back.
    shown /= part;
    config::Fd next(::openat(dir.get(), part.c_str(), kFolderFlags));
    if (!next.valid()) {
      return std::unexpected(openError(dir.get(), part, shown.string(), errno));
    }
    dir = std::move(next);
  }
  if (!dir.valid()) {
    return std::unexpected(errorf("open folder {}: {}", shown.string(), errnoText(errno)));
  }
  return dir;
}

}  // namespace

std::expected<std::string, Error> RunFolder::readPath(std::string_view relative,
                                                      std::size_t limit) const {
  auto parts = components(relative, path_);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  // For "diagnostics/ping/alpha.txt" the leaf is "alpha.txt" and the walk covers "diagnostics" and
  // "ping".
  const std::string leaf = parts->back();
  parts->pop_back();
  auto shown = path_;
  const auto dir = openInside(fd_.get(), *parts, shown);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  return readAt(dir->get(), leaf, (shown / leaf).string(), limit);
}

std::expected<std::vector<std::string>, Error> RunFolder::list(std::string_view relative) const {
  std::vector<std::string> parts;
  // components refuses "", so the empty path goes round it and leaves parts empty.
  if (!relative.empty()) {
    auto checked = components(relative, path_);
    if (!checked) {
      return std::unexpected(checked.error());
    }
    parts = std::move(*checked);
  }
  auto shown = path_;
  auto opened = openInside(fd_.get(), parts, shown);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  // Ownership is released only after this succeeds; until then opened still holds the descriptor
  // for the error return.
  DIR* dir = ::fdopendir(opened->get());
  if (dir == nullptr) {
    return std::unexpected(errorf("read folder {}: {}", shown.string(), errnoText(errno)));
  }
  (void)opened->release();  // the stream owns it now
  std::vector<std::string> names;
  // The stream is this call's own: readdir's shared state is per stream.
  while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    struct stat info {};
    // Judges the entry itself: a link to a folder is listed without "/", in line with openInside,
    // which would refuse to enter it. An entry that cannot be examined is listed as a plain name.
    const bool isDir = ::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISDIR(info.st_mode);
    names.push_back(isDir ? name + "/" : name);
  }
  ::closedir(dir);
  // Compares bytes with the "/" already added, so "a.txt" comes before "a/", as "." sorts below
  // "/".
  std::ranges::sort(names);
  return names;
}

}  // namespace mw::suite
