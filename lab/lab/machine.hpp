#pragma once
// One lab machine: its user namespace (its root is an unprivileged host ID,
// user_namespace.hpp) owning its network, UTS and PID namespaces, its mount
// namespace prepared by the host's root, its uplink, its init (PID 1 of its
// own PID namespace), its sshd and its WireGuard interface.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lab/lab_dir.hpp"
#include "lab/layout.hpp"

namespace mw::lab {

// Each tmpfs of a machine's own, where the machine sees it, and its size.
// Pages written there count against the machine's memory limit as well.
struct MachineTmpfs {
  std::string_view target;
  std::uint64_t size;  // bytes
};
inline constexpr std::array<MachineTmpfs, 9> kMachineTmpfs = {{
    {"/run", 8 * kMiB},
    {"/run/lab", 1 * kMiB},  // sshd's files, read-only
    {"/root", 16 * kMiB},
    {"/etc/wireguard", 1 * kMiB},
    {"/dev", 64 * kMiB / 1024},
    {"/dev/shm", 16 * kMiB},
    {"/tmp", 32 * kMiB},
    {"/var/tmp", 16 * kMiB},
    {"/var/log", 16 * kMiB},
}};

// The script the host's root runs in the machine's mount namespace (with
// the machine's folder as working directory) before the machine starts;
// root is the host ID of the machine's root.
std::string prepareScript(const Lab& lab, const Machine& m, std::uint32_t root);

// Makes the machine's cgroup, namespaces, uplink, folders (in the lab's,
// through dir) and anchor process, and starts its sshd (and wireguard-go on
// a mesh machine). Records the PIDs in m. Everything the machine runs is in
// its cgroup, under the lab's limits.
std::expected<void, Error> createMachine(const Lab& lab, const LabDir& dir, Machine& m);

// A machine held by its namespaces: descriptors of its init's network,
// mount, UTS, PID, user and IPC namespaces, opened only while the init was the
// machine's own (its PID and start time match what up recorded, before and
// after the opening). A reused PID therefore never leads into another
// process's namespaces; once the machine is gone, entering it fails.
class MachineHandle {
 public:
  static std::expected<MachineHandle, Error> open(const Machine& m);
  MachineHandle(MachineHandle&& other) noexcept;
  MachineHandle& operator=(MachineHandle&& other) noexcept;
  MachineHandle(const MachineHandle&) = delete;
  MachineHandle& operator=(const MachineHandle&) = delete;
  ~MachineHandle();

  // The command prefix that runs a command inside the machine (its cgroup,
  // network, mount, UTS, PID, user and IPC namespaces). Valid while the handle lives.
  [[nodiscard]] std::vector<std::string> enter() const;

 private:
  MachineHandle() = default;
  void close();
  std::vector<int> fds_;  // net, mnt, uts, pid, user, ipc
  std::vector<std::string> cgroups_;
};

// Starts the machine's sshd and waits until it accepts connections.
std::expected<pid_t, Error> startSshd(const Machine& m, const MachineHandle& handle);

// Whether the machine's init is the one up started.
bool machineRunning(const Machine& m);
// Whether the machine's sshd runs (as a child of its init).
bool sshdRunning(const Machine& m);

}  // namespace mw::lab
