/*
 * Backs a scratch directory whose lifetime is the object's: the constructor creates it on disk,
 * write and read work on paths relative to it, and the destructor deletes the tree.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mw::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mwtest-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so it needs a writable buffer, and pattern then holds
  // the real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& text,
                                     std::filesystem::perms perms) const {
  const auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  {
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::permissions(full, perms);
  return full;
}

std::string TempDir::read(const std::string& relative) const {
  // A file that cannot be opened yields an empty string, not an exception.
  std::ifstream in(path_ / relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace mw::test
