/*
 * Reaches the lab's folder through a descriptor held open on it, so that a path changed later
 * cannot lead elsewhere. A folder is checked by path, opened, then checked again on the descriptor
 * before a LabDir exists. From there names are split into components and walked one at a time
 * without following links, and the last component is handled relative to its opened parent. Files
 * are replaced by renaming a finished temporary one. The mount functions stand apart: they work by
 * path on the kernel's mount list, to take the folder's mounts off again.
 */
#include "lab/lab_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "lab/layout.hpp"

namespace mw::lab {
namespace {

// O_NOFOLLOW covers only the last component of a path, which is why openFolder opens one component
// at a time with these flags.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Splits a name inside the folder into its components; empty when the name
// may not be used ("..", ".", empty components, absolute names).
std::vector<std::string> components(std::string_view name) {
  std::vector<std::string> out;
  if (name.empty() || name.front() == '/') {
    return {};
  }
  std::size_t start = 0;
  // With <= a name ending in "/" gets one more round: for "a/" start becomes 2, the size, and the
  // empty part found there refuses the name. "a/b" ends with start at 4, past its size of 3.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      return {};
    }
    out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// Why opening name in the folder at (path) without following a link failed,
// in the words of checkLabDir. A link refused by O_NOFOLLOW shows as ELOOP,
// or as ENOTDIR when a folder was asked for.
Error openError(int at, const char* name, const std::string& path, int errnum) {
  struct stat info {};
  // The open has already been refused; this look only picks the words of the message. errnum is
  // passed in because fstatat may overwrite errno.
  if ((errnum == ELOOP || errnum == ENOTDIR) &&
      ::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return S_ISLNK(info.st_mode) ? errorf("refusing {}: it is a symbolic link", path)
                                 : errorf("refusing {}: it is not a folder", path);
  }
  return systemError("open", path, errnum);
}

// A fresh suffix for temporary names.
std::string freshSuffix() {
  // Six bytes give twelve hex digits.
  std::array<unsigned char, 6> raw{};
  std::size_t got = 0;
  while (got < raw.size()) {
    const ssize_t n = getrandom(raw.data() + got, raw.size() - got, 0);
    // An interrupted call is tried again; after another error the bytes not yet filled stay zero.
    // That a name is new is therefore settled by the callers' exclusive creation, not by this
    // suffix.
    if (n < 0 && errno != EINTR) {
      break;
    }
    got += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  std::string out;
  for (const unsigned char c : raw) {
    out += fmt::format("{:02x}", c);
  }
  return out;
}

}  // namespace

// In bytes, as the tmpfs option size= takes a number without a suffix. The count must include the
// machines that are not mesh hosts, as up does by adding 2.
std::uint64_t labDirSize(std::size_t machines) {
  return kLabDirBase + kLabDirPerMachine * machines;
}

// Undoes the octal escapes by which the kernel writes spaces and the like in mountinfo: in
// "/a\040b" the digits 0, 4, 0 give 4 << 3 = 32, a space, so the result is "/a b". A backslash
// without three octal digits after it stays as it is.
std::string mountPoint(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const bool octal = field[i] == '\\' && i + 3 < field.size() &&
                       field.substr(i + 1, 3).find_first_not_of("01234567") == std::string::npos;
    if (octal) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                               (field[i + 3] - '0'));
      // Skips the three digits; the loop's own step passes the backslash's place.
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// A point mounted on twice is listed twice.
std::vector<std::string> mountsUnder(std::string_view mountinfo, const std::string& path) {
  std::vector<std::string> out;
  std::istringstream lines{std::string(mountinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw"
    std::istringstream fields(line);
    std::string id;
    std::string parent;
    std::string device;
    std::string root;
    std::string point;
    // Only the fifth field, the mount point, is wanted; a line with fewer is skipped.
    if (!(fields >> id >> parent >> device >> root >> point)) {
      continue;
    }
    const std::string decoded = mountPoint(point);
    // The slash keeps neighbours out: for /run/lab, /run/lab/m matches but /run/lab2 does not.
    if (decoded == path || decoded.starts_with(path + "/")) {
      out.push_back(decoded);
    }
  }
  // A mount below another has the longer path, so longest first means children come before the
  // mounts that hold them.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// Returns a line per mount taken off and stops at the first that cannot be, with the reason as its
// last line.
std::vector<std::string> unmountAll(const std::string& dir) {
  std::vector<std::string> done;
  std::error_code error;
  // mountinfo shows resolved paths, so links and ".." in dir must be resolved before comparing;
  // the part that does not exist is kept as named.
  std::filesystem::path path = std::filesystem::weakly_canonical(dir, error);
  if (error) {
    path = std::filesystem::absolute(dir).lexically_normal();
  }
  std::string folder = path.string();
  // mountsUnder adds a slash of its own, so one left at the end would match nothing below the
  // folder. "/" itself is kept.
  while (folder.size() > 1 && folder.ends_with("/")) {
    folder.pop_back();
  }
  // Each round takes off the top mount of every point; stacked ones need more.
  for (int round = 0; round < 16; ++round) {
    // Read afresh in each round, since the last one changed the list; the loop ends early once
    // nothing is left.
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    const auto points = mountsUnder(text.str(), folder);
    if (points.empty()) {
      break;
    }
    for (const auto& point : points) {
      // MNT_DETACH takes a mount out of the tree even while it is in use; UMOUNT_NOFOLLOW refuses
      // a point that is a symbolic link.
      if (::umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
        done.push_back("unmounted " + point);
      } else {
        done.push_back(fmt::format("could not unmount {}: {}", point, errnoText(errno)));
        return done;
      }
    }
  }
  return done;
}

// Judges a stat result rather than a path, so that openChecked can pass what it read from the open
// descriptor.
std::expected<void, Error> checkLabFolder(const struct stat& info, const std::string& dir) {
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(errorf("refusing {}: it is not a folder", dir));
  }
  if (info.st_uid != 0) {
    return std::unexpected(errorf("refusing {}: it is not owned by root", dir));
  }
  // The mask keeps the setuid, setgid and sticky bits too: 01700 is refused as 0755 is.
  if ((info.st_mode & 07777) != 0700) {
    return std::unexpected(
        errorf("refusing {}: its mode is {:04o}, not 0700", dir, info.st_mode & 07777));
  }
  return {};
}

std::expected<LabDir, Error> LabDir::open(const std::string& path) {
  if (auto safe = checkLabDir(path); !safe) {
    return std::unexpected(safe.error());
  }
  // Not made here, so its mode is not corrected: a folder with another mode than 0700 is refused.
  return openChecked(path, false);
}

std::expected<LabDir, Error> LabDir::create(const std::string& path) {
  if (auto safe = checkLabDir(path); !safe) {
    return std::unexpected(safe.error());
  }
  // The parent is root's and nobody else may write to it (checked): what is
  // made here is what is opened next.
  bool made = true;
  if (::mkdir(path.c_str(), 0700) != 0) {
    // A folder already there is accepted, but then it has to pass the checks with the mode it has.
    if (errno != EEXIST) {
      return std::unexpected(systemError("mkdir", path, errno));
    }
    made = false;
  }
  return openChecked(path, made);
}

// Two descriptors are in play: under holds the folder below the mount, opened the root of the
// tmpfs on top of it. Only the second is returned, so everything made later lands on the tmpfs.
std::expected<LabDir, Error> LabDir::createOnTmpfs(const std::string& path, std::uint64_t size) {
  auto under = create(path);
  if (!under) {
    return under;
  }
  // Mounted on the folder that was checked and is held, whatever its path
  // names by now.
  const std::string held = fmt::format("/proc/self/fd/{}", under->fd_.get());
  // The new root has to pass checkLabFolder in its turn, hence owner root and mode 0700 from the
  // start.
  const std::string options = fmt::format("size={},mode=0700,uid=0,gid=0", size);
  if (::mount("tmpfs", held.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) !=
      0) {
    return std::unexpected(systemError("mount a tmpfs on", path, errno));
  }
  // Opened by path again because under still refers to the folder beneath the mount.
  auto opened = openChecked(path, false);
  if (!opened) {
    return opened;
  }
  struct statfs fs {};
  struct stat below {};
  struct stat above {};
  // Had the path led back to the folder beneath, both would be on the same device; the type check
  // alone would not tell when that folder is on a tmpfs too.
  if (::fstatfs(opened->fd_.get(), &fs) != 0 || ::fstat(under->fd_.get(), &below) != 0 ||
      ::fstat(opened->fd_.get(), &above) != 0 || fs.f_type != TMPFS_MAGIC ||
      above.st_dev == below.st_dev) {
    return std::unexpected(errorf("refusing {}: it is not the tmpfs just mounted on it", path));
  }
  return opened;
}

// Owner, type and mode are read from the descriptor that is kept, so what was checked is what is
// used. made must be true only if the caller has just created the folder, as it allows the mode to
// be set.
std::expected<LabDir, Error> LabDir::openChecked(const std::string& path, bool made) {
  config::Fd fd(::open(path.c_str(), kFolderFlags));
  if (!fd.valid()) {
    return std::unexpected(openError(AT_FDCWD, path.c_str(), path, errno));
  }
  // A folder just made has 0700 less the umask: it gets 0700 itself.
  if (made && ::fchmod(fd.get(), 0700) != 0) {
    return std::unexpected(systemError("chmod", path, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(systemError("stat", path, errno));
  }
  if (auto safe = checkLabFolder(info, path); !safe) {
    return std::unexpected(safe.error());
  }
  return LabDir(path, std::move(fd));
}

// Joins without checking the name; the access itself goes through openFolder or parentOf.
std::string LabDir::pathOf(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

// Opens a folder inside the lab's, with create making each missing component on the way with mode.
// An empty name stands for the lab's folder itself.
std::expected<config::Fd, Error> LabDir::openFolder(std::string_view name, bool create,
                                                    mode_t mode) const {
  // A duplicate, so that the walk can replace and close its descriptor while fd_ stays open.
  config::Fd current(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) {
    return std::unexpected(systemError("dup", path_, errno));
  }
  if (name.empty()) {
    return current;
  }
  const auto parts = components(name);
  if (parts.empty()) {
    return std::unexpected(errorf("refusing {}: it is not a name inside {}", name, path_));
  }
  std::string walked = path_;
  for (const auto& part : parts) {
    walked += "/" + part;
    // EEXIST is no error yet: the open that follows decides whether what is there is a folder, and
    // refuses a link.
    if (create && ::mkdirat(current.get(), part.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(systemError("mkdir", walked, errno));
    }
    config::Fd next(::openat(current.get(), part.c_str(), kFolderFlags));
    if (!next.valid()) {
      return std::unexpected(openError(current.get(), part.c_str(), walked, errno));
    }
    current = std::move(next);
  }
  return current;
}

// Splits off the last component and opens what comes before: "a/b/c" gives the folder a/b and the
// leaf "c", while "c" gives the lab's folder. The leaf is not looked at, so each caller has to
// refuse links to it by its own flags.
std::expected<LabDir::Parent, Error> LabDir::parentOf(std::string_view name) const {
  if (components(name).empty()) {
    return std::unexpected(errorf("refusing {}: it is not a name inside {}", name, path_));
  }
  const auto slash = name.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : name.substr(0, slash);
  const std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto fd = openFolder(folder, false, 0);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  return Parent{std::move(*fd), std::string(leaf)};
}

std::expected<void, Error> LabDir::makeDir(std::string_view name, mode_t mode) const {
  auto fd = openFolder(name, true, mode);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  // mkdirat's mode is cut by the umask, and a folder that was already there may have another. Only
  // the last component is set; those above it keep what they have.
  if (::fchmod(fd->get(), mode) != 0) {
    return std::unexpected(systemError("chmod", pathOf(name), errno));
  }
  return {};
}

// The name returned is relative to the lab's folder, so it can be given to the other methods.
std::expected<std::string, Error> LabDir::makeTempDir(std::string_view in,
                                                      std::string_view prefix) const {
  auto folder = openFolder(in, false, 0);
  if (!folder) {
    return std::unexpected(folder.error());
  }
  for (int attempt = 0;; ++attempt) {
    const std::string leaf = std::string(prefix) + freshSuffix();
    const std::string name = in.empty() ? leaf : std::string(in) + "/" + leaf;
    if (::mkdirat(folder->get(), leaf.c_str(), 0700) == 0) {
      return name;
    }
    // Only a name already taken is worth another suffix; the eleventh failure is final.
    if (errno != EEXIST || attempt >= 10) {
      return std::unexpected(systemError("mkdir", pathOf(name), errno));
    }
  }
}

// Replaces the file in one step: until the rename the old content stays under its name, and a link
// there is replaced rather than written through.
std::expected<void, Error> LabDir::writeFile(std::string_view name, std::string_view content,
                                             mode_t mode) const {
  auto parent = parentOf(name);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  const std::string path = pathOf(name);
  const int at = parent->fd.get();
  std::string temp;
  config::Fd file;
  for (int attempt = 0; !file.valid(); ++attempt) {
    // In the same folder as the target, since a rename cannot cross file systems.
    temp = "." + parent->leaf + ".new-" + freshSuffix();
    // O_EXCL guarantees a new file, never one put there before. It starts as 0600 whatever mode
    // asks for; mode is handed to finishFile.
    file = config::Fd(
        ::openat(at, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid() && (errno != EEXIST || attempt >= 10)) {
      return std::unexpected(systemError("open", path, errno));
    }
  }
  if (auto filled = config::finishFile(std::move(file), content, mode, path); !filled) {
    ::unlinkat(at, temp.c_str(), 0);
    return filled;
  }
  if (::renameat(at, temp.c_str(), at, parent->leaf.c_str()) != 0) {
    // The unlink that follows may overwrite errno.
    const int saved = errno;
    ::unlinkat(at, temp.c_str(), 0);
    return std::unexpected(systemError("rename", path, saved));
  }
  return {};
}

std::expected<config::Fd, Error> LabDir::openLog(std::string_view name) const {
  auto parent = parentOf(name);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  // O_APPEND keeps the lines of earlier runs and sends each write to the end, also when several
  // processes share the log. 0600 applies only to a log made here.
  config::Fd fd(::openat(parent->fd.get(), parent->leaf.c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return std::unexpected(openError(parent->fd.get(), parent->leaf.c_str(), pathOf(name), errno));
  }
  return fd;
}

std::expected<std::string, Error> LabDir::readFile(std::string_view name,
                                                   std::size_t maxSize) const {
  auto parent = parentOf(name);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  const std::string path = pathOf(name);
  // O_NONBLOCK: opening a FIFO put in the file's place must not wait for a
  // writer; it is refused below like anything else that is not a file.
  const config::Fd fd(::openat(parent->fd.get(), parent->leaf.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    return std::unexpected(openError(parent->fd.get(), parent->leaf.c_str(), path, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(systemError("stat", path, errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(errorf("refusing {}: it is not a regular file", path));
  }
  // A second name would mean the file can also be reached and changed from another folder. Files
  // put in place by writeFile have one name.
  if (info.st_nlink != 1) {
    return std::unexpected(errorf("refusing {}: it has other names (hard links)", path));
  }
  // Refuses a large file before reading it; the size is checked again while reading.
  if (static_cast<std::uint64_t>(info.st_size) > maxSize) {
    return std::unexpected(
        errorf("refusing {}: it holds {} bytes, more than {}", path, info.st_size, maxSize));
  }
  std::string data;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(systemError("read", path, errno));
    }
    // End of file; an empty file gives an empty string, not an error.
    if (n == 0) {
      return data;
    }
    data.append(buffer.data(), static_cast<std::size_t>(n));
    // The file grew while it was read.
    if (data.size() > maxSize) {
      return std::unexpected(errorf("refusing {}: it holds more than {} bytes", path, maxSize));
    }
  }
}

// Removes a file, a link itself rather than its target, or an empty folder.
std::expected<void, Error> LabDir::remove(std::string_view name) const {
  auto parent = parentOf(name);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  if (::unlinkat(parent->fd.get(), parent->leaf.c_str(), 0) == 0) {
    return {};
  }
  // Linux answers EISDIR when a folder is unlinked as a file. The second try fails on a folder
  // that still holds something, and errno is then that of this try.
  if (errno == EISDIR && ::unlinkat(parent->fd.get(), parent->leaf.c_str(), AT_REMOVEDIR) == 0) {
    return {};
  }
  return std::unexpected(systemError("remove", pathOf(name), errno));
}

}  // namespace mw::lab
