/*
 * Serves SSH clients one at a time from a single background thread. The constructor has the bind
 * listening before it starts that thread, so a client can connect as soon as construction returns.
 * The thread hands each accepted session to a message loop that runs until the client leaves, and
 * adds the commands it receives to a list shared under the mutex. The stop flag is looked at only
 * between sessions, so clients have to be gone before the destructor can finish.
 */
#include "bare_ssh_server.hpp"

#include <poll.h>

#include <memory>
#include <stdexcept>

namespace mw::test {
namespace {

struct SessionDeleter {
  void operator()(ssh_session session) const { ssh_free(session); }
};
// Frees a message at the end of its loop turn; text that points into it must be copied before
// then.
struct MessageDeleter {
  void operator()(ssh_message message) const { ssh_message_free(message); }
};
using MessagePtr = std::unique_ptr<ssh_message_struct, MessageDeleter>;

}  // namespace

BareSshServer::BareSshServer(std::string address) : address_(std::move(address)) {
  bind_ = ssh_bind_new();
  if (bind_ == nullptr) {
    throw std::runtime_error("ssh_bind_new failed");
  }
  // Always throws, so its callers need no return. The destructor does not run for a constructor
  // that throws, hence the bind is freed here, after its error text has been copied out.
  const auto fail = [this](const std::string& what) {
    const std::string why = what + ": " + ssh_get_error(bind_);
    ssh_bind_free(bind_);
    throw std::runtime_error("cannot listen on " + address_ + ":22: " + why);
  };
  ssh_key hostKey = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &hostKey) != SSH_OK) {
    fail("cannot make a host key");
  }
  // The bind owns the key from here on, and frees it with itself.
  if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, hostKey) != SSH_OK) {
    // A key the bind did not take still belongs to this function, so it is freed before fail
    // throws.
    ssh_key_free(hostKey);
    fail("cannot use the host key");
  }
  const unsigned port = 22;
  const int quiet = SSH_LOG_NOLOG;
  if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDADDR, address_.c_str()) != SSH_OK ||
      ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDPORT, &port) != SSH_OK ||
      ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_LOG_VERBOSITY, &quiet) != SSH_OK ||
      ssh_bind_listen(bind_) != SSH_OK) {
    fail("cannot listen");
  }
  // Started last: the thread uses the bind at once, and a throw after this point would destroy a
  // running std::thread, which ends the process.
  thread_ = std::thread([this] { serve(); });
}

BareSshServer::~BareSshServer() {
  // The flag goes first, or the join would wait forever; the bind is freed last, as the thread
  // polls it until it ends.
  stopping_ = true;
  thread_.join();
  ssh_bind_free(bind_);
}

std::vector<std::string> BareSshServer::commands() const {
  const std::lock_guard lock(mutex_);
  return commands_;
}

void BareSshServer::serve() {
  while (!stopping_) {
    pollfd ready{ssh_bind_get_fd(bind_), POLLIN, 0};
    // Wakes every 100 ms to look at the stop flag; waiting inside ssh_bind_accept instead could
    // block for good with no client.
    if (::poll(&ready, 1, 100) <= 0) {
      continue;
    }
    const std::unique_ptr<ssh_session_struct, SessionDeleter> session(ssh_new());
    if (ssh_bind_accept(bind_, session.get()) != SSH_OK) {
      continue;
    }
    serveOne(session.get());
  }
}

// Key exchange, any public key, one session channel; on its command (for
// "scp -t", once the upload has arrived), one line of output, end of file
// and the close, with no exit status.
void BareSshServer::serveOne(ssh_session session) {
  if (ssh_handle_key_exchange(session) != SSH_OK) {
    return;
  }
  // Stays set after the first open, even once the channel is closed, so a second session channel
  // in the same connection gets the default refusal.
  ssh_channel channel = nullptr;
  for (;;) {
    const MessagePtr message(ssh_message_get(session));
    if (!message) {
      break;  // the client has gone
    }
    const int type = ssh_message_type(message.get());
    const int subtype = ssh_message_subtype(message.get());
    if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PUBLICKEY) {
      // The 0 says the login is complete, not one part of several.
      ssh_message_auth_reply_success(message.get(), 0);
    } else if (type == SSH_REQUEST_AUTH) {
      // Names public key as the method to use, so a client that begins with another one knows what
      // to try next.
      ssh_message_auth_set_methods(message.get(), SSH_AUTH_METHOD_PUBLICKEY);
      ssh_message_reply_default(message.get());
    } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION &&
               channel == nullptr) {
      channel = ssh_message_channel_request_open_reply_accept(message.get());
    } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_EXEC &&
               channel != nullptr) {
      {
        // Recorded before the success reply, so a client that has seen the reply will find its
        // command in commands().
        const std::lock_guard lock(mutex_);
        commands_.emplace_back(ssh_message_channel_request_command(message.get()));
      }
      const std::string command = ssh_message_channel_request_command(message.get());
      ssh_message_channel_request_reply_success(message.get());
      if (command.starts_with("scp -t")) {
        // Takes the whole upload first, as a sink that then vanishes would.
        char buffer[4096];
        // Ends at the client's end of file or on an error; the data itself is thrown away.
        while (ssh_channel_read(channel, buffer, sizeof buffer, 0) > 0) {
        }
      }
      const std::string line = "partial output\n";
      ssh_channel_write(channel, line.data(), static_cast<uint32_t>(line.size()));
      ssh_channel_send_eof(channel);
      ssh_channel_close(channel);
    } else {
      ssh_message_reply_default(message.get());
    }
  }
  // Freed while its session still exists; the session itself is freed by its owner in serve after
  // this returns.
  if (channel != nullptr) {
    ssh_channel_free(channel);
  }
  ssh_disconnect(session);
}

}  // namespace mw::test
