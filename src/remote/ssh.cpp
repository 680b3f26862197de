#include "remote/ssh.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/fd.hpp"
#include "remote/handles.hpp"
#include "remote/key.hpp"

namespace mw::remote {
namespace {

constexpr unsigned kPort = 22;

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

std::string sessionError(ssh_session session, std::string_view fallback) {
  const char* text = ssh_get_error(session);
  if (text == nullptr || *text == '\0') {
    return std::string(fallback);
  }
  return text;
}

// What the remote side reported about one command, gathered by the channel
// callbacks as packets arrive.
struct Outcome {
  std::string output;  // standard output and standard error in arrival order
  bool keepOutput = true;
  std::size_t maxOutput = 0;  // read at most this much
  std::size_t maxKept = 0;    // and keep at most this much of it
  std::size_t total = 0;      // bytes of output that arrived
  bool overflow = false;      // more output came than maxOutput; the rest was dropped
  std::optional<int> exitStatus;
  std::optional<std::string> exitSignal;
  bool closed = false;
};

int onData(ssh_session /*session*/, ssh_channel /*channel*/, void* data, uint32_t len,
           int /*is_stderr*/, void* user) {
  auto* outcome = static_cast<Outcome*>(user);
  if (outcome->keepOutput && !outcome->overflow) {
    if (len > outcome->maxOutput - outcome->total) {
      outcome->overflow = true;
    } else {
      outcome->total += len;
      const std::size_t room =
          outcome->maxKept - std::min(outcome->maxKept, outcome->output.size());
      outcome->output.append(static_cast<const char*>(data), std::min<std::size_t>(len, room));
    }
  }
  return static_cast<int>(len);
}

void onExitStatus(ssh_session /*session*/, ssh_channel /*channel*/, int status, void* user) {
  static_cast<Outcome*>(user)->exitStatus = status;
}

void onExitSignal(ssh_session /*session*/, ssh_channel /*channel*/, const char* signal,
                  int /*core*/, const char* /*errmsg*/, const char* /*lang*/, void* user) {
  static_cast<Outcome*>(user)->exitSignal = signal != nullptr ? signal : "";
}

void onClose(ssh_session /*session*/, ssh_channel /*channel*/, void* user) {
  static_cast<Outcome*>(user)->closed = true;
}

// The callbacks of one channel. Declared before the Channel it serves, so that
// it outlives it: closing a channel may still deliver packets.
struct Watch {
  Outcome outcome;
  ssh_channel_callbacks_struct callbacks{};

  Watch() {
    callbacks.size = sizeof(callbacks);
    callbacks.userdata = &outcome;
    callbacks.channel_data_function = onData;
    callbacks.channel_exit_status_function = onExitStatus;
    callbacks.channel_exit_signal_function = onExitSignal;
    callbacks.channel_close_function = onClose;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() = default;

  bool attach(const Channel& channel) {
    return ssh_set_channel_callbacks(channel.get(), &callbacks) == SSH_OK;
  }
};

std::atomic<std::int64_t>& timeLimitMs() {
  static std::atomic<std::int64_t> value{RunLimits{}.time.count()};
  return value;
}

std::atomic<std::size_t>& outputLimit() {
  static std::atomic<std::size_t> value{RunLimits{}.outputBytes};
  return value;
}

std::atomic<std::size_t>& keptLimit() {
  static std::atomic<std::size_t> value{RunLimits{}.keptBytes};
  return value;
}

std::string durationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) {
    return fmt::format("{} s", duration.count() / 1000);
  }
  return fmt::format("{} ms", duration.count());
}

// Handles packets until the remote side closes the channel. The exit status
// arrives before that, however long the command ran (the 15-second limit of
// the connection plays no part here); only the run's own limits end the wait
// early. The error is the cause when the connection broke first, the output
// grew too large or the time ran out.
std::expected<void, std::string> waitForClose(const Session& session, const Channel& channel,
                                              const Outcome& outcome,
                                              std::chrono::milliseconds limit) {
  Event event;
  if (!event.add(session)) {
    return std::unexpected(std::string("cannot watch the connection"));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!outcome.closed && !outcome.overflow && ssh_channel_is_closed(channel.get()) == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::unexpected(
          fmt::format("the command did not finish within {}", durationText(limit)));
    }
    const auto wait = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    if (ssh_event_dopoll(event.get(), wait) == SSH_ERROR) {
      if (errno == EINTR) {
        continue;  // a signal, not a broken connection
      }
      break;
    }
  }
  if (outcome.overflow) {
    return std::unexpected(fmt::format("the output is larger than {} bytes", outcome.maxOutput));
  }
  if (outcome.closed) {
    return {};
  }
  return std::unexpected(sessionError(session.get(), "connection closed"));
}

std::mutex& knownHostsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& knownHostsPath() {
  static std::string path;
  return path;
}

// The key's SHA256 fingerprint as ssh-keygen -l shows it ("SHA256:<base64>").
std::string fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  std::size_t length = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) {
    return "(no fingerprint)";
  }
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) {
    return "(no fingerprint)";
  }
  std::string out(text);
  ssh_string_free_char(text);
  return out;
}

// The keys a known_hosts text lists for host (plain or hashed names, port
// 22). Lines that do not parse, and marked lines ("@revoked",
// "@cert-authority"), list none.
std::vector<Key> knownKeys(const std::string& text, const std::string& host) {
  std::vector<Key> keys;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#' || line[first] == '@') {
      continue;
    }
    ssh_knownhosts_entry* entry = nullptr;
    if (ssh_known_hosts_parse_line(host.c_str(), line.c_str() + first, &entry) == SSH_OK &&
        entry != nullptr) {
      keys.emplace_back(std::exchange(entry->publickey, nullptr));
    }
    if (entry != nullptr) {
      ssh_knownhosts_entry_free(entry);
    }
  }
  return keys;
}

// The host key algorithms to offer: those of the listed keys first, so that
// a machine with several host keys shows the one the file has, then the
// usual ones.
std::string hostKeyAlgorithms(const std::vector<Key>& keys) {
  std::vector<std::string> names;
  const auto add = [&names](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  };
  for (const auto& key : keys) {
    const ssh_keytypes_e type = ssh_key_type(key.get());
    if (type == SSH_KEYTYPE_RSA) {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    } else if (const char* name = ssh_key_type_to_char(type); name != nullptr) {
      add(name);
    }
  }
  for (const char* name : {"ssh-ed25519", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
                           "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256"}) {
    add(name);
  }
  return fmt::format("{}", fmt::join(names, ","));
}

// Whether the host key the connected machine showed is one of the listed
// keys; the error says which key it showed and how it compares.
std::expected<void, std::string> checkHostKey(const Session& session, const std::vector<Key>& keys,
                                              const std::string& file) {
  ssh_key shown = nullptr;
  if (ssh_get_server_publickey(session.get(), &shown) != SSH_OK) {
    return std::unexpected(sessionError(session.get(), "the machine showed no host key"));
  }
  const Key key(shown);
  for (const auto& known : keys) {
    if (ssh_key_cmp(known.get(), key.get(), SSH_KEY_CMP_PUBLIC) == 0) {
      return {};
    }
  }
  if (keys.empty()) {
    return std::unexpected(fmt::format("the host key {} is not in the known-hosts file {}",
                                       fingerprint(key.get()), file));
  }
  return std::unexpected(
      fmt::format("the host key {} differs from the one in the known-hosts file {}",
                  fingerprint(key.get()), file));
}

template <typename T>
bool setOption(const Session& session, ssh_options_e option, const T* value) {
  return ssh_options_set(session.get(), option, value) == SSH_OK;
}

// Connects to host:22 and logs in as User with the key. The error is the
// whole "error connecting to host" text.
std::expected<Session, Error> connect(const Key& key, const std::string& host) {
  const auto failed = [&host](std::string_view cause) {
    return std::unexpected(errorf("error connecting to host {} {}", host, cause));
  };
  // An empty address must not turn into this machine, nor a text such as
  // "-oProxyCommand=..." into an option: only addresses and names are dialled.
  if (host.empty()) {
    return failed("the machine has no address");
  }
  if (!isMachineAddress(host)) {
    return failed("the address is neither an IP address nor a host name");
  }
  Session session;
  if (!session) {
    return failed("cannot create an SSH session");
  }
  const std::string& target = host;
  const std::string user(User);
  const unsigned port = kPort;
  const long timeout = ConnectTimeoutSeconds;
  const bool processConfig = false;
  const int nodelay = 1;
  const int verbosity = SSH_LOG_NOLOG;
  // libssh's own known-hosts files are never used: machines made afresh come
  // with new host keys, so by default no host key is compared or remembered;
  // a known-hosts file that was set is read and compared here, never written.
  const char* noKnownHosts = "/dev/null";
  const std::string knownHostsFile = knownHosts();
  std::vector<Key> known;
  if (!knownHostsFile.empty()) {
    auto text = config::readFile(knownHostsFile);
    if (!text) {
      return failed("the known-hosts file cannot be read: " + text.error().text);
    }
    known = knownKeys(*text, host);
  }
  const bool configured =
      setOption(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) &&
      setOption(session, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) &&
      ssh_options_set(session.get(), SSH_OPTIONS_HOST, target.c_str()) == SSH_OK &&
      setOption(session, SSH_OPTIONS_PORT, &port) &&
      ssh_options_set(session.get(), SSH_OPTIONS_USER, user.c_str()) == SSH_OK &&
      setOption(session, SSH_OPTIONS_TIMEOUT, &timeout) &&
      setOption(session, SSH_OPTIONS_NODELAY, &nodelay) &&
      ssh_options_set(session.get(), SSH_OPTIONS_KNOWNHOSTS, noKnownHosts) == SSH_OK &&
      ssh_options_set(session.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, noKnownHosts) == SSH_OK;
  const std::string algorithms = hostKeyAlgorithms(known);
  if (!configured || (!known.empty() && ssh_options_set(session.get(), SSH_OPTIONS_HOSTKEYS,
                                                        algorithms.c_str()) != SSH_OK)) {
    return failed(sessionError(session.get(), "invalid connection settings"));
  }
  if (ssh_connect(session.get()) != SSH_OK) {
    return failed(sessionError(session.get(), "connection failed"));
  }
  if (!knownHostsFile.empty()) {
    if (auto checked = checkHostKey(session, known, knownHostsFile); !checked) {
      return failed(checked.error());
    }
  }
  switch (ssh_userauth_publickey(session.get(), nullptr, key.get())) {
    case SSH_AUTH_SUCCESS:
      return session;
    case SSH_AUTH_PARTIAL:
      return failed("the key was accepted but the server asks for more authentication");
    case SSH_AUTH_DENIED:
      return failed(sessionError(session.get(), "the server rejected the key"));
    default:
      return failed(sessionError(session.get(), "authentication failed"));
  }
}

// Opens the one session channel of a call. The error is the whole "error
// creating session" text.
std::expected<void, Error> openSession(const Session& session, Channel& channel) {
  if (!channel) {
    return std::unexpected(errorf("error creating session {}",
                                  sessionError(session.get(), "cannot create a channel")));
  }
  if (channel.openSession() != SSH_OK) {
    return std::unexpected(
        errorf("error creating session {}", sessionError(session.get(), "channel refused")));
  }
  return {};
}

bool writeAll(const Channel& channel, std::string_view data) {
  while (!data.empty()) {
    const int n = ssh_channel_write(channel.get(), data.data(), static_cast<uint32_t>(data.size()));
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The scp sink exchange on an open channel: command, header, bytes, a zero
// byte, end of input, then the exit status. The acknowledgements are not
// examined; the remote exit status decides.
bool upload(const Session& session, const Channel& channel, Watch& watch, const Upload& file,
            const std::string& remotePath) {
  const std::string command = "scp -t " + shellQuote(remotePath);
  watch.outcome.keepOutput = false;
  if (!watch.attach(channel) ||
      ssh_channel_request_exec(channel.get(), command.c_str()) != SSH_OK) {
    return false;
  }
  if (!writeAll(channel, scpHeader(file.mode & 0777U, file.content.size(), file.name)) ||
      !writeAll(channel, file.content) || !writeAll(channel, std::string_view("\0", 1)) ||
      ssh_channel_send_eof(channel.get()) != SSH_OK) {
    return false;
  }
  if (!waitForClose(session, channel, watch.outcome, runLimits().time)) {
    return false;
  }
  return watch.outcome.exitStatus == 0;
}

// A local regular file as an upload: its base name, permission bits and bytes.
std::optional<Upload> readLocal(const std::string& localPath) {
  const config::Fd file(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  Upload out{baseName(localPath), static_cast<unsigned>(info.st_mode) & 0777U, {}};
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      return out;
    }
    out.content.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

void setRunLimits(const RunLimits& limits) {
  timeLimitMs().store(limits.time.count());
  outputLimit().store(limits.outputBytes);
  keptLimit().store(limits.keptBytes);
}

void setKnownHosts(const std::string& path) {
  const std::lock_guard lock(knownHostsMutex());
  knownHostsPath() = path;
}

std::string knownHosts() {
  const std::lock_guard lock(knownHostsMutex());
  return knownHostsPath();
}

RunLimits runLimits() {
  return RunLimits{std::chrono::milliseconds(timeLimitMs().load()), outputLimit().load(),
                   keptLimit().load()};
}

bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
        })) {
      return false;
    }
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  return true;
}

bool isMachineAddress(const std::string& host) {
  std::array<unsigned char, sizeof(struct in6_addr)> buffer{};
  return ::inet_pton(AF_INET, host.c_str(), buffer.data()) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer.data()) == 1 || isHostName(host);
}

std::string shellQuote(std::string_view word) {
  constexpr std::string_view safe =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%_+=:,./-";
  if (!word.empty() && word.find_first_not_of(safe) == std::string_view::npos) {
    return std::string(word);
  }
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string scpHeader(unsigned mode, unsigned long long size, std::string_view name) {
  return fmt::format("C{:#o} {} {}\n", mode, size, name);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path.empty()) {
    return ".";
  }
  if (path == "/") {
    return "/";
  }
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

// An authenticated session with host for the key given as text.
std::expected<Session, Error> login(const std::string& key, const std::string& host) {
  initOnce();
  auto parsed = parsePrivateKey(key);
  if (!parsed) {
    return std::unexpected(errorf("error parsing key {}", parsed.error().text));
  }
  return connect(*parsed, host);
}

// One command on a channel of its own. The Watch is declared before the
// Channel, so that it outlives it: closing a channel may still deliver packets.
struct Running {
  explicit Running(const Session& session) : channel(session) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() = default;

  std::size_t index = 0;
  Watch watch;
  Channel channel;
  std::chrono::steady_clock::time_point deadline;
};

Error runError(const std::string& command, std::string_view cause) {
  return errorf("error running commmand {} {}", command, cause);
}

// Opens a channel and starts command on it.
std::expected<std::unique_ptr<Running>, Error> start(const Session& session,
                                                     const std::string& command,
                                                     const RunLimits& limits, std::size_t index) {
  auto running = std::make_unique<Running>(session);
  running->index = index;
  running->watch.outcome.maxOutput = limits.outputBytes;
  running->watch.outcome.maxKept = limits.keptBytes;
  if (auto opened = openSession(session, running->channel); !opened) {
    return std::unexpected(opened.error());
  }
  if (!running->watch.attach(running->channel)) {
    return std::unexpected(runError(command, "cannot watch the channel"));
  }
  if (ssh_channel_request_exec(running->channel.get(), command.c_str()) != SSH_OK) {
    return std::unexpected(
        runError(command, sessionError(session.get(), "the server refused to run the command")));
  }
  running->deadline = std::chrono::steady_clock::now() + limits.time;
  return running;
}

// How a command that the remote side closed ended.
std::expected<CommandResult, Error> resultOf(const std::string& command, Outcome& outcome) {
  if (outcome.total > outcome.output.size()) {
    // Cut as answer bodies are: the start, then the full size.
    outcome.output += fmt::format("... ({} bytes in all)", outcome.total);
  }
  if (outcome.exitStatus) {
    return CommandResult{std::move(outcome.output), *outcome.exitStatus};
  }
  if (outcome.exitSignal) {
    return CommandResult{std::move(outcome.output), -1};
  }
  return std::unexpected(
      runError(command, "the remote side closed the session without an exit status"));
}

// Whether running has ended, and how: its result, or none while it runs. The
// exit status arrives before the close, however long the command ran (the
// 15-second limit of the connection plays no part here); only the run's own
// limits, or a broken connection, end it early.
std::optional<std::expected<CommandResult, Error>> ended(
    const Session& session, const std::string& command, Running& running, bool broken,
    std::chrono::milliseconds limit, std::chrono::steady_clock::time_point now) {
  Outcome& outcome = running.watch.outcome;
  if (outcome.overflow) {
    return std::unexpected(
        runError(command, fmt::format("the output is larger than {} bytes", outcome.maxOutput)));
  }
  if (outcome.closed) {
    return resultOf(command, outcome);
  }
  if (broken || ssh_channel_is_closed(running.channel.get()) != 0) {
    return std::unexpected(runError(command, sessionError(session.get(), "connection closed")));
  }
  if (now >= running.deadline) {
    return std::unexpected(runError(
        command, fmt::format("the command did not finish within {}", durationText(limit))));
  }
  return std::nullopt;
}

// Runs the commands on channels of one session, at most parallel at once,
// all from this thread: one poll loop over the session handles every
// channel's packets.
std::vector<std::expected<CommandResult, Error>> runOn(const Session& session,
                                                       const std::vector<std::string>& commands,
                                                       std::size_t parallel) {
  const RunLimits limits = runLimits();
  parallel = std::clamp<std::size_t>(parallel, 1, kChannelsPerConnection);
  std::vector<std::optional<std::expected<CommandResult, Error>>> results(commands.size());
  Event event;
  const bool watching = event.add(session);
  std::vector<std::unique_ptr<Running>> active;
  std::size_t next = 0;
  bool stopped = false;
  for (;;) {
    while (!stopped && next < commands.size() && active.size() < parallel) {
      const std::size_t i = next++;
      auto started = watching
                         ? start(session, commands[i], limits, i)
                         : std::unexpected(runError(commands[i], "cannot watch the connection"));
      if (started) {
        active.push_back(std::move(*started));
      } else {
        results[i] = std::unexpected(started.error());
        stopped = true;
      }
    }
    if (active.empty()) {
      break;
    }
    const auto first = (*std::ranges::min_element(active, {}, [](const auto& r) {
                         return r->deadline;
                       }))->deadline;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        first - std::chrono::steady_clock::now());
    bool broken = false;
    if (left.count() > 0) {
      const auto wait = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
      // A signal (EINTR) is not a broken connection.
      broken = ssh_event_dopoll(event.get(), wait) == SSH_ERROR && errno != EINTR;
    }
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(active, [&](const std::unique_ptr<Running>& running) {
      auto result = ended(session, commands[running->index], *running, broken, limits.time, now);
      if (!result) {
        return false;
      }
      stopped = stopped || !result->has_value();
      results[running->index] = std::move(*result);
      return true;
    });
  }
  std::vector<std::expected<CommandResult, Error>> out;
  out.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (results[i]) {
      out.push_back(std::move(*results[i]));
    } else {
      out.emplace_back(
          std::unexpected(runError(commands[i], "not run: an earlier command failed")));
    }
  }
  return out;
}

}  // namespace

struct Connection::State {
  Session session;
  std::string host;
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, Error> Connection::open(const std::string& key, const std::string& host) {
  auto session = login(key, host);
  if (!session) {
    return std::unexpected(session.error());
  }
  auto state = std::make_unique<State>();
  state->session = std::move(*session);
  state->host = host;
  return Connection(std::move(state));
}

const std::string& Connection::host() const {
  return state_->host;
}

std::vector<std::expected<CommandResult, Error>> Connection::runAll(
    const std::vector<std::string>& commands, std::size_t parallel) {
  return runOn(state_->session, commands, parallel);
}

std::expected<CommandResult, Error> Connection::runWithStatus(const std::string& command) {
  return std::move(runAll({command}, 1).front());
}

std::expected<std::string, Error> Connection::run(const std::string& command) {
  auto result = runWithStatus(command);
  if (!result) {
    return std::unexpected(result.error());
  }
  return result->exitStatus == 0 ? std::move(result->output) : std::string();
}

std::expected<CommandResult, Error> RunWithStatus(const std::string& key, const std::string& host,
                                                  const std::string& command) {
  auto connection = Connection::open(key, host);
  if (!connection) {
    return std::unexpected(connection.error());
  }
  return connection->runWithStatus(command);
}

std::expected<std::string, Error> Run(const std::string& key, const std::string& host,
                                      const std::string& command) {
  auto result = RunWithStatus(key, host, command);
  if (!result) {
    return std::unexpected(result.error());
  }
  // A failing command reads as one that printed nothing; callers build
  // their commands around this.
  return result->exitStatus == 0 ? std::move(result->output) : std::string();
}

std::expected<void, Error> CopyTo(const std::string& key, const std::string& host,
                                  const std::string& localPath, const std::string& remotePath) {
  const auto file = readLocal(localPath);
  if (!file) {
    // The key and the connection are still tried first, so their errors come
    // before the copy's, as for any other call.
    auto session = login(key, host);
    if (!session) {
      return std::unexpected(session.error());
    }
    return std::unexpected(errorf("error copying file to {}", host));
  }
  return CopyBytes(key, host, *file, remotePath);
}

std::expected<void, Error> CopyBytes(const std::string& key, const std::string& host,
                                     const Upload& file, const std::string& remotePath) {
  auto session = login(key, host);
  if (!session) {
    return std::unexpected(session.error());
  }
  Watch watch;
  Channel channel(*session);
  if (auto opened = openSession(*session, channel); !opened) {
    return std::unexpected(opened.error());
  }
  if (!upload(*session, channel, watch, file, remotePath)) {
    return std::unexpected(errorf("error copying file to {}", host));
  }
  return {};
}

}  // namespace mw::remote
