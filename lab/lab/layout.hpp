#pragma once
// What a lab is made of, and where it keeps its files. The description is
// written to <dir>/lab.json by "up" and read by every other command, so that
// "down" can remove exactly what "up" made.
//
// Every machine is a network namespace ("mwlab-<name>" in the default lab)
// whose uplink "eth0" hangs on the lab's bridge with an address from the
// lab's /24 of 198.18.0.0/15 (a range reserved for benchmarking; 198.18.0.0/24
// for the default lab); the host side of the bridge has .1, the internet
// machine's uplink .2, the other machines .10 up to .254 and then .3 to .9
// (machineOctet). Machines route nothing but that subnet and 1.1.1.1
// (the lab's "internet" machine), so no lab packet can leave for the real
// network. lab_names.hpp derives every name from the lab's.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lab/cgroup.hpp"
#include "lab/lab_names.hpp"
#include "log/error.hpp"

namespace mw::lab {

inline constexpr const char* kDefaultLabDir = "/run/meshward-lab";
inline constexpr int kHostOctet = 1;      // the host's side of the bridge
inline constexpr int kInternetOctet = 2;  // the internet machine's uplink
inline constexpr int kFirstMachineOctet = 10;
// The most extra mesh hosts a lab takes (up --hosts): its 7 mesh hosts, the
// extras and the external client take every address of its /24 that the
// host and the internet machine leave (machineOctet).
inline constexpr int kMaxExtraHosts = 244;
inline constexpr const char* kInternetAddress = "1.1.1.1";
inline constexpr const char* kSubnetPrefix = "/24";
inline constexpr const char* kInterface = "meshward";
inline constexpr const char* kUplink = "eth0";
inline constexpr int kListenPort = 51821;
inline constexpr const char* kMachineNftTable = "mwlab_gw";  // NAT on gateways
// The routing table and rule priority of a machine's icmp-leak fault.
inline constexpr int kIcmpLeakTable = 28027;
inline constexpr const char* kFaultNftTable = "mwlab_fault";

// Every machine runs in a user namespace of its own whose IDs (0 up, and
// nobody) are kMachineIds host IDs from machineRootId() up: its root is an
// unprivileged host ID that no real user has. Each lab (by its block) and
// each machine in it (by its index) has a range of its own, so that no two
// machines of any labs side by side share an ID; the ranges fill the upper
// half of the host's IDs.
inline constexpr std::uint32_t kMachineIdBase = 0x80000000U;
inline constexpr std::uint32_t kMachineIds = 16384;
inline constexpr int kMachinesPerLab = 256;
// The host ID of the machine's root, or 0 when the block or index is out of range.
std::uint32_t machineRootId(int block, int index);

// The lab's files, by their names inside its folder.
inline constexpr const char* kSshDir = "ssh";
inline constexpr const char* kKeyFile = "ssh/lab_ed25519";
inline constexpr const char* kKnownHostsFile = "ssh/known_hosts";
inline constexpr const char* kAuthorizedKeysFile = "ssh/authorized_keys";
inline constexpr const char* kMasterKeyFile = "master_key";
inline constexpr const char* kTokenFile = "cloud_token";
inline constexpr const char* kControlTokenFile = "control_token";
inline constexpr const char* kServicesFile = "services.json";
inline constexpr const char* kFaultsFile = "faults.json";
inline constexpr const char* kDescriptionFile = "lab.json";

class LabDir;

// The uplink octet of the machine that comes n-th (from 0) after the
// internet machine: kFirstMachineOctet up to 254, then 3 up to 9; nothing
// past those 252.
std::optional<int> machineOctet(int n);

// The mesh hosts every lab has, in this order, then "host-1" ... for extras.
std::vector<std::string> meshHostNames(int extraHosts);

// Refuses a count of extra hosts below 0 or above kMaxExtraHosts.
std::expected<void, Error> checkExtraHosts(int extraHosts);

enum class Role { Mesh, Outside, Internet };

struct Machine {
  std::string name;
  Role role = Role::Mesh;
  std::string address;  // the uplink's address
  int index = 0;        // numbers the host-side link
  pid_t anchor = 0;     // its init: PID 1 of its PID namespace
  pid_t sshd = 0;       // 0 when the machine has no sshd
  // When the init started (clock ticks after boot): with the PID, names the
  // process for good, as PIDs are reused.
  std::uint64_t anchorStart = 0;
  std::string lab;  // the lab's name ("" for the default lab), not saved per machine
  // Its cgroup in each hierarchy (machineCgroups of the lab's), not saved per machine.
  std::vector<std::string> cgroups;

  [[nodiscard]] std::string netns() const { return namespaceName(lab, name); }
  [[nodiscard]] std::string hostLink() const { return hostLinkName(lab, index); }
  bool operator==(const Machine&) const = default;
};

struct Lab {
  std::string name;  // "" for the default lab
  int block = 0;     // its /24 of 198.18.0.0/15
  std::string dir = kDefaultLabDir;
  std::string network = "harbor";
  std::string range;   // the network's IPv4 range
  std::string range6;  // its IPv6 range, or empty
  std::string tag = "meshward-lab";
  bool enterprise = true;  // what the server reports as Is_EE
  // Seconds between the server taking a change and the machines applying it
  // (0: before the server answers).
  int delay = 0;
  std::vector<Machine> machines;
  pid_t daemon = 0;  // the substitute servers and the reconciler
  pid_t echo = 0;    // the echo service on the internet machine
  // When each started (clock ticks after boot): down stops a PID only while
  // it is still the process the lab started.
  std::uint64_t daemonStart = 0;
  std::uint64_t echoStart = 0;
  // The lab's cgroup (empty in a description older than the limits) and
  // each machine's limits in it.
  LabCgroup cgroup;
  MachineLimits limits;

  [[nodiscard]] const Machine* machine(std::string_view machineName) const;
  Machine* machine(std::string_view machineName);

  [[nodiscard]] std::string bridge() const { return bridgeName(name); }
  [[nodiscard]] std::string nftTable() const { return nftTableName(name); }
  [[nodiscard]] std::string address(int octet) const { return blockAddress(block, octet); }
  [[nodiscard]] std::string hostAddress() const { return address(kHostOctet); }
  [[nodiscard]] std::string internetUplink() const { return address(kInternetOctet); }

  // Paths inside the lab's folder.
  [[nodiscard]] std::string path(std::string_view file) const;
  [[nodiscard]] std::string machineDir(const Machine& m) const;
  [[nodiscard]] std::string keyPath() const { return path(kKeyFile); }
  // The machine's own host key (ssh/host_<machine>_ed25519), and the
  // known_hosts file listing every machine's uplink address with its key.
  [[nodiscard]] std::string hostKeyPath(const Machine& m) const;
  [[nodiscard]] std::string knownHostsPath() const { return path(kKnownHostsFile); }
  [[nodiscard]] std::string authorizedKeysPath() const { return path(kAuthorizedKeysFile); }
  [[nodiscard]] std::string masterKeyPath() const { return path(kMasterKeyFile); }
  [[nodiscard]] std::string tokenPath() const { return path(kTokenFile); }
  [[nodiscard]] std::string controlTokenPath() const { return path(kControlTokenFile); }
  [[nodiscard]] std::string servicesPath() const { return path(kServicesFile); }
  [[nodiscard]] std::string faultsPath() const { return path(kFaultsFile); }
  [[nodiscard]] std::string descriptionPath() const { return path(kDescriptionFile); }
};

// The network's ranges: 10.101.0.0/16 for "harbor", 10.102.0.0/16 and
// fd00:102::/64 for "harborv6", 10.103.0.0/16 for any other name.
void assignRanges(Lab& lab);

// The machine's folder, by its name inside the lab's folder.
std::string machineFolder(const Machine& m);

// Gives the lab and its machines their cgroup.
void assignCgroup(Lab& lab, LabCgroup cgroup);

// The MAC of the machine's uplink, set when it is made:
// 02:6d:<block, two bytes>:<index, two bytes>.
std::string uplinkMac(const Lab& lab, const Machine& m);

// The machine's host key, by its name inside the lab's folder.
std::string hostKeyFile(const Machine& m);

// The machines of the lab (by its name and block) with that many extra hosts:
// the internet machine (index 0), the mesh hosts, the external client, each
// with its index and uplink address.
std::expected<std::vector<Machine>, Error> labMachines(const Lab& lab, int extraHosts);

nlohmann::json toJson(const Lab& lab);
std::expected<Lab, Error> labFromJson(const nlohmann::json& json);

// Writes lab.json through the lab's folder, held open (LabDir), or opened
// and checked for the one write.
std::expected<void, Error> saveLab(const LabDir& dir, const Lab& lab);
std::expected<void, Error> saveLab(const Lab& lab);
// Reads lab.json through the lab's folder, held open (LabDir), or opened and
// checked for the one read.
std::expected<Lab, Error> loadLab(const LabDir& dir);
std::expected<Lab, Error> loadLab(const std::string& dir);
// The same, refusing a folder that holds another lab than the one named.
std::expected<Lab, Error> loadLab(const std::string& dir, const std::string& name);

// Where the running daemon serves: written by the daemon once it is ready.
struct Services {
  std::string api;      // the management server's base URL
  std::string cloud;    // the cloud API's base URL
  std::string control;  // the daemon's own control URL
};
nlohmann::json toJson(const Services& services);
std::expected<Services, Error> loadServices(const Lab& lab);

// Faults that the reconciler keeps in place, per machine.
struct Faults {
  std::vector<std::string> interfaceDown{};  // machines whose meshward link is down
  std::vector<std::pair<std::string, std::string>> droppedPeers{};  // (machine, peer machine)
  std::vector<std::string> noForwarding{};                          // machines that forward nothing
  std::vector<std::string> noNat{};                                 // gateways without their NAT
  std::vector<std::string> sshdStopped{};           // kept by the command line, listed for status
  std::vector<std::pair<std::string, int>> loss{};  // (machine, percent) on the uplink
  std::vector<std::string> agentStopped{};  // machines that take no changes, keeping what they had
  // (machine, bytes): longer packets through its uplink are dropped, its sshd's excepted
  std::vector<std::pair<std::string, int>> mtu{};
  // (machine, peer machine): the peer's mesh addresses routed out of the uplink
  std::vector<std::pair<std::string, std::string>> leaks{};
  // (machine, peer machine): a policy rule sends the machine's ICMP to the
  // peer's mesh addresses out of its uplink; its routing table still names
  // the tunnel
  std::vector<std::pair<std::string, std::string>> icmpLeaks{};
  bool operator==(const Faults&) const = default;
  [[nodiscard]] bool empty() const { return *this == Faults{}; }
};
nlohmann::json toJson(const Faults& faults);
Faults faultsFromJson(const nlohmann::json& json);
Faults loadFaults(const LabDir& dir);
Faults loadFaults(const Lab& lab);
std::expected<void, Error> saveFaults(const Lab& lab, const Faults& faults);

// Whether dir may hold a lab, whose keys are root's: refuses a symbolic
// link, a folder not owned by root or not of mode 0700, and a parent that is
// not root's or that others may write to (they could swap the folder). A
// folder that does not exist yet passes when its parent does.
std::expected<void, Error> checkLabDir(const std::string& dir);

}  // namespace mw::lab
