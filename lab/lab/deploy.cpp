#include "lab/deploy.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "lab/cgroup.hpp"
#include "lab/daemon_client.hpp"
#include "lab/lab_dir.hpp"
#include "lab/lab_lock.hpp"
#include "lab/machine.hpp"
#include "lab/network.hpp"
#include "lab/process.hpp"
#include "lab/programs.hpp"
#include "lab/secrets.hpp"
#include "lab/text.hpp"

namespace mw::lab {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMarker = ".meshward-lab";
constexpr const char* kDomain = "lab.meshward.test";
// Open files up and the daemon may need: per machine (its init's holder,
// pipes to the commands that set it up, its namespaces held), and besides.
// At 253 machines up held up to 2199 at once, the daemon 1858.
constexpr std::uint64_t kFilesPerMachine = 12;
constexpr std::uint64_t kFilesBesides = 128;
constexpr const char* kCgroupRoot = "/sys/fs/cgroup";
// Held while a named lab picks its block and puts its address on its bridge,
// so that two labs coming up at once never take the same block.
constexpr const char* kBlocksLock = "/run/meshward-lab.blocks.lock";

// The lab's block (the default lab's is 0; a named lab takes the lowest
// free one) and its bridge and firewall table.
std::expected<void, Error> makeBlockAndNetwork(Lab& lab) {
  if (lab.name.empty()) {
    lab.block = 0;
    return makeNetwork(lab);
  }
  auto lock = LabLock::take(kBlocksLock, "the choice of address blocks",
                            "meshward-lab up --name " + lab.name, LabLock::Wait::Yes,
                            [](const std::string&) {});
  if (!lock) {
    return std::unexpected(lock.error());
  }
  auto block = freeBlock(hostAddresses());
  if (!block) {
    return std::unexpected(block.error());
  }
  lab.block = *block;
  return makeNetwork(lab);
}

// Whether dir may be the lab's folder: root's, root-only, in a parent only
// root may write, and new, empty or marked as a lab's.
std::expected<void, Error> checkOwnFolder(const std::string& dir) {
  if (auto safe = checkLabDir(dir); !safe) {
    return std::unexpected(safe.error());
  }
  std::error_code error;
  if (fs::exists(dir, error) && !fs::is_empty(dir, error) &&
      !fs::exists(fs::path(dir) / kMarker, error)) {
    return std::unexpected(
        errorf("{} exists and is not a lab's folder; choose another --dir", dir));
  }
  return {};
}

// The running process's cgroups (/proc/self/cgroup).
std::string selfCgroups() {
  std::ifstream in("/proc/self/cgroup");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lab's cgroups: the one its description names and, for a lab whose
// description is gone, the one up would make for it from here.
std::vector<LabCgroup> labCgroups(const std::expected<Lab, Error>& lab, const std::string& name) {
  std::vector<LabCgroup> out;
  if (lab && !lab->cgroup.empty()) {
    out.push_back(lab->cgroup);
  }
  if (auto placed = placeLabCgroup(kCgroupRoot, selfCgroups(), name);
      placed && (out.empty() || *placed != out.front())) {
    out.push_back(std::move(*placed));
  }
  return out;
}

// meshward.env (MW_DOMAIN, MASTER_KEY) in the server's root folder.
std::expected<void, Error> leaveServerSettings(const LabDir& dir, const Lab& lab) {
  const auto masterKey = dir.readFile(kMasterKeyFile);
  if (!masterKey) {
    return std::unexpected(masterKey.error());
  }
  const Machine* server = lab.machine("server");
  if (server == nullptr) {
    return {};
  }
  if (auto made = dir.makeDir(machineFolder(*server) + "/root", 0700); !made) {
    return made;
  }
  return dir.writeSecret(
      machineFolder(*server) + "/root/meshward.env",
      fmt::format("MW_DOMAIN={}\nMASTER_KEY={}\n", kDomain, trimmed(*masterKey)));
}

// Stops a process the lab started, when it still is that process (its PID
// and start time as recorded); says what was done in done.
void stopStarted(pid_t pid, std::uint64_t start, const std::string& what,
                 std::vector<std::string>& done) {
  if (stopRecorded(pid, start)) {
    done.push_back(fmt::format("stopped {} (pid {})", what, pid));
  } else if (pid > 0 && start == 0 && processAlive(pid)) {
    done.push_back(
        fmt::format("left pid {} alone: the lab did not record when {} started", pid, what));
  }
}

}  // namespace

std::expected<std::vector<std::string>, Error> down(const std::string& dir,
                                                    const std::string& name) {
  if (auto own = checkOwnFolder(dir); !own) {
    return std::unexpected(own.error());
  }
  std::vector<std::string> done;
  // A folder without a description is a lab half made (or none): its
  // namespaces and links are still found by name. A description that is
  // there but cannot be read safely stops down.
  std::error_code error;
  const bool described = fs::exists(fs::symlink_status(fs::path(dir) / kDescriptionFile, error));
  auto lab = loadLab(dir);
  if (!lab && described) {
    return std::unexpected(lab.error());
  }
  if (lab && lab->name != name) {
    return std::unexpected(errorf("{} holds {}, not {}; choose another --dir", dir,
                                  labTitle(lab->name), labTitle(name)));
  }
  if (lab) {
    stopStarted(lab->daemon, lab->daemonStart, "the lab's servers", done);
    stopStarted(lab->echo, lab->echoStart, "the echo service", done);
  }
  // Every process in every namespace of the lab stops at once.
  const auto namespaces = labNamespaces(name);
  std::map<std::string, std::vector<pid_t>> pidsOf;
  std::vector<pid_t> all;
  for (const auto& ns : namespaces) {
    pidsOf[ns] = namespacePids(ns);
    all.insert(all.end(), pidsOf[ns].begin(), pidsOf[ns].end());
  }
  // And whatever is in the machines' cgroups (a machine's processes, all
  // of them in its namespaces but for one that was being entered).
  const auto cgroups = labCgroups(lab, name);
  for (const auto& cgroup : cgroups) {
    const auto limited = cgroupProcesses(cgroup);
    all.insert(all.end(), limited.begin(), limited.end());
  }
  stopProcesses(all);
  for (const auto& ns : namespaces) {
    const auto& pids = pidsOf[ns];
    if (runCommand({"ip", "netns", "del", ns}).value_or(CommandOutput{1, {}, {}}).status == 0) {
      done.push_back(fmt::format("removed namespace {} and {} process(es)", ns, pids.size()));
    } else {
      done.push_back(fmt::format("could not remove namespace {}", ns));
    }
  }
  // A machine whose init started but whose namespace never got its name (up
  // failed in between, say out of file descriptors) is found by the PID and
  // start time that up recorded.
  if (lab) {
    for (const auto& m : lab->machines) {
      stopStarted(m.anchor, m.anchorStart, "the init of machine " + m.name, done);
    }
  }
  for (const auto& link : labLinks(name)) {
    if (runCommand({"ip", "link", "del", link}).value_or(CommandOutput{1, {}, {}}).status == 0) {
      done.push_back("removed link " + link);
    }
  }
  const std::string table = nftTableName(name);
  for (const char* family : {"inet", "bridge"}) {
    if (runCommand({"nft", "delete", "table", family, table})
            .value_or(CommandOutput{1, {}, {}})
            .status == 0) {
      done.push_back(fmt::format("removed nftables table {} {}", family, table));
    }
  }
  for (const auto& cgroup : cgroups) {
    const auto removed = removeLabCgroup(cgroup, std::chrono::seconds(5));
    done.insert(done.end(), removed.begin(), removed.end());
  }
  // Only a folder that a lab made is unmounted and removed, never one that
  // merely was named; the mark is on the lab's tmpfs, looked for before
  // that goes.
  const bool made = fs::exists(fs::path(dir) / kMarker, error);
  const auto unmounted = made ? unmountAll(dir) : std::vector<std::string>{};
  done.insert(done.end(), unmounted.begin(), unmounted.end());
  if (made) {
    fs::remove_all(dir, error);
    done.push_back(error ? fmt::format("could not remove {}: {}", dir, error.message())
                         : "removed " + dir);
  }
  return done;
}

std::expected<Lab, Error> up(const UpOptions& options) {
  if (auto hosts = checkExtraHosts(options.extraHosts); !hosts) {
    return std::unexpected(hosts.error());
  }
  const auto machineCount =
      static_cast<std::uint64_t>(meshHostNames(options.extraHosts).size()) + 2;
  if (auto files = raiseOpenFileLimit(kFilesPerMachine * machineCount + kFilesBesides); !files) {
    return std::unexpected(errorf("a lab of {} machines: {}", machineCount, files.error().text));
  }
  if (options.delay < 0 || options.delay > 3600) {
    return std::unexpected(
        errorf("--delay must be between 0 and 3600 seconds, not {}", options.delay));
  }
  // Before anything is changed: every program the lab will run is there.
  if (auto programs = checkPrograms(); !programs) {
    return std::unexpected(programs.error());
  }
  if (options.limits.memory < kMinMachineMemory || options.limits.memory > kMaxMachineMemory ||
      options.limits.pids < kMinMachinePids || options.limits.pids > kMaxMachinePids) {
    return std::unexpected(
        errorf("the machines' limits are out of range: {} of memory, {} processes",
               memoryText(options.limits.memory), options.limits.pids));
  }
  // Where the machines' cgroups go, known before anything is made.
  auto cgroup = placeLabCgroup(kCgroupRoot, selfCgroups(), options.name);
  if (!cgroup) {
    return std::unexpected(cgroup.error());
  }
  // The folder is made root-only and removed by down: it must be the lab's
  // own, or new.
  if (auto own = checkOwnFolder(options.dir); !own) {
    return std::unexpected(own.error());
  }
  if (auto cleaned = down(options.dir, options.name); !cleaned) {
    return std::unexpected(cleaned.error());
  }

  Lab lab;
  lab.name = options.name;
  lab.dir = options.dir;
  lab.network = options.network;
  lab.enterprise = options.enterprise;
  lab.delay = options.delay;
  lab.limits = options.limits;
  assignRanges(lab);
  const auto hostNames = meshHostNames(options.extraHosts);
  // Everything up makes in the folder is made through this handle, on a
  // tmpfs of the lab's own: internet, the mesh hosts and extclient.
  auto dir = LabDir::createOnTmpfs(lab.dir, labDirSize(hostNames.size() + 2));
  if (!dir) {
    return std::unexpected(dir.error());
  }
  if (auto marked = dir->writeSecret(kMarker, "meshward lab\n"); !marked) {
    return std::unexpected(marked.error());
  }
  if (auto keys = makeKeys(*dir); !keys) {
    return std::unexpected(keys.error());
  }

  if (auto network = makeBlockAndNetwork(lab); !network) {
    return std::unexpected(network.error());
  }
  auto machines = labMachines(lab, options.extraHosts);
  if (!machines) {
    return std::unexpected(machines.error());
  }
  lab.machines = std::move(*machines);
  // Saved before the cgroups are made: down finds them in the description.
  assignCgroup(lab, std::move(*cgroup));
  if (auto saved = saveLab(*dir, lab); !saved) {
    return std::unexpected(saved.error());
  }
  if (auto limited = makeLabCgroup(lab.cgroup); !limited) {
    return std::unexpected(limited.error());
  }
  if (auto keys = makeHostKeys(*dir, lab); !keys) {
    return std::unexpected(keys.error());
  }
  if (auto guarded = guardUplinks(lab); !guarded) {
    return std::unexpected(guarded.error());
  }

  // The server's /root starts with meshward.env: its /root is a tmpfs of
  // its own that starts with what the lab left in its root folder.
  if (auto left = leaveServerSettings(*dir, lab); !left) {
    return std::unexpected(left.error());
  }

  // Machines start in parallel; each one's steps are its own.
  std::vector<std::expected<void, Error>> results(lab.machines.size());
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < lab.machines.size(); ++i) {
      workers.emplace_back([&, i] { results[i] = createMachine(lab, *dir, lab.machines[i]); });
    }
  }
  if (auto saved = saveLab(*dir, lab); !saved) {
    return std::unexpected(saved.error());
  }
  for (const auto& result : results) {
    if (!result) {
      return std::unexpected(result.error());
    }
  }

  if (auto echo = startEcho(lab, *dir); !echo) {
    return std::unexpected(echo.error());
  }
  if (auto services = startDaemon(lab, *dir); !services) {
    return std::unexpected(services.error());
  }
  if (auto saved = saveLab(*dir, lab); !saved) {
    return std::unexpected(saved.error());
  }
  return lab;
}

}  // namespace mw::lab
