#pragma once
// The seam through which scenarios reach machines: the real runner speaks
// SSH, tests may put a scripted one in its place.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "log/error.hpp"
#include "remote/ssh.hpp"

namespace mw::remote {

// One login to a machine for several commands (a Connection for SSH). Used
// from one thread at a time.
class Login {
 public:
  Login() = default;
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;
  virtual ~Login() = default;

  // As Runner::run, on this login.
  virtual std::expected<std::string, Error> run(const std::string& command) = 0;
  // Every command as run gives it, one result per command in the order
  // given, at most kChannelsPerConnection at once; once one fails with an
  // error no further command starts (those fail too).
  virtual std::vector<std::expected<std::string, Error>> runAll(
      const std::vector<std::string>& commands) = 0;
};

class Runner {
 public:
  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  virtual ~Runner() = default;

  // A command's output; a non-zero exit gives empty output and no error.
  virtual std::expected<std::string, Error> run(const std::string& key, const std::string& host,
                                                const std::string& command) = 0;
  // The same command, reporting its output and exit status whatever they are.
  virtual std::expected<CommandResult, Error> runWithStatus(const std::string& key,
                                                            const std::string& host,
                                                            const std::string& command) = 0;
  // Uploads bytes held in memory (scp sink) to remotePath.
  virtual std::expected<void, Error> copyTo(const std::string& key, const std::string& host,
                                            const Upload& file, const std::string& remotePath) = 0;
  // Logs in to host once for several commands; the error is run's when the
  // machine cannot be reached.
  virtual std::expected<std::unique_ptr<Login>, Error> login(const std::string& key,
                                                             const std::string& host) = 0;
};

// Runs commands and copies files over SSH (Run, RunWithStatus, CopyBytes and
// Connection). Holds no state, so one instance may serve many threads.
class SshRunner final : public Runner {
 public:
  std::expected<std::string, Error> run(const std::string& key, const std::string& host,
                                        const std::string& command) override;
  std::expected<CommandResult, Error> runWithStatus(const std::string& key, const std::string& host,
                                                    const std::string& command) override;
  std::expected<void, Error> copyTo(const std::string& key, const std::string& host,
                                    const Upload& file, const std::string& remotePath) override;
  std::expected<std::unique_ptr<Login>, Error> login(const std::string& key,
                                                     const std::string& host) override;
};

}  // namespace mw::remote
