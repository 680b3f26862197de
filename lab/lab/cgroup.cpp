/*
 * Keeps each lab machine under memory and process limits by making folders and writing small files
 * in the kernel's cgroup file system. placeLabCgroup only reads: it picks v2 or v1 and names the
 * folders, and the LabCgroup it returns is what the other functions work from, so no state is kept
 * here. The order of calls is makeLabCgroup, makeMachineCgroup, then moveToCgroups with the
 * folders from machineCgroups; removeLabCgroup undoes it all. On v1 the memory folder comes first
 * and the pids folder second, an order that limitWrites counts on.
 */
#include "lab/cgroup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

namespace mw::lab {
namespace {

namespace fs = std::filesystem;

// A whole number in decimal digits and nothing else, or none (also when it
// does not fit).
std::optional<std::uint64_t> digits(std::string_view text) {
  // At most 18 digits keep the value below 10^18, so the sum below cannot overflow 64 bits. Signs,
  // spaces and longer text are turned down, even when the extra digits are leading zeros.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// A small file of the cgroup file system, whole; none when it cannot be read.
std::optional<std::string> readText(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  std::array<char, 4096> buffer{};
  ssize_t n = 0;
  // Ends at the end of the file, on an error, or once about 1 MiB is gathered. Only a failed read
  // leaves n negative, which is how the check after the loop tells an error from an empty file.
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0 && text.size() < kMiB) {
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (n < 0) {
    return std::nullopt;
  }
  return text;
}

// Writes text to a file of the cgroup file system in one write, as the
// kernel wants it; the kernel's refusal comes back from the write.
std::expected<void, Error> writeText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    return std::unexpected(systemError("open", path, errno));
  }
  const ssize_t written = ::write(fd, text.data(), text.size());
  // Kept before close, which may set errno itself.
  const int error = errno;
  ::close(fd);
  // A short write is a failure too: "67108864" cut to "6710" would be a different limit.
  if (written != static_cast<ssize_t>(text.size())) {
    return std::unexpected(errorf("writing {} to {}: {}", text, path,
                                  written < 0 ? errnoText(error) : "a short write"));
  }
  return {};
}

// Splits at any white space, so it serves both the space-separated controller lists and the
// one-per-line process lists. Empty text gives an empty list.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string word;
  while (in >> word) {
    out.push_back(word);
  }
  return out;
}

bool has(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The running process's cgroup in the v1 hierarchy of the controller, from
// /proc/self/cgroup's "ID:CONTROLLERS:PATH" lines; none when not listed
// or not a plain absolute path.
std::optional<std::string> ownPath(std::string_view selfCgroups, std::string_view controller) {
  std::istringstream lines{std::string(selfCgroups)};
  std::string line;
  while (std::getline(lines, line)) {
    // Only the first two colons separate fields, so a path may hold more of them.
    // "4:memory:/box/ab" gives the controllers "memory" and the path "/box/ab"; the v2 line
    // "0::/x" names no controller and so never matches.
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      continue;
    }
    std::vector<std::string> controllers;
    std::istringstream names(line.substr(first + 1, second - first - 1));
    for (std::string name; std::getline(names, name, ',');) {
      controllers.push_back(name);
    }
    if (!has(controllers, controller)) {
      continue;
    }
    std::string path = line.substr(second + 1);
    if (!path.starts_with("/")) {
      return std::nullopt;
    }
    // The path is appended to the hierarchy's folder later; a ".." in it could lead out of that
    // hierarchy.
    for (const auto& part : fs::path(path)) {
      if (part == "..") {
        return std::nullopt;
      }
    }
    // The root cgroup "/" becomes an empty string, which is still a valid answer: the caller puts
    // its own slash after it.
    while (path.ends_with("/")) {
      path.pop_back();
    }
    return path;
  }
  return std::nullopt;
}

// The kernel puts cgroup.procs in every cgroup folder, so its presence tells a mounted hierarchy
// from a plain directory of the same name.
bool isHierarchy(const std::string& folder) {
  struct stat info {};
  return ::stat((folder + "/cgroup.procs").c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A folder that is already there counts as made, so makeLabCgroup can run again over what an
// earlier run left.
std::expected<void, Error> makeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(systemError("mkdir", folder, errno));
  }
  return {};
}

// A file that cannot be read gives the same empty list as a cgroup without processes. Words that
// are not positive numbers are skipped.
std::vector<pid_t> pidsIn(const std::string& folder) {
  std::vector<pid_t> out;
  const auto text = readText(folder + "/cgroup.procs");
  for (const auto& word : words(text.value_or(""))) {
    if (const auto pid = digits(word); pid && *pid > 0) {
      out.push_back(static_cast<pid_t>(*pid));
    }
  }
  return out;
}

// The folders inside a cgroup's folder are its child cgroups; the rest are the kernel's control
// files. A folder that cannot be opened gives an empty list. is_directory follows links, hence the
// separate test for them.
std::vector<std::string> subFolders(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.is_directory(error) && !entry.is_symlink(error)) {
      out.push_back(entry.path().string());
    }
  }
  return out;
}

}  // namespace

// "64M" sets unit to 1 MiB, leaves "64" as the number and returns 67108864. A lone "M" leaves an
// empty number, which digits refuses.
std::expected<std::uint64_t, Error> parseMachineMemory(std::string_view text) {
  std::uint64_t unit = 1;
  std::string_view number = text;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k':
        unit = 1024;
        break;
      case 'M':
      case 'm':
        unit = kMiB;
        break;
      case 'G':
      case 'g':
        unit = kGiB;
        break;
      default:
        break;
    }
    if (unit != 1) {
      number.remove_suffix(1);
    }
  }
  const auto value = digits(number);
  if (!value) {
    return std::unexpected(
        errorf("--machine-memory needs a size such as 64M or 1G, not \"{}\"", text));
  }
  // The division comes first so that the products cannot overflow: for "99999999999G" the value is
  // compared with 64 GiB / 1 GiB = 64, fails, and is never multiplied. "16M" passes that test but
  // falls below the 32 MiB minimum.
  const bool inRange = *value <= kMaxMachineMemory / unit && *value * unit >= kMinMachineMemory &&
                       *value * unit <= kMaxMachineMemory;
  if (!inRange) {
    return std::unexpected(errorf("--machine-memory must be between {} and {}, not {}",
                                  memoryText(kMinMachineMemory), memoryText(kMaxMachineMemory),
                                  text));
  }
  return *value * unit;
}

std::expected<std::uint32_t, Error> parseMachinePids(std::string_view text) {
  const auto value = digits(text);
  if (!value) {
    return std::unexpected(errorf("--machine-pids needs a number, not \"{}\"", text));
  }
  if (*value < kMinMachinePids || *value > kMaxMachinePids) {
    return std::unexpected(errorf("--machine-pids must be between {} and {}, not {}",
                                  kMinMachinePids, kMaxMachinePids, text));
  }
  // The range check above holds the value to 65536 at most, so the narrowing loses nothing.
  return static_cast<std::uint32_t>(*value);
}

// Uses the largest unit that divides the size exactly, so nothing is rounded: 1.5 GiB comes out as
// "1536 MiB", and 100000, no multiple of 1024, as "100000 bytes". Zero is a multiple of every
// unit, so it is kept out of each test and gives "0 bytes".
std::string memoryText(std::uint64_t bytes) {
  if (bytes != 0 && bytes % kGiB == 0) {
    return fmt::format("{} GiB", bytes / kGiB);
  }
  if (bytes != 0 && bytes % kMiB == 0) {
    return fmt::format("{} MiB", bytes / kMiB);
  }
  if (bytes != 0 && bytes % 1024 == 0) {
    return fmt::format("{} KiB", bytes / 1024);
  }
  return fmt::format("{} bytes", bytes);
}

std::string labCgroupName(std::string_view lab) {
  return lab.empty() ? std::string("meshward-lab") : fmt::format("meshward-lab-{}", lab);
}

std::expected<LabCgroup, Error> placeLabCgroup(const std::string& root,
                                               std::string_view selfCgroups, std::string_view lab) {
  const std::string name = labCgroupName(lab);
  // Collects why each version was passed over, so that a host whose v2 hierarchy lacks a
  // controller and which has no v1 hierarchy either gets both reasons in one error.
  std::vector<std::string> why;
  if (const auto controllers = readText(root + "/cgroup.controllers")) {
    const auto listed = words(*controllers);
    if (has(listed, "memory") && has(listed, "pids")) {
      return LabCgroup{CgroupVersion::V2, {root + "/" + name}};
    }
    why.push_back(fmt::format("its cgroup v2 controllers ({}) lack memory or pids",
                              listed.empty() ? "none" : fmt::format("{}", fmt::join(listed, " "))));
  }
  LabCgroup v1{CgroupVersion::V1, {}};
  // Memory before pids: this fixes the order of the folders. A break leaves fewer than two, and
  // the size check below then refuses, so a v1 result has both hierarchies or there is none.
  for (const char* controller : {"memory", "pids"}) {
    const std::string hierarchy = root + "/" + controller;
    if (!isHierarchy(hierarchy)) {
      why.push_back(fmt::format("it has no cgroup v1 {} hierarchy", controller));
      break;
    }
    const auto own = ownPath(selfCgroups, controller);
    if (!own) {
      why.push_back(fmt::format("/proc/self/cgroup names no {} cgroup", controller));
      break;
    }
    // With the own path "/box/ab" and the lab "a1" the memory folder is
    // ROOT/memory/box/ab/meshward-lab-a1; with an empty own path it is
    // ROOT/memory/meshward-lab-a1.
    v1.folders.push_back(fmt::format("{}{}/{}", hierarchy, *own, name));
  }
  if (v1.folders.size() == 2) {
    return v1;
  }
  return std::unexpected(errorf("no memory and process limits for the machines: {} {}", root,
                                fmt::join(why, ", and ")));
}

std::string describe(const LabCgroup& cgroup) {
  if (cgroup.empty()) {
    return "no cgroup";
  }
  return fmt::format("cgroup {} {}", cgroup.version == CgroupVersion::V2 ? "v2" : "v1",
                     fmt::join(cgroup.folders, " and "));
}

// The entries are written in the order given. On v1 the memory limit has to come before memsw,
// because the kernel refuses a memsw limit lower than the memory limit, and a new cgroup starts
// with both unlimited. The hierarchy is 1 only for the v1 pids limit; v2 has the single folder 0.
std::vector<LimitWrite> limitWrites(CgroupVersion version, const MachineLimits& limits) {
  const std::string memory = std::to_string(limits.memory);
  const std::string pids = std::to_string(limits.pids);
  if (version == CgroupVersion::V2) {
    return {{0, "memory.max", memory, false},
            {0, "memory.swap.max", "0", true},
            {0, "pids.max", pids, false}};
  }
  // memsw counts memory and swap together: at most the memory itself.
  return {{0, "memory.limit_in_bytes", memory, false},
          {0, "memory.memsw.limit_in_bytes", memory, true},
          {1, "pids.max", pids, false}};
}

std::expected<void, Error> makeLabCgroup(const LabCgroup& cgroup) {
  if (cgroup.version == CgroupVersion::V2) {
    // A default LabCgroup is v2 without folders, and at() throws on it; pass one that
    // placeLabCgroup returned.
    const std::string& folder = cgroup.folders.at(0);
    // The controllers must be on for the top's children (the lab's cgroup)
    // and for the lab's (the machines').
    const std::string top = fs::path(folder).parent_path().string();
    const auto enabled = words(readText(top + "/cgroup.subtree_control").value_or(""));
    std::vector<std::string> missing;
    for (const char* controller : {"memory", "pids"}) {
      if (!has(enabled, controller)) {
        missing.push_back(std::string("+") + controller);
      }
    }
    // Only what is not yet on is written: with memory already enabled the text is just "+pids",
    // and with both enabled the top's file is left alone.
    if (!missing.empty()) {
      if (auto on = writeText(top + "/cgroup.subtree_control",
                              fmt::format("{}", fmt::join(missing, " ")));
          !on) {
        return on;
      }
    }
    if (auto made = makeFolder(folder); !made) {
      return made;
    }
    // This gives the machines' folders their memory.max and pids.max files. Without it
    // makeMachineCgroup would have no limits to write to. Enabling a controller again changes
    // nothing.
    return writeText(folder + "/cgroup.subtree_control", "+memory +pids");
  }
  for (const auto& folder : cgroup.folders) {
    if (auto made = makeFolder(folder); !made) {
      return made;
    }
  }
  return {};
}

// Keeps the order of the lab's folders, so LimitWrite::hierarchy indexes this list as well. An
// empty LabCgroup gives an empty list, for which moveToCgroups does nothing.
std::vector<std::string> machineCgroups(const LabCgroup& cgroup, std::string_view machine) {
  std::vector<std::string> out;
  out.reserve(cgroup.folders.size());
  for (const auto& folder : cgroup.folders) {
    out.push_back(fmt::format("{}/{}", folder, machine));
  }
  return out;
}

std::expected<void, Error> makeMachineCgroup(const LabCgroup& cgroup, std::string_view machine,
                                             const MachineLimits& limits) {
  const auto folders = machineCgroups(cgroup, machine);
  for (const auto& folder : folders) {
    if (::mkdir(folder.c_str(), 0755) != 0) {
      if (errno != EEXIST) {
        return std::unexpected(systemError("mkdir", folder, errno));
      }
      // Processes left in the folder would count against the new machine's limits. An empty folder
      // is reused, and its limits are written anew below.
      if (!pidsIn(folder).empty()) {
        return std::unexpected(errorf("the cgroup {} still holds processes", folder));
      }
    }
  }
  for (const auto& limit : limitWrites(cgroup.version, limits)) {
    const std::string path = folders.at(limit.hierarchy) + "/" + limit.file;
    // Looked up beforehand, so that a host which does not count swap is no error, while a refused
    // write to a file that exists still is.
    if (limit.optional && ::access(path.c_str(), F_OK) != 0) {
      continue;
    }
    if (auto written = writeText(path, limit.value); !written) {
      return written;
    }
  }
  return {};
}

// On v1 a process has a separate place in each hierarchy, so it is moved once per folder. The
// first refusal ends the loop and leaves the process in the folders already written.
std::expected<void, Error> moveToCgroups(const std::vector<std::string>& folders, pid_t pid) {
  for (const auto& folder : folders) {
    if (auto moved = writeText(folder + "/cgroup.procs", std::to_string(pid)); !moved) {
      return moved;
    }
  }
  return {};
}

std::vector<pid_t> cgroupProcesses(const LabCgroup& cgroup) {
  std::vector<pid_t> out;
  for (const auto& folder : cgroup.folders) {
    auto own = pidsIn(folder);
    out.insert(out.end(), own.begin(), own.end());
    for (const auto& machine : subFolders(folder)) {
      auto pids = pidsIn(machine);
      out.insert(out.end(), pids.begin(), pids.end());
    }
  }
  // On v1 a process shows up under both hierarchies. unique drops only neighbouring duplicates, so
  // the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> removeLabCgroup(const LabCgroup& cgroup, std::chrono::milliseconds limit) {
  std::vector<std::string> done;
  // One deadline for all the folders together: many busy machines do not add up to many waits.
  // Once it has passed, each remaining folder still gets one try.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A cgroup goes once its last process has: one just killed may take a
  // moment.
  const auto remove = [&deadline](const std::string& folder) -> std::expected<void, Error> {
    // rmdir works on a cgroup in spite of the kernel's files in it. EBUSY means processes or child
    // cgroups remain and is tried again every 20 ms; a folder already gone counts as removed, and
    // any other error ends the wait at once.
    while (::rmdir(folder.c_str()) != 0) {
      if (errno == ENOENT) {
        return {};
      }
      if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(systemError("rmdir", folder, errno));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  };
  for (const auto& folder : cgroup.folders) {
    struct stat info {};
    // A folder that was never made, or is gone already, gets no line in the result.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      continue;
    }
    std::vector<std::string> failed;
    // The machines go first, since a cgroup with children cannot be removed. One that fails does
    // not keep the others from being tried.
    const auto machines = subFolders(folder);
    for (const auto& machine : machines) {
      if (auto removed = remove(machine); !removed) {
        failed.push_back(removed.error().text);
      }
    }
    if (auto removed = remove(folder); !removed) {
      failed.push_back(removed.error().text);
    }
    done.push_back(
        failed.empty()
            ? fmt::format("removed cgroup {} and its {} machine(s)", folder, machines.size())
            : fmt::format("could not remove cgroup {}: {}", folder, fmt::join(failed, "; ")));
  }
  return done;
}

}  // namespace mw::lab
