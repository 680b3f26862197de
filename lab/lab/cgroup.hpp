#pragma once
// The lab's machines under memory and process limits: each machine in a
// cgroup of its own, below one cgroup of the lab's ("meshward-lab", or
// "meshward-lab-NAME"), on cgroup v2 or v1, whichever the host mounts.
//
// - cgroup v2 (a unified hierarchy at /sys/fs/cgroup whose
//   cgroup.controllers lists memory and pids): the lab's cgroup is made at
//   the top, /sys/fs/cgroup/meshward-lab-NAME, with the memory and pids
//   controllers enabled for its children (a cgroup that holds processes
//   may have none with controllers, so it cannot go below the cgroup of
//   whoever runs up). A machine's limits: memory.max, memory.swap.max 0
//   (where swap is counted) and pids.max.
// - cgroup v1 (the memory and pids hierarchies at /sys/fs/cgroup/memory and
//   /sys/fs/cgroup/pids): the lab's cgroup is made in each below the cgroup
//   that the running process is in there (/proc/self/cgroup), so that the
//   lab stays within the limits its host put on whoever runs up. A
//   machine's limits: memory.limit_in_bytes, memory.memsw.limit_in_bytes
//   (where swap is counted) and pids.max.
//
// Pages a machine writes to its tmpfs mounts count against its memory.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "log/error.hpp"

namespace mw::lab {

inline constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024U;
inline constexpr std::uint64_t kGiB = kMiB * 1024U;

// Each machine's limits unless up is told otherwise. Idle, a mesh machine
// (its init, sshd and wireguard-go) holds about 17 processes and threads
// and under 16 MiB; 250 machines at their limits stay within 16 GiB and
// 24,000 processes, inside a 24 GiB host and its 32,768 process IDs.
inline constexpr std::uint64_t kDefaultMachineMemory = 64 * kMiB;
inline constexpr std::uint32_t kDefaultMachinePids = 96;
// What up accepts: below the least, a machine cannot hold its daemons and a
// few SSH sessions.
inline constexpr std::uint64_t kMinMachineMemory = 32 * kMiB;
inline constexpr std::uint64_t kMaxMachineMemory = 64 * kGiB;
inline constexpr std::uint32_t kMinMachinePids = 32;
inline constexpr std::uint32_t kMaxMachinePids = 65536;

struct MachineLimits {
  std::uint64_t memory = kDefaultMachineMemory;  // bytes
  std::uint32_t pids = kDefaultMachinePids;      // processes and threads
  bool operator==(const MachineLimits&) const = default;
};

// Reads a memory size: a number of bytes, or of KiB, MiB or GiB with K, M or
// G after it ("64M", "1G"), between the least and the most a machine may
// have. The error names the option.
std::expected<std::uint64_t, Error> parseMachineMemory(std::string_view text);
// Reads a number of processes within the least and the most.
std::expected<std::uint32_t, Error> parseMachinePids(std::string_view text);
// A size as people read it: "64 MiB", "1.5 GiB", "100000 bytes".
std::string memoryText(std::uint64_t bytes);

enum class CgroupVersion { V1, V2 };

// Where the lab's cgroup is: on v2 one folder, on v1 the memory
// hierarchy's, then the pids hierarchy's.
struct LabCgroup {
  CgroupVersion version = CgroupVersion::V2;
  std::vector<std::string> folders;
  [[nodiscard]] bool empty() const { return folders.empty(); }
  bool operator==(const LabCgroup&) const = default;
};

// The lab's cgroup's name: "meshward-lab", or "meshward-lab-NAME".
std::string labCgroupName(std::string_view lab);

// Where the lab's cgroup goes, from the cgroup file system mounted at root
// (/sys/fs/cgroup on a host) and the running process's cgroups (the text of
// /proc/self/cgroup). v2 is taken where root is a v2 hierarchy with the
// memory and pids controllers; else v1 where root holds the memory and
// pids hierarchies; else an error says what is missing.
std::expected<LabCgroup, Error> placeLabCgroup(const std::string& root,
                                               std::string_view selfCgroups, std::string_view lab);

// What up and status say: "cgroup v2 /sys/fs/cgroup/meshward-lab-a1", or
// "cgroup v1 /sys/fs/cgroup/memory/meshward-lab-a1 and /sys/fs/cgroup/pids/meshward-lab-a1".
std::string describe(const LabCgroup& cgroup);

// One limit of a machine's cgroup: the file in its folder of the
// hierarchy (an index into LabCgroup::folders) and the value written. A
// file that is optional is written where it exists (swap is not counted
// on every host).
struct LimitWrite {
  std::size_t hierarchy = 0;
  std::string file;
  std::string value;
  bool optional = false;
  bool operator==(const LimitWrite&) const = default;
};
std::vector<LimitWrite> limitWrites(CgroupVersion version, const MachineLimits& limits);

// Makes the lab's cgroup (an existing one is taken over); on v2 enables
// the memory and pids controllers above it and for its children.
std::expected<void, Error> makeLabCgroup(const LabCgroup& cgroup);
// The machine's cgroup folders, one per hierarchy.
std::vector<std::string> machineCgroups(const LabCgroup& cgroup, std::string_view machine);
// Makes the machine's cgroup below the lab's and writes its limits. An
// existing one is taken over only while it holds no process.
std::expected<void, Error> makeMachineCgroup(const LabCgroup& cgroup, std::string_view machine,
                                             const MachineLimits& limits);
// Moves a process (and so all it starts from then on) into these cgroups.
std::expected<void, Error> moveToCgroups(const std::vector<std::string>& folders, pid_t pid);
// The processes in the lab's cgroup and its machines'.
std::vector<pid_t> cgroupProcesses(const LabCgroup& cgroup);
// Removes the machines' cgroups and the lab's, waiting up to limit for
// processes still leaving them; a line for each folder removed or not.
std::vector<std::string> removeLabCgroup(const LabCgroup& cgroup, std::chrono::milliseconds limit);

}  // namespace mw::lab
