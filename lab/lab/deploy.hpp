#pragma once
// Standing the lab up and taking it down. Needs root: it creates network
// namespaces, links, mounts and processes.

#include <expected>
#include <string>

#include "lab/layout.hpp"

namespace mw::lab {

struct UpOptions {
  std::string name;  // "" for the default lab
  std::string dir = kDefaultLabDir;
  std::string network = "harbor";
  int extraHosts = 0;
  bool enterprise = true;
  int delay = 0;  // seconds before the machines apply a change the server took
  MachineLimits limits;
};

// Cleans whatever a previous lab left at the same place first. Each machine
// runs in a cgroup of its own under options.limits (cgroup.hpp), with its
// tmpfs mounts sized (kMachineTmpfs); the lab's folder is a tmpfs of its own
// (labDirSize).
std::expected<Lab, Error> up(const UpOptions& options);

// Removes every namespace, link, mount, firewall table, cgroup and process
// of the named lab, and its folder (with the tmpfs on it); another lab's are never touched. Safe on
// a half-made lab and when there is none; returns a line per thing removed. Checks the folder as up
// does, and refuses one that holds another lab or whose lab.json cannot be read safely. The lab's
// own processes are stopped by PID only while the PID still names the process the lab started (its
// start time as recorded); one without a recorded start time is left alone.
std::expected<std::vector<std::string>, Error> down(const std::string& dir,
                                                    const std::string& name);

}  // namespace mw::lab
