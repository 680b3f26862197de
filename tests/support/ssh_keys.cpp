/*
 * Runs ssh-keygen in a temporary folder and hands back the texts of both key files.
 */
#include "support/ssh_keys.hpp"

#include <stdexcept>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mw::test {

KeyPair generateKey(const KeySpec& spec) {
  const TempDir dir;
  const std::string file = (dir.path() / "key").string();
  // -N is passed even for an empty passphrase, since ssh-keygen would otherwise prompt for one.
  std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-t",      spec.type, "-N",
                                   spec.passphrase,       "-C", "mw-test", "-f",      file};
  if (!spec.format.empty()) {
    argv.insert(argv.end(), {"-m", spec.format});
  }
  if (spec.bits != 0) {
    argv.insert(argv.end(), {"-b", std::to_string(spec.bits)});
  }
  ProcessOptions options;
  options.env = {{"PATH", "/usr/bin:/bin"}};
  const auto result = runProcess(argv, options);
  if (result.exitCode != 0) {
    throw std::runtime_error("ssh-keygen failed: " + result.err);
  }
  KeyPair pair{dir.read("key"), dir.read("key.pub")};
  // The file ends in a line feed; without it callers can add their own when they build an
  // authorized_keys file.
  while (!pair.publicKey.empty() && pair.publicKey.back() == '\n') {
    pair.publicKey.pop_back();
  }
  return pair;
}

}  // namespace mw::test
