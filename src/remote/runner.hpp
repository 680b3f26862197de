#pragma once
// The seam through which scenarios reach machines: the real runner speaks
// SSH, tests may put a scripted one in its place.

#include <expected>
#include <string>

#include "log/error.hpp"

namespace mw::remote {

class Runner {
 public:
  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  virtual ~Runner() = default;

  virtual std::expected<std::string, Error> run(const std::string& key, const std::string& host,
                                                const std::string& command) = 0;
  virtual std::expected<void, Error> copyTo(const std::string& key, const std::string& host,
                                            const std::string& localPath,
                                            const std::string& remotePath) = 0;
};

// Runs commands and copies files over SSH (Run and CopyTo). Holds no state,
// so one instance may serve many threads.
class SshRunner final : public Runner {
 public:
  std::expected<std::string, Error> run(const std::string& key, const std::string& host,
                                        const std::string& command) override;
  std::expected<void, Error> copyTo(const std::string& key, const std::string& host,
                                    const std::string& localPath,
                                    const std::string& remotePath) override;
};

}  // namespace mw::remote
