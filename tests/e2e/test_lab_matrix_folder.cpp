// meshward-lab matrix on a real lab, as root: a hostile --out folder is
// refused before anything runs, and the matrix's runs take no settings from
// the matrix folder or the caller's HOME: the settings loader's look for
// .test.yaml and .env, traced, goes to the lab's own folder only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/lab_session.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mw::test {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The first test hands the matrix command folders it must refuse and compares exit code and output
// exactly; the second runs one matrix cell under strace and reads from the trace where settings
// files were looked for. Both work in a temporary folder, with settings naming a network "planted"
// as bait, which must not be taken up.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(LabMatrixFolder, HostileOutFoldersAreRefusedBeforeAnythingRuns) {
  const TempDir tmp;
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;  // after the path
  };
  const std::vector<Row> rows = {
      {"planted-link",
       [&](const fs::path& p) {
         // The link's target exists and is empty, so the link itself is the only ground for
         // refusal; the check after the loop looks here for anything written through it.
         fs::create_directory(tmp.path() / "target");
         fs::create_symlink(tmp.path() / "target", p);
       },
       " is a symbolic link"},
      {"another-users",
       [](const fs::path& p) {
         fs::create_directory(p);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       " belongs to another user (uid 65534)"},
      {"world-writable",
       [](const fs::path& p) {
         // mkdir's mode is cut by the umask, so chmod sets it exactly. The sticky bit in 01777
         // does not make the folder acceptable.
         fs::create_directory(p);
         ::chmod(p.c_str(), 01777);
       },
       " can be written by others (mode 1777)"},
      {"planted-settings",
       [](const fs::path& p) {
         // Owner and mode are in order here, which leaves the file inside as the one reason to
         // refuse.
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
         writeText(p / ".test.yaml", "network: planted\n");
       },
       " is not empty"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = tmp.path() / row.name;
    row.make(path);
    const auto run = LabSession::tryLab({"matrix", "--out", path.string(), "ping/healthy"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: matrix folder " + path.string() + row.error + "\n");
  }
  EXPECT_TRUE(fs::is_empty(tmp.path() / "target"));
}

// The paths of .test.yaml and .env files the traced processes opened.
std::vector<std::string> settingsFilesOpened(const std::string& trace) {
  std::vector<std::string> paths;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    const auto open = line.find("\"");
    // Without an opening quote this is npos too, so the one check below skips both kinds of line.
    const auto close = open == std::string::npos ? open : line.find('"', open + 1);
    if (close == std::string::npos) {
      continue;
    }
    // From `openat(AT_FDCWD, "/x/.env", O_RDONLY) = -1 ENOENT` this takes /x/.env. The call's
    // result is not read, so a look for an absent file counts as well.
    const auto path = line.substr(open + 1, close - open - 1);
    if (path.ends_with("/.test.yaml") || path.ends_with("/.env")) {
      paths.push_back(path);
    }
  }
  return paths;
}

TEST(LabMatrixFolder, TheRunsLookForSettingsInTheLabsFolderOnly) {
  const LabSession session;
  const TempDir tmp;
  const auto out = tmp.path() / "matrix";
  const auto trace = tmp.path() / "trace";
  const auto home = tmp.path() / "home";
  writeText(home / ".test.yaml", "network: planted\n");
  writeText(home / ".env", "NETWORK=planted\n");
  ProcessOptions options;
  options.env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                 {"MESHWARD_LAB_NAME", session.name()},
                 {"HOME", home.string()}};
  // The working directory holds the planted files too, so a lookup there or in HOME would show in
  // the trace.
  options.cwd = home.string();
  options.timeout = std::chrono::seconds(600);
  // With -f strace follows child processes, so the runs the matrix starts are traced as well; it
  // exits with the traced command's own code.
  const auto run = runProcess(
      {"/usr/bin/strace", "-f", "-qq", "-e", "trace=open,openat", "-o", trace.string(),
       MW_LAB_BINARY, "matrix", "--out", out.string(), "--deadline", "30", "ping/healthy"},
      options);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // The cell's folders and the reports, made through the folder's handle.
  const auto log = fileText(out / "ping/healthy/run/ping.log");
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find("planted"), std::string::npos);
  EXPECT_THAT(fileText(out / "matrix.md"), ::testing::HasSubstr("ping/healthy"));
  const auto opened = settingsFilesOpened(fileText(trace));
  // An empty list would let the loop below pass without checking a path.
  ASSERT_THAT(opened, Not(IsEmpty())) << "no look for .test.yaml or .env was traced";
  for (const auto& path : opened) {
    // The closing slash keeps a sibling out: /x/lab1 would otherwise match /x/lab10/.env.
    EXPECT_THAT(path, StartsWith(session.dir().string() + "/")) << path;
  }
}

}  // namespace
}  // namespace mw::test
