// The matrix folder under the rules of meshward-suite's run folder: hostile
// --out folders refused, nothing written through a link planted inside, and
// the settings of the matrix's runs the lab's alone (the tests run as root;
// uid 65534 is another user).

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lab/layout.hpp"
#include "matrix/run.hpp"
#include "support/temp_dir.hpp"

namespace mw::matrixtest {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

void touch(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

TEST(MatrixFolder, HostileOutFoldersAreRefused) {
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> make;  // what is at the path beforehand
    std::string error;                          // {} is the path
  };
  const std::vector<Row> rows = {
      {"link-to-empty",
       [](const fs::path& p) {
         ::mkdir((p.string() + "-target").c_str(), 0700);
         fs::create_symlink(p.string() + "-target", p);
       },
       "matrix folder {} is a symbolic link"},
      {"dangling-link", [](const fs::path& p) { fs::create_symlink("/nonexistent-matrix", p); },
       "matrix folder {} is a symbolic link"},
      {"another-users",
       [](const fs::path& p) {
         ::mkdir(p.c_str(), 0700);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "matrix folder {} belongs to another user (uid 65534)"},
      {"group-writable",
       [](const fs::path& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0770);
       },
       "matrix folder {} can be written by others (mode 0770)"},
      {"world-writable-sticky",
       [](const fs::path& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 01777);
       },
       "matrix folder {} can be written by others (mode 1777)"},
      // A configuration file waiting for a HOME inside the folder.
      {"not-empty",
       [](const fs::path& p) {
         ::mkdir(p.c_str(), 0700);
         touch(p / ".test.yaml");
       },
       "matrix folder {} is not empty"},
      {"a-file", [](const fs::path& p) { touch(p); }, "matrix folder {} is not a directory"},
  };
  const test::TempDir tmp;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = tmp.path() / row.name;
    row.make(path);
    const auto folder = matrix::openMatrixFolder(path);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().text, fmt::format(fmt::runtime(row.error), path.string()));
    EXPECT_FALSE(fs::exists(path / "matrix.md"));
  }
  // Nothing was made through the link.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "link-to-empty-target"));
  // What it takes: a new folder (0700 whatever the umask) or an empty one of ours.
  for (const auto* name : {"new/with/parents", "ours-0700"}) {
    SCOPED_TRACE(name);
    const auto path = tmp.path() / name;
    if (std::string(name) == "ours-0700") {
      ::mkdir(path.c_str(), 0700);
    }
    const auto folder = matrix::openMatrixFolder(path);
    ASSERT_TRUE(folder.has_value()) << folder.error().text;
    EXPECT_EQ(modeOf(path), 0700U);
  }
}

// Without --out: a new folder in meshward-matrix of the working folder,
// never one that another matrix of the same second holds.
TEST(MatrixFolder, DefaultFolderIsNewEachTime) {
  const test::TempDir tmp;
  const auto before = fs::current_path();
  fs::current_path(tmp.path());
  const auto first = matrix::openMatrixFolder("");
  const auto second = matrix::openMatrixFolder("");
  fs::current_path(before);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_NE(first->path(), second->path());
  EXPECT_EQ(first->path().parent_path(), "meshward-matrix");
  EXPECT_EQ(modeOf(tmp.path() / first->path()), 0700U);
  EXPECT_EQ(modeOf(tmp.path() / second->path()), 0700U);
}

// Links planted in the folder after it was opened (where a run's folder or a
// report would go) are never followed; a name taken is an error, not a file
// replaced.
TEST(MatrixFolder, PlantedLinksAndFilesInsideAreNeverWrittenThrough) {
  const test::TempDir tmp;
  const test::TempDir outside;
  const auto target = outside.write("target", "untouched\n");
  const auto out = tmp.path() / "matrix";
  const auto folder = matrix::openMatrixFolder(out);
  ASSERT_TRUE(folder.has_value()) << folder.error().text;
  fs::create_symlink(outside.path(), out / "prepare");
  fs::create_symlink(outside.path(), out / "relay");
  fs::create_symlink(target, out / "matrix.md");

  fs::create_directories(out / "ping/healthy/run");

  // A run's own folder is new; those on the way are never links.
  const auto prepare = matrix::newRunFolder(*folder, "prepare");
  ASSERT_FALSE(prepare.has_value());
  EXPECT_EQ(prepare.error().text, "create " + (out / "prepare").string() + ": file exists");
  const auto taken = matrix::newRunFolder(*folder, "ping/healthy/run");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().text, "create " + (out / "ping/healthy/run").string() + ": file exists");
  const auto run = matrix::newRunFolder(*folder, "relay/agent-stop@relayed/run");
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().text, "run folder " + (out / "relay").string() + " is a symbolic link");

  // A cell's folders, made one name at a time, each 0700; the scenario's
  // folder is shared by its cells.
  const auto cell = matrix::newRunFolder(*folder, "ping/loss@ingress/run");
  ASSERT_TRUE(cell.has_value()) << cell.error().text;
  EXPECT_EQ(cell->path(), out / "ping/loss@ingress/run");
  for (const auto* made : {"ping/loss@ingress", "ping/loss@ingress/run"}) {
    EXPECT_EQ(modeOf(out / made), 0700U) << made;
  }
  const auto reset = matrix::newRunFolder(*folder, "ping/loss@ingress/reset");
  ASSERT_TRUE(reset.has_value()) << reset.error().text;

  const auto errors = matrix::writeMatrixReports(*folder, matrix::MatrixReport{});
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].text, "create " + (out / "matrix.md").string() + ": file exists");
  EXPECT_EQ(outside.read("target"), "untouched\n");
  EXPECT_EQ(fs::directory_entry(outside.path()).is_directory(), true);
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(modeOf(out / "matrix.html"), 0600U);
  EXPECT_THAT(tmp.read("matrix/matrix.html"), ::testing::HasSubstr("<html"));
}

// Sets a variable of the process for one test and puts it back afterwards.
class EnvFor {
 public:
  EnvFor(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {  // NOLINT(concurrency-mt-unsafe)
      old_ = old;
    }
    ::setenv(name_.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
  EnvFor(const EnvFor&) = delete;
  EnvFor& operator=(const EnvFor&) = delete;
  ~EnvFor() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::unsetenv(name_.c_str());  // NOLINT(concurrency-mt-unsafe)
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The matrix's runs take the lab's settings and nothing else: neither the
// caller's environment nor a .env or .test.yaml in the caller's HOME or
// working folder reach them.
TEST(MatrixFolder, SettingsAreTheLabsAlone) {
  const test::TempDir tmp;
  lab::Lab lab;
  lab.dir = (tmp.path() / "lab").string();
  lab.network = "harbor";
  lab.tag = "meshward-lab";
  ASSERT_EQ(::mkdir(lab.dir.c_str(), 0700), 0);
  tmp.write("lab/services.json",
            R"({"api": "http://127.0.0.1:9/api", "cloud": "http://127.0.0.1:9/cloud"})");
  tmp.write("lab/ssh/lab_ed25519", "LAB KEY\n");
  tmp.write("lab/ssh/known_hosts", "");
  tmp.write("lab/master_key", "lab-master\n");
  tmp.write("lab/cloud_token", "lab-token\n");
  ::chmod((tmp.path() / "lab/ssh").c_str(), 0700);

  const std::string planted = "network: planted\nranges: [planted]\ndebug: true\n";
  tmp.write("home/.test.yaml", planted);
  tmp.write("home/.env", "RANGES=planted\nDEBUG=true\n");
  tmp.write("home/.ssh/id_ed25519", "CALLER KEY\n");
  tmp.write("work/.test.yaml", planted);
  tmp.write("work/.env", "RANGES=planted\nDEBUG=true\n");
  const EnvFor home("HOME", (tmp.path() / "home").string());
  const EnvFor ranges("RANGES", "from-the-callers-environment");
  const EnvFor debug("DEBUG", "true");
  const auto before = fs::current_path();
  fs::current_path(tmp.path() / "work");
  const auto settings = matrix::labSettings(lab);
  fs::current_path(before);

  ASSERT_TRUE(settings.has_value()) << settings.error().text;
  EXPECT_EQ(settings->Network, "harbor");
  EXPECT_EQ(settings->Api, "http://127.0.0.1:9/api");
  EXPECT_EQ(settings->Masterkey, "lab-master");
  EXPECT_EQ(settings->Key, "LAB KEY\n");
  EXPECT_EQ(settings->KnownHosts, lab.dir + "/ssh/known_hosts");
  EXPECT_THAT(settings->Ranges, ::testing::ElementsAre("10.0.3.0/24"));  // the option's default
  EXPECT_FALSE(settings->Debug);
}

}  // namespace
}  // namespace mw::matrixtest
