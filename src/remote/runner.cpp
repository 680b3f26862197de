#include "remote/runner.hpp"

#include "remote/ssh.hpp"

namespace mw::remote {

std::expected<std::string, Error> SshRunner::run(const std::string& key, const std::string& host,
                                                 const std::string& command) {
  return Run(key, host, command);
}

std::expected<void, Error> SshRunner::copyTo(const std::string& key, const std::string& host,
                                             const std::string& localPath,
                                             const std::string& remotePath) {
  return CopyTo(key, host, localPath, remotePath);
}

}  // namespace mw::remote
