// Which folders the lab accepts for its keys and state (--dir): only a
// root-only folder, not a symbolic link, in a parent nobody else may write.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "lab/layout.hpp"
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

}  // namespace
}  // namespace mw::test
