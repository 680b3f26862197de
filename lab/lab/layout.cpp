/*
 * Decides which machines a lab has and what address, ID range and MAC each gets, and keeps the
 * lab's description and its injected faults as JSON files in the lab's folder. A machine's place
 * in the list drives the numbers: labMachines hands out indexes and octets in order, and
 * machineRootId and uplinkMac work from the index and the lab's block. Saving turns a Lab or
 * Faults into JSON and writes it through a LabDir; loading opens the folder, parses without
 * exceptions and rebuilds the struct. The description is read strictly and bad content is an
 * error, while a faults file that cannot be read counts as no faults.
 */
#include "lab/layout.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "lab/lab_dir.hpp"

namespace mw::lab {
namespace {

// The words written here are the ones roleFrom reads back, so a new role needs an entry in both,
// or a saved description is refused on loading.
std::string roleName(Role role) {
  switch (role) {
    case Role::Mesh:
      return "mesh";
    case Role::Outside:
      return "outside";
    case Role::Internet:
      return "internet";
  }
  return "mesh";
}

std::optional<Role> roleFrom(const std::string& text) {
  if (text == "mesh") {
    return Role::Mesh;
  }
  if (text == "outside") {
    return Role::Outside;
  }
  if (text == "internet") {
    return Role::Internet;
  }
  return std::nullopt;
}

// A missing key and an explicit null both give the fallback. A value of the wrong type makes get
// throw, so callers need a handler for nlohmann's exceptions; labFromJson has one. On JSON that is
// not an object, find returns end and the fallback is used.
template <typename T>
T member(const nlohmann::json& json, const char* name, T fallback) {
  const auto it = json.find(name);
  if (it == json.end() || it->is_null()) {
    return fallback;
  }
  return it->get<T>();
}

}  // namespace

// The order matters: labMachines gives out indexes and addresses along this list, so inserting or
// moving a name renumbers the machines after it. With extraHosts 2 the list ends in host-1 and
// host-2.
std::vector<std::string> meshHostNames(int extraHosts) {
  std::vector<std::string> names = {"server",  "egress",       "ingress",     "relay",
                                    "relayed", "node-gateway", "node-ingress"};
  for (int i = 1; i <= extraHosts; ++i) {
    names.push_back("host-" + std::to_string(i));
  }
  return names;
}

// Maps the n-th machine to the last octet of its address, using the high octets first and then the
// few left between the internet machine and the first one. So n = 0 gives 10, n = 244 gives 254, n
// = 245 wraps to 3 and n = 251 gives 9; from 252 on there is no octet left.
std::optional<int> machineOctet(int n) {
  constexpr int kLastOctet = 254;
  constexpr int kHigh = kLastOctet - kFirstMachineOctet + 1;     // 10 ... 254
  constexpr int kLow = kFirstMachineOctet - kInternetOctet - 1;  // 3 ... 9
  if (n < 0 || n >= kHigh + kLow) {
    return std::nullopt;
  }
  return n < kHigh ? kFirstMachineOctet + n : kInternetOctet + 1 + (n - kHigh);
}

std::expected<void, Error> checkExtraHosts(int extraHosts) {
  if (extraHosts < 0 || extraHosts > kMaxExtraHosts) {
    return std::unexpected(
        errorf("--hosts must be between 0 and {}, not {}", kMaxExtraHosts, extraHosts));
  }
  return {};
}

// Builds the list in a fixed order: internet, the mesh hosts, then extclient. The index counts all
// machines from 0, while the octet counter leaves out internet, which has an octet of its own.
// Without extra hosts, server has index 1 and octet 10, and extclient octet 17; each extra host
// moves extclient up by one.
std::expected<std::vector<Machine>, Error> labMachines(const Lab& lab, int extraHosts) {
  if (auto checked = checkExtraHosts(extraHosts); !checked) {
    return std::unexpected(checked.error());
  }
  std::vector<Machine> machines;
  const auto add = [&](std::string name, Role role, std::optional<int> octet) {
    Machine m;
    m.name = std::move(name);
    m.role = role;
    // A machine without an octet gets 0 as a placeholder; that address never leaves the function,
    // since the whole list is then refused.
    m.address = lab.address(octet.value_or(0));
    m.index = static_cast<int>(machines.size());
    m.lab = lab.name;
    machines.push_back(std::move(m));
    return octet.has_value();
  };
  add("internet", Role::Internet, kInternetOctet);
  int next = 0;
  bool fits = true;
  for (const auto& name : meshHostNames(extraHosts)) {
    // add stands to the left of && so that it runs even after an earlier machine did not fit; the
    // error below can then give the full number of machines.
    fits = add(name, Role::Mesh, machineOctet(next++)) && fits;
  }
  fits = add("extclient", Role::Outside, machineOctet(next++)) && fits;
  if (!fits) {
    return std::unexpected(errorf("{} machines do not fit the lab's addresses", machines.size()));
  }
  return machines;
}

// The pointer leads into the machines vector: it is valid only until that vector grows or is
// replaced. Null means that no machine has this name.
const Machine* Lab::machine(std::string_view machineName) const {
  for (const auto& m : machines) {
    if (m.name == machineName) {
      return &m;
    }
  }
  return nullptr;
}

Machine* Lab::machine(std::string_view machineName) {
  for (auto& m : machines) {
    if (m.name == machineName) {
      return &m;
    }
  }
  return nullptr;
}

// Joins without checking file. hostKeyFile and machineFolder give names relative to the lab's
// folder, the form LabDir's methods take; hostKeyPath and machineDir put the folder in front.
std::string Lab::path(std::string_view file) const {
  return dir + "/" + std::string(file);
}

std::string Lab::machineDir(const Machine& m) const {
  return path(machineFolder(m));
}

// Numbers the machine slots of all blocks in one row and gives each slot kMachineIds IDs, so labs
// with different blocks never share an ID. A result of 0 means that the block or index is out of
// range; callers must test for it, because 0 is also the host root's ID.
std::uint32_t machineRootId(int block, int index) {
  // The last slot of the last block would end at 2^32 - 1, which is no ID.
  if (block < 0 || block >= kBlocks || index < 0 || index >= kMachinesPerLab - 1) {
    return 0;
  }
  const auto slot = static_cast<std::uint32_t>(block * kMachinesPerLab + index);
  return kMachineIdBase + slot * kMachineIds;
}

std::string Lab::hostKeyPath(const Machine& m) const {
  return path(hostKeyFile(m));
}

// The block and the index fill two bytes each, so a MAC is unique across the host's labs as long
// as their blocks differ. Block 258 and index 5 give 02:6d:01:02:00:05. The leading 02 marks a
// locally administered unicast address.
std::string uplinkMac(const Lab& lab, const Machine& m) {
  const auto block = static_cast<unsigned>(lab.block);
  const auto index = static_cast<unsigned>(m.index);
  return fmt::format("02:6d:{:02x}:{:02x}:{:02x}:{:02x}", (block >> 8U) & 0xffU, block & 0xffU,
                     (index >> 8U) & 0xffU, index & 0xffU);
}

std::string hostKeyFile(const Machine& m) {
  return std::string(kSshDir) + "/host_" + m.name + "_ed25519";
}

std::string machineFolder(const Machine& m) {
  return "machines/" + m.name;
}

// Works out each machine's cgroups from the lab's. Call it once the machines are in the list,
// since one added later gets none from here.
void assignCgroup(Lab& lab, LabCgroup cgroup) {
  lab.cgroup = std::move(cgroup);
  for (auto& m : lab.machines) {
    m.cgroups = machineCgroups(lab.cgroup, m.name);
  }
}

// Any network name other than the two tested gets the last range. range6 is cleared where there is
// no IPv6, so that a value from an earlier network does not stay behind.
void assignRanges(Lab& lab) {
  if (lab.network == "harbor") {
    lab.range = "10.101.0.0/16";
    lab.range6.clear();
  } else if (lab.network == "harborv6") {
    lab.range = "10.102.0.0/16";
    lab.range6 = "fd00:102::/64";
  } else {
    lab.range = "10.103.0.0/16";
    lab.range6.clear();
  }
}

// The keys must match those labFromJson reads. A machine's lab and cgroups are not written,
// because loading derives them again from the lab's name and cgroup.
nlohmann::json toJson(const Lab& lab) {
  nlohmann::json machines = nlohmann::json::array();
  for (const auto& m : lab.machines) {
    machines.push_back({{"name", m.name},
                        {"role", roleName(m.role)},
                        {"address", m.address},
                        {"index", m.index},
                        {"anchor", m.anchor},
                        {"anchor_start", m.anchorStart},
                        {"sshd", m.sshd}});
  }
  return {{"name", lab.name},
          {"block", lab.block},
          {"dir", lab.dir},
          {"network", lab.network},
          {"range", lab.range},
          {"range6", lab.range6},
          {"tag", lab.tag},
          {"enterprise", lab.enterprise},
          {"delay", lab.delay},
          {"machines", machines},
          {"daemon", lab.daemon},
          {"echo", lab.echo},
          {"daemon_start", lab.daemonStart},
          {"echo_start", lab.echoStart},
          {"cgroup",
           {{"version", lab.cgroup.version == CgroupVersion::V1 ? 1 : 2},
            {"folders", lab.cgroup.folders}}},
          {"machine_memory", lab.limits.memory},
          {"machine_pids", lab.limits.pids}};
}

namespace {

// The lab's cgroup as its description gives it: each folder absolute, of
// the lab's cgroup's name, with no ".." on the way (down removes them).
std::expected<LabCgroup, Error> cgroupFromJson(const nlohmann::json& json, const Lab& lab) {
  LabCgroup cgroup;
  // A description without a cgroup arrives here as null and gets an empty one.
  if (!json.is_object()) {
    return cgroup;
  }
  const int version = member<int>(json, "version", 2);
  // An unknown version such as 3 is taken as V2 for the moment; the test of version below then
  // refuses it.
  cgroup.version = version == 1 ? CgroupVersion::V1 : CgroupVersion::V2;
  cgroup.folders = member<std::vector<std::string>>(json, "folders", {});
  // Version 1 needs two folders and version 2 one; an empty list passes for both.
  const std::size_t expected = cgroup.version == CgroupVersion::V1 ? 2 : 1;
  bool valid = (version == 1 || version == 2) &&
               (cgroup.folders.empty() || cgroup.folders.size() == expected);
  for (const auto& folder : cgroup.folders) {
    const std::filesystem::path path(folder);
    // A path ending in "/" has an empty filename and so fails the comparison too.
    valid = valid && path.is_absolute() && path.filename() == labCgroupName(lab.name) &&
            std::find(path.begin(), path.end(), "..") == path.end();
  }
  if (!valid) {
    return std::unexpected(Error{"bad lab description: its cgroup is not the lab's"});
  }
  return cgroup;
}

}  // namespace

std::expected<Lab, Error> labFromJson(const nlohmann::json& json) {
  try {
    Lab lab;
    lab.name = member<std::string>(json, "name", "");
    lab.block = member<int>(json, "block", 0);
    // The name is checked before anything is built from it: cgroupFromJson compares the folders
    // with a cgroup name made from lab.name.
    if (auto named = checkLabName(lab.name); !named || lab.block < 0 || lab.block >= kBlocks) {
      return std::unexpected(Error{"bad lab description: its name or block is not valid"});
    }
    lab.dir = member<std::string>(json, "dir", kDefaultLabDir);
    lab.network = member<std::string>(json, "network", "harbor");
    lab.range = member<std::string>(json, "range", "");
    lab.range6 = member<std::string>(json, "range6", "");
    lab.tag = member<std::string>(json, "tag", "meshward-lab");
    lab.enterprise = member<bool>(json, "enterprise", true);
    lab.delay = member<int>(json, "delay", 0);
    lab.daemon = member<pid_t>(json, "daemon", 0);
    lab.echo = member<pid_t>(json, "echo", 0);
    lab.daemonStart = member<std::uint64_t>(json, "daemon_start", 0);
    lab.echoStart = member<std::uint64_t>(json, "echo_start", 0);
    lab.limits.memory = member<std::uint64_t>(json, "machine_memory", kDefaultMachineMemory);
    lab.limits.pids = member<std::uint32_t>(json, "machine_pids", kDefaultMachinePids);
    auto cgroup = cgroupFromJson(json.value("cgroup", nlohmann::json()), lab);
    if (!cgroup) {
      return std::unexpected(cgroup.error());
    }
    // A missing list gives a lab without machines. Each item must have a name, as at throws
    // without one and the handler below turns that into an error; the other fields have defaults.
    for (const auto& item : json.value("machines", nlohmann::json::array())) {
      Machine m;
      m.name = item.at("name").get<std::string>();
      const auto role = roleFrom(member<std::string>(item, "role", "mesh"));
      if (!role) {
        return std::unexpected(errorf("machine {} has an unknown role", m.name));
      }
      m.role = *role;
      m.address = member<std::string>(item, "address", "");
      m.index = member<int>(item, "index", 0);
      m.anchor = member<pid_t>(item, "anchor", 0);
      m.anchorStart = member<std::uint64_t>(item, "anchor_start", 0);
      m.sshd = member<pid_t>(item, "sshd", 0);
      m.lab = lab.name;
      lab.machines.push_back(std::move(m));
    }
    // Comes after the loop because it walks lab.machines.
    assignCgroup(lab, std::move(*cgroup));
    return lab;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(errorf("bad lab description: {}", e.what()));
  }
}

// Checks by path, before the folder is opened or made. Whoever can write to the parent could swap
// the folder for another, so the parent must be root's and writable by no one else; group write is
// accepted only for group 0. A parent of mode 1777 is refused, since the sticky bit is not
// considered, while root's own with 0775 passes.
std::expected<void, Error> checkLabDir(const std::string& dir) {
  const std::filesystem::path path = std::filesystem::absolute(dir).lexically_normal();
  std::filesystem::path parent = path.parent_path();
  if (path.filename().empty()) {  // "/lab/" names the folder "lab"
    // For "/lab/" the first parent_path only drops the slash and gives "/lab"; the second gives
    // "/".
    parent = parent.parent_path();
  }
  struct stat info {};
  if (stat(parent.c_str(), &info) != 0) {
    return std::unexpected(systemError("stat", parent.string(), errno));
  }
  if (info.st_uid != 0 || (info.st_mode & S_IWOTH) != 0 ||
      ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0)) {
    return std::unexpected(errorf(
        "refusing {}: its parent {} may be written by others than root; choose another --dir", dir,
        parent.string()));
  }
  // lstat, unlike the stat used for the parent, describes a link itself, which the S_ISLNK test
  // needs. A folder that does not exist yet is fine, as it can still be made.
  if (lstat(dir.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return std::unexpected(systemError("stat", dir, errno));
  }
  if (S_ISLNK(info.st_mode)) {
    return std::unexpected(errorf("refusing {}: it is a symbolic link", dir));
  }
  return checkLabFolder(info, dir);
}

std::expected<void, Error> saveLab(const LabDir& dir, const Lab& lab) {
  return dir.writeSecret(kDescriptionFile, toJson(lab).dump(2) + "\n");
}

// Only opens the folder and never makes it, so the lab's folder must exist by now.
std::expected<void, Error> saveLab(const Lab& lab) {
  auto dir = LabDir::open(lab.dir);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  return saveLab(*dir, lab);
}

std::expected<Lab, Error> loadLab(const LabDir& dir) {
  auto text = dir.readFile(kDescriptionFile);
  if (!text) {
    return std::unexpected(errorf("no lab at {} ({})", dir.path(), text.error().text));
  }
  // With exceptions turned off, bad JSON comes back as a discarded value, which has to be tested
  // before use.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded()) {
    return std::unexpected(errorf("{} is not JSON", dir.pathOf(kDescriptionFile)));
  }
  return labFromJson(json);
}

std::expected<Lab, Error> loadLab(const std::string& dir) {
  const auto opened = LabDir::open(dir);
  if (!opened) {
    struct stat info {};
    // Looks at the path again only to choose the message: a missing folder reads as "no lab",
    // while any other failure, such as a wrong owner or mode, keeps its own error.
    const bool missing = ::lstat(dir.c_str(), &info) != 0 && errno == ENOENT;
    return std::unexpected(missing ? errorf("no lab at {} ({})", dir, opened.error().text)
                                   : opened.error());
  }
  return loadLab(*opened);
}

// Keeps a command for one lab from working on another's when --dir points at the wrong folder. A
// loading error is passed on as it is.
std::expected<Lab, Error> loadLab(const std::string& dir, const std::string& name) {
  auto lab = loadLab(dir);
  if (lab && lab->name != name) {
    return std::unexpected(errorf("{} holds {}, not {}; choose another --dir", dir,
                                  labTitle(lab->name), labTitle(name)));
  }
  return lab;
}

nlohmann::json toJson(const Services& services) {
  return {{"api", services.api}, {"cloud", services.cloud}, {"control", services.control}};
}

std::expected<Services, Error> loadServices(const Lab& lab) {
  const auto dir = LabDir::open(lab.dir);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  auto text = dir->readFile(kServicesFile);
  if (!text) {
    return std::unexpected(errorf("the lab's servers are not running ({})", text.error().text));
  }
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  // Covers unparsable text as well, since a discarded value is not an object. The test must come
  // before value, which throws on anything but an object.
  if (!json.is_object()) {
    return std::unexpected(errorf("{} is not a JSON object", lab.servicesPath()));
  }
  return Services{json.value("api", ""), json.value("cloud", ""), json.value("control", "")};
}

namespace {

// A list of (machine, value) faults as the faults file holds it:
// [{"machine": ..., "<valueKey>": ...}, ...].
template <typename Value>
nlohmann::json pairsToJson(const std::vector<std::pair<std::string, Value>>& list,
                           const char* valueKey) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [machine, value] : list) {
    // Each inner pair starts with a string, which makes nlohmann build an object here and not an
    // array of arrays.
    out.push_back({{"machine", machine}, {valueKey, value}});
  }
  return out;
}

// The list under key; items that are not objects are left out.
template <typename Value>
std::vector<std::pair<std::string, Value>> pairsFromJson(const nlohmann::json& json,
                                                         const char* key, const char* valueKey,
                                                         const Value& fallback) {
  std::vector<std::pair<std::string, Value>> out;
  for (const auto& item : json.value(key, nlohmann::json::array())) {
    if (item.is_object()) {
      out.emplace_back(item.value("machine", ""), item.value(valueKey, fallback));
    }
  }
  return out;
}

}  // namespace

nlohmann::json toJson(const Faults& faults) {
  const auto dropped = pairsToJson(faults.droppedPeers, "peer");
  const auto loss = pairsToJson(faults.loss, "percent");
  const auto mtu = pairsToJson(faults.mtu, "bytes");
  const auto leaks = pairsToJson(faults.leaks, "peer");
  const auto icmpLeaks = pairsToJson(faults.icmpLeaks, "peer");
  return {{"interface-down", faults.interfaceDown},
          {"drop-peer", dropped},
          {"no-forward", faults.noForwarding},
          {"no-nat", faults.noNat},
          {"sshd-stop", faults.sshdStopped},
          {"loss", loss},
          {"agent-stop", faults.agentStopped},
          {"mtu", mtu},
          {"leak", leaks},
          {"icmp-leak", icmpLeaks}};
}

// Reads leniently: text that did not parse or is not an object gives no faults, and a list that is
// missing is empty. The keys must match those toJson writes.
Faults faultsFromJson(const nlohmann::json& json) {
  Faults faults;
  if (!json.is_object()) {
    return faults;
  }
  const auto names = [&json](const char* key) {
    std::vector<std::string> out;
    for (const auto& item : json.value(key, nlohmann::json::array())) {
      if (item.is_string()) {
        out.push_back(item.get<std::string>());
      }
    }
    return out;
  };
  faults.interfaceDown = names("interface-down");
  faults.noForwarding = names("no-forward");
  faults.noNat = names("no-nat");
  faults.sshdStopped = names("sshd-stop");
  faults.agentStopped = names("agent-stop");
  // The last argument also sets the type of the pairs' values, so it has to be a std::string and
  // not a bare "".
  faults.droppedPeers = pairsFromJson(json, "drop-peer", "peer", std::string());
  faults.loss = pairsFromJson(json, "loss", "percent", 0);
  faults.mtu = pairsFromJson(json, "mtu", "bytes", 0);
  faults.leaks = pairsFromJson(json, "leak", "peer", std::string());
  faults.icmpLeaks = pairsFromJson(json, "icmp-leak", "peer", std::string());
  return faults;
}

// A missing faults file is the normal state of a lab without faults, so a failed read gives an
// empty Faults and no error.
Faults loadFaults(const LabDir& dir) {
  const auto text = dir.readFile(kFaultsFile);
  if (!text) {
    return {};
  }
  return faultsFromJson(nlohmann::json::parse(*text, nullptr, false));
}

Faults loadFaults(const Lab& lab) {
  const auto dir = LabDir::open(lab.dir);
  return dir ? loadFaults(*dir) : Faults{};
}

// Writes the whole set and replaces the file, so a caller changing one fault must load the others
// first and pass them along.
std::expected<void, Error> saveFaults(const Lab& lab, const Faults& faults) {
  auto dir = LabDir::open(lab.dir);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  return dir->writeSecret(kFaultsFile, toJson(faults).dump(2) + "\n");
}

}  // namespace mw::lab
