#pragma once
// A real OpenSSH sshd for tests, playing any number of machines.
//
// sshd listens on port 22 of 127.0.0.1 and 127.0.0.2 ... 127.0.0.14 inside the
// test process's private network namespace (see netns.hpp). Every command goes
// through a forced command that knows which address the client dialled, so
// each address is a machine of its own:
//
//   auto& sshd = SshServer::shared();          // started on first use
//   sshd.reset();                               // forget earlier scripts
//   sshd.script("127.0.0.3", "wg show meshward allowed-ips", {.out = "key\t10.0.0.2/32\n"});
//   sshd.script("127.0.0.3", "grep x f", {.out = "oops", .exitCode = 1});
//   sshd.scriptShell("127.0.0.3", "scp -t /etc/wireguard", "exec scp -t /tmp/x");
//   Run(sshd.clientKey().privateKey, "127.0.0.3", "wg show meshward allowed-ips");
//   sshd.calls("127.0.0.3");                    // commands seen, in order
//
// A command without a script runs for real (in home(address) when that was
// asked for, else in the fixture's private /root), unless setStrict(address)
// makes it fail with exit status 127. sshd sees a private /root of its own, so
// the machine's real ~/.bashrc never runs.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ssh_keys.hpp"
#include "support/temp_dir.hpp"

namespace mw::test {

struct Reply {
  std::string out{};  // written to standard output first
  std::string err{};  // then to standard error
  int exitCode = 0;   // 0..255
};

class SshServer {
 public:
  // The one server of the test process, started on first use and stopped at
  // exit. Throws std::runtime_error (with sshd's log) when it cannot start.
  static SshServer& shared();

  explicit SshServer(std::vector<std::string> addresses = defaultAddresses());
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;
  ~SshServer();

  static std::vector<std::string> defaultAddresses();

  // Starts sshd and waits until every address answers with an SSH banner.
  void start();
  void stop();
  [[nodiscard]] bool running() const { return pid_ > 0; }
  // New host keys, sshd restarted: what a recreated machine looks like.
  void rotateHostKeys();
  [[nodiscard]] std::string hostPublicKey() const;

  [[nodiscard]] const std::vector<std::string>& addresses() const { return addresses_; }
  // Nothing listens on port 22 there: connections are refused.
  [[nodiscard]] static std::string refusedAddress() { return "127.0.0.200"; }
  // Logins succeed there, but sshd refuses to open any session.
  [[nodiscard]] static std::string noSessionAddress() { return "127.0.0.250"; }
  // Commands run there as on a real machine, through root's login shell with
  // no script, no call log and no per-address home.
  [[nodiscard]] static std::string plainAddress() { return "127.0.0.251"; }
  // Packets to it are dropped, so a connection attempt times out.
  [[nodiscard]] std::string unansweredAddress();

  // The key every machine accepts for root.
  [[nodiscard]] const KeyPair& clientKey() const { return clientKey_; }
  void authorize(const std::string& publicKeyLine);
  void revokeExtraKeys();  // back to the client key alone

  // On address, the exact command text answers with reply (replacing an
  // earlier script for the same command).
  void script(const std::string& address, const std::string& command, const Reply& reply);
  // On address, the exact command text runs body with bash instead; body sees
  // the session's standard input.
  void scriptShell(const std::string& address, const std::string& command, const std::string& body);
  void setStrict(const std::string& address, bool strict = true);
  // The working directory of unscripted commands on address (created).
  std::filesystem::path home(const std::string& address);

  // (address, command) of every session since the last reset, in order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> calls() const;
  [[nodiscard]] std::vector<std::string> calls(const std::string& address) const;

  // Forgets every script, home, strict flag and call; sshd keeps running.
  void reset();

  [[nodiscard]] std::filesystem::path dir() const { return dir_.path(); }
  [[nodiscard]] std::string log() const;

 private:
  std::filesystem::path ruleBase(const std::string& address, const std::string& command);
  void writeConfig() const;
  void writeAuthorizedKeys() const;
  void makeHostKey() const;
  void waitUntilAnswering();

  std::vector<std::string> addresses_;
  TempDir dir_;
  KeyPair clientKey_;
  std::vector<std::string> extraKeys_;
  pid_t pid_ = -1;
  bool dropping_ = false;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, int> rules_;
  int nextRule_ = 0;
};

}  // namespace mw::test
