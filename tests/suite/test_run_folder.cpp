/*
 * Exercises RunFolder against a real file system: which paths it opens, how it names new folders
 * when several callers compete, and how it writes and reads files inside. Each test makes its own
 * temporary directory, prepares what is on disk, calls the folder and then looks at the disk
 * again. Failures come back as values whose text is compared whole, so a changed message fails a
 * test here. Order matters: open wants an empty folder, so links inside it are planted only after
 * it has returned.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "suite/run_folder.hpp"
#include "support/temp_dir.hpp"

namespace mw::suite {
namespace {

namespace fs = std::filesystem;

// lstat reports a link itself instead of its target. The mask 07777 keeps the set-id and sticky
// bits beside the permissions, so an unexpected one shows up too. A failed call is recorded as a
// test failure and yields 0, as info starts zeroed.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// What --out accepts and refuses (the tests run as root; uid 65534 is
// another user).
TEST(RunFolder, OutFolderRules) {
  struct Row {
    // Serves as trace text and as the path below the temporary directory, so no two rows may share
    // a name.
    std::string name;
    std::function<void(const fs::path&)> make;  // what is at the path beforehand
    // {} stands for the folder's path, filled in at the check because the temporary directory does
    // not exist yet when the table is built.
    std::string error;                          // "" when accepted
  };
  // Rows that need wider modes call chmod after mkdir, since the umask trims what mkdir is given:
  // under 022, asking for 0770 would leave 0750.
  const std::vector<Row> rows = {
      {"missing", [](const fs::path&) {}, ""},
      {"missing/parents", [](const fs::path&) {}, ""},
      {"ours-0700", [](const fs::path& p) { ::mkdir(p.c_str(), 0700); }, ""},
      {"ours-0755",
       [](const fs::path& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0755);
       },
       ""},
      {"another-users",
       [](const fs::path& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0777);
         // The mode is 0777 as well, yet the expected text names the owner: ownership is judged
         // before the mode.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "run folder {} belongs to another user (uid 65534)"},
      {"another-users-0700",
       [](const fs::path& p) {
         ::mkdir(p.c_str(), 0700);
         // With 0700 the mode gives no reason to refuse, so the owner alone must.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "run folder {} belongs to another user (uid 65534)"},
      {"group-writable",
       [](const fs::path& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0770);
       },
       "run folder {} can be written by others (mode 0770)"},
      {"world-writable",
       [](const fs::path& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 01757);
       },
       "run folder {} can be written by others (mode 1757)"},
      {"not-empty",
       [](const fs::path& p) {
         ::mkdir(p.c_str(), 0700);
         ::mkdir((p / ".hidden").c_str(), 0700);
       },
       "run folder {} is not empty"},
      {"link-to-empty",
       [](const fs::path& p) {
         ::mkdir((p.string() + "-target").c_str(), 0700);
         // The target is an empty 0700 folder that would be accepted under its own path, so the
         // link is the only reason to refuse.
         fs::create_symlink(p.string() + "-target", p);
       },
       "run folder {} is a symbolic link"},
      {"dangling-link", [](const fs::path& p) { fs::create_symlink("/nonexistent-run-folder", p); },
       "run folder {} is a symbolic link"},
      {"file",
       [](const fs::path& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
         ::close(fd);
       },
       "run folder {} is not a directory"},
  };
  const test::TempDir tmp;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = tmp.path() / row.name;
    // Must come before open, which creates a missing folder as well as checking an existing one.
    row.make(path);
    const auto folder = RunFolder::open(path);
    if (row.error.empty()) {
      ASSERT_TRUE(folder.has_value()) << folder.error().text;
      EXPECT_EQ(folder->path(), path);
      ASSERT_TRUE(folder->writeFile("summary.md", "x").has_value());
      EXPECT_EQ(modeOf(path / "summary.md"), 0600U);
      if (row.name.starts_with("missing")) {
        // Only these rows leave the creation to open; the others set a mode of their own.
        EXPECT_EQ(modeOf(path), 0700U);
      }
    } else {
      ASSERT_FALSE(folder.has_value());
      // The format string comes from the table at run time, so fmt::runtime is needed to get past
      // the compile-time check.
      EXPECT_EQ(folder.error().text, fmt::format(fmt::runtime(row.error), path.string()));
      // For link-to-empty this path resolves through the link, so it also shows that nothing was
      // written into the target.
      EXPECT_FALSE(fs::exists(path / "summary.md"));
    }
  }
}

// Runs started in the same second each get a folder of their own.
TEST(RunFolder, RunsOfTheSameSecondNeverShare) {
  const test::TempDir tmp;
  // Not created here: the first calls race to make this parent as well as their own folder in it.
  const auto base = tmp.path() / "meshward-runs";
  std::mutex mutex;
  std::vector<std::string> names;
  {
    // The jthreads join when this block ends, so names can be read below without the lock.
    std::vector<std::jthread> runs;
    for (int i = 0; i < 8; ++i) {
      runs.emplace_back([&] {
        auto folder = RunFolder::createUnique(base, "20261217T054701Z");
        ASSERT_TRUE(folder.has_value()) << folder.error().text;
        // Taken only after createUnique has returned, so that the creations themselves really
        // compete.
        const std::lock_guard lock(mutex);
        names.push_back(folder->path().filename().string());
      });
    }
  }
  // Threads finish in no fixed order, but the set of names is fixed: one without a suffix, then -2
  // to -8 without a gap.
  EXPECT_THAT(names, testing::UnorderedElementsAre("20261217T054701Z", "20261217T054701Z-2",
                                                   "20261217T054701Z-3", "20261217T054701Z-4",
                                                   "20261217T054701Z-5", "20261217T054701Z-6",
                                                   "20261217T054701Z-7", "20261217T054701Z-8"));
  for (const auto& name : names) {
    EXPECT_EQ(modeOf(base / name), 0700U) << name;
  }
}

TEST(RunFolder, FilesAreNewSingleNamesNeverFollowed) {
  const test::TempDir tmp;
  const auto folder = RunFolder::open(tmp.path() / "run");
  ASSERT_TRUE(folder.has_value());
  const auto outside = tmp.write("outside.txt", "secret\n");
  fs::create_symlink(outside, tmp.path() / "run/link.log");

  struct Row {
    std::string name;
    std::string error;
  };
  const std::string at = (tmp.path() / "run").string();
  // The first six names are refused by their form, the last of them because 256 characters is one
  // more than Linux allows in a name. link.log is a valid name and fails only at creation, because
  // the link already occupies it.
  const std::vector<Row> rows = {
      {"", "refusing : not a name inside " + at},
      {".", "refusing .: not a name inside " + at},
      {"..", "refusing ..: not a name inside " + at},
      {"../escape.txt", "refusing ../escape.txt: not a name inside " + at},
      {"/etc/passwd", "refusing /etc/passwd: not a name inside " + at},
      {std::string(256, 'n'), "refusing " + std::string(256, 'n') + ": not a name inside " + at},
      {"link.log", "create " + at + "/link.log: file exists"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto written = folder->writeFile(row.name, "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text, row.error);
  }
  ASSERT_TRUE(folder->writeFile("ping.log", "first\n").has_value());
  const auto again = folder->writeFile("ping.log", "second\n");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, "create " + at + "/ping.log: file exists");
  // The fallback "?" turns a failed read into a plain mismatch.
  EXPECT_EQ(folder->readFile("ping.log", 100).value_or("?"), "first\n");
  // The limit counts bytes of content: 3 of the 6 in "first\n" are kept, and the note with the
  // full size comes on top.
  EXPECT_EQ(folder->readFile("ping.log", 3).value_or("?"), "fir… (6 bytes, cut at 3)");
  // Reading back never follows a link either.
  EXPECT_FALSE(folder->readFile("link.log", 100).has_value());
  EXPECT_EQ(tmp.read("outside.txt"), "secret\n");
  // Where ../escape.txt would have landed, seen from the run folder.
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt"));
}

// A streamed file follows the same rules: new, mode 0600 whatever the umask,
// holding what was written; an existing name is refused before anything is made.
TEST(RunFolder, StreamedFilesAreNewAndOwnerOnly) {
  const test::TempDir tmp;
  const auto folder = RunFolder::open(tmp.path() / "run");
  ASSERT_TRUE(folder.has_value());
  // With the mask cleared, the 0600 checked below can only come from the mode the file was created
  // with. The old mask is restored before any assertion can leave the test.
  const auto umask = ::umask(0);
  // The pieces add up to kPiece + 8 bytes (3 before, 5 after), so the content is larger than one
  // piece and its order across pieces is checked too.
  const auto written = folder->writeStreamed("report.html", [](TextOut& out) {
    out << "<p>";
    out << std::string(TextOut::kPiece, 'x');
    out << "</p>\n";
  });
  ::umask(umask);
  ASSERT_TRUE(written.has_value()) << written.error().text;
  EXPECT_EQ(tmp.read("run/report.html"), "<p>" + std::string(TextOut::kPiece, 'x') + "</p>\n");
  struct stat info {};
  ASSERT_EQ(::stat((tmp.path() / "run/report.html").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);

  // Stays false when the taken name is refused before the callback is asked for content.
  bool called = false;
  const auto again = folder->writeStreamed("report.html", [&](TextOut& /*out*/) { called = true; });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text,
            "create " + (tmp.path() / "run/report.html").string() + ": file exists");
  EXPECT_FALSE(called);
  EXPECT_EQ(tmp.read("run/report.html"), "<p>" + std::string(TextOut::kPiece, 'x') + "</p>\n");
}

// The folder that was checked is the one written to, wherever its path goes.
TEST(RunFolder, WritesFollowTheHandleNotThePath) {
  const test::TempDir tmp;
  const auto folder = RunFolder::open(tmp.path() / "run");
  ASSERT_TRUE(folder.has_value());
  // The open handle still refers to the renamed folder, while the old path soon becomes a link to
  // elsewhere. A write that looked up the path again would end up there.
  fs::rename(tmp.path() / "run", tmp.path() / "moved");
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "run");

  ASSERT_TRUE(folder->writeFile("junit.xml", "<x/>").has_value());
  // The subfolder is made relative to the handle too, so it appears under moved.
  const auto sub = folder->folder("diagnostics");
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(sub->writeFile("alpha.txt", "a").has_value());

  EXPECT_EQ(tmp.read("moved/junit.xml"), "<x/>");
  EXPECT_EQ(tmp.read("moved/diagnostics/alpha.txt"), "a");
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
}

}  // namespace
}  // namespace mw::suite
