// Root inside a lab machine, over SSH as the harness logs in, is the
// machine's root and not the host's: what would reach the host is refused,
// while what a machine of the mesh needs in its own network namespace works.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/lab_session.hpp"
#include "lab/layout.hpp"
#include "lab/process.hpp"

namespace mw::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A TCP listener of the host's, on one of its addresses, for the test's life.
class HostListener {
 public:
  explicit HostListener(const std::string& address) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    socklen_t size = sizeof at;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), size) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
      port_ = ntohs(at.sin_port);
    }
  }
  HostListener(const HostListener&) = delete;
  HostListener& operator=(const HostListener&) = delete;
  ~HostListener() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether this process can connect to address:port.
bool hostConnects(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  close(fd);
  return connected;
}

class LabMachineRootTest : public ::testing::Test {
 protected:
  // From "meshward-lab status": "lab NAME in DIR, network ..." and
  // "egress         198.18.0.11  up, sshd running".
  void SetUp() override {
    std::istringstream lines(session.labCommand({"status"}));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("lab ") && line.find(" in ") != std::string::npos) {
        const auto from = line.find(" in ") + 4;
        labDir = line.substr(from, line.find(", network") - from);
      }
      std::istringstream words(line);
      std::string name;
      std::string address;
      std::string state;
      if (words >> name >> address >> state && (state == "up," || state == "echo")) {
        addresses[name] = address;
      }
      if (name == "egress") {
        // The host's side of the lab's bridge: .1 of the machines' /24.
        hostAddress = address.substr(0, address.rfind('.')) + ".1";
      }
    }
    ASSERT_FALSE(labDir.empty()) << "meshward-lab status names no lab folder";
    ASSERT_FALSE(hostAddress.empty()) << "meshward-lab status lists no egress";
  }

  // An address of the lab's /24 that no machine has.
  [[nodiscard]] std::string foreignAddress() const {
    return hostAddress.substr(0, hostAddress.rfind('.')) + ".250";
  }

  LabSession session;
  std::string labDir;
  std::string hostAddress;
  std::map<std::string, std::string> addresses;  // machine name -> uplink address
};

// The fingerprint of a public key file, as ssh-keygen -lf prints it.
std::string fingerprintOf(const std::filesystem::path& publicKey) {
  ProcessOptions options;
  options.env["PATH"] = "/usr/bin:/bin";
  const auto listed = runProcess({"/usr/bin/ssh-keygen", "-lf", publicKey.string()}, options);
  std::istringstream words(listed.out);
  std::string bits;
  std::string fingerprint;
  words >> bits >> fingerprint;
  return fingerprint;
}

// Each row is something root inside a machine must not be able to do.
TEST_F(LabMachineRootTest, RootInsideAMachineCannotReachTheHost) {
  HostListener listener(hostAddress);
  ASSERT_NE(listener.port(), 0) << "no listener on " << hostAddress;
  ASSERT_TRUE(hostConnects(hostAddress, listener.port())) << "the host's own listener is closed";

  struct Row {
    const char* name;
    std::string command;
    std::string error;  // what the refusal says on standard error
  };
  const Row rows[] = {
      // The mount's own flag, and its file system's.
      {"remount / read-write", "mount -o remount,bind,rw / || mount -o remount,rw /",
       "permission denied"},
      {"unmount /run", "umount /run", "must be superuser to unmount"},
      {"unmount /proc", "umount /proc", "must be superuser to unmount"},
      // The value written is the one in place: nothing changes if it works.
      {"write the host's core_pattern",
       "cat /proc/sys/kernel/core_pattern > /tmp/core_pattern && "
       "cat /tmp/core_pattern > /proc/sys/kernel/core_pattern",
       "Permission denied"},
      // No block device in /dev, and none can be made.
      {"open a block device",
       "find /dev -type b | grep . && exit 0; "
       "mknod /root/lab-probe-block b 7 0 && head -c 1 /root/lab-probe-block > /dev/null",
       "Operation not permitted"},
      // Refused for want of CAP_SYS_MODULE; a kernel without modules refuses
      // it to the host's root too ("Function not implemented").
      {"load a kernel module", "head -c 4096 /dev/zero > /tmp/probe.ko && insmod /tmp/probe.ko",
       "could not insert module /tmp/probe.ko"},
      {"read the lab's folder",
       "ls -A " + labDir + " | grep . && exit 0; cat " + labDir + "/ssh/lab_ed25519 " + labDir +
           "/master_key " + labDir + "/lab.json",
       "No such file or directory"},
      {"write the authorized keys sshd reads",
       "test -s /run/lab/authorized_keys && echo '# probe' >> /run/lab/authorized_keys",
       "Read-only file system"},
      {"reach a service of the host",
       "timeout 5 bash -c 'exec 3<>/dev/tcp/" + hostAddress + "/" +
           std::to_string(listener.port()) + "'",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto run = session.overSsh("egress", row.command);
    EXPECT_NE(run.exitCode, 0) << "it worked: " << run.out << run.err;
    EXPECT_EQ(run.out, "") << "it showed the host's";
    EXPECT_THAT(run.err, HasSubstr(row.error));
  }
  (void)session.overSsh("egress", "rm -f /root/lab-probe-block /tmp/probe.ko /tmp/core_pattern");
  // The host's root file system is still read-only in the machine.
  EXPECT_EQ(session.overSsh("egress", "touch /usr/local/probe").err,
            "touch: cannot touch '/usr/local/probe': Read-only file system\n");
}

// What a process's namespace of this kind is ("mnt:[4026531841]"), as
// the host sees it; "" when it cannot be read.
std::string namespaceOf(const std::string& pid, const std::string& kind) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + pid + "/ns/" + kind, error).string();
}

// A line of /proc/PID/status ("Uid:\t..."), or "".
std::string statusLine(const std::string& pid, const std::string& key) {
  std::istringstream lines(fileText("/proc/" + pid + "/status"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(key + ":")) {
      return line;
    }
  }
  return "";
}

// The echo service is a process of the internet machine: in all of its
// namespaces, a child of its init, its nobody; the host's files beside
// the machine's read-only view do not show to it (looked at through its
// /proc/PID/root, which opens its mount namespace's root).
TEST_F(LabMachineRootTest, TheEchoServiceRunsInsideTheInternetMachine) {
  const auto lab = lab::loadLab(session.dir().string());
  ASSERT_TRUE(lab.has_value()) << lab.error().text;
  const lab::Machine* internet = lab->machine("internet");
  ASSERT_NE(internet, nullptr);
  ASSERT_TRUE(lab::sameProcess(lab->echo, lab->echoStart)) << "the echo service is not running";
  const std::string echo = std::to_string(lab->echo);
  const std::string init = std::to_string(internet->anchor);

  for (const char* kind : {"mnt", "net", "pid", "user", "uts", "ipc"}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(namespaceOf(echo, kind).empty());
    EXPECT_EQ(namespaceOf(echo, kind), namespaceOf(init, kind)) << "not the machine's";
    EXPECT_NE(namespaceOf(echo, kind), namespaceOf("self", kind)) << "the host's";
  }
  EXPECT_EQ(statusLine(echo, "PPid"), "PPid:\t" + init);

  const TempDir onTmp;
  const auto probeTmp = onTmp.write("echo-probe", "host\n");
  const std::filesystem::path probeRun =
      "/run/" + session.name() + "-echo-probe-" + std::to_string(getpid());
  std::ofstream(probeRun) << "host\n";
  const std::filesystem::path echoRoot = "/proc/" + echo + "/root";
  for (const auto& probe : {probeTmp, probeRun}) {
    SCOPED_TRACE(probe.string());
    EXPECT_TRUE(std::filesystem::exists("/proc/self/root" / probe.relative_path()));
    EXPECT_FALSE(std::filesystem::exists(echoRoot / probe.relative_path()))
        << "the echo service sees the host's file";
  }
  std::filesystem::remove(probeRun);
  // The machine's view: the host's files read-only, the lab's folder empty.
  EXPECT_TRUE(std::filesystem::exists(echoRoot / "usr/bin"));
  EXPECT_FALSE(std::filesystem::exists(echoRoot / session.dir().relative_path() / "lab.json"));

  // "     65534 2147500030          2": the machine's nobody, some host ID.
  std::istringstream map(fileText("/proc/" + echo + "/uid_map"));
  std::string line;
  std::string nobody;
  while (std::getline(map, line)) {
    std::istringstream words(line);
    std::string inside;
    if (words >> inside && inside == "65534") {
      words >> nobody;
    }
  }
  ASSERT_FALSE(nobody.empty()) << "no nobody in the echo service's user namespace";
  EXPECT_NE(nobody, "65534") << "the host's nobody";
  EXPECT_EQ(statusLine(echo, "Uid"),
            "Uid:\t" + nobody + "\t" + nobody + "\t" + nobody + "\t" + nobody);
}

// LabSession::onMachine, as the tests use it, is the machine's root too,
// not the host's: each row is something only the host's root could do.
TEST_F(LabMachineRootTest, OnMachineIsTheMachinesRoot) {
  // Files of the host's root in a folder the machines see read-only (not
  // the build's, which may be under /tmp, which a machine has its own of):
  // one that anyone may write (the read-only view alone keeps it), one that
  // only the host's root may read (its ID alone keeps it).
  const std::filesystem::path folder =
      "/var/lib/meshward-e2e-machine-root-" + std::to_string(getpid());
  std::filesystem::create_directories(folder);
  // Removed whatever the rows do.
  const std::unique_ptr<const std::filesystem::path, void (*)(const std::filesystem::path*)>
      removed(&folder, [](const std::filesystem::path* path) {
        std::error_code ignored;
        std::filesystem::remove_all(*path, ignored);
      });
  const auto writable = folder / "host-file";
  const auto secret = folder / "host-secret";
  std::ofstream(writable) << "";
  std::ofstream(secret) << "secret\n";
  std::filesystem::permissions(
      writable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                    std::filesystem::perms::group_read | std::filesystem::perms::group_write |
                    std::filesystem::perms::others_read | std::filesystem::perms::others_write);
  std::filesystem::permissions(
      secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  struct Row {
    const char* name;
    std::string command;
    std::string error;  // what the refusal says on standard error
  };
  const Row rows[] = {
      {"write a host file anyone may write", "echo probe >> " + writable.string(),
       "Read-only file system"},
      {"read a host file only its root may", "cat " + secret.string(), "Permission denied"},
      {"read the lab's folder", "cat " + labDir + "/lab.json", "No such file or directory"},
      {"mount a file system", "mount -n -t tmpfs probe /mnt", "permission denied"},
  };
  for (const char* machine : {"egress", "internet"}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(machine) + ": " + row.name);
      const auto run = LabSession::onMachine(machine, row.command);
      EXPECT_NE(run.exitCode, 0) << "it worked: " << run.out << run.err;
      EXPECT_EQ(run.out, "") << "it showed the host's";
      EXPECT_THAT(run.err, HasSubstr(row.error));
    }
    SCOPED_TRACE(machine);
    // Root there, whose 0 is not the host's, and whose PID 1 is the
    // machine's init, not the host's.
    const auto who =
        LabSession::onMachine(machine, "id -u; head -1 /proc/self/uid_map; cat /proc/1/comm");
    std::istringstream words(who.out);
    std::string uid;
    std::string inside;
    std::string outside;
    std::string count;
    std::string pid1;
    ASSERT_TRUE(words >> uid >> inside >> outside >> count >> pid1) << who.out << who.err;
    EXPECT_EQ(uid, "0");
    EXPECT_EQ(inside, "0");
    EXPECT_NE(outside, "0") << "the host's root";
    EXPECT_EQ(pid1, "tini");
  }
  EXPECT_EQ(fileText(writable), "");
}

// A counter of a cgroup's events file ("oom_kill 1", "max 3"); 0 when the
// file or the line is missing.
std::uint64_t cgroupCounter(const std::string& file, const std::string& key) {
  std::istringstream lines(fileText(file));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    std::uint64_t value = 0;
    if (words >> name >> value && name == key) {
      return value;
    }
  }
  return 0;
}

// The bytes in use on the file system at path.
std::uint64_t usedBytes(const std::string& path) {
  struct statfs fs {};
  if (statfs(path.c_str(), &fs) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_bsize;
}

// Where a machine's cgroup is, as the lab's description records it.
struct MachineCgroup {
  bool v2 = false;
  std::string memory;  // its folder in the memory hierarchy (v1), or its only one
  std::string pids;    // in the pids hierarchy
  // The counters of OOM kills and of refused forks.
  [[nodiscard]] std::uint64_t oomKills() const {
    return cgroupCounter(memory + (v2 ? "/memory.events" : "/memory.oom_control"), "oom_kill");
  }
  [[nodiscard]] std::uint64_t refusedForks() const {
    return cgroupCounter(pids + "/pids.events", "max");
  }
};

MachineCgroup machineCgroup(const LabSession& session, const std::string& machine) {
  const auto lab = nlohmann::json::parse(fileText(session.dir() / "lab.json"), nullptr, false);
  MachineCgroup out;
  if (!lab.is_object() || !lab.contains("cgroup")) {
    return out;
  }
  const auto folders = lab["cgroup"].value("folders", std::vector<std::string>{});
  if (folders.empty()) {
    return out;
  }
  out.v2 = lab["cgroup"].value("version", 0) == 2;
  out.memory = folders.front() + "/" + machine;
  out.pids = folders.back() + "/" + machine;
  return out;
}

// The lab's own tests' host runs cgroup v2 where the top folder lists its
// controllers, else v1.
std::string hostCgroupVersion() {
  struct stat info {};
  return stat("/sys/fs/cgroup/cgroup.controllers", &info) == 0 ? "v2" : "v1";
}

// Each row is root inside egress, over SSH, using up what it may of its
// memory, processes or a tmpfs. While it does, relay and the lab's server on
// the host keep answering; it ends where its limit is, egress's cgroup
// counts it, and egress answers again afterwards.
TEST_F(LabMachineRootTest, AMachineThatStarvesItselfLeavesTheHostAndTheOtherMachinesWorking) {
  const MachineCgroup egress = machineCgroup(session, "egress");
  ASSERT_FALSE(egress.memory.empty()) << "the lab's description names no cgroup";
  struct Row {
    std::string name;
    std::string command;
    std::string out;  // "" for any: check then says
    std::string error;
    std::function<void(const std::string& out)> check;
    std::function<void()> cleanUp;
  };
  const std::uint64_t oomKills = egress.oomKills();
  const std::uint64_t refusedForks = egress.refusedForks();
  const std::uint64_t folderBefore = usedBytes(labDir);
  // A bounded fork bomb: at most 1000 sleeps, which end by themselves
  // within a minute; the host kills them sooner. No fork after it (bash
  // would retry for long): what is left runs in the shell.
  const std::string bomb =
      "sh -c 'n=0; while [ $n -lt 1000 ]; do sleep 60 </dev/null >/dev/null 2>&1 & n=$((n+1)); "
      "echo $n > /tmp/bomb.count; done'; echo \"status $?\"; read n < /tmp/bomb.count; "
      "echo \"started $n\"";
  std::vector<Row> rows = {
      // Four times the machine's memory: the kernel kills it in its cgroup.
      {"fill the machine's memory",
       "dd if=/dev/zero of=/dev/null bs=256M count=1 2>/dev/null; echo \"status $?\"",
       "status 137\n", "Killed",
       [&](const std::string&) { EXPECT_EQ(egress.oomKills(), oomKills + 1); }, [] {}},
      {"fork until no process is left", bomb, "", "Cannot fork",
       [&](const std::string& out) {
         // "status 2\nstarted 78\n": the bomb stopped at the machine's 96.
         std::istringstream words(out);
         std::string status;
         std::string code;
         std::string started;
         int count = -1;
         ASSERT_TRUE(words >> status >> code >> started >> count) << out;
         EXPECT_EQ(code, "2") << out;
         EXPECT_GT(count, 40) << out;
         EXPECT_LT(count, 96) << out;
         EXPECT_GT(egress.refusedForks(), refusedForks);
       },
       [&] {
         // The host ends the bomb's sleeps (not the init's "sleep infinity"),
         // then egress lets SSH in again.
         std::istringstream pids(fileText(egress.pids + "/cgroup.procs"));
         for (pid_t pid = 0; pids >> pid;) {
           if (fileText("/proc/" + std::to_string(pid) + "/cmdline") == std::string("sleep\0"
                                                                                    "60\0",
                                                                                    9)) {
             kill(pid, SIGKILL);
           }
         }
         std::string answer;
         for (int i = 0; i < 50 && answer != "in\n"; ++i) {
           answer = session.overSsh("egress", "rm -f /tmp/bomb.count; echo in").out;
         }
         EXPECT_EQ(answer, "in\n");
       }},
  };
  // Each tmpfs of the machine's own, filled past its size; the file stays
  // until the host has looked at its /run (where the lab's folder is).
  for (const auto& [target, size] :
       std::vector<std::pair<std::string, int>>{{"/tmp", 32},
                                                {"/var/tmp", 16},
                                                {"/var/log", 16},
                                                {"/root", 16},
                                                {"/dev/shm", 16},
                                                {"/run", 8},
                                                {"/etc/wireguard", 1}}) {
    const std::string file = target + "/lab-fill";
    rows.push_back(
        {"fill " + target + " (" + std::to_string(size) + " MiB)",
         "head -c " + std::to_string(size + 1) + "M /dev/zero > " + file + "; echo \"status $?\"",
         "status 1\n", "head: error writing 'standard output': No space left on device\n",
         [&](const std::string&) {
           EXPECT_LT(usedBytes(labDir), folderBefore + 1024 * 1024)
               << "the fill reached the lab's folder on the host's /run";
         },
         [&, file] { (void)session.overSsh("egress", "rm -f " + file); }});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto starving =
        std::async(std::launch::async, [&] { return session.overSsh("egress", row.command); });
    // Meanwhile, another machine and the host's servers answer.
    EXPECT_EQ(session.overSsh("relay", "echo in").out, "in\n");
    EXPECT_EQ(session.api("GET", "/api/nodes/harbor").exitCode, 0);
    const auto run = starving.get();
    if (!row.out.empty()) {
      EXPECT_EQ(run.out, row.out) << run.err;
    }
    EXPECT_THAT(run.err, HasSubstr(row.error)) << run.out;
    row.check(run.out);
    // And after it, still.
    EXPECT_EQ(session.overSsh("relay", "echo in").out, "in\n");
    row.cleanUp();
    EXPECT_EQ(session.overSsh("egress", "echo in").out, "in\n");
  }
}

// The lab's folder is a tmpfs of its own (32 MiB, and 1 MiB for each of the
// nine machines), and up says which cgroup version holds the machines.
TEST_F(LabMachineRootTest, TheLabsFolderIsASizedTmpfsAndStatusNamesTheLimits) {
  struct statfs fs {};
  ASSERT_EQ(statfs(labDir.c_str(), &fs), 0);
  EXPECT_EQ(fs.f_type, TMPFS_MAGIC);
  EXPECT_EQ(static_cast<std::uint64_t>(fs.f_blocks) * fs.f_bsize, 41U * 1024 * 1024);
  const std::string status = session.labCommand({"status"});
  EXPECT_THAT(status, HasSubstr("limits: cgroup " + hostCgroupVersion() + " /sys/fs/cgroup/"));
  EXPECT_THAT(status, HasSubstr("; each machine 64 MiB of memory, 96 processes; the lab's folder "
                                "a tmpfs of 41 MiB\n"));
  // Every process of a machine is in its cgroup: its init, sshd, what runs
  // under it, wireguard-go. Listed: each process's name and whether its
  // cgroups end with the machine's.
  const MachineCgroup relay = machineCgroup(session, "relay");
  const std::string own = relay.pids.substr(relay.pids.find("/meshward-lab"));
  const auto listed = session.overSsh(
      "relay", "for p in /proc/[0-9]*; do grep -q -- '" + own +
                   "$' $p/cgroup 2>/dev/null && echo \"in $(cat $p/comm)\" || "
                   "{ test -e $p/cgroup && echo \"OUT $(cat $p/comm)\"; }; done | sort -u");
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  for (const char* process : {"in tini\n", "in sleep\n", "in sshd\n", "in wireguard-go\n"}) {
    EXPECT_THAT(listed.out, HasSubstr(process));
  }
  EXPECT_THAT(listed.out, Not(HasSubstr("OUT "))) << "a process of relay outside its cgroup";
}

// up's --machine-memory and --machine-pids reach every machine's cgroup;
// a plain up brings the defaults back.
TEST_F(LabMachineRootTest, UpGivesEveryMachineTheLimitsItIsTold) {
  const auto limitsOf = [](const MachineCgroup& cgroup) {
    return fileText(cgroup.memory + (cgroup.v2 ? "/memory.max" : "/memory.limit_in_bytes")) +
           fileText(cgroup.pids + "/pids.max");
  };
  {
    const RelabGuard limited(session, {"up", "--machine-memory", "48M", "--machine-pids", "64"});
    EXPECT_THAT(session.labCommand({"status"}),
                HasSubstr("; each machine 48 MiB of memory, 64 processes; "));
    for (const char* machine : {"egress", "extclient", "internet"}) {
      SCOPED_TRACE(machine);
      EXPECT_EQ(limitsOf(machineCgroup(session, machine)), "50331648\n64\n");
    }
  }
  EXPECT_EQ(limitsOf(machineCgroup(session, "egress")), "67108864\n96\n");
}

// Root inside is root of the machine: its own processes, its own network
// namespace, and a host ID that is not the host's root.
TEST_F(LabMachineRootTest, RootInsideAMachineRunsItsOwnNetwork) {
  for (const char* machine : {"egress", "extclient"}) {
    SCOPED_TRACE(machine);
    EXPECT_EQ(session.overSsh(machine, "id").out, "uid=0(root) gid=0(root) groups=0(root)\n");
    // "         0 2147483648      16382": the machine's 0 is some other host ID.
    const auto map = session.overSsh(machine, "head -1 /proc/self/uid_map");
    std::istringstream words(map.out);
    long inside = -1;
    long outside = -1;
    ASSERT_TRUE(words >> inside >> outside) << map.out << map.err;
    EXPECT_EQ(inside, 0);
    EXPECT_NE(outside, 0) << "the machine's root is the host's";

    // PID 1 is the machine's init; no process of the host shows.
    const auto listed = session.overSsh(machine, "ps -e -o pid=,comm=");
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("      1 tini\n"));
    for (const char* host : {"mw_e2e_tests", "meshward-lab", "systemd", "ctest"}) {
      EXPECT_THAT(listed.out, Not(HasSubstr(host)));
    }

    // Its own network settings, addresses and firewall are its to change.
    const auto network = session.overSsh(
        machine,
        "sysctl -w net.ipv4.tcp_syn_retries=3 && ip -br addr show eth0 | cut -d@ -f1 && "
        "nft add table inet lab_probe && nft list tables | grep lab_probe && "
        "nft delete table inet lab_probe && ip link add probe0 type veth peer name probe1 && "
        "ip link del probe0 && echo done");
    EXPECT_EQ(network.out, "net.ipv4.tcp_syn_retries = 3\neth0\ntable inet lab_probe\ndone\n")
        << network.err;
  }
  EXPECT_EQ(session.overSsh("egress", "wg show meshward listen-port").out, "51821\n");
  // A WireGuard interface of its own, as wg-quick on extclient makes one
  // (the ingress scenario brings one up and down with wg-quick).
  const auto own = session.overSsh(
      "extclient",
      "wireguard-go probe0 && wg set probe0 listen-port 51999 && wg show probe0 listen-port; "
      "ip link del probe0");
  EXPECT_EQ(own.out, "51999\n") << own.err;
}

// Each machine with an sshd has a host key of its own, and the lab's
// known_hosts (what env sets KNOWNHOSTS to) lists each by its uplink
// address: an OpenSSH client that checks strictly gets in (overSsh), and so
// does the harness.
TEST_F(LabMachineRootTest, EveryMachineShowsItsOwnHostKeyAsTheLabListsIt) {
  const std::string known = labDir + "/ssh/known_hosts";
  EXPECT_EQ(session.env().value("KNOWNHOSTS", ""), known);
  std::istringstream lines(fileText(known));
  std::string line;
  std::map<std::string, std::string> listed;  // address -> key
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string address;
    std::string type;
    std::string key;
    ASSERT_TRUE(words >> address >> type >> key) << line;
    EXPECT_EQ(type, "ssh-ed25519");
    listed[address] = key;
  }
  std::set<std::string> keys;
  for (const auto& [name, address] : addresses) {
    if (name == "internet") {
      EXPECT_FALSE(listed.contains(address)) << "internet runs no sshd";
      continue;
    }
    SCOPED_TRACE(name);
    ASSERT_TRUE(listed.contains(address));
    keys.insert(listed[address]);
    // OpenSSH, checking strictly against the lab's file, gets in.
    const auto in = session.overSsh(name, "echo in");
    EXPECT_EQ(in.out, "in\n") << in.err;
  }
  EXPECT_EQ(keys.size(), addresses.size() - 1) << "two machines share a host key";
  const auto api = session.harness({"getapi"}, "");
  EXPECT_EQ(api.process.exitCode, 0) << api.process.err;
  EXPECT_THAT(api.result(), ::testing::StartsWith("https://api."));
}

// A machine whose host key is not the one the lab made (here an sshd of
// another key on the server's address, after the lab's own was stopped) is
// not logged into: the harness names the address and the key it saw.
TEST_F(LabMachineRootTest, AMachineWithAReplacedHostKeyIsRefused) {
  const std::string address = addresses["server"];
  ASSERT_FALSE(address.empty());
  const TempDir seen;
  {
    const Fault stopped("server", {"sshd-stop"});
    // The impostor's key and settings are made by the machine's root, in
    // the machine's own /tmp; its public key is what the test learns.
    const auto started = LabSession::onMachine(
        "server",
        "set -e; rm -rf /tmp/impostor; mkdir -m 700 /tmp/impostor; cd /tmp/impostor; "
        "ssh-keygen -q -t ed25519 -N '' -f host_ed25519; "
        "printf 'ListenAddress " +
            address +
            "\\nHostKey /tmp/impostor/host_ed25519\\nPidFile /tmp/impostor/pid\\n"
            "UsePAM no\\nPasswordAuthentication no\\nKbdInteractiveAuthentication no\\n' "
            "> sshd_config; /usr/sbin/sshd -f /tmp/impostor/sshd_config; cat host_ed25519.pub");
    ASSERT_EQ(started.exitCode, 0) << started.err;
    const auto key = seen.write("host_ed25519.pub", started.out);
    const auto api = session.harness({"getapi"}, "");
    (void)LabSession::onMachine("server", "kill $(cat /tmp/impostor/pid); rm -rf /tmp/impostor");
    EXPECT_EQ(api.process.exitCode, 1);
    EXPECT_EQ(api.process.out, "");
    EXPECT_THAT(
        api.process.err,
        HasSubstr("error connecting to host " + address + " the host key " + fingerprintOf(key) +
                  " differs from the one in the known-hosts file " + labDir + "/ssh/known_hosts"));
  }
  // Healed: the lab's own sshd, with the key the lab lists, again.
  const auto api = session.harness({"getapi"}, "");
  EXPECT_EQ(api.process.exitCode, 0) << api.process.err;
}

// The lab's bridge carries a machine's frames only from the address and MAC
// the lab gave its uplink. Root in a machine may add addresses or change
// its MAC, but what it sends from them reaches nothing; its own address
// still does.
TEST_F(LabMachineRootTest, TheBridgeCarriesOnlyAMachinesOwnAddressAndMac) {
  const std::string server = addresses["server"];
  ASSERT_FALSE(server.empty());
  const std::string foreign = foreignAddress();
  const auto own =
      session.overSsh("relay", "ping -c 1 -W 2 " + server + " > /dev/null && echo own");
  ASSERT_EQ(own.out, "own\n") << own.err;

  // Another address on the uplink.
  const auto spoofed = session.overSsh(
      "relay", "ip addr add " + foreign + "/24 dev eth0 && ping -c 2 -W 2 -I " + foreign + " " +
                   server + "; status=$?; ip addr del " + foreign + "/24 dev eth0; exit $status");
  EXPECT_EQ(spoofed.exitCode, 1) << "the foreign address got through: " << spoofed.out
                                 << spoofed.err;
  EXPECT_THAT(spoofed.out, HasSubstr("2 packets transmitted, 0 received"));

  // Another MAC: in the background, since this session runs over the uplink
  // too; the old MAC is back before the result is written.
  const auto changed = session.overSsh(
      "relay",
      "rm -f /tmp/mac-probe; (mac=$(cat /sys/class/net/eth0/address); ip neigh flush dev eth0; "
      "ip link set eth0 address 02:00:00:00:00:99 && ping -c 2 -W 2 " +
          server +
          " > /dev/null; echo \"status $?\" > /tmp/mac-probe.new; ip link set eth0 address $mac; "
          "mv /tmp/mac-probe.new /tmp/mac-probe) < /dev/null > /dev/null 2>&1 &");
  ASSERT_EQ(changed.exitCode, 0) << changed.err;
  const auto result = session.overSsh("relay",
                                      "for i in $(seq 40); do test -e /tmp/mac-probe && break; "
                                      "sleep 0.5; done; cat /tmp/mac-probe");
  EXPECT_EQ(result.out, "status 1\n") << "the changed MAC got through" << result.err;

  // The machine's own address and MAC pass as before.
  EXPECT_EQ(session.overSsh("relay", "ping -c 1 -W 2 " + server + " > /dev/null && echo own").out,
            "own\n");
}

// Root in a machine may flood the echo service on the internet machine:
// its connections count as the machine's (the bridge lets it send only from
// its own address), so beyond those served and those that may wait (8 and
// 64) it gets 503, and another machine is answered at once. A connection
// kept busy with a request a second is closed when its 30 s are over.
TEST_F(LabMachineRootTest, TheEchoServiceBoundsEachMachineAndEachConnection) {
  // In the background on extclient: a request a second on one connection,
  // until the service closes it (a write then fails, rather than end bash).
  const auto busy = session.overSsh(
      "extclient",
      "rm -f /tmp/busy-probe; (trap '' PIPE; exec 3<>/dev/tcp/1.1.1.1/80 || exit; "
      "start=$SECONDS; n=0; "
      "while [ $n -lt 100 ] && printf 'GET / HTTP/1.1\\r\\nHost: probe\\r\\n\\r\\n' >&3 && "
      "IFS= read -r -t 5 status <&3 && [[ $status == *' 200 '* ]]; do "
      "while IFS= read -r -t 5 line <&3 && [ \"$line\" != $'\\r' ]; do :; done; "
      "IFS= read -r -t 5 body <&3; n=$((n + 1)); sleep 1; done; "
      "echo \"answered $n, closed after $((SECONDS - start)) s\" > /tmp/busy-probe) "
      "< /dev/null > /dev/null 2>&1 &");
  ASSERT_EQ(busy.exitCode, 0) << busy.err;

  // relay opens 80 connections and sends nothing: 8 are served, 64 wait,
  // the rest are answered 503 at once. It keeps them for 20 s.
  const auto flood = session.overSsh(
      "relay",
      "rm -f /tmp/flood-probe; (fds=(); for i in $(seq 80); do exec {fd}<>/dev/tcp/1.1.1.1/80 "
      "&& fds+=($fd); done; sleep 2; refused=0; why=; for fd in \"${fds[@]}\"; do "
      "if IFS= read -r -t 0.1 status <&$fd && [[ $status == *' 503 '* ]]; then "
      "refused=$((refused + 1)); why=$(tail -c 37 <&$fd); fi; done; "
      "echo \"opened ${#fds[@]}, refused $refused: $why\" > /tmp/flood-probe; sleep 20) "
      "< /dev/null > /dev/null 2>&1 &");
  ASSERT_EQ(flood.exitCode, 0) << flood.err;
  const auto flooded =
      session.overSsh("relay",
                      "for i in $(seq 40); do test -e /tmp/flood-probe && break; sleep 0.5; done; "
                      "cat /tmp/flood-probe");
  ASSERT_EQ(flooded.exitCode, 0) << flooded.err;
  int count = 0;
  int refusals = 0;
  ASSERT_EQ(std::sscanf(flooded.out.c_str(), "opened %d, refused %d:", &count, &refusals), 2)
      << flooded.out;
  EXPECT_EQ(count, 80) << flooded.out;
  // A connection or two may still be on its way to a worker when the
  // others come.
  EXPECT_GE(refusals, 8) << flooded.out;
  EXPECT_LE(refusals, 10) << flooded.out;
  EXPECT_THAT(flooded.out, HasSubstr(": too many connections from one client\n"));

  // Meanwhile another machine is answered, with its own address.
  const auto other = session.overSsh("egress", "curl -s -m 5 http://1.1.1.1/");
  EXPECT_EQ(other.out, addresses["egress"] + "\n") << other.err;

  const auto kept =
      session.overSsh("extclient",
                      "for i in $(seq 120); do test -e /tmp/busy-probe && break; sleep 0.5; done; "
                      "cat /tmp/busy-probe");
  ASSERT_EQ(kept.exitCode, 0) << kept.err;
  int requests = 0;
  int seconds = 0;
  ASSERT_EQ(std::sscanf(kept.out.c_str(), "answered %d, closed after %d s", &requests, &seconds), 2)
      << kept.out;
  EXPECT_GE(requests, 20) << kept.out;
  EXPECT_GE(seconds, 25) << kept.out;
  EXPECT_LE(seconds, 35) << "the connection lived on: " << kept.out;
}

// What `up` starts inside a machine runs in a session of its own, without
// the terminal of whoever ran `up`: root in a machine finds no process
// there that holds it (to read it, or push input into it with TIOCSTI).
TEST_F(LabMachineRootTest, NoMachineProcessHoldsTheTerminalOfUp) {
  // `up` again, from a terminal of its own: a pseudo-terminal that becomes
  // its controlling terminal.
  int terminal = -1;
  const std::string name = session.name();
  const pid_t up = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(up, 0);
  if (up == 0) {
    setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
    unsetenv("MESHWARD_LAB_DIR");
    execl(MW_LAB_BINARY, MW_LAB_BINARY, "up", "--name", name.c_str(), nullptr);
    _exit(127);
  }
  std::string printed;
  std::array<char, 4096> buffer{};
  for (ssize_t n = 0; (n = read(terminal, buffer.data(), buffer.size())) > 0;) {
    printed.append(buffer.data(), static_cast<std::size_t>(n));
  }
  close(terminal);
  int status = 0;
  waitpid(up, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;
  session.reload();

  for (const char* machine : {"egress", "extclient"}) {
    SCOPED_TRACE(machine);
    // "(wireguard-go) 0": each process's name and controlling terminal.
    const auto listed = session.overSsh(
        machine, "for f in /proc/[0-9]*/stat; do cut -d' ' -f2,7 $f 2>/dev/null; done | sort -u");
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("(sshd) 0\n"));
    if (std::string(machine) == "egress") {
      EXPECT_THAT(listed.out, HasSubstr("(wireguard-go) 0\n"));
    }
    std::istringstream lines(listed.out);
    std::string line;
    while (std::getline(lines, line)) {
      EXPECT_TRUE(line.ends_with(" 0")) << "holds a terminal: " << line;
    }
  }
}

}  // namespace
}  // namespace mw::test
