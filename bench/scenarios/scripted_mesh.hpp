#pragma once
// Machines of a healthy mesh for the scale benchmarks: every command a
// scenario sends is answered in-process at once, with what a machine of a
// working mesh of N hosts prints. Nothing is recorded but counts, so that
// the benchmark measures the harness, not its stand-in.

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "log/error.hpp"
#include "remote/runner.hpp"

namespace mw::bench {

class ScriptedMesh final : public remote::Runner {
 public:
  // peers: the mesh addresses (without prefix) every machine lists in
  // "wg show meshward allowed-ips"; the first also carries egressRange.
  ScriptedMesh(const std::vector<std::string>& peers, const std::string& egressRange);

  std::expected<std::string, Error> run(const std::string& key, const std::string& host,
                                        const std::string& command) override;
  std::expected<remote::CommandResult, Error> runWithStatus(const std::string& key,
                                                            const std::string& host,
                                                            const std::string& command) override;
  std::expected<void, Error> copyTo(const std::string& key, const std::string& host,
                                    const remote::Upload& file,
                                    const std::string& remotePath) override;
  // A login whose commands are answered as run answers them, one after the other.
  std::expected<std::unique_ptr<remote::Login>, Error> login(const std::string& key,
                                                             const std::string& host) override;

  // Commands answered.
  [[nodiscard]] std::size_t commands() const { return commands_.load(); }
  // Commands no healthy machine was scripted for (answered with an error).
  [[nodiscard]] std::size_t unscripted() const { return unscripted_.load(); }
  // Logins made (each one SSH connection of the real runner).
  [[nodiscard]] std::size_t logins() const { return logins_.load(); }

 private:
  std::expected<std::string, Error> answer(const std::string& command);

  std::string allowedIps_;
  std::atomic<std::size_t> commands_{0};
  std::atomic<std::size_t> unscripted_{0};
  std::atomic<std::size_t> logins_{0};
};

}  // namespace mw::bench
