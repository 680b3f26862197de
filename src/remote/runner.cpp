#include "remote/runner.hpp"

#include <utility>

namespace mw::remote {
namespace {

class SshLogin final : public Login {
 public:
  explicit SshLogin(Connection connection) : connection_(std::move(connection)) {}

  std::expected<std::string, Error> run(const std::string& command) override {
    return connection_.run(command);
  }

  std::vector<std::expected<std::string, Error>> runAll(
      const std::vector<std::string>& commands) override {
    std::vector<std::expected<std::string, Error>> outputs;
    outputs.reserve(commands.size());
    for (auto& result : connection_.runAll(commands)) {
      if (!result) {
        outputs.emplace_back(std::unexpected(std::move(result.error())));
      } else {
        // As run: a failing command reads as one that printed nothing.
        outputs.emplace_back(result->exitStatus == 0 ? std::move(result->output) : std::string());
      }
    }
    return outputs;
  }

 private:
  Connection connection_;
};

}  // namespace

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

std::expected<std::unique_ptr<Login>, Error> SshRunner::login(const std::string& key,
                                                              const std::string& host) {
  auto connection = Connection::open(key, host);
  if (!connection) {
    return std::unexpected(connection.error());
  }
  return std::make_unique<SshLogin>(std::move(*connection));
}

}  // namespace mw::remote
