#pragma once
// Commands and file uploads on test machines over SSH. Every call parses the
// key it is given, opens its own connection to port 22 of the host, logs in
// as User with that one key, does its one job and closes everything again.
// Nothing is cached, pooled or retried, and nothing is logged: failures come
// back as errors. Safe to call from several threads at once. A Connection
// keeps one login open for several commands, each on a channel of its own.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/error.hpp"

namespace mw::remote {

// The login user on every machine. Fixed for the life of the process.
inline constexpr std::string_view User = "root";

// Seconds allowed for establishing the TCP connection.
inline constexpr long ConnectTimeoutSeconds = 15;

// How long a call may wait for its command to end, how much output it reads
// and how much of that it keeps. A machine that accepts the command and never
// ends it, or prints without end, costs at most this much; the call then
// fails. Output past keptBytes is read and counted but not kept: the output
// ends with its full size, "<first keptBytes>... (67108864 bytes in all)".
struct RunLimits {
  std::chrono::milliseconds time{std::chrono::minutes(2)};
  std::size_t outputBytes = std::size_t{64} * 1024 * 1024;
  std::size_t keptBytes = std::size_t{1024} * 1024;
};

// The limits of later calls, process-wide (tests shorten them).
void setRunLimits(const RunLimits& limits);
RunLimits runLimits();

// The known_hosts file (OpenSSH's format, hashed names too) of later calls,
// process-wide. Empty, as at the start: any host key is accepted and no file
// is read. Set: every call reads the file and compares the host key the
// machine shows with the entries for the address it dials, before it
// authenticates; a key that is not there, or differs, fails the call with
// "error connecting to host <address> the host key SHA256:... is not in the
// known-hosts file <path>" (or "... differs from the one in ..."), and
// nothing more is sent. The file is never written to.
void setKnownHosts(const std::string& path);
std::string knownHosts();

// Runs command through the login shell of User on host and returns what it
// wrote to standard output and standard error, merged in arrival order. A
// command that ends with a non-zero status or by a signal gives empty text
// and no error; an error means the key, the connection, the session or the
// run itself failed, including a run past its time or output limit. Output
// beyond RunLimits::keptBytes is cut, with its full size noted.
std::expected<std::string, Error> Run(const std::string& key, const std::string& host,
                                      const std::string& command);

// What a command left behind: its merged output and how it ended.
struct CommandResult {
  std::string output;
  // The exit status; -1 when the command was ended by a signal.
  int exitStatus = 0;
};

// Like Run, but a command that ends with a non-zero status or by a signal
// keeps its output and reports how it ended instead of looking like one that
// printed nothing. The errors are those of Run.
std::expected<CommandResult, Error> RunWithStatus(const std::string& key, const std::string& host,
                                                  const std::string& command);

// How many commands one Connection runs at once, each on its own channel:
// under OpenSSH's default MaxSessions of 10 channels per connection.
inline constexpr std::size_t kChannelsPerConnection = 8;

// One login to a machine, kept open for several commands, each run on a
// channel of its own. Opening it takes the key parsing, the connection, the
// host-key check and the authentication of Run, with Run's error texts; each
// command has Run's time and output limits and its errors. A libssh session
// is not safe to share between threads: use a Connection from one thread at
// a time (it may be moved to another). Closed on destruction.
class Connection {
 public:
  static std::expected<Connection, Error> open(const std::string& key, const std::string& host);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] const std::string& host() const;

  // As RunWithStatus and Run, on a new channel of this login.
  std::expected<CommandResult, Error> runWithStatus(const std::string& command);
  std::expected<std::string, Error> run(const std::string& command);

  // Runs every command, at most `parallel` at once (1 to
  // kChannelsPerConnection), each on a channel of its own, all driven from
  // the calling thread; one result per command, in the order given. Once a
  // command fails (an error, not a non-zero status), no further command
  // starts: each of those fails with "error running commmand <command> not
  // run: an earlier command failed", and the commands already running end
  // as they would.
  std::vector<std::expected<CommandResult, Error>> runAll(
      const std::vector<std::string>& commands, std::size_t parallel = kChannelsPerConnection);

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A file to upload, given by its bytes rather than by a path, so that what
// arrives is exactly what the caller holds.
struct Upload {
  std::string name;  // the base name the scp header carries
  unsigned mode = 0600;
  std::string content;
};

// Uploads the local file to remotePath on host with the sink side of scp. A
// directory as remotePath receives the file under its local base name, with
// the local permission bits.
std::expected<void, Error> CopyTo(const std::string& key, const std::string& host,
                                  const std::string& localPath, const std::string& remotePath);

// A host name: dot-separated labels of letters, digits and "-", none empty,
// none starting or ending with "-".
bool isHostName(std::string_view name);

// An IPv4 address, an IPv6 address (without brackets) or a host name. Run and
// CopyTo dial nothing else; an empty text is none of them.
bool isMachineAddress(const std::string& host);

// The same upload for bytes held in memory: the header carries upload.name
// and upload.mode. Fails with the same "error copying file to" error.
std::expected<void, Error> CopyBytes(const std::string& key, const std::string& host,
                                     const Upload& upload, const std::string& remotePath);

// A word as the remote shell must see it: unchanged when it holds nothing the
// shell would interpret, otherwise in single quotes.
std::string shellQuote(std::string_view word);

// The scp sink header for a file: "C" + mode in octal with a leading 0, size,
// base name, line feed.
std::string scpHeader(unsigned mode, unsigned long long size, std::string_view name);

// The last element of a path, trailing slashes ignored ("." for an empty path).
std::string baseName(std::string_view path);

}  // namespace mw::remote
