// Which folders the lab accepts for its keys and state (--dir): only a
// root-only folder, not a symbolic link, in a parent nobody else may write.
// And how the lab writes in it: relative to the folder's handle, never
// following a symbolic link, and never into a folder put in its place.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lab/lab_dir.hpp"
#include "lab/layout.hpp"
#include "lab/secrets.hpp"
#include "support/temp_dir.hpp"

namespace mw::test {
namespace {

namespace fs = std::filesystem;

struct DirCase {
  const char* name;
  // Makes base/parent/lab (or leaves it out) in a way the case describes.
  std::function<void(const fs::path& parent, const fs::path& lab)> make;
  // The error with PARENT and LAB standing for the paths; empty when accepted.
  std::string error;
};

std::string substituted(std::string text, const fs::path& parent, const fs::path& lab) {
  for (const auto& [word, value] : {std::pair{std::string("PARENT"), parent.string()},
                                    std::pair{std::string("LAB"), lab.string()}}) {
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
      text.replace(at, word.size(), value);
      at += value.size();
    }
  }
  return text;
}

void makeDir(const fs::path& path, mode_t mode) {
  fs::create_directory(path);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST(LabDirTest, OnlyARootOnlyFolderInASafeParentIsAccepted) {
  constexpr uid_t kNobody = 65534;
  const std::vector<DirCase> cases = {
      {"new folder", [](const fs::path&, const fs::path&) {}, ""},
      {"root-only folder", [](const fs::path&, const fs::path& lab) { makeDir(lab, 0700); }, ""},
      {"readable by others", [](const fs::path&, const fs::path& lab) { makeDir(lab, 0755); },
       "refusing LAB: its mode is 0755, not 0700"},
      {"group-writable", [](const fs::path&, const fs::path& lab) { makeDir(lab, 0770); },
       "refusing LAB: its mode is 0770, not 0700"},
      {"symbolic link to a good folder",
       [](const fs::path& parent, const fs::path& lab) {
         makeDir(parent / "real", 0700);
         fs::create_directory_symlink(parent / "real", lab);
       },
       "refusing LAB: it is a symbolic link"},
      {"someone else's folder",
       [](const fs::path&, const fs::path& lab) {
         makeDir(lab, 0700);
         ASSERT_EQ(chown(lab.c_str(), kNobody, kNobody), 0);
       },
       "refusing LAB: it is not owned by root"},
      {"a file",
       [](const fs::path&, const fs::path& lab) {
         const int fd = creat(lab.c_str(), 0600);
         ASSERT_GE(fd, 0);
         close(fd);
       },
       "refusing LAB: it is not a folder"},
      {"parent writable by everyone",
       [](const fs::path& parent, const fs::path&) { makeDir(parent, 01777); },
       "refusing LAB: its parent PARENT may be written by others than root; choose another --dir"},
      {"parent of another user",
       [](const fs::path& parent, const fs::path&) {
         makeDir(parent, 0755);
         ASSERT_EQ(chown(parent.c_str(), kNobody, kNobody), 0);
       },
       "refusing LAB: its parent PARENT may be written by others than root; choose another --dir"},
  };
  ASSERT_EQ(geteuid(), 0U) << "the lab's folder checks need root";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir base;
    const fs::path parent = base.path() / "parent";
    const fs::path lab = parent / "lab";
    makeDir(parent, 0755);
    c.make(parent, lab);
    const auto checked = lab::checkLabDir(lab.string());
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().text;
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().text, substituted(c.error, parent, lab));
    }
  }
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeText(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// What a folder holds, one line per entry in name order, links never
// followed: "ssh/ 0700" for a folder, "ssh@" for a symbolic link,
// "ssh/key 0600 text" for a file (without its text when withText is unset).
std::vector<std::string> listing(const fs::path& root, bool withText = true) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    struct stat info {};
    if (lstat(entry.path().c_str(), &info) != 0) {
      lines.push_back(name + " (gone)");
    } else if (S_ISLNK(info.st_mode)) {
      lines.push_back(name + "@");
    } else {
      const std::string mode = fmt::format("{:04o}", info.st_mode & 07777);
      if (S_ISDIR(info.st_mode)) {
        lines.push_back(name + "/ " + mode);
      } else {
        lines.push_back(name + " " + mode + (withText ? " " + slurp(entry.path()) : ""));
      }
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

using Lines = std::vector<std::string>;

// A lab's folder "lab" (root's, 0700) in a root-only temporary folder, and
// beside it "other", where planted links point.
class LabDirHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0U) << "the lab's folder is root's";
    makeDir(lab_, 0700);
    makeDir(other_, 0700);
  }

  const TempDir base_;
  const fs::path lab_ = base_.path() / "lab";
  const fs::path other_ = base_.path() / "other";
};

// Something done through the handle; reads give what they read, the rest "".
using Operation = std::function<std::expected<std::string, Error>(const lab::LabDir&)>;

Operation writeSecret(std::string name) {
  return [name](const lab::LabDir& dir) -> std::expected<std::string, Error> {
    if (auto written = dir.writeSecret(name, "secret"); !written) {
      return std::unexpected(written.error());
    }
    return "";
  };
}

Operation makeSubDir(std::string name) {
  return [name](const lab::LabDir& dir) -> std::expected<std::string, Error> {
    if (auto made = dir.makeDir(name, 0700); !made) {
      return std::unexpected(made.error());
    }
    return "";
  };
}

Operation appendLog(std::string name) {
  return [name](const lab::LabDir& dir) -> std::expected<std::string, Error> {
    auto log = dir.openLog(name);
    if (!log) {
      return std::unexpected(log.error());
    }
    if (::write(log->get(), "line", 4) != 4) {
      return std::unexpected(Error{"short write"});
    }
    return "";
  };
}

Operation readFile(std::string name) {
  return [name](const lab::LabDir& dir) { return dir.readFile(name); };
}

struct HandleCase {
  const char* name;
  // Puts files, folders or links in lab and other before the operation.
  std::function<void(const fs::path& lab, const fs::path& other)> plant;
  Operation operation;
  std::string error;   // with PARENT and LAB for the paths; empty when it succeeds
  std::string result;  // what a read gives
  Lines lab;           // what the lab's folder holds afterwards
  Lines other;         // and the other folder
};

TEST_F(LabDirHandleTest, MakesFilesOnlyInsideItsFolderAndFollowsNoLink) {
  const auto none = [](const fs::path&, const fs::path&) {};
  const auto target = [](const fs::path& other) { writeText(other / "target", "target", 0600); };
  const std::vector<HandleCase> cases = {
      {"a new secret", none, writeSecret("master_key"), "", "", {"master_key 0600 secret"}, {}},
      {"a secret replacing a file readable by others",
       [](const fs::path& lab, const fs::path&) { writeText(lab / "master_key", "old", 0644); },
       writeSecret("master_key"),
       "",
       "",
       {"master_key 0600 secret"},
       {}},
      {"a secret where a symbolic link is planted: the link is replaced, its target kept",
       [&](const fs::path& lab, const fs::path& other) {
         target(other);
         fs::create_symlink(other / "target", lab / "master_key");
       },
       writeSecret("master_key"),
       "",
       "",
       {"master_key 0600 secret"},
       {"target 0600 target"}},
      {"a secret in a sub-folder",
       [](const fs::path& lab, const fs::path&) { makeDir(lab / "ssh", 0700); },
       writeSecret("ssh/authorized_keys"),
       "",
       "",
       {"ssh/ 0700", "ssh/authorized_keys 0600 secret"},
       {}},
      {"a secret under a sub-folder that is a symbolic link",
       [](const fs::path& lab, const fs::path& other) { fs::create_symlink(other, lab / "ssh"); },
       writeSecret("ssh/authorized_keys"),
       "refusing LAB/ssh: it is a symbolic link",
       "",
       {"ssh@"},
       {}},
      {"a secret under a deeper sub-folder that is a symbolic link",
       [](const fs::path& lab, const fs::path& other) {
         makeDir(lab / "machines", 0700);
         fs::create_symlink(other, lab / "machines" / "server");
       },
       writeSecret("machines/server/meshward.conf"),
       "refusing LAB/machines/server: it is a symbolic link",
       "",
       {"machines/ 0700", "machines/server@"},
       {}},
      {"a secret in a missing sub-folder",
       none,
       writeSecret("ssh/authorized_keys"),
       "open LAB/ssh: no such file or directory",
       "",
       {},
       {}},
      {"a secret named out of the folder",
       none,
       writeSecret("../escape"),
       "refusing ../escape: it is not a name inside LAB",
       "",
       {},
       {}},
      {"a secret named through ..",
       [](const fs::path& lab, const fs::path&) { makeDir(lab / "ssh", 0700); },
       writeSecret("ssh/../master_key"),
       "refusing ssh/../master_key: it is not a name inside LAB",
       "",
       {"ssh/ 0700"},
       {}},
      {"a secret named by an absolute path",
       none,
       writeSecret((base_.path() / "escape").string()),
       "refusing PARENT/escape: it is not a name inside LAB",
       "",
       {},
       {}},
      {"sub-folders made one by one",
       none,
       makeSubDir("machines/server/root"),
       "",
       "",
       {"machines/ 0700", "machines/server/ 0700", "machines/server/root/ 0700"},
       {}},
      {"a sub-folder that exists gets the mode",
       [](const fs::path& lab, const fs::path&) { makeDir(lab / "ssh", 0755); },
       makeSubDir("ssh"),
       "",
       "",
       {"ssh/ 0700"},
       {}},
      {"a sub-folder on the way that is a symbolic link",
       [](const fs::path& lab, const fs::path& other) {
         fs::create_symlink(other, lab / "machines");
       },
       makeSubDir("machines/server"),
       "refusing LAB/machines: it is a symbolic link",
       "",
       {"machines@"},
       {}},
      {"a sub-folder on the way that is a file",
       [](const fs::path& lab, const fs::path&) { writeText(lab / "machines", "x", 0600); },
       makeSubDir("machines/server"),
       "refusing LAB/machines: it is not a folder",
       "",
       {"machines 0600 x"},
       {}},
      {"a sub-folder named out of the folder",
       none,
       makeSubDir("machines/../../escape"),
       "refusing machines/../../escape: it is not a name inside LAB",
       "",
       {},
       {}},
      {"a new log", none, appendLog("daemon.log"), "", "", {"daemon.log 0600 line"}, {}},
      {"a log is appended to",
       [](const fs::path& lab, const fs::path&) { writeText(lab / "daemon.log", "old ", 0600); },
       appendLog("daemon.log"),
       "",
       "",
       {"daemon.log 0600 old line"},
       {}},
      {"a log where a symbolic link is planted",
       [&](const fs::path& lab, const fs::path& other) {
         target(other);
         fs::create_symlink(other / "target", lab / "daemon.log");
       },
       appendLog("daemon.log"),
       "refusing LAB/daemon.log: it is a symbolic link",
       "",
       {"daemon.log@"},
       {"target 0600 target"}},
      {"a read",
       [](const fs::path& lab, const fs::path&) { writeText(lab / "lab.json", "{}", 0600); },
       readFile("lab.json"),
       "",
       "{}",
       {"lab.json 0600 {}"},
       {}},
      {"a read of a symbolic link",
       [&](const fs::path& lab, const fs::path& other) {
         target(other);
         fs::create_symlink(other / "target", lab / "lab.json");
       },
       readFile("lab.json"),
       "refusing LAB/lab.json: it is a symbolic link",
       "",
       {"lab.json@"},
       {"target 0600 target"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lab_);
    fs::remove_all(other_);
    makeDir(lab_, 0700);
    makeDir(other_, 0700);
    c.plant(lab_, other_);
    auto dir = lab::LabDir::open(lab_.string());
    ASSERT_TRUE(dir.has_value()) << dir.error().text;
    const auto done = c.operation(*dir);
    if (c.error.empty()) {
      ASSERT_TRUE(done.has_value()) << done.error().text;
      EXPECT_EQ(*done, c.result);
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().text, substituted(c.error, base_.path(), lab_));
    }
    EXPECT_EQ(listing(lab_), c.lab);
    EXPECT_EQ(listing(other_), c.other);
    EXPECT_EQ(listing(base_.path(), false).size(), c.lab.size() + c.other.size() + 2)
        << "nothing beside lab and other";
  }
}

TEST_F(LabDirHandleTest, AFolderSwappedForALinkAfterOpeningGetsNoWrites) {
  struct SwapCase {
    const char* name;
    std::vector<Operation> operations;
    Lines written;  // what the folder opened holds afterwards
  };
  const std::vector<SwapCase> cases = {
      {"a secret", {writeSecret("lab.json")}, {"lab.json 0600 secret"}},
      {"a sub-folder and a file in it",
       {makeSubDir("machines/server"), writeSecret("machines/server/meshward.conf")},
       {"machines/ 0700", "machines/server/ 0700", "machines/server/meshward.conf 0600 secret"}},
      {"a log", {appendLog("daemon.log")}, {"daemon.log 0600 line"}},
  };
  const fs::path moved = base_.path() / "moved";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lab_);
    fs::remove_all(moved);
    fs::remove_all(other_);
    makeDir(lab_, 0700);
    makeDir(other_, 0700);
    auto dir = lab::LabDir::open(lab_.string());
    ASSERT_TRUE(dir.has_value()) << dir.error().text;
    // The folder goes away and a link to another takes its name.
    fs::rename(lab_, moved);
    fs::create_symlink(other_, lab_);
    for (const auto& operation : c.operations) {
      const auto done = operation(*dir);
      ASSERT_TRUE(done.has_value()) << done.error().text;
    }
    EXPECT_EQ(listing(moved), c.written);
    EXPECT_EQ(listing(other_), Lines{});
  }
}

TEST_F(LabDirHandleTest, OpeningChecksTheFolderAndCreatingMakesItRootOnly) {
  // The umask would leave a new folder 0500: it gets 0700 all the same.
  const fs::path fresh = base_.path() / "fresh";
  const mode_t umaskBefore = umask(0277);
  const auto made = lab::LabDir::create(fresh.string());
  umask(umaskBefore);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  EXPECT_EQ(listing(base_.path()), (Lines{"fresh/ 0700", "lab/ 0700", "other/ 0700"}));
  EXPECT_TRUE(lab::LabDir::create(fresh.string()).has_value()) << "an existing lab's folder";

  const auto missing = lab::LabDir::open((base_.path() / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text,
            substituted("open PARENT/missing: no such file or directory", base_.path(), lab_));

  fs::create_symlink(lab_, base_.path() / "link");
  for (auto* open : {&lab::LabDir::open, &lab::LabDir::create}) {
    const auto linked = (*open)((base_.path() / "link").string());
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().text,
              substituted("refusing PARENT/link: it is a symbolic link", base_.path(), lab_));
  }
}

// Reads take only a regular file of one name, of at most the size allowed:
// a FIFO, a device, a folder, a hard link or an oversized file planted under
// a name the lab reads is refused, and a FIFO without a writer never blocks.
TEST_F(LabDirHandleTest, ReadsOnlyARegularFileOfOneNameWithinTheLimit) {
  struct ReadCase {
    const char* name;
    std::function<void(const fs::path& lab)> plant;
    std::string error;  // with LAB for the lab's folder; empty when read
    std::size_t size;   // the size read
  };
  const std::size_t limit = lab::LabDir::kMaxFileSize;
  const std::vector<ReadCase> cases = {
      {"a file at the limit",
       [&](const fs::path& lab) { writeText(lab / "lab.json", std::string(limit, 'x'), 0600); }, "",
       limit},
      {"a file over the limit",
       [&](const fs::path& lab) { writeText(lab / "lab.json", std::string(limit + 1, 'x'), 0600); },
       "refusing LAB/lab.json: it holds 1048577 bytes, more than 1048576", 0},
      {"a FIFO",
       [](const fs::path& lab) { ASSERT_EQ(mkfifo((lab / "lab.json").c_str(), 0600), 0); },
       "refusing LAB/lab.json: it is not a regular file", 0},
      {"a character device",
       [](const fs::path& lab) {
         ASSERT_EQ(mknod((lab / "lab.json").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
       },
       "refusing LAB/lab.json: it is not a regular file", 0},
      {"a folder", [](const fs::path& lab) { makeDir(lab / "lab.json", 0700); },
       "refusing LAB/lab.json: it is not a regular file", 0},
      {"a hard link to a file elsewhere",
       [&](const fs::path& lab) {
         writeText(other_ / "secret", "elsewhere", 0600);
         fs::create_hard_link(other_ / "secret", lab / "lab.json");
       },
       "refusing LAB/lab.json: it has other names (hard links)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lab_);
    fs::remove_all(other_);
    makeDir(lab_, 0700);
    makeDir(other_, 0700);
    c.plant(lab_);
    // Were the FIFO's open waiting for a writer, this one would find the
    // reader there after 1 s (and let the read go on).
    std::atomic<bool> readerWaited = false;
    std::jthread writer;
    if (std::string(c.name) == "a FIFO") {
      writer = std::jthread([path = lab_ / "lab.json", &readerWaited] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          readerWaited = true;
          ::close(fd);
        }
      });
    }
    auto dir = lab::LabDir::open(lab_.string());
    ASSERT_TRUE(dir.has_value()) << dir.error().text;
    const auto read = dir->readFile("lab.json");
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(read->size(), c.size);
    } else {
      ASSERT_FALSE(read.has_value()) << "read " << read->size() << " bytes";
      EXPECT_EQ(read.error().text, substituted(c.error, base_.path(), lab_));
    }
    if (writer.joinable()) {
      writer.join();
    }
    EXPECT_FALSE(readerWaited) << "the read waited for a writer";
  }
  // The lab's description is read the same way, and the refusal says so.
  fs::remove_all(lab_);
  makeDir(lab_, 0700);
  ASSERT_EQ(mkfifo((lab_ / "lab.json").c_str(), 0600), 0);
  const auto lab = lab::loadLab(lab_.string());
  ASSERT_FALSE(lab.has_value());
  EXPECT_EQ(lab.error().text,
            substituted("no lab at LAB (refusing LAB/lab.json: it is not a regular file)",
                        base_.path(), lab_));
}

TEST_F(LabDirHandleTest, KeysAreMadeThroughTheHandleWithTheirModes) {
  auto dir = lab::LabDir::open(lab_.string());
  ASSERT_TRUE(dir.has_value()) << dir.error().text;
  const auto made = lab::makeKeys(*dir);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  // A host key for each machine with an sshd (not internet), and the
  // known_hosts that lists them by address.
  lab::Lab described;
  for (const auto& [name, role, address] :
       {std::tuple{"internet", lab::Role::Internet, "198.18.9.2"},
        std::tuple{"server", lab::Role::Mesh, "198.18.9.10"},
        std::tuple{"extclient", lab::Role::Outside, "198.18.9.11"}}) {
    lab::Machine m;
    m.name = name;
    m.role = role;
    m.address = address;
    described.machines.push_back(m);
  }
  const auto hosts = lab::makeHostKeys(*dir, described);
  ASSERT_TRUE(hosts.has_value()) << hosts.error().text;
  // ssh-keygen's own folder is gone; the public keys stay readable, as it makes them.
  EXPECT_EQ(listing(lab_, false),
            (Lines{"cloud_token 0600", "control_token 0600", "master_key 0600", "ssh/ 0700",
                   "ssh/authorized_keys 0600", "ssh/host_extclient_ed25519 0600",
                   "ssh/host_extclient_ed25519.pub 0644", "ssh/host_server_ed25519 0600",
                   "ssh/host_server_ed25519.pub 0644", "ssh/known_hosts 0600",
                   "ssh/lab_ed25519 0600", "ssh/lab_ed25519.pub 0644"}));
  const std::string pub = slurp(lab_ / "ssh/lab_ed25519.pub");
  EXPECT_TRUE(pub.starts_with("ssh-ed25519 ")) << pub;
  EXPECT_TRUE(pub.ends_with(" meshward-lab\n")) << pub;
  EXPECT_EQ(slurp(lab_ / "ssh/authorized_keys"), pub);
  const std::string server = slurp(lab_ / "ssh/host_server_ed25519.pub");
  const std::string extclient = slurp(lab_ / "ssh/host_extclient_ed25519.pub");
  EXPECT_TRUE(server.ends_with(" meshward-lab server\n")) << server;
  EXPECT_NE(server.substr(0, 80), extclient.substr(0, 80));
  EXPECT_NE(server.substr(0, 80), pub.substr(0, 80));
  // "ssh-ed25519 AAAA... meshward-lab server\n" without its comment.
  const auto keyOf = [](const std::string& line) {
    return line.substr(0, line.find(' ', line.find(' ') + 1));
  };
  EXPECT_EQ(slurp(lab_ / "ssh/known_hosts"),
            "198.18.9.10 " + keyOf(server) + "\n198.18.9.11 " + keyOf(extclient) + "\n");
  EXPECT_TRUE(slurp(lab_ / "ssh/lab_ed25519").starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_EQ(slurp(lab_ / "master_key").size(), 49U) << "24 bytes as hex and a line feed";
  EXPECT_EQ(slurp(lab_ / "cloud_token").size(), 65U) << "32 bytes as hex and a line feed";
}

}  // namespace
}  // namespace mw::test
