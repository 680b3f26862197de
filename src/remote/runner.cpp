#include "remote/runner.hpp"

namespace mw::remote {

std::expected<std::string, Error> SshRunner::run(const std::string& key, const std::string& host,
                                                 const std::string& command) {
  return Run(key, host, command);
}

std::expected<CommandResult, Error> SshRunner::runWithStatus(const std::string& key,
                                                             const std::string& host,
                                                             const std::string& command) {
  return RunWithStatus(key, host, command);
}

std::expected<void, Error> SshRunner::copyTo(const std::string& key, const std::string& host,
                                             const Upload& file, const std::string& remotePath) {
  return CopyBytes(key, host, file, remotePath);
}

}  // namespace mw::remote
