#pragma once
// A fresh directory per test, removed with everything in it afterwards.

#include <filesystem>
#include <string>

namespace mw::test {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Writes text to path()/relative, creating directories; returns the full path.
  std::filesystem::path write(
      const std::string& relative, const std::string& text,
      std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                     std::filesystem::perms::owner_write) const;
  [[nodiscard]] std::string read(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace mw::test
