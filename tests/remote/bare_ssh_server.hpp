#pragma once
// An SSH server of our own, for the ends a real sshd never shows: it lets any
// key in, accepts one command per session, writes a line and closes the
// channel without an exit status or exit signal (an "scp -t" upload is read
// whole first). Used for commands; an upload against it fails before its
// exit status is looked at, so the copy's row uses an scp killed by a signal. It listens on port 22
// of one loopback address inside the test's private network namespace.

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mw::test {

class BareSshServer {
 public:
  // Throws std::runtime_error when it cannot listen on address:22.
  explicit BareSshServer(std::string address);
  BareSshServer(const BareSshServer&) = delete;
  BareSshServer& operator=(const BareSshServer&) = delete;
  ~BareSshServer();

  [[nodiscard]] const std::string& address() const { return address_; }
  // The commands received, in order.
  [[nodiscard]] std::vector<std::string> commands() const;

 private:
  void serve();
  void serveOne(ssh_session session);

  std::string address_;
  ssh_bind bind_ = nullptr;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace mw::test
