#pragma once
// The seam through which scenarios reach machines: the real runner speaks
// SSH, tests may put a scripted one in its place.

#include <expected>
#include <string>

#include "log/error.hpp"
#include "remote/ssh.hpp"

namespace mw::remote {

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
};

// Runs commands and copies files over SSH (Run, RunWithStatus and CopyBytes).
// Holds no state, so one instance may serve many threads.
class SshRunner final : public Runner {
 public:
  std::expected<std::string, Error> run(const std::string& key, const std::string& host,
                                        const std::string& command) override;
  std::expected<CommandResult, Error> runWithStatus(const std::string& key, const std::string& host,
                                                    const std::string& command) override;
  std::expected<void, Error> copyTo(const std::string& key, const std::string& host,
                                    const Upload& file, const std::string& remotePath) override;
};

}  // namespace mw::remote
