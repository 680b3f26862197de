#pragma once
// Writing a file that holds a secret (a WireGuard private key) at a fixed path
// in a shared directory such as /tmp.

#include <expected>
#include <string>
#include <string_view>

#include "log/error.hpp"

namespace mw::config {

// Leaves at path a regular file owned by the running user, mode 0600, holding
// exactly content. The content always goes into a new file of a unique name in
// the same folder (created exclusively, owner-only), which is then renamed
// over path: whatever path named (a file, a symbolic link, which is never
// followed) stays untouched until the new file is complete, and stays as it
// was when anything fails. The errors name the failing system call and the
// path, as "rename /tmp/x: is a directory".
std::expected<void, Error> writePrivateFile(const std::string& path, std::string_view content);

}  // namespace mw::config
