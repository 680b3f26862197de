/*
 * Plays every machine of the mesh in memory: a command is matched by its text and answered at once
 * with canned output, whatever the host or key. All ways in, whether a direct run, a run with
 * status or a login, lead to the same answer function, so they give the same text and share the
 * counters. A command without a script yields an error and raises the unscripted count, which the
 * scale benchmark checks to reject the run.
 */
#include "scripted_mesh.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace mw::bench {
namespace {

// What "ping -c 10 ADDRESS | grep packet" prints when every reply came back.
constexpr std::string_view kPingSummary =
    "10 packets transmitted, 10 received, 0% packet loss, time 9013ms\n";

// A WireGuard public key's length in base64.
std::string publicKeyOf(std::size_t peer) {
  // Peer 7 becomes 38 zeros, "peer7" and "=", 44 characters in all; the number keeps the keys
  // distinct.
  return fmt::format("{:0>43}=", fmt::format("peer{}", peer));
}

// The read inside the convergence watch's command ("... o=$(READ 2>&1); ..."),
// or empty when command is not one.
std::string_view watchedRead(std::string_view command) {
  constexpr std::string_view kOpen = "o=$(";
  constexpr std::string_view kClose = " 2>&1)";
  if (!command.starts_with("p=")) {
    return {};
  }
  const auto open = command.find(kOpen);
  // When the opening is absent, this search starts at npos and finds nothing, so the test below
  // covers both cases.
  const auto close = command.find(kClose, open);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    return {};
  }
  // For "p=x; o=$(sysctl -n net.ipv4.ip_forward 2>&1)" this gives "sysctl -n net.ipv4.ip_forward".
  return command.substr(open + kOpen.size(), close - open - kOpen.size());
}

// A checksum of the text, as the watch's "cksum" gives one: equal texts,
// equal sums.
std::uint32_t checksumOf(std::string_view text) {
  std::uint32_t sum = 2166136261U;
  for (const char c : text) {
    // The cast keeps bytes above 127 from being sign-extended, and the unsigned product wraps
    // modulo 2^32 by definition.
    sum = (sum ^ static_cast<unsigned char>(c)) * 16777619U;
  }
  return sum;
}

}  // namespace

ScriptedMesh::ScriptedMesh(const std::vector<std::string>& peers, const std::string& egressRange) {
  for (std::size_t i = 0; i < peers.size(); ++i) {
    allowedIps_ += fmt::format("{}\t{}/32{}\n", publicKeyOf(i), peers[i],
                               i == 0 ? "," + egressRange : std::string());
  }
}

std::expected<std::string, Error> ScriptedMesh::answer(const std::string& command) {
  if (command.starts_with("ping -c 10 ") && command.ends_with(" | grep packet")) {
    return std::string(kPingSummary);
  }
  if (command == "wg show meshward allowed-ips") {
    return allowedIps_;
  }
  if (command == "sysctl -n net.ipv4.ip_forward") {
    return std::string("1\n");
  }
  // The machine already shows the change: its first read ends the call.
  if (const auto read = watchedRead(command); !read.empty()) {
    // The inner read goes through the same scripts, so a read without one is counted once, there,
    // and its error is passed on as it is.
    auto output = answer(std::string(read));
    if (!output) {
      return output;
    }
    // This is a view into output, which must stay unchanged until the reply is formatted.
    std::string_view shown = *output;
    while (shown.ends_with('\n')) {
      shown.remove_suffix(1);  // as $(...) drops them
    }
    // The sum covers the text after trimming: "1\n" is summed as "1" and shown as "watch SUM",
    // then "1", each on its own line.
    return fmt::format("watch {}\n{}\n", checksumOf(shown), shown);
  }
  unscripted_.fetch_add(1);
  return std::unexpected(Error{"no scripted answer for: " + command});
}

std::expected<std::string, Error> ScriptedMesh::run(const std::string& /*key*/,
                                                    const std::string& /*host*/,
                                                    const std::string& command) {
  commands_.fetch_add(1);
  return answer(command);
}

std::expected<remote::CommandResult, Error> ScriptedMesh::runWithStatus(
    const std::string& key, const std::string& host, const std::string& command) {
  // Going through run counts the command once. A missing script comes back as an error, never as a
  // nonzero status.
  auto output = run(key, host, command);
  if (!output) {
    return std::unexpected(std::move(output.error()));
  }
  return remote::CommandResult{std::move(*output), 0};
}

std::expected<void, Error> ScriptedMesh::copyTo(const std::string& /*key*/,
                                                const std::string& /*host*/,
                                                const remote::Upload& /*file*/,
                                                const std::string& remotePath) {
  // No copy is scripted, so each one counts both as a command and as unscripted.
  commands_.fetch_add(1);
  unscripted_.fetch_add(1);
  return std::unexpected(Error{"no scripted answer for a copy to " + remotePath});
}

namespace {

// Keeps a reference to the mesh, not a copy, so the mesh must outlive its logins.
class ScriptedLogin final : public remote::Login {
 public:
  ScriptedLogin(ScriptedMesh& mesh, std::string key, std::string host)
      : mesh_(mesh), key_(std::move(key)), host_(std::move(host)) {}
  std::expected<std::string, Error> run(const std::string& command) override {
    return mesh_.run(key_, host_, command);
  }
  std::vector<std::expected<std::string, Error>> runAll(
      const std::vector<std::string>& commands) override {
    std::vector<std::expected<std::string, Error>> results;
    results.reserve(commands.size());
    // Results match the commands by position, and a failed command does not stop those after it.
    for (const auto& command : commands) {
      results.push_back(run(command));
    }
    return results;
  }

 private:
  ScriptedMesh& mesh_;
  std::string key_;
  std::string host_;
};

}  // namespace

std::expected<std::unique_ptr<remote::Login>, Error> ScriptedMesh::login(const std::string& key,
                                                                         const std::string& host) {
  // Logins have a counter of their own; opening one adds nothing to the commands and does not
  // depend on the key or host.
  logins_.fetch_add(1);
  return std::make_unique<ScriptedLogin>(*this, key, host);
}

}  // namespace mw::bench
