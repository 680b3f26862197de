#pragma once
// A private world for network tests. The test process moves itself into a
// network namespace of its own, where the whole of 127.0.0.0/8 belongs to the
// tests (sshd on port 22 of 127.0.0.x collides with nothing), and a mount
// namespace of its own with a fresh /tmp (a checkout or build under /tmp stays
// visible there). Children (sshd, the harness binary)
// inherit both; both vanish with the last process in them.

#include <expected>
#include <string>

namespace mw::test {

// Must run before any thread starts, as root. Brings lo up.
std::expected<void, std::string> enterPrivateNamespaces();

// Whether enterPrivateNamespaces succeeded in this process.
bool inPrivateNamespaces();

// Throws std::runtime_error unless the process is in its private namespaces:
// fixtures that change the network call this first.
void requirePrivateNamespaces(const std::string& who);

}  // namespace mw::test
