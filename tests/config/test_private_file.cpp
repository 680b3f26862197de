// The owner-only file that receives a secret (a client's private key, the
// lab's keys): created new and renamed into place.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/private_file.hpp"
#include "support/temp_dir.hpp"

namespace mw::config {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Whatever the path held before, it ends up as our own regular file, mode
// 0600, holding exactly the new content, and nothing it pointed to changes.
TEST(PrivateFile, LeavesAnOwnerOnlyFileWhateverWasThere) {
  const std::string secret = "[Interface]\nPrivateKey = c2VjcmV0\n";
  struct Row {
    std::string name;
    std::function<void(const TempDir&, const fs::path&)> plant;
  };
  const std::vector<Row> rows = {
      {"nothing", [](const TempDir&, const fs::path&) {}},
      {"our own longer file, readable by all",
       [](const TempDir& d, const fs::path&) {
         d.write("conf", std::string(500, 'o'),
                 fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                     fs::perms::others_read);
       }},
      {"a link to another file",
       [](const TempDir&, const fs::path& p) {
         fs::create_symlink(p.parent_path() / "victim", p);
       }},
      {"a dangling link",
       [](const TempDir&, const fs::path& p) {
         fs::create_symlink(p.parent_path() / "nowhere", p);
       }},
      {"a hard link to another file",
       [](const TempDir&, const fs::path& p) {
         fs::create_hard_link(p.parent_path() / "victim", p);
       }},
      {"a file of another user",
       [](const TempDir& d, const fs::path& p) {
         d.write("conf", "theirs", fs::perms::all);
         // The tests run as root, which may give a file away.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << "cannot give the file away";
       }},
      {"a FIFO",
       [](const TempDir&, const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TempDir dir;
    const fs::path conf = dir.path() / "conf";
    dir.write("victim", "victim text", fs::perms::owner_read | fs::perms::owner_write);
    row.plant(dir, conf);

    const auto written = writePrivateFile(conf.string(), secret);

    ASSERT_TRUE(written.has_value()) << written.error().text;
    struct stat info {};
    ASSERT_EQ(::lstat(conf.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_nlink, 1U);
    EXPECT_EQ(dir.read("conf"), secret);
    EXPECT_EQ(dir.read("victim"), "victim text");
    // No temporary file is left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ::testing::ElementsAre("conf", "victim"));
  }
}

}  // namespace
}  // namespace mw::config
