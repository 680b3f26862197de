#pragma once
// Owners for the libssh handles a call uses. Each is movable, not copyable,
// and releases its handle on every path out of a call.

#include <libssh/libssh.h>

#include <utility>

namespace mw::remote {

// An SSH connection: disconnected (if it got that far) and freed on destruction.
class Session {
 public:
  Session() : session_(ssh_new()) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session(Session&& other) noexcept : session_(std::exchange(other.session_, nullptr)) {}
  Session& operator=(Session&& other) noexcept {
    if (this != &other) {
      reset();
      session_ = std::exchange(other.session_, nullptr);
    }
    return *this;
  }
  ~Session() { reset(); }

  [[nodiscard]] ssh_session get() const { return session_; }
  explicit operator bool() const { return session_ != nullptr; }

 private:
  void reset() {
    if (session_ != nullptr) {
      if (ssh_is_connected(session_) != 0) {
        ssh_disconnect(session_);
      }
      ssh_free(session_);
      session_ = nullptr;
    }
  }

  ssh_session session_;
};

// A channel of a session. Once opened, it is closed (errors ignored) before
// it is freed. Must not outlive the Session it was made on.
class Channel {
 public:
  explicit Channel(const Session& session) : channel_(ssh_channel_new(session.get())) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  Channel(Channel&& other) noexcept
      : channel_(std::exchange(other.channel_, nullptr)),
        opened_(std::exchange(other.opened_, false)) {}
  Channel& operator=(Channel&& other) noexcept {
    if (this != &other) {
      reset();
      channel_ = std::exchange(other.channel_, nullptr);
      opened_ = std::exchange(other.opened_, false);
    }
    return *this;
  }
  ~Channel() { reset(); }

  // Opens it as a session channel; SSH_OK or SSH_ERROR.
  int openSession() {
    const int rc = ssh_channel_open_session(channel_);
    opened_ = rc == SSH_OK;
    return rc;
  }

  [[nodiscard]] ssh_channel get() const { return channel_; }
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  void reset() {
    if (channel_ != nullptr) {
      // Also after the remote side closed it: our close completes the
      // exchange. A channel that never opened has nothing to close.
      if (opened_) {
        ssh_channel_close(channel_);
      }
      ssh_channel_free(channel_);
      channel_ = nullptr;
      opened_ = false;
    }
  }

  ssh_channel channel_;
  bool opened_ = false;
};

// A parsed private key.
class Key {
 public:
  Key() = default;
  explicit Key(ssh_key key) : key_(key) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Key(Key&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  Key& operator=(Key&& other) noexcept {
    if (this != &other) {
      ssh_key_free(key_);
      key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
  }
  ~Key() { ssh_key_free(key_); }

  [[nodiscard]] ssh_key get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  ssh_key key_ = nullptr;
};

// An event loop over one session.
class Event {
 public:
  Event() : event_(ssh_event_new()) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (event_ != nullptr) {
      if (session_ != nullptr) {
        ssh_event_remove_session(event_, session_);
      }
      ssh_event_free(event_);
    }
  }

  bool add(const Session& session) {
    if (event_ == nullptr || ssh_event_add_session(event_, session.get()) != SSH_OK) {
      return false;
    }
    session_ = session.get();
    return true;
  }
  [[nodiscard]] ssh_event get() const { return event_; }

 private:
  ssh_event event_;
  ssh_session session_ = nullptr;
};

}  // namespace mw::remote
