#pragma once
// Starting a machine whose root is not the host's root.
//
// A holder process makes a mount namespace of its own while still the
// host's root (so that only the host's root may ever mount or unmount
// anything in it), then a user namespace with network, UTS, IPC and PID
// namespaces owned by it, and waits. The lab maps the user namespace's IDs
// to an unprivileged host range and prepares the machine's mounts from
// outside; released, the holder becomes root of its user namespace, names
// the machine and starts its init (tini, PID 1 of the new PID namespace).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

#include "log/error.hpp"

namespace mw::lab {

class HeldStart {
 public:
  // Forks the holder; its output goes to logFd.
  static std::expected<HeldStart, Error> begin(const std::string& hostname, int logFd);
  HeldStart(HeldStart&& other) noexcept;
  HeldStart& operator=(HeldStart&& other) noexcept;
  HeldStart(const HeldStart&) = delete;
  HeldStart& operator=(const HeldStart&) = delete;
  // Closing without release() ends the holder and its namespaces.
  ~HeldStart();

  // The holder: in the new namespaces, but not in the PID namespace it
  // made (its init will be its child).
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Maps the namespace's IDs to host IDs first .. first + count - 1: its
  // IDs 0 .. count - 3, then 65534 and 65535 (nobody, nogroup).
  [[nodiscard]] std::expected<void, Error> mapIds(std::uint32_t first, std::uint32_t count) const;
  // Lets the holder start the init.
  std::expected<void, Error> release();

 private:
  HeldStart() = default;
  void close();
  pid_t pid_ = 0;
  int go_ = -1;  // the holder waits for a byte on this pipe
};

}  // namespace mw::lab
