#pragma once
// The programs the lab runs, on the host and in its machines (which run the
// host's own /usr), each with the Debian package that installs it. up checks
// that every one is there before it changes anything; the package's Depends
// (packaging/depends) is held to this list by a test.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "log/error.hpp"

namespace mw::lab {

struct Program {
  std::string_view name;     // as the lab runs it
  std::string_view package;  // the Debian package that installs it
  std::string_view use;      // what the lab runs it for
};

// Every program the lab and its machines run, the host's first.
std::span<const Program> labPrograms();

// Where name is installed, in the folders of the lab's PATH; "" when it is
// not.
std::string findProgram(std::string_view name);

// An error naming each of the lab's programs that is not installed, with its
// package.
std::expected<void, Error> checkPrograms();

}  // namespace mw::lab
