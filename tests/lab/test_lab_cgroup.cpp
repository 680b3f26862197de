// The machines' limits: which cgroup version a host's cgroup folder offers
// and where the lab's cgroup goes (against fake cgroup folders, since a host
// has only one of the two kinds), the limit files a machine's cgroup gets,
// the limits as up reads them, the sized tmpfs mounts of a machine, and the
// lab's folder on a tmpfs of its own that down unmounts.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lab/cgroup.hpp"
#include "lab/deploy.hpp"
#include "lab/lab_dir.hpp"
#include "lab/layout.hpp"
#include "lab/machine.hpp"
#include "support/temp_dir.hpp"

namespace mw::lab {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A host's cgroup folders, as the kernel shows them at /sys/fs/cgroup.
void cgroupV2(const fs::path& root, const std::string& controllers) {
  put(root / "cgroup.controllers", controllers + "\n");
  put(root / "cgroup.subtree_control", "\n");
  put(root / "cgroup.procs", "1\n");
}
void cgroupV1(const fs::path& root) {
  for (const char* hierarchy : {"memory", "pids", "cpu"}) {
    put(root / hierarchy / "cgroup.procs", "1\n");
  }
}

// This host's kind: v1 controllers, the running process's memory cgroup
// below the top, its pids cgroup the top.
constexpr const char* kSelfV1 =
    "9:name=systemd:/\n8:pids:/\n4:memory:/process_api/81540f\n1:cpu:/\n0::/\n";
constexpr const char* kSelfV2 = "0::/user.slice/user-0.slice/session-1.scope\n";

TEST(CgroupTest, TheHostsVersionAndWhereTheLabsCgroupGoes) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> make;
    const char* self;
    const char* lab;
    // ROOT for the fake folder.
    std::string described;  // empty when refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cgroup v2: at the top, not below the running process's cgroup",
       [](const fs::path& root) { cgroupV2(root, "cpuset cpu io memory hugetlb pids rdma misc"); },
       kSelfV2, "a1", "cgroup v2 ROOT/meshward-lab-a1", ""},
      {"the default lab", [](const fs::path& root) { cgroupV2(root, "memory pids"); }, kSelfV2, "",
       "cgroup v2 ROOT/meshward-lab", ""},
      {"cgroup v1: below the running process's cgroup of each hierarchy", cgroupV1, kSelfV1, "a1",
       "cgroup v1 ROOT/memory/process_api/81540f/meshward-lab-a1 and ROOT/pids/meshward-lab-a1",
       ""},
      {"v1 beside a v2 hierarchy without controllers (systemd's hybrid)",
       [](const fs::path& root) {
         cgroupV1(root);
         put(root / "unified" / "cgroup.controllers", "\n");
       },
       kSelfV1, "a1",
       "cgroup v1 ROOT/memory/process_api/81540f/meshward-lab-a1 and ROOT/pids/meshward-lab-a1",
       ""},
      {"v1 with controllers listed together", [](const fs::path& root) { cgroupV1(root); },
       "5:pids,memory:/build/\n", "a1",
       "cgroup v1 ROOT/memory/build/meshward-lab-a1 and ROOT/pids/build/meshward-lab-a1", ""},
      {"v2 without the pids controller",
       [](const fs::path& root) { cgroupV2(root, "cpu io memory"); }, kSelfV2, "a1", "",
       "no memory and process limits for the machines: ROOT its cgroup v2 controllers (cpu io "
       "memory) lack memory or pids, and it has no cgroup v1 memory hierarchy"},
      {"v1 without a pids hierarchy",
       [](const fs::path& root) { put(root / "memory" / "cgroup.procs", "1\n"); }, kSelfV1, "a1",
       "",
       "no memory and process limits for the machines: ROOT it has no cgroup v1 pids hierarchy"},
      {"v1, but the running process is in no memory cgroup", cgroupV1, "8:pids:/\n", "a1", "",
       "no memory and process limits for the machines: ROOT /proc/self/cgroup names no memory "
       "cgroup"},
      {"v1, with a path that climbs", cgroupV1, "4:memory:/a/../../x\n8:pids:/\n", "a1", "",
       "no memory and process limits for the machines: ROOT /proc/self/cgroup names no memory "
       "cgroup"},
      {"no cgroup file system", [](const fs::path&) {}, kSelfV1, "a1", "",
       "no memory and process limits for the machines: ROOT it has no cgroup v1 memory "
       "hierarchy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir base;
    const fs::path root = base.path() / "cgroup";
    fs::create_directory(root);
    c.make(root);
    const auto replaced = [&root](std::string out) {
      for (auto at = out.find("ROOT"); at != std::string::npos; at = out.find("ROOT", at)) {
        out.replace(at, 4, root.string());
      }
      return out;
    };
    const auto placed = placeLabCgroup(root.string(), c.self, c.lab);
    if (c.described.empty()) {
      ASSERT_FALSE(placed.has_value()) << describe(*placed);
      EXPECT_EQ(placed.error().text, replaced(c.error));
    } else {
      ASSERT_TRUE(placed.has_value()) << placed.error().text;
      EXPECT_EQ(describe(*placed), replaced(c.described));
    }
  }
}

// The lab's cgroup and a machine's, made in a fake cgroup folder: the files
// written are what the kernel would be told.
TEST(CgroupTest, AMachinesCgroupGetsItsLimitsAndItsProcesses) {
  const MachineLimits limits{80 * kMiB, 120};
  {
    SCOPED_TRACE("cgroup v2");
    const test::TempDir base;
    const fs::path root = base.path();
    cgroupV2(root, "cpu memory pids");
    put(root / "cgroup.subtree_control", "cpu\n");
    const auto cgroup = placeLabCgroup(root.string(), kSelfV2, "a1");
    ASSERT_TRUE(cgroup) << cgroup.error().text;
    ASSERT_TRUE(makeLabCgroup(*cgroup));
    // The top's children may have memory and pids limits, and so the lab's.
    EXPECT_EQ(text(root / "cgroup.subtree_control"), "+memory +pids");
    EXPECT_EQ(text(root / "meshward-lab-a1" / "cgroup.subtree_control"), "+memory +pids");
    ASSERT_TRUE(makeMachineCgroup(*cgroup, "egress", limits));
    const fs::path egress = root / "meshward-lab-a1" / "egress";
    EXPECT_EQ(text(egress / "memory.max"), "83886080");
    EXPECT_EQ(text(egress / "pids.max"), "120");
    // Swap is not counted here (no memory.swap.max): nothing is made up.
    EXPECT_FALSE(fs::exists(egress / "memory.swap.max"));
    ASSERT_TRUE(moveToCgroups(machineCgroups(*cgroup, "egress"), 4242));
    EXPECT_EQ(text(egress / "cgroup.procs"), "4242");

    // Controllers that are on already are left as they are.
    put(root / "cgroup.subtree_control", "cpu memory pids\n");
    ASSERT_TRUE(makeLabCgroup(*cgroup));
    EXPECT_EQ(text(root / "cgroup.subtree_control"), "cpu memory pids\n");
  }
  {
    SCOPED_TRACE("cgroup v1");
    const test::TempDir base;
    const fs::path root = base.path();
    cgroupV1(root);
    fs::create_directories(root / "memory" / "process_api" / "81540f");
    const auto cgroup = placeLabCgroup(root.string(), kSelfV1, "a1");
    ASSERT_TRUE(cgroup) << cgroup.error().text;
    ASSERT_TRUE(makeLabCgroup(*cgroup));
    const fs::path memory = root / "memory" / "process_api" / "81540f" / "meshward-lab-a1";
    const fs::path pids = root / "pids" / "meshward-lab-a1";
    // Where swap is counted, memory and swap together are held to the memory.
    fs::create_directories(memory / "relay");
    put(memory / "relay" / "memory.memsw.limit_in_bytes", "9223372036854771712\n");
    for (const char* machine : {"egress", "relay"}) {
      SCOPED_TRACE(machine);
      ASSERT_TRUE(makeMachineCgroup(*cgroup, machine, limits));
      EXPECT_EQ(text(memory / machine / "memory.limit_in_bytes"), "83886080");
      EXPECT_EQ(text(pids / machine / "pids.max"), "120");
      EXPECT_FALSE(fs::exists(pids / machine / "memory.limit_in_bytes"));
      EXPECT_FALSE(fs::exists(memory / machine / "pids.max"));
    }
    EXPECT_EQ(text(memory / "relay" / "memory.memsw.limit_in_bytes"), "83886080");
    EXPECT_FALSE(fs::exists(memory / "egress" / "memory.memsw.limit_in_bytes"));

    // A process in both hierarchies, and down finds it in either.
    ASSERT_TRUE(moveToCgroups(machineCgroups(*cgroup, "egress"), 4242));
    EXPECT_EQ(text(memory / "egress" / "cgroup.procs"), "4242");
    EXPECT_EQ(text(pids / "egress" / "cgroup.procs"), "4242");
    put(pids / "relay" / "cgroup.procs", "17\n4242\n");
    EXPECT_EQ(cgroupProcesses(*cgroup), (std::vector<pid_t>{17, 4242}));

    // A machine's cgroup left with a process in it is not taken over.
    const auto taken = makeMachineCgroup(*cgroup, "relay", limits);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text,
              "the cgroup " + (pids / "relay").string() + " still holds processes");
  }
}

TEST(CgroupTest, UpReadsTheMachinesLimits) {
  struct Memory {
    const char* text;
    std::uint64_t bytes;  // 0 when refused with error
    std::string error;
  };
  const Memory sizes[] = {
      {"64M", 67108864, ""},
      {"64m", 67108864, ""},
      {"1G", 1073741824, ""},
      {"65536K", 67108864, ""},
      {"33554432", 33554432, ""},
      {"32M", 33554432, ""},
      {"64G", 68719476736, ""},
      {"31M", 0, "--machine-memory must be between 32 MiB and 64 GiB, not 31M"},
      {"65G", 0, "--machine-memory must be between 32 MiB and 64 GiB, not 65G"},
      {"100000000000000000G", 0,
       "--machine-memory must be between 32 MiB and 64 GiB, not 100000000000000000G"},
      {"0", 0, "--machine-memory must be between 32 MiB and 64 GiB, not 0"},
      {"64MB", 0, "--machine-memory needs a size such as 64M or 1G, not \"64MB\""},
      {"1.5G", 0, "--machine-memory needs a size such as 64M or 1G, not \"1.5G\""},
      {"-64M", 0, "--machine-memory needs a size such as 64M or 1G, not \"-64M\""},
      {"M", 0, "--machine-memory needs a size such as 64M or 1G, not \"M\""},
      {"", 0, "--machine-memory needs a size such as 64M or 1G, not \"\""},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.text);
    const auto read = parseMachineMemory(c.text);
    if (c.bytes == 0) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text, c.error);
    } else {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(*read, c.bytes);
    }
  }
  struct Pids {
    const char* text;
    std::uint32_t pids;
    std::string error;
  };
  const Pids counts[] = {
      {"96", 96, ""},
      {"32", 32, ""},
      {"65536", 65536, ""},
      {"31", 0, "--machine-pids must be between 32 and 65536, not 31"},
      {"65537", 0, "--machine-pids must be between 32 and 65536, not 65537"},
      {"9x", 0, "--machine-pids needs a number, not \"9x\""},
      {"", 0, "--machine-pids needs a number, not \"\""},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.text);
    const auto read = parseMachinePids(c.text);
    if (c.pids == 0) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text, c.error);
    } else {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(*read, c.pids);
    }
  }
  EXPECT_EQ(memoryText(64 * kMiB), "64 MiB");
  EXPECT_EQ(memoryText(2 * kGiB), "2 GiB");
  EXPECT_EQ(memoryText(1536 * 1024), "1536 KiB");
  EXPECT_EQ(memoryText(1000), "1000 bytes");
}

// The description keeps the cgroup down removes, and refuses one that is
// not the lab's.
TEST(CgroupTest, TheDescriptionKeepsTheLabsCgroupAndItsLimits) {
  Lab lab;
  lab.name = "a1";
  Machine egress;
  egress.name = "egress";
  egress.lab = "a1";
  lab.machines.push_back(egress);
  lab.limits = {128 * kMiB, 200};
  assignCgroup(
      lab, {CgroupVersion::V1,
            {"/sys/fs/cgroup/memory/x/meshward-lab-a1", "/sys/fs/cgroup/pids/meshward-lab-a1"}});
  const auto back = labFromJson(toJson(lab));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->cgroup, lab.cgroup);
  EXPECT_EQ(back->limits, lab.limits);
  EXPECT_EQ(back->machines.at(0).cgroups,
            (std::vector<std::string>{"/sys/fs/cgroup/memory/x/meshward-lab-a1/egress",
                                      "/sys/fs/cgroup/pids/meshward-lab-a1/egress"}));

  // Older descriptions have no cgroup, and their machines none either.
  const auto old = labFromJson(nlohmann::json::parse(R"({"machines": [{"name": "egress"}]})"));
  ASSERT_TRUE(old) << old.error().text;
  EXPECT_TRUE(old->cgroup.empty());
  EXPECT_TRUE(old->machines.at(0).cgroups.empty());
  EXPECT_EQ(old->limits, MachineLimits{});

  for (
      const char* bad : {
          R"({"name": "a1", "cgroup": {"version": 2, "folders": ["/sys/fs/cgroup/user.slice"]}})",
          R"({"name": "a1", "cgroup": {"version": 2, "folders": ["/sys/fs/cgroup/meshward-lab-b2"]}})",
          R"({"name": "a1", "cgroup": {"version": 2, "folders": ["meshward-lab-a1"]}})",
          R"({"name": "a1", "cgroup": {"version": 2, "folders": ["/sys/fs/cgroup/../../tmp/meshward-lab-a1"]}})",
          R"({"name": "a1", "cgroup": {"version": 1, "folders": ["/sys/fs/cgroup/pids/meshward-lab-a1"]}})",
          R"({"name": "a1", "cgroup": {"version": 3, "folders": []}})",
      }) {
    SCOPED_TRACE(bad);
    const auto refused = labFromJson(nlohmann::json::parse(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "bad lab description: its cgroup is not the lab's");
  }
}

// Every tmpfs the host's root mounts for a machine has its size, as the
// machine's df shows it.
TEST(MachineMountsTest, EveryTmpfsOfAMachineIsSized) {
  Lab lab;
  lab.name = "a1";
  lab.dir = "/run/meshward-lab-a1";
  Machine egress;
  egress.name = "egress";
  const std::string script = prepareScript(lab, egress, 2151710720U);
  std::vector<std::string> tmpfs;
  std::istringstream lines(script);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("-t tmpfs") != std::string::npos) {
      tmpfs.push_back(line);
    }
  }
  const std::vector<std::string> expected = {
      // The machine's /run, made aside and moved into place.
      "mount -n -t tmpfs -o mode=755,uid=2151710720,gid=2151710720,nosuid,nodev,size=8m tmpfs run",
      "mount -n -t tmpfs -o mode=755,uid=2151710720,gid=2151710720,nosuid,nodev,size=1m tmpfs "
      "run/lab",
      "mount -n -t tmpfs -o mode=700,uid=2151710720,gid=2151710720,nosuid,nodev,size=1m tmpfs "
      "/etc/wireguard",
      "mount -n -t tmpfs -o mode=700,uid=2151710720,gid=2151710720,nosuid,nodev,size=16m tmpfs "
      "/root",
      "mount -n -t tmpfs -o mode=755,nosuid,noexec,size=64k tmpfs /dev",
      "mount -n -t tmpfs -o mode=1777,uid=2151710720,gid=2151710720,nosuid,nodev,size=16m tmpfs "
      "/dev/shm",
      "mount -n -t tmpfs -o mode=1777,uid=2151710720,gid=2151710720,nosuid,nodev,size=32m tmpfs "
      "/tmp",
      "mount -n -t tmpfs -o mode=1777,uid=2151710720,gid=2151710720,nosuid,nodev,size=16m tmpfs "
      "/var/tmp",
      "mount -n -t tmpfs -o mode=755,uid=2151710720,gid=2151710720,nosuid,nodev,size=16m tmpfs "
      "/var/log",
      // The lab's folder shows empty.
      "  mount -n -t tmpfs -o ro,mode=755,size=4k tmpfs '/run/meshward-lab-a1'",
  };
  EXPECT_EQ(tmpfs, expected) << script;
  // /root starts with what the lab left for it; nothing of the machine's is
  // a bind into the lab's folder.
  EXPECT_NE(script.find("cp -a root/. /root/\n"), std::string::npos) << script;
  EXPECT_EQ(script.find("--bind root"), std::string::npos) << script;
  EXPECT_EQ(script.find("--bind wireguard"), std::string::npos) << script;
}

// The lab's folder is a tmpfs of its own whose size grows with the
// machines, and down takes it off again with whatever is mounted below.
TEST(LabFolderTmpfsTest, TheLabsFolderIsASizedTmpfsThatDownUnmounts) {
  ASSERT_EQ(::geteuid(), 0U) << "mounting needs root";
  EXPECT_EQ(labDirSize(9), 41 * kMiB);
  EXPECT_EQ(labDirSize(252), 284 * kMiB);
  const test::TempDir base;
  const fs::path dir = base.path() / "lab";
  {
    auto made = LabDir::createOnTmpfs(dir.string(), labDirSize(9));
    ASSERT_TRUE(made) << made.error().text;
    struct statfs fs {};
    ASSERT_EQ(::statfs(dir.c_str(), &fs), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(fs.f_blocks) * fs.f_bsize, 41 * kMiB);
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700U);
    // What the handle writes lands on the tmpfs.
    ASSERT_TRUE(made->writeSecret(".meshward-lab", "meshward lab\n"));
    ASSERT_TRUE(made->makeDir("machines/egress", 0700));
    // A full tmpfs refuses more, and the file system below gets nothing.
    const auto full = made->writeSecret("fill", std::string(42 * kMiB, 'x'));
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().text.find("no space left on device"), std::string::npos)
        << full.error().text;
  }
  // Something mounted below it too: down's unmount takes both.
  ASSERT_EQ(::mount("tmpfs", (dir / "machines" / "egress").c_str(), "tmpfs", 0, "size=1m"), 0);
  EXPECT_EQ(unmountAll(dir.string()),
            (std::vector<std::string>{"unmounted " + (dir / "machines" / "egress").string(),
                                      "unmounted " + dir.string()}));
  EXPECT_TRUE(fs::is_empty(dir)) << "the folder below had nothing of the lab's";
  EXPECT_EQ(unmountAll(dir.string()), std::vector<std::string>{});
}

TEST(LabFolderTmpfsTest, MountsUnderAFolderAreFoundDeepestFirst) {
  const std::string mountinfo =
      "22 1 0:21 / /run rw - tmpfs tmpfs rw\n"
      "30 22 0:40 / /run/meshward-lab-a1 rw - tmpfs tmpfs rw,size=41984k\n"
      "31 30 0:41 / /run/meshward-lab-a1/machines/egress rw - tmpfs tmpfs rw\n"
      "32 22 0:42 / /run/meshward-lab-a10 rw - tmpfs tmpfs rw\n"
      "33 30 0:43 / /run/meshward-lab-a1 rw - tmpfs tmpfs rw\n"
      "34 22 0:44 / /srv/my\\040lab rw - tmpfs tmpfs rw\n"
      "garbage\n";
  EXPECT_EQ(mountsUnder(mountinfo, "/run/meshward-lab-a1"),
            (std::vector<std::string>{"/run/meshward-lab-a1/machines/egress",
                                      "/run/meshward-lab-a1", "/run/meshward-lab-a1"}));
  EXPECT_EQ(mountsUnder(mountinfo, "/srv/my lab"), std::vector<std::string>{"/srv/my lab"});
  EXPECT_EQ(mountPoint("/a\\011b\\134c\\"), "/a\tb\\c\\");
}

// down removes the lab's cgroup and its machines' (here in a fake cgroup
// folder, whose empty folders go as the kernel's would), and unmounts the
// lab's folder.
TEST(LabFolderTmpfsTest, DownRemovesTheCgroupsAndTheFoldersTmpfs) {
  ASSERT_EQ(::geteuid(), 0U) << "the lab's folder is root's";
  const test::TempDir base;
  const fs::path dir = base.path() / "lab";
  const fs::path cgroups = base.path() / "cgroup";
  Lab lab;
  lab.name = "dncg";
  lab.dir = dir.string();
  for (const char* name : {"egress", "relay"}) {
    Machine m;
    m.name = name;
    m.lab = lab.name;
    lab.machines.push_back(m);
  }
  const std::string memory = (cgroups / "memory" / "meshward-lab-dncg").string();
  const std::string pids = (cgroups / "pids" / "meshward-lab-dncg").string();
  assignCgroup(lab, {CgroupVersion::V1, {memory, pids}});
  for (const auto& m : lab.machines) {
    for (const auto& folder : m.cgroups) {
      fs::create_directories(folder);
    }
  }
  {
    auto made = LabDir::createOnTmpfs(dir.string(), labDirSize(2));
    ASSERT_TRUE(made) << made.error().text;
    ASSERT_TRUE(made->writeSecret(".meshward-lab", "meshward lab\n"));
    ASSERT_TRUE(saveLab(*made, lab));
  }
  const auto done = down(dir.string(), "dncg");
  ASSERT_TRUE(done) << done.error().text;
  const std::vector<std::string> expected = {
      "removed cgroup " + memory + " and its 2 machine(s)",
      "removed cgroup " + pids + " and its 2 machine(s)",
      "unmounted " + dir.string(),
      "removed " + dir.string(),
  };
  EXPECT_EQ(*done, expected);
  EXPECT_FALSE(fs::exists(memory));
  EXPECT_FALSE(fs::exists(pids));
  EXPECT_FALSE(fs::exists(dir));
}

// A folder that is no lab's (no mark) is neither unmounted nor removed, even
// when it is empty and root's as a lab's would be.
TEST(LabFolderTmpfsTest, DownLeavesAMountThatIsNoLabsAlone) {
  ASSERT_EQ(::geteuid(), 0U) << "mounting needs root";
  const test::TempDir base;
  const fs::path dir = base.path() / "other";
  fs::create_directory(dir);
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0);
  const auto done = down(dir.string(), "dncg");
  ASSERT_TRUE(done) << done.error().text;
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream mounts;
  mounts << in.rdbuf();
  EXPECT_EQ(mountsUnder(mounts.str(), dir.string()), std::vector<std::string>{dir.string()});
  ASSERT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0);
}

}  // namespace
}  // namespace mw::lab
