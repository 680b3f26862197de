// The package's Depends against the lab's list of programs: each program the
// lab runs comes, as dpkg says, from the package the list names, and that
// package is in packaging/depends (the Depends of the Debian package) or is
// Essential; each package depended on gives the lab a program.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "lab/programs.hpp"
#include "support/process.hpp"

namespace mw::lab {
namespace {

std::set<std::string> packageDepends() {
  std::ifstream in(std::string(MW_SOURCE_DIR) + "/packaging/depends");
  EXPECT_TRUE(in.good()) << "cannot read packaging/depends";
  std::set<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() != '#') {
      names.insert(line);
    }
  }
  return names;
}

test::ProcessResult run(const std::vector<std::string>& argv) {
  test::ProcessOptions options;
  options.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LC_ALL", "C"}};
  options.timeout = std::chrono::seconds(30);
  return test::runProcess(argv, options);
}

// The package dpkg says installed path ("" when none did). dpkg's database
// may hold the path without its /usr (merged /usr) or the link's target.
std::string packageOf(const std::string& path) {
  std::vector<std::string> candidates = {path};
  if (path.starts_with("/usr/")) {
    candidates.push_back(path.substr(4));
  }
  candidates.push_back(std::filesystem::canonical(path).string());
  for (const auto& candidate : candidates) {
    const auto found = run({"/usr/bin/dpkg", "-S", candidate});
    if (found.exitCode != 0) {
      continue;
    }
    std::istringstream lines(found.out);
    std::string line;
    while (std::getline(lines, line)) {
      // "dash: /bin/sh", after "diversion by dash ..." lines.
      if (!line.starts_with("diversion ") && line.find(": ") != std::string::npos) {
        return line.substr(0, line.find(": "));
      }
    }
  }
  return "";
}

bool essential(const std::string& package) {
  return run({"/usr/bin/dpkg-query", "-W", "-f=${Essential}", package}).out == "yes";
}

TEST(LabPrograms, EveryProgramsPackageIsInTheDepends) {
  const auto depends = packageDepends();
  ASSERT_FALSE(depends.empty());
  std::set<std::string> named;
  for (const auto& program : labPrograms()) {
    const std::string name(program.name);
    const std::string listed(program.package);
    named.insert(listed);
    const auto path = findProgram(name);
    if (path.empty()) {
      ADD_FAILURE() << name << " is not installed, so its package cannot be checked";
      continue;
    }
    const auto package = packageOf(path);
    EXPECT_EQ(package, listed) << name << " (" << path << ") comes from " << package
                               << ", the lab's list says " << listed;
    EXPECT_TRUE(depends.contains(package) || essential(package))
        << name << " comes from " << package
        << ", which the package's Depends (packaging/depends) does not name";
  }
  for (const auto& package : depends) {
    EXPECT_TRUE(named.contains(package))
        << package << " is in the package's Depends, but none of the lab's programs comes from it";
    EXPECT_FALSE(essential(package))
        << package << " is Essential: Debian wants no unversioned dependency on it";
  }
}

}  // namespace
}  // namespace mw::lab
