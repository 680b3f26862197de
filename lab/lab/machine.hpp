#pragma once
// One lab machine: its user namespace (its root is an unprivileged host ID,
// user_namespace.hpp) owning its network, UTS and PID namespaces, its mount
// namespace prepared by the host's root, its uplink, its init (PID 1 of its
// own PID namespace), its sshd and its WireGuard interface.

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "lab/lab_dir.hpp"
#include "lab/layout.hpp"

namespace mw::lab {

// Makes the machine's namespaces, uplink, folders (in the lab's, through
// dir) and anchor process, and starts its sshd (and wireguard-go on a mesh
// machine). Records the PIDs in m.
std::expected<void, Error> createMachine(const Lab& lab, const LabDir& dir, Machine& m);

// Gives a file the lab wrote in the machine's folder (by its name there) to
// the machine's root, for a file the machine must read as its own.
std::expected<void, Error> handOver(const Lab& lab, const Machine& m, const std::string& file);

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

  // The command prefix that runs a command inside the machine (its network,
  // mount, UTS, PID, user and IPC namespaces). Valid while the handle lives.
  [[nodiscard]] std::vector<std::string> enter() const;

 private:
  MachineHandle() = default;
  void close();
  std::vector<int> fds_;  // net, mnt, uts, pid, user, ipc
};

// Starts the machine's sshd and waits until it accepts connections.
std::expected<pid_t, Error> startSshd(const Machine& m, const MachineHandle& handle);

// Whether the machine's init is the one up started.
bool machineRunning(const Machine& m);
// Whether the machine's sshd runs (as a child of its init).
bool sshdRunning(const Machine& m);

}  // namespace mw::lab
