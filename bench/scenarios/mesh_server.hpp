#pragma once
// The substitute management server holding a mesh of N hosts, run as its own
// process (meshward-fake-server) so that the benchmark's process holds only
// the harness: its CPU time and memory are the harness's own.
//
// The mesh: network "harbor" (10.101.0.0/16, IPv4 only, as the lab's), host
// 0 named "egress" and the others "machine-<i>", each with one node.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "log/error.hpp"

namespace mw::bench {

inline constexpr const char* kMasterKey = "scale-bench-master-key";
inline constexpr const char* kNetwork = "harbor";

// The seed document of a mesh of this many hosts (at most 65,000).
std::string meshSeed(std::size_t hosts);
// The mesh addresses of its nodes, without prefix, in node order.
std::vector<std::string> meshAddresses(std::size_t hosts);

class MeshServer {
 public:
  // Writes the seed into folder, starts the server on a free loopback port
  // and waits (up to a minute) until it listens.
  static std::expected<MeshServer, Error> start(const std::filesystem::path& folder,
                                                std::size_t hosts);
  MeshServer(MeshServer&& other) noexcept;
  MeshServer& operator=(MeshServer&&) = delete;
  MeshServer(const MeshServer&) = delete;
  MeshServer& operator=(const MeshServer&) = delete;
  // Stops the server (SIGTERM) and waits for it.
  ~MeshServer();

  // "http://127.0.0.1:<port>".
  [[nodiscard]] const std::string& url() const { return url_; }

 private:
  MeshServer(pid_t pid, std::string url) : pid_(pid), url_(std::move(url)) {}
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace mw::bench
