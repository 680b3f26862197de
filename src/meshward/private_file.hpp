#pragma once
// Writing a file that holds a secret (a WireGuard private key) at a fixed path
// in a shared directory such as /tmp.

#include <expected>
#include <string>
#include <string_view>

#include "log/error.hpp"

namespace mw::meshward {

// Leaves at path a regular file owned by the running user, mode 0600, holding
// exactly content. A symbolic link at path is never followed; a file that is
// ours is truncated and rewritten in place (its mode fixed after opening); a
// link, a foreign file, a file with other hard links or anything that is not a
// regular file is replaced by a new file renamed over it. The errors name the
// failing system call and the path, as "open /tmp/x: is a directory".
std::expected<void, Error> writePrivateFile(const std::string& path, std::string_view content);

}  // namespace mw::meshward
